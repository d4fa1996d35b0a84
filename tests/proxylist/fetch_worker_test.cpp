/*
 * Drives THttpGetBin and its subclasses against a scripted server on the loopback address. It
 * checks the exact bytes each class sends, the fields it leaves behind, the errors it reports by
 * phase, and how it follows redirects. Run sets up log, error and completion callbacks that copy
 * the worker's fields into a shared RunState, pumps the app reactor until OnTerminate fires, then
 * waits for the worker to log its destroy line and for the live socket count to fall back.
 * ResolveRedirect and THttpPost::Succeeded are also tested alone on workers that are never
 * started.
 */
#include "proxylist/fetch_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/app_thread.h"
#include "net/reactor.h"
#include "net/socket_errors.h"
#include "support/test_support.h"

namespace mk {
namespace {

using test::kWait;

// A web server (or a "proxy") on 127.0.0.1 that answers from a script: connection n gets
// reply n (the last one repeats), then is closed. A reply of std::nullopt holds the
// connection open without a word until the server stops. Every request is recorded as it
// arrived, head and body (as far as its Content-Length says).
class ScriptedServer {
 public:
  // Serve starts in the constructor body, after every member, the listener included, has been
  // built.
  explicit ScriptedServer(std::vector<std::optional<std::string>> replies) : replies_(std::move(replies)) {
    thread_ = std::thread([this] { Serve(); });
  }
  // The stop flag is set before the join; Serve then leaves its 20 ms poll loop. Held connections
  // are closed only after the thread has ended, so held_ is no longer in use.
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    for (int fd : held_) close(fd);
  }
  int Port() const { return listener_.Port(); }
  // Returns a copy under the lock, because the serving thread may still be appending.
  std::vector<std::string> Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Waits (bounded by the stop flag) until fd is readable.
  bool Readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      // Each poll lasts 20 ms so the stop flag is checked often. A peer that closes also counts as
      // readable, and recv then returns 0.
      if (poll(&p, 1, 20) == 1) return true;
    }
    return false;
  }

  // Reads until the head's blank line and Content-Length bytes of body have arrived; wanted stays
  // npos until the head is complete, so reading goes on. Example: a head whose CR LF CR LF starts
  // at offset 100, with Content-Length: 12, gives wanted = 100 + 4 + 12 = 116.
  std::string ReadRequest(int fd) {
    std::string in;
    size_t wanted = std::string::npos;
    while (in.size() < wanted && Readable(fd)) {
      char buf[4096];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      const size_t head_end = in.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      const size_t cl = in.find("Content-Length: ");
      size_t body = 0;
      // Only a Content-Length before the head's end counts, so the same text inside a body is
      // ignored. The number is read from just past the 16 characters of "Content-Length: ".
      if (cl != std::string::npos && cl < head_end) body = std::stoul(in.substr(cl + 16));
      wanted = head_end + 4 + body;
    }
    return in;
  }

  void Serve() {
    size_t served = 0;
    // Ends once stop_ is set; failed accepts are skipped.
    while (Readable(listener_.Fd())) {
      int fd = accept4(listener_.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string request = ReadRequest(fd);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      // Connection n gets replies_[n]. Once the script runs out, every later connection gets the
      // last reply.
      const auto& reply = replies_[std::min(served++, replies_.size() - 1)];
      // A nullopt reply leaves the socket open and silent until the destructor closes it, which
      // stages a peer that never answers.
      if (!reply) {
        held_.push_back(fd);
        continue;
      }
      // send may write only part of the reply, so it loops until every byte is out or the worker
      // has closed.
      for (size_t done = 0; done < reply->size();) {
        ssize_t n = send(fd, reply->data() + done, reply->size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;  // the worker may cut an answer it does not want
        done += static_cast<size_t>(n);
      }
      close(fd);
    }
  }

  test::PlainListener listener_;
  const std::vector<std::optional<std::string>> replies_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<int> held_;
  std::thread thread_;
};

// One OnFetchError call as the test saw it: whether it was an HTTP status error, its phase, its
// message and its code.
struct FetchErrorSeen {
  bool http_status;
  int phase;
  std::string message;
  int code;
};

// What a run left in the worker's fields, copied in the completion callback, and what its
// events said on the way.
struct Outcome {
  int status_code = 0;
  bool got_data = false;
  std::string data;
  bool body_found = false;
  std::string body;
  bool success = false;
  bool timed_out = false;
  std::string addr, port, host, path, referer, full_url;
  std::vector<FetchErrorSeen> errors;
  std::vector<std::string> log;

  // A code of -1 matches any code in the given phase.
  bool HasError(int phase, int code = -1) const {
    for (const auto& e : errors)
      if (e.phase == phase && (code < 0 || e.code == code)) return true;
    return false;
  }
  bool Logged(const std::string& part) const {
    for (const auto& line : log)
      if (line.find(part) != std::string::npos) return true;
    return false;
  }
};

// Shared with the worker's callbacks, so nothing they touch dies with a failed test.
struct RunState {
  std::mutex mutex;
  Outcome out;
  bool done = false;
  // Atomic because WaitFor reads it without taking the mutex.
  std::atomic<bool> destroyed{false};
};

// The worker logs this line when it frees itself. Run uses it to see that the worker has been
// destroyed and that this line came last.
const std::string kDestroyLine = "THttpGetBin. Destroy Thread";

class FetchWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override { SetAppReactor(&app_); }
  void TearDown() override { SetAppReactor(nullptr); }

  // Starts the worker and waits, bounded, for its completion callback on this (the app)
  // thread and then for it to free itself and its socket.
  Outcome Run(THttpGetBin* worker) {
    // Taken before Start, so the final check shows that this worker's socket is gone, not that no
    // sockets exist.
    const int sockets_before = TCustomWSocket::LiveSocketCount();
    auto state = std::make_shared<RunState>();
    // With a known prefix, the log callback can match the destroy line exactly.
    worker->LogPrefix = "[t] ";
    worker->OnLog = [state](const std::string& line) {
      std::lock_guard lock(state->mutex);
      state->out.log.push_back(line);
      if (line == "[t] " + kDestroyLine) state->destroyed = true;
    };
    worker->OnFetchError = [state](THttpGetBin*, bool http, int phase, const std::string& msg, uint16_t code) {
      std::lock_guard lock(state->mutex);
      state->out.errors.push_back({http, phase, msg, code});
    };
    // Completion must come on the app thread and before the destroy line. Fields are copied here
    // because the worker frees itself afterwards and must not be touched once Run returns.
    worker->OnTerminate = [state](TThread* sender) {
      EXPECT_TRUE(OnAppThread());
      auto* w = static_cast<THttpGetBin*>(sender);
      std::lock_guard lock(state->mutex);
      Outcome& o = state->out;
      o.status_code = w->StatusCode;
      o.got_data = w->GotData;
      o.data = w->Data;
      // DataLen and BodyLen must agree with the sizes of the strings they describe.
      EXPECT_EQ(w->DataLen(), static_cast<int>(w->Data.size()));
      o.body_found = w->BodyFound;
      o.body = w->Body;
      EXPECT_EQ(w->BodyLen(), static_cast<int>(w->Body.size()));
      o.success = w->Success;
      o.timed_out = w->TimedOut;
      o.addr = w->Addr;
      o.port = w->Port;
      o.host = w->Host;
      o.path = w->Path;
      o.referer = w->Referer;
      o.full_url = w->FullUrl;
      EXPECT_FALSE(state->destroyed);
      state->done = true;
    };
    worker->Start();
    // RunUntil drives app_, so the callbacks delivered there get to run while the test waits.
    EXPECT_TRUE(test::RunUntil(app_, [&] {
      std::lock_guard lock(state->mutex);
      return state->done;
    })) << "no completion callback";
    EXPECT_TRUE(test::WaitFor([&] { return state->destroyed.load(); })) << "the worker did not free itself";
    EXPECT_TRUE(test::WaitFor([&] { return TCustomWSocket::LiveSocketCount() == sockets_before; }))
        << "the worker's socket outlived it";
    std::lock_guard lock(state->mutex);
    // The destroy line must be the worker's last log line; nothing may be logged after it.
    EXPECT_EQ(state->out.log.back(), "[t] " + kDestroyLine);
    return state->out;
  }

  // A worker that fetches `path` directly from the scripted server.
  template <class Worker = THttpGetBin>
  static Worker* DirectTo(const ScriptedServer& server, const std::string& path = "/") {
    // Addr and Host are both the loopback address, so the worker connects to the server directly
    // and sends a plain path.
    auto* w = new Worker;
    w->Addr = "127.0.0.1";
    w->Host = "127.0.0.1";
    w->Port = std::to_string(server.Port());
    w->Path = path;
    return w;
  }

  Reactor& app_ = Reactor::ForThisThread();
};

