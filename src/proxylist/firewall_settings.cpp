/*
 * Turns the settings' SOCKS type number into a SOCKS choice and copies the firewall fields onto a
 * worker before it starts.
 */
#include "proxylist/firewall_settings.h"

#include "common/settings.h"
#include "proxylist/fetch_worker.h"

namespace mk {

// Type 0 is off, 1 is SOCKS 4, 2 is SOCKS 5 with user authentication and 3 is SOCKS 4A. Any other
// number turns SOCKS on with no level.
TSocksChoice SocksChoice(int socks_type) {
  switch (socks_type) {
    case 0:
      return {false, "", false};
    case 1:
      return {true, "4", false};
    case 2:
      return {true, "5", true};
    case 3:
      return {true, "4A", false};
    default:
      return {true, "", false};
  }
}

void ApplyFirewall(THttpGetBin& worker, const TSettings& s) {
  const TSocksChoice socks = SocksChoice(s.socks_type);
  if (!socks.on) return;
  worker.SocksServer = s.socks_addr;
  worker.SocksPort = s.socks_port;
  worker.SocksUsercode = s.socks_login;
  worker.SocksPassword = s.socks_pass;
  // With no level, the worker keeps its own SocksLevel and SocksAuth.
  if (!socks.level.empty()) {
    worker.SocksLevel = socks.level;
    worker.SocksAuth = socks.authenticate;
  }
}

}  // namespace mk
