/*
 * Keeps the directory's node table in a PostgreSQL database that several processes share, reached
 * through a small pool of libpq connections. Open connects once, creates or upgrades the schema
 * under an advisory lock, and leaves that connection idle in the pool. Each later method takes a
 * connection through a Lease, runs its statements, and the Lease returns the connection to idle_.
 * StoreBatch and RecordProbe read and then change rows inside a transaction, with those rows
 * locked FOR UPDATE. ClaimForProbe stamps claim_until so that other processes skip a row until the
 * claim lapses. Failures come back as empty or failed results, and several methods call Heal so
 * that a dropped connection is reopened before it is used again.
 */
#include "directory/pg_node_table.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstdlib>
#include <numeric>

namespace mk::directory {
namespace {

// Connections held at most: the announcement writer, the prober and the list snapshot
// each use one at a time, and an operator's whole-table read may add one.
constexpr int kMaxConnections = 4;
// Schema changes by several processes starting at once are taken in turn.
constexpr char kSchemaLock[] = "SELECT pg_advisory_xact_lock(727274)";

// Open runs this as one script. Every statement can be repeated (IF NOT EXISTS, ON CONFLICT DO
// NOTHING, OR REPLACE), so opening an existing database changes nothing. The node_counts row is
// seeded only when it is missing. From then on the trigger moves it: changing ever_answered from 0
// to 1 adds 1, and deleting an answered row subtracts 1. Inserts need no trigger, because every
// INSERT here leaves ever_answered at its default of 0.
constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS nodes ("
    " address TEXT NOT NULL, port INTEGER NOT NULL, key TEXT NOT NULL, version TEXT NOT NULL,"
    " socks_type TEXT NOT NULL, announced_ms BIGINT NOT NULL, probed_ms BIGINT NOT NULL DEFAULT 0,"
    " answered INTEGER NOT NULL DEFAULT 0, ever_answered INTEGER NOT NULL DEFAULT 0,"
    " claim_until BIGINT NOT NULL DEFAULT 0, PRIMARY KEY (address, port));"
    // Added later: tables of older releases gain the column as they are opened.
    "ALTER TABLE nodes ADD COLUMN IF NOT EXISTS tls_pin TEXT NOT NULL DEFAULT '';"
    "CREATE INDEX IF NOT EXISTS nodes_by_announce ON nodes (announced_ms);"
    "CREATE INDEX IF NOT EXISTS nodes_by_probe ON nodes (probed_ms);"
    "CREATE INDEX IF NOT EXISTS nodes_unanswered ON nodes (address) WHERE ever_answered = 0;"
    // Answered nodes are counted by a trigger, so that the bound on them costs no scan.
    // Only answers and deletions move the count: announcements of new nodes, the common
    // write, never wait for the counter's row.
    "CREATE TABLE IF NOT EXISTS node_counts (id INTEGER PRIMARY KEY CHECK (id = 0), answered BIGINT NOT NULL);"
    "INSERT INTO node_counts SELECT 0, COUNT(*) FROM nodes WHERE ever_answered = 1 ON CONFLICT DO NOTHING;"
    "CREATE OR REPLACE FUNCTION nodes_count_answered() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
    " IF TG_OP = 'DELETE' THEN"
    "  IF OLD.ever_answered = 1 THEN UPDATE node_counts SET answered = answered - 1; END IF;"
    "  RETURN OLD;"
    " END IF;"
    " IF NEW.ever_answered != OLD.ever_answered THEN"
    "  UPDATE node_counts SET answered = answered + NEW.ever_answered - OLD.ever_answered;"
    " END IF;"
    " RETURN NEW; END $$;"
    "CREATE OR REPLACE TRIGGER nodes_counted AFTER UPDATE OF ever_answered OR DELETE ON nodes"
    " FOR EACH ROW EXECUTE FUNCTION nodes_count_answered();";

// Result::Record reads these columns by position, so changing this order means changing Record
// too.
constexpr char kColumns[] =
    "address, port, key, version, socks_type, announced_ms, probed_ms, answered, ever_answered, tls_pin";

// Every query parameter is sent as text, so numbers pass through this.
std::string Str(int64_t v) {
  return std::to_string(v);
}

}  // namespace

// One libpq connection and the statements of this table on it.
class PgNodeTable::Connection {
 public:
  // Owns the PGconn and closes it with PQfinish when destroyed.
  explicit Connection(PGconn* conn) : conn_(conn) {}
  ~Connection() { PQfinish(conn_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Owns one PGresult and clears it on destruction. It can be moved but not copied, so Exec can
  // return it without clearing the same result twice.
  struct Result {
    PGresult* res = nullptr;
    ~Result() { PQclear(res); }
    Result() = default;
    Result(Result&& o) noexcept : res(o.res) { o.res = nullptr; }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    // Commands without rows and queries with rows both count as success; any other status,
    // including a null result, is a failure.
    bool ok() const {
      auto status = PQresultStatus(res);
      return res && (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK);
    }
    // A failed result reports 0 rows, so Records() on a failure yields an empty vector.
    int rows() const { return ok() ? PQntuples(res) : 0; }
    std::string Text(int row, int col) const { return PQgetvalue(res, row, col); }
    // Values arrive as text. strtoll yields 0 for an empty cell, which is how libpq presents NULL.
    int64_t Int(int row, int col) const { return std::strtoll(PQgetvalue(res, row, col), nullptr, 10); }
    bool IsNull(int row, int col) const { return PQgetisnull(res, row, col); }
    // The number of rows an INSERT, UPDATE or DELETE touched, read from the command tag; 0 on
    // failure.
    int64_t Changed() const { return ok() ? std::strtoll(PQcmdTuples(res), nullptr, 10) : 0; }
    NodeRecord Record(int row) const {
      NodeRecord r;
      r.address = Text(row, 0);
      r.port = static_cast<int>(Int(row, 1));
      r.key = Text(row, 2);
      r.version = Text(row, 3);
      r.socks_type = Text(row, 4);
      r.announced_ms = Int(row, 5);
      r.probed_ms = Int(row, 6);
      r.answered = Int(row, 7) != 0;
      r.ever_answered = Int(row, 8) != 0;
      r.tls_pin = Text(row, 9);
      return r;
    }
    std::vector<NodeRecord> Records() const {
      std::vector<NodeRecord> out;
      for (int i = 0; i < rows(); ++i) out.push_back(Record(i));
      return out;
    }
  };

  // Parameters are bound to $1, $2, … in order, as text with no declared types, so the server
  // infers each type from the statement.
  Result Exec(const std::string& sql, const std::vector<std::string>& params = {}) {
    std::vector<const char*> values;
    // These pointers into params only need to stay valid for the PQexecParams call below.
    for (const std::string& p : params) values.push_back(p.c_str());
    Result r;
    // Without parameters: also a script of several statements (the schema).
    if (params.empty()) {
      r.res = PQexec(conn_, sql.c_str());
      return r;
    }
    r.res =
        PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0);
    return r;
  }
  bool Run(const std::string& sql, const std::vector<std::string>& params = {}) { return Exec(sql, params).ok(); }
  // The message of the last failed operation on this connection.
  std::string Error() const { return PQerrorMessage(conn_); }
  // A connection the server dropped (a restart, a network cut) is opened again.
  void Heal() {
    if (PQstatus(conn_) != CONNECTION_OK) PQreset(conn_);
  }

 private:
  PGconn* conn_;
};

// Takes a connection of the pool and gives it back, whatever path ends its use.
class PgNodeTable::Lease {
 public:
  // Take can block until a connection is free, and it yields null when opening a new connection
  // fails. Callers therefore test the lease with operator bool before use.
  explicit Lease(PgNodeTable& table) : table_(table), conn_(table.Take()) {}
  // GiveBack ignores null, so a failed Take returns nothing to idle_.
  ~Lease() { table_.GiveBack(std::move(conn_)); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Connection* operator->() { return conn_.get(); }
  explicit operator bool() const { return conn_ != nullptr; }

 private:
  PgNodeTable& table_;
  std::unique_ptr<Connection> conn_;
};

namespace {

// PQconnectdb returns a handle even on failure, so the handle is finished here too. The message is
// copied into *error before PQfinish frees it.
std::unique_ptr<PgNodeTable::Connection> Connect(const std::string& uri, std::string* error) {
  PGconn* conn = PQconnectdb(uri.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    if (error) *error = PQerrorMessage(conn);
    PQfinish(conn);
    return nullptr;
  }
  // Notices (a table that exists already) are not for the log.
  PQsetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);
  return std::make_unique<PgNodeTable::Connection>(conn);
}

}  // namespace

// The advisory lock is held until COMMIT, so a second process opening at the same moment waits and
// then finds the finished schema.
std::unique_ptr<PgNodeTable> PgNodeTable::Open(const std::string& uri, TablePolicy policy, std::string* error) {
  auto conn = Connect(uri, error);
  if (!conn) return nullptr;
  // Read committed, the default, is what each statement below expects.
  if (!conn->Run("BEGIN") || !conn->Run(kSchemaLock) || !conn->Run(kSchema) || !conn->Run("COMMIT")) {
    // Dropping conn on return closes the connection, which also ends its aborted transaction on
    // the server.
    if (error) *error = conn->Error();
    return nullptr;
  }
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<PgNodeTable> table(new PgNodeTable(uri, policy));
  // open_ counts every connection that exists, whether leased or idle; this first one already
  // does.
  table->open_ = 1;
  table->idle_.push_back(std::move(conn));
  return table;
}

PgNodeTable::PgNodeTable(std::string uri, TablePolicy policy) : uri_(std::move(uri)), policy_(policy) {}

PgNodeTable::~PgNodeTable() = default;

// Blocks while all kMaxConnections connections are leased. An idle connection is reused and healed
// outside the lock, because a reset may wait on the network. Otherwise open_ reserves a slot
// before connecting without the lock. If that connect fails, the slot is released and one waiter
// is woken to try.
std::unique_ptr<PgNodeTable::Connection> PgNodeTable::Take() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return !idle_.empty() || open_ < kMaxConnections; });
  if (!idle_.empty()) {
    auto conn = std::move(idle_.back());
    idle_.pop_back();
    lock.unlock();
    conn->Heal();
    return conn;
  }
  ++open_;
  lock.unlock();
  auto conn = Connect(uri_, nullptr);
  if (!conn) {
    std::lock_guard relock(mu_);
    --open_;
    cv_.notify_one();
  }
  return conn;
}

