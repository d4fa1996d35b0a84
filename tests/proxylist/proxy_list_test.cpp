/*
 * Tests TProxyList in memory, with no files. They cover duplicate checks on exact address and
 * port, the state derived from the working text, address lookup, selection that moves with its
 * rows, and byte-wise stable sorting. They also cover the shared row snapshots that readers hold,
 * and the change notices that subscribers read through LastChange. Each test builds its own list.
 */
#include "proxylist/proxy_list.h"

#include <gtest/gtest.h>

#include <functional>

namespace mk {
namespace {

// Addresses in the current row order, for comparing orders after sorts and deletions.
std::vector<std::string> Addrs(const TProxyList& list) {
  std::vector<std::string> addrs;
  for (int i = 0; i < list.Count(); ++i) addrs.push_back(list.Entry(i).Addr);
  return addrs;
}

TEST(ProxyListTest, DuplicatesAreJudgedOnExactAddressAndPort) {
  TProxyList list;
  struct Step {
    std::string addr, port;
    bool added;
  } steps[] = {
      {"1.2.3.4", "80", true},
      {"1.2.3.4", "80", false},
      {"1.2.3.4", "8080", true},   // same address, other port: another proxy
      {" 1.2.3.4 ", "80", true},   // blanks are kept and make another address
      {" 1.2.3.4 ", "80", false},
      {"Proxy.Example", "80", true},
      {"proxy.example", "80", true},  // case counts
  };
  // AddEntry returns false for a rejected duplicate; two of the seven steps are rejected, which
  // leaves five rows.
  for (const Step& s : steps) EXPECT_EQ(list.AddEntry(s.addr, s.port), s.added) << "[" << s.addr << "]:" << s.port;
  EXPECT_EQ(list.Count(), 5);
  EXPECT_EQ(list.Entry(2).Addr, " 1.2.3.4 ");
}

TEST(ProxyListTest, AddEntryTakesTheStateFromTheExactWorkingText) {
  TProxyList list;
  // Only the exact text "Yes" gives csWorking and only "No" gives csInvalid; "yes" and a missing
  // working text both stay csUntested.
  list.AddEntry("a", "1", "t", "Yes", "YES", "00:00:01");
  list.AddEntry("b", "1", "t", "No", "NO", "");
  list.AddEntry("c", "1", "t", "yes", "", "");
  list.AddEntry("d", "1");
  EXPECT_EQ(list.Entry(0).State, csWorking);
  EXPECT_EQ(list.Entry(1).State, csInvalid);
  EXPECT_EQ(list.Entry(2).State, csUntested);
  EXPECT_EQ(list.Entry(3).State, csUntested);
  // SubItems holds the port and the four texts after it; the address is kept apart in Addr.
  EXPECT_EQ(list.Entry(0).SubItems, (std::array<std::string, 5>{"1", "t", "Yes", "YES", "00:00:01"}));
}

TEST(ProxyListTest, ResultsAreRoutedToTheFirstRowOfAnAddress) {
  TProxyList list;
  list.AddEntry("9.9.9.9", "1");
  list.AddEntry("1.2.3.4", "80");
  list.AddEntry("1.2.3.4", "8080");
  // The port-80 row at index 1 is found, not the 8080 row at index 2; the match is exact, so a
  // trailing blank finds nothing.
  EXPECT_EQ(list.FindEntryByAddr("1.2.3.4"), 1);
  EXPECT_EQ(list.FindEntryByAddr("1.2.3.4 "), -1);
  EXPECT_EQ(list.FindEntryByAddr("5.5.5.5"), -1);
}

TEST(ProxyListTest, SelectionFollowsItsRows) {
  TProxyList list;
  for (std::string a : {"c", "a", "b"}) list.AddEntry(a, "1");
  // With nothing selected the result converts to false; with rows 2 and 1 selected it gives 1.
  EXPECT_FALSE(list.GetSelectedEntry());
  list.SetSelected(2, true);
  list.SetSelected(1, true);
  EXPECT_EQ(list.GetSelectedEntry(), 1);
  // Column -1 sorts by address.
  list.SortBy(-1);  // a, b, c: the selected "a" and "b" move with their rows
  EXPECT_EQ(Addrs(list), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(list.Selected(0));
  EXPECT_TRUE(list.Selected(1));
  EXPECT_FALSE(list.Selected(2));
  // DeleteSelected returns how many rows it removed.
  EXPECT_EQ(list.DeleteSelected(), 2);
  EXPECT_EQ(Addrs(list), std::vector<std::string>{"c"});
}

// Each case gives a column, rows as address and column value, and the address order expected after
// sorting.
TEST(ProxyListTest, SortIsByBytesAscendingAndStable) {
  struct Case {
    int column;
    std::vector<std::array<std::string, 2>> rows;  // address, value of the column
    std::vector<std::string> order;
  } cases[] = {
      {siPort, {{"a", "9"}, {"b", "8080"}, {"c", "10"}}, {"c", "b", "a"}},
      {siWorking, {{"a", "Yes"}, {"b", ""}, {"c", "No"}, {"d", ""}}, {"b", "d", "c", "a"}},
      {-1, {{"b", ""}, {"B", ""}, {"a", ""}, {"\xe4", ""}}, {"B", "a", "b", "\xe4"}},  // high bytes last
  };
  // Port values compare as text, so "10" < "8080" < "9". Empty working texts come first and keep
  // their order (b before d). Addresses compare as unsigned bytes: "B" before "a", and the byte
  // above 0x7f last.
  for (const Case& c : cases) {
    TProxyList list;
    for (const auto& [addr, value] : c.rows) {
      // The port is set through AddEntry; other columns are written afterwards with SetSubItem,
      // which relies on every such column index being above siPort.
      list.AddEntry(addr, c.column == siPort ? value : "1");
      if (c.column > siPort) list.SetSubItem(list.Count() - 1, c.column, value);
    }
    list.SortBy(c.column);
    EXPECT_EQ(Addrs(list), c.order) << "column " << c.column;
    // A second sort on the same column does not reverse the order.
    list.SortBy(c.column);  // again: the same ascending order
    EXPECT_EQ(Addrs(list), c.order) << "column " << c.column;
  }
}

TEST(ProxyListTest, SessionsSeeWholeSnapshotsReplacedAfterEachChange) {
  TProxyList list;
  int notices = 0;
  // The counter records every notice, including those for changes that publish no new snapshot.
  list.Subscribe([&] { ++notices; });
  list.AddEntry("a", "1");
  std::shared_ptr<const ProxyRows> before = list.Rows();
  ASSERT_EQ(before->size(), 1u);

  // Between BeginUpdate and EndUpdate the changes go to a working copy; Rows() keeps returning the
  // old snapshot until EndUpdate publishes one.
  list.BeginUpdate();
  list.AddEntry("b", "2");
  list.SetCheckState(0, csTesting);
  EXPECT_EQ(list.Rows()->size(), 1u);  // nothing half-done is published
  list.EndUpdate();

  // One notice for the first AddEntry and one for the whole batch, not one per change inside it.
  EXPECT_EQ(notices, 2);
  EXPECT_EQ(before->size(), 1u);  // a reader's snapshot never changes under it
  EXPECT_EQ((*before)[0].State, csUntested);
  std::shared_ptr<const ProxyRows> after = list.Rows();
  ASSERT_EQ(after->size(), 2u);
  EXPECT_EQ((*after)[0].State, csTesting);

  // Selection changes notify subscribers but keep the same snapshot pointer.
  list.SetSelected(1, true);  // selection is the window's business, not the sessions'
  EXPECT_EQ(list.Rows(), after);
  EXPECT_EQ(notices, 3);
}

// Views redraw only what a notice names: a check writing into a few rows must not make
// them re-read the whole list, while anything that moves rows must.
TEST(ProxyListTest, EachNoticeNamesWhatChanged) {
  TProxyList list;
  for (const char* addr : {"a", "b", "c", "d"}) list.AddEntry(addr, "1");
  std::vector<TProxyListChange> seen;
  list.Subscribe([&] { seen.push_back(list.LastChange()); });
  // Runs one change and requires exactly one notice; if none came it returns a default change so
  // the comparison fails instead of reading an empty vector.
  auto one = [&](auto&& change) {
    seen.clear();
    change();
    EXPECT_EQ(seen.size(), 1u);
    return seen.empty() ? TProxyListChange{} : seen.back();
  };
  // Expected notice fields: reset for anything that moves rows, the changed row range first..last
  // (-1 if none), the index of the first appended row (-1 if none), and whether the selection
  // changed.
  struct Expect {
    bool reset;
    int first, last, appended_from;
    bool selection;
  };
  auto matches = [](const TProxyListChange& c, const Expect& e) {
    return c.reset == e.reset && c.first == e.first && c.last == e.last && c.appended_from == e.appended_from &&
           c.selection == e.selection;
  };
  struct Case {
    const char* what;
    std::function<void()> change;
    Expect expect;
  } cases[] = {
      {"one cell", [&] { list.SetSubItem(2, siWorking, "Yes"); }, {false, 2, 2, -1, false}},
      {"a batch over rows 3 and 1",
       [&] {
         // Changes to rows 3 and 1 in one batch are reported as the single range 1..3.
         list.BeginUpdate();
         list.SetCheckState(3, csTesting);
         list.SetAddr(1, "bb");
         list.EndUpdate();
       },
       {false, 1, 3, -1, false}},
      {"an append", [&] { list.AddEntry("e", "1"); }, {false, -1, -1, 4, false}},
      {"a change and two appends",
       [&] {
         // A batch can report both a changed range (row 0) and appends starting at row 5, the
         // index of the first new row.
         list.BeginUpdate();
         list.SetCheckState(0, csQueued);
         list.AddEntry("f", "1");
         list.AddEntry("g", "1");
         list.EndUpdate();
       },
       {false, 0, 0, 5, false}},
      {"selection only", [&] { list.SetSelected(6, true); }, {false, -1, -1, -1, true}},
      {"sorting", [&] { list.SortBy(-1); }, {true, -1, -1, -1, true}},
      {"deleting the selected", [&] { list.DeleteSelected(); }, {true, -1, -1, -1, true}},
      {"one row deleted", [&] { list.DeleteRow(0); }, {true, -1, -1, -1, true}},
      {"cleared", [&] { list.Clear(); }, {true, -1, -1, -1, true}},
  };
  // Each case starts from the rows the earlier cases left behind, so the indices in the
  // expectations depend on the case order.
  for (Case& c : cases) {
    TProxyListChange got = one(c.change);
    EXPECT_TRUE(matches(got, c.expect)) << c.what << ": reset " << got.reset << " rows " << got.first << ".."
                                        << got.last << " appended " << got.appended_from << " selection "
                                        << got.selection;
  }
}

// An observer that changes the list gets its own notice; the observers after it still
// read the change they are being told of.
TEST(ProxyListTest, ANoticeFromInsideANoticeKeepsBothApart) {
  TProxyList list;
  list.AddEntry("a", "1");
  list.AddEntry("b", "1");
  // Reacting only to a change at row 0 keeps the nested change at row 1 from triggering itself
  // again.
  list.Subscribe([&] {
    if (list.LastChange().first == 0) list.SetSubItem(1, siSpeed, "00:00:01");
  });
  std::vector<int> firsts;
  list.Subscribe([&] { firsts.push_back(list.LastChange().first); });
  list.SetSubItem(0, siSpeed, "00:00:02");
  // The second observer first receives the nested notice (row 1) and then the outer one (row 0),
  // so LastChange is restored after the nested delivery ends.
  EXPECT_EQ(firsts, (std::vector<int>{1, 0}));
}

}  // namespace
}  // namespace mk
