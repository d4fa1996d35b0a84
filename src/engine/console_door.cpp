/*
 * Recognises, reads and judges requests meant for the console. ConsoleRequestState watches the
 * incoming bytes until the head has ended and the body has its Content-Length. ParseConsoleRequest
 * then splits the request line, target and head fields into a TConsoleRequest and decodes a
 * urlencoded body into form fields. JudgeConsoleRequest checks the request against TConsoleAccess
 * in a fixed order: host, LAN access, method, LAN change, origin and fetch site, then token.
 * ConsoleRefusal turns a refusing verdict into a whole response. The helpers share no state.
 */
#include "engine/console_door.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "common/text_fields.h"
#include "engine/gateway_check.h"
#include "http/status_page.h"
#include "net/ip_address.h"

namespace mk {
namespace {

// The head's fields, each name in lower case; a field that comes twice is kept once
// with its values joined by "\n", which no check accepts.
std::map<std::string, std::string> HeadFields(std::string_view head) {
  // The request line is skipped because the search starts after the first '\n'. Lines with no
  // colon are passed over.
  std::map<std::string, std::string> fields;
  size_t at = head.find('\n');
  while (at != std::string_view::npos && at + 1 < head.size()) {
    size_t end = head.find('\n', at + 1);
    std::string_view line = head.substr(at + 1, end == std::string_view::npos ? std::string_view::npos : end - at - 1);
    // Dropping the '\r' lets heads with CRLF and heads with bare LF read alike.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    at = end;
    size_t colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) continue;
    std::string name = LowerText(line.substr(0, colon));
    std::string value = TrimText(line.substr(colon + 1));
    auto [it, fresh] = fields.emplace(name, value);
    if (!fresh) it->second += "\n" + value;
  }
  return fields;
}

std::string FieldOf(const std::map<std::string, std::string>& fields, const std::string& name) {
  auto it = fields.find(name);
  return it == fields.end() ? std::string() : it->second;
}

// "host:port" split; the port empty when none is written. An IPv6 literal keeps its
// brackets in `host`.
bool SplitHostPort(std::string_view field, std::string& host, std::string& port) {
  if (field.empty()) return false;
  // An unbracketed field splits at its last colon, so "a:b:c" gives host "a:b" and port "c".
  size_t colon = field.rfind(':');
  if (field.front() == '[') {
    size_t close = field.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(field.substr(0, close + 1));
    // "[::1]" with nothing after the bracket is valid, and its port stays empty.
    if (close + 1 == field.size()) return true;
    if (field[close + 1] != ':') return false;
    port = std::string(field.substr(close + 2));
    return !port.empty();
  }
  if (colon == std::string_view::npos) {
    host = std::string(field);
    return true;
  }
  host = std::string(field.substr(0, colon));
  port = std::string(field.substr(colon + 1));
  return !host.empty() && !port.empty();
}

// Returns `absent` for an empty port and -1 for anything but a whole number from 1 to 65535. For
// example, "8080x", "0" and "70000" all give -1.
int PortNumber(const std::string& port, int absent) {
  if (port.empty()) return absent;
  int value = -1;
  auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (error != std::errc() || end != port.data() + port.size() || value <= 0 || value > 65535) return -1;
  return value;
}

// The origin a page of this Host has: "http://" and the Host without a default port.
std::string OriginOfHost(std::string_view host_field) {
  std::string host = LowerText(host_field);
  if (host.ends_with(":80")) host.resize(host.size() - 3);
  return "http://" + host;
}

bool SameSecret(std::string_view a, std::string_view b) {
  // Every byte is looked at whatever differs: the time taken tells nothing of the token.
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool IsConsoleName(std::string_view host) {
  // Only one trailing dot is removed.
  if (host.ends_with('.')) host.remove_suffix(1);
  return LowerText(host) == kConsoleName;
}

bool IsOwnHostField(std::string_view host_field, int listener_port) {
  std::string host, port;
  if (!SplitHostPort(host_field, host, port)) return false;
  const int wanted = PortNumber(port, 80);
  // The console's name is accepted on port 80 only, whatever port the agent listens on.
  if (IsConsoleName(host)) return wanted == 80;
  // A port that PortNumber rejected (-1) fails here.
  if (wanted < 0 || wanted != listener_port) return false;
  const std::string lower = LowerText(UnbracketHost(host));
  if (lower == "localhost") return true;
  // Only literals: their meaning cannot be changed by whoever serves a name.
  auto literal = TIpAddress::Parse(lower);
  return literal && IsLocalAddress(*literal);
}

TConsoleReadState ConsoleRequestState(std::string_view bytes, size_t& length) {
  // A CRLF blank line is looked for first, then a bare-LF one. For example, "GET /
  // HTTP/1.1\r\n\r\n" has a head_length of 18.
  size_t end = bytes.find("\r\n\r\n");
  size_t head_length = end == std::string_view::npos ? 0 : end + 4;
  if (end == std::string_view::npos) {
    end = bytes.find("\n\n");
    if (end != std::string_view::npos) head_length = end + 2;
  }
  // With no head end yet, the request is partial until more than kMaxConsoleHead bytes have come,
  // and then it is bad.
  if (head_length == 0) return bytes.size() > kMaxConsoleHead ? TConsoleReadState::kBad : TConsoleReadState::kPartial;
  if (head_length > kMaxConsoleHead) return TConsoleReadState::kBad;
  auto fields = HeadFields(bytes.substr(0, head_length));
  // Any Transfer-Encoding, even an empty value, makes the request bad.
  if (fields.count("transfer-encoding") != 0) return TConsoleReadState::kBad;
  size_t body = 0;
  if (auto it = fields.find("content-length"); it != fields.end()) {
    const std::string& text = it->second;
    // The whole text must parse as a number. Two Content-Length fields are joined by "\n" and so
    // fail here, and "-1" or "12abc" fail as well.
    auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), body);
    if (error != std::errc() || stop != text.data() + text.size() || body > kMaxConsoleBody)
      return TConsoleReadState::kBad;
  }
  // For example, with a head of 100 bytes and a body of 10, 105 bytes are still partial and 110
  // are whole. Bytes beyond 110 are not counted in `length`.
  if (bytes.size() < head_length + body) return TConsoleReadState::kPartial;
  length = head_length + body;
  return TConsoleReadState::kWhole;
}

