/*
 * Counts this process's upstream connections by the text of both their ends, in one process-wide
 * registry behind a mutex. Register and Forget add and remove one count per connection;
 * IsOwnConnection looks an accepted connection up with its ends swapped, and AnyOwnConnection lets
 * a caller skip the lookup while nothing is registered.
 */
#include "engine/own_connections.h"

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "net/ip_address.h"

namespace mk {
namespace {

// The port as the sockaddr stores it, in network byte order; every key is built the same way, so
// they compare alike.
uint16_t PortOf(const sockaddr_storage& end) {
  if (end.ss_family == AF_INET) return reinterpret_cast<const sockaddr_in&>(end).sin_port;
  if (end.ss_family == AF_INET6) return reinterpret_cast<const sockaddr_in6&>(end).sin6_port;
  return 0;
}

// The address (unmapped) and the port; empty for an end of another family.
std::string KeyOf(const sockaddr_storage& end) {
  auto address = TIpAddress::FromSockaddr(end);
  if (!address) return {};
  return address->Unmapped().HostText() + ":" + std::to_string(PortOf(end));
}

using Pair = std::pair<std::string, std::string>;  // local end, remote end

struct Registry {
  std::mutex mutex;
  // A count, not a flag: a session that forgets late must not erase a newer connection's
  // entry for the same two ends.
  std::map<Pair, int> connections;
  // Counts registrations, not distinct pairs: two connections on the same ends add two.
  std::atomic<int> live{0};  // entries in all, read without the lock
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace

void RegisterOwnConnection(const sockaddr_storage& local_end, const sockaddr_storage& remote_end) {
  Pair key{KeyOf(local_end), KeyOf(remote_end)};
  // An end that is neither IPv4 nor IPv6 gives an empty key and is not registered.
  if (key.first.empty() || key.second.empty()) return;
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  ++r.connections[std::move(key)];
  ++r.live;
}

void ForgetOwnConnection(const sockaddr_storage& local_end, const sockaddr_storage& remote_end) {
  const Pair key{KeyOf(local_end), KeyOf(remote_end)};
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  auto it = r.connections.find(key);
  // An unknown pair changes nothing, so `live` stays equal to the sum of the counts.
  if (it == r.connections.end()) return;
  --r.live;
  if (--it->second <= 0) r.connections.erase(it);
}

bool IsOwnConnection(const sockaddr_storage& peer, const sockaddr_storage& local) {
  // Swapped on purpose: the accepted peer is our upstream's local end, and the acceptor's end is
  // our upstream's remote end.
  const Pair key{KeyOf(peer), KeyOf(local)};
  if (key.first.empty() || key.second.empty()) return false;
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  return r.connections.contains(key);
}

bool AnyOwnConnection() {
  // Read without the lock, so it may lag a moment behind a register or a forget.
  return TheRegistry().live.load(std::memory_order_relaxed) > 0;
}

bool EndsOf(int fd, sockaddr_storage& local_end, sockaddr_storage& remote_end) {
  if (fd < 0) return false;
  local_end = {};
  remote_end = {};
  socklen_t len = sizeof local_end;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local_end), &len) != 0) return false;
  len = sizeof remote_end;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&remote_end), &len) != 0) return false;
  // A local port of 0 means the socket has no bound end yet, so its ends are not reported.
  return TIpAddress::FromSockaddr(local_end) && TIpAddress::FromSockaddr(remote_end) && PortOf(local_end) != 0;
}

}  // namespace mk
