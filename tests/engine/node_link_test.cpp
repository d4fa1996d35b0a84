/*
 * Checks the node link helpers one at a time against fixed input: in-place and text scrambling
 * with their log line, the key line, reading dash-separated node rows and their pin field,
 * deciding which listed nodes talk plain, and building the info and list replies. The only things
 * shared between tests are the expected reply head and the fixed time that produces its Date line.
 */
#include "engine/node_link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace mk {
namespace {

using namespace std::chrono;

// The scramble undoes itself: two in-place runs with the same key give back all 256 byte values.
// Only the in-place runs receive the logging callback, so the log holds exactly two lines.
TEST(NodeLinkTest, ScramblingTwiceGivesTheBytesBackAndUsesTheLowKeyByteOnly) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::vector<std::string> log;
  auto vip = [&](const std::string& line) { log.push_back(line); };

  std::string bytes = all;
  RunCRYPT(bytes.data(), static_cast<int64_t>(bytes.size()), kLinkKey, vip);
  EXPECT_NE(bytes, all);
  EXPECT_EQ(bytes, RunCRYPT(all, kLinkKey));  // the text form scrambles alike
  // A key whose higher bytes differ scrambles the same way.
  EXPECT_EQ(RunCRYPT(all, 0x7F00 | kLinkKey), bytes);
  RunCRYPT(bytes.data(), static_cast<int64_t>(bytes.size()), kLinkKey, vip);
  EXPECT_EQ(bytes, all);

  const std::string key = std::to_string(kLinkKey);
  // Each log line has the form "RunCRYPT <key> length:<n>"; for example, key 77 on an empty buffer
  // logs "RunCRYPT 77 length:0".
  EXPECT_EQ(log, (std::vector<std::string>{"RunCRYPT " + key + " length:256", "RunCRYPT " + key + " length:256"}));
}

// A zero length still writes the log line but reads and writes no byte, so the pointer may point
// at a single char.
TEST(NodeLinkTest, AnEmptyBufferOnlyWritesTheMessage) {
  std::vector<std::string> log;
  char untouched = 'x';
  RunCRYPT(&untouched, 0, 77, [&](const std::string& line) { log.push_back(line); });
  EXPECT_EQ(untouched, 'x');
  EXPECT_EQ(log, std::vector<std::string>{"RunCRYPT 77 length:0"});
  EXPECT_EQ(RunCRYPT(std::string_view(), 77), "");
}

TEST(NodeLinkTest, TheKeyLineEndsWithOneCarriageReturn) {
  EXPECT_EQ(KeyLine("KQXBP"), "KQXBP\r");
}

// Fields are taken by position between dashes: 0 address, 1 port, 2 key, 3 version, 5 status. A
// space does not split a field, so "Beta 1.3" stays one field.
TEST(NodeLinkTest, NodeRowFieldsAreSplitAtDashes) {
  const std::string row = "10.1.2.3-14000-KQXBP-Beta 1.3-x-2";
  EXPECT_EQ(NodeAddress(row), "10.1.2.3");
  EXPECT_EQ(NodePort(row), "14000");
  EXPECT_EQ(NodeKey(row), "KQXBP");
  EXPECT_EQ(NodeVersion(row), "Beta 1.3");
  EXPECT_EQ(NodeStatus(row), "2");
  EXPECT_EQ(NodeStatus("10.1.2.3-14000-KQXBP-2.7"), "");  // short rows have empty fields
}

// In these cases, only the exact listed versions "Beta 1" and "Beta 1.5" talk plain. An unlisted
// address, an address with a trailing space, or an empty list all scramble.
TEST(NodeLinkTest, OnlyOldVersionsInTheNodeListTalkPlain) {
  const TLineList nodes({
      "10.0.0.1-14000-AAAAA-Beta 1-x-0",
      "10.0.0.2-14000-BBBBB-Beta 1.5-x-0",
      "10.0.0.3-14000-CCCCC-Beta 1.0-x-0",  // never chosen, but it scrambles
      "10.0.0.4-14000-DDDDD-2.7-x-0",
      "10.0.0.5-14000-EEEEE-beta 1.1-x-0",  // versions compare exactly
      "10.0.0.6-14000-FFFFF-Beta 1.6-x-0",
  });
  const struct {
    const char* address;
    bool scrambles;
  } cases[] = {
      {"10.0.0.1", false}, {"10.0.0.2", false}, {"10.0.0.3", true}, {"10.0.0.4", true},
      {"10.0.0.5", true},  {"10.0.0.6", true},  {"10.0.0.9", true},  // not listed
      {"10.0.0.1 ", true},                                           // addresses compare exactly
  };
  for (const auto& c : cases) EXPECT_EQ(IsScramblingPeer(nodes, c.address), c.scrambles) << c.address;
  EXPECT_TRUE(IsScramblingPeer(TLineList(), "10.0.0.1"));
}

