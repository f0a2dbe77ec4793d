/*
 * Turns script and snippet requests into store calls. A handler reads its arguments first, if it
 * takes them, then asks for the store, then runs the store call through `blocking`, and replies at
 * the first step that fails. Argument failures go out through `Reply::text`, while failures of the
 * store or of its lookup go out through `Reply::error`. Results are answered as JSON, and the
 * handlers with nothing to return share one helper that answers `null`.
 */
#include "app/commands/scripts.h"

#include <optional>
#include <string>
#include <vector>

#include "app/commands/connections.h"
#include "app/records/workspace.h"
#include "store/store.h"

namespace zv::app::commands {
namespace {

// A status carries no value, so success becomes the JSON text `null` and the reply body can still
// be parsed.
Reply null_or_error(const core::Status& s) {
  if (!s) return Reply::error(s.error());
  return Reply::answer("null");
}

// Runs one store deletion by the `id` argument.
template <class F>
Reply delete_by_id(CommandContext& ctx, F remove) {
  auto id = ctx.args.required<std::string>("id");
  // A bad argument is answered before the store is asked for, so it wins when both would fail.
  if (!id) return Reply::text(id.error());
  auto st = require_store(ctx.app);
  if (!st) return Reply::error(st.error());
  // The lambda holds its own store handle, id and `remove`, so it refers to nothing in this frame.
  // `id` is moved from here and must not be read afterwards.
  return null_or_error(blocking<void>(
      ctx.app, [store = *st, key = std::move(*id), remove] { return remove(*store, key); }));
}

}  // namespace

Reply list_scripts(CommandContext& ctx) {
  auto st = require_store(ctx.app);
  if (!st) return Reply::error(st.error());
  auto list = blocking<std::vector<store::SavedScript>>(
      ctx.app, [store = *st] { return store->list_scripts(); });
  if (!list) return Reply::error(list.error());
  return Reply::answer(scripts_to_json(*list));
}

Reply save_script(CommandContext& ctx) {
  auto draft = ctx.args.required<store::ScriptDraft>("draft");
  if (!draft) return Reply::text(draft.error());
  auto st = require_store(ctx.app);
  if (!st) return Reply::error(st.error());
  // The answer is built from the script the store returns, not from the draft, so the caller sees
  // what the store filled in or cleaned up.
  auto saved = blocking<store::SavedScript>(
      ctx.app, [store = *st, d = std::move(*draft)] { return store->save_script(d); });
  if (!saved) return Reply::error(saved.error());
  return Reply::answer(to_json(*saved));
}

Reply update_script_sql(CommandContext& ctx) {
  auto id = ctx.args.required<std::string>("id");
  if (!id) return Reply::text(id.error());
  auto sql = ctx.args.required<std::string>("sql");
  if (!sql) return Reply::text(sql.error());
  // There are two layers here: the outer result fails when the argument cannot be read, and the
  // inner value may be empty, which goes to the store as it is.
  auto base = ctx.args.optional<std::string>("base");
  if (!base) return Reply::text(base.error());
  auto st = require_store(ctx.app);
  if (!st) return Reply::error(st.error());
  // Comparing `base` with the stored text is left to the store; a conflict comes back as a failed
  // status and leaves as an error reply.
  return null_or_error(blocking<void>(
      ctx.app, [store = *st, i = std::move(*id), t = std::move(*sql), b = std::move(*base)] {
        return store->update_script_sql(i, t, b);
      }));
}

Reply delete_script(CommandContext& ctx) {
  return delete_by_id(ctx,
                      [](store::Store& s, const std::string& id) { return s.delete_script(id); });
}

Reply list_snippets(CommandContext& ctx) {
  auto st = require_store(ctx.app);
  if (!st) return Reply::error(st.error());
  auto list = blocking<std::vector<store::Snippet>>(
      ctx.app, [store = *st] { return store->list_snippets(); });
  if (!list) return Reply::error(list.error());
  return Reply::answer(snippets_to_json(*list));
}

Reply save_snippet(CommandContext& ctx) {
  auto draft = ctx.args.required<store::SnippetDraft>("draft");
  if (!draft) return Reply::text(draft.error());
  auto st = require_store(ctx.app);
  if (!st) return Reply::error(st.error());
  auto saved = blocking<store::Snippet>(
      ctx.app, [store = *st, d = std::move(*draft)] { return store->save_snippet(d); });
  if (!saved) return Reply::error(saved.error());
  return Reply::answer(to_json(*saved));
}

Reply delete_snippet(CommandContext& ctx) {
  return delete_by_id(ctx,
                      [](store::Store& s, const std::string& id) { return s.delete_snippet(id); });
}

}  // namespace zv::app::commands
