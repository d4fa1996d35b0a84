/*
 * Checks the helpers that find and rewrite an HTTP message head. HeadLength finds where the head
 * ends. OneRequestHead and OneResponseHead swap every connection field for a single close, and
 * KeptAliveResponseHead does the reverse for an answer that keeps its link. BrowserKeepsAlive
 * reads whether the browser asked to keep its connection, and OriginFormRequestLine cuts an
 * absolute URL down to its path. Anything after the blank line is body and comes back unchanged.
 * Each test is a table checked in a loop, and the input is streamed with any failure so the row
 * can be found.
 */
#include "engine/request_head.h"
#include "http/http_head.h"

#include <gtest/gtest.h>

namespace mk {
namespace {

// HeadLength counts every byte up to and including the blank line. For the first row that is 16
// for the start line with its CRLF, 9 for "Host: h" and 2 for the blank line, making 27. With bare
// line feeds it is 15 + 8 + 1 = 24. Zero means no complete head: either the blank line has not
// arrived, or there is a blank line with no start line before it.
TEST(RequestHead, LengthCountsUpToTheBlankLine) {
  struct Case {
    const char* buffer;
    size_t length;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\nbody", 27},
      {"GET / HTTP/1.1\nHost: h\n\nbody", 24},  // bare line feeds
      {"GET / HTTP/1.1\r\nHost: h\r\n", 0},     // blank line not there yet
      {"GET / HTTP/1.1\r\nHost: h\r\n\r", 0},
      {"\r\n", 0},  // a blank line alone is no head
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(HeadLength(c.buffer), c.length) << c.buffer;
}

// Fields named exactly Connection or Proxy-Connection, in any letter case, are dropped, and one
// "Connection: close" goes right after the start line. A longer name such as Connection-Extra
// stays, and so does the field-like text after the blank line.
TEST(RequestHead, OneRequestReplacesEveryConnectionField) {
  std::string in =
      "GET / HTTP/1.1\r\n"
      "Host: h\r\n"
      "Proxy-Connection: keep-alive\r\n"
      "connection: Keep-Alive\r\n"
      "Connection-Extra: stays\r\n"
      "Accept: */*\r\n"
      "\r\n"
      "Connection: this is body, not head";
  EXPECT_EQ(OneRequestHead(in),
            "GET / HTTP/1.1\r\n"
            "Connection: close\r\n"
            "Host: h\r\n"
            "Connection-Extra: stays\r\n"
            "Accept: */*\r\n"
            "\r\n"
            "Connection: this is body, not head");
}

// A line folded onto the start line continues no field. Kept after the inserted field, it
// became part of that field's value: "Connection: close keep-alive" reached the server,
// and "Proxy-Connection: close <junk>" the browser.
TEST(RequestHead, LinesFoldedOntoTheStartLineDoNotFoldOntoTheInsertedField) {
  // The rewriter is a table column, so request and response heads share the same checks. The
  // inserted field always ends in CRLF, even in a head written with bare line feeds. A response
  // gets both Connection and Proxy-Connection set to close.
  struct Case {
    std::string (*rewrite)(std::string_view);
    const char* in;
    const char* out;
  } cases[] = {
      {OneRequestHead, "GET / HTTP/1.1\r\n keep-alive\r\nHost: h\r\n\r\n",
       "GET / HTTP/1.1\r\nConnection: close\r\nHost: h\r\n\r\n"},
      {OneRequestHead, "GET / HTTP/1.1\n\tone\n two\nHost: h\n\n", "GET / HTTP/1.1\nConnection: close\r\nHost: h\n\n"},
      {OneResponseHead, "HTTP/1.1 200 OK\r\n x\r\n\r\nbody",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nProxy-Connection: close\r\n\r\nbody"},
      // The fuzzer's find: the rewritten head rewrote again differently.
      {OneRequestHead, ">!\n ::\xa5*\x0e!\n!\n\n", ">!\nConnection: close\r\n!\n\n"},
  };
  // Each output is rewritten a second time and must come back unchanged, so the rewrite must be
  // stable on its own result.
  for (const Case& c : cases) {
    const std::string once = c.rewrite(c.in);
    EXPECT_EQ(once, c.out) << c.in;
    EXPECT_EQ(c.rewrite(once), once) << c.in;
  }
}

// HTTP/1.1 keeps the connection unless either field holds the token close, in any case and
// anywhere in a comma list. A close in one field beats keep-alive in the other. HTTP/1.0 keeps it
// only when keep-alive is asked for. Any other version, or a line without one, never keeps it.
// "closed" and an X-Connection field do not count.
TEST(RequestHead, WhetherTheBrowserKeepsItsConnection) {
  struct Case {
    const char* head;
    bool keeps;
  } cases[] = {
      {"GET http://h/ HTTP/1.1\r\nHost: h\r\n\r\n", true},
      {"GET http://h/ HTTP/1.1\r\nProxy-Connection: Keep-Alive\r\n\r\n", true},
      {"GET http://h/ HTTP/1.1\r\nConnection: close\r\n\r\n", false},
      {"GET http://h/ HTTP/1.1\r\nproxy-connection: CLOSE\r\n\r\n", false},
      {"GET http://h/ HTTP/1.1\r\nConnection: keep-alive\r\nProxy-Connection: close\r\n\r\n", false},
      {"GET http://h/ HTTP/1.1\r\nConnection: Upgrade, close\r\n\r\n", false},
      {"GET http://h/ HTTP/1.1\nConnection: closed\n\n", true},  // another word
      {"GET http://h/ HTTP/1.1\r\nX-Connection: close\r\n\r\n", true},
      {"GET http://h/ HTTP/1.0\r\nHost: h\r\n\r\n", false},
      {"GET http://h/ HTTP/1.0\r\nProxy-Connection: keep-alive\r\n\r\n", true},
      {"GET http://h/ HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true},
      {"GET http://h/ HTTP/2.0\r\n\r\n", false},
      {"GET http://h/\r\n\r\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(BrowserKeepsAlive(c.head), c.keeps) << c.head;
}

// Connection and Keep-Alive fields in the head are dropped, and both Connection and
// Proxy-Connection say keep-alive right after the status line. The "Connection: close" in the body
// stays.
TEST(RequestHead, AKeptAliveAnswerSaysSoOnceAndOnlyInItsHead) {
  EXPECT_EQ(KeptAliveResponseHead("HTTP/1.0 200 OK\r\nConnection: close\r\nKeep-Alive: timeout=5\r\n"
                                  "Content-Length: 4\r\n\r\nConnection: close"),
            "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nProxy-Connection: keep-alive\r\nContent-Length: 4\r\n\r\n"
            "Connection: close");
}

// Without the blank line the head is returned byte for byte, even though it holds a field that a
// complete head would lose.
TEST(RequestHead, OneRequestLeavesAnIncompleteHeadAlone) {
  std::string in = "GET / HTTP/1.1\r\nConnection: keep-alive\r\n";
  EXPECT_EQ(OneRequestHead(in), in);
}

TEST(RequestHead, OriginForm) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"GET http://h/a/b.html HTTP/1.1\r\nHost: h\r\n", "GET /a/b.html HTTP/1.1\r\nHost: h\r\n"},
      {"GET HTTP://H:8080/x?y=http://z HTTP/1.0\r\n", "GET /x?y=http://z HTTP/1.0\r\n"},
      {"GET http://h HTTP/1.1\r\n", "GET / HTTP/1.1\r\n"},
      {"GET http://h?q=1 HTTP/1.1\r\n", "GET /?q=1 HTTP/1.1\r\n"},
      {"POST http://user@h:81/form HTTP/1.1\r\n", "POST /form HTTP/1.1\r\n"},
      // Already origin form, or no URL at all: unchanged.
      {"GET /p?u=http://x/ HTTP/1.1\r\n", "GET /p?u=http://x/ HTTP/1.1\r\n"},
      {"CONNECT h:443 HTTP/1.1\r\n", "CONNECT h:443 HTTP/1.1\r\n"},
      {"garbage", "garbage"},
  };
  for (const Case& c : cases) EXPECT_EQ(OriginFormRequestLine(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace mk