// Wakes one caller waiting in Take.
void PgNodeTable::GiveBack(std::unique_ptr<Connection> conn) {
  if (!conn) return;
  std::lock_guard lock(mu_);
  idle_.push_back(std::move(conn));
  cv_.notify_one();
}

// Returns one outcome per announcement, in batch order. Every outcome is kFailed when no
// connection is available or both attempts fail. For each (address, port), the row is looked up
// with a lock. A live row is refreshed; under another key or pin it is reset as a new node.
// Otherwise the bounds on answered nodes decide whether a row is inserted. Example: with expiry_ms
// 60000 at now_ms 100000, a row announced at 40000 is live, while one announced at 39999 is
// deleted and treated as new.
std::vector<StoreOutcome> PgNodeTable::StoreBatch(const std::vector<Announced>& batch, int64_t now_ms) {
  std::vector<StoreOutcome> outcomes(batch.size(), StoreOutcome::kFailed);
  Lease db(*this);
  if (!db) return outcomes;
  // Rows are locked in one order in every process, so that two batches do not wait for
  // each other; a batch that meets a conflict anyway is tried once more.
  std::vector<size_t> order(batch.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return std::tie(batch[a].address, batch[a].announcement.port) <
           std::tie(batch[b].address, batch[b].announcement.port);
  });
  const std::string expired_before = Str(now_ms - policy_.expiry_ms);
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool ok = db->Run("BEGIN");
    for (size_t k = 0; ok && k < order.size(); ++k) {
      const std::string& address = batch[order[k]].address;
      const Announcement& a = batch[order[k]].announcement;
      const std::string port = Str(a.port);
      // Writes into the caller's slot, so outcomes stay in batch order even though rows are
      // visited in sorted order.
      StoreOutcome& outcome = outcomes[order[k]];
      auto found = db->Exec("SELECT key, announced_ms, tls_pin FROM nodes WHERE address = $1 AND port = $2 FOR UPDATE",
                            {address, port});
      ok = found.ok();
      if (!ok) break;
      if (found.rows() == 1 && found.Int(0, 1) >= now_ms - policy_.expiry_ms) {
        // Another pin under the same key is another node too, as in the SQLite table.
        const bool same_key = found.Text(0, 0) == a.key && found.Text(0, 2) == a.tls_pin;
        // A new key or pin clears probe history and the claim, so the node must answer again
        // before it is listed. Dropping ever_answered to 0 also lowers the trigger's count.
        ok = same_key ? db->Run(
                            "UPDATE nodes SET version = $3, socks_type = $4, announced_ms = $5"
                            " WHERE address = $1 AND port = $2",
                            {address, port, a.version, a.socks_type, Str(now_ms)})
                      : db->Run(
                            "UPDATE nodes SET version = $3, socks_type = $4, announced_ms = $5, key = $6,"
                            " tls_pin = $7, probed_ms = 0, answered = 0, ever_answered = 0, claim_until = 0"
                            " WHERE address = $1 AND port = $2",
                            {address, port, a.version, a.socks_type, Str(now_ms), a.key, a.tls_pin});
        outcome = same_key ? StoreOutcome::kRefreshed : StoreOutcome::kKeyChanged;
      } else {
        // An expired row still in the table counts as gone: the announcement starts it over.
        if (found.rows() == 1) ok = db->Run("DELETE FROM nodes WHERE address = $1 AND port = $2", {address, port});
        // Only live answered rows at this address count against max_per_address. The table-wide
        // total from node_counts also includes expired answered rows that Forget has not removed
        // yet.
        auto per_address =
            db->Exec("SELECT COUNT(*) FROM nodes WHERE address = $1 AND ever_answered = 1 AND announced_ms >= $2",
                     {address, expired_before});
        auto total = db->Exec("SELECT answered FROM node_counts WHERE id = 0");
        ok = ok && per_address.ok() && total.ok();
        if (!ok) break;
        // Example: with max_per_address 3 and three live answered rows at the address, the
        // announcement gets kAddressFull and nothing is inserted. An expired row deleted just
        // above stays deleted, and continue skips the trimming below.
        if (per_address.Int(0, 0) >= policy_.max_per_address) {
          outcome = StoreOutcome::kAddressFull;
          continue;
        }
        // No bound applies when the node_counts row is missing.
        if (total.rows() == 1 && total.Int(0, 0) >= policy_.max_nodes) {
          outcome = StoreOutcome::kTableFull;
          continue;
        }
        ok = db->Run(
            "INSERT INTO nodes (address, port, key, version, socks_type, announced_ms, tls_pin)"
            " VALUES ($1, $2, $3, $4, $5, $6, $7)",
            {address, port, a.key, a.version, a.socks_type, Str(now_ms), a.tls_pin});
        outcome = StoreOutcome::kNew;
      }
      // A refresh adds no row and keeps its key, so it needs no trimming. New and key-changed rows
      // are unanswered and can push a bound over.
      if (!ok || outcome == StoreOutcome::kRefreshed) continue;
      // The bounds on unanswered rows, as in the SQLite table: the oldest go, never this one.
      constexpr char kKeptFirst[] = " ORDER BY (probed_ms = 0) DESC, announced_ms DESC, address DESC, port DESC";
      // Keeps max_per_address - 1 other unanswered rows at this address besides this one. For
      // example, with max_per_address 3, this row and two others survive.
      ok = db->Run(std::string("DELETE FROM nodes WHERE (address, port) IN (SELECT address, port FROM nodes"
                               " WHERE address = $1 AND ever_answered = 0 AND port != $2") +
                       kKeptFirst + " OFFSET $3)",
                   {address, port, Str(policy_.max_per_address - 1)});
      // Counted fresh each time, because the trigger counts only answered rows.
      auto unanswered = db->Exec("SELECT COUNT(*) FROM nodes WHERE ever_answered = 0");
      ok = ok && unanswered.ok();
      // Rows are deleted only when the count is past max_unanswered. Then max_unanswered - 1
      // others are kept besides this unanswered row, so at most max_unanswered unanswered rows
      // remain.
      if (ok && unanswered.Int(0, 0) > policy_.max_unanswered)
        ok = db->Run(std::string("DELETE FROM nodes WHERE (address, port) IN (SELECT address, port FROM nodes"
                                 " WHERE ever_answered = 0 AND NOT (address = $1 AND port = $2)") +
                         kKeptFirst + " OFFSET $3)",
                     {address, port, Str(policy_.max_unanswered - 1)});
    }
    if (ok && db->Run("COMMIT")) return outcomes;
    // Any failure aborts the whole transaction, so none of the batch stays. Outcomes are reset to
    // kFailed before the retry or the return.
    db->Run("ROLLBACK");
    db->Heal();
    std::fill(outcomes.begin(), outcomes.end(), StoreOutcome::kFailed);
  }
  return outcomes;
}

