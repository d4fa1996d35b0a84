// Bulk transfer over loopback through our asynchronous sockets and, in the same run,
// through plain blocking sockets, so the ratio tells what the socket layer costs on the
// path every proxied byte takes.
//
//   direct: sender -> receiver, both ends ours (one thread and reactor each) or both plain.
//   relay:  plain client -> relay -> plain server, the relay being a pair of our sockets on
//           one thread (read from one, Send to the other, as a proxy session does) or a
//           plain blocking read/write loop.
//
// Every byte is checked against a pattern and the count must match exactly, so a run that
// loses, duplicates or reorders data fails instead of looking fast.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "net/reactor.h"
#include "net/twsocket.h"

namespace {

constexpr int kChunk = 64 * 1024;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kGiB = 1024.0 * kMiB;

// ---------------------------------------------------------------- failure

// A benchmark that went wrong has nothing to report: say why and stop at once, from
// whichever thread noticed, rather than untangle threads blocked on a dead peer.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "socket_relay_bench: FAILED: %s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

[[noreturn]] void FailErrno(const std::string& what) { Fail(what + ": " + std::strerror(errno)); }

int g_timeout_s = 0;
int g_buf_size = 0;  // send-chain chunk size of our sockets; 0 keeps the socket's default
// What the async sender (and the relay, towards its server) keeps queued at most before
// it waits for the send chain to drain.
int64_t g_high_water = 4 * kChunk;

// Every socket of ours in the benchmark gets the same settings.
void Configure(mk::TCustomWSocket& s) {
  if (g_buf_size > 0) s.SetBufSize(g_buf_size);
}

void OnAlarm(int) {
  static const char kMsg[] = "socket_relay_bench: FAILED: a run took longer than --timeout\n";
  ssize_t n = write(STDERR_FILENO, kMsg, sizeof kMsg - 1);
  (void)n;
  _exit(3);
}

// ---------------------------------------------------------------- the pattern

// The stream is a pseudo-random block repeated with a prime period, so a chunk lost,
// doubled or swapped on any power-of-two boundary changes what is read at that offset.
class Pattern {
 public:
  static constexpr size_t kPeriod = 65521;

  Pattern() : data_(kPeriod + kChunk) {
    uint32_t x = 0x9e3779b9u;
    for (size_t i = 0; i < kPeriod; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      data_[i] = static_cast<char>(x >> 24);
    }
    // The tail continues the period, so any window of up to kChunk bytes is contiguous.
    // Byte by byte: the tail is longer than the period, so it overlaps its own source.
    for (size_t i = kPeriod; i < data_.size(); ++i) data_[i] = data_[i - kPeriod];
  }

  // Bytes [pos, pos + n) of the stream, n <= kChunk.
  const char* At(uint64_t pos) const { return data_.data() + pos % kPeriod; }

  // For a failure report: the offset within the period at which `data` occurs, or -1.
  int64_t PhaseOf(const char* data, size_t len) const {
    len = std::min<size_t>(len, 32);
    if (len < 8) return -1;
    for (size_t k = 0; k < kPeriod; ++k) {
      if (std::memcmp(data_.data() + k, data, len) == 0) return static_cast<int64_t>(k);
    }
    return -1;
  }

 private:
  std::vector<char> data_;
};

const Pattern& ThePattern() {
  static const Pattern pattern;
  return pattern;
}

// Counts and checks what a receiver gets.
struct Checker {
  uint64_t received = 0;
  uint64_t reads = 0;
  bool ok = true;
  uint64_t first_bad = 0;
  int64_t bad_phase = -1;  // where in the period the bytes found there belong, -1 unknown

  void Feed(const char* data, size_t len) {
    ++reads;
    const Pattern& pattern = ThePattern();
    while (len > 0 && ok) {
      size_t n = std::min(len, static_cast<size_t>(kChunk));
      if (std::memcmp(data, pattern.At(received), n) != 0) {
        ok = false;
        size_t i = 0;
        while (data[i] == pattern.At(received)[i]) ++i;
        first_bad = received + i;
        bad_phase = pattern.PhaseOf(data + i, n - i);
      }
      received += n;
      data += n;
      len -= n;
    }
    if (!ok) received += len;
  }
};

// ---------------------------------------------------------------- timing

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct CpuTimes {
  double user = 0, sys = 0;
};

CpuTimes ProcessCpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return {sec(ru.ru_utime), sec(ru.ru_stime)};
}

