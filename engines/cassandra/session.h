#pragma once

// One Cassandra or ScyllaDB connection: our CQL client to one node, the
// statement settings the shell commands change, the open result of the last
// editor statement and the prepared statements of this session. CQL cannot
// stop a statement on the server: time-out and cancel abandon the request on
// the client, and the connection goes on serving the next one.

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/endpoint.h"
#include "core/page_tokens.h"
#include "core/session_overrides.h"
#include "engines/cassandra/client.h"

namespace zv::engines::cassandra {

inline constexpr std::size_t kEditorTextLimit = 262'144;
inline constexpr std::size_t kEditorBinaryHead = 32;
inline constexpr std::int32_t kMaxServerPage = 5000;
/// A whole read (an export, a stream) asks for the largest page the editor allows.
inline constexpr std::int32_t kCollectPage = kMaxServerPage;
inline constexpr std::size_t kPreparedCacheSize = 512;
/// The request time-out of statements that name none (system reads, a
/// time-out of 0), so that a peer that never answers cannot hold a caller
/// for ever.
inline constexpr std::chrono::seconds kDefaultRequestTimeout{60};

/// The levels CONSISTENCY and `consistency` accept, in the order shown.
inline constexpr std::array<std::string_view, 9> kConsistencyLevels = {
    "ANY", "ONE", "TWO", "THREE", "QUORUM", "ALL", "LOCAL_QUORUM", "EACH_QUORUM", "LOCAL_ONE"};
inline constexpr std::array<std::string_view, 2> kSerialLevels = {"SERIAL", "LOCAL_SERIAL"};

/// The level named by `text` after ASCII upper-casing (no trimming).
std::optional<Consistency> parse_consistency(std::string_view text);
std::optional<Consistency> parse_serial_consistency(std::string_view text);

struct StatementSettings {
  std::string consistency = "LOCAL_QUORUM";
  std::string serial_consistency = "SERIAL";
  std::optional<std::int32_t> page_size;
  bool tracing = false;
};

/// What a connect resolved the profile's addresses to.
struct EndpointPlan {
  /// The endpoints tried in order, each "host:port" as `contact_points` makes them.
  std::vector<std::string> contact_points;
  /// Every peer the cluster reports is reached through the one endpoint
  /// (a tunnel, or the single local contact point).
  bool translated = false;
};

/// Without a tunnel, the contact points of `host`; a single local one
/// ("localhost", 127.x, ::1) becomes its first resolved address when the
/// resolver answers before `deadline`. With a tunnel, only the tunnel.
/// "The statement was cancelled. …" and "… did not finish within {} s …".
core::Error statement_cancelled_error();
core::Error statement_abandoned_error(std::uint32_t secs);

/// Names starting with "system", and "audit".
bool is_system_keyspace(std::string_view name);

EndpointPlan plan_endpoints(std::string_view host, std::uint16_t port,
                            const std::optional<core::SocketAddress>& tunnel,
                            Clock::time_point deadline);

class CassandraSession final : public core::Session, public core::Monitor {
 public:
  /// Validates the profile, opens the client on the first contact point that
  /// answers, starts in the profile's keyspace and probes the version.
  static core::Result<std::shared_ptr<CassandraSession>> open(
      const core::ConnectionRequest& request);

  const core::ServerInfo& info() const override { return info_; }
  bool is_scylla() const { return is_scylla_; }
  /// The server's name in messages: the one that answered the handshake.
  std::string_view server_name() const { return is_scylla_ ? "ScyllaDB" : "Cassandra"; }
  StatementSettings settings() const;
  /// The keyspace statements use now (after USE), else the profile's.
  std::string current_keyspace() const;

  /// Rows of a system read, each value as text (none for NULL); unpaged,
  /// outside the statement settings, the open result and cancel.
  /// `values` are bound as they are, in wire form.
  core::Result<std::vector<std::vector<std::optional<std::string>>>> query_text_rows(
      std::string_view cql, const std::vector<std::string>& values = {},
      Consistency consistency = Consistency::local_quorum);

  // The tree lists keyspaces (system ones last), their tables, views, types
  // and functions; row counts are the server's partition estimates.
  // Definitions come from the server's DESCRIBE, else are built from
  // system_schema. Batches run conditional (one statement), logged (up to
  // twenty) or separately, sixteen at a time. cancel abandons the statement in
  // flight (CQL cannot stop it on the server); close cancels and always succeeds.
  ZV_SESSION_OVERRIDES;
  std::vector<core::SessionOption> session_options() const override;
  /// Partition columns, then clustering columns, in key order.
  core::Result<std::vector<core::KeyRole>> key_roles(const core::ObjectRef& object) override;
  /// Plain: prepared (so the server checks it) and described from its text
  /// and the table's key columns. Analysed: a reading statement runs once
  /// traced, and the trace's events are the plan.
  core::Result<core::QueryPlan> explain(std::string_view statement, const core::Params& params,
                                        bool analyze, std::uint32_t timeout_secs) override;

