#include "directory/connection_loop.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace mk::directory {

namespace {

using namespace std::chrono_literals;

// After its answer, a connection is closed for writing and read until the peer closes,
// so that bytes it sent and that were never read do not turn the close into a reset that
// destroys the answer on its way; bounded in time and bytes.
constexpr std::chrono::milliseconds kLingerTime{2'000};
constexpr size_t kLingerBytes = 65536;
// Accepting pauses this long when the process is out of descriptors or memory, rather
// than spinning on a listener that stays readable.
constexpr std::chrono::milliseconds kAcceptPause{100};
// Connections taken per wake-up, so that a stream of connects does not starve the others.
constexpr int kAcceptBatch = 64;
constexpr size_t kReadSize = 16384;

const char* StatusText(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 501:
      return "Not Implemented";
    default:
      return "Service Unavailable";
  }
}

// A complete answer of our own for a request refused before it was read whole.
std::string RefusalAnswer(int status, const std::string& reason) {
  const std::string body = reason + "\r\n";
  return "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) +
         "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Peers choose the method and target; the log gets them without control characters.
std::string Printable(const std::string& text) {
  constexpr size_t kMax = 512;
  std::string out = text.substr(0, kMax);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  if (text.size() > kMax) out += "...";
  return out;
}

std::string Seconds(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  char text[32];
  std::snprintf(text, sizeof text, "%g s", static_cast<double>(d.count()) / 1000);
  return text;
}

}  // namespace

Peer DescribePeer(const sockaddr_storage& sa) {
  Peer peer;
  char text[INET6_ADDRSTRLEN] = "";
  if (sa.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    peer.address = peer.group = text;
    peer.port = ntohs(in.sin_port);
  } else if (sa.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
    peer.port = ntohs(in6.sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      inet_ntop(AF_INET, in6.sin6_addr.s6_addr + 12, text, sizeof text);
      peer.address = peer.group = text;
    } else {
      inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
      peer.address = text;
      in6_addr network = in6.sin6_addr;
      std::memset(network.s6_addr + 8, 0, 8);
      inet_ntop(AF_INET6, &network, text, sizeof text);
      peer.group = std::string(text) + "/64";
    }
  } else {
    peer.address = peer.group = "-";
  }
  return peer;
}

struct ConnectionLoop::Connection {
  enum class Phase {
    kReading,    // the request is coming
    kAnswering,  // a worker composes the answer
    kWriting,    // the answer is going out
    kLingering,  // answered; waiting for the peer's close
  };

  Connection(uint64_t connection_id, int socket_fd, Peer from, FramingLimits limits)
      : id(connection_id), fd(socket_fd), peer(std::move(from)), framing(limits) {}

  const uint64_t id;
  const int fd;
  const Peer peer;
  RequestFraming framing;
  Phase phase = Phase::kReading;
  Clock::time_point deadline;
  std::string out;
  size_t sent = 0;
  size_t drained = 0;
};

ConnectionLoop::ConnectionLoop(LoopOptions options, Answer answer, Log log)
    : options_(options), answer_(std::move(answer)), log_(std::move(log)) {
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

ConnectionLoop::~ConnectionLoop() {
  if (listen_fd_ >= 0) close(listen_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

int ConnectionLoop::Listen(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found) != 0) return -1;
  for (addrinfo* ai = found; ai && listen_fd_ < 0; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int on = 1, off = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (ai->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && listen(fd, SOMAXCONN) == 0)
      listen_fd_ = fd;
    else
      close(fd);
  }
  freeaddrinfo(found);
  if (listen_fd_ < 0) return -1;
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &len) != 0) return -1;
  return DescribePeer(bound).port;
}

void ConnectionLoop::Stop() {
  stopping_ = true;
  Wake();
}

void ConnectionLoop::Wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
}

bool ConnectionLoop::Run() {
  if (listen_fd_ < 0 || wake_fd_ < 0) return false;
  for (int i = 0; i < std::max(1, options_.workers); ++i) workers_.emplace_back([this] { WorkerLoop(); });

  bool ok = true;
  std::vector<pollfd> fds;
  std::vector<uint64_t> ids;
  while (!stopping_) {
    TakeAnswers();
    Clock::time_point now = Clock::now();
    std::vector<uint64_t> overdue;
    for (const auto& [id, c] : connections_)
      if (c->phase != Connection::Phase::kAnswering && c->deadline <= now) overdue.push_back(id);
    for (uint64_t id : overdue) {
      auto it = connections_.find(id);
      if (it != connections_.end()) OnDeadline(*it->second);
    }

    now = Clock::now();
    Clock::time_point next = now + 60s;
    const bool accepting = now >= accept_paused_until_;
    if (!accepting) next = std::min(next, accept_paused_until_);
    fds.assign({{wake_fd_, POLLIN, 0}, {accepting ? listen_fd_ : -1, POLLIN, 0}});
    ids.clear();
    for (const auto& [id, c] : connections_) {
      short events = c->phase == Connection::Phase::kWriting     ? POLLOUT
                     : c->phase == Connection::Phase::kAnswering ? 0
                                                                 : POLLIN;
      if (events == 0) continue;
      fds.push_back({c->fd, events, 0});
      ids.push_back(id);
      next = std::min(next, c->deadline);
    }
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now);
    int rc = poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(wait.count(), 0)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (fds[0].revents) {
      uint64_t count;
      [[maybe_unused]] ssize_t n = read(wake_fd_, &count, sizeof count);
    }
    if (fds[1].revents & (POLLERR | POLLNVAL)) {
      ok = false;
      break;
    }
    if (fds[1].revents & POLLIN) Accept();
    for (size_t i = 2; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      auto it = connections_.find(ids[i - 2]);
      if (it == connections_.end()) continue;
      Connection& c = *it->second;
      if (c.phase == Connection::Phase::kWriting)
        OnWritable(c);
      else
        OnReadable(c);
    }
  }

  while (!connections_.empty()) Close(connections_.begin()->first);
  {
    std::lock_guard lock(mu_);
    workers_stopping_ = true;
  }
  work_cv_.notify_all();
  for (std::thread& t : workers_) t.join();
  workers_.clear();
  return ok;
}

