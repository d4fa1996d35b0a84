// Event dispatch, sending and receiving of the asynchronous socket.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/tick.h"
#include "net/wsocket.h"

namespace mk {
namespace {

constexpr uint32_t kClosedBits = EPOLLRDHUP | EPOLLHUP | EPOLLERR;
constexpr int kMaxGather = 64;
constexpr int64_t kMaxReadPerEvent = 256 << 10;
// One kernel read fills this much; smaller Receive calls are served from it.
constexpr int kReadAhead = 64 << 10;
// Sends made during a round are gathered and go out at its end, or once this much waits.
constexpr int64_t kFlushThreshold = 64 << 10;
// A few drained chunks are kept for reuse; more would tie memory to every idle socket.
constexpr size_t kMaxSpareChunks = 8;
constexpr int kInPlaceScratch = 16 << 10;

int PendingSocketError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
  // A reset that comes after the peer's end of sending is pending as EPIPE.
  if (err == EPIPE) err = ECONNRESET;
  return WSocketErrorFromErrno(err);
}

}  // namespace

// The five notifications, in the order they are handled when they come together. Each
// step runs only while the notification still concerns the current connection (a handler
// may close this socket, or even open a new one on it). A paused socket reads nothing while
// its peer still sends, but it goes on sending, and the peer's end is handled all the same.
void TCustomWSocket::HandleEvents(uint32_t events) {
  const uint64_t serial = connection_serial_;
  auto current = [&] { return serial == connection_serial_ && hsocket_ >= 0; };

  if (paused_ && (state_ != wsConnected || IsDatagram())) return;

  if (state_ == wsListening && !IsDatagram()) {
    if (!(events & (EPOLLIN | EPOLLERR))) return;
    bool failed = false;
    if (!Guarded([&] { TriggerSessionAvailable(0); }, &failed)) return;
    // A handler that failed before it took the waiting connection would be called again
    // at once, round after round: the listening socket stops looking for a moment.
    if (failed && current() && state_ == wsListening && !paused_ && ConnectionWaiting()) BackOffListening();
    return;
  }

  // Reads handed over to a mover: the peer's orderly end of both directions comes after
  // bytes the mover has still to take through its own descriptor. Heard here, it would
  // read them past the mover and end the connection under it; parked, it is heard again
  // once the mover gives the reads back. A reset is this socket's own.
  if (reads_handed_over_ && (events & EPOLLHUP) && !(events & EPOLLERR) && state_ == wsConnected) {
    hang_up_parked_ = true;
    SyncRegistration();
    return;
  }

  // 1. connect finished
  if (state_ == wsConnecting && (events & (EPOLLOUT | kClosedBits))) {
    int error = PendingSocketError(hsocket_);
    if (!Guarded([&] { ConnectFinished(error); })) return;
    // Still connecting: another address has taken over the handle.
    if (!current() || state_ == wsConnecting) return;
    events &= ~static_cast<uint32_t>(kClosedBits);  // those belonged to the failed attempt
  }
  // Taken before the receive loop: its reads would consume a pending reset, and the close
  // step below would then report an orderly end.
  int close_error = (events & EPOLLERR) && current() && !IsDatagram() ? PendingSocketError(hsocket_) : 0;
  if (close_error == WSAEWOULDBLOCK) close_error = 0;
  // 2. readable
  if ((events & EPOLLIN) && current() && !paused_) {
    if (!Guarded([&] { ReceiveLoop(0); })) return;
  }
  // 3. writable
  if ((events & EPOLLOUT) && current() && state_ == wsConnected) {
    if (!Guarded([&] { WritableStep(0); })) return;
  }
  // 4. (connection waiting: listening sockets, above)
  // 5. closed by the peer
  if ((events & kClosedBits) && current() && state_ != wsConnecting && !IsDatagram()) {
    const bool peer_gone = events & (EPOLLHUP | EPOLLERR);
    Guarded([&] { PeerEnded(close_error, peer_gone); });
  }
}

