#include <mysql.h>

#include "core/explain.h"
#include "engines/mysql/client_internal.h"
#include "engines/mysql/session.h"

namespace zv::engines::mysql {

using core::Result;

struct QueryConnection;

Result<core::QueryPlan> MysqlSession::explain(std::string_view statement,
                                              const core::Params& params, bool analyze,
                                              std::uint32_t timeout_secs) {
  std::lock_guard lock(query_mu_);
  drop_open_result();
  MYSQL* m = query_connection();
  unsigned int status = 0;
  const bool in_transaction =
      mariadb_get_infov(m, MARIADB_CONNECTION_SERVER_STATUS, &status) == 0 &&
      (status & SERVER_STATUS_IN_TRANS) != 0;
  const core::ExplainRunner run = [&](std::string_view sql,
                                      const core::Params& values) -> Result<core::QueryResult> {
    begin_run();
    auto rows = read_whole_rows(m, sql, values, core::kExplainRowLimit);
    end_run();
    return rows;
  };
  return core::default_explain(*this, statement, params, analyze, core::clamp_timeout(timeout_secs),
                               in_transaction, run);
}

}  // namespace zv::engines::mysql
