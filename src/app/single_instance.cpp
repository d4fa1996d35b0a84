#include "app/single_instance.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace mk {
namespace {

bool MakeAddress(const std::string& path, sockaddr_un& addr) {
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// One request, one answer line; bounded by a short time-out so a hung instance cannot
// hang the second start.
bool Ask(const std::string& path, const std::string& request, std::string& answer) {
  sockaddr_un addr;
  if (!MakeAddress(path, addr)) return false;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  std::string line = request + "\n";
  if (ok) ok = send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
  answer.clear();
  char buf[64];
  while (ok && answer.find('\n') == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ok = false;
      break;
    }
    answer.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (ok) answer.resize(answer.find('\n'));
  return ok;
}

// Sends all of `data` on a non-blocking socket, waiting a little for room when the peer
// reads slowly; a peer that stops reading gets what went so far.
void SendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 1000) > 0) continue;
    }
    return;
  }
}

// Whether the rendezvous at `path` is left over: nothing there, or a socket file that
// refuses connections. Anything that takes a connection (or whose backlog is full) is a
// live instance, however slow.
enum class Rendezvous { Free, Stale, Live, Unusable };

Rendezvous CheckRendezvous(const std::string& path, const sockaddr_un& addr) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Rendezvous::Unusable;
  int result = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  int err = errno;
  close(fd);
  if (result == 0) return Rendezvous::Live;
  if (err == ENOENT) return Rendezvous::Free;
  if (err == EACCES || err == EPERM) return Rendezvous::Unusable;
  if (err != ECONNREFUSED) return Rendezvous::Live;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Rendezvous::Free : Rendezvous::Unusable;
  return S_ISSOCK(st.st_mode) ? Rendezvous::Stale : Rendezvous::Unusable;  // never remove another file
}

}  // namespace

bool ProbeRunningInstance(const std::string& socket_path) {
  std::string answer;
  return Ask(socket_path, "PROBE", answer) && answer == std::to_string(kInstanceProbeAnswer);
}

bool HandOverToRunningInstance(const std::string& socket_path, const std::string& command_line, bool show) {
  if (!ProbeRunningInstance(socket_path)) return false;
  std::string answer;
  if (show) Ask(socket_path, "SHOW", answer);
  if (command_line.empty()) return true;
  std::string handed = command_line.substr(0, kMaxHandedCommandLine);
  for (char& c : handed)
    if (c == '\n' || c == '\r') c = ' ';  // one request line
  return Ask(socket_path, "CMDLINE " + handed, answer) && answer == "OK";
}

bool AnswerRunningInstance(const std::string& socket_path, const std::string& how, int& answered) {
  answered = 0;
  std::string answer;
  if (!Ask(socket_path, "ANSWER " + how, answer) || answer.rfind("OK ", 0) != 0) return false;
  answered = std::atoi(answer.c_str() + 3);
  return true;
}

bool AskRunningInstanceToDo(const std::string& socket_path, const std::string& command, TInstanceReply& reply) {
  reply = {};
  std::string request = "DO " + command;
  for (char& c : request)
    if (c == '\n' || c == '\r') c = ' ';  // one request line
  std::string answer;
  if (!Ask(socket_path, request, answer)) return false;
  if (answer.rfind("OK", 0) == 0 && (answer.size() == 2 || answer[2] == ' ')) {
    reply = {true, answer.size() > 3 ? answer.substr(3) : std::string()};
  } else if (answer.rfind("ERR ", 0) == 0) {
    reply = {false, answer.substr(4)};
  } else {
    reply = {false, "the running program takes no commands (an older version?); quit it and start again"};
  }
  return true;
}

bool AskRunningInstanceStatus(const std::string& socket_path, std::string& text) {
  text.clear();
  sockaddr_un addr;
  if (!MakeAddress(socket_path, addr)) return false;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const std::string request = "STATUS\n";
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  // The answer has no length of its own: it ends where the instance closes.
  char buf[4096];
  while (ok) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxStatusText) {
      text.resize(kMaxStatusText);
      break;
    }
  }
  close(fd);
  if (!ok || text.empty() || text == "ERROR\n") {
    text.clear();
    return false;
  }
  return true;
}

InstanceServer::~InstanceServer() {
  while (!connections_.empty()) Drop(connections_.begin()->first);
  if (listen_fd_ >= 0) {
    reactor_.Unwatch(listen_fd_);
    close(listen_fd_);
    // Only our own rendezvous: another instance may have replaced it meanwhile.
    struct stat st {};
    if (stat(path_.c_str(), &st) == 0 && st.st_ino == inode_) unlink(path_.c_str());
  }
}

