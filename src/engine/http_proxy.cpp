#include "engine/http_proxy.h"
#include "common/text_fields.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "engine/request_head.h"
#include "net/resolve.h"

namespace mk {
namespace {

// Request texts are echoed into a page: they must not become markup.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The "Host:" field starts a header line. The same letters inside the request target or
// in another field ("X-Forwarded-Host:") name no destination.
size_t FindHostField(const std::string& text) {
  for (size_t lf = text.find('\n'); lf != std::string::npos; lf = text.find('\n', lf + 1))
    if (text.compare(lf + 1, 5, "Host:") == 0) return lf + 1;
  return std::string::npos;
}

const char* const kFtpUser = "anonymous";
const char* const kFtpPassword = "murkeler@user.invalid";

}  // namespace

void THttpProxy::StartUpstream() {
  if (ConnectionType == connect2sameproxy) TProxyClient::StartUpstream();
}

bool THttpProxy::AnalyseRequest() {
  P1Log("P1 looking for HTTP-dest. addr....");
  if (!FindDestination()) return false;
  if (NamesThisProxy()) {
    // Each hop would open another session to itself until threads or descriptors ran out.
    RefuseRequest("The request names this proxy itself.");
    return false;
  }
  P2->SetAddr(DestAddr);
  P2->SetPort(DestPort);
  P2->SetProto("6");
  ConnectTried = true;
  ConnectP2();
  return true;
}

bool THttpProxy::NamesThisProxy() {
  if (ListenerPort <= 0 || !SendBufUsed) return false;
  int port = -1;
  try {
    port = WSocketResolvePort(DestPort, "tcp");
  } catch (const ESocketException&) {
    return false;  // the connect reports it
  }
  if (port != ListenerPort) return false;
  in_addr address{};
  try {
    address = WSocketResolveHost(DestAddr);
  } catch (const ESocketException&) {
    return false;
  }
  return IsLocalAddress(address);
}

bool THttpProxy::FindDestination() {
  if (!SendBufUsed) return false;
  std::string text = SendBuf.substr(0, std::min(SendBuf.size(), kAnalysisWindow));
  text.resize(std::strlen(text.c_str()));  // the analysis reads a zero-terminated text
  size_t cr = text.find('\r');
  std::string first_line = cr == std::string::npos ? std::string() : text.substr(0, cr);
  size_t ftp_pos = UpperText(first_line).find("FTP://");

  // The head goes upstream rewritten in one piece, so the analysis waits for all of it;
  // this also covers a "Host:" line whose end has not arrived yet.
  if (RequestHeadLength(SendBuf) == 0) {
    if (SendBuf.size() > kMaxRequestHead) RefuseRequest("The request head is too long.");
    return false;
  }

  bool found = false;
  size_t host_pos = FindHostField(text);
  if (host_pos != std::string::npos) {
    size_t lf = text.find('\n', host_pos);
    if (lf != std::string::npos) {
      std::string host_line = text.substr(host_pos, lf - host_pos);
      if (!host_line.empty() && host_line.back() == '\r') host_line.pop_back();
      P1Log("Analyse \"" + host_line + "\"; ");
      std::string host = TrimText(std::string_view(host_line).substr(5));
      size_t colon = host.find(':');
      if (colon != std::string::npos) {
        DestPort = host.substr(colon + 1);
        P1Log("New port found: \"" + DestPort + "\"; ");
        host.resize(colon);
      }
      P1Log("Host found: \"" + host + "\"; ");
      DestAddr = host;
      found = !host.empty();
    }
  }

  if (found && ftp_pos == std::string::npos) SendBuf = OneRequestHead(OriginFormRequestLine(SendBuf));
  if (LogsP2()) P2Log(SendBuf);

  if (ftp_pos != std::string::npos) {
    RefuseFtp(first_line, ftp_pos);
    return false;
  }
  if (!found) RefuseRequest("The request names no host in its \"Host:\" field.");
  return found;
}

void THttpProxy::RefuseFtp(const std::string& first_line, size_t ftp_pos) {
  std::string parameter = first_line.substr(ftp_pos);
  if (!parameter.empty()) parameter.pop_back();
  std::string path;
  size_t host_at = DestAddr.empty() ? std::string::npos : parameter.find(DestAddr);
  if (host_at != std::string::npos) {
    size_t from = host_at + DestAddr.size();
    size_t blank = parameter.find(' ');
    size_t to = blank == std::string::npos || blank < from ? parameter.size() : blank;
    path = parameter.substr(from, to - from);
  }
  size_t slash = path.rfind('/');
  std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string directory = path.substr(0, path.size() - file.size());
  if (directory.empty()) directory = "/";

  P1Log("FTP Over HTTP direct to the inet NOT supported yet");
  ConnectTried = true;  // nothing goes upstream for this connection
  SendStrToP1("<HTML><HEAD><TITLE>FTP Gateway Error</TITLE><HEAD><BODY>FTP Over HTTP is NOT supported yet<br><br> ");
  SendStrToP1("Dest Host: \"" + HtmlEscape(DestAddr) + "\"<br>");
  SendStrToP1("Dest Port: \"" + HtmlEscape(DestPort) + "\"<br>");
  SendStrToP1("Param3=FTP-File: \"" + HtmlEscape(file) + "\"<br>");
  SendStrToP1("Param2=FTP-Dir: \"" + HtmlEscape(directory) + "\"<br>");
  SendStrToP1("Param: \"" + HtmlEscape(parameter) + "\"<br><br>");
  SendStrToP1(std::string("USER: \"") + kFtpUser + "\"<br>");
  SendStrToP1(std::string("PASS: \"") + kFtpPassword + "\"<br>");
  SendStrToP1("</BODY></HTML>\r\n");
  P1->Close();
}

void THttpProxy::RefuseRequest(const std::string& reason) {
  P1Log("P1 request refused: " + reason);
  ConnectTried = true;  // no analysis, no upstream for this connection
  SendBuf.clear();
  SendBufUsed = false;
  std::string body = "<HTML><HEAD><TITLE>Bad Request</TITLE></HEAD><BODY><H1>Bad Request</H1>" + HtmlEscape(reason) +
                     "</BODY></HTML>\r\n";
  SendStrToP1("HTTP/1.0 400 Bad Request\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\nConnection: close\r\n\r\n" + body);
  // Closed once the page has left (see P1DataSent).
  CloseP1AfterSent = true;
}

}  // namespace mk
