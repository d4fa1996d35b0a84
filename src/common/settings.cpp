/*
 * Holds the app thread's single TSettings, the table that maps each stored name to its member, and
 * the published copy that other threads read. The app thread edits Settings() and then calls
 * PublishSettings(), which copies the whole struct into the snapshot, so readers see only what was
 * last published. IsUnsetServiceUrl reduces a URL to its bare host name to decide whether a
 * directory is configured.
 */
#include "common/settings.h"

#include <cctype>

namespace mk {

bool IsUnsetServiceUrl(const std::string& url) {
  std::string host = url;
  if (size_t scheme = host.find("://"); scheme != std::string::npos) host.erase(0, scheme + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  // The last '@' is used, so an '@' inside the user part cannot leave part of it in the host.
  if (size_t at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
  host = host.substr(0, host.find(':'));
  std::string name;
  // Blanks are dropped anywhere in the name, not only at its ends, and letters fold to lower case
  // so the comparison ignores case.
  for (char c : host)
    if (!std::isspace(static_cast<unsigned char>(c)))
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (!name.empty() && name.back() == '.') name.pop_back();
  return name.empty() || name == kOldDefaultServiceHost;
}

const std::vector<SettingField>& SettingsTable() {
  // Entries marked true sit after all the older ones, so the read and write order of the older
  // entries is kept.
  static const std::vector<SettingField> kTable = {
      {"prg_ver", &TSettings::prg_ver},
      {"log_cookies", &TSettings::log_cookies},
      {"use_cc", &TSettings::use_cc},
      {"blockrest", &TSettings::blockrest},
      {"socks_type", &TSettings::socks_type},
      {"socks_addr", &TSettings::socks_addr},
      {"socks_port", &TSettings::socks_port},
      {"socks_login", &TSettings::socks_login},
      {"socks_pass", &TSettings::socks_pass},
      {"startmini", &TSettings::startmini},
      {"usefixedip", &TSettings::usefixedip},
      {"fixedip", &TSettings::fixedip},
      {"userules", &TSettings::userules},
      {"httpproxy_port", &TSettings::httpproxy_port},
      {"httpproxy_typ", &TSettings::httpproxy_typ},
      {"httpproxy_listname", &TSettings::httpproxy_listname},
      {"httpproxy_autoloadlist", &TSettings::httpproxy_autoloadlist},
      {"httpproxy_autocheck", &TSettings::httpproxy_autocheck},
      {"httpproxy_updateurl", &TSettings::httpproxy_updateurl},
      {"anononly", &TSettings::anononly},
      {"debug_flag", &TSettings::debug_flag},
      {"httpproxy_publishurl", &TSettings::httpproxy_publishurl},
      {"httpproxy_publish", &TSettings::httpproxy_publish},
      {"showtip0", &TSettings::showtip0},
      {"showtip1", &TSettings::showtip1},
      {"fake", &TSettings::fake},
      {"blockcookies", &TSettings::blockcookies},
      {"autochange", &TSettings::autochange},
      {"con_type", &TSettings::con_type},
      {"firewall", &TSettings::firewall},
      {"anyrec_true", &TSettings::anyrec_true},
      {"anyrec_false", &TSettings::anyrec_false},
      {"speed_mode", &TSettings::speed_mode},
      {"fasttime", &TSettings::fasttime},
      {"selectionproxy", &TSettings::selectionproxy},
      {"skin_path", &TSettings::skin_path},
      {"state_ipp", &TSettings::state_ipp},
      {"provo_test", &TSettings::provo_test},
      {"stoponfailure", &TSettings::stoponfailure},
      {"ipp_ports", &TSettings::ipp_ports},
      {"recheck_age", &TSettings::recheck_age, true},
      {"tls_nodes_only", &TSettings::tls_nodes_only, true},
      {"node_tls", &TSettings::node_tls, true},
      {"socks_http_ports", &TSettings::socks_http_ports, true},
      {"socks_lan_user", &TSettings::socks_lan_user, true},
      {"socks_lan_pass", &TSettings::socks_lan_pass, true},
      {"site_exits", &TSettings::site_exits, true},
      {"site_exit_idle", &TSettings::site_exit_idle, true},
      {"console_lan", &TSettings::console_lan, true},
      {"console_lan_changes", &TSettings::console_lan_changes, true},
  };
  return kTable;
}

TSettings& Settings() {
  static TSettings settings;
  return settings;
}

namespace {
// Only this file sees the mutable handle; everyone else gets const access, so only PublishSettings
// can replace the value.
Published<TSettings>& MutableSnapshot() {
  static Published<TSettings> snapshot;
  return snapshot;
}
}  // namespace

const Published<TSettings>& SettingsSnapshot() {
  return MutableSnapshot();
}

void PublishSettings() {
  // Copies the whole struct; after a change that is not followed by this call, readers keep seeing
  // the previous copy.
  MutableSnapshot().Set(Settings());
}

}  // namespace mk
