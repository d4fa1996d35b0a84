#include "engine/site_key.h"

#include <libpsl.h>

#include <optional>

#include "common/text_fields.h"
#include "http/http_head.h"
#include "net/ip_address.h"

namespace mk {
namespace {

// The newest list there is: the system's file when it is newer than the one built into the
// library. Loaded once; libpsl's lookups on it are safe from any thread.
const psl_ctx_t* Suffixes() {
  static const psl_ctx_t* const suffixes = psl_latest(nullptr);
  return suffixes != nullptr ? suffixes : psl_builtin();
}

}  // namespace

std::string SiteOfHost(std::string_view host) {
  std::string name = LowerText(std::string(host));
  while (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return {};
  if (std::optional<TIpAddress> address = TIpAddress::Parse(name)) return address->Unmapped().Text();
  if (name.front() == '[') return {};  // brackets around something other than an address
  // The suffix list is asked with a C string: a NUL inside would have the part before it
  // judged as the whole. No name holds one, so it has no registrable domain.
  if (name.find('\0') != std::string::npos) return name;
  const psl_ctx_t* suffixes = Suffixes();
  const char* domain = suffixes != nullptr ? psl_registrable_domain(suffixes, name.c_str()) : nullptr;
  return domain != nullptr ? std::string(domain) : name;
}

std::string HostOfOriginValue(std::string_view value) {
  const size_t scheme_end = value.find("://");
  if (scheme_end == std::string_view::npos) return {};
  std::string_view rest = value.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    return close == std::string_view::npos ? std::string() : std::string(rest.substr(0, close + 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

std::string SiteKeyOfRequest(std::string_view head, std::string_view destination_host) {
  for (const char* field : {"Origin:", "Referer:"}) {
    const std::string site = SiteOfHost(HostOfOriginValue(TrimText(HeadFieldValue(field, head))));
    if (!site.empty()) return site;
  }
  return SiteOfHost(destination_host);
}

}  // namespace mk
