// A label or relationship type shown as a table: its properties inferred
// from a sample, its indexes and constraints, and its count; the schema
// model of every label of a database; and which types connect which labels.

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "engines/neo4j/session.h"
#include "engines/neo4j/values.h"

namespace zv::engines::neo4j {
namespace json = core::json;
using core::ObjectKind;

namespace {

// Rows read to infer the properties of one label or type. A property that occurs only outside the
// sample gets no column.
constexpr std::uint32_t kStructureSample = 100;
// Smaller than the single-object sample because schema_model runs one such query for every label
// it keeps.
constexpr std::uint32_t kModelSample = 20;
constexpr std::size_t kModelLabels = 2000;
// Limits the properties summed over all labels of the model, not those of a single table.
constexpr std::size_t kModelColumns = 40'000;

// Describes one column. The key is an element id that the server assigns, so it is generated and
// can't be edited; any other column is nullable, since a property may be absent from an entity.
core::ColumnInfo property_column(std::string name, std::string type, bool key) {
  core::ColumnInfo c;
  // This has to read type before the move into data_type below empties it.
  c.numeric = type == "Float" || type == "Integer";
  c.name = std::move(name);
  c.data_type = std::move(type);
  c.nullable = !key;
  c.primary_key = key;
  c.generated = key;
  c.editable = !key;
  return c;
}

}  // namespace

// Fetches whole entities and tallies the type tags in their typed JSON, so each property comes
// back once with its most frequent type. The tally is an ordered map, which makes the result
// sorted by property name whatever order the rows arrive in.
core::Result<std::vector<std::pair<std::string, std::string>>> Neo4jSession::sample_property_types(
    const core::ObjectRef& object, std::uint32_t sample) {
  // The name is spliced into the statement text, so it has to be quoted before either pattern uses
  // it.
  const std::string name = cypher_quote_if_needed(object.name);
  // ObjectKind::view stands for a relationship type and ObjectKind::table for a label, hence the
  // two match patterns. Both bind the entity to n, so the loop below can read either from the
  // first column.
  const std::string statement =
      object.kind == ObjectKind::view
          ? fmt::format("MATCH ()-[n:{}]->() RETURN n LIMIT {}", name, sample)
          : fmt::format("MATCH (n:{}) RETURN n LIMIT {}", name, sample);
  ZV_ASSIGN_OR_RETURN(auto rows, catalog_rows(object.database, statement));
  std::map<std::string, std::map<std::string, std::uint32_t>> tally;
  for (const auto& row : rows) {
    if (row.empty() || !row[0].is_object()) continue;
    const json::Value* type = row[0].find("$type");
    const std::string_view kind =
        type && type->is_string() ? std::string_view(type->as_string()) : "Null";
    // Rows of an unexpected shape are passed over instead of failing the read; a sample without
    // usable rows gives an empty list, not an error.
    if (kind != "Node" && kind != "Relationship") continue;
    const json::Value* value = row[0].find("_value");
    if (!value || !value->is_object()) continue;
    const json::Value* props = value->find("_properties");
    if (!props || !props->is_object()) continue;
    for (const auto& member : props->members())
      ++tally[std::string(member.key)][std::string(typed_type_name(member.value))];
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [prop, counts] : tally) {
    std::string best;
    std::uint32_t most = 0;
    // Ties go to the type that sorts last.
    for (const auto& [type, n] : counts)
      if (n >= most) {
        // With Float 40, Integer 40 and String 20, Float sets most to 40, Integer equals it and
        // takes over, and String falls short, so the result is Integer.
        most = n;
        best = type;
      }
    out.emplace_back(prop, best);
  }
  return out;
}

core::Result<core::TableStructure> Neo4jSession::table_structure(const core::ObjectRef& object) {
  if (object.kind != ObjectKind::table && object.kind != ObjectKind::view)
    return core::Error::unsupported("Only labels and relationship types have a structure.");
  // The three reads go out together; the first failure, in this order, wins.
  core::Result<std::vector<std::pair<std::string, std::string>>> read_sample =
      std::vector<std::pair<std::string, std::string>>{};
  // These start as successful empty results only because each needs a value before its task
  // assigns it.
  core::Result<std::vector<SchemaEntry>> read_entries = std::vector<SchemaEntry>{};
  core::Result<core::RowCount> read_count = core::RowCount::none();
  // Each index writes a different variable, so the tasks need no lock. The captures are references
  // to locals, and the checks below rely on all three tasks having finished when this call
  // returns.
  for_each_parallel(3, [&](std::size_t i) {
    if (i == 0) read_sample = sample_property_types(object, kStructureSample);
    if (i == 1) read_entries = schema_entries(object.database);
    if (i == 2) read_count = row_count(object);
  });
  if (!read_sample) return read_sample.error();
  if (!read_entries) return read_entries.error();
  if (!read_count) return read_count.error();
  auto& sample = *read_sample;
  const auto& entries = *read_entries;
  const core::RowCount counted = *read_count;

  core::TableStructure out;
  out.object = object;
  // The identity column comes first, and row_identity below names it, so the two strings must stay
  // equal.
  out.columns.push_back(property_column("elementId", "String", true));
  if (object.kind == ObjectKind::view) {
    out.columns.push_back(property_column("start", "String", false));
    out.columns.push_back(property_column("end", "String", false));
  }
  // This moves the strings out of the sample, which must not be read afterwards.
  for (auto& [name, type] : sample)
    out.columns.push_back(property_column(std::move(name), std::move(type), false));
  const std::string_view entity = object.kind == ObjectKind::view ? "RELATIONSHIP" : "NODE";
  for (const SchemaEntry& e : entries) {
    // An entry belongs here if the object is any one of its labels or types, so an index over
    // several labels is shown under each of them. An entry that names no label at all is skipped.
    // The entity type is compared too, because a label and a relationship type may share a name.
    if (e.entity_type != entity || std::find(e.labels_or_types.begin(), e.labels_or_types.end(),
                                             object.name) == e.labels_or_types.end())
      continue;
    if (e.is_constraint) {
      core::ConstraintInfo c;
      // Matches by substring, so a longer entry type still lands in its group: NODE_KEY contains
      // KEY and becomes primary_key, while NODE_PROPERTY_EXISTENCE contains neither word and
      // becomes check.
      c.kind = e.entry_type.find("UNIQUENESS") != std::string::npos ? core::ConstraintKind::unique
               : e.entry_type.find("KEY") != std::string::npos ? core::ConstraintKind::primary_key
                                                               : core::ConstraintKind::check;
      c.name = e.name;
      c.definition = e.create_statement;
      out.constraints.push_back(std::move(c));
    } else {
      core::IndexInfo i;
      i.name = e.name;
      i.definition = e.create_statement;
      i.columns = e.properties;
      // An index counts as unique when a constraint owns it; the index entry's own type isn't
      // consulted.
      i.unique = e.owning_constraint.has_value();
      out.indexes.push_back(std::move(i));
    }
  }
  out.row_identity = {"elementId"};
  // An unknown count leaves the estimate unset, which differs from a known count of zero.
  if (counted.known) out.row_estimate = static_cast<std::int64_t>(counted.count);
  return out;
}

// Builds the model in three steps: list the labels, sample them in parallel, then assemble the
// tables one after another in label order. Only a failure to list the labels fails the whole call.
core::Result<core::SchemaModel> Neo4jSession::schema_model(std::string_view database,
                                                           const std::optional<std::string>&) {
  ZV_ASSIGN_OR_RETURN(auto labels, catalog_names(database, true));
  core::SchemaModel model;
  // Has to be computed before the resize below, after which the size can no longer exceed the
  // limit.
  model.truncated = labels.size() > kModelLabels;
  if (labels.size() > kModelLabels) labels.resize(kModelLabels);
  using Sample = core::Result<std::vector<std::pair<std::string, std::string>>>;
  // One slot per label, sized up front, so that parallel tasks write to separate elements and the
  // vector never reallocates under them. The optional lets a slot exist before its result does.
  std::vector<std::optional<Sample>> samples(labels.size());
  for_each_parallel(labels.size(), [&](std::size_t i) {
    samples[i] = sample_property_types(
        {ObjectKind::table, std::string(database), std::nullopt, labels[i], std::nullopt},
        kModelSample);
  });
  std::size_t columns = 0;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    core::SchemaTable table;
    table.object = {ObjectKind::table, std::string(database), std::nullopt, labels[i],
                    std::nullopt};
    // A sample that fails leaves only its own label without properties.
    if (Sample& sample = *samples[i]; sample) {
      columns += sample->size();
      // The total is checked before the table is added, so the label that crosses the limit is
      // dropped whole together with those after it. At 39,990 columns, a label with 20 more makes
      // 40,010 and ends the loop.
      if (columns > kModelColumns) {
        model.truncated = true;
        break;
      }
      for (auto& [name, type] : *sample)
        table.columns.push_back({std::move(name), std::move(type), true, false});
    }
    model.tables.push_back(std::move(table));
  }
  return model;
}

