#include "directory/node_table.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace mk::directory {
namespace {

constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS nodes ("
    " address TEXT NOT NULL, port INTEGER NOT NULL, key TEXT NOT NULL, version TEXT NOT NULL,"
    " socks_type TEXT NOT NULL, announced_ms INTEGER NOT NULL, probed_ms INTEGER NOT NULL DEFAULT 0,"
    " answered INTEGER NOT NULL DEFAULT 0, ever_answered INTEGER NOT NULL DEFAULT 0,"
    " PRIMARY KEY (address, port));"
    "CREATE INDEX IF NOT EXISTS nodes_by_announce ON nodes (announced_ms);";

// Added later: tables of older releases gain the column as they are opened.
constexpr char kClaimColumn[] = "ALTER TABLE nodes ADD COLUMN claim_until INTEGER NOT NULL DEFAULT 0";
constexpr char kPinColumn[] = "ALTER TABLE nodes ADD COLUMN tls_pin TEXT NOT NULL DEFAULT ''";

// The prober takes due nodes in the order of their last probe; the bounds read counts that
// triggers keep, so that neither an announcement nor a probe costs a scan of the table.
constexpr char kScaleSchema[] =
    "CREATE INDEX IF NOT EXISTS nodes_by_probe ON nodes (probed_ms);"
    "CREATE TABLE IF NOT EXISTS node_counts (id INTEGER PRIMARY KEY CHECK (id = 0),"
    " answered INTEGER NOT NULL, unanswered INTEGER NOT NULL);"
    "CREATE TRIGGER IF NOT EXISTS nodes_counted_in AFTER INSERT ON nodes BEGIN"
    " UPDATE node_counts SET answered = answered + NEW.ever_answered, unanswered = unanswered + 1 - NEW.ever_answered;"
    " END;"
    "CREATE TRIGGER IF NOT EXISTS nodes_counted_out AFTER DELETE ON nodes BEGIN"
    " UPDATE node_counts SET answered = answered - OLD.ever_answered, unanswered = unanswered - 1 + OLD.ever_answered;"
    " END;"
    "CREATE TRIGGER IF NOT EXISTS nodes_counted_change AFTER UPDATE OF ever_answered ON nodes"
    " WHEN OLD.ever_answered != NEW.ever_answered BEGIN"
    " UPDATE node_counts SET answered = answered + NEW.ever_answered - OLD.ever_answered,"
    " unanswered = unanswered - NEW.ever_answered + OLD.ever_answered;"
    " END;"
    // Counted afresh at every start: the counts can never drift from the rows. Claims are
    // of this process alone, and a new process holds none yet.
    "INSERT OR REPLACE INTO node_counts VALUES (0, (SELECT COUNT(*) FROM nodes WHERE ever_answered = 1),"
    " (SELECT COUNT(*) FROM nodes WHERE ever_answered = 0));"
    "UPDATE nodes SET claim_until = 0 WHERE claim_until != 0;";

constexpr char kColumns[] =
    "address, port, key, version, socks_type, announced_ms, probed_ms, answered, ever_answered, tls_pin";

// One prepared statement, finalized on every path.
class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) { sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  Statement& Bind(int i, const std::string& v) {
    sqlite3_bind_text(stmt_, i, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& Bind(int i, int64_t v) {
    sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  bool Step() { return stmt_ && sqlite3_step(stmt_) == SQLITE_ROW; }
  void Reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  bool Run() {
    if (!stmt_) return false;
    int rc = sqlite3_step(stmt_);
    return rc == SQLITE_DONE || rc == SQLITE_ROW;
  }
  bool IsNull(int col) { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  int64_t Int(int col) { return sqlite3_column_int64(stmt_, col); }
  std::string Text(int col) {
    const unsigned char* text = sqlite3_column_text(stmt_, col);
    return text ? reinterpret_cast<const char*>(text) : "";
  }
  NodeRecord Record() {
    NodeRecord r;
    r.address = Text(0);
    r.port = static_cast<int>(Int(1));
    r.key = Text(2);
    r.version = Text(3);
    r.socks_type = Text(4);
    r.announced_ms = Int(5);
    r.probed_ms = Int(6);
    r.answered = Int(7) != 0;
    r.ever_answered = Int(8) != 0;
    r.tls_pin = Text(9);
    return r;
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

bool Exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// "<file>: <reason>" of the last failure on the connection.
std::string FailureText(sqlite3* db) {
  const char* file = sqlite3_db_filename(db, "main");
  return std::string(file != nullptr && *file != '\0' ? file : ":memory:") + ": " + sqlite3_errmsg(db);
}

// Why a table could not be opened. The library says "unable to open database file" for a
// folder it cannot write as well, where the logs of the write-ahead mode must go; the
// system's error it keeps is often that of a later attempt, so the folder is asked itself.
std::string OpenFailure(sqlite3* db, int rc, const std::string& path) {
  std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (path != ":memory:" && access(folder.c_str(), W_OK) != 0)
    text += " (" + folder + ": " + std::strerror(errno) + ")";
  return text;
}

// Commits when it goes out of scope: every path through a change leaves the table whole.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db), begun_(Exec(db_, "BEGIN IMMEDIATE")) {}
  ~Transaction() {
    if (!done_) Commit();
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  bool Begun() const { return begun_; }
  // False when nothing of the transaction was kept (a full disk, a read-only file); then
  // *why, when given, gets the failure, taken before the rollback says its own.
  bool Commit(std::string* why = nullptr) {
    done_ = true;
    if (Exec(db_, "COMMIT")) return begun_;
    if (why != nullptr) *why = FailureText(db_);
    Exec(db_, "ROLLBACK");
    return false;
  }

 private:
  sqlite3* db_;
  bool begun_;
  bool done_ = false;
};

std::vector<NodeRecord> Records(Statement& st) {
  std::vector<NodeRecord> out;
  while (st.Step()) out.push_back(st.Record());
  return out;
}

bool HasColumn(sqlite3* db, const std::string& table, const std::string& column) {
  Statement st(db, "SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
  st.Bind(1, table).Bind(2, column);
  return st.Step();
}

}  // namespace

std::unique_ptr<NodeTable> NodeTable::Open(const std::string& path, TablePolicy policy, std::string* error) {
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    // Every announcement writes, and every request waits for the table: with the default
    // journal each write waits for the disk (milliseconds each), so that a stream of
    // announcements would slow every answer. With a write-ahead log that is synced only
    // at checkpoints, a write costs microseconds; what a crash of the machine itself may
    // lose is the last announcements, which the nodes repeat every few minutes.
    Exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;");
    if (!Exec(db, kSchema)) rc = sqlite3_errcode(db);
    if (rc == SQLITE_OK && !HasColumn(db, "nodes", "claim_until") && !Exec(db, kClaimColumn)) rc = sqlite3_errcode(db);
    if (rc == SQLITE_OK && !HasColumn(db, "nodes", "tls_pin") && !Exec(db, kPinColumn)) rc = sqlite3_errcode(db);
    if (rc == SQLITE_OK && !Exec(db, kScaleSchema)) rc = sqlite3_errcode(db);
  }
  if (rc != SQLITE_OK) {
    if (error) *error = OpenFailure(db, rc, path);
    sqlite3_close(db);
    return nullptr;
  }
  return std::unique_ptr<NodeTable>(new NodeTable(db, policy));
}

NodeTable::~NodeTable() {
  sqlite3_close(db_);
}

int NodeTable::CountWhere(const char* sql, const std::string& address) {
  Statement st(db_, sql);
  if (!address.empty()) st.Bind(1, address);
  return st.Step() ? static_cast<int>(st.Int(0)) : 0;
}

int64_t NodeTable::Counted(const char* column) {
  Statement st(db_, std::string("SELECT ") + column + " FROM node_counts WHERE id = 0");
  return st.Step() ? st.Int(0) : 0;
}

int64_t NodeTable::Count() {
  std::lock_guard lock(mu_);
  return Counted("answered + unanswered");
}

std::vector<StoreOutcome> NodeTable::StoreBatch(const std::vector<Announced>& batch, int64_t now_ms) {
  std::lock_guard lock(mu_);
  write_error_.clear();
  // One transaction: the purge, the bounds and the row changes as one, and one commit
  // for the whole batch.
  Transaction transaction(db_);
  if (!transaction.Begun()) {
    write_error_ = FailureText(db_);
    return std::vector<StoreOutcome>(batch.size(), StoreOutcome::kFailed);
  }
  // Expired rows must not count against the bounds below.
  Statement purge(db_, "DELETE FROM nodes WHERE announced_ms < ?1");
  purge.Bind(1, now_ms - policy_.expiry_ms).Run();
  std::vector<StoreOutcome> outcomes;
  outcomes.reserve(batch.size());
  for (const Announced& one : batch) {
    outcomes.push_back(StoreOne(one.address, one.announcement, now_ms));
    if (outcomes.back() == StoreOutcome::kFailed && write_error_.empty()) write_error_ = FailureText(db_);
  }
  // What the commit did not keep was not stored, whatever the statements said: a node
  // told "success" would not announce itself again for minutes.
  std::string why;
  if (!transaction.Commit(&why)) {
    if (write_error_.empty()) write_error_ = why.empty() ? FailureText(db_) : why;
    std::fill(outcomes.begin(), outcomes.end(), StoreOutcome::kFailed);
  }
  return outcomes;
}

std::string NodeTable::WriteError() {
  std::lock_guard lock(mu_);
  return write_error_;
}

StoreOutcome NodeTable::StoreOne(const std::string& address, const Announcement& a, int64_t now_ms) {
  Statement find(db_, "SELECT key, tls_pin FROM nodes WHERE address = ?1 AND port = ?2");
  find.Bind(1, address).Bind(2, static_cast<int64_t>(a.port));
  if (find.Step()) {
    // Another pin under the same key is another node too: the directory's probe saw the
    // old one, and agents pin what the row says.
    bool same_key = find.Text(0) == a.key && find.Text(1) == a.tls_pin;
    // A restarted node is a new node: it is listed again only once it has answered.
    Statement update(db_, same_key ? "UPDATE nodes SET version = ?3, socks_type = ?4, announced_ms = ?5"
                                     " WHERE address = ?1 AND port = ?2"
                                   : "UPDATE nodes SET version = ?3, socks_type = ?4, announced_ms = ?5, key = ?6,"
                                     " tls_pin = ?7, probed_ms = 0, answered = 0, ever_answered = 0"
                                     " WHERE address = ?1 AND port = ?2");
    update.Bind(1, address).Bind(2, static_cast<int64_t>(a.port)).Bind(3, a.version).Bind(4, a.socks_type);
    update.Bind(5, now_ms);
    if (!same_key) update.Bind(6, a.key).Bind(7, a.tls_pin);
    if (!update.Run()) return StoreOutcome::kFailed;
    if (same_key) return StoreOutcome::kRefreshed;
    TrimUnanswered(address, a.port);
    return StoreOutcome::kKeyChanged;
  }

  if (CountWhere("SELECT COUNT(*) FROM nodes WHERE address = ?1 AND ever_answered = 1", address) >=
      policy_.max_per_address)
    return StoreOutcome::kAddressFull;
  if (Counted("answered") >= policy_.max_nodes) return StoreOutcome::kTableFull;
  Statement insert(db_,
                   "INSERT INTO nodes (address, port, key, version, socks_type, announced_ms, tls_pin)"
                   " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  insert.Bind(1, address).Bind(2, static_cast<int64_t>(a.port)).Bind(3, a.key).Bind(4, a.version);
  insert.Bind(5, a.socks_type).Bind(6, now_ms).Bind(7, a.tls_pin);
  if (!insert.Run()) return StoreOutcome::kFailed;
  TrimUnanswered(address, a.port);
  return StoreOutcome::kNew;
}

void NodeTable::TrimUnanswered(const std::string& address, int port) {
  // Nearly always within both bounds: then the counts say so without sorting anything.
  const bool address_over = CountWhere("SELECT COUNT(*) FROM nodes WHERE address = ?1 AND ever_answered = 0", address) >
                            policy_.max_per_address;
  const bool table_over = Counted("unanswered") > policy_.max_unanswered;
  if (!address_over && !table_over) return;
  // The rows kept come first: not probed yet (they have not had their chance) before those
  // probed in vain, the newest announcement first; the rest past the bound go.
  constexpr char kKeptFirst[] = " ORDER BY (probed_ms = 0) DESC, announced_ms DESC, address DESC, port DESC";
  if (address_over) {
    Statement of_address(db_, std::string("DELETE FROM nodes WHERE rowid IN (SELECT rowid FROM nodes"
                                          " WHERE address = ?1 AND ever_answered = 0 AND port != ?2") +
                                  kKeptFirst + " LIMIT -1 OFFSET ?3)");
    of_address.Bind(1, address).Bind(2, static_cast<int64_t>(port));
    of_address.Bind(3, static_cast<int64_t>(policy_.max_per_address - 1)).Run();
  }
  if (Counted("unanswered") <= policy_.max_unanswered) return;
  Statement of_table(db_, std::string("DELETE FROM nodes WHERE rowid IN (SELECT rowid FROM nodes"
                                      " WHERE ever_answered = 0 AND NOT (address = ?1 AND port = ?2)") +
                              kKeptFirst + " LIMIT -1 OFFSET ?3)");
  of_table.Bind(1, address).Bind(2, static_cast<int64_t>(port));
  of_table.Bind(3, static_cast<int64_t>(policy_.max_unanswered - 1)).Run();
}

std::vector<NodeRecord> NodeTable::DueForProbe(int64_t now_ms, int64_t interval_ms, int limit) {
  std::lock_guard lock(mu_);
  Statement st(db_, std::string("SELECT ") + kColumns +
                        " FROM nodes WHERE probed_ms <= ?1 AND announced_ms >= ?2"
                        " ORDER BY probed_ms, address, port LIMIT ?3");
  st.Bind(1, now_ms - interval_ms).Bind(2, now_ms - policy_.expiry_ms).Bind(3, static_cast<int64_t>(limit));
  return Records(st);
}

std::vector<NodeRecord> NodeTable::ClaimForProbe(int64_t now_ms, int64_t interval_ms, int limit, int64_t claim_ms) {
  std::lock_guard lock(mu_);
  Transaction transaction(db_);
  Statement st(db_, std::string("SELECT ") + kColumns +
                        " FROM nodes WHERE probed_ms <= ?1 AND announced_ms >= ?2 AND claim_until <= ?4"
                        " ORDER BY probed_ms, address, port LIMIT ?3");
  st.Bind(1, now_ms - interval_ms).Bind(2, now_ms - policy_.expiry_ms).Bind(3, static_cast<int64_t>(limit));
  st.Bind(4, now_ms);
  std::vector<NodeRecord> claimed = Records(st);
  Statement claim(db_, "UPDATE nodes SET claim_until = ?3 WHERE address = ?1 AND port = ?2");
  for (const NodeRecord& node : claimed) {
    claim.Reset();
    claim.Bind(1, node.address).Bind(2, static_cast<int64_t>(node.port)).Bind(3, now_ms + claim_ms).Run();
  }
  return claimed;
}

std::optional<int64_t> NodeTable::NextProbeDue(int64_t now_ms, int64_t interval_ms) {
  std::lock_guard lock(mu_);
  Statement st(db_, "SELECT MIN(probed_ms) FROM nodes WHERE claim_until <= ?1");
  st.Bind(1, now_ms);
  if (!st.Step() || st.IsNull(0)) return std::nullopt;  // MIN over no rows
  return st.Int(0) + interval_ms;
}

NodeTable::ProbeOutcome NodeTable::RecordProbe(const NodeRecord& probed, bool answered, int64_t now_ms) {
  std::lock_guard lock(mu_);
  Transaction transaction(db_);
  const ProbeOutcome outcome = RecordProbeInTransaction(probed, answered, now_ms);
  // What the commit did not keep was not recorded (a full disk): the node is asked again,
  // and nothing is said of an answer the table does not know.
  return transaction.Commit() ? outcome : ProbeOutcome::kGone;
}

NodeTable::ProbeOutcome NodeTable::RecordProbeInTransaction(const NodeRecord& probed, bool answered, int64_t now_ms) {
  Statement find(db_, "SELECT ever_answered FROM nodes WHERE address = ?1 AND port = ?2 AND key = ?3");
  find.Bind(1, probed.address).Bind(2, static_cast<int64_t>(probed.port)).Bind(3, probed.key);
  if (!find.Step()) return ProbeOutcome::kGone;
  if (answered && find.Int(0) == 0) {
    // Its first answer makes it count against the bounds of answered nodes; past them it
    // goes, and its next announcement is refused with the reason.
    std::optional<ProbeOutcome> full;
    if (CountWhere("SELECT COUNT(*) FROM nodes WHERE address = ?1 AND ever_answered = 1", probed.address) >=
        policy_.max_per_address)
      full = ProbeOutcome::kAddressFull;
    else if (Counted("answered") >= policy_.max_nodes)
      full = ProbeOutcome::kTableFull;
    if (full) {
      Statement drop(db_, "DELETE FROM nodes WHERE address = ?1 AND port = ?2");
      drop.Bind(1, probed.address).Bind(2, static_cast<int64_t>(probed.port)).Run();
      return *full;
    }
  }
  Statement st(db_,
               "UPDATE nodes SET probed_ms = ?4, answered = ?5, ever_answered = MAX(ever_answered, ?5), claim_until = 0"
               " WHERE address = ?1 AND port = ?2 AND key = ?3");
  st.Bind(1, probed.address).Bind(2, static_cast<int64_t>(probed.port)).Bind(3, probed.key);
  st.Bind(4, now_ms).Bind(5, static_cast<int64_t>(answered ? 1 : 0));
  st.Run();
  return ProbeOutcome::kRecorded;
}

std::vector<NodeRecord> NodeTable::Listed(int64_t now_ms) {
  std::lock_guard lock(mu_);
  Statement st(db_, std::string("SELECT ") + kColumns +
                        " FROM nodes WHERE ever_answered = 1 AND announced_ms >= ?1 ORDER BY address, port");
  st.Bind(1, now_ms - policy_.expiry_ms);
  return Records(st);
}

int NodeTable::Forget(int64_t now_ms) {
  std::lock_guard lock(mu_);
  Statement st(db_, "DELETE FROM nodes WHERE announced_ms < ?1");
  st.Bind(1, now_ms - policy_.expiry_ms).Run();
  return sqlite3_changes(db_);
}

std::vector<NodeRecord> NodeTable::All() {
  std::lock_guard lock(mu_);
  Statement st(db_, std::string("SELECT ") + kColumns + " FROM nodes ORDER BY address, port");
  return Records(st);
}

}  // namespace mk::directory
