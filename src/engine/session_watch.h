#pragma once

// When a session is routed again and when its upstream has been silent too long: the one
// place that decides it. The app thread's fast timer asks once a tick; the listener's own
// watch (proxy_server) keeps the browser's side, the head and the keep-alive wait.

#include <cstdint>
#include <string>
#include <vector>

namespace mk {

class TProxyClient;
class TProxyServer;

// One session as the watch sees it in one tick.
struct TSessionSample {
  int client_number = 0;
  int64_t last_activity = -1;  // tick of the last upstream send or receipt; -1: browser gone
  bool upstream_answered = false;
  bool counted = false;
  bool retry_pending = false;
};

// What the watch does about one session.
struct TSessionVerdict {
  int64_t idle_ms = -1;  // -1: not idle-timed this tick
  bool overview_line = false;
  bool retry = false;
  bool idle_close = false;
};

// Whole seconds of `ms`, halves to the even second (24500 -> 24, 25500 -> 26).
int64_t RoundHalfEvenSeconds(int64_t ms);
// The decision for one session at `now`, with the two idle limits in seconds.
TSessionVerdict JudgeSession(const TSessionSample& session, int64_t now, int anyrec_true, int anyrec_false);

// Whether `client` is a session front that is counted (routed): what "Running
// Connections" counts and whose lines the log views show. Any thread.
bool IsCountedSession(const TProxyClient* client);

// The listener's session fronts, judged on the app thread. Holds nothing but the
// listener, which may be null (then there are no sessions) and must outlive it.
class TSessionWatch {
 public:
  explicit TSessionWatch(const TProxyServer* listener) : listener_(listener) {}

  // Judges every session at `now` with the idle limits of the settings, posts each retry
  // and idle close to that session's own loop, and returns the overview, "[n] <ms>
  // ms idle, answered" (or "no answer yet"), one line per counted session.
  std::vector<std::string> Tick(int64_t now) const;
  // Sessions now counted.
  int CountedSessions() const;
  // Where the sessions' requests stand: "answering 2, idle 1" (phases in the order of a
  // request's life), "none" without sessions.
  std::string PhaseCounts() const;
  // Sessions whose connection opened with a SOCKS handshake.
  int SocksSessions() const;

 private:
  const TProxyServer* listener_;
};

}  // namespace mk
