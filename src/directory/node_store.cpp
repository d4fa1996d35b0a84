/*
 * Chooses the node store from the database string: a PostgreSQL URI opens a PgNodeTable, and
 * anything else opens an SQLite NodeTable file.
 */
#include "directory/node_store.h"

#include "directory/node_table.h"
#include "directory/pg_node_table.h"

namespace mk::directory {

bool IsPostgresUri(const std::string& db) {
  return db.starts_with("postgresql://") || db.starts_with("postgres://");
}

std::unique_ptr<NodeStore> OpenNodeStore(const std::string& db, TablePolicy policy, std::string* error) {
  if (IsPostgresUri(db)) return PgNodeTable::Open(db, policy, error);
  return NodeTable::Open(db, policy, error);
}

}  // namespace mk::directory
