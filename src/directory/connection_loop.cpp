#include "directory/connection_loop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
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

// The library's words for its last failure, for one log line.
std::string TlsError(const char* otherwise) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return otherwise;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

std::string Seconds(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  char text[32];
  std::snprintf(text, sizeof text, "%g s", static_cast<double>(d.count()) / 1000);
  return text;
}

}  // namespace

std::shared_ptr<SSL_CTX> LoadServerTls(const std::string& cert_file, const std::string& key_file, std::string* error) {
  ERR_clear_error();
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) {
    *error = "no TLS context: " + TlsError("out of memory");
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // Every exchange is one request on a new connection: nothing to resume.
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  // The answer is written from a string that stays put; an idle connection gives its
  // buffers back, so a few hundred of them waiting for their head stay small.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_RELEASE_BUFFERS);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert_file.c_str()) != 1) {
    *error = "cannot use the certificate " + cert_file + ": " + TlsError("no certificate in it");
    return nullptr;
  }
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    *error = "cannot use the key " + key_file + ": " + TlsError("no private key in it");
    return nullptr;
  }
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    *error = "the key " + key_file + " does not belong to the certificate " + cert_file;
    ERR_clear_error();
    return nullptr;
  }
  return ctx;
}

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
  ~Connection() {
    if (ssl) SSL_free(ssl);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const uint64_t id;
  const int fd;
  const Peer peer;
  RequestFraming framing;
  Phase phase = Phase::kReading;
  Clock::time_point deadline;
  std::string out;
  size_t sent = 0;
  size_t drained = 0;
  // HTTPS only: the session on fd, whether its handshake is done, what it waits for
  // against the phase's own direction, and whether its close notice went out.
  SSL* ssl = nullptr;
  bool handshaken = false;
  bool wants_write = false;  // reading, and the library has to write first
  bool wants_read = false;   // writing, and the library has to read first
  bool notice_sent = false;
};

ConnectionLoop::ConnectionLoop(LoopOptions options, Answer answer, Log log)
    : options_(options), answer_(std::move(answer)), log_(std::move(log)) {
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  spare_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

ConnectionLoop::~ConnectionLoop() {
  if (listen_fd_ >= 0) close(listen_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
  if (spare_fd_ >= 0) close(spare_fd_);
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
      short events = c->phase == Connection::Phase::kWriting                     ? (c->wants_read ? POLLIN : POLLOUT)
                     : c->phase == Connection::Phase::kAnswering                 ? 0
                     : c->phase == Connection::Phase::kReading && c->wants_write ? POLLOUT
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
      const int error = errno;
      if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;  // that peer is gone
      if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        accept_paused_until_ = Clock::now() + kAcceptPause;
        if (error == EMFILE || error == ENFILE) RefuseWithoutDescriptors();
      }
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
    SSL* ssl = nullptr;
    if (options_.tls) {
      ssl = SSL_new(options_.tls.get());
      if (!ssl || SSL_set_fd(ssl, fd) != 1) {
        if (ssl) SSL_free(ssl);
        Refuse(fd, peer, "no TLS session: " + TlsError("out of memory"));
        continue;
      }
      SSL_set_accept_state(ssl);
    }
    ++per_group_[peer.group];
    const uint64_t id = next_id_++;
    auto c = std::make_unique<Connection>(id, fd, std::move(peer), options_.limits);
    c->ssl = ssl;
    c->deadline = Clock::now() + options_.head_timeout;
    connections_.emplace(id, std::move(c));
  }
}

void ConnectionLoop::RefuseWithoutDescriptors() {
  // The descriptor held in reserve makes room to take what waits and refuse it, rather
  // than leave it in the queue until its peer gives up.
  if (spare_fd_ < 0) spare_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (spare_fd_ < 0) {
    if (log_) log_("out of descriptors: waiting connections stay queued");
    return;
  }
  close(spare_fd_);
  for (int i = 0; i < kAcceptBatch; ++i) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) break;
    Refuse(fd, DescribePeer(sa), "out of descriptors");
  }
  // Taken again at the next refusal if a worker's file took the slot meanwhile.
  spare_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void ConnectionLoop::Refuse(int fd, const Peer& peer, const std::string& reason) {
  // What the peer has already sent is read first, so that the close does not become a
  // reset that destroys the answer.
  char scratch[kReadSize];
  [[maybe_unused]] ssize_t n = recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
  // Over HTTPS the peer expects a handshake first; a refusal in plain text would only
  // read as a broken one, so the connection just closes.
  if (!options_.tls) {
    const std::string answer = RefusalAnswer(503, reason);
    n = send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  close(fd);
  if (log_) log_(peer.address + " - - 503 (" + reason + ")");
}

void ConnectionLoop::OnReadable(Connection& c) {
  if (c.ssl && c.phase == Connection::Phase::kReading) return OnTlsReadable(c);
  // After the answer a TLS connection is drained like a plain one: its session is done.
  char buffer[kReadSize];
  ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) return Close(c.id);  // closed or failed before the request was complete, or after the answer
  if (c.phase == Connection::Phase::kLingering) {
    c.drained += static_cast<size_t>(n);
    if (c.drained > kLingerBytes) Close(c.id);
    return;
  }
  Take(c, std::string_view(buffer, static_cast<size_t>(n)));
}

