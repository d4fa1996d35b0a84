#include "proxylist/clipboard_text.h"

#include <climits>

#include "common/text_fields.h"

namespace mk {
namespace {

// The number a text stands for, when it is a whole number (optional sign, decimal
// digits, within 32 bits); -1 otherwise, so "-1" itself counts as no number.
long long IntegerOrMinusOne(const std::string& text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  if (i == text.size()) return -1;
  long long value = 0;
  for (size_t j = i; j < text.size(); ++j) {
    if (text[j] < '0' || text[j] > '9') return -1;
    value = value * 10 + (text[j] - '0');
    if (value > static_cast<long long>(INT_MAX) + 1) return -1;
  }
  if (text[0] == '-') value = -value;
  if (value > INT_MAX || value < INT_MIN) return -1;
  return value;
}

bool IsInteger(const std::string& text) { return IntegerOrMinusOne(text) != -1; }

}  // namespace

std::string CopyLine(const ProxyEntry& entry) {
  std::string line = entry.Addr + "\t " + entry.Port() + " ";
  for (int i = siLastTest; i < kProxySubItemCount; ++i) line += "\t" + entry.SubItems[static_cast<size_t>(i)];
  return line;
}

std::vector<std::string> SplitClipboardLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(line);
      line.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

std::vector<ProxyEntry> ParsePastedLines(const std::vector<std::string>& raw_lines) {
  std::vector<ProxyEntry> entries;
  std::string default_port = "8080";
  for (const std::string& raw : raw_lines) {
    std::string line = TrimText(raw);
    std::string word1 = TextField(line, ' ', 1);
    bool word1_is_number = IsInteger(word1);

    // The address ends at the first colon, blank or TAB. A TAB counts so that
    // "address TAB port" (a spreadsheet's copy) does not glue the port to the address.
    size_t sep = line.find_first_of(": \t");
    std::string addr = sep == std::string::npos ? std::string() : line.substr(0, sep);
    if (addr.empty()) addr = line;
    if (TrimText(addr).empty()) continue;

    // The port runs from after the separator to the next blank or TAB; without a
    // separator the line's first word stands there and is recognised as the address.
    size_t from = sep == std::string::npos ? 0 : sep + 1;
    size_t to = line.find_first_of(" \t", from);
    std::string port = TrimText(line.substr(from, to == std::string::npos ? std::string::npos : to - from));
    if (word1_is_number && !IsInteger(port)) port = TrimText(word1);
    if (port != addr && IsInteger(port))
      default_port = port;
    else
      port = default_port;

    // A TAB would split the row in the list file.
    std::erase(addr, '\t');

    ProxyEntry entry;
    entry.Addr = addr;
    entry.SubItems = {port, TabField(line, 2), TabField(line, 3), TabField(line, 4), TabField(line, 5)};
    entry.State = CheckStateFromWorking(entry.Working());
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace mk
