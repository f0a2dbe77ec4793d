/*
 * Pins the engine tables and the JSON made from them. The first test walks the enums by number to
 * show that tables and enums line up, the second checks feature sets and the thirteen-key object,
 * and the last compares the whole engine list with a literal text. engine_list builds that list
 * entry by entry, as a caller would. A change to a descriptor row therefore has to be made here as
 * well, or the golden comparison fails.
 */
#include "core/engine.h"

#include <gtest/gtest.h>

#include <set>

namespace zv::core {
namespace {

// Builds the JSON array of all engines in kind order. With an argument, just that kind is marked
// available; without one, every kind is. Each kind's real features are passed in either way, so it
// is up to write_engine_list_entry to blank them for the unavailable ones.
std::string engine_list(std::optional<EngineKind> only_available = std::nullopt) {
  std::string out = "[";
  for (const EngineDescriptor& d : engine_descriptors()) {
    // Size 1 means that out still holds just the opening bracket, so the first entry gets no comma
    // before it.
    if (out.size() > 1) out += ',';
    bool available = !only_available || *only_available == d.kind;
    write_engine_list_entry(out, d.kind, available, engine_features(d.kind));
  }
  return out + "]";
}

TEST(EngineTest, DescriptorsInKindOrderWithUniqueNames) {
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < kEngineKindCount; ++i) {
    auto kind = static_cast<EngineKind>(i);
    // Fails when rows are out of order, and also when the last one is missing: a zero-filled row
    // carries kind 0, postgres, not d1.
    EXPECT_EQ(engine_descriptor(kind).kind, kind);
    // The reader returns the first match, so a name used twice makes the later kind come back as
    // the earlier one.
    EXPECT_EQ(engine_kind_from_name(engine_kind_name(kind)), kind);
    names.insert(engine_kind_name(kind));
  }
  // A set drops repeats, so 26 entries mean 26 different names.
  EXPECT_EQ(names.size(), kEngineKindCount);
  // The lookup takes the short id as spelled; "postgresql" is close to the display name but is not
  // an id.
  EXPECT_EQ(engine_kind_from_name("postgresql"), std::nullopt);
  EXPECT_EQ(engine_kind_from_name("d1"), EngineKind::d1);
  EXPECT_EQ(display_name(EngineKind::d1), "Cloudflare D1");
  EXPECT_EQ(display_name(EngineKind::redshift), "Amazon Redshift");
  // Flavors are numbered apart from kinds, so their table needs a round trip of its own, over 0 to
  // 15.
  for (std::size_t i = 0; i < kSqlFlavorCount; ++i) {
    auto f = static_cast<SqlFlavor>(i);
    EXPECT_EQ(sql_flavor_from_name(sql_flavor_name(f)), f);
  }
  // These kinds share no name with their flavor, so neither matching names nor casting the number
  // would give these answers.
  EXPECT_EQ(engine_flavor(EngineKind::redshift), SqlFlavor::postgres);
  EXPECT_EQ(engine_flavor(EngineKind::libsql), SqlFlavor::sqlite);
  EXPECT_EQ(engine_flavor(EngineKind::dynamodb), SqlFlavor::partiql);
  EXPECT_EQ(engine_flavor(EngineKind::elasticsearch), SqlFlavor::query_dsl);
}

TEST(EngineTest, FeatureSets) {
  // One value per field, in declaration order. A flag added to the struct would stay false here by
  // its default, so this line must grow along with the struct.
  EngineFeatures all{true, true, true, true, true, true, true, true, true, true, true, true, true};
  EXPECT_EQ(engine_features(EngineKind::postgres), all);
  EXPECT_EQ(engine_features(EngineKind::greenplum), all);
  // engine_features starts the whole PostgreSQL family from a full set; these checks hold the
  // exceptions it then makes. Redshift loses both flags, CockroachDB just backup.
  EngineFeatures rs = engine_features(EngineKind::redshift);
  EXPECT_FALSE(rs.schema_diff);
  EXPECT_FALSE(rs.backup);
  EXPECT_FALSE(engine_features(EngineKind::cockroachdb).backup);
  EXPECT_TRUE(engine_features(EngineKind::cockroachdb).schema_diff);
  EXPECT_EQ(engine_features(EngineKind::mariadb), engine_features(EngineKind::mysql));
  EXPECT_EQ(engine_features(EngineKind::singlestore), engine_features(EngineKind::mysql));

  // Collects the kinds with backup over the whole table and compares the exact set. A kind that
  // gains the flag fails the test just like one that loses it, so the seven kinds below must be
  // edited along with engine_features.
  std::set<EngineKind> with_backup;
  for (const auto& d : engine_descriptors()) {
    if (engine_features(d.kind).backup) with_backup.insert(d.kind);
  }
  EXPECT_EQ(with_backup, (std::set<EngineKind>{EngineKind::postgres, EngineKind::greenplum,
                                                EngineKind::mysql, EngineKind::mariadb,
                                                EngineKind::singlestore, EngineKind::sqlite,
                                                EngineKind::mongodb}));
  // Neo4j mixes both values, seven on and six off, so a key tied to the wrong field can show up,
  // which a set of equal flags would hide.
  std::string neo;
  write_features_json(neo, engine_features(EngineKind::neo4j));
  EXPECT_EQ(neo,
            R"j({"explorer":true,"query_editor":true,"grid_edit":false,"import_export":true,)j"
            R"j("cancel":true,"ddl":false,"schemas":false,"materialized_views":false,)j"
            R"j("explain":true,"monitoring":true,"transactions":true,"schema_diff":false,)j"
            R"j("backup":false})j");
}

// The whole list, byte for byte: every text, mark, hue, port and flag.
TEST(EngineTest, EngineListGolden) {
  // The fragment starts at the capabilities key and closes just the inner object; each entry adds
  // the brace that ends it.
  const std::string kAll =
      R"j("capabilities":{"explorer":true,"query_editor":true,"grid_edit":true,"import_export":true,"cancel":true,"ddl":true,"schemas":true,"materialized_views":true,"explain":true,"monitoring":true,"transactions":true,"schema_diff":true,"backup":true})j";
  // Differs from kAll in schemas and materialized_views, both false for the MySQL family.
  const std::string kMy =
      R"j("capabilities":{"explorer":true,"query_editor":true,"grid_edit":true,"import_export":true,"cancel":true,"ddl":true,"schemas":false,"materialized_views":false,"explain":true,"monitoring":true,"transactions":true,"schema_diff":true,"backup":true})j";
  const std::string kNone =
      R"j("capabilities":{"explorer":false,"query_editor":false,"grid_edit":false,"import_export":false,"cancel":false,"ddl":false,"schemas":false,"materialized_views":false,"explain":false,"monitoring":false,"transactions":false,"schema_diff":false,"backup":false})j";
  // One literal per engine, in kind order, each followed by its flags and closing brace. The j
  // delimiter is needed because texts such as "Cypher (HTTP)" put a parenthesis right before a
  // quote, which would end a plain raw string. The middle dots and dashes stand here unescaped, so
  // the writer must leave them as they are. Unavailable entries keep their other fields: redshift
  // still shows beta true, and sqlite shows file_based true with a null port.
  std::string expected =
      R"j([{"engine":"postgres","name":"PostgreSQL","mark":"Pg","hue":250,"group":"relational","language":"SQL","default_port":5432,"summary":"5432 · SQL · v12–17","versions":"Versions 12–17 · also Timescale, Supabase, Neon","priority":"MVP","available":true,"beta":false,"file_based":false,)j" +
      kAll + "}," +
      R"j({"engine":"mysql","name":"MySQL","mark":"My","hue":220,"group":"relational","language":"SQL","default_port":3306,"summary":"3306 · SQL · v5.7–8.4","versions":"Versions 5.7–8.4","priority":"P0","available":false,"beta":false,"file_based":false,)j" +
      kNone + "}," +
      R"j({"engine":"mariadb","name":"MariaDB","mark":"Ma","hue":60,"group":"relational","language":"SQL","default_port":3306,"summary":"3306 · SQL · v10.6–11","versions":"Versions 10.6–11 · MySQL adapter","priority":"P0","available":false,"beta":false,"file_based":false,)j" +
      kNone + "}," +
      R"j({"engine":"singlestore","name":"SingleStore","mark":"S2","hue":290,"group":"analytical","language":"SQL","default_port":3306,"summary":"3306 · MySQL wire · v8–9","versions":"Versions 8–9 (tested 9.1) · MySQL adapter","priority":"P2","available":false,"beta":false,"file_based":false,)j" +
      kNone + "}," +
      R"j({"engine":"sqlite","name":"SQLite","mark":"Sl","hue":200,"group":"relational","language":"SQL","default_port":null,"summary":"local file · SQL","versions":"Local database file","priority":"P0","available":false,"beta":false,"file_based":true,)j" +
      kNone + "}," +
      R"j({"engine":"sqlserver","name":"SQL Server","mark":"Ms","hue":0,"group":"relational","language":"T-SQL","default_port":1433,"summary":"1433 · T-SQL · 2017–2022","versions":"2017–2022","priority":"P1","available":false,"beta":false,"file_based":false,)j" +
      kNone + "}," +
      R"j({"engine":"oracle","name":"Oracle","mark":"Or","hue":15,"group":"relational","language":"PL/SQL","default_port":1521,"summary":"1521 · PL/SQL · 19c–23ai","versions":"19c–23ai","priority":"P2","available":false,"beta":false,"file_based":false,)j" +
      kNone + "}," +
      R"j({"engine":"cockroachdb","name":"CockroachDB","mark":"Cr","hue":280,"group":"relational","language":"SQL","default_port":26257,"summary":"26257 · Postgres wire","versions":"Postgres wire protocol","priority":"P2","available":false,"beta":false,"file_based":false,)j" +
      kNone + "}," +
      R"j({"engine":"redshift","name":"Amazon Redshift","mark":"Rs","hue":235,"group":"analytical","language":"SQL","default_port":5439,"summary":"5439 · Postgres wire","versions":"Provisioned and Serverless · password sign-in","priority":"P2","available":false,"beta":true,"file_based":false,)j" +
      kNone + "}," +
      R"j({"engine":"greenplum","name":"Greenplum","mark":"Gp","hue":165,"group":"analytical","language":"SQL","default_port":5432,"summary":"5432 · SQL · v6–7","versions":"Greenplum 6–7 · also Apache Cloudberry","priority":"P2","available":false,"beta":false,"file_based":false,)j" +
      kNone + "}," +
      R"j({"engine":"clickhouse","name":"ClickHouse","mark":"Ch","hue":95,"group":"analytical","language":"SQL","default_port":8123,"summary":"8123 · SQL","versions":"Read-heavy analytics","priority":"P1","available":false,"beta":false,"file_based":false,)j" +
      kNone + "}," +
      R"j({"engine":"duckdb","name":"DuckDB","mark":"Dk","hue":85,"group":"analytical","language":"SQL","default_port":null,"summary":"local file · SQL","versions":"Local files, Parquet and CSV","priority":"P2","available":false,"beta":false,"file_based":true,)j" +
      kNone + "}," +
      R"j({"engine":"snowflake","name":"Snowflake","mark":"Sf","hue":210,"group":"analytical","language":"SQL","default_port":443,"summary":"HTTPS · SQL","versions":"Cloud warehouse","priority":"P2","available":false,"beta":false,"file_based":false,)j" +
      kNone + "}," +
      R"j({"engine":"bigquery","name":"BigQuery","mark":"Bq","hue":235,"group":"analytical","language":"GoogleSQL","default_port":null,"summary":"HTTPS · GoogleSQL","versions":"Google Cloud warehouse · REST API v2","priority":"P2","available":false,"beta":false,"file_based":false,)j" +
      kNone + "}," +
      R"j({"engine":"vertica","name":"Vertica","mark":"Vt","hue":125,"group":"analytical","language":"SQL","default_port":5433,"summary":"5433 · SQL · v12–26","versions":"OpenText Vertica 12–26 · columnar MPP","priority":"P2","available":false,"beta":false,"file_based":false,)j" +
      kNone + "}," +
      R"j({"engine":"redis","name":"Redis","mark":"Rd","hue":25,"group":"key_value","language":"Commands","default_port":6379,"summary":"6379 · commands · v6–7","versions":"Versions 6–7","priority":"P1","available":false,"beta":false,"file_based":false,)j" +
      kNone + "}," +
      R"j({"engine":"valkey","name":"Valkey","mark":"Vk","hue":175,"group":"key_value","language":"Commands","default_port":6379,"summary":"6379 · Redis-compatible","versions":"Redis-compatible","priority":"P2","available":false,"beta":false,"file_based":false,)j" +
      kNone + "}," +
      R"j({"engine":"dragonfly","name":"Dragonfly","mark":"Df","hue":265,"group":"key_value","language":"Commands","default_port":6379,"summary":"6379 · Redis-compatible","versions":"Redis-compatible (Dragonfly 1.x)","priority":"P2","available":false,"beta":false,"file_based":false,)j" +
      kNone + "}," +
      R"j({"engine":"mongodb","name":"MongoDB","mark":"Mg","hue":145,"group":"document","language":"MQL","default_port":27017,"summary":"27017 · MQL · v5–8","versions":"Versions 5–8","priority":"P2","available":false,"beta":false,"file_based":false,)j" +
      kNone + "}," +
      R"j({"engine":"dynamodb","name":"DynamoDB","mark":"Dy","hue":330,"group":"document","language":"PartiQL","default_port":443,"summary":"AWS · PartiQL","versions":"AWS or DynamoDB Local","priority":"P2","available":false,"beta":true,"file_based":false,)j" +
      kNone + "}," +
      R"j({"engine":"cassandra","name":"Cassandra","mark":"Cs","hue":300,"group":"wide_column","language":"CQL","default_port":9042,"summary":"9042 · CQL · v4–5","versions":"Versions 4–5","priority":"P2","available":false,"beta":false,"file_based":false,)j" +
      kNone + "}," +
      R"j({"engine":"scylladb","name":"ScyllaDB","mark":"Sc","hue":330,"group":"wide_column","language":"CQL","default_port":9042,"summary":"9042 · CQL","versions":"Cassandra adapter","priority":"P2","available":false,"beta":false,"file_based":false,)j" +
      kNone + "}," +
      R"j({"engine":"elasticsearch","name":"Elasticsearch","mark":"Es","hue":55,"group":"search_graph","language":"Query DSL","default_port":9200,"summary":"9200 · Query DSL","versions":"Also OpenSearch","priority":"P2","available":false,"beta":false,"file_based":false,)j" +
      kNone + "}," +
      R"j({"engine":"neo4j","name":"Neo4j","mark":"N4","hue":190,"group":"search_graph","language":"Cypher","default_port":7474,"summary":"7474 · Cypher (HTTP)","versions":"Graph · Neo4j 5.19+ Query API","priority":"P2","available":false,"beta":false,"file_based":false,)j" +
      kNone + "}," +
      R"j({"engine":"libsql","name":"libSQL","mark":"Ls","hue":170,"group":"relational","language":"SQL","default_port":443,"summary":"HTTPS · SQLite (Hrana)","versions":"Turso or self-hosted sqld","priority":"P2","available":false,"beta":false,"file_based":false,)j" +
      kNone + "}," +
      R"j({"engine":"d1","name":"Cloudflare D1","mark":"D1","hue":45,"group":"relational","language":"SQL","default_port":443,"summary":"Cloudflare API · SQLite","versions":"Serverless SQLite on Cloudflare","priority":"P2","available":false,"beta":false,"file_based":false,)j" +
      kNone + "}]";
  // PostgreSQL alone is available, so the other 25 entries must end in kNone even though
  // engine_list hands over their real features.
  EXPECT_EQ(engine_list(EngineKind::postgres), expected);

  // An available MySQL-family entry reports the family's flags.
  std::string mariadb;
  // The list above shows MariaDB as unavailable, so its flags do not reach the golden text; this
  // entry turns availability on.
  write_engine_list_entry(mariadb, EngineKind::mariadb, true, engine_features(EngineKind::mariadb));
  // Capabilities is the last key, so checking the end of the text is enough: kMy, then the brace
  // that closes the entry. The list already covers the descriptor fields before it.
  EXPECT_TRUE(mariadb.ends_with(kMy + "}")) << mariadb;
}

}  // namespace
}  // namespace zv::core
