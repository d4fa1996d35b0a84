#include "engine/http_proxy.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "common/rule_lists.h"
#include "common/settings.h"
#include "common/text_fields.h"
#include "engine/gateway_check.h"
#include "engine/own_connections.h"
#include "engine/request_head.h"
#include "http/http_head.h"
#include "http/parse_url.h"
#include "http/status_page.h"
#include "net/resolve.h"
#include "net/socket_errors.h"

namespace mk {
namespace {

// The "Host:" field starts a header line, in any letter case. The same letters inside
// the request target or in another field ("X-Forwarded-Host:") name no destination.
size_t FindHostField(std::string_view head) {
  for (size_t lf = head.find('\n'); lf != std::string_view::npos; lf = head.find('\n', lf + 1))
    if (StartsWithNoCase(head.substr(lf + 1), "Host:")) return lf + 1;
  return std::string_view::npos;
}

// The request target: the text between the first two blanks of the request line.
std::string RequestTarget(std::string_view first_line) {
  size_t from = first_line.find(' ');
  if (from == std::string_view::npos) return {};
  ++from;
  size_t to = first_line.find(' ', from);
  return std::string(first_line.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from));
}

bool IsPortNumber(const std::string& text) {
  if (text.empty() || text.size() > 5) return false;
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  int port = std::stoi(text);
  return port >= 1 && port <= 65535;
}

const char* const kFtpUser = "anonymous";
const char* const kFtpPassword = "murkeler@user.invalid";

}  // namespace

void THttpProxy::StartUpstream() {
  if (ConnectionType == connect2sameproxy) TProxyClient::StartUpstream();
}

void THttpProxy::HeadTimedOut() {
  if (Framer.HeadArrived() || Answering() || P1->State() != wsConnected) return;
  VIPLog("Request head not complete after " + std::to_string(RequestHeadTimeoutMs / 1000) +
         " s => 408 Request Timeout");
  AnswerBrowser(CompleteResponse("408 Request Timeout", "text/plain", "The request did not arrive in time.\r\n"));
}

void THttpProxy::BrowserBytes(char* data, int len) {
  size_t keep = Framer.Take(data, static_cast<size_t>(len));
  if (Framer.HeadArrived()) HeadPending = false;
  if (Framer.Invalid()) {
    RefuseRequest(Framer.Problem());
    return;
  }
  if (keep > 0) FramedBytes(data, static_cast<int>(keep));
  if (keep < static_cast<size_t>(len) && !Answering()) BytesAfterRequest(data + keep, len - static_cast<int>(keep));
}

void THttpProxy::BytesAfterRequest(const char*, int) {
  if (extra_bytes_logged_) return;
  extra_bytes_logged_ = true;
  P1Log("P1 sends more after its request => not forwarded (the connection ends after this answer)");
}

void THttpProxy::RenewAnalysisForNextRequest() {
  Framer = TRequestFramer{kMaxRequestHead};
  ResponseFilter = TResponseHeadFilter{};
  GatewayChecked = false;
  extra_bytes_logged_ = false;
}

void THttpProxy::UpstreamBytes(char* data, int len) {
  if (P1->State() != wsConnected) return;
  if (ResponseFilter.Done()) {
    SendToP1(data, len);
    return;
  }
  std::string out = ResponseFilter.Take(data, static_cast<size_t>(len));
  if (!out.empty()) SendToP1(out.data(), static_cast<int>(out.size()));
}

void THttpProxy::P2SessionClosed(TCustomWSocket* sender, uint16_t error) {
  // An orderly close before the answer's head was whole (nothing at all, part of a head, or
  // interim heads only) leaves the browser nothing it could take for an answer: the server
  // failed, and the browser is told so rather than handed an empty or broken reply.
  if (error == 0 && !Answering() && !Closing && !ResponseFilter.Done()) {
    const std::string text = "P2 Closed : the upstream closed before its answer head was complete";
    P2Log(text);
    FailUpstream(text);
    return;
  }
  TProxyClient::P2SessionClosed(sender, error);
}

void THttpProxy::P1PeerShutdown() {
  if (Answering()) {
    P1->Close();
    return;
  }
  if (Framer.Complete()) {
    // A client that half-closes after its request still waits for the answer.
    P1Log("P1 finished sending its request");
    ShutDownP2WhenSent();
    return;
  }
  TProxyClient::P1PeerShutdown();  // gone in the middle of its request
}

