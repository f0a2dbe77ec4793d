/*
 * Turns command results into JSON text and reads grid cells back from JSON. Functions that return
 * a string make their own buffer and a Writer over it; those that take a Writer add to a document
 * the caller has open. The `_entry` writers and serialize_props start with a key, so the caller
 * must be inside an object and must close it afterwards. The tree listing builds its text by hand
 * instead, and has to stay equal to what core::write_tree_node gives.
 */
#include "app/records/answers.h"

#include <charconv>
#include <cmath>

#include "app/records/text.h"
#include "core/cell.h"
#include "core/json/members.h"

namespace zv::app {
namespace json = core::json;

namespace {
// The string has length zero and only its capacity is raised, so a Writer starts at the front and
// a short answer needs no regrowth.
std::string buffer() {
  std::string s;
  s.reserve(128);
  return s;
}

}  // namespace

// Mixes two kinds of member: values escaped by the Writer, and finished JSON spliced in unchanged.
std::string SessionOpened::to_json() const {
  std::string out = buffer();
  json::Writer w(out);
  w.begin_object().member("session_id", std::string_view(session_id));
  w.key("connection");
  write_json(w, connection);
  w.key("server");
  core::write_server_info(w, server);
  // write_features_json fills a string, not a Writer, so the object is built on the side and then
  // spliced in as raw text.
  std::string features;
  core::write_features_json(features, capabilities);
  w.key("capabilities").raw(features);
  w.member("flavor", core::sql_flavor_name(flavor));
  // These three are copied as JSON, not quoted as strings, so each must already be one complete
  // value. `insecure` below is plain text and goes through the string writer.
  json::write_optional_raw(w, "documents", documents_json);
  json::write_optional_raw(w, "keys", keys_json);
  json::write_optional_raw(w, "users", users_json);
  w.member("tunneled", tunneled);
  json::write_optional_string(w, "insecure", insecure);
  // Not optional, unlike the raw parts above: the string must hold a complete JSON value by now,
  // because nothing is put in its place when it is empty.
  w.key("table_actions").raw(table_actions_json);
  w.end_object();
  return out;
}

std::string string_list_to_json(std::span<const std::string> list) {
  std::string out = buffer();
  json::Writer w(out);
  w.begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
  return out;
}

// Makes one pass to estimate the size and a second to append the text. A key added, renamed or
// moved here needs the same change in the shared node writer, or the two outputs differ.
std::string serialize_tree_nodes(std::span<const core::TreeNode> nodes) {
  // A schema of many relations answers megabytes: growing by doubling would
  // hold the old copy beside the new one at the end, so room is made first
  // (150 bytes holds the longest kind and estimate with every key).
  std::size_t size = 2;
  for (const auto& n : nodes) {
    // For database `db`, schema `public`, name `t` and no parent or comment this adds 150 + 2 + 1
    // + 6 = 159. The 12 beside the parent's length pays for `,"parent":` and its two quotes.
    // Escaping can lengthen a text beyond its size(); the string then simply grows, so the sum
    // affects speed and not correctness.
    size += 150 + n.object.database.size() + n.object.name.size() +
            (n.object.schema ? n.object.schema->size() : 0) +
            (n.object.parent ? n.object.parent->size() + 12 : 0) +
            (n.comment ? n.comment->size() : 0);
  }
  std::string out;
  out.reserve(size);
  // The text write_tree_node gives, written without the general writer's
  // bookkeeping per member: a long listing spends most of its time here.
  out += '[';
  // Shared by all rows. A 64-bit integer takes at most 20 characters with its sign, so 24 leave
  // room and to_chars cannot run out of space.
  char digits[24];
  for (const auto& n : nodes) {
    // Only the opening bracket is present before the first node, so a length above 1 means that a
    // node precedes this one.
    if (out.size() > 1) out += ',';
    out += R"({"kind":")";
    out += core::object_kind_name(n.object.kind);
    out += R"(","database":)";
    json::write_escaped(out, n.object.database);
    out += R"(,"schema":)";
    if (n.object.schema) {
      json::write_escaped(out, *n.object.schema);
    } else {
      out += "null";
    }
    out += R"(,"name":)";
    json::write_escaped(out, n.object.name);
    // The key `parent` is left out when there is no parent, whereas an absent schema, estimate or
    // comment is written as null.
    if (n.object.parent) {
      out += R"(,"parent":)";
      json::write_escaped(out, *n.object.parent);
    }
    out += n.expandable ? R"(,"expandable":true,"row_estimate":)"
                        : R"(,"expandable":false,"row_estimate":)";
    if (n.row_estimate) {
      const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, *n.row_estimate);
      // to_chars adds no terminator; the end pointer it returns marks how much of the array
      // belongs to this number.
      out.append(digits, end);
    } else {
      out += "null";
    }
    out += R"(,"comment":)";
    if (n.comment) {
      json::write_escaped(out, *n.comment);
    } else {
      out += "null";
    }
    out += n.current ? R"(,"current":true})" : R"(,"current":false})";
  }
  out += ']';
  return out;
}

