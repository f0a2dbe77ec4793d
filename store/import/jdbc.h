#pragma once

// JDBC URLs (and MongoDB connection strings) as DBeaver and the JetBrains
// IDEs keep them beside their own fields: read forgivingly into a target
// that fills in what the imported connection does not already say.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/ssl_mode.h"
#include "store/import/imported.h"

namespace zv::store::import {

/// What one URL says. A password in it is never taken.
struct JdbcTarget {
  /// The subprotocol, lower-cased ("ch" is "clickhouse", "es" is
  /// "elasticsearch"), or "mongodb".
  std::string engine_name;
  std::string host;
  std::string database;
  std::string username;
  /// Snowflake's role, schema and warehouse; a MongoDB string's options.
  std::map<std::string, std::string> properties;
  std::optional<std::uint16_t> port;
  std::optional<core::SslMode> ssl_mode;

  bool operator==(const JdbcTarget&) const = default;
};

/// Nullopt when the text cannot be read; never an error.
std::optional<JdbcTarget> parse_jdbc_url(std::string_view text);

/// Fills what `connection` leaves empty: the engine when none, host,
/// database and user when blank, port and TLS mode when none, properties
/// whose keys it lacks.
void apply_jdbc_target(JdbcTarget target, ImportedConnection& connection);

/// One key=value property of a URL or a driver's settings: the key trimmed
/// and lower-cased, the value trimmed and decoded; only the database, user,
/// TLS and Snowflake keys act.
void apply_url_property(std::string_view key, std::string_view value, JdbcTarget& target);

/// Percent-decoding; '+' stays, a bad escape stays, invalid UTF-8 is U+FFFD.
std::string decode_url_part(std::string_view text);

}  // namespace zv::store::import
