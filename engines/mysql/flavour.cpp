/*
 * Builds the statements and decisions by which MySQL, MariaDB and SingleStore differ in limiting
 * how long a statement runs.
 */
#include "engines/mysql/flavour.h"

#include <fmt/format.h>

#include "core/sql/analyze.h"

namespace zv::engines::mysql {
namespace {
constexpr std::uint32_t kMetadataLimitSecs = 60;
}  // namespace

std::optional<std::string> time_limit_statement(Flavour f, std::uint32_t secs) {
  switch (f) {
    case Flavour::mysql:
      // MySQL counts this limit in milliseconds. The seconds are widened to 64 bits first, as
      // 4,294,968 s times 1000 would already overflow 32 bits.
      return fmt::format("SET SESSION max_execution_time = {}", std::uint64_t{secs} * 1000);
    case Flavour::mariadb:
      return fmt::format("SET SESSION max_statement_time = {}", secs);
    case Flavour::singlestore:
      break;
  }
  return std::nullopt;
}

bool needs_statement_timer(Flavour f, std::string_view sql, std::uint32_t secs) {
  if (secs == 0) return false;
  if (f == Flavour::singlestore) return true;
  // Only the first keyword counts, so a query that begins with WITH gets a timer as well.
  return f == Flavour::mysql && core::leading_keyword(sql, core::SqlFlavor::mysql) != "SELECT";
}

std::vector<std::string> metadata_init(Flavour f) {
  std::vector<std::string> init{"SET SESSION TRANSACTION READ ONLY"};
  // The dereference relies on time_limit_statement returning nullopt for SingleStore alone.
  if (f != Flavour::singlestore) init.push_back(*time_limit_statement(f, kMetadataLimitSecs));
  return init;
}

std::string unlimited_statement(Flavour f, std::string_view sql) {
  // SET STATEMENT limits the change to this one statement, so the session's own limit stays in
  // force afterwards.
  if (f == Flavour::mariadb) return fmt::format("SET STATEMENT max_statement_time=0 FOR {}", sql);
  return std::string(sql);
}

bool lift_limit_on_connection(Flavour f) { return f == Flavour::mysql; }

}  // namespace zv::engines::mysql