struct RunResult {
  double seconds = 0;
  CpuTimes cpu;
  uint64_t reads = 0;  // receiver reads that returned data
};

// Set by the side that sends its first byte and by the side that sees the end.
struct Clock {
  std::atomic<int64_t> start_ns{0};
  std::atomic<int64_t> end_ns{0};
};

void CheckReceived(const Checker& checker, uint64_t expected, const char* where) {
  if (!checker.ok) {
    std::string found = "bytes not from the stream";
    if (checker.bad_phase >= 0) {
      // Bytes of the stream, but from the wrong place: how far off (modulo the period).
      int64_t phase = static_cast<int64_t>(checker.first_bad % Pattern::kPeriod);
      int64_t shift = (checker.bad_phase - phase + Pattern::kPeriod) % Pattern::kPeriod;
      found = "stream bytes shifted by " + std::to_string(shift) + " (mod " + std::to_string(Pattern::kPeriod) + ")";
    }
    Fail(std::string(where) + ": content differs from the pattern at byte " + std::to_string(checker.first_bad) +
         ": " + found);
  }
  if (checker.received != expected)
    Fail(std::string(where) + ": received " + std::to_string(checker.received) + " bytes, expected " +
         std::to_string(expected));
}

// ---------------------------------------------------------------- plain blocking sockets

void SetNoDelay(int fd) {
  // Ours set it on every connection; the plain side does too so both put the same
  // segments on the wire.
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

uint16_t BoundPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) < 0) FailErrno("getsockname");
  return ntohs(sa.sin_port);
}

// A blocking listening socket on 127.0.0.1 and an ephemeral port.
int PlainListen(uint16_t& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) FailErrno("socket");
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa = Loopback(0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) FailErrno("bind");
  if (listen(fd, 4) < 0) FailErrno("listen");
  port = BoundPort(fd);
  return fd;
}

int PlainAccept(int listen_fd) {
  int fd;
  do {
    fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) FailErrno("accept");
  close(listen_fd);
  SetNoDelay(fd);
  return fd;
}

int PlainConnect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) FailErrno("socket");
  SetNoDelay(fd);
  sockaddr_in sa = Loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) FailErrno("connect");
  return fd;
}

void SendAll(int fd, const char* data, size_t len, const char* where) {
  while (len > 0) {
    ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      FailErrno(where);
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
}

// Sends the pattern stream, then closes: the peer sees the end after the last byte.
void PlainSender(uint16_t port, uint64_t total, Clock& clock) {
  int fd = PlainConnect(port);
  const Pattern& pattern = ThePattern();
  clock.start_ns = NowNs();
  for (uint64_t sent = 0; sent < total;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, total - sent));
    SendAll(fd, pattern.At(sent), n, "plain send");
    sent += n;
  }
  close(fd);
}

// Reads until the peer closes.
void PlainReceiver(int listen_fd, Checker& checker, Clock& clock) {
  int fd = PlainAccept(listen_fd);
  std::vector<char> buf(kChunk);
  for (;;) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      FailErrno("plain recv");
    }
    if (n == 0) break;
    checker.Feed(buf.data(), static_cast<size_t>(n));
  }
  clock.end_ns = NowNs();
  close(fd);
}

// One thread between client and server: read a block, write it on.
void PlainRelay(int listen_fd, uint16_t server_port) {
  int out = PlainConnect(server_port);
  int in = PlainAccept(listen_fd);
  std::vector<char> buf(kChunk);
  for (;;) {
    ssize_t n = recv(in, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      FailErrno("plain relay recv");
    }
    if (n == 0) break;
    SendAll(out, buf.data(), static_cast<size_t>(n), "plain relay send");
  }
  close(in);
  close(out);
}

// ---------------------------------------------------------------- our sockets

std::string ErrorText(const mk::TCustomWSocket* s, const char* what, int error) {
  return std::string(what) + " (error " + std::to_string(error ? error : s->LastError()) + ")";
}

// What every socket of ours in the benchmark gets: the settings, and handlers that end
// the benchmark on any error.
void Prepare(mk::TCustomWSocket& s, const char* name) {
  Configure(s);
  s.OnError = [name](mk::TCustomWSocket* sender) { Fail(ErrorText(sender, name, 0)); };
  s.OnBgException = [name](mk::TCustomWSocket*, const std::exception& e, bool&) {
    Fail(std::string(name) + ": exception in a handler: " + e.what());
  };
}