void TCustomWSocket::PeerEnded(int error, bool peer_gone) {
  std::weak_ptr<char> alive = life_;
  const uint64_t serial = connection_serial_;
  // Whatever the peer sent before it left is delivered first, to a paused owner as well:
  // nothing follows it, so this is at most what the kernel holds for the socket. Not while
  // a mover has the reads (only a reset gets here then): the mover's pipe holds bytes that
  // came before these, and the connection's end cuts what it carries anyway.
  if (!reads_handed_over_ && RawWaitingCount() > 0) ReceiveLoop(0, /*draining=*/true);
  if (alive.expired() || serial != connection_serial_) return;
  if (!peer_gone && HalfCloseWanted()) {
    if (peer_shutdown_) return;
    peer_shutdown_ = true;
    // Nothing more can be read: the end of the stream would be reported on every round.
    // Writing goes on; a reset or the end of both directions still arrives as a hang-up.
    interest_ &= ~static_cast<uint32_t>(EPOLLIN | EPOLLRDHUP);
    SyncRegistration();
    TriggerPeerShutdown();
    return;
  }
  if (!close_reported_) {
    close_reported_ = true;
    TriggerSessionClosed(error);
    if (alive.expired() || serial != connection_serial_) return;
  }
  if (state_ != wsClosed) Close();
}

void TCustomWSocket::DoConnectFinished(int error) {
  TriggerSessionConnected(error);
}

void TCustomWSocket::ConnectFinished(int error) {
  if (error != 0 && !race_.CurrentFailed(error)) return;
  race_.End();
  std::weak_ptr<char> alive = life_;
  const uint64_t serial = connection_serial_;
  if (error == 0) {
    interest_ = EPOLLIN | EPOLLRDHUP | EPOLLOUT;
    want_write_ = true;  // the first writable notification after a connect, as usual
  }
  ChangeState(wsConnected);
  if (alive.expired() || serial != connection_serial_) return;
  DoConnectFinished(error);
  if (alive.expired() || serial != connection_serial_) return;
  if (error != 0 && hsocket_ >= 0) Close();
}

void TCustomWSocket::ReceiveLoop(int error, bool draining) {
  std::weak_ptr<char> alive = life_;
  const uint64_t serial = connection_serial_;
  const int64_t read_at_start = read_count_;
  // Bytes read ahead before this turn (a pause, a turn's bound): the read that took them
  // emptied the kernel then, not now. Taken for now, it would end a drain at the peer's
  // close with the rest still in the kernel, and the close would drop it.
  if (Buffered() > 0) rx_fill_short_ = false;
  for (;;) {
    recv_would_block_ = false;
    recv_called_ = false;
    recv_short_ = false;
    bool assigned = TriggerDataAvailable(error);
    if (alive.expired() || serial != connection_serial_ || hsocket_ < 0) return;
    if (!assigned) {
      // Nobody takes them: read and dropped (no block on the stack for them).
      char* junk = nullptr;
      if (ReadsPlain() && !IsDatagram()) {
        DoRecvInPlace(junk, kReadAhead);
      } else {
        junk = Scratch(1024);
        DoRecv(junk, 1024);
      }
    }
    if (recv_would_block_) break;
    if (ComponentOptions & wsoNoReceiveLoop) break;
    // A handler that read nothing is not called again in a tight loop: the level-triggered
    // reactor reports the waiting data again on its next round.
    if (!recv_called_) break;
    // A short read took everything the kernel had at that moment.
    if (recv_short_) break;
    if (paused_ && !draining) break;
    // A handler that read exactly what was waiting is not called again for nothing.
    if (GetRcvdCount() <= 0) break;
    // Fairness: the other sockets of this thread get their turn; the level-triggered
    // reactor reports the rest on its next round.
    if (!draining && read_count_ - read_at_start >= kMaxReadPerEvent) break;
  }
  if (alive.expired() || serial != connection_serial_ || hsocket_ < 0) return;
  if (Buffered() == 0) {
    rx_.reset();  // memory only while it holds bytes
    rx_pos_ = rx_len_ = 0;
  } else if (!paused_) {
    // Bytes read ahead wake no epoll, so they are offered again from the loop. A handler
    // that took none of them gets a few more offers; after that they wait for the next
    // bytes that arrive, so a handler that never reads does not keep its thread busy.
    if (recv_called_) {
      idle_offers_ = 0;
    } else if (++idle_offers_ > kMaxIdleOffers) {
      return;
    }
    ContinueBufferedReading();
  }
}

