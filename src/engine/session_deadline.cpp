#include "engine/session_deadline.h"

#include <utility>

namespace mk {

void TSessionDeadline::Arm(int ms, std::function<int64_t()> progress, std::function<void()> passed) {
  Disarm();
  reactor_ = &Reactor::ForThisThread();
  ms_ = ms;
  progress_ = std::move(progress);
  passed_ = std::move(passed);
  seen_ = progress_();
  timer_ = reactor_->RunAfter(ms_, [this] { Check(); });
}

void TSessionDeadline::Disarm() {
  if (timer_ != 0) reactor_->CancelTimer(timer_);
  timer_ = 0;
}

void TSessionDeadline::Check() {
  timer_ = 0;
  const int64_t now = progress_();
  if (now != seen_) {
    seen_ = now;
    timer_ = reactor_->RunAfter(ms_, [this] { Check(); });
    return;
  }
  // Handed over first: `passed` may end the owner, and this object with it.
  auto passed = std::move(passed_);
  passed();
}

}  // namespace mk