// A minimal 200 reply with an empty body, which is enough for success.
const std::string kOk = "HTTP/1.0 200 OK\r\n\r\n";
// Accept and User-Agent lines that the request classes below send word for word.
const std::string kAccept =
    "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, application/vnd.ms-powerpoint, "
    "application/vnd.ms-excel, application/msword, application/pdf, */*\r\n";
const std::string kAgent = "User-Agent: Mozilla/4.0 (compatible; MSIE 5.01; Windows NT 5.0)\r\n";

// A 302 reply with only a Location field and an empty body.
std::string Redirect(const std::string& location) {
  return "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\n\r\n";
}

// ---------------------------------------------------------------- requests on the wire

TEST_F(FetchWorkerTest, EachClassSendsItsRequestExactly) {
  struct Case {
    const char* name;
    std::function<THttpGetBin*(const ScriptedServer&)> make;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"GET, fields trimmed, no Referer",
       [](const ScriptedServer& s) {
         // Path and Host are trimmed before sending, and a Referer of blanks writes no Referer
         // line at all.
         auto* w = DirectTo(s, " /a.jpg ");
         w->Host = " h ";
         w->Referer = "  ";
         return w;
       },
       "GET /a.jpg HTTP/1.0\r\n" + kAccept + "Accept-Language: de\r\nAccept-Encoding: gzip, deflate\r\n" + kAgent +
           "Host: h\r\nProxy-Connection: no-cache\r\nPragma: Keep-Alive\r\n\r\n"},
      {"GET with Referer and proxy credentials (untrimmed in the encoding)",
       [](const ScriptedServer& s) {
         // Sent to a proxy, the absolute URL goes in the request line, the Referer is trimmed, and
         // Proxy-Authorization appears because ProxyUser is set.
         auto* w = new TGsp2;
         w->Addr = "127.0.0.1";
         w->Port = std::to_string(s.Port());
         w->Host = "b";
         w->Path = "http://b/x";
         w->Referer = " http://a/ ";
         w->ProxyUser = "u";
         w->ProxyPass = "p w ";
         return w;
       },
       "GET http://b/x HTTP/1.0\r\n" + kAccept + "Referer: http://a/\r\nAccept-Language: de\r\n" +
           "Accept-Encoding: gzip, deflate\r\n" + kAgent +
           "Host: b\r\nProxy-Connection: no-cache\r\nProxy-Authorization: Basic dTpwIHcg\r\n"
           "Pragma: Keep-Alive\r\n\r\n"},
      {"GET with a password but no user: no credentials at all",
       [](const ScriptedServer& s) {
         // ProxyPass without ProxyUser sends no Proxy-Authorization line.
         auto* w = DirectTo(s, "/");
         w->Host = "h";
         w->ProxyPass = "secret";
         return w;
       },
       "GET / HTTP/1.0\r\n" + kAccept + "Accept-Language: de\r\nAccept-Encoding: gzip, deflate\r\n" + kAgent +
           "Host: h\r\nProxy-Connection: no-cache\r\nPragma: Keep-Alive\r\n\r\n"},
      {"POST with a prepared body",
       [](const ScriptedServer& s) {
         // THttpPost sends PostData as the body, uses PostLen as Content-Length and speaks
         // HTTP/1.0.
         auto* w = DirectTo<THttpPost>(s, "/form");
         w->Host = "h";
         w->PostData = "a=b&c";
         w->PostLen = 5;
         return w;
       },
       "POST /form HTTP/1.0\r\n" + kAccept + "Accept-Language: de\r\nAccept-Encoding: gzip, deflate\r\n" + kAgent +
           "Host: h\r\nProxy-Connection: no-cache\r\nPragma: Keep-Alive\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 5\r\n\r\na=b&c"},
      {"POST built from fields, Referer line even when empty",
       [](const ScriptedServer& s) {
         // THttpPost2 joins the AddField pairs in order into "port=1&ver=2", 12 bytes. It speaks
         // HTTP/1.1, orders its headers differently and sends no proxy credentials.
         auto* w = DirectTo<THttpPost2>(s, "/pub");
         w->Host = "h";
         w->ProxyUser = "ignored";
         w->AddField("port", "1");
         w->AddField("ver", "2");
         return w;
       },
       "POST /pub HTTP/1.1\r\n" + kAccept +
           "Referer: \r\nAccept-Language: de\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           "Accept-Encoding: gzip, deflate\r\n" +
           kAgent + "Host: h\r\nContent-Length: 12\r\nProxy-Connection: no-cache\r\nPragma: Keep-Alive\r\n\r\n" +
           "port=1&ver=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({kOk});
    Outcome out = Run(c.make(server));
    ASSERT_EQ(server.Requests().size(), 1u);
    // This is an exact byte comparison, so header order, spacing and the body all count.
    EXPECT_EQ(server.Requests()[0], c.expected);
    EXPECT_TRUE(out.got_data);
  }
}

