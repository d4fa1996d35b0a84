// Directory benchmark: fills murkeler-directory with N nodes spread over 127.0.0.0/8 and
// measures, in one run, announcements per second (new and repeated), node-list requests
// per second with their p50 and p99, the time of one full probe round, the peak RSS and
// the size of the node table. One scripted node answers "GET info" for every node: its
// listener on the wildcard address reaches every loopback address, and it tells the nodes
// apart by the address each probe was sent to.
//
// scripts/bench-directory runs it; see there for the usual invocations.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Wall time from `start` to now on the steady clock, in seconds as a double; every time cap and
// rate in the benchmark is measured with it.
double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Filled by main from the command line; the defaults hold when a flag is absent.
struct Options {
  std::string directory;
  std::string db;  // empty: an SQLite file in the scratch directory
  int nodes = 10'000;
  int concurrency = 16;
  // Number of directory processes, all started on the same `db`; requests go to them in turn, by
  // item index modulo this count.
  int fronts = 1;
  double list_seconds = 10;
  double repeat_seconds = 10;
  double fill_cap = 600;   // the fill stops here whatever it reached
  double round_cap = 600;  // a probe round is given up after this long
  double probe_interval = 5;
  // Adds a second node-list measurement while StartHostile's peers run against the first front.
  bool hostile = false;
  std::string json;
  std::vector<std::string> extra;  // handed to every directory process
};

// Node i's address: 127.1.0.0 upwards, clear of 127.0.0.1 where the directory listens.
in_addr_t NodeAddress(int i) {
  return htonl((127u << 24) | static_cast<uint32_t>(0x10000 + i));
}
std::optional<int> NodeIndex(in_addr_t address, int nodes) {
  uint32_t a = ntohl(address);
  if ((a >> 24) != 127) return std::nullopt;
  int64_t i = static_cast<int64_t>(a & 0xffffff) - 0x10000;
  if (i < 0 || i >= nodes) return std::nullopt;
  return static_cast<int>(i);
}
// Clients that fetch the node list come from addresses of their own, one per thread,
// so that the per-address connection bound does not refuse them.
in_addr_t ClientAddress(int thread, int group) {
  return htonl((127u << 24) | (static_cast<uint32_t>(250 + group) << 16) | (static_cast<uint32_t>(thread + 1) << 8) |
               1);
}

// One HTTP exchange on a fresh connection from `source`: the whole reply, read until the
// directory closes. Empty on failure.
std::string Exchange(in_addr_t source, int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  int on = 1;
  // The source address is bound with port 0, so the kernel chooses the local port.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // The 30 s bounds on send and recv turn a directory that stops answering into an empty or
  // partial reply instead of a hang.
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = source;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  // If the bind, the connect or a full-length send fails, nothing is read and the reply stays
  // empty; StatusOf then gives 0.
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[65536];
    // The reply ends only when recv returns 0 or fails, so the directory must close the
    // connection; no Content-Length is parsed.
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return reply;
}

int StatusOf(const std::string& reply) {
  // The status code starts at offset 9 of "HTTP/1.1 200 OK", so this gives 200. Short or non-HTTP
  // replies give 0, and no caller counts 0 as success.
  if (reply.size() < 12 || reply.compare(0, 5, "HTTP/") != 0) return 0;
  return std::atoi(reply.c_str() + 9);
}

