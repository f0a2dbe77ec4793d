/*
 * Turns a list of schema changes into SQL for preview or execution, and reads the records that
 * migration tools keep in their own tables. Preview and apply share plan_schema_changes, which
 * does all reading and checking before anything runs. Apply then passes the write gate, runs the
 * plan as one batch or as one batch per change, drops the cached structure and records history, in
 * that order. The migration command walks the schema model, matches tables against a fixed list
 * and runs one query per match. The public commands build a QueryEnv and hand it to the `_in`
 * bodies.
 */
#include "app/commands/schema_changes.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>
#include "app/commands/command_support.h"

#include <fmt/format.h>

#include "app/history_batch.h"
#include "app/records/confirmation.h"
#include "app/risk.h"
#include "app/schema_cache.h"
#include "app/state.h"
#include "core/cell.h"
#include "core/dialect/dialect.h"
#include "core/json/json.h"
#include "core/sql/analyze.h"
#include "core/sql/schema_change.h"
#include "core/table_actions.h"

namespace zv::app {
namespace json = core::json;

namespace {

using Steady = std::chrono::steady_clock;
using SC = core::SchemaChange;

constexpr std::string_view kChangeCount = "Between 1 and {} changes can be applied at once.";
constexpr std::string_view kOneDatabase = "Changes can be applied to one database at a time.";
constexpr std::string_view kDeletesRows = "Deletes every row of the table.";

// Compiles only while every alternative of the variant has a `table` member, so a new kind of
// change needs one too. The reference points into `change` and lives no longer than it does.
const core::ObjectRef& change_table(const SC& change) {
  return std::visit([](const auto& c) -> const core::ObjectRef& { return c.table; }, change.v);
}

bool is_sqlite_flavor(core::SqlFlavor f) { return f == core::SqlFlavor::sqlite; }

// What the builder needs read for one change (see schema_change_statements).
bool reads_structure(core::SqlFlavor f, const SC& change) {
  if (const auto* a = std::get_if<SC::AlterColumn>(&change.v)) {
    // In these dialects a new type or nullability is written by restating the column: MySQL's
    // MODIFY, for instance, loses attributes that are not repeated. The current column therefore
    // has to be read first. An alteration that sets neither field reads nothing.
    const bool rebuilds = f == core::SqlFlavor::mysql || f == core::SqlFlavor::sqlserver ||
                          f == core::SqlFlavor::clickhouse;
    return rebuilds && (a->data_type.has_value() || a->nullable.has_value());
  }
  if (std::holds_alternative<SC::DuplicateTable>(change.v)) {
    return f != core::SqlFlavor::clickhouse && f != core::SqlFlavor::snowflake &&
           f != core::SqlFlavor::vertica;
  }
  return false;
}

// Decides whether the table's DDL text is needed. A DuplicateTable on SQLite or DuckDB answers
// true both here and in reads_structure, so planning it makes two reads.
bool reads_definition(core::SqlFlavor f, const SC& change) {
  if (const auto* t = std::get_if<SC::TruncateTable>(&change.v)) {
    return is_sqlite_flavor(f) && t->restart_identity;
  }
  if (std::holds_alternative<SC::DuplicateTable>(change.v)) {
    return f == core::SqlFlavor::duckdb || is_sqlite_flavor(f);
  }
  return false;
}

std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  json::Writer w(out);
  w.string(text);
  return out;
}

// Three statements in 12 ms give {"status":"done","value":{"statements":3,"duration_ms":12}}. The
// status member lets a client tell this answer from a request for confirmation.
std::string done_answer(std::uint32_t statements, std::uint64_t duration_ms) {
  std::string out;
  json::Writer w(out);
  w.begin_object().member("status", std::string_view("done")).key("value").begin_object();
  w.key("statements").uint64(statements);
  w.key("duration_ms").uint64(duration_ms);
  w.end_object().end_object();
  return out;
}

// Names the failing statements by their place, never their text, and says
// what stayed on an engine that commits each statement. `first` and `last`
// bound the failing change's statements.
core::Error committed_before(core::Error e, std::size_t first, std::size_t last,
                             std::size_t total) {
  // Positions come in counted from 0 and are shown counted from 1. With a total of 5, first = last
  // = 2 reads "Statement 3 of 5", while first = 2 and last = 4 reads "A statement among 3 to 5 of
  // 5", because the batch does not say which of its statements failed.
  const std::string where =
      first == last ? fmt::format("Statement {} of {}", first + 1, total)
                    : fmt::format("A statement among {} to {} of {}", first + 1, last + 1, total);
  // `first` doubles as the number of statements before the failing change, all of which succeeded,
  // since the changes run in order. About earlier statements of the failing change itself the text
  // makes no promise.
  std::string ours =
      first == 0
          ? fmt::format("{} failed; nothing before it was applied.", where)
          : fmt::format(
                "{} failed. This engine commits schema changes at once, so the {} statement{} "
                "before it stayed applied.",
                where, first, first == 1 ? "" : "s");
  // The engine's own detail is kept below ours after a blank line, and the other fields of the
  // error pass through unchanged.
  e.detail = e.detail ? ours + "\n\n" + *e.detail : ours;
  return e;
}

// Runs each change on its own so that a failure can say how far the run got.
// A change's statements stay one batch on one connection: a session setting
// one of them switches (foreign key checks around a TRUNCATE) holds only
// there, and the batch runs its cleanup after a failure.
core::Status run_one_by_one(core::Session& session, std::string_view database, SchemaPlan plan) {
  // The plan is taken by value because its statements are moved out below.
  const std::size_t total = plan.statements.size();
  for (std::size_t first = 0; first < total;) {
    // Groups neighbours with the same change number: `change_of` of [0, 0, 1, 2, 2] gives the
    // ranges 0-1, 2 and 3-4. This relies on plan_schema_changes keeping the statements of a change
    // next to each other.
    std::size_t end = first + 1;
    while (end < total && plan.change_of[end] == plan.change_of[first]) ++end;
    // Moving leaves emptied elements behind but does not shrink the vector, so the indexes of
    // later groups stay valid.
    std::vector<core::BatchStatement> change(
        std::make_move_iterator(plan.statements.begin() + static_cast<std::ptrdiff_t>(first)),
        std::make_move_iterator(plan.statements.begin() + static_cast<std::ptrdiff_t>(end)));
    auto ran = session.execute_batch(database, std::move(change));
    // `end` is one past the group, hence the -1. Returning here leaves the later changes untried.
    if (!ran) return committed_before(std::move(ran).error(), first, end - 1, total);
    first = end;
  }
  return core::ok();
}

}  // namespace

