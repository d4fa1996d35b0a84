#include "engine/own_connections.h"

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

namespace mk {
namespace {

uint64_t KeyOf(const sockaddr_in& end) {
  return (static_cast<uint64_t>(end.sin_addr.s_addr) << 16) | end.sin_port;
}

using Pair = std::pair<uint64_t, uint64_t>;  // local end, remote end

struct Registry {
  std::mutex mutex;
  // A count, not a flag: a session that forgets late must not erase a newer connection's
  // entry for the same two ends.
  std::map<Pair, int> connections;
  std::atomic<int> live{0};  // entries in all, read without the lock
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace

void RegisterOwnConnection(const sockaddr_in& local_end, const sockaddr_in& remote_end) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  ++r.connections[{KeyOf(local_end), KeyOf(remote_end)}];
  ++r.live;
}

void ForgetOwnConnection(const sockaddr_in& local_end, const sockaddr_in& remote_end) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  auto it = r.connections.find({KeyOf(local_end), KeyOf(remote_end)});
  if (it == r.connections.end()) return;
  --r.live;
  if (--it->second <= 0) r.connections.erase(it);
}

bool IsOwnConnection(const sockaddr_in& peer, const sockaddr_in& local) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  return r.connections.contains({KeyOf(peer), KeyOf(local)});
}

bool AnyOwnConnection() { return TheRegistry().live.load(std::memory_order_relaxed) > 0; }

// An end as IPv4: a dual-stack listener's accepted connections name IPv4 ends in their
// IPv4-mapped IPv6 form, and the registry keys the upstream ends in IPv4.
static bool AsIpv4End(const sockaddr_storage& end, sockaddr_in& out) {
  if (end.ss_family == AF_INET) {
    std::memcpy(&out, &end, sizeof out);
    return true;
  }
  if (end.ss_family != AF_INET6) return false;
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(end);
  if (!IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) return false;
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  out.sin_port = v6.sin6_port;
  std::memcpy(&out.sin_addr, v6.sin6_addr.s6_addr + 12, 4);
  return true;
}

bool EndsOf(int fd, sockaddr_in& local_end, sockaddr_in& remote_end) {
  if (fd < 0) return false;
  sockaddr_storage local{}, remote{};
  socklen_t len = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
  len = sizeof remote;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &len) != 0) return false;
  return AsIpv4End(local, local_end) && AsIpv4End(remote, remote_end) && local_end.sin_port != 0;
}

}  // namespace mk
