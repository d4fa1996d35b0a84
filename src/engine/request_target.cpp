/*
 * Reads where a request goes from its first line and Host field. Each function takes the first
 * line, splits it at blanks into method and target, and parses the target as needed;
 * DescribeRequest also makes the result fit for display.
 */
#include "engine/request_target.h"

#include "http/http_head.h"

namespace mk {

std::string FirstLineOf(std::string_view buffer) {
  size_t end = buffer.find_first_of("\r\n");
  return std::string(buffer.substr(0, end == std::string_view::npos ? buffer.size() : end));
}

UrlParts RequestLineUrl(std::string_view buffer) {
  std::string first = FirstLineOf(buffer);
  size_t from = first.find(' ');
  if (from == std::string::npos) return {};
  size_t to = first.find(' ', from + 1);
  // The target is the second word; without a third word, the rest of the line is taken.
  return ParseURL(first.substr(from + 1, to == std::string::npos ? std::string::npos : to - from - 1));
}

std::string HostWithoutPort(const std::string& field) {
  if (!field.empty() && field.front() == '[') {
    size_t close = field.find(']');
    // "[::1]:8080" gives "[::1]" and "example.com:80" gives "example.com"; a bracket that never
    // closes returns the field whole.
    return close == std::string::npos ? field : field.substr(0, close + 1);
  }
  return field.substr(0, field.find(':'));
}

std::string DescribeRequest(std::string_view request, const std::string& fallback) {
  constexpr size_t kMaxShown = 200;
  std::string first = FirstLineOf(request);
  size_t from = first.find(' ');
  if (from == std::string::npos) return fallback;
  std::string method = first.substr(0, from);
  size_t to = first.find(' ', from + 1);
  std::string target = first.substr(from + 1, to == std::string::npos ? std::string::npos : to - from - 1);
  std::string host, url;
  if (method == "CONNECT") {
    host = url = target;
  } else if (!target.empty() && target[0] == '/') {
    const std::string head = HeadPart(request).value_or(std::string(request));
    host = HeadFieldValue("Host:", head);
    url = host.empty() ? target : "http://" + host + target;
  } else {
    host = ParseURL(target).host;
    url = target;
  }
  if (host.empty() && url.empty()) return fallback;
  auto clean = [](std::string text) {
    for (char& c : text)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    if (text.size() > kMaxShown) text = text.substr(0, kMaxShown) + "...";
    return text;
  };
  return clean(host.empty() ? url : host) + " (" + clean(url) + ")";
}

}  // namespace mk
