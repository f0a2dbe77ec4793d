#include "app/commands/sync.h"

#include "app/commands/connections.h"
#include "app/commands/settings.h"
#include "app/folder_sync.h"
#include "app/state.h"
#include "core/file_io.h"
#include "core/profile/text.h"
#include "store/scripts_folder/reconcile.h"
#include "store/secrets.h"
#include "store/store.h"

namespace zv::app::commands {
namespace {

constexpr std::size_t kMinPassphrase = 8;
constexpr std::size_t kMaxPassphrase = 1024;

std::size_t scalar_values(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    (void)core::ptext::next_code_point(s, i);
    ++n;
  }
  return n;
}

core::Result<std::shared_ptr<FolderSync>> require_sync(App& app) {
  if (!app.sync) return core::Error::internal("The folder sync is not running.");
  return app.sync;
}

// Loads the settings, sets the sync folder and saves, under the settings lock.
core::Result<Settings> save_sync_folder(App& app, std::string folder) {
  ZV_ASSIGN_OR_RETURN(auto store, require_store(app));
  return blocking<Settings>(app, [store, folder = std::move(folder)]() -> core::Result<Settings> {
    std::lock_guard lock(settings_write_lock());
    ZV_ASSIGN_OR_RETURN(Settings s, stored_settings(*store));
    s.sync_folder = folder;
    return save_settings_record(*store, std::move(s));
  });
}

}  // namespace

Reply scripts_folder_status(CommandContext& ctx) {
  auto sync = require_sync(ctx.app);
  if (!sync) return Reply::error(sync.error());
  return Reply::answer((*sync)->scripts_status().to_json());
}

Reply scripts_folder_sync(CommandContext& ctx) {
  auto sync = require_sync(ctx.app);
  if (!sync) return Reply::error(sync.error());
  return Reply::answer((*sync)->sync_scripts_folder(ctx.app).to_json());
}

Reply set_scripts_folder(CommandContext& ctx) {
  auto folder = ctx.args.optional<std::string>("folder");
  if (!folder) return Reply::text(folder.error());
  std::string chosen;
  if (*folder) {
    // The empty string is no way to clear the folder: the check refuses it.
    auto checked = core::check_chosen_folder(**folder);
    if (!checked) return Reply::error(checked.error());
    chosen = std::move(*checked);
  }
  auto sync = require_sync(ctx.app);
  if (!sync) return Reply::error(sync.error());
  auto st = require_store(ctx.app);
  if (!st) return Reply::error(st.error());
  auto saved = blocking<Settings>(ctx.app, [store = *st, chosen]() -> core::Result<Settings> {
    std::lock_guard lock(settings_write_lock());
    ZV_ASSIGN_OR_RETURN(Settings s, stored_settings(*store));
    s.scripts_folder = chosen;
    ZV_ASSIGN_OR_RETURN(Settings out, save_settings_record(*store, std::move(s)));
    // Setting the folder again is how the user trusts its owner of now.
    ZV_TRY(store::scripts_folder::record_scripts_folder_owner(*store, out.scripts_folder));
    // The former folder's index means nothing for the next one.
    if (chosen.empty()) ZV_TRY(store->kv_set("scripts_folder:index", core::json::Value::object({})));
    return out;
  });
  if (!saved) return Reply::error(saved.error());
  (*sync)->watch_folders(ctx.app);
  (void)(*sync)->sync_scripts_folder(ctx.app);
  return Reply::answer(saved->to_json());
}

Reply sync_status(CommandContext& ctx) {
  auto sync = require_sync(ctx.app);
  if (!sync) return Reply::error(sync.error());
  return Reply::answer((*sync)->sync_status().to_json());
}

Reply sync_now(CommandContext& ctx) {
  auto sync = require_sync(ctx.app);
  if (!sync) return Reply::error(sync.error());
  return Reply::answer((*sync)->run_sync(ctx.app).to_json());
}

Reply sync_configure(CommandContext& ctx) {
  auto folder = ctx.args.required<std::string>("folder");
  if (!folder) return Reply::text(folder.error());
  auto passphrase = ctx.args.optional<std::string>("passphrase");
  if (!passphrase) return Reply::text(passphrase.error());
  // The folder first: a bad one touches neither the keyring nor the settings.
  auto checked = core::check_chosen_folder(*folder);
  if (!checked) return Reply::error(checked.error());
  auto sync = require_sync(ctx.app);
  if (!sync) return Reply::error(sync.error());
  auto secrets = require_secrets(ctx.app);
  if (!secrets) return Reply::error(secrets.error());
  if (*passphrase) {
    const std::size_t n = scalar_values(**passphrase);
    if (n < kMinPassphrase || n > kMaxPassphrase) {
      return Reply::error(core::Error::invalid_input("The sync passphrase must be 8\u20131024 characters."));
    }
    auto stored = blocking<bool>(ctx.app, [keyring = *secrets, p = std::move(**passphrase)]() mutable -> core::Result<bool> {
      core::Status s = keyring->set(kSyncPassphraseEntry, p);
      std::fill(p.begin(), p.end(), '\0');
      if (!s) return s.error();
      return true;
    });
    if (!stored) return Reply::error(stored.error());
  } else {
    auto kept = blocking<bool>(ctx.app, [keyring = *secrets]() -> core::Result<bool> {
      ZV_ASSIGN_OR_RETURN(std::optional<std::string> p, keyring->get(kSyncPassphraseEntry));
      const bool present = p.has_value();
      if (p) std::fill(p->begin(), p->end(), '\0');
      return present;
    });
    if (!kept) return Reply::error(kept.error());
    if (!*kept) return Reply::error(core::Error::invalid_input("Enter the sync passphrase."));
  }
  (*sync)->forget_key();
  auto saved = save_sync_folder(ctx.app, *checked);
  if (!saved) return Reply::error(saved.error());
  (*sync)->watch_folders(ctx.app);
  (void)(*sync)->run_sync(ctx.app);  // a failed run shows in the status, not here
  return Reply::answer(saved->to_json());
}

Reply sync_disable(CommandContext& ctx) {
  auto sync = require_sync(ctx.app);
  if (!sync) return Reply::error(sync.error());
  auto secrets = require_secrets(ctx.app);
  if (!secrets) return Reply::error(secrets.error());
  auto removed = blocking<bool>(ctx.app, [keyring = *secrets]() -> core::Result<bool> {
    ZV_TRY(keyring->remove(kSyncPassphraseEntry));
    return true;
  });
  if (!removed) return Reply::error(removed.error());
  (*sync)->forget_key();
  auto saved = save_sync_folder(ctx.app, "");
  if (!saved) return Reply::error(saved.error());
  (*sync)->watch_folders(ctx.app);
  (void)(*sync)->run_sync(ctx.app);
  return Reply::answer(saved->to_json());
}

}  // namespace zv::app::commands
