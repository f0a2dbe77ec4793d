#include "engines/bigquery/schema.h"

#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/document.h"
#include "engines/bigquery/catalog.h"
#include "engines/bigquery/ddl.h"
#include "engines/bigquery/results.h"

namespace zv::engines::bigquery {
namespace {

core::ObjectKind kind_of_type(const std::optional<std::string>& type) {
  if (!type) return core::ObjectKind::table;
  std::string t = *type;
  for (char& c : t)
    if (c == ' ') c = '_';
  if (t == "MATERIALIZED_VIEW") return core::ObjectKind::materialized_view;
  if (t == "VIEW") return core::ObjectKind::view;
  return core::ObjectKind::table;
}

}  // namespace

core::Result<core::SchemaModel> read_schema_model(RestClient& client, std::string_view project,
                                                  const std::optional<std::string>& dataset) {
  const std::string p = project.empty() ? client.project : std::string(project);
  std::vector<std::string> datasets;
  if (dataset) {
    datasets.push_back(*dataset);
  } else if (client.dataset) {
    datasets.push_back(*client.dataset);
  } else {
    ZV_ASSIGN_OR_RETURN(datasets, dataset_ids(client, p));
  }

  core::SchemaModel model;
  std::size_t columns = 0;
  for (const std::string& d : datasets) {
    if (model.tables.size() >= kModelTables || columns >= kModelColumns) {
      model.truncated = true;
      break;
    }
    const std::string sql = fmt::format(
        "SELECT c.table_name, t.table_type, c.column_name, c.data_type, c.is_nullable FROM {} c "
        "JOIN {} t ON t.table_name = c.table_name ORDER BY c.table_name, c.ordinal_position "
        "LIMIT {}",
        information_schema_view(p, d, "COLUMNS"), information_schema_view(p, d, "TABLES"),
        kModelColumns - columns);
    ZV_ASSIGN_OR_RETURN(auto rows, query_text_rows(client, sql, {}));
    columns += rows.size();

    // Without the right to read constraints the model only loses its key marks.
    std::set<std::pair<std::string, std::string>> keys;
    const std::string key_sql = fmt::format(
        "SELECT k.table_name, k.column_name FROM {} k JOIN {} c ON c.constraint_name = "
        "k.constraint_name AND c.table_name = k.table_name WHERE c.constraint_type = 'PRIMARY KEY'",
        information_schema_view(p, d, "KEY_COLUMN_USAGE"),
        information_schema_view(p, d, "TABLE_CONSTRAINTS"));
    if (auto key_rows = query_text_rows(client, key_sql, {}))
      for (const core::TextRow& r : *key_rows)
        keys.emplace(core::row_text(r, 0), core::row_text(r, 1));

    for (const core::TextRow& r : rows) {
      std::string table = core::row_text(r, 0);
      if (model.tables.empty() || model.tables.back().object.name != table ||
          model.tables.back().object.schema != d) {
        core::SchemaTable t;
        t.object.database = p;
        t.object.schema = d;
        t.object.name = table;
        t.object.kind = kind_of_type(r.size() > 1 ? r[1] : std::nullopt);
        model.tables.push_back(std::move(t));
      }
      core::SchemaColumn c;
      c.name = core::row_text(r, 2);
      c.data_type = core::row_text(r, 3);
      c.nullable = core::row_bool(r, 4);
      c.primary_key = keys.contains({table, c.name});
      model.tables.back().columns.push_back(std::move(c));
    }
  }
  if (model.tables.size() > kModelTables) {
    model.truncated = true;
    model.tables.resize(kModelTables);
  } else if (columns >= kModelColumns) {
    model.truncated = true;
  }
  return model;
}

}  // namespace zv::engines::bigquery
