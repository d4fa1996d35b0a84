#pragma once

#include <string>

#include "common/line_list.h"

namespace mk {

// Whether a browser at `remote_addr` (an address's text, an IPv4 peer of a dual-stack
// listener as its IPv4 address) may use this agent. Only this machine itself ("127.0.0.1",
// "::1") is always served; other clients only with the security rules on and their
// address listed in `allowed`: an IPv4 address exactly as written, an IPv6 address in any
// spelling of it. Empty when allowed, else the text that says why not.
std::string GatewayRefusal(const std::string& remote_addr, bool userules, const TLineList& allowed);

// This machine itself, over either family: the peer every rule serves.
inline bool IsThisMachinePeer(const std::string& remote_addr) {
  return remote_addr == "127.0.0.1" || remote_addr == "::1";
}

// The whole response a refused client receives: "403 Forbidden" with a page around that
// text, for a CONNECT as for any other request. (`for_tunnel` is kept for callers that
// still tell them apart; the answer is the same.)
std::string GatewayRefusalPage(const std::string& refusal, bool for_tunnel = false);

// A peer the gateway does not serve as a browser: neither this machine's own 127.0.0.1
// (or ::1) nor a LAN client the rules allow. Such a peer may still use this instance as a node.
inline bool IsStrangerAddress(const std::string& remote_addr, bool userules, const TLineList& allowed) {
  return !GatewayRefusal(remote_addr, userules, allowed).empty();
}

}  // namespace mk
