#pragma once

#include <atomic>
#include <memory>
#include <utility>

namespace mk {

// A value read by many threads and replaced whole by one: a reader takes one snapshot and
// keeps using it, so it never sees a half-changed value.
template <typename T>
class Published {
 public:
  Published() : value_(std::make_shared<const T>()) {}
  explicit Published(T initial) : value_(std::make_shared<const T>(std::move(initial))) {}

  std::shared_ptr<const T> Get() const { return value_.load(std::memory_order_acquire); }
  void Set(T value) { value_.store(std::make_shared<const T>(std::move(value)), std::memory_order_release); }

 private:
  std::atomic<std::shared_ptr<const T>> value_;
};

}  // namespace mk
