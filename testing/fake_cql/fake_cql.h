#pragma once

// A CQL server on loopback speaking native protocol v4, written from the
// protocol document with its own frame codec and its own CQL parser (none of
// the client's code), so that one misunderstanding cannot hide on both
// sides. It holds data: keyspaces, tables with partition, clustering and
// static columns, rows whose cells carry write timestamps (last write wins),
// and answers the statements it understands from that data. Anything else
// gets the server's own error, never a silent success.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zv::testing {

struct FakeCqlConfig {
  std::string user = "cassandra";
  std::string password;
  /// Both set: TLS with this certificate chain and key.
  std::string tls_cert;
  std::string tls_key;
  /// Set: the handshake requires a client certificate issued by this CA.
  std::string client_ca{};
  /// 0: a port of the system's choice.
  std::uint16_t port = 0;
  /// "cassandra" (4.1.3) or "scylla" (system.versions 6.2.0-rc1).
  std::string flavour = "cassandra";
  /// Set: every token range of every table reports this many partitions in
  /// system.size_estimates, in place of the stored ones.
  std::optional<std::int64_t> range_partitions;
  /// A traced statement's session row reads without its duration this many
  /// times before the duration appears; -1: never.
  int trace_reads_before_duration = 0;
  /// False: the Cassandra flavour has no system_views.clients table.
  bool client_views = true;
  /// Each reply of a plain (not TLS) connection is sent this long after its
  /// request, without holding up the requests behind it.
  std::chrono::milliseconds latency{0};
  /// Hostile: a paged read of a table outside the system keyspaces always
  /// answers the first page with the same paging state, whatever paging
  /// state it was sent, so the read never ends.
  bool repeat_paging_state = false;
};

/// A fault for requests whose statement text contains `match` (empty: any
/// QUERY, PREPARE, EXECUTE or BATCH).
struct FakeCqlFault {
  enum class Kind : std::uint8_t { delay, no_reply, cut, error, unprepared_once, warning };
  Kind kind = Kind::delay;
  std::string match;
  std::chrono::milliseconds delay{0};
  std::int32_t code = 0;
  std::string message;
  /// Only the first matching request (the others run normally).
  bool once = false;
  /// A delay that holds every matching request until this many are out at
  /// once (then the fault is gone), or for `delay` each.
  int until = 0;
};

/// One received frame.
struct FakeCqlFrame {
  std::uint8_t version = 0;
  std::int16_t stream = 0;
  std::uint8_t opcode = 0;
  /// The statement text for QUERY, PREPARE and EXECUTE (of its prepared id).
  std::string statement;
  /// QUERY and EXECUTE: the consistency code and the page size asked (-1: none).
  std::uint16_t consistency = 0;
  std::int32_t page_size = -1;
  /// BATCH: its statements' texts, in order; the type (0 logged).
  std::vector<std::string> batch;
  int batch_type = -1;
  /// The client's write timestamp, when the frame carried one.
  std::optional<std::int64_t> timestamp;
};

class FakeCql {
 public:
  /// Listens on 127.0.0.1 (the config's port); `port()` is 0 when that failed.
  explicit FakeCql(FakeCqlConfig config);
  ~FakeCql();
  FakeCql(const FakeCql&) = delete;
  FakeCql& operator=(const FakeCql&) = delete;

  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  /// The most requests seen out at once while held by a delay with `until`:
  /// requests sent together show here.
  int most_waiting() const { return most_waiting_.load(); }

  void add_fault(FakeCqlFault f);
  /// Faults from a fixture text, one a line (blank lines and # comments
  /// skipped), the statement text to match last:
  ///   delay MS MATCH | no_reply MATCH | cut MATCH | unprepared_once MATCH
  ///   error CODE MATCH | MESSAGE      (CODE in hex, 0x2200)
  ///   warning MATCH | MESSAGE
  /// A leading "once" makes the fault apply to the first match only.
  /// Returns the first bad line's description; empty when all were read.
  static std::string parse_faults(std::string_view text, std::vector<FakeCqlFault>& out);
  void clear_faults();
  /// Runs CQL statements against the model directly (fixtures).
  /// Returns the error message of the first that fails; empty on success.
  std::string run_script(const std::string& cql);
  /// An index row CQL cannot make: `target` stored as given (quotes and
  /// all), or with no "target" option at all when empty.
  void add_index_row(const std::string& keyspace, const std::string& table, const std::string& name,
                     const std::string& target);
  /// A type row whose field lists need not match in length.
  void add_type_row(const std::string& keyspace, const std::string& name,
                    std::vector<std::string> field_names, std::vector<std::string> field_types);
  /// Every frame received, in order.
  std::vector<FakeCqlFrame> transcript() const;
  /// The server clock in microseconds since the epoch (write timestamps).
  void set_clock(std::function<std::int64_t()> micros);

  struct Model;

 private:
  void accept_loop();
  void serve(int fd);

  FakeCqlConfig config_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<int> most_waiting_{0};
  std::atomic<int> held_{0};
  std::atomic<bool> released_{false};
  std::thread acceptor_;
  void* ssl_ctx_ = nullptr;
  std::unique_ptr<Model> model_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;      // guarded by mu_
  std::vector<int> client_fds_;           // guarded by mu_
  std::vector<FakeCqlFault> faults_;      // guarded by mu_
  std::vector<FakeCqlFrame> transcript_;  // guarded by mu_
};

}  // namespace zv::testing
