#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "directory/request_framing.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace mk::directory {

// A peer has this long from its connect to the end of its request head, and from there
// this long to the end of its body. Agents send each request in one block.
inline constexpr std::chrono::milliseconds kHeadTimeout{10'000};
inline constexpr std::chrono::milliseconds kBodyTimeout{10'000};
// An answer not taken by the peer within this long is dropped with its connection.
inline constexpr std::chrono::milliseconds kAnswerTimeout{30'000};
// Connections held at once by one address (an IPv6 peer: by its /64 network, which one
// holder commonly has whole), and by everyone. The total stays well below the usual
// 1024 descriptors a process may open.
inline constexpr int kMaxConnectionsPerAddress = 8;
inline constexpr int kMaxConnections = 512;

struct LoopOptions {
  FramingLimits limits;
  std::chrono::milliseconds head_timeout = kHeadTimeout;
  std::chrono::milliseconds body_timeout = kBodyTimeout;
  std::chrono::milliseconds answer_timeout = kAnswerTimeout;
  int max_per_address = kMaxConnectionsPerAddress;
  int max_connections = kMaxConnections;
  int workers = 8;  // requests answered at once
  // Null: plain HTTP. Otherwise every connection is TLS from its first byte; the handshake
  // counts against the head time-out like the head itself.
  std::shared_ptr<SSL_CTX> tls;
};

// A TLS server context from PEM files: the certificate (followed by any intermediates)
// and its private key. Null with *error set when a file cannot be read or the key does
// not belong to the certificate.
std::shared_ptr<SSL_CTX> LoadServerTls(const std::string& cert_file, const std::string& key_file, std::string* error);

// Who a connection comes from: its address as rows and logs carry it (IPv4 in its plain
// form, also when it reached an IPv6 socket), its port, and the group its connections are
// counted in.
struct Peer {
  std::string address;
  int port = 0;
  std::string group;
};
Peer DescribePeer(const sockaddr_storage& peer);

// The directory's connections, on one thread that never waits for a peer: it accepts,
// runs the TLS handshake when it serves HTTPS, reads every request until it is complete (each within its deadlines and
// bounds), and only then hands it to one of a few workers, which compose the answer in memory; the same thread then
// writes the answer out. A slow, silent or hostile peer thus holds a descriptor and a few kilobytes for a bounded time,
// never a worker; a peer over its share of connections is refused as it connects.
class ConnectionLoop {
 public:
  // Composes the whole answer to one complete request; runs on a worker thread.
  using Answer = std::function<std::string(const std::string& request, const Peer& peer)>;
  using Log = std::function<void(const std::string&)>;  // one line, without a line end

  ConnectionLoop(LoopOptions options, Answer answer, Log log);
  ~ConnectionLoop();
  ConnectionLoop(const ConnectionLoop&) = delete;
  ConnectionLoop& operator=(const ConnectionLoop&) = delete;

  // Binds and listens on host:port (0: any free port); the bound port, or -1.
  int Listen(const std::string& host, int port);
  // Serves on the calling thread until Stop; false when the listener failed.
  bool Run();
  // From any thread, also before Run (which then returns at once).
  void Stop();

 private:
  struct Connection;
  using Clock = std::chrono::steady_clock;

  void Accept();
  void Refuse(int fd, const Peer& peer, const std::string& reason);
  // Out of descriptors: the waiting connections are taken with the one held in reserve
  // and refused, a batch at a time.
  void RefuseWithoutDescriptors();
  void OnReadable(Connection& c);
  void OnTlsReadable(Connection& c);
  // Hands bytes of the request to its framing; true while the request is still coming
  // (otherwise the connection may already be gone).
  bool Take(Connection& c, std::string_view bytes);
  void OnTlsWritable(Connection& c);
  void OnWritable(Connection& c);
  void OnDeadline(Connection& c);
  void Respond(Connection& c, int status, const std::string& reason);
  void Close(uint64_t id);
  void TakeAnswers();
  void Wake();
  void WorkerLoop();

  const LoopOptions options_;
  const Answer answer_;
  const Log log_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  int spare_fd_ = -1;
  std::atomic<bool> stopping_{false};
  Clock::time_point accept_paused_until_{};

  // Loop thread only.
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::unique_ptr<Connection>> connections_;
  std::map<std::string, int> per_group_;

  // Between the loop and the workers.
  std::mutex mu_;
  std::condition_variable work_cv_;
  std::deque<std::pair<uint64_t, std::pair<std::string, Peer>>> work_;
  std::vector<std::pair<uint64_t, std::string>> answers_;
  bool workers_stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace mk::directory
