/*
 * Validates a node's announcement, a body of name=value pairs joined by '&', and turns it into an
 * Announcement or into a reason for refusal. ParseAnnouncement first collects the six known
 * fields, skipping unknown names and empty pairs. It then checks that each required field is
 * present and that no field holds a '-', and finally checks each field's form in order, stopping
 * at the first failure. The dotted-version helpers compare versions numerically, part by part.
 */
#include "directory/announcement.h"

#include <algorithm>
#include <array>
#include <vector>

namespace mk::directory {
namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsAlnum(char c) {
  return IsDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// A canonical decimal in [min, max]: digits only, no leading zero.
std::optional<int> ParseDecimal(std::string_view text, int min, int max) {
  // At most five digits keeps the value well inside int before the range check, and "00" or "07"
  // are refused while a lone "0" passes when min allows it.
  if (text.empty() || text.size() > 5) return std::nullopt;
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (!IsDigit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < min || value > max) return std::nullopt;
  return value;
}

bool IsKey(std::string_view text) {
  return !text.empty() && text.size() <= 32 &&
         std::all_of(text.begin(), text.end(), [](char c) { return IsAlnum(c) || c == '@' || c == '_'; });
}

bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsPin(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), IsHex);
}

bool IsVersionText(std::string_view text) {
  // Blanks are allowed only inside the text, never at either end.
  if (text.empty() || text.size() > 16 || text.front() == ' ' || text.back() == ' ') return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return IsAlnum(c) || c == '.' || c == ' '; });
}

// The numeric parts of a dotted version; empty when it is not one.
std::vector<long> VersionParts(std::string_view text) {
  std::vector<long> parts;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Empty parts refuse "1..2", ".5" and "2."; the nine-digit cap keeps each part from
    // overflowing a long.
    if (part.empty() || part.size() > 9 || !std::all_of(part.begin(), part.end(), IsDigit)) return {};
    long value = 0;
    for (char c : part) value = value * 10 + (c - '0');
    parts.push_back(value);
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

}  // namespace

bool IsDottedVersion(std::string_view version) {
  return !VersionParts(version).empty();
}

int CompareVersions(std::string_view a, std::string_view b) {
  std::vector<long> pa = VersionParts(a), pb = VersionParts(b);
  // A text that is not a dotted version sorts before one that is, and two such texts compare
  // equal.
  if (pa.empty() || pb.empty()) return static_cast<int>(!pa.empty()) - static_cast<int>(!pb.empty());
  size_t n = std::max(pa.size(), pb.size());
  // Padding the shorter version with zeros makes "2.7" equal "2.7.0", and the numeric comparison
  // puts "2.10" after "2.9".
  pa.resize(n, 0);
  pb.resize(n, 0);
  for (size_t i = 0; i < n; ++i)
    if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
  return 0;
}

AnnouncementParse ParseAnnouncement(std::string_view body) {
  // The first five are required; tls_pin came later and older nodes do not send it.
  constexpr std::array<std::string_view, 6> kNames = {"port", "key", "ver", "socks_type", "B1", "tls_pin"};
  constexpr size_t kRequired = 5;
  std::array<std::optional<std::string_view>, kNames.size()> values;
  auto fail = [](std::string why) { return AnnouncementParse{std::nullopt, std::move(why)}; };

  size_t start = 0;
  // Using `<=` lets an empty body or one ending in '&' still take one last pass; setting start
  // past the end is what stops the loop.
  while (start <= body.size()) {
    size_t amp = body.find('&', start);
    std::string_view pair = body.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    start = amp == std::string_view::npos ? body.size() + 1 : amp + 1;
    // Empty pairs, such as those from "&&", are skipped.
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto known = std::find(kNames.begin(), kNames.end(), name);
    // Unknown names are ignored, even when they repeat.
    if (known == kNames.end()) continue;
    auto& slot = values[known - kNames.begin()];
    // A repeated known field is refused even if both values are equal.
    if (slot) return fail("field " + std::string(name) + " given twice");
    // "port" alone is refused here, while "port=" passes with an empty value and then fails the
    // form check.
    if (eq == std::string_view::npos) return fail("field " + std::string(name) + " has no value");
    slot = value;
  }
  for (size_t i = 0; i < kNames.size(); ++i) {
    // Only the optional tls_pin may be absent; the loop moves on without checking it.
    if (!values[i] && i >= kRequired) continue;
    if (!values[i]) return fail("field " + std::string(kNames[i]) + " missing");
    // The '-' check covers every field that is present, tls_pin included.
    if (values[i]->find('-') != std::string_view::npos) return fail("'-' in field " + std::string(kNames[i]));
  }

  Announcement a;
  auto port = ParseDecimal(*values[0], 1, 65535);
  if (!port) return fail("port is not a number from 1 to 65535");
  a.port = *port;
  if (!IsKey(*values[1])) return fail("key is not 1 to 32 of A-Z a-z 0-9 @ _");
  a.key = *values[1];
  if (!IsVersionText(*values[2])) return fail("ver is not 1 to 16 of A-Z a-z 0-9 . and blanks");
  a.version = *values[2];
  // socks_type is only range-checked and is kept as the text that was sent.
  if (!ParseDecimal(*values[3], 0, 255)) return fail("socks_type is not a number from 0 to 255");
  a.socks_type = *values[3];
  // B1 must match key byte for byte.
  if (*values[4] != *values[1]) return fail("B1 differs from key");
  if (values[5]) {
    // A pin that is not one is refused rather than dropped: listed without it, the node
    // would be offered to agents as one that speaks only the scrambled link.
    if (!IsPin(*values[5])) return fail("tls_pin is not 64 hex digits");
    a.tls_pin = *values[5];
    // Hex letters are lowered so that the same pin sent in upper or lower case is stored the same
    // way.
    std::transform(a.tls_pin.begin(), a.tls_pin.end(), a.tls_pin.begin(),
                   [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c; });
  }
  // An empty reason marks success.
  return {std::move(a), {}};
}

}  // namespace mk::directory