// A single UPDATE picks rows that are due, live and unclaimed, oldest probe first, and stamps
// claim_until with now_ms + claim_ms. Due means probed_ms <= now_ms - interval_ms. With now_ms
// 100000 and interval_ms 30000, a row probed at 70000 is due and one probed at 70001 is not;
// never-probed rows (0) sort first. SKIP LOCKED leaves rows locked by another transaction for a
// later round. RETURNING promises no order, hence the sort below.
std::vector<NodeRecord> PgNodeTable::ClaimForProbe(int64_t now_ms, int64_t interval_ms, int limit, int64_t claim_ms) {
  Lease db(*this);
  if (!db) return {};
  // Rows another process is claiming right now are skipped, not waited for.
  auto r = db->Exec(
      std::string("UPDATE nodes SET claim_until = $4 WHERE (address, port) IN ("
                  "SELECT address, port FROM nodes WHERE probed_ms <= $1 AND announced_ms >= $2"
                  " AND claim_until <= $5 ORDER BY probed_ms, address, port LIMIT $3"
                  " FOR UPDATE SKIP LOCKED) RETURNING ") +
          kColumns,
      {Str(now_ms - interval_ms), Str(now_ms - policy_.expiry_ms), Str(limit), Str(now_ms + claim_ms), Str(now_ms)});
  if (!r.ok()) db->Heal();
  std::vector<NodeRecord> claimed = r.Records();
  std::sort(claimed.begin(), claimed.end(), [](const NodeRecord& a, const NodeRecord& b) {
    return std::tie(a.probed_ms, a.address, a.port) < std::tie(b.probed_ms, b.address, b.port);
  });
  return claimed;
}

