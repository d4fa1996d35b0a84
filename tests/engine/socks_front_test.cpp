// The SOCKS server side of the agent's port as bytes: every handshake the agent takes, in
// one piece and a byte at a time, and every one it refuses with the reply a client reads.
#include "engine/socks_front.h"

#include <gtest/gtest.h>

#include <string>

#include "net/socket_errors.h"

namespace mk {
namespace {

using namespace std::string_literals;

// What Feed ends with: the last step Take returned and the reply bytes gathered over every call.
struct Outcome {
  // Stays kMore until the front has a whole request or refuses.
  TSocksFront::Step step = TSocksFront::Step::kMore;
  std::string reply;
};

// The same out.reply goes to every call, and the cases expect it to hold all replies in order, so
// Take adds to it; byte by byte, feeding stops at the first step other than kMore, leaving any
// bytes after the request unfed.
Outcome Feed(TSocksFront& front, const std::string& bytes, bool byte_by_byte) {
  Outcome out;
  if (!byte_by_byte) {
    out.step = front.Take(bytes, out.reply);
    return out;
  }
  for (char c : bytes) {
    out.step = front.Take(std::string(1, c), out.reply);
    if (out.step != TSocksFront::Step::kMore) break;
  }
  return out;
}

// Two bytes, high byte first, as SOCKS carries a port: 443 gives 0x01 0xBB.
std::string Port(int port) {
  return std::string{static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)};
}

// Every accepted form must yield the host and port the client named, an IPv6 address in short form
// and a name never resolved, plus the replies a client would read.
TEST(SocksFront, TakesEveryConnectFormAndKeepsNamesAsNames) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string host;
    int port;
    std::string reply;  // before the request's own reply
    std::string rest;   // the program's bytes that came with the request
  };
  // A SOCKS 5 greeting offering the single method of no authentication.
  const std::string greeting = "\x05\x01\x00"s;
  const Case cases[] = {
      {"SOCKS 5, a name", greeting + "\x05\x01\x00\x03\x0b" "example.org"s + Port(443), "example.org", 443, "\x05\x00"s,
       ""},
      {"SOCKS 5, IPv4", greeting + "\x05\x01\x00\x01\x7f\x00\x00\x01"s + Port(80), "127.0.0.1", 80, "\x05\x00"s, ""},
      {"SOCKS 5, IPv6", greeting + "\x05\x01\x00\x04"s + std::string(15, '\0') + "\x01"s + Port(8080), "::1", 8080,
       "\x05\x00"s, ""},
      {"SOCKS 5, bytes right after the request", greeting + "\x05\x01\x00\x03\x01x"s + Port(22) + "SSH-2.0", "x", 22,
       "\x05\x00"s, "SSH-2.0"},
      {"SOCKS 5, a login offered where none is needed", "\x05\x01\x02\x01\x01u\x01p\x05\x01\x00\x03\x01h"s + Port(1),
       "h", 1, "\x05\x02\x01\x00"s, ""},
      {"SOCKS 4", "\x04\x01"s + Port(443) + "\x0a\x01\x02\x03user\x00"s, "10.1.2.3", 443, "", ""},
      {"SOCKS 4a", "\x04\x01"s + Port(80) + "\x00\x00\x00\x07\x00www.example.org\x00GET"s, "www.example.org", 80, "",
       "GET"},
  };
  // Each case runs whole and split, so a handshake cut at any byte must end in the same request.
  for (const Case& c : cases) {
    for (bool byte_by_byte : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (byte_by_byte ? ", a byte at a time" : ", at once"));
      TSocksFront front;
      Outcome out = Feed(front, c.bytes, byte_by_byte);
      // TakeRest hands over what arrived after the request; those bytes are the client program's,
      // meant for the destination.
      std::string rest = front.TakeRest();
      if (byte_by_byte) {
        // What came after the request's last byte was not fed yet.
        const size_t fed = c.bytes.size() - c.rest.size();
        ASSERT_EQ(out.step, TSocksFront::Step::kRequest);
        // Feed stopped at the request's last byte, so the front holds nothing more here and the
        // check compares against a zero-length piece.
        EXPECT_EQ(rest, c.bytes.substr(fed, rest.size()));
      } else {
        ASSERT_EQ(out.step, TSocksFront::Step::kRequest);
        EXPECT_EQ(rest, c.rest);
      }
      EXPECT_EQ(out.reply, c.reply);
      EXPECT_EQ(front.Host(), c.host);
      EXPECT_EQ(front.Port(), c.port);
      // After a request the front waits for the route's outcome before it sends the final reply.
      EXPECT_EQ(front.CurrentStage(), TSocksFront::Stage::kAwaiting);
      // The reply a client waits for: SOCKS 5's ten bytes, SOCKS 4's eight.
      TSocksFront copy = front;
      // By the SOCKS standards, SOCKS 5 answers 00 for success and SOCKS 4 answers 0x5a for
      // granted and 0x5b for rejected, each with a zero bound address.
      EXPECT_EQ(copy.Succeeded(false), c.bytes[0] == 5 ? "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00"s
                                                       : "\x00\x5a\x00\x00\x00\x00\x00\x00"s);
      EXPECT_EQ(front.Failed(TSocksFront::kConnectionRefused),
                c.bytes[0] == 5 ? "\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00"s : "\x00\x5b\x00\x00\x00\x00\x00\x00"s);
    }
  }
}

