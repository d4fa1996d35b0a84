// Line mode: the socket reads by itself and hands out one complete line per event.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/twsocket.h"
#include "support/test_support.h"

namespace mk {
namespace {

using test::Peer;
using test::RunUntil;
using test::Settle;

class LineModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s_.SetLineMode(true);
    s_.OnDataAvailable = [this](TCustomWSocket* x, uint16_t) {
      std::string line = x->ReceiveStr();
      lines_.push_back(line);
      log_.push_back("line:" + line);
    };
    s_.OnSessionClosed = [this](TCustomWSocket*, uint16_t) { log_.push_back("closed"); };
    s_.SetAddr("127.0.0.1");
    s_.SetPort(std::to_string(listener_.Port()));
    s_.Connect();
    peer_ = Peer(listener_.Accept(loop_));
    ASSERT_TRUE(peer_.Valid());
    ASSERT_TRUE(RunUntil(loop_, [&] { return s_.State() == wsConnected; }));
  }

  // Sends bytes and waits until the socket has read them, so the next send arrives in a
  // read of its own.
  void SendAndWaitRead(const std::string& bytes) {
    const int64_t before = s_.ReadCount();
    ASSERT_TRUE(peer_.SendAll(loop_, bytes));
    ASSERT_TRUE(RunUntil(loop_, [&] { return s_.ReadCount() >= before + static_cast<int64_t>(bytes.size()); }));
  }

  using Lines = std::vector<std::string>;

  Reactor& loop_ = Reactor::ForThisThread();
  test::PlainListener listener_;
  TWSocket s_;
  Peer peer_;
  Lines lines_;
  std::vector<std::string> log_;
};

TEST_F(LineModeTest, TerminatorSplitAcrossTwoReads) {
  SendAndWaitRead("ab\r");
  EXPECT_TRUE(lines_.empty());
  SendAndWaitRead("\ncd\r\n");
  Settle(loop_);
  EXPECT_EQ(lines_, (Lines{"ab\r\n", "cd\r\n"}));
}

TEST_F(LineModeTest, LineEditAppliesBackspaceAndEchoesTheEdit) {
  s_.LineEdit = true;
  s_.LineEcho = true;
  SendAndWaitRead("abc\bd\r\n");
  Settle(loop_);
  EXPECT_EQ(lines_, (Lines{"abd\r\n"}));
  EXPECT_EQ(peer_.ReadExactly(loop_, 9), "abc\b \bd\r\n");
}

TEST_F(LineModeTest, HandlerReadingPartOfALineIsCalledUntilTheLineIsRead) {
  std::vector<std::string> pieces;
  s_.OnDataAvailable = [&](TCustomWSocket* x, uint16_t) {
    char buf[2];
    int n = x->Receive(buf, sizeof buf);
    if (n > 0) pieces.emplace_back(buf, static_cast<size_t>(n));
  };
  SendAndWaitRead("abc\r\nxy\r\n");
  Settle(loop_);
  // A piece never reaches past the end of its line.
  EXPECT_EQ(pieces, (std::vector<std::string>{"ab", "c\r", "\n", "xy", "\r\n"}));
}

TEST_F(LineModeTest, LineTheHandlerLeavesUnreadIsKeptAndOfferedAgain) {
  int calls = 0;
  s_.OnDataAvailable = [&](TCustomWSocket* x, uint16_t) {
    if (++calls == 1) return;  // not yet
    lines_.push_back(x->ReceiveStr());
  };
  SendAndWaitRead("ab\r\ncd\r\n");
  ASSERT_TRUE(RunUntil(loop_, [&] { return lines_.size() == 2; }));
  EXPECT_EQ(lines_, (Lines{"ab\r\n", "cd\r\n"}));
}

TEST_F(LineModeTest, HandlerThatNeverReadsDoesNotKeepTheThreadBusyAndTheLineWaits) {
  int calls = 0;
  bool reading = false;
  s_.OnDataAvailable = [&](TCustomWSocket* x, uint16_t) {
    ++calls;
    if (reading) lines_.push_back(x->ReceiveStr());
  };
  SendAndWaitRead("ab\r\n");
  Settle(loop_, 200);
  // Offered a few times, not on every one of the rounds.
  EXPECT_GE(calls, 1);
  EXPECT_LT(calls, 20);
  EXPECT_TRUE(lines_.empty());

  // The next bytes bring the kept line up again, before their own.
  reading = true;
  SendAndWaitRead("cd\r\n");
  ASSERT_TRUE(RunUntil(loop_, [&] { return lines_.size() == 2; }));
  EXPECT_EQ(lines_, (Lines{"ab\r\n", "cd\r\n"}));
}

TEST_F(LineModeTest, PausedSocketHandsOutNoMoreLinesUntilItResumesOrItsPeerLeaves) {
  s_.OnDataAvailable = [this](TCustomWSocket* x, uint16_t) {
    log_.push_back("line:" + x->ReceiveStr());
    x->Pause();  // one line at a time
  };
  SendAndWaitRead("a\r\nb\r\nc\r\n");  // one read brings all three
  Settle(loop_);
  EXPECT_EQ(log_, (std::vector<std::string>{"line:a\r\n"}));

  s_.Resume();
  ASSERT_TRUE(RunUntil(loop_, [&] { return log_.size() == 2; }));
  Settle(loop_);
  EXPECT_EQ(log_, (std::vector<std::string>{"line:a\r\n", "line:b\r\n"}));

  // The peer's end: nothing more can come, so what is held goes out before the close.
  peer_.Close();
  ASSERT_TRUE(RunUntil(loop_, [&] { return log_.back() == "closed"; }));
  EXPECT_EQ(log_, (std::vector<std::string>{"line:a\r\n", "line:b\r\n", "line:c\r\n", "closed"}));
}

