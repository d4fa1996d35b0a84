#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace mk {

// The time texts of the proxy list, one fixed format each, so that what the checker
// writes reads back the same on every machine and in every locale.

// "Last test": local date and time, "YYYY-MM-DD HH:MM:SS"; sorts by text in time order.
std::string FormatLastTest(std::chrono::system_clock::time_point when);
std::optional<std::chrono::system_clock::time_point> ParseLastTest(const std::string& text);

// "Speed": a duration as a clock time "HH:MM:SS", whole seconds cut off below, capped at
// "99:59:59" so that the text order of two speeds is the order of their durations.
std::string FormatSpeed(std::chrono::milliseconds duration);
// Only the form FormatSpeed writes (two digits each, minutes and seconds below 60).
std::optional<std::chrono::seconds> ParseSpeed(const std::string& text);

// Local time of day "HH:MM:SS" (the cookie log's time column).
std::string FormatTimeOfDay(std::chrono::system_clock::time_point when);

}  // namespace mk
