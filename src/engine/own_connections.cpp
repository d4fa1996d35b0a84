#include "engine/own_connections.h"

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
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

bool EndsOf(int fd, sockaddr_in& local_end, sockaddr_in& remote_end) {
  if (fd < 0) return false;
  socklen_t len = sizeof local_end;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local_end), &len) != 0) return false;
  len = sizeof remote_end;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&remote_end), &len) != 0) return false;
  return local_end.sin_family == AF_INET && remote_end.sin_family == AF_INET && local_end.sin_port != 0;
}

}  // namespace mk
