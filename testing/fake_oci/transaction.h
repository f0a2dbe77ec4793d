#pragma once

// A session's uncommitted changes, kept apart from the store until COMMIT.
// SQLite has one writer per file, where Oracle lets sessions change other
// tables (and rows) at once: so a transaction copies each table it writes
// into its connection's temp schema, where its own statements find it first
// and nobody else sees it. COMMIT writes the copies back in one short SQLite
// transaction; ROLLBACK drops them. The copy is taken under the table's lock
// (vviews), so no one changes the table until the copy is written back.

#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

namespace fake_oci::txn {

struct Savepoint {
  std::string name;
  int id = 0;
  std::size_t copies = 0;  // the copies made before it
};

struct State {
  std::vector<std::string> copies;  // the store's tables this transaction writes
  std::vector<Savepoint> savepoints;
  std::vector<std::string> garbage;  // temp tables an open cursor kept from being dropped
  int next_id = 0;
  std::string error;  // SQLite's message for the last copy that failed
};

/// The store's table that `name` names: as written, else in any case.
std::optional<std::string> stored_table(sqlite3* db, const std::string& name);

/// `table` and every table joined to it by a foreign key, either way: they
/// are copied and locked together, as their keys are checked together.
std::vector<std::string> lock_group(sqlite3* db, const std::string& table);

/// Copies `table` (with its indexes and triggers) into the temp schema unless
/// it is copied already. SQLite's result code.
int copy(sqlite3* db, State& s, const std::string& table);

/// Writes every copy back into the store in one SQLite transaction and drops
/// them. SQLite's result code; on failure nothing is written and the copies stay.
/// With `own_transaction` false the caller's open SQLite transaction holds
/// the writes and the drops, and undoes both on its ROLLBACK.
int write_back(sqlite3* db, State& s, bool own_transaction = true);

/// The temp tables the state keeps: its copies and its savepoints' snapshots.
std::vector<std::string> temp_tables(const State& s);

/// Drops every copy: the store keeps what it had.
void discard(sqlite3* db, State& s);

/// SAVEPOINT name: a later one of the same name replaces it.
int savepoint(sqlite3* db, State& s, const std::string& name);

/// ROLLBACK TO name: the tables copied since, whose locks go; nullopt when
/// the transaction has no such savepoint.
std::optional<std::vector<std::string>> rollback_to(sqlite3* db, State& s, const std::string& name);

/// Drops the temp tables a cursor kept earlier, when no cursor keeps them now.
void collect_garbage(sqlite3* db, State& s);

}  // namespace fake_oci::txn
