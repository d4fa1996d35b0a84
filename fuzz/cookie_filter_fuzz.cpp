// The cookie filters both ways: the rules file as the user keeps it, and a head from a
// browser or a site. The input gives the switches, the host, the rules and the head.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/line_list.h"
#include "common/settings.h"
#include "engine/cookie_filter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  mk::TSettings& settings = mk::Settings();
  settings.use_cc = in.ConsumeBool();
  settings.blockrest = in.ConsumeBool();
  // The log hands its rows to an app thread; with none set they are dropped.
  settings.log_cookies = in.ConsumeBool();
  mk::PublishSettings();
  const std::string host = in.ConsumeRandomLengthString(64);
  mk::TLineList rules;
  const std::string rules_text = in.ConsumeRandomLengthString(256);
  for (size_t at = 0; at < rules_text.size();) {
    size_t lf = rules_text.find('\n', at);
    if (lf == std::string::npos) lf = rules_text.size();
    rules.Add(rules_text.substr(at, lf - at));
    at = lf + 1;
  }
  mk::PublishCookieRules(rules);
  const std::string head = in.ConsumeRemainingBytesAsString();

  const std::string request = mk::FilterRequestCookies(head, host);
  const std::string response = mk::FilterResponseCookies(head, host);
  // Lines are only ever taken out; once out, a second pass finds nothing more to take.
  if (request.size() > head.size() || response.size() > head.size()) std::abort();
  if (mk::FilterRequestCookies(request, host) != request) std::abort();
  if (mk::FilterResponseCookies(response, host) != response) std::abort();
  if (mk::MayReadCookie(host) && request != head) std::abort();
  if (mk::MaySetCookie(host) && response != head) std::abort();
  return 0;
}
