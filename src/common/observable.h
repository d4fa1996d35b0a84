#pragma once

#include <functional>
#include <map>
#include <utility>

namespace mk {

// A model on the app thread that tells its views when it changed; each view then re-reads
// what it shows. Observers run on the thread that changed the model.
class TObservable {
 public:
  using Observer = std::function<void()>;

  // Returns a token for Unsubscribe.
  int Subscribe(Observer observer) {
    observers_.emplace(++last_token_, std::move(observer));
    return last_token_;
  }
  void Unsubscribe(int token) { observers_.erase(token); }

 protected:
  ~TObservable() = default;
  void NotifyChanged() {
    // A copy: an observer may subscribe or unsubscribe while being told.
    auto observers = observers_;
    for (auto& [token, observer] : observers)
      if (observers_.count(token)) observer();
  }

 private:
  std::map<int, Observer> observers_;
  int last_token_ = 0;
};

}  // namespace mk
