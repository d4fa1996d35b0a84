#include "proxylist/proxy_list_file.h"

#include <vector>

#include "common/line_list.h"
#include "common/text_fields.h"
#include "proxylist/proxy_list.h"

namespace mk {

std::string FormatListLine(const ProxyEntry& entry) {
  std::string line = entry.Addr;
  for (const std::string& item : entry.SubItems) {
    line += '\t';
    line += item;
  }
  return line;
}

ProxyEntry ParseListLine(const std::string& line) {
  ProxyEntry entry;
  entry.Addr = TabField(line, 0);
  for (int i = 0; i < kProxySubItemCount; ++i) entry.SubItems[static_cast<size_t>(i)] = TabField(line, i + 1);
  entry.State = CheckStateFromWorking(entry.Working());
  return entry;
}

bool TProxyList::LoadList(const std::string& fileName) {
  // Read first, replace after: a file that cannot be read must not cost the rows in
  // memory. File order is kept (no sorting), and duplicate lines stay duplicate rows.
  std::vector<std::string> lines;
  if (!ReadLines(fileName, lines)) return false;
  BeginUpdate();
  rows_.clear();
  MarkReset();
  Changed();
  for (const std::string& line : lines) Append(ParseListLine(line));
  EndUpdate();
  return true;
}

bool TProxyList::SaveList(const std::string& fileName) const {
  std::vector<std::string> lines;
  lines.reserve(rows_.size());
  for (const Row& row : rows_) lines.push_back(FormatListLine(row.entry));
  return SaveLines(TLineList(std::move(lines)), fileName);
}

}  // namespace mk
