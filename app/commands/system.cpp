#include "app/commands/system.h"

#include <string>

#include "app/commands/connections.h"
#include "app/records/ai.h"
#include "app/records/connection.h"
#include "core/file_io.h"
#include "core/json/json.h"
#include "core/profile/connection_url.h"
#include "core/sql/analyze.h"
#include "core/sql/format.h"

namespace zv::app {
namespace {

std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  core::json::Writer w(out);
  w.string(text);
  return out;
}

}  // namespace

namespace commands {

Reply read_sql_file(CommandContext& ctx) {
  auto path = ctx.args.required<std::string>("path");
  if (!path) return Reply::text(path.error());
  if (auto s = core::check_dialog_path(*path); !s) return Reply::error(s.error());
  auto text = blocking<std::string>(ctx.app, [p = *path]() -> core::Result<std::string> {
    // What is opened into the editor is run on a server next.
    ZV_ASSIGN_OR_RETURN(core::UserFile file, core::open_source_file(p, core::kOpenCopyAdvice));
    ZV_ASSIGN_OR_RETURN(std::string bytes,
                        core::read_user_file(file, p, kMaxSqlFileBytes, kSqlFileTooLarge));
    if (!core::is_valid_utf8(bytes)) return core::Error::invalid_input(kNotUtf8);
    return bytes;
  });
  if (!text) return Reply::error(text.error());
  return Reply::answer(json_string(*text));
}

Reply write_sql_file(CommandContext& ctx) {
  auto path = ctx.args.required<std::string>("path");
  if (!path) return Reply::text(path.error());
  auto contents = ctx.args.required<std::string>("contents");
  if (!contents) return Reply::text(contents.error());
  if (auto s = core::check_dialog_path(*path); !s) return Reply::error(s.error());
  auto written = blocking<std::optional<std::string>>(
      ctx.app, [p = *path, c = std::move(*contents)]() -> core::Result<std::optional<std::string>> {
        ZV_ASSIGN_OR_RETURN(core::AtomicFileWriter w, core::AtomicFileWriter::create(p));
        ZV_TRY(w.write(c));
        ZV_TRY(w.commit());
        return w.notice();
      });
  if (!written) return Reply::error(written.error());
  // Null as ever; an object with the notice when another user's file at the
  // name was replaced by one of the user's.
  if (!*written) return Reply::answer("null");
  std::string out;
  core::json::Writer w(out);
  w.begin_object().member("notice", **written).end_object();
  return Reply::answer(std::move(out));
}

Reply parse_url(CommandContext& ctx) {
  auto url = ctx.args.required<std::string>("url");
  if (!url) return Reply::text(url.error());
  auto parsed = core::parse_connection_url(*url);
  if (!parsed) return Reply::error(parsed.error());
  ParsedConnectionUrl out{std::move(parsed->config), std::move(parsed->password),
                          std::move(parsed->name_suggestion)};
  return Reply::answer(out.to_json());
}

Reply format_sql(CommandContext& ctx) {
  auto sql = ctx.args.required<std::string>("sql");
  if (!sql) return Reply::text(sql.error());
  auto flavor = ctx.args.required<FlavorArg>("flavor");
  if (!flavor) return Reply::text(flavor.error());
  return Reply::answer(json_string(core::format_sql_text(*sql, flavor->flavor)));
}

Reply analyze_sql(CommandContext& ctx) {
  auto sql = ctx.args.required<std::string>("sql");
  if (!sql) return Reply::text(sql.error());
  auto flavor = ctx.args.required<FlavorArg>("flavor");
  if (!flavor) return Reply::text(flavor.error());
  std::string out;
  core::json::Writer w(out);
  w.begin_array();
  for (const core::Statement& s : core::split_statements(*sql, flavor->flavor)) {
    w.begin_object()
        .member_u64("from", s.from)
        .member_u64("to", s.to)
        .member("kind", core::statement_kind_name(s.kind))
        .member("writes", s.writes);
    w.key("destructive");
    if (s.destructive) {
      w.string(core::statement_risk_name(*s.destructive));
    } else {
      w.null();
    }
    w.member("has_params", s.has_params).member_u64("param_count", s.param_count).end_object();
  }
  w.end_array();
  return Reply::answer(out);
}

}  // namespace commands
}  // namespace zv::app
