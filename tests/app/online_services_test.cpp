// The online services against a scripted web server on loopback: the requests they send,
// what they make of the replies, and what they leave alone when something fails.
#include "app/online_services.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "app/agent.h"
#include "support/app_test_support.h"
#include "support/engine_test_support.h"
#include "common/rule_lists.h"
#include "net/app_thread.h"
#include "net/reactor.h"
#include "proxylist/check_engine.h"
#include "proxylist/proxy_list.h"

namespace mk::testing {
namespace {

using namespace std::chrono_literals;

// A web server that answers each request with the reply scripted for its path (the part
// before "?"), 404 otherwise, and closes. Records every request whole.
class ScriptedWebServer {
 public:
  ScriptedWebServer() {
    fd_ = ListenOnLoopback(port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedWebServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }

  void Script(const std::string& path, const std::string& reply) {
    std::lock_guard lock(mutex_);
    replies_[path] = reply;
  }
  // Returns a copy, so the caller can read it while the serving thread keeps appending.
  std::vector<std::string> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Text, because the tests splice it into URLs and Location headers.
  std::string Port() const { return std::to_string(port_); }
  std::string Host() const { return "127.0.0.1:" + Port(); }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms poll bounds how long the destructor waits for stop_ to be seen.
      if (poll(&p, 1, 20) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string request = ReadRequest(c);
      std::string target = request.substr(request.find(' ') + 1);
      target = target.substr(0, target.find_first_of(" ?"));
      // The 404 body lacks "success", which the announcement tests rely on to see a failure.
      std::string reply = "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\n\r\nnot here";
      {
        std::lock_guard lock(mutex_);
        // Stored whole, headers and body, so tests can check the request line, the Referer and the
        // posted fields.
        requests_.push_back(request);
        if (auto it = replies_.find(target); it != replies_.end()) reply = it->second;
      }
      send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      close(c);
    }
  }
  // A request counts as whole after the header-ending blank line plus any Content-Length body
  // bytes; the reading stops on 5 s of silence or when the peer closes.
  static std::string ReadRequest(int c) {
    std::string data;
    char buf[4096];
    auto complete = [&] {
      size_t end = data.find("\r\n\r\n");
      if (end == std::string::npos) return false;
      size_t cl = data.find("Content-Length: ");
      if (cl == std::string::npos || cl > end) return true;
      // Content-Length: 10 with headers ending at offset 50 needs at least 64 bytes.
      return data.size() >= end + 4 + std::stoul(data.substr(cl + 16));
    };
    while (!complete()) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) break;
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    return data;
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<std::string, std::string> replies_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// No Content-Length, so under HTTP/1.0 the body ends when the connection closes.
std::string Ok(const std::string& body) { return "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body; }

class OnlineServicesTest : public InTempDir {
 protected:
  void SetUp() override {
    InTempDir::SetUp();
    SetAppReactor(&reactor_);
    PublishedNodeList().Set(TLineList{});
    endpoints_.host = web_.Host();
    // The list URL points at the local server's /plist.dat; autocheck is off, so only a test that
    // turns it on starts checks.
    Settings().httpproxy_updateurl = "http://" + web_.Host() + "/plist.dat";
    Settings().httpproxy_autocheck = false;
    PublishSettings();
  }
  void TearDown() override {
    services_.reset();
    // The checker goes after the services, which were handed its raw pointer.
    checker_.reset();
    // Workers still running end on their own; their completions find nothing of ours.
    for (int i = 0; i < 50; ++i) reactor_.RunOnce(2);
    SetAppReactor(nullptr);
    InTempDir::TearDown();
  }
  // checker_.get() is taken on first use, so a test that needs a checker makes it before its first
  // Services() call.
  TOnlineServices& Services() {
    if (!services_) {
      services_ = std::make_unique<TOnlineServices>(list_, checker_.get(), endpoints_, run_key_);
      services_->RunTimeoutMs = 5000;
      // Event lines are kept for the redirect test to search.
      services_->OnEventLog = [this](const std::string& line) { events_.push_back(line); };
    }
    return *services_;
  }
  Reactor& reactor_ = Reactor::ForThisThread();
  ScriptedWebServer web_;
  ServiceEndpoints endpoints_;
  std::string run_key_ = "KEYQ";
  TProxyList list_;
  std::unique_ptr<TCheckEngine> checker_;
  std::unique_ptr<TOnlineServices> services_;
  std::vector<std::string> events_;
};

// The directory's host as /NEWHOST gives it and as a redirect leaves it: split for the
// worker, joined again for the next request and the URLs, IPv6 addresses in brackets.
TEST(ServiceHost, SplitsAndJoinsWithIPv6AddressesInBrackets) {
  struct Case {
    std::string text, host, port, joined;
  } cases[] = {
      {"dir.example", "dir.example", "80", "dir.example"},
      {"dir.example:8080", "dir.example", "8080", "dir.example:8080"},
      {"dir.example:", "dir.example", "80", "dir.example"},
      {"192.0.2.1:80", "192.0.2.1", "80", "192.0.2.1"},
      {"[2001:db8::1]:8080", "2001:db8::1", "8080", "[2001:db8::1]:8080"},
      {"[2001:db8::1]", "2001:db8::1", "80", "[2001:db8::1]"},
      {"[::1]:80", "::1", "80", "[::1]"},
      {"2001:db8::1", "2001:db8::1", "80", "[2001:db8::1]"},  // bare: no port can be told from it
      {"[2001:db8::1", "[2001:db8::1", "80", "[2001:db8::1"},  // unclosed: left whole, its lookup fails
  };
  // Each text is parsed, then joined again. A missing or empty port becomes "80", the joined form
  // leaves port 80 out, and IPv6 hosts get brackets: "[::1]:80" gives host "::1", port "80",
  // joined "[::1]".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const TServiceAddress address = ParseServiceAddress(c.text);
    EXPECT_EQ(address.host, c.host);
    EXPECT_EQ(address.port, c.port);
    EXPECT_FALSE(address.https);
    EXPECT_EQ(ServiceAddressText(address), c.joined);
  }
  // A redirect's host that kept its brackets.
  EXPECT_EQ(ServiceAddressText({false, "[::1]", "8080"}), "[::1]:8080");
  // With https the scheme is written and the default port 443 is left out.
  EXPECT_EQ(ServiceAddressText({true, "::1", "443"}), "https://[::1]");
}

TEST(GspReply, RowsEndWithBreaksAndTheVersionIsTakenBetweenItsTags) {
  struct Case {
    const char* body;
    std::optional<std::string> version;
    std::vector<std::string> rows;
  } cases[] = {
      {"<VER>2.7</VER><START>a<br>b<br><br>c", "2.7", {"a", "b"}},
      {"junk<VER>2.8</VER>\r\n<START>1.2.3.4-14000-KEY-2.7-0-0<br>", "2.8", {"1.2.3.4-14000-KEY-2.7-0-0"}},
      {"<VER>2.8<START>a<br>", std::nullopt, {"a"}},  // no closing tag: no version
      {"<VER>2.7</VER>a<br>b<br>", "2.7", {}},         // no start: no rows
      {"<START>x<br><START>y<br>", std::nullopt, {"x", "<START>y"}},
      {"", std::nullopt, {}},
  };
  // The version is the text between <VER> and </VER>. Rows are the break-ended pieces after the
  // first <START>: "a<br>b<br><br>c" gives only a and b, keeping neither the empty row nor the
  // unterminated c, and a later <START> stays part of a row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    TGspReply reply = ParseGspReply(c.body);
    EXPECT_EQ(reply.version, c.version);
    EXPECT_EQ(reply.rows.Lines(), c.rows);
  }
}

TEST(ServiceAddress, TheSchemeDecidesTlsAndTheDefaultPortAndStoredFormsRoundTrip) {
  struct Case {
    const char* text;
    bool https;
    const char* host;
    const char* port;
    const char* stored;  // ServiceAddressText
    const char* url;     // ServiceUrl with "/plist.dat"
  } cases[] = {
      // What agents stored before https existed reads as it always did.
      {"dir.example", false, "dir.example", "80", "dir.example", "http://dir.example/plist.dat"},
      {"dir.example:8080", false, "dir.example", "8080", "dir.example:8080", "http://dir.example:8080/plist.dat"},
      {"dir.example:", false, "dir.example", "80", "dir.example", "http://dir.example/plist.dat"},
      {"http://dir.example:80", false, "dir.example", "80", "dir.example", "http://dir.example/plist.dat"},
      {"https://dir.example", true, "dir.example", "443", "https://dir.example", "https://dir.example/plist.dat"},
      {"HTTPS://dir.example:8443/", true, "dir.example", "8443", "https://dir.example:8443",
       "https://dir.example:8443/plist.dat"},
      {"https://127.0.0.1:80", true, "127.0.0.1", "80", "https://127.0.0.1:80", "https://127.0.0.1:80/plist.dat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const TServiceAddress a = ParseServiceAddress(c.text);
    EXPECT_EQ(a.https, c.https);
    EXPECT_EQ(a.host, c.host);
    EXPECT_EQ(a.port, c.port);
    EXPECT_EQ(ServiceAddressText(a), c.stored);
    EXPECT_EQ(ServiceUrl(c.text, "/plist.dat"), c.url);
    const TServiceAddress again = ParseServiceAddress(ServiceAddressText(a));
    EXPECT_EQ(again.https, a.https);
    // Host and port are compared together, since the stored form may leave out a default port that
    // parsing puts back.
    EXPECT_EQ(again.host + ":" + again.port, a.host + ":" + a.port);
  }
}

TEST_F(OnlineServicesTest, ADownloadedListReplacesTheListAndIsChecked) {
  // The existing entry must be replaced, not merged: the count afterwards is 2, not 3.
  list_.AddEntry("10.9.9.9", "1");
  web_.Script("/plist.dat", Ok("127.0.0.1\t1\t\t\t\t\r\n127.0.0.1\t2\t\t\t\t\r\n"));
  Settings().httpproxy_autocheck = true;
  Settings().usefixedip = true;
  Settings().fixedip = "127.0.0.1";
  checker_ = std::make_unique<TCheckEngine>(list_);
  checker_->TestPort = "0";
  // Set so that the result is reported in a prompt; it is cleared once the download ends.
  Services().UserRequestedDownload = true;
  Services().do_autoupdatelist();
  // The panel changes before any pumping, as the download starts.
  EXPECT_EQ(Services().Panel2(), "Update: Connecting...");
  ASSERT_TRUE(PumpUntil([&] { return Services().RunningDownloads() == 0; }));

  EXPECT_EQ(Services().Panel2(), "Update: Finished successfully");
  ASSERT_EQ(list_.Count(), 2);
  EXPECT_EQ(list_.Entry(1).Port(), "2");
  // The raw body is written to plist.tmp before it is loaded.
  EXPECT_EQ(Read("plist.tmp"), "127.0.0.1\t1\t\t\t\t\r\n127.0.0.1\t2\t\t\t\t\r\n");
  EXPECT_GT(checker_->RunningChecks(), 0) << "httpproxy_autocheck starts \"Check All\"";
  ASSERT_FALSE(prompt_->messages.empty());
  EXPECT_EQ(prompt_->messages.back(),
            "Autoupdate from 127.0.0.1 finished. \rProxy List successfully updated!");
  EXPECT_FALSE(Services().UserRequestedDownload);
  auto requests = web_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].substr(0, requests[0].find("\r\n")), "GET /plist.dat HTTP/1.0");
  EXPECT_NE(requests[0].find("\r\nReferer: " + std::string(kServiceReferer) + "\r\n"), std::string::npos);
  // Checks started by autocheck are stopped and drained, so none outlive the test.
  checker_->AbortWorking();
  ASSERT_TRUE(PumpUntil([&] { return checker_->RunningChecks() == 0; }));
}

TEST_F(OnlineServicesTest, AFailedDownloadLeavesTheListAsItWas) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* panel;
    bool first_connection_after;  // cleared by a failure, so the next connection tries again
  } cases[] = {
      {"404", [] {}, "Update: Finished Failed", false},
      // The temporary file cannot be written: whatever it held before must not be loaded.
      {"unwritable plist.tmp",
       [&] {
         web_.Script("/plist.dat", Ok("6.6.6.6\t6\t\t\t\t\r\n"));
         std::filesystem::create_directory("plist.tmp");
       },
       "Update: Finished successfully", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same single entry.
    list_.Clear();
    list_.AddEntry("10.9.9.9", "1");
    Services().FirstConnection = true;
    Services().UserRequestedDownload = true;
    c.arrange();
    Services().do_autoupdatelist();
    ASSERT_TRUE(PumpUntil([&] { return Services().RunningDownloads() == 0; }));
    EXPECT_EQ(Services().Panel2(), c.panel);
    ASSERT_EQ(list_.Count(), 1);
    EXPECT_EQ(list_.Entry(0).Addr, "10.9.9.9");
    EXPECT_EQ(Services().FirstConnection, c.first_connection_after);
  }
  EXPECT_NE(std::find(prompt_->messages.begin(), prompt_->messages.end(),
                      "Autoupdate from 127.0.0.1 finished. \rAn error occurred. No update was possible"),
            prompt_->messages.end());
}

