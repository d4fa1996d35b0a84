#include "directory/node_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace mk::directory {
namespace {

constexpr int64_t kT0 = 1'700'000'000'000;

// `answering` nodes that answered their last probe and `unreachable` ones that did not, on
// addresses 10.0.0.1 upwards, in the table's order; the first `expired` of them announced
// before kT0.
ListedNodes Nodes(int answering, int unreachable, int expired = 0) {
  std::vector<NodeRecord> records;
  for (int i = 0; i < answering + unreachable; ++i) {
    NodeRecord r;
    r.address = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    r.port = 14000;
    r.key = "K";
    r.version = "2.7";
    r.socks_type = "0";
    r.announced_ms = i < expired ? kT0 - 1 : kT0;
    r.answered = i < answering;
    r.ever_answered = true;
    records.push_back(r);
  }
  return Compose(records);
}

// The rows of a node-list answer. Matched by hand, not by a regex: a `(.*)` over an answer of
// hundreds of rows recurses once a character in the standard library's regex engine and
// overflows the stack under AddressSanitizer.
std::vector<std::string> Rows(const std::string& answer) {
  const std::string head = "<VER>2.7</VER><START>";
  EXPECT_TRUE(answer.starts_with(head)) << answer.substr(0, 80);
  std::vector<std::string> rows;
  std::string rest = answer.starts_with(head) ? answer.substr(head.size()) : "";
  for (size_t at; (at = rest.find("<br>")) != std::string::npos; rest.erase(0, at + 4))
    rows.push_back(rest.substr(0, at));
  EXPECT_EQ(rest, "");
  return rows;
}

TEST(NodeListTest, AnswersHoldAtMostTheBoundPreferringNodesThatAnsweredLast) {
  struct Case {
    const char* what;
    int answering, unreachable, expired, bound;
    size_t rows, unreachable_rows;
  };
  const Case cases[] = {
      {"everything fits: all of it", 3, 2, 0, 500, 5, 2},
      {"more answering nodes than the bound: only those", 900, 300, 0, 500, 500, 0},
      {"too few answering nodes: the unreachable fill up", 200, 900, 0, 500, 500, 300},
      {"expired rows are left out", 3, 0, 2, 500, 1, 0},
      {"bound exactly reached", 500, 1, 0, 500, 500, 0},
  };
  std::mt19937_64 random(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ListedNodes nodes = Nodes(c.answering, c.unreachable, c.expired);
    std::vector<std::string> rows = Rows(ComposeSample("2.7", nodes, c.bound, kT0, random));
    EXPECT_EQ(rows.size(), c.rows);
    EXPECT_EQ(std::set<std::string>(rows.begin(), rows.end()).size(), rows.size());  // no row twice
    EXPECT_EQ(static_cast<size_t>(
                  std::count_if(rows.begin(), rows.end(), [](const std::string& r) { return r.ends_with("-1"); })),
              c.unreachable_rows);
    EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end(), [&](const std::string& a, const std::string& b) {
      auto at = [&](const std::string& r) {
        return std::find_if(nodes.rows.begin(), nodes.rows.end(), [&](auto& x) { return x.text == r; });
      };
      return at(a) < at(b);
    })) << "rows keep the table's order";
  }
}

TEST(NodeListTest, EachAnswerIsANewDrawSoEveryNodeGetsListed) {
  ListedNodes nodes = Nodes(2000, 0);
  std::mt19937_64 random(11);
  std::set<std::string> seen;
  std::vector<std::string> first = Rows(ComposeSample("2.7", nodes, 100, kT0, random));
  for (int i = 0; i < 200; ++i)
    for (const std::string& row : Rows(ComposeSample("2.7", nodes, 100, kT0, random))) seen.insert(row);
  EXPECT_NE(first, Rows(ComposeSample("2.7", nodes, 100, kT0, random)));
  EXPECT_GT(seen.size(), 1900u);  // 20,000 draws of 2,000: all but a handful at least once
}

}  // namespace
}  // namespace mk::directory
