#pragma once

// What a read-only profile's connection refuses on top of core's guard: the
// statements that would turn the server's read-only transactions off.

#include <string_view>

// libpq's connection, declared as libpq-fe.h declares it.
typedef struct pg_conn PGconn;

namespace zv::engines::postgres {

/// True when the statement would turn a read-only profile's connection back
/// to writing: SET/set_config of (default_)transaction_read_only, or READ WRITE.
bool reopens_writes(std::string_view sql);

/// True when the server no longer keeps `conn` read-only after `sql` ran on
/// it: its default for new transactions was turned off, or (after a SET or
/// transaction statement inside a transaction block) the open transaction
/// was made read-write. The default is read from what the server reports
/// after every statement, so most statements cost no round trip.
bool read_only_lifted(PGconn* conn, std::string_view sql);

/// Makes `conn` read-only again: an open transaction is rolled back and the
/// default turned back on. When that fails the connection is ended, so that
/// nothing more runs on it. False in that case.
bool restore_read_only(PGconn* conn);

}  // namespace zv::engines::postgres
