/*
 * Holds a first proxy's doubtful answer and settles it once a second proxy answers the same
 * request. Hold or HoldSuspectedBody records host, port, status and timings. Judge then compares
 * the second answer, books the first proxy with the route selection as a good answer or as a
 * failure, and returns a log line. Delivered instead settles it as a good answer when the first
 * answer goes to the browser. A nonzero status_ is what marks something as held, and both Judge
 * and Delivered reset it.
 */
#include "engine/refusal_blame.h"

#include "common/tunnel_refusals.h"
#include "engine/route_selection.h"

namespace mk {

bool IsGatewayErrorStatus(int status) {
  return status == 500 || status == 502 || status == 503 || status == 504;
}

bool OpinionsAgree(int first, int second) {
  return first == second || (IsGatewayErrorStatus(first) && IsGatewayErrorStatus(second));
}

void TPendingBlame::Hold(const std::string& host, const std::string& port, int status, bool tunnel,
                         const THopAnswerFigures& figures, const std::string& tunnel_to) {
  host_ = host;
  port_ = port;
  status_ = status;
  tunnel_ = tunnel;
  tunnel_to_ = tunnel_to;
  figures_ = figures;
  url_.clear();
  body_.reset();
}

void TPendingBlame::HoldSuspectedBody(const std::string& host, const std::string& port, const std::string& url,
                                      const TBodyPrint& body) {
  // Status 200 makes Held() true. Hold clears url_ and body_, so they are set only after it.
  Hold(host, port, 200, false, THopAnswerFigures{});
  url_ = url;
  body_ = body;
}

std::string TPendingBlame::Judge(int status, TRouteSelection* routes, const std::optional<TBodyPrint>& body) {
  if (!Held()) return {};
  const std::string first = "P2 proxy " + host_ + ":" + port_ + " answered " + std::to_string(status_);
  bool agrees = false;
  if (body_) {
    agrees = status == 200 && body == body_;
    std::string line;
    if (agrees) {
      // The site's own bytes: the first proxy is cleared, and both answers witness them.
      if (routes) routes->ProxyBodyConfirmed(host_, port_, url_, *body_);
      line = first + ", another proxy the same body: the site's own";
    } else {
      if (routes) routes->NoteProxyFailure(host_, port_, THopFailure::kBlockPage);
      line =
          first + " with another URL's body, another proxy " + std::to_string(status) + " with its own: a block page";
    }
    status_ = 0;
    body_.reset();
    return line;
  }
  if (tunnel_) {
    const bool opened = status >= 200 && status < 300;
    // A second proxy that refuses the tunnel with, say, 403 tells neither way: returning here
    // leaves status_ set, so the blame stays held for the next answer.
    if (!opened && !IsGatewayErrorStatus(status)) return {};
    // Both answers are gateway errors, so the destination is unreachable; a 2xx from the second
    // proxy means the first proxy alone refused.
    agrees = !opened;
  } else {
    agrees = OpinionsAgree(status_, status);
  }
  std::string line;
  if (agrees) {
    BookAnswer(routes);
    line = first + ", another proxy " + std::to_string(status) + ": the destination's word";
  } else {
    if (tunnel_) TunnelRefusals().Add(host_, port_, tunnel_to_);
    if (routes) routes->NoteProxyFailure(host_, port_, tunnel_ ? THopFailure::kRefusesTunnel : THopFailure::kBlockPage);
    line = first + ", another proxy " + std::to_string(status) + ": the first proxy's own refusal";
  }
  status_ = 0;
  return line;
}

void TPendingBlame::Delivered(TRouteSelection* routes) {
  if (Held() && !body_) BookAnswer(routes);
  status_ = 0;
  body_.reset();
}

void TPendingBlame::BookAnswer(TRouteSelection* routes) {
  if (routes) routes->NoteProxyAnswer(host_, port_, figures_.first_byte_ms, figures_.body_bytes, figures_.body_ms);
}

}  // namespace mk