// ---------------------------------------------------------------- responses and verdicts

TEST_F(FetchWorkerTest, VerdictFollowsWhatTheResponseHolds) {
  struct Case {
    std::string reply;
    int status;
    bool body_found;
    std::string body;
  };
  // A status of -1 means no HTTP status line was found. Data still keeps every byte received, and
  // Success equals BodyFound in every case.
  const std::vector<Case> cases = {
      // A proxy that answers with anything at all: the checker needs every byte of it.
      {"SSH-2.0-not a web server\r\n", -1, false, ""},
      {"no version here\r\n\r\nbut a blank line", -1, false, ""},
      {"HTTP/1.0 200 OK\r\nServer: t\r\n\r\nhello\r\n\r\nworld", 200, true, "hello\r\n\r\nworld"},
      {"HTTP/1.1 200 OK\r\n\r\n", 200, true, ""},
      // A head that never ends is no body, whatever its status says.
      {"HTTP/1.1 200 OK\r\nServer: t\r\n", -1, false, ""},
      {"HTTP/1.1 404 Not Found\r\n\r\nnope", 404, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    ScriptedServer server({c.reply});
    Outcome out = Run(DirectTo(server));
    EXPECT_TRUE(out.got_data);
    EXPECT_EQ(out.data, c.reply);
    EXPECT_EQ(out.status_code, c.status);
    // The response code is logged even when it is -1.
    EXPECT_TRUE(out.Logged("Server Response Code : " + std::to_string(c.status)));
    EXPECT_EQ(out.body_found, c.body_found);
    EXPECT_EQ(out.body, c.body);
    EXPECT_EQ(out.success, c.body_found);
    EXPECT_FALSE(out.timed_out);
  }
}

TEST_F(FetchWorkerTest, ErrorStatusIsReportedAndTheRunStillEndsWithItsData) {
  // The message is what the user reads after the status number ("the directory answered
  // 404 RC_NOT_FOUND"); a status without a name still gets one.
  const struct {
    int code;
    std::string reply, message;
  } cases[] = {
      {404, "HTTP/1.1 404 Not Found\r\nServer: t\r\n\r\nmissing", "RC_NOT_FOUND"},
      {503, "HTTP/1.1 503 Service Unavailable\r\n\r\nlater", "RC_SERVICE_UNAVAILABLE"},
      {418, "HTTP/1.1 418 I'm a teapot\r\n\r\ntea", "RC_UNKNOWN_ERROR_CODE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    ScriptedServer server({c.reply});
    Outcome out = Run(DirectTo(server));
    // The status error is the only error reported, and Data still holds the whole reply even
    // though Success is false.
    ASSERT_EQ(out.errors.size(), 1u);
    EXPECT_TRUE(out.errors[0].http_status);
    EXPECT_EQ(out.errors[0].phase, fpHttpStatus);
    EXPECT_EQ(out.errors[0].code, c.code);
    EXPECT_EQ(out.errors[0].message, c.message);
    EXPECT_EQ(out.data, c.reply);
    EXPECT_FALSE(out.success);
  }
}

// A 6019-byte reply against a 2000-byte bound: the run fails in fpReceive, not as an HTTP status,
// and keeps at most 2000 bytes.
TEST_F(FetchWorkerTest, ALargerResponseThanItsBoundFailsTheRun) {
  const std::string reply = kOk + std::string(6000, 'x');
  ScriptedServer server({reply});
  auto* w = DirectTo(server);
  w->MaxResponseBytes = 2000;
  Outcome out = Run(w);
  EXPECT_TRUE(out.HasError(fpReceive));
  EXPECT_FALSE(out.HasError(fpHttpStatus));
  EXPECT_LE(out.data.size(), 2000u);
  EXPECT_FALSE(out.body_found);
  EXPECT_FALSE(out.success);
  EXPECT_TRUE(out.Logged("run ends"));
}

// ---------------------------------------------------------------- failures before any data

TEST_F(FetchWorkerTest, FailuresBeforeAnyDataEndTheRunInTheirPhase) {
  struct Case {
    const char* name;
    std::optional<std::string> reply;  // of the server the worker is pointed at
    std::function<void(THttpGetBin&)> setup;
    int phase;
    int code;  // -1: any
    bool timed_out;
  };
  // A port with nothing listening on it, for the refused case.
  const int closed_port = test::ClosedPort();
  // An empty port and a port that is no number both fail in fpSocketError with WSAEINVAL. Only the
  // silent peer sets TimedOut.
  const std::vector<Case> cases = {
      {"connection refused", kOk, [&](THttpGetBin& w) { w.Port = std::to_string(closed_port); }, fpConnect,
       WSAECONNREFUSED, false},
      {"name that cannot resolve", kOk, [](THttpGetBin& w) { w.Addr = w.Host = "nothing-here.invalid"; }, fpLookup, -1,
       false},
      {"empty port", kOk, [](THttpGetBin& w) { w.Port = ""; }, fpSocketError, WSAEINVAL, false},
      {"port that is no number", kOk, [](THttpGetBin& w) { w.Port = "8o"; }, fpSocketError, WSAEINVAL, false},
      {"peer that accepts and never answers", std::nullopt, [](THttpGetBin& w) { w.RunTimeoutMs = 300; },
       fpSocketError, WSAETIMEDOUT, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({c.reply});
    auto* w = DirectTo(server);
    c.setup(*w);
    Outcome out = Run(w);
    EXPECT_TRUE(out.HasError(c.phase, c.code));
    EXPECT_FALSE(out.HasError(fpHttpStatus));
    EXPECT_FALSE(out.got_data);
    EXPECT_TRUE(out.data.empty());
    EXPECT_FALSE(out.success);
    // StatusCode stays 0 when no data arrived, unlike the -1 left for data without a status line.
    EXPECT_EQ(out.status_code, 0);
    EXPECT_EQ(out.timed_out, c.timed_out);
  }
}

TEST_F(FetchWorkerTest, TimeoutIsReportedWithTheSocketLayersText) {
  ScriptedServer server({std::nullopt});
  auto* w = DirectTo(server);
  w->RunTimeoutMs = 300;
  Outcome out = Run(w);
  // The message of the timeout error must be WSocketErrorDesc's text for that code, and the log
  // line must show the code followed by the same text.
  ASSERT_TRUE(out.HasError(fpSocketError, WSAETIMEDOUT));
  for (const auto& e : out.errors) {
    if (e.code == WSAETIMEDOUT) {
      EXPECT_EQ(e.message, WSocketErrorDesc(WSAETIMEDOUT));
    }
  }
  EXPECT_TRUE(out.Logged("THttpGetBin. Error : 10060 = " + WSocketErrorDesc(WSAETIMEDOUT)));
  EXPECT_EQ(server.Requests().size(), 1u);  // it did connect and ask
}

// ---------------------------------------------------------------- redirects

TEST_F(FetchWorkerTest, DirectRedirectToARootedPathAsksTheSameServer) {
  // The second request goes to the same server with the rooted path. It carries a Referer built
  // from the first URL and keeps the same Host.
  ScriptedServer server({Redirect("/next"), kOk + "there"});
  Outcome out = Run(DirectTo(server, "/prev"));
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].rfind("GET /next HTTP/1.0\r\n", 0), 0u) << requests[1];
  EXPECT_NE(requests[1].find("\r\nReferer: http://127.0.0.1/prev\r\n"), std::string::npos) << requests[1];
  EXPECT_NE(requests[1].find("\r\nHost: 127.0.0.1\r\n"), std::string::npos);
  EXPECT_EQ(out.full_url, "http://127.0.0.1/next");
  // Only the last connection's bytes are kept.
  EXPECT_EQ(out.data, kOk + "there");
  EXPECT_EQ(out.status_code, 200);
  EXPECT_TRUE(out.success);
  EXPECT_EQ(out.body, "there");
}

TEST_F(FetchWorkerTest, RedirectThroughAProxyAsksTheSameProxyForTheNewAddress) {
  struct Case {
    std::string location;
    std::string target;
    std::string host;
  };
  const std::vector<Case> cases = {
      {"http://b/x", "http://b/x", "b"},
      {"http://b:8080/x", "http://b:8080/x", "b"},
      {"/y?q=1", "http://a/y?q=1", "a"},
      {"next.html", "http://a/dir/next.html", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    ScriptedServer proxy({Redirect(c.location), kOk});
    auto* w = new THttpGetBin;
    w->Addr = "127.0.0.1";
    w->Port = std::to_string(proxy.Port());
    w->Host = "a";
    w->Path = "http://a/dir/start";
    Outcome out = Run(w);
    const auto requests = proxy.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].rfind("GET " + c.target + " HTTP/1.0\r\n", 0), 0u) << requests[1];
    EXPECT_NE(requests[1].find("\r\nHost: " + c.host + "\r\n"), std::string::npos) << requests[1];
    EXPECT_NE(requests[1].find("\r\nReferer: http://a/dir/start\r\n"), std::string::npos) << requests[1];
    EXPECT_TRUE(out.success);
  }
}

