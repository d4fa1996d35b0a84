/*
 * Builds the responses the engine answers with itself: a page head that browsers treat as already
 * expired, the HTML frame and headings of a page, whole responses with a length and Connection:
 * close, and HTML escaping of text.
 */
#include "http/status_page.h"

#include "http/http_date.h"

namespace mk {

namespace {

std::string Wrap(std::string_view open, std::string_view text, std::string_view close) {
  std::string out;
  out.reserve(open.size() + text.size() + close.size());
  out.append(open).append(text).append(close);
  return out;
}

}  // namespace

std::string PageHead(std::chrono::system_clock::time_point now) {
  // Expired already, so that browsers never cache an engine page.
  const auto expires = now - std::chrono::hours(24);
  // The head always ends with CR LF CR LF; PageResponse relies on that ending.
  std::string out = "HTTP/1.0 200 OK\r\nExpires: ";
  out += HttpDate(expires);
  out += " GMT\r\nDate: ";
  out += HttpDate(now);
  out += " GMT\r\nContent-Type: text/html\r\n\r\n";
  return out;
}

std::string PageResponse(std::string_view body) {
  std::string out = PageHead();
  // Removing the last CR LF leaves the head ending after the Content-Type line, so the fields
  // added below join the head; a 5-byte body adds "Content-Length: 5".
  out.resize(out.size() - 2);  // before the blank line that ends the head
  out.append("Content-Length: ").append(std::to_string(body.size()));
  out.append("\r\nConnection: close\r\nProxy-Connection: close\r\n\r\n").append(body);
  return out;
}

std::string CompleteResponse(std::string_view status, std::string_view content_type, std::string_view body) {
  // The status text follows the version as given, so it must carry both code and reason, such as
  // "502 Bad Gateway".
  std::string out = "HTTP/1.0 ";
  out.append(status).append("\r\nContent-Type: ").append(content_type);
  out.append("\r\nContent-Length: ").append(std::to_string(body.size()));
  out.append("\r\nConnection: close\r\nProxy-Connection: close\r\n\r\n").append(body);
  return out;
}

std::string PageHead() {
  return PageHead(std::chrono::system_clock::now());
}

std::string PageStart(std::string_view title, std::string_view extra_head) {
  std::string out = "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML//EN\"><HTML><HEAD><TITLE>";
  out.append(title).append("</TITLE>").append(extra_head).append("</HEAD><BODY>");
  return out;
}

std::string PageH1(std::string_view text) {
  return Wrap("<H1>", text, "</H1>");
}
std::string PageH2(std::string_view text) {
  return Wrap("<H2>", text, "</H2>");
}
std::string PageH3(std::string_view text) {
  return Wrap("<H3>", text, "</H3>");
}

std::string PageEnd() {
  return "</BODY></HTML>\r\n";
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Only the input size is reserved; each of the five escaped characters grows the output, so
  // "a<b" becomes "a&lt;b".
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace mk
