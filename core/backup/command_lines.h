#pragma once

// The command lines of the engines' tools: what connects them (a libpq
// connection string, the password in the environment) and the options of a
// backup. Pure text work.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/backup/plan.h"
#include "core/profile/conn_config.h"

namespace zv::core::backup {

/// The system's CA bundle, named as the root certificate for tools before 16
/// (which have no "system" value) so that verify-ca and verify-full still check the chain.
inline constexpr std::string_view kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

/// "--dbname=host='..' port='..' ..." for a libpq tool of `tool_major`.
std::string libpq_conninfo_arg(const ConnConfig& config, std::uint32_t tool_major, std::string_view database);

/// A name pg_dump matches exactly: each part double-quoted, inner quotes
/// doubled; a table "schema.table" is split at its first dot.
std::string exact_pattern(std::string_view name, bool split_schema);

/// What a PostgreSQL backup asks of pg_dump (after the connection argument).
struct PgDumpOptions {
  Format format = Format::custom;
  Scope content = Scope::all;
  std::span<const std::string> schemas;
  std::span<const std::string> tables;
  bool no_owner = false;
  bool clean = false;
};
std::vector<std::string> pg_dump_args(const PgDumpOptions& options, const std::string& output_path);

}  // namespace zv::core::backup
