#pragma once

// One row-level change found by a data compare, and the compare journal's
// line form: one compact JSON object and a line feed per change.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "core/cell.h"
#include "core/json/json.h"
#include "core/result.h"

namespace zv::core {

struct SyncChange {
  /// The whole row, one cell per compared column.
  struct Insert {
    std::vector<Cell> row;
    bool operator==(const Insert&) const = default;
  };
  /// Sets `values[i]` into compared column `columns[i]` of the row keyed by `key`.
  /// `read[i]`, when given, is the value the compare read there in the target:
  /// the statement changes the row only while it still holds it. The reader
  /// guarantees that `columns` and `values` have the same length, and `read`
  /// too unless it is empty.
  struct Update {
    std::vector<Cell> key;
    std::vector<std::uint32_t> columns;
    std::vector<Cell> values;
    std::vector<Cell> read = {};
    bool operator==(const Update&) const = default;
  };
  struct Delete {
    std::vector<Cell> key;
    bool operator==(const Delete&) const = default;
  };

  std::variant<Insert, Update, Delete> v;

  /// Reads one journal line (its line end already dropped). White space
  /// around the object is allowed; anything after it is refused.
  static json::Read<SyncChange> from_json(std::string_view line);

  bool operator==(const SyncChange&) const = default;
};

/// Reads a change from its object form, tagged by `op`.
json::Read<void> read_json(const json::Value& v, SyncChange& out);

/// Writes `key` and the array of cells as the next member of an object.
void write_cell_list_entry(json::Writer& w, std::string_view key, std::span<const Cell> cells);
/// Writes the change's object as the writer's next value.
void write_sync_change(json::Writer& w, const SyncChange& change);
/// Appends the change's compact object and one line feed to the journal buffer.
void write_journal_line(std::string& buffer, const SyncChange& change);

/// Reads one journal line; a final "\n" or "\r\n" is dropped first. A refused
/// line is an `internal` error "unreadable compare journal: {}" with the
/// reader's explanation and its line and column.
Result<SyncChange> read_compare_journal(std::string_view line);
/// The failure met reading a line becomes `file_error`.
Result<SyncChange> read_compare_journal(const std::error_code& read_failure);

/// Checks a change against the compare it belongs to before its positions are
/// used: an insert has one cell per column, keys one cell per key column, and
/// every update position names a column. An `internal` error otherwise.
Status check_sync_change(const SyncChange& change, std::size_t column_count,
                         std::size_t key_column_count);

}  // namespace zv::core
