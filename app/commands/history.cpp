#include "app/commands/history.h"

#include <optional>
#include <string>

#include "app/commands/connections.h"
#include "app/commands/settings.h"
#include "app/records/workspace.h"
#include "store/store.h"

namespace zv::app::commands {

Reply list_history(CommandContext& ctx) {
  auto query = ctx.args.required<store::HistoryQuery>("query");
  if (!query) return Reply::text(query.error());
  auto st = require_store(ctx.app);
  if (!st) return Reply::error(st.error());
  auto page = blocking<store::HistoryPage>(
      ctx.app, [store = *st, q = std::move(*query)] { return store->search_history(q); });
  if (!page) return Reply::error(page.error());
  return Reply::answer(to_json(*page));
}

Reply clear_history(CommandContext& ctx) {
  auto id = ctx.args.optional<std::string>("connectionId");
  if (!id) return Reply::text(id.error());
  auto st = require_store(ctx.app);
  if (!st) return Reply::error(st.error());
  auto r = blocking<void>(ctx.app,
                          [store = *st, c = std::move(*id)] { return store->clear_history(c); });
  if (!r) return Reply::error(r.error());
  return Reply::answer("null");
}

Reply apply_history_retention(CommandContext& ctx) {
  auto st = require_store(ctx.app);
  if (!st) return Reply::error(st.error());
  auto r = blocking<void>(ctx.app, [store = *st]() -> core::Status {
    ZV_ASSIGN_OR_RETURN(const Settings stored, stored_settings(*store));
    // The limits as a save would have brought them into range.
    const Settings s = stored.normalize();
    return store->apply_history_retention(s.history_max_entries, s.history_max_days);
  });
  if (!r) return Reply::error(r.error());
  return Reply::answer("null");
}

}  // namespace zv::app::commands
