// The SOCKS 4, 4A and 5 replies as the client layer of every socket reads them, driven
// through a real socket over loopback: the harness plays the SOCKS server and sends the
// input's replies one after another, pumping the client's loop between them so that each
// meets the state the previous one left. Whatever comes after the last reply is the
// destination's payload.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "loopback.h"
#include "net/twsocket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static mk::test::PlainListener server;
  mk::Reactor& loop = mk::Reactor::ForThisThread();
  FuzzedDataProvider in(data, size);

  static const char* const kLevels[] = {"5", "4", "4A"};
  const std::string level = kLevels[in.ConsumeIntegralInRange(0, 2)];
  mk::TWSocket s;
  s.SetSocksServer("127.0.0.1");
  s.SetSocksPort(std::to_string(server.Port()));
  s.SetSocksLevel(level);
  s.SocksAuthentication = in.ConsumeBool() ? mk::socksAuthenticateUsercode : mk::socksNoAuthentication;
  s.SocksUsercode = "user";
  s.SocksPassword = "secret";
  s.SetProto("6");
  // SOCKS 4 resolves the destination itself: a dotted address, so no lookup leaves the box.
  s.SetAddr(level == "4" ? "10.1.2.3" : "www.example.test");
  s.SetPort("8080");
  // Line mode stays out of the way while SOCKS negotiates; payload then comes as lines.
  if (in.ConsumeBool()) s.SetLineMode(true);
  const int read_size = in.ConsumeIntegralInRange(1, 512);
  std::vector<std::string> replies;
  for (int i = in.ConsumeIntegralInRange(1, 4); i > 0; --i) replies.push_back(in.ConsumeRandomLengthString(300));
  replies.push_back(in.ConsumeRemainingBytesAsString());

  std::string payload;
  s.OnDataAvailable = [&](mk::TCustomWSocket* x, uint16_t) {
    std::string buf(static_cast<size_t>(read_size), '\0');
    const int n = x->Receive(buf.data(), read_size);
    if (n > read_size) std::abort();
    if (n > 0) payload.append(buf, 0, static_cast<size_t>(n));
  };
  s.Connect();
  mk::test::Peer peer(server.Accept(loop));
  if (!peer.Valid()) std::abort();
  for (const std::string& reply : replies) {
    if (s.State() == mk::wsClosed) break;
    mk::test::Settle(loop, 3);
    if (!reply.empty() && !peer.SendAll(loop, reply)) break;
  }
  mk::test::Settle(loop, 3);
  peer.Close();
  mk::fuzz::RunUntilOrHang(loop, [&] { return s.State() == mk::wsClosed; }, "the close");
  return 0;
}
