/*
 * Turns the JSON resource that describes a BigQuery table or view into the core structure model:
 * columns, keys, constraints, partitioning and clustering entries, and size. structure_of drives
 * the work: it reads the primary key first, feeds it to the column reader, then hands the finished
 * columns to the partition reader, which needs their types. The readers share no state and treat
 * absent or wrongly typed JSON as missing data, so a sparse resource gives a sparser structure
 * instead of an error.
 */
#include "engines/bigquery/structure.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/dialect/dialect.h"
#include "engines/bigquery/catalog.h"
#include "engines/bigquery/values.h"

namespace zv::engines::bigquery {
namespace {

namespace json = core::json;

// Gives nullptr for a non-object as well as for an absent key, so nested lookups need only a null
// test at each step.
const json::Value* member(const json::Value& v, std::string_view key) {
  return v.is_object() ? v.find(key) : nullptr;
}

// Only JSON strings count: a number or null under the key yields nullopt, just like a missing key.
std::optional<std::string> text(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->as_string();
}

// Accepts nullptr so a failed lookup can be passed straight in. Items that are not strings are
// dropped, so the result can be shorter than the array.
std::vector<std::string> texts(const json::Value* array) {
  std::vector<std::string> out;
  if (!array || !array->is_array()) return out;
  for (const json::Value& item : array->items())
    if (item.is_string()) out.push_back(item.as_string());
  return out;
}

std::string quoted(std::string_view name) {
  return core::bigquery_dialect().quote_identifier_if_needed(name);
}

// Strips type parameters: "ARRAY<INT64>" becomes "ARRAY" and "NUMERIC(10, 2)" becomes "NUMERIC".
// With no bracket, cut is npos and substr keeps the whole text.
std::string base_type(std::string_view data_type) {
  const std::size_t cut = data_type.find_first_of("<(");
  return std::string(data_type.substr(0, cut));
}

}  // namespace

// Each name is quoted on its own before joining, so the commas stay outside the quotes. An empty
// list gives an empty string.
std::string quoted_column_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + quoted(names[i]);
  return out;
}

// An empty result means no primary key was found, whichever level of the nesting is absent.
std::vector<std::string> resource_primary_key_columns(const json::Value& resource) {
  const json::Value* constraints = member(resource, "tableConstraints");
  const json::Value* key = constraints ? member(*constraints, "primaryKey") : nullptr;
  return texts(key ? member(*key, "columns") : nullptr);
}

