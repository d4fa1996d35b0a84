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

// Asks the kernel over `netlink` for the route to `address`.
std::optional<bool> AskRoute(int netlink, const TIpAddress& address) {
  timeval limit{kAnswerLimitSeconds, 0};
  setsockopt(netlink, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const size_t length = address.IsV4() ? sizeof(in_addr) : sizeof(in6_addr);
  const uint32_t serial = 1;
  TRouteQuery query{};
  query.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg)) + RTA_LENGTH(length);
  query.header.nlmsg_type = RTM_GETROUTE;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.header.nlmsg_seq = serial;
  query.route.rtm_family = static_cast<unsigned char>(address.Family());
  query.route.rtm_dst_len = static_cast<unsigned char>(length * 8);
  auto* destination = reinterpret_cast<rtattr*>(query.destination);
  destination->rta_type = RTA_DST;
  destination->rta_len = RTA_LENGTH(length);
  if (address.IsV4()) {
    const in_addr v4 = address.V4();
    std::memcpy(RTA_DATA(destination), &v4, length);
  } else {
    std::memcpy(RTA_DATA(destination), &address.V6(), length);
  }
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

}  // namespace

std::optional<bool> KernelDeliversLocally(const TIpAddress& address) {
  if (!address.Valid()) return false;
  int netlink = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (netlink < 0) return std::nullopt;
  std::optional<bool> answer = AskRoute(netlink, address);
  close(netlink);
  return answer;
}

}  // namespace mk
