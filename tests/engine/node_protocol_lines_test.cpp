// The node network's own first lines ("GET info", "GET list") as another instance sends
// them: answered before any routing, told from an ordinary request, and a list asker
// served once the download it waits for ends.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/node_link.h"
#include "session_front_fixture.h"

namespace mk {
namespace {

TEST_F(SessionFrontTest, GetInfoAndGetListAreAnsweredBeforeAnyRouting) {
  PublishedNodeList().Set(TLineList({"10.1.1.1-14000-ABCDE-2.7-x-0", "10.1.1.2-14000-FGHIJ-2.7-x-0"}));
  SurfMode(smMurkel);  // no proxies: a routed request would not get anywhere
  struct Case {
    const char* request;
    const char* starts;
    const char* ends;
  } cases[] = {
      {"GET info\r\n", "<VER>2.7</VER>+crlfHTTP/1.0 200 OK\r\n", "\r\n\r\n<Number of active Nodes>2\r\n"},
      {"GET list\r\n", "HTTP/1.0 200 OK\r\n",
       "\r\n\r\n<VER>2.7</VER>+crlf<STARTLIST>10.1.1.1-14000-ABCDE-2.7-x-0<br>10.1.1.2-14000-FGHIJ-2.7-x-0<br>\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    int browser = Browser("127.0.0.2");  // other instances are no clients the gateway admits
    SendAll(browser, c.request);
    bool reset = false;
    std::string got = ReadToEnd(browser, &reset);
    EXPECT_FALSE(reset);
    EXPECT_EQ(got.rfind(c.starts, 0), 0u) << got;
    EXPECT_TRUE(got.ends_with(c.ends)) << got;
    CloseFd(browser);
  }
  EXPECT_EQ(prompt_->questions, 0) << "nothing was routed";
}

TEST_F(SessionFrontTest, GetInfoWithAProtocolVersionIsAnOrdinaryRequest) {
  int browser = Browser();
  SendAll(browser, "GET info HTTP/1.0\r\nHost: " + Origin() + "\r\n\r\n");
  int server = Accept(origin_);
  std::string request = ReadHead(server);
  EXPECT_EQ(request.rfind("GET info HTTP/1.0\r\n", 0), 0u) << request;
  SendAll(server, "HTTP/1.0 200 OK\r\n\r\ninfo page");
  CloseFd(server);
  std::string got = ReadToEnd(browser);
  EXPECT_EQ(got.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << got;
  EXPECT_EQ(BodyOf(got), "info page");
}

TEST_F(SessionFrontTest, EmptyLinesBeforeTheRequestLineAreSkipped) {
  int browser = Browser();
  SendAll(browser, "\r\n");
  SendAll(browser, "\nGET http://" + Origin() + "/x HTTP/1.1\r\nHost: " + Origin() + "\r\nConnection: close\r\n\r\n");
  int server = Accept(origin_);
  std::string request = ReadHead(server);
  EXPECT_EQ(request.rfind("GET /x HTTP/1.1\r\n", 0), 0u) << request;
  SendAll(server, "HTTP/1.0 200 OK\r\n\r\nx");
  CloseFd(server);
  EXPECT_EQ(BodyOf(ReadToEnd(browser)), "x");
}

TEST_F(SessionFrontTest, GetListWithAnEmptyNodeListAnswersWhenTheDownloadEnds) {
  // A download may take longer than a browser may take for its head; the asker is no
  // browser that is late with its head.
  const int head_limit_ms = 300;
  listener_ = StartListener(context_, head_limit_ms);
  port_ = listener_->BoundPort();
  std::vector<TNodeListRowsEvent> waiting;
  context_->request_node_list_for = [&](TNodeListRowsEvent deliver) { waiting.push_back(std::move(deliver)); };
  const TLineList fresh({"10.2.2.2-14000-KLMNO-2.7-x-0"});
  struct Case {
    const char* name;
    std::optional<std::string> rows;
    std::string more;  // what the asker sends after its line while it waits
  } cases[] = {
      {"download brought rows", ListReplyRows(fresh), ""},
      {"download failed", std::nullopt, ""},
      {"the asker goes on sending", ListReplyRows(fresh), "Host: node.example\r\nContent-Length: none\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    waiting.clear();
    int browser = Browser();
    SendAll(browser, "GET list\r\n");
    ASSERT_TRUE(Pump([&] { return !waiting.empty(); }));
    // The start of the reply is out; the connection waits for the rows.
    std::string got = ReadUntil(browser, [](const std::string& s) { return s.ends_with("<STARTLIST>"); });
    EXPECT_EQ(got.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << got;
    TNew* session = OnlySession();
    ASSERT_NE(session, nullptr);
    EXPECT_FALSE(session->Counted) << "answering the node network is no running connection";
    if (!c.more.empty()) SendAll(browser, c.more);
    Settle(2 * head_limit_ms);
    EXPECT_TRUE(ReadAvailable(browser, got)) << "closed before the rows came: " << got;
    waiting.front()(c.rows);
    got += ReadToEnd(browser);
    EXPECT_TRUE(got.ends_with("<STARTLIST>" + c.rows.value_or(""))) << got;
    CloseFd(browser);
  }
}

TEST_F(SessionFrontTest, AnAskerThatLeftBeforeTheDownloadEndedIsNotTouched) {
  std::vector<TNodeListRowsEvent> waiting;
  context_->request_node_list_for = [&](TNodeListRowsEvent deliver) { waiting.push_back(std::move(deliver)); };
  int browser = Browser();
  SendAll(browser, "GET list\r\n");
  ASSERT_TRUE(Pump([&] { return !waiting.empty(); }));
  CloseFd(browser);
  ASSERT_TRUE(SessionsEnd(1));
  ASSERT_TRUE(Pump([] { return TProxyClient::LiveSessions() == 0; }));
  waiting.front()(ListReplyRows(TLineList({"10.3.3.3-14000-PQRST-2.7-x-0"})));
  Settle();
}

}  // namespace
}  // namespace mk
