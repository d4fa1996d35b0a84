#include "engine/own_connections.h"

#include <sys/socket.h>

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace mk {
namespace {

uint64_t KeyOf(const sockaddr_in& end) {
  return (static_cast<uint64_t>(end.sin_addr.s_addr) << 16) | end.sin_port;
}

struct Registry {
  std::mutex mutex;
  // A count, not a flag: a local end is unique while its connection lives, but a session
  // that forgets late must not erase a newer connection's entry.
  std::unordered_map<uint64_t, int> ends;
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace

void RegisterOwnConnection(const sockaddr_in& local_end) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  ++r.ends[KeyOf(local_end)];
}

void ForgetOwnConnection(const sockaddr_in& local_end) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  auto it = r.ends.find(KeyOf(local_end));
  if (it != r.ends.end() && --it->second <= 0) r.ends.erase(it);
}

bool IsOwnConnection(const sockaddr_in& peer) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  return r.ends.contains(KeyOf(peer));
}

bool LocalEndOf(int fd, sockaddr_in& local_end) {
  if (fd < 0) return false;
  socklen_t len = sizeof local_end;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local_end), &len) != 0) return false;
  return local_end.sin_family == AF_INET && local_end.sin_port != 0;
}

}  // namespace mk
