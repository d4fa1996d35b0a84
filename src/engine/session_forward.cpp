// Forwarding: the hops of a request and what becomes of them. A hop's deadlines, the
// outcome it reports once, a failure taken to another route where the browser cannot tell
// (or to the browser), an answer held back while a cut could still be hidden, and a second
// proxy's word on a public proxy's refusal.
#include <algorithm>

#include "common/tick.h"
#include "engine/request_target.h"
#include "engine/session_front.h"
#include "http/http_head.h"
#include "net/socket_errors.h"

namespace mk {

TRetryMoment TNew::RetryMoment() const {
  TRetryMoment now;
  now.route_is_fixed = DirectRoute || tunnel_ || Answering() || Closing;
  now.request_kept = RequestBufferUsed;
  now.tunnel_request = request_kind_ == RequestKind::kConnect;
  now.tunnel_up = tunnel_up_;
  now.resuming = resuming_;
  now.bytes_to_browser = BytesToBrowser;
  return now;
}

void TNew::FailUpstream(const std::string& text) {
  hop_.CancelDeadline();
  if (Answering() || Closing || RequestDone() || kept_upstream_.Relinking()) return;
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

void TNew::HopClosed(TCustomWSocket* sender, uint16_t error) {
  hop_.CancelDeadline();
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
  if (error == 0 && !UpstreamFailed && !cut_short && !answer_end_.Unjudged() && Chained && context_->routes)
    context_->routes->MarkNodeGood(RouteHost, RoutePort, RouteKey, "P2_SessionClosed:" + WSocketErrorDesc(0));
  if (UpstreamFailed && !ours) {
    if (LogsP2()) P2Log("P2 Closed : " + desc);
    P2Connected = false;
    std::string why = error != 0     ? desc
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
  if (error == 0 && !ours && !cut_short && !answer_end_.Unjudged()) {
    if (AskAnotherProxy()) return;
    NoteHopAnswer();
  }
  if (held_.Holding()) ReleaseHeldAnswer();
  ResponseHead.clear();
  // The direct session's own check of a held-back head does not apply: this class judged
  // the answer above (and a tunnel never had a head to hold).
  TProxyClient::P2SessionClosed(sender, error);
}

void TNew::IdleClose() {
  if (Answering() || Closing || RequestDone() || InPhase(TSessionPhase::kIdle) || !P2) return;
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
  ++retry_.retries;
  P2Log("P2 retry over another route (" + std::to_string(retry_.retries) + " of " + std::to_string(kMaxRetries) + ")");
  // The hop that failed is not chosen again for this request.
  if (!hop_.Host().empty()) {
    std::string failed = hop_.Key();
    if (std::find(avoid_.begin(), avoid_.end(), failed) == avoid_.end()) avoid_.push_back(std::move(failed));
  }
  DropHeldAnswer();
  hop_.Clear();
  ++hop_serial_;
  UpstreamAnswered = false;
  BytesFromUpstream = 0;
  UpstreamFailed = false;
  RetryPending = false;
  Routed = false;
  Chained = false;
  route_pin_.clear();
  kept_upstream_ = TKeptUpstream{};
  ScrambleBrowserSide = false;
  ScrambleAfterKey = false;
  ScrambleUpstreamSide = false;
  P2Connected = false;
  ConnectTried = true;
  DestPort = "80";
  LastActivity = -1;
  retry_.request_sent = false;
  ResponseHead.clear();
  answer_end_ = TAnswerEnd{};
  EnterPhase(TSessionPhase::kRouting);
  // The request is filtered again for the new hop: a copy that skipped the filter would
  // hand the new route the cookies the rules keep back.
  HeadDone = request_kind_ == RequestKind::kConnect;  // a CONNECT goes again as it came
  SendBuf = RequestBuffer;
  SendBufUsed = !SendBuf.empty();
  if (BytesToBrowser > 0) {
    resuming_ = true;
    skip_body_bytes_ = BytesToBrowser - (retry_.delivered ? retry_.delivered->head_bytes : 0);
  } else {
    ResponseHeadDone = false;
    ResponseFilter = TResponseHeadFilter{};
    retry_.delivered.reset();
  }
}

// ---------------------------------------------------------------- the hop

void TNew::StartHop(const std::string& host, const std::string& port, bool proxy) {
  DropHeldAnswer();
  held_.Reset();
  hop_.Start(host, port, proxy, GetTickCount());
  ++hop_serial_;
}

void TNew::NoteHopFailure(THopFailure why) {
  if (tunnel_) return;
  if (hop_.Failed(why, context_->routes.get(), RequestHost()) && LogsP2())
    P2Log("P2 proxy " + hop_.Key() + " failed: " + HopFailureText(hop_.Judged(why)));
}

void TNew::NoteHopAnswer() {
  if (pending_blame_.Held() && hop_.Proxy()) {
    // This proxy's whole answer is the other word on the first proxy's refusal.
    const int status = request_kind_ == RequestKind::kConnect ? HeadStatusCode(ResponseHead)
                       : retry_.delivered                     ? retry_.delivered->status
                                                              : 0;
    // A body held under suspicion is judged by this proxy's body for the same request.
    const std::optional<TBodyPrint> suspected = pending_blame_.SuspectedBody();
    const std::optional<TBodyPrint> body = suspected && held_.Holding() ? HeldBodyPrint() : std::nullopt;
    const std::string verdict = pending_blame_.Judge(status, context_->routes.get(), body);
    if (!verdict.empty()) P2Log(verdict);
    if (suspected && status == 200 && body == suspected && context_->routes)
      context_->routes->ProxyBodyConfirmed(hop_.Host(), hop_.Port(), RequestUrl(), *body);
  }
  if (tunnel_) return;
  const THopAnswerFigures figures = HopFigures();
  if (hop_.Answered(figures, context_->routes.get()) && LogsP2())
    P2Log("P2 proxy " + hop_.Key() + " answered: first byte after " + std::to_string(figures.first_byte_ms) + " ms, " +
          std::to_string(figures.body_bytes) + " body bytes in " + std::to_string(figures.body_ms) + " ms");
}

THopAnswerFigures TNew::HopFigures() const {
  return hop_.Figures(retry_.has_body, GetTickCount());
}

void TNew::ArmHopDeadline(int ms, bool connecting) {
  // A timer of the session's own loop: the hop lives there, and the deadline is kept to
  // the millisecond without anyone else looking at this session.
  const uint64_t serial = hop_serial_;
  hop_.SetDeadline(Reactor::ForThisThread().RunAfter(ms, [this, serial, connecting] {
    hop_.DeadlineFired();
    if (serial == hop_serial_) HopDeadlinePassed(connecting);
  }));
}

void TNew::HopDeadlinePassed(bool connecting) {
  if (Answering() || Closing || RetryPending || UpstreamFailed || RequestDone() || !P2) return;
  const std::string text =
      connecting ? "P2 Connected : " + WSocketErrorDesc(WSAETIMEDOUT)
                 : "P2 the proxy sent no answer within " + std::to_string(kProxyFirstByteTimeoutMs / 1000) + " s";
  P2Log(text + " => the hop failed");
  GiveUpHop(THopFailure::kTimedOut, text);
}

void TNew::CheckRequestLeftWhole() {
  if (!hop_.Proxy() || hop_.request_left_at >= 0 || hop_.first_byte_at >= 0 || !P2Connected || SendBufUsed) return;
  if (!P2->AllSent()) return;
  const bool whole = request_kind_ == RequestKind::kConnect ? connect_head_done_ : HeadDone && Framer.Complete();
  if (!whole) return;
  hop_.request_left_at = GetTickCount();
  EnterPhase(TSessionPhase::kAwaitingAnswer);
  // Cut only where another route can take the request: where none can, cutting would only
  // turn a slow answer into a failure (the idle limit still ends a silent hop).
  if (MayRetry()) ArmHopDeadline(kProxyFirstByteTimeoutMs, false);
}

void TNew::P2DataSent(TCustomWSocket* sender, uint16_t error) {
  THttpProxy::P2DataSent(sender, error);
  if (error == 0 && !Answering() && !Closing && !RequestDone()) CheckRequestLeftWhole();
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
  held_.Decide(true);
  const uint64_t serial = hop_serial_;
  held_.SetTimer(Reactor::ForThisThread().RunAfter(kMaxHoldMs, [this, serial] {
    held_.TimerFired();
    if (serial != hop_serial_ || !held_.Holding() || Answering() || Closing || UpstreamFailed || RetryPending) return;
    P2Log("P2 answer still coming after " + std::to_string(kMaxHoldMs) + " ms => passed on as it comes");
    ReleaseHeldAnswer();
  }));
}

void TNew::AfterAnswerBytes() {
  if (Answering() || Closing || UpstreamFailed || RetryPending) return;
  if (answer_end_.Ended()) {
    if (AskAnotherProxy()) return;
    NoteHopAnswer();
  }
  if (!held_.Holding()) return;
  // A cut of an answer with validators is continued by the next route; it need not wait.
  const bool resumable = ResponseHeadDone && retry_.delivered && retry_.delivered->Resumable();
  if (answer_end_.Ended() || resumable || held_.Size() >= kMaxHeldAnswer) ReleaseHeldAnswer();
}

void TNew::ReleaseHeldAnswer() {
  std::string held = held_.Release();
  if (held.empty() || P1->State() != wsConnected) return;
  std::string().swap(first_opinion_);  // this answer is the browser's now
  if (LogsP2()) P2Log("P2 held answer passed on (" + std::to_string(held.size()) + " bytes)");
  SendToP1(held.data(), static_cast<int>(held.size()));
}

void TNew::DropHeldAnswer() {
  const size_t dropped = held_.Drop();
  if (dropped > 0 && LogsP2()) P2Log("P2 held answer dropped (" + std::to_string(dropped) + " bytes)");
}

// ---------------------------------------------------------------- a second opinion

bool TNew::AskAnotherProxy() {
  // Only a whole answer still held back from the browser, through a public proxy, for a
  // request that may go again unseen, and only once per request.
  const int status_code = retry_.delivered ? retry_.delivered->status : 0;
  if (!context_->routes || !hop_.Proxy() || !held_.Holding()) return false;
  TRouteSelection& routes = *context_->routes;
  // A "200" may be a block page: one whose body this proxy gave for another URL (and no
  // other proxy did) is taken for one, and any from a proxy that did so lately is checked.
  // The answer that is itself the second opinion on such a body is judged with it.
  const std::optional<TBodyPrint> body = status_code == 200 ? HeldBodyPrint() : std::nullopt;
  const bool same_body =
      body && !pending_blame_.SuspectedBody() && routes.NoteProxyBody(hop_.Host(), hop_.Port(), RequestUrl(), *body);
  const bool suspected =
      same_body || (status_code >= 200 && status_code < 300 && routes.ProxySuspected(hop_.Host(), hop_.Port()));
  // Neither kind teaches a speed: a block page comes fast, and speed learned from it would
  // send more requests its way.
  if (suspected) hop_.Silence();
  if (!MayAskSecondOpinion(retry_, RetryMoment(), true, status_code, suspected) ||
      !PickSecondOpinion(TProxyUse::kPlain)) {
    // With no other proxy this answer is the one the browser gets.
    if (same_body) routes.NoteProxyFailure(hop_.Host(), hop_.Port(), THopFailure::kBlockPage);
    return false;
  }
  const std::string failed = hop_.Key();
  const std::string status = std::to_string(retry_.delivered->status);
  P2Log("P2 proxy " + failed + " answered " + status +
        (same_body   ? " with another URL's body"
         : suspected ? " (suspected of block pages)"
                     : "") +
        ": asking another proxy");
  // Kept whole: if the other proxy brings no answer at all, the browser gets this one.
  first_opinion_ = held_.TakeBytes();
  first_opinion_route_ = "proxy " + failed;
  // Nobody's fault yet: the other proxy's answer tells whose word this was.
  if (same_body)
    pending_blame_.HoldSuspectedBody(hop_.Host(), hop_.Port(), RequestUrl(), *body);
  else if (!suspected)
    pending_blame_.Hold(hop_.Host(), hop_.Port(), retry_.delivered->status, false, HopFigures());
  hop_.Silence();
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

std::optional<TBodyPrint> TNew::HeldBodyPrint() const {
  const std::string_view held = held_.Bytes();
  const size_t head = HeadLength(held);
  if (head == 0 || head >= held.size()) return std::nullopt;  // no body: nothing to compare
  return TBodyPrint::Of(held.substr(head));
}

std::string TNew::RequestUrl() const {
  return FirstLineOf(RequestBuffer.empty() ? SendBuf : RequestBuffer);
}

bool TNew::PickSecondOpinion(TProxyUse use) {
  // Chosen now, without a question and without a word to the surf mode.
  THopSet avoid = avoid_;
  avoid.push_back(hop_.Key());
  std::string host, port;
  if (!context_->routes || !context_->routes->ChooseOnwardProxy(host, port, use, avoid) ||
      std::find(avoid.begin(), avoid.end(), host + ":" + port) != avoid.end())
    return false;
  retry_.second_opinion = true;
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
