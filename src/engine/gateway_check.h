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
std::string GatewayRefusalPage(const std::string& refusal);

}  // namespace mk
