/*
 * Tests the console's access gate, each from a table whose failures print the case's label or
 * host. IsOwnHostField decides whether a Host value names the agent. JudgeConsoleRequest combines
 * the host, method, Origin, Sec-Fetch-Site and token of a TConsoleRequest with a TConsoleAccess
 * into a TConsoleVerdict. ConsoleRequestState decides whether buffered bytes already form one
 * whole request within bounds. ParseConsoleRequest fills the fields that the judge and the host
 * check then read.
 */
#include "engine/console_door.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mk {
namespace {

// Serves both as the port the host cases are checked against and as access.listener_port, so
// "localhost:14000" passes only because the two match.
constexpr int kPort = 14000;
// The token every access expects; "a wrong token" below differs from it in the last character
// only, so a prefix match would wrongly accept it.
const std::string kToken = "0123456789abcdef0123456789abcdef";

// By the table, letter case and one trailing dot do not matter. The reserved name passes bare or
// with :80 only. Loopback names pass only with the listener port. Any suffix, extra colon, empty
// port, empty value or other address fails.
TEST(ConsoleDoor, OnlyTheAgentsOwnNamesAndAddressesAreItsHost) {
  struct Case {
    const char* host;
    bool own;
  } cases[] = {
      {"murkeler.internal", true},
      {"MURKELER.Internal.", true},
      {"murkeler.internal:80", true},
      {"murkeler.internal:14000", false},  // the reserved name lives at port 80 of the proxy
      {"localhost:14000", true},
      {"LocalHost:14000", true},
      {"127.0.0.1:14000", true},
      {"[::1]:14000", true},
      {"localhost", false},  // port 80: not where the agent listens
      {"127.0.0.1:14001", false},
      {"evil.example:14000", false},  // a rebound name
      {"localhost.evil.example:14000", false},
      {"murkeler.internal.evil.example", false},
      {"127.0.0.1.nip.io:14000", false},
      {"[::1]x:14000", false},
      {"localhost:14000:1", false},
      {"localhost:", false},
      {"", false},
      {"198.51.100.7:14000", false},  // no address of this machine
  };
  // Streaming the host names the failing row, since the table has no labels.
  for (const Case& c : cases) EXPECT_EQ(IsOwnHostField(c.host, kPort), c.own) << c.host;
}

// Builds a request to /mode. A null token leaves "token" out of the form entirely, which differs
// from an empty token; the table expects kBadToken for both.
TConsoleRequest Request(const char* method, const char* host, const char* origin, const char* fetch_site,
                        const char* token) {
  TConsoleRequest request;
  request.method = method;
  request.path = "/mode";
  request.host = host;
  request.origin = origin;
  request.fetch_site = fetch_site;
  if (token != nullptr) request.form["token"] = token;
  return request;
}

// The table shows that a foreign host gives kWrongHost even for a GET or with a good token. An
// absent Origin passes only if Sec-Fetch-Site is not cross-site. An Origin of "null" or of the
// other entry name is foreign. A client off this machine gets kLanClosed at a loopback name. Such
// a client may read under the reserved name only with lan_view and change only with lan_change as
// well.
TEST(ConsoleDoor, ChangesNeedOwnHostOwnOriginAndThisRunsToken) {
  using V = TConsoleVerdict;
  // kToken outlives the table, so this pointer stays valid while the cases are built.
  const char* good = kToken.c_str();
  struct Case {
    const char* label;
    TConsoleRequest request;
    bool this_machine;
    bool lan_view;
    bool lan_change;
    V verdict;
  } cases[] = {
      {"a page, looked at", Request("GET", "localhost:14000", "", "", nullptr), true, false, false, V::kRead},
      {"a page by the reserved name", Request("HEAD", "murkeler.internal", "", "cross-site", nullptr), true, false,
       false, V::kRead},
      {"the console's own form", Request("POST", "localhost:14000", "http://localhost:14000", "same-origin", good),
       true, false, false, V::kChange},
      {"the form under the reserved name",
       Request("POST", "murkeler.internal", "http://murkeler.internal", "same-origin", good), true, false, false,
       V::kChange},
      {"a client that names no origin (curl)", Request("POST", "127.0.0.1:14000", "", "", good), true, false, false,
       V::kChange},
      {"another site's form, with a stolen token",
       Request("POST", "localhost:14000", "http://evil.example", "cross-site", good), true, false, false,
       V::kForeignSite},
      {"another site's fetch without Origin", Request("POST", "localhost:14000", "", "cross-site", good), true, false,
       false, V::kForeignSite},
      {"a sandboxed frame (Origin null)", Request("POST", "localhost:14000", "null", "", good), true, false, false,
       V::kForeignSite},
      {"the other entry's origin", Request("POST", "localhost:14000", "http://murkeler.internal", "same-site", good),
       true, false, false, V::kForeignSite},
      {"no token", Request("POST", "localhost:14000", "http://localhost:14000", "same-origin", nullptr), true, false,
       false, V::kBadToken},
      {"a wrong token", Request("POST", "localhost:14000", "", "", "0123456789abcdef0123456789abcdee"), true, false,
       false, V::kBadToken},
      {"an empty token", Request("POST", "localhost:14000", "", "", ""), true, false, false, V::kBadToken},
      {"a rebound name", Request("POST", "evil.example:14000", "http://evil.example:14000", "same-origin", good), true,
       false, false, V::kWrongHost},
      {"a rebound name, only looking", Request("GET", "evil.example:14000", "", "", nullptr), true, false, false,
       V::kWrongHost},
      {"neither GET nor POST", Request("PUT", "localhost:14000", "", "", good), true, false, false, V::kMethod},
      {"a LAN client naming an address not this machine's", Request("GET", "192.0.2.1:14000", "", "", nullptr), false,
       false, false, V::kWrongHost},
      {"a LAN client at this machine's loopback name", Request("GET", "localhost:14000", "", "", nullptr), false, false,
       false, V::kLanClosed},
      {"a LAN client may look", Request("GET", "murkeler.internal", "", "", nullptr), false, true, false, V::kRead},
      {"... but not change", Request("POST", "murkeler.internal", "", "", good), false, true, false, V::kLanReadOnly},
      {"... unless allowed", Request("POST", "murkeler.internal", "", "", good), false, true, true, V::kChange},
  };
  // A fresh access per case, so no case's flags leak into the next.
  for (const Case& c : cases) {
    TConsoleAccess access;
    access.token = kToken;
    access.listener_port = kPort;
    access.this_machine = c.this_machine;
    access.lan_view = c.lan_view;
    access.lan_change = c.lan_change;
    EXPECT_EQ(JudgeConsoleRequest(c.request, access), c.verdict) << c.label;
    // Each refusal verdict must map to a text containing " 4", as a 4xx status line would.
    if (c.verdict != V::kRead && c.verdict != V::kChange) {
      EXPECT_NE(ConsoleRefusal(c.verdict).find(" 4"), std::string::npos) << c.label;
    }
  }
}

// A whole request's length is the head through its blank line plus Content-Length bytes. For
// example, 21 + 19 + 2 head bytes + 5 body bytes give 47, and the trailing "more" is left out. A
// head without an end, a short body, chunking, an oversized or non-numeric length, or a head
// longer than kMaxConsoleHead is not whole.
TEST(ConsoleDoor, ARequestIsReadWholeWithinItsBounds) {
  struct Case {
    const char* label;
    std::string bytes;
    TConsoleReadState state;
    size_t length;
  } cases[] = {
      {"a head still coming", "GET / HTTP/1.1\r\nHost: murkeler.internal\r\n", TConsoleReadState::kPartial, 0},
      {"a whole GET", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", TConsoleReadState::kWhole, 27},
      {"a body still coming", "POST /mode HTTP/1.1\r\nContent-Length: 10\r\n\r\nmode=", TConsoleReadState::kPartial, 0},
      {"a whole form, and bytes after it", "POST /mode HTTP/1.1\r\nContent-Length: 5\r\n\r\nmode=more",
       TConsoleReadState::kWhole, 47},
      {"chunked", "POST /mode HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", TConsoleReadState::kBad, 0},
      {"a length no form needs", "POST /mode HTTP/1.1\r\nContent-Length: 999999\r\n\r\n", TConsoleReadState::kBad, 0},
      {"a length that is no number", "POST /mode HTTP/1.1\r\nContent-Length: 5x\r\n\r\n", TConsoleReadState::kBad, 0},
      {"a head past its bound", "GET / HTTP/1.1\r\nX: " + std::string(kMaxConsoleHead, 'a'), TConsoleReadState::kBad,
       0},
  };
  for (const Case& c : cases) {
    // The length is compared only for kWhole, so other states may leave it unchanged.
    size_t length = 0;
    EXPECT_EQ(ConsoleRequestState(c.bytes, length), c.state) << c.label;
    if (c.state == TConsoleReadState::kWhole) {
      EXPECT_EQ(length, c.length) << c.label;
    }
  }
}

// The absolute target's authority wins over both Host and X-Forwarded-Host. The query is split
// from the path. Header names match in any case, and Sec-Fetch-Site comes out lower-cased. The
// form is decoded with %XX and '+' as space, keeping the first value of a repeated name. The 46
// bytes are 11 + 1 + 10 + 1 + 11 + 1 + 11.
TEST(ConsoleDoor, TheRequestsPartsAreReadFromItsOwnFieldsOnly) {
  auto request = ParseConsoleRequest(
      "POST http://Murkeler.Internal/mode?after=3 HTTP/1.1\r\n"
      "X-Forwarded-Host: localhost:14000\r\nHost: elsewhere.example\r\norigin: http://murkeler.internal\r\n"
      "Sec-Fetch-Site: Same-Origin\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 46\r\n\r\ntoken=a%2Bb&mode=super&mode=direct&note=x+y%21");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method, "POST");
  EXPECT_EQ(request->path, "/mode");
  EXPECT_EQ(request->query, "after=3");
  EXPECT_EQ(request->host, "Murkeler.Internal");  // the absolute URL's authority stands
  EXPECT_EQ(request->origin, "http://murkeler.internal");
  EXPECT_EQ(request->fetch_site, "same-origin");
  EXPECT_EQ(request->form.at("token"), "a+b");
  EXPECT_EQ(request->form.at("mode"), "super");  // the first of a name
  EXPECT_EQ(request->form.at("note"), "x y!");

  // Two Host fields: the request names no one host, and no check takes it for the agent.
  auto doubled = ParseConsoleRequest("GET / HTTP/1.1\r\nHost: localhost:14000\r\nHost: localhost:14000\r\n\r\n");
  ASSERT_TRUE(doubled);
  EXPECT_FALSE(IsOwnHostField(doubled->host, kPort));

  // A form in another encoding carries no fields, so no token either.
  auto json = ParseConsoleRequest(
      "POST /mode HTTP/1.1\r\nHost: localhost:14000\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n\r\n"
      "token=x&a=b");
  ASSERT_TRUE(json);
  EXPECT_TRUE(json->form.empty());

  // A request line without a target and version, or with a target that is neither a path nor an
  // absolute URL, yields no request.
  EXPECT_FALSE(ParseConsoleRequest("GET\r\n\r\n"));
  EXPECT_FALSE(ParseConsoleRequest("GET example.org HTTP/1.1\r\n\r\n"));
}

}  // namespace
}  // namespace mk
