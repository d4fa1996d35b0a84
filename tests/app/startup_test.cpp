/*
 * Tests the agent's startup path: how the command line is joined and parsed into settings and
 * service endpoints, how the run key is made, how SOCKS settings reach the proxy, and how a
 * created agent loads and saves its list and rule files, listens, and hands over to or answers
 * later starts. Settings, published settings, cookie rules, the cookie log and the app reactor are
 * process-wide, so tests that change them put them back at their end. Each test that builds a
 * TAgent first calls Reactor::ForThisThread, and calls Quit before checking what was saved.
 */
#include "app/agent.h"

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "app/settings_store.h"
#include "app/single_instance.h"
#include "support/app_test_support.h"
#include "common/random.h"
#include "engine/cookie_filter.h"
#include "engine/cookie_log.h"
#include "net/app_thread.h"
#include "net/reactor.h"

namespace mk {
namespace {

class StartupTest : public testing::InTempDir {};

TEST_F(StartupTest, JoinedCommandLine) {
  EXPECT_EQ(JoinCommandLine({}), "");
  EXPECT_EQ(JoinCommandLine({"/DEBUG", "true"}), "/DEBUG true");
  // The parts are joined with one space and only the outer whitespace is trimmed: " a " + " " +
  // "b" gives " a  b", then "a  b".
  EXPECT_EQ(JoinCommandLine({" a ", "b"}), "a  b");
}

TEST_F(StartupTest, RunKeyHasFiveToElevenCharactersFromAtToY) {
  // A fixed seed makes the 500 keys the same on every run, so reaching both 5 and 11 in lengths is
  // a repeatable result.
  SeedRandom(7);
  std::set<size_t> lengths;
  for (int i = 0; i < 500; ++i) {
    std::string key = MakeRunKey();
    lengths.insert(key.size());
    for (char c : key) {
      // 64 to 89 is '@' through 'Y'.
      EXPECT_GE(c, 64);
      EXPECT_LE(c, 89);
    }
  }
  // A std::set is ordered, so begin and rbegin give the shortest and longest lengths seen.
  EXPECT_EQ(*lengths.begin(), 5u);
  EXPECT_EQ(*lengths.rbegin(), 11u);
}

TEST_F(StartupTest, CommandLineSwitches) {
  struct Case {
    std::vector<std::string> args;
    bool startmini, debug;
    std::string host, show, ipp;
    bool not_enough;
  } cases[] = {
      {{"/debug", " TrUe "}, false, true, kDefaultServiceHost, "/cgi-bin/show.cgi", "/cgi-bin/chk4update.cgi", false},
      {{"/DEBUG", "yes"}, false, false, kDefaultServiceHost, "/cgi-bin/show.cgi", "/cgi-bin/chk4update.cgi", false},
      {{"x", "/STARTMINI", "true", "/NEWHOST", "Dir.Local:8080"}, true, true, "dir.local:8080", "/cgi-bin/show.cgi",
       "/cgi-bin/chk4update.cgi", false},
      {{"/NEWSHOW", "/S.CGI", "/NEWIPP", "/I.cgi"}, false, true, kDefaultServiceHost, "/s.cgi", "/i.cgi", false},
      {{"/STARTMINI"}, false, true, kDefaultServiceHost, "/cgi-bin/show.cgi", "/cgi-bin/chk4update.cgi", true},
  };
  for (const Case& c : cases) {
    TSettings s;
    s.debug_flag = true;  // "/DEBUG" with another word clears it; without the switch it stays
    ServiceEndpoints e;
    // Cleared per case so the not_enough check sees only the messages from this call.
    prompt_->messages.clear();
    ApplyCommandLineSwitches(c.args, s, e);
    std::string joined = JoinCommandLine(c.args);
    EXPECT_EQ(s.startmini, c.startmini) << joined;
    EXPECT_EQ(s.debug_flag, c.debug) << joined;
    EXPECT_EQ(e.host, c.host) << joined;
    EXPECT_EQ(e.show_path, c.show) << joined;
    EXPECT_EQ(e.ipp_path, c.ipp) << joined;
    EXPECT_EQ(prompt_->messages == std::vector<std::string>{"Not enough parameters"}, c.not_enough) << joined;
  }
}

// Type 2 gives level "5" with user/password authentication, type 1 gives level "4" with none, and
// type 0 clears only the server, leaving the earlier level in place.
TEST_F(StartupTest, SocksFieldsFollowSocksType) {
  TSettings s;
  s.socks_addr = "fw.local";
  s.socks_port = "1081";
  s.socks_login = "me";
  s.socks_pass = "pw";
  TProxyServer l;
  s.socks_type = 2;
  ApplySocksSettings(l, s);
  EXPECT_EQ(l.ssocksServer, "fw.local");
  EXPECT_EQ(l.ssocksLevel, "5");
  EXPECT_EQ(l.ssocksAuthentication, socksAuthenticateUsercode);
  EXPECT_EQ(l.ssocksPort, "1081");
  EXPECT_EQ(l.ssocksUserCode, "me");
  EXPECT_EQ(l.ssocksPassword, "pw");
  s.socks_type = 1;
  ApplySocksSettings(l, s);
  EXPECT_EQ(l.ssocksLevel, "4");
  EXPECT_EQ(l.ssocksAuthentication, socksNoAuthentication);
  s.socks_type = 0;  // after having been on: cleared, the rest unchanged
  ApplySocksSettings(l, s);
  EXPECT_EQ(l.ssocksServer, "");
  EXPECT_EQ(l.ssocksLevel, "4");
}

// The second agent reads the port the first one holds from store.reg, so its listen fails while
// the rest of startup still applies its command line.
TEST_F(StartupTest, AgentListensOnTheStoredPortOrReportsItBusy) {
  Reactor& reactor = Reactor::ForThisThread();
  (void)reactor;
  AppPaths paths;
  paths.store_file = "store.reg";
  TAgent first(paths, [] { return new TProxyClient(); });
  first.Create({}, "0");
  ASSERT_TRUE(first.EngineStarted());
  // Create got "0", and the port actually bound is read back here from the listener.
  int port = first.Listener()->BoundPort();
  EXPECT_GE(first.RunKey.size(), 5u);

  Settings().httpproxy_port = std::to_string(port);
  WriteSettings("store.reg");
  // Reset so that the port and debug flag checked below can only have come from store.reg and the
  // command line.
  Settings() = TSettings{};
  TAgent second(paths, [] { return new TProxyClient(); });
  second.Create({"/DEBUG", "true"});
  EXPECT_FALSE(second.EngineStarted());
  EXPECT_EQ(Settings().httpproxy_port, std::to_string(port));
  EXPECT_TRUE(Settings().debug_flag);
  EXPECT_EQ(second.edtParams, "/DEBUG true");
  EXPECT_NE(std::find(prompt_->messages.begin(), prompt_->messages.end(),
                      "Cannot listen: port " + std::to_string(port) +
                          ": address already in use.\nAnother program (another agent?) may use the port: stop it, "
                          "or start with --port N, or choose another port in the settings."),
            prompt_->messages.end());
  EXPECT_EQ(second.StartFailure(), "port " + std::to_string(port) + ": address already in use");
}

TEST_F(StartupTest, TheProxyListIsLoadedAtStartAndSavedAtQuit) {
  Reactor::ForThisThread();
  // The second row's fourth field "Yes" is what makes entry 1 csWorking; rows are tab-separated
  // with CRLF endings.
  Write("plist.dat", "b\t2\r\na\t1\t\tYes\r\n");
  Write("cookie_rules.dat", "site.example\t0\r\n");
  AppPaths paths;
  paths.store_file = "store.reg";
  TAgent agent(paths, [] { return new TProxyClient(); });
  agent.Create({}, "0");
  ASSERT_EQ(agent.ProxyList.Count(), 2);
  EXPECT_EQ(agent.ProxyList.Entry(0).Addr, "b");
  EXPECT_EQ(agent.ProxyList.Entry(1).State, csWorking);
  EXPECT_TRUE(MayReadCookie("site.example"));  // the rules reach the sessions' snapshot

  agent.ProxyList.AddEntry("c", "3");
  // Quit saves to the list name current at quit time, padding each row to six fields, and leaves
  // the file it loaded from untouched.
  Settings().httpproxy_listname = "other.dat";
  agent.Quit();
  EXPECT_EQ(Read("other.dat"), "b\t2\t\t\t\t\r\na\t1\t\tYes\t\t\r\nc\t3\t\t\t\t\r\n");
  EXPECT_EQ(Read("plist.dat"), "b\t2\r\na\t1\t\tYes\r\n");
  // Empty rules are published so site.example does not reach later tests.
  PublishCookieRules(TLineList());
}

TEST_F(StartupTest, AListFileThatCouldNotBeReadIsNotOverwrittenWithNothing) {
  Reactor::ForThisThread();
  // A directory cannot be read as a list, so the list starts empty, and Quit must neither replace
  // it nor show a message.
  std::filesystem::create_directory("plist.dat");  // there, but no file one can read
  std::filesystem::create_directory("plist.dat/keep");
  AppPaths paths;
  paths.store_file = "store.reg";
  TAgent agent(paths, [] { return new TProxyClient(); });
  agent.Create({}, "0");
  EXPECT_EQ(agent.ProxyList.Count(), 0);
  agent.Quit();
  EXPECT_TRUE(std::filesystem::exists("plist.dat/keep"));
  EXPECT_TRUE(prompt_->messages.empty()) << prompt_->messages[0];

  // A blank name is no file at all: the default stands in.
  Settings().httpproxy_listname = " ";
  // A name that is only whitespace counts as unset.
  EXPECT_EQ(ProxyListFile(Settings()), "plist.dat");
}

TEST_F(StartupTest, RuleFilesThatCouldNotBeReadAreNeverWrittenOver) {
  namespace fs = std::filesystem;
  Reactor::ForThisThread();
  const std::string files[] = {kAllowedClientsFile, kBlockedDestinationsFile, kCookieRulesFile};
  struct Kind {
    const char* name;
    std::function<void(const std::string&)> make;
    std::function<bool(const std::string&)> kept;
  };
  std::vector<Kind> kinds = {
      {"a directory", [](const std::string& f) { fs::create_directories(f + "/keep"); },
       [](const std::string& f) { return fs::exists(f + "/keep"); }},
      {"a link to a directory",
       [](const std::string& f) {
         fs::create_directories(f + ".d/keep");
         fs::create_directory_symlink(f + ".d", f);
       },
       [](const std::string& f) { return fs::is_symlink(f) && fs::read_symlink(f) == f + ".d"; }},
  };
  // Root can read a file with mode 0, so that kind would not fail to load.
  if (geteuid() != 0) {  // root reads it anyway
    kinds.push_back({"a file we may not read",
                     [](const std::string& f) {
                       Write(f, "10.0.0.1\r\n");
                       chmod(f.c_str(), 0);
                     },
                     [](const std::string& f) {
                       // Permission is given back before reading, which also lets the temp
                       // directory be removed afterwards.
                       chmod(f.c_str(), 0600);
                       return Read(f) == "10.0.0.1\r\n";
                     }});
  }
  AppPaths paths;
  paths.store_file = "store.reg";
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    // Each kind gets its own directory so files made for one kind cannot affect the next.
    fs::path dir = dir_ / kind.name;
    fs::create_directory(dir);
    fs::current_path(dir);
    for (const std::string& f : files) kind.make(f);
    prompt_->messages.clear();
    {
      TAgent agent(paths, [] { return new TProxyClient(); });
      agent.Create({}, "0");
      agent.Quit();
      // Saving through SaveLines after Quit checks that the rules file is also refused on this
      // second path, not only by the agent.
      SaveLines(agent.CookieRuleLines, kCookieRulesFile);  // as the cookie control dialog saves its rules
    }
    for (const std::string& f : files) {
      EXPECT_TRUE(kind.kept(f)) << f;
      std::string said = "Not saving \"" + f + "\": it could not be read, so it stays as it was";
      EXPECT_NE(std::find(prompt_->messages.begin(), prompt_->messages.end(), said), prompt_->messages.end()) << f;
    }
    // Back to dir_ before the next kind, and for the fixture's cleanup.
    fs::current_path(dir_);
  }
  PublishCookieRules(TLineList());
}

TEST_F(StartupTest, SessionsThatOutliveTheAgentReachNeitherItsSinksNorTheCookieLog) {
  Reactor& reactor = Reactor::ForThisThread();
  SetAppReactor(&reactor);
  AppPaths paths;
  paths.store_file = "store.reg";
  // Held by shared_ptr and captured by value, so the count stays readable after the agent and its
  // handler are gone.
  auto calls = std::make_shared<std::atomic<int>>(0);
  TProxyClientEvent session_sink;  // the copy every session gets
  {
    TAgent agent(paths, [] { return new TProxyClient(); });
    agent.OnVIPMessage = [calls](TProxyClient*, const char*) { ++*calls; };
    agent.Create({}, "0");
    Settings().log_cookies = true;
    PublishSettings();
    // A copy of the listener's sink, as each session holds, kept alive beyond the agent's scope.
    session_sink = agent.Listener()->OnVIPMessage;
    session_sink(nullptr, "while the agent lives");
    EXPECT_EQ(*calls, 1);
  }
  // With no app reactor and the agent destroyed, the late call below must be dropped instead of
  // reaching the agent's handler.
  SetAppReactor(nullptr);  // as the program does once its loop is over
  CookieLog().Clear();

  std::thread late_session([&] {
    session_sink(nullptr, "after the agent");
    FilterResponseCookies("HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\n\r\n", "site.example");
  });
  late_session.join();
  EXPECT_EQ(*calls, 1);
  // log_cookies is still true here, so an empty log shows that the late session's cookies were not
  // logged.
  EXPECT_TRUE(CookieLog().Rows().empty());

  // Settings are reset and published again so cookie logging is off for later tests.
  Settings() = TSettings{};
  PublishSettings();
}

TEST_F(StartupTest, TheAgentAnswersLaterStartsUntilItGoes) {
  Reactor& reactor = Reactor::ForThisThread();
  AppPaths paths;
  paths.store_file = "store.reg";
  paths.instance_socket = (dir_ / "inst.sock").string();
  auto agent = std::make_unique<TAgent>(paths, [] { return new TProxyClient(); });
  // Listening means this agent owns the instance socket, so HandOverToRunningInstance from the
  // second thread reaches it.
  ASSERT_EQ(agent->TakeRendezvous(), InstanceServer::ListenResult::Listening);
  std::string told;
  agent->OnCommandLine = [&](const std::string& text) { told = text; };

  std::atomic<bool> done{false};
  bool handed = false;
  std::thread second([&] {
    handed = HandOverToRunningInstance(paths.instance_socket, "/DEBUG true");
    done = true;
  });
  // The handover can only finish once the agent answers through the reactor, so this thread pumps
  // it in 10 ms steps, with a 10 second deadline.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done && std::chrono::steady_clock::now() < deadline) reactor.RunOnce(10);
  second.join();
  EXPECT_TRUE(handed);
  EXPECT_EQ(agent->edtParams, "/DEBUG true");
  EXPECT_EQ(told, "/DEBUG true");

  // Destroying the agent removes the socket, so a later start finds no running instance.
  agent.reset();
  EXPECT_FALSE(std::filesystem::exists(paths.instance_socket));
  EXPECT_FALSE(ProbeRunningInstance(paths.instance_socket));
}

}  // namespace
}  // namespace mk