// OnRedirect receives the raw Location and a FullUrl already resolved. Setting allow to false
// stops before a second request, leaving the 302 as the run's result.
TEST_F(FetchWorkerTest, RedirectHandlerMayRefuseAndSeesTheLocation) {
  ScriptedServer server({Redirect("/elsewhere"), kOk});
  auto* w = DirectTo(server, "/start");
  auto seen = std::make_shared<std::string>();
  w->OnRedirect = [seen](THttpGetBin* worker, const std::string& location, bool& allow) {
    *seen = location + " -> " + worker->FullUrl;
    allow = false;
  };
  Outcome out = Run(w);
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(*seen, "/elsewhere -> http://127.0.0.1/elsewhere");
  EXPECT_EQ(out.status_code, 302);
  EXPECT_TRUE(out.got_data);
  EXPECT_FALSE(out.success);
}

// An exception thrown from OnRedirect is logged and no redirect is made, yet OnTerminate still
// runs, as Run requires.
TEST_F(FetchWorkerTest, AThrowingOwnerCallbackEndsTheRunButNotTheCompletion) {
  ScriptedServer server({Redirect("/elsewhere"), kOk});
  auto* w = DirectTo(server);
  w->OnRedirect = [](THttpGetBin*, const std::string&, bool&) { throw std::runtime_error("owner failed"); };
  Outcome out = Run(w);
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_TRUE(out.Logged("owner failed"));
  EXPECT_FALSE(out.success);
}

