#include "app/commands/schema_diff.h"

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

// A diff is a job while it loads: shutdown sets its flag and waits for it.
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

// The failure that came first in time, whichever side it came from.
class FirstFailure {
 public:
  void note(const core::Error& e) {
    std::lock_guard lock(mu_);
    if (!error_) error_ = e;
  }
  std::optional<core::Error> get() const {
    std::lock_guard lock(mu_);
    return error_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<core::Error> error_;  // Guarded by mu_.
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
  const core::SqlFlavor flavor = connection.session().dialect().flavor();
  close_compare_connection(std::move(connection));
  if (!tables) return std::move(tables).error();
  return LoadedSide{std::move(*tables), flavor};
}

core::Result<core::SchemaDiff> diff_schemas(App& app, const DiffSide& source,
                                            const DiffSide& target) {
  // Without a store neither side can load: that error, before any job is made.
  if (!app.state) return require_store(app).error();
  ZV_ASSIGN_OR_RETURN(std::string job_id, store::new_id());
  LoadJob job(*app.state, std::move(job_id));
  DiffStop stop(job.flag());
  FirstFailure first;
  auto load = [&](const DiffSide& side) {
    core::Result<LoadedSide> r = load_diff_side(app, side, &stop);
    if (!r) {
      first.note(r.error());
      stop.stop();
    }
    return r;
  };
  auto [s, t] = run_both_sides([&] { return load(source); }, [&] { return load(target); });
  if (std::optional<core::Error> e = first.get()) return *std::move(e);
  if (!s) return std::move(s).error();  // a side that threw: the other ran to its end
  if (!t) return std::move(t).error();

  if (s->flavor != t->flavor) return core::Error::invalid_input(kSameLanguage);
  return core::build_schema_diff(core::dialect_for_flavor(s->flavor), s->tables, source.database,
                                 source.schema, t->tables, target.database, target.schema);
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
