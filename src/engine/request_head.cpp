/*
 * Rewrites HTTP heads so each side is told what becomes of its connection, and decides from a head
 * whether a connection is kept. RewriteHead walks the head line by line, keeps the start line and
 * inserts the given fields after it. It drops the fields a predicate picks, together with their
 * folded continuation lines; the four public rewriters differ only in predicate and inserted
 * fields. KeepsByVersionAndFields reads the version and the connection tokens, and
 * OriginFormRequestLine strips scheme and authority from an absolute request target.
 */
#include "engine/request_head.h"

#include <cctype>

#include "common/text_fields.h"
#include "http/http_head.h"

namespace mk {
namespace {

bool IsConnectionField(std::string_view line) {
  for (std::string_view name : {std::string_view("Connection:"), std::string_view("Proxy-Connection:")})
    if (StartsWithNoCase(line, name)) return true;
  return false;
}

bool IsResponseConnectionField(std::string_view line) {
  return IsConnectionField(line) || StartsWithNoCase(line, "Keep-Alive:");
}

// Moves pos past the continuation lines (those starting with a blank or a TAB) that
// begin there.
void SkipFoldedLines(std::string_view buffer, size_t head_length, size_t& pos) {
  while (pos < head_length && (buffer[pos] == ' ' || buffer[pos] == '\t')) pos = buffer.find('\n', pos) + 1;
}

// The head with the fields `drop` picks removed (continuation lines with them) and
// `added` after its first line.
std::string RewriteHead(std::string_view buffer, bool (*drop)(std::string_view), std::string_view added) {
  size_t head_length = HeadLength(buffer);
  // A head whose end has not arrived passes as it is, with no field removed or added.
  if (head_length == 0) return std::string(buffer);
  std::string out;
  out.reserve(buffer.size() + added.size());
  size_t pos = 0;
  bool first = true;
  while (pos < head_length) {
    size_t lf = buffer.find('\n', pos);
    std::string_view line = buffer.substr(pos, lf + 1 - pos);
    pos = lf + 1;
    std::string_view bare = line;
    while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.remove_suffix(1);
    if (first) {
      out.append(line);
      out.append(added);
      first = false;
      // Lines folded onto the start line continue no field (HTTP lets a recipient drop
      // them). Kept, they would fold onto the field added here and change its value.
      SkipFoldedLines(buffer, head_length, pos);
      continue;
    }
    if (drop(bare)) {
      SkipFoldedLines(buffer, head_length, pos);
      continue;
    }
    out.append(line);
  }
  // The blank line ending the head matches no field, so it was kept above; what follows it is body
  // or a later message.
  out.append(buffer.substr(head_length));
  return out;
}

}  // namespace

std::string OneRequestHead(std::string_view buffer) {
  return RewriteHead(buffer, IsConnectionField, "Connection: close\r\n");
}

std::string KeptAliveRequestHead(std::string_view buffer) {
  return RewriteHead(buffer, IsConnectionField, "Connection: keep-alive\r\n");
}

std::string OneResponseHead(std::string_view buffer) {
  return RewriteHead(buffer, IsResponseConnectionField, "Connection: close\r\nProxy-Connection: close\r\n");
}

std::string KeptAliveResponseHead(std::string_view buffer) {
  return RewriteHead(buffer, IsResponseConnectionField, "Connection: keep-alive\r\nProxy-Connection: keep-alive\r\n");
}

namespace {

// HTTP/1.1 keeps its connection unless a connection field says "close"; HTTP/1.0 only when
// one says "keep-alive"; any other version never.
bool KeepsByVersionAndFields(std::string_view version, std::string_view head) {
  const bool http11 = version == "HTTP/1.1";
  if (!http11 && version != "HTTP/1.0") return false;
  bool close = false, keep_alive = false;
  for (size_t lf = head.find('\n'); lf != std::string_view::npos && lf + 1 < head.size();
       lf = head.find('\n', lf + 1)) {
    std::string_view field = head.substr(lf + 1);
    field = field.substr(0, field.find('\n'));
    if (!IsConnectionField(field)) continue;
    // Tokens are compared in lower case, so "Keep-Alive" and "CLOSE" both count.
    std::string value = LowerText(field.substr(field.find(':') + 1));
    size_t from = 0;
    for (;;) {
      size_t comma = value.find(',', from);
      std::string token = TrimText(std::string_view(value).substr(from, comma - from));
      if (token == "close") close = true;
      if (token == "keep-alive") keep_alive = true;
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
  }
  // A "close" anywhere wins: "Connection: keep-alive, close" on HTTP/1.0 keeps nothing.
  if (close) return false;
  return http11 || keep_alive;
}

}  // namespace

bool BrowserKeepsAlive(std::string_view head) {
  // A request's version is the request line's last word: "GET / HTTP/1.0" gives HTTP/1.0.
  std::string_view line = head.substr(0, head.find_first_of("\r\n"));
  size_t blank = line.rfind(' ');
  if (blank == std::string_view::npos) return false;
  return KeepsByVersionAndFields(line.substr(blank + 1), head);
}

bool AnswerKeepsConnection(std::string_view head) {
  std::string_view line = head.substr(0, head.find_first_of("\r\n"));
  // An answer's version is the status line's first word, as in "HTTP/1.1 200 OK".
  return KeepsByVersionAndFields(line.substr(0, line.find(' ')), head);
}

std::string OriginFormRequestLine(std::string_view buffer) {
  size_t line_end = buffer.find('\n');
  std::string_view line = buffer.substr(0, line_end == std::string_view::npos ? buffer.size() : line_end);
  size_t target = line.find(' ');
  if (target == std::string_view::npos) return std::string(buffer);
  ++target;
  size_t scheme_end = line.find("://", target);
  size_t target_end = line.find(' ', target);
  if (target_end == std::string_view::npos) target_end = line.size();
  // The "://" must lie inside the target, and the scheme before it must be letters only; otherwise
  // the buffer passes unchanged.
  if (scheme_end == std::string_view::npos || scheme_end >= target_end) return std::string(buffer);
  for (size_t i = target; i < scheme_end; ++i)
    if (!std::isalpha(static_cast<unsigned char>(line[i]))) return std::string(buffer);
  size_t authority = scheme_end + 3;
  size_t path = authority;
  while (path < target_end && line[path] != '/' && line[path] != '?') ++path;
  std::string out(buffer.substr(0, target));
  if (path == target_end || line[path] == '?') out += '/';
  out.append(buffer.substr(path));
  return out;
}

}  // namespace mk