void TCustomWSocket::ContinueBufferedReading() {
  if (rx_continue_posted_) return;
  rx_continue_posted_ = true;
  const uint64_t serial = connection_serial_;
  PostSelf([this, serial] {
    rx_continue_posted_ = false;
    if (serial != connection_serial_ || hsocket_ < 0 || paused_ || Buffered() == 0) return;
    Guarded([this] { ReceiveLoop(0); });
  });
}

void TCustomWSocket::WritableStep(int error) {
  kernel_full_ = false;
  TryToSend();
  if (hsocket_ < 0) return;
  if (send_chain_.empty() || (send_chain_.size() == 1 && send_chain_.front().Unread() == 0)) {
    want_write_ = false;
    UpdateInterest();
    data_sent_notice_pending_ = false;  // this notification is the one the notice stood for
    TriggerDataSent(error);
  }
}

void TCustomWSocket::PostDataSentNotice() {
  if (data_sent_notice_pending_) return;
  data_sent_notice_pending_ = true;
  const uint64_t serial = connection_serial_;
  PostSelf([this, serial] {
    if (!data_sent_notice_pending_) return;
    data_sent_notice_pending_ = false;  // sending goes on while reading is paused
    if (serial != connection_serial_ || hsocket_ < 0 || state_ != wsConnected) return;
    Guarded([this] { WritableStep(0); });
  });
}

// ---------------------------------------------------------------- sending

int TCustomWSocket::SendStr(const std::string& text) {
  if (text.empty()) return 0;
  return Send(text.data(), static_cast<int>(text.size()));
}

int TCustomWSocket::Send(const void* data, int len) {
  if (state_ != wsConnected) {
    SocketErrorCode(WSAENOTCONN, "Send");
    return -1;
  }
  if (len <= 0) return 0;
  all_sent_ = false;
  const char* p = static_cast<const char*>(data);
  int rest = len;
  std::weak_ptr<char> alive = life_;
  const uint64_t serial = connection_serial_;
  // Inside a round, sends are gathered and go out together at its end (fewer system calls
  // per relayed byte); outside one, nothing would come to take them, so they go now.
  bool gather = reactor_->InRound();
  if (!gather && queued_bytes_ == 0 && !kernel_full_ && hsocket_ >= 0) {
    if (!SendDirect(p, rest)) return len;
    if (alive.expired() || serial != connection_serial_) return len;
    if (rest > 0) kernel_full_ = true;
  }
  if (rest > 0) {
    AppendToChain(p, rest);
    if (!kernel_full_ && queued_bytes_ >= kFlushThreshold) {
      TryToSend();
      if (alive.expired() || serial != connection_serial_ || hsocket_ < 0) return len;
    }
  }
  if (queued_bytes_ == 0) all_sent_ = true;
  if (kernel_full_) {
    // The rest waits for the writable notification instead of a send that would fail.
    want_write_ = true;
    UpdateInterest();
  } else {
    // Transmits what is gathered at the end of the round and raises OnDataSent once all
    // of it is out: later, from the loop, never from inside Send.
    PostDataSentNotice();
  }
  return len;
}

// Returns false when the connection failed in the attempt (already reported).
bool TCustomWSocket::SendDirect(const char*& data, int& len) {
  int flags = MSG_NOSIGNAL | (send_flags_ == wsSendUrgent ? MSG_OOB : 0);
  ssize_t n = ::send(hsocket_, data, static_cast<size_t>(len), flags);
  if (n < 0) {
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return true;
    SendFailed(WSocketErrorFromErrno(err));
    return false;
  }
  data += n;
  len -= static_cast<int>(n);
  if (OnSendData) OnSendData(this, static_cast<int>(n));
  return true;
}

void TCustomWSocket::SendFailed(int code) {
  if (code != WSAECONNRESET && code != WSAENOTSOCK && code != WSAENOTCONN && code != WSAEINVAL &&
      code != WSAECONNABORTED) {
    SocketErrorCode(code, "TryToSend failed");
    return;
  }
  // The connection is gone: nothing queued can leave any more. Its end is reported with
  // this error, unless it was reported already (a close that flushes what was queued).
  const bool reported = close_reported_;
  close_reported_ = true;
  std::weak_ptr<char> alive = life_;
  DiscardSendChain();
  Close();
  if (!alive.expired() && !reported) TriggerSessionClosed(code);
}

