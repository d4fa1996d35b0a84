/*
 * Tests that RequestFraming, fed bytes in pieces of any size, keeps exactly one HTTP request (its
 * head plus a Content-Length or chunked body) and ignores what follows it. It also checks that
 * over-large or malformed requests are refused with a status and reason no later than the byte
 * that breaks the rule. FeedInPieces drives a fresh framing until its state leaves kHead and
 * kBody, and records how many bytes it consumed, so the tests can bound how late a refusal comes.
 * The last test checks how DescribePeer writes and groups IPv4 and IPv6 peers.
 */
#include "directory/request_framing.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "directory/connection_loop.h"

namespace mk::directory {
namespace {

using State = RequestFraming::State;

// Small bounds keep the refusal cases short: 256 head bytes, 64 body bytes and 64 bytes of chunk
// size lines, extensions and line ends.
constexpr FramingLimits kLimits{.max_head = 256, .max_body = 64, .max_chunk_framing = 64};

// The framing is moved out with the result, so Status, Reason, Request and further Feed calls can
// be checked after the run.
struct Fed {
  State state;
  size_t taken;  // bytes fed until the state was final (all of them when it never was)
  RequestFraming framing;
};

// Feeds `bytes` in pieces of `piece` bytes, stopping once the request is complete or refused.
Fed FeedInPieces(const std::string& bytes, size_t piece) {
  RequestFraming framing(kLimits);
  size_t taken = 0;
  State state = State::kHead;
  // Feeding stops at the first final state; the bytes left over, such as the trailing request the
  // first test appends, are never offered.
  while (taken < bytes.size() && (state == State::kHead || state == State::kBody)) {
    size_t n = std::min(piece, bytes.size() - taken);
    state = framing.Feed(std::string_view(bytes).substr(taken, n));
    // Whole pieces are counted, so taken can pass the byte that ended the request by up to piece
    // minus one.
    taken += n;
  }
  return {state, taken, std::move(framing)};
}

// Builds one chunk, for example Chunk(40) gives "28\r\n", forty 'x' bytes and "\r\n", 46 bytes in
// all.
std::string Chunk(size_t size, const std::string& extension = "") {
  char line[32];
  std::snprintf(line, sizeof line, "%zx", size);
  return line + extension + "\r\n" + std::string(size, 'x') + "\r\n";
}

// The head is left open so each case appends its own framing headers and the blank line.
const std::string kPost = "POST /cgi-bin/chk4update.cgi HTTP/1.1\r\nHost: x\r\n";
const std::string kChunked = kPost + "Transfer-Encoding: chunked\r\n\r\n";

TEST(RequestFramingTest, ACompleteRequestIsKeptAsItCameWhateverThePieces) {
  const std::string body = "port=14000&key=K&ver=2.7&socks_type=0&B1=K";
  struct Case {
    std::string name;
    std::string request;
  } cases[] = {
      {"no body", "GET /cgi-bin/show.cgi?v=2.7 HTTP/1.0\r\nAccept: */*\r\n\r\n"},
      {"bare line ends", "GET / HTTP/1.0\nHost: x\n\n"},
      {"Content-Length", kPost + "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body},
      {"the same length twice", kPost + "Content-Length: 2\r\nContent-Length: 2\r\n\r\nab"},
      {"empty body", kPost + "Content-Length: 0\r\n\r\n"},
      {"chunked",
       kChunked + "a\r\n" + body.substr(0, 10) + "\r\n20;name=value\r\n" + body.substr(10) + "\r\n0\r\n\r\n"},
      {"chunked with trailers", kPost + "Transfer-Encoding: Chunked\r\n\r\n" + Chunk(5) + "0\r\nX-T: 1\r\n\r\n"},
      {"a body of exactly the bound", kChunked + Chunk(60) + Chunk(4) + "0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    // Pieces of one byte, seven bytes and the whole request check that the split points make no
    // difference to the result.
    for (size_t piece : {size_t{1}, size_t{7}, c.request.size()}) {
      // Bytes after the request are not part of it.
      Fed fed = FeedInPieces(c.request + "GET /next HTTP/1.1\r\n\r\n", piece);
      EXPECT_EQ(fed.state, State::kComplete) << c.name << " " << piece << ": " << fed.framing.Reason();
      EXPECT_EQ(fed.framing.Request(), c.request) << c.name << " " << piece;
    }
  }
  Fed fed = FeedInPieces(cases[0].request, 3);
  EXPECT_EQ(fed.framing.Method() + " " + fed.framing.Target(), "GET /cgi-bin/show.cgi?v=2.7");
}

TEST(RequestFramingTest, ARequestPastItsBoundsIsRefusedAtTheByteThatPassesThem) {
  const std::string flood_of_chunks = [] {
    std::string s = kChunked;
    for (int i = 0; i < 1000; ++i) s += Chunk(40);
    return s;
  }();
  const std::string many_lines = [] {
    std::string lines;
    for (int i = 0; i < 50; ++i) lines += "X: y\r\n";
    return lines;
  }();
  // Each chunk is 29 bytes, 28 of them framing.
  const std::string extended = Chunk(1, ";e=" + std::string(20, 'e'));
  const std::string long_extensions = [&] {
    std::string s = kChunked;
    for (int i = 0; i < 1000; ++i) s += extended;
    return s;
  }();
  struct Case {
    std::string name;
    std::string request;
    size_t refused_by;  // no byte past this may be needed to refuse it
    int status;
    std::string reason;
  } cases[] = {
      {"chunks past the body bound", flood_of_chunks, kChunked.size() + Chunk(40).size() + 4, 413,
       "body over 64 bytes"},
      {"one chunk past the bound", kChunked + "41\r\n" + std::string(1000, 'x'), kChunked.size() + 4, 413,
       "body over 64 bytes"},
      {"a size no counter holds", kChunked + "ffffffffffffffffffffffff\r\n", kChunked.size() + 26, 413,
       "body over 64 bytes"},
      // 28 bytes of framing per chunk: the third size line passes the bound at its 9th byte.
      {"chunk framing past its bound", long_extensions, kChunked.size() + 2 * extended.size() + 9, 413,
       "chunk framing over 64 bytes"},
      {"a chunk size line without end", kChunked + "1" + std::string(1000, ' '), kChunked.size() + 65, 413,
       "chunk framing over 64 bytes"},
      {"Content-Length past the bound", kPost + "Content-Length: 65\r\n\r\n" + std::string(65, 'x'), kPost.size() + 22,
       413, "body over 64 bytes"},
      {"a head without end", "GET / HTTP/1.1\r\nX: " + std::string(1000, 'a'), 257, 431, "request head over 256 bytes"},
      {"a head of many lines", "GET / HTTP/1.1\r\n" + many_lines, 257, 431, "request head over 256 bytes"},
      {"a bad chunk size", kChunked + "zz\r\n", kChunked.size() + 4, 400, "bad chunk size"},
      {"an empty chunk size", kChunked + "\r\n", kChunked.size() + 2, 400, "bad chunk size"},
      {"no line end after a chunk", kChunked + "2\r\nabc\r\n", kChunked.size() + 8, 400, "bad chunk end"},
      {"a bad length", kPost + "Content-Length: 1x\r\n\r\n", kPost.size() + 20, 400, "bad Content-Length"},
      {"a signed length", kPost + "Content-Length: +1\r\n\r\n", kPost.size() + 20, 400, "bad Content-Length"},
      {"two lengths", kPost + "Content-Length: 1\r\nContent-Length: 2\r\n\r\n", kPost.size() + 38, 400,
       "conflicting Content-Length"},
      {"length and chunks", kPost + "Content-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", kPost.size() + 49, 400,
       "both Content-Length and Transfer-Encoding"},
      {"another coding", kPost + "Transfer-Encoding: gzip, chunked\r\n\r\n", kPost.size() + 34, 501,
       "unsupported Transfer-Encoding"},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1}, size_t{5}}) {
      Fed fed = FeedInPieces(c.request, piece);
      EXPECT_EQ(fed.state, State::kRefused) << c.name << " " << piece;
      // With 5-byte pieces the refusing byte may sit anywhere inside the last piece, hence the
      // piece minus one allowance.
      EXPECT_LE(fed.taken, c.refused_by + piece - 1) << c.name << " " << piece;
      EXPECT_EQ(fed.framing.Status(), c.status) << c.name;
      EXPECT_EQ(fed.framing.Reason(), c.reason) << c.name;
      // Nothing more is taken once refused.
      EXPECT_EQ(fed.framing.Feed("more"), State::kRefused) << c.name;
      EXPECT_TRUE(fed.framing.Request().empty()) << c.name;
    }
  }
}

// The state is kHead until the blank line and kBody while body bytes are still owed; Method and
// Target can already be read once the request line is in.
TEST(RequestFramingTest, TheStateTellsWhenTheHeadIsInAndTheBodyComing) {
  RequestFraming framing(kLimits);
  EXPECT_EQ(framing.Feed("POST / HTTP/1.1\r\n"), State::kHead);
  EXPECT_EQ(framing.Method() + " " + framing.Target(), "POST /");
  EXPECT_EQ(framing.Feed("Content-Length: 3\r\n\r\nab"), State::kBody);
  EXPECT_EQ(framing.Feed("c"), State::kComplete);
}

// Builds a socket address of either family with the port in network byte order, the form
// DescribePeer receives.
sockaddr_storage Address(int family, const char* text, int port) {
  sockaddr_storage sa{};
  if (family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(sa);
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, text, &in.sin_addr);
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(sa);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, text, &in6.sin6_addr);
  }
  return sa;
}

