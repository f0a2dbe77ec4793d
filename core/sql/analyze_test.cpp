/*
 * Feeds literal texts in many query languages to the statement classifier and the script splitter
 * and compares the answers with expected tables. The classification tests share one path, from
 * tokenizing through dropping insignificant tokens to classify_statement, and check kind, write
 * flag and risk, or the write flag alone. The splitter tests cut whole scripts and compare the
 * pieces, their positions, parameters and first words, then require that facts gathered while
 * splitting equal those read from a piece by itself. Each table is local to its test and no
 * mutable state is shared, so the tests can run in any order. The expectations lean towards
 * caution: a script or statement that cannot be read or recognised is expected to count as a
 * write.
 */
#include "core/sql/analyze.h"

#include "core/engine.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zv::core {
namespace {

using F = SqlFlavor;
using K = StatementKind;
using R = StatementRisk;
// Typed as the optional itself so that it fits the last column of a table row. A row holding it
// fails when the classifier reports any risk at all, not only when it reports a wrong one.
constexpr std::optional<R> kNone = std::nullopt;

// One expected classification. The members are filled by position in the tables, so changing their
// order means changing the rows as well.
struct Case {
  // Part of the input, not just a label: the same text may read differently elsewhere. "BEGIN" is
  // a transaction on postgres, a call on oracle and other on sqlserver.
  F flavor;
  std::string_view text;
  // The kind of the outermost or main statement, which need not explain the write flag: a SELECT
  // over a CTE that deletes is still K::select, and an EXPLAIN that runs a DELETE is still
  // K::explain.
  K kind;
  // Whether a read-only guard has to refuse the text. It is wider than changing rows: a locking
  // SELECT, a server setting and unrecognised text are all expected to be true.
  bool writes;
  // Independent of the write flag in both directions. Redis "KEYS *" carries blocking_keys without
  // being a write, while a DELETE with a WHERE is a write without a risk.
  std::optional<R> risk;
};

// Upper-cases ASCII letters only and leaves every other byte alone, so the result does not depend
// on the locale. The argument is copied first, so the caller's view stays untouched.
std::string upper_ascii(std::string_view s) {
  std::string out(s);
  // The reference is needed because the loop edits the copy in place. Lower and upper case are 32
  // apart in ASCII: 'a' is 97 and becomes 65, 'A'; digits and underscores fall outside the range
  // and stay as they are.
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

// Classifies the whole text as a single statement, without splitting it first. A row that contains
// ";" such as the CQL batch therefore reaches the classifier in one piece; tests that need
// splitting call split_statements or script_writes instead.
Classification classify(std::string_view text, F flavor) {
  std::vector<Token> sig;
  for (const auto& t : tokenize_sql(text, flavor))
    if (is_significant(t)) sig.push_back(t);
  // The original text goes along with the filtered tokens, and both must describe the same string.
  // The flavor must also be the one used for tokenizing.
  return classify_statement(text, sig, flavor);
}

// Runs a table through classify and compares the three results separately. A C array converts to
// the span without a copy, so the table only has to live until this call returns.
void check(std::span<const Case> cases) {
  for (const auto& c : cases) {
    // Classified once per row, so the three expectations below judge the same result.
    Classification got = classify(c.text, c.flavor);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch. The message carries
    // flavor and text because the reported source line is the same for every row.
    EXPECT_EQ(got.kind, c.kind) << sql_flavor_name(c.flavor) << ": " << c.text << " -> "
                                << statement_kind_name(got.kind);
    EXPECT_EQ(got.writes, c.writes) << sql_flavor_name(c.flavor) << ": " << c.text;
    // Compares two optionals: an empty one equals only another empty one, so a missing risk and an
    // unexpected risk both fail.
    EXPECT_EQ(got.destructive, c.risk) << sql_flavor_name(c.flavor) << ": " << c.text;
  }
}

// Covers the general rules and the words whose meaning depends on the engine. On snowflake "BEGIN"
// and "BEGIN WORK" open a transaction, but "BEGIN RETURN 1" is a block and so a call that writes;
// sqlserver needs TRAN or TRANSACTION after BEGIN before it counts as a transaction.
TEST(Classify, Sql) {
  // A WHERE counts only at the level of its own statement. In the UPDATE row the sole WHERE sits
  // inside the subquery, so update_without_where stays; the DELETE whose own WHERE holds a
  // subquery has no risk. In the WITH rows the kind comes from the main statement while write flag
  // and risk may come from a body: a DELETE in d gives select, true, delete_without_where.
  const Case cases[] = {
      {F::postgres, "delete from t", K::delete_, true, R::delete_without_where},
      {F::postgres, "DELETE FROM t WHERE id IN (SELECT id FROM u)", K::delete_, true, kNone},
      {F::postgres, "UPDATE t SET a = (SELECT b FROM u WHERE u.id = 1)", K::update, true, R::update_without_where},
      {F::postgres, "WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", K::select, true, R::delete_without_where},
      {F::postgres, "WITH x AS (SELECT 1) SELECT * FROM x", K::select, false, kNone},
      {F::postgres, "WITH x AS (SELECT 1) UPDATE t SET a = 1 WHERE b", K::update, true, kNone},
      {F::postgres, "SELECT * INTO t2 FROM t", K::select, true, kNone},
      {F::postgres, "SELECT * FROM t FOR UPDATE", K::select, true, kNone},  // locks rows: refused read-only
      {F::postgres, "ALTER TABLE t DROP COLUMN c", K::alter, true, R::alter_drop},
      {F::postgres, "ALTER TABLE t ADD CHECK (x NOT IN (SELECT 1))", K::alter, true, kNone},
      {F::postgres, "DROP TABLE t", K::drop, true, R::drop},
      {F::postgres, "TRUNCATE t", K::truncate, true, R::truncate},
      {F::postgres, "(SELECT 1)", K::other, true, kNone},
      {F::postgres, "frobnicate the server", K::other, true, kNone},
      {F::postgres, "BEGIN", K::transaction, false, kNone},
      {F::sqlserver, "BEGIN", K::other, true, kNone},
      {F::sqlserver, "BEGIN TRAN", K::transaction, false, kNone},
      {F::sqlserver, "begin transaction", K::transaction, false, kNone},
      {F::oracle, "BEGIN", K::call, true, kNone},
      {F::snowflake, "BEGIN", K::transaction, false, kNone},
      {F::snowflake, "BEGIN WORK", K::transaction, false, kNone},
      {F::snowflake, "BEGIN RETURN 1", K::call, true, kNone},
      {F::bigquery, "BEGIN", K::call, true, kNone},
      {F::cql, "BEGIN BATCH INSERT INTO t (a) VALUES (1); APPLY BATCH", K::merge, true, kNone},
      {F::cql, "CONSISTENCY QUORUM", K::set, false, kNone},
      {F::cql, "DESCRIBE KEYSPACES", K::explain, false, kNone},
      {F::postgres, "SHOW search_path", K::show, false, kNone},
      {F::postgres, "SET search_path = a", K::set, false, kNone},
      {F::mysql, "SET NAMES utf8mb4", K::set, false, kNone},
      {F::mysql, "SET @global = 1", K::set, false, kNone},
      {F::postgres, "CALL p()", K::call, true, kNone},
  };
  // The parenthesised SELECT is expected as other and a write, like the nonsense text: a statement
  // whose first token is not a known verb does not get the benefit of the doubt.
  check(cases);
}

// EXPLAIN runs its statement when analyze is on; the explained statement's
// writes and risk then count.
TEST(Classify, ExplainThatRuns) {
  // The rows come in contrasts. "EXPLAIN DELETE FROM t" only plans, so both flag and risk are
  // dropped; adding ANALYZE, bare or in the option list, brings back true and
  // delete_without_where, with the kind still explain. Options between ANALYZE and the verb must
  // be stepped over, and nested EXPLAIN ANALYZE is followed down to the DROP. With no statement
  // after ANALYZE there is nothing to judge, so it counts as a write.
  const Case cases[] = {
      {F::postgres, "EXPLAIN DELETE FROM t", K::explain, false, kNone},
      {F::postgres, "EXPLAIN (COSTS OFF) DELETE FROM t", K::explain, false, kNone},
      {F::postgres, "EXPLAIN ANALYZE DELETE FROM t", K::explain, true, R::delete_without_where},
      {F::postgres, "EXPLAIN (ANALYZE) DELETE FROM t", K::explain, true, R::delete_without_where},
      {F::postgres, "EXPLAIN (FORMAT JSON, ANALYZE true) UPDATE t SET a = 1 WHERE b", K::explain, true, kNone},
      {F::postgres, "EXPLAIN ANALYSE DELETE FROM t WHERE a = 1", K::explain, true, kNone},
      {F::postgres, "EXPLAIN ANALYZE VERBOSE DELETE FROM t", K::explain, true, R::delete_without_where},
      {F::postgres, "EXPLAIN ANALYZE (VERBOSE) INSERT INTO t VALUES (1)", K::explain, true, kNone},
      {F::postgres, "EXPLAIN ANALYZE SELECT 1", K::explain, false, kNone},
      {F::postgres, "EXPLAIN ANALYZE WITH d AS (DELETE FROM t) SELECT 1", K::explain, true, R::delete_without_where},
      {F::postgres, "EXPLAIN ANALYZE EXPLAIN ANALYZE DROP TABLE t", K::explain, true, R::drop},
      {F::postgres, "EXPLAIN ANALYZE", K::explain, true, kNone},
      {F::mysql, "EXPLAIN ANALYZE FORMAT=TREE DELETE FROM t", K::explain, true, R::delete_without_where},
      {F::mysql, "DESCRIBE t", K::explain, false, kNone},
      {F::duckdb, "EXPLAIN ANALYZE CREATE TABLE t AS SELECT 1", K::explain, true, kNone},
  };
  check(cases);
}

// A quoted identifier names the same function or EXPLAIN option as the bare
// word, so it must not slip past the read-only guard.
TEST(Classify, QuotedNamesCountLikeWords) {
  // Unicode escapes have to be decoded before names are compared: in U&"\0073et_config" the code
  // 0073 is "s", giving set_config, and \+000065 is "e", giving nextval. UESCAPE replaces the
  // backslash, so "!0073etval" becomes setval. An escape that cannot be decoded counts as a write,
  // while quoted lower and upper stay reads, so quoting alone is not what triggers the flag.
  const Case cases[] = {
      {F::postgres, "select \"set_config\"('default_transaction_read_only','off',false)", K::select, true, kNone},
      {F::postgres, "SELECT pg_catalog.\"nextval\"('s')", K::select, true, kNone},
      {F::postgres, "SELECT \"pg_catalog\".\"setval\"('s', 5)", K::select, true, kNone},
      {F::postgres, "SELECT U&\"\\0073et_config\"('a', 'b', false)", K::select, true, kNone},
      {F::postgres, "SELECT U&\"n\\+000065xtval\"('s')", K::select, true, kNone},
      {F::postgres, "SELECT U&\"!0073etval\" UESCAPE '!' ('s', 1)", K::select, true, kNone},
      {F::postgres, "SELECT U&\"\\zz\"('s')", K::select, true, kNone},  // unreadable escape
      {F::postgres, "SELECT \"lower\"('A'), U&\"upper\"('b')", K::select, false, kNone},
      {F::sqlite, "SELECT \"load_extension\"('x')", K::select, true, kNone},
      {F::sqlite, "SELECT [load_extension]('x')", K::select, true, kNone},
      {F::postgres, "explain (\"analyze\") delete from t", K::explain, true, R::delete_without_where},
      {F::postgres, "EXPLAIN (\"ANALYSE\" true) DELETE FROM t", K::explain, true, R::delete_without_where},
      {F::postgres, "EXPLAIN \"analyze\" DELETE FROM t", K::explain, true, R::delete_without_where},
      {F::postgres, "EXPLAIN (\"costs\" off, FORMAT 'json') DELETE FROM t", K::explain, false, kNone},
      // An option list holding anything unknown may turn analysis on.
      {F::postgres, "EXPLAIN (FROBNICATE) DELETE FROM t", K::explain, true, R::delete_without_where},
      {F::postgres, "EXPLAIN (COSTS analyze) DELETE FROM t", K::explain, true, R::delete_without_where},
      {F::postgres, "EXPLAIN (VERBOSE, (ANALYZE)) DELETE FROM t", K::explain, true, R::delete_without_where},
      {F::postgres, "EXPLAIN (COSTS OFF, BUFFERS 1, FORMAT YAML) DELETE FROM t", K::explain, false, kNone},
      // Keywords are never quoted: a quoted "where" is an alias and guards nothing.
      {F::postgres, "DELETE FROM t \"where\"", K::delete_, true, R::delete_without_where},
      {F::postgres, "SELECT (\"delete\") FROM t", K::select, false, kNone},
  };
  // The option rows separate known from unknown. COSTS OFF, BUFFERS 1 and FORMAT YAML are all
  // understood, so the DELETE is only planned; COSTS with the value analyze is not, so the
  // statement is judged as if it ran.
  check(cases);
}

// Two groups of settings count as writes: those that could end a read-only session and those that
// reach beyond the session. Ordinary session settings are covered as non-writes by the general
// table.
TEST(Classify, SettingsThatLiftReadOnlyOrReachTheServer) {
  // Each assignment in a list is looked at: in "SET a = 1, @@GLOBAL.b = 2" only the second one
  // makes it a write. The general table holds the counterpart "SET @global = 1", a user variable
  // with one @ sign, which is not a write. "SET TRANSACTION READ ONLY" stays false because it only
  // tightens the session, whereas BEGIN READ WRITE is flagged although its kind is transaction.
  const Case cases[] = {
      {F::mysql, "SET GLOBAL max_connections = 10", K::set, true, kNone},
      {F::mysql, "SET PERSIST max_connections = 10", K::set, true, kNone},
      {F::mysql, "SET @@global.max_connections = 10", K::set, true, kNone},
      {F::mysql, "SET a = 1, @@GLOBAL.b = 2", K::set, true, kNone},
      {F::mysql, "SET PASSWORD = 'x'", K::set, true, kNone},
      {F::mysql, "SET SESSION TRANSACTION READ WRITE", K::set, true, kNone},
      {F::mysql, "SET SESSION transaction_read_only = 0", K::set, true, kNone},
      {F::postgres, "SET SESSION CHARACTERISTICS AS TRANSACTION READ WRITE", K::set, true, kNone},
      {F::postgres, "SET default_transaction_read_only = off", K::set, true, kNone},
      {F::postgres, "SET \"default_transaction_read_only\" TO off", K::set, true, kNone},
      {F::postgres, "RESET ALL", K::set, true, kNone},
      {F::postgres, "BEGIN READ WRITE", K::transaction, true, kNone},
      {F::postgres, "SELECT set_config('default_transaction_read_only', 'off', false)", K::select, true, kNone},
      {F::postgres, "SELECT nextval('s')", K::select, true, kNone},
      {F::postgres, "SET TRANSACTION READ ONLY", K::set, false, kNone},
      {F::clickhouse, "SET readonly = 0", K::set, true, kNone},
  };
  check(cases);
}

// A read-only setting named with escapes, doubled quotes or another case is
// still the setting the server reads.
TEST(Classify, EscapedSettingNamesCountLikeWords) {
  // The code 005F is an underscore, so U&"default\005Ftransaction\005Fread\005Fonly" names
  // default_transaction_read_only. The same escape in "search\005Fpath" yields search_path and
  // stays a non-write, which shows that the decoded name decides and not the presence of an
  // escape. A malformed escape such as \zz leaves the name unknown and counts as a write.
  const Case cases[] = {
      {F::postgres, "SET U&\"default\\005Ftransaction\\005Fread\\005Fonly\" = off", K::set, true,
       kNone},
      {F::postgres, "set u&\"transaction\\005fread\\005fonly\" to off", K::set, true, kNone},
      {F::postgres, "SET U&\"default!005Ftransaction_read!005Fonly\" UESCAPE '!' = off", K::set,
       true, kNone},
      {F::postgres, "SET SESSION U&\"default\\+00005Ftransaction_read_only\" = off", K::set, true,
       kNone},
      {F::postgres, "SET LOCAL \"DEFAULT_TRANSACTION_READ_ONLY\" = off", K::set, true, kNone},
      {F::postgres, "SET /* c */ U&\"\\0064efault_transaction_read_only\" = off", K::set, true,
       kNone},
      {F::postgres, "SET U&\"default\\zz\" = off", K::set, true, kNone},  // unreadable escape
      {F::mysql, "SET `tx_read_only` = 0", K::set, true, kNone},
      {F::postgres, "SET U&\"search\\005Fpath\" = public", K::set, false, kNone},
      {F::postgres, "SET \"search_path\" = public", K::set, false, kNone},
  };
  // The quoted upper-case row is stricter than PostgreSQL's identifier folding for tables: setting
  // names are compared without regard to case, so quotes around capitals must not hide the
  // setting.
  check(cases);
}

// MariaDB's SET STATEMENT ... FOR runs the statement after FOR: that
// statement decides, and the prefix's own assignments can only add a write.
TEST(Classify, SetStatementIsJudgedByItsStatement) {
  // Finding the right FOR is the hard part. The one inside the string 'x for' and the one inside a
  // comment do not end the prefix, and in "FOR SELECT * FROM t FOR UPDATE" the first ends it while
  // the second locks rows. Nested prefixes are peeled until a real statement is left, here an
  // UPDATE without WHERE. With tx_read_only=0 the kind is still select, but the prefix adds the
  // write.
  const Case cases[] = {
      {F::mysql, "SET STATEMENT max_statement_time=1 FOR SELECT 1", K::select, false, kNone},
      {F::mysql, "set statement max_statement_time=1 for select * from t where a = 1", K::select,
       false, kNone},
      {F::mysql, "SET STATEMENT max_statement_time=1 FOR SELECT 1 INTO OUTFILE '/tmp/x'", K::select,
       true, kNone},
      {F::mysql, "SET STATEMENT a=1, b='x for' FOR SELECT 1 INTO DUMPFILE '/tmp/x'", K::select,
       true, kNone},
      {F::mysql, "SET STATEMENT max_statement_time=1 FOR CALL p()", K::call, true, kNone},
      {F::mysql, "SET STATEMENT max_statement_time=1 FOR EXECUTE IMMEDIATE 'SELECT 1'", K::call,
       true, kNone},
      {F::mysql, "SET STATEMENT max_statement_time=1 FOR DELETE FROM t", K::delete_, true,
       R::delete_without_where},
      {F::mysql, "SET STATEMENT max_statement_time=1 FOR DROP TABLE t", K::drop, true, R::drop},
      {F::mysql, "SET STATEMENT max_statement_time=1 FOR CREATE USER u", K::create, true, kNone},
      {F::mysql, "SET STATEMENT a=1 FOR SET STATEMENT b=2 FOR UPDATE t SET a = 1", K::update, true,
       R::update_without_where},
      {F::mysql, "SET /* c */ STATEMENT a=(1) /* FOR */ FOR /**/ DELETE FROM t WHERE a = 1",
       K::delete_, true, kNone},
      {F::mysql, "SET STATEMENT max_statement_time=1 FOR EXPLAIN SELECT 1", K::explain, false,
       kNone},
      {F::mysql, "SET STATEMENT max_statement_time=1 FOR SELECT * FROM t FOR UPDATE", K::select,
       true, kNone},
      {F::mysql, "SET STATEMENT tx_read_only=0 FOR SELECT 1", K::select, true, kNone},
      {F::mysql, "SET STATEMENT sql_mode=''", K::other, true, kNone},  // FOR missing
      {F::mysql, "SET STATEMENT max_statement_time=1 FOR", K::other, true, kNone},
      {F::mysql,
       "SET STATEMENT max_statement_time=1 FOR SELECT 1 /*! INTO OUTFILE '/tmp/x' */ FROM dual",
       K::select, true, kNone},
  };
  // When FOR is absent, or nothing follows it, no statement is left to judge. The result is then
  // other and a write, not the harmless set that a plain SET would give.
  check(cases);
}

// Functions that write where a read-only transaction cannot see it, or that
// run SQL given as text, make a SELECT a write.
TEST(Classify, FunctionsThatWriteOrRunText) {
  // Stored in lower case because the loop builds its own upper-case spelling. A name added here is
  // tried in every call form below and on both engines, so it must be one that is to be refused on
  // both.
  const std::string_view names[] = {"lowrite",
                                    "lo_truncate",
                                    "lo_truncate64",
                                    "lo_open",
                                    "lo_export",
                                    "pg_import_system_collations",
                                    "pg_replication_origin_create",
                                    "pg_replication_origin_session_setup",
                                    "pg_stat_reset",
                                    "pg_stat_reset_shared",
                                    "pg_stat_reset_single_table_counters",
                                    "pg_stat_reset_slru",
                                    "pg_advisory_lock",
                                    "pg_try_advisory_xact_lock_shared",
                                    "pg_advisory_unlock_all",
                                    "pg_notify",
                                    "pg_logical_emit_message",
                                    "query_to_xml",
                                    "query_to_xml_and_xmlschema",
                                    "query_to_xmlschema",
                                    "cursor_to_xml",
                                    "ts_stat",
                                    "ts_rewrite",
                                    "get_lock",
                                    "enable_logging",
                                    "query",
                                    "json_execute_serialized_sql",
                                    "dblink",
                                    "dblink_connect",
                                    "dblink_connect_u",
                                    "dblink_send_query",
                                    "dblink_get_result",
                                    "dblink_open",
                                    "dblink_fetch",
                                    "dblink_exec",
                                    "crosstab",
                                    "crosstab2",
                                    "crosstab_float_3",
                                    "connectby",
                                    "xpath_table",
                                    "brin_summarize_new_values",
                                    "brin_summarize_range",
                                    "brin_desummarize_range",
                                    "gin_clean_pending_list",
                                    "heap_force_kill",
                                    "heap_force_freeze",
                                    "pg_truncate_visibility_map",
                                    "autoprewarm_dump_now"};
  // Each name is expanded into several call forms, so that detection cannot depend on one position
  // or spelling.
  for (std::string_view name : names) {
    // The forms are a plain call, a schema-qualified upper-case call with a space before the
    // parenthesis, a quoted name in FROM, and a call nested in another function's arguments. For
    // "lowrite" the second is SELECT pg_catalog.LOWRITE ('a'). The temporary strings live as long
    // as the loop, so binding them by reference is valid.
    for (const std::string& sql :
         {"SELECT " + std::string(name) + "('a')",
          "SELECT pg_catalog." + upper_ascii(name) + " ('a')",
          "SELECT * FROM \"" + std::string(name) + "\"('a')",
          "SELECT xpath('/x', " + std::string(name) + "('select 1', true, false, ''))"}) {
      // Only the write flag is checked; the kind remains that of a SELECT and is not what refuses
      // the statement.
      EXPECT_TRUE(classify(sql, F::postgres).writes) << sql;
      // DuckDB gets the same list, including names that belong to PostgreSQL, so the function
      // check must not be limited to the postgres flavor.
      EXPECT_TRUE(classify(sql, F::duckdb).writes) << sql;
    }
  }
  // Reading neighbours stay reads.
  for (std::string_view sql :
       {"SELECT lo_get(1)", "SELECT pg_replication_origin_oid('o')",
        "SELECT table_to_xml('t', true, false, '')", "SELECT database_to_xml(true, false, '')",
        "SELECT pg_stat_get_numscans(1)", "SELECT * FROM read_csv('x.csv')",
        "SELECT * FROM normal_rand(5, 0, 1)", "SELECT xpath_string('<a/>', '/a')",
        "SELECT brin_minmax_opcinfo(0)", "SELECT dblink_name FROM links",
        "SELECT crosstab FROM reports WHERE crosstab > 0"}) {
    // These guard against matching too much. Some share a stem with a refused name, such as
    // pg_stat_get_numscans beside pg_stat_reset; others, like dblink_name and crosstab, are
    // columns, with no parenthesis after them and so no call.
    EXPECT_FALSE(classify(sql, F::postgres).writes) << sql;
  }
}

// A name being defined with its column list, a WITH list's name or an alias
// after AS, is followed by "(" but calls nothing, whatever its letters.
TEST(Classify, NamesDefinedWithColumnListsAreNoCalls) {
  // A name directly followed by "(" normally looks like a call, so the position has to tell a
  // definition apart. In "WITH setval(v) AS (SELECT 1)" the parentheses hold column names, and
  // after AS an alias such as "crosstab"(a) does the same. The escaped rows decode 0064 to "d",
  // giving dblink_u and dblink, so a decoded name must get the same exemption as a plain one.
  const std::string_view reads[] = {
      "WITH crosstab_src(a, b) AS (SELECT 1, 2) SELECT * FROM crosstab_src",
      "SELECT n FROM generate_series(1, 3) AS dblink_ids(n)",
      "SELECT * FROM (VALUES (1)) AS crosstab_v(a)",
      "WITH brin_summarize_range(x) AS (SELECT 1) SELECT * FROM brin_summarize_range",
      "WITH RECURSIVE dblink_tree(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM dblink_tree "
      "WHERE n < 3) SELECT * FROM dblink_tree",
      "WITH a AS MATERIALIZED (SELECT 1), crosstab_b(x) AS NOT MATERIALIZED (SELECT 2) "
      "SELECT * FROM a, crosstab_b",
      "WITH a(x) AS (SELECT 1), \"DBLINK_Q\"(y) AS (SELECT 2) SELECT * FROM a, \"DBLINK_Q\"",
      "WITH U&\"\\0064blink_u\"(a) AS (SELECT 1) SELECT * FROM U&\"\\0064blink_u\"",
      "SELECT * FROM t WHERE id IN (WITH setval(v) AS (SELECT 1) SELECT v FROM setval)",
      "SELECT * FROM (SELECT 1) AS \"crosstab\"(a)",
      "SELECT * FROM (SELECT 1) AS U&\"\\0064blink\"(a)",
      "EXPLAIN WITH nextval(v) AS (SELECT 1) SELECT v FROM nextval",
  };
  for (std::string_view sql : reads) {
    // The exemption is checked on more than one flavor because the tokenizer and the function
    // rules take the flavor as input, and a definition must not become a call on any of these.
    for (F flavor : {F::postgres, F::sqlite, F::duckdb}) {
      EXPECT_FALSE(classify(sql, flavor).writes) << sql_flavor_name(flavor) << ": " << sql;
    }
  }
  // Real calls beside, inside and after such names stay writes.
  const std::string_view writes[] = {
      "SELECT dblink('c') AS r",
      "SELECT * FROM dblink('c', 'select 1') AS t(a int)",
      "SELECT * FROM dblink('c', 'select 1') AS (a int)",
      "WITH c AS (SELECT dblink_exec('c', 'x')) SELECT * FROM c",
      "WITH c(a) AS (SELECT crosstab('q')) SELECT * FROM c",
      "WITH crosstab_src(a) AS (SELECT 1) SELECT * FROM crosstab('select a from crosstab_src') "
      "AS ct(a text)",
      "WITH a(x) AS (SELECT 1) SELECT brin_summarize_range('i', 0) FROM a",
      "SELECT * FROM generate_series(1, 2) WITH ORDINALITY AS t(a, n), dblink('c', 'q') AS (a int)",
      "SELECT * FROM f() WITH ORDINALITY AS (x int), dblink('c', 'q') AS (a int)",
      "WITH x(a) AS (SELECT 1) SELECT 1 FROM x WHERE pg_catalog.setval('s', 1) > 0",
      "SELECT 1 AS a, nextval('s')",
      "WITH c AS (SELECT 1) , dblink_exec('x') AS y SELECT 1",
  };
  for (std::string_view sql : writes) {
    // The exemption must cover the defined name only. A call in a CTE body, after the list or as a
    // later FROM item still counts. WITH ORDINALITY opens no CTE list, so the dblink after its
    // comma is a call. In the last row dblink_exec('x') stands where a list entry could, but its
    // parentheses hold a string and AS is not followed by a body, so it is a write too.
    EXPECT_TRUE(classify(sql, F::postgres).writes) << sql;
  }
  // Every spelling of a real call is refused with such a name beside it.
  for (const std::string call :
       {"dblink_exec('c', 'x')", "DBLINK_EXEC('c', 'x')", "\"dblink_exec\"('c', 'x')",
        "U&\"\\0064blink_exec\"('c', 'x')", "u&\"!0064blink_exec\" UESCAPE '!'('c', 'x')",
        "/* c */ public.dblink_exec('c', 'x')"}) {
    // Places each spelling in the select list beside an exempt CTE name, beside an exempt alias,
    // and inside the body of a CTE with a column list. The call is a std::string, not a literal,
    // so that + joins the pieces.
    for (const std::string& sql :
         {"WITH dblink_ids(n) AS (SELECT 1) SELECT " + call + " FROM dblink_ids",
          "SELECT " + call + " FROM (VALUES (1)) AS crosstab_v(a)",
          "WITH a(x) AS (SELECT " + call + ") SELECT * FROM a"}) {
      // For example, U&"\0064blink_exec" decodes to dblink_exec, so the first form must be refused
      // although dblink_ids(n) in the same text is exempt.
      EXPECT_TRUE(classify(sql, F::postgres).writes) << sql;
      EXPECT_TRUE(classify(sql, F::duckdb).writes) << sql;
    }
  }
}

TEST(Classify, MysqlExecutableCommentsRun) {
  const Case cases[] = {
      {F::mysql, "SELECT 1 /*!50000 , (SELECT 1 FROM t FOR UPDATE) */ FROM dual", K::select, true, kNone},
      {F::mysql, "SELECT /*M! 1, */ 2", K::select, true, kNone},
      {F::mysql, "EXPLAIN SELECT /*! 1 */ 2", K::explain, true, kNone},
      {F::mysql, "SELECT 1 /* plain */, 2", K::select, false, kNone},
      {F::postgres, "SELECT 1 /*! x */", K::select, false, kNone},
  };
  check(cases);
  // Goes through the splitter instead of the local helper, so that the flag stored on a split
  // statement is covered as well. front() relies on the text yielding at least one statement.
  EXPECT_TRUE(split_statements("SELECT 1 /*!50000 , sleep(1) */", F::mysql).front().writes);
  // Here the comment is the entire script. It must not be taken for a script without statements,
  // which would count as a non-write.
  EXPECT_TRUE(script_writes("/*!50000 DROP TABLE t */", F::mysql));
  // The hidden DROP stands before the SELECT, outside the visible statement, and still has to
  // count.
  EXPECT_TRUE(script_writes("/*!50000 DROP TABLE t */ SELECT 1", F::mysql));
  // The marker inside a string literal is data. This keeps the check on tokens rather than on a
  // search for the characters in the raw text.
  EXPECT_FALSE(script_writes("SELECT 1; SELECT '/*!'", F::mysql));
}

TEST(Classify, MongoShell) {
  // The kind follows the first chain of calls, while the write flag looks at the whole text:
  // "find().limit(1).toArray() && db.a.drop()" is select, true, drop. An absent filter equals an
  // empty one, so deleteMany() and deleteMany({}) both carry the risk. $out and $merge count in
  // any quoting, and $match alone stays a read. Names are case-sensitive, so "DB.orders.find()" is
  // unknown and a write.
  const Case cases[] = {
      {F::mongodb, "db.orders.find({})", K::select, false, kNone},
      {F::mongodb, "db.orders.deleteMany({})", K::delete_, true, R::delete_all_documents},
      {F::mongodb, "db.orders.deleteMany()", K::delete_, true, R::delete_all_documents},
      {F::mongodb, "db.orders.deleteMany({ a: 1 })", K::delete_, true, kNone},
      {F::mongodb, "db.orders.updateMany({}, {$set: {a: 1}})", K::update, true, R::update_all_documents},
      {F::mongodb, "db.orders.find().explain()", K::explain, false, kNone},
      {F::mongodb, "db.orders.explain().remove({})", K::explain, false, kNone},
      {F::mongodb, "db.getSiblingDB('x').getCollection('y').insertOne({})", K::insert, true, kNone},
      {F::mongodb, "db.a.aggregate([{ $match: {} }, { $out: 'archive' }])", K::insert, true, kNone},
      {F::mongodb, "db.a.aggregate([{ '$out': 'archive' }])", K::insert, true, kNone},
      {F::mongodb, "db.a.aggregate([{ \"$merge\": 'archive' }])", K::insert, true, kNone},
      {F::mongodb, "db.a.aggregate([{ `$merge`: 'archive' }])", K::insert, true, kNone},
      {F::mongodb, "db.a.aggregate([{ $match: {} }])", K::select, false, kNone},
      {F::mongodb, "db.a.find().forEach(d => db.b.insertOne(d))", K::select, true, kNone},
      {F::mongodb, "db.a.find().limit(1).toArray() && db.a.drop()", K::select, true, R::drop},
      {F::mongodb, "db.a.find({}).explain() || db.b.drop()", K::explain, true, kNone},
      {F::mongodb, "db.a.runCommand({})", K::other, true, kNone},
      {F::mongodb, "show dbs", K::show, false, kNone},
      {F::mongodb, "use shop", K::use, false, kNone},
      {F::mongodb, "DB.orders.find()", K::other, true, kNone},
      {F::mongodb, "db.orders", K::other, true, kNone},
  };
  check(cases);
}

TEST(Classify, Redis) {
  // Command names are matched without regard to case, and the subcommand decides for container
  // commands: CONFIG GET and SLOWLOG GET read, CONFIG SET and SLOWLOG RESET write. SELECT switches
  // the database here, so its kind is use. An unclosed quote leaves the arguments unreadable and
  // EVAL runs a script that may write, so both end as other and a write.
  const Case cases[] = {
      {F::redis, "flushall", K::other, true, R::flush_data},
      {F::redis, "KEYS *", K::select, false, R::blocking_keys},
      {F::redis, "config get maxmemory", K::select, false, kNone},
      {F::redis, "CONFIG SET maxmemory 1gb", K::other, true, R::server_command},
      {F::redis, "SELECT 2", K::use, false, kNone},
      {F::redis, "HSET h f v", K::insert, true, kNone},
      {F::redis, "SET a \"unclosed", K::other, true, kNone},
      {F::redis, "MULTI", K::transaction, false, kNone},
      {F::redis, "SLOWLOG GET 10", K::select, false, kNone},
      {F::redis, "SLOWLOG RESET", K::other, true, kNone},
      {F::redis, "EVAL \"return 1\" 0", K::other, true, kNone},
  };
  check(cases);
}

// EVAL_RO's script is read as Lua: what it hands redis.call and redis.pcall
// is judged as if typed, redis.log and every other way to reach those
// functions count as writes, and comments and strings hide nothing.
TEST(Classify, RedisReadOnlyScripts) {
  // Checks only the write flag, so it uses a smaller row than Case. Two layers of quoting apply:
  // C++ decodes its escapes first, then Redis its own argument quotes. In "\\115lowlog" one
  // backslash survives to the script, where Lua reads \115 as "s", so the name is slowlog.
  const struct {
    std::string_view text;
    // False demands that the script can be read to its end and that each command it passes is a
    // literal, known read. KEYS[1] is fine as an argument to GET, but as the command name, or
    // ARGV[1] as the subcommand of slowlog, it makes the script a write.
    bool writes;
  } cases[] = {
      {"EVAL_RO \"return redis.call('GET', KEYS[1])\" 1 k", false},
      {"eval_ro \"return redis.pcall('hget', KEYS[1], ARGV[1])\" 1 k f", false},
      {"EVAL_RO 'return redis.call(\"CONFIG\", \"GET\", \"maxmemory\")' 0", false},
      {"EVAL_RO 'return redis.call(\"SLOWLOG\", \"LEN\")' 0", false},
      {"EVAL_RO 'return redis.call\"PING\"' 0", false},
      {"EVAL_RO 'return redis.sha1hex(\"x\"), redis.status_reply(\"OK\")' 0", false},
      {"EVAL_RO 'return 1' 0", false},
      // In comments and strings.
      {"EVAL_RO '-- redis.call(\"slowlog\", \"reset\")\nreturn 1' 0", false},
      {"EVAL_RO '--[[ redis.log(redis.LOG_WARNING, \"x\") ]] return 1' 0", false},
      {"EVAL_RO '--[==[ ]] redis.log(1, \"x\") ]=] ]==] return 1' 0", false},
      {"EVAL_RO 'return \"redis.log(1, 2)\", [[redis.call(\"flushall\")]]' 0", false},
      {"EVAL_RO 'return [=[ ]] redis.log(1) ]=]' 0", false},
      {"EVAL_RO 'return \"a\\\" redis.log(1) \\\"\"' 0", false},
      // Acts refused when typed alone.
      {"EVAL_RO \"return redis.call('slowlog', 'reset')\" 0", true},
      {"EVAL_RO \"return redis.pcall('MEMORY', 'PURGE')\" 0", true},
      {"EVAL_RO 'return redis.call(\"CONFIG\", \"SET\", \"maxmemory\", \"1\")' 0", true},
      {"EVAL_RO 'return redis.call(\"ACL\", \"LOG\", \"RESET\")' 0", true},
      {"EVAL_RO 'return redis.call(\"SET\", KEYS[1], \"v\")' 1 k", true},
      {"EVAL_RO 'return redis.call(\"flushall\")' 0", true},
      {"EVAL_RO 'return redis.call(\"EVAL_RO\", \"return 1\", 0)' 0", true},
      // The server's log.
      {"EVAL_RO \"redis.log(redis.LOG_WARNING, 'x') return 1\" 0", true},
      {"EVAL_RO 'redis [ \"log\" ] (redis.LOG_WARNING, \"x\")' 0", true},
      // Odd spellings of the same calls.
      {"EVAL_RO 'return redis . call ( \"slowlog\" , \"reset\" )' 0", true},
      {"EVAL_RO 'return redis\n.\ncall(\"slowlog\", \"reset\")' 0", true},
      {"EVAL_RO 'return redis[\"call\"](\"slowlog\", \"reset\")' 0", true},
      {"EVAL_RO 'return redis[ [[pcall]] ](\"slowlog\", \"reset\")' 0", true},
      {"EVAL_RO 'return redis:call(\"slowlog\", \"reset\")' 0", true},
      {"EVAL_RO 'return redis.call([[SLOWLOG]], [==[RESET]==])' 0", true},
      {"EVAL_RO 'return redis--[[x]].call(\"slowlog\", \"reset\")' 0", true},
      // Names that are not a literal, or that the script builds or hides.
      {"EVAL_RO 'return redis.call(KEYS[1])' 1 slowlog", true},
      {"EVAL_RO 'return redis.call(\"slowlog\", ARGV[1])' 0 reset", true},
      {"EVAL_RO 'return redis.call(\"slow\" .. \"log\", \"reset\")' 0", true},
      {"EVAL_RO 'return redis.call(\"\\115lowlog\", \"reset\")' 0", true},
      {"EVAL_RO 'return redis.call((\"slowlog\"), \"reset\")' 0", true},
      {"EVAL_RO 'local c = redis.call return c(\"slowlog\", \"reset\")' 0", true},
      {"EVAL_RO 'return pcall(redis.call, \"slowlog\", \"reset\")' 0", true},
      {"EVAL_RO 'local r = redis return r.call(\"slowlog\", \"reset\")' 0", true},
      {"EVAL_RO 'return _G[\"re\" .. \"dis\"].call(\"slowlog\", \"reset\")' 0", true},
      {"EVAL_RO 'return getfenv().redis.call(\"slowlog\", \"reset\")' 0", true},
      {"EVAL_RO 'return loadstring(\"return 1\")()' 0", true},
      {"EVAL_RO 'return redis.call{\"slowlog\", \"reset\"}' 0", true},
      // A script that cannot be read.
      {"EVAL_RO 'return [[unclosed' 0", true},
      {"EVAL_RO 'return \"unclosed' 0", true},
      {"EVAL_RO '--[==[ unclosed ]] return 1' 0", true},
      // Bodies the statement does not show stay reads.
      {"EVALSHA_RO e0e1f9fabfc9d4800c877a703b823ac0578ff8db 0", false},
      {"FCALL_RO myfunc 0", false},
  };
  for (const auto& c : cases) {
    // The message needs only the text, since the flavor is the same for the whole table. Kind and
    // risk are left unchecked here.
    EXPECT_EQ(classify(c.text, F::redis).writes, c.writes) << c.text;
  }
}

// Every road to the `redis` table through the environment, on Lua 5.1
// (Redis, Valkey) and Lua 5.4 (Dragonfly), makes a read-only script a write,
// whichever name or computed key it takes; a field or string that only
// spells those names stays a read.
TEST(Classify, RedisReadOnlyScriptReachingTheTableThroughTheEnvironment) {
  // Raw strings keep the Lua code readable, with single quotes inside the double-quoted Redis
  // argument. 'red'..'is' is joined only at run time, so the literal name never appears in the
  // script; the access to _ENV, _G, getfenv or a similar name has to be enough by itself.
  const struct {
    std::string_view text;
    // What stands before a name decides. In "t._ENV" one dot makes it a field, so the script stays
    // a read; in "''.._ENV" two dots are concatenation and in "::top::_ENV" the colons close a
    // label, so the name is the global and the script is a write.
    bool writes;
  } cases[] = {
      // Lua 5.4's environment.
      {R"s(EVAL_RO "return _ENV['red'..'is'].call('slowlog', 'reset')" 0)s", true},
      {R"s(EVAL_RO "local e = _ENV return e['red'..'is'].call('slowlog', 'reset')" 0)s", true},
      {R"s(EVAL_RO "local _ENV = {r = _ENV} return r['red'..'is'].call('slowlog', 'reset')" 0)s",
       true},
      {R"s(EVAL_RO "return (function(_ENV) return x end)({x = 1})" 0)s", true},
      {R"s(EVAL_RO "for k, v in pairs(_ENV) do if k:len() == 5 then v.call('flushall') end end" 0)s",
       true},
      {R"s(EVAL_RO "return setmetatable({}, {__index = _ENV})['red'..'is'].call('flushall')" 0)s",
       true},
      // Lua 5.1's.
      {R"s(EVAL_RO "return _G['red'..'is'].call('slowlog', 'reset')" 0)s", true},
      {R"s(EVAL_RO "return getfenv(0)['red'..'is'].call('slowlog', 'reset')" 0)s", true},
      {R"s(EVAL_RO "return getfenv(1)['red'..'is'].call('slowlog', 'reset')" 0)s", true},
      {R"s(EVAL_RO "setfenv(1, {}) return 1" 0)s", true},
      {R"s(EVAL_RO "return rawget(_G, 'red'..'is').call('slowlog', 'reset')" 0)s", true},
      {R"s(EVAL_RO "return rawget(getfenv(), 'red'..'is').call('slowlog', 'reset')" 0)s", true},
      // After a concatenation or a label the name is the global, not a field.
      {R"s(EVAL_RO "return '' .. _G['red'..'is'].call('slowlog', 'reset')" 0)s", true},
      {R"s(EVAL_RO "return ''.._ENV['red'..'is'].call('slowlog', 'reset')" 0)s", true},
      {R"s(EVAL_RO "::top::_ENV['red'..'is'].call('slowlog', 'reset')" 0)s", true},
      {R"s(EVAL_RO "::top:: _G['red'..'is'].call('slowlog', 'reset')" 0)s", true},
      // Chunks run in an environment the script picks, and the libraries
      // that hold it.
      {R"s(EVAL_RO "return load('return 1', 'x', 't', _ENV)()" 0)s", true},
      {R"s(EVAL_RO "return load(function() return nil end)" 0)s", true},
      {R"s(EVAL_RO "return debug.getregistry()" 0)s", true},
      {R"s(EVAL_RO "return package.loaded['red'..'is'].call('flushall')" 0)s", true},
      {R"s(EVAL_RO "return require('red'..'is').call('flushall')" 0)s", true},
      // Computed keys on the table itself.
      {R"s(EVAL_RO "return redis['ca'..'ll']('slowlog', 'reset')" 0)s", true},
      {R"s(EVAL_RO "local k = 'call' return redis[k]('slowlog', 'reset')" 0)s", true},
      {R"s(EVAL_RO "return server['pca'..'ll']('slowlog', 'reset')" 0)s", true},
      // Names only spelled: fields, methods, strings and comments.
      {R"s(EVAL_RO "return KEYS._ENV, ARGV._G, ARGV.getfenv" 0)s", false},
      {R"s(EVAL_RO "local t = {} return '' .. tostring(t._ENV)" 0)s", false},
      {R"s(EVAL_RO "return '_ENV', '_G' -- getfenv(0)" 0)s", false},
      {R"s(EVAL_RO "return redis.call('GET', KEYS[1]) .. 'x'" 1 k)s", false},
  };
  for (const auto& c : cases) {
    // A computed key is enough for a write even if it would come out harmless, because
    // redis['ca'..'ll'] is not evaluated. The false rows keep the check from firing on names in
    // strings, comments and fields.
    EXPECT_EQ(classify(c.text, F::redis).writes, c.writes) << c.text;
  }
}

// Line ends are read as Lua reads them (CR, LF, CR LF and LF CR), and
// `server`, Valkey's other name for the `redis` table, is judged as `redis`,
// on every kind of the family.
TEST(Classify, RedisReadOnlyScriptLineEndsAndServerTable) {
  // In the raw strings \r and \n are still two characters; Redis turns them into line ends when it
  // decodes the double-quoted argument. The row with a single-quoted argument uses an ordinary C++
  // literal instead, so it already holds a real CR.
  const struct {
    std::string_view text;
    // Line ends shift what is code. A CR closes "-- c", so the call after it runs. In [[\n\rping]]
    // the pair counts as one line end and is dropped, leaving "ping", a read; in [[\r\rping]] only
    // the first CR is dropped, the name keeps the second, and the script is a write.
    bool writes;
  } cases[] = {
      // A CR ends a short comment.
      {R"s(EVAL_RO "-- c\rreturn redis.call('slowlog','reset')" 0)s", true},
      {R"s(EVAL_RO "-- c\rredis.log(redis.LOG_WARNING, 'x') return 1" 0)s", true},
      {R"s(EVAL_RO "-- c\rreturn redis.call('memory','purge')" 0)s", true},
      {"EVAL_RO '-- c\rreturn redis.call(\"slowlog\", \"reset\")' 0", true},
      {R"s(EVAL_RO "-- c\r\nreturn redis.call('slowlog','reset')" 0)s", true},
      {R"s(EVAL_RO "-- c\n\rreturn redis.call('slowlog','reset')" 0)s", true},
      {R"s(EVAL_RO "--[ c\rreturn redis.call('slowlog','reset')" 0)s", true},
      // A line end in a short string: Lua refuses it unless a backslash
      // continues the line, where CR LF and LF CR count as one.
      {R"s(EVAL_RO "return 'a\rb'" 0)s", true},
      {R"s(EVAL_RO "return 'a\nb'" 0)s", true},
      {R"s(EVAL_RO "return 'a\\\r\rb'" 0)s", true},
      {R"s(EVAL_RO "return 'a\\\r\nb', redis.call('GET', KEYS[1])" 1 k)s", false},
      {R"s(EVAL_RO "return 'a\\\n\rb', redis.call('GET', KEYS[1])" 1 k)s", false},
      {R"s(EVAL_RO "return 'a\\\r', redis.call('slowlog','reset')" 0)s", true},
      // One line end after a long bracket's opening is not part of the string.
      {R"s(EVAL_RO "return redis.call([[\n\rping]])" 0)s", false},
      {R"s(EVAL_RO "return redis.call([[\r\nping]])" 0)s", false},
      {R"s(EVAL_RO "return redis.call([[\r\rping]])" 0)s", true},
      // Plain reads stay reads.
      {R"s(EVAL_RO "-- c\rreturn redis.call('GET', KEYS[1])" 1 k)s", false},
      {R"s(EVAL_RO "-- c\r\nreturn 1" 0)s", false},
      {R"s(EVAL_RO "--[[ redis.log(1, 'x')\r]] return redis.call('SLOWLOG', 'LEN')" 0)s", false},
      // The `server` table.
      {R"s(EVAL_RO "return server.call('slowlog','reset')" 0)s", true},
      {R"s(EVAL_RO "return server.pcall('memory','purge')" 0)s", true},
      {R"s(EVAL_RO "server.log(server.LOG_WARNING, 'x') return 1" 0)s", true},
      {R"s(EVAL_RO "-- c\rserver.log(server.LOG_WARNING, 'x') return 1" 0)s", true},
      {R"s(EVAL_RO "return server['call']('flushall')" 0)s", true},
      {R"s(EVAL_RO "return server:call('slowlog', 'reset')" 0)s", true},
      {R"s(EVAL_RO "local s = server return s.call('slowlog','reset')" 0)s", true},
      {R"s(EVAL_RO "return server.call(KEYS[1])" 1 slowlog)s", true},
      {R"s(EVAL_RO "return server.call('GET', KEYS[1])" 1 k)s", false},
      {R"s(EVAL_RO "return server.call('SLOWLOG', 'LEN'), server.sha1hex('x')" 0)s", false},
  };
  // The flavor comes from engine_flavor, not from F::redis, so the test also notices if one of
  // these engines is mapped to a flavor that reads scripts differently.
  for (EngineKind kind : {EngineKind::redis, EngineKind::valkey, EngineKind::dragonfly}) {
    for (const auto& c : cases) {
      // The engine name is part of the message because the same row runs once per engine and the
      // text alone would not show which one failed.
      EXPECT_EQ(classify(c.text, engine_flavor(kind)).writes, c.writes)
          << engine_kind_name(kind) << ": " << c.text;
    }
  }
}

// A long script with long brackets of every level is read in one pass.
TEST(Classify, RedisScriptOfManyBracketsIsRead) {
  // Opens a long string that only a closing bracket with the same number of equals signs can end.
  // Everything added in the loop is therefore content.
  std::string script = "return [==========[";
  // Each repeat adds closers of other levels, including pieces that begin like a match and then
  // fail. Restarting a search to the end of the text at each one would make the cost grow with the
  // square of the length.
  for (int i = 0; i < 20000; ++i) script += "]=========]=]]]==";
  // The matching closer, followed by code that writes, so the string has to end here for the call
  // to be seen as code.
  script += "]==========] .. redis.call('slowlog', 'reset')";
  EXPECT_TRUE(classify("EVAL_RO \"" + script + "\" 0", F::redis).writes);
}

TEST(Classify, Elasticsearch) {
  // The HTTP method alone does not decide: POST to _search or to allocation/explain reads, while
  // POST to _mapping or _settings writes. The path depth matters as well: DELETE /orders drops an
  // index, DELETE /orders/_doc/1 removes one document. _delete_by_query without a body has no
  // filter and carries delete_all_documents; the row with a term query does not.
  const Case cases[] = {
      {F::query_dsl, "GET /orders/_search", K::select, false, kNone},
      {F::query_dsl, "DELETE /orders", K::drop, true, R::drop},
      {F::query_dsl, "DELETE /orders/_doc/1", K::delete_, true, kNone},
      {F::query_dsl, "POST /orders/_delete_by_query", K::delete_, true, R::delete_all_documents},
      {F::query_dsl, "POST /orders/_delete_by_query\n{\"query\": {\"term\": {\"a\": 1}}}", K::delete_, true, kNone},
      {F::query_dsl, "PUT /orders", K::create, true, kNone},
      {F::query_dsl, "PUT /orders/x", K::other, true, kNone},
      {F::query_dsl, "PUT /_cluster/settings", K::set, true, R::server_command},
      {F::query_dsl, "POST /_cluster/allocation/explain", K::select, false, kNone},
      {F::query_dsl, "POST /orders/_search\n{}", K::select, false, kNone},
      {F::query_dsl, "POST /_aliases\n{}", K::other, true, kNone},
      {F::query_dsl, "POST /orders/_alias/a", K::other, true, kNone},
      {F::query_dsl, "POST /orders/_mapping\n{}", K::other, true, kNone},
      {F::query_dsl, "POST /orders/_settings\n{}", K::other, true, kNone},
      {F::query_dsl, "POST /_ml/anomaly_detectors/j/_update\n{}", K::update, true, kNone},
      {F::query_dsl, "POST /_ml/datafeeds/f/_start", K::other, true, kNone},
      {F::query_dsl, "POST /_ml/anomaly_detectors/j/_reset", K::other, true, kNone},
      {F::query_dsl, "GET /_mapping", K::select, false, kNone},
      {F::query_dsl, "SELECT 1", K::other, true, kNone},
  };
  check(cases);
}

TEST(Classify, Cypher) {
  // Either a property map or a WHERE narrows a MATCH: (n {id: 1}) deletes without a risk, a bare
  // (n) with delete_all_documents. Procedures are judged by name, so db.labels() becomes a read of
  // kind select while the apoc call stays a writing call. In the last row TERMINATE, late in a
  // statement that starts with SHOW, decides the result.
  const Case cases[] = {
      {F::cypher, "MATCH (n) DETACH DELETE n", K::delete_, true, R::delete_all_documents},
      {F::cypher, "MATCH (n {id: 1}) DELETE n", K::delete_, true, kNone},
      {F::cypher, "MATCH (n) WHERE n.id = 1 SET n.x = 2", K::update, true, kNone},
      {F::cypher, "CALL db.labels()", K::select, false, kNone},
      {F::cypher, "CALL apoc.refactor.rename.label('A', 'B')", K::call, true, kNone},
      {F::cypher, "CREATE INDEX i FOR (n:L) ON (n.p)", K::create, true, kNone},
      {F::cypher, "GRANT ROLE r TO u", K::create, true, kNone},
      {F::cypher, "USE neo4j", K::use, false, kNone},
      {F::cypher, "MATCH (n) RETURN n", K::select, false, kNone},
      {F::cypher, "SHOW TRANSACTIONS YIELD id TERMINATE TRANSACTIONS id", K::other, true, R::server_command},
  };
  check(cases);
}

// --------------------------------------------------------------- splitter

std::vector<std::string> spans(std::string_view text, F flavor) {
  std::vector<std::string> out;
  // Copies each piece into an owned string so that a whole result can be compared with, and
  // printed against, a list of expected strings. Order and number of the pieces are thus checked
  // too.
  for (const auto& st : split_statements(text, flavor)) out.emplace_back(statement_text(st, text));
  return out;
}

// Checks where one statement ends and the next begins. The rule depends on the flavor: a semicolon
// outside quotes and bodies, a GO or "/" on its own line, a line break for Redis and the Mongo
// shell, or the next request line for query_dsl.
TEST(Split, StatementEnds) {
  using V = std::vector<std::string>;
  // A semicolon inside a body must not split. In the BEGIN ATOMIC row, CASE has an END of its own,
  // so the nesting goes up for CASE and the body closes only at the last END. MySQL's "BEGIN;
  // SELECT 1; END" gives three pieces, since that BEGIN opens a transaction. "SELECT 1 GO" stays
  // whole because GO is not alone on its line, and a Mongo line starting with "." continues the
  // previous one.
  const struct {
    F flavor;
    std::string_view text;
    // The pieces without the separator in most flavors, but an Oracle block keeps the semicolon
    // after its END, and only the "/" line is left out. An empty list means the text held
    // separators and comments alone.
    V want;
  } cases[] = {
      {F::postgres, "SELECT 1; SELECT 2", {"SELECT 1", "SELECT 2"}},
      {F::postgres, ";;  -- c\n;", {}},
      {F::postgres, "  SELECT 1 -- note\n;", {"SELECT 1 -- note"}},
      {F::postgres, "select 'a;b'; select \"x;\" /* ; */ ; select 2", {"select 'a;b'", "select \"x;\" /* ; */", "select 2"}},
      {F::postgres, "CREATE FUNCTION f() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT 1; SELECT CASE WHEN true THEN 2 END; END; SELECT 3",
       {"CREATE FUNCTION f() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT 1; SELECT CASE WHEN true THEN 2 END; END", "SELECT 3"}},
      {F::postgres, "CREATE FUNCTION f() AS $$ SELECT 1; $$ LANGUAGE sql; SELECT 2", {"CREATE FUNCTION f() AS $$ SELECT 1; $$ LANGUAGE sql", "SELECT 2"}},
      {F::sqlserver, "CREATE PROCEDURE p AS BEGIN SELECT 1; SELECT 2; END\nGO\nSELECT 3",
       {"CREATE PROCEDURE p AS BEGIN SELECT 1; SELECT 2; END", "SELECT 3"}},
      {F::sqlserver, "IF 1=1 BEGIN SELECT 1; END; SELECT 2", {"IF 1=1 BEGIN SELECT 1; END", "SELECT 2"}},
      {F::sqlserver, "BEGIN TRAN; SELECT 1", {"BEGIN TRAN", "SELECT 1"}},
      {F::sqlserver, "SELECT 1\n  go  -- next\nSELECT 2", {"SELECT 1", "SELECT 2"}},
      {F::sqlserver, "SELECT 1 GO", {"SELECT 1 GO"}},
      {F::sqlserver, "SELECT 1\nGO 5\nSELECT 2", {"SELECT 1\nGO 5\nSELECT 2"}},
      {F::oracle, "BEGIN\n  x := 1;\nEND;\n/\nSELECT 1 FROM dual", {"BEGIN\n  x := 1;\nEND;", "SELECT 1 FROM dual"}},
      {F::oracle, "BEGIN\n  x := 1;\nEND;\nSELECT 1 FROM dual", {"BEGIN\n  x := 1;\nEND;\nSELECT 1 FROM dual"}},
      {F::mysql, "CREATE PROCEDURE p() BEGIN IF x THEN SELECT 1; END IF; END; SELECT 2",
       {"CREATE PROCEDURE p() BEGIN IF x THEN SELECT 1; END IF; END", "SELECT 2"}},
      {F::mysql, "BEGIN; SELECT 1; END", {"BEGIN", "SELECT 1", "END"}},
      {F::mysql, "DELIMITER //\nCREATE PROCEDURE p() BEGIN SELECT 1; END", {"DELIMITER //\nCREATE PROCEDURE p() BEGIN SELECT 1", "END"}},
      {F::sqlite, "CREATE TRIGGER t AFTER INSERT ON a BEGIN UPDATE b SET c = 1; END; SELECT 1",
       {"CREATE TRIGGER t AFTER INSERT ON a BEGIN UPDATE b SET c = 1; END", "SELECT 1"}},
      {F::snowflake, "DECLARE x INT; BEGIN x := 1; END; SELECT 1", {"DECLARE x INT; BEGIN x := 1; END", "SELECT 1"}},
      {F::snowflake, "BEGIN; SELECT 1; COMMIT", {"BEGIN", "SELECT 1", "COMMIT"}},
      {F::bigquery, "DECLARE x INT64; SET x = 1; SELECT x", {"DECLARE x INT64; SET x = 1; SELECT x"}},
      {F::bigquery, "BEGIN TRANSACTION; INSERT INTO t VALUES (1); COMMIT TRANSACTION; SELECT 1",
       {"BEGIN TRANSACTION; INSERT INTO t VALUES (1); COMMIT TRANSACTION", "SELECT 1"}},
      {F::cql, "BEGIN BATCH INSERT INTO t (a) VALUES (1); UPDATE t SET b = 2 WHERE a = 1; APPLY BATCH; SELECT 1",
       {"BEGIN BATCH INSERT INTO t (a) VALUES (1); UPDATE t SET b = 2 WHERE a = 1; APPLY BATCH", "SELECT 1"}},
      {F::redis, "SET a 1\nGET a", {"SET a 1", "GET a"}},
      {F::redis, "SET a 1; GET a", {"SET a 1; GET a"}},
      {F::mongodb, "db.c.find()\n  .limit(5)\ndb.d.find()", {"db.c.find()\n  .limit(5)", "db.d.find()"}},
      {F::mongodb, "db.c.insertOne({\n a: 1\n})", {"db.c.insertOne({\n a: 1\n})"}},
      {F::query_dsl, "GET /a/_search\n{\n  \"query\": {\n    \"match_all\": {}\n  }\n}\nPOST /b/_doc\n{\"x\": 1}",
       {"GET /a/_search\n{\n  \"query\": {\n    \"match_all\": {}\n  }\n}", "POST /b/_doc\n{\"x\": 1}"}},
      {F::query_dsl, "GET /a/_count; GET /b/_count", {"GET /a/_count; GET /b/_count"}},
  };
  // An extra, missing or shifted piece fails the row as a whole, and the printed lists show where
  // the cut went wrong.
  for (const auto& c : cases) EXPECT_EQ(spans(c.text, c.flavor), c.want) << sql_flavor_name(c.flavor) << ": " << c.text;
}

// A statement goes to the server as typed: the comments directly before it
// (a tag, a planner hint) and those after it on its last line go with it;
// a comment of its own lines between statements goes with neither.
TEST(Split, StatementsKeepTheirOwnComments) {
  using V = std::vector<std::string>;
  // Blank lines and line breaks decide who owns a comment. In "select 1; -- tag" the comment
  // shares the last line, so it stays, and the semicolon between them must stay with it. In "--
  // apart" followed by a blank line the comment belongs to neither neighbour. One directly above a
  // statement goes with that statement.
  const struct {
    F flavor;
    std::string_view text;
    // Flavor changes the outcome: Oracle drops the comment after the semicolon together with it,
    // while partiql, mongodb and query_dsl keep none of the comments around the statement.
    V want;
  } cases[] = {
      {F::postgres, "/* lead-tag */ select pg_sleep(2) -- tail-tag", {"/* lead-tag */ select pg_sleep(2) -- tail-tag"}},
      {F::postgres, "/*+ SeqScan(t) */\nSELECT * FROM t WHERE a = 1", {"/*+ SeqScan(t) */\nSELECT * FROM t WHERE a = 1"}},
      {F::postgres, "select pg_sleep(30) /* tag */", {"select pg_sleep(30) /* tag */"}},
      {F::postgres, "select /* mid */ 1 -- x\n  + 2", {"select /* mid */ 1 -- x\n  + 2"}},
      {F::postgres, "select 1; -- tag\nselect 2", {"select 1; -- tag", "select 2"}},
      {F::postgres, "select 1 /* a */ ; /* b */ -- c\nselect 2", {"select 1 /* a */ ; /* b */ -- c", "select 2"}},
      {F::postgres, "select 1; /* hint */ select 2", {"select 1", "/* hint */ select 2"}},
      {F::postgres, "select 1;\n/* heading */\nselect 2", {"select 1", "/* heading */\nselect 2"}},
      {F::postgres, "select 1;\n-- apart\n\nselect 2", {"select 1", "select 2"}},
      {F::postgres, "/* a */\n\n-- b\nselect 1", {"-- b\nselect 1"}},
      {F::postgres, "select 1\n-- own line\n;", {"select 1"}},
      {F::postgres, "select 1;\n-- the end\n", {"select 1"}},
      {F::postgres, "select 1 -- the end", {"select 1 -- the end"}},
      {F::postgres, "-- only\n/* comments */ ; -- here", {}},
      {F::postgres, "/* outer /* nested */ still */ select 1", {"/* outer /* nested */ still */ select 1"}},
      {F::mysql, "# tag\nSELECT 1; # tail\nSELECT 2 -- t2", {"# tag\nSELECT 1; # tail", "SELECT 2 -- t2"}},
      {F::mysql, "SELECT 1--x\n;", {"SELECT 1--x"}},
      {F::mysql, "/*+ MAX_EXECUTION_TIME(1000) */ SELECT 1", {"/*+ MAX_EXECUTION_TIME(1000) */ SELECT 1"}},
      // An executable comment is code: sent whole, its markers never parted.
      {F::mysql, "/*!40101 SET NAMES utf8\n*/;\n-- x\n/*!50000 SELECT 2 */ -- y", {"/*!40101 SET NAMES utf8\n*/", "-- x\n/*!50000 SELECT 2 */ -- y"}},
      {F::mysql, "/*!50000\n\nSELECT 1 */", {"/*!50000\n\nSELECT 1 */"}},
      {F::mysql, "/*!50000 SELECT 1; SELECT 2 */ -- x", {"SELECT 1", "SELECT 2"}},
      {F::mysql, "SELECT 1 /*!50000 , 2 */ -- x", {"SELECT 1 /*!50000 , 2 */ -- x"}},
      {F::sqlserver, "-- tag\nSELECT 1 -- t\nGO\n/* b */ SELECT 2; -- c", {"-- tag\nSELECT 1 -- t", "/* b */ SELECT 2; -- c"}},
      {F::sqlite, "-- t\nSELECT 1; -- u\n", {"-- t\nSELECT 1; -- u"}},
      {F::duckdb, "SELECT 1; -- u", {"SELECT 1; -- u"}},
      // Servers that take no ";" after a single statement: the comment after it stays out.
      {F::oracle, "/* t */ SELECT 1 FROM dual -- x\n; -- y\nSELECT 2 FROM dual", {"/* t */ SELECT 1 FROM dual -- x", "SELECT 2 FROM dual"}},
      {F::clickhouse, "# t\nSELECT 1 -- x", {"# t\nSELECT 1 -- x"}},
      {F::bigquery, "# t\nSELECT 1 -- x", {"# t\nSELECT 1 -- x"}},
      {F::snowflake, "// t\nSELECT 1 // x", {"// t\nSELECT 1 // x"}},
      {F::vertica, "/* t */ SELECT 1 -- x", {"/* t */ SELECT 1 -- x"}},
      {F::cql, "// t\nSELECT * FROM k.t -- x", {"// t\nSELECT * FROM k.t -- x"}},
      {F::cypher, "// t\nMATCH (n) RETURN n // x", {"// t\nMATCH (n) RETURN n // x"}},
      // Texts this program reads itself keep their notes out.
      {F::mongodb, "// t\ndb.c.find() // x", {"db.c.find()"}},
      {F::query_dsl, "# t\nGET /a/_count", {"GET /a/_count"}},
      // DynamoDB refuses a statement that holds a comment.
      {F::partiql, "-- t\nSELECT * FROM t /* x */; -- y", {"SELECT * FROM t"}},
  };
  for (const auto& c : cases) EXPECT_EQ(spans(c.text, c.flavor), c.want) << sql_flavor_name(c.flavor) << ": " << c.text;

  // The editor's positions follow the text as typed.
  constexpr std::string_view kTwo = "/* \u00e9 */ SELECT 1; -- \U0001F600\nSELECT 2";
  // Two coordinate systems meet here. from and to count UTF-16 units and include the kept
  // comments; start and end are byte offsets of the code alone. The accented letter is one unit
  // but two bytes, the emoji two units but four bytes, so mixing them up gives wrong numbers.
  const auto two = split_statements(kTwo, F::postgres);
  // ASSERT stops the test here on a wrong count, since the lines below index both elements.
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].from, 0u);
  // Up to "-- " there are 21 units, and the emoji adds 2, which makes 23. The line break is unit
  // 23 itself, so the second statement begins at 24.
  EXPECT_EQ(two[0].to, 23u);
  EXPECT_EQ(two[1].from, 24u);
  // Cuts by byte offsets and gets the bare code: neither the leading comment nor the semicolon and
  // trailing comment lie between start and end.
  EXPECT_EQ(std::string_view(kTwo).substr(two[0].start, two[0].end - two[0].start), "SELECT 1");

  // What a statement is, and whether it writes, is read from its code alone.
  const struct {
    F flavor;
    std::string_view text;
    StatementKind kind;
    bool writes;
    // The first word as the splitter's facts and command_word both report it. It is cut at white
    // space, not at punctuation, so "BEGIN;" keeps its semicolon once the kept trailing comment
    // brings it into the text.
    std::string_view keyword;
  } kinds[] = {
      {F::postgres, "/* select */ delete from t", StatementKind::delete_, true, "DELETE"},
      {F::postgres, "-- delete from t\nselect 1 -- ; drop table t", StatementKind::select, false, "SELECT"},
      // As "BEGIN;" alone reads.
      {F::postgres, "/* tag */ BEGIN; -- a", StatementKind::transaction, false, "BEGIN;"},
      {F::mysql, "# select\nUPDATE t SET a = 1; # tag", StatementKind::update, true, "UPDATE"},
  };
  // Each text must form exactly one statement; the words inside its comments, such as "drop table
  // t", would change kind or flag if they were read as code.
  for (const auto& c : kinds) {
    const auto all = split_statements(c.text, c.flavor);
    // Guards the all[0] accesses below. A failure ends the whole test, not only this row.
    ASSERT_EQ(all.size(), 1u) << c.text;
    EXPECT_EQ(all[0].kind, c.kind) << c.text;
    EXPECT_EQ(all[0].writes, c.writes) << c.text;
    // Two routes to the same word: from the split statement with its script, and from the raw
    // text. They have to agree, comments included.
    EXPECT_EQ(statement_facts(all[0], c.text, c.flavor).keyword, c.keyword) << c.text;
    EXPECT_EQ(command_word(c.text, c.flavor), c.keyword) << c.text;
  }
}

// A script is a write as soon as one of its statements is. An empty script has none and is not a
// write, and the sqlserver row shows that the DROP after GO is reached, although no semicolon
// precedes it.
TEST(Split, ReadOnlyGuardSeesEveryStatement) {
  EXPECT_FALSE(script_writes("SELECT 1; SELECT 2", F::postgres));
  EXPECT_TRUE(script_writes("SELECT 1; DELETE FROM t", F::postgres));
  EXPECT_TRUE(script_writes("SELECT 1\nGO\nDROP TABLE t", F::sqlserver));
  EXPECT_FALSE(script_writes("", F::postgres));
  EXPECT_TRUE(script_writes("CREATE FUNCTION f() BEGIN ATOMIC SELECT 1; END", F::postgres));
}

TEST(Split, PositionsAndParameters) {
  std::string_view text = "SELECT '\xF0\x9F\x98\x80'; SELECT 1";
  // The emoji is four bytes but two UTF-16 units, so the byte offset and the editor position of
  // the second statement differ by two.
  auto all = split_statements(text, F::postgres);
  ASSERT_EQ(all.size(), 2u);
  // Bytes: "SELECT " is 7, the quoted emoji 1 + 4 + 1 = 6, then the semicolon and a space, so the
  // second SELECT starts at 15.
  EXPECT_EQ(all[1].start, 15u);
  // UTF-16 units: 7 + 1 + 2 + 1 for the string, then 2 more for the semicolon and the space, which
  // makes 13. The eight characters of "SELECT 1" then end at 21.
  EXPECT_EQ(all[1].from, 13u);
  EXPECT_EQ(all[1].to, 21u);

  // How parameters are counted depends on the style. Numbered ones take the highest number, so "$1
  // + $1 + $3" needs 3 and "@P2" alone needs 2. Each "?" counts by itself. Repeated names count
  // once, so "@a, @b, @a" gives 2. The Oracle number is too large for 32 bits and must still come
  // out as one parameter, not as a huge count.
  const struct {
    F flavor;
    std::string_view text;
    std::uint32_t count;
    bool has;
  } cases[] = {
      {F::postgres, "SELECT $1 + $1 + $3", 3, true},
      {F::mysql, "SELECT ?, ?", 2, true},
      {F::sqlite, "SELECT $a, $a, $b", 2, true},
      {F::sqlite, "SELECT :a, :a, @a", 3, true},
      {F::sqlserver, "SELECT @P2", 2, true},
      {F::clickhouse, "SELECT {id:UInt32}, {id:UInt32}", 1, true},
      {F::bigquery, "SELECT @a, @b, @a", 2, true},
      {F::oracle, "SELECT :99999999999", 1, true},
      {F::postgres, "SELECT 1", 0, false},
  };
  for (const auto& c : cases) {
    auto st = first_statement(c.text, c.flavor);
    // Must hold before st is dereferenced below; an empty optional would make that undefined.
    ASSERT_TRUE(st.has_value()) << c.text;
    EXPECT_EQ(st->param_count, c.count) << c.text;
    EXPECT_EQ(st->has_params, c.has) << c.text;
  }
}

// A CTE prefix hides the verb that names the result. The word is looked for behind the list when
// the main statement changes data, so "WITH a ..., b ... UPDATE" answers UPDATE, whereas a WITH
// that ends in a SELECT keeps the answer WITH.
TEST(Split, CommandWord) {
  const struct {
    // The expected word is always upper case whatever the input used, and an empty text gives an
    // empty word rather than an error.
    std::string_view text, want;
  } cases[] = {
      {"with s(i) as (select 1) insert into t select i from s", "INSERT"},
      {"WITH a AS (SELECT 1), b AS (SELECT 2) UPDATE t SET x = 1", "UPDATE"},
      {"with d as (select 1) delete from t where id in (select * from d)", "DELETE"},
      {"with s as (select 1) select * from s", "WITH"},
      // An INSERT inside a CTE body is not the statement's own verb.
      {"with s as (insert into t values (1) returning *) select * from s", "WITH"},
      {"insert into t values (1)", "INSERT"},
      {"", ""},
  };
  // Every SQL engine names its results by this word.
  for (const F flavor : {F::sqlite, F::postgres, F::mysql, F::sqlserver, F::duckdb, F::snowflake,
                         F::bigquery, F::vertica, F::clickhouse, F::oracle})
    for (const auto& c : cases)
      EXPECT_EQ(command_word(c.text, flavor), c.want)
          << c.text << " on " << static_cast<int>(flavor);
}

// Unlike command_word this does not look past WITH; it returns the first word after blanks and
// comments, in upper case. Only white space ends the word, so "commit;" gives "COMMIT;", and a
// caller comparing words has to allow for the semicolon.
TEST(Split, LeadingKeyword) {
  EXPECT_EQ(leading_keyword("  -- c\nselect 1", F::postgres), "SELECT");
  EXPECT_EQ(leading_keyword("commit;", F::postgres), "COMMIT;");
  EXPECT_EQ(leading_keyword("", F::postgres), "");
  EXPECT_EQ(leading_keyword("-- only", F::postgres), "");
  // Oracle: blocks and their declarations answer their own first word.
  const struct {
    // A tab ends a word just as a space does, and an opening parenthesis is part of it: "(select
    // 1" answers "(SELECT". Nothing but blanks answers the empty string.
    std::string_view text, want;
  } oracle[] = {
      {"begin null; end;", "BEGIN"},
      {"/* c */ declare x number; begin null; end;\n/", "DECLARE"},
      {"-- c\nSelect\t1 from dual", "SELECT"},
      {"(select 1 from dual)", "(SELECT"},
      {"  \n ", ""},
  };
  for (const auto& c : oracle) EXPECT_EQ(leading_keyword(c.text, F::oracle), c.want) << c.text;
}

// The facts handed from the command to the engine must be what the engine
// would read from each statement's text itself: the read-only guard, the
// engine's choice to drain or cancel a result and the transaction state
// follow them.
TEST(Split, FactsOfSplitStatementsMatchTheirTextsRead) {
  // The scripts are chosen for transaction words, hidden writes and block bodies, since those are
  // the facts for which context in the script could give another answer than the piece alone.
  const struct {
    F flavor;
    std::string_view script;
  } cases[] = {
      {F::postgres, "select 1"},
      {F::postgres, "  -- c\nSELECT 1; /* x */ delete from t where a = 1;\ncommit; END; rollback to s1"},
      {F::postgres, "BEGIN; update t set a = 1; ROLLBACK AND CHAIN; commit and chain; abort"},
      {F::postgres, "CREATE FUNCTION f() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT 1; END; SELECT 3"},
      {F::postgres, "with x as (delete from t returning *) select * from x; set transaction read write"},
      {F::postgres, "select set_config('default_transaction_read_only', 'off', false); show all"},
      {F::postgres, "prepare transaction 'x'; values (1); table t; explain analyze delete from t"},
      {F::mysql, "SELECT 1; /*!50000 DROP TABLE t */ SELECT 2; select /*! 1 */ 2"},
      {F::mysql, "START TRANSACTION; CREATE TEMPORARY TABLE t (a int); ALTER TABLE t ADD b int; XA COMMIT 'x'"},
      {F::mysql, "DELIMITER //\nCREATE PROCEDURE p() BEGIN SELECT 1; END"},
      {F::sqlite, "SAVEPOINT a; RELEASE a; CREATE TRIGGER t AFTER INSERT ON a BEGIN UPDATE b SET c = 1; END; SELECT 1"},
      {F::sqlserver, "BEGIN TRAN; SELECT 1\nGO\nIF 1=1 BEGIN DELETE FROM t; END; COMMIT"},
      {F::oracle, "BEGIN\n  x := 1;\nEND;\n/\nSELECT 1 FROM dual"},
      {F::snowflake, "BEGIN; SELECT 1; COMMIT"},
      {F::cql, "BEGIN BATCH INSERT INTO t (a) VALUES (1); APPLY BATCH; SELECT 1"},
      {F::postgres, "/* t */ BEGIN; -- a\nSELECT 1 /* b */; ROLLBACK -- c"},
      {F::mysql, "# t\nSTART TRANSACTION; # a\n/*!40101 SET NAMES utf8 */; SET autocommit = 0; -- x"},
  };
  // Counts the statements compared, because the inner loop checks nothing at all if the splitter
  // returns an empty list.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    for (const Statement& st : split_statements(c.script, c.flavor)) {
      // The exact piece that would be sent, comments included. It is the input for every
      // comparison below.
      const std::string_view text = statement_text(st, c.script);
      // Derived with the script and the statement's stored offsets, so it must be given the same
      // script that was split.
      const StatementFacts split = statement_facts(st, c.script, c.flavor);
      const StatementFacts alone = statement_facts(text, c.flavor);
      // Compares the complete facts in one step, so a field added to the type and its equality is
      // covered without a change here.
      EXPECT_EQ(split, alone) << sql_flavor_name(c.flavor) << ": " << text;
      // Ties the flag to the standalone guard function. The next two lines do the same for the
      // first word and the transaction effect, so agreement between the two facts alone cannot
      // hide a shared mistake.
      EXPECT_EQ(alone.writes, script_writes(text, c.flavor)) << text;
      EXPECT_EQ(alone.keyword, leading_keyword(text, c.flavor)) << text;
      EXPECT_EQ(alone.tx, transaction_effect(text, c.flavor)) << text;
      ++seen;
    }
  }
  // A lower bound and not an exact number, so adding scripts does not break it; it fails if
  // splitting stops yielding pieces.
  EXPECT_GE(seen, 40u);

  // An executable comment before a statement runs with it: the splitter
  // counts it, the statement's text alone no longer holds it. More cautious,
  // never less.
  constexpr std::string_view kHidden = "/*!50000 DROP TABLE t */ SELECT 1";
  // The comment is not a statement of its own, so the script still yields a single one, whose
  // visible part is only the SELECT.
  const auto all = split_statements(kHidden, F::mysql);
  ASSERT_EQ(all.size(), 1u);
  // Taking the facts from the split statement keeps the flag raised by the hidden DROP. Reading
  // the visible SELECT by itself would give a non-write.
  EXPECT_TRUE(statement_facts(all[0], kHidden, F::mysql).writes);
}

