// Where a browser's first request ends, and how an answer's head is rewritten, fed in
// every possible split so that no boundary between reads changes the outcome.
#include "engine/request_framing.h"
#include "engine/response_head.h"

#include <gtest/gtest.h>

namespace mk {
namespace {

// Outcome of one two-read feed: the bytes the framer consumed and its three states afterwards.
struct Framed {
  size_t taken = 0;
  bool head = false, complete = false, invalid = false;
};

// Feeds `stream` in two reads split at `split`.
Framed Feed(const std::string& stream, size_t split) {
  // The 1024 limit is the one that the 2000-byte head in RefusesWhatItCannotFrame exceeds.
  TRequestFramer framer(1024);
  Framed out;
  out.taken = framer.Take(stream.data(), split);
  // The second read is skipped once the framer has completed or refused. Take returns the bytes it
  // consumed, so `taken` stops at the end of the first request.
  if (!framer.Complete() && !framer.Invalid()) out.taken += framer.Take(stream.data() + split, stream.size() - split);
  out.head = framer.HeadArrived();
  out.complete = framer.Complete();
  out.invalid = framer.Invalid();
  return out;
}

TEST(RequestFramer, FindsTheEndOfTheFirstRequestWhateverTheReads) {
  const std::string next = "GET /next HTTP/1.1\r\nHost: h\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"no body", "GET / HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"bare line feeds", "GET / HTTP/1.0\nHost: h\n\n"},
      {"Content-Length", "POST / HTTP/1.1\r\ncontent-length: 5\r\n\r\nhello"},
      {"equal lengths twice", "POST / HTTP/1.1\r\nContent-Length: 3, 3\r\nContent-Length: 3\r\n\r\nabc"},
      {"chunked with extension and trailer",
       "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n3;n=v\r\nabc\r\nA\r\n0123456789\r\n0\r\nX: y\r\n\r\n"},
      {"chunked with bare line feeds", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\nab\n0\n\n"},
  };
  for (const Case& c : cases) {
    // A pipelined second request is appended, so `taken` must stop exactly at the first request's
    // end. Splits run from 0 to the full length, so an empty first or second read is included.
    std::string stream = c.request + next;
    for (size_t split = 0; split <= stream.size(); ++split) {
      SCOPED_TRACE(std::string(c.name) + " split at " + std::to_string(split));
      Framed f = Feed(stream, split);
      ASSERT_TRUE(f.complete);
      ASSERT_EQ(f.taken, c.request.size());
    }
  }
}

TEST(RequestFramer, WaitsForTheRestOfAnUnfinishedRequest) {
  struct Case {
    const char* name;
    std::string start;
    bool head;
  } cases[] = {
      {"half a head", "GET / HTTP/1.1\r\nHost: h\r\n", false},
      {"half a body", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nhello", true},
      {"last chunk missing", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", true},
      {"trailer unfinished", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: y\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole input belongs to the unfinished request, so all of it is taken. HeadArrived turns
    // true only once the blank line after the headers has been seen.
    Framed f = Feed(c.start, c.start.size() / 2);
    EXPECT_EQ(f.taken, c.start.size());
    EXPECT_EQ(f.head, c.head);
    EXPECT_FALSE(f.complete);
    EXPECT_FALSE(f.invalid);
  }
}

TEST(RequestFramer, RefusesWhatItCannotFrame) {
  // Refused inputs: both a length and chunking, differing lengths, a negative length, a hex
  // length, chunking not last, a non-hex chunk size, and 3 data bytes where the size says 2.
  const char* cases[] = {
      "POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",  // smuggling
      "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 0x10\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n",  // longer than its size
  };
  for (const char* request : cases) {
    SCOPED_TRACE(request);
    // A split at 0 makes the first Take an empty read, so the whole request arrives in the second.
    EXPECT_TRUE(Feed(request, 0).invalid);
  }
  std::string endless = "GET / HTTP/1.1\r\nX: " + std::string(2000, 'x');
  // No end of head ever arrives, and the head grows past the limit.
  EXPECT_TRUE(Feed(endless, 10).invalid) << "a head past the limit";
}

TEST(ResponseHeadFilter, RewritesEveryHeadUpToTheFinalOneWhateverTheReads) {
  const std::string answer =
      "HTTP/1.1 100 Continue\r\n\r\n"
      "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5\r\nContent-Length: 4\r\n\r\n"
      "body";
  // Each head, the interim 100 Continue included, gets Connection: close plus Proxy-Connection:
  // close, and the Keep-Alive line is dropped. The body passes untouched.
  const std::string expected =
      "HTTP/1.1 100 Continue\r\nConnection: close\r\nProxy-Connection: close\r\n\r\n"
      "HTTP/1.1 200 OK\r\nConnection: close\r\nProxy-Connection: close\r\nContent-Length: 4\r\n\r\n"
      "body";
  for (size_t split = 0; split <= answer.size(); ++split) {
    SCOPED_TRACE(split);
    TResponseHeadFilter filter;
    std::string out = filter.Take(answer.data(), split);
    out += filter.Take(answer.data() + split, answer.size() - split);
    ASSERT_EQ(out, expected);
    ASSERT_TRUE(filter.Done());
  }
}

TEST(ResponseHeadFilter, PassesWhatIsNoHttpHeadUnchanged) {
  struct Case {
    const char* name;
    std::string answer;
  } cases[] = {
      {"not HTTP", "SSH-2.0-x\r\n\r\nConnection: keep-alive"},
      {"head too long", "HTTP/1.1 200 OK\r\nX: " + std::string(TResponseHeadFilter::kMaxResponseHead, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TResponseHeadFilter filter;
    EXPECT_EQ(filter.Take(c.answer.data(), c.answer.size()), c.answer);
    EXPECT_TRUE(filter.Done());
  }
  TResponseHeadFilter cut_short;
  // 17 is the full length of the status line with its CRLF; with no end of head yet, Take holds it
  // back until Flush releases it.
  EXPECT_EQ(cut_short.Take("HTTP/1.1 200 OK\r\n", 17), "");
  EXPECT_EQ(cut_short.Flush(), "HTTP/1.1 200 OK\r\n") << "an answer that ends inside its head still arrives";
}

}  // namespace
}  // namespace mk
