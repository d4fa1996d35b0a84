#pragma once

#include <string>

#include "proxylist/proxy_entry.h"

namespace mk {

// One line of a proxy list file: the address and the five sub-items, each after a TAB.
// No quoting: the program's own inputs cannot put a TAB into a value.
std::string FormatListLine(const ProxyEntry& entry);
// Field 0 is the address, fields 1 to 5 the sub-items (empty where the line is short);
// the state comes from the "Working" field.
ProxyEntry ParseListLine(const std::string& line);

}  // namespace mk
