// The HTTP helpers every part of the engine leans on: head recognition, the status code
// and field look-ups, the URL splitter, and the byte-block search. The input is one
// block as it could arrive from a browser or a server.
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/byte_block.h"
#include "http/http_head.h"
#include "http/parse_url.h"

namespace {

// A part of a URL is cut out of the URL, never made up.
void CheckPartOf(std::string_view url, const std::string& part) {
  if (!part.empty() && url.find(part) == std::string_view::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string name = in.ConsumeRandomLengthString(32);
  in.ConsumeIntegral<uint16_t>();  // once a cut point; kept so the seeds keep their meaning
  const std::string block = in.ConsumeRemainingBytesAsString();
  std::string_view b(block);

  const size_t head = mk::HeadLength(b);
  if (head > b.size()) std::abort();
  mk::CouldStartResponseHead(b);
  const bool complete = mk::HeadComplete(b);
  auto part = mk::HeadPart(b);
  if (part.has_value() != complete) std::abort();
  if (part && b.substr(0, part->size()) != *part) std::abort();
  const int status = mk::HeadStatusCode(b);
  if (status != -1 && (status < 0 || status > 999)) std::abort();
  mk::HeadFieldValue(name, b);
  mk::HeadFieldValue("Location:", b);

  mk::UrlParts url = mk::ParseURL(b);
  // The scheme is the exception: a rooted or "http:" URL is taken as "http".
  for (const std::string* p : {&url.user, &url.pass, &url.host, &url.port, &url.path}) CheckPartOf(b, *p);
  // The first line's request target, as the session splits it.
  const size_t sp = b.find(' ');
  if (sp != std::string_view::npos) mk::ParseURL(b.substr(sp + 1, b.find(' ', sp + 1) - sp - 1));

  // A match lies inside the block and is the pattern, letter case aside.
  if (auto m = mk::BlockFindNoCase(b, name)) {
    if (m->pos + m->remaining != b.size() || m->remaining < name.size()) std::abort();
    for (size_t i = 0; i < name.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(b[m->pos + i])) != std::tolower(static_cast<unsigned char>(name[i])))
        std::abort();
  }
  return 0;
}