// Node 7 with prefix "K" sends key "K7" and body "port=P&key=K7&ver=2.7&socks_type=0&B1=K7". P is
// the scripted node's port, so the directory is told to reach every node at that one port on the
// node's own address.
std::string Announcement(int node_port, int i, const std::string& key_prefix) {
  const std::string key = key_prefix + std::to_string(i);
  const std::string body = "port=" + std::to_string(node_port) + "&key=" + key + "&ver=2.7&socks_type=0&B1=" + key;
  return "POST /cgi-bin/chk4update.cgi HTTP/1.1\r\nHost: directory\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// MeasureList counts a reply to this request only if it is a 200 that contains "<START>".
const std::string kListRequest = "GET /cgi-bin/show.cgi?bench HTTP/1.1\r\nHost: directory\r\n\r\n";

// The scripted node: answers "GET info" for every node address, and records which nodes
// were asked since the last Mark.
class ScriptedNode {
 public:
  // Binds the wildcard address with port 0 and reads back the chosen port with getsockname.
  // Because of the wildcard, connections to any 127.x.y.z address at that port land here. The
  // process exits if bind or listen fails.
  explicit ScriptedNode(int nodes) : nodes_(nodes), seen_(static_cast<size_t>(nodes)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || listen(fd_, 4096) != 0) {
      std::perror("scripted node");
      std::exit(1);
    }
    socklen_t len = sizeof any;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&any), &len);
    port_ = ntohs(any.sin_port);
    // Four threads block in accept on the same listening socket, so up to four probes are served
    // at once.
    for (int t = 0; t < 4; ++t) threads_.emplace_back([this] { Serve(); });
  }
  // The order matters: stopping_ is set first, then shutdown makes the blocked accept calls fail.
  // Each thread then sees stopping_ and returns, so the joins finish.
  ~ScriptedNode() {
    stopping_ = true;
    shutdown(fd_, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    close(fd_);
  }
  int port() const { return port_; }
  // A running total of answered probes for any address; Mark does not reset it.
  int64_t probes() const { return probes_; }
  // Starts a new round: none of the `expected` nodes counts as asked (the others as
  // asked: they were never announced).
  void Mark(const std::vector<char>& expected) {
    // `expected` must hold at least one entry per node. With expected all ones over 3 nodes, every
    // seen_ entry becomes 0 and unseen_ becomes 3.
    std::lock_guard lock(mu_);
    int unseen = 0;
    for (size_t i = 0; i < seen_.size(); ++i) {
      seen_[i] = !expected[i];
      unseen += expected[i];
    }
    unseen_ = unseen;
  }
  // Nodes never announced are not waited for.
  void Exclude(const std::vector<char>& expected) {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < seen_.size(); ++i)
      if (!expected[i] && !seen_[i]) {
        seen_[i] = 1;
        --unseen_;
      }
  }
  // Read without the mutex, since unseen_ is atomic; WaitRound polls it.
  int Unseen() const { return unseen_; }

 private:
  void Serve() {
    // The answer carries the same version, 2.7, that the announcements send.
    static const char kReply[] = "<VER>2.7</VER>\r\n";
    while (!stopping_) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int c = accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (c < 0) {
        // After the destructor's shutdown, accept fails and the thread returns; any other accept
        // error is retried.
        if (stopping_) return;
        continue;
      }
      // The 2 s receive timeout limits how long a connection that sends nothing can hold one of
      // the four threads.
      timeval tv{2, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[64];
      // The request first, so that the close after the answer does not reset it away.
      ssize_t n = recv(c, buf, sizeof buf, 0);
      // Only a connection that sent at least one byte is answered and counted. The bytes
      // themselves are not inspected, so any request counts as a probe.
      if (n > 0) {
        [[maybe_unused]] ssize_t w = send(c, kReply, sizeof kReply - 1, MSG_NOSIGNAL);
        sockaddr_in local{};
        socklen_t llen = sizeof local;
        // The local address is the one the probe was sent to; this is the only thing that tells
        // the nodes apart.
        getsockname(c, reinterpret_cast<sockaddr*>(&local), &llen);
        ++probes_;
        if (auto i = NodeIndex(local.sin_addr.s_addr, nodes_)) {
          std::lock_guard lock(mu_);
          // Only a node's first probe in a round lowers unseen_, so repeated probes cannot push
          // the count below zero.
          if (!seen_[static_cast<size_t>(*i)]) {
            seen_[static_cast<size_t>(*i)] = 1;
            --unseen_;
          }
        }
      }
      close(c);
    }
  }

  const int nodes_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> probes_{0};
  std::mutex mu_;
  // One byte per node, 1 once the node is asked in the current round; it is guarded by mu_.
  std::vector<char> seen_;
  std::atomic<int> unseen_{0};
  std::vector<std::thread> threads_;
};

