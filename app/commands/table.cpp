#include "app/commands/table.h"

#include "app/commands/command_support.h"
#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "app/commands/connections.h"
#include "app/commands/query.h"
#include "app/records/answers.h"
#include "app/records/confirmation.h"
#include "app/risk.h"
#include "app/schema_cache.h"
#include "app/state.h"
#include "core/adapter.h"
#include "core/cell.h"
#include "core/dialect/dialect.h"
#include "core/file_io.h"
#include "core/json/json.h"
#include "core/json/members.h"
#include "core/query_result.h"
#include "core/requests.h"
#include "core/sql/builder.h"
#include "core/sql/filter.h"
#include "core/text.h"

namespace zv::app {
namespace json = core::json;

namespace {

constexpr std::string_view kDocumentsRefusal = "Open this collection in the Documents view.";
constexpr std::string_view kKeysRefusal = "Browse keys in the key browser.";
constexpr std::string_view kRowGone = "The row changed or is no longer unique. Reload the data.";
constexpr std::string_view kPartlySaved =
    "Change {} of {} failed. This table's storage has no transactions, so the {} change{} before "
    "it stayed saved.";

using Steady = std::chrono::steady_clock;

// The grid serves SQL tables only; document and key engines have views of
// their own.
core::Status refuse_non_grid(core::Session& session) {
  if (session.documents() != nullptr) return core::Error::unsupported(kDocumentsRefusal);
  if (session.keys() != nullptr) return core::Error::unsupported(kKeysRefusal);
  return core::ok();
}

bool has_rows(core::ObjectKind kind) {
  return kind == core::ObjectKind::table || kind == core::ObjectKind::view ||
         kind == core::ObjectKind::materialized_view;
}

bool filter_is_empty(const std::optional<std::string>& checked, const core::RowFilter& f) {
  if (checked || !f.matches.empty() || !f.conditions.empty()) return false;
  return std::ranges::all_of(f.searches, [](const core::ColumnSearch& s) { return s.contains.empty(); });
}

std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  json::Writer w(out);
  w.string(text);
  return out;
}

void write_strings(json::Writer& w, std::string_view key, std::span<const std::string> items) {
  w.key(key).begin_array();
  for (const std::string& s : items) w.string(s);
  w.end_array();
}

void write_optional_i64(json::Writer& w, std::string_view key, const std::optional<std::int64_t>& v) {
  w.key(key);
  if (v) {
    w.int64(*v);
  } else {
    w.null();
  }
}

std::string serialize_structure(const core::TableStructure& s) {
  std::string out;
  out.reserve(1024);
  json::Writer w(out);
  w.begin_object().key("object");
  core::write_object_ref(w, s.object);
  w.key("columns").begin_array();
  for (const core::ColumnInfo& c : s.columns) {
    w.begin_object().member("name", std::string_view(c.name));
    w.member("data_type", std::string_view(c.data_type)).member("nullable", c.nullable);
    json::write_optional_string(w, "default", c.default_value);
    w.member("primary_key", c.primary_key).member("generated", c.generated);
    w.member("identity", c.identity).member("editable", c.editable).member("numeric", c.numeric);
    json::write_optional_string(w, "comment", c.comment);
    if (!c.labels.empty()) write_strings(w, "labels", c.labels);
    w.end_object();
  }
  w.end_array().key("constraints").begin_array();
  const auto kinds = core::constraint_kind_names();
  for (const core::ConstraintInfo& c : s.constraints) {
    w.begin_object().member("kind", kinds[static_cast<std::size_t>(c.kind)]);
    w.member("name", std::string_view(c.name)).member("definition", std::string_view(c.definition));
    w.end_object();
  }
  w.end_array().key("indexes").begin_array();
  for (const core::IndexInfo& i : s.indexes) {
    w.begin_object().member("name", std::string_view(i.name));
    w.member("definition", std::string_view(i.definition)).member("unique", i.unique);
    w.member("primary", i.primary);
    write_strings(w, "columns", i.columns);
    w.key("size_bytes");
    if (i.size_bytes) {
      w.uint64(*i.size_bytes);
    } else {
      w.null();
    }
    w.end_object();
  }
  w.end_array();
  write_strings(w, "row_identity", s.row_identity);
  write_strings(w, "full_row_key", s.full_row_key);
  json::write_optional_string(w, "comment", s.comment);
  write_optional_i64(w, "row_estimate", s.row_estimate);
  write_foreign_keys_entry(w, s.foreign_keys);
  write_size_entry(w, s.size);
  w.end_object();
  return out;
}

std::string serialize_count(std::int64_t count, bool exact) {
  std::string out;
  json::Writer w(out);
  w.begin_object().member_i64("count", count).member("exact", exact).end_object();
  return out;
}

std::int64_t clamp_to_i64(std::uint64_t v) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(v, kMax));
}

