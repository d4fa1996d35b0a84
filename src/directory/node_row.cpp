#include "directory/node_row.h"

namespace mk::directory {

std::string ComposeRow(const NodeRecord& node) {
  return node.address + "-" + std::to_string(node.port) + "-" + node.key + "-" + node.version + "-" + node.socks_type +
         "-" + (node.answered ? kStatusAnswering : kStatusUnreachable) + (node.tls_pin.empty() ? "" : "-" + node.tls_pin);
}

std::string ComposeNodeList(const std::string& directory_version, const std::vector<NodeRecord>& nodes) {
  std::string out = "<VER>" + directory_version + "</VER><START>";
  for (const NodeRecord& node : nodes) out += ComposeRow(node) + "<br>";
  return out;
}

}  // namespace mk::directory
