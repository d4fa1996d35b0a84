// A first start, the online services without a directory, and a check whose test server
// cannot listen: what the agent tells and what it leaves alone.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "app/agent.h"
#include "app/online_services.h"
#include "app/reg_store.h"
#include "app/settings_store.h"
#include "support/agent_test_support.h"
#include "support/app_test_support.h"
#include "support/engine_test_support.h"
#include "net/app_thread.h"
#include "net/reactor.h"
#include "net/socket_errors.h"

namespace mk {
namespace {

// A TCP port on 127.0.0.1 held open (listening or not) for the life of the object.
class HeldPort {
 public:
  // The address has port 0, so the kernel picks a free port and getsockname reads it back; without
  // listen the port stays reserved but connections to it are refused, which the announcement test
  // depends on.
  explicit HeldPort(bool listen) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (listen) ::listen(fd_, 4);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~HeldPort() { close(fd_); }
  std::string Port() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class FirstStartTest : public testing::AgentInTempDir {};

TEST_F(FirstStartTest, OnlyAMissingOrEmptyStoreIsAFirstStartAndAnUnreadableOneKeepsItsError) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool first_start;
    std::optional<std::string> notice;  // nullopt: no notice pending
  } cases[] = {
      {"no store", [] {}, true, std::nullopt},
      {"an empty store (a first start ended before it saved)", [] { Write("store.reg", ""); }, true, std::nullopt},
      {"a saved store",
       [] {
         // Writing the defaults and then resetting them in memory leaves a store with content,
         // which the agent must read instead of treating the start as a first one.
         WriteSettings("store.reg");
         Settings() = TSettings{};
       },
       false, std::nullopt},
      {"a number stored as text", [] { Write("store.reg", "\"log_cookies\"=\"1\"\r\n"); }, false, kSettingsReadError},
      {"a store that cannot be read", [] { std::filesystem::create_directory("store.reg"); }, false,
       kSettingsReadError},
  };
  // Each case clears the store path, the config-check state and the settings before arranging, so
  // no store or pending notice carries over; agent_.reset() at the end stops the agent before the
  // next Start.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all("store.reg");
    ConfigCheckState() = ConfigCheck{};
    Settings() = TSettings{};
    // A value of the wrong type and a directory in the store's place both count as a store that
    // exists, so neither is a first start; each leaves kSettingsReadError pending instead.
    c.arrange();
    TAgent& agent = Start();
    EXPECT_EQ(agent.FirstStart(), c.first_start);
    if (c.first_start) {
      // The notice is the first-start text, said once by the main timer.
      ASSERT_TRUE(ConfigCheckState().pending);
      const std::string& notice = ConfigCheckState().notice;
      EXPECT_EQ(notice.find("This is the first time you are using this program.\n\nThe browser's HTTP proxy is"), 0u)
          << notice;
      EXPECT_NE(notice.find("Settings created with their defaults in store.reg"), std::string::npos) << notice;
      // The notice must name the port the listener actually bound.
      EXPECT_NE(notice.find("port " + std::to_string(agent.Listener()->BoundPort())), std::string::npos) << notice;
      EXPECT_NE(notice.find("Surf mode: Direct Net"), std::string::npos) << notice;
      // The desktop's notice points to the window, not to a file to edit by hand.
      EXPECT_NE(notice.find("Cookies are blocked until a rule allows a site: add one in Proxy-Engine > Cookie Control"),
                std::string::npos)
          << notice;
      EXPECT_EQ(notice.find(kCookieRulesFile), std::string::npos) << notice;
      EXPECT_NE(notice.find(kNoDirectoryText), std::string::npos) << notice;
      // The store holds every setting from the start on, not only after the first exit.
      RegStore store;
      ASSERT_TRUE(store.Load("store.reg"));
      // Every field of SettingsTable is already in the store right after start, and httpproxy_port
      // holds the default 14000 as text.
      for (const SettingField& field : SettingsTable()) EXPECT_TRUE(store.Get(field.name)) << field.name;
      EXPECT_EQ(store.Get("httpproxy_port"), std::optional<RegStore::Value>(std::string("14000")));
    } else if (c.notice) {
      EXPECT_TRUE(ConfigCheckState().pending);
      EXPECT_EQ(ConfigCheckState().notice, *c.notice);
    } else {
      EXPECT_FALSE(ConfigCheckState().pending) << ConfigCheckState().notice;
    }
    agent_.reset();
  }
}

