#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace mk {

// Lets threads that may outlive an owner (released sessions) call into what the owner
// keeps: a call passes only while the gate is open, and Close() waits for a call under
// way, so once it returns nothing behind the gate is touched again. Callers hold the gate
// by shared_ptr, so it outlives the owner. What runs behind it must not wait for the
// owner's thread nor call through the same gate.
class TSinkGate {
 public:
  // Runs fn when the gate is open; false when it is closed.
  template <typename Fn>
  bool Pass(Fn&& fn) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    fn();
    return true;
  }
  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }

 private:
  std::mutex mutex_;
  bool closed_ = false;
};

// `sink` behind `gate`. An empty sink stays empty: callers test it to skip building texts.
template <typename... Args>
std::function<void(Args...)> BehindGate(std::shared_ptr<TSinkGate> gate, std::function<void(Args...)> sink) {
  if (!sink) return {};
  return [gate = std::move(gate), sink = std::move(sink)](Args... args) { gate->Pass([&] { sink(args...); }); };
}

}  // namespace mk