// Listens on 127.0.0.1 (ephemeral port) and hands the first connection to `data`, which
// was created on the same thread and so belongs to the same reactor.
class OneShotListener {
 public:
  explicit OneShotListener(mk::TWSocket& data, const char* name) : data_(data), name_(name) {
    Prepare(listener_, name);
    listener_.OnSessionAvailable = [this](mk::TCustomWSocket*, uint16_t error) {
      if (error) Fail(ErrorText(&listener_, name_, error));
      int fd = listener_.Accept();
      if (fd < 0) return;  // gone before we took it: the reactor reports the next one
      data_.Dup(fd);
      listener_.Close();
    };
  }

  uint16_t Listen() {
    listener_.SetAddr("127.0.0.1");
    listener_.SetPort("0");
    listener_.Listen();
    return BoundPort(listener_.HSocket());
  }

 private:
  mk::TWSocket listener_;
  mk::TWSocket& data_;
  const char* name_;
};

// Sender thread of the direct case: keeps at most g_high_water queued in the send chain and
// tops it up whenever the chain has drained (OnDataSent).
void OursSender(uint16_t port, uint64_t total, Clock& clock) {
  mk::Reactor& reactor = mk::Reactor::ForThisThread();
  const Pattern& pattern = ThePattern();
  mk::TWSocket s;
  Prepare(s, "async sender");
  uint64_t sent = 0;
  bool closing = false;

  auto pump = [&] {
    while (sent < total && s.BufferedSendBytes() < g_high_water) {
      int n = static_cast<int>(std::min<uint64_t>(kChunk, total - sent));
      if (s.Send(pattern.At(sent), n) != n) Fail(ErrorText(&s, "async sender: Send", 0));
      sent += static_cast<uint64_t>(n);
    }
    if (sent == total && s.BufferedSendBytes() == 0 && !closing) {
      closing = true;
      s.Close();  // graceful: the kernel still delivers what it holds, then the end
    }
  };
  s.OnSessionConnected = [&](mk::TCustomWSocket*, uint16_t error) {
    if (error) Fail(ErrorText(&s, "async sender: connect", error));
    clock.start_ns = NowNs();
    pump();
  };
  s.OnDataSent = [&](mk::TCustomWSocket*, uint16_t error) {
    if (error) Fail(ErrorText(&s, "async sender: send", error));
    pump();
  };
  s.OnSessionClosed = [&](mk::TCustomWSocket*, uint16_t error) {
    if (!closing) Fail(ErrorText(&s, "async sender: connection lost", error));
    reactor.PostQuit();
  };
  s.SetAddr("127.0.0.1");
  s.SetPort(std::to_string(port));
  s.Connect();
  reactor.Run();
}

// Receiver thread of the direct case: reads in OnDataAvailable into a 64 KiB buffer until
// the peer closes.
void OursReceiver(std::promise<uint16_t>& port_out, Checker& checker, Clock& clock) {
  mk::Reactor& reactor = mk::Reactor::ForThisThread();
  mk::TWSocket data;
  Prepare(data, "async receiver");
  OneShotListener listener(data, "async receiver listener");
  std::vector<char> buf(kChunk);
  data.OnDataAvailable = [&](mk::TCustomWSocket*, uint16_t error) {
    if (error) Fail(ErrorText(&data, "async receiver: data", error));
    int n = data.Receive(buf.data(), kChunk);
    if (n > 0) checker.Feed(buf.data(), static_cast<size_t>(n));
  };
  data.OnSessionClosed = [&](mk::TCustomWSocket*, uint16_t error) {
    if (error) Fail(ErrorText(&data, "async receiver: closed", error));
    clock.end_ns = NowNs();
    reactor.PostQuit();
  };
  port_out.set_value(listener.Listen());
  reactor.Run();
}

