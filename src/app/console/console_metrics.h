#pragma once

// The console's /metrics: the agent's counts in the Prometheus text format (version
// 0.0.4), for a scraper on this machine or an allowed LAN client.

#include <cstdint>
#include <string>

#include "app/console/console_requests.h"
#include "app/console/console_view.h"

namespace mk {

// What the kernel says of this process; -1 where it could not be read.
struct TProcessFigures {
  int64_t open_descriptors = -1;
  int64_t resident_bytes = -1;
};
TProcessFigures ReadProcessFigures();

std::string MetricsText(const TConsoleView& view, const TRequestTally& tally, const TProcessFigures& process);

}  // namespace mk
