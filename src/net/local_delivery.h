#pragma once

#include <optional>

#include "net/ip_address.h"

namespace mk {

// Whether the kernel delivers what is sent to `address` to this machine itself, as its
// routing table says: every address of its interfaces, loopback, and whatever range a
// local route (`ip route add local ...`) makes its own, in both families. An IPv4 address
// is given as such, not mapped. nullopt when the routing table could not be asked.
std::optional<bool> KernelDeliversLocally(const TIpAddress& address);

}  // namespace mk