// Copies the texts, so the plan itself can still be executed afterwards.
std::vector<std::string> SchemaPlan::texts() const {
  std::vector<std::string> out;
  out.reserve(statements.size());
  for (const core::BatchStatement& s : statements) out.push_back(s.text);
  return out;
}

core::Result<SchemaPlan> plan_schema_changes(core::Session& session,
                                             std::span<const core::SchemaChange> changes) {
  // Has to come first, because `front()` on an empty span is undefined.
  if (changes.empty() || changes.size() > kMaxSchemaChanges) {
    return core::Error::invalid_input(fmt::format(kChangeCount, kMaxSchemaChanges));
  }
  const std::string& database = change_table(changes.front()).database;
  for (const SC& c : changes) {
    // The names are compared exactly, so "Shop" and "shop" count as two databases even on an
    // engine that would treat them as one.
    if (change_table(c).database != database) return core::Error::invalid_input(kOneDatabase);
  }
  const core::SqlDialect& dialect = session.dialect();
  const core::SqlFlavor flavor = dialect.flavor();
  const core::TableActions actions = core::table_actions(flavor, session.info().engine);

  SchemaPlan plan;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const SC& change = changes[i];
    // Checked before the reads, so a change the engine does not offer is refused without a query
    // of its own.
    ZV_TRY(core::check_table_action(actions, change));
    // Both stay empty unless the change needs them. What is read is the table as it stands before
    // any change in the list has run.
    std::optional<core::TableStructure> structure;
    std::optional<std::string> definition;
    if (reads_structure(flavor, change)) {
      ZV_ASSIGN_OR_RETURN(structure, session.table_structure(change_table(change)));
    }
    if (reads_definition(flavor, change)) {
      ZV_ASSIGN_OR_RETURN(definition, session.table_ddl(change_table(change)));
    }
    ZV_ASSIGN_OR_RETURN(std::vector<core::BatchStatement> batch,
                        core::schema_change_batch(dialect, change, structure, definition));
    for (core::BatchStatement& s : batch) {
      // The two vectors grow together, which keeps them equally long and the change numbers
      // ascending. If a change yields two statements and the next one yields one, `change_of` is
      // [0, 0, 1]; run_one_by_one depends on this.
      plan.statements.push_back(std::move(s));
      plan.change_of.push_back(i);
    }
  }
  return plan;
}

