#pragma once

#include <string>

#include "common/line_list.h"

namespace mk {

// Whether a browser at `remote_addr` may use this agent. Only this machine itself
// ("127.0.0.1") is always served; other clients only with the security rules on and
// their address listed exactly as written in `allowed`. Empty when allowed, else the
// text that says why not.
std::string GatewayRefusal(const std::string& remote_addr, bool userules, const TLineList& allowed);

// The whole response a refused client receives, a page around that text.
// A refused CONNECT gets the page as a 403: any 2xx answer to a CONNECT means the tunnel
// is open.
std::string GatewayRefusalPage(const std::string& refusal, bool for_tunnel = false);

}  // namespace mk
