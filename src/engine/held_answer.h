#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "net/reactor.h"

namespace mk {

// An answer through a public proxy held back from the browser while the request may still
// take another route unseen: a cut inside the held window goes to another route and the
// browser never sees it. It is bounded by the owner (in bytes, and in time by the timer it
// arms here); once released, what was held goes to the browser and the rest follows as it
// comes.
class THeldAnswer {
 public:
  // Whether this hop's answer is held is settled once, with its first bytes.
  bool Decided() const { return decided_; }
  void Decide(bool hold) {
    decided_ = true;
    holding_ = hold;
  }
  // A new hop: nothing held, nothing decided.
  void Reset() {
    Stop();
    std::string().swap(bytes_);
    decided_ = false;
  }

  bool Holding() const { return holding_; }
  void Append(const char* data, size_t len) { bytes_.append(data, len); }
  size_t Size() const { return bytes_.size(); }
  std::string_view Bytes() const { return bytes_; }

  // The hold ends: what was held, for the browser.
  std::string Release() {
    Stop();
    std::string out;
    out.swap(bytes_);
    return out;
  }
  // The hold ends and what was held is forgotten: how many bytes that was.
  size_t Drop() {
    Stop();
    const size_t dropped = bytes_.size();
    std::string().swap(bytes_);
    return dropped;
  }
  // The bytes held so far, taken whole (a refusal kept for the browser should no other
  // proxy answer), while the hold goes on for nothing.
  std::string TakeBytes() {
    std::string out;
    out.swap(bytes_);
    return out;
  }

  // The timer of the session's loop that bounds the hold in time; put away when it ends.
  void SetTimer(Reactor::TimerId timer) { timer_ = timer; }
  void TimerFired() { timer_ = 0; }

 private:
  void Stop() {
    holding_ = false;
    if (timer_ != 0) Reactor::ForThisThread().CancelTimer(timer_);
    timer_ = 0;
  }

  bool decided_ = false;
  bool holding_ = false;
  std::string bytes_;
  Reactor::TimerId timer_ = 0;
};

}  // namespace mk