namespace {

// The "_value" of a typed Node or Relationship, or null.
const json::Value* entity_value(const json::Value& item) {
  if (!item.is_object()) return nullptr;
  const json::Value* type = item.find("$type");
  const std::string_view kind =
      type && type->is_string() ? std::string_view(type->as_string()) : "Null";
  // Lets through only the two entity kinds; an item with a missing or non-string tag counts as
  // Null and is rejected.
  if (kind != "Node" && kind != "Relationship") return nullptr;
  return item.find("_value");
}

// Accepts a null pointer, so callers can pass the result of a lookup unchecked. A missing or
// non-string member reads as an empty string.
std::string text_member(const json::Value* v, std::string_view name) {
  const json::Value* m = v && v->is_object() ? v->find(name) : nullptr;
  return m && m->is_string() ? m->as_string() : std::string();
}

}  // namespace

// Reads the schema graph in two passes: the nodes first, to map element ids to labels, then the
// relationships, whose ends carry only ids. For a label the answer lists relationship types, and
// for a relationship type it lists labels.
core::Result<core::ObjectDependencies> Neo4jSession::object_dependencies(
    const core::ObjectRef& object) {
  ZV_ASSIGN_OR_RETURN(auto rows, catalog_rows(object.database, "CALL db.schema.visualization()"));
  core::ObjectDependencies out;
  if (rows.empty()) return out;
  const auto& row = rows.front();
  std::map<std::string, std::string> label_of;
  if (!row.empty() && row[0].is_object())
    if (const json::Value* nodes = row[0].find("_value"); nodes && nodes->is_array())
      for (const json::Value& item : nodes->items()) {
        const json::Value* v = entity_value(item);
        if (!v || !v->is_object()) continue;
        const json::Value* id = v->find("_element_id");
        const json::Value* labels = v->find("_labels");
        // The emptiness check must come before the access to the first label, which stands for the
        // node.
        if (!id || !id->is_string() || !labels || !labels->is_array() || labels->items().empty() ||
            !labels->items()[0].is_string())
          continue;
        label_of[id->as_string()] = labels->items()[0].as_string();
      }
  // Without a relationship column there is nothing to connect, and the result is empty, not an
  // error.
  if (row.size() < 2 || !row[1].is_object()) return out;
  const json::Value* rels = row[1].find("_value");
  if (!rels || !rels->is_array()) return out;
  const auto end_label = [&](const json::Value* v, std::string_view member) {
    auto it = label_of.find(text_member(v, member));
    // An id that the first pass didn't record gives an empty label.
    return it == label_of.end() ? std::string() : it->second;
  };
  const auto ref = [&](ObjectKind kind, std::string name) {
    return core::ObjectRef{kind, object.database, std::nullopt, std::move(name), std::nullopt};
  };
  for (const json::Value& item : rels->items()) {
    if (!item.is_object()) continue;
    const json::Value* type_of = item.find("$type");
    const std::string_view kind =
        type_of && type_of->is_string() ? std::string_view(type_of->as_string()) : "Null";
    if (kind != "Node" && kind != "Relationship") continue;
    const json::Value* v = item.find("_value");
    const std::string type = text_member(v, "_type");
    const std::string start = end_label(v, "_start_node_element_id");
    const std::string end = end_label(v, "_end_node_element_id");
    if (object.kind == ObjectKind::table) {
      // For (:Person)-[:ACTED_IN]->(:Movie), Person uses ACTED_IN as outgoing to :Movie, and Movie
      // has it in used_by as incoming from :Person. A type that leads from a label back to itself
      // is listed under uses only.
      if (start == object.name)
        out.uses.push_back({ref(ObjectKind::view, type), fmt::format("outgoing to :{}", end)});
      else if (end == object.name)
        out.used_by.push_back(
            {ref(ObjectKind::view, type), fmt::format("incoming from :{}", start)});
    } else if (object.kind == ObjectKind::view && type == object.name) {
      // Each matching relationship adds its pair of ends, so a type that joins two label pairs
      // yields four entries, and a label can repeat.
      out.uses.push_back({ref(ObjectKind::table, start), "start node"});
      out.uses.push_back({ref(ObjectKind::table, end), "end node"});
    }
  }
  return out;
}

}  // namespace zv::engines::neo4j
