/*
 * Byte-wise text helpers that depend on no locale: splitting at a separator, trimming, ASCII case
 * folding and scanning a free-form list of port numbers.
 */
#include "common/text_fields.h"

#include <cctype>

namespace mk {

std::string TextField(std::string_view text, char separator, int n) {
  if (n < 0) return {};
  size_t start = 0;
  for (int i = 0; i < n; ++i) {
    size_t next = text.find(separator, start);
    // With fewer than n separators the result is empty, the same as an empty field:
    // TextField("a\tb", '\t', 2) gives "".
    if (next == std::string_view::npos) return {};
    start = next + 1;
  }
  size_t end = text.find(separator, start);
  return std::string(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

std::string TrimText(std::string_view text) {
  size_t b = 0;
  size_t e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= ' ') --e;
  return std::string(text.substr(b, e - b));
}

std::string UpperText(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string LowerText(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

bool PortListed(std::string_view list, int port) {
  int number = 0;
  size_t digits = 0;
  for (size_t i = 0; i <= list.size(); ++i) {
    // A blank is supplied past the end so that a number ending the list is still checked.
    const char c = i < list.size() ? list[i] : ' ';
    if (c >= '0' && c <= '9') {
      // Digits beyond the fifth stop adding to the number, and a run longer than five digits never
      // matches, so "000443" does not name 443.
      if (++digits <= 5) number = number * 10 + (c - '0');
      continue;
    }
    // PortListed("80,8080", 8080): the run "80" ends at the comma and fails; "8080" ends at the
    // supplied blank and matches.
    if (digits > 0 && digits <= 5 && number == port) return true;
    number = 0;
    digits = 0;
  }
  return false;
}

}  // namespace mk