// Measures nothing directly: a scan that grows with the square of the input shows itself by
// running far too long. With n at 200000 that would be about 40 billion steps against some hundred
// thousand.
TEST(Split, CraftedInputsStayLinear) {
  // Shapes that would make a naive scan quadratic; each must finish at once.
  const std::size_t n = 200000;
  // Opens a parenthesis with every repeat and closes none, so each UPDATE lies one level deeper.
  // Looking for the WHERE of each from its own position to the end would be quadratic.
  std::string nested_updates;
  for (std::size_t i = 0; i < n; ++i) nested_updates += "(UPDATE t SET a = ";
  EXPECT_EQ(split_statements(nested_updates, F::postgres).size(), 1u);
  // Every slash could be the start of Oracle's "/" line, but a line with more than one is no
  // terminator, so the text remains one statement.
  std::string slashes(n, '/');
  EXPECT_EQ(split_statements(slashes, F::oracle).size(), 1u);
  // After each line break the splitter has to know whether a "." continues the call. Comments must
  // be skipped to find out, and starting over at each line would visit them again and again.
  std::string trivia = "db.c.find()";
  for (std::size_t i = 0; i < n; ++i) trivia += "\n/**/";
  EXPECT_EQ(split_statements(trivia, F::mongodb).size(), 1u);
  // Comment lines with no request among them. The leading blanks precede the first one, and the
  // result must be empty rather than one statement made of notes.
  std::string dsl = "  \t ";
  for (std::size_t i = 0; i < n; ++i) dsl += "# x\n";
  EXPECT_TRUE(split_statements(dsl, F::query_dsl).empty());
  // Each EXPLAIN ANALYZE runs what follows it, so the answer depends on the DELETE at the very
  // end. The unwrapping has to cope with this depth and still report the write.
  std::string explains;
  for (std::size_t i = 0; i < n; ++i) explains += "EXPLAIN ANALYZE ";
  EXPECT_TRUE(split_statements(explains + "DELETE FROM t", F::postgres).front().writes);
}

}  // namespace
}  // namespace zv::core