void ConnectionLoop::OnTlsReadable(Connection& c) {
  c.wants_write = false;
  if (!c.handshaken) {
    ERR_clear_error();
    const int r = SSL_do_handshake(c.ssl);
    if (r != 1) {
      const int err = SSL_get_error(c.ssl, r);
      if (err == SSL_ERROR_WANT_READ) return;
      if (err == SSL_ERROR_WANT_WRITE) {
        c.wants_write = true;
        return;
      }
      if (log_) log_(c.peer.address + " - - TLS handshake failed (" + Printable(TlsError("the peer left")) + ")");
      return Close(c.id);
    }
    c.handshaken = true;
  }
  // Decrypted bytes the library holds wake no poll: everything readable is taken now.
  char buffer[kReadSize];
  for (;;) {
    ERR_clear_error();
    const int n = SSL_read(c.ssl, buffer, sizeof buffer);
    if (n <= 0) {
      const int err = SSL_get_error(c.ssl, n);
      if (err == SSL_ERROR_WANT_READ) return;
      if (err == SSL_ERROR_WANT_WRITE) {
        c.wants_write = true;
        return;
      }
      ERR_clear_error();
      return Close(c.id);  // ended, altered or broken off before the request was complete
    }
    if (!Take(c, std::string_view(buffer, static_cast<size_t>(n)))) return;
  }
}

bool ConnectionLoop::Take(Connection& c, std::string_view bytes) {
  const RequestFraming::State before = c.framing.state();
  switch (c.framing.Feed(bytes)) {
    case RequestFraming::State::kHead:
      return true;
    case RequestFraming::State::kBody:
      if (before == RequestFraming::State::kHead) c.deadline = Clock::now() + options_.body_timeout;
      return true;
    case RequestFraming::State::kComplete: {
      c.phase = Connection::Phase::kAnswering;
      {
        std::lock_guard lock(mu_);
        work_.emplace_back(c.id, std::make_pair(c.framing.Request(), c.peer));
      }
      work_cv_.notify_one();
      return false;
    }
    case RequestFraming::State::kRefused:
      Respond(c, c.framing.Status(), c.framing.Reason());
      return false;
  }
  return false;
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
  if (c.ssl) return OnTlsWritable(c);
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

void ConnectionLoop::OnTlsWritable(Connection& c) {
  c.wants_read = false;
  auto wait = [&c](int result) {
    const int err = SSL_get_error(c.ssl, result);
    if (err == SSL_ERROR_WANT_READ) c.wants_read = true;
    return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
  };
  while (c.sent < c.out.size()) {
    ERR_clear_error();
    const int n =
        SSL_write(c.ssl, c.out.data() + c.sent, static_cast<int>(std::min<size_t>(c.out.size() - c.sent, INT_MAX)));
    if (n > 0) {
      c.sent += static_cast<size_t>(n);
      continue;
    }
    if (wait(n)) return;
    ERR_clear_error();
    return Close(c.id);
  }
  c.out = std::string();
  if (!c.notice_sent) {
    // The answer's end is said inside the session, so that a cut on the path does not
    // pass for it.
    ERR_clear_error();
    const int r = SSL_shutdown(c.ssl);
    if (r < 0 && wait(r)) return;
    ERR_clear_error();
    c.notice_sent = true;
  }
  c.wants_read = false;
  shutdown(c.fd, SHUT_WR);
  c.phase = Connection::Phase::kLingering;
  c.deadline = Clock::now() + kLingerTime;
}

void ConnectionLoop::OnDeadline(Connection& c) {
  if (c.phase != Connection::Phase::kReading) return Close(c.id);
  if (c.ssl && !c.handshaken) {
    // No session to answer in: the peer is cut as one that stalls its head would be.
    if (log_)
      log_(c.peer.address + " - - 408 (TLS handshake not complete within " + Seconds(options_.head_timeout) + ")");
    return Close(c.id);
  }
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
