#include "app/single_instance.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "app/agent.h"
#include "app/instance_commands.h"
#include "support/app_test_support.h"
#include "engine/route_selection.h"
#include "net/app_thread.h"
#include "net/reactor.h"
#include "proxylist/check_engine.h"

namespace mk {
namespace {

class SingleInstanceTest : public testing::InTempDir {
 protected:
  void TearDown() override {
    for (int fd : fds_) close(fd);
    InTempDir::TearDown();
  }
  std::string SocketPath() const { return (dir_ / "inst.sock").string(); }
  // A Unix-domain socket bound at `path`, listening or not (closed at the end of the test).
  int Bind(const std::string& path, bool listening) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    if (listening) {
      EXPECT_EQ(listen(fd, 8), 0);
    }
    fds_.push_back(fd);
    return fd;
  }
  int Connect(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    fds_.push_back(fd);
    return fd;
  }
  static ino_t Inode(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  // Runs `reactor` until `done`, bounded so that a broken server fails instead of hanging.
  template <typename Done>
  static bool RunUntil(Reactor& reactor, Done done, int seconds = 10) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done() && std::chrono::steady_clock::now() < deadline) reactor.RunOnce(10);
    return done();
  }

  // Runs `ask` on a thread of its own (the asking side blocks) while this thread's reactor
  // answers; returns what `ask` returned.
  template <typename Ask>
  static auto Asked(Reactor& reactor, Ask ask) {
    std::atomic<bool> done{false};
    decltype(ask()) result{};
    std::thread second([&] {
      result = ask();
      done = true;
    });
    RunUntil(reactor, [&] { return done.load(); });
    second.join();
    return result;
  }

  std::vector<int> fds_;
};

TEST_F(SingleInstanceTest, ProbeShowAndCommandLine) {
  Reactor& reactor = Reactor::ForThisThread();
  std::string path = SocketPath();
  EXPECT_FALSE(ProbeRunningInstance(path));
  InstanceServer server(reactor);
  ASSERT_EQ(server.Listen(path), InstanceServer::ListenResult::Listening);
  int shows = 0;
  std::string handed;
  server.OnShow = [&] { ++shows; };
  server.OnCommandLine = [&](const std::string& text) { handed = text; };

  // The asking side blocks; the answering side is this thread's reactor.
  std::atomic<bool> done{false};
  bool answered = false;
  std::thread second([&] {
    answered = HandOverToRunningInstance(path, std::string(300, 'x'));
    done = true;
  });
  RunUntil(reactor, [&] { return done.load(); });
  second.join();
  EXPECT_TRUE(answered);
  EXPECT_EQ(shows, 1);
  EXPECT_EQ(handed, std::string(260, 'x'));

  InstanceServer rival(reactor);
  EXPECT_EQ(rival.Listen(path), InstanceServer::ListenResult::AnotherInstanceRuns);
}

TEST_F(SingleInstanceTest, ACommandIsAnsweredWithWhatCameOfItAndTheOldRequestsStillWork) {
  Reactor& reactor = Reactor::ForThisThread();
  std::string path = SocketPath();
  TInstanceReply reply;
  EXPECT_FALSE(AskRunningInstanceToDo(path, "check", reply));  // nobody there

  InstanceServer server(reactor);
  ASSERT_EQ(server.Listen(path), InstanceServer::ListenResult::Listening);
  // An instance that serves no commands refuses them, and says so.
  ASSERT_TRUE(Asked(reactor, [&] { return AskRunningInstanceToDo(path, "check", reply); }));
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.text, "this program takes no commands");

  std::vector<std::string> done;
  server.OnDo = [&](const std::string& command) -> TInstanceReply {
    done.push_back(command);
    if (command == "mode direct") return {true, "surf mode: Direct Net"};
    if (command == "check") return {false, "the proxy list is empty:\nnothing to check"};
    return {false, "unknown command: " + command};
  };
  std::string shown, handed;
  server.OnShow = [&] { shown = "shown"; };
  server.OnCommandLine = [&](const std::string& text) { handed = text; };
  struct Case {
    std::string command;
    bool ok;
    std::string text;
  } cases[] = {
      {"mode direct", true, "surf mode: Direct Net"},
      {"check", false, "the proxy list is empty: nothing to check"},  // one line, whatever the instance said
      {"fly\r\naway", false, "unknown command: fly  away"},           // the request stays one line too
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(Asked(reactor, [&] { return AskRunningInstanceToDo(path, c.command, reply); })) << c.command;
    EXPECT_EQ(reply.ok, c.ok) << c.command;
    EXPECT_EQ(reply.text, c.text) << c.command;
  }
  EXPECT_EQ(done, (std::vector<std::string>{"mode direct", "check", "fly  away"}));

  // What older starts ask is answered as before.
  EXPECT_TRUE(Asked(reactor, [&] { return ProbeRunningInstance(path); }));
  EXPECT_TRUE(Asked(reactor, [&] { return HandOverToRunningInstance(path, "/DEBUG true"); }));
  EXPECT_EQ(shown, "shown");
  EXPECT_EQ(handed, "/DEBUG true");
  EXPECT_EQ(done.size(), 3u);  // a command line carries out nothing by itself
}

