/*
 * Races TCP connects across a host's addresses for an owner socket, which opens each handle,
 * adopts the winning one and tells whether it is still connecting. Begin stores the addresses;
 * attempts started later by the head-start timer or by a failure run as TAttempt handles watched
 * beside the owner's own. A finished attempt reaches AttemptFinished through the owner's RaceStep,
 * and when the owner's handle fails, CurrentFailed hands it the oldest running attempt or the next
 * address. End cancels the timer and closes all attempts.
 */
#include "net/connect_race.h"

#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "net/resolve.h"
#include "net/socket_errors.h"

namespace mk {

// Alternates families in list order, the first address's family leading: A4, B4, C6 becomes A4,
// C6, B4, and one family's surplus goes at the end.
std::vector<TIpAddress> InterleaveFamilies(const std::vector<TIpAddress>& addresses) {
  if (addresses.empty()) return addresses;
  std::vector<TIpAddress> first, other;
  for (const TIpAddress& a : addresses) (a.Family() == addresses.front().Family() ? first : other).push_back(a);
  std::vector<TIpAddress> out;
  out.reserve(addresses.size());
  for (size_t i = 0; i < first.size() || i < other.size(); ++i) {
    if (i < first.size()) out.push_back(first[i]);
    if (i < other.size()) out.push_back(other[i]);
  }
  return out;
}

bool IsWildcardText(const std::string& text) {
  return text == "0.0.0.0" || text == "::" || text == "[::]";
}

// Returns false with `failure` filled (error code and failing call, or a message) at the first
// step that fails; a failure of TCP_NODELAY is ignored.
bool SetUpConnectingHandle(int fd, bool datagram, const TIpAddress& target, const std::string& local_addr,
                           const std::string& local_port, const std::string& proto,
                           const std::function<bool()>& apply_linger, SetUpFailure& failure) {
  int on = 1;
  if (!datagram) {
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
      failure = {WSocketErrorFromErrno(errno), "setsockopt(SO_REUSEADDR)", {}};
      return false;
    }
    // A failure of apply_linger is reported from errno, read right after it.
    if (!apply_linger()) {
      failure = {WSocketErrorFromErrno(errno), "setsockopt(SO_LINGER)", {}};
      return false;
    }
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) < 0) {
      failure = {WSocketErrorFromErrno(errno), "setsockopt(SO_KEEPALIVE)", {}};
      return false;
    }
    // Relayed data is small writes that should leave at once.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  } else if (target.IsV4() && target.V4().s_addr == INADDR_BROADCAST) {
    // Only a datagram socket aimed at the IPv4 broadcast address gets SO_BROADCAST.
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) < 0) {
      failure = {WSocketErrorFromErrno(errno), "setsockopt(SO_BROADCAST)", {}};
      return false;
    }
  }
  // Binds unless the address is a wildcard text and the port is "0" or empty.
  if (!IsWildcardText(local_addr) || (local_port != "0" && !local_port.empty())) {
    std::optional<TIpAddress> local;
    if (IsWildcardText(local_addr)) {
      // Any address, of the family the destination has.
      local = target.IsV4() ? TIpAddress(in_addr{}) : TIpAddress(in6addr_any);
    } else {
      local = TIpAddress::Parse(local_addr);
    }
    if (!local) {
      failure = {0, nullptr, "SetLocalAddr(): Invalid IP address"};
      return false;
    }
    socklen_t length = 0;
    sockaddr_storage sa = local->ToSockaddr(WSocketResolvePort(local_port, proto), length);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), length) < 0) {
      int code = WSocketErrorFromErrno(errno);
      failure = {code, nullptr, "winsock.bind failed, error #" + std::to_string(code)};
      return false;
    }
  }
  return true;
}

// A connect attempt running beside the socket's current handle: it only waits for its
// outcome and hands it to the race.
class TConnectRace::TAttempt final : public ReactorHandler {
 public:
  TAttempt(TConnectRace* race, int fd) : race_(race), fd_(fd) {}
  int Fd() const { return fd_; }
  // The handle leaves the attempt (to become the socket's own, or to be closed).
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Fires when the connect completes either way; SO_ERROR tells which, and 0 means connected.
  void HandleEvents(uint32_t /*events*/) override {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
    const int code = WSocketErrorFromErrno(err);
    TConnectRace* race = race_;
    race->socket_.RaceStep([race, this, code] { race->AttemptFinished(this, code); });
  }

