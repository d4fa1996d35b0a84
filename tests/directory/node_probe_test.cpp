#include "directory/node_probe.h"

#include <gtest/gtest.h>

#include "directory/node_prober.h"
#include "directory/node_row.h"
#include "directory/node_table.h"
#include "scripted_node.h"

namespace mk::directory {
namespace {

using namespace std::chrono_literals;
using test::ScriptedNode;

// What an agent sends for "GET info": the version piece, then a status page head.
const std::string kAgentInfo =
    "<VER>2.7</VER>+crlf"
    "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<Number of active Nodes>0\r\n";

TEST(NodeProbeTest, AVersionLineCountsAsAnAnswer) {
  struct Case {
    std::string reply;
    bool answered;
  } cases[] = {
      {kAgentInfo, true},
      {"<VER>Beta 1.3</VER>", true},
      {"<VER></VER>", true},
      {"", false},                                       // closed at once
      {"HTTP/1.0 200 OK\r\n\r\n<VER>2.7</VER>", false},  // a web server, not a node
      {"<VER>2.7", false},                               // never finished
      {" <VER>2.7</VER>", false},
      {"<VER>" + std::string(300, '9') + "</VER>", false},  // far longer than any version
  };
  for (const Case& c : cases) {
    ScriptedNode node(c.reply);
    EXPECT_EQ(ProbeNode("127.0.0.1", node.Port(), 5s), c.answered) << c.reply;
    EXPECT_EQ(node.Requests(), std::vector<std::string>{"GET info\r\n"}) << c.reply;
  }
}

TEST(NodeProbeTest, NobodyListeningOrNoAnswerInTimeIsNoAnswer) {
  int closed_port;
  {
    ScriptedNode gone("");
    closed_port = gone.Port();
  }
  EXPECT_FALSE(ProbeNode("127.0.0.1", closed_port, 5s));
  EXPECT_FALSE(ProbeNode("not-an-address", 80, 5s));

  ScriptedNode silent("", /*silent=*/true);
  EXPECT_FALSE(ProbeNode("127.0.0.1", silent.Port(), 200ms));
  // A cancel ends a probe long before its time limit.
  std::atomic<bool> cancel{true};
  EXPECT_FALSE(ProbeNode("127.0.0.1", silent.Port(), 60s, &cancel));
}

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

template <class Pred>
bool WaitFor(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(NodeProberTest, ListsANodeOnceItAnswersAndMarksItWhenItStops) {
  std::string error;
  auto table = NodeTable::Open(":memory:", TablePolicy{.expiry_ms = 600'000}, &error);
  ASSERT_TRUE(table) << error;
  auto node = std::make_unique<ScriptedNode>(kAgentInfo);
  const int port = node->Port();
  auto never = std::make_unique<ScriptedNode>("HTTP/1.0 404 Not Found\r\n\r\n");

  NodeProber prober(*table, ProberOptions{.interval = 50ms, .timeout = 2s, .concurrency = 2}, WallMs, nullptr);
  table->Store("127.0.0.1", Announcement{port, "KEY", "2.7", "0", ""}, WallMs());
  table->Store("127.0.0.1", Announcement{never->Port(), "KEY2", "2.7", "0", ""}, WallMs());
  prober.Start();
  prober.Wake();
  ASSERT_TRUE(WaitFor([&] { return table->Listed(WallMs()).size() == 1; }));
  EXPECT_EQ(ComposeRow(table->Listed(WallMs()).at(0)), "127.0.0.1-" + std::to_string(port) + "-KEY-2.7-0-0");

  node.reset();
  ASSERT_TRUE(WaitFor([&] {
    auto listed = table->Listed(WallMs());
    return listed.size() == 1 && !listed[0].answered;
  }));
  // A node that never answered is asked again every interval, and never listed.
  EXPECT_TRUE(WaitFor([&] { return never->Requests().size() >= 2; }));
  EXPECT_EQ(ComposeRow(table->Listed(WallMs()).at(0)), "127.0.0.1-" + std::to_string(port) + "-KEY-2.7-0-1");
  prober.Stop();
  prober.Stop();
}

// A node that announced over IPv6 is asked there and listed in the row form of IPv6 nodes.
TEST(NodeProberTest, AnIPv6NodeIsAskedAtItsAddressAndListedWithIt) {
  std::string error;
  auto table = NodeTable::Open(":memory:", TablePolicy{.expiry_ms = 600'000}, &error);
  ASSERT_TRUE(table) << error;
  ScriptedNode node(kAgentInfo, /*silent=*/false, /*ipv6=*/true);
  ASSERT_GT(node.Port(), 0);
  EXPECT_TRUE(ProbeNode("::1", node.Port(), 5s));
  EXPECT_FALSE(ProbeNode("127.0.0.1", node.Port(), 5s));  // not the IPv4 loopback by mistake

  NodeProber prober(*table, ProberOptions{.interval = 50ms, .timeout = 2s, .concurrency = 2}, WallMs, nullptr);
  table->Store("::1", Announcement{node.Port(), "KEY", "2.7", "0", std::string(64, 'a')}, WallMs());
  prober.Start();
  prober.Wake();
  ASSERT_TRUE(WaitFor([&] {
    auto listed = table->Listed(WallMs());
    return listed.size() == 1 && listed[0].answered;
  }));
  EXPECT_EQ(ComposeRow(table->Listed(WallMs()).at(0)),
            "[::1]-" + std::to_string(node.Port()) + "-KEY-2.7-0-2-" + std::string(64, 'a') + "-0");
  prober.Stop();
}

}  // namespace
}  // namespace mk::directory
