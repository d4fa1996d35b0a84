// A check that fails says why, in the words a user looks for, not "no answer" for all.
#include <gtest/gtest.h>

#include "net/socket_errors.h"
#include "proxylist/check_engine.h"
#include "proxylist/fetch_worker.h"

namespace mk {
namespace {

// The banner a passing answer must hold. CheckFailureReason takes it as its second argument, and
// the block-page row wraps it so that holding it is not enough.
constexpr const char* kBanner = "Welcome to TcpSrvCNN,BBC,democratic freedom for all";

// Each row sets the worker's result fields as a finished fetch would leave them, then checks the
// reason that comes back.
TEST(CheckFailureReason, NamesWhatWentWrong) {
  struct Case {
    const char* what;
    // A phase of -1 with code 0 marks rows with no socket error, so the outcome rests on the data
    // alone.
    int phase, code;
    // One time-out code gives three reasons by these flags: not connected means the 15 s connect
    // bound, connected without data the 60 s answer bound, and with data an answer that never
    // ended.
    bool connected, timed_out;
    std::string data;
    // An empty reason means the check passes.
    std::string reason;  // its start, or all of it
  } cases[] = {
      {"a name nobody knows", fpLookup, WSAHOST_NOT_FOUND, false, false, "", "no such host"},
      {"a lookup the resolver gave up on", fpLookup, WSATRY_AGAIN, false, false, "", "name lookup failed ("},
      {"a closed port", fpConnect, WSAECONNREFUSED, false, false, "", "refused: nothing accepts connections"},
      {"an address no route leads to", fpConnect, WSAEHOSTUNREACH, false, false, "", "unreachable ("},
      {"a connect that never completes", fpSocketError, WSAETIMEDOUT, false, true, "", "time-out: no connection within 15 s"},
      {"connected, then silence", fpSocketError, WSAETIMEDOUT, true, true, "", "time-out: no answer within 60 s"},
      {"an answer that never ends", fpSocketError, WSAETIMEDOUT, true, true, kBanner,
       "time-out: the answer did not end within 60 s"},
      {"closed at once", -1, 0, true, false, "", "closed without an answer"},
      {"reset at once", fpClosed, WSAECONNRESET, true, false, "", "reset without an answer"},
      {"something else listening", -1, 0, true, false, "SSH-2.0-OpenSSH_9.2\r\n", "not HTTP"},
      {"an error page", -1, 0, true, false, "HTTP/1.0 502 Bad Gateway\r\n\r\nno\r\n",
       "wrong page: \"502 Bad Gateway\" without the test page"},
      {"another site's page", -1, 0, true, false, "HTTP/1.1 200 OK\r\n\r\n<html>portal</html>",
       "wrong page: \"200 OK\" without the test page"},
      {"a block page around the banner", -1, 0, true, false, std::string("HTTP/1.0 200 OK\r\n\r\n") + kBanner + " DENIED",
       "wrong page: a block page (it holds \"denied\")"},
      {"the test page cut by a reset", fpClosed, WSAECONNRESET, true, false, std::string(kBanner) + "\r\nGET /cnn",
       "reset: the answer was cut part-way"},
      {"the test page", -1, 0, true, false, std::string(kBanner) + "\r\nGET /cnn.html HTTP/1.0\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    THttpGetBin worker;  // never started: only its result fields are read
    worker.Port = "3128";
    worker.ErrorPhase = c.phase;
    worker.ErrorCode = c.code;
    worker.Connected = c.connected;
    worker.TimedOut = c.timed_out;
    worker.Data = c.data;
    // GotData follows from Data, so no row can set the two apart.
    worker.GotData = !c.data.empty();
    std::string reason = CheckFailureReason(worker, kBanner);
    if (c.reason.empty()) {
      EXPECT_EQ(reason, "");
    } else {
      // Only the prefix is compared, so reasons that go on past it, like "unreachable (", still
      // match. The full reason is printed when they differ.
      EXPECT_EQ(reason.substr(0, c.reason.size()), c.reason) << reason;
    }
  }
}

}  // namespace
}  // namespace mk
