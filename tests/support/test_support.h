// Helpers for the network layer tests: bounded waits that pump a reactor, OS-picked ports
// on 127.0.0.1, and a plain socket the tests drive by hand as the far end of a connection.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "net/reactor.h"
#include "net/wsocket.h"

namespace mk::test {

using namespace std::chrono_literals;

// Upper bound of every wait: long enough for a loaded sanitizer run, short enough that a
// missing event fails the test instead of hanging it.
inline constexpr std::chrono::milliseconds kWait = 10s;

// Pumps the reactor until pred holds; false if the deadline passed first.
template <class Pred>
bool RunUntil(Reactor& reactor, Pred pred, std::chrono::milliseconds timeout = kWait) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    reactor.RunOnce(5);
  }
  return true;
}

// Polls pred (without pumping anything) until it holds or the deadline passes. For
// conditions that other threads bring about.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds timeout = kWait) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    poll(nullptr, 0, 2);
  }
  return true;
}

// Runs a few short rounds so that whatever is already due gets delivered: used before
// checking that something did NOT happen (a second close event, a stale notification).
inline void Settle(Reactor& reactor, int rounds = 10) {
  for (int i = 0; i < rounds; ++i) reactor.RunOnce(1);
}

// True when nothing the reactor watches is ready (no socket, timer or post from another
// thread): its next round would sleep. A ready fd that a handler leaves as it is shows here,
// which is how a loop that would spin is caught without looking at a clock.
inline bool ReactorIdle(Reactor& reactor) {
  pollfd p{reactor.Fd(), POLLIN, 0};
  return poll(&p, 1, 0) == 0;
}

// Bytes that are not all alike, so a reordering or a lost chunk shows.
inline std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

inline int LocalPortOf(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return -1;
  return ntohs(sa.sin_port);
}

inline sockaddr_in Loopback(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// Open descriptors and threads of this process, for leak checks.
inline int CountDirEntries(const char* path) {
  DIR* dir = opendir(path);
  if (dir == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') ++n;
  closedir(dir);
  return n - (std::string_view(path) == "/proc/self/fd" ? 1 : 0);  // the DIR's own fd
}
inline int OpenFdCount() { return CountDirEntries("/proc/self/fd"); }
inline int ThreadCount() { return CountDirEntries("/proc/self/task"); }
// The thread count to compare against later. A sanitizer may start a helper thread of its
// own when the process creates its first thread, so one is created and joined first.
inline int BaselineThreadCount() {
  std::thread([] {}).join();
  return ThreadCount();
}

// A plain listening socket on 127.0.0.1 with a port the OS picked.
class PlainListener {
 public:
  PlainListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = Loopback(0);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd_, 64) != 0) {
      Close();
      return;
    }
    port_ = LocalPortOf(fd_);
  }
  ~PlainListener() { Close(); }
  PlainListener(const PlainListener&) = delete;
  PlainListener& operator=(const PlainListener&) = delete;

  int Port() const { return port_; }
  int Fd() const { return fd_; }
  // Takes one connection, pumping reactor meanwhile; -1 if none arrived in time.
  int Accept(Reactor& reactor) {
    int fd = -1;
    RunUntil(reactor, [&] {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 0) == 1) fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      return fd >= 0;
    });
    return fd;
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = -1;
};

// A port on 127.0.0.1 that nobody listens on (it was free a moment ago): connects to it
// are refused.
inline int ClosedPort() {
  PlainListener l;
  return l.Port();
}

// The far end of a connection, driven by the test itself. Non-blocking; every wait pumps
// the given reactor so the socket under test keeps running on the same thread.
class Peer {
 public:
  Peer() = default;
  explicit Peer(int fd) : fd_(fd) {
    if (fd_ >= 0) fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~Peer() { Close(); }
  Peer(Peer&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Peer& operator=(Peer&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }

  // A blocking connect to 127.0.0.1:port: the kernel completes it from the backlog, so
  // nobody needs to accept first.
  static Peer ConnectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = Loopback(port);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(fd);
      fd = -1;
    }
    return Peer(fd);
  }

  int Fd() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Port() const { return LocalPortOf(fd_); }

  // Writes all of data; false if the connection failed or the deadline passed.
  bool SendAll(Reactor& reactor, std::string_view data) {
    size_t done = 0;
    bool failed = false;
    RunUntil(reactor, [&] {
      while (done < data.size()) {
        ssize_t n = send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
          done += static_cast<size_t>(n);
          continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) failed = true;
        break;
      }
      return failed || done == data.size();
    });
    return !failed && done == data.size();
  }

  // Reads until n bytes are there, the peer closed, or the deadline passed.
  std::string ReadExactly(Reactor& reactor, size_t n) {
    std::string out;
    RunUntil(reactor, [&] {
      ReadSome(out, n - out.size());
      return out.size() >= n || eof_;
    });
    return out;
  }

  // Reads everything until the other side has closed (or reset) the connection.
  std::string ReadUntilClosed(Reactor& reactor) {
    std::string out;
    RunUntil(reactor, [&] {
      ReadSome(out, 1 << 20);
      return eof_;
    });
    return out;
  }
  // True once a read saw the end of the stream (orderly or by reset).
  bool SawEof() const { return eof_; }
  // How the stream ended: 0 for an orderly end, else the errno of the failed read.
  int EndError() const { return end_error_; }

  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // Closes with lingering on and a zero timeout: the other side gets a connection reset.
  void Reset() {
    if (fd_ < 0) return;
    linger li{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &li, sizeof li);
    Close();
  }

 private:
  void ReadSome(std::string& out, size_t limit) {
    char buf[65536];
    while (limit > 0) {
      ssize_t n = recv(fd_, buf, std::min(sizeof buf, limit), 0);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        limit -= static_cast<size_t>(n);
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        eof_ = true;
        end_error_ = n == 0 ? 0 : errno;
      }
      return;
    }
  }

  int fd_ = -1;
  bool eof_ = false;
  int end_error_ = 0;
};

// Records what a socket reports. Its data handler reads one chunk per event, as most
// owners do, and relies on the socket to call it again while data remains.
struct EventLog {
  std::vector<std::string> events;  // "connected:<err>", "sent:<err>", "closed:<err>", "error:<code>"
  std::string data;
  size_t data_at_close = std::string::npos;  // how much had been read when the close came
  int connected = 0, sent = 0, closed = 0, errors = 0;
  int close_error = -1;

  void Attach(TCustomWSocket& s) {
    s.OnSessionConnected = [this](TCustomWSocket*, uint16_t e) {
      ++connected;
      events.push_back("connected:" + std::to_string(e));
    };
    s.OnDataAvailable = [this](TCustomWSocket* sock, uint16_t) {
      char buf[8192];
      int n = sock->Receive(buf, sizeof buf);
      if (n > 0) data.append(buf, static_cast<size_t>(n));
    };
    s.OnDataSent = [this](TCustomWSocket*, uint16_t e) {
      ++sent;
      events.push_back("sent:" + std::to_string(e));
    };
    s.OnSessionClosed = [this](TCustomWSocket*, uint16_t e) {
      ++closed;
      close_error = e;
      data_at_close = data.size();
      events.push_back("closed:" + std::to_string(e));
    };
    s.OnError = [this](TCustomWSocket* sock) {
      ++errors;
      events.push_back("error:" + std::to_string(sock->LastError()));
    };
  }
};

}  // namespace mk::test
