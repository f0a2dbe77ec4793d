#include "app/commands/backup.h"

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "app/records/transfer.h"
#include "app/schema_cache.h"
#include "app/state.h"
#include "core/adapter.h"
#include "core/backup/plan.h"
#include "core/file_io.h"

namespace zv::app {

namespace {

namespace bk = core::backup;
using Steady = std::chrono::steady_clock;

constexpr std::string_view kBackupCancelled = "The backup was cancelled. The partial file was removed.";

// The record and the rules list the formats in the same order.
bk::Format plan_format(BackupFormat f) { return static_cast<bk::Format>(static_cast<std::uint8_t>(f)); }
bk::Scope plan_scope(BackupScope s) { return static_cast<bk::Scope>(static_cast<std::uint8_t>(s)); }

}  // namespace

Reply backup_database_in(TransferEnv& env, const Args& args) {
  auto session_id = args.required<std::string>("sessionId");
  if (!session_id) return Reply::text(session_id.error());
  auto options = args.required<BackupOptions>("options");
  if (!options) return Reply::text(options.error());
  auto path = args.required<std::string>("path");
  if (!path) return Reply::text(path.error());
  auto job_id = args.required<std::string>("jobId");
  if (!job_id) return Reply::text(job_id.error());
  if (auto s = core::check_dialog_path(*path); !s) return Reply::error(s.error());
  auto use = env.state->session(*session_id);
  if (!use) return Reply::error(use.error());
  auto saved = env.saved_connection((*use)->connection_id());
  if (!saved) return Reply::error(saved.error());

  TransferJob job(*env.state, env.events, *job_id, env.progress_interval);
  core::Session& session = use->session();
  auto family = bk::backup_family(saved->config.engine);
  if (!family) return Reply::error(family.error());
  const bk::OptionsView view{options->database, plan_format(options->format), plan_scope(options->content),
                             options->schemas, options->tables};
  if (auto s = bk::check_backup_options(view, *family); !s) return Reply::error(s.error());
  const Steady::time_point started = Steady::now();
  auto partial = bk::partial_output_path(*path);
  if (!partial) return Reply::error(partial.error());
  if (*family != bk::Family::sqlite) {
    return Reply::error(core::Error::unsupported(fmt::format(
        "Backups of {} through its own tools are not available in this build yet.",
        core::display_name(saved->config.engine))));
  }

  auto fail = [&](core::Error e) {
    bk::remove_path(*partial);
    if (e.kind == core::ErrorKind::cancelled) e = core::Error::cancelled(kBackupCancelled);
    return Reply::error(e);
  };
  core::FileOps* files = session.file_ops();
  if (files == nullptr) return Reply::error(core::Error::unsupported("This connection cannot back up itself."));
  if (auto s = job.check(); !s) return fail(s.error());
  auto copied = files->backup(options->database, *partial, job.control());
  if (!copied) return fail(copied.error());
  if (auto s = bk::place_backup_output(*partial, *path); !s) return fail(s.error());

  BackupResult result;
  result.path = *path;
  result.format = options->format;
  result.objects = 0;
  result.bytes = std::max(*copied, bk::output_size(*path));
  result.duration_ms = elapsed_ms(started);
  return Reply::answer(to_json(result));
}

Reply backup_database(CommandContext& c) {
  TransferEnv env = transfer_env(c.app);
  return backup_database_in(env, c.args);
}

}  // namespace zv::app