// The relay thread: a connection to the server, then one from the client; what comes in
// goes out. When the outgoing chain holds more than g_high_water the incoming side pauses
// until the chain has drained, so a slow server never makes the relay buffer everything.
void OursRelay(std::promise<uint16_t>& port_out, uint16_t server_port) {
  mk::Reactor& reactor = mk::Reactor::ForThisThread();
  mk::TWSocket in, out;
  Prepare(in, "relay in");
  Prepare(out, "relay out");
  OneShotListener listener(in, "relay listener");
  std::vector<char> buf(kChunk);
  bool in_closed = false;
  bool out_closing = false;

  auto finish_if_done = [&] {
    if (in_closed && !out_closing && out.BufferedSendBytes() == 0) {
      out_closing = true;
      out.Close();
    }
  };
  out.OnSessionConnected = [&](mk::TCustomWSocket*, uint16_t error) {
    if (error) Fail(ErrorText(&out, "relay out: connect", error));
    port_out.set_value(listener.Listen());
  };
  in.OnDataAvailable = [&](mk::TCustomWSocket*, uint16_t error) {
    if (error) Fail(ErrorText(&in, "relay in: data", error));
    int n = in.Receive(buf.data(), kChunk);
    if (n <= 0) return;
    if (out.Send(buf.data(), n) != n) Fail(ErrorText(&out, "relay out: Send", 0));
    if (out.BufferedSendBytes() > g_high_water) in.Pause();
  };
  out.OnDataSent = [&](mk::TCustomWSocket*, uint16_t error) {
    if (error) Fail(ErrorText(&out, "relay out: send", error));
    if (in.Paused()) in.Resume();
    finish_if_done();
  };
  in.OnSessionClosed = [&](mk::TCustomWSocket*, uint16_t error) {
    if (error) Fail(ErrorText(&in, "relay in: closed", error));
    in_closed = true;
    finish_if_done();  // else the last OnDataSent does it
  };
  out.OnSessionClosed = [&](mk::TCustomWSocket*, uint16_t error) {
    if (!out_closing) Fail(ErrorText(&out, "relay out: connection lost", error));
    reactor.PostQuit();
  };
  out.SetAddr("127.0.0.1");
  out.SetPort(std::to_string(server_port));
  out.Connect();
  reactor.Run();
}

// ---------------------------------------------------------------- the cases

enum class Impl { kOurs, kPlain };
enum class Case { kDirect, kRelay };

const char* Name(Impl impl) { return impl == Impl::kOurs ? "ours" : "plain"; }
const char* Name(Case c) { return c == Case::kDirect ? "direct" : "relay"; }

RunResult RunOnce(Case c, Impl impl, uint64_t total) {
  Checker checker;
  Clock clock;
  CpuTimes cpu0 = ProcessCpu();
  if (g_timeout_s > 0) alarm(static_cast<unsigned>(g_timeout_s));

  if (c == Case::kDirect && impl == Impl::kOurs) {
    std::promise<uint16_t> port;
    std::future<uint16_t> port_ready = port.get_future();
    std::thread receiver([&] { OursReceiver(port, checker, clock); });
    std::thread sender([&] { OursSender(port_ready.get(), total, clock); });
    sender.join();
    receiver.join();
  } else if (c == Case::kDirect) {
    uint16_t port = 0;
    int listen_fd = PlainListen(port);
    std::thread receiver([&] { PlainReceiver(listen_fd, checker, clock); });
    std::thread sender([&] { PlainSender(port, total, clock); });
    sender.join();
    receiver.join();
  } else {
    uint16_t server_port = 0;
    int server_listen = PlainListen(server_port);
    std::thread server([&] { PlainReceiver(server_listen, checker, clock); });
    uint16_t relay_port = 0;
    std::thread relay;
    std::promise<uint16_t> port;  // outlives the relay thread that fulfils it
    if (impl == Impl::kOurs) {
      std::future<uint16_t> port_ready = port.get_future();
      relay = std::thread([&] { OursRelay(port, server_port); });
      relay_port = port_ready.get();
    } else {
      int relay_listen = PlainListen(relay_port);
      relay = std::thread([&, relay_listen] { PlainRelay(relay_listen, server_port); });
    }
    std::thread client([&] { PlainSender(relay_port, total, clock); });
    client.join();
    relay.join();
    server.join();
  }

  alarm(0);
  CpuTimes cpu1 = ProcessCpu();
  std::string where = std::string(Name(c)) + "/" + Name(impl);
  CheckReceived(checker, total, where.c_str());
  RunResult r;
  r.seconds = static_cast<double>(clock.end_ns - clock.start_ns) / 1e9;
  r.cpu = {cpu1.user - cpu0.user, cpu1.sys - cpu0.sys};
  r.reads = checker.reads;
  if (r.seconds <= 0) Fail(where + ": no time measured");
  return r;
}

// ---------------------------------------------------------------- command line and report

struct Options {
  uint64_t bytes = 1ull << 30;
  int runs = 5;
  std::vector<Case> cases{Case::kDirect, Case::kRelay};
  std::vector<Impl> impls{Impl::kOurs, Impl::kPlain};
  int timeout_s = -1;  // -1: derived from --bytes
  int buf_size = 0;
  int64_t queue = 4 * kChunk;
};

