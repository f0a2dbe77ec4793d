/*
 * Turns catalog records into JSON for comparison with golden files, reads those files and checks
 * index flags. The public writers each put one complete value into the caller's `Writer`, so they
 * can stand alone or after a key, while the small helpers write a key together with its value.
 * Keys come out in the order of the calls, so moving a call changes the text. Failures in reading
 * and checking are reported through GoogleTest.
 */
#include "testing/catalog_json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace zv::testing {
namespace {

// An absent value is written as null and its key is kept, so a record has the same keys whatever
// is known about it.
void write_opt(core::json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  v ? w.string(*v) : w.null();
}

void write_opt(core::json::Writer& w, std::string_view key, const std::optional<std::uint64_t>& v) {
  w.key(key);
  v ? w.uint64(*v) : w.null();
}

void write_names(core::json::Writer& w, std::string_view key,
                 const std::vector<std::string>& names) {
  w.key(key).begin_array();
  for (const auto& n : names) w.string(n);
  w.end_array();
}

// Used for both a single table's structure and the schema model, so a change here shows in the
// output of both.
void write_foreign_key(core::json::Writer& w, const core::ForeignKey& k) {
  w.begin_object().member("name", k.name).key("source");
  core::write_object_ref(w, k.source);
  write_names(w, "columns", k.columns);
  w.key("target");
  core::write_object_ref(w, k.target);
  write_names(w, "target_columns", k.target_columns);
  write_opt(w, "on_update", k.on_update);
  write_opt(w, "on_delete", k.on_delete);
  w.end_object();
}

}  // namespace

void write_structure(core::json::Writer& w, const core::TableStructure& s) {
  // Indexed by the numeric value of `kind`, so the order must follow that enum: value 2 writes
  // "unique". A kind added to the enum needs its name here, or the lookup runs past the end.
  static constexpr std::string_view kConstraintKinds[] = {"primary_key", "foreign_key", "unique",
                                                          "check", "exclusion"};
  w.begin_object().key("object");
  core::write_object_ref(w, s.object);
  w.key("columns").begin_array();
  for (const auto& c : s.columns) {
    w.begin_object()
        .member("name", c.name)
        .member("data_type", c.data_type)
        .member("nullable", c.nullable);
    // The chain of members breaks off here because `write_opt` takes the writer itself, and
    // `default` has to come before `primary_key`.
    write_opt(w, "default", c.default_value);
    w.member("primary_key", c.primary_key)
        .member("generated", c.generated)
        .member("identity", c.identity);
    w.member("editable", c.editable).member("numeric", c.numeric);
    write_opt(w, "comment", c.comment);
    w.end_object();
  }
  w.end_array().key("constraints").begin_array();
  for (const auto& c : s.constraints) {
    w.begin_object()
        .member("kind", kConstraintKinds[static_cast<int>(c.kind)])
        .member("name", c.name)
        .member("definition", c.definition)
        .end_object();
  }
  w.end_array().key("indexes").begin_array();
  // The `plain` flag is not written, so golden files cannot show a change in it;
  // `expect_plain_flags` covers it.
  for (const auto& i : s.indexes) {
    w.begin_object()
        .member("name", i.name)
        .member("definition", i.definition)
        .member("unique", i.unique);
    w.member("primary", i.primary);
    write_names(w, "columns", i.columns);
    write_opt(w, "size_bytes", i.size_bytes);
    w.end_object();
  }
  w.end_array();
  write_names(w, "row_identity", s.row_identity);
  write_names(w, "full_row_key", s.full_row_key);
  write_opt(w, "comment", s.comment);
  write_opt(w, "row_estimate", s.row_estimate);
  w.key("foreign_keys").begin_array();
  for (const auto& k : s.foreign_keys) write_foreign_key(w, k);
  w.end_array().key("size");
  // An unknown size is null as a whole, but a partly known one stays an object: with only a total
  // of 8192 it reads `{"total_bytes":8192,"table_bytes":null,"index_bytes":null}`.
  if (s.size) {
    w.begin_object();
    write_opt(w, "total_bytes", s.size->total_bytes);
    write_opt(w, "table_bytes", s.size->table_bytes);
    write_opt(w, "index_bytes", s.size->index_bytes);
    w.end_object();
  } else {
    w.null();
  }
  w.end_object();
}

void write_dependencies(core::json::Writer& w, const core::ObjectDependencies& d) {
  w.begin_object();
  // The pairs hold pointers, so neither list is copied. Both keys are written even when their
  // lists are empty.
  for (const auto& [key, list] : {std::pair{"uses", &d.uses}, std::pair{"used_by", &d.used_by}}) {
    w.key(key).begin_array();
    for (const auto& dep : *list) {
      w.begin_object().key("object");
      core::write_object_ref(w, dep.object);
      w.member("relation", dep.relation).end_object();
    }
    w.end_array();
  }
  w.end_object();
}

// Columns carry four members here, fewer than in `write_structure`, so the two column forms are
// not interchangeable.
void write_schema_model(core::json::Writer& w, const core::SchemaModel& m) {
  w.begin_object().key("tables").begin_array();
  for (const auto& t : m.tables) {
    w.begin_object().key("object");
    core::write_object_ref(w, t.object);
    w.key("columns").begin_array();
    for (const auto& c : t.columns) {
      w.begin_object()
          .member("name", c.name)
          .member("data_type", c.data_type)
          .member("nullable", c.nullable);
      w.member("primary_key", c.primary_key).end_object();
    }
    w.end_array().end_object();
  }
  w.end_array().key("foreign_keys").begin_array();
  for (const auto& k : m.foreign_keys) write_foreign_key(w, k);
  w.end_array().member("truncated", m.truncated).end_object();
}

void write_nodes(core::json::Writer& w, const std::vector<core::TreeNode>& nodes) {
  w.begin_array();
  for (const auto& n : nodes) core::write_tree_node(w, n);
  w.end_array();
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // Read as empty, a missing fixture makes a test pass or fail for the wrong reason.
  if (!in) {
    // A fatal assertion would not compile in a function that returns a value; this one records the
    // failure and lets the caller go on with an empty text.
    ADD_FAILURE() << "cannot read test file " << p;
    return {};
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void expect_plain_flags(const core::TableStructure& s, std::span<const IndexPlain> expected) {
  // Equal counts plus finding every expected name rule out extra indexes, as long as `expected`
  // names none twice. A failed assertion leaves this function only; the calling test runs on.
  ASSERT_EQ(s.indexes.size(), expected.size());
  for (const IndexPlain& c : expected) {
    SCOPED_TRACE(c.name);
    const auto ix = std::find_if(s.indexes.begin(), s.indexes.end(),
                                 [&](const core::IndexInfo& i) { return i.name == c.name; });
    ASSERT_NE(ix, s.indexes.end());
    EXPECT_EQ(ix->plain, c.plain);
  }
}

}  // namespace zv::testing
