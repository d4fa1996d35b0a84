// The filter that holds an upstream's answer back until its head can be rewritten. The
// input is a list of read sizes and then the answer as the upstream sent it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/response_head.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<size_t> reads;
  const int count = in.ConsumeIntegralInRange(1, 8);
  for (int i = 0; i < count; ++i) reads.push_back(in.ConsumeIntegralInRange<size_t>(1, 512));
  const std::string answer = in.ConsumeRemainingBytesAsString();

  mk::TResponseHeadFilter filter;
  std::string out;
  size_t at = 0;
  for (size_t i = 0; at < answer.size(); ++i) {
    size_t len = std::min(reads[i % reads.size()], answer.size() - at);
    out += filter.Take(answer.data() + at, len);
    at += len;
    if (filter.Held() > mk::TResponseHeadFilter::kMaxResponseHead + len) std::abort();
  }
  out += filter.Flush();
  // An answer that is no HTTP head passes as it came.
  if (!answer.empty() && answer[0] != 'H' && out != answer) std::abort();
  return 0;
}
