#pragma once

#include <functional>
#include <optional>
#include <string>

namespace mk {

// What the proxy list window asks of the toolkit. The desktop answers with its dialogs
// and clipboard, tests with scripted answers. Answers come through callbacks, possibly
// later; nothing here waits or runs a nested loop.

// The proxy address dialog ("Set Proxy Properties"): shows the two texts, answers with
// what the user typed when "Apply" was pressed, or nothing for "Cancel".
struct AddressDialogAnswer {
  std::string addr;
  std::string port;
};
class TAddressDialogPort {
 public:
  virtual ~TAddressDialogPort() = default;
  virtual void ShowAddressDialog(const std::string& addr, const std::string& port,
                                 std::function<void(std::optional<AddressDialogAnswer>)> done) = 0;
};

// Open and save file dialogs: the chosen path, or nothing when cancelled.
struct FileDialogOptions {
  std::string title;
  std::string file_name;    // proposed name
  std::string default_ext;  // added to a name typed without one
  std::string filter;       // "Caption|*.ext"
  bool must_exist = false;  // only an existing file in an existing folder
};
class TFileDialogPort {
 public:
  virtual ~TFileDialogPort() = default;
  virtual void AskOpenFile(const FileDialogOptions& options, std::function<void(std::optional<std::string>)> done) = 0;
  virtual void AskSaveFile(const FileDialogOptions& options, std::function<void(std::optional<std::string>)> done) = 0;
};

// The clipboard's plain text.
class TClipboardPort {
 public:
  virtual ~TClipboardPort() = default;
  virtual std::string GetText() = 0;
  virtual void SetText(const std::string& text) = 0;
};

}  // namespace mk
