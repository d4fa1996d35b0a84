// A hop closed for idleness (what the app's timer does): a silent proxy is replaced by
// another, and one that never accepts is given up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session_front_fixture.h"

namespace mk {
namespace {

TEST_F(SessionFrontTest, ASilentProxyClosedForIdlenessIsReplacedByAnother) {
  int port2 = 0, port3 = 0;
  std::vector<int> proxies = {AddProxy("127.0.0.2", port2), AddProxy("127.0.0.3", port3)};
  SurfMode(smMurkel);
  int browser = Browser();
  SendAll(browser, Get("/slow"));
  int silent = -1;
  int which = AcceptAny(proxies, silent);
  ASSERT_GE(which, 0);
  ReadHead(silent);
  // What the app's timer does once the hop has been silent too long.
  TNew* session = OnlySession();
  ASSERT_NE(session, nullptr);
  session->PostToSession([session] { session->IdleClose(); });
  int other = Accept(proxies[1 - static_cast<size_t>(which)]);
  ReadHead(other);
  SendAll(other, "HTTP/1.0 200 OK\r\n\r\nawake");
  CloseFd(other);
  bool reset = false;
  std::string got = ReadToEnd(browser, &reset);
  EXPECT_FALSE(reset);
  EXPECT_EQ(BodyOf(got), "awake");
  std::string rest;
  EXPECT_TRUE(Pump([&] { return !ReadAvailable(silent, rest); })) << "the silent hop stays open";
}

TEST_F(SessionFrontTest, AProxyThatNeverAcceptsIsGivenUpAtTheIdleLimit) {
  // A listener whose accept queue is full: connects to it stay pending.
  int stalled_port = 0;
  std::vector<int> queued;
  int stalled = ListenWithFullQueue("127.0.0.3", stalled_port, queued);
  proxies_.AddEntry("127.0.0.3", std::to_string(stalled_port), "", "Yes", "YES", "00:00:01");
  SurfMode(smMurkel);
  prompt_->reply = PromptAnswer::Yes;  // no other proxy: straight, if the user agrees
  int browser = Browser();
  SendAll(browser, Get("/stalled"));
  ASSERT_TRUE(Pump([&] { return Logged("P2 Connecting START NOW.."); }));
  TNew* session = OnlySession();
  ASSERT_NE(session, nullptr);
  session->PostToSession([session] { session->IdleClose(); });
  int server = Accept(origin_);
  ReadHead(server);
  SendAll(server, "HTTP/1.0 200 OK\r\n\r\nin the end");
  CloseFd(server);
  EXPECT_EQ(BodyOf(ReadToEnd(browser)), "in the end");
  for (int fd : queued) close(fd);
  close(stalled);
}

}  // namespace
}  // namespace mk
