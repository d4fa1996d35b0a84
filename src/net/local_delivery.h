#pragma once

#include <netinet/in.h>

#include <optional>

namespace mk {

// Whether the kernel delivers what is sent to `address` to this machine itself, as its
// routing table says: every address of its interfaces, loopback, and whatever range a
// local route (`ip route add local ...`) makes its own, in both families. An IPv4 address
// is given as such, not mapped. nullopt when the routing table could not be asked. Raw
// addresses: the address type (net/ip_address) asks this, not the other way round.
std::optional<bool> KernelDeliversLocally(const in_addr& address);
std::optional<bool> KernelDeliversLocally(const in6_addr& address);

}  // namespace mk
