#pragma once

#include <string>
#include <string_view>

namespace mk {

// Field n (from 0) of `text` split at `separator`: the text after the n-th separator up
// to the next one or the end. Fields are not trimmed; a field past the last separator
// is empty.
std::string TextField(std::string_view text, char separator, int n);
inline std::string TabField(std::string_view text, int n) {
  return TextField(text, '\t', n);
}

// `text` without leading and trailing blanks and control characters (codes up to 32).
std::string TrimText(std::string_view text);
// ASCII letters folded; other bytes unchanged, whatever the locale.
std::string UpperText(std::string_view text);
std::string LowerText(std::string_view text);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);
// Whether a stored list of port numbers (separated by blanks, commas or anything else
// that is no digit) names `port`.
bool PortListed(std::string_view list, int port);

}  // namespace mk
