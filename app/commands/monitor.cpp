#include "app/commands/monitor.h"

#include "app/commands/command_support.h"
#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "app/commands/query.h"
#include "app/records/monitor.h"
#include "app/risk.h"
#include "app/state.h"
#include "core/adapter.h"
#include "core/engine.h"
#include "core/text.h"

namespace zv::app {

// Takes the session's monitor or answers the refusal.
#define ZV_MONITOR_OF(monitor, use)                                    \
  core::Monitor* monitor = (use).session().monitor();                  \
  if (monitor == nullptr) return Reply::error(no_monitor())

namespace {

core::Error no_monitor() {
  core::Error e = core::Error::unsupported(kNoMonitorMessage);
  e.action.reset();
  return e;
}

// Input arrives as valid UTF-8, so counting lead bytes counts characters.
std::string_view first_chars(std::string_view text, std::size_t chars) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) != 0x80 && seen++ == chars) return text.substr(0, i);
  }
  return text;
}

// Whether `name` holds `kind` as a word of its own, without regard to ASCII case.
bool names_kind(std::string_view name, std::string_view kind) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  auto word_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           static_cast<unsigned char>(c) >= 0x80;
  };
  if (kind.empty() || kind.size() > name.size()) return false;
  for (std::size_t at = 0; at + kind.size() <= name.size(); ++at) {
    bool same = true;
    for (std::size_t i = 0; i < kind.size() && same; ++i) same = lower(name[at + i]) == lower(kind[i]);
    if (!same) continue;
    const bool starts = at == 0 || !word_char(name[at - 1]);
    const bool ends = at + kind.size() == name.size() || !word_char(name[at + kind.size()]);
    if (starts && ends) return true;
  }
  return false;
}

}  // namespace

std::uint32_t bound_long_running(std::uint32_t secs) {
  return std::clamp(secs, kMinLongRunningSecs, kMaxLongRunningSecs);
}

std::string bound_setting_search(std::string_view search) {
  return std::string(first_chars(core::trim_unicode_space(search), kMaxSettingSearchChars));
}

ConfirmationRequest kill_confirmation(const store::ConnectionSummary& saved, std::int64_t pid,
                                      const std::optional<std::string>& user,
                                      const std::optional<std::string>& application,
                                      bool terminate) {
  ConfirmationRequest r;
  r.title = fmt::format("{} process {}?", terminate ? "Terminate" : "Cancel", pid);
  // Whose session it is, and through which saved connection the server was seen.
  std::string target = fmt::format("pid {} \u00b7 user {}", pid,
                                   user ? std::string_view(*user) : std::string_view("unknown"));
  if (application && !application->empty()) {
    target += fmt::format(" \u00b7 application {}", *application);
  }
  // A name that already says its kind ("Shop (PostgreSQL)") is not followed by it again.
  const std::string_view kind = core::display_name(saved.config.engine);
  if (names_kind(saved.name, kind))
    target += fmt::format(", seen through {}", saved.name);
  else
    target += fmt::format(", seen through {} ({})", saved.name, kind);
  r.reasons.push_back(std::move(target));
  r.reasons.emplace_back(terminate
                             ? "Terminating ends the session; its open transaction is rolled back."
                             : "Cancelling stops the running statement; its transaction may roll back.");
  if (terminate && saved.environment == core::Environment::Production) r.require_typed_name = saved.name;
  r.destructive = terminate;
  r.connection_name = saved.name;
  r.environment = saved.environment;
  return r;
}

void mark_own_processes(core::MonitorSnapshot& snapshot, std::span<const SessionProcesses> sessions) {
  for (core::MonitorProcess& p : snapshot.processes) {
    const SessionProcesses* owner = nullptr;
    const core::OwnProcess* own = nullptr;
    bool twice = false;
    for (const SessionProcesses& s : sessions) {
      for (const core::OwnProcess& o : s.processes) {
        if (o.pid != p.pid) continue;
        if (owner != nullptr && owner != &s) twice = true;
        owner = &s;
        own = &o;
      }
    }
    if (owner == nullptr || twice) continue;
    p.session_id = owner->session_id;
    if (!p.application || p.application->empty()) p.application = own->application;
  }
}

