#pragma once

#include <string>
#include <vector>

#include "proxylist/proxy_entry.h"
#include "proxylist/proxy_list.h"

namespace mk {

// One line of a proxy list file: the address and the five sub-items, each after a TAB,
// then, for a row this agent checked itself, a seventh field with the time of that check
// (older readers take the first six fields and leave the rest). No quoting: the
// program's own inputs cannot put a TAB into a value.
std::string FormatListLine(const ProxyEntry& entry);
// Field 0 is the address, fields 1 to 5 the sub-items (empty where the line is short),
// field 6 the time of this agent's own check; the state comes from the "Working" field.
ProxyEntry ParseListLine(const std::string& line);

// What one line of a list file holds.
struct TListLineReading {
  enum Kind { kRow, kSkipped, kUnreadable };
  Kind kind = kSkipped;
  ProxyEntry entry;  // for kRow
  std::string why;   // for kUnreadable: what is wrong with it
};

// Reads one line (without its line end) as a user may have it: the stored form (a TAB
// anywhere: address, port and the results, kept as written), or one proxy in a form lists
// are pasted and downloaded in: "host:port", "host port" or "http://host:port", blanks
// around it and a "#" comment after it allowed. An IPv6 address stands in brackets
// ("[2001:db8::1]:8080", "http://[2001:db8::1]:8080/") or bare before a blank and the
// port, and is kept without brackets in its canonical form. Blank lines and lines starting with "#"
// are skipped. Anything else is unreadable: it must never become a row whose port is
// empty or not a port, which no check and no route could use.
TListLineReading ReadListLine(const std::string& line);

// A line of a list file that was left out, for telling the user.
struct TDroppedListLine {
  int number = 0;  // from 1
  std::string text;
  std::string why;
};

// Reads a whole list file's text: LF or CR LF line ends, an optional UTF-8 byte order mark.
struct TListFileReading {
  std::vector<ProxyEntry> rows;
  std::vector<TDroppedListLine> dropped;
};
TListFileReading ReadListText(const std::string& text);

// The message that names the dropped lines of `file_name` (a bounded number of them);
// empty when none were dropped. `kept`: the lines stay in the file as they are (they are
// only left out of what is done with the list).
std::string DroppedLinesMessage(const std::string& file_name, const std::vector<TDroppedListLine>& dropped,
                                bool kept = false);

// A list file's text with verdicts written beside the user's lines: `verdicts[i]` is for
// the i-th row ReadListText finds in `text` (null, or past the end: its line stays as it
// is). A line in the stored form gets the results in its own fields (address, port and any
// fields after the seventh as written); a line in another form keeps its text and gets a
// comment at its end, "  # checked <time>  Working: Yes  Anonymous: YES  Speed: 00:00:01",
// which the list reader passes over and which replaces an earlier one. Every other line,
// each line end and a byte order mark stay as they are.
std::string WriteVerdictsBeside(const std::string& text, const std::vector<const ProxyEntry*>& verdicts);

// The one line an import of `file_name` is told in: "imported FILE: 2 proxies added,
// 1 already in the list, 0 lines unreadable".
std::string ImportSummary(const std::string& file_name, const TProxyList::TImport& result);

}  // namespace mk
