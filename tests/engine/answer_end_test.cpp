// Where an upstream answer ends: a kept-alive connection and a kept node link carry the
// next request only after an answer that ends by its head or framing, and a close before
// that end is a cut.
#include "engine/answer_end.h"

#include <gtest/gtest.h>

#include <string>

namespace mk {
namespace {

TEST(AnswerEnd, EndsByItsHeadItsFramingOrTheClose) {
  struct Case {
    const char* name;
    std::string method;
    std::string head;
    std::string body;      // what follows the head, with the next answer's bytes after it
    size_t belongs;        // of `body`, the answer's own bytes
    bool ended;
    bool at_close;
  };
  const Case cases[] = {
      {"Content-Length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "helloXX", 5, true, false},
      {"Content-Length, not all there", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "hel", 3, false, false},
      {"chunked", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "3\r\nabc\r\n0\r\n\r\nXX", 13, true,
       false},
      {"HEAD announcing a length", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n", "XX", 0, true, false},
      {"204", "GET", "HTTP/1.1 204 No Content\r\n\r\n", "XX", 0, true, false},
      {"304 announcing a length", "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n", "", 0, true,
       false},
      {"no framing", "GET", "HTTP/1.1 200 OK\r\n\r\n", "to the close", 12, false, true},
      {"101", "GET", "HTTP/1.1 101 Switching Protocols\r\nContent-Length: 0\r\n\r\n", "xx", 2, false, true},
      {"both framings", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", "abcdef",
       6, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TAnswerEnd end;
    end.Start(c.head, c.method);
    EXPECT_EQ(end.Take(c.body.data(), c.body.size()), c.belongs);
    EXPECT_EQ(end.Ended(), c.ended);
    EXPECT_EQ(end.EndsAtClose(), c.at_close);
    EXPECT_EQ(end.ShortAtClose(), !c.ended && !c.at_close) << "a clean close now is a cut";
    EXPECT_EQ(end.EndsByFraming(), !c.at_close);
  }
}

TEST(AnswerEnd, ABodyMovedInTheKernelCountsOnceRecounted) {
  TAnswerEnd end;
  end.Start("HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n", "GET");
  EXPECT_EQ(end.Take("abc", 3), 3u);
  EXPECT_EQ(end.LengthLeft(), 299997u);
  end.MovedInKernel(299997);
  EXPECT_FALSE(end.Ended()) << "not before the move has stopped";
  end.Recount();
  EXPECT_TRUE(end.Ended());
  EXPECT_EQ(end.Take("X", 1), 0u) << "nothing past the end belongs to it";
}

TEST(AnswerEnd, AnAnswerWithoutAHeadIsNeverCut) {
  TAnswerEnd end;
  end.NoHead();
  EXPECT_TRUE(end.Unjudged());
  EXPECT_FALSE(end.ShortAtClose());
  EXPECT_FALSE(end.EndsByFraming());
}

}  // namespace
}  // namespace mk