TBuffer TCustomWSocket::NewChunk() {
  if (!spare_chunks_.empty() && spare_chunks_.back().Size() == buf_size_) {
    TBuffer chunk = std::move(spare_chunks_.back());
    spare_chunks_.pop_back();
    return chunk;
  }
  return TBuffer(buf_size_);
}

void TCustomWSocket::AppendToChain(const char* data, int len) {
  if (send_chain_.empty()) send_chain_.push_back(NewChunk());
  queued_bytes_ += len;
  while (len > 0) {
    int n = send_chain_.back().Write(data, len);
    data += n;
    len -= n;
    if (len > 0) send_chain_.push_back(NewChunk());
  }
}

void TCustomWSocket::DiscardSendChain() {
  send_chain_.clear();
  spare_chunks_.clear();
  queued_bytes_ = 0;
}

void TCustomWSocket::TryToSend() {
  if (hsocket_ < 0 || send_chain_.empty()) return;
  std::weak_ptr<char> alive = life_;
  const uint64_t serial = connection_serial_;
  int flags = MSG_NOSIGNAL | (send_flags_ == wsSendUrgent ? MSG_OOB : 0);
  for (;;) {
    // Drop the emptied chunks in front; the last one stays for reuse.
    while (send_chain_.size() > 1 && send_chain_.front().Unread() == 0) {
      if (spare_chunks_.size() < kMaxSpareChunks) spare_chunks_.push_back(std::move(send_chain_.front()));
      send_chain_.pop_front();
    }
    if (send_chain_.front().Unread() == 0) {
      // Drained: the spares go, so that a thousand sockets that have sent an answer each
      // do not keep its chunks.
      spare_chunks_.clear();
      all_sent_ = true;
      want_write_ = false;
      UpdateInterest();
      return;
    }
    // One send call takes as many chunks as the kernel wants.
    iovec iov[kMaxGather];
    int count = 0;
    size_t offered = 0;
    for (auto it = send_chain_.begin(); it != send_chain_.end() && count < kMaxGather; ++it) {
      int n = 0;
      const char* p = it->Peek(n);
      if (n == 0) continue;
      iov[count].iov_base = const_cast<char*>(p);
      iov[count].iov_len = static_cast<size_t>(n);
      offered += static_cast<size_t>(n);
      ++count;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t sent = ::sendmsg(hsocket_, &msg, flags);
    if (sent < 0) {
      int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        kernel_full_ = true;
        want_write_ = true;
        UpdateInterest();
        return;
      }
      SendFailed(WSocketErrorFromErrno(err));
      return;
    }
    size_t left = static_cast<size_t>(sent);
    queued_bytes_ -= sent;
    for (auto& chunk : send_chain_) {
      if (left == 0) break;
      left -= static_cast<size_t>(
          chunk.Remove(static_cast<int>(std::min<size_t>(left, static_cast<size_t>(chunk.Unread())))));
    }
    if (OnSendData) {
      OnSendData(this, static_cast<int>(sent));
      if (alive.expired() || serial != connection_serial_ || hsocket_ < 0) return;
    }
    if (static_cast<size_t>(sent) < offered) {
      // The kernel is full: the rest waits for the next writable notification.
      kernel_full_ = true;
      want_write_ = true;
      UpdateInterest();
      return;
    }
  }
}

void TCustomWSocket::Flush() {
  // Waits for this socket alone: pumping the whole loop here would run other handlers in
  // the middle of the caller's.
  int64_t deadline = GetTickCount() + static_cast<int64_t>(FlushTimeout) * 1000;
  std::weak_ptr<char> alive = life_;
  while (hsocket_ >= 0 && BufferedSendBytes() > 0) {
    TryToSend();
    if (alive.expired() || hsocket_ < 0 || BufferedSendBytes() == 0) break;
    int64_t left = deadline - GetTickCount();
    if (left <= 0) break;
    pollfd pfd{hsocket_, POLLOUT, 0};
    poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left, 100)));
  }
}

// ---------------------------------------------------------------- receiving

