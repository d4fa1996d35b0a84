#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "net/ip_address.h"
#include "net/resolve.h"

namespace mk {
namespace {

TEST(IpAddress, ParsesEveryNumericSpellingAndNothingElse) {
  const struct {
    const char* text;
    const char* canonical;  // nullptr: not a numeric address
  } kCases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"127.1", "127.0.0.1"},  // the spellings a resolver reads without asking anyone
      {"2130706433", "127.0.0.1"},
      {"0x7f.1", "127.0.0.1"},
      {"::1", "::1"},
      {"[::1]", "::1"},
      {"[2001:DB8:0:0::7]", "2001:db8::7"},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1"},
      {"1.2.3.4 trailing", nullptr},
      {"fe80::1%lo", nullptr},  // zones name an interface of this machine
      {"[::1", nullptr},
      {"[1.2.3.4]", nullptr},
      {"www.example.test", nullptr},
      {"deadbeef", nullptr},
      {"", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto parsed = TIpAddress::Parse(c.text);
    ASSERT_EQ(parsed.has_value(), c.canonical != nullptr);
    if (parsed) {
      EXPECT_EQ(parsed->Text(), c.canonical);
    }
  }
}

TEST(IpAddress, MappedAddressesStandForTheirIpv4Address) {
  auto mapped = TIpAddress::Parse("::ffff:10.1.2.3");
  ASSERT_TRUE(mapped);
  EXPECT_TRUE(mapped->IsV6());
  EXPECT_EQ(mapped->Unmapped(), *TIpAddress::Parse("10.1.2.3"));
  EXPECT_EQ(TIpAddress::Parse("::1")->HostText(), "[::1]");
  EXPECT_EQ(TIpAddress::Parse("10.1.2.3")->HostText(), "10.1.2.3");
  socklen_t length = 0;
  sockaddr_storage sa = TIpAddress::Parse("::1")->ToSockaddr(8080, length);
  auto back = TIpAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&sa), length);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Text(), "::1");
  EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in6&>(sa).sin6_port), 8080);
}

TEST(IpAddress, NonPublicCoversEveryFormThatLeadsInside) {
  const struct {
    const char* text;
    bool non_public;
  } kCases[] = {
      {"8.8.8.8", false},
      {"10.1.2.3", true},
      {"127.0.0.1", true},
      {"100.64.0.1", true},
      {"169.254.1.1", true},
      {"224.0.0.1", true},
      {"2001:4860:4860::8888", false},
      {"::1", true},
      {"::", true},
      {"fc00::1", true},
      {"fd12:3456::1", true},
      {"fe80::1", true},
      {"fec0::1", true},
      {"ff02::1", true},
      {"100::1", true},             // discard-only
      {"::ffff:10.0.0.1", true},    // mapped
      {"::ffff:127.0.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"::10.0.0.1", true},         // compatible: never routed
      {"::8.8.8.8", true},
      {"64:ff9b::a00:1", true},     // NAT64 of 10.0.0.1
      {"64:ff9b::c0a8:101", true},  // NAT64 of 192.168.1.1
      {"64:ff9b::808:808", false},  // NAT64 of 8.8.8.8
      {"64:ff9b:1::808:808", true},  // local-use NAT64
      {"2002:c0a8:101::1", true},   // 6to4 of 192.168.1.1
      {"2002:808:808::1", false},
      {"2001:0:4136:e378:8000:63bf:f5ff:fffe", true},  // Teredo client 10.0.0.1
      {"2001:0:4136:e378:8000:63bf:f7f7:f7f7", false},  // Teredo client 8.8.8.8
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto address = TIpAddress::Parse(c.text);
    ASSERT_TRUE(address);
    EXPECT_EQ(IsNonPublicAddress(*address), c.non_public);
  }
}

TEST(IpAddress, LocalAddressesIncludeLoopbackOfBothFamilies) {
  for (const char* text : {"127.0.0.1", "127.3.4.5", "::1", "::", "::ffff:127.0.0.1", "0.0.0.0"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(IsLocalAddress(*TIpAddress::Parse(text)));
  }
  EXPECT_FALSE(IsLocalAddress(*TIpAddress::Parse("2001:4860:4860::8888")));
  EXPECT_FALSE(IsLocalAddress(*TIpAddress::Parse("8.8.8.8")));
}

// A network namespace of the test's own, entered by this thread only and left at the end:
// addresses and local routes go where they touch nothing of the machine. Needs root.
class FreshNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ < 0 || unshare(CLONE_NEWNET) != 0) {
      GTEST_SKIP() << "no network namespace of our own (not root)";
    }
    entered_ = true;
    Run("ip link set lo up");
  }
  void TearDown() override {
    if (entered_) {
      EXPECT_EQ(setns(home_, CLONE_NEWNET), 0);
    }
    if (home_ >= 0) close(home_);
  }
  // `ip` runs in this thread's namespace: a child takes its parent thread's.
  static void Run(const std::string& command) {
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
  }
  // The kernel puts an IPv6 address's local route in place from a work item of its own,
  // after `ip` has returned; a busy machine can be asked before that.
  static void AwaitLocalRoute(const std::string& address) {
    const std::string probe = "ip route get " + address + " 2>/dev/null | grep -q '^local '";
    for (int tries = 0; tries < 500; ++tries) {
      if (std::system(probe.c_str()) == 0) return;
      usleep(10'000);
    }
    FAIL() << "no local route for " << address << " after 5 s";
  }

 private:
  int home_ = -1;
  bool entered_ = false;
};