TEST_F(OnlineServicesTest, AnEmptyUpdateUrlAnsweredWithCancelStartsNothing) {
  Settings().httpproxy_updateurl.clear();
  // The empty URL leads to a prompt, and no download starts and the panel stays empty.
  Services().do_autoupdatelist();
  EXPECT_EQ(Services().RunningDownloads(), 0);
  EXPECT_EQ(Services().Panel2(), "");
  ASSERT_EQ(prompt_->messages.size(), 1u);
  // It names the one URL there is, the directory's: no "default" that does not exist.
  EXPECT_EQ(prompt_->messages[0].rfind("No proxy-list URL is set (httpproxy_updateurl). Download the list from the "
                                       "directory, http",
                                       0),
            0u)
      << prompt_->messages[0];
  EXPECT_NE(prompt_->messages[0].find("/plist.dat, and keep that URL in the settings?"), std::string::npos);
}

TEST_F(OnlineServicesTest, TheNodeListIsPublishedAndANewVersionIsAskedAboutOnce) {
  web_.Script("/cgi-bin/show.cgi", Ok("<VER>2.8</VER><START>a<br>b<br><br>c"));
  // Two rounds against the same reply: the list is published each time, but version 2.8 is offered
  // only once.
  for (int round = 0; round < 2; ++round) {
    Services().RequestNodeList();
    EXPECT_TRUE(Services().GspRunning());
    ASSERT_TRUE(PumpUntil([&] { return !Services().GspRunning(); }));
    // Only private links are used by default, and these rows offer none.
    EXPECT_EQ(Services().Panel0(), "Node list: successful! #2, none with a private (TLS) link");
    EXPECT_EQ(PublishedNodeList().Get()->Lines(), (std::vector<std::string>{"a", "b"}));
  }
  int asked = static_cast<int>(std::count(prompt_->messages.begin(), prompt_->messages.end(),
                                          "There is a new version of the Murkeler available. Do you want to "
                                          "download it for free ?"));
  EXPECT_EQ(asked, 1);
  auto requests = web_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The version goes out as a query; the scripted server matches only the path before "?".
  EXPECT_EQ(requests[0].substr(0, requests[0].find("\r\n")), "GET /cgi-bin/show.cgi?ver=2.7 HTTP/1.0");
}