std::string session_options_to_json(std::span<const core::SessionOption> options) {
  std::string out = buffer();
  json::Writer w(out);
  w.begin_array();
  for (const auto& o : options) core::write_session_option(w, o);
  w.end_array();
  return out;
}

std::string serialize_table_page(const TablePage& page) {
  std::string out = buffer();
  json::Writer w(out);
  w.begin_object();
  core::write_columns_entry(w, page.columns);
  core::write_rows_entry(w, page.rows);
  w.member_u64("offset", page.offset).member("has_more", page.has_more);
  w.member_u64("duration_ms", page.duration_ms).end_object();
  return out;
}

std::string serialize_row_count(const core::RowCount& c) {
  // An unknown count answers a bare null, not an object with a null inside, so the reader must
  // test the whole value first.
  if (!c.known) return "null";
  std::string out = buffer();
  json::Writer w(out);
  w.begin_object().member_u64("count", c.count).member("exact", c.exact).end_object();
  return out;
}

void serialize_props(json::Writer& w, std::span<const std::pair<std::string, std::string>> props) {
  w.key("props").begin_array();
  // Pairs are written as two-element arrays, not as object keys, which keeps their order and lets
  // a name occur twice.
  for (const auto& [k, v] : props) w.begin_array().string(k).string(v).end_array();
  w.end_array();
}

void PlanNode::serialize(json::Writer& w) const {
  w.begin_object().member("label", std::string_view(label));
  json::write_optional_string(w, "detail", detail);
  json::write_optional_number(w, "cost", cost);
  json::write_optional_number(w, "rows", rows);
  json::write_optional_number(w, "actual_ms", actual_ms);
  json::write_optional_number(w, "actual_rows", actual_rows);
  json::write_optional_number(w, "loops", loops);
  serialize_props(w, props);
  w.key("children").begin_array();
  // Each child appends to the same Writer while this node's array is open, so the call depth
  // equals the height of the plan tree.
  for (const auto& c : children) c.serialize(w);
  w.end_array().end_object();
}

void write_dependencies(json::Writer& w, const core::ObjectDependencies& d) {
  // Writes one direction of the dependencies. It captures the Writer by reference and starts with
  // a key, so it may run only while the object opened below is still open.
  auto list = [&](std::string_view key, const std::vector<core::Dependency>& deps) {
    w.key(key).begin_array();
    for (const auto& dep : deps) {
      w.begin_object().key("object");
      core::write_object_ref(w, dep.object);
      w.member("relation", std::string_view(dep.relation)).end_object();
    }
    w.end_array();
  };
  w.begin_object();
  list("uses", d.uses);
  list("used_by", d.used_by);
  w.end_object();
}

// Source and target columns are two parallel lists written in the order given; nothing here checks
// that their lengths agree.
void write_foreign_keys_entry(json::Writer& w, std::span<const core::ForeignKey> fks) {
  w.key("foreign_keys").begin_array();
  for (const auto& fk : fks) {
    w.begin_object().member("name", std::string_view(fk.name)).key("source");
    core::write_object_ref(w, fk.source);
    write_strings(w, "columns", fk.columns);
    w.key("target");
    core::write_object_ref(w, fk.target);
    write_strings(w, "target_columns", fk.target_columns);
    json::write_optional_string(w, "on_update", fk.on_update);
    json::write_optional_string(w, "on_delete", fk.on_delete);
    w.end_object();
  }
  w.end_array();
}

void write_locks_entry(json::Writer& w, std::span<const core::LockInfo> locks) {
  w.key("locks").begin_array();
  for (const auto& l : locks) {
    w.begin_object().member_i64("pid", l.pid).member("lock_type", std::string_view(l.lock_type));
    w.member("mode", std::string_view(l.mode)).member("granted", l.granted);
    json::write_optional_string(w, "object", l.object);
    w.end_object();
  }
  w.end_array();
}

// Distinguishes an absent size, written as null, from a present one, where a figure without a
// value is written as 0.
void write_size_entry(json::Writer& w, const std::optional<core::TableSize>& size) {
  w.key("size");
  if (!size) {
    w.null();
    return;
  }
  // The three figures are never null; an engine that knows a size knows all three.
  w.begin_object().member_u64("total_bytes", size->total_bytes.value_or(0));
  w.member_u64("table_bytes", size->table_bytes.value_or(0));
  w.member_u64("index_bytes", size->index_bytes.value_or(0)).end_object();
}

std::string key_roles_to_json(std::span<const core::KeyRole> roles) {
  std::string out = buffer();
  json::Writer w(out);
  w.begin_array();
  for (const auto& r : roles) core::write_key_role(w, r);
  w.end_array();
  return out;
}

// Reads into a local list, so on failure the caller receives the error and no partly read rows.
json::Read<std::vector<core::Row>> rows_from_value(const json::Value& v) {
  std::vector<core::Row> rows;
  auto r = json::read_into(v, rows);
  if (!r) return std::unexpected(std::move(r).error());
  return rows;
}

json::Read<std::vector<core::ColumnMeta>> columns_from_value(const json::Value& v) {
  std::vector<core::ColumnMeta> cols;
  auto r = json::read_into(v, cols);
  if (!r) return std::unexpected(std::move(r).error());
  return cols;
}

}  // namespace zv::app