// One running directory process: its pid, the port it reported in its log, and the log path.
struct Front {
  pid_t pid = -1;
  int port = 0;
  std::string log;
};

Front StartDirectory(const Options& o, const std::string& scratch, int index, const std::string& db) {
  Front f;
  f.log = scratch + "/directory" + std::to_string(index) + ".log";
  std::vector<std::string> args = {o.directory,
                                   "--port",
                                   "0",
                                   "--bind",
                                   "127.0.0.1",
                                   "--db",
                                   db,
                                   "--max-nodes",
                                   std::to_string(o.nodes),
                                   "--max-unanswered-nodes",
                                   std::to_string(o.nodes),
                                   "--probe-interval",
                                   std::to_string(o.probe_interval),
                                   "--expiry",
                                   "86400"};
  // The arguments after "--" on the benchmark's command line come after the fixed ones.
  args.insert(args.end(), o.extra.begin(), o.extra.end());
  f.pid = fork();
  if (f.pid == 0) {
    // Asks the kernel to SIGKILL the child when the benchmark process dies.
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the benchmark
    int log = open(f.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    // stdin and stdout go to /dev/null and stderr goes to the log, so the port line must arrive on
    // stderr.
    dup2(log, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // execv does not search PATH, so --directory must be a path to the binary.
    execv(argv[0], argv.data());
    // If exec fails, status 127 ends the child; the parent's waitpid sees the exit and stops
    // waiting early.
    _exit(127);
  }
  auto start = Clock::now();
  // Rereads the whole log every 50 ms, for up to 30 s.
  while (Since(start) < 30) {
    std::ifstream in(f.log);
    std::string line;
    while (std::getline(in, line)) {
      auto at = line.find("listening on port ");
      if (at != std::string::npos) {
        // 18 is the length of "listening on port ", so atoi starts at the number.
        f.port = std::atoi(line.c_str() + at + 18);
        return f;
      }
    }
    int status = 0;
    if (waitpid(f.pid, &status, WNOHANG) == f.pid) break;
    std::this_thread::sleep_for(50ms);
  }
  std::fprintf(stderr, "directory_bench: the directory did not start; see %s\n", f.log.c_str());
  std::exit(1);
}

// Sends SIGTERM and polls for up to 20 s, then sends SIGKILL and waits blocking. Setting pid to -1
// makes a second call do nothing.
void StopDirectory(Front& f) {
  if (f.pid <= 0) return;
  kill(f.pid, SIGTERM);
  auto start = Clock::now();
  int status = 0;
  while (waitpid(f.pid, &status, WNOHANG) == 0) {
    if (Since(start) > 20) {
      kill(f.pid, SIGKILL);
      waitpid(f.pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  f.pid = -1;
}

// Returns the value, in kB, of the first /proc/PID/status line that begins with `field` (for
// example "VmHWM:"), or -1 if no such line is found.
int64_t StatusKib(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::strlen(field) + 1);
  return -1;
}

// User plus system CPU time of a process, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses can contain spaces or ')', so parsing starts after the last
  // ')' and skips ") ". The next field is field 3 of proc(5), which puts utime at 14 and stime at
  // 15, in clock ticks.
  auto close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close_paren + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field; ++i)
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());
  // If /proc/PID/stat cannot be read, rfind finds no ')' and the result is 0.
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The first three fields of /proc/loadavg: the 1, 5 and 15 minute load averages.
std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Runs `work(thread, i)` for i = 0, 1, ... on `threads` threads until `count` items are
// done or `seconds` have passed; returns the items done and the time taken.
std::pair<int64_t, double> RunFor(int threads, int64_t count, double seconds,
                                  const std::function<bool(int thread, int64_t i)>& work) {
  // Threads claim indexes from the shared `next` counter, so each index runs at most once. An item
  // still in flight when time runs out is finished, so the returned time can exceed `seconds` by
  // one item's duration.
  std::atomic<int64_t> next{0};
  std::atomic<int64_t> done{0};
  auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      // Only items for which `work` returns true count as done.
      for (int64_t i; (i = next++) < count && Since(start) < seconds;)
        if (work(t, i)) ++done;
    });
  for (auto& th : pool) th.join();
  return {done.load(), Since(start)};
}

