// The rows the directory lists, read three ways: by the agent, by the reader of agents that
// know IPv4 rows only (fields split at "-", status "1" and "2" skipped), and by readers
// older still that join field 0 and 1 to "host:port" and split that at the first colon.
// A node at an IPv6 address must be used by the first and skipped by the others, never
// taken for another host.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "common/text_fields.h"
#include "directory/node_row.h"
#include "engine/node_link.h"

namespace mk::directory {
namespace {

const std::string kPin(64, 'c');

// The node choice of agents that know IPv4 rows only: fields at "-", rows whose status is
// "1" or "2" skipped; the address goes to an IPv4 parser or, failing that, to the resolver.
bool UsedByIpv4Reader(const std::string& row) {
  const std::string status = TextField(row, '-', 5);
  return status != "1" && status != "2";
}

// The host of readers that split "address:port" at the first colon, when it is an IPv4
// address to them (inet_aton reads "2001" as 0.0.7.209): the misreading to rule out.
bool FirstColonHostIsAnIpv4Address(const std::string& row) {
  const std::string joined = TextField(row, '-', 0) + ":" + TextField(row, '-', 1);
  in_addr v4{};
  return inet_aton(joined.substr(0, joined.find(':')).c_str(), &v4) != 0;
}

NodeRecord Node(std::string address, bool answered, std::string pin = {}) {
  NodeRecord node;
  node.address = std::move(address);
  node.port = 14000;
  node.key = "KQXAB";
  node.version = "2.7";
  node.socks_type = "0";
  node.answered = answered;
  node.tls_pin = std::move(pin);
  return node;
}

TEST(NodeRowTest, IPv6NodesAreListedInAFormOnlyTheAgentUses) {
  struct Case {
    NodeRecord node;
    std::string row;
    std::string address;  // as the agent reads it
    std::string status;
    bool ipv4_reader_uses;
  } cases[] = {
      {Node("192.0.2.10", true), "192.0.2.10-14000-KQXAB-2.7-0-0", "192.0.2.10", "0", true},
      {Node("192.0.2.10", false, kPin), "192.0.2.10-14000-KQXAB-2.7-0-1-" + kPin, "192.0.2.10", "1", false},
      {Node("2001:db8::1", true), "[2001:db8::1]-14000-KQXAB-2.7-0-2--0", "2001:db8::1", "0", false},
      {Node("2001:db8::1", false), "[2001:db8::1]-14000-KQXAB-2.7-0-2--1", "2001:db8::1", "1", false},
      {Node("::1", true, kPin), "[::1]-14000-KQXAB-2.7-0-2-" + kPin + "-0", "::1", "0", false},
      {Node("2001:db8:1:2:3:4:5:6", true), "[2001:db8:1:2:3:4:5:6]-14000-KQXAB-2.7-0-2--0", "2001:db8:1:2:3:4:5:6",
       "0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    const std::string row = ComposeRow(c.node);
    ASSERT_EQ(row, c.row);
    EXPECT_EQ(NodeAddress(row), c.address);
    EXPECT_EQ(NodePort(row), "14000");
    EXPECT_EQ(NodeKey(row), "KQXAB");
    EXPECT_EQ(NodeVersion(row), "2.7");
    EXPECT_EQ(NodeStatus(row), c.status);
    EXPECT_EQ(NodePin(row), c.node.tls_pin);
    EXPECT_EQ(UsedByIpv4Reader(row), c.ipv4_reader_uses);
    if (c.node.address.find(':') != std::string::npos) {
      EXPECT_FALSE(FirstColonHostIsAnIpv4Address(row));
    }
  }
}

// Rows the directory does not write: a bracketed address is trusted only in its one form.
// The bare IPv6 address is what earlier directories listed; its first-colon host shows why
// it was replaced.
TEST(NodeRowTest, RowsNotOfTheIPv6FormAreNeverUsedAndBareAddressesReadAsBefore) {
  struct Case {
    std::string row;
    std::string address;
    std::string status;
  } cases[] = {
      {"[2001:db8::1]-14000-K-2.7-0-0", "", "2"},            // status not "2": not the IPv6 form
      {"[10.0.0.1]-14000-K-2.7-0-2--0", "", "2"},            // IPv4 in brackets
      {"[fe80::1%eth0]-14000-K-2.7-0-2--0", "", "2"},        // a zone means nothing to another host
      {"[2001:db8::1-14000-K-2.7-0-2--0", "", "2"},          // unclosed
      {"[2001:DB8:0::1]-14000-K-2.7-0-2--0", "2001:db8::1", "0"},  // read in its canonical form
      {"2001:db8::1-14000-K-2.7-0-0", "2001:db8::1", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    EXPECT_EQ(NodeAddress(c.row), c.address);
    EXPECT_EQ(NodeStatus(c.row), c.status);
  }
  EXPECT_TRUE(FirstColonHostIsAnIpv4Address("2001:db8::1-14000-K-2.7-0-0"));
}

}  // namespace
}  // namespace mk::directory
