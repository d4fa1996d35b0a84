#pragma once

#include <array>
#include <cstddef>
#include <string>

namespace mk {

// The newest lines of a log, at most N, in slots that keep their memory. A relay logs
// dozens of lines for every request while a view shows the last few: writing a line into
// a slot that the oldest line gives up costs no allocation once the ring has gone round.
template <size_t N>
class TLineRing {
 public:
  // A slot longer than this is given back rather than kept: one long line (a request
  // head) must not hold its memory for good.
  static constexpr size_t kKeptCapacity = 1024;

  // An empty slot for the newest line; the oldest line gives way when the ring is full.
  std::string& NextSlot() {
    std::string* slot;
    if (count_ < N) {
      slot = &slots_[(start_ + count_) % N];
      ++count_;
    } else {
      slot = &slots_[start_];
      start_ = (start_ + 1) % N;
    }
    if (slot->capacity() > kKeptCapacity)
      std::string().swap(*slot);
    else
      slot->clear();
    return *slot;
  }

  // Calls fn with each line, oldest first, and empties the ring (the slots keep their memory).
  template <typename Fn>
  void TakeAll(Fn&& fn) {
    for (size_t i = 0; i < count_; ++i) fn(slots_[(start_ + i) % N]);
    count_ = 0;
  }

  size_t Size() const { return count_; }

 private:
  std::array<std::string, N> slots_;
  size_t start_ = 0;
  size_t count_ = 0;
};

}  // namespace mk
