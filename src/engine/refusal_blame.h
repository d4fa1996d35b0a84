#pragma once

// Whom a public proxy's error answer blames. A proxy answers with an error status of its
// own (its block page; a gateway error when it cannot reach the destination) or passes the
// destination's own error on, and one answer cannot tell which. Another proxy's answer to
// the same request can: the same word from a second proxy is the destination's and costs
// neither proxy anything, and an answer that differs shows the first proxy's own refusal.

#include <cstdint>
#include <optional>
#include <string>

#include "engine/same_body_watch.h"

namespace mk {

class TRouteSelection;

// 500, 502, 503, 504: the proxy did not get the destination's answer. Proxies say "no such
// host" and "unreachable" with these, each its own way.
bool IsGatewayErrorStatus(int status);
// Two proxies' statuses for one request say the same: equal, or both gateway errors.
bool OpinionsAgree(int first, int second);

// How a hop through a public proxy answered, as route selection books a whole answer.
struct THopAnswerFigures {
  int64_t first_byte_ms = 0;
  int64_t body_bytes = 0;
  int64_t body_ms = 0;
};

// The first proxy's error answer to one request, its blame held until another proxy has
// answered the same request.
class TPendingBlame {
 public:
  // The hop through host:port answered `status`; for a tunnel (to port `tunnel_to`), it
  // would not open it so.
  void Hold(const std::string& host, const std::string& port, int status, bool tunnel, const THopAnswerFigures& figures,
            const std::string& tunnel_to = {});
  // The hop answered "200" with a body it gave for another URL too (a block page, perhaps):
  // the other proxy's body for the same request tells.
  void HoldSuspectedBody(const std::string& host, const std::string& port, const std::string& url,
                         const TBodyPrint& body);
  bool Held() const { return status_ != 0; }
  // The body held under suspicion, if any.
  const std::optional<TBodyPrint>& SuspectedBody() const { return body_; }
  // Another proxy answered the same request with `status` (a tunnel: 2xx opened it). The
  // first proxy is booked: agreeing, as a whole answer of its own; differing, as the
  // failure it was (a block page; a tunnel it refuses). A status that tells neither (a
  // tunnel refused otherwise than with a gateway error) keeps it held. Returns a line for
  // the session's log, empty when nothing was decided.
  // For a suspected body: the other proxy's "200" with the same body clears the first (the
  // site's bytes at two URLs); another body, or another status, shows its block page.
  std::string Judge(int status, TRouteSelection* routes, const std::optional<TBodyPrint>& body = std::nullopt);
  // The browser gets the first proxy's answer after all: no other proxy said otherwise,
  // and it counts as the answer it was (a suspected body teaches nothing either way).
  void Delivered(TRouteSelection* routes);

 private:
  void BookAnswer(TRouteSelection* routes);

  std::string host_;
  std::string port_;
  int status_ = 0;
  bool tunnel_ = false;
  std::string tunnel_to_;
  THopAnswerFigures figures_;
  std::string url_;
  std::optional<TBodyPrint> body_;
};

}  // namespace mk