std::optional<TConsoleRequest> ParseConsoleRequest(std::string_view bytes) {
  // The request line needs at least two spaces (method, target, version), so "GET /" gives
  // nullopt.
  size_t line_end = bytes.find('\n');
  if (line_end == std::string_view::npos) return std::nullopt;
  std::string_view line = bytes.substr(0, line_end);
  if (line.ends_with('\r')) line.remove_suffix(1);
  size_t first = line.find(' ');
  size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  TConsoleRequest request;
  request.method = std::string(line.substr(0, first));
  std::string_view target = line.substr(first + 1, second - first - 1);
  std::string line_authority;
  if (LowerText(target.substr(0, 7)) == "http://") {
    // Through the proxy: the line names the console, and the path follows its authority.
    target.remove_prefix(7);
    size_t slash = target.find('/');
    line_authority = std::string(target.substr(0, slash));
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  if (target.empty() || target.front() != '/') return std::nullopt;
  size_t question = target.find('?');
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
  size_t head_end = bytes.find("\r\n\r\n");
  size_t body_at = head_end == std::string_view::npos ? std::string_view::npos : head_end + 4;
  if (head_end == std::string_view::npos) {
    head_end = bytes.find("\n\n");
    body_at = head_end == std::string_view::npos ? bytes.size() : head_end + 2;
  }
  // When no empty line is found, all the bytes are read as head and the body stays empty.
  auto fields = HeadFields(bytes.substr(0, std::min(body_at, bytes.size())));
  request.host = FieldOf(fields, "host");
  // An absolute URL's authority stands for the Host (a client need not send both alike).
  if (!line_authority.empty()) request.host = line_authority;
  request.origin = FieldOf(fields, "origin");
  request.fetch_site = LowerText(FieldOf(fields, "sec-fetch-site"));
  request.content_type = LowerText(FieldOf(fields, "content-type"));
  // The body is everything after the head, so the bytes passed in should already be cut to the
  // length ConsoleRequestState gave.
  if (body_at < bytes.size()) request.body = std::string(bytes.substr(body_at));
  // starts_with lets a parameter such as "; charset=UTF-8" follow the type.
  if (request.content_type.starts_with("application/x-www-form-urlencoded"))
    request.form = ParseFormFields(request.body);
  return request;
}

std::string FormDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::map<std::string, std::string> ParseFormFields(std::string_view body) {
  std::map<std::string, std::string> fields;
  while (!body.empty()) {
    size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    // Empty pairs, such as those from "a=1&&b=2", are skipped.
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string name = FormDecode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : FormDecode(pair.substr(eq + 1));
    fields.emplace(std::move(name), std::move(value));  // the first of a name stands
  }
  return fields;
}

TConsoleVerdict JudgeConsoleRequest(const TConsoleRequest& request, const TConsoleAccess& access) {
  // The host is checked first, so a foreign Host is refused even for a read, and a LAN client that
  // may not look is refused before its method is considered.
  if (!IsOwnHostField(request.host, access.listener_port)) return TConsoleVerdict::kWrongHost;
  if (!access.this_machine && !access.lan_view) return TConsoleVerdict::kLanClosed;
  if (request.method == "GET" || request.method == "HEAD") return TConsoleVerdict::kRead;
  if (request.method != "POST") return TConsoleVerdict::kMethod;
  if (!access.this_machine && !access.lan_change) return TConsoleVerdict::kLanReadOnly;
  // A browser names the page a request comes from; whatever it names must be the
  // console's own origin, as this request's Host spells it.
  if (!request.origin.empty() && LowerText(request.origin) != OriginOfHost(request.host))
    return TConsoleVerdict::kForeignSite;
  // A missing Sec-Fetch-Site passes, and so does "none", which a browser sends for a request the
  // user started.
  if (!request.fetch_site.empty() && request.fetch_site != "same-origin" && request.fetch_site != "none")
    return TConsoleVerdict::kForeignSite;
  auto token = request.form.find("token");
  // The token is compared with SameSecret, so the time taken does not depend on where the token
  // differs.
  if (token == request.form.end() || !SameSecret(token->second, access.token)) return TConsoleVerdict::kBadToken;
  return TConsoleVerdict::kChange;
}

std::string ConsoleRefusal(TConsoleVerdict verdict) {
  switch (verdict) {
    case TConsoleVerdict::kWrongHost:
      return CompleteResponse("421 Misdirected Request", "text/plain",
                              "The console answers only under the agent's own name or address.\n");
    case TConsoleVerdict::kLanClosed:
      // Only this verdict answers with the gateway's refusal page; the others answer with plain
      // text.
      return GatewayRefusalPage("The console is open to this machine only.");
    case TConsoleVerdict::kLanReadOnly:
      return CompleteResponse("403 Forbidden", "text/plain",
                              "The console is read-only for the LAN: changes come from this machine.\n");
    case TConsoleVerdict::kMethod:
      return CompleteResponse("405 Method Not Allowed", "text/plain", "The console takes GET and POST only.\n");
    case TConsoleVerdict::kForeignSite:
      return CompleteResponse("403 Forbidden", "text/plain", "A change must come from the console's own page.\n");
    case TConsoleVerdict::kBadToken:
      return CompleteResponse("403 Forbidden", "text/plain",
                              "The change lacks this run's token: reload the console's page and try again.\n");
    case TConsoleVerdict::kRead:
    case TConsoleVerdict::kChange:
      break;
  }
  // kRead and kChange reach this line and get an empty string.
  return {};
}

}  // namespace mk
