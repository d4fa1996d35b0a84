// A browser connection kept alive across requests (each request ends, and the next one
// starts afresh from the loop), and upstream connections (to nodes, public proxies and web
// servers) kept across requests: an idle connection from the pool, the race with a hop
// that closed it meanwhile, and the connection put back once its answer is whole.
#include "common/text_fields.h"
#include "common/tick.h"
#include "engine/session_front.h"
#include "net/socket_errors.h"
#include "net/tls_context.h"

namespace mk {

void TNew::FinishRequest() {
  EnterPhase(TSessionPhase::kAnswered);
  hop_.CancelDeadline();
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
  if (!wants_keep_alive_ || pipelined_.refused || Answering()) {
    THttpProxy::BytesAfterRequest(data, len);
    return;
  }
  if (pipelined_.bytes.size() + static_cast<size_t>(len) > kMaxPipelined) {
    // More than a request head's worth ahead of the answers: the connection ends after
    // this answer, and the browser sends what it had pipelined again on a new one.
    P1Log("P1 pipelines too much => the connection ends after this answer");
    pipelined_.refused = true;
    std::string().swap(pipelined_.bytes);
    return;
  }
  // Kept for after this answer: a request of its own, routed on its own.
  if (pipelined_.bytes.empty()) P1Log("P1 sends its next request early => it waits for this answer");
  pipelined_.bytes.append(data, static_cast<size_t>(len));
  P1->Pause();
}

void TNew::StartNextRequest() {
  if (!RequestDone()) return;
  ParkUpstream();
  if (Closing || Answering() || P1->State() != wsConnected) return;
  // A request whose node link was kept ends here too; the browser's connection goes on
  // only when it asked for that.
  const bool browser_keeps = keep_alive_;
  WriteAccessLine();
  ForgetUpstream();
  hop_.CancelDeadline();
  DropHeldAnswer();
  std::string pipelined;
  pipelined.swap(pipelined_.bytes);
  const bool refused = pipelined_.refused;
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
    EnterPhase(TSessionPhase::kClosing);
    EndAfterAnswer();
    return;
  }
  EnterPhase(TSessionPhase::kIdle);
  IdleSince = GetTickCount();
  if (P1->Paused()) P1->Resume();
  if (!pipelined.empty()) BrowserChunk(pipelined.data(), static_cast<int>(pipelined.size()));
}

void TNew::KeepAliveIdleOverdue() {
  if (!InPhase(TSessionPhase::kIdle) || Closing || Answering() || P1->State() != wsConnected) return;
  if (IdleSince.load() < 0 || GetTickCount() - IdleSince.load() < KeepAliveIdleMs) return;
  P1Log("P1 no next request within " + std::to_string(KeepAliveIdleMs / 1000) + " s => closed");
  IdleSince = -1;
  EnterPhase(TSessionPhase::kClosing);
  EndAfterAnswer();
}

// ---------------------------------------------------------------- upstream connections kept for more

bool TNew::MayKeepUpstream() const {
  if (request_kind_ != RequestKind::kPlain || tunnel_ || !ssocksServer.empty()) return false;
  if (Chained) return !route_pin_.empty();  // the scrambled link carries one request, as ever
  return true;
}

TUpstreamAddress TNew::PoolAddress() const {
  using Kind = TUpstreamAddress::Kind;
  if (Chained) return {Kind::kNode, RouteHost, RoutePort, RouteKey, route_pin_};
  if (!DirectRoute) return {Kind::kProxy, hop_.Host(), hop_.Port(), {}, {}};
  return TUpstreamAddress::Origin(DestAddr, DestPort, origin_addresses_);
}

void TNew::ConnectJudged(const std::vector<TIpAddress>& addresses) {
  if (!DirectRoute || !kept_upstream_.Kept() || addresses.empty() || P2->State() != wsClosed) {
    TProxyClient::ConnectP2();
    return;
  }
  origin_addresses_.clear();
  for (const TIpAddress& address : addresses) origin_addresses_.push_back(address.Text());
  if (!kept_upstream_.MayTakeFromPool()) {
    TProxyClient::ConnectP2();
    return;
  }
  // A request that may go twice is kept as it goes, filtered and rewritten: should the idle
  // connection turn out closed, it goes again on a new one.
  if (retry_.Repeatable() && HeadDone && Framer.Complete()) {
    RequestBuffer = SendBuf;
    RequestBufferUsed = true;
  }
  const uint64_t serial = hop_serial_;
  Reactor::ForThisThread().Post([this, serial] { ConnectKeptUpstream(serial); });
}

