#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "directory/node_store.h"

struct pg_conn;

namespace mk::directory {

// The node table in a PostgreSQL database that several directory processes share: each
// takes the announcements that reach it, lists every node in the database, and probes the
// nodes it claimed (rows locked with SKIP LOCKED, so that two processes never take the
// same node for one round).
class PgNodeTable : public NodeStore {
 public:
  // Connects to `uri` (postgresql://...) and creates the table when it is missing; null
  // with *error set when the database cannot be used.
  static std::unique_ptr<PgNodeTable> Open(const std::string& uri, TablePolicy policy, std::string* error);
  ~PgNodeTable() override;
  PgNodeTable(const PgNodeTable&) = delete;
  PgNodeTable& operator=(const PgNodeTable&) = delete;

  std::vector<StoreOutcome> StoreBatch(const std::vector<Announced>& batch, int64_t now_ms) override;
  std::vector<NodeRecord> ClaimForProbe(int64_t now_ms, int64_t interval_ms, int limit, int64_t claim_ms) override;
  std::optional<int64_t> NextProbeDue(int64_t now_ms, int64_t interval_ms) override;
  ProbeOutcome RecordProbe(const NodeRecord& probed, bool answered, int64_t now_ms) override;
  std::vector<NodeRecord> Listed(int64_t now_ms) override;
  std::optional<std::vector<NodeRecord>> TryListed(int64_t now_ms) override;
  int Forget(int64_t now_ms) override;
  std::vector<NodeRecord> All() override;
  int64_t Count() override;

  class Connection;

 private:
  PgNodeTable(std::string uri, TablePolicy policy);
  // A connection of the pool, for one caller at a time; given back by the holder.
  class Lease;
  std::unique_ptr<Connection> Take();
  void GiveBack(std::unique_ptr<Connection> connection);

  const std::string uri_;
  const TablePolicy policy_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Connection>> idle_;
  int open_ = 0;
};

}  // namespace mk::directory
