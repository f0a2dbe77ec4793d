#pragma once

// A scripted MySQL-family server behind the MySQL engine's connection seam,
// for the servers that do not run here (MySQL 8, SingleStore): statement text
// in; columns, rows, counts and server errors out. It records every statement
// each connection received, init statements included, and models the few
// server behaviours the session relies on: KILL QUERY of another connection,
// and MySQL's max_execution_time, which stops a long SELECT (and nothing else).

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engines/mysql/conn.h"

namespace zv::testing {

/// What the server answers to one statement.
struct ScriptedAnswer {
  struct ServerError {
    std::uint16_t code = 0;
    std::string sqlstate;
    std::string message;
  };
  std::vector<engines::mysql::ColumnDef> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
  std::uint64_t affected = 0;
  unsigned warnings = 0;
  std::optional<ServerError> error;
  /// The statement runs until it is stopped: by a KILL QUERY naming its
  /// connection (error 1317), or, for a SELECT, by the connection's
  /// max_execution_time (error 3024).
  bool until_stopped = false;

  /// A result set of text columns.
  static ScriptedAnswer rows_of(std::vector<std::string> names,
                                std::vector<std::vector<std::optional<std::string>>> rows);
  static ScriptedAnswer ok(std::uint64_t affected = 0);
  static ScriptedAnswer fails(std::uint16_t code, std::string sqlstate, std::string message);
  static ScriptedAnswer long_running();
};

class ScriptedMysql final : public engines::mysql::Connector {
 public:
  /// Probe answers of a MySQL 8.0.36 server (user app@%, database shop).
  static std::shared_ptr<ScriptedMysql> mysql8();
  /// Probe answers of a SingleStore server: VERSION() 5.7.32, the version
  /// comment naming SingleStore and @@memsql_version `memsql_version`.
  static std::shared_ptr<ScriptedMysql> singlestore(
      std::optional<std::string> memsql_version = "8.5.7");

  /// Statements containing `contains` get `answer`; the latest rule that
  /// matches wins. Unmatched statements succeed without a result set.
  void on(std::string contains, ScriptedAnswer answer);

  /// One opened connection as the server saw it.
  struct Connection {
    std::uint32_t id = 0;
    engines::mysql::ClientOptions options;
    /// Init statements first, in order, then every statement received.
    std::vector<std::string> received;
    std::vector<core::Params> values;
    bool closed = false;
  };
  /// Every connection opened so far, in order (the query connection first).
  std::vector<Connection> connections() const;
  /// The statements every connection received that contain `part`.
  std::vector<std::string> received_containing(std::string_view part) const;
  /// Blocks until a statement containing `part` is running (or 5 s pass).
  bool wait_running(std::string_view part);

  core::Result<std::unique_ptr<engines::mysql::Conn>> open(
      const engines::mysql::ClientOptions& options,
      std::optional<std::string_view> secret) override;

  struct State;

 private:
  explicit ScriptedMysql(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace zv::testing
