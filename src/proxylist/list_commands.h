#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "proxylist/proxy_list.h"
#include "proxylist/window_ports.h"

namespace mk {

// The proxy list window's commands, without the window: they act on the list model, speak
// through the prompt port and ask the toolkit through the window ports. A command that
// needs a dialog continues in the dialog's answer, which may come later; by then rows
// may have moved or gone, so answers find their row again by its id.
class TProxyListCommands {
 public:
  TProxyListCommands(TProxyList& list, TAddressDialogPort& addressDialog, TFileDialogPort& fileDialog,
                     TClipboardPort& clipboard);

  // "Add New Proxy Entry" (Insert).
  void AddNewProxyEntry();
  // "Edit Proxy Properties" (also a double click on the list).
  void EditProxyProperties();
  // "Delete Proxy Entry" (Delete): removes every selected row.
  void DeleteProxyEntry();
  // "Load Proxy List" (Ctrl+O): replaces the rows by a chosen file's.
  void LoadProxyList();
  // "Save Proxy List" (Ctrl+S).
  void SaveProxyList();

  // "Select All" (Ctrl+A).
  void SelectAll();
  // "Select Untested Entries": adds the csUntested rows to the selection.
  void SelectUntestedEntries();
  // "Copy to Clipboard" (Ctrl+C): the selected rows as text.
  void CopyToClipboard();
  // "Cut to Clipboard" (Ctrl+X): copy, then delete.
  void CutToClipboard();
  // "Paste from Clipboard" (Ctrl+V): adds the rows the text stands for; duplicates are
  // skipped quietly. Returns how many rows were added.
  int PasteFromClipboard();
  // A click on a column header, named by its caption: sorts ascending by that column once.
  void ColumnClick(const std::string& caption);
  // The same by the column's index in display order (0 "Addr" to 5 "Speed"), as a view's
  // header reports it; other indices do nothing.
  void ColumnClickAt(int column);

  // -1: by address; k >= 0: by sub-item k. The column of the last sort.
  int SortColumn = -1;
  // What the address dialog was last filled with or answered.
  std::string EditAddr;
  std::string EditPort;

 private:
  // Stores an "Apply" answer in EditAddr and EditPort; false for "Cancel" and for an
  // empty address or port (then "Invalid Input" is shown).
  bool TakeDialogAnswer(const std::optional<AddressDialogAnswer>& answer);
  void FinishAdd(const std::optional<AddressDialogAnswer>& answer);
  void FinishEdit(uint64_t rowId, const std::optional<AddressDialogAnswer>& answer);
  // Wraps a continuation so that it does nothing once this object is gone.
  template <typename Fn>
  auto WhileAlive(Fn fn);

  TProxyList& list_;
  TAddressDialogPort& address_dialog_;
  TFileDialogPort& file_dialog_;
  TClipboardPort& clipboard_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace mk