bool THttpProxy::PassesGateway() {
  if (GatewayChecked) return true;
  GatewayChecked = true;
  sockaddr_storage local{}, peer{};
  if (AnyOwnConnection() && P1 && EndsOf(P1->HSocket(), local, peer) && IsOwnConnection(peer, local)) {
    // One of this process's own upstream connections: the request went out and came back.
    // Served, it would go out again, and again, until descriptors ran out.
    VIPLog("P1 is this process's own upstream connection => loop refused");
    RefuseRequest("The request came back to this proxy: it would go round in a loop.");
    return false;
  }
  auto settings = SettingsSnapshot().Get();
  auto allowed = PublishedAllowedClients().Get();
  std::string refusal = GatewayRefusal(RemoteAddr, settings->userules, *allowed);
  if (refusal.empty()) return true;
  P1Log("P1 LAN Gateway refused: " + refusal);
  AnswerBrowser(GatewayPage(refusal));
  return false;
}

bool THttpProxy::AnalyseRequest() {
  P1Log("P1 looking for HTTP-dest. addr....");
  if (SendBuf.find('\n') == std::string::npos && SendBuf.find('\r') == std::string::npos) {
    if (SendBuf.size() > kMaxRequestHead) RefuseRequest("The request head is too long.");
    return false;
  }
  if (!PassesGateway()) return false;
  if (!FindDestination()) return false;
  P2->SetAddr(DestAddr);
  P2->SetPort(DestPort);
  P2->SetProto("6");
  ConnectTried = true;
  ConnectP2();
  return true;
}

void THttpProxy::ConnectP2() {
  // The SOCKS fields first: whether the agent may look the name up depends on them.
  ApplySocksSettings();
  std::vector<TIpAddress> addresses;
  if (!PinDestination(addresses, false)) return;
  ConnectPinned(addresses);
}

void THttpProxy::ConnectP2To(std::vector<TIpAddress> judged) {
  if (judged.empty()) {
    THttpProxy::ConnectP2();
    return;
  }
  // Another lookup here would pin the one address P2 names and lose the rest.
  ApplySocksSettings();
  PinTo(judged);
  ConnectPinned(judged);
}

void THttpProxy::ConnectPinned(const std::vector<TIpAddress>& addresses) {
  // A name left to the SOCKS server cannot be judged here: at this listener's own port it
  // may be this proxy (the SOCKS server would bring it back, and again), so it is refused.
  if (addresses.empty() ? NamesThisPort() : NamesThisProxy(addresses)) {
    // Each hop would open another session to itself until threads or descriptors ran out.
    RefuseRequest("The request names this proxy itself.");
    return;
  }
  ConnectJudged(addresses);
}

bool THttpProxy::PinDestination(std::vector<TIpAddress>& addresses, bool must_judge) {
  const std::string host = P2->Addr();
  // SOCKS 4A and 5 take the name; the agent then never looks it up itself.
  if (!must_judge && !P2->SocksServer().empty() && P2->SocksLevel() != "4" && !TIpAddress::Parse(host)) return true;
  try {
    addresses = WSocketResolveHostAll(host);
  } catch (const ESocketException& e) {
    // Nothing can be said about a name without an answer: the request goes nowhere, rather
    // than to whatever a later lookup of the same name might say.
    int code = e.ErrorCode() != 0 ? e.ErrorCode() : WSAHOST_NOT_FOUND;
    P2Log("P2 Error : " + WSocketErrorDesc(code));
    FailUpstream("P2 Connected : " + WSocketErrorDesc(code));
    return false;
  }
  PinTo(addresses);
  return true;
}

void THttpProxy::PinTo(std::vector<TIpAddress> addresses) {
  if (addresses.empty()) return;
  // The one address P2 names: an IPv4 address of the name where it has one, the family
  // every route and every SOCKS server (SOCKS 4 carries nothing else) can reach. Any
  // other address the connect may try must be one of these, judged with them.
  auto v4 = std::find_if(addresses.begin(), addresses.end(), [](const TIpAddress& a) { return a.IsV4(); });
  P2->SetAddr((v4 != addresses.end() ? *v4 : addresses.front()).Text());
  // Straight to the destination, the connect tries the judged addresses in the system's
  // order, both families, and falls back from one to the next; a SOCKS server is given
  // the one address named above.
  if (P2->SocksServer().empty()) P2->SetAddrCandidates(std::move(addresses));
}

bool THttpProxy::NamesThisPort() const {
  if (ListenerPort <= 0) return false;
  try {
    return WSocketResolvePort(DestPort, "tcp") == ListenerPort;
  } catch (const ESocketException&) {
    return false;  // the connect reports it
  }
}

bool THttpProxy::NamesThisProxy(const std::vector<TIpAddress>& addresses) const {
  // Any one of them: the connect may go to each in turn.
  return NamesThisPort() &&
         std::any_of(addresses.begin(), addresses.end(), [](const TIpAddress& a) { return IsLocalAddress(a); });
}