 private:
  TConnectRace* race_;
  int fd_;
};

TConnectRace::TConnectRace(TConnectRaceOwner& socket) : socket_(socket) {}

TConnectRace::~TConnectRace() {
  End();
}

// End comes first, so the timer and attempts of an earlier race do not run on into the new address
// list.
void TConnectRace::Begin(std::vector<TIpAddress> addresses, uint16_t port) {
  End();
  addresses_ = std::move(addresses);
  next_ = 0;
  port_ = port;
}

void TConnectRace::Forget() {
  addresses_.clear();
  next_ = 0;
}

void TConnectRace::End() {
  CancelTimer();
  CloseAttempts();
}

void TConnectRace::ScheduleNext() {
  CancelTimer();
  if (!HasNext()) return;
  // The timer may fire after the race is gone or after the socket has begun another connect; the
  // weak reference and the serial make such a call do nothing.
  std::weak_ptr<char> alive = life_;
  const uint64_t serial = socket_.RaceSerial();
  try {
    timer_ = socket_.RaceReactor().RunAfter(kHeadStartMs, [this, alive, serial] {
      if (alive.expired()) return;
      timer_ = 0;
      if (!socket_.StillConnecting(serial)) return;
      socket_.RaceStep([this] { StartNext(); });
    });
  } catch (const std::exception&) {
    // No timer to be had: the next address is tried when this attempt has failed.
    timer_ = 0;
  }
}

void TConnectRace::CancelTimer() {
  if (timer_ == 0) return;
  socket_.RaceReactor().CancelTimer(timer_);
  timer_ = 0;
}

// Skips addresses whose handle cannot be opened or watched; once one runs, the next gets its head
// start, and with none left, no timer remains.
void TConnectRace::StartNext() {
  while (HasNext()) {
    int code = 0;
    int fd = socket_.OpenAttempt(TakeNext(), port_, code);
    if (fd < 0) {
      continue;
    }
    auto attempt = std::make_unique<TAttempt>(this, fd);
    try {
      socket_.RaceReactor().Watch(fd, EPOLLOUT | EPOLLRDHUP, attempt.get());
    } catch (const std::system_error& e) {
      ::close(attempt->Release());
      continue;
    }
    racing_.push_back(std::move(attempt));
    ScheduleNext();
    return;
  }
  CancelTimer();
}

void TConnectRace::AttemptFinished(TAttempt* attempt, int error) {
  auto it = std::find_if(racing_.begin(), racing_.end(), [&](const auto& a) { return a.get() == attempt; });
  // An attempt already removed, or a socket that is no longer connecting under this serial, ends
  // the call with no effect.
  if (it == racing_.end() || !socket_.StillConnecting(socket_.RaceSerial())) return;
  std::unique_ptr<TAttempt> finished = std::move(*it);
  racing_.erase(it);
  socket_.RaceReactor().Unwatch(finished->Fd());
  int fd = finished->Release();
  if (error != 0) {
    // Lost: the next address gets its turn now rather than after the head start.
    ::close(fd);
    StartNext();
    return;
  }
  if (socket_.AdoptAttempt(fd)) socket_.AttemptConnected();
}

// Returns true only when nothing is left to try, meaning no running attempt and no address whose
// handle opened; `error` then holds the last open failure's code, or is left untouched if no open
// was tried.
bool TConnectRace::CurrentFailed(int& error) {
  if (!racing_.empty()) {
    // The oldest attempt still running takes over the handle, and the next address starts.
    std::unique_ptr<TAttempt> next = std::move(racing_.front());
    racing_.erase(racing_.begin());
    socket_.RaceReactor().Unwatch(next->Fd());
    if (socket_.AdoptAttempt(next->Release())) StartNext();
    return false;
  }
  while (HasNext()) {
    int code = 0;
    int fd = socket_.OpenAttempt(TakeNext(), port_, code);
    if (fd < 0) {
      error = code;
      continue;
    }
    if (socket_.AdoptAttempt(fd)) ScheduleNext();
    return false;
  }
  return true;
}

// Each handle is unwatched before it is closed, so the reactor keeps no entry for a closed
// descriptor.
void TConnectRace::CloseAttempts() {
  for (auto& attempt : racing_) {
    socket_.RaceReactor().Unwatch(attempt->Fd());
    ::close(attempt->Release());
  }
  racing_.clear();
}

}  // namespace mk
