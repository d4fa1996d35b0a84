/*
 * Picks the relay node a request goes through, and keeps two books of TAB-separated rows under one
 * mutex: good_ for nodes that worked and bad_ for nodes that failed, with their penalty. Choose
 * tries three sources in turn and stops at the first that gives a node: a site's wish, then one
 * random GooDList row, then a random usable row of the published node list. It records the node
 * taken as last_host_. Node-list rows are read with the node_link.h accessors and book rows by TAB
 * field. Rows of nodes the list no longer holds are dropped from the GooDList in Choose and from
 * both books in Count.
 */
#include "engine/node_chooser.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

#include "common/random.h"
#include "common/settings.h"
#include "common/text_fields.h"
#include "engine/node_link.h"
#include "net/ip_address.h"

namespace mk {
namespace {

// Accepts only text that is wholly a decimal integer. "12x" stops early and empty text fails, so
// both give nullopt and callers fall back to their defaults.
std::optional<int64_t> ParseInt(std::string_view text) {
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// A row field must not carry the separator, or every later field moves.
std::string RowField(const std::string& text) {
  // Replaces each such character instead of dropping it, so "a\tb" is stored as "a b" and the
  // other fields keep their positions.
  std::string out = text;
  for (char& c : out)
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  return out;
}

// Matches book rows by address (field 0) and key (field 2) only, so the same node at another port
// counts as the same node.
bool SameNode(const std::string& row, const std::string& address, const std::string& key) {
  return TabField(row, 0) == address && TabField(row, 2) == key;
}

// Compares against NodeAddress, so a bracketed IPv6 row matches by its canonical address without
// brackets, and a malformed one by an empty string.
bool IsKnownIn(const TLineList& nodes, const std::string& address) {
  for (const std::string& row : nodes.Lines())
    if (NodeAddress(row) == address) return true;
  return false;
}

// Puts `row` in place of the rows of the same node, or at the end when there are none.
void ReplaceNodeRow(std::vector<std::string>& rows, const std::string& row, const std::string& address,
                    const std::string& key) {
  // Only the first match is overwritten, and any later matches are erased, which leaves one row
  // for the node.
  auto first = std::find_if(rows.begin(), rows.end(), [&](const std::string& r) { return SameNode(r, address, key); });
  if (first == rows.end()) {
    rows.push_back(row);
    return;
  }
  *first = row;
  rows.erase(std::remove_if(first + 1, rows.end(), [&](const std::string& r) { return SameNode(r, address, key); }),
             rows.end());
}

// True when rows of nodes `nodes` no longer holds went.
bool DropUnknownNodes(std::vector<std::string>& rows, const TLineList& nodes) {
  // erase_if returns how many rows it removed, and any count above zero becomes the "pruned"
  // result.
  return std::erase_if(rows, [&](const std::string& r) { return !IsKnownIn(nodes, TabField(r, 0)); }) > 0;
}

}  // namespace

// Every other status, including an empty field, counts as usable.
bool IsNodeUnavailable(const std::string& node_row) {
  std::string status = NodeStatus(node_row);
  return status == "1" || status == "2";
}

// Holds a share of the published list; each call takes its current snapshot through Get, so a list
// published later is seen by the next call.
TNodeChooser::TNodeChooser(const Published<TLineList>& node_list) : node_list_(node_list.Share()) {}

bool TNodeChooser::Choose(std::string& host, std::string& port, std::string& key, std::vector<std::string>& log_lines,
                          bool& pruned, int64_t now, const TSiteWish* wish) {
  // The outputs are cleared first, so a false return leaves host, port and key empty.
  host.clear();
  port.clear();
  key.clear();
  // The snapshot is taken before the lock and stays fixed for the whole choice.
  const auto nodes = node_list_.Get();
  std::string log_line;
  pruned = false;
  {
    std::lock_guard lock(mutex_);
    // pruned reports on the GooDList only; bad_ is pruned in Count.
    pruned = DropUnknownNodes(good_, *nodes);
    if (wish != nullptr) {
      // A site's own node while it may serve; else one no other site holds, while there is one.
      std::vector<const std::string*> usable, free;
      for (const std::string& row : nodes->Lines()) {
        // These are the same four filters as the node-list pass below: retired version, running
        // penalty, unavailable status and the TLS-only rule.
        if (IsRetiredNodeVersion(NodeVersion(row)) || IsPenalisedLocked(row, now) || IsNodeUnavailable(row) ||
            !NodeLinkAllowed(row))
          continue;
        const std::string exit = JoinHostAndPort(NodeAddress(row), NodePort(row));
        // The held exit wins outright: usable becomes just that row and free is emptied, so the
        // pool below is that single row whatever shun says.
        if (exit == wish->keep) {
          usable = {&row};
          free.clear();
          break;
        }
        usable.push_back(&row);
        if (std::find(wish->shun.begin(), wish->shun.end(), exit) == wish->shun.end()) free.push_back(&row);
      }
      // When other sites shun every usable node, free is empty and any usable node may be taken.
      // When none is usable, the later passes run.
      const auto& pool = free.empty() ? usable : free;
      if (!pool.empty()) {
        const std::string& row = *pool[static_cast<size_t>(Random(static_cast<int>(pool.size())))];
        host = NodeAddress(row);
        port = NodePort(row);
        key = NodeKey(row);
        log_line = "MURKEL connect through " + JoinHostAndPort(host, port);
      }
    }
    // Only one random GooDList row is tried. If it is the last host, is penalised, or has no pin
    // under tls_nodes_only, the choice moves on to the node list, so this pass never returns the
    // node used last.
    if (log_line.empty() && !good_.empty()) {
      const std::string& row = good_[static_cast<size_t>(Random(static_cast<int>(good_.size())))];
      // A node that failed since it was booked good waits out its penalty like any other.
      if (TabField(row, 0) != last_host_ && !IsPenalisedLocked(TabField(row, 0), TabField(row, 2), now) &&
          (!SettingsSnapshot().Get()->tls_nodes_only ||
           !NodePinFor(*nodes, TabField(row, 0), TabField(row, 1), TabField(row, 2)).empty())) {
        host = TabField(row, 0);
        port = TabField(row, 1);
        key = TabField(row, 2);
        log_line = "MURKEL connect through GOODONE:" + JoinHostAndPort(host, port);
      }
    }
    // The fallback is any node-list row that passes the filters, whichever sites hold it.
    if (log_line.empty()) {
      std::vector<const std::string*> candidates;
      for (const std::string& row : nodes->Lines()) {
        if (IsRetiredNodeVersion(NodeVersion(row)) || IsPenalisedLocked(row, now) || IsNodeUnavailable(row) ||
            !NodeLinkAllowed(row))
          continue;
        candidates.push_back(&row);
      }
      if (!candidates.empty()) {
        const std::string& row = *candidates[static_cast<size_t>(Random(static_cast<int>(candidates.size())))];
        host = NodeAddress(row);
        port = NodePort(row);
        key = NodeKey(row);
        log_line = "MURKEL connect through " + JoinHostAndPort(host, port);
      }
    }
    // last_host_ changes only on success, so a failed choice keeps the previous host.
    if (!log_line.empty()) last_host_ = host;
  }
  if (!log_line.empty()) {
    log_lines.push_back(log_line);
    return true;
  }
  log_lines.push_back("No Murkel Proxies to Use");
  // This extra line explains an empty choice when the list has nodes but none of them publishes a
  // pin.
  if (SettingsSnapshot().Get()->tls_nodes_only && !nodes->Lines().empty() && !AnyPrivateNode(*nodes))
    log_lines.push_back("No node with a private (TLS) link is known; only such nodes are used (tls_nodes_only)");
  return false;
}

bool TNodeChooser::IsPenalisedLocked(const std::string& node_row, int64_t now) const {
  return IsPenalisedLocked(NodeAddress(node_row), NodeKey(node_row), now);
}

// Every bad_ row of the node is checked, and any row whose penalty is still running keeps the node
// out.
bool TNodeChooser::IsPenalisedLocked(const std::string& address, const std::string& key, int64_t now) const {
  for (const std::string& bad : bad_) {
    if (!SameNode(bad, address, key)) continue;
    // A row that cannot be read keeps the node out as long as the longest penalty.
    const int64_t since = ParseInt(TabField(bad, 3)).value_or(now);
    const std::string penalty_text = TabField(bad, 5);
    // An unreadable tick counts as now, so the elapsed time is 0 and any positive penalty holds
    // while the row stays. A non-numeric penalty takes the default, and "0" or a negative other
    // than "-1" never penalises.
    const int64_t penalty =
        penalty_text == "-1" ? kDefaultNodePenaltyMs : ParseInt(penalty_text).value_or(kDefaultNodePenaltyMs);
    // Example: booked at 1000 with "-1", at now 200000 the elapsed 199000 is below 300000, so the
    // node is penalised; at 301001 it is not.
    if (penalty > now - since) return true;
  }
  return false;
}

bool TNodeChooser::IsGoodLocked(const std::string& node_row) const {
  const std::string address = NodeAddress(node_row);
  const std::string key = NodeKey(node_row);
  return std::any_of(good_.begin(), good_.end(), [&](const std::string& r) { return SameNode(r, address, key); });
}

bool TNodeChooser::IsKnown(const std::string& address) const {
  return IsKnownIn(*node_list_.Get(), address);
}

bool TNodeChooser::IsPenalised(const std::string& node_row, int64_t now) const {
  std::lock_guard lock(mutex_);
  return IsPenalisedLocked(node_row, now);
}

bool TNodeChooser::IsGood(const std::string& node_row) const {
  std::lock_guard lock(mutex_);
  return IsGoodLocked(node_row);
}

void TNodeChooser::MarkBad(const std::string& host, const std::string& port, const std::string& key,
                           const std::string& penalty, const std::string& message, int64_t now) {
  // Row fields are 0 host, 1 port, 2 key, 3 tick, 4 message and 5 penalty; IsPenalisedLocked reads
  // fields 3 and 5 by these positions.
  const std::string row = RowField(host) + '\t' + RowField(port) + '\t' + RowField(key) + '\t' + std::to_string(now) +
                          '\t' + RowField(message) + '\t' + RowField(penalty);
  std::lock_guard lock(mutex_);
  // Matching uses the sanitised host and key, so it compares the same text that is stored.
  ReplaceNodeRow(bad_, row, RowField(host), RowField(key));
}

void TNodeChooser::MarkGood(const std::string& host, const std::string& port, const std::string& key,
                            const std::string& message, int64_t now) {
  const std::string row = RowField(host) + '\t' + RowField(port) + '\t' + RowField(key) + '\t' + std::to_string(now) +
                          '\t' + RowField(message);
  std::lock_guard lock(mutex_);
  // A GooDList row has five fields; Choose reads fields 0 to 2 and compares field 0 with
  // last_host_.
  ReplaceNodeRow(good_, row, RowField(host), RowField(key));
}

TLineList TNodeChooser::GooDList() const {
  std::lock_guard lock(mutex_);
  // The copy is made under the lock, so the caller's list does not change with later bookings.
  return TLineList(good_);
}

TLineList TNodeChooser::BadList() const {
  std::lock_guard lock(mutex_);
  return TLineList(bad_);
}

std::string TNodeChooser::LastHost() const {
  std::lock_guard lock(mutex_);
  return last_host_;
}

TNodeChooser::Counts TNodeChooser::Count(int64_t now) {
  const auto nodes = node_list_.Get();
  Counts counts;
  std::lock_guard lock(mutex_);
  // Both books are pruned here, unlike in Choose.
  DropUnknownNodes(good_, *nodes);
  DropUnknownNodes(bad_, *nodes);
  for (const std::string& row : nodes->Lines())
    if (!IsPenalisedLocked(row, now) && !IsGoodLocked(row) && !IsNodeUnavailable(row)) ++counts.untested;
  // good and bad count rows after pruning, and bad includes rows whose penalty has run out.
  counts.good = static_cast<int>(good_.size());
  counts.bad = static_cast<int>(bad_.size());
  return counts;
}

}  // namespace mk