bool schema_changes_commit_at_once(const core::Session& session,
                                   std::span<const core::SchemaChange> changes) {
  // For these flavors the answer does not depend on which changes are in the list.
  switch (session.dialect().flavor()) {
    case core::SqlFlavor::mysql:
    case core::SqlFlavor::oracle:
    case core::SqlFlavor::snowflake:
    case core::SqlFlavor::vertica:
      return true;
    default:
      break;
  }
  // Redshift is recognised by the session's engine, not by the flavor used above. A TRUNCATE there
  // commits the open transaction, so a single one anywhere in the list sends the whole list down
  // the one-by-one path. An EmptyTable does not count.
  return session.info().engine == core::EngineKind::redshift &&
         std::ranges::any_of(changes, [](const SC& c) {
           return std::holds_alternative<SC::TruncateTable>(c.v);
         });
}

// --- Preview and apply ------------------------------------------------------

Reply schema_change_preview_in(QueryEnv& env, const Args& args) {
  // Executes none of the planned statements, so it needs no write gate and leaves no history.
  // Planning may still query the server for structure or DDL, and its errors are returned like any
  // other. The answer is the script as one JSON string.
  ZV_CMD_ARG(std::string session_id, args.required<std::string>("sessionId"));
  ZV_CMD_ARG(std::vector<core::SchemaChange> changes,
                args.required<std::vector<core::SchemaChange>>("changes"));
  ZV_CMD_TRY(SessionUse use, env.state->session(session_id));
  ZV_CMD_TRY(SchemaPlan plan, plan_schema_changes(use.session(), changes));
  return Reply::answer(json_string(core::join_statements_script(plan.texts())));
}

