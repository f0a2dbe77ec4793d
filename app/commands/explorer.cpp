/*
 * Answers catalog requests with JSON text. The `_in` bodies do the work on whatever AppState they
 * are given, and the wrappers at the end hand them the router's state and arguments. Arguments are
 * unpacked before the session is taken, so a bad argument ends a command without reaching the
 * engine. An error result from the session or a template becomes the error reply. The structure
 * cache matters to two bodies: listing drops entries from it, and SQL generation goes around it.
 */
#include "app/commands/explorer.h"

#include "app/commands/command_support.h"
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/records/ai.h"
#include "app/records/answers.h"
#include "app/schema_cache.h"
#include "app/state.h"
#include "core/adapter.h"
#include "core/dialect/dialect.h"
#include "core/json/json.h"
#include "core/sql/templates.h"
#include "core/text.h"

namespace zv::app {
namespace json = core::json;

Reply list_children_in(AppState& state, const Args& args) {
  ZV_CMD_ARG(std::string session_id, args.required<std::string>("sessionId"));
  // A null parent stands for the top of the tree, and the invalidation below then reaches past a
  // single schema.
  ZV_CMD_ARG(std::optional<core::ObjectRef> parent, args.optional<core::ObjectRef>("parent"));
  ZV_CMD_SESSION(use, state, session_id);
  // Expanding a node is the user asking for a fresh look below it, so the
  // structures under it are read again next time, even if the listing fails.
  invalidate_session_cache(use.shared(), parent);
  auto nodes = use.session().list_children(parent);
  if (!nodes) return Reply::error(nodes.error());
  return Reply::answer(serialize_tree_nodes(*nodes));
}

Reply search_objects_in(AppState& state, const Args& args) {
  ZV_CMD_ARG(std::string session_id, args.required<std::string>("sessionId"));
  ZV_CMD_ARG(std::string query, args.required<std::string>("query"));
  // The result is a view into `query`, so that string has to stay alive and unchanged until the
  // search has returned.
  const std::string_view trimmed = core::trim_unicode_space(query);
  // This comes before the session is taken, so a blank text gets an empty list even with an
  // unknown session id. The limit counts bytes: 200 ASCII letters are searched, while 67
  // three-byte characters make 201 and are not.
  if (trimmed.empty() || trimmed.size() > kMaxSearchBytes) return Reply::answer("[]");
  ZV_CMD_SESSION(use, state, session_id);
  auto nodes = use.session().search_objects(trimmed, kSearchLimit);
  if (!nodes) return Reply::error(nodes.error());
  return Reply::answer(serialize_tree_nodes(*nodes));
}

Reply qualified_name_in(AppState& state, const Args& args) {
  ZV_CMD_ARG(std::string session_id, args.required<std::string>("sessionId"));
  ZV_CMD_ARG(core::ObjectRef object, args.required<core::ObjectRef>("object"));
  ZV_CMD_SESSION(use, state, session_id);
  std::string out;
  // The answer is a bare JSON string, so quotes from the dialect are escaped once more: table
  // Order in public becomes public."Order", sent as "public.\"Order\"".
  json::write_escaped(out, use.session().dialect().qualified_name(object));
  return Reply::answer(std::move(out));
}

Reply generate_sql_in(AppState& state, const Args& args) {
  ZV_CMD_ARG(std::string session_id, args.required<std::string>("sessionId"));
  ZV_CMD_ARG(core::ObjectRef object, args.required<core::ObjectRef>("object"));
  ZV_CMD_ARG(GenerateKind kind, args.required<GenerateKind>("kind"));
  ZV_CMD_SESSION(use, state, session_id);
  // Read afresh, not through the cache: a template is often asked for right
  // after the table was altered.
  auto structure = load_table_structure(use.session(), object);
  if (!structure) return Reply::error(structure.error());
  const core::SqlDialect& dialect = use.session().dialect();
  std::string text;
  // `text` starts empty and there is no default case, so a kind added without its own case would
  // be answered as an empty string.
  switch (kind) {
    // Select needs just the column names, in the structure's order and with generated columns
    // included; the other templates take the whole structure.
    case GenerateKind::select: {
      std::vector<std::string> names;
      names.reserve(structure->columns.size());
      for (const core::ColumnInfo& c : structure->columns) names.push_back(c.name);
      text = core::select_template_sql(dialect, object, names);
      break;
    }
    case GenerateKind::insert:
      text = core::insert_template_sql(dialect, *structure);
      break;
    // Of the four templates this one alone returns a result that can fail, and its error is the
    // reply.
    case GenerateKind::update: {
      auto update = core::update_template_sql(dialect, *structure);
      if (!update) return Reply::error(update.error());
      text = std::move(*update);
      break;
    }
    // Requests spell this kind "delete", which C++ reserves as a keyword.
    case GenerateKind::del:
      text = core::delete_template_sql(dialect, *structure);
      break;
  }
  std::string out;
  json::write_escaped(out, text);
  return Reply::answer(std::move(out));
}

Reply schema_model_in(AppState& state, const Args& args) {
  ZV_CMD_ARG(std::string session_id, args.required<std::string>("sessionId"));
  ZV_CMD_ARG(std::string database, args.required<std::string>("database"));
  ZV_CMD_ARG(std::optional<std::string> schema, args.optional<std::string>("schema"));
  ZV_CMD_SESSION(use, state, session_id);
  auto model = use.session().schema_model(database, schema);
  if (!model) return Reply::error(model.error());
  std::string out;
  out.reserve(1024);
  // The writer appends to `out` in call order, so each begin needs its matching end and `out` may
  // be moved from only after the last write.
  json::Writer w(out);
  w.begin_object().key("tables").begin_array();
  for (const core::SchemaTable& t : model->tables) {
    w.begin_object().key("object");
    core::write_object_ref(w, t.object);
    w.key("columns").begin_array();
    for (const core::SchemaColumn& c : t.columns) {
      w.begin_object().member("name", std::string_view(c.name));
      w.member("data_type", std::string_view(c.data_type)).member("nullable", c.nullable);
      w.member("primary_key", c.primary_key).end_object();
    }
    w.end_array().end_object();
  }
  w.end_array();
  // Writes into the still open outer object, so it has to come after the tables array is closed
  // and before the final end_object.
  write_foreign_keys_entry(w, model->foreign_keys);
  w.member("truncated", model->truncated).end_object();
  return Reply::answer(std::move(out));
}

Reply object_dependencies_in(AppState& state, const Args& args) {
  ZV_CMD_ARG(std::string session_id, args.required<std::string>("sessionId"));
  ZV_CMD_ARG(core::ObjectRef object, args.required<core::ObjectRef>("object"));
  ZV_CMD_SESSION(use, state, session_id);
  auto deps = use.session().object_dependencies(object);
  if (!deps) return Reply::error(deps.error());
  std::string out;
  json::Writer w(out);
  write_dependencies(w, *deps);
  return Reply::answer(std::move(out));
}

// The wrappers dereference the state pointer directly, so it must be set before a command gets
// here.
Reply list_children(CommandContext& c) { return list_children_in(*c.app.state, c.args); }
Reply search_objects(CommandContext& c) { return search_objects_in(*c.app.state, c.args); }
Reply qualified_name(CommandContext& c) { return qualified_name_in(*c.app.state, c.args); }
Reply generate_sql(CommandContext& c) { return generate_sql_in(*c.app.state, c.args); }
Reply schema_model(CommandContext& c) { return schema_model_in(*c.app.state, c.args); }
Reply object_dependencies(CommandContext& c) { return object_dependencies_in(*c.app.state, c.args); }

}  // namespace zv::app