TEST_F(LineModeTest, UnterminatedRestIsTheLastLineBeforeTheEnd) {
  s_.OnPeerShutdown = [this](TCustomWSocket*) { log_.push_back("peer-shutdown"); };
  const struct {
    const char* name;
    bool half_close;
    void (*end)(TWSocket& s, Peer& peer);
    const char* last_event;
  } cases[] = {
      {"peer close", false, [](TWSocket&, Peer& p) { p.Close(); }, "closed"},
      {"own close", false, [](TWSocket& s, Peer&) { s.Close(); }, "closed"},
      {"peer stops sending, half-close", true, [](TWSocket&, Peer& p) { shutdown(p.Fd(), SHUT_WR); },
       "peer-shutdown"},
  };
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!first) {
      log_.clear();
      lines_.clear();
      s_.Connect();
      peer_ = Peer(listener_.Accept(loop_));
      ASSERT_TRUE(RunUntil(loop_, [&] { return s_.State() == wsConnected; }));
    }
    first = false;
    s_.ComponentOptions = c.half_close ? TWSocketOptions{wsoHalfClose} : 0;
    SendAndWaitRead("ab");
    c.end(s_, peer_);
    ASSERT_TRUE(RunUntil(loop_, [&] { return !log_.empty() && log_.back() == c.last_event; }));
    Settle(loop_);
    EXPECT_EQ(log_, (std::vector<std::string>{"line:ab", c.last_event}));
    if (s_.State() != wsClosed) s_.Close();
  }
}

TEST_F(LineModeTest, LineLimitExceeded) {
  for (bool clear : {true, false}) {
    SCOPED_TRACE(clear ? "ClearData stays true" : "ClearData set false");
    lines_.clear();
    s_.LineLimit = 4;
    std::vector<int> reported;
    s_.OnLineLimitExceeded = [&](TCustomWSocket*, int length, bool& clear_data) {
      reported.push_back(length);
      EXPECT_TRUE(clear_data);
      clear_data = clear;
    };
    SendAndWaitRead("abcdefgh");
    EXPECT_EQ(reported, std::vector<int>{8});
    SendAndWaitRead("xy\r\n");
    Settle(loop_);
    EXPECT_EQ(lines_, clear ? Lines{"xy\r\n"} : Lines{"abcdefghxy\r\n"});
  }
}

TEST_F(LineModeTest, SwitchingModeWithBytesBufferedLosesAndReordersNothing) {
  // A header in lines, a five-byte body read plainly, then lines again, all in one write:
  // each switch leaves bytes in the line buffer that the new mode must hand out first.
  std::string body;
  s_.OnDataAvailable = [&](TCustomWSocket* x, uint16_t) {
    auto* s = static_cast<TWSocket*>(x);
    if (s->LineMode()) {
      std::string line = s->ReceiveStr();
      lines_.push_back(line);
      if (line == "\r\n") s->SetLineMode(false);
      return;
    }
    char buf[16];
    int n = s->Receive(buf, static_cast<int>(5 - body.size()));
    if (n > 0) body.append(buf, static_cast<size_t>(n));
    if (body.size() == 5) s->SetLineMode(true);
  };
  ASSERT_TRUE(peer_.SendAll(loop_, "A\r\n\r\n12345B\r\nC\r\n"));
  ASSERT_TRUE(RunUntil(loop_, [&] { return lines_.size() >= 4; }));
  ASSERT_TRUE(peer_.SendAll(loop_, "D\r\n"));
  ASSERT_TRUE(RunUntil(loop_, [&] { return lines_.size() >= 5; }));
  Settle(loop_);
  EXPECT_EQ(lines_, (Lines{"A\r\n", "\r\n", "B\r\n", "C\r\n", "D\r\n"}));
  EXPECT_EQ(body, "12345");
}

// The peer's end offers what came without a terminator as the last line. A handler that
// switches line mode off while taking it reads on in plain mode, and the bytes it has not
// read yet must still reach it before it hears of the close.
TEST_F(LineModeTest, SwitchingModeOffDuringTheLastLineLosesNothingBeforeTheClose) {
  std::string received;
  s_.OnDataAvailable = [&](TCustomWSocket* x, uint16_t) {
    static_cast<TWSocket*>(x)->SetLineMode(false);
    char c;
    if (x->Receive(&c, 1) == 1) received += c;
    log_.push_back("data");
  };
  SendAndWaitRead(std::string("abc\x10\0\0\0", 7));
  peer_.Close();
  ASSERT_TRUE(RunUntil(loop_, [&] { return !log_.empty() && log_.back() == "closed"; }));
  Settle(loop_);
  EXPECT_EQ(received, std::string("abc\x10\0\0\0", 7));
  EXPECT_EQ(log_.back(), "closed");
}

}  // namespace
}  // namespace mk
