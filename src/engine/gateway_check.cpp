#include "engine/gateway_check.h"

#include <algorithm>

#include "http/status_page.h"

namespace mk {

std::string GatewayRefusal(const std::string& remote_addr, bool userules, const TLineList& allowed) {
  if (remote_addr == "127.0.0.1" || remote_addr == "::1") return {};
  if (!userules) return "Security Rules are deactivated => The Lan Gateway is deactivated too";
  if (allowed.Lines().empty()) return "No IPs found which we could allow access";
  const auto& lines = allowed.Lines();
  if (std::find(lines.begin(), lines.end(), remote_addr) != lines.end()) return {};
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