TEST_F(FirstStartTest, TheDirectoryComesFromNewhostOrThePublishUrlAndTheOldDefaultIsNone) {
  struct Case {
    std::vector<std::string> args;
    std::string publish_url, update_url;
    std::string host, ipp_path, stored_update_url;
  } cases[] = {
      {{}, "", "", "", "/cgi-bin/chk4update.cgi", ""},
      {{},
       "http://directory.murkeler.invalid/cgi-bin/chk4update.cgi",
       "http://directory.murkeler.invalid/plist.dat",
       "",
       "/cgi-bin/chk4update.cgi",
       ""},
      {{}, "http://Dir.Example:8080/ipp.cgi", "http://lists.example/p.dat", "dir.example:8080", "/ipp.cgi",
       "http://lists.example/p.dat"},
      {{}, "http://dir.example/", "", "dir.example", "/cgi-bin/chk4update.cgi", ""},
      // An https directory keeps its scheme; its own port is left out like 80 is for http.
      {{}, "https://Dir.Example:8443/ipp.cgi", "", "https://dir.example:8443", "/ipp.cgi", ""},
      {{}, "https://dir.example:443/", "", "https://dir.example", "/cgi-bin/chk4update.cgi", ""},
      {{"/NEWHOST", "https://own.example:8443"}, "", "", "https://own.example:8443", "/cgi-bin/chk4update.cgi", ""},
      {{"/NEWHOST", "own.example:81"}, "http://dir.example/ipp.cgi", "", "own.example:81", "/cgi-bin/chk4update.cgi",
       ""},
      {{"/NEWHOST", "directory.murkeler.invalid"}, "", "", "", "/cgi-bin/chk4update.cgi", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.publish_url + " " + (c.args.empty() ? "" : c.args[1]));
    Settings() = TSettings{};
    Settings().httpproxy_publishurl = c.publish_url;
    Settings().httpproxy_updateurl = c.update_url;
    // The URLs go through the store and memory is reset, so the agent sees them only by reading
    // the file at start.
    WriteSettings("store.reg");
    Settings() = TSettings{};
    TAgent& agent = Start(c.args);
    EXPECT_EQ(agent.Services.host, c.host);
    EXPECT_EQ(agent.Services.ipp_path, c.ipp_path);
    // DirectorySet must agree with the host: an empty host means no directory.
    EXPECT_EQ(agent.Online()->DirectorySet(), !c.host.empty());
    EXPECT_EQ(Settings().httpproxy_updateurl, c.stored_update_url);
    agent_.reset();
  }
}

TEST_F(FirstStartTest, WithoutADirectoryTheServicesStartNothingAndSaySoOnce) {
  TAgent& agent = Start();
  TOnlineServices& online = *agent.Online();
  std::vector<std::string> events;
  online.OnEventLog = [&](const std::string& line) { events.push_back(line); };
  int delivered = 0;
  // Three rounds of every trigger show that the 'no directory' event is logged once and not per
  // attempt, and that each node-list request is answered at once with no rows.
  for (int round = 0; round < 3; ++round) {
    agent.Main()->MainTick();  // the timer's triggers
    agent.Main()->ClientConnects();
    online.RequestNodeList();
    online.AnnounceNode();
    online.do_autoupdatelist();
    online.RequestNodeListFor([&](const std::optional<std::string>& rows) {
      EXPECT_FALSE(rows);
      ++delivered;
    });
  }
  EXPECT_EQ(delivered, 3) << "a session asking for the node list is answered at once";
  EXPECT_FALSE(online.GspRunning());
  EXPECT_FALSE(online.IppRunning());
  EXPECT_EQ(online.RunningDownloads(), 0);
  EXPECT_EQ(events, std::vector<std::string>{std::string("Online services off: ") + kNoDirectoryText});
  EXPECT_EQ(online.Panel0(), std::string("Node list: ") + kNoDirectoryText);
  EXPECT_EQ(online.Panel2(), std::string("Update: ") + kNoDirectoryText);
  // The first start's notice is the only message; no question about an update URL.
  for (const std::string& m : prompt_->messages) EXPECT_EQ(m.find("update-url"), std::string::npos) << m;
  const std::string status = agent.Main()->StatusText();
  EXPECT_NE(status.find(std::string("Online services: off until a directory is set (") + kNoDirectoryText + ")"),
            std::string::npos)
      << status;

  // Asked for from the menu, the download says why it does nothing.
  prompt_->messages.clear();
  // With UserRequestedDownload set, the refusal is shown as a message rather than only logged, and
  // the flag is cleared afterwards.
  online.UserRequestedDownload = true;
  online.do_autoupdatelist();
  EXPECT_EQ(prompt_->messages,
            std::vector<std::string>{std::string("The proxy list cannot be downloaded: ") + kNoDirectoryText});
  EXPECT_FALSE(online.UserRequestedDownload);
}

