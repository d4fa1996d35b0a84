#pragma once

#include <cstdint>
#include <functional>

#include "net/reactor.h"

namespace mk {

// A wait of a session that a stalled peer could make last for ever, with its deadline: one
// timer on the session's own loop, set when the wait starts and put away when it ends, so
// nothing is paid per byte. When the time is up, a wait whose progress (a count the owner
// names, such as the bytes still queued for the peer) has moved gets the same time again;
// one that has not moved is over, and `passed` ends it.
class TSessionDeadline {
 public:
  TSessionDeadline() = default;
  ~TSessionDeadline() { Disarm(); }
  TSessionDeadline(const TSessionDeadline&) = delete;
  TSessionDeadline& operator=(const TSessionDeadline&) = delete;

  // Starts (or starts again) the wait on the calling thread's loop.
  void Arm(int ms, std::function<int64_t()> progress, std::function<void()> passed);
  void Disarm();
  bool Armed() const { return timer_ != 0; }

 private:
  void Check();

  Reactor* reactor_ = nullptr;
  Reactor::TimerId timer_ = 0;
  int ms_ = 0;
  int64_t seen_ = 0;
  std::function<int64_t()> progress_;
  std::function<void()> passed_;
};

}  // namespace mk
