// Private node links that carry more than one request: the client end parks a link whose
// answer ended by its framing and takes it for the next request to the same node; the node
// keeps such a link only when asked and opens each of its requests with the key line. A
// relay between the two instances counts the links and plays a node that closes them.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/text_fields.h"
#include "engine/node_link.h"
#include "engine/upstream_pool.h"
#include "net/tls_context.h"
#include "net/twsocket.h"
#include "session_front_fixture.h"

namespace mk {
namespace {

// Passes every link from the client end to the node and back, turned by the test's pump;
// counts the links and ends them the way a node would.
class LinkRelay {
 public:
  explicit LinkRelay(int node_port) : node_port_(node_port) { listen_ = ListenOnLoopback(port_); }
  ~LinkRelay() {
    for (Link& link : links_) EndLink(link, false);
    close(listen_);
  }
  int Port() const { return port_; }
  int Accepted() const { return static_cast<int>(links_.size()); }
  int Open() const {
    return static_cast<int>(std::count_if(links_.begin(), links_.end(), [](const Link& link) { return link.open; }));
  }
  // The node's side closes every link open now, as a node does after each answer when it
  // does not keep links.
  void CloseOpenLinks() {
    for (Link& link : links_) EndLink(link, false);
  }
  // Every link open now is reset on the node's side, as by a node that died.
  void ResetOpenLinks() {
    for (Link& link : links_) EndLink(link, true);
  }
  // The next bytes the client end sends on any link open now end that link unread: the
  // node closed (or reset) it just as it was taken for another request.
  void CutOnNextBytes(bool reset) {
    for (Link& link : links_)
      if (link.open) link.cut = reset ? Cut::kReset : Cut::kClose;
  }

  void Turn() {
    for (int fd = AcceptPending(listen_); fd >= 0; fd = AcceptPending(listen_))
      links_.push_back(Link{fd, ConnectTo(node_port_)});
    for (Link& link : links_) {
      if (!link.open) continue;
      std::string up;
      bool client_open = ReadAvailable(link.from, up);
      if (!up.empty() && link.cut != Cut::kNone) {
        EndLink(link, link.cut == Cut::kReset);
        continue;
      }
      if (!up.empty()) SendAll(link.to, up);
      std::string down;
      bool node_open = ReadAvailable(link.to, down);
      if (!down.empty()) SendAll(link.from, down);
      if (!client_open || !node_open) EndLink(link, false);
    }
  }

 private:
  enum class Cut { kNone, kClose, kReset };
  struct Link {
    int from;
    int to;
    bool open = true;
    Cut cut = Cut::kNone;
  };
  static void EndLink(Link& link, bool reset) {
    if (!link.open) return;
    link.open = false;
    if (reset)
      ResetConnection(link.from);
    else
      close(link.from);
    close(link.to);
  }

  int node_port_;
  int port_ = 0;
  int listen_ = -1;
  std::vector<Link> links_;
};

// The body after the answer's own head (interim heads skipped); nullopt until that head is in.
std::optional<std::string> FinalBody(const std::string& got) {
  size_t start = 0;
  for (;;) {
    size_t end = got.find("\r\n\r\n", start);
    if (end == std::string::npos) return std::nullopt;
    const bool interim = got.compare(start + 9, 1, "1") == 0;
    if (!interim) return got.substr(end + 4);
    start = end + 4;
  }
}

class NodeLinkReuseTest : public SessionFrontTest {
 protected:
  void SetUp() override {
    SessionFrontTest::SetUp();
    TUpstreamPool::Shared().Clear();
    std::string error;
    node_tls_ = TTlsContext::Server(NewPrivateKeyPem(), error);
    ASSERT_TRUE(node_tls_) << error;
    SetNodeTlsContext(node_tls_);
    int node_port = StartNode(kKey);
    link_relay_ = std::make_unique<LinkRelay>(node_port);
    on_pump_ = [this] { link_relay_->Turn(); };
    row_ = "127.0.0.1-" + std::to_string(link_relay_->Port()) + "-" + kKey + "-2.7-0-0-" + node_tls_->Pin();
    PublishedNodeList().Set(TLineList({row_}));
    SurfMode(smSuperMurkel);
  }

  void TearDown() override {
    // Idle links end first, so that the node's sessions for them end with them.
    TUpstreamPool::Shared().Clear();
    Settle(100);
    on_pump_ = nullptr;
    link_relay_.reset();
    SetNodeTlsContext(nullptr);
    SessionFrontTest::TearDown();
  }

