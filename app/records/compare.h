#pragma once

// The records of data compares and schema diffs: the two sides, the compare
// options, the kinds of change to synchronise, and the column plan.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/data_compare/records.h"
#include "core/json/json.h"
#include "core/json/read.h"
#include "core/requests.h"

namespace zv::app {

/// One side of a data compare.
struct CompareTable {
  std::string connection_id;
  std::string database;
  std::optional<std::string> schema;
  std::string table;
  bool operator==(const CompareTable&) const = default;
};

/// One side of a schema diff.
struct DiffSide {
  std::string connection_id;
  std::string database;
  std::optional<std::string> schema;
  bool operator==(const DiffSide&) const = default;
};

/// Bounds on `max_examples` and `float_tolerance` are checked by the compare,
/// not while reading.
struct DataCompareOptions {
  /// Empty: the tables' own keys.
  std::vector<std::string> key_columns;
  /// Empty: every paired column.
  std::vector<std::string> columns;
  core::RowFilter rows;
  bool ignore_whitespace = false;
  bool ignore_case = false;
  std::uint32_t max_examples = 1000;
  double float_tolerance = 0;
  bool operator==(const DataCompareOptions&) const = default;
};

/// The kinds of difference the synchronising statements include.
struct SyncKinds {
  bool insert = false;
  bool update = false;
  bool del = false;  // JSON key `delete`
  bool operator==(const SyncKinds&) const = default;
};

core::json::Read<void> read_json(const core::json::Value& v, CompareTable& out);
core::json::Read<void> read_json(const core::json::Value& v, DiffSide& out);
/// Every key optional; `rows` is read as a row filter.
core::json::Read<void> read_json(const core::json::Value& v, DataCompareOptions& out);
/// All three flags required.
core::json::Read<void> read_json(const core::json::Value& v, SyncKinds& out);

/// The column plan is the compare's own record (its JSON writer with it).
using core::data_compare::ComparePlan;
using core::data_compare::ComparePlanColumn;
using core::data_compare::key_source_name;
using core::data_compare::KeySource;
using core::data_compare::to_json;
using core::data_compare::write_json;

}  // namespace zv::app
