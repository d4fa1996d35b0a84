#include "net/local_delivery.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

namespace mk {
namespace {

// The kernel answers at once; the limit only keeps a caller from waiting on a stuck one.
constexpr int kAnswerLimitSeconds = 1;

struct TRouteQuery {
  nlmsghdr header;
  rtmsg route;
  char destination[RTA_SPACE(sizeof(in6_addr))];
};

// Asks the kernel over `netlink` for the route to the `length` bytes of an address of
// `family`.
std::optional<bool> AskRoute(int netlink, int family, const void* address, size_t length) {
  timeval limit{kAnswerLimitSeconds, 0};
  setsockopt(netlink, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const uint32_t serial = 1;
  TRouteQuery query{};
  query.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg)) + RTA_LENGTH(length);
  query.header.nlmsg_type = RTM_GETROUTE;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.header.nlmsg_seq = serial;
  query.route.rtm_family = static_cast<unsigned char>(family);
  query.route.rtm_dst_len = static_cast<unsigned char>(length * 8);
  auto* destination = reinterpret_cast<rtattr*>(query.destination);
  destination->rta_type = RTA_DST;
  destination->rta_len = RTA_LENGTH(length);
  std::memcpy(RTA_DATA(destination), address, length);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(netlink, &query, query.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return std::nullopt;
  alignas(nlmsghdr) char answer[8192];
  for (;;) {
    ssize_t got = recv(netlink, answer, sizeof answer, 0);
    if (got <= 0) return std::nullopt;
    int left = static_cast<int>(got);
    for (auto* message = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(message, left);
         message = NLMSG_NEXT(message, left)) {
      if (message->nlmsg_seq != serial) continue;
      // An error is the kernel's word that no route delivers there (unreachable,
      // prohibited, a black hole).
      if (message->nlmsg_type == NLMSG_ERROR) return false;
      if (message->nlmsg_type != RTM_NEWROUTE) continue;
      const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(message));
      // A broadcast reaches this machine as well as the rest of its network.
      return route->rtm_type == RTN_LOCAL || route->rtm_type == RTN_BROADCAST;
    }
  }
}

std::optional<bool> Ask(int family, const void* address, size_t length) {
  int netlink = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (netlink < 0) return std::nullopt;
  std::optional<bool> answer = AskRoute(netlink, family, address, length);
  close(netlink);
  return answer;
}

}  // namespace

std::optional<bool> KernelDeliversLocally(const in_addr& address) {
  return Ask(AF_INET, &address, sizeof address);
}

std::optional<bool> KernelDeliversLocally(const in6_addr& address) {
  return Ask(AF_INET6, &address, sizeof address);
}

}  // namespace mk
