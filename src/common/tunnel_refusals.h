#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/snapshot.h"

namespace mk {

// The public proxies known to refuse CONNECT, as "addr:port" (the row's address and port
// exactly as written) when they refuse every tunnel, or "addr:port>to" when they refused a
// tunnel to port `to`: many proxies open tunnels only to some ports (443 as a rule), and
// their refusal of one port says nothing of another. Session threads ask it for every tunnel they route, so it is
// published whole and read without a lock; changes come from the checker's probes on the
// app thread and from any session that saw a proxy refuse, so each replace happens under a
// mutex (two changes at once must not lose one of them).
class TTunnelRefusals {
 public:
  using Set = std::set<std::string>;

  // `to`: a tunnel's destination port; empty for every tunnel.
  static std::string Key(const std::string& addr, const std::string& port, const std::string& to = {}) {
    return to.empty() ? addr + ":" + port : addr + ":" + port + ">" + to;
  }

  // Each returns true when the set changed. Add with `to` empty: the proxy refuses every
  // tunnel. Clear: a tunnel opened, to `to` when given, so neither its refusal of every
  // tunnel nor of that port holds any more (refusals of other ports stay).
  bool Add(const std::string& addr, const std::string& port, const std::string& to = {});
  bool Clear(const std::string& addr, const std::string& port, const std::string& to = {});
  void ClearAll();

  // Whether the proxy refuses a tunnel to port `to` (empty: a tunnel to a port not known).
  bool Refuses(const std::string& addr, const std::string& port, const std::string& to = {}) const;
  static bool Refuses(const Set& set, const std::string& addr, const std::string& port, const std::string& to);
  // One consistent view, for a caller that asks about many proxies.
  std::shared_ptr<const Set> Snapshot() const { return published_.Get(); }

 private:
  std::mutex change_mutex_;
  Published<Set> published_;
};

// The agent's one set, shared by the checker and every session.
TTunnelRefusals& TunnelRefusals();

}  // namespace mk
