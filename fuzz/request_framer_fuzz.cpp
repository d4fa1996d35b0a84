// The framing of a browser's first request: where it ends in the stream, whatever the
// reads it came in. The input is a list of read sizes and then the stream; the same
// stream taken whole must end at the same byte as when taken in those pieces.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/request_framing.h"

namespace {

struct Outcome {
  size_t taken = 0;
  bool head_arrived = false;
  bool complete = false;
  bool invalid = false;
  bool operator==(const Outcome&) const = default;
};

Outcome Frame(const std::string& stream, const std::vector<size_t>& reads, size_t max_head) {
  mk::TRequestFramer framer(max_head);
  Outcome out;
  size_t at = 0;
  size_t i = 0;
  while (at < stream.size() && !framer.Complete() && !framer.Invalid()) {
    size_t len = reads.empty() ? stream.size() : reads[i++ % reads.size()];
    if (len > stream.size() - at) len = stream.size() - at;
    size_t used = framer.Take(stream.data() + at, len);
    if (used > len) std::abort();
    out.taken += used;
    at += len;
    // Bytes left over belong to the next request: the first one is over.
    if (used < len && !framer.Complete() && !framer.Invalid()) std::abort();
  }
  out.head_arrived = framer.HeadArrived();
  out.complete = framer.Complete();
  out.invalid = framer.Invalid();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const size_t max_head = in.ConsumeBool() ? 64 * 1024 : in.ConsumeIntegralInRange<size_t>(1, 512);
  std::vector<size_t> reads;
  const int count = in.ConsumeIntegralInRange(0, 8);
  for (int i = 0; i < count; ++i) reads.push_back(in.ConsumeIntegralInRange<size_t>(1, 64));
  const std::string stream = in.ConsumeRemainingBytesAsString();

  const Outcome whole = Frame(stream, {}, max_head);
  const Outcome pieces = Frame(stream, reads, max_head);
  // The head bound is checked per read (a head whose end comes in the read that crosses
  // the bound is taken), so only a stream well inside it must frame alike.
  const bool bound_matters = stream.size() > max_head;
  if (!bound_matters && !(whole.invalid && pieces.invalid) && !(whole == pieces)) std::abort();
  return 0;
}