void TNew::ConnectKeptUpstream(uint64_t serial) {
  if (serial != hop_serial_ || Answering() || Closing || RetryPending || UpstreamFailed || RequestDone() ||
      P2->State() != wsClosed)
    return;
  if (kept_upstream_.Kept() && MayGoOverUsedLink(retry_, RetryMoment(), HeadDone && Framer.Complete())) {
    if (auto link = TUpstreamPool::Shared().Take(PoolAddress())) {
      if (P2->AdoptIdleLink(std::move(*link))) {
        kept_upstream_.TakenFromPool();
        P2Log(Chained ? "P2 an idle private link to the node is used again"
                      : "P2 an idle connection to " + JoinHostAndPort(P2->Addr(), P2->Port()) + " is used again");
        P2SessionConnected(P2.get(), 0);
        return;
      }
    }
  }
  if (Chained) P2->SetTlsClient(TTlsContext::Client(), route_pin_);
  TProxyClient::ConnectP2();
}

void TNew::ParkUpstream() {
  if (!kept_upstream_.MayPark() || !P2) return;
  kept_upstream_.Release();  // asked once
  if (!answer_end_.Ended() || answer_end_.EndsAtClose() || answer_end_.Unjudged() || !ResponseHeadDone || resuming_)
    return;
  if (!Framer.Complete() || SendBufUsed || P2ShutDownAsked() || UpstreamFailed || RetryPending) return;
  if (P2->State() != wsConnected || !P2->SocksServer().empty()) return;
  const TUpstreamAddress hop = PoolAddress();
  ForgetUpstream();
  auto link = P2->DetachIdleLink();
  if (!link) return;  // something was still held or under way: the connection is closed as before
  TUpstreamPool::Shared().Put(hop, std::move(*link));
  P2Log(Chained ? "P2 the private link to the node waits for the next request"
                : "P2 the connection to " + JoinHostAndPort(hop.host, hop.port) + " waits for the next request");
}

bool TNew::RelinkIfStale() {
  if (!kept_upstream_.FromPool() || BytesFromUpstream > 0 || BytesToBrowser > 0 || Answering() || Closing ||
      RequestDone() || RetryPending)
    return false;
  kept_upstream_.LostRace();
  P2Log(Chained ? "P2 the reused link to the node ended before its answer => the same node on a new link"
                : "P2 the reused connection ended before its answer => the same hop on a new connection");
  // The same hop: a proxy's second opinion is a hop of its own, and a direct route's is
  // the destination.
  const std::string host = DirectRoute ? DestAddr : hop_.Host();
  const std::string port = DirectRoute ? DestPort : hop_.Port();
  hop_.CancelDeadline();
  ForgetUpstream();
  P2Connected = false;
  const uint64_t serial = ++hop_serial_;
  if (P2->State() != wsClosed && P2->State() != wsInvalidState) P2->Abort();  // its close is ours
  // Not from inside the socket's own handler: the same socket connects again.
  Reactor::ForThisThread().Post([this, serial, host, port] {
    if (serial != hop_serial_) return;
    kept_upstream_.Relinked();
    if (Answering() || Closing || RequestDone()) return;
    UpstreamAnswered = false;
    BytesFromUpstream = 0;
    UpstreamFailed = false;
    RetryPending = false;
    retry_.request_sent = false;
    ResponseHead.clear();
    answer_end_ = TAnswerEnd{};
    ScrambleUpstreamSide = false;
    // Nothing of the answer came: the request goes again from its start, filtered anew
    // (a direct route kept it as it went, filtered and rewritten).
    HeadDone = DirectRoute;
    SendBuf = RequestBuffer;
    SendBufUsed = !SendBuf.empty();
    ResponseHeadDone = false;
    ResponseFilter = TResponseHeadFilter{};
    retry_.delivered.reset();
    ConnectToRoute(host, port);
  });
  return true;
}

}  // namespace mk
