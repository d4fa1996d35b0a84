#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "net/reactor.h"

namespace mk {

class TCustomWSocket;

// Moves the further bytes of one connection to another inside the kernel: splice(2) from
// the source socket into a pipe and from the pipe into the sink socket, so the bytes are
// never copied into this process. At most a pipe's worth waits between the two (the sink's
// slowness pauses the source, as the relay's own flow control does), and nothing of it is
// read by this process: only where no layer has to look at, hold or transform the bytes.
//
// The source's reads are handed over for the time of the move (TCustomWSocket::
// HandOverReads); the sink keeps its own events and its send chain, and the kernel gets
// moved bytes only once that chain has drained, so they follow what was sent before.
// Owner thread only; runs in the reactor of the thread that made it.
class TSpliceMover : private ReactorHandler {
 public:
  TSpliceMover();
  ~TSpliceMover();
  TSpliceMover(const TSpliceMover&) = delete;
  TSpliceMover& operator=(const TSpliceMover&) = delete;

  // Bytes moved so far by the current move: taken from the source, handed to the sink's kernel.
  // Raised after each step that moved some.
  std::function<void(int64_t taken, int64_t handed)> OnProgress;
  // The move has ended and the source's reads are back with it (Resume): `limit` bytes
  // moved (error 0, at_end false), the source's orderly end with everything before it
  // handed to the sink (error 0, at_end true), or a failure of one side (its error
  // number, and which side; what the pipe held is dropped). The failed side's pending
  // error went to the move's call: its own events would report its end as orderly, so the
  // owner ends that connection as failed. Raised from the loop, never from inside Start.
  std::function<void(int error, bool source_failed, bool at_end)> OnDone;

  // Starts moving at most `limit` bytes (-1: up to the source's end). False, with nothing
  // changed, when the source cannot hand its reads over, the kernel refuses a pipe or a
  // descriptor, or SIGPIPE is not ignored (splice has no flag against it, and a browser
  // that leaves would end the process); the caller then goes on as before. The caller
  // makes sure the sink's layers add nothing to what it sends (no TLS).
  bool Start(TCustomWSocket& source, TCustomWSocket& sink, int64_t limit);
  // Ends a move at once (the owner is closing a side, or starting over): the watches go, the
  // source's reads come back to it unless `give_back_reads` is false, and OnDone is not raised.
  void Stop(bool give_back_reads = true);
  bool Active() const { return source_ != nullptr; }
  // Bytes in the pipe, taken from the source and not yet handed to the sink.
  int64_t InPipe() const { return in_pipe_; }

  // The pipe's size: what may wait between a fast source and a slow sink.
  static constexpr int kPipeBytes = 256 * 1024;

 private:
  void HandleEvents(uint32_t events) override;
  bool OpenPipe();
  void ClosePipe();
  void Pump();
  void PostPump();
  // From the source into the pipe; false when the move ended on a failure.
  bool Fill(bool& source_ended);
  // From the pipe into the sink; false on a failure.
  bool Drain();
  void WatchSource(bool on);
  void WatchSink(bool on);
  void Finish(int error, bool source_failed, bool at_end);
  void Unwatch();

  Reactor* reactor_ = nullptr;
  int pipe_[2] = {-1, -1};
  int pipe_bytes_ = 0;
  TCustomWSocket* source_ = nullptr;
  TCustomWSocket* sink_ = nullptr;
  // Own descriptors of the two connections, so the reactor reports them to this object and
  // the sockets' own registrations stay as they are.
  int source_fd_ = -1;
  int sink_fd_ = -1;
  bool source_watched_ = false;
  bool sink_watched_ = false;
  int64_t limit_ = -1;  // bytes still to take from the source (-1: up to its end)
  int64_t in_pipe_ = 0;
  bool source_ended_ = false;
  bool pump_posted_ = false;
  uint64_t move_serial_ = 0;
  std::shared_ptr<char> life_ = std::make_shared<char>();  // posted steps outlive no mover  // tells a posted step of
                                                           // an earlier move from the current one
};

}  // namespace mk
