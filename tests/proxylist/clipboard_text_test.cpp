/*
 * Checks the text form that proxy rows take through the clipboard. CopyLine writes one row as
 * tab-separated columns, SplitClipboardLines cuts pasted text into lines, and ParsePastedLines
 * turns those lines back into ProxyEntry rows. ParsePastedLines fills in a port where a line has
 * none and can hand malformed IPv6-like lines back through an optional out-list. The round-trip
 * tests send CopyLine output through SplitClipboardLines into ParsePastedLines, so all three must
 * agree on one format.
 */
#include "proxylist/clipboard_text.h"

#include <gtest/gtest.h>

namespace mk {
namespace {

using Items = std::array<std::string, 5>;

// Only the port column gets a blank on each side. Empty later columns still get their tabs, so a
// row holding only a port ends in four tabs.
TEST(ClipboardTextTest, CopyLineHasBlanksAroundThePortAndTabsBetweenColumns) {
  ProxyEntry e{"1.2.3.4", {"3128", "2024-05-01 10:00:00", "Yes", "YES", "00:00:02"}, csWorking};
  EXPECT_EQ(CopyLine(e), "1.2.3.4\t 3128 \t2024-05-01 10:00:00\tYes\tYES\t00:00:02");
  EXPECT_EQ(CopyLine(ProxyEntry{"h", {"80", "", "", "", ""}, csUntested}), "h\t 80 \t\t\t\t");
}

// CR LF, a lone LF and a lone CR each end a line. A final line end adds no empty line, but a blank
// line between two others is kept as an empty string.
TEST(ClipboardTextTest, ClipboardTextSplitsAtEveryKindOfLineEnd) {
  EXPECT_EQ(SplitClipboardLines("a\r\nb\nc\rd\r\n"), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(SplitClipboardLines("a\r\n\r\nb"), (std::vector<std::string>{"a", "", "b"}));
  // Empty text gives no lines at all, not one empty line.
  EXPECT_TRUE(SplitClipboardLines("").empty());
}

// Each case is one pasted line and the one row it must become. A line without a usable port gets
// 8080, and only the full copied column set comes back as csWorking. IPv6 addresses are stored
// without brackets and in one lower-case spelling, as the [2001:DB8::0:1] case shows.
TEST(ClipboardTextTest, CommonFormsOfAPastedLine) {
  struct Case {
    std::string line;
    std::string addr, port;
    Items items;  // the port included
    CheckState state = csUntested;
  } cases[] = {
      {"1.2.3.4\t 3128 \t2024-05-01 10:00:00\tYes\tYES\t00:00:02", "1.2.3.4", "3128",
       {"3128", "2024-05-01 10:00:00", "Yes", "YES", "00:00:02"}, csWorking},
      {"1.2.3.4:3128", "1.2.3.4", "3128", {"3128"}},
      {"  1.2.3.4:3128  ", "1.2.3.4", "3128", {"3128"}},
      {"1.2.3.4 3128 anonymous, Germany", "1.2.3.4", "3128", {"3128"}},
      {"1.2.3.4", "1.2.3.4", "8080", {"8080"}},
      {"proxy.example.org", "proxy.example.org", "8080", {"8080"}},
      {"1.2.3.4:", "1.2.3.4", "8080", {"8080"}},
      {"1.2.3.4:abc 81", "1.2.3.4", "81", {"81"}},
      {"1.2.3.4 anonymous", "1.2.3.4", "8080", {"8080"}},
      {"1.2.3.4:-1", "1.2.3.4", "8080", {"8080"}},  // -1 is never a number here
      {"1.2.3.4\t3128", "1.2.3.4", "3128", {"3128"}},  // a spreadsheet's copy
      // IPv6 in brackets, or bare before its port; kept in one spelling.
      {"[2001:db8::1]\t 3128 \t2024-05-01 10:00:00\tYes\tYES\t00:00:02", "2001:db8::1", "3128",
       {"3128", "2024-05-01 10:00:00", "Yes", "YES", "00:00:02"}, csWorking},
      {"[2001:db8::1]:3128", "2001:db8::1", "3128", {"3128"}},
      {"[2001:DB8::0:1]:3128 anonymous", "2001:db8::1", "3128", {"3128"}},
      {"[::1] 3128", "::1", "3128", {"3128"}},
      {"[::1]", "::1", "8080", {"8080"}},
      {"2001:db8::1\t3128", "2001:db8::1", "3128", {"3128"}},
  };
  // Each line is parsed in a call of its own, so no case's port can carry over into the next.
  for (const Case& c : cases) {
    std::vector<ProxyEntry> got = ParsePastedLines({c.line});
    ASSERT_EQ(got.size(), 1u) << c.line;
    EXPECT_EQ(got[0].Addr, c.addr) << c.line;
    EXPECT_EQ(got[0].Port(), c.port) << c.line;
    // SubItems holds the port first, then four more columns; a case that gives only the port
    // leaves those four empty.
    EXPECT_EQ(got[0].SubItems, c.items) << c.line;
    EXPECT_EQ(got[0].State, c.state) << c.line;
  }
}

// Lines that start like an IPv6 address but are none are refused by name; the lines
// around them are pasted as ever.
TEST(ClipboardTextTest, AMalformedIPv6LineIsRefusedAndTheOthersKept) {
  // Entries 1 to 6 are the ones expected to be refused; entries 0, 7 and 8 must still become rows.
  const std::vector<std::string> lines = {"1.2.3.4:3128",        "[2001:db8::1:8080", "[2001:db8::zz]:80",
                                          "[2001:db8::1]x",      "2001:db8::1:8080",  "[1.2.3.4]:80",
                                          "[fe80::1%eth0]:8080", "[2001:db8::2]:81",  "5.6.7.8"};
  std::vector<std::string> refused;
  // refused receives the refused lines themselves, unchanged and in input order.
  std::vector<ProxyEntry> got = ParsePastedLines(lines, &refused);
  std::vector<std::pair<std::string, std::string>> rows;
  for (const ProxyEntry& e : got) rows.emplace_back(e.Addr, e.Port());
  EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::string>>{
                      {"1.2.3.4", "3128"}, {"2001:db8::2", "81"}, {"5.6.7.8", "81"}}));
  EXPECT_EQ(refused, (std::vector<std::string>{lines.begin() + 1, lines.begin() + 7}));
}

TEST(ClipboardTextTest, ALineWithoutPortTakesTheLastPortSeen) {
  std::vector<ProxyEntry> got =
      ParsePastedLines({"5.5.5.5", "1.2.3.4:3128", "", "   ", "5.6.7.8", "9.9.9.9 80 fast", "10.0.0.1:", "10.0.0.2"});
  std::vector<std::pair<std::string, std::string>> rows;
  for (const ProxyEntry& e : got) rows.emplace_back(e.Addr, e.Port());
  EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::string>>{{"5.5.5.5", "8080"},
                                                                     {"1.2.3.4", "3128"},
                                                                     {"5.6.7.8", "3128"},
                                                                     {"9.9.9.9", "80"},
                                                                     {"10.0.0.1", "80"},
                                                                     {"10.0.0.2", "80"}}));
  // Every paste starts over at 8080.
  EXPECT_EQ(ParsePastedLines({"5.6.7.8"})[0].Port(), "8080");
}

