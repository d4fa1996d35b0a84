#pragma once

#include <string>
#include <vector>

#include "proxylist/proxy_entry.h"

namespace mk {

// A row as "Copy to Clipboard" writes it: address, TAB, blank, port, blank, then a TAB
// before each of the other four sub-items. The blanks around the port let the paste
// parser find it; the TABs keep the result columns apart.
std::string CopyLine(const ProxyEntry& entry);

// Clipboard text split into lines at CR LF, a lone LF or a lone CR.
std::vector<std::string> SplitClipboardLines(const std::string& text);

// The rows pasted lines stand for, in order, before the duplicate test. Understood forms:
// a copied row; "address:port"; "address port comment"; "address TAB port"; an address
// alone; "address:junk number". A line without a port of its own takes the last port
// seen on an earlier line, "8080" at the start. An IPv6 address stands in brackets
// ("[2001:db8::1]:8080", a copied row) or bare before a blank or TAB and its port; it is
// kept without brackets in its canonical form. A line that starts like an IPv6 address but
// is none (an unclosed bracket, no address inside, a bare one without a port) becomes no
// row: it goes to `refused`, when given, as it was pasted.
std::vector<ProxyEntry> ParsePastedLines(const std::vector<std::string>& lines,
                                         std::vector<std::string>* refused = nullptr);

}  // namespace mk
