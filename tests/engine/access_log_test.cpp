/*
 * Checks the access log's parts. FormatAccessLine turns one TAccessLineFields into a single line
 * of space-separated words. TAnswerStatus watches the bytes sent to the browser for the status of
 * the first final answer head. TAccessRecord watches the browser's bytes for the method and URL
 * that fill those fields. The feeding tests split the same bytes in several ways, because the
 * result must not depend on where the stream is cut.
 */
#include "engine/access_log.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>

namespace mk {
namespace {

TEST(AccessLine, OneLineOfWordsInTheFixedOrder) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 4;
  tm.tm_mday = 1;
  tm.tm_hour = 10;
  tm.tm_min = 2;
  tm.tm_sec = 3;
  // A tm_isdst of -1 lets mktime choose daylight saving, so the expected text reads 10:02:03 local
  // time in any zone; tm_mon 4 is May, since months count from 0.
  tm.tm_isdst = -1;
  TAccessLineFields f;
  f.when = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  f.session = 17;
  f.client = "127.0.0.1";
  f.method = "GET";
  f.url = "http://example.com/a b\r\nGET /forged";  // what a browser sent must stay one word
  f.status = 404;
  f.bytes = 1234;
  f.route = "proxy 10.0.0.1:3128";
  f.retries = 2;
  f.ms = 56;
  EXPECT_EQ(FormatAccessLine(f),
            "2024-05-01 10:02:03 [17] 127.0.0.1 GET http://example.com/a%20b%0D%0AGET%20/forged 404 1234 "
            "proxy 10.0.0.1:3128 retries=2 56ms");
  f.status = 0;
  f.route = "-";
  f.method = "";
  f.url = std::string(5000, 'x') + "\xC3\xA4";
  std::string line = FormatAccessLine(f);
  // Status 0, an empty method and route "-" each show as "-". The 5000-byte URL is cut and ends in
  // "...", so its trailing two-byte character is never written and the line stays under 2100
  // bytes.
  EXPECT_TRUE(std::regex_search(line, std::regex(" - xxx+\\.\\.\\. - 1234 - retries=2 56ms$"))) << line;
  EXPECT_LT(line.size(), 2100u);
}

// Interim 1xx heads are skipped except 101, which counts as final. Bytes after the final head,
// like the body's "HTTP/1.1 500", never count. No complete HTTP head gives 0.
TEST(AnswerStatus, TheFirstFinalHeadCountsWhateverPiecesItComesIn) {
  struct Case {
    const char* what;
    std::string bytes;
    int status;
  } cases[] = {
      {"a plain answer", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 404},
      {"interim heads first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                              "HTTP/1.1 201 Created\r\n\r\nbody HTTP/1.1 500 x\r\n\r\n", 201},
      {"a tunnel opened", "HTTP/1.1 200 Connection established\r\n\r\n\x16\x03\x01", 200},
      {"a switch of protocols", "HTTP/1.1 101 Switching Protocols\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", 101},
      {"no HTTP answer", "hello there\r\n\r\n", 0},
      {"a head that never ends", "HTTP/1.1 200 OK\r\nX: y\r\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case is fed whole, byte by byte, and in 7-byte pieces, so a cut even inside a CRLF
    // gives the same status.
    for (size_t piece : {c.bytes.size(), size_t{1}, size_t{7}}) {
      TAnswerStatus status;
      for (size_t at = 0; at < c.bytes.size(); at += piece)
        status.Sent(c.bytes.data() + at, std::min(piece, c.bytes.size() - at));
      EXPECT_EQ(status.Status(), c.status) << "in pieces of " << piece;
    }
  }
}

TEST(AccessRecord, TheRequestLineAndHostNameTheUrl) {
  struct Case {
    const char* what;
    std::string head;
    std::string method, url;
  } cases[] = {
      {"absolute form", "GET http://example.com:8080/x?y HTTP/1.1\r\nHost: other\r\n\r\n", "GET",
       "http://example.com:8080/x?y"},
      {"origin form", "POST /form HTTP/1.1\r\nhost: example.org\r\nContent-Length: 3\r\n\r\nabc", "POST",
       "http://example.org/form"},
      {"a tunnel", "CONNECT example.net:443 HTTP/1.1\r\nHost: example.net:443\r\n\r\n", "CONNECT", "example.net:443"},
      {"a leftover empty line first", "\r\nHEAD http://a/ HTTP/1.0\r\n\r\n", "HEAD", "http://a/"},
      {"a first line only", "GET http://a/b HTTP/1.1\r\n", "GET", "http://a/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TAccessRecord record;
    for (char ch : c.head) record.RequestBytes(&ch, 1);  // however the bytes come
    ASSERT_TRUE(record.HasRequest());
    TAccessLineFields f = record.Fields(3, "127.0.0.1", 10, 0);
    EXPECT_EQ(f.method, c.method);
    EXPECT_EQ(f.url, c.url);
    EXPECT_EQ(f.route, "-");  // no hop was tried
    EXPECT_EQ(f.status, 0);
  }
  TAccessRecord nothing;
  nothing.RequestBytes("GET http://a", 12);
  EXPECT_FALSE(nothing.HasRequest());  // no whole request line: no request to log
}

}  // namespace
}  // namespace mk
