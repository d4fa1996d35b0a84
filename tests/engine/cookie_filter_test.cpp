/*
 * Tests cookie control. ParseCookieRules turns tab-separated host and flag lines into rules.
 * MayReadCookie and MaySetCookie decide for an exact host under use_cc and blockrest.
 * FilterRequestCookies and FilterResponseCookies remove Cookie or Set-Cookie lines from the head
 * only, and log each decision to CookieLog when log_cookies is on. The filters take no settings
 * argument: they read what PublishSettings and PublishCookieRules made current. The fixture
 * therefore publishes before each test and restores defaults after it.
 */
#include "engine/cookie_filter.h"

#include <thread>

#include "support/app_test_support.h"
#include "engine/cookie_log.h"
#include "net/app_thread.h"
#include "net/reactor.h"

namespace mk {
namespace {

// Each test runs in a temporary directory with a cleared log and a read-only rule for
// site.example.
class CookieFilterTest : public testing::InTempDir {
 protected:
  void SetUp() override {
    InTempDir::SetUp();
    // Row counts in the tests assume an empty log at the start.
    CookieLog().Clear();
    Use({"site.example\t1"});
  }
  void TearDown() override {
    // Settings and rules are process-wide once published, so they are reset here and a later test
    // never inherits this one's rules.
    Settings() = TSettings{};
    PublishSettings();
    PublishCookieRules(TLineList());
    CookieLog().Clear();
    InTempDir::TearDown();
  }
  // The settings are set first and published, then the rules; the filters read both only after
  // publication.
  static void Use(std::vector<std::string> rules, bool blockrest = true, bool use_cc = true, bool log = true) {
    Settings().blockrest = blockrest;
    Settings().use_cc = use_cc;
    Settings().log_cookies = log;
    PublishSettings();
    PublishCookieRules(TLineList(std::move(rules)));
  }
};

// From the table: flag 0 grants read and set, 1 only read, 2 only set. Any other flag, or none,
// grants nothing. Two lines for one host add up, so 1 and 2 give both. The host must match
// exactly, letter case included, with no sub-hosts. With use_cc off the rules are ignored and
// blockrest alone decides. With blockrest off, everything passes.
TEST_F(CookieFilterTest, RulesOnlyEverGrant) {
  CookieRules rules = ParseCookieRules(TLineList({"read.example\t1", "set.example\t2", "full.example\t0",
                                                  "odd.example\t3", "bare.example", "both.example\t1",
                                                  "both.example\t2", "Case.example\t0"}));
  struct Case {
    std::string host;
    bool use_cc, blockrest;
    bool read, set;
  } cases[] = {
      {"read.example", true, true, true, false},
      {"read.example", true, false, true, true},  // without blockrest everything may pass
      {"set.example", true, true, false, true},
      {"full.example", true, true, true, true},
      {"odd.example", true, true, false, false},
      {"bare.example", true, true, false, false},
      {"both.example", true, true, true, true},
      {"www.read.example", true, true, false, false},  // a sub-host is another host
      {"case.example", true, true, false, false},      // exact text
      {"unknown.example", true, true, false, false},
      {"full.example", false, true, false, false},  // rules off: blockrest alone decides
      {"full.example", false, false, true, true},
  };
  for (const Case& c : cases) {
    TSettings s;
    s.use_cc = c.use_cc;
    s.blockrest = c.blockrest;
    std::string what = c.host + " use_cc=" + std::to_string(c.use_cc) + " blockrest=" + std::to_string(c.blockrest);
    EXPECT_EQ(MayReadCookie(c.host, rules, s), c.read) << what;
    EXPECT_EQ(MaySetCookie(c.host, rules, s), c.set) << what;
  }
}

// Under the default read-only rule the request passes whole. The Set-Cookie line goes with its
// CRLF until blockrest is turned off.
TEST_F(CookieFilterTest, AReadRuleKeepsTheCookieLineAndDropsSetCookieUnlessBlockrestIsOff) {
  const std::string request = "GET http://site.example/ HTTP/1.1\r\nHost: site.example\r\nCookie: a=1\r\n\r\n";
  const std::string response = "HTTP/1.1 200 OK\r\nSet-Cookie: b=2; Path=/\r\nContent-Length: 2\r\n\r\nok";
  EXPECT_EQ(FilterRequestCookies(request, "site.example"), request);
  EXPECT_EQ(FilterResponseCookies(response, "site.example"), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  Use({"site.example\t1"}, /*blockrest=*/false);
  EXPECT_EQ(FilterResponseCookies(response, "site.example"), response);
}

// An empty filtered text means the head must come out unchanged, that is, nothing in it counted as
// a cookie field. The cases pin where a field may start: after the start line, after a CRLF or
// bare LF, and never in the body.
TEST_F(CookieFilterTest, CookieHeaderLinesAreFoundInTheHeadOnly) {
  struct Case {
    std::string name;
    std::string head;
    std::string filtered;
    bool response;
  } cases[] = {
      {"a sub-host is not covered by its domain's rule",
       "GET / HTTP/1.1\r\nHost: www.site.example\r\nCookie: a=1\r\nAccept: */*\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: www.site.example\r\nAccept: */*\r\n\r\n", false},
      {"the name in any letter case", "GET / HTTP/1.1\r\ncookie: a=1\r\n\r\n", "GET / HTTP/1.1\r\n\r\n", false},
      {"a bare LF line end goes with its line", "GET / HTTP/1.1\nCookie: a=1\nAccept: */*\n\n",
       "GET / HTTP/1.1\nAccept: */*\n\n", false},
      {"the last bytes of an unfinished head", "GET / HTTP/1.1\r\nCookie: a=1", "GET / HTTP/1.1\r\n", false},
      {"a name inside another header's name is not the header",
       "GET / HTTP/1.1\r\nX-Cookie: a=1\r\nCookie: b=2\r\n\r\n", "GET / HTTP/1.1\r\nX-Cookie: a=1\r\n\r\n", false},
      {"body bytes after the head are not a header",
       "HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\nSet-Cookie: x=1\r\n", "", true},
      // Taken out, the start line left the blank line first, and a second filter (the
      // next hop's) took the body's line as well.
      {"the start line is not a header", "Cookie: a\n\r\nCookie: in the body\r\n", "", false},
      {"nor is a status line", "Set-Cookie: 200 OK\r\n\r\n", "", true},
      // A lone CR ends no line, as for the head's end. Taken for one, the cut joined it to
      // the next LF: the blank line was gone and the body's line became a field.
      {"a lone CR ends no start line", "1.0\rcookie: a=b;\r\n\nCookie: 2;\n", "", false},
      {"nor a field", "GET / HTTP/1.1\r\nX-A: 1\rCookie: a=1\r\n\r\nCookie: body\r\n", "", false},
  };
  for (const Case& c : cases) {
    std::string host = c.name.find("sub-host") != std::string::npos ? "www.site.example" : "other.example";
    std::string out = c.response ? FilterResponseCookies(c.head, host) : FilterRequestCookies(c.head, host);
    // An empty expectation stands for the input itself.
    EXPECT_EQ(out, c.filtered.empty() ? c.head : c.filtered) << c.name;
  }
}

// A folded continuation (the line starting with a tab) belongs to its Set-Cookie. It is removed
// with it and logged joined, as " b=2;\tPath=/". The line starting with a space continues
// X-Folded, so its "Set-Cookie" is no field and stays. Logged content keeps the space after the
// colon, and the body's lines are neither removed nor logged.
TEST_F(CookieFilterTest, EveryCookieLineOfTheHeadIsDecidedAndLogged) {
  const std::string body = "Set-Cookie: body=1\r\nCookie: body=2\r\n";
  const std::string response =
      "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nContent-Length: 36\r\nset-cookie: b=2;\r\n\tPath=/\r\n"
      "X-Folded: x\r\n Set-Cookie: no\r\nSET-COOKIE: c=3\r\n\r\n" + body;
  const std::string request = "GET / HTTP/1.1\r\nCookie: a=1\r\nHost: site.example\r\ncookie: b=2\r\n\r\n" + body;
  struct Case {
    const char* name;
    std::string head;
    bool response, allowed;
    std::string filtered;
    std::vector<std::string> logged;
  } cases[] = {
      {"a response, denied", response, true, false,
       "HTTP/1.1 200 OK\r\nContent-Length: 36\r\nX-Folded: x\r\n Set-Cookie: no\r\n\r\n" + body,
       {" a=1", " b=2;\tPath=/", " c=3"}},
      {"a response, allowed", response, true, true, response, {" a=1", " b=2;\tPath=/", " c=3"}},
      {"a request, denied", request, false, false, "GET / HTTP/1.1\r\nHost: site.example\r\n\r\n" + body,
       {" a=1", " b=2"}},
      {"a request, allowed", request, false, true, request, {" a=1", " b=2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With no rule and blockrest on, everything is denied; flag 0 for the host allows both
    // directions.
    Use(c.allowed ? std::vector<std::string>{"site.example\t0"} : std::vector<std::string>{});
    CookieLog().Clear();
    std::string out = c.response ? FilterResponseCookies(c.head, "site.example") : FilterRequestCookies(c.head, "site.example");
    EXPECT_EQ(out, c.filtered);
    std::vector<std::string> logged;
    for (const CookieLogRow& row : CookieLog().Rows()) {
      logged.push_back(row.Content);
      EXPECT_EQ(row.Status, c.allowed ? "Allowed" : "Denied");
      EXPECT_EQ(row.Action, c.response ? "Set Cookie" : "Read Cookie");
    }
    EXPECT_EQ(logged, c.logged);
  }
}

// Only the two heads with a cookie field give rows. The Set-Cookie is denied because the default
// rule grants reading only. "c=3" has no leading space since none followed the colon.
TEST_F(CookieFilterTest, DecisionsAreLoggedOnlyWhenAHeaderWasFoundAndLoggingIsOn) {
  FilterRequestCookies("GET / HTTP/1.1\r\nCookie: a=1; b=2\r\n\r\n", "site.example");
  FilterResponseCookies("HTTP/1.1 200 OK\r\nset-cookie:c=3\r\n\r\n", "site.example");
  FilterRequestCookies("GET / HTTP/1.1\r\nHost: site.example\r\n\r\n", "site.example");  // no cookie: no decision
  ASSERT_EQ(CookieLog().Rows().size(), 2u);
  const CookieLogRow& read = CookieLog().Rows()[0];
  EXPECT_EQ(read.Site, "site.example");
  EXPECT_EQ(read.Action, "Read Cookie");
  EXPECT_EQ(read.Status, "Allowed");
  EXPECT_EQ(read.Content, " a=1; b=2");
  // Time must always be 8 characters.
  EXPECT_EQ(read.Time.size(), 8u);
  EXPECT_EQ(CookieLog().Rows()[1],
            (CookieLogRow{"site.example", "Set Cookie", "Denied", CookieLog().Rows()[1].Time, "c=3"}));

  // With logging off the filter still removes the line (no rule, blockrest on), but neither it nor
  // a direct LogCookie adds a row.
  Use({}, true, true, /*log=*/false);
  EXPECT_EQ(FilterRequestCookies("GET / HTTP/1.1\r\nCookie: a=1\r\n\r\n", "site.example"), "GET / HTTP/1.1\r\n\r\n");
  LogCookie("Read Cookie", "site.example", " a=1", false);
  EXPECT_EQ(CookieLog().Rows().size(), 2u);
}

// A filter run on another thread must not touch the log itself. Its row arrives only when the app
// thread's reactor runs, so the log is still empty right after join.
TEST_F(CookieFilterTest, SessionThreadsHandTheirLogRowsToTheAppThread) {
  Reactor& app = Reactor::ForThisThread();
  SetAppReactor(&app);
  std::thread session([] { FilterRequestCookies("GET / HTTP/1.1\r\nCookie: a=1\r\n\r\n", "site.example"); });
  session.join();
  EXPECT_EQ(CookieLog().Rows().size(), 0u);  // not touched from the session's thread
  // Up to 100 RunOnce turns give the posted row time to arrive.
  for (int i = 0; i < 100 && CookieLog().Rows().empty(); ++i) app.RunOnce(10);
  // Cleared so later tests do not post to this thread's reactor.
  SetAppReactor(nullptr);
  ASSERT_EQ(CookieLog().Rows().size(), 1u);
  EXPECT_EQ(CookieLog().Rows()[0].Status, "Allowed");
}

// With kMaxRows + 3 adds, the three oldest rows ("0", "1", "2") are dropped, so "3" is first.
// AddedCount still counts every add, not only the kept rows.
TEST_F(CookieFilterTest, TheLogKeepsTheNewestRows) {
  TCookieLog log;
  for (size_t i = 0; i < TCookieLog::kMaxRows + 3; ++i) log.Add(CookieLogRow{std::to_string(i), "", "", "", ""});
  EXPECT_EQ(log.Rows().size(), TCookieLog::kMaxRows);
  EXPECT_EQ(log.Rows().front().Site, "3");
  EXPECT_EQ(log.AddedCount(), TCookieLog::kMaxRows + 3);
}

}  // namespace
}  // namespace mk
