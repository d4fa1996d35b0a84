// The way down to a less private route, seen from the browser: nothing leaves by it without
// a Yes, and a request that may not go gets a page that says why.
#include <string>
#include <vector>

#include "session_front_fixture.h"

namespace mk {
namespace {

class SurfModeQuestionTest : public SessionFrontTest {
 protected:
  // A complete page of our own that names why the request did not go.
  static void ExpectStoppedPage(const std::string& got, const char* why) {
    EXPECT_EQ(got.rfind("HTTP/1.0 503 Service Unavailable\r\n", 0), 0u) << got;
    EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
    const std::string body = BodyOf(got);
    EXPECT_NE(got.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << got;
    // A whole document, as a browser needs it to show the page rather than a fragment.
    EXPECT_EQ(body.rfind("<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML//EN\"><HTML><HEAD>", 0), 0u) << body;
    EXPECT_TRUE(body.ends_with("</BODY></HTML>\r\n")) << body;
    EXPECT_NE(body.find("<TITLE>Murkeler - Request Stopped</TITLE></HEAD><BODY><H1>"), std::string::npos) << body;
    EXPECT_NE(body.find(why), std::string::npos) << body;
  }
  std::string Connect() const { return "CONNECT " + Origin() + " HTTP/1.1\r\nHost: " + Origin() + "\r\n\r\n"; }
};

TEST_F(SurfModeQuestionTest, ANoIsFinalForEveryRequestAndTheStoredMode) {
  const struct {
    const char* name;
    int mode;
    bool stop_on_failure;
    const char* why;
  } cases[] = {
      {"Murkel Mode", smMurkel, false, "No usable public proxy"},
      {"Murkel Mode, stoponfailure", smMurkel, true, "No usable public proxy"},
      {"SUPER Murkel Mode", smSuperMurkel, false, "No usable relay node"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Set(&TSettings::stoponfailure, c.stop_on_failure);
    ResetRoutes();
    SurfMode(c.mode);
    prompt_->reply = PromptAnswer::No;
    prompt_->questions = 0;
    // The request after the No, and a tunnel, are asked about again and stopped again.
    for (const std::string& request : {Get("/1"), Get("/2"), Connect()}) {
      int browser = Browser();
      SendAll(browser, request);
      ExpectStoppedPage(ReadToEnd(browser), c.why);
      CloseFd(browser);
    }
    Settle();
    EXPECT_EQ(AcceptPending(origin_), -1) << "the destination saw nothing";
    EXPECT_EQ(prompt_->questions, 3);
    EXPECT_EQ(context_->routes->SurfMode(), c.mode);
    EXPECT_EQ(Settings().httpproxy_typ, c.mode) << "no lower mode is stored for the next start";
  }
}

TEST_F(SurfModeQuestionTest, RequestsArrivingWhileTheQuestionIsOpenWaitForItsAnswer) {
  auto holding = std::make_shared<HoldingPrompt>();
  SetPromptPort(holding);
  for (PromptAnswer answer : {PromptAnswer::No, PromptAnswer::Yes}) {
    const bool yes = answer == PromptAnswer::Yes;
    SCOPED_TRACE(yes ? "Yes" : "No");
    ResetRoutes();
    SurfMode(smMurkel);
    holding->texts.clear();
    holding->answers.clear();
    std::vector<int> browsers;
    for (int i = 0; i < 5; ++i) {
      browsers.push_back(Browser());
      SendAll(browsers.back(), Get("/page" + std::to_string(i)));
    }
    ASSERT_TRUE(Pump([&] { return !holding->texts.empty(); }));
    Settle(300);  // the others arrive at the same decision meanwhile
    ASSERT_EQ(holding->texts.size(), 1u) << "one question for all of them";
    // Named by its host and URL (ports are not part of the host).
    EXPECT_NE(holding->texts[0].find("Send the request for 127.0.0.1 (http://" + Origin() + "/page"),
              std::string::npos)
        << holding->texts[0];
    EXPECT_EQ(context_->routes->OpenQuestions(), 1);
    EXPECT_EQ(AcceptPending(origin_), -1) << "nothing went lower while the question was open";
    holding->answers[0](answer);
    int reached = 0;
    if (yes) {
      for (size_t i = 0; i < browsers.size(); ++i) {
        int server = Accept(origin_);
        ReadHead(server);
        SendAll(server, "HTTP/1.0 200 OK\r\n\r\nstraight");
        CloseFd(server);
        ++reached;
      }
    }
    for (int fd : browsers) {
      std::string got = ReadToEnd(fd);
      if (yes)
        EXPECT_EQ(BodyOf(got), "straight");
      else
        ExpectStoppedPage(got, "No usable public proxy");
      CloseFd(fd);
    }
    Settle();
    EXPECT_EQ(AcceptPending(origin_), -1);
    EXPECT_EQ(reached, yes ? 5 : 0);
    EXPECT_EQ(holding->texts.size(), 1u);
    EXPECT_EQ(context_->routes->SurfMode(), yes ? smDirectNet : smMurkel);
  }
}

TEST_F(SurfModeQuestionTest, ARetryKeepsThePrivacyItsRequestStartedWith) {
  // The user goes to Direct Net while the request's proxy is failing: the retry is still a
  // Murkel Mode request, and with no proxy left it needs a Yes of its own.
  int port = 0;
  int proxy = AddProxy("127.0.0.2", port);
  SurfMode(smMurkel);
  prompt_->reply = PromptAnswer::No;
  int browser = Browser();
  SendAll(browser, Get("/retried"));
  int hop = Accept(proxy);
  ReadHead(hop);
  SurfMode(smDirectNet);
  CloseFd(hop, /*reset=*/true);
  ExpectStoppedPage(ReadToEnd(browser), "No usable public proxy");
  Settle();
  EXPECT_EQ(AcceptPending(origin_), -1);
  EXPECT_EQ(prompt_->questions, 1);
  CloseFd(browser);
}

}  // namespace
}  // namespace mk
