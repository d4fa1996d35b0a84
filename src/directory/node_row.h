#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mk::directory {

// One node as the directory keeps it. (address, port) identifies it; a new key for the
// same pair means the node restarted.
struct NodeRecord {
  std::string address;  // the announcer's peer address, never a value it sent
  int port = 0;
  std::string key;
  std::string version;
  std::string socks_type;
  std::string tls_pin;       // empty: the node offers only the scrambled link
  int64_t announced_ms = 0;  // wall clock of the last announcement, Unix milliseconds
  int64_t probed_ms = 0;     // of the last finished probe; 0: not probed since (re)keyed
  bool answered = false;     // the last probe got a version line
  bool ever_answered = false;
};

// Status field of a listed node: agents skip "1" and "2".
inline constexpr char kStatusAnswering[] = "0";
inline constexpr char kStatusUnreachable[] = "1";
// Field 5 of every row of a node at an IPv6 address: agents that know IPv4 rows only skip
// it as a node not to be used, rather than read its address as something else.
inline constexpr char kStatusIpv6Row[] = "2";

// True for an IPv6 address text (the peer addresses the directory stores are canonical).
bool IsIpv6Address(const std::string& address);

// A node at an IPv4 address: "address-port-key-version-socks_type-status", and "-pin"
// after it for a node with a TLS pin: agents that read fields 0 to 5 only never look past
// the status, so the row reads the same to them.
// A node at an IPv6 address: "[address]-port-key-version-socks_type-2-pin-status", the
// pin field empty for a node without one. Agents that know these rows read the address
// from its brackets and the status from field 7; older ones see status "2" and skip the
// row, and its bracketed address is no IPv4 address or host name for them either.
std::string ComposeRow(const NodeRecord& node);

// The node-list reply: "<VER>" version "</VER><START>" and each row followed by "<br>".
std::string ComposeNodeList(const std::string& directory_version, const std::vector<NodeRecord>& nodes);

}  // namespace mk::directory
