// The upstream answer as the session reads it: its heads (interim ones passed on, the
// answer's own one filtered and judged), where its body ends, a body that moves in the
// kernel, and the end of a request whose answer is whole.
#include <algorithm>

#include "engine/cookie_filter.h"
#include "engine/request_head.h"
#include "engine/session_front.h"
#include "http/http_head.h"
#include "net/socket_errors.h"

namespace mk {

void TNew::FinishRequestIfWhole() {
  // A kept node link ends its request too: the link goes to the pool, and a browser that
  // did not ask to keep its connection then has it ended (the node will not close).
  if ((keep_alive_ || (kept_upstream_.Kept() && Framer.Complete())) && answer_end_.Ended() && ResponseHeadDone &&
      !resuming_ && !held_.Holding() && !RequestDone() && !Answering() && !Closing && !UpstreamFailed && !RetryPending)
    FinishRequest();
}

bool TNew::BodyMayMoveInKernel(int64_t& limit) const {
  if (!DirectRoute || Chained || hop_.Proxy() || tunnel_ || request_kind_ != RequestKind::kPlain) return false;
  if (!ResponseHeadDone || resuming_ || held_.Holding() || answer_end_.Ended() || answer_end_.Unjudged() ||
      RequestDone())
    return false;
  if (Answering() || Closing || UpstreamFailed || RetryPending || skip_body_bytes_ > 0) return false;
  if (ScrambleBrowserSide || ScrambleUpstreamSide || P1->TlsActive() || P2->TlsActive()) return false;
  if (answer_end_.EndsAtClose()) {
    limit = -1;
    return hop_.body_bytes >= kMinSpliceBytes;
  }
  if (!answer_end_.Framed()) return false;
  const uint64_t left = answer_end_.LengthLeft();  // 0 for a chunked body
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
    EnterPhase(TSessionPhase::kMovingInKernel);
    if (LogsP2())
      P2Log("P2 body moves in the kernel (" +
            (left < 0 ? std::string("up to the close") : std::to_string(left) + " bytes") + ")");
  });
}

void TNew::SplicedBytes(int64_t taken, int64_t handed) {
  THttpProxy::SplicedBytes(taken, handed);
  UpstreamAnswered = true;
  BytesFromUpstream += taken;
  hop_.body_bytes += taken;
  answer_end_.MovedInKernel(static_cast<uint64_t>(taken));
}

void TNew::SpliceEnded(int error, bool at_end) {
  if (LogsP2())
    P2Log("P2 body move ended : " + (error != 0 ? WSocketErrorDesc(error)
                                     : at_end   ? std::string("upstream closed")
                                                : std::string("complete")));
  // A failed side is closed with its error, and its close reports it; the upstream's end, P2's close.
  if (error != 0 || at_end) return;
  EnterPhase(TSessionPhase::kAnswering);
  answer_end_.Recount();
  AfterAnswerBytes();
  FinishRequestIfWhole();
}

void TNew::ResponseHeadArrived(const char* data, size_t len) {
  if (ResponseHeadDone && !resuming_) {
    const size_t belongs = AnswerBodyBytes(data, len);
    // Whatever a hop sends past the end of its answer must not reach the browser's next
    // request on a kept-alive connection, nor stay in a link that carries the next one.
    if (keep_alive_ || kept_upstream_.Kept()) {
      if (belongs < len) kept_upstream_.Spoil();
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
      if (hop_.Proxy() && !resuming_ && MayRetry()) {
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
      answer_end_.NoHead();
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
  answer_end_.Start(head, retry_.method);
  const size_t belongs = AnswerBodyBytes(rest.data(), rest.size());
  // A web server or proxy that says it closes after this answer keeps nothing for the
  // next request. (A node passes its destination's answer on as it came, whatever that
  // says of the destination's connection: the link is the node's own.)
  if (belongs < rest.size() || (!Chained && !AnswerKeepsConnection(head))) kept_upstream_.Spoil();
  if (keep_alive_ || kept_upstream_.Kept()) rest.resize(belongs);
  if (resuming_) {
    // A retry after part of the answer reached the browser: only the very same document
    // may continue it, and only with the body bytes the browser does not have yet.
    if (!retry_.delivered || !retry_.delivered->SameDocument(head)) {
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
  if (keep_alive_ || kept_upstream_.Kept()) rest.resize(belongs);
  ResponseFilter.KeepAlive(keep_alive_);
  std::string out = ResponseFilter.Take(filtered.data(), filtered.size());
  if (!retry_.delivered && !DirectRoute)  // what a retry would have to match; heads still held reach the browser first
    retry_.delivered = TDeliveredAnswer::Of(filtered, BytesToBrowser + static_cast<int64_t>(held_.Size() + out.size()));
  out += ResponseFilter.Take(rest.data(), rest.size());
  if (!out.empty()) SendToP1(out.data(), static_cast<int>(out.size()));
}

size_t TNew::AnswerBodyBytes(const char* data, size_t len) {
  hop_.body_bytes += static_cast<int64_t>(len);
  return answer_end_.Take(data, len);
}

bool TNew::KeepsConnection() const {
  // The answer must end where its framing says, the request must have arrived whole (a
  // body still coming would be read as the next request), and the browser must still be
  // there to send one.
  return wants_keep_alive_ && request_kind_ == RequestKind::kPlain && !tunnel_ && answer_end_.EndsByFraming() &&
         Framer.Complete() && !pipelined_.refused && !P1->PeerShutdown() && !Answering() && !Closing;
}

bool TNew::AnswerCutShort() const {
  if (tunnel_) return false;  // the node end passes the answer on as it came
  // A tunnel's hop may close once the tunnel is up; before, its answer is missing.
  if (request_kind_ == RequestKind::kConnect) return !tunnel_up_;
  if (!ResponseHeadDone || resuming_) return true;  // the answer's head has not come
  return answer_end_.ShortAtClose();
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

}  // namespace mk