  size_t Idle() const {
    return TUpstreamPool::Shared().IdleCount(
        {TUpstreamAddress::Kind::kNode, "127.0.0.1", std::to_string(link_relay_->Port()), kKey, node_tls_->Pin()});
  }

  // One request from a new browser connection, answered by the origin with `answer`; the
  // browser's connection is kept or not as it asks. The origin closes after its answer only
  // when `origin_closes`. Returns what the browser got; `arrived` what reached the origin.
  std::string Exchange(const std::string& request, const std::string& answer, bool origin_closes,
                       std::string* arrived = nullptr) {
    int browser = Browser();
    SendAll(browser, request);
    int server = Accept(origin_);
    std::string head = ReadHead(server);
    if (arrived) *arrived = head;
    SendAll(server, answer);
    if (origin_closes) CloseFd(server);
    const bool head_only = request.rfind("HEAD ", 0) == 0;
    const std::string expected = FinalBody(answer).value_or("");
    std::string got = ReadUntil(browser, [&](const std::string& s) {
      auto body = FinalBody(s);
      return body && body->size() >= (head_only ? 0 : expected.size());
    });
    if (request.find("Connection: close") != std::string::npos) {
      // Not kept: the agent ends the browser's connection once the answer is whole.
      bool reset = false;
      got += ReadToEnd(browser, &reset);
      EXPECT_FALSE(reset);
    }
    CloseFd(browser);
    if (!origin_closes) CloseFd(server);
    return got;
  }

  std::string Request(const std::string& method, const std::string& path, bool browser_keeps) const {
    return method + " http://" + Origin() + path + " HTTP/1.1\r\nHost: " + Origin() + "\r\n" +
           (browser_keeps ? "" : "Connection: close\r\n") + "\r\n";
  }

