#include "app/single_instance.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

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

}  // namespace

bool ProbeRunningInstance(const std::string& socket_path) {
  std::string answer;
  return Ask(socket_path, "PROBE", answer) && answer == std::to_string(kInstanceProbeAnswer);
}

bool HandOverToRunningInstance(const std::string& socket_path, const std::string& command_line) {
  if (!ProbeRunningInstance(socket_path)) return false;
  std::string answer;
  Ask(socket_path, "SHOW", answer);
  if (command_line.empty()) return true;
  std::string handed = command_line.substr(0, kMaxHandedCommandLine);
  for (char& c : handed)
    if (c == '\n' || c == '\r') c = ' ';  // one request line
  return Ask(socket_path, "CMDLINE " + handed, answer) && answer == "OK";
}

InstanceServer::~InstanceServer() {
  for (auto& [fd, connection] : connections_) {
    reactor_.Unwatch(fd);
    close(fd);
  }
  if (listen_fd_ >= 0) {
    reactor_.Unwatch(listen_fd_);
    close(listen_fd_);
    // Only our own rendezvous: another instance may have replaced it meanwhile.
    struct stat st {};
    if (stat(path_.c_str(), &st) == 0 && st.st_ino == inode_) unlink(path_.c_str());
  }
}

bool InstanceServer::Listen(const std::string& socket_path) {
  sockaddr_un addr;
  if (!MakeAddress(socket_path, addr)) return false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd, 8) == 0) {
      listen_fd_ = fd;
      path_ = socket_path;
      struct stat st {};
      if (stat(socket_path.c_str(), &st) == 0) inode_ = st.st_ino;
      reactor_.Watch(fd, EPOLLIN, this);
      return true;
    }
    int err = errno;
    close(fd);
    if (err != EADDRINUSE || ProbeRunningInstance(socket_path)) return false;
    // Left behind by an instance that died without cleaning up.
    unlink(socket_path.c_str());
  }
  return false;
}

void InstanceServer::HandleEvents(uint32_t) {
  // Both the listening socket and the request connections come here; which one is told
  // by trying to accept first.
  for (;;) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) break;
    connections_[fd] = std::make_unique<Connection>();
    reactor_.Watch(fd, EPOLLIN | EPOLLRDHUP, this);
  }
  for (auto it = connections_.begin(); it != connections_.end();) {
    int fd = it->first;
    Connection& c = *it->second;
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
    if (done) {
      reactor_.Unwatch(fd);
      close(fd);
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void InstanceServer::HandleRequest(int fd, const std::string& line) {
  std::string answer = "OK\n";
  if (line == "PROBE") {
    answer = std::to_string(kInstanceProbeAnswer) + "\n";
  } else if (line == "SHOW") {
    if (OnShow) OnShow();
  } else if (line.rfind("CMDLINE ", 0) == 0) {
    if (OnCommandLine) OnCommandLine(line.substr(8, kMaxHandedCommandLine));
  } else {
    answer = "ERROR\n";
  }
  send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
}

}  // namespace mk
