#include "directory/node_table.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "directory/node_row.h"
#include "support/file_size_limit.h"

namespace mk::directory {
namespace {

constexpr int64_t kT0 = 1'700'000'000'000;  // any wall-clock time

Announcement Node(int port, std::string key, std::string version = "2.7", std::string pin = "") {
  return Announcement{port, std::move(key), std::move(version), "0", std::move(pin)};
}

class NodeTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("mk_directory_" + std::to_string(getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    table_ = Open();
  }
  void TearDown() override {
    table_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::unique_ptr<NodeTable> Open() {
    std::string error;
    auto table = NodeTable::Open((dir_ / "nodes.db").string(), policy_, &error);
    EXPECT_TRUE(table) << error;
    return table;
  }
  // Marks every stored node as probed, with the given answer.
  void ProbeAll(bool answered, int64_t now) {
    for (const NodeRecord& n : table_->All()) table_->RecordProbe(n, answered, now);
  }
  std::vector<std::string> ListedRows(int64_t now) {
    std::vector<std::string> rows;
    for (const NodeRecord& n : table_->Listed(now)) rows.push_back(ComposeRow(n));
    return rows;
  }

  TablePolicy policy_{.expiry_ms = 1000, .max_per_address = 3, .max_nodes = 5, .max_unanswered = 4};
  std::filesystem::path dir_;
  std::unique_ptr<NodeTable> table_;
};

TEST_F(NodeTableTest, OnlyNodesThatAnsweredAreListedAndALostOneIsMarkedUnreachable) {
  ASSERT_EQ(table_->Store("127.0.0.2", Node(14000, "KEYA", "2.6"), kT0), StoreOutcome::kNew);
  ASSERT_EQ(table_->Store("127.0.0.1", Node(14001, "KEYB"), kT0), StoreOutcome::kNew);
  EXPECT_TRUE(ListedRows(kT0).empty());  // not asked yet

  ProbeAll(true, kT0 + 1);
  EXPECT_EQ(ListedRows(kT0 + 1),
            (std::vector<std::string>{"127.0.0.1-14001-KEYB-2.7-0-0", "127.0.0.2-14000-KEYA-2.6-0-0"}));
  table_->RecordProbe(table_->All()[0], false, kT0 + 2);
  EXPECT_EQ(ListedRows(kT0 + 2),
            (std::vector<std::string>{"127.0.0.1-14001-KEYB-2.7-0-1", "127.0.0.2-14000-KEYA-2.6-0-0"}));
  EXPECT_EQ(ComposeNodeList("2.7", table_->Listed(kT0 + 2)),
            "<VER>2.7</VER><START>127.0.0.1-14001-KEYB-2.7-0-1<br>127.0.0.2-14000-KEYA-2.6-0-0<br>");
  EXPECT_EQ(ComposeNodeList("2.8", {}), "<VER>2.8</VER><START>");
}

TEST_F(NodeTableTest, ARestartedNodeReplacesItsKeyAndMustAnswerAgain) {
  table_->Store("127.0.0.2", Node(14000, "OLDKEY"), kT0);
  ProbeAll(true, kT0);
  const NodeRecord before = table_->All().at(0);

  EXPECT_EQ(table_->Store("127.0.0.2", Node(14000, "OLDKEY", "2.8"), kT0 + 1), StoreOutcome::kRefreshed);
  EXPECT_EQ(ListedRows(kT0 + 1), std::vector<std::string>{"127.0.0.2-14000-OLDKEY-2.8-0-0"});

  EXPECT_EQ(table_->Store("127.0.0.2", Node(14000, "NEWKEY"), kT0 + 2), StoreOutcome::kKeyChanged);
  ASSERT_EQ(table_->All().size(), 1u);
  EXPECT_TRUE(ListedRows(kT0 + 2).empty());
  // A probe that started before the restart says nothing about the new node.
  EXPECT_EQ(table_->RecordProbe(before, true, kT0 + 3), NodeTable::ProbeOutcome::kGone);
  EXPECT_TRUE(ListedRows(kT0 + 3).empty());
  EXPECT_EQ(table_->DueForProbe(kT0 + 3, 60'000, 10).size(), 1u);
  ProbeAll(true, kT0 + 4);
  EXPECT_EQ(ListedRows(kT0 + 4), std::vector<std::string>{"127.0.0.2-14000-NEWKEY-2.7-0-0"});
}

TEST_F(NodeTableTest, ANodesPinIsListedAfterItsStatusAndAnotherPinMakesItANewNode) {
  const std::string pin_a(64, 'a'), pin_b(64, 'b');
  table_->Store("127.0.0.2", Node(14000, "KEYA", "2.7", pin_a), kT0);
  table_->Store("127.0.0.3", Node(14000, "KEYB"), kT0);
  ProbeAll(true, kT0);
  EXPECT_EQ(ListedRows(kT0),
            (std::vector<std::string>{"127.0.0.2-14000-KEYA-2.7-0-0-" + pin_a, "127.0.0.3-14000-KEYB-2.7-0-0"}));

  EXPECT_EQ(table_->Store("127.0.0.2", Node(14000, "KEYA", "2.7", pin_a), kT0 + 1), StoreOutcome::kRefreshed);
  // Agents pin what the row says: a row must never pair the checked node with a new pin
  // before the new one has answered.
  EXPECT_EQ(table_->Store("127.0.0.2", Node(14000, "KEYA", "2.7", pin_b), kT0 + 2), StoreOutcome::kKeyChanged);
  EXPECT_EQ(ListedRows(kT0 + 2), std::vector<std::string>{"127.0.0.3-14000-KEYB-2.7-0-0"});
  // A node that stops offering TLS loses its pin in the row too.
  EXPECT_EQ(table_->Store("127.0.0.2", Node(14000, "KEYA"), kT0 + 3), StoreOutcome::kKeyChanged);
  ProbeAll(true, kT0 + 4);
  EXPECT_EQ(ListedRows(kT0 + 4),
            (std::vector<std::string>{"127.0.0.2-14000-KEYA-2.7-0-0", "127.0.0.3-14000-KEYB-2.7-0-0"}));
}

TEST_F(NodeTableTest, OneAddressAndTheWholeTableHoldBoundedNumbersOfAnsweredNodes) {
  for (int port = 1; port <= 3; ++port) ASSERT_EQ(table_->Store("10.0.0.1", Node(port, "K"), kT0), StoreOutcome::kNew);
  ProbeAll(true, kT0);
  EXPECT_EQ(table_->Store("10.0.0.1", Node(4, "K"), kT0), StoreOutcome::kAddressFull);
  // Known nodes of a full address still refresh, and other addresses are not affected.
  EXPECT_EQ(table_->Store("10.0.0.1", Node(2, "K"), kT0), StoreOutcome::kRefreshed);
  EXPECT_EQ(table_->Store("10.0.0.2", Node(1, "K"), kT0), StoreOutcome::kNew);
  EXPECT_EQ(table_->Store("10.0.0.3", Node(1, "K"), kT0), StoreOutcome::kNew);
  ProbeAll(true, kT0);
  EXPECT_EQ(table_->Store("10.0.0.4", Node(1, "K"), kT0), StoreOutcome::kTableFull);
  EXPECT_EQ(table_->All().size(), 5u);
  // Once they have expired, silent nodes no longer count.
  EXPECT_EQ(table_->Store("10.0.0.1", Node(4, "K"), kT0 + policy_.expiry_ms + 1), StoreOutcome::kNew);
  EXPECT_EQ(table_->All().size(), 1u);
}

TEST_F(NodeTableTest, NodesThatNeverAnswerNeitherCrowdOutWorkingOnesNorFillTheTable) {
  // Two working nodes at 10.0.0.1, then a flood of ports there and of other addresses
  // where nothing answers.
  table_->Store("10.0.0.1", Node(1, "K"), kT0);
  table_->Store("10.0.0.1", Node(2, "K"), kT0);
  ProbeAll(true, kT0);
  for (int port = 100; port < 120; ++port)
    ASSERT_EQ(table_->Store("10.0.0.1", Node(port, "F"), kT0 + port), StoreOutcome::kNew);
  for (int host = 1; host <= 50; ++host)
    ASSERT_EQ(table_->Store("10.1.0." + std::to_string(host), Node(1, "F"), kT0 + 200 + host), StoreOutcome::kNew);

  // Unanswered rows: at most max_per_address per address and max_unanswered in all, the
  // newest kept; the answered ones untouched.
  std::vector<std::string> rows;
  for (const NodeRecord& n : table_->All()) rows.push_back(n.address + ":" + std::to_string(n.port));
  EXPECT_EQ(rows, (std::vector<std::string>{"10.0.0.1:1", "10.0.0.1:2", "10.1.0.47:1", "10.1.0.48:1", "10.1.0.49:1",
                                            "10.1.0.50:1"}));

  // A working node still gets in, at the flooded address as elsewhere, and is listed.
  EXPECT_EQ(table_->Store("10.0.0.1", Node(3, "W"), kT0 + 300), StoreOutcome::kNew);
  EXPECT_EQ(table_->Store("10.0.0.2", Node(3, "W"), kT0 + 300), StoreOutcome::kNew);
  for (const NodeRecord& n : table_->All())
    if (n.key == "W") {
      EXPECT_EQ(table_->RecordProbe(n, true, kT0 + 301), NodeTable::ProbeOutcome::kRecorded);
    }
  EXPECT_EQ(ListedRows(kT0 + 301), (std::vector<std::string>{"10.0.0.1-1-K-2.7-0-0", "10.0.0.1-2-K-2.7-0-0",
                                                             "10.0.0.1-3-W-2.7-0-0", "10.0.0.2-3-W-2.7-0-0"}));
}

TEST_F(NodeTableTest, AnUnansweredNodeProbedInVainMakesRoomBeforeOneNotProbedYet) {
  table_->Store("10.0.0.1", Node(2, "K"), kT0);
  table_->Store("10.0.0.1", Node(3, "K"), kT0 + 1);
  table_->Store("10.0.0.1", Node(1, "K"), kT0 + 2);
  table_->RecordProbe(table_->All()[0], false, kT0 + 3);  // port 1, the newest, does not answer
  auto ports = [&] {
    std::vector<int> out;
    for (const NodeRecord& n : table_->All()) out.push_back(n.port);
    return out;
  };
  table_->Store("10.0.0.1", Node(4, "K"), kT0 + 4);
  EXPECT_EQ(ports(), (std::vector<int>{2, 3, 4}));
  table_->Store("10.0.0.1", Node(5, "K"), kT0 + 5);  // then the oldest announcement
  EXPECT_EQ(ports(), (std::vector<int>{3, 4, 5}));
  // A re-keyed node has not answered yet either.
  ProbeAll(true, kT0 + 6);
  EXPECT_EQ(table_->Store("10.0.0.1", Node(3, "NEW"), kT0 + 7), StoreOutcome::kKeyChanged);
  EXPECT_EQ(ListedRows(kT0 + 7), (std::vector<std::string>{"10.0.0.1-4-K-2.7-0-0", "10.0.0.1-5-K-2.7-0-0"}));
}

TEST_F(NodeTableTest, AFirstAnswerPastTheBoundsDropsTheNode) {
  // Two answered nodes at the address leave room for two new ones; only one of them fits
  // once both answer.
  table_->Store("10.0.0.1", Node(1, "K"), kT0);
  table_->Store("10.0.0.1", Node(2, "K"), kT0);
  ProbeAll(true, kT0);
  table_->Store("10.0.0.1", Node(3, "K"), kT0 + 1);
  table_->Store("10.0.0.1", Node(4, "K"), kT0 + 1);
  std::vector<NodeTable::ProbeOutcome> outcomes;
  for (const NodeRecord& n : table_->All())
    if (n.port > 2) outcomes.push_back(table_->RecordProbe(n, true, kT0 + 2));
  EXPECT_EQ(outcomes, (std::vector<NodeTable::ProbeOutcome>{NodeTable::ProbeOutcome::kRecorded,
                                                            NodeTable::ProbeOutcome::kAddressFull}));
  EXPECT_EQ(table_->All().size(), 3u);
  // The same for the whole table.
  EXPECT_EQ(table_->Store("10.0.0.2", Node(1, "K"), kT0 + 4), StoreOutcome::kNew);
  EXPECT_EQ(table_->Store("10.0.0.3", Node(1, "K"), kT0 + 4), StoreOutcome::kNew);
  EXPECT_EQ(table_->Store("10.0.0.4", Node(1, "K"), kT0 + 4), StoreOutcome::kNew);
  std::vector<NodeTable::ProbeOutcome> others;
  for (const NodeRecord& n : table_->All())
    if (n.address != "10.0.0.1") others.push_back(table_->RecordProbe(n, true, kT0 + 5));
  EXPECT_EQ(others, (std::vector<NodeTable::ProbeOutcome>{NodeTable::ProbeOutcome::kRecorded,
                                                          NodeTable::ProbeOutcome::kRecorded,
                                                          NodeTable::ProbeOutcome::kTableFull}));
  EXPECT_EQ(table_->Listed(kT0 + 5).size(), 5u);
  EXPECT_EQ(table_->All().size(), 5u);
}

TEST_F(NodeTableTest, SilentNodesExpire) {
  table_->Store("127.0.0.2", Node(14000, "A"), kT0);
  table_->Store("127.0.0.3", Node(14000, "B"), kT0 + 500);
  ProbeAll(true, kT0 + 500);
  EXPECT_EQ(table_->Listed(kT0 + policy_.expiry_ms).size(), 2u);  // the limit itself still counts
  EXPECT_EQ(ListedRows(kT0 + policy_.expiry_ms + 1), std::vector<std::string>{"127.0.0.3-14000-B-2.7-0-0"});
  EXPECT_TRUE(table_->DueForProbe(kT0 + policy_.expiry_ms + 1, 0, 10).size() == 1u);
  EXPECT_EQ(table_->Forget(kT0 + policy_.expiry_ms + 1), 1);
  EXPECT_EQ(table_->All().size(), 1u);
  // An announcement is what keeps a node: answering probes alone does not.
  table_->RecordProbe(table_->All()[0], true, kT0 + 1600);
  EXPECT_EQ(table_->Forget(kT0 + 1501), 1);
  EXPECT_TRUE(table_->All().empty());
}

TEST_F(NodeTableTest, ProbesFallDueByAgeNeverProbedFirst) {
  table_->Store("127.0.0.2", Node(1, "A"), kT0);
  table_->Store("127.0.0.3", Node(1, "B"), kT0);
  EXPECT_EQ(table_->NextProbeDue(kT0, 100), 100);  // probed_ms 0: due at once
  table_->RecordProbe(table_->All()[0], true, kT0);
  auto due = table_->DueForProbe(kT0 + 10, 100, 10);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].address, "127.0.0.3");
  table_->RecordProbe(due[0], false, kT0 + 10);
  EXPECT_TRUE(table_->DueForProbe(kT0 + 50, 100, 10).empty());
  EXPECT_EQ(table_->NextProbeDue(kT0 + 50, 100), kT0 + 100);
  EXPECT_EQ(table_->DueForProbe(kT0 + 110, 100, 10).size(), 2u);
  EXPECT_EQ(table_->DueForProbe(kT0 + 110, 100, 1).size(), 1u);
  table_->Forget(kT0 + 5000);
  EXPECT_EQ(table_->NextProbeDue(kT0 + 5000, 100), std::nullopt);
}

// Several directories may share one table: a node claimed for probing is handed out to no
// one else until its outcome is recorded, or until the claim lapses (its prober died).
TEST_F(NodeTableTest, AClaimedNodeIsNotHandedOutAgainUntilRecordedOrTheClaimLapses) {
  table_->Store("127.0.0.2", Node(1, "A"), kT0);
  table_->Store("127.0.0.3", Node(1, "B"), kT0);
  auto first = table_->ClaimForProbe(kT0, 100, 1, 1000);
  ASSERT_EQ(first.size(), 1u);
  auto second = table_->ClaimForProbe(kT0, 100, 10, 1000);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0].address, first[0].address);
  EXPECT_TRUE(table_->ClaimForProbe(kT0 + 1, 100, 10, 1000).empty());
  EXPECT_EQ(table_->NextProbeDue(kT0 + 1, 100), std::nullopt);  // nothing unclaimed

