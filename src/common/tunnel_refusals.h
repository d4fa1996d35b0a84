#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/snapshot.h"

namespace mk {

// The public proxies known to refuse CONNECT, as "addr:port" (the row's address and port
// exactly as written). Session threads ask it for every tunnel they route, so it is
// published whole and read without a lock; changes come from the checker's probes on the
// app thread and from any session that saw a proxy refuse, so each replace happens under a
// mutex (two changes at once must not lose one of them).
class TTunnelRefusals {
 public:
  using Set = std::set<std::string>;

  static std::string Key(const std::string& addr, const std::string& port) { return addr + ":" + port; }

  // Each returns true when the set changed.
  bool Add(const std::string& addr, const std::string& port);
  bool Clear(const std::string& addr, const std::string& port);
  void ClearAll();

  bool Refuses(const std::string& addr, const std::string& port) const;
  // One consistent view, for a caller that asks about many proxies.
  std::shared_ptr<const Set> Snapshot() const { return published_.Get(); }

 private:
  std::mutex change_mutex_;
  Published<Set> published_;
};

// The agent's one set, shared by the checker and every session.
TTunnelRefusals& TunnelRefusals();

}  // namespace mk