  static constexpr const char* kKey = "REUSEKEY";
  std::shared_ptr<TTlsContext> node_tls_;
  std::unique_ptr<LinkRelay> link_relay_;
  std::string row_;
};

TEST_F(NodeLinkReuseTest, RequestsInARowShareOneLinkAndEachAnswerArrivesExactlyWhateverItsFraming) {
  const std::string chunked_body = Pattern(3000, 'c');
  struct Case {
    const char* name;
    const char* method;
    std::string answer;
    bool origin_closes;  // the answer ends at the close: its link cannot carry another
    int links_after;     // links the node has been asked for so far
  } cases[] = {
      {"Content-Length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world", false, 1},
      {"chunked", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(chunked_body, 700), false, 1},
      {"HEAD", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 4000\r\n\r\n", false, 1},
      {"204", "GET", "HTTP/1.1 204 No Content\r\n\r\n", false, 1},
      {"304", "GET", "HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\n\r\n", false, 1},
      {"interim head first", "GET",
       "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", false, 1},
      {"ends at the close", "GET", "HTTP/1.1 200 OK\r\n\r\n" + Pattern(5000, 'z'), true, 1},
      {"after it, a new link", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, 2},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool browser_keeps = ++n % 2 == 0;  // both ways a browser may ask
    std::string arrived;
    std::string got = Exchange(Request(c.method, "/r" + std::to_string(n), browser_keeps), c.answer, c.origin_closes,
                               &arrived);
    // The destination gets what it got from an agent that closed after each answer.
    EXPECT_EQ(arrived.rfind(std::string(c.method) + " /r" + std::to_string(n) + " HTTP/1.1\r\n", 0), 0u) << arrived;
    EXPECT_NE(arrived.find("Connection: close\r\n"), std::string::npos) << arrived;
    EXPECT_EQ(LowerText(arrived).find("keep-alive"), std::string::npos) << arrived;

    const std::string status = c.answer.substr(0, c.answer.find("\r\n"));
    EXPECT_NE(got.find(status + "\r\n"), std::string::npos) << got;
    ASSERT_TRUE(FinalBody(got)) << got;
    EXPECT_TRUE(*FinalBody(got) == *FinalBody(c.answer)) << got.substr(0, 300);
    if (std::string(c.name) == "interim head first") {
      EXPECT_NE(got.find("103 Early Hints"), std::string::npos);
    }

    EXPECT_EQ(link_relay_->Accepted(), c.links_after);
    if (c.origin_closes) {
      Settle();
      EXPECT_EQ(Idle(), 0u) << "a link whose answer ended at the close is not kept";
    } else {
      EXPECT_TRUE(Pump([&] { return Idle() == 1; })) << Idle();
    }
  }
  EXPECT_EQ(context_->routes->BadList().Count(), 0);
}

TEST_F(NodeLinkReuseTest, IdleLinksAreClosedOnTimeWithoutAnotherRequest) {
  // A burst parks links, and then nothing goes to the node again: the idle limit alone
  // must end them, or their descriptors wait half-closed for the next request.
  TUpstreamPool::Shared().SetIdleLimitsMs(TUpstreamPool::kMaxIdleMs, TUpstreamPool::kMaxIdlePlainMs);
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nidle";
  EXPECT_EQ(FinalBody(Exchange(Request("GET", "/burst", true), answer, false)).value_or("?"), "idle");
  ASSERT_TRUE(Pump([&] { return Idle() == 1; }));
  ASSERT_EQ(link_relay_->Open(), 1);
  EXPECT_TRUE(Pump([&] { return link_relay_->Open() == 0; }, static_cast<int>(TUpstreamPool::kMaxIdleMs) + 10000))
      << "the idle link is still open";
  EXPECT_EQ(Idle(), 0u);
}

TEST_F(NodeLinkReuseTest, ANodeThatClosesItsLinksStillServesEveryRequestAndIsNotPenalised) {
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nsame";
  struct Case {
    const char* name;
    // 0: the node closes each link after its answer (as nodes of old do); 1 or 2: it
    // closes (or resets) the idle link just as the next request is sent over it.
    int how;
  } cases[] = {{"closed after each answer", 0}, {"closed as it was taken", 1}, {"reset as it was taken", 2}};
  int links = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 3; ++i) {
      std::string got = Exchange(Request("GET", "/again", i % 2 == 0), answer, false);
      EXPECT_EQ(FinalBody(got).value_or("?"), "same") << got;
      ++links;
      EXPECT_EQ(link_relay_->Accepted(), links);
      ASSERT_TRUE(Pump([&] { return Idle() == 1; }));
      if (c.how == 0) {
        link_relay_->CloseOpenLinks();
      } else {
        link_relay_->CutOnNextBytes(c.how == 2);
      }
    }
  }
  if (::testing::Test::HasFailure()) return;
  EXPECT_TRUE(Logged("P2 the reused link to the node ended before its answer => the same node on a new link"));
  EXPECT_EQ(context_->routes->BadList().Count(), 0);
  EXPECT_FALSE(context_->routes->IsNodePenalised(row_));
  EXPECT_EQ(prompt_->questions, 0);
  EXPECT_FALSE(Logged("P2 retry over another route"));
}

TEST_F(NodeLinkReuseTest, ADestinationsCutCostsTheNodeNothingAndTheNodesOwnCutCostsItItsPlace) {
  // Either way the browser sees the cut (part of the answer is with it, and another route
  // could not continue it); only a node that failed itself is kept out for a while. A link
  // that ends without the TLS end-of-stream is such a failure even where the answer runs
  // to the close: taken for an orderly end, it would hand the browser half a document as
  // whole.
  enum class Cut { kDestinationResets, kLinkReset, kLinkEndsBare };
  struct Case {
    const char* name;
    Cut cut;
    const char* head;
  } cases[] = {
      {"the destination resets in the middle of its answer", Cut::kDestinationResets,
       "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n"},
      {"the node's link is reset in the middle of the answer", Cut::kLinkReset,
       "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n"},
      {"the node's link ends bare in the middle of an answer that runs to the close", Cut::kLinkEndsBare,
       "HTTP/1.0 200 OK\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetRoutes();
    SurfMode(smSuperMurkel);
    {
      std::lock_guard lock(log_mutex_);
      log_.clear();
    }
    int browser = Browser();
    SendAll(browser, Request("GET", "/cut", false));
    int server = Accept(origin_);
    ReadHead(server);
    SendAll(server, c.head + Pattern(1000, 'x'));
    ReadUntil(browser, [](const std::string& s) { return s.size() >= 1000; });
    const bool node_failed = c.cut != Cut::kDestinationResets;
    if (c.cut == Cut::kLinkReset)
      link_relay_->ResetOpenLinks();
    else if (c.cut == Cut::kLinkEndsBare)
      link_relay_->CloseOpenLinks();
    else
      CloseFd(server, /*reset=*/true);
    bool reset = false;
    ReadToEnd(browser, &reset);
    EXPECT_TRUE(reset);
    Settle();
    EXPECT_EQ(context_->routes->IsNodePenalised(row_), node_failed);
    EXPECT_EQ(Logged("P2 the node says the destination cut its answer"), !node_failed);
    CloseFd(browser);
    if (node_failed) CloseFd(server);
  }
}

TEST_F(NodeLinkReuseTest, ACONNECTNeverTakesOrLeavesAnIdleLink) {
  Exchange(Request("GET", "/first", false), "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n1", false);
  ASSERT_TRUE(Pump([&] { return Idle() == 1; }));

  int browser = Browser();
  SendAll(browser, "CONNECT " + Origin() + " HTTP/1.1\r\nHost: " + Origin() + "\r\n\r\n");
  int server = Accept(origin_);
  std::string established = ReadHead(browser);
  EXPECT_EQ(established.rfind("HTTP/1.1 200 ", 0), 0u) << established;
  SendAll(browser, "ping");
  EXPECT_EQ(ReadUntil(server, [](const std::string& s) { return s.size() >= 4; }), "ping");
  SendAll(server, "pong");
  CloseFd(server);
  EXPECT_EQ(ReadToEnd(browser), "pong");
  CloseFd(browser);
  EXPECT_EQ(link_relay_->Accepted(), 2) << "the tunnel had a link of its own";
  Settle();
  EXPECT_EQ(Idle(), 1u) << "the tunnel's link was not kept";

  // The idle link is still there for the next plain request.
  Exchange(Request("GET", "/after", true), "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n2", false);
  EXPECT_EQ(link_relay_->Accepted(), 2);
}

// The node end, spoken to by a TLS client of the test's own from a stranger's address:
// every request on a kept link opens with the key line, checked like a link's first.
TEST_F(NodeLinkReuseTest, EachRequestOnAKeptLinkNeedsTheKeyAndAWrongOneIsRefusedAsOnANewLink) {
  Set(&TSettings::ipp_ports, std::to_string(origin_port_));  // the test's origin is on a web port
  const std::string request = "GET http://" + Origin() + "/k HTTP/1.1\r\nHost: " + Origin() + "\r\n\r\n";
  struct Client {
    TWSocket socket;
    std::string got;
    bool connected = false;
    bool closed = false;
  };
  auto open_link = [&](Client& client) {
    client.socket.OnSessionConnected = [&client](TCustomWSocket*, uint16_t e) { client.connected = e == 0; };
    client.socket.OnDataAvailable = [&client](TCustomWSocket* s, uint16_t) {
      char buf[8192];
      int n = s->Receive(buf, sizeof buf);
      if (n > 0) client.got.append(buf, static_cast<size_t>(n));
    };
    client.socket.OnSessionClosed = [&client](TCustomWSocket*, uint16_t) { client.closed = true; };
    client.socket.SetTlsClient(TTlsContext::Client(), node_tls_->Pin());
    client.socket.SetLocalAddr("127.0.0.2");
    client.socket.SetAddr("127.0.0.1");
    client.socket.SetPort(std::to_string(node_listener_->BoundPort()));
    client.socket.Connect();
    ASSERT_TRUE(Pump([&] { return client.connected; }));
  };

  Client kept;
  open_link(kept);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    kept.got.clear();
    const std::string line = std::string(kKey) + "\r";
    kept.socket.SendStr(line + request);
    int server = Accept(origin_);
    ReadHead(server);
    SendAll(server, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nkept");
    ASSERT_TRUE(Pump([&] { return kept.got.ends_with("kept") || kept.closed; })) << kept.got;
    EXPECT_FALSE(kept.closed) << "the node keeps the link the request asked it to keep";
    CloseFd(server);
  }
  kept.got.clear();
  kept.socket.SendStr("WRONGKEY\r" + request);
  ASSERT_TRUE(Pump([&] { return kept.closed; })) << kept.got;

  Client fresh;
  open_link(fresh);
  fresh.socket.SendStr("WRONGKEY\r" + request);
  ASSERT_TRUE(Pump([&] { return fresh.closed; })) << fresh.got;

  EXPECT_EQ(kept.got.rfind("HTTP/1.0 403 Forbidden\r\n", 0), 0u) << kept.got;
  EXPECT_NE(kept.got.find("LAN Gateway Error"), std::string::npos) << kept.got;
  EXPECT_EQ(kept.got, fresh.got);
  Settle();
  EXPECT_EQ(AcceptPending(origin_), -1) << "a wrong key reaches no destination";
}

}  // namespace
}  // namespace mk