// The earliest probe time among unclaimed rows plus the interval; a result at or before now_ms
// means a row is already due. MIN over no rows gives NULL, which becomes nullopt, as does a
// missing connection.
std::optional<int64_t> PgNodeTable::NextProbeDue(int64_t now_ms, int64_t interval_ms) {
  Lease db(*this);
  if (!db) return std::nullopt;
  auto r = db->Exec("SELECT MIN(probed_ms) FROM nodes WHERE claim_until <= $1", {Str(now_ms)});
  if (r.rows() != 1 || r.IsNull(0, 0)) return std::nullopt;
  return r.Int(0, 0) + interval_ms;
}

// The row is matched on its key as well, so a node whose key changed after the claim yields kGone.
// A first answer is checked against the answered bounds, and a node over either bound is deleted
// instead of recorded. Otherwise the probe time and answer are stored, the claim is cleared, and
// GREATEST keeps ever_answered from ever falling.
ProbeOutcome PgNodeTable::RecordProbe(const NodeRecord& probed, bool answered, int64_t now_ms) {
  Lease db(*this);
  if (!db) return ProbeOutcome::kGone;
  const std::string port = Str(probed.port);
  std::optional<ProbeOutcome> outcome;
  bool ok = db->Run("BEGIN");
  auto found = db->Exec("SELECT ever_answered FROM nodes WHERE address = $1 AND port = $2 AND key = $3 FOR UPDATE",
                        {probed.address, port, probed.key});
  ok = ok && found.ok();
  if (ok && found.rows() == 0) outcome = ProbeOutcome::kGone;
  // Only a node's first answer is checked against the bounds; silent probes and nodes that already
  // answered skip this.
  if (ok && !outcome && answered && found.Int(0, 0) == 0) {
    // Its first answer makes it count against the bounds of answered nodes.
    auto per_address =
        db->Exec("SELECT COUNT(*) FROM nodes WHERE address = $1 AND ever_answered = 1", {probed.address});
    auto total = db->Exec("SELECT answered FROM node_counts WHERE id = 0");
    ok = per_address.ok() && total.ok();
    if (ok && per_address.Int(0, 0) >= policy_.max_per_address)
      outcome = ProbeOutcome::kAddressFull;
    else if (ok && total.rows() == 1 && total.Int(0, 0) >= policy_.max_nodes)
      outcome = ProbeOutcome::kTableFull;
    if (ok && outcome) ok = db->Run("DELETE FROM nodes WHERE address = $1 AND port = $2", {probed.address, port});
  }
  if (ok && !outcome) {
    ok = db->Run(
        "UPDATE nodes SET probed_ms = $4, answered = $5, ever_answered = GREATEST(ever_answered, $5),"
        " claim_until = 0 WHERE address = $1 AND port = $2 AND key = $3",
        {probed.address, port, probed.key, Str(now_ms), answered ? "1" : "0"});
    outcome = ProbeOutcome::kRecorded;
  }
  // Every path that reaches here with ok set has also set outcome.
  if (ok && db->Run("COMMIT")) return *outcome;
  db->Run("ROLLBACK");
  db->Heal();
  return ProbeOutcome::kGone;  // not recorded: the claim lapses and the node is asked again
}

