/*
 * Answers the commands that list accounts, read an account's privileges, preview an account change
 * and apply it. Each body takes the session, gets its UserAdmin and returns the first error it
 * meets. The preview and the history use a script with the password masked, while the statements
 * that run are built separately with the encoded password. Applying passes a confirmation gate
 * first, which may answer with a request for confirmation instead of running anything. The
 * functions at the end build a QueryEnv and hand over to these bodies.
 */
#include "app/commands/users.h"

#include "app/commands/command_support.h"
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/history_batch.h"
#include "app/records/accounts.h"
#include "app/records/confirmation.h"
#include "app/risk.h"
#include "app/state.h"
#include "core/accounts.h"
#include "core/adapter.h"
#include "core/json/json.h"
#include "core/requests.h"
#include "core/sql/schema_change.h"
#include "core/sql/user_statements.h"

namespace zv::app {
namespace json = core::json;

namespace {

using Steady = std::chrono::steady_clock;
using UC = core::UserChange;

// On success the pointer is never null. It is borrowed from the session, so callers keep their
// SessionUse alive while they use it.
core::Result<core::UserAdmin*> user_admin(core::Session& session) {
  core::UserAdmin* admin = session.users();
  if (admin == nullptr) return core::Error::unsupported(kNoUserAdmin);
  return admin;
}

// The password the change sets, if any.
std::optional<std::string> change_password(const UC& change) {
  // Only Create and SetPassword carry a password. Other changes give nullopt, which skips both the
  // encoding and the redaction later.
  if (const auto* c = std::get_if<UC::Create>(&change.v)) return c->password;
  if (const auto* s = std::get_if<UC::SetPassword>(&change.v)) return s->password;
  return std::nullopt;
}

std::string json_string(std::string_view text) {
  std::string out;
  // Room for the two quotes; escaped characters may still make the text grow.
  out.reserve(text.size() + 2);
  json::Writer w(out);
  w.string(text);
  return out;
}

std::string done_answer(std::uint32_t statements) {
  std::string out;
  json::Writer w(out);
  w.begin_object().member("status", std::string_view("done"));
  w.key("value").uint64(statements);
  w.end_object();
  return out;
}

// Uses the same statement builder as the real run with another password writer, so the script
// shown matches what is applied except for the password.
core::Result<std::string> masked_script(core::Session& session, core::UserAdmin& admin,
                                        const UC& change) {
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> statements,
                      core::user_change_statements(session.dialect(), admin.profile(), change,
                                                   core::masked_password_writer()));
  return core::join_statements_script(statements);
}

}  // namespace

Reply user_accounts_in(QueryEnv& env, const Args& args) {
  ZV_CMD_ARG(std::string session_id, args.required<std::string>("sessionId"));
  ZV_CMD_TRY(SessionUse use, env.state->session(session_id));
  ZV_CMD_TRY(core::UserAdmin * admin, user_admin(use.session()));
  ZV_CMD_TRY(core::AccountList list, admin->accounts());
  return Reply::answer(serialize_accounts(list));
}

Reply user_privileges_in(QueryEnv& env, const Args& args) {
  ZV_CMD_ARG(std::string session_id, args.required<std::string>("sessionId"));
  ZV_CMD_ARG(core::AccountRef account, args.required<core::AccountRef>("account"));
  ZV_CMD_ARG(std::string database, args.required<std::string>("database"));
  ZV_CMD_TRY(SessionUse use, env.state->session(session_id));
  ZV_CMD_TRY(core::UserAdmin * admin, user_admin(use.session()));
  ZV_CMD_TRY(core::AccountPrivileges privileges, admin->privileges(account, database));
  return Reply::answer(serialize_privileges(privileges));
}

// Runs nothing on the server, so it needs no confirmation. The answer is a bare JSON string.
Reply user_change_preview_in(QueryEnv& env, const Args& args) {
  ZV_CMD_ARG(std::string session_id, args.required<std::string>("sessionId"));
  ZV_CMD_ARG(core::UserChange change, args.required<core::UserChange>("change"));
  ZV_CMD_TRY(SessionUse use, env.state->session(session_id));
  ZV_CMD_TRY(core::UserAdmin * admin, user_admin(use.session()));
  ZV_CMD_TRY(std::string script, masked_script(use.session(), *admin, change));
  return Reply::answer(json_string(script));
}

