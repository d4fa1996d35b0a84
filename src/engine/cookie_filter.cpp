#include "engine/cookie_filter.h"

#include <cctype>
#include <chrono>
#include <optional>

#include "common/text_fields.h"
#include "engine/cookie_log.h"
#include "proxylist/time_texts.h"

namespace mk {
namespace {

Published<CookieRules>& MutableRules() {
  static Published<CookieRules> rules;
  return rules;
}

bool Decide(const std::string& host, const CookieRules& rules, const TSettings& settings, const char* permission) {
  bool allowed = !settings.blockrest;
  if (settings.use_cc)
    for (const CookieRule& rule : rules)
      if (rule.site == host && (rule.permission == kFullPermission || rule.permission == permission)) allowed = true;
  return allowed;
}

// Where a header line lies in a buffer: [start, text) is the name, [text, text_end) the
// value up to the line end, [text_end, end) the line end itself.
struct HeaderLine {
  size_t start, text, text_end, end;
};

// The first header line of the head that starts with `name`. A name inside another
// header's name or in body bytes after the blank line is not a header: cutting there
// would corrupt the head or the body.
std::optional<HeaderLine> FindHeaderLine(std::string_view buffer, std::string_view name) {
  size_t pos = 0;
  while (pos < buffer.size()) {
    size_t eol = buffer.find_first_of("\r\n", pos);
    size_t text_end = eol == std::string_view::npos ? buffer.size() : eol;
    size_t end = text_end;
    if (end < buffer.size()) end += (buffer[end] == '\r' && end + 1 < buffer.size() && buffer[end + 1] == '\n') ? 2 : 1;
    std::string_view line = buffer.substr(pos, text_end - pos);
    if (line.empty() && pos > 0) break;  // the blank line ends the head
    if (StartsWithNoCase(line, name)) return HeaderLine{pos, pos + name.size(), text_end, end};
    pos = end;
  }
  return std::nullopt;
}

void AddToLog(const std::string& kind, const std::string& host, const std::string& cookie, bool allowed) {
  CookieLogRow row{host, kind, allowed ? "Allowed" : "Denied", FormatTimeOfDay(std::chrono::system_clock::now()),
                   cookie};
  HandToCookieLog(std::move(row));
}

using Decision = bool (*)(const std::string&, const CookieRules&, const TSettings&);

std::string FilterCookieLine(std::string_view buffer, const std::string& host, std::string_view name,
                             const char* kind, Decision may) {
  std::optional<HeaderLine> line = FindHeaderLine(buffer, name);
  if (!line) return std::string(buffer);
  // One snapshot each for the whole decision, so a change meanwhile cannot mix old and new.
  std::shared_ptr<const TSettings> settings = SettingsSnapshot().Get();
  std::shared_ptr<const CookieRules> rules = CookieRulesSnapshot().Get();
  std::string cookie(buffer.substr(line->text, line->text_end - line->text));
  bool allowed = may(host, *rules, *settings);
  std::string out(buffer);
  if (!allowed) out.erase(line->start, line->end - line->start);
  if (settings->log_cookies) AddToLog(kind, host, cookie, allowed);
  return out;
}

}  // namespace

CookieRules ParseCookieRules(const TLineList& lines) {
  CookieRules rules;
  rules.reserve(lines.Lines().size());
  for (const std::string& line : lines.Lines()) rules.push_back(CookieRule{TabField(line, 0), TabField(line, 1)});
  return rules;
}

const Published<CookieRules>& CookieRulesSnapshot() { return MutableRules(); }

void PublishCookieRules(const TLineList& lines) { MutableRules().Set(ParseCookieRules(lines)); }

bool MayReadCookie(const std::string& host, const CookieRules& rules, const TSettings& settings) {
  return Decide(host, rules, settings, kReadPermission);
}

bool MaySetCookie(const std::string& host, const CookieRules& rules, const TSettings& settings) {
  return Decide(host, rules, settings, kWritePermission);
}

bool MayReadCookie(const std::string& host) {
  return MayReadCookie(host, *CookieRulesSnapshot().Get(), *SettingsSnapshot().Get());
}

bool MaySetCookie(const std::string& host) {
  return MaySetCookie(host, *CookieRulesSnapshot().Get(), *SettingsSnapshot().Get());
}

std::string FilterRequestCookies(std::string_view buffer, const std::string& host) {
  return FilterCookieLine(buffer, host, "Cookie:", "Read Cookie", MayReadCookie);
}

std::string FilterResponseCookies(std::string_view buffer, const std::string& host) {
  return FilterCookieLine(buffer, host, "Set-Cookie:", "Set Cookie", MaySetCookie);
}

void LogCookie(const std::string& kind, const std::string& host, const std::string& cookie, bool allowed) {
  if (SettingsSnapshot().Get()->log_cookies) AddToLog(kind, host, cookie, allowed);
}

}  // namespace mk
