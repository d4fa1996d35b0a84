// Error numbers and texts users see in logs, and the resolution failures' exact messages.
#include <gtest/gtest.h>
#include <netdb.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "net/resolve.h"
#include "net/socket_errors.h"
#include "support/test_support.h"

namespace mk {
namespace {

// What the log says for failures the system itself reports: real calls, their errno
// through the socket numbering into the words a user reads.
TEST(SocketErrors, RealFailuresReadAsTheLogSaysThem) {
  // busy holds a port so that a bind to it fails as in use. closed_port has nothing listening, so
  // a connect to it is refused.
  test::PlainListener busy;
  const int closed_port = test::ClosedPort();
  // Each case gets a fresh, unconnected TCP socket from this.
  auto stream = [] { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); };
  const struct {
    const char* what;
    std::function<int(int fd)> call;  // on a fresh TCP socket; fails with errno set
    std::string text;
  } cases[] = {
      {"connect to a closed port",
       [&](int fd) {
         sockaddr_in sa = test::Loopback(closed_port);
         return connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
       },
       "Connection refused"},
      {"read before connecting",
       [](int fd) {
         char byte;
         return static_cast<int>(recv(fd, &byte, 1, 0));
       },
       "Socket is not connected"},
      {"send before connecting", [](int fd) { return static_cast<int>(send(fd, "x", 1, MSG_NOSIGNAL)); },
       "Connection aborted"},
      {"bind to a port in use",
       [&](int fd) {
         sockaddr_in sa = test::Loopback(busy.Port());
         return bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
       },
       "Address already in use"},
      {"accept on a socket that does not listen", [](int fd) { return accept(fd, nullptr, nullptr); },
       "Invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = stream();
    ASSERT_GE(fd, 0);
    // errno is cleared so that a value left from earlier cannot match. The call itself must return
    // a negative result.
    errno = 0;
    ASSERT_LT(c.call(fd), 0);
    // The raw errno goes through WSocketErrorFromErrno into the socket error numbering, and
    // WSocketErrorDesc turns that number into the text compared.
    EXPECT_EQ(WSocketErrorDesc(WSocketErrorFromErrno(errno)), c.text);
    close(fd);
  }
}

TEST(SocketErrors, ResolutionFailuresThrowTheirTexts) {
  // One character over 256, quoted whole in the expected message.
  const std::string long_name(257, 'a');
  const struct {
    std::function<void()> call;
    std::string text;
  } cases[] = {
      {[] { WSocketResolveHost(""); }, "WSocketResolveHost: '' Invalid Hostname."},
      {[&] { WSocketResolveHost(long_name); }, "WSocketResolveHost: '" + long_name + "' Invalid Hostname."},
      {[] { WSocketResolveHost("10.1.2.300"); }, "WSocketResolveHost: '10.1.2.300' Invalid IP address."},
      {[] { WSocketResolvePort("", "tcp"); }, "WSocketResolvePort: Invalid Port."},
      {[] { WSocketResolvePort("80", ""); }, "WSocketResolvePort: Invalid Proto."},
      {[] { WSocketResolveProto(""); }, "WSocketResolveProto: Invalid Protocol."},
  };
  // Each call must throw ESocketException. A call that returns is recorded as a failure, with its
  // expected text.
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "no exception for: " << c.text;
    } catch (const ESocketException& e) {
      EXPECT_EQ(e.what(), c.text);
    }
  }
  try {
    WSocketResolvePort("no-such-service", "tcp");
    ADD_FAILURE() << "no exception for an unknown service";
  } catch (const ESocketException& e) {
    // Only the prefix is compared: rfind at position 0 returns 0 when the message starts with it,
    // and the error number after '#' is not checked.
    EXPECT_EQ(std::string(e.what()).rfind("WSocketResolvePort: Cannot convert port 'no-such-service', Error #", 0), 0u)
        << e.what();
  }
  // And what does convert.
  EXPECT_EQ(DottedAddress(WSocketResolveHost("255.255.255.255")), "255.255.255.255");
  // Names go through the system's service and protocol tables ("http" to 80, "udp" to 17). Digit
  // strings such as "8080" and "6" are taken as numbers.
  EXPECT_EQ(WSocketResolvePort("http", "tcp"), 80);
  EXPECT_EQ(WSocketResolvePort("8080", "6"), 8080);
  EXPECT_EQ(WSocketResolveProto("6"), 6);
  EXPECT_EQ(WSocketResolveProto("udp"), 17);
}

}  // namespace
}  // namespace mk
