// Which proxies the same body for different URLs gives away: a block page is one proxy's
// bytes for every URL; a site's own bytes at two URLs come through other proxies as well.
#include "engine/same_body_watch.h"

#include <gtest/gtest.h>

#include <vector>

namespace mk {
namespace {

// A page long enough to be judged, told apart by `text`.
TBodyPrint Page(const std::string& text) {
  return TBodyPrint::Of("<html><body><h1>" + text + "</h1>" + std::string(80, '.') + "</body></html>");
}

struct TAnswerCase {
  const char* proxy;
  const char* url;
  const char* body;
  bool suspected;  // what Note says of this answer
};

TEST(SameBodyWatch, OneProxysBodyForTwoUrlsIsABlockPageUnlessOtherProxiesBringItToo) {
  const struct {
    const char* name;
    std::vector<TAnswerCase> answers;
  } cases[] = {
      {"a block page for every URL",
       {{"p:1", "GET /a", "ACCESS DENIED", false}, {"p:1", "GET /b", "ACCESS DENIED", true}}},
      {"different bodies", {{"p:1", "GET /a", "page a", false}, {"p:1", "GET /b", "page b", false}}},
      {"the same URL twice", {{"p:1", "GET /a", "page a", false}, {"p:1", "GET /a", "page a", false}}},
      {"two proxies, the same URL", {{"p:1", "GET /a", "page a", false}, {"q:1", "GET /a", "page a", false}}},
      {"another proxy brought it for the new URL",
       {{"q:1", "GET /b", "same", false}, {"p:1", "GET /a", "same", false}, {"p:1", "GET /b", "same", false}}},
      {"another proxy brought it for the earlier URL",
       {{"p:1", "GET /a", "same", false}, {"q:1", "GET /a", "same", false}, {"p:1", "GET /b", "same", false}}},
      {"a liar's page is no witness for another",
       {{"p:1", "GET /a", "DENIED", false},
        {"p:1", "GET /b", "DENIED", true},
        {"q:1", "GET /b", "DENIED", false},
        {"q:1", "GET /c", "DENIED", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TSameBodyWatch watch;
    int64_t now = 1000;
    for (const TAnswerCase& a : c.answers) {
      EXPECT_EQ(watch.Note(a.proxy, a.url, Page(a.body), now), a.suspected) << a.proxy << " " << a.url;
      now += 10;
    }
  }
}

TEST(SameBodyWatch, ShortBodiesAreNeverJudged) {
  // "ok", "{}", a one-pixel image: one site's answer at many URLs.
  TSameBodyWatch watch;
  const TBodyPrint ok = TBodyPrint::Of(std::string(TSameBodyWatch::kMinJudgedBytes - 1, 'k'));
  EXPECT_FALSE(watch.Note("p:1", "GET /a", ok, 0));
  EXPECT_FALSE(watch.Note("p:1", "GET /b", ok, 1));
  const TBodyPrint longer = TBodyPrint::Of(std::string(TSameBodyWatch::kMinJudgedBytes, 'k'));
  EXPECT_FALSE(watch.Note("p:1", "GET /a", longer, 2));
  EXPECT_TRUE(watch.Note("p:1", "GET /b", longer, 3));
}

TEST(SameBodyWatch, AnotherProxysSameBodyClearsTheSuspicionAndWitnessesForTheSite) {
  TSameBodyWatch watch;
  const TBodyPrint shell = Page("the same page at every path");
  watch.Note("p:1", "GET /a", shell, 0);
  ASSERT_TRUE(watch.Note("p:1", "GET /b", shell, 1));
  watch.Confirmed("p:1", "GET /b", shell);
  EXPECT_FALSE(watch.Suspected("p:1", 2));
  // Known as the site's now: at any URL, through any proxy.
  EXPECT_FALSE(watch.Note("p:1", "GET /c", shell, 3));
  watch.Note("q:1", "GET /d", shell, 4);
  EXPECT_FALSE(watch.Note("q:1", "GET /e", shell, 5));
  // Another body is judged as ever.
  watch.Note("q:1", "GET /f", Page("blocked"), 6);
  EXPECT_TRUE(watch.Note("q:1", "GET /g", Page("blocked"), 7));
}

TEST(SameBodyWatch, AProxyThatGaveItselfAwayStaysSuspectedForAWhile) {
  TSameBodyWatch watch;
  const TBodyPrint page = Page("blocked");
  EXPECT_FALSE(watch.Suspected("p:1", 0));
  watch.Note("p:1", "GET /a", page, 0);
  EXPECT_FALSE(watch.Suspected("p:1", 0));
  ASSERT_TRUE(watch.Note("p:1", "GET /b", page, 100));
  EXPECT_TRUE(watch.Suspected("p:1", 100 + TSameBodyWatch::kSuspectedMs - 1));
  EXPECT_FALSE(watch.Suspected("p:1", 100 + TSameBodyWatch::kSuspectedMs));
  EXPECT_FALSE(watch.Suspected("q:1", 100));
}

TEST(SameBodyWatch, ItsTablesStayBounded) {
  TSameBodyWatch watch;
  const TBodyPrint body = Page("b");
  watch.Note("w:1", "GET /0", body, 0);
  // More URLs than kept: the oldest are forgotten, so the earliest answer no longer
  // witnesses for another proxy.
  for (size_t i = 1; i <= TSameBodyWatch::kMaxUrls; ++i)
    watch.Note("w" + std::to_string(i % 7) + ":1", "GET /" + std::to_string(i), Page(std::to_string(i)),
               static_cast<int64_t>(i));
  watch.Note("q:1", "GET /0", body, 1);
  EXPECT_TRUE(watch.Note("q:1", "GET /new", body, 2)) << "the witness for /0 was forgotten";
  // More proxies than kept: the one used longest ago makes room, suspicion and all.
  for (size_t i = 0; i < TSameBodyWatch::kMaxProxies; ++i)
    watch.Note("p" + std::to_string(i) + ":1", "GET /x", body, static_cast<int64_t>(10 + i));
  EXPECT_FALSE(watch.Suspected("q:1", 20));
}

}  // namespace
}  // namespace mk