// The one cell of one row that `key` names, insisting the key still matches
// exactly one row.
core::Result<core::Cell> read_cell(core::Session& session, StructureCache* cache,
                                   const core::ObjectRef& object,
                                   std::span<const core::ColumnValue> key, std::string_view column,
                                   const core::CellLimits& limits) {
  ZV_TRY(refuse_non_grid(session));
  ZV_ASSIGN_OR_RETURN(SharedStructure structure, cached_table_structure(session, cache, object));
  ZV_ASSIGN_OR_RETURN(core::BuiltStatement stmt,
                      core::cell_value_sql(session.dialect(), *structure, key, column));
  ZV_ASSIGN_OR_RETURN(core::QueryResult result,
                      session.query(object.database, stmt.text, stmt.values, limits));
  if (result.rows.size() != 1) return core::Error::not_found(kRowGone);
  core::Row& row = result.rows.front();
  if (row.empty()) return core::Error::internal("empty cell");
  return std::move(row.back());
}

// Edits need both the caller and the engine to call the object a table; the
// builder's gate then refuses a view whichever side named it.
void refuse_unless_table(core::TableStructure& structure, const core::ObjectRef& asked) {
  if (asked.kind != core::ObjectKind::table) structure.object.kind = asked.kind;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::int64_t> parse_count_text(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Parsed with its sign so that the most negative value fits.
  std::string signed_text = negative ? "-" + std::string(text) : std::string(text);
  std::int64_t value = 0;
  const char* end = signed_text.data() + signed_text.size();
  auto [ptr, ec] = std::from_chars(signed_text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

core::Result<std::string> cell_file_bytes(const core::Cell& cell) {
  if (cell.is_null()) return std::string();
  if (const auto* b = std::get_if<core::Cell::Binary>(&cell.v)) {
    // A cut value would be saved as if it were whole.
    if (b->head_hex.size() != 2 * b->length) {
      return core::Error::internal("The value arrived shortened and was not saved.");
    }
    std::string bytes;
    bytes.reserve(b->head_hex.size() / 2);
    for (std::size_t i = 0; i + 1 < b->head_hex.size(); i += 2) {
      const int hi = hex_digit(b->head_hex[i]);
      const int lo = hex_digit(b->head_hex[i + 1]);
      if (hi < 0 || lo < 0) return core::Error::internal("invalid hex");
      bytes.push_back(static_cast<char>((hi << 4) | lo));
    }
    return bytes;
  }
  if (cell.is_shortened()) {
    return core::Error::internal("The value arrived shortened and was not saved.");
  }
  return cell.to_text().value_or(std::string());
}

TableEnv table_env(App& app) {
  QueryEnv q = query_env(app);
  TableEnv env;
  env.state = app.state.get();
  env.saved_connection = std::move(q.saved_connection);
  env.settings = std::move(q.settings);
  App* a = &app;
  env.blocking = [a](std::function<core::Status()> work) -> core::Status {
    return blocking<void>(*a, std::move(work));
  };
  return env;
}

// --- Structure, definition and key roles -----------------------------------

Reply table_structure_in(TableEnv& env, const Args& args) {
  ZV_CMD_ARG(std::string session_id, args.required<std::string>("sessionId"));
  ZV_CMD_ARG(core::ObjectRef object, args.required<core::ObjectRef>("object"));
  ZV_CMD_SESSION(use, *env.state, session_id);
  // Always a fresh read: the user opens the structure to see the table as it is now.
  ZV_CMD_TRY(core::TableStructure structure, load_table_structure(use.session(), object));
  std::string answer = serialize_structure(structure);
  use->structure_cache().put_structure(object, std::move(structure));
  return Reply::answer(std::move(answer));
}

Reply table_ddl_in(TableEnv& env, const Args& args) {
  ZV_CMD_ARG(std::string session_id, args.required<std::string>("sessionId"));
  ZV_CMD_ARG(core::ObjectRef object, args.required<core::ObjectRef>("object"));
  ZV_CMD_SESSION(use, *env.state, session_id);
  ZV_CMD_TRY(std::string ddl, use.session().table_ddl(object));
  return Reply::answer(json_string(ddl));
}

Reply key_roles_in(TableEnv& env, const Args& args) {
  ZV_CMD_ARG(std::string session_id, args.required<std::string>("sessionId"));
  ZV_CMD_ARG(core::ObjectRef object, args.required<core::ObjectRef>("object"));
  ZV_CMD_SESSION(use, *env.state, session_id);
  ZV_CMD_TRY(std::vector<core::KeyRole> roles, use.session().key_roles(object));
  return Reply::answer(key_roles_to_json(roles));
}

// --- Pages and counts -------------------------------------------------------

Reply table_page_in(TableEnv& env, const Args& args) {
  ZV_CMD_ARG(std::string session_id, args.required<std::string>("sessionId"));
  ZV_CMD_ARG(core::TablePageRequest request, args.required<core::TablePageRequest>("request"));
  ZV_CMD_SESSION(use, *env.state, session_id);
  core::Session& session = use.session();
  if (auto s = refuse_non_grid(session); !s) return Reply::error(s.error());
  if (!has_rows(request.object.kind)) {
    return Reply::error(core::Error::invalid_input("Only tables and views have data."));
  }
  const std::uint32_t page_size = std::clamp<std::uint32_t>(request.limit, 1, kMaxPageRows);
  const core::SqlDialect& dialect = session.dialect();
  const bool skips_itself = dialect.client_side_offset();
  if (skips_itself && request.offset > kMaxClientOffset) {
    return Reply::error(core::Error::invalid_input(fmt::format(
        "Pages past row {} are not available here; narrow the rows with a filter.", kMaxClientOffset)));
  }
  ZV_CMD_TRY(SharedStructure structure,
               use->structure_cache().table_structure(session, request.object));
  ZV_CMD_TRY(core::BuiltStatement stmt,
               core::table_page_sql(dialect, *structure, request.filter, request.sort,
                                    request.offset, page_size));
  const Steady::time_point started = Steady::now();
  ZV_CMD_TRY(core::QueryResult result,
               session.query(request.object.database, stmt.text, stmt.values, core::CellLimits{}));
  TablePage page;
  page.columns = std::move(result.columns);
  session.use_declared_types(*structure, page.columns);
  page.rows = std::move(result.rows);
  if (skips_itself) {
    const auto drop = static_cast<std::ptrdiff_t>(
        std::min<std::uint64_t>(request.offset, page.rows.size()));
    page.rows.erase(page.rows.begin(), page.rows.begin() + drop);
  }
  page.has_more = page.rows.size() > page_size;
  if (page.has_more) page.rows.resize(page_size);
  page.offset = request.offset;
  page.duration_ms = elapsed_ms(started);
  return Reply::answer(serialize_table_page(page));
}

Reply row_count_in(TableEnv& env, const Args& args) {
  ZV_CMD_ARG(std::string session_id, args.required<std::string>("sessionId"));
  ZV_CMD_ARG(core::ObjectRef object, args.required<core::ObjectRef>("object"));
  ZV_CMD_ARG(core::RowFilter filter, args.required<core::RowFilter>("rows"));
  ZV_CMD_SESSION(use, *env.state, session_id);
  core::Session& session = use.session();
  if (auto s = refuse_non_grid(session); !s) return Reply::error(s.error());
  const core::SqlDialect& dialect = session.dialect();
  ZV_CMD_TRY(std::optional<std::string> checked, core::validate_filter(dialect, filter.filter));
  if (filter_is_empty(checked, filter)) {
    ZV_CMD_TRY(core::RowCount engine, session.row_count(object));
    const std::int64_t n = clamp_to_i64(engine.count);
    // An engine that counted has answered; a small estimate is not worth
    // showing, and without one the rows are counted.
    if (engine.known && engine.exact) return Reply::answer(serialize_count(n, true));
    if (engine.known && n >= kMinEstimateShown) return Reply::answer(serialize_count(n, false));
  }
  ZV_CMD_TRY(SharedStructure structure, use->structure_cache().table_structure(session, object));
  filter.filter = std::move(checked);
  ZV_CMD_TRY(core::BuiltStatement stmt, core::table_count_sql(dialect, *structure, filter));
  ZV_CMD_TRY(core::QueryResult result,
               session.query(object.database, stmt.text, stmt.values, core::CellLimits{}));
  std::optional<std::int64_t> count;
  if (!result.rows.empty() && !result.rows.front().empty()) {
    if (std::optional<std::string> text = result.rows.front().front().to_text()) {
      count = parse_count_text(*text);
    }
  }
  if (!count) return Reply::error(core::Error::internal("count(*) returned no number"));
  return Reply::answer(serialize_count(*count, true));
}

// --- Cell values ------------------------------------------------------------

Reply cell_value_in(TableEnv& env, const Args& args) {
  ZV_CMD_ARG(std::string session_id, args.required<std::string>("sessionId"));
  ZV_CMD_ARG(core::ObjectRef object, args.required<core::ObjectRef>("object"));
  ZV_CMD_ARG(std::vector<core::ColumnValue> key, args.required<std::vector<core::ColumnValue>>("key"));
  ZV_CMD_ARG(std::string column, args.required<std::string>("column"));
  ZV_CMD_SESSION(use, *env.state, session_id);
  const core::CellLimits limits{kCellTextLimit, kCellBinaryLimit};
  ZV_CMD_TRY(core::Cell cell, read_cell(use.session(), &use->structure_cache(), object, key,
                                          column, limits));
  std::string out;
  json::Writer w(out);
  core::write_cell(w, cell);
  return Reply::answer(std::move(out));
}

Reply save_cell_in(TableEnv& env, const Args& args) {
  ZV_CMD_ARG(std::string session_id, args.required<std::string>("sessionId"));
  ZV_CMD_ARG(core::ObjectRef object, args.required<core::ObjectRef>("object"));
  ZV_CMD_ARG(std::vector<core::ColumnValue> key, args.required<std::vector<core::ColumnValue>>("key"));
  ZV_CMD_ARG(std::string column, args.required<std::string>("column"));
  ZV_CMD_ARG(std::string path, args.required<std::string>("path"));
  if (auto s = core::check_dialog_path(path); !s) return Reply::error(s.error());
  ZV_CMD_SESSION(use, *env.state, session_id);
  const core::CellLimits whole{std::nullopt, std::nullopt};
  ZV_CMD_TRY(core::Cell cell, read_cell(use.session(), &use->structure_cache(), object, key,
                                          column, whole));
  ZV_CMD_TRY(std::string bytes, cell_file_bytes(cell));
  cell = core::Cell::null();  // the value is held once from here
  const std::uint64_t size = bytes.size();
  // Replaced atomically, so a failed save leaves the user's old file whole.
  auto write = [&path, &bytes]() -> core::Status { return core::write_file_atomic(path, bytes); };
  core::Status written = env.blocking ? env.blocking(write) : write();
  if (!written) return Reply::error(written.error());
  std::string out;
  json::Writer w(out);
  w.uint64(size);
  return Reply::answer(std::move(out));
}

// --- Row edits --------------------------------------------------------------

Reply preview_changes_in(TableEnv& env, const Args& args) {
  ZV_CMD_ARG(std::string session_id, args.required<std::string>("sessionId"));
  ZV_CMD_ARG(core::ObjectRef object, args.required<core::ObjectRef>("object"));
  ZV_CMD_ARG(std::vector<core::RowChange> changes,
               args.required<std::vector<core::RowChange>>("changes"));
  ZV_CMD_ARG(std::optional<bool> full_row, args.optional<bool>("fullRow"));
  ZV_CMD_SESSION(use, *env.state, session_id);
  core::Session& session = use.session();
  if (auto s = refuse_non_grid(session); !s) return Reply::error(s.error());
  ZV_CMD_TRY(core::TableStructure structure,
               plan_row_changes(session, &use->structure_cache(), object, full_row.value_or(false)));
  refuse_unless_table(structure, object);
  ZV_CMD_TRY(std::string text, core::preview_row_changes(session.dialect(), structure, changes));
  return Reply::answer(json_string(text));
}

namespace {

// "update a = 1, b = k": the change's kind and the row it names (an insert by
// the row-identity values it sets, when it sets them).
std::string describe_change(const core::RowChange& change, std::span<const std::string> identity) {
  std::string_view op = "insert";
  std::vector<core::ColumnValue> row;
  if (const auto* u = std::get_if<core::RowChange::Update>(&change.v)) {
    op = "update";
    row = u->key;
  } else if (const auto* d = std::get_if<core::RowChange::Delete>(&change.v)) {
    op = "delete";
    row = d->key;
  } else {
    for (const core::ColumnValue& v : std::get<core::RowChange::Insert>(change.v).values) {
      if (std::ranges::find(identity, v.column) != identity.end()) row.push_back(v);
    }
  }
  std::vector<std::string> parts;
  for (const core::ColumnValue& v : row) {
    parts.push_back(fmt::format("{} = {}", core::message_excerpt(v.column),
                                v.value ? core::message_excerpt(*v.value) : "NULL"));
  }
  return parts.empty() ? std::string(op) : fmt::format("{} {}", op, fmt::join(parts, ", "));
}

// Saves change by change: on a table without transactions a failure cannot
// undo the changes before it, so the answer names exactly those.
core::Status save_one_by_one(core::Session& session, std::string_view database,
                             const core::TableStructure& structure,
                             std::span<const core::RowChange> changes,
                             std::vector<core::BatchStatement> statements) {
  for (std::size_t i = 0; i < statements.size(); ++i) {
    std::vector<core::BatchStatement> one;
    one.push_back(std::move(statements[i]));
    auto ran = session.execute_batch(database, std::move(one));
    if (ran) continue;
    core::Error e = std::move(ran).error();
    if (i == 0) return e;
    std::string saved = "Saved before the failure:";
    for (std::size_t j = 0; j < i; ++j) {
      saved += fmt::format("\n{}. {}", j + 1, describe_change(changes[j], structure.row_identity));
    }
    const std::string server = std::move(e.message);
    e.message = fmt::format(kPartlySaved, i + 1, statements.size(), i, i == 1 ? "" : "s");
    e.detail = fmt::format("{}\n\n{}{}", saved, server, e.detail ? "\n" + *e.detail : "");
    return e;
  }
  return core::ok();
}

// Hands the grid's statements to the batch one at a time and keeps which one
// failed, where the engine's runner says so.
class ChangeSource final : public core::BatchSource {
 public:
  // Each statement waits no longer than the settings' statement time-out,
  // a lock another session holds included.
  ChangeSource(std::vector<core::BatchStatement> statements, std::uint32_t timeout_secs)
      : statements_(std::move(statements)), timeout_secs_(timeout_secs) {}
  std::optional<core::Result<core::BatchStatement>> next() override {
    if (next_ >= statements_.size()) return std::nullopt;
    return core::Result<core::BatchStatement>(std::move(statements_[next_++]));
  }
  void failed_at(std::size_t index) override { failed_ = index; }
  std::optional<std::size_t> failed() const { return failed_; }
  std::uint32_t timeout_secs() const override { return timeout_secs_; }

 private:
  std::vector<core::BatchStatement> statements_;
  std::uint32_t timeout_secs_ = 0;
  std::size_t next_ = 0;
  std::optional<std::size_t> failed_;
};

// The change a refused save stopped at, first in the detail, so that the grid
// can point at its row among many pending edits.
core::Error name_failed_change(core::Error e, std::size_t index,
                               std::span<const core::RowChange> changes,
                               const core::TableStructure& structure) {
  if (changes.size() < 2 || index >= changes.size()) return e;
  std::string named = fmt::format("Change {} of {} failed ({}).", index + 1, changes.size(),
                                  describe_change(changes[index], structure.row_identity));
  e.detail = e.detail ? named + "\n\n" + *e.detail : named;
  return e;
}

}  // namespace

Reply apply_changes_in(TableEnv& env, const Args& args) {
  ZV_CMD_ARG(std::string session_id, args.required<std::string>("sessionId"));
  ZV_CMD_ARG(core::ObjectRef object, args.required<core::ObjectRef>("object"));
  ZV_CMD_ARG(std::vector<core::RowChange> changes,
               args.required<std::vector<core::RowChange>>("changes"));
  ZV_CMD_ARG(std::optional<bool> full_row, args.optional<bool>("fullRow"));
  ZV_CMD_ARG(std::optional<Confirmation> confirmation, args.optional<Confirmation>("confirmation"));
  ZV_CMD_SESSION(use, *env.state, session_id);
  ZV_CMD_TRY(store::ConnectionSummary saved, env.saved_connection(use->connection_id()));
  ZV_CMD_TRY(Settings settings, env.settings());

  RiskSummary risk;
  risk.writes = true;
  GateDecision gate = check_write_confirmation(gate_connection(saved), settings, risk, confirmation);
  if (auto* e = std::get_if<core::Error>(&gate)) return Reply::error(*e);
  if (auto* request = std::get_if<ConfirmationRequest>(&gate)) {
    return Reply::answer(serialize_apply_answer(std::move(*request)));
  }

  core::Session& session = use.session();
  if (auto s = refuse_non_grid(session); !s) return Reply::error(s.error());
  ZV_CMD_TRY(core::TableStructure structure,
               plan_row_changes(session, &use->structure_cache(), object, full_row.value_or(false)));
  refuse_unless_table(structure, object);
  ZV_CMD_TRY(std::vector<core::BatchStatement> statements,
               core::row_change_statements(session.dialect(), structure, changes));

  const Steady::time_point started = Steady::now();
  const BesideRun applying(session_id);
  if (structure.transactional) {
    ChangeSource source(std::move(statements), core::clamp_timeout(settings.timeout_secs));
    auto applied = session.execute_batch(object.database, source);
    if (!applied) {
      core::Error e = std::move(applied).error();
      if (source.failed()) e = name_failed_change(std::move(e), *source.failed(), changes, structure);
      return Reply::error(e);
    }
    // The answer counts the changes, whatever the engine reports.
  } else if (auto saved_rows = save_one_by_one(session, object.database, structure, changes,
                                               std::move(statements));
             !saved_rows) {
    return Reply::error(saved_rows.error());
  }
  ApplySummary summary;
  for (const core::RowChange& c : changes) {
    if (std::holds_alternative<core::RowChange::Insert>(c.v)) ++summary.inserted;
    if (std::holds_alternative<core::RowChange::Update>(c.v)) ++summary.updated;
    if (std::holds_alternative<core::RowChange::Delete>(c.v)) ++summary.deleted;
  }
  summary.duration_ms = elapsed_ms(started);
  return Reply::answer(serialize_apply_answer(summary));
}

namespace {

template <Reply (*Body)(TableEnv&, const Args&)>
Reply with_env(CommandContext& c) {
  TableEnv env = table_env(c.app);
  return Body(env, c.args);
}

}  // namespace

Reply table_structure(CommandContext& c) { return with_env<&table_structure_in>(c); }
Reply table_ddl(CommandContext& c) { return with_env<&table_ddl_in>(c); }
Reply key_roles(CommandContext& c) { return with_env<&key_roles_in>(c); }
Reply table_page(CommandContext& c) { return with_env<&table_page_in>(c); }
Reply row_count(CommandContext& c) { return with_env<&row_count_in>(c); }
Reply cell_value(CommandContext& c) { return with_env<&cell_value_in>(c); }
Reply save_cell(CommandContext& c) { return with_env<&save_cell_in>(c); }
Reply preview_changes(CommandContext& c) { return with_env<&preview_changes_in>(c); }
Reply apply_changes(CommandContext& c) { return with_env<&apply_changes_in>(c); }

}  // namespace zv::app
