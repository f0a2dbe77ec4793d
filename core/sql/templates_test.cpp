#include "core/sql/templates.h"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include "core/dialect/dialect.h"

namespace zv::core {
namespace {
ColumnInfo col(std::string name, bool generated = false, bool editable = true) {
  ColumnInfo c; c.name = std::move(name); c.generated = generated; c.editable = editable; return c;
}
TEST(Probe, Print) {
  TableStructure s;
  s.object = ObjectRef{ObjectKind::table, "app", "public", "orders", std::nullopt};
  s.columns = {col("_id"), col("id"), col("name"), col("Total Amount"), col("created", true)};
  s.row_identity = {"id"};
  std::vector<std::string> names = {"id", "name", "Total Amount"};
  const SqlDialect* ds[] = {&postgres_dialect(), &sqlserver_dialect(), &oracle_dialect(), &mysql_dialect(), &dynamodb_dialect(), &mongodb_dialect(), &elasticsearch_dialect(), &neo4j_dialect(), &cassandra_dialect(), &redis_dialect(), &sqlite_dialect()};
  for (auto* d : ds) {
    fmt::print("==== {}\n{}\n--\n{}\n--\n{}\n--\n{}\n--\n{}\n", (int)d->flavor(), select_template_sql(*d, s.object, names), insert_template_sql(*d, s), update_template_sql(*d, s), delete_template_sql(*d, s), select_template_sql(*d, s.object, {}));
    TableStructure g = s; g.columns = {col("id", true), col("v", false, false)}; g.row_identity = {};
    fmt::print("-- noins\n{}\n--\n{}\n--\n{}\n", insert_template_sql(*d, g), update_template_sql(*d, g), delete_template_sql(*d, g));
  }
}
}
}