constexpr const char* kHead =
    "HTTP/1.0 200 OK\r\n"
    "Expires: Mon, 01 Jan 2001 10:20:30 GMT\r\n"
    "Date: Tue, 02 Jan 2001 10:20:30 GMT\r\n"
    "Content-Type: text/html\r\n"
    "\r\n";

// This fixed time produces the Date line in kHead; the Expires line is one day earlier.
system_clock::time_point At() {
  return sys_days{2001y / January / 2} + hours{10} + minutes{20} + seconds{30};
}

// Element 0 holds the version marker alone; element 1 holds the head followed by the node count.
TEST(NodeLinkTest, InfoReplyIsTheVersionThenTheHeadWithTheNodeCount) {
  auto reply = InfoReply(0, At());
  EXPECT_EQ(reply[0], "<VER>2.7</VER>+crlf");
  EXPECT_EQ(reply[1], std::string(kHead) + "<Number of active Nodes>0\r\n");
  EXPECT_EQ(InfoReply(12, At())[1], std::string(kHead) + "<Number of active Nodes>12\r\n");
}

TEST(NodeLinkTest, ListReplyCarriesEveryRowAndItsRowsHalfStandsAlone) {
  const TLineList nodes({"10.0.0.1-14000-AAAAA-2.7-x-0", "10.0.0.2-8080-BBBBB-2.7-x-1"});
  EXPECT_EQ(ListReply(nodes, At()), std::string(kHead) +
                                        "<VER>2.7</VER>+crlf<STARTLIST>"
                                        "10.0.0.1-14000-AAAAA-2.7-x-0<br>10.0.0.2-8080-BBBBB-2.7-x-1<br>\r\n");
  EXPECT_EQ(ListReply(TLineList(), At()), std::string(kHead) + "<VER>2.7</VER>+crlf<STARTLIST>\r\n");
  // The start and the rows joined together give the whole reply, so the two halves can be sent
  // separately.
  EXPECT_EQ(ListReplyStart(At()) + ListReplyRows(nodes), ListReply(nodes, At()));
}

// A row with the pin in field 6 reads field by field exactly like the row without it, so a
// reader that knows fields 0 to 5 only (every agent before the private link) uses the node
// as before; the pin itself counts only in its one exact form.
TEST(NodeLinkTest, PinFieldIsInvisibleToTheFieldsBeforeItAndReadOnlyInItsExactForm) {
  // A valid pin is exactly 64 lowercase characters. Lengths 63 and 65, uppercase letters, and a
  // trailing 'g' all read as no pin.
  const std::string pin(64, 'a');
  const std::string old_row = "10.0.0.1-14000-ABCDE-2.7-0-0";
  for (const std::string& row : {old_row + "-" + pin, old_row}) {
    SCOPED_TRACE(row);
    EXPECT_EQ(NodeAddress(row), "10.0.0.1");
    EXPECT_EQ(NodePort(row), "14000");
    EXPECT_EQ(NodeKey(row), "ABCDE");
    EXPECT_EQ(NodeVersion(row), "2.7");
    EXPECT_EQ(NodeStatus(row), "0");
  }
  EXPECT_EQ(NodePin(old_row + "-" + pin), pin);
  for (const std::string& bad : {std::string(), std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A'),
                                 std::string(63, 'a') + "g"})
    EXPECT_EQ(NodePin(old_row + "-" + bad), "") << bad;
  TLineList nodes;
  nodes.Add(old_row + "-" + pin);
  nodes.Add("10.0.0.2-14000-FGHIJ-2.7-0-0");
  // NodePinFor matches address, port and key together. A row that has no pin field gives an empty
  // pin even when all three match.
  EXPECT_EQ(NodePinFor(nodes, "10.0.0.1", "14000", "ABCDE"), pin);
  EXPECT_EQ(NodePinFor(nodes, "10.0.0.1", "14000", "OTHER"), "");  // a restarted node is another node
  EXPECT_EQ(NodePinFor(nodes, "10.0.0.2", "14000", "FGHIJ"), "");
  EXPECT_TRUE(AnyPrivateNode(nodes));
}

}  // namespace
}  // namespace mk
