#pragma once

// Connector/C behind RAII: connection handles, their failures and the one
// connection attempt. The one header of the engine that includes the driver.

#include <mysql.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/adapter.h"
#include "core/endpoint.h"
#include "core/profile/conn_config.h"
#include "core/result.h"
#include "engines/mysql/conn.h"
#include "engines/mysql/errors.h"
#include "engines/mysql/flavour.h"
#include "engines/mysql/values.h"

namespace zv::engines::mysql {

struct MysqlCloser {
  void operator()(MYSQL* m) const {
    // The client does not free the server's public key among its options
    // on close; setting it to none does.
    mysql_optionsv(m, MYSQL_SERVER_PUBLIC_KEY, nullptr);
    mysql_close(m);
  }
};
struct MysqlResultFreer {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};
struct MysqlStmtCloser {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
using MysqlHandle = std::unique_ptr<MYSQL, MysqlCloser>;
using MysqlRes = std::unique_ptr<MYSQL_RES, MysqlResultFreer>;
using MysqlStmt = std::unique_ptr<MYSQL_STMT, MysqlStmtCloser>;

/// The path of this process's throw-away RSA public key, which a sign-in that
/// requires TLS offers the client for a password exchange without TLS; a
/// memory file of the process, never on disk. nullptr when none could be made.
const std::string* throwaway_public_key();

/// The failure the client reports on `m` (or on `s`).
MysqlFailure failure_of(MYSQL* m);
MysqlFailure failure_of(MYSQL_STMT* s);

/// One attempt, from TCP connect to the last init statement, bounded by the
/// connect time-out. A mode above prefer that ends without TLS is refused.
core::Result<MysqlHandle> open_connection(const ClientOptions& options,
                                          std::optional<std::string_view> secret);

/// A connection of Connector/C behind the seam; it keeps `secret` to mask
/// its own errors.
std::unique_ptr<Conn> wrap_connection(MysqlHandle handle, std::optional<std::string_view> secret);

}  // namespace zv::engines::mysql
