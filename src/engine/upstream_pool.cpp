#include "engine/upstream_pool.h"

#include <poll.h>
#include <sys/resource.h>

#include <algorithm>

#include "common/text_fields.h"
#include "common/tick.h"

namespace mk {
namespace {

// An idle link has nothing to say: readable means the hop closed it, reset it, or sent
// something it should not have.
bool StillQuiet(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  int r = ::poll(&p, 1, 0);
  return r == 0;
}

}  // namespace

size_t TUpstreamPool::IdleLinkBound() {
  static const size_t bound = [] {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMaxIdleLinks;
    return std::clamp<size_t>(static_cast<size_t>(limit.rlim_cur / 8), 1, kMaxIdleLinks);
  }();
  return bound;
}

TUpstreamPool& TUpstreamPool::Shared() {
  static TUpstreamPool* pool = new TUpstreamPool;  // session threads may outlive main's statics
  return *pool;
}

TUpstreamAddress TUpstreamAddress::Origin(const std::string& host, const std::string& port,
                                          const std::vector<std::string>& addresses) {
  TUpstreamAddress hop{Kind::kOrigin, LowerText(host), port, {}, {}};
  for (const std::string& address : addresses) hop.key += address + ' ';
  return hop;
}

std::string TUpstreamPool::KeyOf(const TUpstreamAddress& hop) {
  // The pieces cannot hold a line end (they come from a node row, the proxy list, or a
  // request head's host that was taken apart at its line end), so this joins them without
  // ambiguity.
  return std::to_string(static_cast<int>(hop.kind)) + '\n' + hop.host + '\n' + hop.port + '\n' + hop.key + '\n' +
         hop.pin;
}

void TUpstreamPool::SweepLocked(int64_t now, std::deque<TIdleLink>& dropped) {
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& links = it->second;
    while (!links.empty() && links.front().Expired(now)) {
      dropped.push_back(std::move(links.front().link));
      links.pop_front();
      --total_;
    }
    it = links.empty() ? idle_.erase(it) : std::next(it);
  }
  last_sweep_ = now;
}

void TUpstreamPool::Put(const TUpstreamAddress& hop, TIdleLink link) {
  if (link.fd < 0) return;
  std::deque<TIdleLink> dropped;  // freed after the lock is let go
  std::lock_guard lock(mutex_);
  const int64_t now = GetTickCount();
  SweepLocked(now, dropped);
  auto& links = idle_[KeyOf(hop)];
  if (links.size() >= kMaxIdlePerHop) {
    dropped.push_back(std::move(links.front().link));
    links.pop_front();
    --total_;
  }
  if (total_ >= IdleLinkBound()) {
    // The link idle longest, of any hop.
    auto oldest = idle_.end();
    for (auto it = idle_.begin(); it != idle_.end(); ++it)
      if (!it->second.empty() && (oldest == idle_.end() || it->second.front().since < oldest->second.front().since))
        oldest = it;
    if (oldest != idle_.end()) {
      dropped.push_back(std::move(oldest->second.front().link));
      oldest->second.pop_front();
      --total_;
    }
  }
  links.push_back(Idle{std::move(link), now, MaxIdleMs(hop.kind)});
  ++total_;
}

void TUpstreamPool::SetIdleLimitsMs(int64_t node_ms, int64_t plain_ms) {
  node_idle_ms_ = node_ms;
  plain_idle_ms_ = plain_ms;
}

std::optional<TIdleLink> TUpstreamPool::Take(const TUpstreamAddress& hop) {
  std::deque<TIdleLink> dropped;
  std::lock_guard lock(mutex_);
  const int64_t now = GetTickCount();
  if (now - last_sweep_ >= 1000) SweepLocked(now, dropped);
  auto it = idle_.find(KeyOf(hop));
  if (it == idle_.end()) return std::nullopt;
  std::optional<TIdleLink> found;
  auto& links = it->second;
  while (!links.empty() && !found) {
    Idle idle = std::move(links.back());
    links.pop_back();
    --total_;
    if (!idle.Expired(now) && StillQuiet(idle.link.fd))
      found = std::move(idle.link);
    else
      dropped.push_back(std::move(idle.link));
  }
  if (links.empty()) idle_.erase(it);
  return found;
}

void TUpstreamPool::DropExpired() {
  std::deque<TIdleLink> dropped;  // freed after the lock is let go
  std::lock_guard lock(mutex_);
  SweepLocked(GetTickCount(), dropped);
}

size_t TUpstreamPool::IdleCount(const TUpstreamAddress& hop) const {
  std::lock_guard lock(mutex_);
  auto it = idle_.find(KeyOf(hop));
  return it == idle_.end() ? 0 : it->second.size();
}

size_t TUpstreamPool::IdleCount() const {
  std::lock_guard lock(mutex_);
  return total_;
}

void TUpstreamPool::Clear() {
  std::map<std::string, std::deque<Idle>> all;
  std::lock_guard lock(mutex_);
  all.swap(idle_);
  total_ = 0;
}

}  // namespace mk
