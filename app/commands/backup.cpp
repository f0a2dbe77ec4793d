/*
 * Backs up and restores databases, either through the session's own file operations for SQLite or
 * by running the command-line tools of PostgreSQL, MySQL and MongoDB. Tools are found by probing
 * candidate programs for their version; the answers are kept in a process-wide cache behind a
 * mutex, and the tool listing, the plan and both jobs draw on them. A backup is written under a
 * partial name and moved into place at the end. A restore must pass the write confirmation first,
 * then opens its source once, checks it and hands that same source to the tool. Both jobs run
 * under a TransferJob, which carries progress and cancellation.
 */
#include "app/commands/backup.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "app/cloud_auth.h"
#include "app/commands/command_support.h"
#include "app/process_guard.h"
#include "app/records/confirmation.h"
#include "app/records/transfer.h"
#include "app/risk.h"
#include "app/schema_cache.h"
#include "app/state.h"
#include "app/tool_runner.h"
#include "core/adapter.h"
#include "core/backup/command_lines.h"
#include "core/backup/mysql_script.h"
#include "core/backup/plan.h"
#include "core/backup/tools.h"
#include "core/file_io.h"
#include "core/text.h"
#include "core/transfer/encoding.h"
#include "core/trusted_path.h"

namespace zv::app {

namespace {

namespace bk = core::backup;
using Steady = std::chrono::steady_clock;

constexpr std::string_view kBackupCancelled =
    "The backup was cancelled. The partial file was removed.";
constexpr std::string_view kCopiedFolderWarning =
    "Other users could change the backup folder, so it was copied first and the copy was "
    "restored.";
constexpr std::string_view kRestoreCancelled =
    "The restore was cancelled. Objects restored before that stay unless it ran in one "
    "transaction.";

BackupFormat record_format(bk::Format f) {
  return static_cast<BackupFormat>(static_cast<std::uint8_t>(f));
}

// The record and the rules list the formats in the same order.
bk::Format plan_format(BackupFormat f) {
  return static_cast<bk::Format>(static_cast<std::uint8_t>(f));
}
// Converts by number, so both scope enums must keep their values in the same order.
bk::Scope plan_scope(BackupScope s) { return static_cast<bk::Scope>(static_cast<std::uint8_t>(s)); }

// The last component of the path, or the whole path when it has none.
std::string fs_file_name(const std::string& path) {
  // "/a/b.dump" gives "b.dump". "/a/b/" leaves nothing after the last slash, so the whole path is
  // returned instead of an empty name.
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

// When `problem` is set, `output` is empty. A time-out sets both `timed_out` and `problem`, which
// lets the cache tell it from a program that failed to start.
struct ProbeResult {
  std::string output;
  std::optional<std::string> problem;
  bool timed_out = false;
};

// Runs `path --version` in a session of its own, stdin from /dev/null, and
// collects standard output then standard error. Past the time limit the
// whole process group is killed.
ProbeResult probe_program(const std::string& path, const char* option,
                          std::chrono::milliseconds limit, const std::string& home) {
  ProbeResult r;
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  // Close-on-exec matters because probes run on several threads: a program spawned at the same
  // moment would otherwise inherit these write ends and hold off end of file until it exits. The
  // copies made by dup2 below do not carry the flag, so the intended child keeps them.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    r.problem =
        fmt::format("Cannot run it: {}", std::error_code(errno, std::generic_category()).message());
    return r;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A child inherits the blocked signals of the spawning thread and any ignored ones. An empty
  // mask and default handling for all give the tool a normal start.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // The environment the tools get: no secret of ours and no file of this
  // user's home (~/.my.cnf, ~/.pgpass) reaches the program.
  std::vector<std::string> env_text = build_tool_environment({}, home, std::nullopt);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // argv wants writable char pointers, so the strings are copied into locals that last until
  // posix_spawn has returned.
  std::string arg0 = path;
  std::string arg1 = option;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv, envp.data());
  // Not needed after the spawn, whether it worked or not. The parent's write ends are closed next,
  // because reading would never meet end of file while the parent itself held one.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  // posix_spawn returns its error number and is not bound to set errno, so the message is built
  // from rc.
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    r.problem =
        fmt::format("Cannot run it: {}", std::error_code(rc, std::generic_category()).message());
    return r;
  }
  const ChildOutput got =
      collect_child_output(pid, out[0], err[0], kMaxToolOutputBytes, Steady::now() + limit);
  ::close(out[0]);
  ::close(err[0]);
  if (got.timed_out) {
    r.timed_out = true;
    r.problem = fmt::format(
        "It did not print its version within {} seconds.",
        std::chrono::duration_cast<std::chrono::seconds>(kToolVersionTimeLimit).count());
    return r;
  }
  // Standard output goes first, so a version printed there is met before anything on standard
  // error; a tool that prints only to the latter is still understood.
  r.output = lossy_utf8(got.out) + lossy_utf8(got.err);
  return r;
}

// What a program printed, kept while its file stays the same (path, size, modification time).
struct ProbeKey {
  std::string path;
  std::string option;
  std::uintmax_t size = 0;
  std::int64_t mtime_ns = 0;
  // Orders by path, option, size, then time, which is what std::map needs of its key. The option
  // is included so that "--version" and "--help" answers of one program stay apart.
  auto operator<=>(const ProbeKey&) const = default;
};

// stat follows symbolic links, so pointing a link at another program normally changes the key.
// With no readable file there is no key, and the probe is not cached.
std::optional<ProbeKey> probe_key(const std::string& path, const char* option) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Seconds and nanoseconds join into one number: 1 s and 500,000,000 ns give 1,500,000,000.
  return ProbeKey{
      path, option, static_cast<std::uintmax_t>(st.st_size),
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// Held only for lookups and inserts, never while a program runs.
std::mutex g_probe_mu;
std::map<ProbeKey, ProbeResult>& probe_cache() {
  static std::map<ProbeKey, ProbeResult> cache;  // Guarded by g_probe_mu.
  return cache;
}

// Two callers that miss at the same time both run the program, and the later answer overwrites the
// earlier. Home and limit are not part of the key, so a kept answer is returned whatever the next
// caller passes for them.
ProbeResult cached_probe(const std::string& path, const char* option, const std::string& home,
                         std::chrono::milliseconds limit) {
  // Taken before the run: if the file is replaced meanwhile, the answer is filed under the old
  // size and time, and the new file gets a probe of its own.
  const std::optional<ProbeKey> key = probe_key(path, option);
  if (key) {
    std::lock_guard lock(g_probe_mu);
    if (auto it = probe_cache().find(*key); it != probe_cache().end()) return it->second;
  }
  ProbeResult r = probe_program(path, option, limit, home);
  // Answers are kept, and so is a time-out: the same file would keep every
  // plan waiting for it again. A program that failed to start is tried again.
  if (key && (!r.problem || r.timed_out)) {
    std::lock_guard lock(g_probe_mu);
    probe_cache()[*key] = r;
  }
  return r;
}

BackupTool record_tool(bk::ToolKind t) {
  return static_cast<BackupTool>(static_cast<std::uint8_t>(t));
}

std::span<const bk::ToolKind> family_tools(bk::Family f) {
  // Static storage is required, since the returned span only points at these arrays.
  static constexpr bk::ToolKind kPg[] = {bk::ToolKind::pg_dump, bk::ToolKind::pg_restore,
                                         bk::ToolKind::psql};
  static constexpr bk::ToolKind kMy[] = {bk::ToolKind::mysqldump, bk::ToolKind::mysql};
  static constexpr bk::ToolKind kMongo[] = {bk::ToolKind::mongodump, bk::ToolKind::mongorestore};
  switch (f) {
    case bk::Family::postgres:
      return kPg;
    case bk::Family::mysql:
      return kMy;
    case bk::Family::mongodb:
      return kMongo;
    // SQLite is copied by the session itself, so its plan lists no tools.
    case bk::Family::sqlite:
      return {};
  }
  return {};
}

std::optional<std::string> custom_path_of(const Settings& settings, bk::ToolKind tool) {
  // Looked up by the tool's name. The entry may be blank; discover_tool trims it and then searches
  // as if there were none.
  auto it = settings.backup_tools.find(std::string(bk::tool_name(tool)));
  if (it == settings.backup_tools.end()) return std::nullopt;
  return it->second;
}

// The probes' home: the tools' empty private one. When it cannot be made,
// the probe goes without HOME rather than with this user's.
// The caller's search, probing with the environment's private folder unless it named one.
ToolSearch search_in(const TransferEnv& env, const ToolSearch& search) {
  ToolSearch s = search;
  if (s.private_dir.empty()) s.private_dir = env.private_dir;
  return s;
}

std::string probe_home(const ToolSearch& search) {
  if (search.private_dir.empty()) return "";
  auto home = private_tool_home(search.private_dir);
  return home ? *home : std::string();
}

}  // namespace

namespace {

// A chosen tool that others can change is refused: the user either makes the
// place safe or goes back to the search, which is named when it finds a tool.
std::optional<std::string> chosen_path_advice(bk::ToolKind tool, core::EngineKind engine,
                                              const std::optional<bk::ServerVersion>& server,
                                              std::string_view reason, const ToolSearch& search) {
  // This must match the opening words of the reason from untrusted_path_reason, because the rest
  // is taken as the path. "other users can change /opt/tools" yields "/opt/tools", and the advice
  // becomes "chmod go-w /opt/tools". Other reasons get no advice.
  constexpr std::string_view kChangeable = "other users can change ";
  if (!reason.starts_with(kChangeable)) return std::nullopt;
  const std::string at(reason.substr(kChangeable.size()));
  std::error_code ec;
  const char* what = std::filesystem::is_directory(at, ec) ? "folder" : "file";
  const std::string safe =
      fmt::format("Make the {} writable only by you or root (chmod go-w {})", what, at);
  // Searches without a custom path. That also ends the recursion, as discover_tool asks for this
  // advice only about a custom path.
  const DiscoveredTool searched = discover_tool(tool, engine, server, std::nullopt, search);
  if (!searched.path) return safe + ".";
  // discover_tool sets path and version together, so the version can be read once a path is known.
  return fmt::format("{}, or clear the Settings entry to use {} {}.", safe, *searched.path,
                     searched.version->text);
}

}  // namespace

// An unset PATH counts as empty and an unset HOME as absent. The private folder is left for
// search_in to fill from the environment of the transfer.
ToolSearch ToolSearch::from_environment() {
  ToolSearch s;
  const char* path = std::getenv("PATH");
  const char* home = std::getenv("HOME");
  s.folders = bk::tool_search_dirs(path ? path : "",
                                   home ? std::optional<std::string>(home) : std::nullopt);
  return s;
}

// Works in three steps: gather candidates, start a probe for each one that passes the path checks,
// then weigh the answers in order. A custom path replaces the search entirely, so when it fails
// the result is an error and not some other tool. On success path and version are both set;
// otherwise info.error is.
DiscoveredTool discover_tool(bk::ToolKind tool, core::EngineKind engine,
                             const std::optional<bk::ServerVersion>& server,
                             const std::optional<std::string>& custom_path,
                             const ToolSearch& search) {
  DiscoveredTool d;
  d.info.tool = record_tool(tool);
  std::vector<std::string> candidates;
  const std::string_view custom =
      custom_path ? core::trim_unicode_space(*custom_path) : std::string_view();
  d.info.custom = !custom.empty();
  if (d.info.custom) {
    candidates.emplace_back(custom);
  } else {
    candidates = bk::tool_candidates(tool, search.folders);
  }
  const std::string home = probe_home(search);
  // The candidates are probed side by side; their answers are weighed in search order.
  std::vector<std::future<ProbeResult>> probes;
  // `refused` and `probes` run parallel to `candidates`. A refused candidate still adds an empty
  // future: with the second of three refused, probes[1] is a placeholder that is skipped and
  // probes[2] still belongs to the third.
  std::vector<std::optional<std::string>> refused(candidates.size());
  // What a search finds is run only when another user could not have put it
  // there; a path the user chose is refused only when others can change it.
  const core::TrustRule rule =
      d.info.custom ? core::TrustRule::writers : core::TrustRule::owner_and_writers;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::string& candidate = candidates[i];
    if (d.info.custom) {
      std::error_code ec;
      // A relative path is turned down as well, as its meaning would depend on the working
      // directory.
      if (!candidate.starts_with('/') || !std::filesystem::exists(candidate, ec) ||
          std::filesystem::is_directory(candidate, ec)) {
        refused[i] = fmt::format("{}: {} is not a file.", candidate, candidate);
        probes.emplace_back();
        continue;
      }
    }
    // Must come before the launch below, so that a refused file is never executed, not even for
    // its version.
    if (auto why = core::untrusted_path_reason(candidate, rule)) {
      refused[i] = fmt::format("{}: Not run: {}.", candidate, *why);
      if (d.info.custom) d.advice = chosen_path_advice(tool, engine, server, *why, search);
      probes.emplace_back();
      continue;
    }
    // The captured references stay valid because `candidates` and `home` are declared before
    // `probes`: futures from std::async wait for their threads when destroyed, and that happens
    // first.
    probes.push_back(std::async(std::launch::async, [&candidate, &search, &home] {
      return cached_probe(candidate, "--version", home, search.time_limit);
    }));
  }
  std::optional<std::string> problem;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::string& candidate = candidates[i];
    if (refused[i]) {
      // Each failure replaces the one before, so the user sees the last. It is dropped if any
      // candidate works.
      problem = refused[i];
      continue;
    }
    // Waits for this probe only. As they all run at once, the whole loop takes about as long as
    // the slowest one, not the sum.
    ProbeResult probe = probes[i].get();
    if (probe.problem) {
      problem = fmt::format("{}: {}", candidate, *probe.problem);
      continue;
    }
    std::optional<bk::ToolVersion> version = bk::parse_tool_version(probe.output);
    if (!version) {
      problem = fmt::format("{}: It printed no version; is it the right program?", candidate);
      continue;
    }
    // The first usable candidate is taken as it is; a later one replaces it only when better_tool
    // prefers its version for this engine and server.
    if (!d.version || bk::better_tool(tool, engine, server, *version, *d.version)) {
      d.version = std::move(version);
      d.path = candidate;
    }
  }
  if (d.path) {
    d.info.path = d.path;
    d.info.version = d.version->text;
  } else {
    // `problem` is empty here only when there were no candidates at all.
    d.info.error = problem ? *problem : fmt::format("{} was not found.", bk::tool_name(tool));
  }
  return d;
}

