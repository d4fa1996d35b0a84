#pragma once

#include <string>
#include <vector>

#include "proxylist/proxy_entry.h"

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
// empty when none were dropped.
std::string DroppedLinesMessage(const std::string& file_name, const std::vector<TDroppedListLine>& dropped);

}  // namespace mk
