#include "app/commands/schema_diff.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/commands/connections.h"
#include "app/compare_connection.h"
#include "app/schema_cache.h"
#include "app/state.h"
#include "core/dialect/dialect.h"
#include "core/json/json.h"
#include "store/store.h"

namespace zv::app {

namespace {

constexpr std::string_view kTooManyTables = "Schema diff supports up to {} tables per side.";
constexpr std::string_view kSameLanguage =
    "Both sides must use the same query language (e.g. PostgreSQL, MySQL/MariaDB or CQL for "
    "Cassandra/ScyllaDB).";
constexpr std::string_view kAbandoned = "The other side of the schema diff failed.";

bool stopped(const std::atomic<bool>* stop) { return stop != nullptr && stop->load(); }

// A diff is a job while either side loads: shutdown sets its flag and waits
// for it.
class LoadJob {
 public:
  LoadJob(AppState& state, std::string id)
      : state_(state), id_(std::move(id)), flag_(state_.transfers().start(id_)) {}
  LoadJob(const LoadJob&) = delete;
  LoadJob& operator=(const LoadJob&) = delete;
  ~LoadJob() { state_.transfers().finish(id_, flag_); }
  const std::shared_ptr<std::atomic<bool>>& flag() const { return flag_; }

 private:
  AppState& state_;
  std::string id_;
  std::shared_ptr<std::atomic<bool>> flag_;
};

// What one diff shares with its two side threads. The last of the three to
// let go, after its side has closed its connection, ends the job.
struct DiffRun {
  DiffRun(AppState& state, std::string id) : job(state, std::move(id)), stop(job.flag()) {}

  // Records a side's outcome; a failure tells the other side to stop before
  // it can be answered, and the first failure in time is the one answered.
  void settle(std::optional<core::Result<LoadedSide>>& slot, core::Result<LoadedSide> r) {
    if (!r) stop.stop();
    {
      std::lock_guard lock(mu);
      if (!r && !failure) failure = r.error();
      slot.emplace(std::move(r));
    }
    settled.notify_all();
  }

