#include "engine/request_head.h"
#include "http/http_head.h"

#include <gtest/gtest.h>

namespace mk {
namespace {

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
