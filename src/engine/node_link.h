#pragma once

// The link between an instance and a relay node: the key line that opens a tunnel, the
// byte scrambling of the rest of the stream, the rows of the node list and the two
// replies by which a node reports on itself. Everything here is a pure function of its
// arguments, except IsScramblingPeer without a list, which reads the published node list.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/line_list.h"

namespace mk {

// The byte every instance of one node network scrambles its links with; nodes that use
// another value cannot talk to each other. Only the low byte of a key is used.
inline constexpr int32_t kLinkKey = 0xA7;

// Where a VIP log line goes (the session's lifecycle channel).
using TVipLog = std::function<void(const std::string& line)>;

// Scrambles `length` bytes of `buffer` in place with the low byte of `key`; doing it twice
// gives the bytes back. Writes "RunCRYPT <key> length:<length>" to `vip` first (when
// set), also for an empty buffer, which is then left alone.
void RunCRYPT(char* buffer, int64_t length, int32_t key, const TVipLog& vip);
// The text form: a scrambled copy, no log line.
std::string RunCRYPT(std::string_view text, int32_t key);

// What a client sends first to open a tunnel to a node: the node's key and one CR. It is
// never scrambled.
std::string KeyLine(std::string_view node_key);

// ---- node-list rows: fields separated by "-", counted from 0

inline constexpr char kNodeFieldSeparator = '-';
// Field 6, the pin of a node's TLS key, came later: a reader that knows fields 0 to 5
// only never looks past them, so rows with it read the same to it.
// A node at an IPv6 address has a row of its own form,
//   "[address]-port-key-version-socks_type-2-pin-status"   (pin may be empty),
// so that readers that know IPv4 rows only skip it (status "2": not to be used) and never
// take a piece of the address for a host; the node's status is field 7.
enum NodeRowField { nfAddress = 0, nfPort = 1, nfKey = 2, nfVersion = 3, nfStatus = 5, nfPin = 6, nfIpv6Status = 7 };

// The field as it stands in the row, nothing read into it.
std::string NodeField(std::string_view row, NodeRowField field);
// The node's address: an IPv4 address or name as it stands, an IPv6 address without its
// brackets in its canonical form (as a peer address is written). Empty when the brackets
// hold no IPv6 address.
std::string NodeAddress(std::string_view row);
inline std::string NodePort(std::string_view row) {
  return NodeField(row, nfPort);
}
inline std::string NodeKey(std::string_view row) {
  return NodeField(row, nfKey);
}
inline std::string NodeVersion(std::string_view row) {
  return NodeField(row, nfVersion);
}
// "0" answering, "1" and "2" not to be used. An IPv6 row gives its field 7; a row with a
// bracketed address that is not of that form counts as "2".
std::string NodeStatus(std::string_view row);

// The pin a row publishes: 64 lower-case hex digits, else empty (the node speaks only the
// scrambled link).
std::string NodePin(std::string_view row);
// The pin of the node with this address, port and key in `nodes`; empty when it has none
// or is not listed.
std::string NodePinFor(const TLineList& nodes, const std::string& address, const std::string& port,
                       const std::string& key);
// Whether SUPER Murkel Mode may use the node of this row: with `tls_nodes_only` set only
// a node with a pin.
bool NodeLinkAllowed(std::string_view row);
// Whether `nodes` holds a node with a pin.
bool AnyPrivateNode(const TLineList& nodes);

// How the agent's last link to a node was made, for the status: the surf mode's privacy
// depends on it.
enum class TNodeLinkKind { kNone, kPrivate, kScrambled, kPlain };
void NoteNodeLink(TNodeLinkKind kind);
TNodeLinkKind LastNodeLink();
// "private (TLS)", "scrambled (readable on the path)", ...
std::string NodeLinkText(TNodeLinkKind kind);
// The status line about node links: how the last one was made and, when only private
// links may be used, whether any node offers one. `nodes` is the node list in use.
std::string NodeLinkStatus(const TLineList& nodes);

// Versions whose links are not scrambled.
inline constexpr std::array<std::string_view, 6> kPlainLinkVersions = {"Beta 1",   "Beta 1.1", "Beta 1.2",
                                                                       "Beta 1.3", "Beta 1.4", "Beta 1.5"};
// Versions never chosen from the node list (they still may be from the good nodes).
inline constexpr std::array<std::string_view, 2> kRetiredNodeVersions = {"Beta 1.0", "Beta 1.1"};

bool IsPlainLinkVersion(std::string_view version);
bool IsRetiredNodeVersion(std::string_view version);

// False when a row of `nodes` has this exact address and a version of kPlainLinkVersions;
// true otherwise, also for an address the list does not hold.
bool IsScramblingPeer(const TLineList& nodes, const std::string& address);
// The same against the published node list.
bool IsScramblingPeer(const std::string& address);

// ---- the node's own replies (never scrambled)

// "GET info": the version piece, then in a second piece the page head and the count of
// node-list rows.
std::array<std::string, 2> InfoReply(int node_count, std::chrono::system_clock::time_point now);
// "GET list": ListReplyStart() + ListReplyRows(). The two halves are apart because a node
// with an empty list sends the rows only once a download has brought them.
std::string ListReplyStart(std::chrono::system_clock::time_point now);
std::string ListReplyRows(const TLineList& nodes);
std::string ListReply(const TLineList& nodes, std::chrono::system_clock::time_point now);

}  // namespace mk
