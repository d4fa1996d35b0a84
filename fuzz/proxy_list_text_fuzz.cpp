// The two ways a stranger's text becomes proxy list rows: a list file (a downloaded list
// is loaded the same way) and text pasted from the clipboard. The input is that text.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "proxylist/clipboard_text.h"
#include "proxylist/list_commands.h"
#include "proxylist/proxy_list.h"
#include "scratch_dir.h"

namespace {

// The window's parts the paste command needs; the others are never asked.
struct TextClipboard : mk::TClipboardPort {
  std::string text;
  std::string GetText() override { return text; }
  void SetText(const std::string& t) override { text = t; }
};
struct NoAddressDialog : mk::TAddressDialogPort {
  void ShowAddressDialog(const std::string&, const std::string&,
                         std::function<void(std::optional<mk::AddressDialogAnswer>)> done) override {
    done(std::nullopt);
  }
};
struct NoFileDialog : mk::TFileDialogPort {
  void AskOpenFile(const mk::FileDialogOptions&, std::function<void(std::optional<std::string>)> done) override {
    done(std::nullopt);
  }
  void AskSaveFile(const mk::FileDialogOptions&, std::function<void(std::optional<std::string>)> done) override {
    done(std::nullopt);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  mk::TProxyList list;
  if (!list.LoadList(mk::fuzz::WriteScratchFile("plist.txt", text))) std::abort();
  for (int i = 0; i < list.Count(); ++i) list.Entry(i);

  mk::TProxyList pasted;
  TextClipboard clipboard;
  clipboard.text = text;
  NoAddressDialog address_dialog;
  NoFileDialog file_dialog;
  mk::TProxyListCommands commands(pasted, address_dialog, file_dialog, clipboard);
  const int added = commands.PasteFromClipboard();
  if (added != pasted.Count()) std::abort();
  // Pasted rows copied back read as as many rows again: a copy loses no row and splits none.
  commands.SelectAll();
  commands.CopyToClipboard();
  if (mk::ParsePastedLines(mk::SplitClipboardLines(clipboard.text)).size() != static_cast<size_t>(pasted.Count()))
    std::abort();
  return 0;
}