// The screens show one text per tool: the advice follows the refusal there.
static BackupToolInfo with_advice(DiscoveredTool d) {
  if (d.info.error && d.advice) *d.info.error += " " + *d.advice;
  return std::move(d.info);
}

Reply backup_tools_in(TransferEnv& env, const ToolSearch& caller_search, const Args&) {
  const ToolSearch search = search_in(env, caller_search);
  auto settings = env.settings();
  if (!settings) return Reply::error(settings.error());
  std::vector<BackupToolInfo> tools;
  // Relies on the tool kinds being numbered from 0 without gaps.
  for (std::size_t i = 0; i < bk::kToolKindCount; ++i) {
    const auto tool = static_cast<bk::ToolKind>(i);
    // There is no session here, so no server version to match; one fixed engine is passed for
    // every tool.
    tools.push_back(with_advice(discover_tool(tool, core::EngineKind::postgres, std::nullopt,
                                              custom_path_of(*settings, tool), search)));
  }
  return Reply::answer(backup_tools_to_json(tools));
}

Reply backup_plan_in(TransferEnv& env, const ToolSearch& caller_search, const Args& args) {
  const ToolSearch search = search_in(env, caller_search);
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
  // An unreadable version string leaves this empty, and the tools are then chosen without knowing
  // the server.
  const std::optional<bk::ServerVersion> server =
      bk::parse_server_version(use->session().info().version);
  for (bk::ToolKind tool : family_tools(*family)) {
    DiscoveredTool d =
        discover_tool(tool, saved->config.engine, server, custom_path_of(*settings, tool), search);
    if (d.version) {
      // Has to be worked out before `d` is moved into the tool list below.
      if (auto warning = bk::tool_version_warning(tool, *d.version, server))
        plan.warnings.push_back(std::move(*warning));
    }
    plan.tools.push_back(with_advice(std::move(d)));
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

namespace {

constexpr std::size_t kRestrictKeyChars = 32;

// A fresh key for psql's restricted mode: letters and digits a script cannot guess.
std::string restrict_key() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  // The array is 63 bytes with its closing zero, and both bounds are inclusive, so the indexes run
  // from 0 to 61 and the zero byte is never picked.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kChars - 2);
  std::string key;
  for (std::size_t i = 0; i < kRestrictKeyChars; ++i) key.push_back(kChars[pick(rd)]);
  return key;
}

// What a tool needs of the session: the saved profile, the password and the tunnel's listener.
core::Result<bk::ToolConnection> load_tool_connection(TransferEnv& env, const SessionUse& use,
                                                      const store::ConnectionSummary& saved) {
  bk::ToolConnection conn;
  conn.config = saved.config;
  // Without the callback the password keeps its default; a callback that fails ends the job here.
  if (env.tool_password) {
    ZV_ASSIGN_OR_RETURN(conn.password, env.tool_password(saved));
  }
  // The tool is a separate process and cannot use the session's connection, so it goes through the
  // tunnel's local address.
  if (const auto& tunnel = use->tunnel()) conn.tunnel = tunnel->local_addr();
  return conn;
}

// A MySQL option file is written only after the tool was found: its values
// are checked first, so that a password it cannot hold stops the job before
// any program runs.
core::Status check_connection_values(bk::Family family, const bk::ToolConnection& conn) {
  if (family != bk::Family::mysql) return {};
  // A throwaway command: only the status of writing the options matters, and the version is a
  // blank one because no tool has been looked for yet.
  bk::ToolCommand trial;
  return bk::mysql_option_file(trial, conn, bk::ToolVersion{});
}

// A tool ready to run. The label joins name and version text, for example "pg_dump 16.2", and is
// handed to run_tool.
struct FoundTool {
  std::string path;
  bk::ToolVersion version;
  std::string label;
};

// Turns a failed search into a not-found error. Its action is the advice about a chosen path if
// there is one, else the install hint.
core::Result<FoundTool> resolve_tool(bk::ToolKind tool, core::EngineKind engine,
                                     const std::optional<bk::ServerVersion>& server,
                                     const Settings& settings, const ToolSearch& search) {
  DiscoveredTool d = discover_tool(tool, engine, server, custom_path_of(settings, tool), search);
  if (!d.path) {
    core::Error e = core::Error::not_found(
        d.info.error.value_or(fmt::format("{} was not found.", bk::tool_name(tool))));
    e.action = d.advice ? *d.advice : std::string(bk::tool_install_hint(tool));
    return e;
  }
  FoundTool found{*d.path, *d.version, ""};
  found.label = fmt::format("{} {}", bk::tool_name(tool), found.version.text);
  return found;
}

// The warning the tool earns against the server goes before what the run reported.
BackupResult result_of(const ToolOutcome& outcome, bk::ToolKind tool, const FoundTool& found,
                       const std::optional<bk::ServerVersion>& server) {
  // Fills only what the tool's run can tell. Path, format, size and duration are set by the
  // caller.
  BackupResult result;
  result.objects = outcome.objects;
  result.tool = outcome.tool;
  if (auto w = bk::tool_version_warning(tool, found.version, server)) result.warnings.push_back(*w);
  result.warnings.insert(result.warnings.end(), outcome.warnings.begin(), outcome.warnings.end());
  return result;
}

RunnerSettings runner_settings(const TransferEnv& env) {
  RunnerSettings settings;
  settings.private_dir = env.private_dir;
  return settings;
}

// Every family other than MySQL and MongoDB ends at pg_dump, so SQLite must be handled before this
// is called, as backup_database_with does.
bk::ToolKind backup_tool_of(bk::Family f) {
  return f == bk::Family::mysql     ? bk::ToolKind::mysqldump
         : f == bk::Family::mongodb ? bk::ToolKind::mongodump
                                    : bk::ToolKind::pg_dump;
}

// The format matters only for PostgreSQL: a plain script is fed to psql, and the other formats go
// to pg_restore.
bk::ToolKind restore_tool_of(bk::Family f, bk::Format format) {
  if (f == bk::Family::mysql) return bk::ToolKind::mysql;
  if (f == bk::Family::mongodb) return bk::ToolKind::mongorestore;
  return format == bk::Format::plain ? bk::ToolKind::psql : bk::ToolKind::pg_restore;
}

}  // namespace

// Looks for the option in the program's own help text, cached apart from its version. A probe that
// fails counts as "not offered".
bool tool_offers_sandbox(const std::string& path, const ToolSearch& search) {
  const ProbeResult help = cached_probe(path, "--help", probe_home(search), search.time_limit);
  return !help.problem && help.output.find("--sandbox") != std::string::npos;
}

// Validates everything it can first, then writes to a partial path and moves the result to the
// chosen one as the last step, so a failure or cancellation before that leaves what was there
// alone. The arguments, session, saved profile and password are all resolved before the job
// begins.
Reply backup_database_with(TransferEnv& env, const ToolSearch& caller_search, const Args& args) {
  const ToolSearch search = search_in(env, caller_search);
  ZV_CMD_ARG(std::string session_id, args.required<std::string>("sessionId"));
  ZV_CMD_ARG(BackupOptions options, args.required<BackupOptions>("options"));
  ZV_CMD_ARG(std::string path, args.required<std::string>("path"));
  ZV_CMD_ARG(std::string job_id, args.required<std::string>("jobId"));
  if (auto s = core::check_dialog_path(path); !s) return Reply::error(s.error());
  ZV_CMD_TRY(SessionUse use, env.state->session(session_id));
  ZV_CMD_TRY(store::ConnectionSummary saved, env.saved_connection(use->connection_id()));
  ZV_CMD_TRY(Settings settings, env.settings());
  ZV_CMD_TRY(bk::ToolConnection conn, load_tool_connection(env, use, saved));

  TransferJob job(*env.state, env.events, job_id, env.progress_interval);
  core::Session& session = use.session();
  ZV_CMD_TRY(bk::Family family, bk::backup_family(saved.config.engine));
  const bk::OptionsView view{options.database, plan_format(options.format),
                             plan_scope(options.content), options.schemas, options.tables};
  if (auto s = bk::check_backup_options(view, family); !s) return Reply::error(s.error());
  const Steady::time_point started = Steady::now();
  ZV_CMD_TRY(std::string partial, bk::partial_output_path(path));
  // Registered before anything is written there.
  job.hold_file(partial);
  // For failures once the partial output may exist: removes it, and gives a cancellation the text
  // that says so. The plain error returns further down happen before anything is written.
  auto fail = [&](core::Error e) {
    bk::remove_path(partial);
    if (e.kind == core::ErrorKind::cancelled) e = core::Error::cancelled(kBackupCancelled);
    return Reply::error(e);
  };
  BackupResult result;
  std::uint64_t reported = 0;
  // The session copies its own database, so no program, password or version check is involved.
  if (family == bk::Family::sqlite) {
    core::FileOps* files = session.file_ops();
    if (files == nullptr)
      return Reply::error(core::Error::unsupported("This connection cannot back up itself."));
    // Catches a cancellation that arrived before the copy starts.
    if (auto s = job.check(); !s) return fail(s.error());
    auto copied = files->backup(options.database, partial, job.control());
    if (!copied) return fail(copied.error());
    reported = *copied;
  } else {
    if (auto s = check_connection_values(family, conn); !s) return Reply::error(s.error());
    const bk::ToolKind kind = backup_tool_of(family);
    const auto server = bk::parse_server_version(session.info().version);
    auto found = resolve_tool(kind, saved.config.engine, server, settings, search);
    if (!found) return fail(found.error());
    const bk::BackupRequest request{
        options.database, view.format,      view.content,   options.schemas,
        options.tables,   options.no_owner, options.clean,  options.single_transaction,
        options.routines, options.triggers, options.events, options.compress};
    auto command = bk::backup_tool_command(family, conn, found->version, request, partial);
    if (!command) return fail(command.error());
    auto outcome =
        run_tool(found->path, found->label, *command, job, conn.password, runner_settings(env));
    if (!outcome) return fail(outcome.error());
    // A tool that exits 0 without its file would otherwise surface as the
    // rename's "No such file or directory".
    std::error_code missing;
    // symlink_status looks at the name itself, so even a dangling link counts as present, and a
    // folder does too. The error_code form keeps a missing path from throwing.
    if (!std::filesystem::exists(std::filesystem::symlink_status(partial, missing))) {
      return fail(core::Error::storage(
          fmt::format("{} reported success but wrote nothing to {}.", bk::tool_name(kind), path)));
    }
    reported = outcome->bytes;
    result = result_of(*outcome, kind, *found, server);
  }
  // The only step that puts output at the user's path; if it fails, the partial is removed like
  // after any other failure.
  if (auto s = bk::place_backup_output(partial, path); !s) return fail(s.error());

  result.path = path;
  result.format = options.format;
  // Takes the larger of the two counts: if the run reported 0 bytes and the output holds 4,096,
  // the answer is 4,096.
  result.bytes = std::max(reported, bk::output_size(path));
  result.duration_ms = elapsed_ms(started);
  return Reply::answer(to_json(result));
}

Reply restore_database_in(TransferEnv& env, const Args& args) {
  return restore_database_with(env, ToolSearch::from_environment(), args);
}

// May be called twice for one restore: the first answer can be a confirmation request, and the
// caller then repeats the call with the confirmation. Until the gate is passed, the password is
// not loaded and the backup is not opened.
Reply restore_database_with(TransferEnv& env, const ToolSearch& caller_search, const Args& args) {
  const ToolSearch search = search_in(env, caller_search);
  ZV_CMD_ARG(std::string session_id, args.required<std::string>("sessionId"));
  ZV_CMD_ARG(RestoreOptions options, args.required<RestoreOptions>("options"));
  ZV_CMD_ARG(std::string path, args.required<std::string>("path"));
  ZV_CMD_ARG(std::string job_id, args.required<std::string>("jobId"));
  ZV_CMD_ARG(std::optional<Confirmation> confirmation, args.optional<Confirmation>("confirmation"));
  if (auto s = core::check_dialog_path(path); !s) return Reply::error(s.error());
  ZV_CMD_TRY(SessionUse use, env.state->session(session_id));
  ZV_CMD_TRY(store::ConnectionSummary saved, env.saved_connection(use->connection_id()));
  ZV_CMD_TRY(Settings settings, env.settings());

  // "main" serves only the texts shown to the user; options.database itself stays empty for the
  // checks and calls below.
  const std::string target = options.database.empty() ? std::string("main") : options.database;
  const std::string file_name = fs_file_name(path);
  RiskSummary plan;
  plan.writes = true;
  plan.reasons.push_back(
      fmt::format("Restore {} into {}: objects with the same names are replaced or changed, and "
                  "this cannot be undone.",
                  file_name, target));
  // The restore always counts as a write. The gate answers with an error, a request for
  // confirmation, or neither, and only the last lets the code go on.
  GateDecision gate =
      check_write_confirmation(gate_connection(saved), settings, plan, confirmation);
  if (auto* e = std::get_if<core::Error>(&gate)) return Reply::error(*e);
  if (auto* request = std::get_if<ConfirmationRequest>(&gate)) {
    request->title = fmt::format("Restore into {}?", target);
    return Reply::answer(needs_confirmation_answer(*request));
  }
  ZV_CMD_TRY(bk::ToolConnection conn, load_tool_connection(env, use, saved));

  SessionEntry& entry = use.entry();
  // The work sits in a lambda so that each early return inside it still reaches the cache
  // invalidation below. A restore that fails halfway may have changed tables already.
  auto outcome = [&]() -> core::Result<BackupResult> {
    TransferJob job(*env.state, env.events, job_id, env.progress_interval);
    ZV_ASSIGN_OR_RETURN(bk::Family family, bk::backup_family(saved.config.engine));
    // Only SQLite may leave the name empty; for the others it goes to the tool and has to pass the
    // name check.
    if (!(family == bk::Family::sqlite && options.database.empty())) {
      ZV_TRY(bk::check_tool_name(options.database, "The database"));
    }
    const Steady::time_point started = Steady::now();
    // What the restore reads is opened once, here: the checks below and the
    // tool read the same folder or file, whatever becomes of the name.
    std::error_code folder_ec;
    // An error here reads as "not a folder", so a missing path goes on to open_source_file, which
    // reports it.
    const bool is_folder = std::filesystem::is_directory(path, folder_ec);
    std::optional<bk::DumpFolder> folder;
    std::optional<core::UserFile> file;
    // pg_restore takes any folder as a directory backup, whatever format was named.
    if (is_folder && family == bk::Family::postgres) {
      ZV_ASSIGN_OR_RETURN(folder, bk::open_dump_folder(path));
    } else if (!is_folder) {
      ZV_ASSIGN_OR_RETURN(file, core::open_source_file(path, core::kRestoreCopyAdvice));
    }
    bk::Format format = bk::Format::plain;
    bool gzip = false;
    if (options.format) {
      format = plan_format(*options.format);
      // A compressed archive is told by its bytes whatever the format says.
      if (format == bk::Format::archive && file) {
        if (auto detected = bk::detect_file_format(file->fd.get(), path)) gzip = detected->second;
      }
    } else if (folder) {
      format = bk::Format::directory;
    } else {
      // Uses the open file when there is one. What is left is a folder for a family other than
      // PostgreSQL, which was not opened above and is examined by its path.
      ZV_ASSIGN_OR_RETURN(auto detected, file ? bk::detect_file_format(file->fd.get(), path)
                                              : bk::detect_backup_format(path));
      format = detected.first;
      gzip = detected.second;
    }
    // Refuses a mismatch, such as another family's dump, before any tool is looked for or the
    // database is touched.
    if (!bk::family_restores(family, format)) {
      return core::Error::invalid_input(
          fmt::format("This file is {}; it cannot be restored into {}.",
                      bk::format_description(format), core::display_name(saved.config.engine)));
    }
    BackupResult result;
    std::uint64_t reported = 0;
    if (family == bk::Family::sqlite) {
      core::FileOps* files = use.session().file_ops();
      if (files == nullptr)
        return core::Error::unsupported("This connection cannot restore itself.");
      ZV_TRY(job.check());
      ZV_ASSIGN_OR_RETURN(reported, files->restore(options.database, path, job.control()));
    } else {
      ZV_TRY(check_connection_values(family, conn));
      // A folder others could change under pg_restore is restored from a
      // private copy of the entries that were checked.
      // In place, the tool is handed the held folder by number, never its
      // name: a folder above renamed meanwhile cannot send it elsewhere. The
      // copy goes to the data folder's own tmp, on disk: the runtime folder
      // lives in memory and keeps only small files.
      PrivateWorkFolder copy;
      // The plain path is what the command is built with unless a folder was opened; a single file
      // is also passed to run_tool as an open descriptor.
      std::string input = path;
      RunnerSettings runner = runner_settings(env);
      if (folder && folder->in_place) {
        // With descriptor 7 the tool is told "/proc/self/fd/7". "self" is the tool's own process
        // there, so it must inherit the descriptor under the same number, which is what
        // inherited_fd asks for.
        input = fmt::format("/proc/self/fd/{}", folder->fd.get());
        runner.inherited_fd = folder->fd.get();
      } else if (folder) {
        if (env.work_dir.empty()) {
          return core::Error::storage(
              "Cannot copy the backup folder: the application's data folder is not known. "
              "Nothing was restored.");
        }
        // `copy` is declared outside this branch so that the folder object outlives the tool's
        // run.
        ZV_ASSIGN_OR_RETURN(copy, PrivateWorkFolder::make(env.work_dir));
        // The callback lets a cancellation stop a long copy between steps, before the tool has
        // started.
        ZV_TRY(bk::copy_dump_folder(*folder, copy.path(), [&job] { return job.check(); }));
        input = copy.path();
      }
      const bk::ToolKind kind = restore_tool_of(family, format);
      const auto server = bk::parse_server_version(use.session().info().version);
      ZV_ASSIGN_OR_RETURN(FoundTool found,
                          resolve_tool(kind, saved.config.engine, server, settings, search));
      bk::RestoreRequest request;
      request.database = options.database;
      request.content = plan_scope(options.content);
      request.clean = options.clean;
      request.no_owner = options.no_owner;
      request.single_transaction = options.single_transaction;
      request.plain = format == bk::Format::plain;
      request.gzip = gzip;
      request.folder = folder.has_value();
      // Drawn anew for each restore, so a script written earlier cannot contain it.
      if (kind == bk::ToolKind::psql) request.restrict_key = restrict_key();
      // Asked of the program found, because a client that does not know the option would refuse to
      // start.
      if (kind == bk::ToolKind::mysql) request.sandbox = tool_offers_sandbox(found.path, search);
      ZV_ASSIGN_OR_RETURN(bk::ToolCommand command,
                          bk::restore_tool_command(family, conn, found.version, request, input));
      // A dump holds no client command but "delimiter" and "use".
      if (kind == bk::ToolKind::mysql && file) ZV_TRY(bk::check_mysql_script_file(file->fd.get()));
      // The descriptor already used for detection and the script check is passed on, so the tool
      // does not depend on the name still leading to the same file.
      ZV_ASSIGN_OR_RETURN(ToolOutcome run,
                          run_tool(found.path, found.label, command, job, conn.password, runner,
                                   file ? &*file : nullptr));
      reported = run.bytes;
      result = result_of(run, kind, found, server);
      // The path is non-empty only if a copy was made, so a folder used in place or a single file
      // gets no warning.
      if (!copy.path().empty()) result.warnings.emplace_back(kCopiedFolderWarning);
    }
    result.path = path;
    result.format = record_format(format);
    // A folder's size is that of the entries the restore read.
    result.bytes = file     ? std::max(reported, static_cast<std::uint64_t>(file->info.st_size))
                   : folder ? std::max(reported, folder->bytes)
                            : reported;
    result.duration_ms = elapsed_ms(started);
    return result;
  }();
  // The restore may have replaced any table: the next structure read goes to the server.
  entry.structure_cache().invalidate(std::nullopt);
  if (!outcome) {
    core::Error e = std::move(outcome).error();
    // Unlike a cancelled backup, this cannot promise that nothing remains, so the text says what
    // may stay.
    if (e.kind == core::ErrorKind::cancelled) e = core::Error::cancelled(kRestoreCancelled);
    return Reply::error(e);
  }
  // The status field tells a finished restore from the confirmation request this command can also
  // answer. Doubled braces are literal ones in fmt, so only the inner pair is replaced by the
  // result.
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
