#include "app/commands/backup.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <variant>
#include <string>

#include <fmt/format.h>

#include "app/records/confirmation.h"
#include "app/records/transfer.h"
#include "app/risk.h"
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
constexpr std::string_view kRestoreCancelled =
    "The restore was cancelled. Objects restored before that stay unless it ran in one transaction.";

core::Error tools_not_built(core::EngineKind engine) {
  return core::Error::unsupported(
      fmt::format("Backups of {} through its own tools are not available in this build yet.", core::display_name(engine)));
}

BackupFormat record_format(bk::Format f) { return static_cast<BackupFormat>(static_cast<std::uint8_t>(f)); }

// The record and the rules list the formats in the same order.
bk::Format plan_format(BackupFormat f) { return static_cast<bk::Format>(static_cast<std::uint8_t>(f)); }
bk::Scope plan_scope(BackupScope s) { return static_cast<bk::Scope>(static_cast<std::uint8_t>(s)); }

// The last component of the path, or the whole path when it has none.
std::string fs_file_name(const std::string& path) {
  const auto slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return name.empty() ? path : name;
}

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
  if (*family != bk::Family::sqlite) return Reply::error(tools_not_built(saved->config.engine));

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

Reply restore_database_in(TransferEnv& env, const Args& args) {
  auto session_id = args.required<std::string>("sessionId");
  if (!session_id) return Reply::text(session_id.error());
  auto options = args.required<RestoreOptions>("options");
  if (!options) return Reply::text(options.error());
  auto path = args.required<std::string>("path");
  if (!path) return Reply::text(path.error());
  auto job_id = args.required<std::string>("jobId");
  if (!job_id) return Reply::text(job_id.error());
  auto confirmation = args.optional<Confirmation>("confirmation");
  if (!confirmation) return Reply::text(confirmation.error());
  if (auto s = core::check_dialog_path(*path); !s) return Reply::error(s.error());
  auto use = env.state->session(*session_id);
  if (!use) return Reply::error(use.error());
  auto saved = env.saved_connection((*use)->connection_id());
  if (!saved) return Reply::error(saved.error());
  auto settings = env.settings();
  if (!settings) return Reply::error(settings.error());

  const std::string target = options->database.empty() ? std::string("main") : options->database;
  const std::string file_name = fs_file_name(*path);
  RiskSummary plan;
  plan.writes = true;
  plan.reasons.push_back(fmt::format(
      "Restore {} into {}: objects with the same names are replaced or changed, and this cannot be undone.",
      file_name, target));
  GateDecision gate = check_write_confirmation(gate_connection(*saved), *settings, plan, *confirmation);
  if (auto* e = std::get_if<core::Error>(&gate)) return Reply::error(*e);
  if (auto* request = std::get_if<ConfirmationRequest>(&gate)) {
    request->title = fmt::format("Restore into {}?", target);
    return Reply::answer(needs_confirmation_answer(*request));
  }

  SessionEntry& entry = use->entry();
  auto outcome = [&]() -> core::Result<BackupResult> {
    TransferJob job(*env.state, env.events, *job_id, env.progress_interval);
    ZV_ASSIGN_OR_RETURN(bk::Family family, bk::backup_family(saved->config.engine));
    if (!(family == bk::Family::sqlite && options->database.empty())) {
      ZV_TRY(bk::check_tool_name(options->database, "The database"));
    }
    const Steady::time_point started = Steady::now();
    bk::Format format = bk::Format::plain;
    if (options->format) {
      format = plan_format(*options->format);
    } else {
      ZV_ASSIGN_OR_RETURN(auto detected, bk::detect_backup_format(*path));
      format = detected.first;
    }
    if (!bk::family_restores(family, format)) {
      return core::Error::invalid_input(fmt::format("This file is {}; it cannot be restored into {}.",
                                                    bk::format_description(format),
                                                    core::display_name(saved->config.engine)));
    }
    if (family != bk::Family::sqlite) return tools_not_built(saved->config.engine);
    core::FileOps* files = use->session().file_ops();
    if (files == nullptr) return core::Error::unsupported("This connection cannot restore itself.");
    ZV_TRY(job.check());
    ZV_ASSIGN_OR_RETURN(std::uint64_t copied, files->restore(options->database, *path, job.control()));
    BackupResult result;
    result.path = *path;
    result.format = record_format(format);
    result.bytes = std::max(copied, bk::output_size(*path));
    result.duration_ms = elapsed_ms(started);
    return result;
  }();
  // The restore may have replaced any table: the next structure read goes to the server.
  entry.structure_cache().invalidate(std::nullopt);
  if (!outcome) {
    core::Error e = std::move(outcome).error();
    if (e.kind == core::ErrorKind::cancelled) e = core::Error::cancelled(kRestoreCancelled);
    return Reply::error(e);
  }
  return Reply::answer(fmt::format(R"({{"status":"done","value":{}}})", to_json(*outcome)));
}

Reply restore_database(CommandContext& c) {
  TransferEnv env = transfer_env(c.app);
  return restore_database_in(env, c.args);
}

Reply backup_database(CommandContext& c) {
  TransferEnv env = transfer_env(c.app);
  return backup_database_in(env, c.args);
}

}  // namespace zv::app
