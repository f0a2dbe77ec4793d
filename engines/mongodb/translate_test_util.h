#pragma once

// Translation results as one line of text for the golden tables.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "engines/mongodb/shell.h"
#include "engines/mongodb/shell_test_util.h"
#include "engines/mongodb/translate.h"

namespace zv::engines::mongodb::testing {

/// The translation caller: its comment tag and time limit.
struct Caller {
  std::string_view comment;
  bool apply_time_limit;
  std::uint64_t time_limit_ms;
};
inline constexpr Caller kEditor{"zorvantis-tag", true, 30000};
inline constexpr Caller kWholeResult{"zorvantis-read", false, 0};
inline constexpr Caller kExplain{"zorvantis-explain", false, 0};
inline constexpr Caller kBatch{"zorvantis-tx", false, 0};
inline constexpr Caller kNoTimeLimit{"zorvantis-tag", true, 0};
inline constexpr Caller kHugeTimeLimit{"zorvantis-tag", true, UINT64_MAX};

inline std::string shape_text(const ResultShape& s) {
  constexpr std::string_view kNames[] = {
      "Cursor",       "Reply",      "ReplyField", "FirstBatch", "FirstBatchCount", "DistinctValues",
      "DatabaseList", "ReplyValue", "Inserted",   "Updated",    "Written",         "Acknowledged"};
  std::string out(kNames[static_cast<std::size_t>(s.kind)]);
  if (s.kind == ShapeKind::ReplyField) out += " " + s.field + "->" + s.label;
  if (s.kind == ShapeKind::Inserted) {
    out += " [";
    for (std::size_t i = 0; i < s.ids.size(); ++i) {
      if (i) out += ", ";
      write_shell_value(out, s.ids[i].get(), false, 0);
    }
    out += "]";
  }
  return out;
}

/// "on <database>: <canonical Extended JSON> -> <shape>", with each ObjectId
/// that the translation generated (an inserted id not written in `text`)
/// shown as NEW; "use x" / "begin" ... for statements without a command; or
/// "error: <message> @<position|none>".
inline std::string translated(std::string_view text, const Caller& caller = kEditor,
                              std::string_view current_database = "shop") {
  auto st = parse_shell_statement(text);
  if (!st) return error_text(st.error());
  ShellCommand cmd;
  if (const auto* show = std::get_if<ShowStatement>(&*st)) {
    cmd = build_show_command(show->target, current_database);
  } else if (const auto* call = std::get_if<DbCall>(&*st)) {
    auto r = translate_shell_statement(*call, current_database, caller.comment,
                                       caller.apply_time_limit, caller.time_limit_ms);
    if (!r) return error_text(r.error());
    cmd = std::move(*r);
  } else {
    return statement_text(*st);
  }
  std::string out =
      "on " + cmd.database + ": " + canonical_json(*cmd.command) + " -> " + shape_text(cmd.shape);
  for (const auto& id : cmd.shape.ids) {
    if (id.type() != BSON_TYPE_OID) continue;
    char hex[25];
    bson_oid_to_string(&id.get().value.v_oid, hex);
    if (text.find(hex) != std::string_view::npos) continue;
    for (std::size_t at; (at = out.find(hex)) != std::string::npos;) out.replace(at, 24, "NEW");
  }
  return out;
}

}  // namespace zv::engines::mongodb::testing
