#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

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

std::string PickOwnAddress(const std::vector<std::string>& addresses) {
  // A proxy out there cannot reach a home network's or the loopback's address; of the
  // others, the last one is taken.
  std::string picked;
  for (const std::string& a : addresses)
    if (a.compare(0, 7, "192.168") != 0 && a.compare(0, 3, "127") != 0) picked = a;
  if (picked.empty() && !addresses.empty()) picked = addresses.front();
  return picked;
}

}  // namespace mk