  // One outcome is recorded (its claim ends with it); the other prober went silent.
  table_->RecordProbe(first[0], true, kT0 + 5);
  auto after_round = table_->ClaimForProbe(kT0 + 200, 100, 10, 1000);
  ASSERT_EQ(after_round.size(), 1u);
  EXPECT_EQ(after_round[0].address, first[0].address);
  auto lapsed = table_->ClaimForProbe(kT0 + 1000, 100, 10, 1000);
  ASSERT_EQ(lapsed.size(), 1u);
  EXPECT_EQ(lapsed[0].address, second[0].address);
}

// A table written by an earlier release (no claims, no kept counts) is taken over as it is:
// its rows count against the bounds at once, and its nodes can be claimed.
TEST_F(NodeTableTest, ATableOfAnEarlierReleaseIsTakenOverWithItsRowsCounted) {
  table_.reset();
  std::filesystem::remove(dir_ / "nodes.db");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "nodes.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(db,
                   "CREATE TABLE nodes (address TEXT NOT NULL, port INTEGER NOT NULL, key TEXT NOT NULL,"
                   " version TEXT NOT NULL, socks_type TEXT NOT NULL, announced_ms INTEGER NOT NULL,"
                   " probed_ms INTEGER NOT NULL DEFAULT 0, answered INTEGER NOT NULL DEFAULT 0,"
                   " ever_answered INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (address, port));"
                   "INSERT INTO nodes VALUES ('10.0.0.1', 1, 'K', '2.7', '0', 1700000000000, 1700000000000, 1, 1);"
                   "INSERT INTO nodes VALUES ('10.0.0.2', 1, 'K', '2.7', '0', 1700000000000, 1700000000000, 1, 1);"
                   "INSERT INTO nodes VALUES ('10.0.0.3', 1, 'K', '2.7', '0', 1700000000000, 0, 0, 0);",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(db);
  policy_.max_nodes = 2;
  table_ = Open();
  ASSERT_TRUE(table_);
  EXPECT_EQ(table_->Count(), 3);
  EXPECT_EQ(table_->ClaimForProbe(kT0 + 200, 100, 10, 1000).size(), 3u);
  const NodeRecord unanswered = table_->All()[2];
  EXPECT_EQ(table_->RecordProbe(unanswered, true, kT0 + 201), NodeTable::ProbeOutcome::kTableFull);
  EXPECT_EQ(table_->Count(), 2);
  // The old rows have no pin; a node that now announces one is stored with it.
  EXPECT_EQ(table_->All()[0].tls_pin, "");
  EXPECT_EQ(table_->Store("10.0.0.1", Node(1, "K", "2.7", std::string(64, 'c')), kT0 + 202),
            StoreOutcome::kKeyChanged);
  EXPECT_EQ(table_->All()[0].tls_pin, std::string(64, 'c'));
}

TEST_F(NodeTableTest, ARestartOfTheDirectoryLosesNothing) {
  table_->Store("127.0.0.2", Node(14000, "KEYA"), kT0);
  table_->Store("127.0.0.3", Node(14001, "KEYB", "2.6", std::string(64, 'f')), kT0);
  ProbeAll(true, kT0);
  table_->RecordProbe(table_->All()[1], false, kT0 + 1);
  const auto rows = ListedRows(kT0 + 2);
  ASSERT_EQ(rows.size(), 2u);

  table_.reset();
  table_ = Open();
  EXPECT_EQ(ListedRows(kT0 + 2), rows);
  EXPECT_EQ(table_->Store("127.0.0.3", Node(14001, "KEYB", "2.6", std::string(64, 'f')), kT0 + 3),
            StoreOutcome::kRefreshed);
}

// A write the file cannot take (here past a file-size limit, as on a disk that fills)
// fails as a whole and is never taken for done, says which file and why, and keeps what
// was stored before; the next write once the file can grow succeeds.
TEST_F(NodeTableTest, AWriteTheFileCannotTakeFailsWholeAndSaysWhy) {
  ASSERT_EQ(table_->Store("127.0.0.2", Node(14000, "KEYA"), kT0), StoreOutcome::kNew);
  const std::string db = (dir_ / "nodes.db").string();
  uintmax_t largest = 0;
  for (const std::string& file : {db, db + "-wal"}) largest = std::max(largest, std::filesystem::file_size(file));
  std::vector<StoreOutcome> outcomes;
  NodeTable::ProbeOutcome probed{};
  {
    testing::ScopedFileSizeLimit limit(largest);
    outcomes = table_->StoreBatch({{"127.0.0.3", Node(14001, "KEYB")}, {"127.0.0.4", Node(14002, "KEYC")}}, kT0);
    // An answer the table cannot record is not taken for recorded: the node is asked again.
    probed = table_->RecordProbe(table_->All().at(0), true, kT0);
  }
  EXPECT_EQ(outcomes, std::vector<StoreOutcome>(2, StoreOutcome::kFailed));
  EXPECT_EQ(probed, NodeTable::ProbeOutcome::kGone);
  EXPECT_TRUE(ListedRows(kT0).empty());
  const std::string why = table_->WriteError();
  EXPECT_EQ(why.rfind(db + ": disk I/O error", 0), 0u) << why;
  ASSERT_EQ(table_->All().size(), 1u);

  EXPECT_EQ(table_->Store("127.0.0.3", Node(14001, "KEYB"), kT0), StoreOutcome::kNew);
  EXPECT_EQ(table_->WriteError(), "");
  EXPECT_EQ(table_->All().size(), 2u);
}

TEST_F(NodeTableTest, AnUnusableFileIsReported) {
  const std::string garbage = (dir_ / "garbage.db").string();
  FILE* f = std::fopen(garbage.c_str(), "w");
  ASSERT_TRUE(f);
  std::fputs("this is not an SQLite file, and it is long enough to have a header\n", f);
  std::fclose(f);
  for (const std::string& path : {garbage, (dir_ / "no-such-dir" / "nodes.db").string()}) {
    std::string error;
    EXPECT_FALSE(NodeTable::Open(path, {}, &error)) << path;
    EXPECT_FALSE(error.empty()) << path;
  }
}

}  // namespace
}  // namespace mk::directory
