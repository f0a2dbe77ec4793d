#include "app/commands/client_import.h"

#include <fmt/format.h>

#include "app/commands/connections.h"
#include "app/records/connection.h"
#include "app/state.h"
#include "core/file_io.h"
#include "store/import/source.h"
#include "store/store.h"

namespace zv::app::commands {
namespace {

namespace import = store::import;

// The two enumerations name the same tools in the same order.
static_assert(static_cast<int>(SourceApp::beekeeper) == static_cast<int>(import::SourceTool::beekeeper));
static_assert(static_cast<int>(SourceApp::navicat) == static_cast<int>(import::SourceTool::navicat));

SourceApp app_of(import::SourceTool tool) { return static_cast<SourceApp>(tool); }
import::SourceTool tool_of(SourceApp app) { return static_cast<import::SourceTool>(app); }

}  // namespace

Reply detect_connection_sources(CommandContext& ctx) {
  auto found = blocking<std::vector<import::DetectedSource>>(
      ctx.app, []() -> core::Result<std::vector<import::DetectedSource>> {
        ZV_ASSIGN_OR_RETURN(import::ImportBaseDirs base, import::import_base_dirs());
        return import::find_connection_sources(base);
      });
  if (!found) return Reply::error(found.error());
  std::string out;
  core::json::Writer w(out);
  w.begin_array();
  for (const import::DetectedSource& s : *found) ConnectionSource{app_of(s.app), s.path, s.label}.serialize(w);
  w.end_array();
  return Reply::answer(std::move(out));
}

Reply read_connection_source(CommandContext& ctx) {
  auto app = ctx.args.required<SourceApp>("app");
  if (!app) return Reply::text(app.error());
  auto path = ctx.args.required<std::string>("path");
  if (!path) return Reply::text(path.error());
  auto password = ctx.args.optional<std::string>("password");
  if (!password) return Reply::text(password.error());
  // Before any file is touched.
  if (auto s = core::check_dialog_path(*path); !s) return Reply::error(s.error());
  auto st = require_store(ctx.app);
  if (!st) return Reply::error(st.error());
  // The other tool's passwords travel to the front end and back: that is the
  // import. Neither this body nor its answer is logged.
  auto readout = blocking<SourceReadout>(
      ctx.app, [store = *st, a = *app, p = *path, pw = std::move(*password)]() mutable -> core::Result<SourceReadout> {
        ZV_ASSIGN_OR_RETURN(import::ImportBaseDirs base, import::import_base_dirs());
        auto read = import::read_connection_file(tool_of(a), p, pw, base);
        if (pw) std::fill(pw->begin(), pw->end(), '\0');
        if (!read) return read.error();
        ZV_ASSIGN_OR_RETURN(std::vector<store::ConnectionSummary> saved, store->list_connections());
        std::vector<std::pair<std::string, core::ConnConfig>> keys;
        keys.reserve(saved.size());
        for (auto& s : saved) keys.emplace_back(std::move(s.id), std::move(s.config));
        import::mark_existing_connections(read->connections, keys);
        SourceReadout out;
        out.app = a;
        out.skipped = std::move(read->skipped);
        out.connections.reserve(read->connections.size());
        for (auto& c : read->connections) {
          out.connections.push_back({std::move(c.connection), std::move(c.problem), std::move(c.duplicate_of)});
        }
        return out;
      });
  if (!readout) return Reply::error(readout.error());
  return Reply::answer(readout->to_json());
}

Reply import_connection_list(CommandContext& ctx) {
  auto list = ctx.args.required<std::vector<ConnectionImport>>("connections");
  if (!list) return Reply::text(list.error());
  if (list->size() > kMaxImportList) {
    return Reply::error(
        core::Error::invalid_input(fmt::format("At most {} connections can be imported at once.", kMaxImportList)));
  }
  auto st = require_store(ctx.app);
  if (!st) return Reply::error(st.error());
  auto secrets = require_secrets(ctx.app);
  if (!secrets) return Reply::error(secrets.error());
  auto report = blocking<store::ConnectionImportReport>(
      ctx.app, [store = *st, keyring = *secrets, records = std::move(*list)] {
        return store->import_connections(records, keyring.get());
      });
  if (!report) return Reply::error(report.error());
  return Reply::answer(to_json(*report));
}

}  // namespace zv::app::commands
