// The online services when things go wrong or many ask at once: a worker thread that
// cannot start, strangers asking for the node list while it is empty, and a SOCKS firewall
// that must be handed the directory's name rather than have it looked up here.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "app/agent.h"
#include "app/online_services.h"
#include "support/app_test_support.h"
#include "common/rule_lists.h"
#include "support/engine_test_support.h"
#include "engine/proxy_server.h"
#include "net/app_thread.h"
#include "net/reactor.h"
#include "proxylist/proxy_list.h"
#include "support/fake_socks_server.h"
#include "support/lookup_recorder.h"

namespace {
// Thread starts that fail from now on (as when the process has no threads left).
std::atomic<int> g_failing_thread_starts{0};
}  // namespace

// Every thread of this test program is started through here; inert unless a test arms it.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  // The next pthread_create after this one in symbol lookup order is found once, on the first
  // call, and kept in a static.
  static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  // While armed, each call uses up one failure and returns EAGAIN without starting anything, as
  // pthread_create does when resources run out; arming with 1 makes exactly the next thread start
  // fail.
  if (g_failing_thread_starts.load() > 0) {
    --g_failing_thread_starts;
    return EAGAIN;
  }
  return real(thread, attr, start, arg);
}

namespace mk::testing {
namespace {

using test::FakeSocksServer;
using test::LookupRecorder;

// A web server that answers each request by its path (before "?"), 404 otherwise, after
// an optional delay, and closes. Counts the requests per path.
class SlowWebServer {
 public:
  // The listening socket exists before the serving thread starts, so Serve always polls a valid
  // descriptor.
  SlowWebServer() {
    fd_ = ListenOnLoopback(port_);
    thread_ = std::thread([this] { Serve(); });
  }
  // Serve checks stop_ at least every 20 ms while idle, so the join returns soon after; fd_ is
  // closed only after the join, so the thread never polls a closed descriptor.
  ~SlowWebServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  // Replies may be scripted while the server runs; the mutex guards replies_ and counts_ against
  // the serving thread.
  void Script(const std::string& path, const std::string& reply) {
    std::lock_guard lock(mutex_);
    replies_[path] = reply;
  }
  // Indexing inserts a zero for a path never requested, so such a path reads 0.
  int Count(const std::string& path) {
    std::lock_guard lock(mutex_);
    return counts_[path];
  }
  int Port() const { return port_; }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  // Read by the serving thread without the mutex, so it is set before the requests it should hold
  // back are sent.
  std::chrono::milliseconds delay{0};

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string request;
      char buf[4096];
      // A request is whole once the blank line ending the headers has arrived and, if a
      // Content-Length header comes before that line, that many body bytes follow it; headers
      // ending at offset 100 with Content-Length: 20 need at least 124 bytes.
      auto complete = [&] {
        const size_t end = request.find("\r\n\r\n");
        if (end == std::string::npos) return false;
        const size_t cl = request.find("Content-Length: ");
        return cl == std::string::npos || cl > end || request.size() >= end + 4 + std::stoul(request.substr(cl + 16));
      };
      while (!complete()) {
        pollfd q{c, POLLIN, 0};
        // After 5 s of silence, or when the client closes, whatever arrived is served as it is.
        if (poll(&q, 1, 5000) <= 0) break;
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      // Keeps the target between the method and the next space or "?": "GET
      // /cgi-bin/show.cgi?ver=2.7 HTTP/1.0" gives "/cgi-bin/show.cgi".
      std::string target = request.substr(request.find(' ') + 1);
      target = target.substr(0, target.find_first_of(" ?"));
      std::string reply = "HTTP/1.0 404 Not Found\r\n\r\nnot here";
      {
        std::lock_guard lock(mutex_);
        // The request is counted before the delay, so Count already sees it while its reply is
        // held back.
        ++counts_[target];
        if (auto it = replies_.find(target); it != replies_.end()) reply = it->second;
      }
      // Connections are served one after another, so the delay also holds back every later
      // connection.
      std::this_thread::sleep_for(delay);
      // MSG_NOSIGNAL keeps a client that already hung up from raising SIGPIPE in the test process.
      send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<std::string, std::string> replies_;
  std::map<std::string, int> counts_;
  std::thread thread_;
};

// The reply has no Content-Length, so under HTTP/1.0 its body ends where the server closes the
// connection.
std::string Ok(const std::string& body) { return "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body; }

const std::string kShow = "/cgi-bin/show.cgi";
const std::string kIpp = "/cgi-bin/chk4update.cgi";
// Two break-ended rows after a version tag; the tests expect them delivered as "n1<br>n2<br>\r\n".
const std::string kNodes = "<VER>2.7</VER><START>n1<br>n2<br>";

class OnlineServicesFaultsTest : public InTempDir {
 protected:
  // Every test starts with an empty published node list and no recorded lookups, with the
  // directory and the list URL on the local server, and with state_ipp at 1, which lets
  // AnnounceNode send.
  void SetUp() override {
    InTempDir::SetUp();
    SetAppReactor(&reactor_);
    PublishedNodeList().Set(TLineList{});
    LookupRecorder::Get().Reset();
    endpoints_.host = web_.Host();
    Settings().httpproxy_updateurl = "http://" + web_.Host() + "/plist.dat";
    Settings().httpproxy_autocheck = false;
    Settings().state_ipp = 1;
    Settings().tls_nodes_only = false;  // the scripted node rows carry no pins
    PublishSettings();
  }
  // The hook is disarmed first, so teardown can start threads. The services go before the reactor
  // is pumped, so late completions find none, and the reactor is unhooked last.
  void TearDown() override {
    g_failing_thread_starts = 0;
    services_.reset();
    for (int i = 0; i < 50; ++i) reactor_.RunOnce(2);
    SetAppReactor(nullptr);
    InTempDir::TearDown();
  }
  // Built on first use, so a test can change endpoints_ or settings, or reset services_, and the
  // next call picks up the change.
  TOnlineServices& Services() {
    if (!services_) {
      services_ = std::make_unique<TOnlineServices>(list_, nullptr, endpoints_, run_key_);
      services_->RunTimeoutMs = 8000;
    }
    return *services_;
  }
  // True only when no node-list request, no announcement and no list download is running; tests
  // pump until it holds before counting requests.
  bool Idle() {
    return !Services().GspRunning() && !Services().IppRunning() && Services().RunningDownloads() == 0;
  }

  Reactor& reactor_ = Reactor::ForThisThread();
  SlowWebServer web_;
  ServiceEndpoints endpoints_;
  std::string run_key_ = "KEYQ";
  TProxyList list_;
  std::unique_ptr<TOnlineServices> services_;
};

TEST_F(OnlineServicesFaultsTest, AWorkerThreadThatCannotStartEndsItsExchangeAsFailed) {
  web_.Script("/plist.dat", Ok("127.0.0.1\t8080\t\t\t\t\r\n"));
  web_.Script(kShow, Ok(kNodes));
  web_.Script(kIpp, Ok("success"));
  std::vector<std::optional<std::string>> delivered;
  struct Case {
    const char* name;
    std::function<void()> start;
    std::function<std::string()> panel;
    const char* failed_panel;
    const char* succeeded_panel;
    std::string path;
  } cases[] = {
      {"list download", [&] { Services().do_autoupdatelist(); }, [&] { return Services().Panel2(); },
       "Update: Finished Failed", "Update: Finished successfully", "/plist.dat"},
      {"node list for a session",
       [&] { Services().RequestNodeListFor([&](const std::optional<std::string>& r) { delivered.push_back(r); }); },
       [&] { return Services().Panel0(); }, "Node list: failed", "Node list: successful! #2",
       kShow},
      {"announcement", [&] { Services().AnnounceNode(); }, [&] { return Services().Panel2(); }, "Announcement: failed",
       "Announcement: successful", kIpp},
  };
  // For each of the three exchanges: start it with one thread start armed to fail, check it ended
  // as failed, then start it again with threads working.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    delivered.clear();
    Services().FirstConnection = true;
    // Exactly one start fails, the one for the exchange's worker.
    g_failing_thread_starts = 1;
    EXPECT_NO_THROW(c.start());
    g_failing_thread_starts = 0;
    EXPECT_TRUE(Idle()) << "a running flag stayed set";
    EXPECT_EQ(c.panel(), c.failed_panel);
    // A count of zero shows no request left before the failure was handled.
    EXPECT_EQ(web_.Count(c.path), 0);
    if (c.path == kShow) {
      EXPECT_EQ(delivered, std::vector<std::optional<std::string>>{std::nullopt}) << "the session was not told";
    }
    if (c.path == "/plist.dat") {
      EXPECT_FALSE(Services().FirstConnection) << "the next connection must try the download again";
    }

    // Nothing is left blocked: the next start runs.
    delivered.clear();
    // This retry runs only if the failed attempt cleared its running flag and its waiters.
    c.start();
    ASSERT_TRUE(PumpUntil([&] { return Idle(); }));
    EXPECT_EQ(c.panel(), c.succeeded_panel);
    // Only the retry reached the server.
    EXPECT_EQ(web_.Count(c.path), 1);
    if (c.path == kShow) {
      EXPECT_EQ(delivered, std::vector<std::optional<std::string>>{std::string("n1<br>n2<br>\r\n")});
    }
  }
}

TEST_F(OnlineServicesFaultsTest, SessionsWaitingForTheNodeListShareOneDownloadAndTheirNumberIsBounded) {
  web_.Script(kShow, Ok(kNodes));
  web_.delay = std::chrono::milliseconds(300);
  std::vector<std::optional<std::string>> delivered;
  auto deliver = [&](const std::optional<std::string>& rows) { delivered.push_back(rows); };
  // The server holds its reply for 300 ms, so all hundred requests arrive while the first download
  // is still running.
  for (int i = 0; i < 100; ++i) Services().RequestNodeListFor(deliver);
  Services().RequestNodeList();  // the main timer's turn comes in between
  // No callback runs inside RequestNodeListFor while a download is pending; rows come only through
  // the reactor pump.
  EXPECT_TRUE(delivered.empty());
  ASSERT_TRUE(PumpUntil([&] { return delivered.size() == 100; }));
  EXPECT_EQ(web_.Count(kShow), 1) << "one download for every waiting session";
  for (const auto& rows : delivered) EXPECT_EQ(rows, std::optional<std::string>("n1<br>n2<br>\r\n"));
  ASSERT_TRUE(PumpUntil([&] { return Idle(); }));

  // More than the bound: the surplus is told at once that there is no list.
  PublishedNodeList().Set(TLineList{});
  delivered.clear();
  const size_t asking = TOnlineServices::kMaxNodeListWaiters + 5;
  // The first kMaxNodeListWaiters requests queue; the last five are answered with nullopt inside
  // RequestNodeListFor itself.
  for (size_t i = 0; i < asking; ++i) Services().RequestNodeListFor(deliver);
  EXPECT_EQ(delivered, std::vector<std::optional<std::string>>(5, std::nullopt));
  EXPECT_EQ(Services().NodeListWaiters(), TOnlineServices::kMaxNodeListWaiters);
  ASSERT_TRUE(PumpUntil([&] { return delivered.size() == asking; }));
  // One more download served every queued waiter, two in all for the test.
  EXPECT_EQ(web_.Count(kShow), 2);
  EXPECT_EQ(Services().NodeListWaiters(), 0u);
}

TEST(SocksChoiceTest, EachSocksTypeMeansOneFirewallForTheListener) {
  struct Case {
    int socks_type;
    const char* server;
    const char* level;
    TSocksAuthentication authentication;
  } cases[] = {
      {0, "", "4A", socksNoAuthentication},  // only the server is cleared
      {1, "fw.local", "4", socksNoAuthentication},
      {2, "fw.local", "5", socksAuthenticateUsercode},
      {3, "fw.local", "4A", socksNoAuthentication},
  };
  // One listener is reused, so each case starts from the fields the case before it left; case 0
  // runs first, right after the level is set to 4A.
  TProxyServer listener;
  listener.ssocksLevel = "4A";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.socks_type);
    TSettings s;
    s.socks_type = c.socks_type;
    s.socks_addr = "fw.local";
    s.socks_port = "1081";
    s.socks_login = "me";
    ApplySocksSettings(listener, s);
    EXPECT_EQ(listener.ssocksServer, c.server);
    EXPECT_EQ(listener.ssocksLevel, c.level);
    EXPECT_EQ(listener.ssocksAuthentication, c.authentication);
    EXPECT_EQ(listener.ssocksPort, "1081");
  }
}

TEST_F(OnlineServicesFaultsTest, BehindSocks4AOrFiveTheDirectorysNameGoesToTheSocksServer) {
  // Names under .invalid are reserved and never resolve, so the exchanges can only succeed if the
  // name is handed on rather than looked up here.
  const std::string secret = "directory.socks-only.invalid";
  web_.Script(kShow, Ok(kNodes));
  web_.Script(kIpp, Ok("success"));
  for (int socks_type : {2, 3}) {
    SCOPED_TRACE(socks_type);
    // A fresh fake SOCKS server for each type, so its recorded requests cover only this round.
    FakeSocksServer socks(web_.Port());
    LookupRecorder::Get().Reset();
    PublishedNodeList().Set(TLineList{});
    endpoints_.host = secret;
    // Services are rebuilt so that the new host and SOCKS settings are taken up on the next use.
    services_.reset();
    Settings().socks_type = socks_type;
    Settings().socks_addr = "127.0.0.1";
    Settings().socks_port = socks.PortText();
    Settings().socks_login = "me";
    Settings().socks_pass = "pw";
    Services().RequestNodeList();
    Services().AnnounceNode();
    ASSERT_TRUE(PumpUntil([&] { return Idle(); }));
    EXPECT_EQ(Services().Panel0(), "Node list: successful! #2");
    EXPECT_EQ(Services().Panel2(), "Announcement: successful");
    auto requests = socks.Requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) {
      // Type 2 must speak SOCKS version 5 and type 3 version 4 (4A is version 4 carrying a name),
      // each asking by name for port 80, the port used when the host gives none.
      EXPECT_EQ(r.version, socks_type == 2 ? 5 : 4);
      EXPECT_TRUE(r.by_name);
      EXPECT_EQ(r.host, secret);
      EXPECT_EQ(r.port, 80);
    }
    // Names this process resolved itself are recorded; the directory's name must not be among
    // them.
    EXPECT_FALSE(LookupRecorder::Get().Asked(secret)) << "the directory's name was looked up here";
  }
}

