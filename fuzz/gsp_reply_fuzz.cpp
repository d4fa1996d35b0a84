// The directory's node-list reply, as the agent reads it: the newest version and the rows.
// The input is the reply's body.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/online_services.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  mk::TGspReply reply = mk::ParseGspReply(body);
  // Rows are cut out of the body between the start mark and a "<br>", never empty.
  for (const std::string& row : reply.rows.Lines())
    if (row.empty() || body.find(row) == std::string::npos) std::abort();
  if (reply.version && body.find(*reply.version) == std::string::npos) std::abort();
  return 0;
}
