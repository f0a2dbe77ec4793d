#include "app/commands/backup.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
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
#include "app/cloud_auth.h"
#include "app/tool_runner.h"
#include "core/backup/command_lines.h"
#include "core/backup/plan.h"
#include "core/backup/tools.h"
#include "core/text.h"
#include "core/transfer/encoding.h"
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

// Invalid sequences become U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  core::transfer::TextDecoder decoder(core::TextEncoding::utf8);
  std::string out;
  decoder.decode(bytes, out);
  decoder.finish(out);
  return out;
}

struct ProbeResult {
  std::string output;
  std::optional<std::string> problem;
};

// Runs `path --version` in a session of its own, stdin from /dev/null, and
// collects standard output then standard error. Past the time limit the
// whole process group is killed.
ProbeResult probe_version(const std::string& path, std::chrono::milliseconds limit) {
  ProbeResult r;
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    r.problem = fmt::format("Cannot run it: {}", std::error_code(errno, std::generic_category()).message());
    return r;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Only what a version probe needs: no secret of ours reaches the tool.
  std::vector<std::string> env_text;
  for (const char* name : {"PATH", "LANG", "HOME"}) {
    if (const char* v = std::getenv(name)) env_text.push_back(std::string(name) + "=" + v);
  }
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = path;
  std::string arg1 = "--version";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    r.problem = fmt::format("Cannot run it: {}", std::error_code(rc, std::generic_category()).message());
    return r;
  }
  std::string stdout_text;
  std::string stderr_text;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  const auto deadline = Steady::now() + limit;
  bool timed_out = false;
  int open_fds = 2;
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    const int n = ::poll(fds, 2, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        std::string& into = i == 0 ? stdout_text : stderr_text;
        if (into.size() < kMaxToolOutputBytes) into.append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (pollfd& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  if (timed_out) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) {
    r.problem = "It did not print its version within 10 seconds.";
    return r;
  }
  r.output = lossy_utf8(stdout_text) + lossy_utf8(stderr_text);
  return r;
}

BackupTool record_tool(bk::ToolKind t) { return static_cast<BackupTool>(static_cast<std::uint8_t>(t)); }

std::span<const bk::ToolKind> family_tools(bk::Family f) {
  static constexpr bk::ToolKind kPg[] = {bk::ToolKind::pg_dump, bk::ToolKind::pg_restore, bk::ToolKind::psql};
  static constexpr bk::ToolKind kMy[] = {bk::ToolKind::mysqldump, bk::ToolKind::mysql};
  static constexpr bk::ToolKind kMongo[] = {bk::ToolKind::mongodump, bk::ToolKind::mongorestore};
  switch (f) {
    case bk::Family::postgres: return kPg;
    case bk::Family::mysql: return kMy;
    case bk::Family::mongodb: return kMongo;
    case bk::Family::sqlite: return {};
  }
  return {};
}

std::optional<std::string> custom_path_of(const Settings& settings, bk::ToolKind tool) {
  auto it = settings.backup_tools.find(std::string(bk::tool_name(tool)));
  if (it == settings.backup_tools.end()) return std::nullopt;
  return it->second;
}

}  // namespace

ToolSearch ToolSearch::from_environment() {
  ToolSearch s;
  const char* path = std::getenv("PATH");
  const char* home = std::getenv("HOME");
  s.folders = bk::tool_search_dirs(path ? path : "", home ? std::optional<std::string>(home) : std::nullopt);
  return s;
}

DiscoveredTool discover_tool(bk::ToolKind tool, core::EngineKind engine, const std::optional<bk::ServerVersion>& server,
                             const std::optional<std::string>& custom_path, const ToolSearch& search) {
  DiscoveredTool d;
  d.info.tool = record_tool(tool);
  std::vector<std::string> candidates;
  const std::string_view custom = custom_path ? core::trim_unicode_space(*custom_path) : std::string_view();
  d.info.custom = !custom.empty();
  if (d.info.custom) {
    candidates.emplace_back(custom);
  } else {
    candidates = bk::tool_candidates(tool, search.folders);
  }
  std::optional<std::string> problem;
  for (const std::string& candidate : candidates) {
    if (d.info.custom) {
      std::error_code ec;
      if (!candidate.starts_with('/') || !std::filesystem::exists(candidate, ec) ||
          std::filesystem::is_directory(candidate, ec)) {
        problem = fmt::format("{}: {} is not a file.", candidate, candidate);
        continue;
      }
    }
    ProbeResult probe = probe_version(candidate, search.time_limit);
    if (probe.problem) {
      problem = fmt::format("{}: {}", candidate, *probe.problem);
      continue;
    }
    std::optional<bk::ToolVersion> version = bk::parse_tool_version(probe.output);
    if (!version) {
      problem = fmt::format("{}: It printed no version; is it the right program?", candidate);
      continue;
    }
    if (!d.version || bk::better_tool(tool, engine, server, *version, *d.version)) {
      d.version = std::move(version);
      d.path = candidate;
    }
  }
  if (d.path) {
    d.info.path = d.path;
    d.info.version = d.version->text;
  } else {
    d.info.error = problem ? *problem : fmt::format("{} was not found.", bk::tool_name(tool));
  }
  return d;
}

