// The session's I/O: the browser side (its first line, head and body; routing by the surf
// mode), the upstream side (connect, send, read), and the phase that tells where a
// request's life stands. What is decided with the bytes lives in the types the session owns
// and in the files its header names.
#include "engine/session_front.h"

#include <algorithm>

#include "common/rule_lists.h"
#include "common/settings.h"
#include "common/text_fields.h"
#include "common/tick.h"
#include "engine/cookie_filter.h"
#include "engine/gateway_check.h"
#include "engine/node_link.h"
#include "engine/own_connections.h"
#include "engine/request_head.h"
#include "engine/request_target.h"
#include "engine/route_selection.h"
#include "engine/site_key.h"
#include "http/http_head.h"
#include "http/status_page.h"
#include "net/ip_address.h"
#include "net/socket_errors.h"
#include "net/tls_context.h"

namespace mk {
namespace {

std::string RequestLineHost(std::string_view buffer) {
  return RequestLineUrl(buffer).host;
}
std::string RequestLinePort(std::string_view buffer) {
  return RequestLineUrl(buffer).port;
}

}  // namespace

TNew::TNew(std::shared_ptr<TSessionFrontContext> context)
    : context_(std::move(context)),
      logs_access_(context_->access_log && context_->access_lines_wanted.load(std::memory_order_relaxed)) {}

TNew::~TNew() {
  ForgetUpstream();
}

TSessionPhase TNew::Phase() const {
  // Ending is the base relay's business (an answer of the agent's own, a side that left):
  // whatever the request's phase was, the session is closing then.
  if (Closing || Answering()) return TSessionPhase::kClosing;
  return phase_.load(std::memory_order_relaxed);
}

void TNew::EnterPhase(TSessionPhase phase) {
  if (phase_.exchange(phase, std::memory_order_relaxed) == phase) return;
  if (OnVIPMessage) VIPLog(std::string("phase: ") + SessionPhaseName(phase));
}

void TNew::AfterLoop() {
  if (RequestDone()) ParkUpstream();
  ForgetUpstream();
  WriteAccessLine();
}

void TNew::WriteAccessLine() {
  if (!logs_access_ || !access_.HasRequest()) return;
  TAccessLineFields fields = access_.Fields(ClientNumber.load(), RemoteAddr, BytesToBrowser, retry_.retries);
  // Where the request's life ended: an answer that came whole (by its framing, or at a
  // close that left nothing short) ended answered, whatever closed the connection after.
  TSessionPhase ended = phase_.load(std::memory_order_relaxed);
  if ((ended == TSessionPhase::kAnswering || ended == TSessionPhase::kMovingInKernel) && !UpstreamFailed &&
      ResponseHeadDone && !AnswerCutShort())
    ended = TSessionPhase::kAnswered;
  fields.ended = SessionPhaseName(ended);
  context_->access_log(FormatAccessLine(fields));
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
        if (!P1->StartTlsServer(std::move(tls), std::string_view(block, static_cast<size_t>(n)))) P1->CloseDelayed();
        return;
      }
    }
    // A SOCKS greeting: a program that is no browser, or a browser set to a SOCKS proxy.
    if (!Routed && TSocksFront::Opens(static_cast<unsigned char>(block[0]))) {
      socks_.Start();
      SpeaksSocks = true;
      ++context_->socks_sessions;
    }
    if (socks_.Active() && !IsThisMachinePeer(RemoteAddr)) {
      auto settings = SettingsSnapshot().Get();
      socks_.RequireLogin(settings->socks_lan_user, settings->socks_lan_pass);
    }
  }
  if (socks_.Active()) {
    SocksBytes(block, n);
    return;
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
  if (InPhase(TSessionPhase::kIdle)) {
    // The next request on a kept-alive connection: a request of its own from here on, with
    // its own number, its own time for its head and its own line in the access log.
    EnterPhase(TSessionPhase::kReadingHead);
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
  if (socks_.Active() && socks_.CurrentStage() == TSocksFront::Stage::kHttp) AimAtSocksDestination();
  RouteRequest(std::to_string(ClientNumber.load()));
}

void TNew::P1SessionClosed(TCustomWSocket* sender, uint16_t error) {
  if (RequestDone() && P2->State() != wsClosed) {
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
  if (!context_->run_key.empty() && cr != std::string_view::npos && line == context_->run_key)
    return FirstLine::kTunnel;
  if (line == "GET info") return FirstLine::kInfo;
  if (line == "GET list") return FirstLine::kList;
  return FirstLine::kOther;
}

void TNew::RouteRequest(const std::string& request_text) {
  if (Routed || Answering()) return;
  Routed = true;
  EnterPhase(TSessionPhase::kRouting);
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
        // The agent's own pages are answered here, in every surf mode.
        if (ServesConsole()) return;
        break;
    }
    pending.swap(first_bytes_);
    if (logs_access_) access_.RequestBytes(pending.data(), pending.size());
  }
  bool stop = false;
  if (!tunnel_) {
    // A browser's first line is whole here: it tells a tunnel (CONNECT) from a request.
    if (request_kind_ == RequestKind::kUndecided) request_kind_ = KindOf(pending);
    if (request_kind_ == RequestKind::kConnect)
      route_port_ = ConnectLinePort(pending.empty() ? RequestBuffer : pending);
    if (!PassesGateway()) return;
    // A blocked destination the request line names is refused before a hop is chosen.
    if (RefusedAsBlocked(RequestLineHost(pending))) return;
    if (request_kind_ == RequestKind::kPlain && RefusedAsThisProxy(RequestLineHost(pending), RequestLinePort(pending)))
      return;
    Counted = true;
    const std::string& request = pending.empty() ? RequestBuffer : pending;
    // The site the request belongs to (its exit is the site's): by the head as far as it
    // came with the first line, which is all of it from a browser.
    const std::string site = SiteKeyOfRequest(HeadPart(request).value_or(request), RequestLineHost(request));
    RouteBySurfMode(DescribeRequest(request, request_text), stop, site);
    if (stop || Answering()) return;
  }
  // The browser's bytes so far go through the request framing like every later read.
  if (!pending.empty()) RequestBytes(pending.data(), static_cast<int>(pending.size()));
  // On a retry the request is already whole: it goes out as soon as the hop is up.
  if (!pending.empty() || !SendBufUsed) return;
  if (!HeadDone) RequestHeadArrived();
  if (DirectRoute && !ConnectTried) AnalyseRequest();
}