TEST_F(FirstStartTest, StatusExplainsAFailedAnnouncement) {
  HeldPort refusing(false);  // bound, not listening: connections are refused
  TAgent& agent = Start({"/NEWHOST", "127.0.0.1:" + refusing.Port()});
  TOnlineServices& online = *agent.Online();
  online.AnnounceNode();
  // The announcement runs asynchronously; pumping until it stops lets the refused connection be
  // recorded before the panel and status are read.
  ASSERT_TRUE(PumpUntil([&] { return !online.IppRunning(); }));
  // The panel gives only the outcome, while the status text below carries the target, the time and
  // the reason.
  EXPECT_EQ(online.Panel2(), "Announcement: failed");
  const std::string status = agent.Main()->StatusText();
  const std::string expected =
      "Announcement failed: the announcement of this agent to 127.0.0.1:" + refusing.Port() + "/cgi-bin/chk4update.cgi failed at ";
  const size_t at = status.find(expected);
  ASSERT_NE(at, std::string::npos) << status;
  // rest is the part of that status line after the expected prefix, up to the line's newline.
  const std::string rest = status.substr(at + expected.size(), status.find('\n', at) - at - expected.size());
  EXPECT_EQ(rest.substr(19), ": connection refused") << rest;  // after "YYYY-MM-DD HH:MM:SS"
  EXPECT_NE(status.find("Online services: directory 127.0.0.1:" + refusing.Port()), std::string::npos) << status;
}

TEST_F(FirstStartTest, ACheckWhoseTestServerCannotListenLeavesEveryRowAsItWas) {
  // One row with a date and verdicts and one blank row, so the failed check must leave both a
  // checked and an unchecked row as they were.
  Write("plist.dat", "127.0.0.1\t3128\t2024-01-02 03:04:05\tYes\tYES\t00:00:01\r\n10.0.0.9\t8080\t\t\t\t\r\n");
  Settings().usefixedip = true;
  Settings().fixedip = "127.0.0.1";
  WriteSettings("store.reg");
  TAgent& agent = Start();
  // A socket already listening on the port the checker is told to use makes the checker's own
  // listen fail with WSAEADDRINUSE, so CheckAll returns false with no check running.
  HeldPort taken(true);
  agent.Checker()->TestAddr = "127.0.0.1";
  agent.Checker()->TestPort = taken.Port();
  // Copies of both rows are taken so State and SubItems can be compared after the failed run.
  const std::vector<ProxyEntry> before = {agent.ProxyList.Entry(0), agent.ProxyList.Entry(1)};
  prompt_->messages.clear();

  EXPECT_FALSE(agent.CheckAll());
  EXPECT_EQ(agent.Checker()->ListenError(), WSAEADDRINUSE);
  EXPECT_EQ(agent.Checker()->RunningChecks(), 0);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(agent.ProxyList.Entry(i).State, before[i].State) << i;
    EXPECT_EQ(agent.ProxyList.Entry(i).SubItems, before[i].SubItems) << i;
  }
  // Told once (not once per row), with the way out.
  ASSERT_EQ(prompt_->messages.size(), 1u);
  EXPECT_NE(prompt_->messages[0].find("--check-port"), std::string::npos) << prompt_->messages[0];
  EXPECT_NE(prompt_->messages[0].find("Nothing was checked"), std::string::npos) << prompt_->messages[0];
  // A later run with a free port checks as usual.
  agent.Checker()->TestPort = "0";
  EXPECT_TRUE(agent.CheckAll());
  EXPECT_EQ(agent.Checker()->ListenError(), 0);
  agent.Checker()->AbortWorking();
  ASSERT_TRUE(PumpUntil([&] { return agent.Checker()->RunningChecks() == 0; }));
}

}  // namespace
}  // namespace mk