[[noreturn]] void Usage(const char* why) {
  if (why) std::fprintf(stderr, "socket_relay_bench: %s\n", why);
  std::fprintf(stderr,
               "usage: socket_relay_bench [--bytes N[K|M|G]] [--runs N] [--case direct|relay|all]\n"
               "                          [--impl ours|plain|both] [--timeout SECONDS (0: none)]\n"
               "                          [--bufsize N[K|M] (send-chain chunk size of our sockets)]\n"
               "                          [--queue N[K|M] (most bytes our senders keep queued, default 256K)]\n"
               "Moves N bytes (default 1G) over 127.0.0.1 through our sockets and through plain\n"
               "blocking sockets, each case --runs times (default 5), and prints the median.\n");
  std::exit(2);
}

uint64_t ParseBytes(const std::string& option, const std::string& text) {
  size_t used = 0;
  unsigned long long value = 0;
  try {
    value = std::stoull(text, &used);
  } catch (const std::exception&) {
    Usage((option + " wants a number, optionally followed by K, M or G").c_str());
  }
  std::string unit = text.substr(used);
  if (!unit.empty() && (unit.back() == 'B' || unit.back() == 'b')) unit.pop_back();
  if (unit.size() == 2 && (unit[1] == 'i' || unit[1] == 'I')) unit.pop_back();
  uint64_t scale = 1;
  if (unit == "k" || unit == "K") scale = 1ull << 10;
  else if (unit == "m" || unit == "M") scale = 1ull << 20;
  else if (unit == "g" || unit == "G") scale = 1ull << 30;
  else if (!unit.empty()) Usage((option + ": unknown unit").c_str());
  if (value == 0) Usage((option + " must be positive").c_str());
  return value * scale;
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage((arg + " needs a value").c_str());
      return argv[++i];
    };
    if (arg == "--bytes") {
      o.bytes = ParseBytes(arg, value());
    } else if (arg == "--runs") {
      o.runs = std::atoi(value().c_str());
      if (o.runs < 1) Usage("--runs must be at least 1");
    } else if (arg == "--case") {
      std::string v = value();
      if (v == "direct") o.cases = {Case::kDirect};
      else if (v == "relay") o.cases = {Case::kRelay};
      else if (v == "all") o.cases = {Case::kDirect, Case::kRelay};
      else Usage("--case: direct, relay or all");
    } else if (arg == "--impl") {
      std::string v = value();
      if (v == "ours") o.impls = {Impl::kOurs};
      else if (v == "plain") o.impls = {Impl::kPlain};
      else if (v == "both") o.impls = {Impl::kOurs, Impl::kPlain};
      else Usage("--impl: ours, plain or both");
    } else if (arg == "--bufsize") {
      uint64_t n = ParseBytes(arg, value());
      if (n > (1u << 30)) Usage("--bufsize is too large");
      o.buf_size = static_cast<int>(n);
    } else if (arg == "--queue") {
      o.queue = static_cast<int64_t>(ParseBytes(arg, value()));
    } else if (arg == "--timeout") {
      o.timeout_s = std::atoi(value().c_str());
    } else if (arg == "-h" || arg == "--help") {
      Usage(nullptr);
    } else {
      Usage(("unknown argument " + arg).c_str());
    }
  }
  if (o.timeout_s < 0) {
    // Generous: a run slower than 10 MiB/s is hung, not slow.
    o.timeout_s = 30 + static_cast<int>(static_cast<double>(o.bytes) / (10 * kMiB));
  }
  return o;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Per-run figures of one case and implementation, in run order.
struct Series {
  std::vector<double> mib_s;
  std::vector<double> cpu_s_gib;  // user + system, all threads of the process
  std::vector<double> user_s_gib;
  std::vector<double> sys_s_gib;
  std::vector<double> kib_per_read;
};

Series ToSeries(const std::vector<RunResult>& runs, uint64_t bytes) {
  Series s;
  double gib = static_cast<double>(bytes) / kGiB;
  for (const RunResult& r : runs) {
    s.mib_s.push_back(static_cast<double>(bytes) / kMiB / r.seconds);
    s.cpu_s_gib.push_back((r.cpu.user + r.cpu.sys) / gib);
    s.user_s_gib.push_back(r.cpu.user / gib);
    s.sys_s_gib.push_back(r.cpu.sys / gib);
    s.kib_per_read.push_back(static_cast<double>(bytes) / 1024.0 /
                             static_cast<double>(std::max<uint64_t>(r.reads, 1)));
  }
  return s;
}

