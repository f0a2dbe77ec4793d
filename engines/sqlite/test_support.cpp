/*
 * Sets up databases for the tests, looks at them from outside the session under test, and turns
 * catalog answers into JSON text that can be compared whole. run_sql and scalar each open and
 * close a raw SQLite connection per call, so what they see or change does not pass through
 * SqliteSession. The thread count reads the proc file system and therefore needs Linux. The
 * to_json overloads share the small writers at the top and emit their keys in a fixed order, so a
 * changed order or a dropped key changes the text.
 */
#include "engines/sqlite/test_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "core/json/json.h"
#include "core/sql/analyze.h"

namespace zv::engines::sqlite::testing {
namespace {

using core::json::Writer;

void ref(Writer& w, const core::ObjectRef& r) { core::write_object_ref(w, r); }

void strings(Writer& w, const std::vector<std::string>& v) {
  w.begin_array();
  for (const auto& s : v) w.string(s);
  w.end_array();
}

// An absent value is written as null and its key is kept, so the set of keys does not depend on
// the data.
void opt(Writer& w, std::string_view key, const std::optional<std::string>& s) {
  w.key(key);
  if (s) w.string(*s); else w.null();
}

void foreign_key(Writer& w, const core::ForeignKey& k) {
  w.begin_object();
  w.member("name", k.name);
  w.key("source");
  ref(w, k.source);
  w.key("columns");
  strings(w, k.columns);
  w.key("target");
  ref(w, k.target);
  w.key("target_columns");
  strings(w, k.target_columns);
  opt(w, "on_update", k.on_update);
  opt(w, "on_delete", k.on_delete);
  w.end_object();
}

void foreign_keys(Writer& w, const std::vector<core::ForeignKey>& keys) {
  w.begin_array();
  for (const auto& k : keys) foreign_key(w, k);
  w.end_array();
}

}  // namespace

// mkdtemp replaces the X characters in place and creates the folder, so it needs the writable
// buffer of a named string.
TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zv-sqlite-XXXXXX").string();
  path_ = mkdtemp(tmpl.data());
}

// The error_code overload keeps a failed removal from throwing out of the destructor; the error is
// dropped.
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

core::ConnConfig profile(std::string database, bool read_only) {
  core::ConnConfig c;
  c.engine = core::EngineKind::sqlite;
  c.database = std::move(database);
  c.read_only = read_only;
  return c;
}

std::shared_ptr<SqliteSession> open_session(const std::string& database, bool read_only) {
  auto s = SqliteSession::open(profile(database, read_only));
  // ADD_FAILURE marks the test failed but lets it run on, so a caller has to expect a null session
  // before using it.
  if (!s) {
    ADD_FAILURE() << "open failed: " << s.error().message;
    return nullptr;
  }
  return *s;
}

void run_sql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  // ASSERT_EQ returns from this function alone, not from the calling test, and is allowed here
  // because the function returns void.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  // sqlite3_exec takes several statements in one string and stops at the first that fails; the
  // ones before it have already run. The message belongs to SQLite, so it is printed before
  // sqlite3_free releases it, and freeing null does nothing.
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

