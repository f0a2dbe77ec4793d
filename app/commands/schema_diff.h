#pragma once

// The schema_diff command: the tables of two schemas, each read over a
// private connection to its saved connection that is closed again before the
// comparison, and the differences, script and warnings of the schema diff
// builder. Nothing is run on either side.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "app/app.h"
#include "app/records/compare.h"
#include "app/router.h"
#include "core/adapter.h"
#include "core/engine.h"
#include "core/result.h"
#include "core/schema_diff/builder.h"

namespace zv::app {

/// The most tables one side may hold.
inline constexpr std::size_t kMaxDiffTablesPerSide = 500;

/// The tables of `side` as `session` reads them: the schema model's tables
/// (views and every other kind left out), each with its structure from
/// `load_table_structure` and its key roles, in model order. A truncated
/// model or more than kMaxDiffTablesPerSide tables fail with invalid_input;
/// the first table whose read fails ends it with that error. Once `stop` is
/// set it ends between two reads with cancelled.
core::Result<std::vector<core::DiffTable>> read_diff_tables(
    core::Session& session, const DiffSide& side, const std::atomic<bool>* stop = nullptr);

/// The stop of one schema diff, shared by its two side loads. Once told, a
/// side ends before its next read with cancelled, and the read it has in
/// flight is cancelled through its session.
class DiffStop {
 public:
  /// `flag` is set by `stop` and may be set from outside too (shutdown); a
  /// flag set from outside stops the loads between reads only.
  explicit DiffStop(
      std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false));
  const std::atomic<bool>& flag() const { return *flag_; }
  /// Sets the flag and cancels the reads in flight. Any thread.
  void stop();

  /// While it lives, `stop` cancels what its session runs.
  class Watch {
   public:
    Watch(DiffStop& stop, core::Session& session);
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch();

   private:
    DiffStop& stop_;
    core::Session& session_;
  };

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
  std::mutex mu_;
  std::vector<core::Session*> reading_;  // Guarded by mu_.
};

/// One side read for the diff.
struct LoadedSide {
  std::vector<core::DiffTable> tables;
  core::SqlFlavor flavor = core::SqlFlavor::postgres;
  /// The database's user types and sequences, where the engine lists them.
  core::DiffCatalog catalog;
};

/// The user types and sequences of the side's database, read from the
/// PostgreSQL catalogs; a list the server refuses stays nullopt, and every
/// other flavor gets none.
core::DiffCatalog read_diff_catalog(core::Session& session, const DiffSide& side);

/// Opens a private connection to the side's saved connection, reads its
/// tables and closes the connection on every path after it opened. Errors of
/// the saved connection, its secrets and the connect come back unchanged, as
/// do those of the reads; once `stop` is told, cancelled.
core::Result<LoadedSide> load_diff_side(App& app, const DiffSide& side, DiffStop* stop = nullptr);

/// Both sides loaded at once, each on a thread of its own that the transfer
/// registry keeps and joins. The first side to fail tells the other to stop
/// (its read in flight is cancelled) and the call answers that failure at
/// once, without waiting for the other side: a side still connecting to an
/// unreachable host would hold the answer for its whole connect time-out.
/// The other side ends in the background and closes its connection. Until
/// both sides have closed, the call is a job of the transfer registry under
/// an id of its own, so that shutdown stops it and waits for it. Sides of
/// two query languages are refused once both are loaded.
core::Result<core::SchemaDiff> diff_schemas(App& app, const DiffSide& source,
                                            const DiffSide& target);

Reply schema_diff(CommandContext& c);

}  // namespace zv::app
