#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "net/ip_address.h"
#include "proxylist/check_engine.h"

namespace mk {

std::vector<std::string> LocalIPv4Addresses() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return {};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0) return {};
  std::vector<std::string> addresses;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr) addresses.emplace_back(text);
  }
  freeaddrinfo(found);
  return addresses;
}

std::vector<std::string> LocalIPv6Addresses() {
  // Interface addresses: a host name seldom resolves to the IPv6 addresses a machine has.
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::vector<std::string> addresses;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET6) continue;
    std::optional<TIpAddress> address = TIpAddress::FromSockaddr(a->ifa_addr, sizeof(sockaddr_in6));
    if (address) addresses.push_back(address->Text());
  }
  freeifaddrs(list);
  return addresses;
}

std::vector<std::string> LocalMachineAddresses() {
  std::vector<std::string> addresses = LocalIPv4Addresses();
  for (std::string& a : LocalIPv6Addresses()) addresses.push_back(std::move(a));
  return addresses;
}

std::string PickOwnAddress(const std::vector<std::string>& all) {
  std::vector<std::string> addresses;
  for (const std::string& a : all)
    if (a.find(':') == std::string::npos) addresses.push_back(a);
  // A proxy out there cannot reach a home network's or the loopback's address; of the
  // others, the last one is taken.
  std::string picked;
  for (const std::string& a : addresses)
    if (a.compare(0, 7, "192.168") != 0 && a.compare(0, 3, "127") != 0) picked = a;
  if (picked.empty() && !addresses.empty()) picked = addresses.front();
  return picked;
}

std::string PickOwnIpv6Address(const std::vector<std::string>& all) {
  // The same rule in IPv6 terms: the loopback and link-local addresses (fe80::/10) are
  // out of a proxy's reach; of the others, the last one.
  std::string picked, first;
  for (const std::string& text : all) {
    std::optional<TIpAddress> a = TIpAddress::Parse(text);
    if (!a || !a->IsV6() || IN6_IS_ADDR_V4MAPPED(&a->V6())) continue;
    if (first.empty()) first = a->Text();
    if (!IN6_IS_ADDR_LOOPBACK(&a->V6()) && !IN6_IS_ADDR_LINKLOCAL(&a->V6())) picked = a->Text();
  }
  return picked.empty() ? first : picked;
}

}  // namespace mk
