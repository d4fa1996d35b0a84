/*
 * Turns stored node records into the rows of the node-list reply, choosing the row shape by
 * whether inet_pton parses the address as IPv6; ComposeNodeList writes the version header, then
 * each row followed by "<br>".
 */
#include "directory/node_row.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace mk::directory {

bool IsIpv6Address(const std::string& address) {
  in6_addr parsed{};
  return inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

std::string ComposeRow(const NodeRecord& node) {
  const char* status = node.answered ? kStatusAnswering : kStatusUnreachable;
  const std::string middle =
      "-" + std::to_string(node.port) + "-" + node.key + "-" + node.version + "-" + node.socks_type + "-";
  // IPv6 rows keep the pin field even when it is empty, so the status always stays at field 7.
  if (IsIpv6Address(node.address))
    return "[" + node.address + "]" + middle + kStatusIpv6Row + "-" + node.tls_pin + "-" + status;
  return node.address + middle + status + (node.tls_pin.empty() ? "" : "-" + node.tls_pin);
}

std::string ComposeNodeList(const std::string& directory_version, const std::vector<NodeRecord>& nodes) {
  std::string out = "<VER>" + directory_version + "</VER><START>";
  for (const NodeRecord& node : nodes) out += ComposeRow(node) + "<br>";
  return out;
}

}  // namespace mk::directory
