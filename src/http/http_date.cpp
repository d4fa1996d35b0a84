/*
 * Formats an instant as the HTTP date in UTC from std::chrono calendar types, so no locale or time
 * zone enters.
 */
#include "http/http_date.h"

#include <cstdio>
#include <string_view>

namespace mk {

std::string HttpDate(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  static constexpr std::string_view kDays = "MonTueWedThuFriSatSun";
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";

  // floor, not a cast: instants before 1970 must not round into the next second.
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  // iso_encoding gives Monday 1 to Sunday 7, so a Sunday indexes 6 and prints kDays from offset
  // 18.
  const unsigned weekday_index = weekday{day}.iso_encoding() - 1;  // Monday first
  const unsigned month_index = static_cast<unsigned>(ymd.month()) - 1;

  char buf[64];
  // %.3s prints three letters from the offset, and %2.2d pads to two digits, so the 5th prints as
  // 05.
  std::snprintf(buf, sizeof buf, "%.3s, %2.2d %.3s %4.4d %2.2d:%2.2d:%2.2d", kDays.data() + 3 * weekday_index,
                static_cast<int>(static_cast<unsigned>(ymd.day())), kMonths.data() + 3 * month_index,
                static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return buf;
}

}  // namespace mk
