/*
 * Records one upstream attempt and reports a public proxy's outcome to route selection at most
 * once. Start resets the figures and the told_ flag; Failed and Answered both set told_, so
 * whichever comes first is the only report. Figures turns the hop's ticks into the timing that
 * Answered passes on.
 */
#include "engine/upstream_hop.h"

#include <algorithm>

#include "engine/route_selection.h"

namespace mk {

// Cancels first, so a timer set for the previous attempt cannot fire on this one.
void TUpstreamHop::Start(const std::string& host, const std::string& port, bool proxy, int64_t now) {
  CancelDeadline();
  host_ = host;
  port_ = port;
  proxy_ = proxy;
  told_ = false;
  connected = false;
  request_left_at = -1;
  first_byte_at = -1;
  body_bytes = 0;
  failure.clear();
  started_at_ = now;
}

bool TUpstreamHop::Failed(THopFailure why, TRouteSelection* routes, const std::string& destination) {
  if (!proxy_ || told_) return false;
  told_ = true;
  if (routes != nullptr) routes->NoteProxyFailure(host_, port_, Judged(why), destination);
  return true;
}

THopFailure TUpstreamHop::Judged(THopFailure why) const {
  // A reset after the answer began cuts an answer the proxy was bringing from the
  // destination: it had reached it, which a reset before any answer does not show.
  return why == THopFailure::kReset && first_byte_at >= 0 ? THopFailure::kCutShort : why;
}

bool TUpstreamHop::Answered(const THopAnswerFigures& figures, TRouteSelection* routes) {
  if (!proxy_ || told_ || first_byte_at < 0) return false;
  told_ = true;
  if (routes != nullptr)
    routes->NoteProxyAnswer(host_, port_, figures.first_byte_ms, figures.body_bytes, figures.body_ms);
  return true;
}

// With a body: request_left_at 1200, first byte 1500, now 2000 gives first_byte_ms 300 and body_ms
// 500; without one, started_at_ 1000 gives 500.
THopAnswerFigures TUpstreamHop::Figures(bool request_has_body, int64_t now) const {
  const int64_t asked_at = request_has_body && request_left_at >= 0 ? request_left_at : started_at_;
  THopAnswerFigures figures;
  figures.first_byte_ms = std::max<int64_t>(0, first_byte_at - asked_at);
  figures.body_bytes = body_bytes;
  figures.body_ms = std::max<int64_t>(0, now - first_byte_at);
  return figures;
}

// A deadline_ of 0 means no timer is pending.
void TUpstreamHop::CancelDeadline() {
  if (deadline_ == 0) return;
  Reactor::ForThisThread().CancelTimer(deadline_);
  deadline_ = 0;
}

}  // namespace mk
