#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "directory/node_store.h"

struct sqlite3;

namespace mk::directory {

// The directory's node table, kept in an SQLite file so that a restart loses nothing.
// Safe to use from several threads (one connection behind a mutex), in one process.
class NodeTable : public NodeStore {
 public:
  // Opens or creates the table at `path` (":memory:" for a private one); null with
  // *error set when the file cannot be used.
  static std::unique_ptr<NodeTable> Open(const std::string& path, TablePolicy policy, std::string* error);
  ~NodeTable() override;
  NodeTable(const NodeTable&) = delete;
  NodeTable& operator=(const NodeTable&) = delete;

  using NodeStore::Store;
  std::vector<StoreOutcome> StoreBatch(const std::vector<Announced>& batch, int64_t now_ms) override;
  std::string WriteError() override;

  // Nodes not probed within `interval_ms` (never-probed ones first), at most `limit`,
  // whether claimed or not.
  std::vector<NodeRecord> DueForProbe(int64_t now_ms, int64_t interval_ms, int limit);
  std::vector<NodeRecord> ClaimForProbe(int64_t now_ms, int64_t interval_ms, int limit, int64_t claim_ms) override;
  std::optional<int64_t> NextProbeDue(int64_t now_ms, int64_t interval_ms) override;
  using ProbeOutcome = mk::directory::ProbeOutcome;
  ProbeOutcome RecordProbe(const NodeRecord& probed, bool answered, int64_t now_ms) override;

  std::vector<NodeRecord> Listed(int64_t now_ms) override;
  int Forget(int64_t now_ms) override;
  std::vector<NodeRecord> All() override;
  int64_t Count() override;

 private:
  NodeTable(sqlite3* db, TablePolicy policy) : db_(db), policy_(policy) {}
  int CountWhere(const char* sql, const std::string& address);
  StoreOutcome StoreOne(const std::string& address, const Announcement& announcement, int64_t now_ms);
  ProbeOutcome RecordProbeInTransaction(const NodeRecord& probed, bool answered, int64_t now_ms);
  // Answered and unanswered rows, kept by triggers so that no bound costs a scan.
  int64_t Counted(const char* column);
  // Drops the oldest unanswered rows past their bounds, never the row (address, port).
  void TrimUnanswered(const std::string& address, int port);

  std::mutex mu_;
  sqlite3* db_;
  TablePolicy policy_;
  std::string write_error_;  // of the last batch
};

}  // namespace mk::directory
