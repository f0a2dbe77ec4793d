#pragma once

// The records a compare shares with its callers: the column plan and the kinds
// of change to synchronise. Light on purpose: the command records include it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"

namespace zv::core::data_compare {

enum class KeySource : std::uint8_t { primary, unique, chosen };
/// "primary", "unique", "chosen".
std::string_view key_source_name(KeySource k);

struct ComparePlanColumn {
  /// The source column's name.
  std::string name;
  /// The paired target column's name (it may differ in letter case).
  std::string target_name;
  std::string source_type;
  std::string target_type;
  bool key = false;
  bool compared = false;
  bool type_mismatch = false;
  bool synced = false;
  bool operator==(const ComparePlanColumn&) const = default;
};

/// Key columns first in key order, then the other paired columns in source
/// order. Every key column is compared.
struct ComparePlan {
  std::vector<ComparePlanColumn> columns;
  KeySource key_source = KeySource::primary;
  /// Source columns with no target column, in source order.
  std::vector<std::string> only_in_source;
  /// Target columns no source column pairs with, in target order.
  std::vector<std::string> only_in_target;
  bool operator==(const ComparePlan&) const = default;
};

/// {columns: [{name, target_name, source_type, target_type, key, compared,
/// type_mismatch, synced}], key_source, only_in_source, only_in_target}.
void write_json(json::Writer& w, const ComparePlan& plan);
std::string to_json(const ComparePlan& plan);

/// The kinds of change the statements carry out.
struct SyncKinds {
  bool insert = false;
  bool update = false;
  bool del = false;
  bool operator==(const SyncKinds&) const = default;
};

}  // namespace zv::core::data_compare
