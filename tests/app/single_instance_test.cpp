#include "app/single_instance.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "app_test_support.h"
#include "net/reactor.h"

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

TEST_F(SingleInstanceTest, StatusIsTheRunningInstancesTextWholeAndNothingWithoutOne) {
  Reactor& reactor = Reactor::ForThisThread();
  std::string path = SocketPath();
  std::string text;
  EXPECT_FALSE(AskRunningInstanceStatus(path, text));  // nobody there

  InstanceServer server(reactor);
  ASSERT_EQ(server.Listen(path), InstanceServer::ListenResult::Listening);
  // Several lines, and more than one read's worth, so the asker must read to the end.
  std::string status = "Surf mode: Murkel Mode\nRunning Connections: 2\n";
  while (status.size() < 20000) status += "Good: 1 | Untested: 2 | Bad: 0\n";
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

}  // namespace
}  // namespace mk
