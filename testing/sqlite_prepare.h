#pragma once

// The fakes over SQLite compile a statement as their servers do: again, when
// another session changed the schema meanwhile. SQLite itself tries once
// more and then answers "database schema has changed", which no server of
// theirs ever says for a statement that names what exists; so while other
// connections keep creating tables the fake goes on compiling (bounded).

#include <sqlite3.h>

namespace fake_sqlite {

inline int prepare(sqlite3* db, const char* sql, int bytes, sqlite3_stmt** st,
                   const char** tail) {
  int rc = sqlite3_prepare_v2(db, sql, bytes, st, tail);
  for (int again = 0; rc == SQLITE_SCHEMA && again < 1000; ++again) {
    sqlite3_finalize(*st);
    *st = nullptr;
    rc = sqlite3_prepare_v2(db, sql, bytes, st, tail);
  }
  return rc;
}

}  // namespace fake_sqlite