TEST_F(FreshNetworkTest, EveryAddressThisMachineHoldsOrCarriesIsItsOwnAndNotPublic) {
  // An address that looks public (as a machine's address on the Internet does), this
  // machine's Teredo address (which carries its NAT's address, not one of its own), and a
  // range that is this machine's only by a local route.
  Run("ip addr add 11.0.0.1/32 dev lo");
  Run("ip -6 addr add 2001:0:4136:e378:8000:63bf:f7f7:f7f7/128 dev lo nodad");
  Run("ip -6 route add local 2001:db8:99::/64 dev lo");
  for (const char* address : {"11.0.0.1", "2001:0:4136:e378:8000:63bf:f7f7:f7f7", "2001:db8:99::1"})
    AwaitLocalRoute(address);
  const struct {
    const char* text;
    bool own;
  } kCases[] = {
      {"11.0.0.1", true},
      {"::ffff:11.0.0.1", true},
      {"2001:db8:99::1", true},   // the local route
      {"2001:db8:99::abcd", true},
      {"2001:db8:98::1", false},  // beside it
      {"2001:0:4136:e378:8000:63bf:f7f7:f7f7", true},  // the own Teredo address
      {"2002:b00:1::1", true},                         // 6to4 of 11.0.0.1
      {"2002:b00:1:ffff::5", true},
      {"64:ff9b::b00:1", true},                        // NAT64 of 11.0.0.1
      {"2001:0:4136:e378:8000:63bf:f4ff:fffe", true},  // Teredo client 11.0.0.1
      {"2001:0:b00:1:8000:63bf:f7f7:f7f6", true},      // Teredo server 11.0.0.1
      {"2002:b00:2::1", false},                        // forms of another machine
      {"64:ff9b::b00:2", false},
      {"2001:0:4136:e378:8000:63bf:f4ff:fffd", false},
      {"11.0.0.2", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto address = TIpAddress::Parse(c.text);
    ASSERT_TRUE(address);
    EXPECT_EQ(IsLocalAddress(*address), c.own);
    EXPECT_EQ(IsNonPublicAddress(*address), c.own);
  }
}

TEST(IpAddress, HostAndPortSplitAndJoin) {
  const struct {
    const char* text;
    bool ok;
    const char* host;
    const char* port;
  } kCases[] = {
      {"www.example.test:8080", true, "www.example.test", "8080"},
      {"www.example.test", true, "www.example.test", ""},
      {"[::1]:8080", true, "::1", "8080"},
      {"[::1]", true, "::1", ""},
      {"2001:db8::1", true, "2001:db8::1", ""},  // bare: no port can be told from it
      {"[::1]8080", false, "", ""},
      {"[::1", false, "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    std::string host, port;
    ASSERT_EQ(SplitHostAndPort(c.text, host, port), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
  EXPECT_EQ(JoinHostAndPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostAndPort("[::1]", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostAndPort("host.test", "80"), "host.test:80");
}

TEST(IpAddress, ResolvingALiteralAsksNobody) {
  auto addresses = WSocketResolveHostAll("[::1]");
  ASSERT_EQ(addresses.size(), 1u);
  EXPECT_EQ(addresses[0].Text(), "::1");
  EXPECT_THROW(WSocketResolveHostAll(""), ESocketException);
}

}  // namespace
}  // namespace mk