void ConnectionLoop::Accept() {
  for (int i = 0; i < kAcceptBatch; ++i) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        accept_paused_until_ = Clock::now() + kAcceptPause;
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;  // that peer is gone
      return;
    }
    Peer peer = DescribePeer(sa);
    auto group = per_group_.find(peer.group);
    if (group != per_group_.end() && group->second >= options_.max_per_address) {
      Refuse(fd, peer, "too many connections from this address");
      continue;
    }
    if (static_cast<int>(connections_.size()) >= options_.max_connections) {
      Refuse(fd, peer, "too many connections");
      continue;
    }
    ++per_group_[peer.group];
    const uint64_t id = next_id_++;
    auto c = std::make_unique<Connection>(id, fd, std::move(peer), options_.limits);
    c->deadline = Clock::now() + options_.head_timeout;
    connections_.emplace(id, std::move(c));
  }
}

void ConnectionLoop::Refuse(int fd, const Peer& peer, const std::string& reason) {
  // What the peer has already sent is read first, so that the close does not become a
  // reset that destroys the answer.
  char scratch[kReadSize];
  [[maybe_unused]] ssize_t n = recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
  const std::string answer = RefusalAnswer(503, reason);
  n = send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  close(fd);
  if (log_) log_(peer.address + " - - 503 (" + reason + ")");
}

void ConnectionLoop::OnReadable(Connection& c) {
  char buffer[kReadSize];
  ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) return Close(c.id);  // closed or failed before the request was complete, or after the answer
  if (c.phase == Connection::Phase::kLingering) {
    c.drained += static_cast<size_t>(n);
    if (c.drained > kLingerBytes) Close(c.id);
    return;
  }
  const RequestFraming::State before = c.framing.state();
  switch (c.framing.Feed(std::string_view(buffer, static_cast<size_t>(n)))) {
    case RequestFraming::State::kHead:
      break;
    case RequestFraming::State::kBody:
      if (before == RequestFraming::State::kHead) c.deadline = Clock::now() + options_.body_timeout;
      break;
    case RequestFraming::State::kComplete: {
      c.phase = Connection::Phase::kAnswering;
      {
        std::lock_guard lock(mu_);
        work_.emplace_back(c.id, std::make_pair(c.framing.Request(), c.peer));
      }
      work_cv_.notify_one();
      break;
    }
    case RequestFraming::State::kRefused:
      Respond(c, c.framing.Status(), c.framing.Reason());
      break;
  }
}

void ConnectionLoop::Respond(Connection& c, int status, const std::string& reason) {
  if (log_)
    log_(c.peer.address + " " + Printable(c.framing.Method()) + " " + Printable(c.framing.Target()) + " " +
         std::to_string(status) + " (" + reason + ")");
  c.out = RefusalAnswer(status, reason);
  c.sent = 0;
  c.phase = Connection::Phase::kWriting;
  c.deadline = Clock::now() + options_.answer_timeout;
  OnWritable(c);
}

void ConnectionLoop::OnWritable(Connection& c) {
  while (c.sent < c.out.size()) {
    ssize_t n = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
    if (n > 0) {
      c.sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    } else {
      return Close(c.id);
    }
  }
  c.out = std::string();
  shutdown(c.fd, SHUT_WR);
  c.phase = Connection::Phase::kLingering;
  c.deadline = Clock::now() + kLingerTime;
}

void ConnectionLoop::OnDeadline(Connection& c) {
  if (c.phase != Connection::Phase::kReading) return Close(c.id);
  if (c.framing.state() == RequestFraming::State::kHead)
    Respond(c, 408, "request head not complete within " + Seconds(options_.head_timeout));
  else
    Respond(c, 408, "request body not complete within " + Seconds(options_.body_timeout));
}

void ConnectionLoop::Close(uint64_t id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  close(it->second->fd);
  auto group = per_group_.find(it->second->peer.group);
  if (group != per_group_.end() && --group->second <= 0) per_group_.erase(group);
  connections_.erase(it);
}

void ConnectionLoop::TakeAnswers() {
  std::vector<std::pair<uint64_t, std::string>> answers;
  {
    std::lock_guard lock(mu_);
    answers.swap(answers_);
  }
  for (auto& [id, answer] : answers) {
    auto it = connections_.find(id);
    if (it == connections_.end()) continue;
    Connection& c = *it->second;
    c.out = std::move(answer);
    c.sent = 0;
    c.phase = Connection::Phase::kWriting;
    c.deadline = Clock::now() + options_.answer_timeout;
    OnWritable(c);
  }
}

void ConnectionLoop::WorkerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_cv_.wait(lock, [this] { return workers_stopping_ || !work_.empty(); });
    if (workers_stopping_) return;
    auto [id, job] = std::move(work_.front());
    work_.pop_front();
    lock.unlock();
    std::string answer = answer_(job.first, job.second);
    lock.lock();
    answers_.emplace_back(id, std::move(answer));
    Wake();
  }
}

}  // namespace mk::directory
