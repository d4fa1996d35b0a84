#pragma once

#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "net/ip_address.h"

namespace mk {

class TProxyClient;

// The listener's sessions, shared with the sessions themselves. A session that ends takes
// itself off the list on its own thread, under the list's lock, and frees itself: it never
// waits for the app thread, which may be busy drawing a window. Whoever reads the sessions
// does it under the same lock, so a session is alive while it is read.
//
// Strangers (peers served only as a node) are counted here too, per StrangerKey, since
// their sessions end on their own threads as well.
class TSessionList {
 public:
  void Add(TProxyClient* client);
  void AddStranger(TProxyClient* client, const TIpAddress& key);
  // False when the client is not listed (the listener went away and cleared the list).
  bool Remove(TProxyClient* client);
  // Calls fn for every listed session, under the lock: fn must be short and must not wait
  // for a session (it may post to one).
  void ForEach(const std::function<void(TProxyClient*)>& fn) const;
  // Takes every session off, handing each to fn under the lock (the listener going away).
  void Clear(const std::function<void(TProxyClient*)>& fn);

  int Count() const;
  int StrangerCount() const;
  // Whether one more stranger counted as `key` stays within `share` strangers in all and
  // `per_stranger` for that key.
  bool StrangerHasRoom(const TIpAddress& key, int share, int per_stranger) const;

 private:
  mutable std::mutex mutex_;
  std::vector<TProxyClient*> clients_;                                // not owned: each session frees itself
  std::unordered_map<TProxyClient*, TIpAddress> strangers_;           // stranger sessions, by StrangerKey
  std::unordered_map<TIpAddress, int, TIpAddressHash> per_stranger_;  // their count per key
};

}  // namespace mk
