#pragma once

// Cloudflare D1 through the Cloudflare REST API: the account's database
// listing, the raw query call, and the transport over it. D1 keeps no session:
// each request stands alone, and a batch is one unit that saves nothing when
// any statement in it fails.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/result.h"
#include "engines/sqlite_http/endpoint.h"
#include "engines/sqlite_http/transport.h"

namespace zv::engines::sqlite_http {

struct D1Database {
  std::string uuid;
  std::string name;
};

/// base URL + "/client/v4/accounts/{id}/d1/database"; the id trimmed, 32 hex digits.
core::Result<std::string> d1_account_url(const HttpEndpoint& endpoint, std::string_view account_id);

/// The account's databases, 100 a page, at most 20 pages; `name` filters on the
/// server. Refuses a blank token before any request. Each page's request ends
/// within `page_limit` (a connect looks its database up within the connect time-out).
core::Result<std::vector<D1Database>> d1_list_databases(
    const HttpEndpoint& endpoint, std::string_view account_id,
    const std::optional<std::string>& name,
    std::chrono::milliseconds page_limit = std::chrono::milliseconds(30'000));

/// The database of that exact name, by the filtered listing.
core::Result<D1Database> d1_find_database(const HttpEndpoint& endpoint, std::string_view account_id,
                                          const std::string& name);

/// A reply of either call as its `result` array, or the mapped Error.
core::Result<core::json::Value> d1_interpret_reply(const HttpReply& reply);

/// One `RawResult` as our result; never fails.
StatementResult d1_statement_result(const core::json::Value& raw);

class D1Transport final : public SqliteTransport {
 public:
  /// `database_url`: the account URL + "/" + the database's uuid.
  D1Transport(HttpEndpoint endpoint, std::string database_url);

  core::Result<StatementResult> query(Timeout timeout, std::string_view sql,
                                      const Params& params) override;
  core::Result<StatementResult> probe(Timeout timeout, std::string_view sql) override;
  core::Result<std::vector<std::uint64_t>> execute_batch(
      const std::vector<BatchStatement>& statements,
      std::optional<std::size_t>* failed = nullptr) override;
  std::optional<core::Result<std::vector<StatementResult>>> run_script(
      Timeout timeout, const std::vector<std::string>& statements) override;
  void cancel() override;
  /// Ends every request in flight and refuses later ones: the close.
  void close() override;

 private:
  core::Result<std::vector<core::json::Value>> raw(
      std::string body, Timeout timeout, std::optional<std::size_t> max_answer = std::nullopt);

  HttpEndpoint endpoint_;
  std::string database_url_;
};

}  // namespace zv::engines::sqlite_http
