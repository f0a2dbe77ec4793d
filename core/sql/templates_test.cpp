/*
 * Checks the generated statement templates as exact text. The main test pairs a dialect, a kind of
 * statement and a table fixture with the string that must come out, and build() turns the kind
 * into the matching library call. A refused update is folded into text as well, so errors and
 * statements share one expected column. The fixtures are built once and handed out by const
 * reference, and the case table keeps those references. Two smaller tests call the library
 * directly, for a Neo4j relationship type and for the helpers that write conditions and field
 * lines.
 */
#include "core/sql/templates.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/adapter.h"
#include "core/dialect/dialect.h"

namespace zv::core {
namespace {

// Compared character for character behind the "error: " prefix, so a change to the library's
// wording has to be repeated here.
constexpr std::string_view kNothingToUpdate =
    "This table has no column to update: every column is part of its key, generated or "
    "read-only.";

// The defaults describe an ordinary writable column, so a fixture spells out a flag only where a
// template must skip the column: column("created", true) is generated, while column("note", false,
// false) is read-only without being generated.
ColumnInfo column(std::string name, bool generated = false, bool editable = true) {
  ColumnInfo c;
  c.name = std::move(name);
  c.generated = generated;
  c.editable = editable;
  return c;
}

// The row_identity names pick out one row. The SQL templates compare them in WHERE and leave them
// out of SET; an empty list leaves only a placeholder in WHERE.
TableStructure table(ObjectRef object, std::vector<ColumnInfo> columns,
                     std::vector<std::string> row_identity) {
  TableStructure s;
  s.object = std::move(object);
  s.columns = std::move(columns);
  s.row_identity = std::move(row_identity);
  return s;
}

// A generated and a read-only column are never written; one name needs quotes.
const TableStructure& orders() {
  // Built on the first call and alive until the program ends, which the case table relies on
  // because it holds references. Both "app" and "public" are filled in since the dialects qualify
  // names differently: PostgreSQL expects public.orders, MySQL app.orders and PartiQL plain
  // orders.
  static const TableStructure s =
      table({ObjectKind::table, "app", "public", "orders", std::nullopt},
            {column("id"), column("name"), column("Total Amount"), column("created", true),
             column("note", false, false)},
            {"id"});
  return s;
}

// Has no schema part, unlike the other fixtures, and uses "_id" as its identity. That name is
// expected in the find projection and in the filters, but neither in the inserted document nor
// under $set.
const TableStructure& documents() {
  static const TableStructure s = table(
      {ObjectKind::table, "shop", std::nullopt, "orders", std::nullopt},
      {column("_id"), column("name"), column("Total Amount"), column("created", true)}, {"_id"});
  return s;
}

// Every column is generated or read-only.
const TableStructure& log_table() {
  // An insert finds no column it may name and has to fall back to the dialect's default row; an
  // update finds nothing to set and is refused.
  static const TableStructure s = table({ObjectKind::table, "app", "public", "log", std::nullopt},
                                        {column("id", true), column("seen", false, false)}, {});
  return s;
}

// No row identity, and nothing besides it to assign either.
const TableStructure& keyless() {
  // Both columns are ordinary ones, so the expected update sets "at" and "what", and only its
  // WHERE is left for the user to fill in.
  static const TableStructure s =
      table({ObjectKind::table, "app", "public", "events", std::nullopt},
            {column("at"), column("what")}, {});
  return s;
}

const TableStructure& composite() {
  // Two key columns and one other show that numbering runs through SET and on into WHERE: c takes
  // $1, then a and b take $2 and $3.
  static const TableStructure s = table({ObjectKind::table, "app", "public", "pairs", std::nullopt},
                                        {column("a"), column("b"), column("c")}, {"a", "b"});
  return s;
}

// A link table: every column is in the key, so an update has nothing to set.
const TableStructure& all_key() {
  // Both columns are writable here, unlike in log_table(); it is the key alone that empties the
  // SET list, so each cause of the refusal has its own fixture.
  static const TableStructure s = table({ObjectKind::table, "app", "public", "tags", std::nullopt},
                                        {column("post"), column("tag")}, {"post", "tag"});
  return s;
}

// Keeps the table's column order and includes generated and read-only columns, because a SELECT
// can read what an INSERT must leave out.
std::vector<std::string> names_of(const TableStructure& s) {
  std::vector<std::string> out;
  for (const ColumnInfo& c : s.columns) out.push_back(c.name);
  return out;
}

// With select the columns are listed by name; with select_star an empty list is passed, which has
// to come out as SELECT * or, for MongoDB, as a find without a projection.
enum class Kind { select, select_star, insert, update, del };

// A refused template reads "error: " and its message.
std::string text_or_error(const Result<std::string>& r) {
  return r ? *r : "error: " + r.error().message;
}

// Only the update template returns a Result and can refuse, so it alone goes through
// text_or_error().
std::string build(Kind kind, const SqlDialect& d, const TableStructure& s) {
  switch (kind) {
    case Kind::select:
      return select_template_sql(d, s.object, names_of(s));
    case Kind::select_star:
      return select_template_sql(d, s.object, {});
    case Kind::insert:
      return insert_template_sql(d, s);
    case Kind::update:
      return text_or_error(update_template_sql(d, s));
    case Kind::del:
      return delete_template_sql(d, s);
  }
  // Reached only for a value outside the enumeration, since each case above returns.
  return {};
}

// Whole strings are compared, line breaks included, so a change in layout fails as surely as a
// change in syntax. The rows also fix each placeholder style: $1 for PostgreSQL, ? for MySQL and
// PartiQL, @P1 for SQL Server and $p1 for a Cypher insert.
TEST(StatementTemplates, ByLanguage) {
  // The dialects and structures are held by reference, so a row must not be given a temporary. The
  // expected text is an owning string because the refusal rows join theirs at run time.
  const struct {
    std::string_view label;
    const SqlDialect& dialect;
    Kind kind;
    const TableStructure& structure;
    std::string want;
  } cases[] = {
      // SQL with the dialect's paging line.
      {"pg select", postgres_dialect(), Kind::select, orders(),
       "SELECT id, name, \"Total Amount\", created, note\nFROM public.orders\nLIMIT 100;"},
      {"pg select star", postgres_dialect(), Kind::select_star, orders(),
       "SELECT *\nFROM public.orders\nLIMIT 100;"},
      {"oracle select", oracle_dialect(), Kind::select_star, orders(),
       "SELECT *\nFROM \"public\".\"orders\"\nFETCH FIRST 100 ROWS ONLY;"},
      {"pg insert", postgres_dialect(), Kind::insert, orders(),
       "INSERT INTO public.orders (id, name, \"Total Amount\")\nVALUES ($1, $2, $3);"},
      {"pg update", postgres_dialect(), Kind::update, orders(),
       "UPDATE public.orders\nSET name = $1,\n    \"Total Amount\" = $2\nWHERE id = $3;"},
      {"pg update composite key", postgres_dialect(), Kind::update, composite(),
       "UPDATE public.pairs\nSET c = $1\nWHERE a = $2 AND b = $3;"},
      {"pg delete", postgres_dialect(), Kind::del, orders(),
       "DELETE FROM public.orders\nWHERE id = $1;"},
      {"pg update no identity", postgres_dialect(), Kind::update, keyless(),
       "UPDATE public.events\nSET at = $1,\n    what = $2\nWHERE /* condition */;"},
      // An empty SET list is no statement: refused in every SQL language.
      {"pg update nothing to set", postgres_dialect(), Kind::update, log_table(),
       "error: " + std::string(kNothingToUpdate)},
      {"pg update every column in the key", postgres_dialect(), Kind::update, all_key(),
       "error: " + std::string(kNothingToUpdate)},
      {"mssql update every column in the key", sqlserver_dialect(), Kind::update, all_key(),
       "error: " + std::string(kNothingToUpdate)},
      {"partiql update every column in the key", dynamodb_dialect(), Kind::update, all_key(),
       "error: " + std::string(kNothingToUpdate)},
      {"pg delete no identity", postgres_dialect(), Kind::del, keyless(),
       "DELETE FROM public.events\nWHERE /* condition */;"},
      {"mysql insert", mysql_dialect(), Kind::insert, orders(),
       "INSERT INTO app.orders (id, name, `Total Amount`)\nVALUES (?, ?, ?);"},
      // SQL Server reads the first rows with TOP and has no paging line.
      {"mssql select", sqlserver_dialect(), Kind::select, orders(),
       "SELECT TOP (100) id, name, [Total Amount], created, note\nFROM [public].orders;"},
      {"mssql update", sqlserver_dialect(), Kind::update, orders(),
       "UPDATE [public].orders\nSET name = @P1,\n    [Total Amount] = @P2\nWHERE id = @P3;"},
      // PartiQL: no paging; the insert names its fields with string literals.
      {"partiql select", dynamodb_dialect(), Kind::select_star, orders(), "SELECT *\nFROM orders;"},
      {"partiql insert", dynamodb_dialect(), Kind::insert, orders(),
       "INSERT INTO orders\nVALUE {'id': ?, 'name': ?, 'Total Amount': ?};"},
      {"partiql delete", dynamodb_dialect(), Kind::del, orders(),
       "DELETE FROM orders\nWHERE id = ?;"},
      // MongoDB shell: "_id" is never a field line.
      {"mongo select", mongodb_dialect(), Kind::select, documents(),
       "db.orders.find({}, { _id: 1, name: 1, \"Total Amount\": 1, created: 1 }).limit(100)"},
      {"mongo select star", mongodb_dialect(), Kind::select_star, documents(),
       "db.orders.find({}).limit(100)"},
      {"mongo insert", mongodb_dialect(), Kind::insert, documents(),
       "db.orders.insertOne({\n  name: null,\n  \"Total Amount\": null\n})"},
      {"mongo update", mongodb_dialect(), Kind::update, documents(),
       "db.orders.updateOne(\n  { _id: null },\n  { $set: {\n    name: null,\n"
       "    \"Total Amount\": null,\n    created: null\n  } }\n)"},
      {"mongo delete", mongodb_dialect(), Kind::del, documents(),
       "db.orders.deleteOne({ _id: null })"},
      // Elasticsearch console: the search names the index, the writes its path.
      {"es select", elasticsearch_dialect(), Kind::select, orders(),
       "GET orders/_search\n{\n  \"query\": { \"match_all\": {} },\n  \"size\": 100\n}"},
      {"es insert", elasticsearch_dialect(), Kind::insert, orders(), "POST /orders/_doc\n{\n}"},
      {"es update", elasticsearch_dialect(), Kind::update, orders(),
       "POST /orders/_update/<id>\n{\n  \"doc\": { }\n}"},
      {"es delete", elasticsearch_dialect(), Kind::del, orders(), "DELETE /orders/_doc/<id>"},
      // Cypher numbers its parameters in column order.
      {"cypher select", neo4j_dialect(), Kind::select, orders(),
       "MATCH (n:orders)\nRETURN n\nLIMIT 100;"},
      {"cypher insert", neo4j_dialect(), Kind::insert, orders(),
       "CREATE (n:orders {id: $p1, name: $p2, `Total Amount`: $p3})\nRETURN n;"},
      {"cypher update", neo4j_dialect(), Kind::update, orders(),
       "MATCH (n:orders)\nWHERE elementId(n) = $id\nSET n += $props\nRETURN n;"},
      {"cypher delete", neo4j_dialect(), Kind::del, orders(),
       "MATCH (n:orders)\nWHERE elementId(n) = $id\nDETACH DELETE n;"},
      // Nothing to insert: the dialect's default row, in every language.
      {"pg default row", postgres_dialect(), Kind::insert, log_table(),
       "INSERT INTO public.log DEFAULT VALUES;"},
      {"mysql default row", mysql_dialect(), Kind::insert, log_table(),
       "INSERT INTO app.log () VALUES ();"},
      {"oracle default row", oracle_dialect(), Kind::insert, log_table(),
       "INSERT INTO \"public\".\"log\" (\"id\") VALUES (DEFAULT);"},
      {"cypher default row", neo4j_dialect(), Kind::insert, log_table(),
       "INSERT INTO log DEFAULT VALUES;"},
  };
  for (const auto& c : cases) {
    // A failed EXPECT lets the loop go on, so one run shows every broken row, and the label tells
    // which one it was.
    EXPECT_EQ(build(c.kind, c.dialect, c.structure), c.want) << c.label;
  }
}

// Under Neo4j the object kind chooses the pattern: a view is matched as an edge, ()-[r:KNOWS]->(),
// where the table fixtures are matched as nodes, (n:orders).
TEST(StatementTemplates, CypherRelationshipTypesMatchEdges) {
  const ObjectRef knows{ObjectKind::view, "neo4j", std::nullopt, "KNOWS", std::nullopt};
  EXPECT_EQ(select_template_sql(neo4j_dialect(), knows, {}),
            "MATCH ()-[r:KNOWS]->()\nRETURN r\nLIMIT 100;");
}

// "Part No" holds a space, so it shows the quoting in both helpers.
TEST(StatementTemplates, WhereAndFieldLines) {
  const std::vector<std::string> key = {"id", "Part No"};
  // The last argument is the number of the first placeholder: starting at 4, the two key columns
  // take $4 and $5, as they would after three assignments.
  EXPECT_EQ(template_where(postgres_dialect(), key, 4), "id = $4 AND \"Part No\" = $5");
  // An empty key gives a comment to fill in, so the WHERE in front of it does not simply
  // disappear.
  EXPECT_EQ(template_where(postgres_dialect(), {}, 1), "/* condition */");
  // Here the last argument is the indent in spaces, and no line break follows the last field; with
  // no names the result is an empty string.
  EXPECT_EQ(document_field_lines(mongodb_dialect(), key, 3), "   id: null,\n   \"Part No\": null");
  EXPECT_EQ(document_field_lines(mongodb_dialect(), {}, 2), "");
}

}  // namespace
}  // namespace zv::core