struct ListFigures {
  double rate = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  int64_t failed = 0;
  size_t bytes = 0;
  double cpu_per_request_ms = 0;
};

// Only successful requests enter the latencies. CPU per request is the CPU time of all fronts over
// the window divided by the number of successes.
ListFigures MeasureList(const Options& o, const std::vector<Front>& fronts, int group) {
  std::mutex mu;
  std::vector<double> latencies;
  std::atomic<int64_t> failed{0};
  std::atomic<size_t> bytes{0};
  double cpu_before = 0;
  for (auto& f : fronts) cpu_before += CpuSeconds(f.pid);
  // With INT64_MAX as the count, only list_seconds ends the run.
  auto [done, elapsed] = RunFor(o.concurrency, INT64_MAX, o.list_seconds, [&](int t, int64_t i) {
    auto start = Clock::now();
    std::string reply =
        Exchange(ClientAddress(t, group), fronts[static_cast<size_t>(i) % fronts.size()].port, kListRequest);
    double ms = Since(start) * 1000;
    if (StatusOf(reply) != 200 || reply.find("<START>") == std::string::npos) {
      ++failed;
      return false;
    }
    // Stores the size of one successful reply, not a running sum.
    bytes = reply.size();
    std::lock_guard lock(mu);
    latencies.push_back(ms);
    return true;
  });
  double cpu_after = 0;
  for (auto& f : fronts) cpu_after += CpuSeconds(f.pid);
  ListFigures fig;
  fig.rate = static_cast<double>(done) / elapsed;
  fig.failed = failed;
  fig.bytes = bytes;
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    // With 1000 sorted samples, p50 is index 500 and p99 is index 990; with 50 samples, p99 is
    // index 49.
    fig.p50_ms = latencies[latencies.size() / 2];
    fig.p99_ms = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    fig.cpu_per_request_ms = (cpu_after - cpu_before) * 1000 / static_cast<double>(latencies.size());
  }
  return fig;
}