  // The monitor: cluster size from system.peers, the node's client
  // connections and settings from system_views (Cassandra) or system
  // (ScyllaDB), the largest tables by size estimate. It cannot end another
  // client's requests.
  core::Monitor* monitor() override { return this; }
  core::Result<core::MonitorSnapshot> snapshot(std::uint32_t long_running_secs) override;
  core::Result<std::vector<core::ServerSetting>> server_settings(std::string_view search) override;
  core::Result<std::vector<core::LargeTable>> largest_tables(std::string_view database,
                                                             std::uint32_t limit) override;

 protected:
  ZV_SESSION_PROTECTED_OVERRIDES;
  core::Status apply_session_option(std::string_view name, std::string_view value) override;
  core::Result<std::vector<std::uint64_t>> run_batch_source(std::string_view database,
                                                            core::BatchSource& source) override;
  bool valid_process_id(std::string_view) const override { return true; }
  core::Result<bool> kill_process(std::string_view process_id, bool terminate) override;

 private:
  CassandraSession() = default;

  /// A statement ready to run page by page.
  struct Built {
    std::string cql;
    std::optional<PreparedResult> prepared;
    QueryParams params;
    std::uint8_t flags = 0;
    /// Zero: `kDefaultRequestTimeout`.
    std::chrono::seconds request_timeout{0};
  };
  struct Page {
    std::vector<core::ColumnMeta> columns;
    std::vector<core::Row> rows;
    std::vector<std::string> warnings;
    std::optional<std::string> tracing_id;
    std::optional<std::string> tracing_bytes;  // the id as sent
    std::optional<std::string> paging_state;
  };
  struct OpenResult {
    Built statement;
    std::optional<std::string> paging_state;
    bool more = true;
    std::deque<core::Row> queue;
    core::PageTokenGuard tokens{"Cassandra"};
    // Without a PAGING size of the user's, each server page asks for what the
    // read still wants (the first page's rows, then each fetch_more's).
    bool sized_by_read = false;
    bool has_more() const { return more || !queue.empty(); }
  };

  core::Result<Built> build_statement(std::string_view cql, const core::Params& params,
                                      std::int32_t page_size, std::uint32_t timeout_secs,
                                      bool tracing);
  core::Result<PreparedResult> prepared_statement(std::string_view cql);
  core::Result<Page> run_page(const Built& statement, std::optional<std::string> paging_state,
                              std::size_t text_limit, std::size_t binary_head, CancelSignal* signal,
                              Clock::time_point deadline);
  core::Result<std::pair<std::vector<core::Row>, std::optional<Page>>> fill_page(
      OpenResult& open, std::uint32_t row_limit, CancelSignal* signal, Clock::time_point deadline);
  core::Result<std::uint64_t> collect_rows(std::string_view cql, const core::Params& params,
                                           core::RowSink& sink, std::size_t text_limit,
                                           std::size_t binary_head);
  std::optional<core::QueryResult> shell_command(const std::vector<std::string>& words,
                                                 core::Result<core::QueryResult>& failure,
                                                 Clock::time_point start);
  core::Result<core::QueryResult> use_keyspace(std::string_view prepared_text,
                                               Clock::time_point start);
  struct SizeEstimate {
    std::int64_t partitions = 0;
    std::int64_t bytes = 0;
  };
  /// Partitions and bytes per table of a keyspace, each sum saturating;
  /// empty when the server has no estimates.
  std::map<std::string, SizeEstimate> partition_estimates(const std::string& keyspace);
  core::Result<std::map<std::string, SizeEstimate>> read_estimates(const std::string& keyspace);
  /// One statement unpaged at the session's consistency, prepared when it
  /// has values, with the client's write timestamp when given.
  core::Result<Response> run_unpaged(std::string_view cql, const core::Params& params,
                                     std::optional<std::int64_t> timestamp);
  core::Result<std::vector<std::uint64_t>> run_single(core::BatchStatement statement);
  core::Result<std::vector<std::uint64_t>> send_logged_batch(
      const std::vector<core::BatchStatement>& statements);
  core::Result<std::vector<std::uint64_t>> run_logged_batch(
      std::vector<core::BatchStatement> statements);
  core::Result<std::vector<std::uint64_t>> run_separately(std::vector<core::BatchStatement> first,
                                                          core::BatchSource& rest);
  std::shared_ptr<CancelSignal> start_running();
  void stop_running();

  std::unique_ptr<Client> client_;
  core::ServerInfo info_;
  bool is_scylla_ = false;

  mutable std::mutex settings_mu_;
  StatementSettings settings_;  // guarded by settings_mu_

  std::mutex pending_mu_;              // held for the whole of execute and fetch_more
  std::optional<OpenResult> pending_;  // guarded by pending_mu_

  std::mutex running_mu_;                  // held for an instant
  std::shared_ptr<CancelSignal> running_;  // guarded by running_mu_

  std::mutex prepared_mu_;  // held across a preparation
  // Keyed by the keyspace current when prepared and the text: an unqualified
  // table name means another table after USE.
  std::map<std::pair<std::string, std::string>, PreparedResult> prepared_;  // guarded
};

}  // namespace zv::engines::cassandra
