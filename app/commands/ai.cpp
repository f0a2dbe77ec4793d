/*
 * Answers the assistant's commands from three sources: the saved settings, the credential store
 * and an open session's schema. Store and credential access goes through blocking(), while the
 * provider calls are made from the command itself. A question first becomes a prompt, then gets
 * the stored key and an endpoint, and only then reaches the provider; the disclosure command stops
 * after the prompt. Keys travel in a wrapper that overwrites its text on destruction, so early
 * error returns wipe them too.
 */
#include "app/commands/ai.h"

#include <algorithm>
#include <utility>

#include "app/commands/command_support.h"
#include "app/commands/connections.h"
#include "app/commands/settings.h"
#include "core/dialect/dialect.h"
#include "core/redact.h"
#include "core/text.h"
#include "store/secrets.h"

namespace zv::app {
namespace json = core::json;

namespace {

core::Result<Settings> saved_settings(App& app) {
  ZV_ASSIGN_OR_RETURN(auto st, require_store(app));
  return blocking<Settings>(app, [store = std::move(st)] { return stored_settings(*store); });
}

// The key leaves this file only inside an endpoint; every other copy is
// overwritten before it is freed.
struct KeyCopy {
  std::optional<std::string> key;
  // Declaring a destructor suppresses the implicit move, so returning or capturing a KeyCopy
  // copies the string and each copy wipes its own buffer.
  ~KeyCopy() {
    if (key) wipe_secret(*key);
  }
};

}  // namespace

core::Result<std::optional<std::string>> load_ai_key(App& app, AiProvider provider) {
  ZV_ASSIGN_OR_RETURN(auto secrets, require_secrets(app));
  // The lambda owns its handle and a ready-made entry name, so it uses nothing of this frame.
  return blocking<std::optional<std::string>>(
      app, [secrets = std::move(secrets), entry = ai_key_entry(provider)] {
        return secrets->get(entry);
      });
}

core::Result<PreparedAiPrompt> prepare_ai_prompt(App& app, std::string_view session_id,
                                                 const AiRequest& request) {
  ZV_ASSIGN_OR_RETURN(Settings settings, saved_settings(app));
  // Tested before the session is looked up, so no schema is read while the assistant is off.
  if (!settings.ai_enabled) {
    core::Error e = core::Error::invalid_input(core::redact_secrets(
        "The AI assistant is off. Turn it on in Settings \u2192 AI assistant."));
    // The message already names the step to take, so any separate action on the error is dropped.
    e.action.reset();
    return e;
  }
  if (!app.state) return core::Error::internal("no application state");
  ZV_ASSIGN_OR_RETURN(SessionUse use, app.state->session(session_id));
  core::Session& session = use.session();
  // A reference into the session: `use` has to stay alive until the prompt is built.
  const core::ServerInfo& info = session.info();
  ZV_ASSIGN_OR_RETURN(core::SchemaModel schema, session.schema_model(info.database, std::nullopt));
  ZV_ASSIGN_OR_RETURN(AiPrompt prompt, build_ai_prompt(settings, session.dialect().flavor(),
                                                       info.version, schema, request));
  // The settings go back with the prompt so that ai_ask picks key and endpoint from the same
  // values the prompt was built with, without a second read.
  return PreparedAiPrompt{std::move(settings), std::move(prompt)};
}

namespace {

core::Result<KeyCopy> stored_key(App& app, AiProvider provider) {
  ZV_ASSIGN_OR_RETURN(std::optional<std::string> key, load_ai_key(app, provider));
  return KeyCopy{std::move(key)};
}

}  // namespace

namespace commands {

Reply ai_set_key(CommandContext& ctx) {
  ZV_CMD_ARG(AiProvider provider, ctx.args.required<AiProvider>("provider"));
  ZV_CMD_ARG(std::optional<std::string> sent, ctx.args.optional<std::string>("key"));
  const KeyCopy given{std::move(sent)};
  // A missing key and one that trims to nothing both become the empty string, which further down
  // means "remove the entry".
  std::string key(given.key ? core::trim_unicode_space(*given.key) : std::string_view());
  // A line break in a key would become a header of its own when it is sent.
  const bool control = std::ranges::any_of(key, [](char c) {
    // Where char is signed, a byte such as 0xC3 would be negative and count as below 0x20; as
    // unsigned it is 195 and passes. A line feed, 10, is caught, and a tab is let through.
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7F;
  });
  if (control) {
    wipe_secret(key);
    core::Error e = core::Error::invalid_input(
        "The API key holds a line break or another control character; paste it again.");
    e.action.reset();
    return Reply::error(e);
  }
  ZV_CMD_TRY(auto secrets, require_secrets(ctx.app));
  auto done = blocking<bool>(ctx.app,
                             [secrets, entry = ai_key_entry(provider),
                              copy = KeyCopy{std::move(key)}]() -> core::Result<bool> {
                               // The optional is always engaged here, since it was built from a
                               // string; only emptiness decides between removing and storing.
                               if (copy.key->empty()) {
                                 ZV_TRY(secrets->remove(entry));
                               } else {
                                 ZV_TRY(secrets->set(entry, *copy.key));
                               }
                               return true;
                             });
  if (!done) return Reply::error(done.error());
  return Reply::answer("null");
}

Reply ai_key_status(CommandContext& ctx) {
  ZV_CMD_ARG(AiProvider provider, ctx.args.required<AiProvider>("provider"));
  ZV_CMD_TRY(KeyCopy stored, stored_key(ctx.app, provider));
  // Only the presence of a key is reported, never its text. A failed read has already returned as
  // an error and does not count as "false".
  return Reply::answer(stored.key ? "true" : "false");
}

Reply ai_models(CommandContext& ctx) {
  ZV_CMD_TRY(Settings settings, saved_settings(ctx.app));
  ZV_CMD_TRY(KeyCopy stored, stored_key(ctx.app, settings.ai_provider));
  // A missing key is passed on as an empty optional, leaving the decision whether one is needed to
  // the endpoint check.
  ZV_CMD_TRY(AiEndpoint endpoint, check_custom_endpoint(settings, stored.key));
  ZV_CMD_TRY(std::vector<std::string> ids, list_ai_models(endpoint));
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const std::string& id : ids) w.string(id);
  w.end_array();
  return Reply::answer(std::move(out));
}

Reply ai_ask(CommandContext& ctx) {
  ZV_CMD_ARG(std::string session_id, ctx.args.required<std::string>("sessionId"));
  ZV_CMD_ARG(AiRequest request, ctx.args.required<AiRequest>("request"));
  // The prompt comes first, so a refusal there ends the command before the key is read.
  ZV_CMD_TRY(PreparedAiPrompt prepared, prepare_ai_prompt(ctx.app, session_id, request));
  ZV_CMD_TRY(KeyCopy stored, stored_key(ctx.app, prepared.settings.ai_provider));
  ZV_CMD_TRY(AiEndpoint endpoint, check_custom_endpoint(prepared.settings, stored.key));
  const AiPrompt& prompt = prepared.prompt;
  ZV_CMD_TRY(std::string text, ask_ai_provider(endpoint, prompt.model, prompt.system, prompt.user));
  const std::optional<std::string> sql = extract_sql_block(text);
  std::string out;
  json::Writer w(out);
  // key("sql") leaves a value pending, so exactly one of the two branches below must write it: the
  // extracted block, or null when the answer holds none. The full text is sent either way.
  w.begin_object().member("text", std::string_view(text)).key("sql");
  if (sql)
    w.string(*sql);
  else
    w.null();
  w.member("model", std::string_view(prompt.model)).key("disclosure");
  prompt.disclosure.serialize(w);
  w.end_object();
  return Reply::answer(std::move(out));
}

Reply ai_disclosure(CommandContext& ctx) {
  ZV_CMD_ARG(std::string session_id, ctx.args.required<std::string>("sessionId"));
  ZV_CMD_ARG(AiRequest request, ctx.args.required<AiRequest>("request"));
  // Uses the same builder as ai_ask, so both derive the disclosure in one way, but loads no key
  // and contacts no provider.
  ZV_CMD_TRY(PreparedAiPrompt prepared, prepare_ai_prompt(ctx.app, session_id, request));
  std::string out;
  json::Writer w(out);
  prepared.prompt.disclosure.serialize(w);
  return Reply::answer(std::move(out));
}

}  // namespace commands
}  // namespace zv::app
