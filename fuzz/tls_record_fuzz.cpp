// The TLS stage over records cut anywhere: a client stage (pinning the server's key) and a
// server stage (taking over a connection at its first bytes, as a node does) talk through
// the harness, which carries every byte between them over loopback in pieces whose sizes
// the input gives, each only once the receiving socket has read the one before. So the
// hello, every handshake message and every record reach a stage cut at any length, or
// several of them joined in one read. The payloads each way come from the input too, sent
// in blocks of its sizes; each side must receive exactly the other's bytes. Optionally one
// byte on the way up is altered: the server then never gets bytes other than the client's
// (a prefix of them at most, or all of them when the byte was one the protocol ignores).
// The input also says whether the client resumes a session (one an earlier input's link
// left, the server's context being the same throughout): a resumed handshake's messages
// are cut the same ways. Nothing else carries over from one input to the next.
#include <fuzzer/FuzzedDataProvider.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "loopback.h"
#include "net/tls_context.h"
#include "net/twsocket.h"

namespace {

using mk::fuzz::kHangBound;

[[noreturn]] void Hang(const char* what) {
  std::fprintf(stderr, "hang: %s did not happen within %lld ms\n", what, static_cast<long long>(kHangBound.count()));
  std::abort();
}

int Unread(int fd) {
  int n = 0;
  return fd >= 0 && ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

// The first bytes of each direction (the handshake and the records after it) go in the
// input's pieces however small; after them a piece is at least a few records long, so that
// a payload sent a byte at a time (a record per byte, each twenty-odd bytes long) is not
// carried a byte per loop round, which would take longer than the hang bound.
constexpr size_t kFineBytes = 2 << 10;
constexpr size_t kCoarsePiece = 2 << 10;

// One direction of the carried stream: what `from` wrote, handed to `to` in pieces.
struct Lane {
  int from = -1;
  int to = -1;
  std::vector<size_t> pieces;
  size_t next_piece = 0;
  std::string held;
  size_t carried = 0;
  int64_t alter_at = -1;  // the byte (counted from the start) that is changed on its way
  bool ended = false;     // `from` closed: `to` is closed for writing once held is gone

  // Moves what it can; `reader` is the receiving socket's descriptor, whose kernel queue
  // must be empty before the next piece goes, so that each piece is a read of its own.
  bool Step(int reader) {
    bool moved = false;
    char buf[65536];
    while (!ended) {
      ssize_t n = recv(from, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        held.append(buf, static_cast<size_t>(n));
        moved = true;
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) ended = true;
      break;
    }
    if (to < 0) held.clear();  // the way is shut: nothing more goes
    if (!held.empty() && Unread(reader) == 0) {
      const size_t size = pieces[next_piece++ % pieces.size()];
      const size_t n = std::min(held.size(), carried < kFineBytes ? size : std::max(size, kCoarsePiece));
      std::string piece = held.substr(0, n);
      if (alter_at >= static_cast<int64_t>(carried) && alter_at < static_cast<int64_t>(carried + n))
        piece[static_cast<size_t>(alter_at) - carried] ^= 0x5a;
      if (send(to, piece.data(), piece.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(n)) std::abort();
      held.erase(0, n);
      carried += n;
      moved = true;
    }
    if (ended && held.empty() && to >= 0) {
      shutdown(to, SHUT_WR);
      to = -1;
    }
    return moved;
  }
};

int ConnectRaw(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = mk::test::Loopback(port);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::abort();
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

std::vector<size_t> Sizes(FuzzedDataProvider& in, size_t max) {
  std::vector<size_t> sizes;
  for (int i = in.ConsumeIntegralInRange(1, 4); i > 0; --i) sizes.push_back(in.ConsumeIntegralInRange<size_t>(1, max));
  return sizes;
}

// Sends `data` in blocks of the given sizes, one Send each.
void SendInBlocks(mk::TWSocket& s, const std::string& data, const std::vector<size_t>& blocks) {
  for (size_t at = 0, i = 0; at < data.size(); ++i) {
    const size_t n = std::min(blocks[i % blocks.size()], data.size() - at);
    s.Send(data.data() + at, static_cast<int>(n));
    at += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static mk::test::PlainListener listener;
  static const std::shared_ptr<mk::TTlsContext> server_context = [] {
    std::string error;
    auto context = mk::TTlsContext::Server(mk::NewPrivateKeyPem(), error);
    if (!context) std::abort();
    return context;
  }();
  mk::Reactor& loop = mk::Reactor::ForThisThread();
  FuzzedDataProvider in(data, size);

  Lane up, down;
  up.pieces = Sizes(in, 2048);
  down.pieces = Sizes(in, 2048);
  const std::vector<size_t> up_blocks = Sizes(in, 40000);
  const std::vector<size_t> down_blocks = Sizes(in, 40000);
  const bool server_first_asked = in.ConsumeBool();
  const bool resume = in.ConsumeBool();
  if (in.ConsumeBool()) up.alter_at = in.ConsumeIntegralInRange<int64_t>(0, 4096);
  const std::string up_data = in.ConsumeRandomLengthString(60000);
  const std::string down_data = in.ConsumeRemainingBytesAsString();
  // A server that answers the client's first bytes answers nothing when none come.
  const bool server_sends_first = server_first_asked || up_data.empty();

  static SSL_SESSION* kept = nullptr;  // the first session a clean exchange left
  mk::ForgetNodeSessions();
  if (resume && kept) mk::StoreNodeSession(server_context->Pin(), kept);

  mk::TWSocket client, server;
  std::string client_got, server_got;
  bool client_connected = false, client_closed = false, server_closed = false;
  client.SetTlsClient(mk::TTlsContext::Client(), server_context->Pin());
  client.OnSessionConnected = [&](mk::TCustomWSocket*, uint16_t e) {
    if (e != 0) return;  // only an altered stream gets here with an error
    client_connected = true;
    SendInBlocks(client, up_data, up_blocks);
  };
  client.OnDataAvailable = [&](mk::TCustomWSocket* s, uint16_t) {
    char buf[8192];
    const int n = s->Receive(buf, sizeof buf);
    if (n > 0) client_got.append(buf, static_cast<size_t>(n));
  };
  client.OnSessionClosed = [&](mk::TCustomWSocket*, uint16_t) { client_closed = true; };
  server.OnDataAvailable = [&](mk::TCustomWSocket* s, uint16_t) {
    char buf[8192];
    const int n = s->Receive(buf, sizeof buf);
    if (n <= 0) return;
    if (!server.TlsActive()) {
      // The first bytes are the start of the hello, however few of them came.
      if (!server.StartTlsServer(server_context, std::string_view(buf, static_cast<size_t>(n)))) std::abort();
      if (server_sends_first) SendInBlocks(server, down_data, down_blocks);
      return;
    }
    const bool first = server_got.empty();
    server_got.append(buf, static_cast<size_t>(n));
    if (first && !server_sends_first) SendInBlocks(server, down_data, down_blocks);
  };
  server.OnSessionClosed = [&](mk::TCustomWSocket*, uint16_t) { server_closed = true; };

  client.SetAddr("127.0.0.1");
  client.SetPort(std::to_string(listener.Port()));
  client.Connect();
  mk::test::Peer client_far(listener.Accept(loop));  // what the client wrote arrives here
  const int server_near = ConnectRaw(listener.Port());
  mk::test::Peer server_far(listener.Accept(loop));  // the server stage's own connection
  if (!client_far.Valid() || !server_far.Valid()) std::abort();
  server.Dup(::dup(server_far.Fd()));
  server_far.Close();
  up.from = client_far.Fd();
  up.to = server_near;
  down.from = server_near;
  down.to = client_far.Fd();

  // The exchange is over once each side has what the other sent; an altered stream may
  // end it early, with the server's close.
  const bool altered = up.alter_at >= 0;
  auto exchanged = [&] {
    return client_connected && server_got.size() >= up_data.size() && client_got.size() >= down_data.size();
  };
  const auto deadline = std::chrono::steady_clock::now() + kHangBound;
  int idle_rounds = 0;
  while (!exchanged() && !(altered && server_closed)) {
    if (std::chrono::steady_clock::now() >= deadline) Hang(altered ? "the server's end" : "the exchange");
    bool moved = up.Step(server.HSocket());
    moved = down.Step(client.HSocket()) || moved;
    idle_rounds = moved ? 0 : idle_rounds + 1;
    // An altered stream may leave a stage waiting for the rest of a record that will not
    // come: once nothing has moved for a while after the change, the carrier ends the way
    // up, and the server sees the end.
    if (altered && idle_rounds > 20 && up.carried > static_cast<size_t>(up.alter_at) && up.to >= 0 &&
        Unread(server.HSocket()) == 0) {
      shutdown(up.to, SHUT_WR);
      up.to = -1;
    }
    loop.RunOnce(moved ? 0 : 1);
  }

  if (altered) {
    // Never a byte the client did not send, nor one out of its place.
    if (server_got.size() > up_data.size() || up_data.compare(0, server_got.size(), server_got) != 0) std::abort();
  } else {
    if (server_got != up_data || client_got != down_data) std::abort();
    if (client_closed || server_closed) std::abort();
    if (!kept) kept = mk::TakeNodeSession(server_context->Pin());
  }
  client.Abort();
  server.Abort();
  close(server_near);
  return 0;
}
