#include "app/commands/schema_diff.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/compare_connection.h"
#include "app/schema_cache.h"
#include "core/dialect/dialect.h"
#include "core/json/json.h"

namespace zv::app {

namespace {

constexpr std::string_view kTooManyTables = "Schema diff supports up to {} tables per side.";
constexpr std::string_view kSameLanguage =
    "Both sides must use the same query language (e.g. PostgreSQL, MySQL/MariaDB or CQL for "
    "Cassandra/ScyllaDB).";
constexpr std::string_view kAbandoned = "The other side of the schema diff failed.";

bool stopped(const std::atomic<bool>* stop) { return stop != nullptr && stop->load(); }

// The two side loads of one call. The target's task may outlive the call
// when the source fails first, so the record is shared.
struct SideRun {
  std::atomic<bool> abandon{false};
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu.
  std::optional<core::Result<LoadedSide>> source;
  std::optional<core::Result<LoadedSide>> target;
  std::optional<core::Error> first_failure;

  void finish(std::optional<core::Result<LoadedSide>> SideRun::*slot, core::Result<LoadedSide> r) {
    std::lock_guard lock(mu);
    if (!r && !first_failure) {
      first_failure = r.error();
      abandon = true;
    }
    this->*slot = std::move(r);
    cv.notify_all();
  }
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
    return core::Error::invalid_input(fmt::format(fmt::runtime(kTooManyTables), kMaxDiffTablesPerSide));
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

core::Result<LoadedSide> load_diff_side(App& app, const DiffSide& side, const std::atomic<bool>* stop) {
  ZV_ASSIGN_OR_RETURN(CompareConnection connection, open_compare_connection(app, side.connection_id));
  core::Result<std::vector<core::DiffTable>> tables =
      stopped(stop) ? core::Result<std::vector<core::DiffTable>>(core::Error::cancelled(kAbandoned))
                    : read_diff_tables(connection.session(), side, stop);
  const core::SqlFlavor flavor = connection.session().dialect().flavor();
  close_compare_connection(std::move(connection));
  if (!tables) return std::move(tables).error();
  return LoadedSide{std::move(*tables), flavor};
}

core::Result<core::SchemaDiff> diff_schemas(App& app, const DiffSide& source, const DiffSide& target) {
  auto run = std::make_shared<SideRun>();
  // A thread of its own rather than a pool task: a command waiting for
  // another pool task could starve a busy pool. Detached, so that a failed
  // source answers at once; the thread holds what it uses and closes its
  // connection however it ends.
  std::thread([run, app, target]() mutable {
    core::Result<LoadedSide> r = core::Error::internal("schema diff side failed");
    try {
      r = load_diff_side(app, target, &run->abandon);
    } catch (const std::exception& e) {
      r = core::Error::internal(std::string("background task failed: ") + e.what());
    } catch (...) {
      r = core::Error::internal("background task failed: unknown exception");
    }
    run->finish(&SideRun::target, std::move(r));
  }).detach();
  run->finish(&SideRun::source, load_diff_side(app, source, &run->abandon));

  std::unique_lock lock(run->mu);
  run->cv.wait(lock, [&] { return run->first_failure || (run->source && run->target); });
  if (run->first_failure) return *run->first_failure;
  const LoadedSide s = std::move(**run->source);
  const LoadedSide t = std::move(**run->target);
  lock.unlock();

  if (s.flavor != t.flavor) return core::Error::invalid_input(kSameLanguage);
  return core::build_schema_diff(core::dialect_for_flavor(s.flavor), s.tables, source.database,
                                 source.schema, t.tables, target.database, target.schema);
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