// Each refusal must be the whole reply stream a client sees, the front must record why, and after
// it the front must stay closed.
TEST(SocksFront, RefusesWhatItDoesNotServeWithTheReplyThatSaysWhy) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string reply;  // all that goes back, the refusal last
    // When set, a request is taken only after the user name "user" with password "secret".
    bool login = false;
  };
  const std::string greeting = "\x05\x01\x00"s;
  const Case cases[] = {
      {"no method it accepts", "\x05\x01\x80"s, "\x05\xff"s},
      {"BIND", greeting + "\x05\x02\x00\x01\x7f\x00\x00\x01"s + Port(80), "\x05\x00\x05\x07\x00\x01"s + std::string(6, '\0')},
      {"UDP ASSOCIATE", greeting + "\x05\x03\x00\x01\x7f\x00\x00\x01"s + Port(80),
       "\x05\x00\x05\x07\x00\x01"s + std::string(6, '\0')},
      {"an unknown address type", greeting + "\x05\x01\x00\x09"s, "\x05\x00\x05\x08\x00\x01"s + std::string(6, '\0')},
      {"a name that would split a CONNECT line", greeting + "\x05\x01\x00\x03\x05" "a\r\nb:"s + Port(80),
       "\x05\x00\x05\x01\x00\x01"s + std::string(6, '\0')},
      {"a name with a NUL after an address", greeting + "\x05\x01\x00\x03\x04" "e::\x00"s + Port(80),
       "\x05\x00\x05\x01\x00\x01"s + std::string(6, '\0')},
      {"a name with a port of its own", greeting + "\x05\x01\x00\x03\x06" "h:8080"s + Port(80),
       "\x05\x00\x05\x01\x00\x01"s + std::string(6, '\0')},
      {"an empty name", greeting + "\x05\x01\x00\x03\x00"s + Port(80), "\x05\x00\x05\x01\x00\x01"s + std::string(6, '\0')},
      {"port 0", greeting + "\x05\x01\x00\x01\x7f\x00\x00\x01"s + Port(0),
       "\x05\x00\x05\x01\x00\x01"s + std::string(6, '\0')},
      {"a reserved byte set", greeting + "\x05\x01\x01\x01\x7f\x00\x00\x01"s + Port(80),
       "\x05\x00\x05\x01\x00\x01"s + std::string(6, '\0')},
      {"SOCKS 4 BIND", "\x04\x02"s + Port(80) + "\x7f\x00\x00\x01\x00"s, "\x00\x5b"s + std::string(6, '\0')},
      {"SOCKS 4 to 0.0.0.0", "\x04\x01"s + Port(80) + "\x00\x00\x00\x00\x00"s, "\x00\x5b"s + std::string(6, '\0')},
      {"a SOCKS 4 user id without end", "\x04\x01"s + Port(80) + "\x7f\x00\x00\x01"s + std::string(700, 'u'),
       "\x00\x5b"s + std::string(6, '\0')},
      {"a SOCKS 4a name of 300 bytes, ended", "\x04\x01"s + Port(80) + "\x00\x00\x00\x01\x00"s + std::string(300, 'n') +
                                                 "\x00"s,
       "\x00\x5b"s + std::string(6, '\0')},
      {"a login needed, none offered", greeting, "\x05\xff"s, true},
      {"a wrong password", "\x05\x01\x02\x01\x04user\x05wrong"s, "\x05\x02\x01\x01"s, true},
      {"SOCKS 4 where a login is needed", "\x04\x01"s + Port(80) + "\x7f\x00\x00\x01\x00"s,
       "\x00\x5b"s + std::string(6, '\0'), true},
  };
  for (const Case& c : cases) {
    for (bool byte_by_byte : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (byte_by_byte ? ", a byte at a time" : ", at once"));
      TSocksFront front;
      // RequireLogin is called before any byte is fed, so the greeting is judged against it.
      if (c.login) front.RequireLogin("user", "secret");
      Outcome out = Feed(front, c.bytes, byte_by_byte);
      EXPECT_EQ(out.step, TSocksFront::Step::kRefused);
      EXPECT_EQ(out.reply, c.reply);
      // Every refusal leaves a reason in Problem.
      EXPECT_FALSE(front.Problem().empty());
      // A name that is none is told nowhere, not even in the log.
      EXPECT_EQ(front.Host().find_first_of("\r\n \0"s), std::string::npos);
      // Nothing more is taken from a refused client.
      std::string more;
      EXPECT_EQ(front.Take("\x05\x01\x00"s, more), TSocksFront::Step::kRefused);
      // Not even a second refusal reply is written.
      EXPECT_TRUE(more.empty());
    }
  }
}