void TNew::RouteBySurfMode(const std::string& request_text, bool& stop, const std::string& site) {
  HeadDone = false;
  ConnectTried = false;
  DirectRoute = true;
  TRouteSelection* routes = context_->routes.get();
  int mode = routes ? routes->SurfMode() : smDirectNet;
  // A retry keeps the privacy its request had: only a Yes to its own question (or the one
  // it waited for) took it lower, never a mode changed meanwhile.
  mode = std::max(mode, route_floor_);
  // A tunnel needs a proxy that opens tunnels.
  const TProxyUse use = request_kind_ == RequestKind::kConnect ? TunnelUse() : TProxyUse::kPlain;
  // Not performed, by no route: the browser hears why instead of an empty reply.
  auto stopped = [&] { AnswerBrowser(RequestStoppedPage(mode)); };
  if (logs_access_) access_.SetSite(site);
  if (retry_.second_opinion && routes) {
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
    route_floor_ = std::max<int>(route_floor_, smMurkel);
    ConnectToRoute(host, port);
    return;
  }
  if (mode == smMurkel) {
    std::string host, port;
    // A retry goes to a proxy this request has not failed on yet; with none left, the
    // user decides whether it goes straight, as for a request that finds no proxy at all.
    std::string moved_from;
    if (routes->ChooseProxyRoute(host, port, request_text, stop, use, avoid_, site, &moved_from)) {
      if (logs_access_ && !moved_from.empty()) access_.SiteMoved(moved_from);
      if (LogsP2()) P2Log("Tries to connect to : " + host + " at Port:" + port);
      DirectRoute = false;
      route_floor_ = smMurkel;
      ConnectToRoute(host, port);
      return;
    }
    if (stop)
      stopped();
    else
      route_floor_ = smDirectNet;
    return;  // straight to the destination
  }
  if (mode == smSuperMurkel) {
    std::string host, port, key;
    std::string moved_from;
    Chained = routes->ChooseNodeRoute(host, port, key, stop, request_text, use, avoid_, site, &moved_from);
    if (Chained && logs_access_ && !moved_from.empty()) access_.SiteMoved(moved_from);
    RouteHost = host;
    RoutePort = port;
    RouteKey = Chained ? key : std::string();
    route_pin_ = Chained ? NodePinFor(*PublishedNodeList().Get(), RouteHost, RoutePort, RouteKey) : std::string();
    if (Chained && route_pin_.empty() && IsScramblingPeer(RouteHost)) ScrambleAfterKey = true;
    if (stop) {
      stopped();
      return;
    }
    route_floor_ = Chained ? smSuperMurkel : RouteHost.empty() ? smDirectNet : smMurkel;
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
  if (hop_.Proxy()) ArmHopDeadline(kProxyConnectTimeoutMs, true);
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
  if (tunnel_ && request_kind_ == RequestKind::kPlain && !node_end_.decided) DecideTunnelKeep();
  if (!onward_host_.empty()) return SendOnward();
  return THttpProxy::AnalyseRequest();
}

void TNew::ConnectP2() {
  EnterPhase(TSessionPhase::kConnecting);
  if (logs_access_)
    access_.SetRoute(DirectRoute ? std::string("direct")
                                 : (Chained ? "node " : "proxy ") + JoinHostAndPort(DestAddr, DestPort));
  if (LogsP2()) P2Log("P2 Connecting Start UP : " + WSocketErrorDesc(0) + " addr:" + DestAddr + " port: " + DestPort);
  ForgetUpstream();  // a retry's earlier connection is gone
  if (!DirectRoute) {
    // A hop (a public proxy or a node), not the destination: the destination was judged
    // from the request, and a hop's name is no destination's.
    P2Log("P2 Connecting START NOW..");
    if (MayKeepUpstream() && P2->State() == wsClosed && kept_upstream_.MayTakeFromPool()) {
      // Decided from the loop: the request's bytes are framed only after this returns, and
      // whether it may take an idle connection depends on them.
      const uint64_t serial = hop_serial_;
      Reactor::ForThisThread().Post([this, serial] { ConnectKeptUpstream(serial); });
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
  const int wanted =
      port.empty() ? (request_kind_ == RequestKind::kConnect ? 443 : 80)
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

void TNew::FramedBytes(char* data, int len) {
  // Only a request that may take another route is kept for it; a direct route never does.
  if (!tunnel_ && !retry_.overflow && !DirectRoute) {
    if (RequestBuffer.size() + static_cast<size_t>(len) > kMaxRetryRequest) {
      // Too large to keep for a second attempt: this request is not retried.
      retry_.overflow = true;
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
  retry_.method = first.substr(0, first.find(' '));
  std::string_view head(SendBuf.data(), head_length);
  std::string length = HeadFieldValue("Content-Length:", head);
  retry_.has_body = (!length.empty() && length != "0") || !HeadFieldValue("Transfer-Encoding:", head).empty();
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
  // A hop that is a proxy or a node gets the request as the browser wrote it; a direct
  // route rewrites it when it finds the destination. Where the connection may carry the
  // next request too, the hop is asked to keep it (a node closes it otherwise, as nodes of
  // old do anyway); else one request per connection.
  kept_upstream_.Decide(MayKeepUpstream());
  if (!DirectRoute) filtered = kept_upstream_.Kept() ? KeptAliveRequestHead(filtered) : OneRequestHead(filtered);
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
  if (len > 0) retry_.request_sent = true;
  if (!ScrambleUpstreamSide) return THttpProxy::SendToP2(data, len);
  std::string scrambled(data, static_cast<size_t>(len));
  RunCRYPT(scrambled.data(), len, SendKey, [this](const std::string& l) { VIPLog(l); });
  return THttpProxy::SendToP2(scrambled.data(), len);
}

int TNew::SendStrToP2(const std::string& text) {
  return SendToP2(text.data(), static_cast<int>(text.size()));
}

int TNew::SendToP1(const char* data, int len) {
  if (socks_.Active() && !socks_.PassesAnswers()) {
    // A SOCKS program hears how its connection went in SOCKS words.
    SocksAnswerInstead(data, len);
    return len;
  }
  if (held_.Holding() && !Answering()) {
    // Not yet: a cut inside the held window goes to another route unseen.
    held_.Append(data, static_cast<size_t>(len));
    return len;
  }
  if (len > 0 && logs_access_) access_.AnswerBytes(data, static_cast<size_t>(len));
  if (!ScrambleBrowserSide) return THttpProxy::SendToP1(data, len);
  std::string scrambled(data, static_cast<size_t>(len));
  RunCRYPT(scrambled.data(), len, SendKey, [this](const std::string& l) { VIPLog(l); });
  return THttpProxy::SendToP1(scrambled.data(), len);
}

int TNew::SendStrToP1(const std::string& text) {
  return SendToP1(text.data(), static_cast<int>(text.size()));
}

void TNew::AnswerText(const char* status, const std::string& text) {
  AnswerBrowser(CompleteResponse(status, "text/plain", text));
}

void TNew::P2SessionConnected(TCustomWSocket*, uint16_t error) {
  if (LogsP2()) P2Log("P2 Connected : " + WSocketErrorDesc(error));
  hop_.CancelDeadline();
  if (error != 0) {
    ForgetUpstream();
    if (DirectRoute) socks_.NoteConnectError(error);
    NoteHopFailure(error == WSAETIMEDOUT ? THopFailure::kTimedOut : THopFailure::kRefused);
    std::string text = "P2 Connected : " + WSocketErrorDesc(error);
    if (Chained) {
      P2Connected = false;
      if (context_->routes)
        context_->routes->MarkNodeBad(RouteHost, RoutePort, RouteKey, "-1",
                                      "P2_SessionConnected:" + WSocketErrorDesc(error));
    }
    FailUpstream(text);
    return;
  }
  RegisterUpstream();
  P2Connected = true;
  hop_.connected = true;
  EnterPhase(TSessionPhase::kSending);
  if (Chained) {
    NoteNodeLink(P2->TlsActive()    ? TNodeLinkKind::kPrivate
                 : ScrambleAfterKey ? TNodeLinkKind::kScrambled
                                    : TNodeLinkKind::kPlain);
    // The key line opens the node's tunnel and is never scrambled.
    P2Log(P2->TlsActive() ? "P2 Send KEY (TLS, pin " + route_pin_.substr(0, 16) + "...)" : std::string("P2 Send KEY"));
    ScrambleUpstreamSide = false;
    SendStrToP2(KeyLine(RouteKey));
    if (ScrambleAfterKey) {
      ScrambleAfterKey = false;
      ScrambleUpstreamSide = true;
    }
    retry_.request_sent = false;  // the key line is not the request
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
  if (RequestDone()) {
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
    hop_.CancelDeadline();
    if (!InPhase(TSessionPhase::kTunnel)) EnterPhase(TSessionPhase::kAnswering);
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
  if (!held_.Decided()) {
    // Held only where another route could still take the request unseen; a resumed
    // answer continues what the browser has.
    if (hop_.Proxy() && request_kind_ == RequestKind::kPlain && !resuming_ && BytesToBrowser == 0 && MayRetry())
      StartHolding();
    else
      held_.Decide(false);
  }
  ResponseHeadArrived(data, static_cast<size_t>(len));
  AfterAnswerBytes();
  FinishRequestIfWhole();
  TrySpliceLater();
}

void TNew::P2SessionClosed(TCustomWSocket* sender, uint16_t error) {
  ForgetUpstream();
  switch (phase_.load(std::memory_order_relaxed)) {
    case TSessionPhase::kAnswered:
      // The answer is whole and the hop done with: only a browser that left meanwhile
      // still has to be seen off.
      if (Closing) PostQuit();
      return;
    case TSessionPhase::kConnecting:
    case TSessionPhase::kSending:
    case TSessionPhase::kAwaitingAnswer:
      // Nothing of an answer yet: a pooled node link that the node had closed lost the
      // race, and the request goes again on a new link (the close of the one given up is
      // our own).
      if (kept_upstream_.Relinking() || (!UpstreamFailed && RelinkIfStale())) return;
      break;
    case TSessionPhase::kReadingHead:
    case TSessionPhase::kRouting:
    case TSessionPhase::kAnswering:
    case TSessionPhase::kMovingInKernel:
    case TSessionPhase::kTunnel:
    case TSessionPhase::kIdle:
    case TSessionPhase::kClosing:
      break;
  }
  // The hop's close, in the middle of its request: judged as its answer's end or its failure.
  HopClosed(sender, error);
}

}  // namespace mk
