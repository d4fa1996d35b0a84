/*
 * Converts time points and durations to and from fixed texts, dates and times in local time
 * through localtime_r and mktime. The parsers accept only what the formatters write, using
 * ReadNumber for each fixed-width digit run and rejecting any other layout with nullopt.
 */
#include "proxylist/time_texts.h"

#include <cstdio>
#include <ctime>

namespace mk {
namespace {

std::tm LocalTime(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  // localtime_r fills this function's own tm; the fraction of a second is lost in to_time_t.
  localtime_r(&t, &tm);
  return tm;
}

// Reads exactly `digits` decimal digits at text[pos].
bool ReadNumber(const std::string& text, size_t pos, size_t digits, int& value) {
  // No sign, blank or shorter run is accepted: reading two digits from "7:" fails.
  if (pos + digits > text.size()) return false;
  value = 0;
  for (size_t i = pos; i < pos + digits; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

std::string FormatLastTest(std::chrono::system_clock::time_point when) {
  std::tm tm = LocalTime(when);
  char text[64];
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

std::optional<std::chrono::system_clock::time_point> ParseLastTest(const std::string& text) {
  std::tm tm{};
  int year, month, day, hour, minute, second;
  // Exactly 19 characters with separators at positions 4, 7, 10, 13 and 16 fix the layout before
  // any digit is read.
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' || text[16] != ':' ||
      !ReadNumber(text, 0, 4, year) || !ReadNumber(text, 5, 2, month) || !ReadNumber(text, 8, 2, day) ||
      !ReadNumber(text, 11, 2, hour) || !ReadNumber(text, 14, 2, minute) || !ReadNumber(text, 17, 2, second))
    return std::nullopt;
  // Day 31 passes here for any month; the check after mktime catches the impossible ones.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;  // whatever the local rules say for that date
  std::time_t t = std::mktime(&tm);
  // -1 means the local time cannot be represented.
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  // mktime moves an impossible date (30 February) on; such a text was not ours.
  if (tm.tm_mday != day || tm.tm_mon != month - 1) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

std::string FormatSpeed(std::chrono::milliseconds duration) {
  // duration_cast truncates, so 1999 ms gives 1 s and "00:00:01"; 3725 s gives "01:02:05".
  long long total = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
  if (total < 0) total = 0;
  // 359999 s is the largest value two-digit hours can show.
  if (total > 99 * 3600 + 59 * 60 + 59) total = 99 * 3600 + 59 * 60 + 59;
  char text[48];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
  return text;
}

std::optional<std::chrono::seconds> ParseSpeed(const std::string& text) {
  int hours, minutes, seconds;
  if (text.size() != 8 || text[2] != ':' || text[5] != ':' || !ReadNumber(text, 0, 2, hours) ||
      !ReadNumber(text, 3, 2, minutes) || !ReadNumber(text, 6, 2, seconds) || minutes > 59 || seconds > 59)
    return std::nullopt;
  // Hours may be up to 99 since the cap lets them: "01:02:05" gives 3725 s.
  return std::chrono::seconds(hours * 3600 + minutes * 60 + seconds);
}

std::string FormatTimeOfDay(std::chrono::system_clock::time_point when) {
  std::tm tm = LocalTime(when);
  char text[48];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

}  // namespace mk
