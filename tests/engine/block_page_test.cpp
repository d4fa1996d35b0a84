// Public proxies that refuse instead of passing the destination's answer on: a refusal
// status from a public proxy gets one second opinion from another proxy while the browser
// has seen nothing; a destination that really says so costs one extra hop, and a request
// with nowhere else to go gets the refusal as it came, never a question.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/tunnel_refusals.h"
#include "session_front_fixture.h"

namespace mk {
namespace {

std::string Answer(const std::string& status, const std::string& body, bool with_length = true) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: text/html\r\n" +
         (with_length ? "Content-Length: " + std::to_string(body.size()) + "\r\n" : std::string()) + "\r\n" + body;
}

std::string StatusLine(const std::string& response) { return response.substr(0, response.find("\r\n")); }

class BlockPageTest : public SessionFrontTest {
 protected:
  // `count` working proxies on 127.0.0.2 and up; Murkel Mode.
  void AddProxies(int count) {
    static const char* const kAddresses[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
    for (int i = 0; i < count; ++i) {
      int port = 0;
      listeners_.push_back(AddProxy(kAddresses[i], port));
      hops_.push_back(std::string(kAddresses[i]) + ":" + std::to_string(port));
    }
    SurfMode(smMurkel);
  }
  // The next proxy a connection arrives at, among those not used yet; its request is read.
  int NextHop(std::string& hop) {
    std::vector<int> open;
    std::vector<size_t> index;
    for (size_t i = 0; i < listeners_.size(); ++i)
      if (!used_[i]) {
        open.push_back(listeners_[i]);
        index.push_back(i);
      }
    int fd = -1;
    int which = AcceptAny(open, fd);
    if (which < 0) return -1;
    used_[index[static_cast<size_t>(which)]] = true;
    hop = hops_[index[static_cast<size_t>(which)]];
    ReadHead(fd);
    return fd;
  }
  // No proxy got a connection it was not meant to.
  void ExpectNoFurtherHop() {
    Settle();
    for (size_t i = 0; i < listeners_.size(); ++i)
      if (!used_[i]) {
        EXPECT_EQ(AcceptPending(listeners_[i]), -1) << "a hop to " << hops_[i];
      }
  }
  std::string LastFailureOf(const std::string& hop) {
    for (const TProxyHealthRow& row : context_->routes->ProxyHealth())
      if (row.host + ":" + row.port == hop) return row.last_failure;
    return "(no row)";
  }
  int64_t PenalisedFor(const std::string& hop) {
    for (const TProxyHealthRow& row : context_->routes->ProxyHealth())
      if (row.host + ":" + row.port == hop) return row.penalised_for_ms;
    return 0;
  }
  void Reset() {
    for (bool& used : used_) used = false;
    ResetRoutes();
    SurfMode(smMurkel);
  }

  std::vector<int> listeners_;
  std::vector<std::string> hops_;
  bool used_[3] = {false, false, false};
};

TEST_F(BlockPageTest, AProxysRefusalGetsASecondOpinionAndTheBrowserOnlySeesTheOtherProxysAnswer) {
  AddProxies(2);
  struct Case {
    const char* status;
    bool ends_at_close;  // no length: the proxy's close ends its page
  } cases[] = {
      {"403 Forbidden", false},
      {"502 Bad Gateway", false},
      {"407 Proxy Authentication Required", false},
      {"503 Service Unavailable", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Reset();
    int browser = Browser();
    SendAll(browser, Get("/page"));
    std::string refusing, other;
    int first = NextHop(refusing);
    SendAll(first, Answer(c.status, "<h1>refused by the proxy</h1>", !c.ends_at_close));
    if (c.ends_at_close) CloseFd(first);  // else it keeps the connection open
    int second = NextHop(other);
    SendAll(second, Answer("200 OK", "the destination's page"));
    CloseFd(second);
    const std::string got = ReadToEnd(browser);
    EXPECT_EQ(StatusLine(got), "HTTP/1.1 200 OK");
    EXPECT_EQ(BodyOf(got), "the destination's page");
    EXPECT_EQ(Count(got, "HTTP/1."), 1) << got;
    EXPECT_EQ(LastFailureOf(refusing), HopFailureText(THopFailure::kBlockPage));
    EXPECT_EQ(LastFailureOf(other), "");
    EXPECT_TRUE(Logged("P2 proxy " + refusing + " answered " + std::string(c.status).substr(0, 3) +
                       ": asking another proxy"));
    CloseFd(browser);
    if (!c.ends_at_close) CloseFd(first);
  }
}

TEST_F(BlockPageTest, AProxyAnsweringTwoUrlsWithOneBodyIsTakenForABlockPageAndTheOtherProxyAnswers) {
  AddProxies(2);
  const std::string denied = "<html><body><h1>ACCESS DENIED</h1><p>This site is not available here.</p></body></html>";
  // The first proxy to get a request is the liar: a "200" with its own page, whatever is
  // asked. Requests go on until it gets a second URL (the tie-breaker sends the next
  // request elsewhere now and then).
  std::string liar;
  bool caught = false;
  for (int i = 0; i < 20 && !caught; ++i) {
    SCOPED_TRACE(i);
    for (bool& used : used_) used = false;
    const std::string path = "/page" + std::to_string(i);
    int browser = Browser();
    SendAll(browser, Get(path));
    std::string hop;
    int fd = NextHop(hop);
    ASSERT_GE(fd, 0);
    if (liar.empty()) liar = hop;
    std::string expected = "the destination's " + path;
    if (hop == liar) {
      SendAll(fd, Answer("200 OK", denied));
      if (i > 0) {
        // Its second URL with the same body: held back, and the other proxy is asked.
        std::string other;
        int second = NextHop(other);
        ASSERT_GE(second, 0) << "no second opinion";
        EXPECT_NE(other, liar);
        SendAll(second, Answer("200 OK", expected));
        CloseFd(second);
        caught = true;
      } else {
        expected = denied;  // its first word cannot be told from a site's page
      }
    } else {
      SendAll(fd, Answer("200 OK", expected));
    }
    CloseFd(fd);
    const std::string got = ReadToEnd(browser);
    EXPECT_EQ(BodyOf(got), expected);
    EXPECT_EQ(Count(got, "HTTP/1."), 1) << got;
    CloseFd(browser);
  }
  ASSERT_TRUE(caught) << "the liar never got a second request";
  EXPECT_TRUE(Logged("P2 proxy " + liar + " answered 200 with another URL's body: asking another proxy"));
  EXPECT_EQ(LastFailureOf(liar), HopFailureText(THopFailure::kBlockPage));
  EXPECT_GT(PenalisedFor(liar), 0);
}

TEST_F(BlockPageTest, OneSitesSamePageAtManyUrlsCostsOneHopOnceAndNoProxyItsPlace) {
  AddProxies(2);
  // A site that serves its one page shell at every path, longer than a block page.
  const std::string shell = "<html><head><script src=/app.js></script></head><body><div id=app></div></body></html>";
  std::map<std::string, int> urls_of;
  bool confirmed = false;
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    for (bool& used : used_) used = false;
    int browser = Browser();
    SendAll(browser, Get("/route" + std::to_string(i)));
    std::string hop;
    int fd = NextHop(hop);
    ASSERT_GE(fd, 0);
    SendAll(fd, Answer("200 OK", shell));
    CloseFd(fd);
    if (++urls_of[hop] == 2 && !confirmed) {
      // Its second URL with the same body: the other proxy's word is asked, and it is the
      // same page: the site's. Never again for this page.
      std::string other;
      int second = NextHop(other);
      ASSERT_GE(second, 0) << "no second opinion";
      SendAll(second, Answer("200 OK", shell));
      CloseFd(second);
      confirmed = true;
    }
    EXPECT_EQ(BodyOf(ReadToEnd(browser)), shell);
    CloseFd(browser);
  }
  ExpectNoFurtherHop();
  EXPECT_TRUE(Logged("another proxy the same body: the site's own"));
  for (const std::string& hop : hops_) {
    EXPECT_EQ(LastFailureOf(hop), "") << hop;
    EXPECT_EQ(PenalisedFor(hop), 0) << hop;
  }
}

TEST_F(BlockPageTest, WhenTheSecondProxyRefusesTooItsAnswerIsPassedOnAndNoThirdIsAsked) {
  AddProxies(3);
  struct Case {
    const char* first;
    const char* second;
    // The second proxy says what the first said (gateway errors all say the destination
    // could not be had): the destination's word, which costs the first proxy nothing.
    bool first_blamed;
  } cases[] = {
      {"503 Service Unavailable", "503 Service Unavailable", false},
      {"500 Internal Server Error", "502 Bad Gateway", false},
      {"403 Forbidden", "403 Forbidden", false},
      {"403 Forbidden", "502 Bad Gateway", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " then " + c.second);
    Reset();
    int browser = Browser();
    SendAll(browser, Get("/down"));
    std::string first_hop, second_hop;
    int first = NextHop(first_hop);
    SendAll(first, Answer(c.first, "first word"));
    int second = NextHop(second_hop);
    SendAll(second, Answer(c.second, "second word"));
    CloseFd(second);
    const std::string got = ReadToEnd(browser);
    EXPECT_EQ(StatusLine(got), std::string("HTTP/1.1 ") + c.second);
    EXPECT_EQ(BodyOf(got), "second word");
    ExpectNoFurtherHop();
    EXPECT_EQ(LastFailureOf(first_hop), c.first_blamed ? HopFailureText(THopFailure::kBlockPage) : "");
    EXPECT_EQ(PenalisedFor(first_hop) > 0, c.first_blamed);
    EXPECT_EQ(LastFailureOf(second_hop), "");
    CloseFd(first);
    CloseFd(browser);
  }
}

TEST_F(BlockPageTest, NamesThatDoNotExistCostNoProxyItsPlaceAndTheNextTunnelGoesThroughOne) {
  // A browser asks twice for a name that does not exist (as its own background requests
  // do), and each of the two proxies answers with its gateway error. That is the
  // destination's fault: neither proxy is penalised or taken for one that refuses tunnels,
  // and the next tunnel to a site that works goes through a proxy, with no question.
  AddProxies(2);
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"plain requests", "GET http://no.such.name/ HTTP/1.1\r\nHost: no.such.name\r\nConnection: close\r\n\r\n"},
      {"tunnels", "CONNECT no.such.name:443 HTTP/1.1\r\nHost: no.such.name:443\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    TunnelRefusals().ClearAll();
    for (int i = 0; i < 2; ++i) {
      for (bool& used : used_) used = false;
      int browser = Browser();
      SendAll(browser, c.request);
      for (int asked = 0; asked < 2; ++asked) {
        std::string hop;
        int proxy = NextHop(hop);
        if (proxy < 0) break;
        SendAll(proxy, Answer("500 Internal Server Error", "no such host"));
        CloseFd(proxy);
      }
      EXPECT_EQ(StatusLine(ReadToEnd(browser)), "HTTP/1.1 500 Internal Server Error");
      CloseFd(browser);
    }
    for (const std::string& hop : hops_) {
      EXPECT_EQ(PenalisedFor(hop), 0) << hop;
      EXPECT_FALSE(TunnelRefusals().Refuses(hop.substr(0, hop.find(':')), hop.substr(hop.find(':') + 1))) << hop;
    }
    for (bool& used : used_) used = false;
    int browser = Browser();
    SendAll(browser, "CONNECT " + Origin() + " HTTP/1.1\r\nHost: " + Origin() + "\r\n\r\n");
    std::string hop;
    int proxy = NextHop(hop);
    if (proxy >= 0) {
      SendAll(proxy, "HTTP/1.1 200 Connection established\r\n\r\n");
      EXPECT_EQ(StatusLine(ReadHead(browser)), "HTTP/1.1 200 Connection established");
      SendAll(browser, "hello");
      ReadUntil(proxy, [](const std::string& s) { return s == "hello"; });
      CloseFd(proxy);
    }
    CloseFd(browser);
  }
  EXPECT_EQ(prompt_->questions, 0);
  TunnelRefusals().ClearAll();
}

TEST_F(BlockPageTest, ATunnelRefusedWithAGatewayErrorIsJudgedByAnotherProxysWord) {
  AddProxies(2);
  struct Case {
    const char* name;
    bool other_usable;       // else it is known to refuse tunnels when the first answers
    const char* other_says;  // null: not asked
    const char* browser_gets;
    bool first_refuses_tunnels;
  } cases[] = {
      {"the other proxy opens it", true, "200 Connection established", "200 Connection established", true},
      {"the other proxy says the same", true, "504 Gateway Timeout", "504 Gateway Timeout", false},
      {"no other proxy can", false, nullptr, "502 Bad Gateway", false},
  };
  const std::string connect = "CONNECT " + Origin() + " HTTP/1.1\r\nHost: " + Origin() + "\r\n\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    TunnelRefusals().ClearAll();
    int browser = Browser();
    SendAll(browser, connect);
    std::string first_hop, other_hop;
    int first = NextHop(first_hop);
    ASSERT_GE(first, 0);
    other_hop = hops_[hops_[0] == first_hop ? 1 : 0];
    const std::string other_host = other_hop.substr(0, other_hop.find(':'));
    const std::string other_port = other_hop.substr(other_hop.find(':') + 1);
    if (!c.other_usable) TunnelRefusals().Add(other_host, other_port);
    SendAll(first, Answer("502 Bad Gateway", "cannot reach it"));
    if (c.other_says) {
      std::string hop;
      int other = NextHop(hop);
      ASSERT_GE(other, 0);
      SendAll(other, "HTTP/1.1 " + std::string(c.other_says) + "\r\n\r\n");
      EXPECT_EQ(StatusLine(ReadHead(browser)), std::string("HTTP/1.1 ") + c.browser_gets);
      CloseFd(other);
    } else {
      EXPECT_EQ(StatusLine(ReadToEnd(browser)), std::string("HTTP/1.1 ") + c.browser_gets);
    }
    ExpectNoFurtherHop();
    const std::string first_host = first_hop.substr(0, first_hop.find(':'));
    const std::string first_port = first_hop.substr(first_hop.find(':') + 1);
    // It refused a tunnel to this port, which says nothing of tunnels to other ports.
    const std::string tunnel_port = Origin().substr(Origin().rfind(':') + 1);
    EXPECT_EQ(TunnelRefusals().Refuses(first_host, first_port, tunnel_port), c.first_refuses_tunnels);
    EXPECT_FALSE(TunnelRefusals().Refuses(first_host, first_port, "443"));
    EXPECT_EQ(PenalisedFor(first_hop), 0);
    EXPECT_EQ(prompt_->questions, 0);
    CloseFd(first);
    CloseFd(browser);
  }
  TunnelRefusals().ClearAll();
}

