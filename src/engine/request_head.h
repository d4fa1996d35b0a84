#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mk {


// The head every route sends upstream: one request per browser connection. The
// "Connection" and "Proxy-Connection" fields give way to a single "Connection: close",
// so the server closes after its answer and the browser opens a new connection (possibly
// to another host) for its next request. Bytes after the head pass unchanged.
std::string OneRequestHead(std::string_view buffer);

// The response head as the browser gets it: its "Connection", "Proxy-Connection" and
// "Keep-Alive" fields give way to "Connection: close" and "Proxy-Connection: close", so
// the browser sends its next request on a new connection. Bytes after the head pass
// unchanged.
std::string OneResponseHead(std::string_view buffer);

// Turns an absolute-form request target ("GET http://host:port/path HTTP/1.1") into the
// origin form a web server expects ("GET /path HTTP/1.1"); other request lines are left
// as they are.
std::string OriginFormRequestLine(std::string_view buffer);

}  // namespace mk
