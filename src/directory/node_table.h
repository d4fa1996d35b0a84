#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "directory/announcement.h"
#include "directory/node_row.h"

struct sqlite3;

namespace mk::directory {

// Rows of nodes that have not answered a probe yet (new ones, re-keyed ones, and ones that
// never answered) are held apart from the answered ones: anyone can announce any number
// of ports that never answer, and such rows must neither take the places of nodes that
// work nor fill the table. They do not count against max_per_address and max_nodes, and
// are bounded on their own: max_per_address of them per address and max_unanswered in
// the whole table; past either bound the oldest of them goes (one probed in vain before
// one not yet probed), never an answered one.
inline constexpr int kMaxUnansweredNodes = 1000;

struct TablePolicy {
  int64_t expiry_ms = 1'800'000;  // a node silent this long is forgotten
  int max_per_address = 8;        // answered nodes (ports) one address may hold
  int max_nodes = 10'000;         // answered nodes in the whole table
  int max_unanswered = kMaxUnansweredNodes;
};

enum class StoreOutcome {
  kNew,          // first announcement of this (address, port)
  kKeyChanged,   // the node restarted: its row starts over with the new key
  kRefreshed,    // same node again
  kAddressFull,  // refused: the address already holds max_per_address answered nodes
  kTableFull,    // refused: max_nodes answered nodes
  kFailed,       // the database refused the write
};

// The directory's node table, kept in an SQLite file so that a restart loses nothing.
// Safe to use from several threads (one connection behind a mutex). Times are passed in,
// in Unix milliseconds, so that callers and tests decide what "now" is.
class NodeTable {
 public:
  // Opens or creates the table at `path` (":memory:" for a private one); null with
  // *error set when the file cannot be used.
  static std::unique_ptr<NodeTable> Open(const std::string& path, TablePolicy policy, std::string* error);
  ~NodeTable();
  NodeTable(const NodeTable&) = delete;
  NodeTable& operator=(const NodeTable&) = delete;

  StoreOutcome Store(const std::string& address, const Announcement& announcement, int64_t now_ms);

  // Nodes not probed within `interval_ms` (never-probed ones first), at most `limit`.
  std::vector<NodeRecord> DueForProbe(int64_t now_ms, int64_t interval_ms, int limit);
  // When the next node falls due, or nullopt for an empty table.
  std::optional<int64_t> NextProbeDue(int64_t interval_ms);
  enum class ProbeOutcome {
    kRecorded,
    kGone,         // re-keyed or forgotten meanwhile: the answer came from a node that no longer is
    kAddressFull,  // its first answer, but the address already holds max_per_address answered nodes: dropped
    kTableFull,    // its first answer, but the table already holds max_nodes answered nodes: dropped
  };
  // Records a probe's outcome.
  ProbeOutcome RecordProbe(const NodeRecord& probed, bool answered, int64_t now_ms);

  // The nodes to list: not expired, and answered at least once since they were keyed.
  std::vector<NodeRecord> Listed(int64_t now_ms);
  // Deletes expired nodes; returns how many.
  int Forget(int64_t now_ms);
  std::vector<NodeRecord> All();

 private:
  NodeTable(sqlite3* db, TablePolicy policy) : db_(db), policy_(policy) {}
  int CountWhere(const char* sql, const std::string& address);
  // Drops the oldest unanswered rows past their bounds, never the row (address, port).
  void TrimUnanswered(const std::string& address, int port);

  std::mutex mu_;
  sqlite3* db_;
  TablePolicy policy_;
};

}  // namespace mk::directory
