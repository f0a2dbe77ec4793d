#pragma once

// JSON of the catalog records that core has no writer for, in the key order
// the commands use, so that engines' peer tests compare answers with golden
// files; and the reading of those files.

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/adapter.h"
#include "core/json/json.h"

namespace zv::testing {

void write_structure(core::json::Writer& w, const core::TableStructure& s);
void write_dependencies(core::json::Writer& w, const core::ObjectDependencies& d);
void write_schema_model(core::json::Writer& w, const core::SchemaModel& m);
void write_nodes(core::json::Writer& w, const std::vector<core::TreeNode>& nodes);

/// One index a structure must have, and whether it must be plain.
struct IndexPlain {
  std::string_view name;
  bool plain;
};

/// Expects the structure's indexes to be exactly `expected` (any order), each
/// with its `plain` flag.
void expect_plain_flags(const core::TableStructure& s, std::span<const IndexPlain> expected);

/// The file's text; a file that cannot be read fails the running test and
/// reads as empty.
std::string read_file(const std::filesystem::path& p);

}  // namespace zv::testing
