#pragma once

// The Redis session: the editor connection the user's commands run on, one
// pooled main connection per database for everything else, and a spare
// connection kept for writes. Opened fully probed, or not at all.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/adapter.h"
#include "core/key_store.h"
#include "core/session_overrides.h"
#include "engines/redis/client.h"

namespace zv::engines::redis {

/// The client names the server shows for our connections.
inline constexpr std::string_view kEditorClientName = "Zorvantis-editor";
inline constexpr std::string_view kMainClientName = "Zorvantis";
/// How long a main or spare connection waits for a reply.
inline constexpr std::chrono::milliseconds kMainResponseTimeout{30'000};
/// A key browser page read ahead is answered only this soon after it was
/// read; later it is read again.
inline constexpr std::chrono::milliseconds kScanAheadFresh{1'000};
/// A spare put back longer ago than this is not reused.
inline constexpr std::chrono::seconds kSpareReuseWindow{60};

/// What tests may change about a session; the defaults are the product's.
struct SessionTuning {
  std::chrono::milliseconds main_response_timeout = kMainResponseTimeout;
  /// The monotonic clock of the spare's age.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

/// The settings every connection of a session is opened from: the dial
/// address (the tunnel's listener when there is one), TLS checked against
/// the profile's host, the credentials and the connect time-out. TLS files
/// are read here: a CA, certificate or key over 4 MiB is refused.
core::Result<ClientSettings> build_client_settings(const core::ConnectionRequest& request);

/// Opens a connection and, for a database other than 0, selects it. With
/// `response_timeout` every later command waits at most that long.
core::Result<std::shared_ptr<Connection>> open_connection(
    const ClientSettings& settings, std::uint32_t database,
    std::optional<std::chrono::milliseconds> response_timeout);

/// What one editor or console command answered: its reply (an error reply
/// included: the caller decides what it means) and the database the editor
/// connection is on afterwards.
struct EditorReply {
  Reply reply;
  std::uint32_t database = 0;
};

/// Rows of an editor result kept for `fetch_more`, at most this many.
inline constexpr std::size_t kMaxPendingRows = 100'000;
/// Rows per batch handed to a stream's sink.
inline constexpr std::size_t kSinkBatchRows = 1000;

class RedisSession final : public core::Session, public core::KeyStore, public core::Monitor {
 public:
  /// Validates nothing (the adapter did), opens the editor connection on the
  /// profile's database and probes the server. Fails with what the
  /// connection, the SELECT or INFO server answered; leaves nothing open.
  static core::Result<std::shared_ptr<RedisSession>> open(const core::ConnectionRequest& request,
                                                          SessionTuning tuning = {});
  ~RedisSession() override;

  const core::ServerInfo& info() const override { return server_; }
  ZV_SESSION_OVERRIDES;
  /// Redis has no query plans: always unsupported.
  core::Result<core::QueryPlan> explain(std::string_view statement, const core::Params& params,
                                        bool analyze, std::uint32_t timeout_secs) override;

  /// Runs one command on the editor connection, one at a time, under cancel
  /// and the time-out (0: none). A cancelled or timed-out command kills the
  /// editor connection on the server and opens a new one on the same
  /// database; so does a failure without a server code. Commands that would
  /// leave the connection answering out of turn (MONITOR, SUBSCRIBE, CLIENT
  /// REPLY OFF) are refused before anything is sent.
  core::Result<EditorReply> run_editor_command(const std::vector<std::string>& args,
                                               std::uint32_t timeout_secs);

  core::KeyStore* keys() override { return this; }
  // Open from an accepted MULTI to its EXEC, DISCARD or an aborted EXEC.
  std::optional<bool> transaction_open() const override;
  core::Monitor* monitor() override { return this; }

  // The key browser (keys.cpp, key_edit.cpp). Every read runs on the main
  // connection of the request's database; the console on the editor's.
  core::KeyspaceInfo profile() const override { return {databases_, memory_usage_}; }
  core::Result<core::KeyScanPage> scan(const core::ScanRequest& request) override;
  core::Result<std::uint64_t> count(std::uint32_t database) override;
  core::Result<core::KeyValuePage> value(const core::ValueRequest& request) override;
  core::Status write(const core::KeyWrite& write) override;
  core::Result<core::ConsoleReply> console(std::string_view command,
                                           std::uint32_t timeout_secs) override;
  core::Status export_keys(const core::ScanRequest& request, core::RowSink& sink) override;

  // The server monitor (monitor.cpp).
  core::Result<core::MonitorSnapshot> snapshot(std::uint32_t long_running_secs) override;
  core::Result<std::vector<core::ServerSetting>> server_settings(std::string_view search) override;
  core::Result<std::vector<core::LargeTable>> largest_tables(std::string_view database,
                                                             std::uint32_t limit) override;

  /// Wakes the editor command waiting for its reply; false when none is
  /// waiting (a cancel then changes nothing). Safe from any thread.
  bool cancel_running();

  std::uint32_t databases() const { return databases_; }
  bool memory_usage() const { return memory_usage_; }
  std::int64_t editor_client_id() const { return editor_client_id_.load(); }

  /// The pooled connection of `database`, opened (and named "Zorvantis") on
  /// first use. Refuses an index the server does not have with "This server
  /// has databases 0–{}.". Safe from any thread; the pool lock is never held
  /// across the network.
  core::Result<std::shared_ptr<Connection>> main_connection(std::uint32_t database);
  /// Runs one command on the main connection of `database`. An error reply
  /// is a failure; a connection failure drops the pool entry so that the
  /// next use opens a new one.
  core::Result<Reply> run_on_database(std::uint32_t database, const Command& command);
  core::Result<std::vector<Reply>> run_pipeline_on_database(std::uint32_t database,
                                                            const std::vector<Command>& commands);
  core::Result<std::string> run_text(std::uint32_t database, const Command& command);
  core::Result<std::optional<std::string>> run_opt_text(std::uint32_t database,
                                                        const Command& command);
  core::Result<std::vector<std::string>> run_texts(std::uint32_t database, const Command& command);
  core::Result<std::int64_t> run_integer(std::uint32_t database, const Command& command);
  core::Result<CursorPage> run_cursor_page(std::uint32_t database, const Command& command);

  /// The spare connection for `database`: the one put back less than 60 s
  /// ago on the same database, else a new one (unnamed, 30 s time-out).
  core::Result<std::shared_ptr<Connection>> spare_connection(std::uint32_t database);
  /// Keeps `connection` as the spare, dropping the one held before.
  void return_spare_connection(std::uint32_t database, std::shared_ptr<Connection> connection);

  /// The database a request names: the text as an index, else the session's
  /// database, else 0.
  std::uint32_t request_database(std::string_view text) const;
  /// Refuses a writing command line on a read-only session.
  core::Status read_only_guard(std::string_view line) const;

  /// Whether the pool holds a connection for `database` (for tests).
  bool pooled(std::uint32_t database) const;

 protected:
  ZV_SESSION_PROTECTED_OVERRIDES;
  /// Client ids are signed decimal numbers.
  bool valid_process_id(std::string_view process_id) const override;
  core::Result<bool> kill_process(std::string_view process_id, bool terminate) override;

 private:
  struct EditorConnection {
    std::shared_ptr<Connection> connection;
    std::uint32_t database = 0;
    /// Inside MULTI: the commands the server answered QUEUED, in order, so
    /// that EXEC's replies tell where the connection ends up.
    std::optional<std::vector<std::vector<std::string>>> queued = std::nullopt;
  };
  /// Follows a command's reply on the editor connection: the database a
  /// SELECT (also one queued and run by EXEC) moved it to, the MULTI block,
  /// and whether the connection must be opened afresh.
  core::Status follow_editor_reply(const std::vector<std::string>& args, const Reply& reply);
  struct SpareConnection {
    std::string database;
    std::chrono::steady_clock::time_point returned_at;
    std::shared_ptr<Connection> connection;
  };

  RedisSession() = default;
  std::chrono::steady_clock::time_point now() const;
  void forget_broken_connection(std::uint32_t database, const Failure* failure);
  template <class T, class F>
  core::Result<T> on_database(std::uint32_t database, const Command& command, F convert);
  /// Replaces the held editor connection by a new one on its database, named
  /// and with its CLIENT ID recorded; on failure the old one stays.
  core::Status reopen_editor_connection(EditorConnection& held);

  // The SCAN command of one page from `cursor`.
  static Command scan_command(const core::ScanRequest& request, const std::string& cursor);
  // A page's keys with their types and time to live, and the next SCAN page
  // when its SCAN went in the same pipeline and was answered.
  struct DescribedKeys {
    std::vector<core::KeyEntry> keys;
    std::optional<CursorPage> next;
  };
  // TYPE and PTTL of each key, then `next_scan` when given, so that the next
  // page's SCAN costs no round trip of its own.
  static std::vector<Command> describe_pipeline(const std::vector<std::string>& keys,
                                                const std::optional<Command>& next_scan);
  // The replies of `describe_pipeline`, `age` after they were asked for: keys
  // gone meanwhile are left out and each time to live counts down by `age`.
  // A failed next SCAN only leaves `next` empty: that page runs it again and
  // answers for itself.
  static core::Result<DescribedKeys> read_described(const std::vector<Reply>& replies,
                                                    const std::vector<std::string>& keys,
                                                    bool next_scan, std::chrono::milliseconds age);
  // Sends the TYPE and PTTL of `next`, the page SCAN answered from `cursor`,
  // with the SCAN after it, and keeps them for the call that continues from
  // `cursor`.
  void scan_ahead(const core::ScanRequest& request, std::uint64_t generation,
                  const std::string& cursor, CursorPage next);
  // Held across every command of this session that may change keys, and
  // counted as it starts and as it ends: a page read ahead before the end of
  // one is described again.
  struct ChangeNote {
    explicit ChangeNote(RedisSession& s) : session(s) { session.changes_.fetch_add(1); }
    ~ChangeNote() { session.changes_.fetch_add(1); }
    ChangeNote(const ChangeNote&) = delete;
    ChangeNote& operator=(const ChangeNote&) = delete;
    RedisSession& session;
  };
  // Drops the pool entry of `database` when it is `connection` and broken.
  void forget_if_broken(std::uint32_t database, const std::shared_ptr<Connection>& connection);
  // Runs `commands` in one pipeline on the main connection of `database`;
  // error replies are left to the caller.
  core::Result<std::vector<Reply>> run_raw_pipeline_on_database(
      std::uint32_t database, const std::vector<Command>& commands);
  // The edit of `write` once the guards passed; key_edit.cpp.
  core::Status apply_edit(const core::KeyWrite& write, const std::string& key);
  core::Status guarded_list_edit(std::uint32_t database, const std::string& key, std::int64_t index,
                                 const std::string& expected, std::vector<Command> transaction);
  std::uint32_t monitor_database() const;

  // Shared by query and stream: one command on a main connection, its grid
  // handed to `sink` in batches.
  core::Result<std::uint64_t> run_to_sink(std::string_view database, std::string_view line,
                                          core::RowSink& sink,
                                          std::optional<std::size_t> text_limit,
                                          std::optional<std::size_t> binary_head);

  ClientSettings client_settings_;
  core::ServerInfo server_;
  SessionTuning tuning_;
  std::uint32_t databases_ = 16;
  bool read_only_ = false;
  bool memory_usage_ = false;

  // Held for the whole of one editor or console command, network wait
  // included. The short locks below may be taken inside it, never around it.
  mutable std::mutex editor_mu_;
  EditorConnection editor_;  // guarded by editor_mu_
  std::atomic<std::int64_t> editor_client_id_{-1};
  /// Readable while a cancel is signalled; every waiter of the editor polls it.
  int cancel_fd_ = -1;
  std::atomic<bool> running_{false};
  /// Set by close: a cancelled editor command does not open its connection again.
  std::atomic<bool> closing_{false};
  /// When the close must have ended (steady clock, ns since its epoch): the
  /// editor command's CLIENT KILL ends before it.
  std::atomic<std::int64_t> close_by_{0};

  // Every connection the session opened, so that a close past its deadline
  // can shut their sockets down.
  void keep_cut(const std::shared_ptr<core::SocketCut>& cut);
  void cut_all();
  // The editor's client killed on the server during a close, sent once on
  // the pooled connection (or one opened for it), connect and answer ended
  // a little before `close_by`, so that the command unwinds within it.
  void kill_editor_client_by(std::int64_t id, std::chrono::steady_clock::time_point close_by);
  std::mutex cuts_mu_;
  std::vector<std::weak_ptr<core::SocketCut>> cuts_;  // guarded by cuts_mu_
  bool all_cut_ = false;                              // guarded by cuts_mu_

  std::mutex pending_mu_;
  std::deque<core::Row> pending_rows_;  // guarded by pending_mu_

  // The key browser's next page, read ahead: its SCAN answered in the last
  // page's pipeline, and its keys' TYPE and PTTL (with the SCAN after it)
  // sent as that page was answered, their replies left on the connection.
  // Kept for the call that continues from its cursor within
  // `kScanAheadFresh` and before any change made through this session. Any
  // scan call takes or drops it, so it is used at most once; a scan from the
  // start bumps the generation, so that a page read ahead before another walk
  // began is never kept for that walk.
  struct ScanAhead {
    std::uint32_t database = 0;
    Command scan;
    CursorPage page;
    std::shared_ptr<Connection> connection;
    std::uint64_t ticket = 0;
    bool next_scan = false;
    std::chrono::steady_clock::time_point sent_at;
    std::uint64_t changes = 0;
  };
  std::mutex scan_ahead_mu_;
  std::optional<ScanAhead> scan_ahead_;  // guarded by scan_ahead_mu_
  std::uint64_t scan_generation_ = 0;    // guarded by scan_ahead_mu_
  std::atomic<std::uint64_t> changes_{0};

  mutable std::mutex pool_mu_;
  std::map<std::uint32_t, std::shared_ptr<Connection>> pool_;  // guarded by pool_mu_

  std::mutex spare_mu_;
  std::optional<SpareConnection> spare_;  // guarded by spare_mu_
};

}  // namespace zv::engines::redis
