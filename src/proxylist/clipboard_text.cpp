#include "proxylist/clipboard_text.h"

#include <algorithm>
#include <climits>
#include <optional>

#include "common/text_fields.h"
#include "net/ip_address.h"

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

bool IsInteger(const std::string& text) {
  return IntegerOrMinusOne(text) != -1;
}

}  // namespace

std::string CopyLine(const ProxyEntry& entry) {
  // An IPv6 address in brackets, or the paste would end it at its first colon. Any other
  // text stays as it is: in brackets it would read as a malformed IPv6 address, and the
  // row would be lost on the way back.
  const auto address = TIpAddress::Parse(entry.Addr);
  const bool ipv6 = address && address->IsV6() && !entry.Addr.starts_with('[');
  std::string line = (ipv6 ? "[" + entry.Addr + "]" : entry.Addr) + "\t " + entry.Port() + " ";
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

std::vector<ProxyEntry> ParsePastedLines(const std::vector<std::string>& raw_lines, std::vector<std::string>* refused) {
  std::vector<ProxyEntry> entries;
  std::string default_port = "8080";
  for (const std::string& raw : raw_lines) {
    std::string line = TrimText(raw);
    std::string word1 = TextField(line, ' ', 1);
    bool word1_is_number = IsInteger(word1);

    // The address ends at the first colon, blank or TAB. A TAB counts so that
    // "address TAB port" (a spreadsheet's copy) does not glue the port to the address.
    // An IPv6 address ends at its closing bracket, or, written bare, at the blank or TAB
    // before its port; the separator after it is then the one that counts.
    size_t sep = std::string::npos;
    std::string addr;
    const size_t word_end = line.find_first_of(" \t");
    const std::string first_word = line.substr(0, word_end);
    // Only an IPv6 address is read as a bare one: any other text with colons is read as
    // before, so that a row copied back reads as the row it was.
    const auto bare =
        std::count(first_word.begin(), first_word.end(), ':') > 1 ? TIpAddress::Parse(first_word) : std::nullopt;
    if (line.starts_with('[') || (bare && bare->IsV6())) {
      const size_t close = line.starts_with('[') ? line.find(']') : std::string::npos;
      const std::string text =
          line.starts_with('[') ? line.substr(0, close == std::string::npos ? 0 : close + 1) : first_word;
      std::optional<TIpAddress> address = TIpAddress::Parse(text);
      const size_t after = line.starts_with('[') ? (close == std::string::npos ? 0 : close + 1) : word_end;
      const bool bare_without_port = !line.starts_with('[') && word_end == std::string::npos;
      const bool separated = after == std::string::npos || after == line.size() || line[after] == ':' ||
                             line[after] == ' ' || line[after] == '\t';
      if (!address || !address->IsV6() || !separated || after == 0 || bare_without_port) {
        if (refused) refused->push_back(raw);
        continue;
      }
      addr = address->Text();
      sep = after == line.size() ? std::string::npos : after;
    } else {
      sep = line.find_first_of(": \t");
      addr = sep == std::string::npos ? std::string() : line.substr(0, sep);
      if (addr.empty()) addr = line;
    }
    if (TrimText(addr).empty()) continue;

    // The port runs from after the separator to the next blank or TAB; without a
    // separator the line's first word stands there and is recognised as the address.
    size_t from = sep == std::string::npos ? 0 : sep + 1;
    size_t to = line.find_first_of(" \t", from);
    std::string port = TrimText(line.substr(from, to == std::string::npos ? std::string::npos : to - from));
    // "[v6] 8080": the separator was the blank, the port is the word after it.
    if (port.empty() && sep != std::string::npos && line[sep] != ':') {
      size_t next = line.find_first_not_of(" \t", sep);
      if (next != std::string::npos) {
        size_t end = line.find_first_of(" \t", next);
        port = line.substr(next, end == std::string::npos ? std::string::npos : end - next);
      }
    }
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
