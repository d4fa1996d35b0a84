#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "directory/announcement.h"
#include "directory/node_row.h"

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

enum class ProbeOutcome {
  kRecorded,
  kGone,         // re-keyed or forgotten meanwhile: the answer came from a node that no longer is
  kAddressFull,  // its first answer, but the address already holds max_per_address answered nodes: dropped
  kTableFull,    // its first answer, but the table already holds max_nodes answered nodes: dropped
};

// One announcement as the front hands it to the table: who sent it and what.
struct Announced {
  std::string address;
  Announcement announcement;
};

// Where the directory keeps its nodes: an SQLite file of one process, or a PostgreSQL
// database that several directory processes share. Safe to use from several threads.
// Times are passed in, in Unix milliseconds, so that callers and tests decide what "now" is.
class NodeStore {
 public:
  virtual ~NodeStore() = default;

  // Each announcement of the batch in turn, in one transaction: one commit for many.
  virtual std::vector<StoreOutcome> StoreBatch(const std::vector<Announced>& batch, int64_t now_ms) = 0;
  StoreOutcome Store(const std::string& address, const Announcement& announcement, int64_t now_ms) {
    return StoreBatch({Announced{address, announcement}}, now_ms).at(0);
  }
  // Why the last batch failed to be stored, naming the database ("<file>: <reason>");
  // empty when it was stored or the store cannot tell.
  virtual std::string WriteError() { return {}; }

  // Takes up to `limit` nodes not probed within `interval_ms` (never-probed ones first) for
  // probing: a node taken is not handed out again (to this or another process sharing the
  // table) until it is recorded or `claim_ms` has passed, so that a process that dies
  // leaves its nodes to the others.
  virtual std::vector<NodeRecord> ClaimForProbe(int64_t now_ms, int64_t interval_ms, int limit, int64_t claim_ms) = 0;
  // When the next node that is not claimed falls due, or nullopt when there is none.
  virtual std::optional<int64_t> NextProbeDue(int64_t now_ms, int64_t interval_ms) = 0;
  // Records a probe's outcome and ends the node's claim.
  virtual ProbeOutcome RecordProbe(const NodeRecord& probed, bool answered, int64_t now_ms) = 0;

  // The nodes to list: not expired, and answered at least once since they were keyed;
  // ordered by address and port.
  virtual std::vector<NodeRecord> Listed(int64_t now_ms) = 0;
  // The same, or nullopt when the store could not be read (a database out of reach), so
  // that a reader keeps what it had rather than taking an empty list for the truth.
  virtual std::optional<std::vector<NodeRecord>> TryListed(int64_t now_ms) { return Listed(now_ms); }
  // Deletes expired nodes; returns how many.
  virtual int Forget(int64_t now_ms) = 0;
  virtual std::vector<NodeRecord> All() = 0;
  // Nodes stored, answered or not.
  virtual int64_t Count() = 0;
};

// "postgresql://..." or "postgres://...": a PostgreSQL database; anything else: an SQLite
// file. Null with *error set when it cannot be used.
std::unique_ptr<NodeStore> OpenNodeStore(const std::string& db, TablePolicy policy, std::string* error);
bool IsPostgresUri(const std::string& db);

}  // namespace mk::directory
