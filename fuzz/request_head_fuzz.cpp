// The request and response head rewriting every route applies, in both of its forms: one
// request per connection ("Connection: close" both ways) and the kept-alive connection
// that carries the browser's next request, plus the origin form of the request line. The
// input is the bytes a browser or an upstream sent, head and what followed it.
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/text_fields.h"
#include "engine/request_head.h"
#include "http/http_head.h"

namespace {

// What follows a complete head passes unchanged.
void CheckBodyKept(std::string_view in, const std::string& out) {
  const size_t head = mk::HeadLength(in);
  if (head == 0) return;
  std::string_view body = in.substr(head);
  if (out.size() < body.size() || std::string_view(out).substr(out.size() - body.size()) != body) std::abort();
}

// The fields of a head, after its first line, that say whether the connection is kept (a
// response's "Keep-Alive" too: it would give the browser's connection a time of its own).
std::vector<std::string_view> ConnectionFields(std::string_view head, bool response) {
  std::vector<std::string_view> fields;
  for (size_t lf = head.find('\n'); lf != std::string_view::npos && lf + 1 < head.size(); lf = head.find('\n', lf + 1)) {
    std::string_view line = head.substr(lf + 1);
    line = line.substr(0, line.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (mk::StartsWithNoCase(line, "Connection:") || mk::StartsWithNoCase(line, "Proxy-Connection:") ||
        (response && mk::StartsWithNoCase(line, "Keep-Alive:")))
      fields.push_back(line);
  }
  return fields;
}

// A rewritten complete head holds exactly the fields its rewriting adds, whatever the
// input had; what follows the head is kept, and a second rewriting changes nothing more.
void CheckRewriting(std::string_view in, std::string (*rewrite)(std::string_view), bool response,
                    std::initializer_list<std::string_view> fields) {
  const std::string out = rewrite(in);
  CheckBodyKept(in, out);
  if (mk::HeadLength(in) == 0) {
    if (out != in) std::abort();  // no complete head: nothing to rewrite yet
    return;
  }
  const std::string_view head = std::string_view(out).substr(0, mk::HeadLength(out));
  if (ConnectionFields(head, response) != std::vector<std::string_view>(fields)) std::abort();
  if (rewrite(out) != out) std::abort();
}

// How a head's first line names its version, as the agent reads it to keep a connection.
bool SpeaksHttp1(std::string_view in) {
  std::string_view line = in.substr(0, in.find_first_of("\r\n"));
  return line.ends_with(" HTTP/1.1") || line.ends_with(" HTTP/1.0");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  CheckRewriting(in, mk::OneRequestHead, false, {"Connection: close"});
  CheckRewriting(in, mk::KeptAliveRequestHead, false, {"Connection: keep-alive"});
  CheckRewriting(in, mk::OneResponseHead, true, {"Connection: close", "Proxy-Connection: close"});
  CheckRewriting(in, mk::KeptAliveResponseHead, true, {"Connection: keep-alive", "Proxy-Connection: keep-alive"});

  // The agent's own reading of a rewritten request agrees with what the rewriting meant.
  if (const size_t head = mk::HeadLength(in); head != 0 && SpeaksHttp1(in)) {
    const std::string kept = mk::KeptAliveRequestHead(in), closed = mk::OneRequestHead(in);
    if (!mk::BrowserKeepsAlive(std::string_view(kept).substr(0, mk::HeadLength(kept)))) std::abort();
    if (mk::BrowserKeepsAlive(std::string_view(closed).substr(0, mk::HeadLength(closed)))) std::abort();
  }

  mk::OriginFormRequestLine(in);
  mk::OriginFormRequestLine(mk::OneRequestHead(in));
  return 0;
}
