#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/line_list.h"
#include "common/settings.h"
#include "common/snapshot.h"

namespace mk {

// Permission codes of a cookie rule.
inline constexpr const char* kFullPermission = "0";   // the site may read and set cookies
inline constexpr const char* kReadPermission = "1";   // the browser may send its cookies
inline constexpr const char* kWritePermission = "2";  // the site may set cookies

// One rule line, "site TAB permission". The site is compared exactly with the request's
// host; a permission other than the three codes grants nothing.
struct CookieRule {
  std::string site;
  std::string permission;
};
using CookieRules = std::vector<CookieRule>;

CookieRules ParseCookieRules(const TLineList& lines);
// The rules as session threads see them; the app thread publishes after loading
// "cookie_rules.dat" and after the cookie control dialog replaced them.
const Published<CookieRules>& CookieRulesSnapshot();
void PublishCookieRules(const TLineList& lines);

// The decisions: allowed unless `blockrest`; with `use_cc` a rule for exactly this host
// with "0", or "1" (read) / "2" (set), allows. A rule only ever grants.
bool MayReadCookie(const std::string& host, const CookieRules& rules, const TSettings& settings);
bool MaySetCookie(const std::string& host, const CookieRules& rules, const TSettings& settings);
// The same with the published rules and settings (session threads).
bool MayReadCookie(const std::string& host);
bool MaySetCookie(const std::string& host);

// The head without its "Cookie:" lines (any letter case, each with its continuation
// lines) when the host may not read cookies, else an unchanged copy. Only header lines of
// the head are looked at, never a body that came with it. Each line found is logged.
std::string FilterRequestCookies(std::string_view buffer, const std::string& host);
// The same for the "Set-Cookie:" lines of a response head.
std::string FilterResponseCookies(std::string_view buffer, const std::string& host);

// Adds a decision to the cookie log when `log_cookies` is on. Callable from any thread:
// the row is handed to the app thread.
void LogCookie(const std::string& kind, const std::string& host, const std::string& cookie, bool allowed);

}  // namespace mk
