#pragma once

#include <string>
#include <variant>
#include <vector>

#include "common/snapshot.h"

namespace mk {

// The program's version, written to the store on every save.
inline constexpr const char* kProgramVersion = "2.7";
// There is no public node directory: a group runs its own and names it ("/NEWHOST", the
// stored URLs). Until then the online services stay off, and no name is looked up for
// them.
inline constexpr const char* kDefaultServiceHost = "";
inline constexpr const char* kDefaultUpdateUrl = "";
inline constexpr const char* kDefaultPublishUrl = "";
// What the online services say while no directory is set.
inline constexpr const char* kNoDirectoryText = "no directory set: see the user guide";
// The host earlier versions stored in their default URLs: a reserved name that never
// resolves.
inline constexpr const char* kOldDefaultServiceHost = "directory.murkeler.invalid";
// Whether a stored service URL (or a "host[:port]") names no directory: blank, or on the
// old default host.
bool IsUnsetServiceUrl(const std::string& url);

// How Murkel Mode picks its public proxy (speed_mode): at random among the working
// ones, among those whose checked speed is within fasttime, the one fixed in
// selectionproxy, or the fastest.
enum SpeedModeValue { spRandom = 0, spFast = 1, spSelection = 2, spFastest = 3 };

// Every persistent option, with its built-in default.
struct TSettings {
  std::string prg_ver;
  bool log_cookies = false;
  bool use_cc = true;
  bool blockrest = true;
  int socks_type = 0;
  std::string socks_addr;
  std::string socks_port = "1080";
  std::string socks_login;
  std::string socks_pass;
  bool startmini = false;
  bool usefixedip = false;
  std::string fixedip = "0.0.0.0";
  bool userules = false;
  std::string httpproxy_port = "14000";
  int httpproxy_typ = 0;
  std::string httpproxy_listname = "plist.dat";
  bool httpproxy_autoloadlist = true;
  bool httpproxy_autocheck = true;
  std::string httpproxy_updateurl = kDefaultUpdateUrl;
  bool anononly = false;
  bool debug_flag = false;
  std::string httpproxy_publishurl = kDefaultPublishUrl;
  bool httpproxy_publish = true;
  bool showtip0 = true;
  bool showtip1 = true;
  bool fake = false;
  bool blockcookies = false;
  bool autochange = false;
  // 2, always online: the usual Linux desktop. 0 behaves the same; its words (connected
  // by hand) fit fewer machines.
  int con_type = 2;
  bool firewall = false;
  int anyrec_true = 40;
  int anyrec_false = 24;
  int speed_mode = spRandom;
  int fasttime = 10;
  std::string selectionproxy;
  std::string skin_path;
  int state_ipp = 1;
  bool provo_test = false;
  bool stoponfailure = false;
  // Ports beyond 80 and 443 that strangers' plain requests through this node may reach
  // (numbers separated by blanks or commas); their tunnels reach 443 only, whatever it says.
  std::string ipp_ports;
  // Verdicts of the proxy list older than this many seconds are checked again in the
  // background; 0 or less: no background checks at all.
  int recheck_age = 3600;
  // SUPER Murkel Mode uses only nodes whose link is private (TLS with a published key);
  // off, nodes that speak only the scrambled link are used too.
  bool tls_nodes_only = true;
  // As a node: offer the private link (a key kept in the data directory, its pin
  // published with the announcement).
  bool node_tls = true;
  // A program speaking SOCKS to the agent's port: at these destination ports (numbers
  // separated by blanks or commas) it may speak plain HTTP, which the agent then reads
  // and serves as a browser's request. Its SOCKS reply goes at once there, so that its
  // first bytes can tell; elsewhere the reply waits for the route and carries its outcome.
  std::string socks_http_ports = "80 8080";
  // The user name and password a LAN client must give to use the agent's port as a
  // SOCKS 5 proxy (this machine never needs them); both empty: none is asked.
  std::string socks_lan_user;
  std::string socks_lan_pass;
  // In the private modes the requests of one site leave by one proxy (or relay node)
  // while it works, and different sites by different ones while there are enough.
  bool site_exits = true;
  // Seconds a site may be idle and keep its exit.
  int site_exit_idle = 600;
  // The console in the browser for allowed LAN clients (this machine always has it):
  // off, only this machine sees it; on, they may look, and change only with the second.
  bool console_lan = false;
  bool console_lan_changes = false;
};

// One row of the settings table: the stored name and where the value lives. Strings are
// stored as strings, integers and booleans as 32-bit numbers.
struct SettingField {
  const char* name;
  std::variant<std::string TSettings::*, int TSettings::*, bool TSettings::*> member;
  // Came after stores were already in use: a store without it is an older one, not a
  // damaged one, and the value keeps its default without the configuration notice.
  bool added_later = false;
};

// All settings in the order they are read and written.
const std::vector<SettingField>& SettingsTable();

// The app thread's settings: changed there only (start-up, the settings dialog, menus).
TSettings& Settings();
// What other threads read: the app thread republishes after each change.
const Published<TSettings>& SettingsSnapshot();
void PublishSettings();

}  // namespace mk
