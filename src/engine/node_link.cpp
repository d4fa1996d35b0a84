/*
 * Reads the "-"-separated node-list rows, scrambles link bytes, tracks how the last node link was
 * made, and builds the info and list replies a node gives. NodeAddress and NodeStatus both send
 * bracketed rows through Ipv6RowAddress, so a malformed bracketed row has no address and counts as
 * unavailable. The TLS-only checks read the settings snapshot on each call, and one process-wide
 * atomic holds the kind of the last link.
 */
#include "engine/node_link.h"

#include <algorithm>
#include <atomic>
#include <optional>

#include "common/rule_lists.h"
#include "common/settings.h"
#include "common/text_fields.h"
#include "http/status_page.h"
#include "net/ip_address.h"

namespace mk {
namespace {

std::string VersionPiece() {
  // "+crlf" is part of the reply as these five characters; clients of the network read
  // it that way.
  return std::string("<VER>") + kProgramVersion + "</VER>+crlf";
}

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& list, std::string_view text) {
  // Only an exact match counts: "beta 1" or "Beta 1 " is in neither list.
  return std::find(list.begin(), list.end(), text) != list.end();
}

}  // namespace

void RunCRYPT(char* buffer, int64_t length, int32_t key, const TVipLog& vip) {
  // The log line is written before the length check, so it appears even for an empty or null
  // buffer.
  if (vip) vip("RunCRYPT " + std::to_string(key) + " length:" + std::to_string(length));
  if (length < 1 || buffer == nullptr) return;
  // Only the low byte of the key is used: key 0x1234 gives mask 0x34, and a second XOR with the
  // same mask restores the bytes.
  const auto mask = static_cast<unsigned char>(key & 0xFF);
  auto* bytes = reinterpret_cast<unsigned char*>(buffer);
  for (int64_t i = 0; i < length; ++i) bytes[i] ^= mask;
}

std::string RunCRYPT(std::string_view text, int32_t key) {
  std::string out(text);
  RunCRYPT(out.data(), static_cast<int64_t>(out.size()), key, nullptr);
  return out;
}

std::string KeyLine(std::string_view node_key) {
  // The key goes out as it stands, followed by one CR and no LF.
  return std::string(node_key) + '\r';
}

std::string NodeField(std::string_view row, NodeRowField field) {
  return TextField(row, kNodeFieldSeparator, static_cast<int>(field));
}

namespace {

// For a row whose address is in brackets: the IPv6 address, when the row is of the IPv6
// form; nullopt when it is not (such a row is never used).
std::optional<TIpAddress> Ipv6RowAddress(std::string_view row) {
  const std::string field = NodeField(row, nfAddress);
  // The whole field must be in brackets. It must then parse as IPv6, and field 5 must be "2", the
  // value that older readers skip.
  if (field.size() < 2 || field.front() != '[' || field.back() != ']') return std::nullopt;
  std::optional<TIpAddress> address = TIpAddress::Parse(field);
  if (!address || !address->IsV6() || NodeField(row, nfStatus) != "2") return std::nullopt;
  return address;
}

bool IsBracketedRow(std::string_view row) {
  return row.starts_with('[');
}

}  // namespace

std::string NodeAddress(std::string_view row) {
  // A bracketed row not of the IPv6 form gives an empty address.
  if (!IsBracketedRow(row)) return NodeField(row, nfAddress);
  std::optional<TIpAddress> address = Ipv6RowAddress(row);
  return address ? address->Text() : std::string();
}

std::string NodeStatus(std::string_view row) {
  if (!IsBracketedRow(row)) return NodeField(row, nfStatus);
  // For a well-formed IPv6 row the real status is field 7, since field 5 is "2" there. A malformed
  // row reads "2", which IsNodeUnavailable excludes.
  return Ipv6RowAddress(row) ? NodeField(row, nfIpv6Status) : std::string("2");
}

bool IsPlainLinkVersion(std::string_view version) {
  return OneOf(kPlainLinkVersions, version);
}
bool IsRetiredNodeVersion(std::string_view version) {
  return OneOf(kRetiredNodeVersions, version);
}

