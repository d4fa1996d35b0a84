#include "engine/cookie_filter.h"

#include <cctype>
#include <chrono>
#include <vector>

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

// One header field of the head: its lines [start, end), continuation lines and line ends
// included, and its text after the colon with the line breaks of its continuation lines
// left out.
struct HeaderField {
  size_t start, end;
  std::string text;
};

// Every field of the head named `name` (any letter case), in order. A name on the start
// line, inside another header's name, in a continuation line or in body bytes after the
// blank line is not a header: cutting there would corrupt the head or the body.
std::vector<HeaderField> FindHeaderFields(std::string_view buffer, std::string_view name) {
  std::vector<HeaderField> fields;
  bool in_match = false;  // the last field started is one of ours: its continuation lines go with it
  size_t pos = 0;
  while (pos < buffer.size()) {
    // Lines end where the head's own end is found (HeadLength): at an LF, with or without
    // a CR before it. A lone CR ends nothing; taken for a line end, cutting the field after
    // it joined that CR to the next LF, and a blank line vanished into the line before.
    size_t lf = buffer.find('\n', pos);
    size_t end = lf == std::string_view::npos ? buffer.size() : lf + 1;
    size_t text_end = lf == std::string_view::npos ? buffer.size() : lf;
    if (lf != std::string_view::npos && text_end > pos && buffer[text_end - 1] == '\r') --text_end;
    std::string_view line = buffer.substr(pos, text_end - pos);
    if (pos == 0) {
      // The request or status line is no field, whatever it says. Taken out, it would
      // leave a blank line first, and the next pass would read the body as the head.
      pos = end;
      continue;
    }
    if (line.empty()) break;  // the blank line ends the head
    bool continuation = line[0] == ' ' || line[0] == '\t';
    if (continuation) {
      if (in_match) {
        fields.back().end = end;
        fields.back().text += line;
      }
    } else {
      in_match = StartsWithNoCase(line, name);
      if (in_match) fields.push_back(HeaderField{pos, end, std::string(line.substr(name.size()))});
    }
    pos = end;
  }
  return fields;
}

void AddToLog(const std::string& kind, const std::string& host, const std::string& cookie, bool allowed) {
  CookieLogRow row{host, kind, allowed ? "Allowed" : "Denied", FormatTimeOfDay(std::chrono::system_clock::now()),
                   cookie};
  HandToCookieLog(std::move(row));
}

using Decision = bool (*)(const std::string&, const CookieRules&, const TSettings&);

std::string FilterCookieLines(std::string_view buffer, const std::string& host, std::string_view name, const char* kind,
                              Decision may) {
  std::vector<HeaderField> fields = FindHeaderFields(buffer, name);
  if (fields.empty()) return std::string(buffer);
  // One snapshot each for the whole decision, so a change meanwhile cannot mix old and new.
  std::shared_ptr<const TSettings> settings = SettingsSnapshot().Get();
  std::shared_ptr<const CookieRules> rules = CookieRulesSnapshot().Get();
  bool allowed = may(host, *rules, *settings);
  std::string out(buffer);
  if (!allowed) {
    // From the last, so the places of the others hold.
    for (auto field = fields.rbegin(); field != fields.rend(); ++field)
      out.erase(field->start, field->end - field->start);
  }
  if (settings->log_cookies) {
    for (const HeaderField& field : fields) AddToLog(kind, host, field.text, allowed);
  }
  return out;
}

}  // namespace

CookieRules ParseCookieRules(const TLineList& lines) {
  CookieRules rules;
  rules.reserve(lines.Lines().size());
  for (const std::string& line : lines.Lines()) rules.push_back(CookieRule{TabField(line, 0), TabField(line, 1)});
  return rules;
}

const Published<CookieRules>& CookieRulesSnapshot() {
  return MutableRules();
}

void PublishCookieRules(const TLineList& lines) {
  MutableRules().Set(ParseCookieRules(lines));
}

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
  return FilterCookieLines(buffer, host, "Cookie:", "Read Cookie", MayReadCookie);
}

std::string FilterResponseCookies(std::string_view buffer, const std::string& host) {
  return FilterCookieLines(buffer, host, "Set-Cookie:", "Set Cookie", MaySetCookie);
}

void LogCookie(const std::string& kind, const std::string& host, const std::string& cookie, bool allowed) {
  if (SettingsSnapshot().Get()->log_cookies) AddToLog(kind, host, cookie, allowed);
}

}  // namespace mk
