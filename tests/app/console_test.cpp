/*
 * Tests the console's page rendering, its access-line tally and its metrics text. The first test
 * puts a markup-injection string into every field of a view and checks that each page escapes it,
 * loads only its own script and points to no other host. The second feeds access-log lines through
 * TConsoleRequests and checks counts by route and status. The third checks that every line of
 * MetricsText is a sample line or a comment line of the text format, and looks for chosen rows.
 */
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

#include "app/console/console_metrics.h"
#include "app/console/console_pages.h"
#include "app/console/console_requests.h"

namespace mk {
namespace {

// The string closes an attribute value and then opens a script element, so an unescaped copy in
// either text or an attribute would show up as '<script>alert' in the page.
constexpr const char* kInjected = "\"><script>alert(1)</script>";

TEST(ConsolePages, WhatCameFromTheNetworkIsTextNotMarkup) {
  TConsoleView view;
  view.questions.push_back({7, kInjected, true});
  view.sessions.push_back(kInjected);
  view.status_lines.push_back(kInjected);
  view.proxies.push_back({kInjected, "80", "Yes", kInjected, "", "", kInjected, false, ""});
  view.nodes.push_back(kInjected);
  view.cookie_rules.push_back({kInjected, "0"});
  view.cookie_log.push_back({kInjected, "Set Cookie", "Denied", "10:00:00", kInjected});
  view.settings.emplace_back("skin_path", kInjected);
  const TPageFrame frame{"0123456789abcdef0123456789abcdef", false};
  const std::string pages[] = {
      StatusPage(view, frame),
      ProxiesPage(view, frame),
      NodesPage(view, frame),
      CookiesPage(view, frame),
      SettingsPage(view, frame),
      RequestsPage({std::string("2026-01-01 10:00:00 [1] 127.0.0.1 GET http://x/") + kInjected}, kInjected, frame),
  };
  for (const std::string& page : pages) {
    EXPECT_EQ(page.find("<script>alert"), std::string::npos) << page;
    EXPECT_NE(page.find("&lt;script&gt;alert(1)"), std::string::npos) << page;
    // The one script is the console's own, and nothing comes from elsewhere.
    EXPECT_NE(page.find("<script src=\"/console.js\" defer></script>"), std::string::npos);
    // Any src, href or action value containing '//' would point to another host or scheme;
    // relative paths such as /console.js pass.
    EXPECT_FALSE(std::regex_search(page, std::regex(R"((src|href|action)="[^"]*//)"))) << page;
  }
  // Every change is a POST form that carries the token.
  const std::string status = StatusPage(view, frame);
  EXPECT_NE(status.find("<form method=\"post\" action=\"/mode\""), std::string::npos);
  EXPECT_NE(status.find("<form method=\"post\" action=\"/answer\""), std::string::npos);
  EXPECT_NE(status.find("name=\"token\" value=\"0123456789abcdef0123456789abcdef\""), std::string::npos);
}

TEST(ConsoleRequests, AccessLinesAreTalliedByRouteAndStatus) {
  TConsoleRequests requests;
  for (const char* line : {
           "2026-05-01 10:02:03 [17] 127.0.0.1 GET http://a.example/ 200 5120 proxy 10.0.0.1:3128 retries=0 56ms",
           "2026-05-01 10:02:04 [18] 127.0.0.1 GET http://a.example/x 200 100 proxy 10.0.0.2:3128 retries=1 5ms",
           "2026-05-01 10:02:05 [19] ::1 CONNECT a.example:443 - 0 - retries=0 1ms ended=routing",
           "2026-05-01 10:02:06 [20] 127.0.0.1 GET http://b.example/ 502 433 direct retries=0 4ms",
           "not an access line at all",
       })
    requests.Add(line);
  const TRequestTally tally = requests.Tally();
  // The CONNECT line ended while routing, with '-' as route and status, so it is tallied as route
  // 'none', status '-'; the non-access line is kept but not counted, leaving three keys.
  EXPECT_EQ(tally.requests.at({"proxy", "200"}), 2);
  EXPECT_EQ(tally.requests.at({"none", "-"}), 1);
  EXPECT_EQ(tally.requests.at({"direct", "502"}), 1);
  EXPECT_EQ(tally.requests.size(), 3u);
  // Bytes are the field after the status: 5120 + 100 + 433 = 5653, and the CONNECT line's 0 adds
  // nothing.
  EXPECT_EQ(tally.bytes_to_browsers, 5120 + 100 + 433);
  EXPECT_EQ(requests.Lines().size(), 5u);  // the page shows what came, counted or not
}

TEST(ConsoleMetrics, EverySampleIsInTheTextFormat) {
  TConsoleView view;
  view.mode = 2;
  view.proxies_good = 3;
  view.hop_failures[static_cast<size_t>(THopFailure::kTimedOut)] = 5;
  view.checks_failed = 2;
  view.questions_asked = 3;
  view.answers_switch_mode = 1;
  TRequestTally tally;
  tally.requests[{"direct", "200"}] = 4;
  tally.bytes_to_browsers = 99;
  const std::string text = MetricsText(view, tally, {12, 4096});
  // A sample line is a lower-case name, optionally braced label pairs whose quoted values hold no
  // quote, backslash or newline, then one space and a whole number.
  const std::regex sample(R"(^[a-z_]+(\{[a-z]+="[^"\\\n]*"(,[a-z]+="[^"\\\n]*")*\})? -?\d+$)");
  const std::regex comment(R"(^# (HELP|TYPE) [a-z_]+ .+$)");
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    EXPECT_TRUE(std::regex_match(line, sample) || std::regex_match(line, comment)) << line;
  // Each row is looked for with a newline on both sides, so it must be a whole line and not the
  // start of, say, '... 40'; kinds and answers that were never counted must still appear, with 0.
  for (const char* row : {
           "murkeler_requests_total{route=\"direct\",status=\"200\"} 4",
           "murkeler_surf_mode{mode=\"super\"} 1",
           "murkeler_proxies{verdict=\"good\"} 3",
           "murkeler_hop_failures_total{kind=\"time_out\"} 5",
           "murkeler_hop_failures_total{kind=\"refuses_tunnels\"} 0",
           "murkeler_checks_done_total{result=\"failed\"} 2",
           "murkeler_questions_asked_total 3",
           "murkeler_question_answers_total{answer=\"switch_mode\"} 1",
           "murkeler_question_answers_total{answer=\"no\"} 0",
           "process_open_fds 12",
       })
    EXPECT_NE(text.find(std::string("\n") + row + "\n"), std::string::npos) << row;
  // What the kernel would not tell is left out, not given as zero.
  EXPECT_EQ(MetricsText(view, tally, {}).find("process_"), std::string::npos);
}

}  // namespace
}  // namespace mk
