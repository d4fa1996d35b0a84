// The session front's handling of a browser connection's first bytes: the tunnel key of
// another instance, "GET info" and "GET list", CONNECT, and a request routed straight on.
// Driven through the real listener and sessions over loopback: the harness is the browser
// and sends the input in pieces, then ends its side and reads until the session closes.
//
// Nothing may leave this machine, so every destination is blocked: the blocked-destination
// rules hold one line per printable byte, and every connect a session attempts ends in the
// agent's own "403" answer (after all the parsing the harness is after). A rule cannot
// match a name made of blanks and control bytes only (rules are trimmed): such a name is
// looked up and fails, which takes no time on a machine whose resolver is unreachable or
// absent, as on the build machines.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/line_list.h"
#include "common/rule_lists.h"
#include "common/settings.h"
#include "engine/cookie_filter.h"
#include "engine/proxy_server.h"
#include "engine/session_front.h"
#include "loopback.h"
#include "net/app_thread.h"

namespace {

constexpr const char* kRunKey = "KEYQXZ";

// Made once and never destroyed: it must not outlive its thread's reactor, which goes
// with the thread's other thread-locals before the process's statics.
mk::TProxyServer& Listener() {
  static mk::TProxyServer* listener = [] {
    mk::SetAppReactor(&mk::Reactor::ForThisThread());
    mk::TSettings& settings = mk::Settings();
    settings.userules = true;
    mk::PublishSettings();
    mk::TLineList blocked;
    for (int c = '!'; c <= 0xff; ++c) blocked.Add(std::string(1, static_cast<char>(c)));
    mk::PublishedBlockedDestinations().Set(blocked);
    // "GET list" answers from the rows at hand, without a download.
    mk::PublishedNodeList().Set(mk::TLineList({"10.9.8.7-8080-NODEKEY1-2.7-0", "10.9.8.6-8081-NODEKEY2-2.7-5"}));
    mk::PublishCookieRules(mk::TLineList());

    auto context = std::make_shared<mk::TSessionFrontContext>();
    context->run_key = kRunKey;
    auto server = std::make_unique<mk::TProxyServer>();
    // A session still waiting for a head when the harness has ended its side gives up
    // soon; the hang bound is well above this.
    server->RequestHeadTimeoutMs = 1000;
    server->ClientClass = [context] { return new mk::TNew(context); };
    server->SetAddr("127.0.0.1");
    server->SetProto("6");
    server->SetPort("0");
    if (!server->Start()) std::abort();
    return server.release();
  }();
  return *listener;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mk::TProxyServer& listener = Listener();
  mk::Reactor& loop = mk::Reactor::ForThisThread();
  FuzzedDataProvider in(data, size);
  std::vector<size_t> pieces;
  for (int i = in.ConsumeIntegralInRange(1, 4); i > 0; --i) pieces.push_back(in.ConsumeIntegralInRange<size_t>(1, 200));
  const std::string sent = in.ConsumeRemainingBytesAsString();

  mk::test::Peer browser = mk::test::Peer::ConnectTo(listener.BoundPort());
  if (!browser.Valid()) std::abort();
  size_t at = 0;
  for (size_t i = 0; at < sent.size(); ++i) {
    const size_t n = std::min(pieces[i % pieces.size()], sent.size() - at);
    // A session that answered early may have closed: the rest of the input is moot.
    if (!browser.SendAll(loop, std::string_view(sent).substr(at, n))) break;
    at += n;
    mk::test::Settle(loop, 2);
  }
  shutdown(browser.Fd(), SHUT_WR);
  std::string answer;
  char buf[4096];
  mk::fuzz::RunUntilOrHang(
      loop,
      [&] {
        ssize_t n;
        while ((n = recv(browser.Fd(), buf, sizeof buf, MSG_DONTWAIT)) > 0) answer.append(buf, static_cast<size_t>(n));
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
      },
      "the session's close");
  browser.Close();
  mk::fuzz::RunUntilOrHang(loop, [] { return mk::TProxyClient::LiveSessions() == 0; }, "the session's end");
  return 0;
}