TEST_F(OnlineServicesTest, TheNodePanelSaysWhenNoListedNodeOffersAPrivateLink) {
  // The pinned row differs from old_link only by a trailing field of 64 characters, the length of
  // a node pin.
  const std::string old_link = "10.0.0.1-14000-KEYA-2.7-0-0", pinned = "10.0.0.2-14000-KEYB-2.7-0-0-" + std::string(64, 'e');
  struct Case {
    std::string rows;
    bool tls_nodes_only;
    std::string panel;
  } cases[] = {
      {old_link + "<br>" + pinned + "<br>", true, "Node list: successful! #2"},
      {old_link + "<br>", true, "Node list: successful! #1, none with a private (TLS) link"},
      {old_link + "<br>", false, "Node list: successful! #1"},
      {"", true, "Node list: successful! #0"},
  };
  // The panel counts every row and adds the TLS note only when tls_nodes_only is set and at least
  // one row is listed without a pinned one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    Settings().tls_nodes_only = c.tls_nodes_only;
    // The changed setting is published before the request so that it takes effect.
    PublishSettings();
    web_.Script("/cgi-bin/show.cgi", Ok("<VER>2.7</VER><START>" + c.rows));
    Services().RequestNodeList();
    ASSERT_TRUE(PumpUntil([&] { return !Services().GspRunning(); }));
    EXPECT_EQ(Services().Panel0(), c.panel);
  }
}

