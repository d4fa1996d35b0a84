// Construction, properties, connection set-up and closing of the asynchronous socket.
#include "net/wsocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/text_fields.h"

namespace mk {
namespace {

std::atomic<int> g_live_sockets{0};

// Errors of a non-blocking connect that mean "this attempt failed", as opposed to a
// misuse of the call: they are reported like an asynchronous completion, the way the
// connect-finished notification reports them.
bool IsConnectOutcome(int err) {
  switch (err) {
    case ECONNREFUSED:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ETIMEDOUT:
    case ECONNRESET:
    case EADDRNOTAVAIL:
    case ENETDOWN:
    case EHOSTDOWN:
      return true;
    default:
      return false;
  }
}

// Lingering on with no time: closing the socket then sends a reset.
void MakeCloseAReset(int fd) {
  linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

}  // namespace

const char* SocketStateName(TSocketState state) {
  static const char* const kNames[] = {"wsInvalidState", "wsOpened",    "wsBound",     "wsConnecting",
                                       "wsConnected",    "wsAccepting", "wsListening", "wsClosed"};
  return kNames[static_cast<int>(state)];
}

TCustomWSocket::TCustomWSocket() : reactor_(&Reactor::ForThisThread()), life_(std::make_shared<char>(0)) {
  ++g_live_sockets;
  AssignDefaultValue();
}

TCustomWSocket::~TCustomWSocket() {
  destroying_ = true;
  CancelDnsLookup();
  race_.End();
  if (hsocket_ >= 0) InternalClose(false, 0);  // no OnSessionClosed while destroying
  life_.reset();
  --g_live_sockets;
}

int TCustomWSocket::LiveSocketCount() {
  return g_live_sockets.load();
}

void TCustomWSocket::AssignDefaultValue() {
  resolved_ = false;
  resolved_addresses_.clear();
  race_.Forget();
  proto_ = "tcp";
  proto_number_ = IPPROTO_TCP;
  sock_type_ = SOCK_STREAM;
  local_addr_ = "0.0.0.0";
  local_port_ = "0";
  linger_on_off_ = wsLingerOn;
  linger_timeout_ = 0;
  hsocket_ = -1;
  interest_ = 0;
  registered_ = false;
  registered_mask_ = 0;
  want_write_ = false;
  kernel_full_ = false;
  rx_.reset();
  rx_pos_ = rx_len_ = 0;
  rx_fill_short_ = false;
  idle_offers_ = 0;
  state_ = wsClosed;
  all_sent_ = true;
  paused_ = false;
  reads_handed_over_ = false;
  hang_up_parked_ = false;
  read_count_ = 0;
  close_reported_ = false;
  peer_shutdown_ = false;
  FlushTimeout = 60;
}

// ---------------------------------------------------------------- properties

void TCustomWSocket::SetAddr(const std::string& value) {
  if (state_ != wsClosed) {
    RaiseException("Cannot change Addr if not closed");
    return;
  }
  std::string v = TrimText(value);
  if (v != addr_ || candidates_set_) resolved_ = false;
  addr_ = v;
  candidates_set_ = false;
  candidates_given_.clear();
}

void TCustomWSocket::SetAddrCandidates(std::vector<TIpAddress> addresses) {
  if (state_ != wsClosed) {
    RaiseException("Cannot change Addr if not closed");
    return;
  }
  candidates_given_ = std::move(addresses);
  candidates_set_ = true;
  resolved_ = false;
}

void TCustomWSocket::SetPort(const std::string& value) {
  if (state_ != wsClosed) {
    RaiseException("Cannot change Port if not closed");
    return;
  }
  std::string v = TrimText(value);
  if (v == port_) return;
  port_ = v;
  resolved_ = false;
}

void TCustomWSocket::SetProto(const std::string& value) {
  if (state_ != wsClosed) {
    RaiseException("Cannot change Proto if not closed");
    return;
  }
  std::string v = TrimText(value);
  if (v == proto_) return;
  proto_ = v;
  resolved_ = false;
}

void TCustomWSocket::SetLocalAddr(const std::string& value) {
  if (state_ != wsClosed) {
    RaiseException("Cannot change LocalAddr if not closed");
    return;
  }
  std::string v = TrimText(value);
  local_addr_ = v.empty() ? "0.0.0.0" : v;
}

void TCustomWSocket::SetLocalPort(const std::string& value) {
  if (state_ != wsClosed) {
    RaiseException("Cannot change LocalPort if not closed");
    return;
  }
  std::string v = TrimText(value);
  local_port_ = v.empty() ? "0" : v;
}

void TCustomWSocket::SetSendFlags(int value) {
  if (value != wsSendNormal && value != wsSendUrgent) {
    RaiseException("Invalid SendFlags");
    return;
  }
  send_flags_ = static_cast<TSocketSendFlags>(value);
}

void TCustomWSocket::SetLingerOnOff(TSocketLingerOnOff value) {
  linger_on_off_ = value;
  if (state_ == wsConnected) ApplyLinger();
}

void TCustomWSocket::SetLingerTimeout(int value) {
  linger_timeout_ = value;
  if (state_ == wsConnected) ApplyLinger();
}

// ---------------------------------------------------------------- events and errors

void TCustomWSocket::ChangeState(TSocketState new_state) {
  TSocketState old_state = state_;
  state_ = new_state;
  if (old_state != new_state) TriggerChangeState(old_state, new_state);
}

bool TCustomWSocket::TriggerDataAvailable(int error) {
  if (!OnDataAvailable) return false;
  OnDataAvailable(this, static_cast<uint16_t>(error));
  return true;
}
void TCustomWSocket::TriggerSessionAvailable(int error) {
  if (OnSessionAvailable) OnSessionAvailable(this, static_cast<uint16_t>(error));
}
void TCustomWSocket::TriggerSessionConnected(int error) {
  if (OnSessionConnected) OnSessionConnected(this, static_cast<uint16_t>(error));
}
void TCustomWSocket::TriggerSessionClosed(int error) {
  if (OnSessionClosed) OnSessionClosed(this, static_cast<uint16_t>(error));
}
void TCustomWSocket::TriggerDataSent(int error) {
  if (OnDataSent) OnDataSent(this, static_cast<uint16_t>(error));
}
void TCustomWSocket::TriggerChangeState(TSocketState old_state, TSocketState new_state) {
  if (OnChangeState) OnChangeState(this, old_state, new_state);
}
void TCustomWSocket::TriggerDNSLookupDone(int error) {
  if (OnDnsLookupDone) OnDnsLookupDone(this, static_cast<uint16_t>(error));
}
void TCustomWSocket::TriggerError() {
  if (OnError) OnError(this);
}
void TCustomWSocket::TriggerPeerShutdown() {
  if (OnPeerShutdown) OnPeerShutdown(this);
}
bool TCustomWSocket::HalfCloseWanted() const {
  return (ComponentOptions & wsoHalfClose) && OnPeerShutdown;
}

void TCustomWSocket::RaiseException(const std::string& message) {
  last_error_message_ = message;
  if (OnError) {
    TriggerError();
  } else {
    throw ESocketException(message);
  }
}

void TCustomWSocket::SocketError(const std::string& function_name) {
  SocketErrorCode(WSocketErrorFromErrno(errno), function_name);
}

void TCustomWSocket::SocketErrorCode(int code, const std::string& function_name) {
  std::string text = WSocketErrorText(code, function_name);
  last_error_ = code;
  if (code == WSAECONNRESET || code == WSAENOTCONN) {
    // The connection is gone: release the handle now. A connection that was up still
    // reports its end exactly once.
    if (hsocket_ >= 0) {
      InternalClose(false, code);
    } else if (state_ != wsClosed) {
      ChangeState(wsClosed);
    }
    last_error_ = code;
  }
  RaiseException(text);
}

bool TCustomWSocket::Guarded(const std::function<void()>& step, bool* failed) {
  std::weak_ptr<char> alive = life_;
  try {
    step();
  } catch (const std::exception& e) {
    if (failed != nullptr) *failed = true;
    if (alive.expired()) return false;
    HandleBackGroundException(e);
  } catch (...) {
    if (failed != nullptr) *failed = true;
    if (alive.expired()) return false;
    HandleBackGroundException(std::runtime_error("unknown exception"));
  }
  return !alive.expired();
}

void TCustomWSocket::HandleBackGroundException(const std::exception& e) {
  std::weak_ptr<char> alive = life_;
  // One connection that could not be taken is no reason to stop taking the others.
  bool can_close = state_ != wsListening;
  if (OnBgException) {
    try {
      OnBgException(this, e, can_close);
    } catch (...) {
      // An exception from the exception handler itself is dropped: nothing is left to tell.
    }
  }
  if (alive.expired()) return;
  if (can_close) {
    try {
      Abort();
    } catch (...) {
    }
  }
}

void TCustomWSocket::PostSelf(std::function<void()> fn) {
  std::weak_ptr<char> alive = life_;
  reactor_->Post([alive, fn = std::move(fn)] {
    if (!alive.expired()) fn();
  });
}

// ---------------------------------------------------------------- resolution and set-up

void TCustomWSocket::ResolveAll() {
  if (resolved_) return;
  proto_number_ = WSocketResolveProto(proto_);
  sock_type_ = proto_number_ == IPPROTO_UDP ? SOCK_DGRAM : SOCK_STREAM;
  resolved_port_ = WSocketResolvePort(port_, proto_);
  if (candidates_set_) {
    // Nothing judged fit to connect to is no licence to look the name up instead.
    if (candidates_given_.empty())
      throw ESocketException("WSocketResolveHost: Cannot convert host address '" + addr_ + "', Error #" +
                                 std::to_string(WSAHOST_NOT_FOUND),
                             WSAHOST_NOT_FOUND);
    resolved_addresses_ = candidates_given_;
  } else {
    resolved_addresses_ = InterleaveFamilies(WSocketResolveHostAll(addr_));
  }
  resolved_ = true;
}

void TCustomWSocket::ApplyLinger() {
  if (hsocket_ < 0) return;
  if (!ApplyLingerTo(hsocket_)) SocketError("setsockopt(SO_LINGER)");
}

bool TCustomWSocket::ApplyLingerTo(int fd) const {
  if (IsDatagram() || linger_on_off_ == wsLingerNoSet) return true;
  // "On" with a timeout of 0 would turn every close into a reset that throws away data
  // the peer has not read yet; it is kept as the graceful close instead.
  if (linger_on_off_ == wsLingerOn && linger_timeout_ <= 0) return true;
  linger li{};
  li.l_onoff = linger_on_off_ == wsLingerOn ? 1 : 0;
  li.l_linger = linger_timeout_;
  return setsockopt(fd, SOL_SOCKET, SO_LINGER, &li, sizeof li) == 0;
}

void TCustomWSocket::WatchHandle(uint32_t base_events, const char* function_name) {
  interest_ = base_events;
  registered_ = false;  // a new handle
  registered_mask_ = 0;
  try {
    SyncRegistration();
  } catch (const std::system_error& e) {
    SocketErrorCode(WSocketErrorFromErrno(e.code().value()), function_name);
  }
}

void TCustomWSocket::UpdateInterest() {
  if (hsocket_ < 0) return;
  if (want_write_) {
    interest_ |= EPOLLOUT;
  } else {
    interest_ &= ~static_cast<uint32_t>(EPOLLOUT);
  }
  SyncRegistration();
}

void TCustomWSocket::SyncRegistration() {
  if (hsocket_ < 0) return;
  // A connection stays registered whatever it asks for: hang-up and error are reported
  // even for an empty interest set, and they are how a peer that left is noticed.
  const bool connection = state_ == wsConnected && !IsDatagram();
  uint32_t wanted = interest_;
  if (paused_) {
    // Paused means "read nothing", but the peer's end is still heard, and what is queued
    // still goes out.
    wanted = (want_write_ ? static_cast<uint32_t>(EPOLLOUT) : 0u) |
             (connection && !reads_handed_over_ ? interest_ & EPOLLRDHUP : 0u);
  }
  if ((wanted == 0 && !connection) || hang_up_parked_) {
    if (registered_) reactor_->Unwatch(hsocket_);
    registered_ = false;
    registered_mask_ = 0;
    return;
  }
  if (!registered_) {
    reactor_->Watch(hsocket_, wanted, this);
    registered_ = true;
  } else if (wanted != registered_mask_) {
    reactor_->Modify(hsocket_, wanted);
  }
  registered_mask_ = wanted;
}

bool TCustomWSocket::CheckConnectPreconditions() {
  if (hsocket_ >= 0 && state_ != wsClosed) {
    RaiseException("Connect: Socket already in use");
    return false;
  }
  if (port_.empty()) {
    RaiseException("Connect: No Port Specified");
    return false;
  }
  if (addr_.empty()) {
    RaiseException("Connect: No IP Address Specified");
    return false;
  }
  if (proto_.empty()) {
    RaiseException("Connect: No Protocol Specified");
    return false;
  }
  return true;
}

void TCustomWSocket::Connect() {
  if (!CheckConnectPreconditions()) return;
  ResolveAll();  // throws ESocketException: resolution failures do not go through OnError
  OpenAndConnect(resolved_addresses_, resolved_port_);
}

void TCustomWSocket::OpenAndConnect(const std::vector<TIpAddress>& addresses, uint16_t port) {
  DiscardSendChain();
  all_sent_ = true;
  std::vector<TIpAddress> candidates = addresses;
  // A local address of one family leaves only destinations of that family.
  if (auto local = TIpAddress::Parse(local_addr_); local && !IsWildcardText(local_addr_)) {
    std::vector<TIpAddress> same;
    for (const TIpAddress& a : candidates)
      if (a.Family() == local->Family()) same.push_back(a);
    if (!same.empty()) candidates = std::move(same);
  }
  // A datagram socket is connected at once: there is no outcome to wait for and race.
  if (IsDatagram() && candidates.size() > 1) candidates.resize(1);
  race_.Begin(std::move(candidates), port);
  if (race_.Empty()) {
    RaiseException("Connect: No IP Address Specified");
    return;
  }

  TIpAddress target = race_.TakeNext();
  hsocket_ = socket(target.Family(), sock_type_ | SOCK_NONBLOCK | SOCK_CLOEXEC, proto_number_);
  // A family the system does not have (IPv6 switched off): the next address may do.
  while (hsocket_ < 0 && errno == EAFNOSUPPORT && race_.HasNext()) {
    target = race_.TakeNext();
    hsocket_ = socket(target.Family(), sock_type_ | SOCK_NONBLOCK | SOCK_CLOEXEC, proto_number_);
  }
  if (hsocket_ < 0) {
    SocketError("Connect (socket)");
    return;
  }
  ++connection_serial_;
  ++attempt_serial_;
  close_reported_ = false;
  peer_shutdown_ = false;
  ChangeState(wsOpened);

  SetUpFailure failure;
  if (!SetUpConnectingHandle(
          hsocket_, IsDatagram(), target, local_addr_, local_port_, proto_, [this] { return ApplyLingerTo(hsocket_); },
          failure)) {
    if (failure.function != nullptr) {
      SocketErrorCode(failure.code, failure.function);
    } else {
      if (failure.code != 0) last_error_ = failure.code;
      RaiseException(failure.text);
    }
    return;
  }

  WatchHandle(EPOLLIN | EPOLLRDHUP | EPOLLOUT, "WSAAsyncSelect");
  if (hsocket_ < 0) return;

  socklen_t target_length = 0;
  const sockaddr_storage target_sa = target.ToSockaddr(port, target_length);
  if (IsDatagram()) {
    if (::connect(hsocket_, reinterpret_cast<const sockaddr*>(&target_sa), target_length) < 0) {
      SocketError("Connect");
      return;
    }
    interest_ = EPOLLIN;  // datagrams: no write notifications
    SyncRegistration();
    ChangeState(wsConnected);
    TriggerSessionConnected(0);
    return;
  }

  if (::connect(hsocket_, reinterpret_cast<const sockaddr*>(&target_sa), target_length) < 0 && errno != EINPROGRESS) {
    int err = errno;
    if (!IsConnectOutcome(err)) {
      SocketError("Connect");
      return;
    }
    // Like every other outcome of a connect, a refusal arrives later through the loop. The
    // handle leaves epoll until then: a socket whose connect failed inside the call reads as
    // writable and hung up, which the loop would take for a connect finished without error.
    reactor_->Unwatch(hsocket_);
    registered_ = false;
    registered_mask_ = 0;
    ChangeState(wsConnecting);
    uint64_t serial = connection_serial_;
    uint64_t attempt = attempt_serial_;
    int code = WSocketErrorFromErrno(err);
    PostSelf([this, serial, attempt, code] {
      if (serial == connection_serial_ && attempt == attempt_serial_ && state_ == wsConnecting)
        Guarded([&] { ConnectFinished(code); });
    });
    return;
  }
  ChangeState(wsConnecting);
  race_.ScheduleNext();
}

int TCustomWSocket::OpenAttempt(const TIpAddress& address, uint16_t port, int& code) {
  int fd = socket(address.Family(), sock_type_ | SOCK_NONBLOCK | SOCK_CLOEXEC, proto_number_);
  if (fd < 0) {
    code = WSocketErrorFromErrno(errno);
    return -1;
  }
  SetUpFailure failure;
  if (!SetUpConnectingHandle(
          fd, false, address, local_addr_, local_port_, proto_, [this, fd] { return ApplyLingerTo(fd); }, failure)) {
    ::close(fd);
    code = failure.code != 0 ? failure.code : WSAEINVAL;
    return -1;
  }
  socklen_t length = 0;
  const sockaddr_storage sa = address.ToSockaddr(port, length);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), length) < 0 && errno != EINPROGRESS) {
    code = WSocketErrorFromErrno(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

bool TCustomWSocket::AdoptAttempt(int fd) {
  if (hsocket_ >= 0) {
    if (registered_) reactor_->Unwatch(hsocket_);
    ::close(hsocket_);
  }
  hsocket_ = fd;
  ++attempt_serial_;
  WatchHandle(EPOLLIN | EPOLLRDHUP | EPOLLOUT, "WSAAsyncSelect");
  return hsocket_ >= 0;
}

void TCustomWSocket::Listen() {
  if (hsocket_ >= 0 && state_ != wsClosed) {
    RaiseException("Listen: Socket already in use");
    return;
  }
  if (port_.empty()) {
    RaiseException("listen: port not assigned");
    return;
  }
  if (proto_.empty()) {
    RaiseException("listen: protocol not assigned");
    return;
  }
  if (addr_.empty()) {
    RaiseException("listen: address not assigned");
    return;
  }
  ResolveAll();
  // A name is listened on at one address: its first IPv4 one, as ever, or else its first.
  TIpAddress local = resolved_addresses_.front();
  for (const TIpAddress& a : resolved_addresses_) {
    if (a.IsV4()) {
      local = a;
      break;
    }
  }

  hsocket_ = socket(local.Family(), sock_type_ | SOCK_NONBLOCK | SOCK_CLOEXEC, proto_number_);
  if (hsocket_ < 0) {
    SocketError("socket");
    return;
  }
  ++connection_serial_;
  close_reported_ = false;
  peer_shutdown_ = false;
  int on = 1;
  if (!IsDatagram()) setsockopt(hsocket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (local.IsV6()) {
    // "::" takes both families (IPv4 peers as IPv4-mapped addresses), whatever the
    // system's default; any other IPv6 address only its own.
    int v6only = IN6_IS_ADDR_UNSPECIFIED(&local.V6()) ? 0 : 1;
    setsockopt(hsocket_, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  socklen_t local_length = 0;
  const sockaddr_storage local_sa = local.ToSockaddr(resolved_port_, local_length);
  if (bind(hsocket_, reinterpret_cast<const sockaddr*>(&local_sa), local_length) < 0) {
    ListenFailed(WSocketErrorFromErrno(errno), "Bind");
    return;
  }
  ChangeState(wsBound);
  if (IsDatagram()) {
    WatchHandle(EPOLLIN, "WSAASyncSelect");
    if (hsocket_ < 0) return;
    ChangeState(wsListening);
    ChangeState(wsConnected);
    TriggerSessionConnected(0);
    return;
  }
  if (::listen(hsocket_, ListenBacklog) < 0) {
    ListenFailed(WSocketErrorFromErrno(errno), "Listen");
    return;
  }
  ChangeState(wsListening);
  WatchHandle(EPOLLIN, "WSAASyncSelect");
}

void TCustomWSocket::ListenFailed(int code, const char* function_name) {
  // The handle goes before the report (which may throw); nothing was connected, so no
  // session end follows.
  ::close(hsocket_);
  hsocket_ = -1;
  try {
    SocketErrorCode(code, function_name);
  } catch (...) {
    Close();
    last_error_ = code;
    throw;
  }
  Close();
  last_error_ = code;
}

int TCustomWSocket::Accept() {
  if (state_ != wsListening) {
    last_error_ = WSAEINVAL;
    RaiseException("not a listening socket");
    return -1;
  }
  int fd = accept4(hsocket_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // Nothing to take (already taken, or the peer gave up before we got to it) is an
    // ordinary outcome, not a failure of the listening socket.
    if (err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED || err == EINTR) {
      last_error_ = WSocketErrorFromErrno(err);
      return -1;
    }
    SocketError("Accept");
    return -1;
  }
  return fd;
}

int TCustomWSocket::AcceptOrBackOff() {
  int handle = -1;
  try {
    handle = Accept();
  } catch (const ESocketException&) {
    handle = -1;
  }
  bool nothing_waiting = last_error_ == WSAEWOULDBLOCK || last_error_ == WSAECONNABORTED || last_error_ == WSAEINTR;
  if (handle < 0 && !nothing_waiting) BackOffListening();
  return handle;
}

void TCustomWSocket::BackOffListening() {
  Pause();
  std::weak_ptr<char> alive = life_;
  auto resume = [this, alive] {
    if (!alive.expired()) Resume();
  };
  try {
    reactor_->RunAfter(kBackOffMs, resume);
  } catch (const std::exception&) {
    reactor_->Post(resume);  // no timer to be had: try again on the next round
  }
}

void TCustomWSocket::Dup(int handle) {
  if (handle == 0 || handle == -1) {
    SocketErrorCode(WSAEINVAL, "Dup");
    return;
  }
  race_.End();
  if (hsocket_ >= 0) {
    reactor_->Unwatch(hsocket_);
    registered_ = false;
    registered_mask_ = 0;
    if (::close(hsocket_) < 0) {
      hsocket_ = -1;
      SocketError("Dup (closesocket)");
      return;
    }
    hsocket_ = -1;
    ChangeState(wsClosed);
  }
  hsocket_ = handle;
  ++connection_serial_;
  close_reported_ = false;
  peer_shutdown_ = false;
  int flags = fcntl(hsocket_, F_GETFL, 0);
  if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(hsocket_, F_SETFL, flags | O_NONBLOCK);
  int type = SOCK_STREAM;
  socklen_t len = sizeof type;
  getsockopt(hsocket_, SOL_SOCKET, SO_TYPE, &type, &len);
  sock_type_ = type;
  if (!IsDatagram()) {
    int on = 1;
    setsockopt(hsocket_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  ApplyLinger();
  // Writable is asked for once, like the first write notification after a connect; it is
  // dropped again as soon as nothing waits to be sent.
  want_write_ = true;
  WatchHandle(EPOLLIN | EPOLLRDHUP | EPOLLOUT, "WSAAsyncSelect");
  if (hsocket_ < 0) return;
  if (!registered_) {
    // The reactor refused the handle (reported above). Taken on anyway, the connection
    // would accept sends and never be heard from: it is released, never connected.
    InternalClose(false, 0);
    return;
  }
  ChangeState(wsConnected);
}

// ---------------------------------------------------------------- closing

void TCustomWSocket::Close() {
  InternalClose(true, 0);
}

void TCustomWSocket::InternalClose(bool shutdown, int error) {
  race_.End();
  if (hsocket_ < 0) {
    if (state_ != wsClosed) ChangeState(wsClosed);
    AssignDefaultValue();
    return;
  }
  if (state_ == wsClosed) {
    // A handle that never got connected (a Dup that failed half-way): released, with no
    // session end to report.
    reactor_->Unwatch(hsocket_);
    registered_ = false;
    registered_mask_ = 0;
    ::close(hsocket_);
    hsocket_ = -1;
    AssignDefaultValue();
    return;
  }
  if (shutdown && queued_bytes_ > 0 && !flushing_on_close_) {
    // What a handler queued just before closing still goes out, as far as the kernel
    // takes it now.
    std::weak_ptr<char> alive = life_;
    flushing_on_close_ = true;
    TryToSend();
    if (alive.expired()) return;
    flushing_on_close_ = false;
    if (hsocket_ < 0) return;
    if (queued_bytes_ > 0 && !IsDatagram()) {
      // The kernel is full and the rest cannot wait: a reset tells the peer that what it
      // got is incomplete, where an orderly end would pass it off as whole.
      MakeCloseAReset(hsocket_);
      shutdown = false;
    }
  }
  int fd = hsocket_;
  if (shutdown && !IsDatagram()) ::shutdown(fd, SHUT_WR);
  reactor_->Unwatch(fd);
  registered_ = false;
  registered_mask_ = 0;
  hsocket_ = -1;
  DiscardSendChain();  // nothing of this connection may leave on a later one
  if (::close(fd) < 0 && errno != EINTR) {
    int code = WSocketErrorFromErrno(errno);
    if (code != WSANOTINITIALISED) {
      last_error_ = code;
      if (!destroying_) {
        try {
          RaiseException(WSocketErrorText(code, "Disconnect (closesocket)"));
        } catch (...) {
          // The handle is gone either way; the close is still reported below.
        }
      }
    }
  }
  std::weak_ptr<char> alive = life_;
  ChangeState(wsClosed);
  if (alive.expired()) return;
  if (!destroying_ && !close_reported_) {
    close_reported_ = true;
    TriggerSessionClosed(error);
    if (alive.expired()) return;
  }
  // A handler may already have opened a new connection on this object.
  if (hsocket_ < 0) AssignDefaultValue();
}

int TCustomWSocket::GiveAwayHandle() {
  if (hsocket_ < 0 || state_ != wsConnected || IsDatagram() || queued_bytes_ > 0 || Buffered() > 0) return -1;
  race_.End();
  const int fd = hsocket_;
  reactor_->Unwatch(fd);
  registered_ = false;
  registered_mask_ = 0;
  hsocket_ = -1;
  DiscardSendChain();
  close_reported_ = true;  // the connection goes on elsewhere: nothing ended
  std::weak_ptr<char> alive = life_;
  ChangeState(wsClosed);
  if (alive.expired()) return fd;
  if (hsocket_ < 0) AssignDefaultValue();
  return fd;
}

void TCustomWSocket::CloseDelayed() {
  PostSelf([this] { Guarded([this] { Close(); }); });
}

void TCustomWSocket::Release() {
  PostSelf([this] { delete this; });
}

void TCustomWSocket::Abort() {
  CancelDnsLookup();
  DiscardSendChain();
  all_sent_ = true;
  if (state_ == wsConnected && !IsDatagram() && hsocket_ >= 0) {
    linger_on_off_ = wsLingerOff;
    ApplyLinger();
  }
  InternalClose(false, 0);
}

void TCustomWSocket::ResetConnection() {
  DiscardSendChain();
  all_sent_ = true;
  if (hsocket_ >= 0 && !IsDatagram()) MakeCloseAReset(hsocket_);
  InternalClose(false, 0);
}

void TCustomWSocket::FailConnection(int error) {
  if (hsocket_ < 0 || state_ != wsConnected) return;
  DiscardSendChain();
  all_sent_ = true;
  InternalClose(false, error);
}

void TCustomWSocket::ShutDown(int how) {
  if (hsocket_ < 0) return;
  int mode = how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : SHUT_RDWR;
  ::shutdown(hsocket_, mode);
}

void TCustomWSocket::Pause() {
  if (paused_) return;
  paused_ = true;
  SyncRegistration();
}

bool TCustomWSocket::CanHandOverReads() const {
  return state_ == wsConnected && hsocket_ >= 0 && !IsDatagram() && ReadsPlain() && Buffered() == 0 && !peer_shutdown_;
}

void TCustomWSocket::HandOverReads() {
  reads_handed_over_ = true;
  paused_ = true;
  SyncRegistration();
}

void TCustomWSocket::Resume() {
  if (!paused_) return;
  paused_ = false;
  reads_handed_over_ = false;
  hang_up_parked_ = false;
  if (hsocket_ >= 0) {
    try {
      SyncRegistration();
    } catch (const std::system_error& e) {
      SocketErrorCode(WSocketErrorFromErrno(e.code().value()), "WSAAsyncSelect");
      return;
    }
  }
  if (data_sent_notice_pending_) {
    data_sent_notice_pending_ = false;
    PostDataSentNotice();
  }
  // Bytes already read ahead wake no epoll: hand them out through the loop.
  if (Buffered() > 0) {
    idle_offers_ = 0;
    ContinueBufferedReading();
  }
}

// ---------------------------------------------------------------- peer

bool TCustomWSocket::QueryPeer(sockaddr_storage& address, int& error) const {
  if (hsocket_ < 0 || state_ != wsConnected) {
    error = WSAENOTCONN;
    return false;
  }
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (getpeername(hsocket_, reinterpret_cast<sockaddr*>(&peer), &len) < 0) {
    error = WSocketErrorFromErrno(errno);
    return false;
  }
  // An adopted handle need not be an IP connection at all.
  if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) {
    error = WSAEAFNOSUPPORT;
    return false;
  }
  address = peer;
  return true;
}

int TCustomWSocket::GetPeerName(sockaddr_storage& address, int size) {
  int error = 0;
  if (size < static_cast<int>(sizeof(sockaddr_storage))) {
    error = WSAEFAULT;
  } else if (QueryPeer(address, error)) {
    return 0;
  }
  if (state_ != wsConnected) {
    // Not a connection (closed, connecting, listening): nothing is lost, nothing to close.
    last_error_ = error;
    RaiseException(WSocketErrorText(error, "GetPeerName"));
  } else {
    SocketErrorCode(error, "GetPeerName");
  }
  return -1;
}

std::optional<TIpAddress> TCustomWSocket::PeerIpAddress() const {
  sockaddr_storage sa{};
  int error = 0;
  if (!QueryPeer(sa, error)) return std::nullopt;
  auto address = TIpAddress::FromSockaddr(sa);
  if (!address) return std::nullopt;
  return address->Unmapped();
}

std::string TCustomWSocket::GetPeerAddr() {
  auto address = PeerIpAddress();
  return address ? address->Text() : "error";
}

std::string TCustomWSocket::GetPeerPort() {
  sockaddr_storage sa{};
  int error = 0;
  if (!QueryPeer(sa, error)) return "error";
  const uint16_t port = sa.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(sa).sin6_port
                                                 : reinterpret_cast<const sockaddr_in&>(sa).sin_port;
  return std::to_string(ntohs(port));
}

// ---------------------------------------------------------------- loops

void TCustomWSocket::ProcessMessages() {
  if (reactor_->RunOnce(0)) terminated_ = true;
}

void TCustomWSocket::MessageLoop() {
  reactor_->Run();
  terminated_ = true;
}

}  // namespace mk
