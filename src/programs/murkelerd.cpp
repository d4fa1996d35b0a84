// murkelerd: the proxy agent without windows. Listens for browsers on the proxy port and
// relays their requests; its log goes to standard error.
#include <signal.h>
#include <sys/resource.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "engine/http_proxy.h"
#include "engine/proxy_server.h"
#include "net/app_thread.h"
#include "net/reactor.h"

namespace {

constexpr const char* kUsage =
    "Usage: murkelerd [options]\n"
    "\n"
    "Runs the Murkeler proxy agent without windows. Point a browser's HTTP proxy at this\n"
    "machine and the port below.\n"
    "\n"
    "Options:\n"
    "  --port N       proxy port to listen on (default 14000; 0 lets the system pick one)\n"
    "  --bind ADDR    local address to listen on (default 0.0.0.0, all interfaces)\n"
    "  -v, --verbose  log session starts and ends; twice (-vv) logs every relay step\n"
    "  -h, --help     show this text\n"
    "\n"
    "murkelerd prints \"murkelerd: listening on port N\" once the port is open, and ends\n"
    "cleanly on SIGINT or SIGTERM.\n";

struct Options {
  std::string port = "14000";
  std::string bind = "0.0.0.0";
  int verbosity = 0;
};

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "--port" || arg == "--bind") && i + 1 < argc) {
      (arg == "--port" ? options.port : options.bind) = argv[++i];
    } else if (arg == "-v" || arg == "--verbose") {
      ++options.verbosity;
    } else if (arg == "-vv") {
      options.verbosity += 2;
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else {
      std::fprintf(stderr, "murkelerd: unknown option '%s'\n\n%s", arg.c_str(), kUsage);
      return false;
    }
  }
  return true;
}

std::mutex g_log_mutex;

void LogLine(const char* channel, mk::TProxyClient* session, const char* msg) {
  std::lock_guard lock(g_log_mutex);
  std::fprintf(stderr, "%s #%d: %s\n", channel, session ? session->ClientNumber : 0, msg);
}

// Each session holds two descriptors; the default limit of 1024 would cap a busy agent
// at a few hundred browser connections.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Turns SIGINT and SIGTERM into a quit request of the app reactor.
class SignalWatch : public mk::ReactorHandler {
 public:
  explicit SignalWatch(mk::Reactor& reactor) : reactor_(reactor) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd_ >= 0) reactor_.Watch(fd_, EPOLLIN, this);
  }
  ~SignalWatch() {
    if (fd_ >= 0) {
      reactor_.Unwatch(fd_);
      close(fd_);
    }
  }
  void HandleEvents(uint32_t) override {
    signalfd_siginfo info{};
    while (read(fd_, &info, sizeof info) == sizeof info) {
    }
    reactor_.PostQuit();
  }

 private:
  mk::Reactor& reactor_;
  int fd_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) return 2;

  // Blocked before any thread exists, so every thread inherits the mask and the signals
  // arrive only through the signalfd.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  RaiseDescriptorLimit();

  mk::Reactor& reactor = mk::Reactor::ForThisThread();
  mk::SetAppReactor(&reactor);
  SignalWatch signals(reactor);

  auto listener = std::make_unique<mk::TProxyServer>();
  listener->ClientClass = [] { return new mk::THttpProxy(); };
  if (options.verbosity >= 2) {
    listener->OnP1Message = [](mk::TProxyClient* s, const char* m) { LogLine("P1", s, m); };
    listener->OnP2Message = [](mk::TProxyClient* s, const char* m) { LogLine("P2", s, m); };
  }
  if (options.verbosity >= 1)
    listener->OnVIPMessage = [](mk::TProxyClient* s, const char* m) { LogLine("VIP", s, m); };
  listener->ConnectionType = mk::connect2net;
  listener->Destination_Port = "80";
  listener->SetAddr(options.bind);
  listener->SetProto("6");
  listener->SetPort(options.port);
  if (listener->Start()) {
    std::fprintf(stderr, "murkelerd: listening on port %d\n", listener->BoundPort());
  } else {
    std::fprintf(stderr, "Error starting MK Proxy Engine at port %s\n", options.port.c_str());
  }

  reactor.Run();

  std::fprintf(stderr, "murkelerd: shutting down\n");
  listener.reset();
  // Sessions end on their own threads; give them a moment so none is cut off mid-way by
  // the process exit.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (mk::TProxyClient::LiveSessions() > 0 && std::chrono::steady_clock::now() < deadline) {
    reactor.RunOnce(10);
  }
  mk::SetAppReactor(nullptr);
  return 0;
}