TEST_F(BlockPageTest, OrdinaryContentAndRequestsThatMayNotGoTwiceArePassedOnAtOnce) {
  AddProxies(2);
  const std::string post =
      "POST http://" + Origin() + "/form HTTP/1.1\r\nHost: " + Origin() + "\r\nConnection: close\r\nContent-Length: 4\r\n\r\nonce";
  struct Case {
    const char* name;
    std::string request;
    std::string status;
  } cases[] = {
      {"404 is the destination's", Get("/gone"), "404 Not Found"},
      {"410 is the destination's", Get("/gone"), "410 Gone"},
      {"a POST may not go twice", post, "403 Forbidden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    int browser = Browser();
    SendAll(browser, c.request);
    std::string hop;
    int proxy = NextHop(hop);
    SendAll(proxy, Answer(c.status, "as it is"));
    CloseFd(proxy);
    const std::string got = ReadToEnd(browser);
    EXPECT_EQ(StatusLine(got), "HTTP/1.1 " + c.status);
    EXPECT_EQ(BodyOf(got), "as it is");
    ExpectNoFurtherHop();
    EXPECT_FALSE(Logged("asking another proxy"));
    CloseFd(browser);
  }
}

TEST_F(BlockPageTest, WithNoOtherProxyTheRefusalIsDeliveredWithoutAQuestion) {
  // Either the refusing proxy is the only one, or the other one is dead (then the second
  // opinion finds nobody at home, and nothing is left for the request): no route but a
  // public proxy is ever considered for a second opinion.
  prompt_->reply = PromptAnswer::Yes;  // a question would take the request straight
  AddProxies(1);
  struct Case {
    const char* name;
    bool dead_other;
  } cases[] = {{"the only proxy", false}, {"the other proxy is dead", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.dead_other) AddDeadProxy("127.0.0.3");
    // With the dead proxy: until the refusal came first and the dead one was asked second.
    for (int attempt = 0; attempt < 20; ++attempt) {
      Reset();
      int browser = Browser();
      SendAll(browser, Get("/page"));
      std::string hop;
      int proxy = NextHop(hop);
      SendAll(proxy, Answer("403 Forbidden", "refused by the proxy"));
      CloseFd(proxy);
      const std::string got = ReadToEnd(browser);
      EXPECT_EQ(StatusLine(got), "HTTP/1.1 403 Forbidden");
      EXPECT_EQ(BodyOf(got), "refused by the proxy");
      EXPECT_EQ(prompt_->questions, 0);
      EXPECT_EQ(context_->routes->SurfMode(), smMurkel);
      Settle();
      EXPECT_EQ(AcceptPending(origin_), -1) << "the request went straight";
      CloseFd(browser);
      if (!c.dead_other || Logged("asking another proxy")) break;
    }
    EXPECT_EQ(Logged("asking another proxy"), c.dead_other);
  }
}

}  // namespace
}  // namespace mk