std::string scalar(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* st = nullptr;
  // The bracketed words tell the outcomes apart: "<error>" stays when the statement does not
  // compile, "<no row>" covers any step result other than a row, and "<null>" is a row whose first
  // column is NULL. Only the first statement of the string is run.
  std::string out = "<error>";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    if (sqlite3_step(st) == SQLITE_ROW) {
      const auto* t = sqlite3_column_text(st, 0);
      // The text pointer is valid only until the statement is finalized, so it is copied into the
      // string first.
      out = t ? reinterpret_cast<const char*>(t) : "<null>";
    } else {
      out = "<no row>";
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

namespace {
// True for a thread that has begun to exit: a joined thread can still be
// listed for a moment after its joiner wakes.
bool exiting(const std::filesystem::path& task) {
  // The kernel's PF_EXITING bit in the flags field.
  constexpr unsigned long kPfExiting = 0x4;
  std::ifstream stat(task / "stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The thread name stands in parentheses and may itself hold spaces or a closing parenthesis, so
  // the fields are counted from the last one in the text.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return true;  // gone while being read
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  for (int i = 0; i < 7; ++i) fields >> field;  // state, ppid, pgrp, session, tty, tpgid, flags
  if (field.empty()) return true;
  // The field is decimal: 4194308 is 0x400004 and has the bit set, 4194304 is 0x400000 and does
  // not.
  return (std::stoul(field) & kPfExiting) != 0;
}
}  // namespace

int threads_named(std::string_view name) {
  int n = 0;
  // Each thread of the process has a folder here, and its comm file holds the name with a line
  // break that getline drops. Linux keeps at most 15 bytes of a thread name, so a longer argument
  // matches nothing.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line == name && !exiting(e.path())) ++n;
  }
  return n;
}

std::string to_json(const std::vector<core::TreeNode>& nodes) {
  std::string out;
  Writer w(out, true);
  w.begin_array();
  for (const auto& n : nodes) core::write_tree_node(w, n);
  w.end_array();
  return out;
}

// The plain and whole_key flags of an index are not written, so a test that compares this text
// does not notice a change in them. Both size keys are written as null whatever the table holds.
std::string to_json(const core::TableStructure& t) {
  std::string out;
  Writer w(out, true);
  w.begin_object();
  w.key("object");
  ref(w, t.object);
  w.key("columns").begin_array();
  for (const auto& c : t.columns) {
    w.begin_object();
    w.member("name", c.name);
    w.member("data_type", c.data_type);
    w.member("nullable", c.nullable);
    opt(w, "default", c.default_value);
    w.member("primary_key", c.primary_key);
    w.member("generated", c.generated);
    w.member("identity", c.identity);
    w.member("editable", c.editable);
    w.member("numeric", c.numeric);
    opt(w, "comment", c.comment);
    w.end_object();
  }
  w.end_array();
  w.key("constraints").begin_array();
  for (const auto& c : t.constraints) {
    w.begin_object();
    // The enum value is used as the position in the name table, so the two must keep the same
    // order.
    w.member("kind", core::constraint_kind_names()[static_cast<std::size_t>(c.kind)]);
    w.member("name", c.name);
    w.member("definition", c.definition);
    w.end_object();
  }
  w.end_array();
  w.key("indexes").begin_array();
  for (const auto& i : t.indexes) {
    w.begin_object();
    w.member("name", i.name);
    w.member("definition", i.definition);
    w.member("unique", i.unique);
    w.member("primary", i.primary);
    w.key("columns");
    strings(w, i.columns);
    w.key("size_bytes").null();
    w.end_object();
  }
  w.end_array();
  w.key("row_identity");
  strings(w, t.row_identity);
  w.key("full_row_key");
  strings(w, t.full_row_key);
  opt(w, "comment", t.comment);
  w.key("row_estimate");
  if (t.row_estimate) w.uint64(*t.row_estimate); else w.null();
  w.key("foreign_keys");
  foreign_keys(w, t.foreign_keys);
  w.key("size").null();
  w.end_object();
  return out;
}

std::string to_json(const core::ObjectDependencies& d) {
  std::string out;
  Writer w(out, true);
  w.begin_object();
  // The pairs hold pointers, so neither list is copied, and one loop gives both directions the
  // same shape.
  for (auto [key, list] : {std::pair{"uses", &d.uses}, std::pair{"used_by", &d.used_by}}) {
    w.key(key).begin_array();
    for (const auto& dep : *list) {
      w.begin_object();
      w.key("object");
      ref(w, dep.object);
      w.member("relation", dep.relation);
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();
  return out;
}

// Columns carry only four keys here, fewer than in the form for a single table.
std::string to_json(const core::SchemaModel& m) {
  std::string out;
  Writer w(out, true);
  w.begin_object();
  w.key("tables").begin_array();
  for (const auto& t : m.tables) {
    w.begin_object();
    w.key("object");
    ref(w, t.object);
    w.key("columns").begin_array();
    for (const auto& c : t.columns) {
      w.begin_object();
      w.member("name", c.name);
      w.member("data_type", c.data_type);
      w.member("nullable", c.nullable);
      w.member("primary_key", c.primary_key);
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.key("foreign_keys");
  foreign_keys(w, m.foreign_keys);
  w.member("truncated", m.truncated);
  w.end_object();
  return out;
}

}  // namespace zv::engines::sqlite::testing
