#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mk {

// The head every route sends upstream on a connection of its own: one request per
// upstream connection. The "Connection" and "Proxy-Connection" fields give way to a
// single "Connection: close", so the server closes after its answer; the browser's next
// request, on the same kept-alive connection or a new one, is routed afresh. Bytes after
// the head pass unchanged.
std::string OneRequestHead(std::string_view buffer);

// The head of a request sent into a private node link that is to carry further requests:
// the same fields give way to a single "Connection: keep-alive". Bytes after the head pass
// unchanged.
std::string KeptAliveRequestHead(std::string_view buffer);

// The response head as the browser gets it: its "Connection", "Proxy-Connection" and
// "Keep-Alive" fields give way to "Connection: close" and "Proxy-Connection: close", so
// the browser sends its next request on a new connection. Bytes after the head pass
// unchanged.
std::string OneResponseHead(std::string_view buffer);

// The same head for an answer after which the browser's connection stays open for its next
// request: "Connection: keep-alive" and "Proxy-Connection: keep-alive" (an HTTP/1.0
// browser keeps a connection only when told so).
std::string KeptAliveResponseHead(std::string_view buffer);

// Whether the browser asks to keep its connection after this request (`head` is its request
// head): HTTP/1.1 unless a "Connection" or "Proxy-Connection" field says "close", HTTP/1.0
// only when one of them says "keep-alive", anything else never.
bool BrowserKeepsAlive(std::string_view head);
// Whether a server or proxy keeps its connection after this answer (`head` is its answer
// head): the same rule, read from the status line's version.
bool AnswerKeepsConnection(std::string_view head);

// Turns an absolute-form request target ("GET http://host:port/path HTTP/1.1") into the
// origin form a web server expects ("GET /path HTTP/1.1"); other request lines are left
// as they are.
std::string OriginFormRequestLine(std::string_view buffer);

}  // namespace mk