TEST_F(OnlineServicesFaultsTest, ARefusedRedirectIsNotKeptForTheNextRequest) {
  // A public-looking directory (reached through SOCKS) that sends the worker to this
  // machine's loopback: refused, and the next request still goes to the directory.
  const std::string secret = "directory.socks-only.invalid";
  // The target, /inside/show.cgi, is scripted with good rows, so a count of 0 there shows that the
  // redirect was not followed.
  web_.Script(kShow, "HTTP/1.0 302 Found\r\nLocation: http://127.0.0.1:" + std::to_string(web_.Port()) +
                         "/inside/show.cgi\r\n\r\n");
  web_.Script("/inside/show.cgi", Ok(kNodes));
  FakeSocksServer socks(web_.Port());
  endpoints_.host = secret;
  Settings().socks_type = 2;
  Settings().socks_addr = "127.0.0.1";
  Settings().socks_port = socks.PortText();
  // This list must survive the refused exchange.
  PublishedNodeList().Set(TLineList({"old"}));
  Services().RequestNodeList();
  ASSERT_TRUE(PumpUntil([&] { return Idle(); }));
  EXPECT_EQ(Services().Panel0(), "Node list: failed");
  EXPECT_EQ(PublishedNodeList().Get()->Lines(), std::vector<std::string>{"old"});
  EXPECT_EQ(web_.Count("/inside/show.cgi"), 0);
  // A single SOCKS request: the refused redirect opened no second connection.
  EXPECT_EQ(socks.Requests().size(), 1u);
  // Host and path still name the directory, whereas a redirect that is followed replaces them.
  EXPECT_EQ(Services().GspHost(), secret);
  EXPECT_EQ(Services().GspPath(), kShow);
}

}  // namespace
}  // namespace mk::testing