  LoadJob job;
  DiffStop stop;
  std::mutex mu;
  std::condition_variable settled;
  std::optional<core::Result<LoadedSide>> source;  // Guarded by mu.
  std::optional<core::Result<LoadedSide>> target;  // Guarded by mu.
  std::optional<core::Error> failure;              // Guarded by mu.
};

}  // namespace

core::Result<std::vector<core::DiffTable>> read_diff_tables(core::Session& session,
                                                            const DiffSide& side,
                                                            const std::atomic<bool>* stop) {
  ZV_ASSIGN_OR_RETURN(core::SchemaModel model, session.schema_model(side.database, side.schema));
  std::vector<const core::ObjectRef*> tables;
  for (const core::SchemaTable& t : model.tables) {
    if (t.object.kind == core::ObjectKind::table) tables.push_back(&t.object);
  }
  if (model.truncated || tables.size() > kMaxDiffTablesPerSide) {
    return core::Error::invalid_input(
        fmt::format(fmt::runtime(kTooManyTables), kMaxDiffTablesPerSide));
  }
  // One table after another: every engine serialises its catalog reads on
  // one connection, so reading several at once would only queue them.
  std::vector<core::DiffTable> out;
  out.reserve(tables.size());
  for (const core::ObjectRef* object : tables) {
    if (stopped(stop)) return core::Error::cancelled(kAbandoned);
    core::DiffTable t;
    ZV_ASSIGN_OR_RETURN(t.structure, load_table_structure(session, *object));
    ZV_ASSIGN_OR_RETURN(t.key_roles, session.key_roles(*object));
    out.push_back(std::move(t));
  }
  return out;
}

namespace {

// Every type of a user schema but the row types of tables and views.
constexpr std::string_view kUserTypes =
    "SELECT n.nspname, t.typname FROM pg_catalog.pg_type t JOIN pg_catalog.pg_namespace n ON "
    "n.oid = t.typnamespace WHERE n.nspname NOT IN ('pg_catalog', 'information_schema') AND "
    "substr(n.nspname, 1, 3) <> 'pg_' AND (t.typrelid = 0 OR EXISTS (SELECT 1 FROM "
    "pg_catalog.pg_class c WHERE c.oid = t.typrelid AND c.relkind = 'c'))";
constexpr std::string_view kSequences =
    "SELECT sequence_schema, sequence_name, data_type, start_value, minimum_value, maximum_value, "
    "increment, cycle_option FROM information_schema.sequences";
// What makes each enumeration, composite and domain of a user schema, one row
// per label, attribute or check, in order.
constexpr std::string_view kEnumLabels =
    "SELECT n.nspname, t.typname, e.enumlabel FROM pg_catalog.pg_type t JOIN "
    "pg_catalog.pg_namespace n ON n.oid = t.typnamespace JOIN pg_catalog.pg_enum e ON "
    "e.enumtypid = t.oid WHERE n.nspname NOT IN ('pg_catalog', 'information_schema') AND "
    "substr(n.nspname, 1, 3) <> 'pg_' ORDER BY n.nspname, t.typname, e.enumsortorder";
constexpr std::string_view kCompositeAttributes =
    "SELECT n.nspname, t.typname, a.attname, pg_catalog.format_type(a.atttypid, a.atttypmod) "
    "FROM pg_catalog.pg_type t JOIN pg_catalog.pg_namespace n ON n.oid = t.typnamespace JOIN "
    "pg_catalog.pg_class c ON c.oid = t.typrelid AND c.relkind = 'c' JOIN pg_catalog.pg_attribute "
    "a ON a.attrelid = t.typrelid AND a.attnum > 0 AND NOT a.attisdropped WHERE n.nspname NOT IN "
    "('pg_catalog', 'information_schema') AND substr(n.nspname, 1, 3) <> 'pg_' ORDER BY "
    "n.nspname, t.typname, a.attnum";
constexpr std::string_view kDomains =
    "SELECT n.nspname, t.typname, pg_catalog.format_type(t.typbasetype, t.typtypmod), "
    "t.typdefault, CASE WHEN t.typnotnull THEN 'YES' ELSE 'NO' END, c.conname, "
    "pg_catalog.pg_get_constraintdef(c.oid) FROM pg_catalog.pg_type t JOIN pg_catalog.pg_namespace "
    "n ON n.oid = t.typnamespace LEFT JOIN pg_catalog.pg_constraint c ON c.contypid = t.oid AND "
    "c.contype = 'c' WHERE n.nspname NOT IN ('pg_catalog', 'information_schema') AND "
    "substr(n.nspname, 1, 3) <> 'pg_' AND t.typtype = 'd' ORDER BY n.nspname, t.typname, c.conname";

std::string cell_text(const core::Row& row, std::size_t i) {
  return i < row.size() ? row[i].to_text().value_or("") : std::string();
}

// The rows of a listing whose first two cells are a schema and a name; the
// rest is left to `describe`. Nullopt when the listing cannot be read.
std::optional<std::vector<core::DiffObjectName>> read_names(
    core::Session& session, const DiffSide& side, std::string_view sql,
    const std::function<void(core::DiffObjectName&, const core::Row&)>& describe = {}) {
  core::Result<core::QueryResult> r = session.query(side.database, sql, {}, core::CellLimits{});
  if (!r) return std::nullopt;
  std::vector<core::DiffObjectName> out;
  out.reserve(r->rows.size());
  for (const core::Row& row : r->rows) {
    if (row.size() < 2) return std::nullopt;
    std::optional<std::string> schema = row[0].to_text();
    std::optional<std::string> name = row[1].to_text();
    if (!schema || !name) continue;
    out.push_back({std::move(*schema), std::move(*name)});
    if (describe) describe(out.back(), row);
  }
  return out;
}

// Adds what makes each type to the listing, from the rows of `sql` (one or
// more per type, in order). Where they cannot be read the types stay without,
// and the diff only warns of them.
void describe_types(core::Session& session, const DiffSide& side,
                    std::vector<core::DiffObjectName>& types, std::string_view sql,
                    const std::function<void(core::DiffTypeDefinition&, const core::Row&)>& add) {
  (void)read_names(session, side, sql, [&](core::DiffObjectName& o, const core::Row& row) {
    for (core::DiffObjectName& t : types) {
      if (t.schema != o.schema || t.name != o.name) continue;
      if (!t.type) t.type = core::DiffTypeDefinition{};
      add(*t.type, row);
      return;
    }
  });
}

}  // namespace

core::DiffCatalog read_diff_catalog(core::Session& session, const DiffSide& side) {
  if (session.dialect().flavor() != core::SqlFlavor::postgres) return {};
  core::DiffCatalog catalog{
      read_names(session, side, kUserTypes),
      read_names(session, side, kSequences, [](core::DiffObjectName& o, const core::Row& row) {
        if (row.size() < 8) return;
        o.sequence = core::DiffSequenceDefinition{cell_text(row, 2), cell_text(row, 3),
                                                  cell_text(row, 4), cell_text(row, 5),
                                                  cell_text(row, 6), cell_text(row, 7) == "YES"};
      })};
  if (!catalog.types) return catalog;
  using Kind = core::DiffTypeDefinition::Kind;
  describe_types(session, side, *catalog.types, kEnumLabels,
                 [](core::DiffTypeDefinition& t, const core::Row& row) {
                   t.kind = Kind::enumeration;
                   t.labels.push_back(cell_text(row, 2));
                 });
  describe_types(session, side, *catalog.types, kCompositeAttributes,
                 [](core::DiffTypeDefinition& t, const core::Row& row) {
                   t.kind = Kind::composite;
                   t.attributes.emplace_back(cell_text(row, 2), cell_text(row, 3));
                 });
  describe_types(session, side, *catalog.types, kDomains,
                 [](core::DiffTypeDefinition& t, const core::Row& row) {
                   t.kind = Kind::domain;
                   t.base_type = cell_text(row, 2);
                   if (row.size() > 3) t.default_value = row[3].to_text();
                   t.not_null = cell_text(row, 4) == "YES";
                   if (row.size() > 6 && row[5].to_text()) {
                     t.checks.emplace_back(cell_text(row, 5), cell_text(row, 6));
                   }
                 });
  return catalog;
}

DiffStop::DiffStop(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}

void DiffStop::stop() {
  flag_->store(true);
  std::lock_guard lock(mu_);
  for (core::Session* session : reading_) (void)session->cancel();
}

DiffStop::Watch::Watch(DiffStop& stop, core::Session& session) : stop_(stop), session_(session) {
  std::lock_guard lock(stop_.mu_);
  stop_.reading_.push_back(&session_);
}

DiffStop::Watch::~Watch() {
  std::lock_guard lock(stop_.mu_);
  std::erase(stop_.reading_, &session_);
}

core::Result<LoadedSide> load_diff_side(App& app, const DiffSide& side, DiffStop* stop) {
  ZV_ASSIGN_OR_RETURN(CompareConnection connection,
                      open_compare_connection(app, side.connection_id));
  core::Result<std::vector<core::DiffTable>> tables = [&] {
    if (stop == nullptr) return read_diff_tables(connection.session(), side);
    // Watched before the flag is read: a stop either is seen here or
    // cancels the read.
    DiffStop::Watch watch(*stop, connection.session());
    if (stop->flag().load())
      return core::Result<std::vector<core::DiffTable>>(core::Error::cancelled(kAbandoned));
    return read_diff_tables(connection.session(), side, &stop->flag());
  }();
  core::DiffCatalog catalog;
  if (tables && !(stop != nullptr && stop->flag().load())) {
    catalog = read_diff_catalog(connection.session(), side);
  }
  const core::SqlFlavor flavor = connection.session().dialect().flavor();
  close_compare_connection(std::move(connection));
  if (!tables) return std::move(tables).error();
  return LoadedSide{std::move(*tables), flavor, std::move(catalog)};
}

core::Result<core::SchemaDiff> diff_schemas(App& app, const DiffSide& source,
                                            const DiffSide& target) {
  // Without a store neither side can load: that error, before any job is made.
  if (!app.state) return require_store(app).error();
  ZV_ASSIGN_OR_RETURN(std::string job_id, store::new_id());
  auto run = std::make_shared<DiffRun>(*app.state, std::move(job_id));
  // The registry that joins a side thread lives inside the state, so the
  // side does not keep the state alive: whoever drops it last then joins the
  // side instead of the side tearing the state down on its own thread.
  App side_app = app;
  side_app.state = std::shared_ptr<AppState>(std::shared_ptr<AppState>(), app.state.get());
  auto start = [&](const DiffSide& side, std::optional<core::Result<LoadedSide>> DiffRun::*slot) {
    std::function<void()> work = [side_app, side, run, slot]() mutable {
      auto load = [&] { return load_diff_side(side_app, side, &run->stop); };
      run->settle((*run).*slot, catch_thrown(load));
    };
    // No thread to be had: this side runs here, and the call waits for it.
    if (!app.state->transfers().spawn(work)) work();
  };
  start(source, &DiffRun::source);
  start(target, &DiffRun::target);

  std::unique_lock lock(run->mu);
  run->settled.wait(lock, [&] { return run->failure || (run->source && run->target); });
  if (run->failure) return *run->failure;
  LoadedSide s = std::move(**run->source);
  LoadedSide t = std::move(**run->target);
  lock.unlock();

  if (s.flavor != t.flavor) return core::Error::invalid_input(kSameLanguage);
  return core::build_schema_diff(core::dialect_for_flavor(s.flavor), s.tables, source.database,
                                 source.schema, t.tables, target.database, target.schema,
                                 s.catalog, t.catalog);
}

Reply schema_diff(CommandContext& c) {
  auto source = c.args.required<DiffSide>("source");
  if (!source) return Reply::text(source.error());
  auto target = c.args.required<DiffSide>("target");
  if (!target) return Reply::text(target.error());
  auto diff = diff_schemas(c.app, *source, *target);
  if (!diff) return Reply::error(diff.error());
  std::string out;
  core::json::Writer w(out);
  core::write_json(w, *diff);
  return Reply::answer(std::move(out));
}

}  // namespace zv::app
