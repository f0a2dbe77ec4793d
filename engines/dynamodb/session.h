#pragma once

// The DynamoDB session: PartiQL through ExecuteStatement pages, a client-side
// transaction sent as one ExecuteTransaction at COMMIT, and the table list.
// The session never reconnects; one HTTP client serves it until the last
// holder lets it go.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/adapter.h"
#include "core/document.h"
#include "core/page_tokens.h"
#include "core/running_statement.h"
#include "core/session_overrides.h"
#include "engines/dynamodb/client.h"
#include "engines/dynamodb/documents.h"
#include "engines/dynamodb/values.h"

namespace zv::engines::dynamodb {

/// Items asked for in one request, at most.
inline constexpr std::uint32_t kMaxRequestLimit = 1000;
/// Requests that fill one page of `execute` or `fetch_more`, at most.
inline constexpr std::uint32_t kMaxPageRequests = 100;
/// Statements of one transaction (and of one batch), at most.
inline constexpr std::size_t kMaxTransactionStatements = 100;
/// The cell limits of result pages.
inline constexpr std::size_t kPageTextLimit = 262'144;
inline constexpr std::size_t kPageBinaryHead = 32;

/// Result columns in the order first met, found by name through an index.
struct ColumnSet {
  std::vector<std::string> names;
  std::vector<std::string> type_names;
  std::unordered_map<std::string, std::size_t> index;

  /// Adds the fields whose names are new.
  void merge(std::span<const core::DocumentField> fields);
  /// One cell per column; attributes outside the columns are left out.
  core::Row row(std::vector<core::DocumentField> fields) const;
  std::vector<core::ColumnMeta> metas() const;
};

/// The result `fetch_more` continues.
struct OpenResult {
  std::string statement;
  std::vector<core::json::Value> parameters;
  ColumnSet columns;
  std::string next_token;
  /// The tokens of the whole read, so that a cycle across pages ends it too.
  core::PageTokenGuard tokens{"DynamoDB"};
};

/// A page of items and the token that continues it.
struct ItemPage {
  std::vector<core::json::Value> items;
  std::optional<std::string> next_token;
};

/// Trims, then drops trailing semicolons (with the space between them).
std::string clean_statement(std::string_view text);
/// DynamoDB's deepest nesting of maps and lists in one value.
inline constexpr std::size_t kMaxNestingLevels = 32;

/// A statement parameter: null, a typed value written as JSON, a number, or text.
core::json::Value parameter_value(const std::optional<std::string>& text);
/// Every parameter through `parameter_value`. A typed value nested deeper than
/// DynamoDB allows fails with `invalid_input` rather than travel as text.
core::Result<std::vector<core::json::Value>> parameter_values(const core::Params& params);

/// One ExecuteStatement call.
core::Result<core::json::Value> statement_request(const DynamoClient& client,
                                                  std::string_view statement,
                                                  const std::vector<core::json::Value>& parameters,
                                                  std::optional<std::uint32_t> limit,
                                                  const std::optional<std::string>& next_token,
                                                  const CallLimits& limits = {});

/// Fills one page from up to `max_requests` requests.
core::Result<ItemPage> fetch_page(const DynamoClient& client, std::string_view statement,
                                  const std::vector<core::json::Value>& parameters,
                                  std::uint32_t page_size, std::optional<std::string> next_token,
                                  std::uint32_t max_requests, const CallLimits& limits = {},
                                  core::PageTokenGuard* read_tokens = nullptr);

class DynamoSession final : public core::Session {
 public:
  /// Builds the client and probes with ListTables (Limit 1). Validates
  /// nothing: the adapter did. `seam` is for tests only.
  static core::Result<std::shared_ptr<DynamoSession>> open(
      const core::ConnectionRequest& request, const common::HttpTestSeam* seam = nullptr,
      CallSeam call_seam = {});

  const core::ServerInfo& info() const override { return info_; }
  ZV_SESSION_OVERRIDES;
  /// DynamoDB has no query plans: always unsupported.
  core::Result<core::QueryPlan> explain(std::string_view statement, const core::Params& params,
                                        bool analyze, std::uint32_t timeout_secs) override;

  /// Wakes the page runs of execute and fetch_more under way; false when none
  /// is (a later statement is then not affected). Safe from any thread.
  bool cancel_running();

  const DynamoClient& client() const { return *client_; }
  core::DocumentStore* documents() override { return &documents_; }
  std::optional<bool> transaction_open() const override;

 protected:
  ZV_SESSION_PROTECTED_OVERRIDES;

 private:
  DynamoSession(core::ServerInfo info, std::shared_ptr<DynamoClient> client)
      : info_(std::move(info)), client_(std::move(client)), documents_(*client_, info_) {}

  core::Result<core::QueryResult> transaction_word(std::string_view cleaned);
  core::Result<ItemPage> run_cancellable(std::string_view statement,
                                         const std::vector<core::json::Value>& parameters,
                                         std::uint32_t page_size,
                                         std::optional<std::string> next_token,
                                         std::uint32_t timeout_secs, bool writes,
                                         core::PageTokenGuard* read_tokens = nullptr);
  core::Status stream_statement(std::string_view sql, const core::Params& params,
                                core::RowSink& sink);

  const core::ServerInfo info_;
  const std::shared_ptr<DynamoClient> client_;
  DynamoDocuments documents_;

  // Held for the whole of execute and fetch_more; taken before tx_mu_.
  std::mutex result_mu_;
  // Guarded by result_mu_.
  std::optional<OpenResult> open_result_;

  mutable std::mutex tx_mu_;
  // Guarded by tx_mu_: present while a client-side transaction is open.
  std::optional<std::vector<core::json::Value>> transaction_;

  // The editor's statement a Cancel is for.
  core::RunningStatement<> running_;
};

}  // namespace zv::engines::dynamodb