TEST_F(SingleInstanceTest, AnOlderInstanceThatKnowsNoCommandsIsAnsweredAsARefusal) {
  // The older instance answers every request it does not know with "ERROR".
  int listener = Bind(SocketPath(), true);
  std::thread older([listener] {
    int fd = accept(listener, nullptr, nullptr);
    char buf[256];
    (void)!recv(fd, buf, sizeof buf, 0);
    (void)!send(fd, "ERROR\n", 6, MSG_NOSIGNAL);
    close(fd);
  });
  TInstanceReply reply;
  EXPECT_TRUE(AskRunningInstanceToDo(SocketPath(), "mode direct", reply));
  older.join();
  EXPECT_FALSE(reply.ok);
  EXPECT_NE(reply.text.find("takes no commands"), std::string::npos) << reply.text;
}

TEST_F(SingleInstanceTest, StatusIsTheRunningInstancesTextWholeAndNothingWithoutOne) {
  Reactor& reactor = Reactor::ForThisThread();
  std::string path = SocketPath();
  std::string text;
  EXPECT_FALSE(AskRunningInstanceStatus(path, text));  // nobody there

  InstanceServer server(reactor);
  ASSERT_EQ(server.Listen(path), InstanceServer::ListenResult::Listening);
  // Several lines, and more than one read's worth, so the asker must read to the end.
  std::string status = "Surf mode: Murkel Mode\nRunning Connections: 2\n";
  while (status.size() < 20000) status += "Nodes: good 1 | untested 2 | bad 0\n";
  auto ask = [&](std::string& answer) {
    std::atomic<bool> done{false};
    bool answered = false;
    std::thread second([&] {
      answered = AskRunningInstanceStatus(path, answer);
      done = true;
    });
    RunUntil(reactor, [&] { return done.load(); });
    second.join();
    return answered;
  };

  // An instance that keeps no status refuses the request.
  EXPECT_FALSE(ask(text));
  EXPECT_EQ(text, "");

  int asked = 0;
  server.OnStatus = [&] {
    ++asked;
    return status;
  };
  EXPECT_TRUE(ask(text));
  EXPECT_EQ(text, status);
  EXPECT_EQ(asked, 1);
}

TEST_F(SingleInstanceTest, OnlyARendezvousNobodyListensOnIsReplaced) {
  using Result = InstanceServer::ListenResult;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    Result result;
    bool kept;  // the thing at the path is still the one made
  } cases[] = {
      {"nothing there", [](const std::string&) {}, Result::Listening, false},
      {"a socket left by a crashed instance (connect refused)", [&](const std::string& p) { Bind(p, false); },
       Result::Listening, false},
      {"an instance that takes the connection but never answers", [&](const std::string& p) { Bind(p, true); },
       Result::AnotherInstanceRuns, true},
      {"a file that is no socket", [](const std::string& p) { Write(p, "mine"); }, Result::Failed, true},
  };
  Reactor& reactor = Reactor::ForThisThread();
  int n = 0;
  for (const Case& c : cases) {
    std::string path = (dir_ / ("s" + std::to_string(n++))).string();
    c.make(path);
    ino_t before = Inode(path);
    InstanceServer server(reactor);
    EXPECT_EQ(server.Listen(path), c.result) << c.name;
    EXPECT_EQ(before != 0 && Inode(path) == before, c.kept) << c.name;
  }
}

