#pragma once

#include <mutex>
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

  std::shared_ptr<const T> Get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void Set(T value) {
    auto fresh = std::make_shared<const T>(std::move(value));
    std::lock_guard lock(mutex_);
    value_.swap(fresh);
    // The old value goes when `fresh` does, outside the lock, or with its last reader.
  }

 private:
  // A lock held for a pointer copy: the library's atomic shared_ptr releases its internal
  // lock with relaxed ordering, which the memory model (and ThreadSanitizer) counts as a
  // race between a reader and a replacement.
  mutable std::mutex mutex_;
  std::shared_ptr<const T> value_;
};

}  // namespace mk