int TCustomWSocket::DoRecv(void* buffer, int size) {
  recv_called_ = true;
  if (size <= 0) return 0;
  if (Buffered() == 0) {
    bool read_ahead = size < kReadAhead && !IsDatagram();
    if (!read_ahead) {
      ssize_t n = ::recv(hsocket_, buffer, static_cast<size_t>(size), 0);
      if (n < 0) {
        last_error_ = WSocketErrorFromErrno(errno);
        if (last_error_ == WSAEWOULDBLOCK) recv_would_block_ = true;
        return -1;
      }
      if (n < size) recv_short_ = true;
      return static_cast<int>(n);
    }
    ssize_t n = FillReadAhead();
    if (n <= 0) return static_cast<int>(n);
  }
  int n = std::min(size, Buffered());
  std::memcpy(buffer, rx_.get() + rx_pos_, static_cast<size_t>(n));
  rx_pos_ += n;
  // Drained, and the read that filled it took everything: the kernel had no more.
  if (Buffered() == 0 && rx_fill_short_) recv_short_ = true;
  return n;
}

ssize_t TCustomWSocket::FillReadAhead() {
  if (!rx_) rx_ = std::make_unique_for_overwrite<char[]>(kReadAhead);
  ssize_t n = ::recv(hsocket_, rx_.get(), kReadAhead, 0);
  if (n < 0) {
    last_error_ = WSocketErrorFromErrno(errno);
    if (last_error_ == WSAEWOULDBLOCK) recv_would_block_ = true;
    return -1;
  }
  if (n == 0) {
    recv_short_ = true;
    return 0;
  }
  rx_pos_ = 0;
  rx_len_ = static_cast<int>(n);
  rx_fill_short_ = n < kReadAhead;
  return n;
}

char* TCustomWSocket::Scratch(int size) {
  if (in_place_scratch_size_ < size) {
    in_place_scratch_ = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(size));
    in_place_scratch_size_ = size;
  }
  return in_place_scratch_.get();
}

int TCustomWSocket::ReceiveInPlace(char*& data, int size) {
  if (size <= 0 || IsDatagram() || !ReadsPlain()) {
    // Layers that hold their own bytes hand them out in portions of at most this much.
    size = std::max(0, std::min(size, kInPlaceScratch));
    data = Scratch(std::max(size, 1));
    return Receive(data, size);
  }
  int n = DoRecvInPlace(data, size);
  if (n > 0) read_count_ += n;
  return n;
}

int TCustomWSocket::DoRecvInPlace(char*& data, int size) {
  // The bytes stay where the kernel read put them: the caller's stack holds no block, and
  // the relay copies them once, into the other socket's send chain.
  recv_called_ = true;
  if (Buffered() == 0) {
    ssize_t got = FillReadAhead();
    if (got <= 0) return static_cast<int>(got);
  }
  int n = std::min(size, Buffered());
  data = rx_.get() + rx_pos_;
  rx_pos_ += n;
  if (Buffered() == 0 && rx_fill_short_) recv_short_ = true;
  return n;
}

int TCustomWSocket::Receive(void* buffer, int size) {
  int n = DoRecv(buffer, size);
  if (n > 0) read_count_ += n;
  return n;
}

std::string TCustomWSocket::ReceiveStr() {
  int count = GetRcvdCount();
  if (count < 0) return {};
  if (count == 0) count = 255;
  std::string text(static_cast<size_t>(count), '\0');
  int n = Receive(text.data(), count);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}

bool TCustomWSocket::ConnectionWaiting() const {
  pollfd p{hsocket_, POLLIN, 0};
  return hsocket_ >= 0 && poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

int TCustomWSocket::RawWaitingCount() const {
  if (hsocket_ < 0) return -1;
  int count = 0;
  if (ioctl(hsocket_, FIONREAD, &count) < 0) return -1;
  return count + Buffered();
}

int TCustomWSocket::GetRcvdCount() {
  // What is read ahead is enough to know that something waits; no system call for it.
  if (Buffered() > 0) return Buffered();
  int count = RawWaitingCount();
  if (count < 0) last_error_ = hsocket_ < 0 ? WSAENOTSOCK : WSocketErrorFromErrno(errno);
  return count;
}

}  // namespace mk
