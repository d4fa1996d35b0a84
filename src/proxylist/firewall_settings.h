#pragma once

#include <string>

namespace mk {

class THttpGetBin;
struct TSettings;

// The SOCKS firewall a stored `socks_type` stands for: 0 none, 1 SOCKS 4, 2 SOCKS 5 with
// user name and password, 3 SOCKS 4A (the numbers are stored and announced, so they keep
// their meaning). SOCKS 4A and 5 hand the destination's name to the SOCKS server; SOCKS 4
// can carry only an address, so its destinations are looked up on this machine. An
// unknown value leaves the server set and the level as it was.
struct TSocksChoice {
  bool on = false;
  std::string level;  // "4", "4A", "5"; empty: unchanged
  bool authenticate = false;
};
TSocksChoice SocksChoice(int socks_type);

// Gives a fetch worker the SOCKS firewall of the settings, if one is set. Every worker of
// the program takes it from here (the online services, the checker's checks and tunnel
// probes): behind a firewall no connection of theirs may leave this machine past it.
void ApplyFirewall(THttpGetBin& worker, const TSettings& settings);

}  // namespace mk
