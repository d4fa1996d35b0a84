#pragma once

#include <string>

#include "common/line_list.h"
#include "common/snapshot.h"

namespace mk {

// Start-up check state: the main timer shows the notice once when it is pending.
struct ConfigCheck {
  bool pending = false;
  std::string notice = "This is the first time you are using this program";
};
ConfigCheck& ConfigCheckState();

inline constexpr const char* kSettingsReadError =
    "An error occurred while reading the Murkeler settings from murkeler.reg";
inline constexpr const char* kAllowedClientsFile = "allowip.cfg";
inline constexpr const char* kBlockedDestinationsFile = "blockdest.cfg";

// The two rule lists, owned by the app thread; sessions read the published copies.
TLineList& AllowedClients();
TLineList& BlockedDestinations();
const Published<TLineList>& AllowedClientsSnapshot();
const Published<TLineList>& BlockedDestinationsSnapshot();
void PublishRuleLists();

// Reads the rule files and every setting from the store at `store_path`, in table order.
// A missing string reads empty; a missing or mistyped number stops the read there (the
// rest keeps its defaults) and leaves the read-error notice pending. False when the store
// can be neither opened nor created (defaults stay, the update URL is reset).
bool ReadSettings(const std::string& store_path);
// Saves the rule files and writes every setting. A store that exists but cannot be read
// is left alone without a word; a write that is refused leaves the old store as it was and
// goes to AppException (logged and shown). True when the store was written.
bool WriteSettings(const std::string& store_path);
// Writes every setting as it is now, and nothing else (the rule files stay as they are):
// what a first start puts into the new store, so that a user who opens it finds every
// setting with its default before the first exit. Fails as WriteSettings does.
bool WriteSettingsStore(const std::string& store_path);

}  // namespace mk
