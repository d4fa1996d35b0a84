#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/file_state.h"
#include "common/observable.h"
#include "common/snapshot.h"
#include "proxylist/proxy_entry.h"

namespace mk {

using ProxyRows = std::vector<ProxyEntry>;

// Whose verdicts a list file holds: the agent's own list file keeps the marks of the rows
// this agent checked itself; any other file's verdicts count as imported.
enum class TListVerdicts { kImported, kOwn };

// What one notice of the list is about, so that a view redraws only that. Changes made
// between BeginUpdate and EndUpdate are summed up into one.
struct TProxyListChange {
  // Rows were removed, reordered or replaced: everything must be read again.
  bool reset = false;
  // The rows first..last (inclusive) changed their contents; -1 when none did.
  int first = -1;
  int last = -1;
  // Rows from this index on were appended; -1 when none were.
  int appended_from = -1;
  // The selection changed.
  bool selection = false;

  bool RowsChanged() const { return reset || first >= 0 || appended_from >= 0; }
};

// The proxy list: rows in display order with their selection. Lives on the app thread;
// views observe it. Session threads (route selection) read Rows(), an immutable copy of
// the rows that is replaced whole after every change, so they never see a half-changed
// list and never touch the model itself.
class TProxyList : public TObservable {
 public:
  TProxyList();

  int Count() const { return static_cast<int>(rows_.size()); }
  const ProxyEntry& Entry(int index) const { return rows_.at(static_cast<size_t>(index)).entry; }
  // A row's identity for as long as it exists; survives sorting and other rows' removal,
  // so an answer that arrives later finds the row it was asked about.
  uint64_t RowId(int index) const { return rows_.at(static_cast<size_t>(index)).id; }
  int IndexOfRowId(uint64_t id) const;

  // False when a row with exactly this address and port exists (nothing added). The new
  // row is csWorking for "Yes", csInvalid for "No", else csUntested.
  bool AddEntry(const std::string& addr, const std::string& port, const std::string& lastTest = {},
                const std::string& working = {}, const std::string& anonymous = {}, const std::string& speed = {});
  // Index of the first row with exactly this address, or -1. Check results are routed by
  // address alone.
  int FindEntryByAddr(const std::string& addr) const;
  // True when a row other than `except` has exactly this address and port.
  bool HasEntry(const std::string& addr, const std::string& port, int except = -1) const;

  // Replaces all rows by the file's lines, in file order. A file that cannot be read
  // leaves the rows as they are and gives false; nothing is shown.
  bool LoadList(const std::string& fileName, TListVerdicts verdicts = TListVerdicts::kImported);
  // Writes all rows in display order. On failure the "IO Err saving" message is shown,
  // any old file stays whole, and false is returned.
  bool SaveList(const std::string& fileName) const;
  // Replaces all rows by the rows of a list file's text (`fileName` names it in the
  // message about lines that could not be read; `kept` says those lines stay in the file).
  void LoadListText(const std::string& text, const std::string& fileName, TListVerdicts verdicts, bool kept = false);
  // Whether the file is no longer what it was when this list last read (or tried to read)
  // or wrote it, or this list never did: someone else put another list in its place,
  // edited it or removed it.
  bool ChangedOnDisk(const std::string& fileName) const;
  // Takes a file someone else changed: its rows replace these as LoadList has them from
  // another agent, but a proxy this list holds with this agent's own verdict keeps that
  // verdict. Returns 0, or the errno of a read that failed (the rows then stay).
  int ReloadKeepingOwnVerdicts(const std::string& fileName);

  // What adding a list file's proxies came to.
  struct TImport {
    int added = 0;       // proxies new to the list, appended in file order
    int already = 0;     // proxies the list held (or the file named twice)
    int unreadable = 0;  // lines that name no proxy
  };
  // Appends the file's proxies that the list does not hold yet (by address and port), with
  // their verdicts as imported ones; every form ReadListText takes. Returns 0, or the errno
  // of a read that failed (nothing is added then).
  int ImportList(const std::string& fileName, TImport& result);

  // Changes of single rows (the list commands, the checker).
  void SetAddr(int index, const std::string& addr);
  void SetSubItem(int index, int subItem, const std::string& text);
  void SetCheckState(int index, CheckState state);
  // The time of this agent's own verdict on the row ("Last test" form); empty: none.
  void SetVerified(int index, const std::string& when);
  void DeleteRow(int index);
  void Clear();
  // Reorders the rows once, ascending, byte by byte: by address for -1, else by sub-item
  // `sortColumn`. Equal rows keep their order.
  void SortBy(int sortColumn);

  // Selection (the view's, mirrored here so that commands can act on it).
  bool Selected(int index) const { return rows_.at(static_cast<size_t>(index)).selected; }
  void SetSelected(int index, bool selected);
  void SelectAll();
  // Selects every csUntested row; others keep their selection.
  void SelectUntested();
  void ClearSelection();
  int SelectedCount() const;
  // The selected row with the lowest index.
  std::optional<int> GetSelectedEntry() const;
  // Removes every selected row; returns how many.
  int DeleteSelected();

  // Changes between BeginUpdate and the matching EndUpdate are published and announced
  // once, at the end.
  void BeginUpdate() { ++update_depth_; }
  void EndUpdate();

  // What the notice now being delivered is about; read it from an observer.
  const TProxyListChange& LastChange() const { return change_; }

  // The rows as session threads see them.
  std::shared_ptr<const ProxyRows> Rows() const { return published_.Get(); }
  const Published<ProxyRows>& PublishedRows() const { return published_; }

 private:
  struct Row {
    ProxyEntry entry;
    bool selected = false;
    uint64_t id = 0;
  };

  void Append(ProxyEntry entry);
  // What a change was about, gathered until the next notice.
  void MarkRow(int index);
  void MarkReset();
  void MarkSelection() { pending_.selection = true; }
  // Tells the views (at once, or at the end of an update); republishes changed rows.
  void Changed();

  // The file's text, read whole; its stamp is noted before the read, so a change made
  // while it was read counts as one. 0 or errno.
  int ReadListFile(const std::string& fileName, std::string& text);
  void NoteStamp(const std::string& fileName, const TFileStamp& stamp) const;

  std::vector<Row> rows_;
  // The files this list last read or wrote, by absolute name, as they were then.
  mutable std::map<std::string, TFileStamp> stamps_;
  uint64_t next_id_ = 1;
  int update_depth_ = 0;
  bool pending_notice_ = false;
  TProxyListChange pending_;
  TProxyListChange change_;
  Published<ProxyRows> published_;
};

}  // namespace mk
