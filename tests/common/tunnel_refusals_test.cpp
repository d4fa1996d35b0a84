#include "common/tunnel_refusals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace mk {
namespace {

TEST(TunnelRefusalsTest, AProxyIsKnownByAddressAndPortUntilCleared) {
  TTunnelRefusals refusals;
  auto before = refusals.Snapshot();
  EXPECT_TRUE(refusals.Add("10.0.0.1", "3128"));
  EXPECT_FALSE(refusals.Add("10.0.0.1", "3128"));
  EXPECT_TRUE(refusals.Refuses("10.0.0.1", "3128"));
  EXPECT_FALSE(refusals.Refuses("10.0.0.1", "8080"));  // another port is another proxy
  EXPECT_FALSE(refusals.Refuses("10.0.0.11", "3128"));
  EXPECT_TRUE(before->empty());  // a snapshot taken earlier stays as it was

  EXPECT_FALSE(refusals.Clear("10.0.0.1", "8080"));
  EXPECT_TRUE(refusals.Clear("10.0.0.1", "3128"));
  EXPECT_FALSE(refusals.Refuses("10.0.0.1", "3128"));
  refusals.Add("10.0.0.2", "80");
  refusals.ClearAll();
  EXPECT_TRUE(refusals.Snapshot()->empty());
}

TEST(TunnelRefusalsTest, ARefusalOfOnePortLeavesTheOthersAndATunnelThatOpensClearsWhatItDisproves) {
  TTunnelRefusals refusals;
  refusals.Add("10.0.0.1", "3128", "80");
  EXPECT_TRUE(refusals.Refuses("10.0.0.1", "3128", "80"));
  EXPECT_FALSE(refusals.Refuses("10.0.0.1", "3128", "443"));
  EXPECT_FALSE(refusals.Refuses("10.0.0.1", "3128"));  // a port not known

  refusals.Add("10.0.0.1", "3128");  // every tunnel
  EXPECT_TRUE(refusals.Refuses("10.0.0.1", "3128", "443"));
  EXPECT_TRUE(refusals.Refuses("10.0.0.1", "3128"));

  // A tunnel to 443 opened: the proxy tunnels, to 443 at least; its refusal of 80 stands.
  EXPECT_TRUE(refusals.Clear("10.0.0.1", "3128", "443"));
  EXPECT_FALSE(refusals.Refuses("10.0.0.1", "3128", "443"));
  EXPECT_TRUE(refusals.Refuses("10.0.0.1", "3128", "80"));
  EXPECT_TRUE(refusals.Clear("10.0.0.1", "3128", "80"));
  EXPECT_TRUE(refusals.Snapshot()->empty());
}

// Sessions and the checker change the set at the same time: no change may be lost. The
// reader asks meanwhile, as sessions do (for the sanitizers).
TEST(TunnelRefusalsTest, ChangesFromSeveralThreadsAreNeverLost) {
  TTunnelRefusals refusals;
  constexpr int kWriters = 4;
  constexpr int kPorts = 200;
  std::atomic<bool> writing{true};
  std::thread reader([&] {
    while (writing) {
      auto set = refusals.Snapshot();
      for (const std::string& key : *set) EXPECT_FALSE(key.empty());
      refusals.Refuses("10.0.0.1", "1");
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&refusals, w] {
      const std::string addr = "10.0.0." + std::to_string(w + 1);
      for (int p = 1; p <= kPorts; ++p) refusals.Add(addr, std::to_string(p));
      // A later probe that worked takes the even ports out again.
      for (int p = 2; p <= kPorts; p += 2) refusals.Clear(addr, std::to_string(p));
    });
  }
  for (std::thread& t : writers) t.join();
  writing = false;
  reader.join();

  EXPECT_EQ(refusals.Snapshot()->size(), static_cast<size_t>(kWriters * kPorts / 2));
  for (int w = 0; w < kWriters; ++w) {
    const std::string addr = "10.0.0." + std::to_string(w + 1);
    EXPECT_TRUE(refusals.Refuses(addr, "199"));
    EXPECT_FALSE(refusals.Refuses(addr, "200"));
  }
}

}  // namespace
}  // namespace mk
