#include "directory/node_prober.h"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <list>
#include <vector>

#include "directory/node_probe.h"

namespace mk::directory {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kRequest = "GET info\r\n";
// Enough for any version line; a node that sends more before it is not one we list.
constexpr size_t kMaxReply = 256;
// Expired nodes are forgotten this often at most.
constexpr std::chrono::milliseconds kForgetEvery{1'000};
// An idle prober looks for due nodes at least this often: other processes sharing the
// store may have let claims lapse.
constexpr std::chrono::milliseconds kIdleCheck{1'000};
// Starts per second never fall below this, so that a small table is asked without delay.
constexpr double kMinStartRate = 50;
// Rounds that fell behind catch up at up to this many times the even pace.
constexpr double kCatchUp = 2;
// A claim outlives the probe's own timeout by as much again, at least this much, before
// other processes may take the node: a process that died leaves its nodes after that.
constexpr std::chrono::milliseconds kMinClaimSlack{1'000};

}  // namespace

struct NodeProber::Probe {
  NodeRecord node;
  int fd = -1;
  bool connected = false;
  SteadyClock::time_point deadline;
  std::string reply;
};

NodeProber::NodeProber(NodeStore& store, ProberOptions options, Clock clock, Log log)
    : store_(store), options_(options), clock_(std::move(clock)), log_(std::move(log)) {
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

NodeProber::~NodeProber() {
  Stop();
  if (wake_fd_ >= 0) close(wake_fd_);
}

void NodeProber::Start() {
  thread_ = std::thread([this] { Loop(); });
}

void NodeProber::Wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
}

void NodeProber::Stop() {
  stopping_ = true;
  Wake();
  if (thread_.joinable()) thread_.join();
}

void NodeProber::Finish(Probe& probe, bool answered) {
  const NodeRecord& node = probe.node;
  const std::string name = "node " + node.address + ":" + std::to_string(node.port);
  switch (store_.RecordProbe(node, answered, clock_())) {
    case ProbeOutcome::kRecorded:
      if (log_ && (answered != node.answered || node.probed_ms == 0))
        log_(name + (answered ? " answers" : " does not answer"));
      break;
    case ProbeOutcome::kAddressFull:
      if (log_) log_(name + " answers, but its address holds the most nodes it may: dropped");
      break;
    case ProbeOutcome::kTableFull:
      if (log_) log_(name + " answers, but the node table is full: dropped");
      break;
    case ProbeOutcome::kGone:
      break;
  }
}

void NodeProber::Loop() {
  const int64_t interval = options_.interval.count();
  const int64_t claim_ms = (options_.timeout + std::max(options_.timeout, kMinClaimSlack)).count();
  const size_t concurrency = static_cast<size_t>(std::max(1, options_.concurrency));
  std::list<Probe> running;
  SteadyClock::time_point next_forget{};
  SteadyClock::time_point next_claim{};
  SteadyClock::time_point rate_checked{};
  double start_rate = kMinStartRate;  // probes started per second
  double tokens = 1;
  SteadyClock::time_point last_tokens = SteadyClock::now();

  // Starts one probe: a non-blocking connect; false when it failed at once.
  auto start = [&](Probe& p) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // Only numeric addresses: the directory stores peer addresses, never names.
    if (getaddrinfo(p.node.address.c_str(), std::to_string(p.node.port).c_str(), &hints, &found) != 0) return false;
    p.fd = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int rc = p.fd < 0 ? -1 : connect(p.fd, found->ai_addr, found->ai_addrlen);
    freeaddrinfo(found);
    if (p.fd < 0 || (rc != 0 && errno != EINPROGRESS)) return false;
    p.deadline = SteadyClock::now() + options_.timeout;
    return true;
  };
  // Moves one probe on after poll said its socket is ready; true when it has an outcome.
  auto advance = [&](Probe& p, short revents, bool* answered) {
    *answered = false;
    if (!p.connected) {
      int error = 0;
      socklen_t len = sizeof error;
      if (getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return true;
      if (!(revents & POLLOUT)) return false;
      p.connected = true;
      if (send(p.fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kRequest.size()))
        return true;
      return false;
    }
    char buf[kMaxReply];
    ssize_t n = recv(p.fd, buf, kMaxReply - p.reply.size(), 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
    if (n <= 0) return true;  // closed or failed before a version line
    p.reply.append(buf, static_cast<size_t>(n));
    if (IsVersionLine(p.reply)) return *answered = true;
    // A reply that already differs from the expected start is not worth waiting for.
    return p.reply.size() >= kMaxReply ||
           !std::string_view("<VER>").starts_with(std::string_view(p.reply).substr(0, 5));
  };
  auto end = [&](std::list<Probe>::iterator it, bool answered) {
    close(it->fd);
    Finish(*it, answered);
    return running.erase(it);
  };

  std::vector<pollfd> fds;
  std::vector<std::list<Probe>::iterator> polled;
  while (!stopping_) {
    auto now = SteadyClock::now();
    if (now >= next_forget) {
      int forgotten = store_.Forget(clock_());
      if (forgotten > 0 && log_) log_("forgot " + std::to_string(forgotten) + " silent node(s)");
      next_forget = now + kForgetEvery;
    }
    // The even pace: every node once per interval; a round that fell behind (a start, a
    // stall) catches up at a multiple of it, never all at once.
    if (now >= rate_checked) {
      double per_second =
          static_cast<double>(store_.Count()) * 1000.0 / static_cast<double>(std::max<int64_t>(interval, 1));
      start_rate = std::max(kMinStartRate, per_second * kCatchUp);
      rate_checked = now + std::chrono::seconds(1);
    }
    tokens = std::min(tokens + start_rate * std::chrono::duration<double>(now - last_tokens).count(),
                      std::max(1.0, start_rate / 10));
    last_tokens = now;

    if (running.size() < concurrency && now >= next_claim) {
      const int64_t wall = clock_();
      auto launch = [&](std::vector<NodeRecord> claimed) {
        for (NodeRecord& node : claimed) {
          running.emplace_back();
          running.back().node = std::move(node);
          if (!start(running.back())) {
            if (running.back().fd >= 0) close(running.back().fd);
            Finish(running.back(), false);
            running.pop_back();
          }
        }
        return claimed.size();
      };
      // Nodes never asked yet (new, re-keyed) go at once, bounded by the places only; the
      // others at the pace.
      const int free_places = static_cast<int>(concurrency - running.size());
      const size_t fresh = launch(store_.ClaimForProbe(wall, wall, free_places, claim_ms));
      const int wanted =
          static_cast<int>(std::min<double>(static_cast<double>(concurrency - running.size()), std::floor(tokens)));
      size_t paced = 0;
      if (wanted > 0) {
        paced = launch(store_.ClaimForProbe(wall, interval, wanted, claim_ms));
        tokens -= static_cast<double>(paced);
      }
      if (static_cast<int>(fresh) < free_places && static_cast<int>(paced) < wanted) {
        // Nothing more is due: sleep until the next node is, or a wake.
        auto due = store_.NextProbeDue(wall, interval);
        int64_t wait = std::clamp<int64_t>(due ? *due - wall : kIdleCheck.count(), 10, kIdleCheck.count());
        next_claim = now + std::chrono::milliseconds(wait);
      }
    }

    // Wait for the sockets, a wake, the next deadline, the next claim or the next token.
    fds.assign({{wake_fd_, POLLIN, 0}});
    polled.clear();
    auto until = now + kIdleCheck;
    if (running.size() < concurrency) {
      until = std::min(until, next_claim);
      if (tokens < 1)
        until = std::min(until, now + std::chrono::milliseconds(static_cast<int64_t>(1000 / start_rate) + 1));
    }
    for (auto it = running.begin(); it != running.end(); ++it) {
      fds.push_back({it->fd, static_cast<short>(it->connected ? POLLIN : POLLOUT), 0});
      polled.push_back(it);
      until = std::min(until, it->deadline);
    }
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - SteadyClock::now());
    int rc = poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(wait.count(), 0)));
    if (rc < 0 && errno != EINTR) break;
    if (fds[0].revents) {
      uint64_t count;
      [[maybe_unused]] ssize_t n = read(wake_fd_, &count, sizeof count);
      next_claim = {};  // a new node: look now
    }
    if (stopping_) break;
    now = SteadyClock::now();
    for (size_t i = 1; i < fds.size(); ++i) {
      auto it = polled[i - 1];
      bool answered = false;
      if (fds[i].revents && advance(*it, fds[i].revents, &answered))
        end(it, answered);
      else if (it->deadline <= now)
        end(it, false);
    }
  }
  // A cancelled probe says nothing about the node; its claim lapses.
  for (Probe& p : running) close(p.fd);
}

}  // namespace mk::directory