Reply apply_user_change_in(QueryEnv& env, const Args& args) {
  ZV_CMD_ARG(std::string session_id, args.required<std::string>("sessionId"));
  ZV_CMD_ARG(core::UserChange change, args.required<core::UserChange>("change"));
  ZV_CMD_ARG(std::optional<Confirmation> confirmation,
               args.optional<Confirmation>("confirmation"));
  ZV_CMD_TRY(SessionUse use, env.state->session(session_id));
  core::Session& session = use.session();
  ZV_CMD_TRY(core::UserAdmin * admin, user_admin(session));
  // Built before the gate, so a change that cannot be turned into statements fails before anyone
  // is asked to confirm it.
  ZV_CMD_TRY(std::string script, masked_script(session, *admin, change));
  ZV_CMD_TRY(store::ConnectionSummary saved, env.saved_connection(use->connection_id()));
  ZV_CMD_TRY(Settings settings, env.settings());

  RiskSummary risk;
  risk.reasons = core::user_change_risks(change);
  // Set whatever the reasons are, so a change without a listed risk is still judged as a write.
  risk.writes = true;
  GateDecision gate = check_write_confirmation(gate_connection(saved), settings, risk, confirmation);
  if (auto* e = std::get_if<core::Error>(&gate)) return Reply::error(*e);
  if (auto* request = std::get_if<ConfirmationRequest>(&gate)) {
    return Reply::answer(needs_confirmation_answer(*request));
  }

  // Encoded once, so that the statements and the masking agree.
  const std::optional<std::string> password = change_password(change);
  // Stays empty when no password is set. An encoder that salts would give another text on a second
  // call, and the redaction below would then miss the one that was sent.
  std::string encoded;
  if (password) {
    ZV_CMD_TRY(encoded, admin->encode_password(*password, change.account().name));
  }
  // Ignores the password it is given and returns the text encoded above.
  const core::PasswordWriter applying = [&encoded](std::string_view) { return encoded; };
  ZV_CMD_TRY(std::vector<std::string> statements,
               core::user_change_statements(session.dialect(), admin->profile(), change, applying));

  // Taken now because the list is cleared before the answer is written.
  const auto count = static_cast<std::uint32_t>(statements.size());
  const Steady::time_point started = Steady::now();
  const BesideRun in_flight(session_id);
  core::Status ran = admin->apply(statements, core::user_change_database(change));
  const auto took = Steady::now() - started;
  statements.clear();  // they hold the encoded password

  HistoryBatch history = HistoryBatch::for_run(env.history, settings, saved.id, saved.name, session);
  if (!ran) {
    core::Error e = std::move(ran).error();
    if (password) {
      // The longer encoded form first: masking the password inside it first
      // would leave the rest of the verifier to be read.
      if (!encoded.empty()) e = core::Error::redact_with_secret(std::move(e), encoded);
      // Must come before the error is stored or returned, since the history and the reply both get
      // this same `e`.
      e = core::Error::redact_with_secret(std::move(e), *password);
    }
    // The masked script is recorded, not the statements that ran.
    history.push_error(script, took, e);
    return Reply::error(e);
  }
  history.push_ok(script, took, std::nullopt);
  return Reply::answer(done_answer(count));
}

namespace {

// `env` lives only for this call, so a body must not keep a reference to it.
template <Reply (*Body)(QueryEnv&, const Args&)>
Reply with_env(CommandContext& c) {
  QueryEnv env = query_env(c.app);
  return Body(env, c.args);
}

}  // namespace

Reply user_accounts(CommandContext& c) { return with_env<&user_accounts_in>(c); }
Reply user_privileges(CommandContext& c) { return with_env<&user_privileges_in>(c); }
Reply user_change_preview(CommandContext& c) { return with_env<&user_change_preview_in>(c); }
Reply apply_user_change(CommandContext& c) { return with_env<&apply_user_change_in>(c); }

}  // namespace zv::app
