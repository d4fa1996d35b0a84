#include "proxylist/list_commands.h"

#include <algorithm>
#include <optional>

#include "common/prompt.h"
#include "common/text_fields.h"
#include "net/ip_address.h"
#include "proxylist/clipboard_text.h"

namespace mk {
namespace {

const char* const kSelectSomeEntries = "Select some entries first!";
const char* const kEntryExists = "This proxy entry already exists";
const char* const kListFilter = "Proxy List|*.dat";
// Refused pasted lines named in one message at most.
constexpr size_t kMaxNamedLines = 10;

std::string RefusedPasteMessage(const std::vector<std::string>& refused) {
  std::string text = std::to_string(refused.size()) +
                     (refused.size() == 1 ? " pasted line was" : " pasted lines were") +
                     " left out: an IPv6 address is written [address]:port";
  for (size_t i = 0; i < refused.size() && i < kMaxNamedLines; ++i) text += "\n\"" + refused[i].substr(0, 80) + "\"";
  if (refused.size() > kMaxNamedLines) text += "\nand " + std::to_string(refused.size() - kMaxNamedLines) + " more";
  return text;
}

}  // namespace

TProxyListCommands::TProxyListCommands(TProxyList& list, TAddressDialogPort& addressDialog, TFileDialogPort& fileDialog,
                                       TClipboardPort& clipboard)
    : list_(list), address_dialog_(addressDialog), file_dialog_(fileDialog), clipboard_(clipboard) {}

template <typename Fn>
auto TProxyListCommands::WhileAlive(Fn fn) {
  return [alive = std::weak_ptr<int>(alive_), fn = std::move(fn)](auto&&... args) {
    if (alive.lock()) fn(std::forward<decltype(args)>(args)...);
  };
}

bool TProxyListCommands::TakeDialogAnswer(const std::optional<AddressDialogAnswer>& answer) {
  if (!answer) return false;
  EditAddr = answer->addr;
  EditPort = answer->port;
  if (TrimText(EditAddr).empty() || TrimText(EditPort).empty()) {
    Prompt().Message("Invalid Input");
    return false;
  }
  // An IPv6 address, with or without brackets, is kept as every other row keeps it; a
  // bracket around anything else is no address a check or a route could use.
  const std::string addr = TrimText(EditAddr);
  if (addr.starts_with('[') || std::count(addr.begin(), addr.end(), ':') > 1) {
    std::optional<TIpAddress> address = TIpAddress::Parse(addr);
    if (!address || !address->IsV6()) {
      Prompt().Message("Invalid Input: \"" + addr + "\" is not an IPv6 address");
      return false;
    }
    EditAddr = address->Text();
  }
  return true;
}

void TProxyListCommands::AddNewProxyEntry() {
  EditAddr.clear();
  EditPort.clear();
  address_dialog_.ShowAddressDialog(
      EditAddr, EditPort, WhileAlive([this](const std::optional<AddressDialogAnswer>& answer) { FinishAdd(answer); }));
}

void TProxyListCommands::FinishAdd(const std::optional<AddressDialogAnswer>& answer) {
  if (!TakeDialogAnswer(answer)) return;
  if (!list_.AddEntry(EditAddr, EditPort)) Prompt().Message(kEntryExists);
}

void TProxyListCommands::EditProxyProperties() {
  std::optional<int> index = list_.GetSelectedEntry();
  if (!index) {
    Prompt().Message("Select an entry first");
    return;
  }
  const ProxyEntry& entry = list_.Entry(*index);
  EditAddr = entry.Addr;
  EditPort = entry.Port();
  uint64_t id = list_.RowId(*index);
  address_dialog_.ShowAddressDialog(
      EditAddr, EditPort,
      WhileAlive([this, id](const std::optional<AddressDialogAnswer>& answer) { FinishEdit(id, answer); }));
}

void TProxyListCommands::FinishEdit(uint64_t rowId, const std::optional<AddressDialogAnswer>& answer) {
  if (!TakeDialogAnswer(answer)) return;
  int index = list_.IndexOfRowId(rowId);
  if (index < 0) return;  // the row was deleted or the list replaced meanwhile
  const ProxyEntry& entry = list_.Entry(index);
  if (entry.Addr == EditAddr && entry.Port() == EditPort) return;
  // An edit must not make a second row for one proxy: check results would reach only
  // the first of them.
  if (list_.HasEntry(EditAddr, EditPort, index)) {
    Prompt().Message(kEntryExists);
    return;
  }
  CheckState state = entry.State;
  list_.BeginUpdate();
  list_.SetAddr(index, EditAddr);
  list_.SetSubItem(index, siPort, EditPort);
  // Another address or port is another proxy: the old results would let route selection
  // trust one that was never checked. A check under way asked the old proxy; the checker
  // drops its result, so the row is untested from now on. A queued row stays queued and
  // is checked with what it holds when its turn comes.
  for (int item = siLastTest; item < kProxySubItemCount; ++item) list_.SetSubItem(index, item, "");
  list_.SetVerified(index, "");
  if (state != csQueued) list_.SetCheckState(index, csUntested);
  list_.EndUpdate();
}

void TProxyListCommands::DeleteProxyEntry() {
  if (list_.Count() == 0) {
    Prompt().Message("There are no entries you could remove!");
    return;
  }
  if (list_.SelectedCount() == 0) {
    Prompt().Message(kSelectSomeEntries);
    return;
  }
  list_.DeleteSelected();
}

void TProxyListCommands::LoadProxyList() {
  FileDialogOptions options;
  options.title = "Load Proxy List";
  options.filter = kListFilter;
  options.must_exist = true;
  file_dialog_.AskOpenFile(options, WhileAlive([this](const std::optional<std::string>& path) {
                             if (!path) return;
                             // The rows stay as they were; say so rather than do nothing.
                             if (!list_.LoadList(*path)) Prompt().Message("IO Err loading \"" + *path + "\"");
                           }));
}

void TProxyListCommands::SaveProxyList() {
  FileDialogOptions options;
  options.title = "Save Proxy List";
  options.file_name = "test.dat";
  options.default_ext = "dat";
  options.filter = kListFilter;
  file_dialog_.AskSaveFile(options, WhileAlive([this](const std::optional<std::string>& path) {
                             if (!path) return;
                             // A failed write has been reported already; "saved" would be false.
                             if (list_.SaveList(*path)) Prompt().Message("Proxy List saved to " + *path);
                           }));
}

void TProxyListCommands::SelectAll() {
  list_.SelectAll();
}

void TProxyListCommands::SelectUntestedEntries() {
  if (list_.Count() == 0) {
    Prompt().Message("No entries found");
    return;
  }
  list_.SelectUntested();
}

void TProxyListCommands::CopyToClipboard() {
  if (list_.Count() == 0) {
    Prompt().Message("There are no entries you could copy to clipboard");
    return;
  }
  if (list_.SelectedCount() == 0) {
    Prompt().Message(kSelectSomeEntries);
    return;
  }
  std::string text;
  for (int i = 0; i < list_.Count(); ++i)
    if (list_.Selected(i)) text += CopyLine(list_.Entry(i)) + "\r\n";
  clipboard_.SetText(text);
}

void TProxyListCommands::CutToClipboard() {
  CopyToClipboard();
  DeleteProxyEntry();
}

int TProxyListCommands::PasteFromClipboard() {
  std::vector<std::string> refused;
  std::vector<ProxyEntry> entries = ParsePastedLines(SplitClipboardLines(clipboard_.GetText()), &refused);
  int added = 0;
  list_.BeginUpdate();
  for (const ProxyEntry& e : entries)
    if (list_.AddEntry(e.Addr, e.Port(), e.LastTest(), e.Working(), e.Anonymous(), e.Speed())) ++added;
  list_.EndUpdate();
  if (!refused.empty()) Prompt().Warning(RefusedPasteMessage(refused));
  return added;
}

void TProxyListCommands::ColumnClick(const std::string& caption) {
  int column = -1;
  for (size_t i = 0; i < kProxyColumnCaptions.size(); ++i)
    if (caption == kProxyColumnCaptions[i]) column = static_cast<int>(i);
  ColumnClickAt(column);
}

void TProxyListCommands::ColumnClickAt(int column) {
  if (column < 0 || column >= static_cast<int>(kProxyColumnCaptions.size())) return;
  SortColumn = column - 1;
  list_.SortBy(SortColumn);
}

}  // namespace mk
