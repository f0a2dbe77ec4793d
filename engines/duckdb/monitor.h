#pragma once

// The pure parts of the DuckDB monitor (monitor.cpp), tested without a session.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/adapter.h"

namespace zv::engines::duckdb {

/// The one process a DuckDB session shows: its query connection.
inline constexpr std::int64_t kEmbeddedProcessId = 1;
/// A statement text longer than this many bytes is cut.
inline constexpr std::size_t kMaxShownStatementBytes = 4000;

struct ServerFacts {
  std::string version;
  std::string database;
};

/// The statement on the query connection when the snapshot looked.
struct StatementSeen {
  std::optional<std::string> statement;
  std::chrono::milliseconds running_for{0};
};

/// Whole up to 4000 bytes; else cut at the last character boundary at or
/// before byte 4000, with "…" appended.
std::string cut_statement_text(std::string_view text);
/// The snapshot of the one process; a statement counts as long-running once
/// its whole seconds reach `threshold_secs` (0 counts every one).
core::MonitorSnapshot embedded_snapshot(const ServerFacts& facts, const StatementSeen& seen,
                                        std::uint32_t threshold_secs);
/// By total bytes, largest first; equal sizes by rows, largest first, tables
/// without rows last; equal entries keep their order.
std::vector<core::LargeTable> order_largest(std::vector<core::LargeTable> tables);

}  // namespace zv::engines::duckdb
