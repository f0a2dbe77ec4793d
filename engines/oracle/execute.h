#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/adapter.h"
#include "engines/oracle/client.h"
#include "engines/oracle/paging.h"

namespace zv::engines::oracle {

/// What one editor statement answered on the query connection.
struct StatementResult {
  std::vector<core::ColumnMeta> columns;
  std::vector<core::Row> rows;
  /// Present when the query has rows left for the next page.
  std::optional<OpenResult> open;
  bool has_more = false;
  /// Rows changed by a statement that is not a query; absent for a query.
  std::optional<std::uint64_t> affected;
};

/// Runs one prepared editor statement on the query connection. A query
/// answers its first `page_rows` rows (one more read ahead); any other
/// statement its row count, followed by a commit unless `keep_open` (the
/// user's transaction is open or begins here) or the statement is DDL, which
/// commits by itself. Errors are mapped with `password` masked; an exception
/// becomes an internal "query task failed: ..." error. Blocking.
core::Result<StatementResult> run_statement(Connection& conn, std::string_view prepared_sql,
                                            const core::Params& params, std::string_view password,
                                            std::uint32_t page_rows, bool keep_open);

/// The user's transaction on the query connection: what the server says
/// after each statement; where it could not be asked, open after SET
/// TRANSACTION, closed by COMMIT, ROLLBACK and the implicitly committing
/// statements, unchanged by a failure or a ROLLBACK TO.
class TransactionState {
 public:
  bool open() const { return open_; }
  /// Whether `prepared_sql` must leave the transaction open (no commit after it).
  bool keeps_open(std::string_view prepared_sql) const;
  /// After `prepared_sql` succeeded, where the server was not asked.
  void after_success(std::string_view prepared_sql);
  /// The server's word after a statement, whatever its outcome.
  void follow_server(bool in_progress) { open_ = in_progress; }
  /// The query connection was replaced.
  void reset() { open_ = false; }

 private:
  bool open_ = false;
};

}  // namespace zv::engines::oracle
