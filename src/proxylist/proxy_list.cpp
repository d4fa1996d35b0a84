/*
 * Keeps the proxy rows with their selection and stable ids, and turns every change into one
 * notice. Each mutator records what it touched in pending_ through MarkRow, MarkReset or
 * MarkSelection, then calls Changed. Outside an update, Changed republishes a copy of the rows
 * when rows changed, moves pending_ into change_ for the observers to read, and empties pending_.
 * BeginUpdate and EndUpdate hold the notice back so that a batch arrives as one.
 */
#include "proxylist/proxy_list.h"

#include <algorithm>
#include <utility>

namespace mk {

TProxyList::TProxyList() = default;

// A linear search; -1 once the row is gone, for example when it was deleted while a dialog about
// it was open.
int TProxyList::IndexOfRowId(uint64_t id) const {
  for (size_t i = 0; i < rows_.size(); ++i)
    if (rows_[i].id == id) return static_cast<int>(i);
  return -1;
}

// `except` lets a row be checked against the others without matching itself; the default -1
// excludes nothing, since no row has that index.
bool TProxyList::HasEntry(const std::string& addr, const std::string& port, int except) const {
  for (size_t i = 0; i < rows_.size(); ++i)
    if (static_cast<int>(i) != except && rows_[i].entry.Addr == addr && rows_[i].entry.Port() == port) return true;
  return false;
}

bool TProxyList::AddEntry(const std::string& addr, const std::string& port, const std::string& lastTest,
                          const std::string& working, const std::string& anonymous, const std::string& speed) {
  // Exact text match on both fields, so port "80" and "080" would count as different rows here.
  if (HasEntry(addr, port)) return false;
  ProxyEntry entry;
  entry.Addr = addr;
  entry.SubItems = {port, lastTest, working, anonymous, speed};
  entry.State = CheckStateFromWorking(working);
  Append(std::move(entry));
  Changed();
  return true;
}

void TProxyList::Append(ProxyEntry entry) {
  // Only the first append since the last notice sets appended_from, so a batch reports its range
  // from the earliest one: with 3 rows, two appends give appended_from 3.
  if (pending_.appended_from < 0) pending_.appended_from = static_cast<int>(rows_.size());
  // Ids come from a counter that only grows, starting at 1, so no id is reused and 0 names no row.
  rows_.push_back(Row{std::move(entry), false, next_id_++});
}

void TProxyList::MarkRow(int index) {
  // Widens the range to cover each marked row: marking row 5 and then row 2 gives first 2 and last
  // 5.
  pending_.first = pending_.first < 0 ? index : std::min(pending_.first, index);
  pending_.last = std::max(pending_.last, index);
}

void TProxyList::MarkReset() {
  pending_.reset = true;
  pending_.selection = true;
}

int TProxyList::FindEntryByAddr(const std::string& addr) const {
  for (size_t i = 0; i < rows_.size(); ++i)
    if (rows_[i].entry.Addr == addr) return static_cast<int>(i);
  return -1;
}

void TProxyList::SetAddr(int index, const std::string& addr) {
  rows_.at(static_cast<size_t>(index)).entry.Addr = addr;
  MarkRow(index);
  Changed();
}

void TProxyList::SetSubItem(int index, int subItem, const std::string& text) {
  rows_.at(static_cast<size_t>(index)).entry.SubItems.at(static_cast<size_t>(subItem)) = text;
  MarkRow(index);
  Changed();
}

void TProxyList::SetCheckState(int index, CheckState state) {
  rows_.at(static_cast<size_t>(index)).entry.State = state;
  MarkRow(index);
  Changed();
}

void TProxyList::SetVerified(int index, const std::string& when) {
  rows_.at(static_cast<size_t>(index)).entry.Verified = when;
  MarkRow(index);
  Changed();
}

void TProxyList::DeleteRow(int index) {
  // at() is called first so that a bad index throws before erase is given an iterator out of
  // range.
  rows_.at(static_cast<size_t>(index));  // throws for an index out of range, like the others
  rows_.erase(rows_.begin() + index);
  MarkReset();
  Changed();
}

void TProxyList::Clear() {
  rows_.clear();
  MarkReset();
  Changed();
}

void TProxyList::SortBy(int sortColumn) {
  auto key = [sortColumn](const Row& row) -> const std::string& {
    return sortColumn < 0 ? row.entry.Addr : row.entry.SubItems.at(static_cast<size_t>(sortColumn));
  };
  // std::string compares bytes as unsigned characters: "10" < "8080" < "9", "" first.
  std::stable_sort(rows_.begin(), rows_.end(), [&](const Row& a, const Row& b) { return key(a) < key(b); });
  MarkReset();
  Changed();
}

void TProxyList::SetSelected(int index, bool selected) {
  Row& row = rows_.at(static_cast<size_t>(index));
  // An unchanged selection sends no notice.
  if (row.selected == selected) return;
  row.selected = selected;
  MarkSelection();
  Changed();
}

void TProxyList::SelectAll() {
  for (Row& row : rows_) row.selected = true;
  MarkSelection();
  Changed();
}

void TProxyList::SelectUntested() {
  for (Row& row : rows_)
    if (row.entry.State == csUntested) row.selected = true;
  MarkSelection();
  Changed();
}

void TProxyList::ClearSelection() {
  for (Row& row : rows_) row.selected = false;
  MarkSelection();
  Changed();
}

int TProxyList::SelectedCount() const {
  return static_cast<int>(std::count_if(rows_.begin(), rows_.end(), [](const Row& r) { return r.selected; }));
}

std::optional<int> TProxyList::GetSelectedEntry() const {
  for (size_t i = 0; i < rows_.size(); ++i)
    if (rows_[i].selected) return static_cast<int>(i);
  return std::nullopt;
}

int TProxyList::DeleteSelected() {
  size_t before = rows_.size();
  // Keeps the remaining rows in their order.
  std::erase_if(rows_, [](const Row& r) { return r.selected; });
  int removed = static_cast<int>(before - rows_.size());
  // Nothing selected means nothing removed and no notice.
  if (removed > 0) {
    MarkReset();
    Changed();
  }
  return removed;
}

void TProxyList::EndUpdate() {
  // An EndUpdate at depth 0 does nothing; only the outermost one sends the notice deferred during
  // the batch.
  if (update_depth_ > 0 && --update_depth_ == 0 && pending_notice_) Changed();
}

void TProxyList::Changed() {
  if (update_depth_ > 0) {
    pending_notice_ = true;
    return;
  }
  pending_notice_ = false;
  // A change that touched only the selection skips the copy, so session threads keep the rows they
  // already hold.
  if (pending_.RowsChanged()) {
    ProxyRows copy;
    copy.reserve(rows_.size());
    for (const Row& row : rows_) copy.push_back(row.entry);
    published_.Set(std::move(copy));
  }
  // An observer may change the list again; that notice carries its own change, and the
  // observers still to be told of this one read this one afterwards.
  TProxyListChange outer = std::exchange(change_, std::exchange(pending_, TProxyListChange{}));
  NotifyChanged();
  change_ = outer;
}

}  // namespace mk