TEST_F(FetchWorkerTest, RedirectLoopStopsAfterItsLimit) {
  // Every connection gets the same redirect, so the worker makes its first request plus
  // kMaxRedirects follow-ups and then stops.
  ScriptedServer server({Redirect("/again")});
  Outcome out = Run(DirectTo(server));
  EXPECT_EQ(server.Requests().size(), static_cast<size_t>(THttpGetBin::kMaxRedirects + 1));
  EXPECT_TRUE(out.Logged("Too many redirects"));
  EXPECT_FALSE(out.body_found);
  EXPECT_FALSE(out.success);
}

TEST_F(FetchWorkerTest, RedirectWithoutLocationEndsTheRun) {
  // A body line that looks like the field is no location: it is the document's text.
  for (const std::string body : {"", "Location: /from-the-body\r\n"}) {
    SCOPED_TRACE(body);
    // Only header fields are searched for Location; the same text after the blank line is not
    // followed.
    ScriptedServer server({"HTTP/1.0 301 Moved\r\n\r\n" + body, kOk});
    Outcome out = Run(DirectTo(server));
    EXPECT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(out.status_code, 301);
    EXPECT_FALSE(out.success);
  }
}

// ResolveRedirect on its own: how every kind of Location value lands in the fields.
TEST(FetchWorkerRedirectTarget, LocationUpdatesTheRequestFields) {
  struct Case {
    const char* name;
    std::string addr, host, port, path;  // before
    std::string location;
    std::string want_addr, want_host, want_port, want_path, want_full, want_referer;
  };
  // The direct cases have Addr equal to Host and a plain Path, and their FullUrl and Referer carry
  // no port, whatever Port holds. In the proxy cases Addr and Port stay the proxy's, Path becomes
  // an absolute URL, and an explicit :80 is dropped.
  const std::vector<Case> cases = {
      {"direct, rooted", "h", "h", "81", "/p/q", "/n", "h", "h", "81", "/n", "http://h/n", "http://h/p/q"},
      {"direct, absolute with port", "h", "h", "80", "/p", "http://b:8080/x", "b", "b", "8080", "/x", "http://b/x",
       "http://h/p"},
      {"direct, absolute without path", "h", "h", "81", "/p", "http://b", "b", "b", "80", "/", "http://b",
       "http://h/p"},
      {"direct, relative", "h", "h", "80", "/p/q", "next.html", "h", "h", "80", "/p/next.html",
       "http://h/p/next.html", "http://h/p/q"},
      {"direct, relative upwards", "h", "h", "80", "/p/q/r", "../up.html", "h", "h", "80", "/p/up.html",
       "http://h/p/up.html", "http://h/p/q/r"},
      {"direct, new query", "h", "h", "80", "/p/q?page=1", "?page=2", "h", "h", "80", "/p/q?page=2",
       "http://h/p/q?page=2", "http://h/p/q?page=1"},
      {"proxy, absolute", "10.0.0.1", "a", "3128", "http://a/s", "http://b/x", "10.0.0.1", "b", "3128",
       "http://b/x", "http://b/x", "http://a/s"},
      {"proxy, default port dropped", "10.0.0.1", "a", "3128", "http://a/s", "http://b:80/x", "10.0.0.1", "b",
       "3128", "http://b/x", "http://b/x", "http://a/s"},
      {"proxy, rooted keeps the fetched server's port", "10.0.0.1", "a", "3128", "http://a:81/d/s", "/y",
       "10.0.0.1", "a", "3128", "http://a:81/y", "http://a:81/y", "http://a:81/d/s"},
      {"proxy, relative", "10.0.0.1", "a", "3128", "http://a/d/s", "./t", "10.0.0.1", "a", "3128",
       "http://a/d/t", "http://a/d/t", "http://a/d/s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    THttpGetBin w;  // never started
    w.Addr = c.addr;
    w.Host = c.host;
    w.Port = c.port;
    w.Path = c.path;
    w.ResolveRedirect(c.location);
    EXPECT_EQ(w.Addr, c.want_addr);
    EXPECT_EQ(w.Host, c.want_host);
    EXPECT_EQ(w.Port, c.want_port);
    EXPECT_EQ(w.Path, c.want_path);
    EXPECT_EQ(w.FullUrl, c.want_full);
    EXPECT_EQ(w.Referer, c.want_referer);
  }
}

// ---------------------------------------------------------------- the POST verdict

TEST(FetchWorkerPost, SucceededWhenTheResponseHoldsTheSuccessText) {
  struct Case {
    std::string success_text;
    bool got_data;
    std::string data;
    bool want;
  };
  const std::vector<Case> cases = {
      {"", false, "", true},
      {"Thanks", true, "HTTP/1.0 200 OK\r\n\r\nThanks!", true},
      {"Thanks", true, "HTTP/1.0 200 OK\r\n\r\nthanks!", false},  // case counts
      {"Thanks", true, "Than", false},
      {"Thanks", false, "Thanks", false},
      {"Thanks", true, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.success_text + " in " + c.data);
    THttpPost w;
    w.SuccessText = c.success_text;
    w.GotData = c.got_data;
    w.Data = c.data;
    // Succeeded is called directly on fields set by hand, with no run at all.
    EXPECT_EQ(w.Succeeded(), c.want);
  }
}

}  // namespace
}  // namespace mk