// The greeting offers methods 0 and 2; where a login is needed the front picks 2, checks the
// login, and takes the request that follows within the same call.
TEST(SocksFront, ARightLoginIsTheOnlyWayInWhereOneIsNeeded) {
  TSocksFront front;
  front.RequireLogin("user", "secret");
  std::string reply;
  EXPECT_EQ(front.Take("\x05\x02\x00\x02\x01\x04user\x06secret\x05\x01\x00\x03\x01h"s + Port(443), reply),
            TSocksFront::Step::kRequest);
  // Two replies in one string: the method choice, then the login status.
  EXPECT_EQ(reply, "\x05\x02\x01\x00"s);
  // Authority joins host and port as host:port.
  EXPECT_EQ(front.Authority(), "h:443");
}

// After an early success reply the client starts speaking, and its first bytes decide whether the
// connection is handled as HTTP or as a raw tunnel.
TEST(SocksFront, AnEarlyReplyLetsTheFirstBytesTellHttpFromATunnel) {
  struct Case {
    std::string first_bytes;
    bool decided;
    bool http;
  };
  const Case cases[] = {
      {"GE", false, false},
      {"GET / HTTP/1.1\r\n", true, true},
      {"POST /form HTTP/1.1\r\n", true, true},
      {"CONNECT other:443 HTTP/1.1\r\n", true, false},  // a proxy at the destination
      {"\x16\x03\x01", true, false},                    // a TLS hello
      {"SSH-2.0-client\r\n", true, false},
      {"get / HTTP/1.1\r\n", true, false},
      {std::string(30, 'A'), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_bytes);
    TSocksFront front;
    std::string reply;
    ASSERT_EQ(front.Take("\x05\x01\x00\x05\x01\x00\x03\x01h"s + Port(80), reply), TSocksFront::Step::kRequest);
    // The true argument makes this the early reply the test name speaks of, sent before any route
    // is up.
    front.Succeeded(true);
    // Until the first bytes are judged, no answer reaches the client.
    EXPECT_FALSE(front.PassesAnswers());
    bool decided = false;
    // "GE" is too short to decide; a lowercase method, CONNECT, a TLS hello or 30 letters with no
    // request line are all judged not HTTP.
    EXPECT_EQ(front.SniffHttp(c.first_bytes, decided), c.http);
    EXPECT_EQ(decided, c.decided);
    // HTTP answers pass at once; a tunnel's bytes only once it is up.
    EXPECT_EQ(front.PassesAnswers(), c.http);
    if (decided && !c.http) {
      // For a tunnel, answers are held until TunnelOpen is called.
      front.TunnelOpen();
      EXPECT_TRUE(front.PassesAnswers());
    }
  }
}

// Maps what made a route fail, an HTTP status and a socket error, to the SOCKS 5 reply code a
// client gets.
TEST(SocksFront, AFailedRouteGetsTheCodeOfWhatFailed) {
  struct Case {
    int status;
    int error;
    TSocksFront::Reply code;
  };
  // A non-zero socket error decides the code, as each 502 case shows; with error 0 the status
  // alone does.
  const Case cases[] = {
      {502, WSAECONNREFUSED, TSocksFront::kConnectionRefused},
      {502, WSAETIMEDOUT, TSocksFront::kTtlExpired},
      {502, WSAHOST_NOT_FOUND, TSocksFront::kHostUnreachable},
      {502, WSAENETUNREACH, TSocksFront::kNetworkUnreachable},
      {502, 0, TSocksFront::kHostUnreachable},  // a proxy's gateway error: the destination's
      {504, 0, TSocksFront::kTtlExpired},
      {403, 0, TSocksFront::kNotAllowed},  // blocked, not a LAN client allowed, a node's rules
      {400, 0, TSocksFront::kNotAllowed},  // this proxy itself, a loop
      {503, 0, TSocksFront::kGeneralFailure},  // no hop, and no Yes to a less private route
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " after error " + std::to_string(c.error));
    // ReplyForFailure is static, so no handshake is needed to test the mapping.
    EXPECT_EQ(TSocksFront::ReplyForFailure(c.status, c.error), c.code);
  }
}

}  // namespace
}  // namespace mk
