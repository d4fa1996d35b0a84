// Error numbers and texts users see in logs, and the resolution failures' exact messages.
#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>
#include <functional>

#include "net/resolve.h"
#include "net/socket_errors.h"

namespace mk {
namespace {

TEST(SocketErrors, Descriptions) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {0, "No Error"},
      {10035, "Operation would block"},
      {10054, "Connection reset by peer"},
      {10057, "Socket is not connected"},
      {10061, "Connection refused"},
      {10093, "WinSock not initialized"},
      {11001, "Host not found"},
      {11004, "No Data"},
      {20003, "authentification method not acceptable"},
      {20016, "request rejected or failed"},
      {10000, "Not a WinSock error"},
      {12345, "Not a WinSock error"},
      {-1, "Not a WinSock error"},
  };
  for (const auto& c : cases) EXPECT_EQ(WSocketErrorDesc(c.code), c.text) << c.code;
  EXPECT_EQ(WSocketErrorText(10061, "Connect"), "Error 10061 in function Connect\r\nConnection refused");
}

TEST(SocketErrors, PlatformErrorsMapToTheSocketNumbering) {
  const struct {
    int err;
    int code;
  } errnos[] = {
      {0, 0},
      {ECONNREFUSED, 10061},
      {EAGAIN, 10035},
      {EWOULDBLOCK, 10035},
      {ECONNRESET, 10054},
      {ENOTCONN, 10057},
      {EADDRINUSE, 10048},
      {ETIMEDOUT, 10060},
      {EINVAL, 10022},
  };
  for (const auto& c : errnos) EXPECT_EQ(WSocketErrorFromErrno(c.err), c.code) << "errno " << c.err;

  EXPECT_EQ(WSocketErrorFromGai(EAI_NONAME, 0), 11001);
  EXPECT_EQ(WSocketErrorFromGai(EAI_AGAIN, 0), 11002);
  EXPECT_EQ(WSocketErrorFromGai(EAI_FAIL, 0), 11003);
  EXPECT_EQ(WSocketErrorFromGai(EAI_SYSTEM, ECONNREFUSED), 10061);
}

TEST(SocketErrors, ResolutionFailuresThrowTheirTexts) {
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
    EXPECT_EQ(std::string(e.what()).rfind("WSocketResolvePort: Cannot convert port 'no-such-service', Error #", 0), 0u)
        << e.what();
  }
  // And what does convert.
  EXPECT_EQ(DottedAddress(WSocketResolveHost("255.255.255.255")), "255.255.255.255");
  EXPECT_EQ(WSocketResolvePort("http", "tcp"), 80);
  EXPECT_EQ(WSocketResolvePort("8080", "6"), 8080);
  EXPECT_EQ(WSocketResolveProto("6"), 6);
  EXPECT_EQ(WSocketResolveProto("udp"), 17);
}

}  // namespace
}  // namespace mk
