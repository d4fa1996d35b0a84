#include "directory/node_probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace mk::directory {
namespace {

constexpr std::string_view kRequest = "GET info\r\n";
// Enough for any version line; a node that sends more before it is not one we list.
constexpr size_t kMaxReply = 256;
// Waits are cut into slices so that a cancel is noticed soon.
constexpr int kSliceMs = 100;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Polls fd for `events` until ready (true), the deadline passes or a cancel comes (false).
bool WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline, const std::atomic<bool>* cancel) {
  while (!(cancel && cancel->load())) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int rc = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), kSliceMs)));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
  return false;
}

}  // namespace

bool IsVersionLine(std::string_view reply) {
  return reply.starts_with("<VER>") && reply.find("</VER>", 5) != std::string_view::npos;
}

bool ProbeNode(const std::string& address, int port, std::chrono::milliseconds timeout,
               const std::atomic<bool>* cancel) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // Only numeric addresses: the directory stores peer addresses, never names.
  if (getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  Fd fd(socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  int rc = fd.get() < 0 ? -1 : connect(fd.get(), found->ai_addr, found->ai_addrlen);
  freeaddrinfo(found);
  if (fd.get() < 0 || (rc != 0 && errno != EINPROGRESS)) return false;
  if (rc != 0) {
    if (!WaitFor(fd.get(), POLLOUT, deadline, cancel)) return false;
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return false;
  }
  if (send(fd.get(), kRequest.data(), kRequest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kRequest.size()))
    return false;

  std::string reply;
  char buf[kMaxReply];
  while (reply.size() < kMaxReply) {
    if (IsVersionLine(reply)) return true;
    // A reply that already differs from the expected start is not worth waiting for.
    if (!std::string_view("<VER>").starts_with(std::string_view(reply).substr(0, 5))) return false;
    if (!WaitFor(fd.get(), POLLIN, deadline, cancel)) return false;
    ssize_t n = recv(fd.get(), buf, kMaxReply - reply.size(), 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  return IsVersionLine(reply);
}

}  // namespace mk::directory