// An IPv4-mapped IPv6 address is shown as plain IPv4. Other IPv6 peers are grouped by their /64
// prefix, so 2001:db8:1:2::1 and 2001:db8:1:2:ffff:1:2:3 share a group while 2001:db8:1:3::1 does
// not.
TEST(DescribePeerTest, IPv4PeersKeepTheirPlainFormAndIPv6PeersAreCountedByNetwork) {
  struct Case {
    int family;
    const char* text;
    std::string address;
    std::string group;
  } cases[] = {
      {AF_INET, "192.0.2.7", "192.0.2.7", "192.0.2.7"},
      {AF_INET6, "::ffff:192.0.2.7", "192.0.2.7", "192.0.2.7"},  // an IPv4 peer on an IPv6 socket
      {AF_INET6, "2001:db8:1:2::1", "2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {AF_INET6, "2001:db8:1:2:ffff:1:2:3", "2001:db8:1:2:ffff:1:2:3", "2001:db8:1:2::/64"},
      {AF_INET6, "2001:db8:1:3::1", "2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {AF_INET6, "::1", "::1", "::/64"},
  };
  for (const Case& c : cases) {
    Peer peer = DescribePeer(Address(c.family, c.text, 14000));
    EXPECT_EQ(peer.address, c.address) << c.text;
    EXPECT_EQ(peer.group, c.group) << c.text;
    EXPECT_EQ(peer.port, 14000) << c.text;
  }
}

}  // namespace
}  // namespace mk::directory