// Ratios of runs made back to back: drift of the machine between runs mostly cancels.
std::vector<double> PairedRatios(const std::vector<double>& ours, const std::vector<double>& plain) {
  std::vector<double> out;
  for (size_t i = 0; i < ours.size() && i < plain.size(); ++i) {
    if (plain[i] > 0) out.push_back(ours[i] / plain[i]);
  }
  return out;
}

std::string RatioText(const std::vector<double>& ratios) {
  // CPU times come in scheduler ticks: a very short run may show none at all.
  if (ratios.empty()) return "-";
  char text[64];
  auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
  std::snprintf(text, sizeof text, "%.2f (%.2f..%.2f)", Median(ratios), *lo, *hi);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = ParseOptions(argc, argv);
  g_timeout_s = o.timeout_s;
  g_buf_size = o.buf_size;
  g_high_water = o.queue;
  std::signal(SIGALRM, OnAlarm);
  std::signal(SIGPIPE, SIG_IGN);
  ThePattern();

  std::printf("socket_relay_bench: %.0f MiB per run over 127.0.0.1, %d run%s per case, %u CPUs\n"
              "our sockets: send chain in chunks of %d bytes, at most %lld KiB queued\n",
              static_cast<double>(o.bytes) / kMiB, o.runs, o.runs == 1 ? "" : "s",
              std::thread::hardware_concurrency(), o.buf_size > 0 ? o.buf_size : mk::TBuffer::kDefaultSize,
              static_cast<long long>(o.queue / 1024));
  std::fflush(stdout);

  // Runs alternate between implementations so drift (frequency, other load) hits both.
  std::vector<std::vector<std::vector<RunResult>>> results(
      o.cases.size(), std::vector<std::vector<RunResult>>(o.impls.size()));
  for (int run = 0; run < o.runs; ++run) {
    for (size_t c = 0; c < o.cases.size(); ++c) {
      for (size_t i = 0; i < o.impls.size(); ++i) {
        results[c][i].push_back(RunOnce(o.cases[c], o.impls[i], o.bytes));
        std::fputc('.', stdout);  // progress: a long default run should not look hung
        std::fflush(stdout);
      }
    }
  }
  std::fputc('\n', stdout);

  std::printf("\n%-7s %-6s %8s %8s %8s %10s %9s %9s %10s\n", "case", "impl", "MiB/s", "MiB/s", "MiB/s",
              "CPU s/GiB", "user", "sys", "KiB/read");
  std::printf("%-7s %-6s %8s %8s %8s %10s %9s %9s %10s\n", "", "", "median", "best", "worst", "median", "median",
              "median", "receiver");
  std::vector<std::vector<Series>> series(o.cases.size());
  for (size_t c = 0; c < o.cases.size(); ++c) {
    for (size_t i = 0; i < o.impls.size(); ++i) {
      Series s = ToSeries(results[c][i], o.bytes);
      auto [worst, best] = std::minmax_element(s.mib_s.begin(), s.mib_s.end());
      std::printf("%-7s %-6s %8.0f %8.0f %8.0f %10.3f %9.3f %9.3f %10.1f\n", Name(o.cases[c]), Name(o.impls[i]),
                  Median(s.mib_s), *best, *worst, Median(s.cpu_s_gib), Median(s.user_s_gib), Median(s.sys_s_gib),
                  Median(s.kib_per_read));
      series[c].push_back(std::move(s));
    }
  }
  if (o.impls.size() == 2) {
    std::printf("\nours / plain of each back-to-back pair of runs: median (min..max)\n");
    std::printf("%-7s %-24s %-24s\n", "case", "throughput", "CPU per GiB");
    for (size_t c = 0; c < o.cases.size(); ++c) {
      const Series& ours = series[c][0];
      const Series& plain = series[c][1];
      std::printf("%-7s %-24s %-24s\n", Name(o.cases[c]), RatioText(PairedRatios(ours.mib_s, plain.mib_s)).c_str(),
                  RatioText(PairedRatios(ours.cpu_s_gib, plain.cpu_s_gib)).c_str());
    }
  }
  if (o.impls.size() == 2) {
    std::printf("\nthroughput above 1: ours is faster; CPU above 1: ours costs more per byte.\n");
  }
  std::printf("Every run's byte count was exact and its content matched the pattern.\n");
  return 0;
}
