#pragma once

// What differs between MySQL, MariaDB and SingleStore in running statements:
// the statement time limit, the metadata pool's start, an unlimited stream.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::engines::mysql {

enum class Flavour : std::uint8_t { mysql, mariadb, singlestore };

/// "MySQL", "MariaDB" or "SingleStore".
std::string_view flavour_name(Flavour f);

/// SingleStore when the version comment names it (or memsql), MariaDB when the
/// version text does, else MySQL. ASCII case is ignored.
Flavour detect_server_flavour(std::string_view version, std::optional<std::string_view> comment);

/// "MariaDB 10.11.6" from the flavour and VERSION() ("10.11.6-MariaDB-log"):
/// the text up to its first "-".
std::string server_version(Flavour f, std::string_view version);

/// The SET that gives the query connection a limit of `secs` (0: none);
/// nullopt on SingleStore, which has no such setting.
std::optional<std::string> time_limit_statement(Flavour f, std::uint32_t secs);

/// Whether a timer must stop the statement: SingleStore always, MySQL for
/// all but SELECT (its max_execution_time limits SELECT only). Never for 0 s.
bool needs_statement_timer(Flavour f, std::string_view sql, std::uint32_t secs);

/// The metadata pool's start: read-only, then a 60 s statement limit.
std::vector<std::string> metadata_init(Flavour f);

/// A stream's text without the metadata pool's limit: MariaDB lifts it for
/// the one statement; elsewhere the text is unchanged.
std::string unlimited_statement(Flavour f, std::string_view sql);

/// MySQL lifts the limit for the whole connection, which is then closed.
bool lift_limit_on_connection(Flavour f);

}  // namespace zv::engines::mysql
