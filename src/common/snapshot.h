#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace mk {

// A value read by many threads and replaced whole by one: a reader takes one snapshot and
// keeps using it, so it never sees a half-changed value.
//
// The value lives in a shared state. A reader that may outlive the owner (a session thread
// still routing when the agent is gone) keeps a handle of its own from Share(): reads
// through it stay valid however long it lives, and see the owner's later Sets.
template <typename T>
class Published {
 public:
  Published() : state_(std::make_shared<State>(std::make_shared<const T>())) {}
  explicit Published(T initial) : state_(std::make_shared<State>(std::make_shared<const T>(std::move(initial)))) {}
  // Copies would silently share or silently not: a second handle is asked for by name.
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  // Another handle to the same value, which keeps it alive on its own.
  Published Share() const { return Published(state_); }

  std::shared_ptr<const T> Get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  void Set(T value) {
    auto fresh = std::make_shared<const T>(std::move(value));
    std::lock_guard lock(state_->mutex);
    state_->value.swap(fresh);
    // The old value goes when `fresh` does, outside the lock, or with its last reader.
  }

 private:
  struct State {
    explicit State(std::shared_ptr<const T> v) : value(std::move(v)) {}
    // A lock held for a pointer copy: the library's atomic shared_ptr releases its internal
    // lock with relaxed ordering, which the memory model (and ThreadSanitizer) counts as a
    // race between a reader and a replacement.
    std::mutex mutex;
    std::shared_ptr<const T> value;
  };
  explicit Published(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace mk