TEST_F(OnlineServicesTest, AFailedNodeListKeepsTheOldOne) {
  PublishedNodeList().Set(TLineList({"old"}));
  // The 404 leaves the published list untouched.
  Services().RequestNodeList();  // nothing scripted: 404
  ASSERT_TRUE(PumpUntil([&] { return !Services().GspRunning(); }));
  EXPECT_EQ(Services().Panel0(), "Node list: failed");
  EXPECT_EQ(PublishedNodeList().Get()->Lines(), std::vector<std::string>{"old"});
}

TEST_F(OnlineServicesTest, ASessionWaitingForTheNodeListGetsItsRowsOrIsToldOfTheFailure) {
  std::vector<std::optional<std::string>> delivered;
  web_.Script("/cgi-bin/show.cgi", Ok("<VER>2.7</VER><START>n1<br>n2<br>"));
  Services().RequestNodeListFor([&](const std::optional<std::string>& rows) { delivered.push_back(rows); });
  ASSERT_TRUE(PumpUntil([&] { return delivered.size() == 1; }));
  // A session gets the raw row text with "\r\n" appended; a 500 reply gives it nullopt instead.
  EXPECT_EQ(delivered[0], std::optional<std::string>("n1<br>n2<br>\r\n"));

  web_.Script("/cgi-bin/show.cgi", "HTTP/1.0 500 Broken\r\n\r\n");
  Services().RequestNodeListFor([&](const std::optional<std::string>& rows) { delivered.push_back(rows); });
  ASSERT_TRUE(PumpUntil([&] { return delivered.size() == 2; }));
  EXPECT_EQ(delivered[1], std::nullopt);
}

