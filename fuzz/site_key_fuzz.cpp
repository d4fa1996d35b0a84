// The site a browser's request belongs to: its Origin or Referer field, else its
// destination, as the registrable domain. The input is the destination host a browser
// named and then the request head it sent, both any bytes a page can make it send. Beyond
// not crashing: a site is lower case, a stable key (the site of a site is itself, where the
// site is an address or a host name), the host or one of its parent domains; the host of an Origin value is a piece
// of it; a head without either field keys by its destination.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/site_key.h"
#include "net/ip_address.h"

namespace {

bool HasUpperCase(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Whether the site of `site` must be `site` again: for an address in its own spelling, and
// for a name of the letters, digits, dots and hyphens host names have, unless its last
// label is a number ("x.0.1" has the site "0.1", which reads as the address 0.0.0.1). No
// host name ends so or holds other bytes, and no key is ever looked up again.
bool MustBeStable(const std::string& site) {
  if (const auto address = mk::TIpAddress::Parse(site)) return address->Unmapped().Text() == site;
  if (site.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") != std::string::npos) return false;
  const std::string_view last = std::string_view(site).substr(site.rfind('.') + 1);
  return last.find_first_not_of("0123456789") != std::string_view::npos;
}

void CheckSite(std::string_view host) {
  const std::string site = mk::SiteOfHost(host);
  if (site.empty()) return;
  if (HasUpperCase(site)) std::abort();
  if (MustBeStable(site) && mk::SiteOfHost(site) != site) std::abort();
  // A name's site is the name or a parent domain of it; an address's is the address in
  // its own spelling, which needs no such relation.
  std::string name = Lower(host);
  while (!name.empty() && name.back() == '.') name.pop_back();
  if (site.find(':') == std::string::npos && site.find_first_not_of("0123456789.") != std::string::npos)
    if (name != site && !name.ends_with("." + site)) std::abort();
}

void CheckOriginHost(std::string_view value) {
  const std::string host = mk::HostOfOriginValue(value);
  if (host.empty()) return;
  if (value.find(host) == std::string_view::npos) std::abort();
  if (host.find_first_of("/?#@") != std::string::npos) std::abort();
  if (host.front() == '[' ? host.back() != ']' || host.find(']') != host.size() - 1
                          : host.find(':') != std::string::npos)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string destination = in.ConsumeRandomLengthString(256);
  const std::string head = in.ConsumeRemainingBytesAsString();

  CheckSite(destination);
  CheckOriginHost(destination);
  CheckOriginHost(head);
  CheckSite(mk::HostOfOriginValue(head));

  const std::string key = mk::SiteKeyOfRequest(head, destination);
  if (HasUpperCase(key)) std::abort();
  if (!key.empty() && MustBeStable(key) && mk::SiteOfHost(key) != key) std::abort();
  // The destination is the last word: a request keys by nothing only when it has no site.
  if (key.empty() && !mk::SiteOfHost(destination).empty()) std::abort();
  const std::string lower_head = Lower(head);
  if (lower_head.find("origin") == std::string::npos && lower_head.find("referer") == std::string::npos &&
      key != mk::SiteOfHost(destination))
    std::abort();
  return 0;
}
