// The session front's tunnels for a browser's CONNECT: straight to host:port, through a
// public proxy that is asked the same, or inside the node link. Until the tunnel is up the
// request may still take another route; once bytes flow, they flow untouched both ways.
#include "common/rule_lists.h"
#include "common/settings.h"
#include "common/tunnel_refusals.h"
#include "engine/gateway_check.h"
#include "engine/session_front.h"
#include "http/http_head.h"
#include "net/socket_errors.h"

namespace mk {
namespace {

constexpr std::string_view kConnectMethod = "CONNECT ";
constexpr const char* kTunnelEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";

bool IsPortNumber(const std::string& text) {
  if (text.empty() || text.size() > 5) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  int port = std::stoi(text);
  return port >= 1 && port <= 65535;
}

}  // namespace

TNew::RequestKind TNew::KindOf(std::string_view first_bytes) {
  size_t start = first_bytes.find_first_not_of("\r\n");
  if (start == std::string_view::npos) return RequestKind::kUndecided;
  std::string_view rest = first_bytes.substr(start);
  if (rest.find_first_of("\r\n") == std::string_view::npos && rest.size() < kConnectMethod.size())
    return RequestKind::kUndecided;
  return rest.substr(0, kConnectMethod.size()) == kConnectMethod ? RequestKind::kConnect : RequestKind::kPlain;
}

void TNew::RequestBytes(char* data, int len) {
  if (request_kind_ == RequestKind::kUndecided) {
    // A tunnelled request: its first line decides, and may come in pieces.
    request_start_.append(data, static_cast<size_t>(len));
    request_kind_ = KindOf(request_start_);
    if (request_kind_ == RequestKind::kUndecided) return;
    std::string all;
    all.swap(request_start_);
    RequestBytes(all.data(), static_cast<int>(all.size()));
    return;
  }
  if (request_kind_ == RequestKind::kPlain) {
    THttpProxy::BrowserBytes(data, len);
    return;
  }
  ConnectBytes(data, static_cast<size_t>(len));
}

namespace {

// "host:port" of a CONNECT's first line ("CONNECT host:port HTTP/1.1"); empty without one.
std::string ConnectLineTarget(std::string_view head) {
  std::string_view line = head.substr(0, head.find_first_of("\r\n"));
  size_t from = line.find(' ');
  if (from == std::string_view::npos) return {};
  size_t to = line.find(' ', from + 1);
  return std::string(line.substr(from + 1, to == std::string_view::npos ? std::string_view::npos : to - from - 1));
}

}  // namespace

std::string TNew::ConnectLinePort(std::string_view head) {
  std::string host, port;
  if (!SplitHostAndPort(ConnectLineTarget(head), host, port) || !IsPortNumber(port)) return {};
  return port;
}

bool TNew::ParseConnectTarget(std::string_view head) {
  const std::string target = ConnectLineTarget(head);
  if (target.empty()) return false;
  // host:port, an IPv6 address in brackets ("[2001:db8::1]:443"); the host is kept without
  // them, as the address to connect to. A bare IPv6 address leaves no port to be told.
  if (!SplitHostAndPort(target, connect_host_, connect_port_) || connect_host_.empty()) return false;
  const bool bracketed = target.front() == '[';
  if (bracketed != (connect_host_.find(':') != std::string::npos)) return false;
  if (bracketed && !TIpAddress::Parse(connect_host_)) return false;
  return IsPortNumber(connect_port_);
}

void TNew::ConnectBytes(const char* data, size_t len) {
  if (tunnel_up_) {
    if (P2Connected && !SendBufUsed) {
      SendToP2(data, static_cast<int>(len));
    } else {
      SendBuf.append(data, len);
      SendBufUsed = true;
      if (SendBufLen() > kHighWater) P1->Pause();
    }
    return;
  }
  if (connect_head_done_) {
    // The browser may start its handshake before it has our answer: held until then.
    tunnel_pending_.append(data, len);
    if (tunnel_pending_.size() > static_cast<size_t>(kHighWater)) P1->Pause();
    return;
  }
  connect_head_.append(data, len);
  size_t head_length = HeadLength(connect_head_);
  if (head_length == 0) {
    if (connect_head_.size() > kMaxRequestHead) RefuseRequest("The request head is too long.");
    return;
  }
  HeadPending = false;
  connect_head_done_ = true;
  std::string head = connect_head_.substr(0, head_length);
  tunnel_pending_.append(connect_head_, head_length, std::string::npos);
  connect_head_.clear();
  if (!ParseConnectTarget(head)) {
    RefuseRequest("The CONNECT request names no host and port.");
    return;
  }
  if (LogsP1()) P1Log("P1 CONNECT " + JoinHostAndPort(connect_host_, connect_port_));
  retry_.method = "CONNECT";
  retry_.has_body = false;
  RequestBuffer = head;
  RequestBufferUsed = true;
  HeadDone = true;
  // Refused before the tunnel is asked of anyone, whatever the route.
  if (!tunnel_ && RefusedAsBlocked(connect_host_)) return;
  if (!tunnel_ && RefusedAsThisProxy(connect_host_, connect_port_)) return;
  if (tunnel_ && !onward_host_.empty()) {
    // The node end going on through its own public proxy, once the target has passed the
    // checks a direct node makes: the client end reads that proxy's answer itself, so from
    // here the bytes pass as they are.
    std::vector<TIpAddress> judged;
    if (!TunnelMayReach(connect_host_, connect_port_, judged)) return;
    DirectRoute = false;
    SendBuf = head + tunnel_pending_;
    SendBufUsed = true;
    tunnel_pending_.clear();
    tunnel_up_ = true;
    ConnectToRoute(onward_host_, onward_port_);
    return;
  }
  if (DirectRoute) {
    ConnectDirectly();
    return;
  }
  // A proxy or a node gets the CONNECT as it came.
  SendBuf = head;
  SendBufUsed = true;
  if (P2Connected) SendPendingToP2("frm CONNECT");
}

bool TNew::IsStranger() const {
  auto settings = SettingsSnapshot().Get();
  return IsStrangerAddress(RemoteAddr, settings->userules, *PublishedAllowedClients().Get());
}

void TNew::ConnectDirectly() {
  // A tunnel's target is judged where every tunnel's destination is, before its connect.
  SendBuf.clear();  // nothing of the request goes to the destination itself
  SendBufUsed = false;
  if (LogsP2()) P2Log("Tries to connect to : " + connect_host_ + " at Port:" + connect_port_);
  ConnectToRoute(connect_host_, connect_port_);
}

void TNew::TunnelEstablished(const std::string& answer) {
  if (LogsP2()) P2Log("P2 tunnel established to " + JoinHostAndPort(connect_host_, connect_port_));
  tunnel_up_ = true;
  EnterPhase(TSessionPhase::kTunnel);
  if (!socks_.Active()) {
    SendStrToP1(answer.empty() ? std::string(kTunnelEstablished) : answer);
  } else if (socks_.CurrentStage() == TSocksFront::Stage::kAwaiting) {
    if (logs_access_) access_.AnswerBytes(kTunnelEstablished, std::char_traits<char>::length(kTunnelEstablished));
    SendSocksReply(socks_.Succeeded(false));
  } else {
    socks_.TunnelOpen();  // its reply went before the route was known
  }
  std::string pending;
  pending.swap(tunnel_pending_);
  if (!pending.empty()) SendToP2(pending.data(), static_cast<int>(pending.size()));
  if (P1->Paused() && P2->BufferedSendBytes() <= kLowWater) P1->Resume();
}

void TNew::ConnectAnswerBytes(const char* data, size_t len) {
  if (tunnel_up_) {
    SendToP1(data, static_cast<int>(len));
    return;
  }
  size_t head_length = 0;
  HeadGathering gathered = GatherResponseHead(data, len, head_length);
  if (gathered == HeadGathering::kWaiting || gathered == HeadGathering::kRejected) return;
  if (gathered == HeadGathering::kNoHead) {
    NoteHopFailure(THopFailure::kNotHttp);
    HopRefusesTunnel("no HTTP answer");
    return;
  }
  int status = HeadStatusCode(ResponseHead);
  if (status >= 200 && status < 300) {
    if (!Chained) TunnelRefusals().Clear(DestAddr, DestPort, connect_port_);
    NoteHopAnswer();  // a tunnel's answer is its head
    std::string answer;
    answer.swap(ResponseHead);
    TunnelEstablished(answer);
    return;
  }
  if (Chained) {
    // The node could not open the tunnel (the destination is down, or not for strangers):
    // its answer says why, and another node would be told the same.
    std::string answer;
    answer.swap(ResponseHead);
    tunnel_up_ = true;
    SendToP1(answer.data(), static_cast<int>(answer.size()));
    return;
  }
  if (IsGatewayErrorStatus(status)) {
    TunnelGatewayError(status);
    return;
  }
  HopRefusesTunnel("status " + std::to_string(status));
}

void TNew::TunnelGatewayError(int status) {
  // Its status and nothing else of it: the body's bytes may still be on their way.
  const std::string answer =
      ResponseHead.substr(0, ResponseHead.find_first_of("\r\n")) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  const std::string hop = hop_.Key();
  if (!retry_.second_opinion && MayRetry() && PickSecondOpinion(TunnelUse())) {
    P2Log("P2 proxy " + hop + " answered " + std::to_string(status) + " to the tunnel: asking another proxy");
    first_opinion_ = answer;
    first_opinion_route_ = "proxy " + hop;
    pending_blame_.Hold(hop_.Host(), hop_.Port(), status, true, HopFigures(), connect_port_);
    hop_.Silence();
    GiveUpHop(THopFailure::kRefusesTunnel, "P2 the proxy answered " + std::to_string(status) + " to the tunnel");
    return;
  }
  // The other proxy's word, or the only one there is: the browser hears it, and it costs
  // no proxy anything.
  NoteHopAnswer();
  ResponseHead.clear();
  AnswerBrowser(answer);
}

void TNew::HopRefusesTunnel(const std::string& why) {
  P2Log("P2 " + DestAddr + ":" + DestPort + " refuses the tunnel (" + why + ") => another route");
  TunnelRefusals().Add(DestAddr, DestPort, connect_port_);
  GiveUpHop(THopFailure::kRefusesTunnel, "P2 " + DestAddr + ":" + DestPort + " refuses the tunnel (" + why + ")");
}

void TNew::P1PeerShutdown() {
  if (request_kind_ == RequestKind::kConnect && tunnel_up_ && !Answering()) {
    // The browser's side of the tunnel is done; the server's may still be sending.
    P1Log("P1 finished sending into the tunnel");
    ShutDownP2WhenSent();
    return;
  }
  THttpProxy::P1PeerShutdown();
}

}  // namespace mk
