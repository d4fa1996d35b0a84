#include "net/splice.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include "net/socket_errors.h"
#include "net/wsocket.h"

namespace mk {
namespace {

// Bytes moved in one turn before the other sockets of the thread get theirs; the
// level-triggered reactor reports what is left on its next round.
constexpr int64_t kMaxMovePerTurn = 1 << 20;

}  // namespace

TSpliceMover::TSpliceMover() = default;

TSpliceMover::~TSpliceMover() {
  // The sockets may be gone already: their reads are not given back from here.
  Stop(false);
  ClosePipe();
}

bool TSpliceMover::OpenPipe() {
  if (pipe_[0] >= 0) return true;
  if (::pipe2(pipe_, O_NONBLOCK | O_CLOEXEC) != 0) {
    pipe_[0] = pipe_[1] = -1;
    return false;
  }
  // A larger pipe means fewer turns per byte; a system that refuses it keeps the default.
  ::fcntl(pipe_[1], F_SETPIPE_SZ, kPipeBytes);
  int size = ::fcntl(pipe_[1], F_GETPIPE_SZ);
  pipe_bytes_ = size > 0 ? size : 64 * 1024;
  return true;
}

void TSpliceMover::ClosePipe() {
  for (int& fd : pipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  in_pipe_ = 0;
}

bool TSpliceMover::Start(TCustomWSocket& source, TCustomWSocket& sink, int64_t limit) {
  if (Active() || limit == 0) return false;
  if (!source.CanHandOverReads() || sink.State() != wsConnected || sink.HSocket() < 0) return false;
  struct sigaction pipe_signal {};
  if (::sigaction(SIGPIPE, nullptr, &pipe_signal) != 0 || pipe_signal.sa_handler != SIG_IGN) return false;
  if (!OpenPipe()) return false;
  source_fd_ = ::fcntl(source.HSocket(), F_DUPFD_CLOEXEC, 0);
  sink_fd_ = ::fcntl(sink.HSocket(), F_DUPFD_CLOEXEC, 0);
  if (source_fd_ < 0 || sink_fd_ < 0) {
    Unwatch();
    return false;
  }
  reactor_ = &source.OwnerReactor();
  source_ = &source;
  sink_ = &sink;
  limit_ = limit;
  in_pipe_ = 0;
  source_ended_ = false;
  ++move_serial_;
  source.HandOverReads();
  // The first step comes from the loop: the owner is inside one of its handlers now.
  WatchSource(true);
  PostPump();
  return true;
}

void TSpliceMover::PostPump() {
  if (pump_posted_) return;
  pump_posted_ = true;
  const uint64_t serial = move_serial_;
  reactor_->Post([this, serial, life = std::weak_ptr<char>(life_)] {
    if (life.expired() || serial != move_serial_ || !Active()) return;
    pump_posted_ = false;
    Pump();
  });
}

void TSpliceMover::Stop(bool give_back_reads) {
  if (!Active()) return;
  TCustomWSocket* source = source_;
  Unwatch();
  source_ = sink_ = nullptr;
  ++move_serial_;
  pump_posted_ = false;
  // What the pipe holds belongs to a move that will not be finished.
  if (in_pipe_ > 0) ClosePipe();
  if (give_back_reads) source->Resume();
}

void TSpliceMover::Unwatch() {
  WatchSource(false);
  WatchSink(false);
  if (source_fd_ >= 0) ::close(source_fd_);
  if (sink_fd_ >= 0) ::close(sink_fd_);
  source_fd_ = sink_fd_ = -1;
}

void TSpliceMover::WatchSource(bool on) {
  if (on == source_watched_ || source_fd_ < 0) return;
  if (on) {
    reactor_->Watch(source_fd_, EPOLLIN | EPOLLRDHUP, this);
  } else {
    reactor_->Unwatch(source_fd_);
  }
  source_watched_ = on;
}

void TSpliceMover::WatchSink(bool on) {
  if (on == sink_watched_ || sink_fd_ < 0) return;
  if (on) {
    reactor_->Watch(sink_fd_, EPOLLOUT, this);
  } else {
    reactor_->Unwatch(sink_fd_);
  }
  sink_watched_ = on;
}

void TSpliceMover::HandleEvents(uint32_t) {
  // Which of the two descriptors woke the loop does not matter: a turn tries both ways.
  if (Active()) Pump();
}

bool TSpliceMover::Fill(bool& pipe_full) {
  pipe_full = false;
  const int64_t room = pipe_bytes_ - in_pipe_;
  if (room <= 0) {
    pipe_full = true;
    return true;
  }
  const int64_t want = limit_ < 0 ? room : std::min(room, limit_);
  ssize_t n =
      ::splice(source_fd_, nullptr, pipe_[1], nullptr, static_cast<size_t>(want), SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  if (n > 0) {
    in_pipe_ += n;
    if (limit_ > 0) limit_ -= n;
    return true;
  }
  if (n == 0) {
    source_ended_ = true;
    return true;
  }
  if (errno == EAGAIN || errno == EINTR) {
    // Nothing waiting at the source, or the pipe has no slot left although bytes would
    // fit (the kernel hands over whole packets): with bytes in it, the sink's progress
    // frees room; without, the source's next bytes wake the loop.
    pipe_full = in_pipe_ > 0;
    return true;
  }
  Finish(WSocketErrorFromErrno(errno), /*source_failed=*/true, false);
  return false;
}

bool TSpliceMover::Drain() {
  ssize_t n =
      ::splice(pipe_[0], nullptr, sink_fd_, nullptr, static_cast<size_t>(in_pipe_), SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  if (n > 0) {
    in_pipe_ -= n;
    return true;
  }
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  Finish(n == 0 ? WSAECONNRESET : WSocketErrorFromErrno(errno == EPIPE ? ECONNRESET : errno), /*source_failed=*/false,
         false);
  return false;
}

void TSpliceMover::Pump() {
  const uint64_t serial = move_serial_;
  int64_t taken = 0;
  int64_t handed = 0;
  bool pipe_full = false;
  bool sink_blocked = false;
  while (taken + handed < 2 * kMaxMovePerTurn) {
    bool progressed = false;
    // The sink's own chain goes first: moved bytes follow what was sent before them.
    if (in_pipe_ > 0 && sink_->BufferedSendBytes() == 0) {
      const int64_t before = in_pipe_;
      if (!Drain()) return;
      handed += before - in_pipe_;
      sink_blocked = in_pipe_ == before;
      progressed |= in_pipe_ != before;
    } else {
      sink_blocked = in_pipe_ > 0;
    }
    if (limit_ != 0 && !source_ended_) {
      const int64_t before = in_pipe_;
      const bool ended_before = source_ended_;
      if (!Fill(pipe_full)) return;
      taken += in_pipe_ - before;
      progressed |= in_pipe_ != before || source_ended_ != ended_before;
    }
    if (!progressed) break;
  }
  if ((taken > 0 || handed > 0) && OnProgress) {
    OnProgress(taken, handed);
    if (serial != move_serial_ || !Active()) return;  // the owner stopped the move
  }
  if (in_pipe_ == 0 && (limit_ == 0 || source_ended_)) {
    Finish(0, false, source_ended_);
    return;
  }
  // Read the source only while the pipe has room: a slow sink pauses the source.
  WatchSource(limit_ != 0 && !source_ended_ && !pipe_full);
  WatchSink(in_pipe_ > 0 && sink_blocked);
  // Left over by the turn's bound: another turn from the loop.
  if (in_pipe_ > 0 && !sink_blocked) PostPump();
}

void TSpliceMover::Finish(int error, bool source_failed, bool at_end) {
  TCustomWSocket* source = source_;
  Unwatch();
  source_ = sink_ = nullptr;
  ++move_serial_;
  pump_posted_ = false;
  if (error != 0) ClosePipe();
  source->Resume();
  if (OnDone) OnDone(error, source_failed, at_end);
}

}  // namespace mk