// Rows in several states, one with empty columns and a bare IPv6 host are copied and pasted back,
// and the result must compare equal to the originals.
TEST(ClipboardTextTest, CopiedRowsPasteBackAsTheSameRows) {
  std::vector<ProxyEntry> rows = {
      {"1.2.3.4", {"3128", "2024-05-01 10:00:00", "Yes", "YES", "00:00:02"}, csWorking},
      {"proxy.example", {"80", "2024-05-01 10:01:00", "No", "NO", ""}, csInvalid},
      {"5.6.7.8", {"8081", "", "", "", ""}, csUntested},
      {"9.9.9.9", {"1", "2024-05-01 10:02:00", "Yes", "Test aborted", "01:02:03"}, csWorking},
      {"2001:db8::1", {"3128", "2024-05-01 10:03:00", "Yes", "YES", "00:00:01"}, csWorking},
  };
  std::string text;
  // Each line ends in CR LF, the way the lines are joined for the clipboard.
  for (const ProxyEntry& e : rows) text += CopyLine(e) + "\r\n";
  EXPECT_EQ(ParsePastedLines(SplitClipboardLines(text)), rows);
}

// Rows a lenient paste let in with colons in their address (a TAB inside the pasted line
// is dropped from it) are no IPv6 addresses: copied and pasted back, each is still a row.
TEST(ClipboardTextTest, ARowWithColonsThatIsNoIPv6AddressSurvivesCopyAndPaste) {
  // Both inputs place colons and a TAB in what becomes the address. The row made from each must
  // survive one more copy and paste as exactly one row.
  for (const char* pasted : {":2\t:", ":1\x13" "5.6.\t12:"}) {
    SCOPED_TRACE(pasted);
    const auto rows = ParsePastedLines({pasted});
    ASSERT_EQ(rows.size(), 1u);
    // The copy is split and parsed again; only the row count is checked, not the address.
    EXPECT_EQ(ParsePastedLines(SplitClipboardLines(CopyLine(rows[0]) + "\r\n")).size(), 1u);
  }
}

}  // namespace
}  // namespace mk
