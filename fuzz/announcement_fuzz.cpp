// What a node announces to the directory: a form body from anyone on the internet. The
// input is that body; what is accepted must be fit for a node row.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "directory/announcement.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  mk::directory::AnnouncementParse parse = mk::directory::ParseAnnouncement(body);
  if (parse.announcement.has_value() == !parse.error.empty()) std::abort();
  if (const auto& a = parse.announcement) {
    if (a->port < 1 || a->port > 65535 || a->key.empty() || a->key.size() > 32) std::abort();
    for (const std::string* field : {&a->key, &a->version, &a->socks_type})
      if (field->find_first_of("-\t\r\n") != std::string::npos) std::abort();
  }
  // The version comparison is a total order on what nodes send.
  const size_t half = size / 2;
  std::string_view a = body.substr(0, half), b = body.substr(half);
  const int ab = mk::directory::CompareVersions(a, b), ba = mk::directory::CompareVersions(b, a);
  if ((ab < 0) != (ba > 0) || (ab == 0) != (ba == 0)) std::abort();
  if (mk::directory::CompareVersions(a, a) != 0) std::abort();
  mk::directory::IsDottedVersion(body);
  return 0;
}