Reply monitor_snapshot_in(AppState& state, const Args& args) {
  ZV_CMD_ARG(std::string session_id, args.required<std::string>("sessionId"));
  ZV_CMD_ARG(std::uint32_t secs, args.required<std::uint32_t>("longRunningSecs"));
  ZV_CMD_SESSION(use, state, session_id);
  ZV_MONITOR_OF(monitor, use);
  auto snapshot = monitor->snapshot(bound_long_running(secs));
  if (!snapshot) return Reply::error(snapshot.error());
  // Only sessions of the same saved connection are sure to be on this
  // server, where their pids mean the same processes.
  std::vector<SessionProcesses> own;
  for (auto& [id, entry] : state.named_sessions_of(use->connection_id())) {
    if (!entry || !entry->session()) continue;
    own.push_back({id, entry->session()->own_processes()});
  }
  mark_own_processes(*snapshot, own);
  return Reply::answer(monitor_snapshot_to_json(*snapshot));
}

Reply server_settings_in(AppState& state, const Args& args) {
  ZV_CMD_ARG(std::string session_id, args.required<std::string>("sessionId"));
  ZV_CMD_ARG(std::optional<std::string> search, args.optional<std::string>("search"));
  ZV_CMD_SESSION(use, state, session_id);
  const std::string bounded = search ? bound_setting_search(*search) : std::string();
  ZV_MONITOR_OF(monitor, use);
  auto settings = monitor->server_settings(bounded);
  if (!settings) return Reply::error(settings.error());
  return Reply::answer(server_settings_to_json(*settings));
}

Reply largest_tables_in(AppState& state, const Args& args) {
  ZV_CMD_ARG(std::string session_id, args.required<std::string>("sessionId"));
  ZV_CMD_ARG(std::string database, args.required<std::string>("database"));
  ZV_CMD_ARG(std::uint32_t limit, args.required<std::uint32_t>("limit"));
  ZV_CMD_SESSION(use, state, session_id);
  ZV_MONITOR_OF(monitor, use);
  auto tables = monitor->largest_tables(database, limit);
  if (!tables) return Reply::error(tables.error());
  return Reply::answer(largest_tables_to_json(*tables));
}

Reply kill_process_in(const QueryEnv& env, const Args& args) {
  ZV_CMD_ARG(std::string session_id, args.required<std::string>("sessionId"));
  ZV_CMD_ARG(std::int64_t pid, args.required<std::int64_t>("pid"));
  ZV_CMD_ARG(std::optional<std::string> user, args.optional<std::string>("user"));
  ZV_CMD_ARG(std::optional<std::string> application, args.optional<std::string>("application"));
  ZV_CMD_ARG(bool terminate, args.required<bool>("terminate"));
  ZV_CMD_ARG(std::optional<Confirmation> confirmation, args.optional<Confirmation>("confirmation"));
  ZV_CMD_SESSION(use, *env.state, session_id);
  core::Result<store::ConnectionSummary> saved = env.saved_connection(use->connection_id());
  if (!saved) return Reply::error(saved.error());

  // Every call asks until the user confirms: no setting skips it, and the
  // engine is consulted only afterwards, so that a refusal never looks like
  // the process was touched.
  GateDecision gate = match_confirmation(
      kill_confirmation(*saved, pid, user, application, terminate), confirmation);
  if (auto* e = std::get_if<core::Error>(&gate)) return Reply::error(*e);
  if (auto* request = std::get_if<ConfirmationRequest>(&gate)) {
    return Reply::answer(needs_confirmation_answer(*request));
  }
  ZV_MONITOR_OF(monitor, use);
  auto done = monitor->kill(std::to_string(pid), terminate);
  if (!done) return Reply::error(done.error());
  return Reply::answer(kill_done_to_json(*done));
}

Reply monitor_snapshot(CommandContext& c) { return monitor_snapshot_in(*c.app.state, c.args); }
Reply server_settings(CommandContext& c) { return server_settings_in(*c.app.state, c.args); }
Reply largest_tables(CommandContext& c) { return largest_tables_in(*c.app.state, c.args); }
Reply kill_process(CommandContext& c) { return kill_process_in(query_env(c.app), c.args); }

}  // namespace zv::app
