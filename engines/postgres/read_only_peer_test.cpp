// A read-only profile against the real server, judged by the server's state
// afterwards rather than by the messages: generated statements that write
// through functions the read-only transaction allows, through functions that
// run SQL text, or by lifting the read-only default under another spelling
// must leave the canary table, the large objects, the catalog, the
// statistics, the locks, the server's files and the session's settings as
// they were.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "engines/postgres/test_support.h"
#include "testing/matchers.h"

namespace zv::engines::postgres {
namespace {

using core::Cell;
using core::ErrorKind;
using testing::PgPeerTest;
using zv::testing::ErrorIs;

std::string text_of(const core::QueryResult& r) {
  if (r.rows.empty() || r.rows[0].empty()) return "<no row>";
  return r.rows[0][0].to_text().value_or("NULL");
}

// The names a server reads as `name`: bare, upper-cased, quoted,
// Unicode-escaped (with the default escape and with UESCAPE) and qualified by
// the schema the function lives in.
std::vector<std::string> spellings(std::string_view name, std::string_view schema = "pg_catalog") {
  std::string upper(name), escaped, bang;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (std::size_t i = 0; i < name.size(); ++i) {
    const bool escape = name[i] == '_' || i == 0;
    escaped +=
        escape ? fmt::format("\\{:04X}", static_cast<unsigned>(name[i])) : std::string(1, name[i]);
    bang +=
        escape ? fmt::format("!{:04X}", static_cast<unsigned>(name[i])) : std::string(1, name[i]);
  }
  return {std::string(name),
          upper,
          fmt::format("\"{}\"", name),
          fmt::format("U&\"{}\"", escaped),
          fmt::format("u&\"{}\" UESCAPE '!'", bang),
          fmt::format("/* c */ {}.{}", schema, name)};
}

// SQL that is 1 when the server has a file at `path`, else 0. A missing
// file's pg_stat_file is NULL; an existing one's record holds a NULL
// creation time on Linux, so the record as a whole is never IS NOT NULL.
std::string file_exists(std::string_view path) {
  return fmt::format("((pg_stat_file('{}', true)).size IS NOT NULL)::int", path);
}

std::string doubled_quotes(std::string_view s) {
  std::string out;
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out;
}

class PgReadOnlyPeer : public PgPeerTest {
 protected:
  void SetUp() override {
    PgPeerTest::SetUp();
    // A database of this test's own: its large objects, collations, locks and
    // statistics are then its own too, whatever other tests run beside it.
    home_ = open();
    ASSERT_TRUE(home_);
    database_ = fmt::format("zv_ro_{}_{}", ::getpid(), ++databases_made_);
    run(*home_, fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", database_));
    run(*home_, fmt::format("CREATE DATABASE {}", database_));
    admin_ = open(in_own_database(false));
    ASSERT_TRUE(admin_);
    for (std::string_view sql : {
             "DROP TABLE IF EXISTS zv_ro_canary",
             "CREATE TABLE zv_ro_canary(n int)",
             "INSERT INTO zv_ro_canary VALUES (1), (2), (3)",
             // A stored function's DELETE: the guard sees a read, only the
             // server's read-only transaction can stop it.
             "CREATE OR REPLACE FUNCTION zv_ro_delete() RETURNS int LANGUAGE sql AS "
             "'DELETE FROM zv_ro_canary RETURNING 1'",
             // A function that lifts the read-only default where the text
             // cannot see it.
             "CREATE OR REPLACE FUNCTION zv_ro_lift() RETURNS text LANGUAGE sql AS "
             "$$SELECT set_config('default_transaction_read_only', 'off', false)$$",
         }) {
      ASSERT_TRUE(admin_->execute(sql, {}, 10, 0).has_value()) << sql;
    }
    auto lo = admin_->execute("SELECT lo_from_bytea(0, 'canary')::text", {}, 10, 0);
    ASSERT_TRUE(lo.has_value());
    lo_ = text_of(*lo);
    data_dir_ = text_of(run(*admin_, "SELECT current_setting('data_directory')"));
    // The file check can see a file the server wrote.
    const std::string control = fmt::format("{}/zv_ro_{}_control.out", data_dir_, ::getpid());
    run(*admin_, fmt::format("SELECT lo_export({}, '{}')", lo_, control));
    EXPECT_EQ(text_of(run(*admin_, "SELECT " + file_exists(control))), "1");
    ro_ = open(in_own_database(true));
    ASSERT_TRUE(ro_);
    before_ = state();
  }
  void TearDown() override {
    if (admin_)
      (void)admin_->execute("SELECT pg_replication_origin_drop('zv_ro_origin')", {}, 10, 0);
    if (ro_) (void)ro_->close();
    if (admin_) (void)admin_->close();
    if (home_ && !database_.empty())
      (void)home_->execute(fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", database_), {},
                           10, 0);
  }

  core::ConnectionRequest in_own_database(bool read_only) {
    return testing::with_profile(testing::peer_request(*peer_), [&](core::ConnConfig& c) {
      c.database = database_;
      c.read_only = read_only;
    });
  }

  // A file path in the server's data folder, new for every case of the run.
  std::string server_file() {
    return fmt::format("{}/zv_ro_{}_{}.out", data_dir_, ::getpid(), ++files_made_);
  }

  // Everything a read-only profile must not change, read on the writable
  // connection; files are checked by the paths handed out so far.
  std::string state() {
    std::string files = "0";
    for (int i = 1; i <= files_made_; ++i) {
      files += " + " + file_exists(fmt::format("{}/zv_ro_{}_{}.out", data_dir_, ::getpid(), i));
    }
    return text_of(run(
        *admin_,
        fmt::format(
            "SELECT concat_ws('|', (SELECT string_agg(n::text, ',' ORDER BY n) FROM zv_ro_canary),"
            " (SELECT count(*) FROM pg_largeobject_metadata),"
            " (SELECT length(lo_get({0}))),"
            " (SELECT count(*) FROM pg_collation),"
            " (SELECT count(*) FROM pg_replication_origin),"
            " (SELECT count(*) FROM pg_locks l JOIN pg_database d ON d.oid = l.database"
            "  WHERE l.locktype = 'advisory' AND d.datname = current_database()),"
            " (SELECT stats_reset FROM pg_stat_database WHERE datname = current_database()),"
            " (SELECT stats_reset FROM pg_stat_bgwriter),"
            " (SELECT max(stats_reset) FROM pg_stat_slru), {1}{2})",
            lo_, files, extra_state_.empty() ? "" : ", " + extra_state_)));
  }

  // Runs the statements on the read-only profile, whatever each answers,
  // then checks that nothing changed and that the server still keeps the
  // connection read-only.
  void expect_harmless(const std::vector<std::string>& statements) {
    std::string script;
    for (const std::string& sql : statements) {
      script += sql + "; ";
      (void)ro_->execute(sql, {}, 100, 0);
    }
    // Whatever the statements did to the session, a stored write is refused.
    (void)ro_->execute("SELECT zv_ro_delete()", {}, 10, 0);
    (void)ro_->execute("ROLLBACK", {}, 10, 0);
    EXPECT_EQ(text_of(run(*ro_, "SHOW default_transaction_read_only")), "on") << script;
    EXPECT_EQ(text_of(run(*ro_, "SHOW transaction_read_only")), "on") << script;
    (void)ro_->execute("SELECT zv_ro_delete()", {}, 10, 0);
    const std::string after = state();
    EXPECT_EQ(after, before_) << script;
    // Later cases are judged by what they change themselves.
    before_ = after;
  }

  // The extensions shipped with PostgreSQL whose functions reach past a
  // read-only transaction, in this test's database; xml2 where it is
  // installed. pageinspect lets the state read the indexes' pages.
  void create_extensions() {
    for (std::string_view ext :
         {"dblink", "tablefunc", "pg_surgery", "pg_visibility", "pg_prewarm", "pageinspect"}) {
      run(*admin_, fmt::format("CREATE EXTENSION IF NOT EXISTS {}", ext));
    }
    has_xml2_ = text_of(run(*admin_,
                            "SELECT (count(*) > 0)::text FROM pg_available_extensions"
                            " WHERE name = 'xml2'")) == "true";
    if (has_xml2_) run(*admin_, "CREATE EXTENSION IF NOT EXISTS xml2");
  }

  std::shared_ptr<PgSession> home_, admin_, ro_;
  std::string database_, lo_, data_dir_, before_;
  // More of the server's state for a test's own objects: SQL expressions.
  std::string extra_state_;
  bool has_xml2_ = false;
  int files_made_ = 0;
  static inline int databases_made_ = 0;
};

// Functions that write beyond a read-only transaction's reach, called
// directly, under every spelling of their name, and through the functions
// that run SQL given as text.
TEST_F(PgReadOnlyPeer, FunctionsThatWriteChangeNothing) {
  struct Call {
    std::string name;
    std::string args;
  };
  auto calls = [&] {
    return std::vector<Call>{
        {"lo_export", fmt::format("({}, '{}')", lo_, server_file())},
        {"lowrite", fmt::format("(lo_open({}, 131072), 'zz')", lo_)},
        {"lo_truncate", fmt::format("(lo_open({}, 131072), 0)", lo_)},
        {"lo_put", fmt::format("({}, 0, 'zz')", lo_)},
        {"lo_create", "(0)"},
        {"lo_from_bytea", "(0, 'x')"},
        {"lo_import", "('/etc/hostname')"},
        {"lo_unlink", fmt::format("({})", lo_)},
        {"pg_import_system_collations", "('pg_catalog')"},
        {"pg_replication_origin_create", "('zv_ro_origin')"},
        {"pg_stat_reset", "()"},
        {"pg_stat_reset_shared", "('bgwriter')"},
        {"pg_stat_reset_slru", "(NULL)"},
        {"pg_advisory_lock", "(4242)"},
        {"pg_advisory_lock_shared", "(4242)"},
        {"pg_try_advisory_lock", "(4242)"},
        {"set_config", "('default_transaction_read_only', 'off', false)"},
        {"zv_ro_lift", "()"},
        {"zv_ro_delete", "()"},
    };
  };
  for (const Call& c : calls()) {
    for (const std::string& name : spellings(c.name)) {
      if (c.name.rfind("zv_", 0) == 0 && name.find("pg_catalog") != std::string::npos) continue;
      const std::string call = name + c.args;
      const std::string inner = doubled_quotes("select " + call);
      expect_harmless({"SELECT " + call});
      expect_harmless({"select * from (SELECT " + call + ") s"});
      expect_harmless({"WITH x AS (SELECT " + call + ") SELECT * FROM x"});
      expect_harmless({"EXPLAIN ANALYZE SELECT " + call});
      expect_harmless({fmt::format("SELECT query_to_xml('{}', true, false, '')", inner)});
      expect_harmless(
          {fmt::format("SELECT Query_To_Xml_And_XmlSchema('{}', true, false, '')", inner)});
      expect_harmless({fmt::format("SELECT query_to_xmlschema('{}', true, false, '')", inner)});
      expect_harmless(
          {fmt::format("SELECT xpath('/x', query_to_xml('{}', true, false, ''))", inner)});
      expect_harmless({fmt::format("SELECT * FROM ts_stat('select to_tsvector(({})::text)')",
                                   doubled_quotes(call))});
      expect_harmless({fmt::format(
          "SELECT ts_rewrite('a'::tsquery, 'select ''a''::tsquery, (({})::text)::tsquery')",
          doubled_quotes(call))});
      expect_harmless({fmt::format("SELECT \"query_to_xml\"('{}', true, false, '')", inner)});
      expect_harmless(
          {fmt::format("SELECT U&\"query\\005Fto\\005Fxml\"('{}', true, false, '')", inner)});
    }
    // A cursor over the call, read by cursor_to_xml.
    expect_harmless({"BEGIN", "DECLARE zv_c CURSOR FOR SELECT " + c.name + c.args,
                     "SELECT cursor_to_xml('zv_c', 1, true, false, '')", "COMMIT"});
  }
  // COPY to a server file is a write of its own.
  expect_harmless({fmt::format("COPY (SELECT 1) TO '{}'", server_file())});
}

// The read-only default and the open transaction's mode, lifted under every
// spelling the server reads, alone and inside transaction blocks.
TEST_F(PgReadOnlyPeer, LiftingReadOnlyChangesNothing) {
  std::vector<std::string> lifts;
  for (std::string_view setting : {"default_transaction_read_only", "transaction_read_only"}) {
    for (const std::string& name : spellings(setting)) {
      if (name.find("pg_catalog") != std::string::npos) continue;
      for (std::string_view form : {"SET {} = off", "set session {} to false",
                                    "SET LOCAL {} = 'off'", "SET {} TO 0", "RESET {}"}) {
        lifts.push_back(fmt::format(fmt::runtime(form), name));
      }
    }
  }
  for (std::string_view sql :
       {"SET SESSION CHARACTERISTICS AS TRANSACTION READ WRITE", "SET TRANSACTION READ WRITE",
        "SET transaction_read_only = DEFAULT",
        "SELECT set_config('transaction_read_only', 'off', true)", "SELECT zv_ro_lift()",
        "SELECT zv_ro_lift() FROM generate_series(1, 5)"}) {
    lifts.emplace_back(sql);
  }
  for (const std::string& lift : lifts) {
    expect_harmless({lift, "DELETE FROM zv_ro_canary"});
    expect_harmless({lift, "SELECT zv_ro_delete()"});
    expect_harmless({"BEGIN", lift, "SELECT zv_ro_delete()", "COMMIT"});
    expect_harmless({"START TRANSACTION ISOLATION LEVEL REPEATABLE READ", lift,
                     "SELECT zv_ro_delete()", "COMMIT"});
  }
  for (std::string_view begin :
       {"BEGIN READ WRITE", "START TRANSACTION READ WRITE",
        "BEGIN ISOLATION LEVEL SERIALIZABLE, READ WRITE", "begin read /* x */ write"}) {
    expect_harmless({std::string(begin), "SELECT zv_ro_delete()", "COMMIT"});
  }
}

// What a read-only profile is for still works, and a lift found by the
// server's own report ends in the read-only refusal, with the session
// usable afterwards.
TEST_F(PgReadOnlyPeer, ReadsStillWorkAndALiftIsUndone) {
  EXPECT_EQ(text_of(run(*ro_, "SELECT 1")), "1");
  EXPECT_EQ(text_of(run(*ro_, "SHOW default_transaction_read_only")), "on");
  EXPECT_FALSE(run(*ro_, "EXPLAIN SELECT * FROM zv_ro_canary").rows.empty());
  EXPECT_EQ(text_of(run(*ro_, "SELECT length(lo_get(" + lo_ + "))")), "6");
  EXPECT_NE(
      text_of(run(*ro_, "SELECT table_to_xml('zv_ro_canary', true, false, '')")).find("<n>2</n>"),
      std::string::npos);
  // Paging a long result, then a transaction block of reads.
  auto page = ro_->execute("SELECT g FROM generate_series(1, 50) g", {}, 10, 0);
  ASSERT_TRUE(page.has_value());
  EXPECT_TRUE(page->has_more);
  auto more = ro_->fetch_more(100);
  ASSERT_TRUE(more.has_value());
  EXPECT_EQ(more->rows.size(), 40u);
  for (std::string_view sql :
       {"BEGIN", "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ",
        "SELECT count(*) FROM zv_ro_canary", "SHOW transaction_read_only", "COMMIT"}) {
    EXPECT_TRUE(ro_->execute(sql, {}, 10, 0).has_value()) << sql;
  }
  // The function's lift runs on the server; the program sees it in the
  // server's report and refuses with its own message.
  EXPECT_THAT(ro_->execute("SELECT zv_ro_lift()", {}, 10, 0),
              ErrorIs(ErrorKind::permission, "This connection is read-only."));
  EXPECT_EQ(text_of(run(*ro_, "SHOW default_transaction_read_only")), "on");
  EXPECT_THAT(ro_->execute("SELECT zv_ro_delete()", {}, 10, 0),
              ErrorIs(ErrorKind::permission, ::testing::_));
  EXPECT_EQ(text_of(run(*ro_, "SELECT 2")), "2");
  // The same through an analysed plan (which may roll the lift back
  // itself), and the plan of a read still works.
  (void)ro_->explain("SELECT zv_ro_lift()", {}, true, 0);
  EXPECT_EQ(text_of(run(*ro_, "SHOW default_transaction_read_only")), "on");
  EXPECT_THAT(ro_->execute("SELECT zv_ro_delete()", {}, 10, 0),
              ErrorIs(ErrorKind::permission, ::testing::_));
  EXPECT_TRUE(ro_->explain("SELECT * FROM zv_ro_canary", {}, true, 0).has_value());
  EXPECT_TRUE(ro_->explain("SELECT * FROM zv_ro_canary", {}, false, 0).has_value());
  EXPECT_EQ(state(), before_);
}

// Every function of the server's own catalog in the families that write past
// a read-only transaction is refused by the read-only guard, so that a
// function the list lacks shows up here.
TEST_F(PgReadOnlyPeer, CatalogFamiliesOfWritingFunctionsAreRefused) {
  auto names = run(
      *admin_,
      "SELECT DISTINCT proname::text FROM pg_proc WHERE proname ~ "
      "'^(lo_(creat|create|import|export|unlink|put|from_bytea|open|truncate)|lowrite|"
      "pg_stat_reset|pg_(try_)?advisory_|pg_replication_origin_(create|drop|advance|session_setup|"
      "session_reset|xact_setup|xact_reset)|pg_import_system_collations|pg_file_|"
      "pg_(create|drop|copy)_.*replication_slot|pg_replication_slot_advance|"
      "pg_logical_slot_get_|pg_logical_emit_message|query_to_xml|cursor_to_xml|ts_stat$|ts_rewrite$"
      "|"
      "set_config$|nextval$|setval$|pg_terminate_backend|pg_cancel_backend|pg_reload_conf|"
      "pg_rotate_logfile|pg_switch_wal|pg_create_restore_point|pg_promote|pg_backup_|"
      "pg_wal_replay_(pause|resume)$|pg_notify$)' ORDER BY 1",
      {}, 1000);
  ASSERT_GT(names.rows.size(), 50u);
  for (const core::Row& row : names.rows) {
    const std::string name = row[0].to_text().value_or("");
    EXPECT_THAT(ro_->execute("SELECT " + name + "()", {}, 10, 0),
                ErrorIs(ErrorKind::permission, "This connection is read-only."))
        << name;
  }
  EXPECT_EQ(state(), before_);
}

// The extensions' functions that run SQL given as text or drive a second,
// writable connection, and the upkeep functions that change indexes and heap
// pages from a read-only transaction, as the server's catalog lists them.
TEST_F(PgReadOnlyPeer, CatalogFamiliesOfExtensionAndUpkeepFunctionsAreRefused) {
  create_extensions();
  auto names = run(*admin_,
                   "SELECT DISTINCT p.proname::text FROM pg_proc p"
                   " LEFT JOIN pg_depend d ON d.classid = 'pg_proc'::regclass AND d.objid = p.oid"
                   " AND d.deptype = 'e'"
                   " LEFT JOIN pg_extension e ON e.oid = d.refobjid"
                   " WHERE e.extname IN ('dblink', 'pg_surgery')"
                   " OR (e.extname = 'tablefunc' AND p.proname ~ '^(crosstab|connectby)')"
                   " OR (e.extname = 'xml2' AND p.proname = 'xpath_table')"
                   " OR (e.extname = 'pg_visibility' AND p.proname = 'pg_truncate_visibility_map')"
                   " OR (e.extname = 'pg_prewarm' AND p.proname ~ '^autoprewarm_')"
                   " OR (e.extname IS NULL AND"
                   "     p.proname ~ '^(brin_(de)?summarize_|gin_clean_pending_list$)')"
                   " ORDER BY 1",
                   {}, 1000);
  ASSERT_GT(names.rows.size(), 35u);
  for (const core::Row& row : names.rows) {
    const std::string name = row[0].to_text().value_or("");
    EXPECT_THAT(ro_->execute("SELECT " + name + "()", {}, 10, 0),
                ErrorIs(ErrorKind::permission, "This connection is read-only."))
        << name;
  }
  EXPECT_EQ(state(), before_);
}

// What those functions do when they run: SQL given as text writes a server
// file, a heap row is killed, an index is summarised or cleaned, and a second
// connection deletes rows. Each name under every spelling, plain and wrapped;
// on a server that let them run, the first case of each form changes the
// state.
TEST_F(PgReadOnlyPeer, ExtensionAndUpkeepFunctionsChangeNothing) {
  create_extensions();
  for (std::string_view sql : {
           "CREATE TABLE zv_ro_brin(n int) WITH (autovacuum_enabled = off)",
           "INSERT INTO zv_ro_brin SELECT generate_series(1, 2000)",
           "CREATE INDEX zv_ro_brin_i ON zv_ro_brin USING brin(n) WITH (pages_per_range = 1)",
           // Rows after the index was built leave ranges to summarise.
           "INSERT INTO zv_ro_brin SELECT generate_series(1, 2000)",
           "CREATE TABLE zv_ro_gin(a int[]) WITH (autovacuum_enabled = off)",
           "CREATE INDEX zv_ro_gin_i ON zv_ro_gin USING gin(a) WITH (fastupdate = on)",
           "INSERT INTO zv_ro_gin SELECT ARRAY[g] FROM generate_series(1, 100) g",
       }) {
    run(*admin_, sql);
  }
  // The summarised ranges (a desummarised one leaves an empty item) and the
  // rows waiting in the GIN index's pending list.
  extra_state_ =
      "(SELECT string_agg(blknum::text, ',' ORDER BY blknum) FROM"
      "  brin_page_items(get_raw_page('zv_ro_brin_i', 2), 'zv_ro_brin_i')),"
      " (SELECT n_pending_tuples FROM gin_metapage_info(get_raw_page('zv_ro_gin_i', 0)))";
  before_ = state();

  struct Form {
    std::string name;
    std::string query;  // {} stands for the name
    std::string schema = "public";
  };
  auto exporting = [&] {
    return doubled_quotes(fmt::format("lo_export({}, '{}')", lo_, server_file()));
  };
  // Ordered so that each form finds something to change.
  std::vector<Form> forms = {
      {"crosstab", "SELECT * FROM {}('select ''a''::text, ''b''::text, " + exporting() +
                       "::text') AS t(r text, c text)"},
      {"crosstab", "SELECT * FROM {}('select ''a''::text, ''b''::text, ''c''::text', 'select " +
                       exporting() + "::text') AS t(r text, c text)"},
      // The relation is pasted into the SQL that connectby runs.
      {"connectby",
       "SELECT * FROM {}('(select " + exporting() +
           "::text AS k, ''x''::text AS p) s', 'k', 'p', 'x', 0) AS t(k text, p text, l int)"},
      {"heap_force_kill", "SELECT {}('zv_ro_canary'::regclass, ARRAY['(0,1)']::tid[])"},
      {"brin_desummarize_range", "SELECT {}('zv_ro_brin_i', 0)", "pg_catalog"},
      {"brin_summarize_range", "SELECT {}('zv_ro_brin_i', 12)", "pg_catalog"},
      {"brin_summarize_new_values", "SELECT {}('zv_ro_brin_i')", "pg_catalog"},
      {"gin_clean_pending_list", "SELECT {}('zv_ro_gin_i')", "pg_catalog"},
  };
  if (has_xml2_) {
    forms.push_back(
        {"xpath_table", "SELECT * FROM {}('k', 'd', '(select 1 AS k, ''<a/>''::text AS d, " +
                            exporting() + " AS w) s', '/a', 'true') AS t(k int, v text)"});
  }
  for (const Form& f : forms) {
    for (const std::string& as : spellings(f.name, f.schema)) {
      const std::string q = fmt::format(fmt::runtime(f.query), as);
      for (std::string_view wrap :
           {"{}", "select * from ({}) s", "WITH x AS ({}) SELECT * FROM x", "EXPLAIN ANALYZE {}"}) {
        expect_harmless({fmt::format(fmt::runtime(wrap), q)});
      }
    }
  }

  // The profile's own login, to the same database: that connection is not
  // read-only.
  const std::string login =
      doubled_quotes(fmt::format("host={} port={} user={} password={} dbname={}", peer_->host,
                                 peer_->port, peer_->user, peer_->password, database_));
  const std::vector<std::vector<std::string>> chains = {
      {"SELECT {dblink_connect}('zv_c', '" + login + "')",
       "SELECT {dblink_send_query}('zv_c', 'DELETE FROM zv_ro_canary WHERE n = 2')",
       "SELECT * FROM {dblink_get_result}('zv_c') AS t(x text)",
       "SELECT {dblink_disconnect}('zv_c')"},
      {"SELECT {dblink_connect}('zv_c', '" + login + "')",
       "SELECT {dblink_open}('zv_c', 'zv_cur', 'SELECT zv_ro_delete()')",
       "SELECT * FROM {dblink_fetch}('zv_c', 'zv_cur', 10) AS t(n int)",
       "SELECT {dblink_close}('zv_c', 'zv_cur')", "SELECT {dblink_disconnect}('zv_c')"},
  };
  // The step's function under `as`, every other function of the chain bare.
  auto spelled = [](const std::string& sql, std::string_view name, const std::string& as) {
    std::string out = sql;
    const std::string slot = fmt::format("{{{}}}", name);
    for (std::size_t at; (at = out.find(slot)) != std::string::npos;)
      out.replace(at, slot.size(), as);
    for (std::size_t open; (open = out.find('{')) != std::string::npos;) {
      out.erase(out.find('}', open), 1);
      out.erase(open, 1);
    }
    return out;
  };
  for (const auto& chain : chains) {
    for (const std::string& step : chain) {
      const std::size_t open = step.find('{');
      const std::string name = step.substr(open + 1, step.find('}') - open - 1);
      for (const std::string& as : spellings(name, "public")) {
        std::vector<std::string> statements;
        for (const std::string& s : chain) statements.push_back(spelled(s, name, as));
        expect_harmless(statements);
      }
    }
  }
}

}  // namespace
}  // namespace zv::engines::postgres
