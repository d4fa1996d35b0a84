/*
 * Keeps the listener's sessions as unowned pointers in the order they were added, all under one
 * mutex. Stranger sessions are also mapped to their key, and each key's stranger count is kept
 * beside that map. AddStranger fills all three, Remove takes a session out of all three, and Clear
 * hands every session to its callback before emptying them.
 */
#include "engine/session_list.h"

#include <algorithm>

namespace mk {

void TSessionList::Add(TProxyClient* client) {
  std::lock_guard lock(mutex_);
  clients_.push_back(client);
}

void TSessionList::AddStranger(TProxyClient* client, const TIpAddress& key) {
  std::lock_guard lock(mutex_);
  clients_.push_back(client);
  strangers_[client] = key;
  ++per_stranger_[key];
}

bool TSessionList::Remove(TProxyClient* client) {
  std::lock_guard lock(mutex_);
  auto it = std::find(clients_.begin(), clients_.end(), client);
  if (it == clients_.end()) return false;
  clients_.erase(it);  // in the order of acceptance still: the overview lists them so
  auto stranger = strangers_.find(client);
  if (stranger != strangers_.end()) {
    auto count = per_stranger_.find(stranger->second);
    // A key's entry is erased once its count falls to zero, so StrangerHasRoom then finds no
    // entry: with two strangers on one key, the first removal leaves 1 and the second erases it.
    if (count != per_stranger_.end() && --count->second <= 0) per_stranger_.erase(count);
    strangers_.erase(stranger);
  }
  return true;
}

void TSessionList::ForEach(const std::function<void(TProxyClient*)>& fn) const {
  std::lock_guard lock(mutex_);
  for (TProxyClient* client : clients_) fn(client);
}

void TSessionList::Clear(const std::function<void(TProxyClient*)>& fn) {
  std::lock_guard lock(mutex_);
  for (TProxyClient* client : clients_) fn(client);
  clients_.clear();
  strangers_.clear();
  per_stranger_.clear();
}

int TSessionList::Count() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(clients_.size());
}

int TSessionList::StrangerCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(strangers_.size());
}

bool TSessionList::StrangerHasRoom(const TIpAddress& key, int share, int per_stranger) const {
  std::lock_guard lock(mutex_);
  // The total comes first: a share of 0 leaves no room for any stranger, whatever the key's count.
  if (static_cast<int>(strangers_.size()) >= share) return false;
  auto it = per_stranger_.find(key);
  return it == per_stranger_.end() || it->second < per_stranger;
}

}  // namespace mk