// Peers of the hostile-peer table, each from an address of its own, until `stop`, each paced
// as one peer's line would pace it (on this machine they share the directory's cores):
// trickling heads, chunked floods and an announcement flood from one address.
std::vector<std::thread> StartHostile(int port, std::atomic<bool>& stop) {
  std::vector<std::thread> peers;
  // The kind goes in the third byte and n + 1 in the last: trickling peer 2 comes from
  // 127.253.1.3.
  auto source = [](int kind, int n) {
    return htonl((127u << 24) | (253u << 16) | (static_cast<uint32_t>(kind) << 8) | static_cast<uint32_t>(n + 1));
  };
  // Returns -1 and closes the socket if bind or connect fails. The 1 s send timeout keeps a
  // blocked peer responsive to `stop`.
  auto connect_from = [port](in_addr_t from_address) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = from_address;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  };
  // Trickling heads: 8 addresses, 8 connections each, a byte of head every 200 ms.
  for (int n = 0; n < 8; ++n)
    peers.emplace_back([=, &stop] {
      std::vector<int> fds;
      while (!stop) {
        // Each trickling thread keeps up to 8 connections open, replacing those the directory has
        // closed. Each new connection opens with a 32-byte request line.
        while (fds.size() < 8 && !stop) {
          int fd = connect_from(source(1, n));
          if (fd < 0) break;
          send(fd, "GET /cgi-bin/show.cgi HTTP/1.1\r\n", 32, MSG_NOSIGNAL);
          fds.push_back(fd);
        }
        for (size_t k = 0; k < fds.size();) {
          // The one-byte send is non-blocking. EAGAIN, meaning a full buffer, keeps the
          // connection; any other error closes and drops it.
          if (send(fds[k], "X", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) {
            close(fds[k]);
            fds.erase(fds.begin() + static_cast<long>(k));
          } else {
            ++k;
          }
        }
        std::this_thread::sleep_for(200ms);
      }
      for (int fd : fds) close(fd);
    });
  // Chunked floods: endless chunks until the directory cuts the body.
  for (int n = 0; n < 4; ++n)
    peers.emplace_back([=, &stop] {
      const std::string head = "POST /cgi-bin/chk4update.cgi HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
      // The chunk size is written in hex: 400 is 1024, the length of the payload that follows.
      const std::string chunk = "400\r\n" + std::string(1024, 'a') + "\r\n";
      while (!stop) {
        int fd = connect_from(source(2, n));
        if (fd < 0) {
          std::this_thread::sleep_for(50ms);
          continue;
        }
        send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        // A connection sends at most 64 chunks, about 64 KiB, and is dropped as soon as a send
        // fails.
        for (int k = 0; k < 64 && !stop; ++k)
          if (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
        close(fd);
        std::this_thread::sleep_for(50ms);  // about 1 MiB/s each: a peer's line, not the machine's
      }
    });
  // An announcement flood from one address: ever new ports and keys, 500 a second.
  peers.emplace_back([=, &stop] {
    auto next = Clock::now();
    for (int k = 0; !stop; ++k) {
      // Sleeping until a deadline advanced by 2 ms each time gives 500 requests a second without
      // drift. A slow exchange makes the following sleeps shorter until the schedule is met again.
      std::this_thread::sleep_until(next += 2ms);
      const std::string key = "F" + std::to_string(k);
      const std::string body =
          "port=" + std::to_string(1 + k % 65535) + "&key=" + key + "&ver=2.7&socks_type=0&B1=" + key;
      Exchange(source(3, 0), port,
               "POST /cgi-bin/chk4update.cgi HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\n\r\n" + body);
    }
  });
  return peers;
}

// Polls every 20 ms until every expected node has been asked or `cap` seconds have passed. The
// time is counted from this call, not from the Mark.
bool WaitRound(ScriptedNode& node, double cap, double* seconds) {
  auto start = Clock::now();
  while (node.Unseen() > 0 && Since(start) < cap) std::this_thread::sleep_for(20ms);
  *seconds = Since(start);
  return node.Unseen() == 0;
}

// Exits with status 2 after the usage text.
void Usage() {
  std::fputs(
      "usage: directory_bench --directory PATH [--nodes N] [--concurrency C] [--fronts K]\n"
      "         [--db postgresql://...] [--list-seconds S] [--repeat-seconds S] [--fill-cap S]\n"
      "         [--round-cap S] [--probe-interval S] [--hostile] [--json FILE] [-- directory options]\n",
      stderr);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Consumes the next argument as the flag's value, or exits via Usage if none is left.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage();
      return argv[++i];
    };
    if (a == "--directory")
      o.directory = value();
    else if (a == "--db")
      o.db = value();
    else if (a == "--nodes")
      o.nodes = std::stoi(value());
    else if (a == "--concurrency")
      o.concurrency = std::stoi(value());
    else if (a == "--fronts")
      o.fronts = std::stoi(value());
    else if (a == "--list-seconds")
      o.list_seconds = std::stod(value());
    else if (a == "--repeat-seconds")
      o.repeat_seconds = std::stod(value());
    else if (a == "--fill-cap")
      o.fill_cap = std::stod(value());
    else if (a == "--round-cap")
      o.round_cap = std::stod(value());
    else if (a == "--probe-interval")
      o.probe_interval = std::stod(value());
    else if (a == "--hostile")
      o.hostile = true;
    else if (a == "--json")
      o.json = value();
    else if (a == "--") {
      // Everything after "--" is handed to every directory process unchanged.
      o.extra.assign(argv + i + 1, argv + argc);
      break;
    } else
      Usage();
  }
  if (o.directory.empty() || o.nodes < 1 || o.nodes > 0xfe0000 || o.fronts < 1 || o.concurrency < 1 ||
      o.concurrency > 250)
    Usage();
  // With SIGPIPE ignored, writing to a socket the directory has closed returns EPIPE instead of
  // ending the process.
  signal(SIGPIPE, SIG_IGN);

  char scratch_template[] = "/tmp/directory-bench.XXXXXX";
  const std::string scratch = mkdtemp(scratch_template);
  const std::string db = o.db.empty() ? scratch + "/nodes.db" : o.db;
  std::printf("directory_bench: %d nodes, %d front(s), %d clients, load %s\n", o.nodes, o.fronts, o.concurrency,
              LoadAverage().c_str());
  std::fflush(stdout);

  // The scripted node is created before the fronts, so its port is known when announcements are
  // built.
  ScriptedNode node(o.nodes);
  std::vector<Front> fronts;
  for (int k = 0; k < o.fronts; ++k) fronts.push_back(StartDirectory(o, scratch, k, db));
  auto front_port = [&](int64_t i) { return fronts[static_cast<size_t>(i) % fronts.size()].port; };

  // New announcements, and meanwhile the first probe round.
  std::vector<char> announced(static_cast<size_t>(o.nodes), 1);
  // Marked before the fill, so probes made during the fill count toward the first round.
  node.Mark(announced);
  auto fill_start = Clock::now();
  // Node i announces itself from its own address NodeAddress(i), so the directory sees a distinct
  // source per node. The fill stops at `nodes` items or at fill_cap.
  auto [filled, fill_seconds] = RunFor(o.concurrency, o.nodes, o.fill_cap, [&](int, int64_t i) {
    std::string reply =
        Exchange(NodeAddress(static_cast<int>(i)), front_port(i), Announcement(node.port(), static_cast<int>(i), "K"));
    return StatusOf(reply) == 200;
  });
  double new_rate = static_cast<double>(filled) / fill_seconds;
  std::printf("  new announcements: %lld of %d in %.1f s: %.0f/s\n", static_cast<long long>(filled), o.nodes,
              fill_seconds, new_rate);
  std::fflush(stdout);
  double waited = 0;
  bool all_listed = WaitRound(node, o.round_cap, &waited);
  // Counted from the start of the fill, so this includes the fill time.
  double first_round = Since(fill_start);
  std::printf("  first probe of every node: %s %.1f s after the fill began\n", all_listed ? "done" : "NOT done",
              first_round);
  std::fflush(stdout);

  // A full round, counted from now: every node asked again.
  node.Mark(announced);
  double round_seconds = 0;
  bool round_done = WaitRound(node, o.round_cap, &round_seconds);
  std::printf("  full probe round: %s in %.1f s (probe interval %.0f s, %d nodes not asked)\n",
              round_done ? "done" : "NOT done", round_seconds, o.probe_interval, node.Unseen());
  std::fflush(stdout);

  // Repeated announcements (same keys), at random over the table.
  std::vector<int64_t> order;
  for (size_t k = 0; k < announced.size(); ++k)
    if (announced[k]) order.push_back(static_cast<int64_t>(k));
  // The fixed seed gives the same order on every run.
  std::shuffle(order.begin(), order.end(), std::mt19937(42));
  auto [repeated, repeat_seconds] =
      RunFor(o.concurrency, static_cast<int64_t>(order.size()), o.repeat_seconds, [&](int, int64_t i) {
        int n = static_cast<int>(order[static_cast<size_t>(i)]);
        // The key prefix is the fill's "K", so every announcement repeats a key already in the
        // table. The front is chosen by position in `order`, not by node number.
        return StatusOf(Exchange(NodeAddress(n), front_port(i), Announcement(node.port(), n, "K"))) == 200;
      });
  double repeat_rate = static_cast<double>(repeated) / repeat_seconds;
  std::printf("  repeated announcements: %.0f/s\n", repeat_rate);
  std::fflush(stdout);

  ListFigures list = MeasureList(o, fronts, 0);
  std::printf("  node list: %.0f/s, p50 %.1f ms, p99 %.1f ms, %zu bytes, %lld failed, CPU %.2f ms/request\n", list.rate,
              list.p50_ms, list.p99_ms, list.bytes, static_cast<long long>(list.failed), list.cpu_per_request_ms);
  std::fflush(stdout);

  std::optional<ListFigures> hostile;
  if (o.hostile) {
    std::atomic<bool> stop{false};
    // Hostile peers target only the first front; the 1 s pause lets them get going before
    // measuring.
    std::vector<std::thread> peers = StartHostile(fronts[0].port, stop);
    std::this_thread::sleep_for(1s);
    hostile = MeasureList(o, fronts, 1);
    stop = true;
    for (auto& t : peers) t.join();
    std::printf("  node list under hostile peers: %.0f/s (%.2f of quiet), p50 %.1f ms, p99 %.1f ms\n", hostile->rate,
                hostile->rate / list.rate, hostile->p50_ms, hostile->p99_ms);
  }

  int64_t peak_kib = 0;
  // The largest VmHWM, the peak resident set in kB, across fronts; it is read before StopDirectory
  // while /proc still has the processes.
  for (auto& f : fronts) peak_kib = std::max(peak_kib, StatusKib(f.pid, "VmHWM:"));
  int64_t db_bytes = -1;
  // Measured only for the SQLite file: the main file plus its -wal and -shm files. -1 marks a
  // database given with --db, printed as "in PostgreSQL".
  if (o.db.empty()) {
    db_bytes = 0;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      struct stat st {};
      if (stat((db + suffix).c_str(), &st) == 0) db_bytes += st.st_size;
    }
  }
  std::printf("  peak RSS %.1f MiB (largest front), node table %s, load %s\n", static_cast<double>(peak_kib) / 1024,
              db_bytes < 0 ? "in PostgreSQL" : (std::to_string(db_bytes / 1024) + " KiB").c_str(),
              LoadAverage().c_str());
  for (auto& f : fronts) StopDirectory(f);

  if (!o.json.empty()) {
    std::ofstream out(o.json);
    // The JSON is written by hand; the hostile rate appears only when --hostile was given.
    out << "{\"nodes\": " << o.nodes << ", \"fronts\": " << o.fronts << ", \"new_announcements_per_s\": " << new_rate
        << ", \"repeated_announcements_per_s\": " << repeat_rate << ", \"first_round_s\": " << first_round
        << ", \"probe_round_s\": " << round_seconds << ", \"probe_round_done\": " << (round_done ? "true" : "false")
        << ", \"list_per_s\": " << list.rate << ", \"list_p50_ms\": " << list.p50_ms
        << ", \"list_p99_ms\": " << list.p99_ms << ", \"list_bytes\": " << list.bytes
        << ", \"list_cpu_ms\": " << list.cpu_per_request_ms;
    if (hostile) out << ", \"hostile_list_per_s\": " << hostile->rate;
    out << ", \"peak_rss_kib\": " << peak_kib << ", \"db_bytes\": " << db_bytes << ", \"load\": \"" << LoadAverage()
        << "\"}\n";
  }
  // Removes the scratch directory, including the SQLite files and the directory logs.
  std::filesystem::remove_all(scratch);
  return 0;
}
