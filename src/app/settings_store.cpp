/*
 * Keeps the two rule lists and the settings, and moves them between their files, the settings
 * store and the published snapshots that other code reads. ReadSettings loads and publishes the
 * rule files, then fills the settings field by field through the settings table and publishes
 * them. The lists are edited in place, so readers of the snapshots see changes only after
 * PublishRuleLists.
 */
#include "app/settings_store.h"

#include <cstring>
#include <type_traits>

#include "app/exception_log.h"
#include "app/reg_store.h"
#include "common/rule_lists.h"
#include "common/settings.h"

namespace mk {

ConfigCheck& ConfigCheckState() {
  static ConfigCheck state;
  return state;
}

TLineList& AllowedClients() {
  static TLineList list;
  return list;
}
TLineList& BlockedDestinations() {
  static TLineList list;
  return list;
}

namespace {
Published<TLineList>& AllowedSnapshot() {
  return PublishedAllowedClients();
}
Published<TLineList>& BlockedSnapshot() {
  return PublishedBlockedDestinations();
}
}  // namespace

const Published<TLineList>& AllowedClientsSnapshot() {
  return AllowedSnapshot();
}
const Published<TLineList>& BlockedDestinationsSnapshot() {
  return BlockedSnapshot();
}

void PublishRuleLists() {
  AllowedSnapshot().Set(AllowedClients());
  BlockedSnapshot().Set(BlockedDestinations());
}

bool ReadSettings(const std::string& store_path) {
  LoadLines(AllowedClients(), kAllowedClientsFile);
  LoadLines(BlockedDestinations(), kBlockedDestinationsFile);
  PublishRuleLists();

  TSettings& s = Settings();
  RegStore store;
  // When the store can be neither read nor created, only the update URL gets its default and the
  // config check is raised; every other setting keeps what it held.
  if (!store.Open(store_path)) {
    s.httpproxy_updateurl = kDefaultUpdateUrl;
    ConfigCheckState().pending = true;
    PublishSettings();
    return false;
  }
  for (const SettingField& field : SettingsTable()) {
    std::optional<RegStore::Value> value = store.Get(field.name);
    bool ok = std::visit(
        [&](auto member) {
          using Member = std::remove_reference_t<decltype(s.*member)>;
          // A string field that is missing, or that is stored as a number, becomes empty and never
          // fails.
          if constexpr (std::is_same_v<Member, std::string>) {
            const std::string* text = value ? std::get_if<std::string>(&*value) : nullptr;
            s.*member = text ? *text : std::string();
            return true;
          } else {
            const uint32_t* number = value ? std::get_if<uint32_t>(&*value) : nullptr;
            // A missing number marked added_later takes its TSettings default, so an older store
            // still reads cleanly. A number that is missing otherwise, or stored as text, fails.
            if (number == nullptr && !value && field.added_later) {
              s.*member = TSettings{}.*member;
              return true;
            }
            if (number == nullptr) return false;
            if constexpr (std::is_same_v<Member, bool>) {
              s.*member = *number != 0;
            } else {
              // The cast mirrors the one used when writing: -1 is stored as dword:ffffffff and
              // reads back as -1.
              s.*member = static_cast<int>(*number);
            }
            return true;
          }
        },
        field.member);
    // The first bad field stops the loop, so later fields keep their previous values; the function
    // still returns true, with the notice pending.
    if (!ok) {
      ConfigCheckState().notice = kSettingsReadError;
      ConfigCheckState().pending = true;
      break;
    }
  }
  PublishSettings();
  return true;
}

bool WriteSettings(const std::string& store_path) {
  SaveLines(AllowedClients(), kAllowedClientsFile);
  SaveLines(BlockedDestinations(), kBlockedDestinationsFile);
  return WriteSettingsStore(store_path);
}

bool WriteSettingsStore(const std::string& store_path) {
  TSettings& s = Settings();
  s.prg_ver = kProgramVersion;
  RegStore store;
  // Loading first keeps any names outside the settings table, because Set replaces only matching
  // names. A store that cannot be read is not overwritten.
  if (!store.Load(store_path)) return false;
  for (const SettingField& field : SettingsTable()) {
    std::visit(
        [&](auto member) {
          using Member = std::remove_reference_t<decltype(s.*member)>;
          if constexpr (std::is_same_v<Member, std::string>) {
            store.SetString(field.name, s.*member);
          } else {
            store.SetDword(field.name, static_cast<uint32_t>(s.*member));
          }
        },
        field.member);
  }
  int error = store.Save();
  if (error != 0) {
    AppException("Cannot write the settings to \"" + store_path + "\": " + std::strerror(error));
    return false;
  }
  return true;
}

}  // namespace mk
