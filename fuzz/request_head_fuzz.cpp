// The request and response head rewriting every route applies: one request per
// connection, "Connection: close" towards the browser, the origin form of the request
// line. The input is the bytes a browser or an upstream sent, head and what followed it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string request = mk::OneRequestHead(in);
  CheckBodyKept(in, request);
  const std::string response = mk::OneResponseHead(in);
  CheckBodyKept(in, response);
  mk::OriginFormRequestLine(in);
  mk::OriginFormRequestLine(request);
  // Applied twice, the rewriting changes nothing more.
  if (mk::HeadLength(in) != 0 && mk::OneRequestHead(request) != request) std::abort();
  return 0;
}