Reply apply_schema_changes_in(QueryEnv& env, const Args& args) {
  ZV_CMD_ARG(std::string session_id, args.required<std::string>("sessionId"));
  ZV_CMD_ARG(std::vector<core::SchemaChange> changes,
                args.required<std::vector<core::SchemaChange>>("changes"));
  // Absent on a first attempt. If the gate asks for confirmation, the client repeats the call with
  // one, and everything from the session lookup down runs again.
  ZV_CMD_ARG(std::optional<Confirmation> confirmation,
                args.optional<Confirmation>("confirmation"));
  ZV_CMD_TRY(SessionUse use, env.state->session(session_id));
  core::Session& session = use.session();
  // Planned afresh on every call: a previewed script is never taken.
  ZV_CMD_TRY(SchemaPlan plan, plan_schema_changes(session, changes));
  // Must be built before the statements are moved into a batch. The same text feeds the risk
  // analysis and the history entry.
  const std::string script = core::join_statements_script(plan.texts());
  ZV_CMD_TRY(store::ConnectionSummary saved, env.saved_connection(use->connection_id()));
  ZV_CMD_TRY(Settings settings, env.settings());

  RiskSummary risk = risk_reasons(core::split_statements(script, session.dialect().flavor()));
  // Every schema change writes, whatever the analysis makes of it.
  risk.writes = true;
  // Looks at the change kinds rather than the SQL, so a table being emptied is noticed whatever
  // statements the dialect uses for it.
  const bool empties = std::ranges::any_of(changes, [](const SC& c) {
    return std::holds_alternative<SC::TruncateTable>(c.v) ||
           std::holds_alternative<SC::EmptyTable>(c.v);
  });
  // Only fills a gap: reasons the analysis already found are kept and this one is not added to
  // them.
  if (empties && risk.reasons.empty()) risk.reasons = {std::string(kDeletesRows)};
  // The gate has three outcomes: an error, a request for confirmation, or neither, which means go
  // ahead. The first two return before any planned statement has run.
  GateDecision gate = check_write_confirmation(gate_connection(saved), settings, risk, confirmation);
  if (auto* e = std::get_if<core::Error>(&gate)) return Reply::error(*e);
  if (auto* request = std::get_if<ConfirmationRequest>(&gate)) {
    return Reply::answer(needs_confirmation_answer(*request));
  }

  const std::string& database = change_table(changes.front()).database;
  // Counted now because both branches below move the statements away, after which the vector's
  // size says nothing reliable.
  const std::uint32_t count = static_cast<std::uint32_t>(plan.statements.size());
  // The clock starts after planning and the gate, so the reported duration leaves them out.
  const Steady::time_point started = Steady::now();
  const BesideRun applying(session_id);
  core::Status ran = core::ok();
  // Where the engine commits as it goes, running change by change lets an error say what stayed
  // applied. Otherwise everything goes in one batch, whose error is passed on without such a note.
  if (schema_changes_commit_at_once(session, changes)) {
    ran = run_one_by_one(session, database, std::move(plan));
  } else {
    auto batch = session.execute_batch(database, std::move(plan.statements));
    if (!batch) ran = std::move(batch).error();
  }
  const auto took = Steady::now() - started;
  // Whatever the outcome: a failed batch may still have changed the schema
  // where the engine commits as it goes.
  use->structure_cache().invalidate(std::nullopt);

  // A failed run is recorded as well. Either way the whole script becomes one entry, not one per
  // statement.
  HistoryBatch history = HistoryBatch::for_run(env.history, settings, saved.id, saved.name, session);
  if (!ran) {
    history.push_error(script, took, ran.error());
    return Reply::error(ran.error());
  }
  history.push_ok(script, took, std::nullopt);
  return Reply::answer(done_answer(count, elapsed_ms(started)));
}

// --- Framework migrations ---------------------------------------------------

std::span<const MigrationFramework> migration_frameworks() {
  // Order matters where tools share a table name. A `schema_migrations` table with `version` and
  // `dirty` also fits the Rails signature, so golang-migrate must stay ahead of it. Laravel and
  // TypeORM share `migrations` but differ in columns. Django's `name` column is shown as the
  // version and its `app` as the name. Flyway falls back to `script` because repeatable migrations
  // have no version. The vector is static, so the returned span stays valid.
  static const std::vector<MigrationFramework> kFrameworks = {
      {"Prisma", "_prisma_migrations",
       {"migration_name", "finished_at", "id", "rolled_back_at", "started_at"},
       "id", "migration_name", "finished_at",
       "CASE WHEN {rolled_back_at} IS NOT NULL THEN 'rolled back' WHEN {finished_at} IS NULL "
       "THEN 'failed' ELSE 'applied' END",
       "NULL", "started_at DESC"},
      {"Django", "django_migrations", {"app", "name", "applied", "id"},
       "name", "app", "applied", "'applied'", "NULL", "id DESC"},
      {"Laravel", "migrations", {"migration", "batch", "id"},
       "migration", "NULL", "NULL", "'applied'", "batch", "id DESC"},
      {"TypeORM", "migrations", {"timestamp", "name", "id"},
       "timestamp", "name", "NULL", "'applied'", "NULL", "id DESC"},
      {"golang-migrate", "schema_migrations", {"version", "dirty"},
       "version", "NULL", "NULL", "CASE WHEN {dirty} = {true} THEN 'dirty' ELSE 'applied' END",
       "NULL", "version DESC"},
      {"Rails", "schema_migrations", {"version"},
       "version", "NULL", "NULL", "'applied'", "NULL", "version DESC"},
      {"Flyway", "flyway_schema_history",
       {"installed_rank", "version", "success", "script", "description", "installed_on"},
       "coalesce({version}, {script})", "description", "installed_on",
       "CASE WHEN {success} = {true} THEN 'applied' ELSE 'failed' END", "installed_rank",
       "installed_rank DESC"},
      {"Knex", "knex_migrations", {"name", "batch", "id", "migration_time"},
       "name", "NULL", "migration_time", "'applied'", "batch", "id DESC"},
      {"Alembic", "alembic_version", {"version_num"},
       "version_num", "NULL", "NULL", "'current'", "NULL", "version_num DESC"},
      {"Sequelize", "SequelizeMeta", {"name"},
       "name", "NULL", "NULL", "'applied'", "NULL", "name DESC"},
  };
  return kFrameworks;
}