TEST_F(OnlineServicesTest, ARedirectedNodeListRequestGoesStraightToTheNewPlaceNextTime) {
  // A second server on its own port stands for the directory's new place.
  ScriptedWebServer moved;
  moved.Script("/new/show.cgi", Ok("<START>z<br>"));
  web_.Script("/cgi-bin/show.cgi",
              "HTTP/1.0 302 Found\r\nLocation: http://127.0.0.1:" + moved.Port() + "/new/show.cgi\r\n\r\n");
  Services().RequestNodeList();
  ASSERT_TRUE(PumpUntil([&] { return !Services().GspRunning(); }));
  EXPECT_EQ(PublishedNodeList().Get()->Lines(), std::vector<std::string>{"z"});
  // The node-list host and path now name the new place, so the next request goes there directly.
  EXPECT_EQ(Services().GspHost(), moved.Host());
  EXPECT_EQ(Services().GspPath(), "/new/show.cgi");
  EXPECT_EQ(Services().IppHost(), web_.Host()) << "the announcement keeps its own host";
  // The logged place gives the host without its port.
  EXPECT_NE(std::find(events_.begin(), events_.end(), "Redirected GSP to 127.0.0.1/new/show.cgi"), events_.end());
}

TEST_F(OnlineServicesTest, AnAnnouncementPostsItsFieldsInOrder) {
  web_.Script("/cgi-bin/chk4update.cgi", Ok("success available"));
  Settings().httpproxy_port = "14000";
  Settings().socks_type = 0;
  // Both rounds receive "success available"; the second still posts and succeeds.
  for (int round = 0; round < 2; ++round) {
    Services().AnnounceNode();
    EXPECT_EQ(Services().Panel2(), "Announcement: started");
    ASSERT_TRUE(PumpUntil([&] { return !Services().IppRunning(); }));
    EXPECT_EQ(Services().Panel2(), "Announcement: successful");
  }
  auto requests = web_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string& r = requests[0];
  // The announcement posts with HTTP/1.1, while the list requests use HTTP/1.0 GETs.
  EXPECT_EQ(r.substr(0, r.find("\r\n")), "POST /cgi-bin/chk4update.cgi HTTP/1.1");
  // Fields in a fixed order: port from httpproxy_port, key from run_key_, the version, socks_type,
  // and B1 repeating the key.
  EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), "port=14000&key=KEYQ&ver=2.7&socks_type=0&B1=KEYQ");
  int asked = static_cast<int>(std::count(prompt_->messages.begin(), prompt_->messages.end(),
                                          "There is a new version of the Murkeler available! Do you want to "
                                          "download it for free ?"));
  // The newer version is asked about once across both rounds.
  EXPECT_EQ(asked, 1);
}

TEST_F(OnlineServicesTest, AnnouncementsFailOrStayUnsent) {
  Services().AnnounceNode();  // nothing scripted: a 404 page without "success"
  ASSERT_TRUE(PumpUntil([&] { return !Services().IppRunning(); }));
  EXPECT_EQ(Services().Panel2(), "Announcement: failed");

  // With state_ipp at 0, AnnounceNode starts nothing, the panel keeps its last text and no request
  // reaches the server.
  Settings().state_ipp = 0;
  Services().AnnounceNode();
  EXPECT_FALSE(Services().IppRunning());
  EXPECT_EQ(Services().Panel2(), "Announcement: failed");
  EXPECT_EQ(web_.Requests().size(), 1u);
}

}  // namespace
}  // namespace mk::testing