bool IsScramblingPeer(const TLineList& nodes, const std::string& address) {
  for (const std::string& row : nodes.Lines())
    if (NodeAddress(row) == address && IsPlainLinkVersion(NodeVersion(row))) return false;
  return true;
}

std::string NodePin(std::string_view row) {
  std::string pin = NodeField(row, nfPin);
  // The pin must be exactly 64 lower-case hex digits; upper case or any other length gives empty,
  // as for a node with no pin.
  if (pin.size() != 64) return {};
  for (char c : pin)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
  return pin;
}

std::string NodePinFor(const TLineList& nodes, const std::string& address, const std::string& port,
                       const std::string& key) {
  for (const std::string& row : nodes.Lines())
    if (NodeAddress(row) == address && NodePort(row) == port && NodeKey(row) == key) return NodePin(row);
  return {};
}

bool NodeLinkAllowed(std::string_view row) {
  // tls_nodes_only is read from the current settings on each call.
  return !SettingsSnapshot().Get()->tls_nodes_only || !NodePin(row).empty();
}

bool AnyPrivateNode(const TLineList& nodes) {
  return std::any_of(nodes.Lines().begin(), nodes.Lines().end(),
                     [](const std::string& row) { return !NodePin(row).empty(); });
}

namespace {
// Relaxed ordering is used because only the value itself is shared; no other data is published
// with it.
std::atomic<int> last_node_link{static_cast<int>(TNodeLinkKind::kNone)};
}

void NoteNodeLink(TNodeLinkKind kind) {
  last_node_link.store(static_cast<int>(kind), std::memory_order_relaxed);
}

TNodeLinkKind LastNodeLink() {
  return static_cast<TNodeLinkKind>(last_node_link.load(std::memory_order_relaxed));
}

std::string NodeLinkText(TNodeLinkKind kind) {
  switch (kind) {
    case TNodeLinkKind::kPrivate:
      return "private (TLS)";
    case TNodeLinkKind::kScrambled:
      return "scrambled (readable on the path)";
    case TNodeLinkKind::kPlain:
      return "plain (readable on the path)";
    case TNodeLinkKind::kNone:
      // kNone, and any value outside the enum, fall through to "none yet".
      break;
  }
  return "none yet";
}

std::string NodeLinkStatus(const TLineList& nodes) {
  std::string text = "Node link: " + NodeLinkText(LastNodeLink());
  if (SettingsSnapshot().Get()->tls_nodes_only) {
    // Under tls_nodes_only there are three cases: no list loaded, no node with a pin, or at least
    // one pin known.
    if (nodes.Lines().empty())
      text += "; only nodes with a private (TLS) link are used, and no node list is loaded";
    else if (!AnyPrivateNode(nodes))
      text += "; only nodes with a private (TLS) link are used, and none is known";
    else
      text += "; only nodes with a private (TLS) link are used";
  } else {
    text += "; nodes with the scrambled link are used too (tls_nodes_only off)";
  }
  return text;
}

bool IsScramblingPeer(const std::string& address) {
  return IsScramblingPeer(*PublishedNodeList().Get(), address);
}

std::array<std::string, 2> InfoReply(int node_count, std::chrono::system_clock::time_point now) {
  // The version piece goes alone as the first element, and the count piece ends with CRLF.
  return {VersionPiece(), PageHead(now) + "<Number of active Nodes>" + std::to_string(node_count) + "\r\n"};
}

std::string ListReplyStart(std::chrono::system_clock::time_point now) {
  return PageHead(now) + VersionPiece() + "<STARTLIST>";
}

std::string ListReplyRows(const TLineList& nodes) {
  std::string out;
  // Each row is followed by "<br>" and the whole list by one CRLF, so an empty list gives just
  // "\r\n".
  for (const std::string& row : nodes.Lines()) out += row + "<br>";
  out += "\r\n";
  return out;
}

std::string ListReply(const TLineList& nodes, std::chrono::system_clock::time_point now) {
  return ListReplyStart(now) + ListReplyRows(nodes);
}

}  // namespace mk