Reply backup_tools_in(TransferEnv& env, const ToolSearch& search, const Args&) {
  auto settings = env.settings();
  if (!settings) return Reply::error(settings.error());
  std::vector<BackupToolInfo> tools;
  for (std::size_t i = 0; i < bk::kToolKindCount; ++i) {
    const auto tool = static_cast<bk::ToolKind>(i);
    tools.push_back(discover_tool(tool, core::EngineKind::postgres, std::nullopt, custom_path_of(*settings, tool), search).info);
  }
  return Reply::answer(backup_tools_to_json(tools));
}

Reply backup_plan_in(TransferEnv& env, const ToolSearch& search, const Args& args) {
  auto session_id = args.required<std::string>("sessionId");
  if (!session_id) return Reply::text(session_id.error());
  auto use = env.state->session(*session_id);
  if (!use) return Reply::error(use.error());
  auto saved = env.saved_connection((*use)->connection_id());
  if (!saved) return Reply::error(saved.error());
  auto settings = env.settings();
  if (!settings) return Reply::error(settings.error());
  auto family = bk::backup_family(saved->config.engine);
  if (!family) return Reply::error(family.error());
  BackupPlan plan;
  plan.family = static_cast<BackupFamily>(static_cast<std::uint8_t>(*family));
  for (bk::Format f : bk::family_formats(*family)) plan.formats.push_back(record_format(f));
  const std::optional<bk::ServerVersion> server = bk::parse_server_version(use->session().info().version);
  for (bk::ToolKind tool : family_tools(*family)) {
    DiscoveredTool d = discover_tool(tool, saved->config.engine, server, custom_path_of(*settings, tool), search);
    if (d.version) {
      if (auto warning = bk::tool_version_warning(tool, *d.version, server)) plan.warnings.push_back(std::move(*warning));
    }
    plan.tools.push_back(std::move(d.info));
  }
  return Reply::answer(to_json(plan));
}

Reply backup_tools(CommandContext& c) {
  TransferEnv env = transfer_env(c.app);
  return backup_tools_in(env, ToolSearch::from_environment(), c.args);
}

Reply backup_plan(CommandContext& c) {
  TransferEnv env = transfer_env(c.app);
  return backup_plan_in(env, ToolSearch::from_environment(), c.args);
}

Reply backup_database_in(TransferEnv& env, const Args& args) {
  return backup_database_with(env, ToolSearch::from_environment(), args);
}

Reply backup_database_with(TransferEnv& env, const ToolSearch& search, const Args& args) {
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
  auto fail = [&](core::Error e) {
    bk::remove_path(*partial);
    if (e.kind == core::ErrorKind::cancelled) e = core::Error::cancelled(kBackupCancelled);
    return Reply::error(e);
  };
  BackupResult result;
  std::uint64_t reported = 0;
  if (*family == bk::Family::sqlite) {
    core::FileOps* files = session.file_ops();
    if (files == nullptr) return Reply::error(core::Error::unsupported("This connection cannot back up itself."));
    if (auto s = job.check(); !s) return fail(s.error());
    auto copied = files->backup(options->database, *partial, job.control());
    if (!copied) return fail(copied.error());
    reported = *copied;
  } else if (*family == bk::Family::postgres) {
    if ((*use)->tunnel()) {
      return Reply::error(core::Error::unsupported("Backups through an SSH tunnel are not available in this build yet."));
    }
    auto settings = env.settings();
    if (!settings) return Reply::error(settings.error());
    std::optional<std::string> password;
    if (env.tool_password) {
      auto p = env.tool_password(*saved);
      if (!p) return Reply::error(p.error());
      password = std::move(*p);
    }
    const auto server = bk::parse_server_version(session.info().version);
    DiscoveredTool tool = discover_tool(bk::ToolKind::pg_dump, saved->config.engine, server,
                                        custom_path_of(*settings, bk::ToolKind::pg_dump), search);
    if (!tool.path) {
      core::Error e = core::Error::not_found(tool.info.error.value_or("pg_dump was not found."));
      e.action = std::string(bk::tool_install_hint(bk::ToolKind::pg_dump));
      return Reply::error(e);
    }
    ToolCommand command;
    command.family = bk::Family::postgres;
    command.progress_path = *partial;
    command.args.push_back(bk::libpq_conninfo_arg(saved->config, tool.version->major, options->database));
    bk::PgDumpOptions dump{view.format, view.content, options->schemas, options->tables, options->no_owner,
                           options->clean};
    for (std::string& a : bk::pg_dump_args(dump, *partial)) command.args.push_back(std::move(a));
    if (password) command.env.emplace_back("PGPASSWORD", *password);
    const std::string label = fmt::format("pg_dump {}", tool.version->text);
    auto outcome = run_tool(*tool.path, label, command, job, password, RunnerSettings{env.private_dir});
    if (!outcome) return fail(outcome.error());
    reported = outcome->bytes;
    result.objects = outcome->objects;
    result.tool = outcome->tool;
    if (auto w = bk::tool_version_warning(bk::ToolKind::pg_dump, *tool.version, server)) result.warnings.push_back(*w);
    result.warnings.insert(result.warnings.end(), outcome->warnings.begin(), outcome->warnings.end());
  } else {
    return Reply::error(tools_not_built(saved->config.engine));
  }
  if (auto s = bk::place_backup_output(*partial, *path); !s) return fail(s.error());

  result.path = *path;
  result.format = options->format;
  result.bytes = std::max(reported, bk::output_size(*path));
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