InstanceServer::ListenResult InstanceServer::Listen(const std::string& socket_path) {
  sockaddr_un addr;
  if (!MakeAddress(socket_path, addr)) return ListenResult::Failed;
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return ListenResult::Failed;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd, 8) == 0) {
      listen_fd_ = fd;
      path_ = socket_path;
      struct stat st {};
      if (stat(socket_path.c_str(), &st) == 0) inode_ = st.st_ino;
      reactor_.Watch(fd, EPOLLIN, this);
      return ListenResult::Listening;
    }
    int err = errno;
    close(fd);
    if (err != EADDRINUSE) return ListenResult::Failed;
    switch (CheckRendezvous(socket_path, addr)) {
      case Rendezvous::Live:
        return ListenResult::AnotherInstanceRuns;
      case Rendezvous::Unusable:
        return ListenResult::Failed;
      case Rendezvous::Stale:
        unlink(socket_path.c_str());  // left behind by an instance that died without cleaning up
        break;
      case Rendezvous::Free:
        break;
    }
  }
  return ListenResult::Failed;
}

void InstanceServer::Drop(int fd) {
  auto it = connections_.find(fd);
  if (it == connections_.end()) return;
  reactor_.CancelTimer(it->second->deadline);
  reactor_.Unwatch(fd);
  close(fd);
  connections_.erase(it);
}

void InstanceServer::HandleEvents(uint32_t) {
  // Both the listening socket and the request connections come here; which one is told
  // by trying to accept first.
  for (;;) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) break;
    auto connection = std::make_unique<Connection>();
    // A start that connects and never asks must not hold its descriptor for good.
    connection->deadline = reactor_.RunAfter(kInstanceRequestTimeoutMs, [this, fd] { Drop(fd); });
    connections_[fd] = std::move(connection);
    reactor_.Watch(fd, EPOLLIN | EPOLLRDHUP, this);
  }
  std::vector<int> finished;
  for (auto& [fd, connection] : connections_) {
    Connection& c = *connection;
    bool done = false;
    char buf[512];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        c.received.append(buf, static_cast<size_t>(n));
        if (c.received.size() > 1024) done = true;  // no request is that long
        continue;
      }
      if (n == 0 || errno != EAGAIN) done = true;
      break;
    }
    size_t nl = c.received.find('\n');
    if (nl != std::string::npos) {
      HandleRequest(fd, c.received.substr(0, nl));
      done = true;
    }
    if (done) finished.push_back(fd);
  }
  for (int fd : finished) Drop(fd);
}

void InstanceServer::HandleRequest(int fd, const std::string& line) {
  std::string answer = "OK\n";
  if (line == "PROBE") {
    answer = std::to_string(kInstanceProbeAnswer) + "\n";
  } else if (line == "SHOW") {
    if (OnShow) OnShow();
  } else if (line == "STATUS" && OnStatus) {
    answer = OnStatus();
    if (answer.size() > kMaxStatusText) answer.resize(kMaxStatusText);
    if (answer.empty()) answer = "\n";  // something, so the asker can tell it from a refusal
  } else if (line.rfind("ANSWER ", 0) == 0 && OnAnswer) {
    // "yes" is how older second starts say "mode": their Yes switched the mode.
    const std::string word = line.substr(7);
    if (word == "once") {
      answer = "OK " + std::to_string(OnAnswer(PromptAnswer::Once)) + "\n";
    } else if (word == "mode" || word == "yes") {
      answer = "OK " + std::to_string(OnAnswer(PromptAnswer::Yes)) + "\n";
    } else if (word == "no") {
      answer = "OK " + std::to_string(OnAnswer(PromptAnswer::No)) + "\n";
    } else {
      answer = "ERROR\n";
    }
  } else if (line.rfind("DO ", 0) == 0) {
    TInstanceReply reply{false, "this program takes no commands"};
    if (OnDo) reply = OnDo(line.substr(3));
    std::string text = reply.text.substr(0, kMaxReplyText);
    for (char& c : text)
      if (c == '\n' || c == '\r') c = ' ';  // the reply is one line
    answer = (reply.ok ? "OK " : "ERR ") + text + "\n";
  } else if (line.rfind("CMDLINE ", 0) == 0) {
    if (OnCommandLine) OnCommandLine(line.substr(8, kMaxHandedCommandLine));
  } else {
    answer = "ERROR\n";
  }
  SendAll(fd, answer);
}

}  // namespace mk