namespace {

// Folds A to Z only, independent of locale; bytes outside ASCII must be identical.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Tells a bare column name from other SQL: `started_at` passes, while `'applied'` and `{dirty}`
// fail on the quote and the brace. Empty text fails too.
bool is_identifier(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// The column as the table spells it, so that a quoted name matches on
// engines where quoting keeps case.
std::string quoted_column(const core::SqlDialect& dialect, const core::SchemaTable& table,
                          std::string_view name) {
  // If the table spells the column `Version`, asking for `version` quotes `Version`. When two
  // columns differ only in case, the first one wins. A name the table lacks is quoted as given.
  for (const core::SchemaColumn& c : table.columns) {
    if (ascii_iequals(c.name, name)) return dialect.quote_identifier(c.name);
  }
  return dialect.quote_identifier(name);
}

// Handles the forms a framework entry can use: a bare column name is quoted, NULL is passed
// through, and other text is copied with its `{...}` parts replaced.
std::string expression(const core::SqlDialect& dialect, const core::SchemaTable& table,
                       std::string_view text) {
  if (is_identifier(text)) {
    // NULL looks like an identifier, so without this test it would be quoted and read as a column.
    if (ascii_iequals(text, "null")) return std::string(text);
    return quoted_column(dialect, table, text);
  }
  std::string out;
  std::size_t i = 0;
  // Where the dialect quotes with double quotes and writes TRUE, `CASE WHEN {dirty} = {true} THEN`
  // becomes `CASE WHEN "dirty" = TRUE THEN`. A brace that is never closed ends the loop, and the
  // rest is copied as it stands.
  while (i < text.size()) {
    const std::size_t open = text.find('{', i);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find('}', open);
    if (close == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    const std::string_view name = text.substr(open + 1, close - open - 1);
    // `{true}` is reserved for the literal, so a template cannot name a column called true.
    out += name == "true" ? std::string(dialect.boolean_literal(true))
                          : quoted_column(dialect, table, name);
    i = close + 1;
  }
  // Adds what follows the last placeholder, or the whole text when there was none, as with
  // `'applied'`.
  out.append(text.substr(i));
  return out;
}

// An index past the end of a short row gives no value instead of reading out of bounds.
std::optional<std::string> cell_text(const core::Row& row, std::size_t i) {
  if (i >= row.size()) return std::nullopt;
  return row[i].to_text();
}

// Writes the key even without a value, so clients see an explicit null and not a missing member.
void write_optional(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  if (v) {
    w.string(*v);
  } else {
    w.null();
  }
}

}  // namespace

bool table_matches_signature(const core::SchemaTable& table, const MigrationFramework& framework) {
  if (!ascii_iequals(table.object.name, framework.table)) return false;
  // Extra columns do not prevent a match, since tools add columns over time; only a missing
  // signature column does.
  return std::ranges::all_of(framework.signature, [&](std::string_view column) {
    return std::ranges::any_of(table.columns,
                               [&](const core::SchemaColumn& c) { return ascii_iequals(c.name, column); });
  });
}

std::string migration_query(const core::SqlDialect& dialect, const core::SchemaTable& table,
                            const MigrationFramework& f) {
  // Casting every value, even the constant NULL, gives the five result columns a common text form
  // whatever types the tool's table uses.
  auto value = [&](std::string_view e) { return dialect.text_cast(expression(dialect, table, e)); };
  std::vector<std::string> order;
  // Splits the ordering into words so that the column gets quoted while DESC stays a keyword:
  // `started_at DESC` becomes the quoted column followed by DESC. Only the upper-case spelling is
  // recognised; `desc` would be quoted as a column.
  std::size_t i = 0;
  while (i < f.order.size()) {
    const std::size_t start = f.order.find_first_not_of(" \t", i);
    if (start == std::string_view::npos) break;
    std::size_t end = f.order.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = f.order.size();
    const std::string_view word = f.order.substr(start, end - start);
    order.push_back(word == "DESC" ? std::string(word) : expression(dialect, table, word));
    i = end;
  }
  // The order of the five values is a contract with framework_migrations_in, which reads them by
  // position: version, name, applied_at, status, batch.
  const std::string select =
      fmt::format("SELECT {}, {}, {}, {}, {} FROM {} ORDER BY {}", value(f.version), value(f.name),
                  value(f.applied_at), value(f.status), value(f.batch),
                  dialect.qualified_table(table.object), fmt::join(order, " "));
  // Because each ordering in the list is descending, the cap drops the oldest records and keeps
  // the newest.
  return dialect.paging_clause(select, true, 0, kMaxMigrationEntries);
}

Reply framework_migrations_in(QueryEnv& env, const Args& args) {
  ZV_CMD_ARG(std::string session_id, args.required<std::string>("sessionId"));
  ZV_CMD_ARG(std::string database, args.required<std::string>("database"));
  ZV_CMD_ARG(std::optional<std::string> schema, args.optional<std::string>("schema"));
  ZV_CMD_TRY(SessionUse use, env.state->session(session_id));
  core::Session& session = use.session();
  ZV_CMD_TRY(core::SchemaModel model, session.schema_model(database, schema));
  const core::SqlDialect& dialect = session.dialect();

  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const core::SchemaTable& table : model.tables) {
    const auto frameworks = migration_frameworks();
    // The first match wins, so a table appears under one tool at most.
    const auto match = std::ranges::find_if(
        frameworks, [&](const MigrationFramework& f) { return table_matches_signature(table, f); });
    if (match == frameworks.end()) continue;
    const core::CellLimits limits{core::PAGE_TEXT_LIMIT, core::PAGE_BINARY_HEAD};
    // An error on any matched table ends the command, and the JSON built up to then is discarded.
    ZV_CMD_TRY(core::QueryResult result,
                  session.query(table.object.database, migration_query(dialect, table, *match), {},
                                limits));
    w.begin_object().member("framework", match->framework).key("table");
    core::write_object_ref(w, table.object);
    w.key("entries").begin_array();
    for (const core::Row& row : result.rows) {
      // Version and status are written as strings even when the cell is NULL, falling back to ""
      // and "applied"; the other three become null.
      w.begin_object().member("version", std::string_view(cell_text(row, 0).value_or("")));
      write_optional(w, "name", cell_text(row, 1));
      write_optional(w, "applied_at", cell_text(row, 2));
      w.member("status", std::string_view(cell_text(row, 3).value_or("applied")));
      write_optional(w, "batch", cell_text(row, 4));
      w.end_object();
    }
    w.end_array().end_object();
  }
  w.end_array();
  return Reply::answer(std::move(out));
}

namespace {

// The body is a template argument, so one wrapper serves all three commands. The environment is a
// local that lasts exactly as long as the call, so a body must not keep a reference to it.
template <Reply (*Body)(QueryEnv&, const Args&)>
Reply with_env(CommandContext& c) {
  QueryEnv env = query_env(c.app);
  return Body(env, c.args);
}

}  // namespace

Reply schema_change_preview(CommandContext& c) { return with_env<&schema_change_preview_in>(c); }
Reply apply_schema_changes(CommandContext& c) { return with_env<&apply_schema_changes_in>(c); }
Reply framework_migrations(CommandContext& c) { return with_env<&framework_migrations_in>(c); }

}  // namespace zv::app
