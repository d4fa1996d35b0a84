#include "http/parse_url.h"

#include <algorithm>

namespace mk {

namespace {

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c = (s[i] >= 'A' && s[i] <= 'Z') ? static_cast<char>(s[i] - 'A' + 'a') : s[i];
    if (c != prefix[i]) return false;
  }
  return true;
}

// The "://" that ends a scheme comes before any path, query or fragment;
// one inside them (as in "/go?to=http://x") does not.
std::size_t SchemeSeparator(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return sep;
  if (url.substr(0, sep).find_first_of("/?#") != std::string_view::npos) return std::string_view::npos;
  return sep;
}

void SplitUserPart(std::string_view user_part, UrlParts& out) {
  const auto colon = user_part.find(':');
  if (colon == std::string_view::npos) {
    out.user = user_part;
  } else {
    out.user = user_part.substr(0, colon);
    out.pass = user_part.substr(colon + 1);
  }
}

void SplitAuthority(std::string_view authority, UrlParts& out) {
  constexpr auto npos = std::string_view::npos;
  const auto at = authority.rfind('@');
  if (at != npos) SplitUserPart(authority.substr(0, at), out);
  const std::string_view host_port = authority.substr(at == npos ? 0 : at + 1);
  if (!host_port.empty() && host_port.front() == '[') {
    // An IPv6 literal: its colons are no port's. The host keeps its brackets, so that
    // it can go back into a URL or a Host field as it is; text after the bracket that
    // is no ":port" stays with the host, which no one then takes for an address.
    const auto close = host_port.find(']');
    if (close != npos && (close + 1 == host_port.size() || host_port[close + 1] == ':')) {
      out.host = host_port.substr(0, close + 1);
      if (close + 1 < host_port.size()) out.port = host_port.substr(close + 2);
    } else {
      out.host = host_port;
    }
    return;
  }
  const auto colon = host_port.rfind(':');
  out.host = host_port.substr(0, colon);
  if (colon != npos) out.port = host_port.substr(colon + 1);
}

}  // namespace

UrlParts ParseURL(std::string_view url) {
  UrlParts out;
  if (url.empty()) return out;

  std::string_view rest;
  if (const auto sep = SchemeSeparator(url); sep != std::string_view::npos) {
    out.proto = url.substr(0, sep);
    rest = url.substr(sep + 3);
  } else if (url.front() != '/') {
    if (StartsWithNoCase(url, "http:")) {
      out.proto = "http";
      // "http:" without "//": a path follows unless the text is too short.
      if (url.size() > 6 && url[6] != '/') {
        out.path = url.substr(5);
        return out;
      }
      rest = url.substr(std::min<std::size_t>(6, url.size()));
    } else if (StartsWithNoCase(url, "mailto:")) {
      out.proto = "mailto";
      rest = url.substr(url.find(':') + 1);
    } else {
      rest = url;
    }
  } else {
    out.proto = "http";
    if (url.size() > 1 && url[1] != '/') {
      out.path = url;
      return out;
    }
    rest = url.substr(1);
  }

  const auto slash = rest.find('/');
  std::string_view authority = rest;
  if (slash != std::string_view::npos) {
    out.path = rest.substr(slash);
    authority = rest.substr(0, slash);
  }
  SplitAuthority(authority, out);
  return out;
}

}  // namespace mk
