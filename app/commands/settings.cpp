#include "app/commands/settings.h"

#include <utility>

#include <fmt/format.h>

#include "app/ai_client.h"
#include "app/commands/connections.h"
#include "core/file_io.h"
#include "core/json/json.h"
#include "core/text.h"
#include "store/scripts_folder/reconcile.h"
#include "store/store.h"

namespace zv::app {
namespace json = core::json;

namespace {

std::string ui_key(std::string_view key) {
  std::string out(kUiStatePrefix);
  out += key;
  return out;
}

// A folder setting as the save keeps it: unchanged texts and the empty text
// (no folder) as sent, a new folder only when it is a real one.
core::Result<std::string> checked_folder(std::string sent, const std::string* stored) {
  if (sent.empty() || (stored && sent == *stored)) return sent;
  return core::check_chosen_folder(sent);
}

}  // namespace

std::mutex& settings_write_lock() {
  static std::mutex mu;
  return mu;
}

core::Result<Settings> stored_settings(store::Store& store) {
  ZV_ASSIGN_OR_RETURN(std::optional<json::Value> stored, store.load_settings());
  if (!stored) return Settings::defaults();
  auto s = Settings::from_value(*stored);
  if (!s) return store::data_error(s.error().bare());
  return std::move(*s);
}

core::Result<Settings> save_settings_record(store::Store& store, Settings settings) {
  // A stored record that cannot be read must not block the save that
  // replaces it; it only means that every folder counts as new. (A database
  // that fails here fails the write below as well.)
  std::optional<Settings> before;
  if (auto r = stored_settings(store)) before = std::move(*r);
  ZV_ASSIGN_OR_RETURN(
      settings.sync_folder,
      checked_folder(std::move(settings.sync_folder), before ? &before->sync_folder : nullptr));
  ZV_ASSIGN_OR_RETURN(settings.scripts_folder,
                      checked_folder(std::move(settings.scripts_folder),
                                     before ? &before->scripts_folder : nullptr));
  // A relative tool path would be dropped by normalize, and the saved
  // settings would then quietly search the tool elsewhere.
  for (const auto& [tool, path] : settings.backup_tools) {
    if (!path.empty() && path.front() != '/') {
      return core::Error::invalid_input(fmt::format("Enter the full path of {} (it starts with /).",
                                                    core::message_excerpt(tool)));
    }
  }
  // The address is kept in clear: a password in it would be too.
  if (!settings.ai_endpoint.empty()) {
    if (auto problem = custom_endpoint_problem(settings.ai_endpoint))
      return core::Error::invalid_input(*problem);
  }
  Settings saved = settings.normalize();
  // Stored as the very text that is answered.
  auto value = json::parse(saved.to_json());
  if (!value) return core::Error::internal("the settings record did not write as JSON");
  ZV_TRY(store.save_settings(*value));
  // A scripts folder the user chooses is trusted as its owner has it now;
  // a save that keeps the folder keeps the owner trusted before.
  if (!before || before->scripts_folder != saved.scripts_folder) {
    ZV_TRY(store::scripts_folder::record_scripts_folder_owner(store, saved.scripts_folder));
  }
  return saved;
}

namespace commands {

Reply get_settings(CommandContext& ctx) {
  auto st = require_store(ctx.app);
  if (!st) return Reply::error(st.error());
  auto s = blocking<Settings>(ctx.app, [store = *st] { return stored_settings(*store); });
  if (!s) return Reply::error(s.error());
  return Reply::answer(s->to_json());
}

Reply save_settings(CommandContext& ctx) {
  auto settings = ctx.args.required<Settings>("settings");
  if (!settings) return Reply::text(settings.error());
  auto st = require_store(ctx.app);
  if (!st) return Reply::error(st.error());
  auto s = blocking<Settings>(ctx.app, [store = *st, record = std::move(*settings)]() mutable {
    std::lock_guard lock(settings_write_lock());
    return save_settings_record(*store, std::move(record));
  });
  if (!s) return Reply::error(s.error());
  return Reply::answer(s->to_json());
}

Reply get_ui_state(CommandContext& ctx) {
  auto key = ctx.args.required<std::string>("key");
  if (!key) return Reply::text(key.error());
  auto st = require_store(ctx.app);
  if (!st) return Reply::error(st.error());
  auto v = blocking<std::optional<json::Value>>(
      ctx.app, [store = *st, k = ui_key(*key)] { return store->kv_get(k); });
  if (!v) return Reply::error(v.error());
  if (!*v) return Reply::answer("null");
  return Reply::answer(json::to_string(**v));
}

Reply set_ui_state(CommandContext& ctx) {
  auto key = ctx.args.required<std::string>("key");
  if (!key) return Reply::text(key.error());
  auto value = ctx.args.required_value("value");
  if (!value) return Reply::text(value.error());
  auto st = require_store(ctx.app);
  if (!st) return Reply::error(st.error());
  auto r = blocking<void>(
      ctx.app, [store = *st, k = ui_key(*key), v = **value] { return store->kv_set(k, v); });
  if (!r) return Reply::error(r.error());
  return Reply::answer("null");
}

}  // namespace commands
}  // namespace zv::app
