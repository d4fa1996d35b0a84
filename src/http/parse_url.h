#pragma once

// Splits a URL as it appears in request lines, redirects and configured
// update addresses. Every part is empty when absent; nothing is decoded.
// An IPv6 literal host keeps its brackets ("[::1]"), as it stands in the URL.

#include <string>
#include <string_view>

namespace mk {

struct UrlParts {
  std::string proto;
  std::string user;
  std::string pass;
  std::string host;
  std::string port;
  std::string path;

  friend bool operator==(const UrlParts&, const UrlParts&) = default;
};

UrlParts ParseURL(std::string_view url);

}  // namespace mk
