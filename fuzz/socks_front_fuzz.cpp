// The SOCKS 5 and 4/4a handshakes a program sends to the agent's port. The input is a
// list of read sizes, whether a login is required, and then the stream. The handshake
// taken whole and taken in those pieces must end alike (the same step, destination,
// replies and leftover bytes); a destination is never one that could split a CONNECT line
// or name no port; nothing is kept beyond a message's bound.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/socks_front.h"

namespace {

struct Outcome {
  mk::TSocksFront::Step step = mk::TSocksFront::Step::kMore;
  std::string replies, host, rest;
  uint16_t port = 0;
  bool operator==(const Outcome&) const = default;
};

Outcome Handshake(const std::string& stream, const std::vector<size_t>& reads, bool login) {
  mk::TSocksFront front;
  if (login) front.RequireLogin("user", "secret");
  Outcome out;
  size_t at = 0, i = 0;
  while (at < stream.size() && out.step == mk::TSocksFront::Step::kMore) {
    size_t len = reads.empty() ? stream.size() : reads[i++ % reads.size()];
    if (len > stream.size() - at) len = stream.size() - at;
    out.step = front.Take(std::string_view(stream).substr(at, len), out.replies);
    at += len;
  }
  if (out.step == mk::TSocksFront::Step::kRequest) {
    out.host = front.Host();
    out.port = front.Port();
    out.rest = front.TakeRest() + stream.substr(at);
    if (out.host.empty() || out.port == 0) std::abort();
    for (char c : out.host)
      if (c <= ' ' || c == '/' || c == '@' || c == '\x7f' || static_cast<unsigned char>(c) > 0x7f) std::abort();
  }
  // Method choices, a login's status and one reply: never more.
  if (out.replies.size() > 2 + 2 + 10) std::abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<size_t> reads;
  for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) reads.push_back(in.ConsumeIntegralInRange<size_t>(1, 64));
  const bool login = in.ConsumeBool();
  const std::string stream = in.ConsumeRemainingBytesAsString();
  const Outcome whole = Handshake(stream, {}, login);
  const Outcome pieces = Handshake(stream, reads, login);
  // A refusal may come earlier in pieces (a bound passed before the rest was read); what
  // is served must not depend on how the bytes came.
  if (whole.step == mk::TSocksFront::Step::kRequest || pieces.step == mk::TSocksFront::Step::kRequest)
    if (!(whole == pieces)) std::abort();
  return 0;
}
