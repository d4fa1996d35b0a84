// The client end of a chained link in SUPER Murkel Mode: the key line plain and the rest
// scrambled, a failed or key-refusing node penalised and replaced without the browser
// seeing its answer, a browser's reset, and large bodies both ways.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "engine/gateway_check.h"
#include "engine/node_link.h"
#include "session_front_fixture.h"

namespace mk {
namespace {

// A RecordingRelay sits in front of the node and the published row points at the relay, so every
// byte between the two instances is recorded on its way.
TEST_F(SessionFrontTest, SuperMurkelModeTunnelsThroughANodeWithTheKeyLinePlainAndTheRestScrambled) {
  const std::string key = "NODEKEYQ";
  int node_port = StartNode(key);
  relay_ = std::make_unique<RecordingRelay>(node_port);
  const std::string node_row = "127.0.0.1-" + std::to_string(relay_->Port()) + "-" + key + "-2.7-0-0";
  PublishedNodeList().Set(TLineList({node_row}));
  SurfMode(smSuperMurkel);

  const std::string answer = "HTTP/1.0 200 OK\r\nSet-Cookie: t=1\r\nContent-Length: 9\r\n\r\nfrom deep";
  int browser = Browser();
  SendAll(browser, Get("/deep", "Cookie: c=1\r\n"));
  int server = Accept(origin_);
  std::string arrived = ReadHead(server);
  EXPECT_EQ(arrived.rfind("GET /deep HTTP/1.1\r\n", 0), 0u) << arrived;
  EXPECT_EQ(arrived.find("Cookie:"), std::string::npos) << "the client end filters by its own rules";
  SendAll(server, answer);
  CloseFd(server);
  bool reset = false;
  std::string got = ReadToEnd(browser, &reset);
  EXPECT_FALSE(reset);
  EXPECT_EQ(got.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << got;
  // The Set-Cookie from the origin is dropped on the way back too, while the body arrives
  // unchanged.
  EXPECT_EQ(got.find("Set-Cookie:"), std::string::npos) << got;
  EXPECT_EQ(BodyOf(got), "from deep");
  // Pump waits until the relay reports Finished, so both recordings are complete before they are
  // read.
  ASSERT_TRUE(Pump([&] { return relay_->Finished(); }));

  // On the wire between the instances.
  const std::string& forward = relay_->Forward();
  // Forward starts with the key and a CR in plain text. substr skips those key.size() + 1 bytes,
  // for example 9 for the 8-byte "NODEKEYQ", which leaves only scrambled bytes.
  ASSERT_EQ(forward.rfind(key + "\r", 0), 0u) << forward.substr(0, 40);
  std::string rest = forward.substr(key.size() + 1);
  EXPECT_EQ(rest.find("GET"), std::string::npos) << "the request went unscrambled";
  // RunCRYPT with kLinkKey unscrambles what the client end sent. The link carries the
  // absolute-form request with Connection: close, and the bytes coming back equal the same call
  // applied to the plain answer.
  std::string request = RunCRYPT(rest, kLinkKey);
  EXPECT_EQ(request.rfind("GET http://" + Origin() + "/deep HTTP/1.1\r\nConnection: close\r\n", 0), 0u) << request;
  EXPECT_EQ(relay_->Backward(), RunCRYPT(answer, kLinkKey));

  // A clean end makes the node a good one.
  ASSERT_TRUE(Pump([&] { return context_->routes->GooDList().Count() == 1; }));
  std::string good = context_->routes->GooDList().Lines().front();
  // A GooDList line is tab-separated. It starts with host, port and key and ends with the text of
  // how the session closed.
  EXPECT_EQ(good.rfind("127.0.0.1\t" + std::to_string(relay_->Port()) + "\t" + key + "\t", 0), 0u) << good;
  EXPECT_TRUE(good.ends_with("\tP2_SessionClosed:No Error")) << good;
  EXPECT_EQ(context_->routes->BadList().Count(), 0);
}

TEST_F(SessionFrontTest, AFailedNodeIsPenalisedAndTheRequestGoesThroughAnotherWithAPlainKeyLine) {
  const std::string key = "LIVEKEY";
  int node_port = StartNode(key);
  const std::string live_row = "127.0.0.2-" + std::to_string(node_port) + "-" + key + "-2.7-0-0";
  struct Case {
    const char* name;
    bool accepts;  // else nobody listens at the failing node's port
    const char* penalty_message;
  } cases[] = {
      {"node refuses the connection", false, "P2_SessionConnected:Connection refused"},
      {"node dies after the request", true, "P2_SessionClosed:Connection reset by peer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int failing_port = 0;
    // A listener on 127.0.0.3. When it is closed at once, nobody listens at its port, so the
    // connect is refused.
    int failing = ListenOn("127.0.0.3", failing_port);
    if (!c.accepts) close(failing);
    const std::string failing_row = "127.0.0.3-" + std::to_string(failing_port) + "-GONEKEY-2.7-0-0";
    PublishedNodeList().Set(TLineList({failing_row, live_row}));
    ResetRoutes();
    SurfMode(smSuperMurkel);
    // It worked before: the good one is chosen first.
    context_->routes->MarkNodeGood("127.0.0.3", std::to_string(failing_port), "GONEKEY", "earlier");

    int browser = Browser();
    SendAll(browser, Get("/again"));
    if (c.accepts) {
      int fd = Accept(failing);
      // Reads until the bytes past the 8-byte key line "GONEKEY\r" unscramble to a whole head, so
      // the node has the full request before it dies.
      std::string got = ReadUntil(
          fd, [&](const std::string& s) { return s.size() > 8 && HasHeadEnd(RunCRYPT(s.substr(8), kLinkKey)); });
      EXPECT_EQ(got.rfind("GONEKEY\r", 0), 0u);
      // A reset rather than a clean close is what produces the "Connection reset by peer" penalty
      // text.
      CloseFd(fd, /*reset=*/true);
      close(failing);
    }
    // The same request still reaches the origin through the live node, and the browser never sees
    // the failure.
    int server = Accept(origin_);
    std::string request = ReadHead(server);
    EXPECT_EQ(request.rfind("GET /again HTTP/1.1\r\n", 0), 0u) << request;
    SendAll(server, "HTTP/1.0 200 OK\r\n\r\nsecond node");
    CloseFd(server);
    bool reset = false;
    std::string got = ReadToEnd(browser, &reset);
    EXPECT_FALSE(reset);
    EXPECT_EQ(got.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << got;
    EXPECT_EQ(BodyOf(got), "second node");
    CloseFd(browser);

    TLineList bad = context_->routes->BadList();
    ASSERT_EQ(bad.Count(), 1);
    EXPECT_EQ(bad[0].rfind("127.0.0.3\t" + std::to_string(failing_port) + "\tGONEKEY\t", 0), 0u) << bad[0];
    // The bad row ends with this case's penalty text followed by a last field of -1.
    EXPECT_TRUE(bad[0].ends_with(std::string("\t") + c.penalty_message + "\t-1")) << bad[0];
    EXPECT_TRUE(context_->routes->IsNodePenalised(failing_row));
  }
}

TEST_F(SessionFrontTest, ANodeThatDidNotTakeTheKeyIsPenalisedAndItsPlainAnswerNeverReachesTheBrowser) {
  // A node restarted with a new key while the node list still has the old one: it takes
  // the key line for a browser's and answers in plain, here with its gateway page.
  int stale_port = 0;
  int stale = ListenOn("127.0.0.2", stale_port);
  open_fds_.push_back(stale);
  const std::string stale_row = "127.0.0.2-" + std::to_string(stale_port) + "-STALEKEY-2.7-0-0";
  const std::string key = "FRESHKEY";
  int node_port = StartNode(key);
  PublishedNodeList().Set(TLineList({stale_row, "127.0.0.3-" + std::to_string(node_port) + "-" + key + "-2.7-0-0"}));
  SurfMode(smSuperMurkel);
  context_->routes->MarkNodeGood("127.0.0.2", std::to_string(stale_port), "STALEKEY", "earlier");  // tried first

  int browser = Browser();
  SendAll(browser, Get("/stale"));
  int fd = Accept(stale);
  // More than the 9 bytes of "STALEKEY\r" means scrambled bytes followed the key line before the
  // plain refusal page goes back.
  ReadUntil(fd, [](const std::string& s) { return s.size() > 9; });
  SendAll(fd, GatewayRefusalPage("Your IP 10.0.0.9 is not in the list of allowed clients"));
  CloseFd(fd);
  int server = Accept(origin_);
  ReadHead(server);
  SendAll(server, "HTTP/1.0 200 OK\r\n\r\nfresh node");
  CloseFd(server);
  bool reset = false;
  std::string got = ReadToEnd(browser, &reset);
  EXPECT_FALSE(reset);
  EXPECT_EQ(got.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << got;
  EXPECT_EQ(BodyOf(got), "fresh node");
  // The browser got only the fresh node's page, and the node whose plain answer was held back is
  // penalised.
  EXPECT_TRUE(context_->routes->IsNodePenalised(stale_row));
}

TEST_F(SessionFrontTest, ABrowserThatResetsAChainedTransferCostsTheNodeNothing) {
  // A browser leaves a page with a reset all the time; the node that carried it did nothing
  // wrong and stays first choice.
  const std::string key = "SHORTKEY";
  int node_port = StartNode(key);
  const std::string row = "127.0.0.1-" + std::to_string(node_port) + "-" + key + "-2.7-0-0";
  PublishedNodeList().Set(TLineList({row}));
  SurfMode(smSuperMurkel);
  int browser = Browser();
  SendAll(browser, Get("/long"));
  int server = Accept(origin_);
  ReadHead(server);
  SendAll(server, "HTTP/1.0 200 OK\r\n\r\nstart of a long answer");
  ReadUntil(browser, [](const std::string& s) { return s.ends_with("long answer"); });
  // The browser resets while the answer is still open: HTTP/1.0 without a length ends only at the
  // origin's close, which has not come.
  CloseFd(browser, /*reset=*/true);
  // The test waits for the session's own log of the reset, then Settle, so any penalty has time to
  // land before the checks.
  ASSERT_TRUE(Pump([&] { return Logged("P1 Closed : Connection reset by peer"); }));
  Settle();
  EXPECT_EQ(context_->routes->BadList().Count(), 0);
  EXPECT_FALSE(context_->routes->IsNodePenalised(row));
}

TEST_F(SessionFrontTest, LargeBodiesCrossTheChainedLinkIntactBothWays) {
  const std::string key = "BULKKEY";
  int node_port = StartNode(key);
  PublishedNodeList().Set(TLineList({"127.0.0.1-" + std::to_string(node_port) + "-" + key + "-2.7-0-0"}));
  SurfMode(smSuperMurkel);
  // Each large body is sent on its own thread, because this thread must read the far end while the
  // sender is still writing.
  const std::string upload = Pattern(3 << 20, 3);
  const std::string download = Pattern(5 << 20, 4);

  int browser = Browser();
  std::thread uploader([&] {
    SendAll(browser, "POST http://" + Origin() + "/bulk HTTP/1.1\r\nHost: " + Origin() +
                         "\r\nConnection: close\r\nContent-Length: " + std::to_string(upload.size()) + "\r\n\r\n" + upload);
  });
  int server = Accept(origin_);
  std::string request =
      ReadUntil(server, [&](const std::string& s) { return HasHeadEnd(s) && BodyOf(s).size() >= upload.size(); });
  uploader.join();
  EXPECT_TRUE(BodyOf(request) == upload) << "the upload changed on its way";

  std::thread downloader([&] {
    SendAll(server, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(download.size()) + "\r\n\r\n" + download);
    // Shutting the write side ends the origin's stream, so ReadToEnd on the browser can return.
    shutdown(server, SHUT_WR);
  });
  bool reset = false;
  std::string got = ReadToEnd(browser, &reset);
  downloader.join();
  EXPECT_FALSE(reset);
  // EXPECT_TRUE on == keeps a failure from printing megabytes of body; only the size is shown.
  EXPECT_TRUE(BodyOf(got) == download) << "the download changed on its way (" << BodyOf(got).size() << " bytes)";
}

}  // namespace
}  // namespace mk
