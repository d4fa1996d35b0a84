#pragma once

// The date format of HTTP header fields, always in UTC and independent of the
// process locale.

#include <chrono>
#include <string>

namespace mk {

// "Mon, 01 Jan 2001 00:00:00" for the given instant in UTC, to the second.
// Callers append " GMT".
std::string HttpDate(std::chrono::system_clock::time_point t);

}  // namespace mk