TEST_F(SingleInstanceTest, AClientThatNeverAsksIsDroppedAndDoesNotHoldUpOthers) {
  Reactor& reactor = Reactor::ForThisThread();
  InstanceServer server(reactor);
  ASSERT_EQ(server.Listen(SocketPath()), InstanceServer::ListenResult::Listening);
  int silent = Connect(SocketPath());

  std::atomic<bool> done{false};
  bool answered = false;
  std::thread prober([&] {
    answered = ProbeRunningInstance(SocketPath());
    done = true;
  });
  RunUntil(reactor, [&] { return done.load(); });
  prober.join();
  EXPECT_TRUE(answered);

  // The server ends the silent connection: the client reads the end of the stream.
  char byte;
  auto closed_by_server = [&] { return recv(silent, &byte, 1, MSG_DONTWAIT) == 0; };
  EXPECT_TRUE(RunUntil(reactor, closed_by_server, 3 * kInstanceRequestTimeoutMs / 1000 + 10));
}

TEST_F(SingleInstanceTest, CommandsAreTakenFromACommandLineAndTheRestIsLeft) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> commands;
    std::string rest;
  } cases[] = {
      {{}, {}, ""},
      {{"--mode", "direct", "--check"}, {"mode direct", "check"}, ""},
      {{"--port", "0", "--update-list", "/DEBUG", "true", "--node-list", "--announce"},
       {"update-list", "node-list", "announce"},
       "--port 0 /DEBUG true"},
      {{"-v", "--mode"}, {}, "-v --mode"},  // a switch without its value is no command
      // A file name is handed whole, blanks and all.
      {{"--import-list", "/home/u/my list.txt", "-v"}, {"import-list /home/u/my list.txt"}, "-v"},
  };
  for (const Case& c : cases) {
    std::string rest = "unset";
    EXPECT_EQ(HandedCommands(c.args, &rest), c.commands) << JoinCommandLine(c.args);
    EXPECT_EQ(rest, c.rest) << JoinCommandLine(c.args);
  }
}

// A created agent on the loopback, as a running program has it.
class InstanceCommandsTest : public SingleInstanceTest {
 protected:
  void SetUp() override {
    SingleInstanceTest::SetUp();
    SetAppReactor(&Reactor::ForThisThread());
    paths_.store_file = "store.reg";
    paths_.instance_socket = SocketPath();
    agent_ = std::make_unique<TAgent>(paths_);
    ASSERT_EQ(agent_->TakeRendezvous(), InstanceServer::ListenResult::Listening);
    agent_->Create({}, "0");
    ASSERT_TRUE(agent_->EngineStarted());
    TCheckEngine& checker = *agent_->Checker();
    checker.TestAddr = "127.0.0.1";
    checker.TestPort = "0";
    checker.LocalAddresses = [] { return std::vector<std::string>{"127.0.0.1"}; };
    checker.ProbeTunnels = false;
    prompt_->messages.clear();  // what start-up had to say
  }
  void TearDown() override {
    agent_.reset();
    SetAppReactor(nullptr);
    Settings() = TSettings{};
    PublishSettings();
    SingleInstanceTest::TearDown();
  }
  // A loopback port nobody listens on: a check of it fails at once and stays local.
  static int ClosedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
  }

  AppPaths paths_;
  std::unique_ptr<TAgent> agent_;
};