std::vector<core::ColumnInfo> resource_columns(const json::Value& resource,
                                               const std::vector<std::string>& primary_key) {
  std::vector<core::ColumnInfo> out;
  const json::Value* schema = member(resource, "schema");
  if (!schema) return out;
  // A schema that cannot be read ends the same way as a missing one, with no columns.
  auto fields = read_schema(*schema);
  if (!fields) return out;
  for (const Field& f : *fields) {
    core::ColumnInfo c = core::ColumnInfo::named(f.name);
    c.data_type = field_type_text(f);
    // Any mode other than REQUIRED counts as nullable, including REPEATED.
    c.nullable = f.mode != "REQUIRED";
    c.default_value = f.default_value_expression;
    // The match is exact and case-sensitive, so the key names must be spelled as in the schema.
    c.primary_key = std::find(primary_key.begin(), primary_key.end(), f.name) != primary_key.end();
    // Compare the bare type, since a full text such as "STRUCT<a INT64>" would never equal
    // "STRUCT" and the column would wrongly become editable.
    const std::string base = base_type(c.data_type);
    c.editable = base != "JSON" && base != "ARRAY" && base != "BYTES" && base != "RANGE" &&
                 base != "STRUCT" && base != "GEOGRAPHY";
    c.numeric = is_numeric_field(f);
    if (f.description && !f.description->empty()) c.comment = f.description;
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<core::ForeignKey> resource_foreign_keys(const core::ObjectRef& object,
                                                    const json::Value& resource) {
  std::vector<core::ForeignKey> out;
  const json::Value* constraints = member(resource, "tableConstraints");
  const json::Value* keys = constraints ? member(*constraints, "foreignKeys") : nullptr;
  if (!keys || !keys->is_array()) return out;
  for (const json::Value& e : keys->items()) {
    core::ForeignKey fk;
    fk.name = text(e, "name").value_or("");
    fk.source = object;
    if (const json::Value* refs = member(e, "columnReferences"); refs && refs->is_array()) {
      for (const json::Value& r : refs->items()) {
        if (auto c = text(r, "referencingColumn")) fk.columns.push_back(*c);
        if (auto c = text(r, "referencedColumn")) fk.target_columns.push_back(*c);
      }
    }
    const json::Value* target = member(e, "referencedTable");
    const json::Value empty;
    const json::Value& t = target ? *target : empty;
    fk.target.kind = core::ObjectKind::table;
    // A target without a project or dataset is taken to live beside the referencing table.
    fk.target.database = text(t, "projectId").value_or(object.database);
    fk.target.schema = text(t, "datasetId") ? text(t, "datasetId") : object.schema;
    fk.target.name = text(t, "tableId").value_or("");
    out.push_back(std::move(fk));
  }
  return out;
}

std::vector<core::IndexInfo> resource_partition_entries(
    const json::Value& resource, const std::vector<core::ColumnInfo>& columns) {
  std::vector<core::IndexInfo> out;
  const auto entry = [](std::string name, std::string definition, std::vector<std::string> cols) {
    core::IndexInfo i;
    i.name = std::move(name);
    i.definition = std::move(definition);
    i.columns = std::move(cols);
    return i;
  };
  // Range partitioning takes precedence; timePartitioning is looked at only when no range object
  // exists.
  const json::Value* range = member(resource, "rangePartitioning");
  const json::Value* time = member(resource, "timePartitioning");
  if (range && range->is_object()) {
    if (auto field = text(*range, "field")) {
      const json::Value empty;
      const json::Value* r = member(*range, "range");
      const json::Value& bounds = r ? *r : empty;
      // Bounds are read as strings, which is how the BigQuery API sends 64-bit integers. Start
      // "0", end "100" and interval "10" on column id give RANGE_BUCKET(id, GENERATE_ARRAY(0, 100,
      // 10)).
      out.push_back(entry(
          "partitioning",
          fmt::format("PARTITION BY RANGE_BUCKET({}, GENERATE_ARRAY({}, {}, {}))", quoted(*field),
                      text(bounds, "start").value_or("0"), text(bounds, "end").value_or("0"),
                      text(bounds, "interval").value_or("0")),
          {*field}));
    }
  } else if (time && time->is_object()) {
    const std::string g = text(*time, "type").value_or("DAY");
    if (auto field = text(*time, "field")) {
      // The column's type picks the truncation function; TIMESTAMP stands if the field is not
      // among the columns.
      std::string t = "TIMESTAMP";
      for (const core::ColumnInfo& c : columns)
        if (c.name == *field) t = c.data_type;
      // DAY on a DATE column needs no wrapping, and DAY on other types goes through DATE(). Other
      // granularities use the function named after the type: MONTH on a DATE column d gives
      // DATE_TRUNC(d, MONTH), HOUR on a TIMESTAMP column ts gives TIMESTAMP_TRUNC(ts, HOUR).
      std::string clause;
      if (g == "DAY" && t == "DATE")
        clause = "PARTITION BY " + quoted(*field);
      else if (g == "DAY")
        clause = fmt::format("PARTITION BY DATE({})", quoted(*field));
      else
        clause = fmt::format("PARTITION BY {}_TRUNC({}, {})", t, quoted(*field), g);
      out.push_back(entry("partitioning", std::move(clause), {*field}));
    } else {
      // Without a field the table is partitioned by ingestion time, so the clause uses BigQuery's
      // pseudo-columns and the entry lists no columns.
      out.push_back(entry("partitioning",
                          g == "DAY"
                              ? std::string("PARTITION BY _PARTITIONDATE")
                              : fmt::format("PARTITION BY TIMESTAMP_TRUNC(_PARTITIONTIME, {})", g),
                          {}));
    }
  }
  // Clustering is independent of partitioning, so a table can yield both entries, partitioning
  // first.
  const json::Value* clustering = member(resource, "clustering");
  const std::vector<std::string> cluster =
      texts(clustering ? member(*clustering, "fields") : nullptr);
  if (!cluster.empty())
    out.push_back(entry("clustering", "CLUSTER BY " + quoted_column_list(cluster), cluster));
  return out;
}

core::TableStructure structure_of(const core::ObjectRef& object, const json::Value& resource) {
  core::TableStructure s;
  s.object = object;
  const std::optional<std::string> type = text(resource, "type");
  if (type == "MATERIALIZED_VIEW")
    s.object.kind = core::ObjectKind::materialized_view;
  else if (type == "VIEW")
    s.object.kind = core::ObjectKind::view;
  else
    s.object.kind = core::ObjectKind::table;
  // The kind falls back to table for every unrecognised type, so this flag separates real tables
  // from the rest: "EXTERNAL" has kind table but is not plain, while a missing type is.
  const bool plain = s.object.kind == core::ObjectKind::table && (!type || *type == "TABLE");
  const std::vector<std::string> key = resource_primary_key_columns(resource);
  s.columns = resource_columns(resource, key);
  s.foreign_keys = resource_foreign_keys(object, resource);
  if (!key.empty())
    s.constraints.push_back(
        {core::ConstraintKind::primary_key, "PRIMARY KEY",
         fmt::format("PRIMARY KEY ({}) NOT ENFORCED", quoted_column_list(key))});
  for (const core::ForeignKey& fk : s.foreign_keys)
    s.constraints.push_back({core::ConstraintKind::foreign_key, fk.name,
                             fmt::format("FOREIGN KEY ({}) REFERENCES {} ({}) NOT ENFORCED",
                                         quoted_column_list(fk.columns),
                                         core::bigquery_dialect().qualified_name(fk.target),
                                         quoted_column_list(fk.target_columns))});
  // Must run after s.columns is filled, because the partition clause depends on the column types.
  s.indexes = resource_partition_entries(resource, s.columns);
  // Only plain tables get a row identity, although the key constraint above is listed for any
  // type.
  if (plain) s.row_identity = key;
  if (auto d = text(resource, "description"); d && !d->empty()) s.comment = d;
  s.row_estimate = json_i64_text(resource, "/numRows");
  // The sign check comes before the cast, since a negative count would wrap to a huge unsigned
  // size. An absent count leaves the size unset.
  if (auto bytes = json_i64_text(resource, "/numBytes"); bytes && *bytes >= 0) {
    const auto n = static_cast<std::uint64_t>(*bytes);
    s.size = core::TableSize{n, n, 0};
  }
  return s;
}

}  // namespace zv::engines::bigquery