// A failure yields an empty list, the same as an empty table; TryListed tells the two apart.
std::vector<NodeRecord> PgNodeTable::Listed(int64_t now_ms) {
  return TryListed(now_ms).value_or(std::vector<NodeRecord>{});
}

// Lists rows that have answered at least once and are not expired, even if their latest probe went
// unanswered, sorted by address and port; nullopt on failure.
std::optional<std::vector<NodeRecord>> PgNodeTable::TryListed(int64_t now_ms) {
  Lease db(*this);
  if (!db) return std::nullopt;
  auto r = db->Exec(std::string("SELECT ") + kColumns +
                        " FROM nodes WHERE ever_answered = 1 AND announced_ms >= $1 ORDER BY address, port",
                    {Str(now_ms - policy_.expiry_ms)});
  if (!r.ok()) {
    db->Heal();
    return std::nullopt;
  }
  return r.Records();
}

// Deletes expired rows and returns how many, or 0 on failure. Deleted answered rows lower
// node_counts through the trigger.
int PgNodeTable::Forget(int64_t now_ms) {
  Lease db(*this);
  if (!db) return 0;
  auto r = db->Exec("DELETE FROM nodes WHERE announced_ms < $1", {Str(now_ms - policy_.expiry_ms)});
  if (!r.ok()) db->Heal();
  return static_cast<int>(r.Changed());
}

// Every row, including expired and unanswered ones; empty on failure.
std::vector<NodeRecord> PgNodeTable::All() {
  Lease db(*this);
  if (!db) return {};
  return db->Exec(std::string("SELECT ") + kColumns + " FROM nodes ORDER BY address, port").Records();
}

// Counts every row with a full scan, unlike the answered count kept in node_counts.
int64_t PgNodeTable::Count() {
  Lease db(*this);
  if (!db) return 0;
  auto r = db->Exec("SELECT COUNT(*) FROM nodes");
  return r.rows() == 1 ? r.Int(0, 0) : 0;
}

}  // namespace mk::directory
