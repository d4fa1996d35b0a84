#include "engine/session_front.h"

#include <algorithm>
#include <chrono>

#include "common/rule_lists.h"
#include "common/settings.h"
#include "common/text_fields.h"
#include "common/tick.h"
#include "engine/cookie_filter.h"
#include "engine/gateway_check.h"
#include "engine/node_link.h"
#include "engine/own_connections.h"
#include "engine/request_head.h"
#include "engine/route_selection.h"
#include "common/tunnel_refusals.h"
#include "http/http_head.h"
#include "http/parse_url.h"
#include "http/status_page.h"
#include "net/app_thread.h"
#include "net/ip_address.h"
#include "net/resolve.h"
#include "net/socket_errors.h"
#include "net/tls_context.h"

namespace mk {
namespace {

std::string FirstLineOf(std::string_view buffer) {
  size_t end = buffer.find_first_of("\r\n");
  return std::string(buffer.substr(0, end == std::string_view::npos ? buffer.size() : end));
}

// Methods a server must treat the same when asked twice (and that a browser sends
// without a body): only such a request may be sent again after it left once.
bool IsRepeatableMethod(const std::string& method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

// Statuses public proxies answer with in place of the destination's answer: their own
// refusal (403, 407 when they want a login, 429 and 451 when they ration or filter) and
// their own gateway errors (500-504 when they cannot or will not reach the destination).
// Only these are worth another proxy's word; 404, 410 and the rest are the destination's.
constexpr int kProxyRefusalStatuses[] = {403, 407, 429, 451, 500, 502, 503, 504};

bool IsProxyRefusalStatus(int status) {
  return std::find(std::begin(kProxyRefusalStatuses), std::end(kProxyRefusalStatuses), status) !=
         std::end(kProxyRefusalStatuses);
}

// A strong validator names one exact representation; a weak one ("W/...") does not.
bool IsStrongETag(const std::string& etag) { return !etag.empty() && etag.rfind("W/", 0) != 0; }

// A body sent in a transfer coding (chunked): the bytes after the head are framing and
// document mixed, at places each sender chooses.
bool IsTransferCoded(std::string_view head) {
  std::string coding = HeadFieldValue("Transfer-Encoding:", head);
  return !coding.empty() && coding != "identity";
}

// The request as the user is asked about it: "<host> (<URL>)", from the first line (and
// the Host field, for a request in origin form; a CONNECT names host:port). Shown in a
// dialog and written to logs: control bytes go, and a long URL is cut.
std::string DescribeRequest(std::string_view request, const std::string& fallback) {
  constexpr size_t kMaxShown = 200;
  std::string first = FirstLineOf(request);
  size_t from = first.find(' ');
  if (from == std::string::npos) return fallback;
  std::string method = first.substr(0, from);
  size_t to = first.find(' ', from + 1);
  std::string target = first.substr(from + 1, to == std::string::npos ? std::string::npos : to - from - 1);
  std::string host, url;
  if (method == "CONNECT") {
    host = url = target;
  } else if (!target.empty() && target[0] == '/') {
    const std::string head = HeadPart(request).value_or(std::string(request));
    host = HeadFieldValue("Host:", head);
    url = host.empty() ? target : "http://" + host + target;
  } else {
    host = ParseURL(target).host;
    url = target;
  }
  if (host.empty() && url.empty()) return fallback;
  auto clean = [](std::string text) {
    for (char& c : text)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    if (text.size() > kMaxShown) text = text.substr(0, kMaxShown) + "...";
    return text;
  };
  return clean(host.empty() ? url : host) + " (" + clean(url) + ")";
}

// The host and port a request line names: the absolute URL's, or a CONNECT's target.
UrlParts RequestLineUrl(std::string_view buffer) {
  std::string first = FirstLineOf(buffer);
  size_t from = first.find(' ');
  if (from == std::string::npos) return {};
  size_t to = first.find(' ', from + 1);
  return ParseURL(first.substr(from + 1, to == std::string::npos ? std::string::npos : to - from - 1));
}
// A Host field's host, as written (an IPv6 literal in its brackets, as a URL's host).
std::string HostWithoutPort(const std::string& field) {
  if (!field.empty() && field.front() == '[') {
    size_t close = field.find(']');
    return close == std::string::npos ? field : field.substr(0, close + 1);
  }
  return field.substr(0, field.find(':'));
}

std::string RequestLineHost(std::string_view buffer) { return RequestLineUrl(buffer).host; }
std::string RequestLinePort(std::string_view buffer) { return RequestLineUrl(buffer).port; }

// The ports strangers' plain requests may reach: the web's two, and those the stored
// setting adds. A tunnel (CONNECT) reaches 443 only.
bool StrangerMayUsePort(const std::string& port_text, bool tunnel, const std::string& extra_ports) {
  int port = 0;
  try {
    port = WSocketResolvePort(port_text, "tcp");
  } catch (const ESocketException&) {
    return false;
  }
  if (port == 443) return true;
  if (tunnel) return false;
  if (port == 80) return true;
  std::string number;
  for (char c : extra_ports + " ") {
    if (c >= '0' && c <= '9') {
      number += c;
      continue;
    }
    if (!number.empty() && number.size() <= 5 && std::stoi(number) == port) return true;
    number.clear();
  }
  return false;
}

}  // namespace

TNew::TNew(std::shared_ptr<TSessionFrontContext> context)
    : context_(std::move(context)), logs_access_(static_cast<bool>(context_->access_log)) {}

TNew::~TNew() { ForgetUpstream(); }

void TNew::AfterLoop() {
  if (request_done_) ParkNodeLink();
  ForgetUpstream();
  WriteAccessLine();
}

void TNew::WriteAccessLine() {
  if (!logs_access_ || !access_.HasRequest()) return;
  context_->access_log(FormatAccessLine(access_.Fields(ClientNumber.load(), RemoteAddr, BytesToBrowser, retries_)));
}

// ---------------------------------------------------------------- browser side

void TNew::StartUpstream() {
  // Nothing connects before the first line says where the request goes.
  ConnectTried = true;
}

void TNew::P1DataAvailable(TCustomWSocket*, uint16_t) {
  ReceiveKey = kLinkKey;
  SendKey = kLinkKey;
  char* block = nullptr;
  int n = P1->ReceiveInPlace(block, kReadBlock);
  if (n <= 0) return;
  if (LogsP1()) P1Log("P1 Data received (" + std::to_string(n) + " Bytes");
  if (Answering() || answered_) return;  // the agent has answered; the rest goes nowhere
  if (!first_read_done_) {
    first_read_done_ = true;
    // A TLS client hello: another agent asks for the private link to this node.
    if (static_cast<unsigned char>(block[0]) == 0x16 && !Routed) {
      if (auto tls = NodeTlsContext()) {
        VIPLog("TLS link from " + RemoteAddr);
        if (!P1->StartTlsServer(std::move(tls), std::string_view(block, static_cast<size_t>(n))))
          P1->CloseDelayed();
        return;
      }
    }
  }
  char* data = block;
  if (key_line_open_) {
    // The LF of a key line ended by CR LF, come in a read of its own.
    key_line_open_ = false;
    if (data[0] == '\n') {
      ++data;
      if (--n == 0) return;
    }
  }
  if (ScrambleBrowserSide) RunCRYPT(data, n, ReceiveKey, [this](const std::string& l) { VIPLog(l); });
  BrowserChunk(data, n);
}

void TNew::BrowserChunk(char* data, int n) {
  if (awaiting_next_) {
    // The next request on a kept-alive connection: a request of its own from here on, with
    // its own number, its own time for its head and its own line in the access log.
    awaiting_next_ = false;
    IdleSince = -1;
    ClientNumber = NextClientNumber();
    access_ = TAccessRecord{};
    HeadWaitSince = GetTickCount();
    HeadPending = true;
  }
  if (Routed) {
    if (logs_access_) access_.RequestBytes(data, static_cast<size_t>(n));
    RequestBytes(data, n);
    return;
  }
  // Until its first line is complete nothing can be said about a connection.
  first_bytes_.append(data, static_cast<size_t>(n));
  // Empty lines before a request line are left over from a client's previous request;
  // servers skip them, and so does the agent.
  size_t start = first_bytes_.find_first_not_of("\r\n");
  first_bytes_.erase(0, start == std::string::npos ? first_bytes_.size() : start);
  if (first_bytes_.find('\r') == std::string::npos && first_bytes_.find('\n') == std::string::npos) {
    if (first_bytes_.size() > kMaxRequestHead) RefuseRequest("The request head is too long.");
    return;
  }
  RouteRequest(std::to_string(ClientNumber.load()));
}

void TNew::P1SessionClosed(TCustomWSocket* sender, uint16_t error) {
  if (request_done_ && P2->State() != wsClosed) {
    // The last answer is whole; its hop goes with the next request that will not come.
    LastActivity = -1;
    Closing = true;
    P1Log("P1 Closed : " + WSocketErrorDesc(error));
    PostQuit();
    return;
  }
  // A browser that resets (a tab closed, a page left) says nothing about the node that
  // carried the answer: only the node's own failures cost it its place.
  THttpProxy::P1SessionClosed(sender, error);
}

TNew::FirstLine TNew::ClassifyFirstLine() {
  std::string_view bytes(first_bytes_);
  size_t cr = bytes.find('\r');
  std::string_view line = bytes.substr(0, cr);
  if (!context_->run_key.empty() && cr != std::string_view::npos && line == context_->run_key) return FirstLine::kTunnel;
  if (line == "GET info") return FirstLine::kInfo;
  if (line == "GET list") return FirstLine::kList;
  return FirstLine::kOther;
}

void TNew::RouteRequest(const std::string& request_text) {
  if (Routed || Answering()) return;
  Routed = true;
  std::string pending;
  if (!first_bytes_.empty()) {
    // The node protocol's lines open a connection; later on a kept-alive connection they
    // are ordinary (and malformed) requests -- except the key line on a private link of
    // another instance, which opens each of its requests as it opened the first.
    FirstLine line = ClassifyFirstLine();
    if (later_request_ && !(line == FirstLine::kTunnel && tls_tunnel_link_)) line = FirstLine::kOther;
    switch (line) {
      case FirstLine::kTunnel:
        OpenTunnel();
        break;
      case FirstLine::kInfo:
        AnswerInfo();
        return;
      case FirstLine::kList:
        AnswerList();
        return;
      case FirstLine::kOther:
        break;
    }
    pending.swap(first_bytes_);
    if (logs_access_) access_.RequestBytes(pending.data(), pending.size());
  }
  bool stop = false;
  if (!tunnel_) {
    // A browser's first line is whole here: it tells a tunnel (CONNECT) from a request.
    if (request_kind_ == RequestKind::kUndecided) request_kind_ = KindOf(pending);
    if (!PassesGateway()) return;
    // A blocked destination the request line names is refused before a hop is chosen.
    if (RefusedAsBlocked(RequestLineHost(pending))) return;
    if (request_kind_ == RequestKind::kPlain && RefusedAsThisProxy(RequestLineHost(pending), RequestLinePort(pending)))
      return;
    Counted = true;
    RouteBySurfMode(DescribeRequest(pending.empty() ? RequestBuffer : pending, request_text), stop);
    if (stop || Answering()) return;
  }
  // The browser's bytes so far go through the request framing like every later read.
  if (!pending.empty()) RequestBytes(pending.data(), static_cast<int>(pending.size()));
  // On a retry the request is already whole: it goes out as soon as the hop is up.
  if (!pending.empty() || !SendBufUsed) return;
  if (!HeadDone) RequestHeadArrived();
  if (DirectRoute && !ConnectTried) AnalyseRequest();
}

void TNew::OpenTunnel() {
  std::string& buf = first_bytes_;
  size_t old_length = buf.size();
  size_t cr = buf.find('\r');
  VIPLog("buf_s=" + std::to_string(old_length) + " firstl_s=" + std::to_string(old_length - cr));
  VIPLog("OK Let`s tunnel");
  buf.erase(0, cr + 1);
  VIPLog("buf_s=" + std::to_string(old_length) + " length_delstr=" + std::to_string(cr + 1));
  // A key line ended by CR LF: its LF (sent plain, before any scrambled byte) would put an
  // empty line in front of the tunnelled request, whose head then never ends.
  if (!buf.empty() && buf.front() == '\n') buf.erase(0, 1);
  key_line_open_ = buf.empty();
  VIPLog("WE DO IT! " + RemoteAddr);
  tunnel_ = true;
  if (P1->TlsActive()) tls_tunnel_link_ = true;
  GatewayChecked = true;  // the token admits; the gateway rules are for browsers
  HeadDone = true;        // a tunnelled request goes on without cookie filtering
  ResponseHeadDone = true;
  ConnectTried = false;
  DirectRoute = true;

  // Inside a TLS link nothing is scrambled: the link is private already.
  if (!P1->TlsActive() && IsScramblingPeer(RemoteAddr)) {
    VIPLog("verschlüsselnder Client");
    if (!buf.empty()) RunCRYPT(buf.data(), static_cast<int64_t>(buf.size()), ReceiveKey, [this](const std::string& l) {
        VIPLog(l);
      });
    ScrambleBrowserSide = true;
  }
  if (SettingsSnapshot().Get()->state_ipp == 2 && context_->routes) {
    std::string host, port;
    if (context_->routes->ChooseOnwardProxy(host, port)) {
      P2Log("Routing over: " + host + " at Port:" + port);
      // Not yet: the proxy must not carry the tunnel anywhere a direct node would refuse,
      // so it is connected once the request has named its destination.
      onward_host_ = host;
      onward_port_ = port;
    }
  }
}

void TNew::AnswerInfo() {
  HeadPending = false;  // answered: no browser head is awaited any more
  answered_ = true;
  int count = PublishedNodeList().Get()->Count();
  auto reply = InfoReply(count, std::chrono::system_clock::now());
  // Spoken to another instance, not to a browser: the reply goes as it is, unscrambled.
  P1->SendStr(reply[0]);
  P1->SendStr(reply[1]);
  BytesToBrowser += static_cast<int64_t>(reply[0].size() + reply[1].size());
  P1->CloseDelayed();
}

void TNew::AnswerList() {
  // The rows may wait for a download that takes longer than a browser may take for its
  // head; this connection is not late with one.
  HeadPending = false;
  answered_ = true;
  auto nodes = PublishedNodeList().Get();
  if (nodes->Count() > 0 || !context_->request_node_list_for) {
    std::string reply = ListReply(*nodes, std::chrono::system_clock::now());
    P1->SendStr(reply);
    BytesToBrowser += static_cast<int64_t>(reply.size());
    P1->CloseDelayed();
    return;
  }
  std::string start = ListReplyStart(std::chrono::system_clock::now());
  P1->SendStr(start);
  BytesToBrowser += static_cast<int64_t>(start.size());
  // The rows come from a download on the app thread; they are handed back to this
  // session's own loop, and dropped there when the session has ended meanwhile (a loop
  // that is gone runs nothing).
  std::shared_ptr<Mailbox> mailbox = Reactor::ForThisThread().GetMailbox();
  auto deliver = [this, mailbox](const std::optional<std::string>& rows) {
    mailbox->Post([this, rows] {
      if (P1->State() != wsConnected) return;
      if (rows) P1->SendStr(*rows);
      P1->CloseDelayed();
    });
  };
  auto request = context_->request_node_list_for;
  PostToAppThread([request, deliver] { request(deliver); });
}

void TNew::RouteBySurfMode(const std::string& request_text, bool& stop) {
  HeadDone = false;
  ConnectTried = false;
  DirectRoute = true;
  TRouteSelection* routes = context_->routes.get();
  int mode = routes ? routes->SurfMode() : 0;
  // A retry keeps the privacy its request had: only a Yes to its own question (or the one
  // it waited for) took it lower, never a mode changed meanwhile.
  mode = std::max(mode, route_floor_);
  // A tunnel needs a proxy that opens tunnels.
  const TProxyUse use = request_kind_ == RequestKind::kConnect ? TProxyUse::kTunnel : TProxyUse::kPlain;
  // Not performed, by no route: the browser hears why instead of an empty reply.
  auto stopped = [&] { AnswerBrowser(RequestStoppedPage(mode)); };
  if (second_opinion_ && routes) {
    // After a proxy's refusal the request stays with public proxies: another proxy's word
    // is wanted, never a less private route, and never a question to the user for it.
    std::string host, port;
    host.swap(second_host_);
    port.swap(second_port_);
    // The one chosen when the refusal came; for a retry after it, another (none: empty).
    if (host.empty()) routes->ChooseOnwardProxy(host, port, use, avoid_);
    if (host.empty() || std::find(avoid_.begin(), avoid_.end(), host + ":" + port) != avoid_.end()) {
      GiveBrowserFailure("P2 no other proxy is left for this request");
      return;
    }
    if (LogsP2()) P2Log("Tries to connect to : " + host + " at Port:" + port);
    DirectRoute = false;
    route_floor_ = std::max(route_floor_, 1);
    ConnectToRoute(host, port);
    return;
  }
  if (mode == 1) {
    std::string host, port;
    // A retry goes to a proxy this request has not failed on yet; with none left, the
    // user decides whether it goes straight, as for a request that finds no proxy at all.
    if (routes->ChooseProxyRoute(host, port, request_text, stop, use, avoid_)) {
      if (LogsP2()) P2Log("Tries to connect to : " + host + " at Port:" + port);
      DirectRoute = false;
      route_floor_ = 1;
      ConnectToRoute(host, port);
      return;
    }
    if (stop)
      stopped();
    else
      route_floor_ = 0;
    return;  // straight to the destination
  }
  if (mode == 2) {
    std::string host, port, key;
    Chained = routes->ChooseNodeRoute(host, port, key, stop, request_text, use, avoid_);
    RouteHost = host;
    RoutePort = port;
    RouteKey = Chained ? key : std::string();
    route_pin_ = Chained ? NodePinFor(*PublishedNodeList().Get(), RouteHost, RoutePort, RouteKey) : std::string();
    if (Chained && route_pin_.empty() && IsScramblingPeer(RouteHost)) ScrambleAfterKey = true;
    if (stop) {
      stopped();
      return;
    }
    route_floor_ = Chained ? 2 : RouteHost.empty() ? 0 : 1;
    if (RouteHost.empty()) return;  // no node and no proxy: straight
    DirectRoute = false;
    ConnectToRoute(RouteHost, RoutePort);
  }
}

void TNew::ConnectToRoute(const std::string& host, const std::string& port) {
  // A hop that never completes its connect is timed out like a silent one.
  LastActivity = GetTickCount();
  // Every hop but the destination itself and a relay node is a public proxy.
  StartHop(host, port, !DirectRoute && !Chained);
  if (hop_.proxy) ArmHopDeadline(kProxyConnectTimeoutMs, true);
  DestAddr = host;
  DestPort = port;
  ConnectTried = true;
  P2->SetAddr(host);
  P2->SetPort(port);
  P2->SetProto("6");
  ConnectP2();
}

bool TNew::AnalyseRequest() {
  // Only a direct route looks for the destination in the request.
  if (!DirectRoute || ConnectTried || Answering()) return false;
  if (request_kind_ == RequestKind::kConnect) {
    if (!connect_head_done_) return false;
    ConnectDirectly();
    return true;
  }
  if (tunnel_ && request_kind_ == RequestKind::kPlain && !tunnel_keep_decided_) DecideTunnelKeep();
  if (!onward_host_.empty()) return SendOnward();
  return THttpProxy::AnalyseRequest();
}

bool TNew::SendOnward() {
  // The head is read for its destination only: the proxy gets the request as it came.
  std::string as_it_came = SendBuf;
  if (!FindDestination()) return false;  // not whole yet, or answered
  // The onward proxy goes where the request line's URL says, whatever the Host field
  // says: the two must name the destination that is judged, or a stranger could have the
  // Host field judged and the request line followed.
  UrlParts line = RequestLineUrl(as_it_came);
  if (!line.host.empty() &&
      (LowerText(UnbracketHost(line.host)) != LowerText(DestAddr) || (line.port.empty() ? "80" : line.port) != DestPort)) {
    VIPLog("Tunnel refused: the request line names " + line.host + ":" + line.port + ", the Host field " + DestAddr +
           ":" + DestPort);
    AnswerText("403 Forbidden", "This node relays a request only where its request line and Host field agree.");
    return false;
  }
  SendBuf = std::move(as_it_came);
  SendBufUsed = !SendBuf.empty();
  std::vector<TIpAddress> judged;
  if (!TunnelMayReach(DestAddr, DestPort, judged)) return false;
  DirectRoute = false;
  ConnectToRoute(onward_host_, onward_port_);
  return true;
}

void TNew::ConnectP2() {
  if (logs_access_)
    access_.SetRoute(DirectRoute ? std::string("direct")
                                 : (Chained ? "node " : "proxy ") + JoinHostAndPort(DestAddr, DestPort));
  if (LogsP2()) P2Log("P2 Connecting Start UP : " + WSocketErrorDesc(0) + " addr:" + DestAddr + " port: " + DestPort);
  ForgetUpstream();  // a retry's earlier connection is gone
  if (!DirectRoute) {
    // A hop (a public proxy or a node), not the destination: the destination was judged
    // from the request, and a hop's name is no destination's.
    P2Log("P2 Connecting START NOW..");
    if (Chained && !route_pin_.empty() && P2->State() == wsClosed && !fresh_link_only_ && ssocksServer.empty()) {
      // Decided from the loop: the request's bytes are framed only after this returns, and
      // whether it may take an idle link depends on them.
      const uint64_t serial = hop_serial_;
      Reactor::ForThisThread().Post([this, serial] { ConnectNodeLink(serial); });
      return;
    }
    // The socket forgets the TLS request at every close, so each hop to a node asks again.
    if (Chained && !route_pin_.empty() && P2->State() == wsClosed) P2->SetTlsClient(TTlsContext::Client(), route_pin_);
    TProxyClient::ConnectP2();
    return;
  }
  if (tunnel_) {
    std::vector<TIpAddress> judged;
    if (!TunnelMayReach(DestAddr, DestPort, judged)) return;
    P2Log("P2 Connecting START NOW..");
    // The connect goes to the addresses that were judged, not to whatever the name says later.
    ConnectP2To(std::move(judged));
    return;
  }
  P2Log("P2 Connecting START NOW..");
  THttpProxy::ConnectP2();
}

void TNew::RegisterUpstream() {
  // Once connected, before a byte of the request goes: a request can only come back
  // after it left. Only a connection to this listener's port can come straight back
  // (through a SOCKS server it would arrive from that server's own socket).
  ForgetUpstream();
  if (ListenerPort <= 0 || P2->Port() != std::to_string(ListenerPort)) return;
  if (!EndsOf(P2->HSocket(), upstream_end_, upstream_remote_)) return;
  RegisterOwnConnection(upstream_end_, upstream_remote_);
  upstream_end_known_ = true;
}

void TNew::ForgetUpstream() {
  if (!upstream_end_known_) return;
  upstream_end_known_ = false;
  ForgetOwnConnection(upstream_end_, upstream_remote_);
}

bool TNew::RefusedAsThisProxy(std::string host, const std::string& port) {
  if (ListenerPort <= 0 || host.empty()) return false;
  const int wanted = port.empty() ? (request_kind_ == RequestKind::kConnect ? 443 : 80)
                                  : (port.size() <= 5 && std::all_of(port.begin(), port.end(), ::isdigit) ? std::stoi(port) : -1);
  if (wanted != ListenerPort) return false;
  host = UnbracketHost(host);
  std::string lower = LowerText(host);
  bool local = lower == "localhost" || lower.ends_with(".localhost");
  // Every spelling a resolver reads (127.1, 2130706433, 0x7f.1, ::1, ::ffff:127.0.0.1, an
  // IPv6 address of one of the listener's interfaces): no lookup.
  if (!local) {
    auto literal = TIpAddress::Parse(host);
    local = literal && IsLocalAddress(*literal);
  }
  if (!local) return false;
  VIPLog("Request for this proxy itself (" + host + ":" + std::to_string(wanted) + ") refused");
  RefuseRequest("The request names this proxy itself.");
  return true;
}

bool TNew::RefusedAsBlocked(const std::string& host) {
  if (host.empty() || !SettingsSnapshot().Get()->userules) return false;
  auto blocked = PublishedBlockedDestinations().Get();
  for (const std::string& entry : blocked->Lines()) {
    std::string trimmed = TrimText(entry);
    if (!trimmed.empty() && host.find(trimmed) != std::string::npos) {
      P2Log("P2 destination blocked by \"" + trimmed + "\"");
      AnswerText("403 Forbidden", "Blocked out by the Murkeler");
      return true;
    }
  }
  return false;
}

bool TNew::TunnelMayReach(const std::string& host, const std::string& port, std::vector<TIpAddress>& addresses) {
  auto settings = SettingsSnapshot().Get();
  const bool connect = request_kind_ == RequestKind::kConnect;
  if (IsStranger() && !StrangerMayUsePort(port, connect, settings->ipp_ports)) {
    VIPLog("Tunnel to " + host + ":" + port + " refused: strangers reach the web's ports only");
    AnswerText("403 Forbidden", connect ? "This node opens tunnels to port 443 only."
                                        : "This node relays to the web's ports only.");
    return false;
  }
  if (RefusedAsBlocked(host)) return false;
  if (context_->allow_private_destinations) return true;
  try {
    addresses = WSocketResolveHostAll(host);
  } catch (const ESocketException& e) {
    // A name without an answer cannot be judged: refused, never connected on a later
    // lookup's word.
    int code = e.ErrorCode() != 0 ? e.ErrorCode() : WSAHOST_NOT_FOUND;
    VIPLog("Tunnel to " + host + " refused: " + WSocketErrorDesc(code));
    FailUpstream("P2 Connected : " + WSocketErrorDesc(code));
    return false;
  }
  // Every address counts: the connect may reach any of them, and a name that pairs a public
  // address with a private one would otherwise be a door to the private one.
  for (const TIpAddress& address : addresses) {
    if (!IsNonPublicAddress(address)) continue;
    VIPLog("Tunnel to " + host + " refused: " + address.Text() + " is not a public address");
    AnswerText("403 Forbidden", "This node relays to public destinations only.");
    return false;
  }
  return true;
}

void TNew::FramedBytes(char* data, int len) {
  // Only a request that may take another route is kept for it; a direct route never does.
  if (!tunnel_ && !retry_overflow_ && !DirectRoute) {
    if (RequestBuffer.size() + static_cast<size_t>(len) > kMaxRetryRequest) {
      // Too large to keep for a second attempt: this request is not retried.
      retry_overflow_ = true;
      RequestBuffer.clear();
      RequestBuffer.shrink_to_fit();
      RequestBufferUsed = false;
      if (RetryPending) {
        // The hop failed while the request was still small enough to go again, and the
        // retry has not run yet: the new hop would get the rest of the body without the
        // start of the request. The failure goes to the browser instead.
        RetryPending = false;
        THttpProxy::FailUpstream("P2 the request grew too large to send over another route");
        return;
      }
    } else {
      RequestBuffer.append(data, static_cast<size_t>(len));
      RequestBufferUsed = true;
    }
  }
  if (P2Connected && HeadDone && !SendBufUsed) {
    SendToP2(data, len);
    return;
  }
  if (LogsP1()) {
    P1Log("P2 not yet connected => write in Sendbuf");
    P1Log(SendBufUsed ? "P1 ADD TO SENDBUF" : "P1 INIT SENDBUF");
  }
  SendBufUsed = true;
  SendBuf.append(data, static_cast<size_t>(len));
  if (SendBufLen() > kHighWater) P1->Pause();
  if (!HeadDone) RequestHeadArrived();
  if (DirectRoute && !ConnectTried) AnalyseRequest();
  if (P2Connected && HeadDone && SendBufUsed) SendPendingToP2("frm Headerarrived out");
}

void TNew::RequestHeadArrived() {
  size_t head_length = HeadLength(SendBuf);
  if (head_length == 0) return;
  P1Log("P1 HEADER arrived");
  std::string first = FirstLineOf(RequestBuffer.empty() ? SendBuf : RequestBuffer);
  method_ = first.substr(0, first.find(' '));
  std::string_view head(SendBuf.data(), head_length);
  std::string length = HeadFieldValue("Content-Length:", head);
  request_has_body_ = (!length.empty() && length != "0") || !HeadFieldValue("Transfer-Encoding:", head).empty();
  // Only a browser's plain request may keep its connection; a tunnel's bytes are its own.
  wants_keep_alive_ = !tunnel_ && request_kind_ == RequestKind::kPlain && BrowserKeepsAlive(head);
  // Interim heads go out before the answer says how it ends: they tell what the browser
  // asked for, and the answer's own head says what happens.
  ResponseFilter.KeepAlive(wants_keep_alive_);
  request_host_ = RequestHost();  // the response is filtered for it after SendBuf has gone
  // Refused before any of the request leaves, whatever the route: the request line and
  // the Host field may each name where it goes.
  std::string host_field = HeadFieldValue("Host:", head);
  if (RefusedAsBlocked(request_host_) || RefusedAsBlocked(HostWithoutPort(host_field))) return;
  if (!tunnel_ && !host_field.empty()) {
    UrlParts named = ParseURL("http://" + host_field + "/");
    if (RefusedAsThisProxy(named.host, named.port)) return;
  }
  std::string filtered = FilterRequestCookies(SendBuf, request_host_);
  // A hop that is a proxy or a node gets the request as the browser wrote it, one
  // request per connection; a direct route rewrites it when it finds the destination. A
  // private link to a node (not through SOCKS, where links are not kept) asks the node to
  // keep it for the next request: the node closes it otherwise, as nodes of old do anyway.
  node_link_kept_ = !DirectRoute && Chained && !route_pin_.empty() && request_kind_ == RequestKind::kPlain &&
                    ssocksServer.empty();
  if (!DirectRoute) filtered = node_link_kept_ ? KeptAliveRequestHead(filtered) : OneRequestHead(filtered);
  SendBuf = std::move(filtered);
  SendBufUsed = !SendBuf.empty();
  HeadDone = true;
  if (SendBufUsed && P2Connected) SendPendingToP2("frm Headerarrived out");
}

void TNew::SendPendingToP2(const char* origin) {
  if (!SendBufUsed) return;
  if (LogsP2()) P2Log("P2 Buffer (" + std::to_string(SendBufLen()) + " sent (" + origin + "): ");
  std::string pending;
  pending.swap(SendBuf);
  SendBufUsed = false;
  SendToP2(pending.data(), static_cast<int>(pending.size()));
  if (P1->Paused() && P2->BufferedSendBytes() <= kLowWater) P1->Resume();
  FlushP2ShutDown();
}

std::string TNew::RequestHost() const {
  if (!request_host_.empty()) return request_host_;
  std::string first = FirstLineOf(RequestBuffer.empty() ? SendBuf : RequestBuffer);
  size_t from = first.find(' ');
  std::string target;
  if (from != std::string::npos) {
    size_t to = first.find(' ', from + 1);
    target = first.substr(from + 1, to == std::string::npos ? std::string::npos : to - from - 1);
  } else {
    target = first;
  }
  std::string host = ParseURL(target).host;
  if (!host.empty()) return host;
  // From the head only: a body line that looks like the field must not choose the host
  // whose cookie rules apply.
  const std::string& request = RequestBuffer.empty() ? SendBuf : RequestBuffer;
  return HostWithoutPort(HeadFieldValue("Host:", HeadPart(request).value_or(request)));
}

// ---------------------------------------------------------------- upstream side

int TNew::SendToP2(const char* data, int len) {
  if (len > 0) request_sent_ = true;
  if (!ScrambleUpstreamSide) return THttpProxy::SendToP2(data, len);
  std::string scrambled(data, static_cast<size_t>(len));
  RunCRYPT(scrambled.data(), len, SendKey, [this](const std::string& l) { VIPLog(l); });
  return THttpProxy::SendToP2(scrambled.data(), len);
}

int TNew::SendStrToP2(const std::string& text) { return SendToP2(text.data(), static_cast<int>(text.size())); }

int TNew::SendToP1(const char* data, int len) {
  if (holding_ && !Answering()) {
    // Not yet: a cut inside the held window goes to another route unseen.
    held_.append(data, static_cast<size_t>(len));
    return len;
  }
  if (len > 0 && logs_access_) access_.AnswerBytes(data, static_cast<size_t>(len));
  if (!ScrambleBrowserSide) return THttpProxy::SendToP1(data, len);
  std::string scrambled(data, static_cast<size_t>(len));
  RunCRYPT(scrambled.data(), len, SendKey, [this](const std::string& l) { VIPLog(l); });
  return THttpProxy::SendToP1(scrambled.data(), len);
}

int TNew::SendStrToP1(const std::string& text) { return SendToP1(text.data(), static_cast<int>(text.size())); }

void TNew::AnswerText(const char* status, const std::string& text) {
  AnswerBrowser(CompleteResponse(status, "text/plain", text));
}

void TNew::P2SessionConnected(TCustomWSocket*, uint16_t error) {
  if (LogsP2()) P2Log("P2 Connected : " + WSocketErrorDesc(error));
  CancelHopDeadline();
  if (error != 0) {
    ForgetUpstream();
    NoteHopFailure(error == WSAETIMEDOUT ? THopFailure::kTimedOut : THopFailure::kRefused);
    std::string text = "P2 Connected : " + WSocketErrorDesc(error);
    if (Chained) {
      P2Connected = false;
      if (context_->routes)
        context_->routes->MarkNodeBad(RouteHost, RoutePort, RouteKey, "-1", "P2_SessionConnected:" + WSocketErrorDesc(error));
    }
    FailUpstream(text);
    return;
  }
  RegisterUpstream();
  P2Connected = true;
  hop_.connected = true;
  if (Chained) {
    NoteNodeLink(P2->TlsActive() ? TNodeLinkKind::kPrivate
                                 : ScrambleAfterKey ? TNodeLinkKind::kScrambled : TNodeLinkKind::kPlain);
    // The key line opens the node's tunnel and is never scrambled.
    P2Log(P2->TlsActive() ? "P2 Send KEY (TLS, pin " + route_pin_.substr(0, 16) + "...)" : std::string("P2 Send KEY"));
    ScrambleUpstreamSide = false;
    SendStrToP2(KeyLine(RouteKey));
    if (ScrambleAfterKey) {
      ScrambleAfterKey = false;
      ScrambleUpstreamSide = true;
    }
    request_sent_ = false;  // the key line is not the request
  }
  if (request_kind_ == RequestKind::kConnect && DirectRoute && !tunnel_up_) {
    TunnelEstablished({});
    return;
  }
  if (!HeadDone) RequestHeadArrived();
  if (HeadDone) SendPendingToP2("frm SessionConnected");
  if (P1->Paused() && P2->BufferedSendBytes() <= kLowWater) P1->Resume();
}

void TNew::P2DataAvailable(TCustomWSocket*, uint16_t) {
  // The answer is read where the socket's read-ahead holds it: no block on this thread's
  // stack (a thousand sessions are a thousand stacks) and one copy, into P1's chain.
  char* block = nullptr;
  if (request_done_) {
    // Past the end of an answer that is whole: nothing of it goes anywhere.
    P2->ReceiveInPlace(block, kReadBlock);
    return;
  }
  LastActivity = GetTickCount();
  UpstreamAnswered = true;
  int n = P2->ReceiveInPlace(block, kReadBlock);
  if (n <= 0) return;
  if (LogsP2()) P2Log("P2 Data received (" + std::to_string(n) + " Bytes)");
  if (hop_.first_byte_at < 0) {
    hop_.first_byte_at = GetTickCount();
    CancelHopDeadline();
  }
  BytesFromUpstream += n;
  if (ScrambleUpstreamSide) RunCRYPT(block, n, ReceiveKey, [this](const std::string& l) { VIPLog(l); });
  UpstreamBytes(block, n);
}

void TNew::UpstreamBytes(char* data, int len) {
  if (P1->State() != wsConnected) return;  // nobody to hand it to
  if (request_kind_ == RequestKind::kConnect && !tunnel_) {
    ConnectAnswerBytes(data, static_cast<size_t>(len));
    return;
  }
  if (tunnel_) {
    // The node end passes the answer on as it came; the client end reads its head.
    TunnelAnswerBytes(data, len);
    return;
  }
  if (!hold_decided_) {
    hold_decided_ = true;
    // Held only where another route could still take the request unseen; a resumed
    // answer continues what the browser has.
    if (hop_.proxy && request_kind_ == RequestKind::kPlain && !resuming_ && BytesToBrowser == 0 && MayRetry())
      StartHolding();
  }
  ResponseHeadArrived(data, static_cast<size_t>(len));
  AfterAnswerBytes();
  FinishRequestIfWhole();
  TrySpliceLater();
}

void TNew::FinishRequestIfWhole() {
  // A kept node link ends its request too: the link goes to the pool, and a browser that
  // did not ask to keep its connection then has it ended (the node will not close).
  if ((keep_alive_ || (node_link_kept_ && Framer.Complete())) && answer_ended_ && ResponseHeadDone && !resuming_ &&
      !holding_ && !request_done_ && !Answering() && !Closing && !UpstreamFailed && !RetryPending)
    FinishRequest();
}

bool TNew::BodyMayMoveInKernel(int64_t& limit) const {
  if (!DirectRoute || Chained || hop_.proxy || tunnel_ || request_kind_ != RequestKind::kPlain) return false;
  if (!ResponseHeadDone || resuming_ || holding_ || answer_ended_ || answer_unjudged_ || request_done_) return false;
  if (Answering() || Closing || UpstreamFailed || RetryPending || skip_body_bytes_ > 0) return false;
  if (ScrambleBrowserSide || ScrambleUpstreamSide || P1->TlsActive() || P2->TlsActive()) return false;
  if (answer_ends_at_close_) {
    limit = -1;
    return hop_.body_bytes >= kMinSpliceBytes;
  }
  if (!answer_framed_) return false;
  const uint64_t left = answer_framing_.LengthLeft();  // 0 for a chunked body
  limit = static_cast<int64_t>(left);
  return left >= static_cast<uint64_t>(kMinSpliceBytes);
}

void TNew::TrySpliceLater() {
  int64_t limit = 0;
  if (splice_posted_ || splice_refused_ || Splicing() || !BodyMayMoveInKernel(limit)) return;
  splice_posted_ = true;
  const uint64_t serial = hop_serial_;
  Reactor::ForThisThread().Post([this, serial] {
    splice_posted_ = false;
    int64_t left = 0;
    // The bytes the socket read ahead go the ordinary way first; the next read tries again.
    if (serial != hop_serial_ || Splicing() || !BodyMayMoveInKernel(left) || !P2->CanHandOverReads()) return;
    if (!SpliceToBrowser(left)) {
      splice_refused_ = true;
      P2Log("P2 the body cannot move in the kernel => relayed");
      return;
    }
    if (LogsP2()) P2Log("P2 body moves in the kernel (" + (left < 0 ? std::string("up to the close") : std::to_string(left) + " bytes") + ")");
  });
}

void TNew::SplicedBytes(int64_t taken, int64_t handed) {
  THttpProxy::SplicedBytes(taken, handed);
  UpstreamAnswered = true;
  BytesFromUpstream += taken;
  hop_.body_bytes += taken;
  if (answer_framed_) answer_framing_.LengthTaken(static_cast<uint64_t>(taken));
}

void TNew::SpliceEnded(int error, bool at_end) {
  if (LogsP2()) P2Log("P2 body move ended : " + (error != 0 ? WSocketErrorDesc(error) : at_end ? std::string("upstream closed") : std::string("complete")));
  // A failed side is closed with its error, and its close reports it; the upstream's end, P2's close.
  if (error != 0 || at_end) return;
  if (answer_framed_) answer_ended_ = answer_framing_.Complete();
  AfterAnswerBytes();
  FinishRequestIfWhole();
}

void TNew::ResponseHeadArrived(const char* data, size_t len) {
  if (ResponseHeadDone && !resuming_) {
    const size_t belongs = AnswerBodyBytes(data, len);
    // Whatever a hop sends past the end of its answer must not reach the browser's next
    // request on a kept-alive connection, nor stay in a link that carries the next one.
    if (keep_alive_ || node_link_kept_) {
      if (belongs < len) link_spoilt_ = true;
      len = belongs;
    }
    // A resumed answer: what the browser has may reach past the read that brought the head.
    size_t skip = static_cast<size_t>(std::min<int64_t>(skip_body_bytes_, static_cast<int64_t>(len)));
    skip_body_bytes_ -= static_cast<int64_t>(skip);
    if (skip < len) SendToP1(data + skip, static_cast<int>(len - skip));
    return;
  }
  size_t head_length = 0;
  HeadGathering gathered = GatherResponseHead(data, len, head_length);
  for (;;) {
    if (gathered == HeadGathering::kWaiting || gathered == HeadGathering::kRejected) return;
    if (gathered == HeadGathering::kNoHead) {
      if (hop_.proxy && !resuming_ && MayRetry()) {
        // A public proxy that answers with something else than HTTP: another may do better.
        GiveUpHop(THopFailure::kNotHttp, "P2 the proxy's answer is no HTTP answer");
        return;
      }
      NoteHopFailure(THopFailure::kNotHttp);
      // No head to be found: nothing of ours applies to it.
      if (resuming_) {
        P2Log("P2 answer of the new route is not the document the browser has => P1 reset");
        CutBrowser();
        return;
      }
      ResponseHeadDone = true;
      answer_unjudged_ = true;
      std::string all;
      all.swap(ResponseHead);
      std::string out = ResponseFilter.Take(all.data(), all.size());
      out += ResponseFilter.Flush();
      if (!out.empty()) SendToP1(out.data(), static_cast<int>(out.size()));
      return;
    }
    P2Log("P2 HEADER arrived");
    std::string head = ResponseHead.substr(0, head_length);
    std::string rest = ResponseHead.substr(head_length);
    ResponseHead.clear();
    const int status = HeadStatusCode(head);
    // 101 switches the connection away from HTTP: its head is the last one.
    if (status < 100 || status >= 200 || status == 101) {
      FinalResponseHead(head, std::move(rest));
      return;
    }
    // An interim answer (100 Continue, 103 Early Hints): the answer's own head follows, and
    // that is the one the cookie rules, the rewriting and a retry must see. Each interim
    // head is passed on treated the same way; a resumed answer has had its heads already.
    if (!resuming_) {
      std::string filtered = FilterResponseCookies(head, RequestHost());
      std::string out = ResponseFilter.Take(filtered.data(), filtered.size());
      if (!out.empty()) SendToP1(out.data(), static_cast<int>(out.size()));
    }
    gathered = GatherResponseHead(rest.data(), rest.size(), head_length);
  }
}

void TNew::FinalResponseHead(const std::string& head, std::string rest) {
  StartAnswerBody(head);
  const size_t belongs = AnswerBodyBytes(rest.data(), rest.size());
  if (node_link_kept_ && belongs < rest.size()) link_spoilt_ = true;
  if (keep_alive_ || node_link_kept_) rest.resize(belongs);
  if (resuming_) {
    // A retry after part of the answer reached the browser: only the very same document
    // may continue it, and only with the body bytes the browser does not have yet.
    if (!SameDocument(head)) {
      P2Log("P2 answer of the new route is not the document the browser has => P1 reset");
      CutBrowser();
      return;
    }
    resuming_ = false;
    ResponseHeadDone = true;
    P2Log("P2 same document => " + std::to_string(skip_body_bytes_) + " bytes skipped");
    size_t skip = static_cast<size_t>(std::min<int64_t>(skip_body_bytes_, static_cast<int64_t>(rest.size())));
    skip_body_bytes_ -= static_cast<int64_t>(skip);
    rest.erase(0, skip);
    if (!rest.empty()) SendToP1(rest.data(), static_cast<int>(rest.size()));
    return;
  }
  std::string filtered = FilterResponseCookies(head, RequestHost());
  ResponseHeadDone = true;
  // Decided once, with the answer's own head, which tells the browser.
  keep_alive_ = KeepsConnection();
  if (keep_alive_ || node_link_kept_) rest.resize(belongs);
  ResponseFilter.KeepAlive(keep_alive_);
  std::string out = ResponseFilter.Take(filtered.data(), filtered.size());
  if (!delivered_ && !DirectRoute) {  // what a retry would have to match
    DeliveredAnswer answer;
    answer.status = HeadStatusCode(filtered);
    answer.etag = HeadFieldValue("ETag:", filtered);
    answer.last_modified = HeadFieldValue("Last-Modified:", filtered);
    answer.content_length = HeadFieldValue("Content-Length:", filtered);
    answer.content_encoding = HeadFieldValue("Content-Encoding:", filtered);
    answer.content_type = HeadFieldValue("Content-Type:", filtered);
    answer.transfer_coded = IsTransferCoded(filtered);
    // Heads still held count: they reach the browser before this one.
    answer.head_bytes = BytesToBrowser + static_cast<int64_t>(held_.size() + out.size());
    delivered_ = answer;
  }
  out += ResponseFilter.Take(rest.data(), rest.size());
  if (!out.empty()) SendToP1(out.data(), static_cast<int>(out.size()));
}

void TNew::StartAnswerBody(std::string_view head) {
  answer_framing_ = TRequestFramer{};
  answer_framed_ = false;
  answer_ends_at_close_ = false;
  answer_ended_ = false;
  const int status = HeadStatusCode(head);
  if (method_ == "HEAD" || status == 204 || status == 304) {
    answer_ended_ = true;  // never a body, whatever the head announces
    return;
  }
  if (status == 101 ||
      (HeadFieldValue("Transfer-Encoding:", head).empty() && HeadFieldValue("Content-Length:", head).empty())) {
    answer_ends_at_close_ = true;
    return;
  }
  // An answer is framed by the same rules as a request. One whose framing cannot be read
  // (both framings, a coding that is not chunked, a bad length) ends at the close.
  answer_framing_.Take(head.data(), head.size());
  if (answer_framing_.Invalid()) {
    answer_ends_at_close_ = true;
    return;
  }
  answer_framed_ = true;
  answer_ended_ = answer_framing_.Complete();
}

size_t TNew::AnswerBodyBytes(const char* data, size_t len) {
  hop_.body_bytes += static_cast<int64_t>(len);
  if (answer_ended_) return 0;
  if (!answer_framed_ || len == 0) return len;
  const size_t belongs = answer_framing_.Take(data, len);
  answer_ended_ = answer_framing_.Complete();
  return belongs;
}

bool TNew::KeepsConnection() const {
  // The answer must end where its framing says, the request must have arrived whole (a
  // body still coming would be read as the next request), and the browser must still be
  // there to send one.
  return wants_keep_alive_ && request_kind_ == RequestKind::kPlain && !tunnel_ && !answer_unjudged_ &&
         !answer_ends_at_close_ && (answer_framed_ || answer_ended_) && Framer.Complete() &&
         !next_request_refused_ && !P1->PeerShutdown() && !Answering() && !Closing;
}

bool TNew::AnswerCutShort() const {
  if (tunnel_) return false;  // the node end passes the answer on as it came
  // A tunnel's hop may close once the tunnel is up; before, its answer is missing.
  if (request_kind_ == RequestKind::kConnect) return !tunnel_up_;
  if (!ResponseHeadDone || resuming_) return true;  // the answer's head has not come
  return !answer_unjudged_ && !answer_ends_at_close_ && !answer_ended_;
}

TNew::HeadGathering TNew::GatherResponseHead(const char* data, size_t len, size_t& head_length) {
  ResponseHead.append(data, len);
  if (Chained && !CouldStartResponseHead(ResponseHead)) {
    RejectNodeAnswer();
    return HeadGathering::kRejected;
  }
  head_length = HeadLength(ResponseHead);
  if (head_length > 0) return HeadGathering::kComplete;
  if (ResponseHead.size() <= kMaxResponseHead && CouldStartResponseHead(ResponseHead)) return HeadGathering::kWaiting;
  return HeadGathering::kNoHead;
}

void TNew::RejectNodeAnswer() {
  // Unscrambled, a node's answer starts as an HTTP answer. Anything else comes from an
  // instance that did not take the key line (it restarted with another key) and answers
  // in plain: garbage to the browser once unscrambled. That node has failed.
  P2Log("P2 the relay node's answer is no HTTP answer => another route");
  if (context_->routes)
    context_->routes->MarkNodeBad(RouteHost, RoutePort, RouteKey, "-1", "P2_DataAvailable:no HTTP answer");
  ResponseHead.clear();
  UpstreamFailed = true;
  P2->Abort();  // may report the close at once, which then sets up the retry
  if (!RetryPending) FailUpstream("P2 the relay node's answer is no HTTP answer");
}

bool TNew::SameDocument(std::string_view head) const {
  if (!delivered_ || delivered_->status != 200 || HeadStatusCode(head) != 200) return false;
  // Skipping counts document bytes: chunk framing puts them elsewhere on every route.
  if (delivered_->transfer_coded || IsTransferCoded(head)) return false;
  // Validators name a document, not the bytes on the wire: a proxy that compresses, or a
  // server that labels the type otherwise, sends other bytes under the same ones.
  if (HeadFieldValue("Content-Encoding:", head) != delivered_->content_encoding ||
      HeadFieldValue("Content-Type:", head) != delivered_->content_type)
    return false;
  std::string etag = HeadFieldValue("ETag:", head);
  if (IsStrongETag(delivered_->etag) && etag == delivered_->etag) return true;
  std::string last_modified = HeadFieldValue("Last-Modified:", head);
  std::string length = HeadFieldValue("Content-Length:", head);
  return !delivered_->last_modified.empty() && !delivered_->content_length.empty() &&
         last_modified == delivered_->last_modified && length == delivered_->content_length;
}

bool TFrontRequest::DeliveredAnswer::Resumable() const {
  if (status != 200 || transfer_coded) return false;
  return IsStrongETag(etag) || (!last_modified.empty() && !content_length.empty());
}

bool TNew::MayRetry() const {
  if (DirectRoute || tunnel_ || retry_overflow_ || !RequestBufferUsed || Answering() || Closing) return false;
  if (retries_ >= kMaxRetries) return false;
  // A tunnel may take another route until it is up; then its bytes are the browser's own.
  if (request_kind_ == RequestKind::kConnect) return !tunnel_up_ && BytesToBrowser == 0;
  const bool repeatable = IsRepeatableMethod(method_) && !request_has_body_;
  if (BytesToBrowser == 0) return !request_sent_ || repeatable;
  // Part of the answer is with the browser: another route may only continue the very
  // same document, which needs a validator that proves it.
  return repeatable && delivered_ && delivered_->Resumable();
}

void TNew::FailUpstream(const std::string& text) {
  CancelHopDeadline();
  if (Answering() || Closing || request_done_ || relinking_) return;
  if (RelinkIfStale()) return;
  NoteHopFailure(hop_.connected ? THopFailure::kReset : THopFailure::kRefused);
  if (!MayRetry()) {
    DropHeldAnswer();
    GiveBrowserFailure(text);
    return;
  }
  // The hop failed: the browser keeps its connection, and the request is routed again.
  UpstreamFailed = true;
  P2Connected = false;
  if (P2->State() == wsClosed || P2->State() == wsInvalidState) {
    LastActivity = GetTickCount();
    RetryPending = true;
  }
  // Otherwise the close of P2 sets RetryPending.
}

void TNew::P2SessionClosed(TCustomWSocket* sender, uint16_t error) {
  ForgetUpstream();
  if (request_done_) {
    if (Closing) PostQuit();  // the browser left meanwhile
    return;
  }
  if (relinking_) return;  // the reused link given up on purpose
  if (!UpstreamFailed && RelinkIfStale()) return;
  CancelHopDeadline();
  if (tunnel_ && !ResponseHead.empty() && P1->State() == wsConnected) {
    // The node end held the start of an answer to find its end: the close ends it instead.
    std::string held;
    held.swap(ResponseHead);
    SendToP1(held.data(), static_cast<int>(held.size()));
  }
  std::string desc = WSocketErrorDesc(error);
  if (error != 0 && Chained && context_->routes)
    context_->routes->MarkNodeBad(RouteHost, RoutePort, RouteKey, "-1", "P2_SessionClosed:" + desc);
  const bool ours = Answering() || Closing;  // the agent ended it, or the browser left
  if (error == 0 && !ours && !UpstreamFailed) NodeMarkedTheCut();
  if (error != 0 && !ours) {
    UpstreamFailed = true;
    ++context_->outgoing_aborts;
    NoteHopFailure(THopFailure::kReset);
  }
  // A hop that dies with an orderly close (a proxy killed, a node that went away) leaves
  // the answer short just as a reset does, and the browser must not take it for whole.
  const bool cut_short = error == 0 && AnswerCutShort();
  const bool closed_short = cut_short && !ours && !UpstreamFailed;
  if (closed_short) {
    P2Log("P2 closed before its answer was complete");
    UpstreamFailed = true;
    NoteHopFailure(BytesFromUpstream == 0 ? THopFailure::kNoAnswer : THopFailure::kCutShort);
  }
  // A node is good only for an answer that ended where it says it ends.
  if (error == 0 && !UpstreamFailed && !cut_short && !answer_unjudged_ && Chained && context_->routes)
    context_->routes->MarkNodeGood(RouteHost, RoutePort, RouteKey, "P2_SessionClosed:" + WSocketErrorDesc(0));
  if (UpstreamFailed && !ours) {
    if (LogsP2()) P2Log("P2 Closed : " + desc);
    P2Connected = false;
    std::string why = error != 0 ? desc
                      : closed_short ? std::string("the upstream closed before its answer was complete")
                                  : std::string("the upstream stopped answering");
    // The agent's own reason for giving the hop up (a deadline, an answer that is no
    // HTTP) says more than the close it caused.
    const std::string failure =
        error == 0 && !closed_short && !hop_.failure.empty() ? hop_.failure : "P2 Closed : " + why;
    if (MayRetry()) {
      LastActivity = GetTickCount();
      RetryPending = true;
      return;
    }
    DropHeldAnswer();
    GiveBrowserFailure(failure);
    return;
  }
  // The close ended an answer that runs to the close: whole, as far as anyone can tell.
  if (error == 0 && !ours && !cut_short && !answer_unjudged_) {
    if (AskAnotherProxy()) return;
    NoteHopAnswer();
  }
  if (holding_) ReleaseHeldAnswer();
  ResponseHead.clear();
  // The direct session's own check of a held-back head does not apply: this class judged
  // the answer above (and a tunnel never had a head to hold).
  TProxyClient::P2SessionClosed(sender, error);
}

void TNew::IdleClose() {
  if (Answering() || Closing || request_done_ || awaiting_next_ || !P2) return;
  if (tunnel_up_ && P2->State() == wsConnected) {
    // A tunnel silent for the idle limit simply ends, as a kept-alive connection does.
    P2Log("P2 tunnel idle => closed");
    P2->Close();
    return;
  }
  if (P2->State() == wsConnected) {
    NoteHopFailure(THopFailure::kTimedOut);
    UpstreamFailed = true;
    P2->Close();  // its close leads to the retry
    return;
  }
  if (P2->State() != wsClosed && P2->State() != wsInvalidState) {
    // Still connecting after the idle limit. The abort may report the close at once, and
    // that close must count as the failure it is, not as the end of the answer.
    NoteHopFailure(THopFailure::kTimedOut);
    UpstreamFailed = true;
    P2->Abort();
    if (!RetryPending) FailUpstream("P2 Connected : " + WSocketErrorDesc(WSAETIMEDOUT));
  }
}

void TNew::ResetForRetry() {
  if (!RetryPending) return;  // a second notice for the same failure
  ++retries_;
  P2Log("P2 retry over another route (" + std::to_string(retries_) + " of " + std::to_string(kMaxRetries) + ")");
  // The hop that failed is not chosen again for this request.
  if (!hop_.host.empty()) {
    std::string failed = hop_.host + ":" + hop_.port;
    if (std::find(avoid_.begin(), avoid_.end(), failed) == avoid_.end()) avoid_.push_back(std::move(failed));
  }
  CancelHopDeadline();
  DropHeldAnswer();
  hop_ = Hop{};
  ++hop_serial_;
  UpstreamAnswered = false;
  BytesFromUpstream = 0;
  UpstreamFailed = false;
  RetryPending = false;
  Routed = false;
  Chained = false;
  route_pin_.clear();
  node_link_kept_ = reused_link_ = fresh_link_only_ = relinking_ = link_spoilt_ = false;
  ScrambleBrowserSide = false;
  ScrambleAfterKey = false;
  ScrambleUpstreamSide = false;
  P2Connected = false;
  ConnectTried = true;
  DestPort = "80";
  LastActivity = -1;
  request_sent_ = false;
  ResponseHead.clear();
  answer_unjudged_ = false;
  answer_ends_at_close_ = false;
  answer_ended_ = false;
  answer_framed_ = false;
  // The request is filtered again for the new hop: a copy that skipped the filter would
  // hand the new route the cookies the rules keep back.
  HeadDone = request_kind_ == RequestKind::kConnect;  // a CONNECT goes again as it came
  SendBuf = RequestBuffer;
  SendBufUsed = !SendBuf.empty();
  if (BytesToBrowser > 0) {
    resuming_ = true;
    skip_body_bytes_ = BytesToBrowser - (delivered_ ? delivered_->head_bytes : 0);
  } else {
    ResponseHeadDone = false;
    ResponseFilter = TResponseHeadFilter{};
    delivered_.reset();
  }
}

}  // namespace mk

namespace mk {

// ---------------------------------------------------------------- the hop

void TNew::StartHop(const std::string& host, const std::string& port, bool proxy) {
  CancelHopDeadline();
  DropHeldAnswer();
  hop_ = Hop{};
  hop_.host = host;
  hop_.port = port;
  hop_.proxy = proxy;
  hop_.started_at = GetTickCount();
  ++hop_serial_;
  hold_decided_ = false;
}

void TNew::NoteHopFailure(THopFailure why) {
  if (!hop_.proxy || hop_.noted || tunnel_) return;
  hop_.noted = true;
  if (LogsP2()) P2Log("P2 proxy " + hop_.host + ":" + hop_.port + " failed: " + HopFailureText(why));
  if (context_->routes) context_->routes->NoteProxyFailure(hop_.host, hop_.port, why);
}

void TNew::NoteHopAnswer() {
  if (pending_blame_.Held() && hop_.proxy) {
    // This proxy's whole answer is the other word on the first proxy's refusal.
    const int status = request_kind_ == RequestKind::kConnect ? HeadStatusCode(ResponseHead)
                       : delivered_                            ? delivered_->status
                                                               : 0;
    const std::string verdict = pending_blame_.Judge(status, context_->routes.get());
    if (!verdict.empty()) P2Log(verdict);
  }
  if (!hop_.proxy || hop_.noted || tunnel_ || hop_.first_byte_at < 0) return;
  hop_.noted = true;
  const THopAnswerFigures figures = HopFigures();
  if (LogsP2())
    P2Log("P2 proxy " + hop_.host + ":" + hop_.port + " answered: first byte after " +
          std::to_string(figures.first_byte_ms) + " ms, " + std::to_string(figures.body_bytes) + " body bytes in " +
          std::to_string(figures.body_ms) + " ms");
  if (context_->routes)
    context_->routes->NoteProxyAnswer(hop_.host, hop_.port, figures.first_byte_ms, figures.body_bytes,
                                      figures.body_ms);
}

THopAnswerFigures TNew::HopFigures() const {
  // The wait for an answer starts once an upload has gone; a slow upload is the
  // browser's, not the proxy's.
  const int64_t asked_at = request_has_body_ && hop_.request_left_at >= 0 ? hop_.request_left_at : hop_.started_at;
  THopAnswerFigures figures;
  figures.first_byte_ms = std::max<int64_t>(0, hop_.first_byte_at - asked_at);
  figures.body_bytes = hop_.body_bytes;
  figures.body_ms = std::max<int64_t>(0, GetTickCount() - hop_.first_byte_at);
  return figures;
}

void TNew::ArmHopDeadline(int ms, bool connecting) {
  CancelHopDeadline();
  // A timer of the session's own loop: the hop lives there, and the deadline is kept to
  // the millisecond without anyone else looking at this session.
  const uint64_t serial = hop_serial_;
  hop_timer_ = Reactor::ForThisThread().RunAfter(ms, [this, serial, connecting] {
    hop_timer_ = 0;
    if (serial == hop_serial_) HopDeadlinePassed(connecting);
  });
}

void TNew::CancelHopDeadline() {
  if (hop_timer_ == 0) return;
  Reactor::ForThisThread().CancelTimer(hop_timer_);
  hop_timer_ = 0;
}

void TNew::HopDeadlinePassed(bool connecting) {
  if (Answering() || Closing || RetryPending || UpstreamFailed || request_done_ || !P2) return;
  const std::string text =
      connecting ? "P2 Connected : " + WSocketErrorDesc(WSAETIMEDOUT)
                 : "P2 the proxy sent no answer within " + std::to_string(kProxyFirstByteTimeoutMs / 1000) + " s";
  P2Log(text + " => the hop failed");
  GiveUpHop(THopFailure::kTimedOut, text);
}

void TNew::CheckRequestLeftWhole() {
  if (!hop_.proxy || hop_.request_left_at >= 0 || hop_.first_byte_at >= 0 || !P2Connected || SendBufUsed) return;
  if (!P2->AllSent()) return;
  const bool whole = request_kind_ == RequestKind::kConnect ? connect_head_done_ : HeadDone && Framer.Complete();
  if (!whole) return;
  hop_.request_left_at = GetTickCount();
  // Cut only where another route can take the request: where none can, cutting would only
  // turn a slow answer into a failure (the idle limit still ends a silent hop).
  if (MayRetry()) ArmHopDeadline(kProxyFirstByteTimeoutMs, false);
}

void TNew::P2DataSent(TCustomWSocket* sender, uint16_t error) {
  THttpProxy::P2DataSent(sender, error);
  if (error == 0 && !Answering() && !Closing && !request_done_) CheckRequestLeftWhole();
}

void TNew::GiveUpHop(THopFailure why, const std::string& text) {
  NoteHopFailure(why);
  hop_.failure = text;
  ResponseHead.clear();
  UpstreamFailed = true;
  P2->Abort();  // may report the close at once, which then sets up the retry
  if (!RetryPending) FailUpstream(text);
}

// ---------------------------------------------------------------- a held answer

void TNew::StartHolding() {
  holding_ = true;
  const uint64_t serial = hop_serial_;
  hold_timer_ = Reactor::ForThisThread().RunAfter(kMaxHoldMs, [this, serial] {
    hold_timer_ = 0;
    if (serial != hop_serial_ || !holding_ || Answering() || Closing || UpstreamFailed || RetryPending) return;
    P2Log("P2 answer still coming after " + std::to_string(kMaxHoldMs) + " ms => passed on as it comes");
    ReleaseHeldAnswer();
  });
}

void TNew::AfterAnswerBytes() {
  if (Answering() || Closing || UpstreamFailed || RetryPending) return;
  if (answer_ended_) {
    if (AskAnotherProxy()) return;
    NoteHopAnswer();
  }
  if (!holding_) return;
  // A cut of an answer with validators is continued by the next route; it need not wait.
  const bool resumable = ResponseHeadDone && delivered_ && delivered_->Resumable();
  if (answer_ended_ || resumable || held_.size() >= kMaxHeldAnswer) ReleaseHeldAnswer();
}

void TNew::ReleaseHeldAnswer() {
  holding_ = false;
  if (hold_timer_ != 0) Reactor::ForThisThread().CancelTimer(hold_timer_);
  hold_timer_ = 0;
  std::string held;
  held.swap(held_);
  if (held.empty() || P1->State() != wsConnected) return;
  std::string().swap(first_opinion_);  // this answer is the browser's now
  if (LogsP2()) P2Log("P2 held answer passed on (" + std::to_string(held.size()) + " bytes)");
  SendToP1(held.data(), static_cast<int>(held.size()));
}

void TNew::DropHeldAnswer() {
  holding_ = false;
  if (hold_timer_ != 0) Reactor::ForThisThread().CancelTimer(hold_timer_);
  hold_timer_ = 0;
  if (!held_.empty() && LogsP2()) P2Log("P2 held answer dropped (" + std::to_string(held_.size()) + " bytes)");
  std::string().swap(held_);
}

}  // namespace mk

namespace mk {

// ---------------------------------------------------------------- a second opinion

bool TNew::AskAnotherProxy() {
  // Only a whole answer still held back from the browser, through a public proxy, for a
  // request that may go again unseen, and only once per request.
  if (second_opinion_ || !hop_.proxy || !holding_ || resuming_ || tunnel_ || request_kind_ != RequestKind::kPlain ||
      BytesToBrowser > 0 || !delivered_ || !IsProxyRefusalStatus(delivered_->status) || !MayRetry() ||
      !context_->routes)
    return false;
  // With no other proxy this answer is the one the browser gets.
  if (!PickSecondOpinion(TProxyUse::kPlain)) return false;
  const std::string failed = hop_.host + ":" + hop_.port;
  const std::string status = std::to_string(delivered_->status);
  P2Log("P2 proxy " + failed + " answered " + status + ": asking another proxy");
  // Kept whole: if the other proxy brings no answer at all, the browser gets this one.
  first_opinion_.swap(held_);
  first_opinion_route_ = "proxy " + failed;
  // Nobody's fault yet: the other proxy's answer tells whose word this was.
  pending_blame_.Hold(hop_.host, hop_.port, delivered_->status, false, HopFigures());
  hop_.noted = true;
  const std::string text = "P2 the proxy answered " + status;
  if (P2->State() == wsClosed || P2->State() == wsInvalidState) {
    // Its close ended the answer: the retry is set up here.
    hop_.failure = text;
    UpstreamFailed = true;
    P2Connected = false;
    LastActivity = GetTickCount();
    RetryPending = true;
    return true;
  }
  GiveUpHop(THopFailure::kBlockPage, text);
  return true;
}

bool TNew::PickSecondOpinion(TProxyUse use) {
  // Chosen now, without a question and without a word to the surf mode.
  THopSet avoid = avoid_;
  avoid.push_back(hop_.host + ":" + hop_.port);
  std::string host, port;
  if (!context_->routes || !context_->routes->ChooseOnwardProxy(host, port, use, avoid) ||
      std::find(avoid.begin(), avoid.end(), host + ":" + port) != avoid.end())
    return false;
  second_opinion_ = true;
  second_host_ = host;
  second_port_ = port;
  return true;
}

void TNew::GiveBrowserFailure(const std::string& text) {
  if (EndLinkMarked()) return;
  if (first_opinion_.empty() || BytesToBrowser > 0 || Answering()) {
    THttpProxy::FailUpstream(text);
    return;
  }
  P2Log(text + " => the first proxy's answer is passed on");
  pending_blame_.Delivered(context_->routes.get());
  std::string answer;
  answer.swap(first_opinion_);
  access_.SetRoute(first_opinion_route_);
  AnswerBrowser(answer);
}

}  // namespace mk

namespace mk {

// ---------------------------------------------------------------- kept-alive connections

void TNew::FinishRequest() {
  request_done_ = true;
  CancelHopDeadline();
  // The node brought an answer that ended where its framing says: what its close would
  // have told, had the connection waited for it.
  if (Chained && context_->routes)
    context_->routes->MarkNodeGood(RouteHost, RoutePort, RouteKey, "P2_SessionClosed:" + WSocketErrorDesc(0));
  P2->Pause();  // the hop has said all it had to say for this request
  P1Log("P1 answer complete => the connection waits for the next request");
  // Not from inside the hop's own handler: its socket is replaced for the next request.
  Reactor::ForThisThread().Post([this] { StartNextRequest(); });
}

void TNew::BytesAfterRequest(const char* data, int len) {
  if (!wants_keep_alive_ || next_request_refused_ || Answering()) {
    THttpProxy::BytesAfterRequest(data, len);
    return;
  }
  if (next_request_.size() + static_cast<size_t>(len) > kMaxPipelined) {
    // More than a request head's worth ahead of the answers: the connection ends after
    // this answer, and the browser sends what it had pipelined again on a new one.
    P1Log("P1 pipelines too much => the connection ends after this answer");
    next_request_refused_ = true;
    std::string().swap(next_request_);
    return;
  }
  // Kept for after this answer: a request of its own, routed on its own.
  if (next_request_.empty()) P1Log("P1 sends its next request early => it waits for this answer");
  next_request_.append(data, static_cast<size_t>(len));
  P1->Pause();
}

void TNew::StartNextRequest() {
  if (!request_done_) return;
  ParkNodeLink();
  if (Closing || Answering() || P1->State() != wsConnected) return;
  // A request whose node link was kept ends here too; the browser's connection goes on
  // only when it asked for that.
  const bool browser_keeps = keep_alive_;
  WriteAccessLine();
  ForgetUpstream();
  CancelHopDeadline();
  DropHeldAnswer();
  std::string pipelined;
  pipelined.swap(next_request_);
  const bool refused = next_request_refused_;
  RenewRelayForNextRequest();
  RenewAnalysisForNextRequest();
  static_cast<TFrontRequest&>(*this) = TFrontRequest();
  ++hop_serial_;
  later_request_ = true;
  Counted = false;
  RetryPending = false;
  UpstreamFailed = false;
  HeadPending = false;
  HeadWaitSince = -1;
  ConnectTried = true;  // as at the start: nothing connects before the first line is in
  if (!browser_keeps || refused || (pipelined.empty() && P1->PeerShutdown())) {
    EndAfterAnswer();
    return;
  }
  awaiting_next_ = true;
  IdleSince = GetTickCount();
  if (P1->Paused()) P1->Resume();
  if (!pipelined.empty()) BrowserChunk(pipelined.data(), static_cast<int>(pipelined.size()));
}

void TNew::KeepAliveIdleOverdue() {
  if (!awaiting_next_ || Closing || Answering() || P1->State() != wsConnected) return;
  if (IdleSince.load() < 0 || GetTickCount() - IdleSince.load() < KeepAliveIdleMs) return;
  P1Log("P1 no next request within " + std::to_string(KeepAliveIdleMs / 1000) + " s => closed");
  IdleSince = -1;
  awaiting_next_ = false;
  EndAfterAnswer();
}

}  // namespace mk

namespace mk {

// ---------------------------------------------------------------- node links kept for more

void TNew::ConnectNodeLink(uint64_t serial) {
  if (serial != hop_serial_ || Answering() || Closing || RetryPending || UpstreamFailed || request_done_ ||
      P2->State() != wsClosed)
    return;
  if (MayTakePooledLink()) {
    if (auto link = TNodeLinkPool::Shared().Take(PoolAddress())) {
      if (P2->AdoptTlsLink(std::move(*link))) {
        reused_link_ = true;
        P2Log("P2 an idle private link to the node is used again");
        P2SessionConnected(P2.get(), 0);
        return;
      }
    }
  }
  P2->SetTlsClient(TTlsContext::Client(), route_pin_);
  TProxyClient::ConnectP2();
}

bool TNew::MayTakePooledLink() const {
  return node_link_kept_ && HeadDone && Framer.Complete() && RequestBufferUsed && !retry_overflow_ &&
         IsRepeatableMethod(method_) && !request_has_body_ && BytesToBrowser == 0 && !resuming_;
}

void TNew::ParkNodeLink() {
  if (!node_link_kept_ || !Chained || route_pin_.empty() || link_spoilt_ || !P2) return;
  node_link_kept_ = false;  // once
  if (!answer_ended_ || answer_ends_at_close_ || answer_unjudged_ || !ResponseHeadDone || resuming_) return;
  if (!Framer.Complete() || SendBufUsed || P2ShutDownAsked() || UpstreamFailed || RetryPending) return;
  if (P2->State() != wsConnected || !P2->SocksServer().empty()) return;
  ForgetUpstream();
  auto link = P2->DetachIdleTlsLink();
  if (!link) return;  // something was still held or under way: the link is closed as before
  TNodeLinkPool::Shared().Put(PoolAddress(), std::move(*link));
  P2Log("P2 the private link to the node waits for the next request");
}

bool TNew::RelinkIfStale() {
  if (!reused_link_ || BytesFromUpstream > 0 || BytesToBrowser > 0 || Answering() || Closing || request_done_ ||
      RetryPending)
    return false;
  reused_link_ = false;
  fresh_link_only_ = true;
  relinking_ = true;
  P2Log("P2 the reused link to the node ended before its answer => the same node on a new link");
  CancelHopDeadline();
  ForgetUpstream();
  P2Connected = false;
  const uint64_t serial = ++hop_serial_;
  if (P2->State() != wsClosed && P2->State() != wsInvalidState) P2->Abort();  // its close is ours
  // Not from inside the socket's own handler: the same socket connects again.
  Reactor::ForThisThread().Post([this, serial] {
    if (serial != hop_serial_) return;
    relinking_ = false;
    if (Answering() || Closing || request_done_) return;
    UpstreamAnswered = false;
    BytesFromUpstream = 0;
    UpstreamFailed = false;
    RetryPending = false;
    request_sent_ = false;
    ResponseHead.clear();
    answer_unjudged_ = answer_ends_at_close_ = answer_ended_ = answer_framed_ = false;
    ScrambleUpstreamSide = false;
    // Nothing of the answer came: the request goes again from its start, filtered anew.
    HeadDone = false;
    SendBuf = RequestBuffer;
    SendBufUsed = !SendBuf.empty();
    ResponseHeadDone = false;
    ResponseFilter = TResponseHeadFilter{};
    delivered_.reset();
    ConnectToRoute(RouteHost, RoutePort);
  });
  return true;
}

void TNew::DecideTunnelKeep() {
  const size_t head_length = HeadLength(SendBuf);
  if (head_length == 0) return;
  tunnel_keep_decided_ = true;
  std::string_view head(SendBuf.data(), head_length);
  std::string first = FirstLineOf(head);
  method_ = first.substr(0, first.find(' '));
  // Only a private link is kept: on the scrambled link every request has its own
  // connection, as ever.
  tunnel_link_keep_ = P1->TlsActive() && BrowserKeepsAlive(head);
  wants_keep_alive_ = tunnel_link_keep_;
  // What goes on (to the destination, or to an onward proxy that gets the request as it
  // came) is what an agent that closes after each answer would have sent.
  if (tunnel_link_keep_) SendBuf = OneRequestHead(SendBuf);
}

void TNew::TunnelAnswerBytes(const char* data, int len) {
  if (!tunnel_link_keep_) {
    SendToP1(data, len);
    return;
  }
  auto finish_if_whole = [this] {
    if (tunnel_link_keep_ && answer_ended_ && !request_done_ && !Answering() && !Closing && Framer.Complete() &&
        !P1->PeerShutdown() && P1->State() == wsConnected) {
      keep_alive_ = true;
      FinishRequest();
    }
  };
  if (tunnel_head_seen_) {
    const size_t belongs = AnswerBodyBytes(data, static_cast<size_t>(len));
    if (belongs > 0) SendToP1(data, static_cast<int>(belongs));
    finish_if_whole();
    return;
  }
  // The heads are held until whole: where the answer ends is read from its own head
  // (interim ones skipped), the way the client end reads it.
  ResponseHead.append(data, static_cast<size_t>(len));
  for (;;) {
    const size_t head_length = HeadLength(ResponseHead);
    if (head_length == 0) {
      if (ResponseHead.size() > kMaxResponseHead || !CouldStartResponseHead(ResponseHead)) {
        // No answer whose end could be found: passed on as it came, ended by the close.
        tunnel_link_keep_ = false;
        std::string all;
        all.swap(ResponseHead);
        SendToP1(all.data(), static_cast<int>(all.size()));
      }
      return;
    }
    std::string head = ResponseHead.substr(0, head_length);
    std::string rest = ResponseHead.substr(head_length);
    ResponseHead.clear();
    SendToP1(head.data(), static_cast<int>(head.size()));
    const int status = HeadStatusCode(head);
    if (status >= 100 && status < 200 && status != 101) {
      ResponseHead = std::move(rest);
      if (ResponseHead.empty()) return;
      continue;
    }
    tunnel_head_seen_ = true;
    StartAnswerBody(head);
    if (answer_ends_at_close_) tunnel_link_keep_ = false;
    const size_t belongs = tunnel_link_keep_ ? AnswerBodyBytes(rest.data(), rest.size()) : rest.size();
    if (belongs > 0) SendToP1(rest.data(), static_cast<int>(belongs));
    finish_if_whole();
    return;
  }
}

}  // namespace mk
