#pragma once

#include <cstdint>
#include <string>

#include "engine/proxy_health.h"
#include "engine/refusal_blame.h"
#include "net/reactor.h"

namespace mk {

class TRouteSelection;

// One upstream attempt of a request: where it goes, when it started, when its request left
// and its answer began, and how it ended. A public proxy's outcome is told to route
// selection exactly once: a failure of one kind, or the figures of a whole answer. Each
// retry is a new hop; the one that failed stays behind in the request's list of hops to
// avoid.
class TUpstreamHop {
 public:
  // A new attempt to host:port (a public proxy when `proxy`), started at tick `now`. Any
  // deadline of the one before is put away.
  void Start(const std::string& host, const std::string& port, bool proxy, int64_t now);
  // No hop: the request is between routes.
  void Clear() { Start({}, {}, false, -1); }

  const std::string& Host() const { return host_; }
  const std::string& Port() const { return port_; }
  std::string Key() const { return host_ + ":" + port_; }  // as the request's hops to avoid name it
  bool Proxy() const { return proxy_; }                    // a public proxy: deadlines apply, use teaches

  bool connected = false;
  int64_t request_left_at = -1;  // tick: the request was all with the kernel
  int64_t first_byte_at = -1;    // tick: the answer's first byte came
  int64_t body_bytes = 0;        // answer bytes after its own head
  std::string failure;           // why the agent gave it up, when it did

  // Nothing more is told of this hop (its word is judged elsewhere).
  void Silence() { told_ = true; }
  // The hop failed this way, on its way to `destination` (the host the request names). True
  // when route selection was told (the first word on a public proxy's hop), so the owner
  // can log it.
  bool Failed(THopFailure why, TRouteSelection* routes, const std::string& destination = {});
  // What a failure of this kind is told as, given how far the hop got.
  THopFailure Judged(THopFailure why) const;
  // The hop brought a whole answer. True when route selection was told its figures.
  bool Answered(const THopAnswerFigures& figures, TRouteSelection* routes);
  // How fast it answered: from the request (from the end of an upload, which is the
  // browser's time, not the proxy's) to the first byte, and the body after it.
  THopAnswerFigures Figures(bool request_has_body, int64_t now) const;

  // The hop's one deadline (connect, or first byte): a timer of the session's loop.
  void SetDeadline(Reactor::TimerId timer) {
    CancelDeadline();
    deadline_ = timer;
  }
  void DeadlineFired() { deadline_ = 0; }
  void CancelDeadline();

 private:
  std::string host_;
  std::string port_;
  bool proxy_ = false;
  int64_t started_at_ = -1;  // tick
  bool told_ = false;
  Reactor::TimerId deadline_ = 0;
};

}  // namespace mk