TEST_F(InstanceCommandsTest, EachCommandIsCarriedOutOrRefusedWithItsReason) {
  Settings().state_ipp = 0;
  Settings().httpproxy_updateurl = "";
  struct Case {
    std::string command;
    bool ok;
    std::string text;
  } cases[] = {
      {"mode direct", true, "surf mode: Direct Net"},
      {"mode murkel", true, "surf mode: Murkel Mode"},
      {"mode sideways", false, "unknown surf mode 'sideways': direct, murkel or super"},
      {"check", false, "the proxy list is empty: nothing to check"},
      {"announce", false, "announcing is off (state_ipp is 0 in the settings)"},
      {"update-list", false, "no update URL is set (Proxy-Engine > Settings...): no list download"},
      {"reboot", false, "unknown command: reboot"},
  };
  Reactor& reactor = Reactor::ForThisThread();
  ServeInstanceCommands(*agent_);
  for (const Case& c : cases) {
    TInstanceReply reply;
    ASSERT_TRUE(Asked(reactor, [&] { return AskRunningInstanceToDo(paths_.instance_socket, c.command, reply); }))
        << c.command;
    EXPECT_EQ(reply.ok, c.ok) << c.command;
    EXPECT_EQ(reply.text, c.text) << c.command;
  }
  EXPECT_EQ(agent_->Routes()->SurfMode(), smMurkel);
  EXPECT_EQ(Settings().httpproxy_typ, smMurkel);  // kept, as the user's own choice is
  // Refused, not asked: no question waits for anybody; the replies tell the mode changes,
  // and no box over the desktop repeats them.
  EXPECT_EQ(prompt_->messages, std::vector<std::string>{});
}

TEST_F(InstanceCommandsTest, AHandedCheckStartsOnTheListAndAnOlderStartsCommandLineIsCarriedOutToo) {
  agent_->ProxyList.AddEntry("127.0.0.1", std::to_string(ClosedPort()));
  std::vector<std::string> heard;
  ServeInstanceCommands(*agent_, [&](const std::string& command, const TInstanceReply& reply) {
    heard.push_back(command + (reply.ok ? ": " : ": not done: ") + reply.text);
  });
  Reactor& reactor = Reactor::ForThisThread();
  TInstanceReply reply;
  ASSERT_TRUE(Asked(reactor, [&] { return AskRunningInstanceToDo(paths_.instance_socket, "check", reply); }));
  EXPECT_TRUE(reply.ok) << reply.text;
  EXPECT_EQ(reply.text, "check started: 1 proxy");
  // It really ran: the proxy that refuses connections is found not working.
  EXPECT_TRUE(RunUntil(reactor, [&] { return agent_->Checker()->Tally().failed == 1; }));

  // An older second start hands "--mode" in its command line only.
  ASSERT_TRUE(Asked(reactor, [&] { return HandOverToRunningInstance(paths_.instance_socket, "-v --mode direct"); }));
  EXPECT_EQ(agent_->Routes()->SurfMode(), smDirectNet);
  EXPECT_EQ(agent_->edtParams, "-v --mode direct");
  EXPECT_EQ(heard, (std::vector<std::string>{"check: check started: 1 proxy", "mode direct: surf mode: Direct Net"}));
}

TEST_F(InstanceCommandsTest, AHandedImportAddsTheNewProxiesSavesTheListAndSaysWhatItDidInOneLine) {
  agent_->ProxyList.AddEntry("10.0.0.1", "8080");
  const std::string file = (dir_ / "forum list.txt").string();
  Write(file, "10.0.0.1:8080\n10.0.0.2 3128\n# a comment\nnot a proxy\n");
  ServeInstanceCommands(*agent_);
  Reactor& reactor = Reactor::ForThisThread();
  struct Case {
    std::string file;
    bool ok;
    std::string text;
  } cases[] = {
      {file, true, "imported " + file + ": 1 proxy added, 1 already in the list, 1 line unreadable"},
      {file, true, "imported " + file + ": 0 proxies added, 2 already in the list, 1 line unreadable"},
      {(dir_ / "missing.txt").string(), false,
       "cannot import " + (dir_ / "missing.txt").string() + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    TInstanceReply reply;
    ASSERT_TRUE(Asked(reactor, [&] { return AskRunningInstanceToDo(paths_.instance_socket, "import-list " + c.file, reply); }));
    EXPECT_EQ(reply.ok, c.ok) << c.text;
    EXPECT_EQ(reply.text, c.text);
  }
  // Saved at once: the list file holds both proxies, in the agent's form.
  EXPECT_EQ(Read(ProxyListFile(Settings())), "10.0.0.1\t8080\t\t\t\t\r\n10.0.0.2\t3128\t\t\t\t\r\n");
}
}  // namespace
}  // namespace mk
