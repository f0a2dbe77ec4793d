/*
 * Asks the cluster for its listings, mappings, settings and statistics over EsClient and turns the
 * JSON answers into the rows, tree nodes, structures and definitions the engine works with.
 * cat_indices, cat_aliases and index_mapping do the shared fetching, and the tree, structure,
 * definition, dependency and count functions build on what they return. Nothing is kept between
 * calls, so each one sees the cluster as it is at that moment, and two requests within one call
 * may see different states. A failed request is handed back as the error, except where the code
 * can do without the answer: an index listing that is not found, the data streams, and the
 * statistics of a table.
 */
#include "engines/elasticsearch/catalog.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "engines/elasticsearch/rows.h"

namespace zv::engines::elasticsearch {
namespace {

namespace json = core::json;
using core::Error;

// Takes null and gives null for a missing key or a value that is no object, so lookups can be
// nested without a check at each level: at(at(v, "mappings"), "properties") is null if either step
// fails. The pointer leads into the tree of `v` and lives no longer than that tree.
const json::Value* at(const json::Value* v, std::string_view key) {
  return v && v->is_object() ? v->find(key) : nullptr;
}

// A missing key and a value of another type both give the empty text; a number is not turned into
// digits here.
std::string text_of(const json::Value& row, std::string_view key) {
  const json::Value* v = at(&row, key);
  return v && v->is_string() ? v->as_string() : std::string();
}

json::Member member(std::string key, json::Value value) {
  json::Member m;
  m.key = std::move(key);
  m.value = std::move(value);
  return m;
}

// Hidden ("."-names) after the others, each group in byte order.
bool index_order(const IndexRow& a, const IndexRow& b) {
  // In plain byte order '.' comes before letters and digits, so hidden names would lead the list.
  // Comparing the flags first prevents that: "zeta" against ".kibana" has ha false and hb true,
  // which puts "zeta" first.
  const bool ha = a.index.starts_with('.'), hb = b.index.starts_with('.');
  if (ha != hb) return hb;
  return a.index < b.index;
}

// The index settings es_table_ddl carries over, compared by exact key one level below "index", so
// "analysis" or "sort" brings its whole subtree along. What is not named here, such as the uuid
// and creation date the cluster assigns itself, is dropped from the definition. The array size is
// written out and has to grow with the list.
constexpr std::array<std::string_view, 15> kKeptIndexSettings = {"number_of_shards",
                                                                 "number_of_replicas",
                                                                 "refresh_interval",
                                                                 "max_result_window",
                                                                 "codec",
                                                                 "hidden",
                                                                 "sort",
                                                                 "mode",
                                                                 "analysis",
                                                                 "similarity",
                                                                 "mapping",
                                                                 "lifecycle",
                                                                 "routing_path",
                                                                 "default_pipeline",
                                                                 "final_pipeline"};

}  // namespace

std::optional<std::int64_t> json_integer(const json::Value& v) {
  if (v.type() == json::Type::int64) return v.as_int64();
  if (v.type() == json::Type::uint64) {
    // Without this bound the cast below would turn 18446744073709551615 into -1.
    if (v.as_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(v.as_uint64());
  }
  if (!v.is_string()) return std::nullopt;
  std::string_view s = v.as_string();
  // std::from_chars takes a minus but no plus, so the plus is removed by hand. A digit must then
  // follow, or "+-1" would be read as -1.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  }
  if (s.empty() || s == "-") return std::nullopt;
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Both checks are needed: "99999999999999999999" fails through `ec` as out of range, while "1.5"
  // parses as 1 without an error and is refused because `p` stops at the dot.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

// Walks the mapping depth first in the order of its members, adding a field before it descends
// into its "properties". A mapping of user{name, age} gives "user", "user.name", "user.age". The
// callers start with an empty prefix, which keeps a leading dot off the top names.
void flatten_mapping_fields(const json::Value& properties, const std::string& prefix,
                            std::vector<std::pair<std::string, std::string>>& out) {
  if (!properties.is_object()) return;
  for (const json::Member& m : properties.members()) {
    const std::string name = prefix.empty() ? m.key : fmt::format("{}.{}", prefix, m.key);
    const json::Value* type = at(&m.value, "type");
    out.emplace_back(name, type && type->is_string() ? type->as_string() : "object");
    // A field with a type of its own can still have children: a "nested" field is listed as
    // "nested" and its parts follow it.
    if (const json::Value* sub = at(&m.value, "properties"))
      flatten_mapping_fields(*sub, name, out);
  }
}

// `bytes=b` asks for sizes as plain byte counts; a size with a unit, such as "12kb", would be read
// as none by json_integer.
core::Result<std::vector<IndexRow>> cat_indices(EsClient& client, std::string_view pattern) {
  auto answer = client.get_json(fmt::format(
      "/_cat/indices/{}?format=json&bytes=b&expand_wildcards=open,hidden&h=index,docs.count,"
      "store.size,health,status,pri,rep",
      encode_path_segment(pattern)));
  if (!answer) {
    // Not found means that nothing matches, which callers see as an empty list and es_row_count as
    // a total of 0. Other errors are passed on.
    if (answer.error().kind == core::ErrorKind::not_found) return std::vector<IndexRow>{};
    return std::move(answer).error();
  }
  std::vector<IndexRow> rows;
  for (const json::Value& r : answer->items()) {
    if (!answer->is_array()) break;
    IndexRow row;
    const json::Value null;
    // A missing column is read as JSON null, which json_integer gives back as none, so an unknown
    // count stays distinct from 0.
    const auto num = [&](std::string_view key) {
      const json::Value* v = at(&r, key);
      return json_integer(v ? *v : null);
    };
    row.docs_count = num("docs.count");
    row.store_size = num("store.size");
    row.primaries = num("pri");
    row.replicas = num("rep");
    row.index = text_of(r, "index");
    row.health = text_of(r, "health");
    row.status = text_of(r, "status");
    rows.push_back(std::move(row));
  }
  std::stable_sort(rows.begin(), rows.end(), index_order);
  return rows;
}

// An alias over several indices gives one row for each of them. The order matters to callers:
// list_catalog names the first index of an alias in its comment, and es_table_ddl writes its
// actions in this order.
core::Result<std::vector<AliasRow>> cat_aliases(EsClient& client) {
  ZV_ASSIGN_OR_RETURN(json::Value answer,
                      client.get_json("/_cat/aliases?format=json&h=alias,index"));
  std::vector<AliasRow> rows;
  if (answer.is_array()) {
    for (const json::Value& r : answer.items())
      rows.push_back({text_of(r, "alias"), text_of(r, "index")});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const AliasRow& a, const AliasRow& b) {
    return a.alias != b.alias ? a.alias < b.alias : a.index < b.index;
  });
  return rows;
}

// A failed request, an answer of another shape and an empty list all come out as no streams, so
// list_catalog cannot tell them apart and still shows the rest of the tree. Names keep the order
// of the answer.
std::vector<std::string> list_data_streams(EsClient& client) {
  std::vector<std::string> out;
  auto answer = client.get_json("/_data_stream");
  if (!answer) return out;
  const json::Value* list = at(&*answer, "data_streams");
  if (!list || !list->is_array()) return out;
  for (const json::Value& d : list->items()) {
    const json::Value* name = at(&d, "name");
    if (name && name->is_string()) out.push_back(name->as_string());
  }
  return out;
}

core::Result<std::vector<core::TreeNode>> list_catalog(EsClient& client,
                                                       const std::string& database) {
  auto indices = cat_indices(client, "*");
  auto aliases = cat_aliases(client);
  const std::vector<std::string> streams = list_data_streams(client);
  // The three requests have been made by now, whatever the first one gave; if both listings
  // failed, the error of the indices is the one returned.
  if (!indices) return std::move(indices).error();
  if (!aliases) return std::move(aliases).error();
  std::vector<core::TreeNode> out;
  const auto node = [&](core::ObjectKind kind, const std::string& name) {
    core::TreeNode n;
    n.object.kind = kind;
    n.object.database = database;
    n.object.name = name;
    return n;
  };
  for (const IndexRow& r : *indices) {
    // Backing indices of data streams carry this prefix. Their stream is added below under its own
    // name, so listing them too would show the same documents twice.
    if (r.index.size() > 3 && r.index.starts_with(".ds-")) continue;
    core::TreeNode n = node(core::ObjectKind::table, r.index);
    n.row_estimate = r.docs_count;
    out.push_back(std::move(n));
  }
  // A stream node gets no row estimate, since the answer was read for names only.
  for (const std::string& s : streams) {
    core::TreeNode n = node(core::ObjectKind::table, s);
    n.comment = "data stream";
    out.push_back(std::move(n));
  }
  std::vector<std::string> seen;
  for (const AliasRow& a : *aliases) {
    // Rows are sorted by alias, then index, so the row that is kept holds the lowest index name:
    // for an alias "a" over i1 and i2 the comment reads "alias of i1".
    if (std::find(seen.begin(), seen.end(), a.alias) != seen.end()) continue;
    seen.push_back(a.alias);
    core::TreeNode n = node(core::ObjectKind::view, a.alias);
    n.comment = fmt::format("alias of {}", a.index);
    out.push_back(std::move(n));
  }
  return out;
}

// Merging stops at the top level. If one index maps user{name} and a later one user{age}, the
// first definition of "user" is kept whole and "age" is not seen. Indices count in the order of
// the answer.
core::Result<std::vector<json::Member>> index_mapping(EsClient& client, std::string_view name) {
  ZV_ASSIGN_OR_RETURN(json::Value answer,
                      client.get_json(fmt::format("/{}/_mapping", encode_path_segment(name))));
  std::vector<json::Member> out;
  for (const json::Member& index : answer.members()) {
    if (!answer.is_object()) break;
    const json::Value* props = at(at(&index.value, "mappings"), "properties");
    // An index without mapped fields has no "properties"; it adds nothing and the others are still
    // merged.
    if (!props || !props->is_object()) continue;
    for (const json::Member& f : props->members()) {
      const bool have = std::any_of(out.begin(), out.end(),
                                    [&](const json::Member& m) { return m.key == f.key; });
      if (!have) out.push_back(member(f.key, f.value));
    }
  }
  return out;
}

core::Result<core::TableStructure> es_table_structure(EsClient& client,
                                                      const core::ObjectRef& object) {
  ZV_ASSIGN_OR_RETURN(std::vector<json::Member> fields, index_mapping(client, object.name));
  std::vector<std::pair<std::string, std::string>> flat;
  flatten_mapping_fields(json::Value::object(std::move(fields)), "", flat);
  core::TableStructure s;
  s.object = object;
  // The document id is no part of the mapping, so its column is made by hand. It comes first and
  // is there even for an index with no fields.
  core::ColumnInfo id;
  id.name = "_id";
  id.data_type = "keyword";
  id.nullable = false;
  id.primary_key = true;
  s.columns.push_back(std::move(id));
  for (auto& [name, type] : flat) {
    core::ColumnInfo c;
    c.name = name;
    c.numeric = is_es_numeric_type(type);
    c.data_type = type;
    s.columns.push_back(std::move(c));
  }
  s.row_identity = {"_id"};
  // Statistics are optional: if this request fails, the structure is returned without row estimate
  // and size.
  if (auto stats =
          client.get_json(fmt::format("/{}/_stats/docs,store", encode_path_segment(object.name)))) {
    const json::Value* all = at(&*stats, "_all");
    // Documents are counted over the primaries, so replicas do not multiply the estimate, while
    // the size below is taken from "total" and includes the replica copies.
    const json::Value* count = at(at(at(all, "primaries"), "docs"), "count");
    const json::Value* size = at(at(at(all, "total"), "store"), "size_in_bytes");
    if (count) s.row_estimate = json_integer(*count);
    if (size) {
      // The sign is checked before the cast, as a negative number would become a huge unsigned
      // size.
      if (auto bytes = json_integer(*size); bytes && *bytes >= 0) {
        const auto b = static_cast<std::uint64_t>(*bytes);
        s.size = core::TableSize{b, b, 0};
      }
    }
  }
  return s;
}

// A view is written as one request with an "add" action for each index behind the alias; a table
// is written as the request that creates an index with the kept settings and the mapping.
core::Result<std::string> es_table_ddl(EsClient& client, const core::ObjectRef& object) {
  if (object.kind == core::ObjectKind::view) {
    ZV_ASSIGN_OR_RETURN(std::vector<AliasRow> rows, cat_aliases(client));
    std::vector<json::Value> actions;
    for (const AliasRow& r : rows) {
      if (r.alias != object.name) continue;
      std::vector<json::Member> add;
      add.push_back(member("index", json::Value::string(r.index)));
      add.push_back(member("alias", json::Value::string(r.alias)));
      std::vector<json::Member> action;
      action.push_back(member("add", json::Value::object(std::move(add))));
      actions.push_back(json::Value::object(std::move(action)));
    }
    if (actions.empty()) return Error::not_found(fmt::format("No alias named {}.", object.name));
    std::vector<json::Member> body;
    body.push_back(member("actions", json::Value::array(std::move(actions))));
    return "POST /_aliases\n" + json::to_string(json::Value::object(std::move(body)), true);
  }
  const std::string name = encode_path_segment(object.name);
  auto settings = client.get_json(fmt::format("/{}/_settings", name));
  auto mappings = client.get_json(fmt::format("/{}/_mapping", name));
  if (!settings) return std::move(settings).error();
  if (!mappings) return std::move(mappings).error();
  std::vector<json::Member> kept;
  // The answer is keyed by the concrete index, which need not be the name asked for, so the first
  // entry is taken by position. An empty answer leaves null, which at() passes through, and the
  // settings come out empty.
  const json::Value* first = settings->is_object() && !settings->members().empty()
                                 ? &settings->members().front().value
                                 : nullptr;
  if (const json::Value* index = at(at(first, "settings"), "index"); index && index->is_object()) {
    for (const json::Member& m : index->members()) {
      if (std::find(kKeptIndexSettings.begin(), kKeptIndexSettings.end(), m.key) !=
          kKeptIndexSettings.end())
        kept.push_back(member(m.key, m.value));
    }
  }
  std::vector<json::Member> wrapped;
  wrapped.push_back(member("index", json::Value::object(std::move(kept))));
  const json::Value* mfirst = mappings->is_object() && !mappings->members().empty()
                                  ? &mappings->members().front().value
                                  : nullptr;
  const json::Value* m = at(mfirst, "mappings");
  std::vector<json::Member> body;
  body.push_back(member("settings", json::Value::object(std::move(wrapped))));
  body.push_back(member("mappings", m ? *m : json::Value()));
  return "PUT /" + object.name + "\n" + json::to_string(json::Value::object(std::move(body)), true);
}

// Aliases are the one kind of dependency looked for, read in both directions from the same rows: a
// table is used by the aliases that name it, and a view uses the indices behind it. Names are
// compared exactly, so a pattern finds nothing.
core::Result<core::ObjectDependencies> es_object_dependencies(EsClient& client,
                                                              const core::ObjectRef& object,
                                                              const std::string& database) {
  ZV_ASSIGN_OR_RETURN(std::vector<AliasRow> rows, cat_aliases(client));
  core::ObjectDependencies d;
  for (const AliasRow& r : rows) {
    core::Dependency dep;
    dep.object.database = database;
    if (object.kind == core::ObjectKind::table && r.index == object.name) {
      dep.object.kind = core::ObjectKind::view;
      dep.object.name = r.alias;
      dep.relation = "alias";
      d.used_by.push_back(std::move(dep));
    } else if (object.kind == core::ObjectKind::view && r.alias == object.name) {
      dep.object.kind = core::ObjectKind::table;
      dep.object.name = r.index;
      dep.relation = "alias of";
      d.uses.push_back(std::move(dep));
    }
  }
  return d;
}

core::Result<core::SchemaModel> es_schema_model(EsClient& client, std::string_view database) {
  ZV_ASSIGN_OR_RETURN(json::Value answer, client.get_json("/_mapping"));
  core::SchemaModel model;
  if (!answer.is_object()) return model;
  // The pointers lead into `answer`, which has to stay alive and unchanged until the loop below is
  // done. Sorting them avoids moving whole mappings.
  std::vector<const json::Member*> indices;
  for (const json::Member& m : answer.members())
    if (!m.key.starts_with('.')) indices.push_back(&m);
  std::stable_sort(indices.begin(), indices.end(),
                   [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
  for (const json::Member* index : indices) {
    // Checked before a table is added, so exactly kMaxSchemaTables indices fill the model without
    // marking it truncated; one more sets the mark.
    if (model.tables.size() == kMaxSchemaTables) {
      model.truncated = true;
      break;
    }
    core::SchemaTable t;
    t.object.kind = core::ObjectKind::table;
    t.object.database = std::string(database);
    t.object.name = index->key;
    const json::Value* props = at(at(&index->value, "mappings"), "properties");
    for (const json::Member& f :
         props && props->is_object() ? props->members() : std::vector<json::Member>{}) {
      // Fields are not flattened here, unlike in es_table_structure: an object field is a single
      // column of type "object".
      const json::Value* type = at(&f.value, "type");
      core::SchemaColumn c;
      c.name = f.key;
      c.data_type = type && type->is_string() ? type->as_string() : "object";
      t.columns.push_back(std::move(c));
    }
    model.tables.push_back(std::move(t));
  }
  return model;
}

// The name goes through cat_indices and may be a pattern, whose matches are added up: indices of 5
// and 7 documents give 12.
core::Result<core::RowCount> es_row_count(EsClient& client, const core::ObjectRef& object) {
  ZV_ASSIGN_OR_RETURN(std::vector<IndexRow> rows, cat_indices(client, object.name));
  std::uint64_t total = 0;
  for (const IndexRow& r : rows) {
    // One unknown count makes the whole total unknown; a sum of the rest would look like a full
    // count.
    if (!r.docs_count || *r.docs_count < 0) return core::RowCount::none();
    total += static_cast<std::uint64_t>(*r.docs_count);
  }
  return core::RowCount{total, true, true};
}

}  // namespace zv::engines::elasticsearch
