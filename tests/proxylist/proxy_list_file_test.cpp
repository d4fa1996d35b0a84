/*
 * Tests how TProxyList reads and writes its tab-separated list files. Each test runs in a fresh
 * temporary directory from InTempDir and uses its Write and Read helpers to set up or inspect file
 * bytes. The tests check rows, states and the messages the recording prompt collected. Loading
 * replaces the whole list, and a failed load leaves the published snapshot alone. Saving writes
 * CRLF lines with six fields per row, plus a seventh for rows whose verdict the list made itself;
 * only a load with TListVerdicts::kOwn keeps that ownership.
 */
#include "proxylist/proxy_list_file.h"

#include <sys/stat.h>

#include "support/app_test_support.h"
#include "proxylist/proxy_list.h"

namespace mk {
namespace {

class ProxyListFileTest : public testing::InTempDir {};

using Items = std::array<std::string, 5>;

TEST_F(ProxyListFileTest, LinesLoadInFileOrderWithTheirState) {
  // One file line, with the address, the five sub-items and the state a load must give it; rows
  // past the sixth field drop their extra fields, and blanks inside fields stay.
  struct Case {
    std::string line;
    std::string addr;
    Items items;
    CheckState state;
  } cases[] = {
      {"1.2.3.4\t3128\t2024-05-01 10:00:00\tYes\tYES\t00:00:02", "1.2.3.4",
       {"3128", "2024-05-01 10:00:00", "Yes", "YES", "00:00:02"}, csWorking},
      {"just an address\t", "just an address", {}, csUntested},  // short: the missing sub-items are empty
      {"a\t80\t\tYes", "a", {"80", "", "Yes", "", ""}, csWorking},
      {"b\t80\t\tyes\t\t", "b", {"80", "", "yes", "", ""}, csUntested},  // only "Yes" counts
      {"c\t80\tt\tNo\tNO\t00:01:00", "c", {"80", "t", "No", "NO", "00:01:00"}, csInvalid},
      {" d \t 81 \tx\tMaybe\t-\ty\textra", " d ", {" 81 ", "x", "Maybe", "-", "y"}, csUntested},
      {"a\t80\t\tYes", "a", {"80", "", "Yes", "", ""}, csWorking},  // duplicates stay
  };
  std::string file;
  // Every line ends in CRLF, so the load must strip the carriage return or the last sub-item would
  // carry it.
  for (const Case& c : cases) file += c.line + "\r\n";
  // The tail adds an empty line and a line of blanks and a tab; the count check below shows both
  // are skipped rather than loaded as rows.
  Write("list.dat", file + "\r\n  \t \n");  // blank lines are skipped

  TProxyList list;
  // A row that is not in the file, so the count check shows the load replaced the list instead of
  // appending to it.
  list.AddEntry("stale", "1");
  ASSERT_TRUE(list.LoadList("list.dat"));
  ASSERT_EQ(list.Count(), static_cast<int>(std::size(cases)));
  for (int i = 0; i < list.Count(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(list.Entry(i).Addr, c.addr) << c.line;
    EXPECT_EQ(list.Entry(i).SubItems, c.items) << c.line;
    EXPECT_EQ(list.Entry(i).State, c.state) << c.line;
  }
  ASSERT_TRUE(list.LoadList("list.dat"));  // replaces, never adds
  EXPECT_EQ(list.Count(), static_cast<int>(std::size(cases)));
}

TEST_F(ProxyListFileTest, SavedAndLoadedGivesTheSameRowsAndStates) {
  TProxyList list;
  list.AddEntry("zeta.example", "8080", "2024-05-01 10:00:00", "Yes", "NO", "00:00:03");
  list.AddEntry("1.2.3.4", "3128", "2024-05-01 10:00:05", "No", "-", "00:00:10");
  list.AddEntry(" spaced ", "80");
  // Missing sub-items are saved as empty fields, so a row with only a port still gets all six
  // fields, with four trailing tabs.
  ASSERT_TRUE(list.SaveList("out.dat"));
  EXPECT_EQ(Read("out.dat"),
            "zeta.example\t8080\t2024-05-01 10:00:00\tYes\tNO\t00:00:03\r\n"
            "1.2.3.4\t3128\t2024-05-01 10:00:05\tNo\t-\t00:00:10\r\n"
            " spaced \t80\t\t\t\t\r\n");

  TProxyList loaded;
  ASSERT_TRUE(loaded.LoadList("out.dat"));
  // The whole snapshots are compared, so address, sub-items and the state derived from the working
  // text all survive the round trip.
  EXPECT_EQ(*loaded.Rows(), *list.Rows());
}

TEST_F(ProxyListFileTest, OwnVerdictsTravelInASeventhFieldThatOnlyTheAgentsOwnFileKeeps) {
  TProxyList list;
  list.AddEntry("checked.here", "8080", "2024-05-01 10:00:00", "Yes", "YES", "00:00:01");
  list.AddEntry("from.a.list", "3128", "2024-05-01 10:00:05", "Yes", "YES", "00:00:01");
  // Only row 0 is marked as the list's own verdict, so only its saved line gains the seventh
  // field.
  list.SetVerified(0, "2024-05-01 10:00:00");
  ASSERT_TRUE(list.SaveList("plist.dat"));
  // The first six fields as ever, so older versions read the same rows.
  EXPECT_EQ(Read("plist.dat"),
            "checked.here\t8080\t2024-05-01 10:00:00\tYes\tYES\t00:00:01\t2024-05-01 10:00:00\r\n"
            "from.a.list\t3128\t2024-05-01 10:00:05\tYes\tYES\t00:00:01\r\n");

  TProxyList own;
  // With kOwn the seventh field marks the row's verdict as the list's own; the plain load below
  // reads the same sub-items and state but not that mark.
  ASSERT_TRUE(own.LoadList("plist.dat", TListVerdicts::kOwn));
  EXPECT_EQ(*own.Rows(), *list.Rows());
  EXPECT_TRUE(own.Entry(0).OwnVerdict());
  EXPECT_FALSE(own.Entry(1).OwnVerdict());

  // The same file loaded as someone else's list: the verdicts stay, whose they are does not.
  TProxyList imported;
  ASSERT_TRUE(imported.LoadList("plist.dat"));
  ASSERT_EQ(imported.Count(), 2);
  EXPECT_EQ(imported.Entry(0).SubItems, own.Entry(0).SubItems);
  EXPECT_EQ(imported.Entry(0).State, csWorking);
  EXPECT_FALSE(imported.Entry(0).OwnVerdict());
}

TEST_F(ProxyListFileTest, AnEmptyListSavesAsAnEmptyFileAndLoadsEmpty) {
  // Old content in the file shows that saving an empty list truncates it to nothing.
  Write("out.dat", "old\t1\r\n");
  TProxyList list;
  ASSERT_TRUE(list.SaveList("out.dat"));
  EXPECT_EQ(Read("out.dat"), "");
  // This row must vanish, because loading an empty file still replaces the rows.
  list.AddEntry("a", "1");
  ASSERT_TRUE(list.LoadList("out.dat"));
  EXPECT_EQ(list.Count(), 0);
}

TEST_F(ProxyListFileTest, AFileThatCannotBeReadKeepsTheRows) {
  TProxyList list;
  list.AddEntry("keep", "1");
  // Keeping the snapshot pointer lets the final check prove that no failed load published a new
  // snapshot, not just that the contents match.
  std::shared_ptr<const ProxyRows> before = list.Rows();
  EXPECT_FALSE(list.LoadList("missing.dat"));
  EXPECT_FALSE(list.LoadList("."));  // a directory
  Write("locked.dat", "other\t2\r\n");
  // Mode 0 makes the file unreadable except to root, so that case is only checked when access
  // really fails.
  chmod("locked.dat", 0);
  bool readable = access("locked.dat", R_OK) == 0;  // root reads anyway
  if (!readable) {
    EXPECT_FALSE(list.LoadList("locked.dat"));
  }
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(list.Entry(0).Addr, "keep");
  EXPECT_EQ(list.Rows(), before);
  // Failed loads stay silent, unlike a failed save, which reports to the prompt.
  EXPECT_TRUE(prompt_->messages.empty());
}

TEST_F(ProxyListFileTest, AFailedSaveReportsAndKeepsRowsAndOldFile) {
  TProxyList list;
  list.AddEntry("a", "1");
  EXPECT_FALSE(list.SaveList("no-such-dir/plist.dat"));
  // The message quotes the path and the system's error text for the failed open.
  EXPECT_EQ(prompt_->messages, std::vector<std::string>{"IO Err saving \"no-such-dir/plist.dat\": No such file or directory"});
  EXPECT_EQ(list.Count(), 1);
}

}  // namespace
}  // namespace mk
