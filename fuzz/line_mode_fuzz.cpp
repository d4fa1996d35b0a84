// Line mode over split and joined reads, driven through a real socket over loopback: the
// harness is the far end and sends the input in pieces, each once the socket has read the
// one before, so a line or its terminator is split wherever a piece ends and several lines
// come joined in one read. The owner reads each line in steps whose sizes the input gives,
// and may switch line mode off halfway.
#include <fuzzer/FuzzedDataProvider.h>

#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "loopback.h"
#include "net/twsocket.h"

namespace {

using mk::fuzz::RunUntilOrHang;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static mk::test::PlainListener listener;
  mk::Reactor& loop = mk::Reactor::ForThisThread();
  FuzzedDataProvider in(data, size);

  mk::TWSocket s;
  s.SetLineMode(true);
  const std::string line_end = in.ConsumeBool() ? "\r\n" : in.ConsumeBytesAsString(in.ConsumeIntegralInRange(1, 3));
  s.SetLineEnd(line_end.empty() ? "\n" : line_end);
  s.LineEdit = in.ConsumeBool();
  s.LineEcho = in.ConsumeBool();
  s.LineLimit = in.ConsumeBool() ? 65536 : in.ConsumeIntegralInRange(0, 64);
  bool limit_hit = false;
  s.OnLineLimitExceeded = [&](mk::TCustomWSocket*, int, bool&) { limit_hit = true; };
  std::vector<int> read_sizes;
  for (int i = in.ConsumeIntegralInRange(1, 4); i > 0; --i) read_sizes.push_back(in.ConsumeIntegralInRange(1, 40));
  const int switch_off_at = in.ConsumeBool() ? in.ConsumeIntegralInRange(1, 20) : -1;
  std::vector<size_t> pieces;
  for (int i = in.ConsumeIntegralInRange(1, 6); i > 0; --i) pieces.push_back(in.ConsumeIntegralInRange<size_t>(1, 300));
  const std::string sent = in.ConsumeRemainingBytesAsString();

  std::string received;
  int events = 0;
  bool closed = false;
  s.OnDataAvailable = [&](mk::TCustomWSocket* x, uint16_t) {
    if (++events == switch_off_at) static_cast<mk::TWSocket*>(x)->SetLineMode(false);
    char buf[64];
    const int want = read_sizes[static_cast<size_t>(events) % read_sizes.size()];
    const int n = x->Receive(buf, want);
    if (n > want) std::abort();
    if (n > 0) received.append(buf, static_cast<size_t>(n));
  };
  s.OnSessionClosed = [&](mk::TCustomWSocket*, uint16_t) { closed = true; };
  s.SetAddr("127.0.0.1");
  s.SetPort(std::to_string(listener.Port()));
  s.Connect();
  mk::test::Peer peer(listener.Accept(loop));
  if (!peer.Valid()) std::abort();
  RunUntilOrHang(loop, [&] { return s.State() == mk::wsConnected; }, "the connect");

  size_t at = 0;
  for (size_t i = 0; at < sent.size(); ++i) {
    const size_t n = std::min(pieces[i % pieces.size()], sent.size() - at);
    if (!peer.SendAll(loop, std::string_view(sent).substr(at, n))) std::abort();
    at += n;
    RunUntilOrHang(loop, [&] { return s.ReadCount() >= static_cast<int64_t>(at); }, "a read of the piece");
  }
  // The echo is read before the far end closes: unread bytes would turn its close into a
  // reset, and a reset may cost the socket bytes it has not read yet.
  mk::test::Settle(loop, 2);
  char junk[4096];
  while (recv(peer.Fd(), junk, sizeof junk, MSG_DONTWAIT) > 0) {
  }
  peer.Close();
  RunUntilOrHang(loop, [&] { return closed; }, "the close");
  // Every byte reaches the owner once, in order, unless editing or the limit changed them.
  if (!s.LineEdit && !limit_hit && received != sent) std::abort();
  return 0;
}