bool THttpProxy::FindDestination() {
  if (!SendBufUsed) return false;
  // The head goes upstream rewritten in one piece, so the analysis waits for all of it.
  size_t head_length = HeadLength(SendBuf);
  if (head_length == 0) {
    if (SendBuf.size() > kMaxRequestHead) RefuseRequest("The request head is too long.");
    return false;
  }
  std::string_view head(SendBuf.data(), head_length);
  std::string first_line(head.substr(0, head.find_first_of("\r\n")));
  size_t ftp_pos = UpperText(first_line).find("FTP://");

  std::string host;
  size_t host_pos = FindHostField(head);
  if (host_pos != std::string::npos) {
    std::string host_line(head.substr(host_pos, head.find('\n', host_pos) - host_pos));
    if (!host_line.empty() && host_line.back() == '\r') host_line.pop_back();
    if (LogsP1()) P1Log("Analyse \"" + host_line + "\"; ");
    host = TrimText(std::string_view(host_line).substr(5));
  } else if (std::string target = RequestTarget(first_line);
             target.find("://") != std::string::npos && first_line.ends_with(" HTTP/1.0")) {
    // An HTTP/1.0 client may leave the field out; its absolute URL names the server then.
    // HTTP/1.1 makes the field mandatory.
    UrlParts url = ParseURL(target);
    if (LogsP1()) P1Log("Analyse URL \"" + target + "\"; ");
    host = url.port.empty() ? url.host : url.host + ":" + url.port;
  }
  std::string port;
  if (!host.empty() && host.front() == '[') {
    // An IPv6 literal in brackets, with or without a port. The destination is the
    // address itself; the field goes upstream as the browser wrote it.
    const std::string written = host;
    if (!SplitHostAndPort(written, host, port) || host.find(':') == std::string::npos || !TIpAddress::Parse(host)) {
      RefuseRequest("The request names a malformed host.");
      return false;
    }
  } else if (std::count(host.begin(), host.end(), ':') > 1 && TIpAddress::Parse(host)) {
    // Without brackets no one can tell where the address ends and a port begins.
    RefuseRequest("The request names an IPv6 address without brackets.");
    return false;
  } else if (size_t colon = host.find(':'); colon != std::string::npos) {
    port = host.substr(colon + 1);
    host.resize(colon);
  }
  // "host:" with nothing after the colon means the default port.
  if (!port.empty()) {
    if (!IsPortNumber(port)) {
      RefuseRequest("The request names an invalid port.");
      return false;
    }
    DestPort = port;
    if (LogsP1()) P1Log("New port found: \"" + DestPort + "\"; ");
  }
  if (LogsP1() && (host_pos != std::string::npos || !host.empty())) P1Log("Host found: \"" + host + "\"; ");
  DestAddr = host;
  bool found = !host.empty();

  if (found && ftp_pos == std::string::npos) {
    const std::string origin_form = OriginFormRequestLine(SendBuf);
    SendBuf = AsksDestinationToKeep() ? KeptAliveRequestHead(origin_form) : OneRequestHead(origin_form);
  }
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
  // The URL spells an IPv6 destination in brackets.
  const std::string spelled = BracketedHost(DestAddr);
  size_t host_at = DestAddr.empty() ? std::string::npos : parameter.find(spelled);
  if (host_at != std::string::npos) {
    size_t from = host_at + spelled.size();
    size_t blank = parameter.find(' ');
    size_t to = blank == std::string::npos || blank < from ? parameter.size() : blank;
    path = parameter.substr(from, to - from);
  }
  size_t slash = path.rfind('/');
  std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string directory = path.substr(0, path.size() - file.size());
  if (directory.empty()) directory = "/";

  P1Log("FTP Over HTTP direct to the inet NOT supported yet");
  std::string page =
      "<HTML><HEAD><TITLE>FTP Gateway Error</TITLE><HEAD><BODY>FTP Over HTTP is NOT supported yet<br><br> ";
  page += "Dest Host: \"" + HtmlEscape(DestAddr) + "\"<br>";
  page += "Dest Port: \"" + HtmlEscape(DestPort) + "\"<br>";
  page += "Param3=FTP-File: \"" + HtmlEscape(file) + "\"<br>";
  page += "Param2=FTP-Dir: \"" + HtmlEscape(directory) + "\"<br>";
  page += "Param: \"" + HtmlEscape(parameter) + "\"<br><br>";
  page += std::string("USER: \"") + kFtpUser + "\"<br>";
  page += std::string("PASS: \"") + kFtpPassword + "\"<br>";
  page += "</BODY></HTML>\r\n";
  AnswerBrowser(CompleteResponse("501 Not Implemented", "text/html", page));
}

void THttpProxy::RefuseRequest(const std::string& reason) {
  P1Log("P1 request refused: " + reason);
  std::string body = "<HTML><HEAD><TITLE>Bad Request</TITLE></HEAD><BODY><H1>Bad Request</H1>" + HtmlEscape(reason) +
                     "</BODY></HTML>\r\n";
  AnswerBrowser(CompleteResponse("400 Bad Request", "text/html", body));
}

}  // namespace mk
