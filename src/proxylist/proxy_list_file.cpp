#include "proxylist/proxy_list_file.h"

#include <algorithm>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "common/file_state.h"
#include "common/line_list.h"
#include "common/prompt.h"
#include "common/text_fields.h"
#include "net/ip_address.h"
#include "proxylist/proxy_list.h"

namespace mk {
namespace {

// Lines named in one message at most; a downloaded list of garbage must not make a wall.
constexpr size_t kMaxNamedLines = 10;
// Characters of a dropped line shown.
constexpr size_t kMaxShownText = 80;

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// A host name or a dotted address: what the checker and the choosers can connect to.
bool IsHostText(const std::string& host) {
  if (host.empty() || host.front() == '-' || host.front() == '.') return false;
  for (char c : host) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The port as the list stores it (decimal, no leading zeros), or empty when `text` is none.
std::string PortText(const std::string& text) {
  if (text.empty() || text.size() > 5) return {};
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return {};
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return {};
  return std::to_string(value);
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

TListLineReading Unreadable(std::string why) {
  TListLineReading reading;
  reading.kind = TListLineReading::kUnreadable;
  reading.why = std::move(why);
  return reading;
}

// One proxy written as "host:port", "host port" or "http://host[:port][/]" (already
// trimmed, without a comment): the row, or why it is none.
TListLineReading ReadProxyForm(std::string text) {
  std::string default_port;
  if (size_t scheme_end = text.find("://"); scheme_end != std::string::npos) {
    const std::string scheme = LowerText(text.substr(0, scheme_end));
    if (scheme != "http") return Unreadable("a " + scheme + " proxy; only HTTP proxies can be used");
    text.erase(0, scheme_end + 3);
    if (!text.empty() && text.back() == '/') text.pop_back();
    default_port = "80";  // a URL without a port means the web's port
  }
  if (text.find('@') != std::string::npos) return Unreadable("a user name and password are not supported");
  if (text.find('/') != std::string::npos) return Unreadable("a path is not part of a proxy's address");

  std::vector<std::string> words = Words(text);
  std::string host, port;
  bool ipv6 = false;
  if (words.empty() || words.size() > 2) return Unreadable("more than an address and a port");
  if (words[0].front() == '[') {
    // "[v6]:port", "[v6] port", or "[v6]" in a URL that names no port.
    if (!SplitHostAndPort(words[0], host, port) || words[0].back() == ':')
      return Unreadable("\"" + words[0] + "\" is not [IPv6 address]:port");
    if (words.size() == 2) {
      if (!port.empty()) return Unreadable("text after the port");
      port = words[1];
    } else if (port.empty()) {
      port = default_port;
      if (port.empty()) return Unreadable("no port");
    }
    ipv6 = true;
  } else if (std::count(words[0].begin(), words[0].end(), ':') > 1) {
    // A bare IPv6 address is taken only with its port after a blank: "2001:db8::1:8080"
    // could be either.
    if (words.size() == 1) return Unreadable("an IPv6 address with its port is written [address]:port");
    host = words[0];
    port = words[1];
    ipv6 = true;
  } else if (words.size() == 1) {
    size_t colon = words[0].find(':');
    host = words[0].substr(0, colon);
    port = colon == std::string::npos ? default_port : words[0].substr(colon + 1);
    if (colon == std::string::npos && port.empty()) return Unreadable("no port");
  } else {
    if (words[0].find(':') != std::string::npos) return Unreadable("text after the port");
    host = words[0];
    port = words[1];
  }
  if (ipv6) {
    // Kept in one spelling, so that the same proxy written two ways is one row.
    std::optional<TIpAddress> address = TIpAddress::Parse(host);
    if (!address || !address->IsV6()) return Unreadable("\"" + host + "\" is not an IPv6 address");
    host = address->Text();
  } else if (!IsHostText(host)) {
    return Unreadable("\"" + host + "\" is not a host name or address");
  }
  std::string stored_port = PortText(port);
  if (stored_port.empty()) return Unreadable(port.empty() ? "no port" : "\"" + port + "\" is not a port number");

  TListLineReading reading;
  reading.kind = TListLineReading::kRow;
  reading.entry.Addr = host;
  reading.entry.SubItems[siPort] = stored_port;
  return reading;
}

// The line as it can be shown in one message line.
std::string Shown(const std::string& text) {
  std::string shown;
  for (char c : text.substr(0, kMaxShownText)) shown += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
  if (text.size() > kMaxShownText) shown += "...";
  return shown;
}

// One line of a list file's text: its number (from 1), where its text starts and how long
// it is without its line end (LF or CR LF).
struct TTextLine {
  int number = 0;
  size_t start = 0;
  size_t length = 0;
};

// Calls `fn(line, its text)` for each line of a list file's text, after a byte order mark.
template <typename Fn>
void ForEachLine(const std::string& text, Fn fn) {
  size_t start = text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
  int number = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    TTextLine line{++number, start, end - start};
    if (line.length > 0 && text[end - 1] == '\r') --line.length;
    fn(line, text.substr(line.start, line.length));
    start = end + 1;
  }
}

// The mark of a verdict comment; an earlier one is found by it and replaced.
constexpr const char* kVerdictMark = "  # checked ";

// A stored-form line with the row's results in fields 2 to 5 and its own verdict's time
// in field 6; the user's address and port fields and any later fields as written.
std::string WithStoredVerdict(const std::string& line, const ProxyEntry& entry) {
  std::vector<std::string> fields;
  for (size_t at = 0;;) {
    size_t tab = line.find('\t', at);
    fields.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) break;
    at = tab + 1;
  }
  const size_t wanted = entry.OwnVerdict() ? kProxySubItemCount + 2 : kProxySubItemCount + 1;
  if (fields.size() < wanted) fields.resize(wanted);
  for (int i = siLastTest; i < kProxySubItemCount; ++i)
    fields[static_cast<size_t>(i) + 1] = entry.SubItems[static_cast<size_t>(i)];
  if (entry.OwnVerdict()) fields[kProxySubItemCount + 1] = entry.Verified;
  std::string joined = fields[0];
  for (size_t i = 1; i < fields.size(); ++i) joined += '\t' + fields[i];
  return joined;
}

// The user's line with the verdict as a comment at its end, in place of an earlier one.
std::string WithVerdictComment(const std::string& line, const ProxyEntry& entry) {
  std::string kept = line;
  if (size_t earlier = kept.rfind(kVerdictMark); earlier != std::string::npos) kept.erase(earlier);
  std::string comment = kVerdictMark + entry.LastTest();
  for (int i = siWorking; i < kProxySubItemCount; ++i) {
    const std::string& value = entry.SubItems[static_cast<size_t>(i)];
    if (!value.empty()) comment += std::string("  ") + kProxyColumnCaptions[static_cast<size_t>(i) + 1] + ": " + value;
  }
  return kept + comment;
}

std::string Counted(int n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::string WriteVerdictsBeside(const std::string& text, const std::vector<const ProxyEntry*>& verdicts) {
  std::string out;
  size_t copied = 0;
  size_t row = 0;
  ForEachLine(text, [&](const TTextLine& line, const std::string& content) {
    if (ReadListLine(content).kind != TListLineReading::kRow) return;
    const ProxyEntry* verdict = row < verdicts.size() ? verdicts[row] : nullptr;
    ++row;
    if (verdict == nullptr) return;
    out.append(text, copied, line.start - copied);
    out += content.find('\t') != std::string::npos ? WithStoredVerdict(content, *verdict)
                                                   : WithVerdictComment(content, *verdict);
    copied = line.start + line.length;
  });
  out.append(text, copied);
  return out;
}

std::string ImportSummary(const std::string& file_name, const TProxyList::TImport& result) {
  return "imported " + file_name + ": " + Counted(result.added, "proxy", "proxies") + " added, " +
         std::to_string(result.already) + " already in the list, " + Counted(result.unreadable, "line", "lines") +
         " unreadable";
}

std::string FormatListLine(const ProxyEntry& entry) {
  std::string line = entry.Addr;
  for (const std::string& item : entry.SubItems) {
    line += '\t';
    line += item;
  }
  if (entry.OwnVerdict()) line += '\t' + entry.Verified;
  return line;
}

ProxyEntry ParseListLine(const std::string& line) {
  ProxyEntry entry;
  entry.Addr = TabField(line, 0);
  for (int i = 0; i < kProxySubItemCount; ++i) entry.SubItems[static_cast<size_t>(i)] = TabField(line, i + 1);
  entry.Verified = TabField(line, kProxySubItemCount + 1);
  entry.State = CheckStateFromWorking(entry.Working());
  return entry;
}

TListLineReading ReadListLine(const std::string& line) {
  TListLineReading reading;
  if (line.find('\t') != std::string::npos) {
    // The stored form, kept as written: its texts are the user's and the checker's.
    reading.entry = ParseListLine(line);
    if (TrimText(reading.entry.Addr).empty()) return Unreadable("no address before the first TAB");
    reading.kind = TListLineReading::kRow;
    // "[v6]" with its port in the next field: the address as every other row keeps it.
    if (reading.entry.Addr.front() == '[' && reading.entry.Addr.back() == ']') {
      std::optional<TIpAddress> address = TIpAddress::Parse(reading.entry.Addr);
      if (address && address->IsV6()) reading.entry.Addr = address->Text();
    }
    if (TrimText(reading.entry.Port()).empty()) {
      // "host:port" in the address field and no port: written by a loader that did not
      // know the form. The row is that proxy.
      TListLineReading proxy = ReadProxyForm(TrimText(reading.entry.Addr));
      if (proxy.kind == TListLineReading::kRow) {
        reading.entry.Addr = proxy.entry.Addr;
        reading.entry.SubItems[siPort] = proxy.entry.Port();
      }
    }
    return reading;
  }
  std::string text = TrimText(line);
  if (text.empty() || text.front() == '#') return reading;  // kSkipped
  // A comment after the proxy: "#" after a blank.
  for (size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '#' && IsBlank(text[i - 1])) {
      text = TrimText(text.substr(0, i));
      break;
    }
  }
  return ReadProxyForm(text);
}

TListFileReading ReadListText(const std::string& text) {
  TListFileReading reading;
  ForEachLine(text, [&reading](const TTextLine& line, const std::string& content) {
    TListLineReading one = ReadListLine(content);
    if (one.kind == TListLineReading::kRow)
      reading.rows.push_back(std::move(one.entry));
    else if (one.kind == TListLineReading::kUnreadable)
      reading.dropped.push_back(TDroppedListLine{line.number, content, one.why});
  });
  return reading;
}

std::string DroppedLinesMessage(const std::string& file_name, const std::vector<TDroppedListLine>& dropped, bool kept) {
  if (dropped.empty()) return {};
  const bool one = dropped.size() == 1;
  std::string text = "The proxy list \"" + file_name + "\": " + std::to_string(dropped.size()) +
                     (one ? " line" : " lines") + " could not be read and " + (one ? "was" : "were") +
                     (!kept ? " left out:"
                      : one ? " left out (it stays in the file as it is):"
                            : " left out (they stay in the file as they are):");
  for (size_t i = 0; i < dropped.size() && i < kMaxNamedLines; ++i)
    text += "\nline " + std::to_string(dropped[i].number) + ": \"" + Shown(dropped[i].text) + "\": " + dropped[i].why;
  if (dropped.size() > kMaxNamedLines) text += "\nand " + std::to_string(dropped.size() - kMaxNamedLines) + " more";
  text += "\nA line holds one proxy: host:port, host port, [IPv6 address]:port or http://host:port.";
  return text;
}

int TProxyList::ReadListFile(const std::string& fileName, std::string& text) {
  const TFileStamp stamp = StampOf(fileName);
  // Known whether it could be read or not: a file put there later is someone else's, and
  // one that stays as it was is the one that was there.
  NoteStamp(fileName, stamp);
  return ReadWholeFile(fileName, text);
}

void TProxyList::NoteStamp(const std::string& fileName, const TFileStamp& stamp) const {
  stamps_[AbsoluteFileName(fileName)] = stamp;
}

bool TProxyList::ChangedOnDisk(const std::string& fileName) const {
  auto known = stamps_.find(AbsoluteFileName(fileName));
  return known == stamps_.end() || known->second != StampOf(fileName);
}

void TProxyList::LoadListText(const std::string& text, const std::string& fileName, TListVerdicts verdicts, bool kept) {
  // File order is kept (no sorting), and duplicate lines stay duplicate rows.
  TListFileReading reading = ReadListText(text);
  // A file from elsewhere may carry another agent's marks (or this one's, edited): its
  // verdicts order the first re-checks but excuse no row from them.
  if (verdicts == TListVerdicts::kImported)
    for (ProxyEntry& entry : reading.rows) entry.Verified.clear();
  BeginUpdate();
  rows_.clear();
  MarkReset();
  Changed();
  for (ProxyEntry& entry : reading.rows) Append(std::move(entry));
  EndUpdate();
  if (!reading.dropped.empty()) Prompt().Warning(DroppedLinesMessage(fileName, reading.dropped, kept));
}

bool TProxyList::LoadList(const std::string& fileName, TListVerdicts verdicts) {
  // Read first, replace after: a file that cannot be read must not cost the rows in
  // memory.
  std::string text;
  if (ReadListFile(fileName, text) != 0) return false;
  LoadListText(text, fileName, verdicts);
  return true;
}

int TProxyList::ReloadKeepingOwnVerdicts(const std::string& fileName) {
  std::string text;
  if (int error = ReadListFile(fileName, text); error != 0) return error;
  std::map<std::pair<std::string, std::string>, ProxyEntry> own;
  for (const Row& row : rows_)
    if (row.entry.OwnVerdict()) own.emplace(std::make_pair(row.entry.Addr, row.entry.Port()), row.entry);
  LoadListText(text, fileName, TListVerdicts::kImported);
  BeginUpdate();
  for (size_t i = 0; i < rows_.size(); ++i) {
    ProxyEntry& entry = rows_[i].entry;
    auto known = own.find({entry.Addr, entry.Port()});
    if (known == own.end()) continue;
    // What this agent found itself is newer than what a file from elsewhere says.
    for (int item = siLastTest; item < kProxySubItemCount; ++item)
      entry.SubItems[static_cast<size_t>(item)] = known->second.SubItems[static_cast<size_t>(item)];
    entry.State = known->second.State;
    entry.Verified = known->second.Verified;
    MarkRow(static_cast<int>(i));
  }
  Changed();
  EndUpdate();
  return 0;
}

int TProxyList::ImportList(const std::string& fileName, TImport& result) {
  result = TImport{};
  std::string text;
  if (int error = ReadWholeFile(fileName, text); error != 0) return error;
  TListFileReading reading = ReadListText(text);
  result.unreadable = static_cast<int>(reading.dropped.size());
  BeginUpdate();
  for (ProxyEntry& entry : reading.rows) {
    if (HasEntry(entry.Addr, entry.Port())) {
      ++result.already;
      continue;
    }
    entry.Verified.clear();  // another file's verdicts are not this agent's own
    Append(std::move(entry));
    ++result.added;
  }
  if (result.added > 0) Changed();
  EndUpdate();
  return 0;
}

bool TProxyList::SaveList(const std::string& fileName) const {
  std::vector<std::string> lines;
  lines.reserve(rows_.size());
  for (const Row& row : rows_) lines.push_back(FormatListLine(row.entry));
  if (!SaveLines(TLineList(std::move(lines)), fileName)) return false;
  NoteStamp(fileName, StampOf(fileName));
  return true;
}

}  // namespace mk
