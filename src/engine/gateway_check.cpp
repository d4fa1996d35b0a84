#include "engine/gateway_check.h"

#include <algorithm>

#include "http/status_page.h"
#include "net/ip_address.h"

namespace mk {
namespace {

// An IPv6 address has many spellings (letter case, "::", leading zeros, brackets, an
// IPv4 tail), and the one a user copies is seldom the one the system prints: an entry
// that spells one admits the peer at that address (a mapped one: the IPv4 peer it stands
// for). IPv4 entries are compared as written.
bool ListsIpv6Peer(const std::string& entry, const std::string& remote_addr) {
  if (entry.find(':') == std::string::npos) return false;
  auto listed = TIpAddress::Parse(entry);
  auto peer = TIpAddress::Parse(remote_addr);
  return listed && peer && listed->Unmapped() == peer->Unmapped();
}

}  // namespace

std::string GatewayRefusal(const std::string& remote_addr, bool userules, const TLineList& allowed) {
  // This machine, over either family. A peer on a dual-stack listener comes as its IPv4
  // address ("127.0.0.1"), never as the mapped form.
  if (IsThisMachinePeer(remote_addr)) return {};
  if (!userules) return "Security Rules are deactivated => The Lan Gateway is deactivated too";
  if (allowed.Lines().empty()) return "No IPs found which we could allow access";
  const auto& lines = allowed.Lines();
  if (std::find(lines.begin(), lines.end(), remote_addr) != lines.end()) return {};
  for (const std::string& entry : lines)
    if (ListsIpv6Peer(entry, remote_addr)) return {};
  return "Your IP " + remote_addr + " is not in the list of allowed clients";
}

std::string GatewayRefusalPage(const std::string& refusal, bool /*for_tunnel*/) {
  const char* title = "Murkeler - LAN Gateway Error";
  std::string page = PageStart(title) + PageH1(std::string(title) + "<BR>") + PageH3(refusal) + PageEnd();
  // A refusal is a failure: a 2xx would tell a browser (and, for a CONNECT, the tunnel
  // code of any client) that the request was served.
  return CompleteResponse("403 Forbidden", "text/html", page);
}

}  // namespace mk
