// The command table: every command name with the keys its wrapper reads, in
// order, and the reader that checks each. Bodies are filled in as their
// subsystems land; until then commands_not_built lists a command.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/ai_client.h"
#include "app/records/ai.h"
#include "app/records/compare.h"
#include "app/records/confirmation.h"
#include "app/records/connection.h"
#include "app/records/settings.h"
#include "app/records/transfer.h"
#include "app/records/workspace.h"
#include "app/commands/client_import.h"
#include "app/commands/ai.h"
#include "app/commands/backup.h"
#include "app/commands/connections.h"
#include "app/commands/data_compare.h"
#include "app/commands/documents.h"
#include "app/commands/explorer.h"
#include "app/commands/history.h"
#include "app/commands/keys.h"
#include "app/commands/monitor.h"
#include "app/commands/query.h"
#include "app/commands/schema_changes.h"
#include "app/commands/schema_diff.h"
#include "app/commands/scripts.h"
#include "app/commands/session.h"
#include "app/commands/settings.h"
#include "app/commands/sync.h"
#include "app/commands/system.h"
#include "app/commands/table.h"
#include "app/commands/users.h"
#include "app/commands/transfer.h"
#include "app/folder_sync.h"
#include "app/router.h"
#include "core/adapter.h"
#include "core/requests.h"

namespace zv::app {
namespace json = core::json;

namespace {

// A change to the saved connections starts a sync run soon after, so that the
// other instances on the sync folder see it without "Sync now".
template <Body body>
Reply then_sync(CommandContext& ctx) {
  Reply reply = body(ctx);
  if (reply.ok && ctx.app.sync) ctx.app.sync->schedule_sync(ctx.app);
  return reply;
}

Reply ai_providers(CommandContext&) {
  std::string out;
  json::Writer w(out);
  write_ai_providers(w);
  return Reply::answer(std::move(out));
}

template <class T>
json::Read<void> check(const json::Value& v) {
  T out{};
  return json::read_into(v, out);
}

json::Read<void> check_params(const json::Value& v) {
  std::vector<std::optional<std::string>> out;
  return read_params(v, out);
}

constexpr ArgCheck kText = &check<std::string>;
constexpr ArgCheck kFlag = &check<bool>;
constexpr ArgCheck kU32 = &check<std::uint32_t>;
constexpr ArgCheck kU16 = &check<std::uint16_t>;
constexpr ArgCheck kI64 = &check<std::int64_t>;
constexpr ArgCheck kParams = &check_params;
constexpr ArgCheck kConfirmation = &check<Confirmation>;
constexpr ArgCheck kObject = &check<core::ObjectRef>;
constexpr ArgCheck kColumnValues = &check<std::vector<core::ColumnValue>>;
constexpr ArgCheck kRowChanges = &check<std::vector<core::RowChange>>;
constexpr ArgCheck kSchemaChanges = &check<std::vector<core::SchemaChange>>;
constexpr ArgCheck kUserChange = &check<core::UserChange>;
constexpr ArgCheck kPageRequest = &check<core::TablePageRequest>;
constexpr ArgCheck kRowFilter = &check<core::RowFilter>;
constexpr ArgCheck kAccount = &check<core::AccountRef>;
constexpr ArgCheck kDraft = &check<ConnectionDraft>;
constexpr ArgCheck kImports = &check<std::vector<ConnectionImport>>;
constexpr ArgCheck kSourceApp = &check<SourceApp>;
constexpr ArgCheck kFlavor = &check<FlavorArg>;
constexpr ArgCheck kProvider = &check<AiProvider>;
constexpr ArgCheck kAiRequest = &check<AiRequest>;
constexpr ArgCheck kTxAction = &check<TransactionAction>;
constexpr ArgCheck kGenerate = &check<GenerateKind>;
constexpr ArgCheck kSettings = &check<Settings>;
constexpr ArgCheck kTexts = &check<std::vector<std::string>>;
constexpr ArgCheck kHistoryQuery = &check<store::HistoryQuery>;
constexpr ArgCheck kScriptDraft = &check<store::ScriptDraft>;
constexpr ArgCheck kSnippetDraft = &check<store::SnippetDraft>;
constexpr ArgCheck kScanRequest = &check<core::ScanRequest>;
constexpr ArgCheck kValueRequest = &check<core::ValueRequest>;
constexpr ArgCheck kKeyWrite = &check<core::KeyWrite>;
constexpr ArgCheck kFindRequest = &check<core::FindRequest>;
constexpr ArgCheck kDocumentChange = &check<core::DocumentChange>;
constexpr ArgCheck kExportSource = &check<ExportSource>;
constexpr ArgCheck kExportFormat = &check<ExportFormat>;
constexpr ArgCheck kExportOptions = &check<ExportOptions>;
constexpr ArgCheck kImportSource = &check<ImportSource>;
constexpr ArgCheck kMapping = &check<std::vector<ColumnMapping>>;
constexpr ArgCheck kImportOptions = &check<ImportOptions>;
constexpr ArgCheck kBackupOptions = &check<BackupOptions>;
constexpr ArgCheck kRestoreOptions = &check<RestoreOptions>;
constexpr ArgCheck kCompareTable = &check<CompareTable>;
constexpr ArgCheck kDiffSide = &check<DiffSide>;
constexpr ArgCheck kCompareOptions = &check<DataCompareOptions>;
constexpr ArgCheck kSyncKinds = &check<SyncKinds>;
// Any JSON value is taken (set_ui_state `value`): presence is checked.
constexpr ArgCheck kLater = nullptr;

ArgSpec req(std::string_view key, ArgCheck c) { return ArgSpec{key, true, c}; }
ArgSpec opt(std::string_view key, ArgCheck c) { return ArgSpec{key, false, c}; }

const ArgSpec kSession = {"sessionId", true, kText};

std::vector<Command> build_table() {
  return {
      // Connection lifecycle.
      {"connect", {req("connectionId", kText)}, &commands::connect},
      {"reconnect", {kSession, req("connectionId", kText)}, &commands::reconnect},
      {"disconnect", {kSession}, &commands::disconnect},
      {"test_connection", {req("draft", kDraft)}, &commands::test_connection},
      {"draft_databases", {req("draft", kDraft)}, &commands::draft_databases},
      {"trust_host_key", {req("host", kText), req("port", kU16), req("fingerprint", kText)},
       &commands::trust_host_key},
      // Query and session commands.
      {"run_sql", {kSession, req("sql", kText), opt("params", kParams), opt("confirmation", kConfirmation)}, &run_sql},
      {"fetch_more", {kSession, req("limit", kU32)}, &fetch_more},
      {"cancel_query", {kSession}, &cancel_query},
      {"explain", {kSession, req("sql", kText), opt("params", kParams), req("analyze", kFlag)}, &explain},
      {"transaction", {kSession, req("action", kTxAction)}, &transaction},
      {"query_analysis", {kSession, req("sql", kText)}, &query_analysis},
      {"session_options", {kSession}, &session_options},
      {"set_session_option", {kSession, req("name", kText), req("value", kText)}, &set_session_option},
      {"list_children", {kSession, opt("parent", kObject)}, &list_children},
      {"search_objects", {kSession, req("query", kText)}, &search_objects},
      {"schema_model", {kSession, req("database", kText), opt("schema", kText)}, &schema_model},
      {"object_dependencies", {kSession, req("object", kObject)}, &object_dependencies},
      {"generate_sql", {kSession, req("object", kObject), req("kind", kGenerate)}, &generate_sql},
      {"qualified_name", {kSession, req("object", kObject)}, &qualified_name},
      {"monitor_snapshot", {kSession, req("longRunningSecs", kU32)}, &monitor_snapshot},
      {"server_settings", {kSession, opt("search", kText)}, &server_settings},
      {"largest_tables", {kSession, req("database", kText), req("limit", kU32)}, &largest_tables},
      {"kill_process", {kSession, req("pid", kI64), opt("user", kText), req("terminate", kFlag),
                        opt("confirmation", kConfirmation)}, &kill_process},
      // Workspace commands.
      {"list_connections", {}, &commands::list_connections},
      {"save_connection", {req("draft", kDraft)}, &then_sync<&commands::save_connection>},
      {"duplicate_connection", {req("id", kText)}, &then_sync<&commands::duplicate_connection>},
      {"delete_connection", {req("id", kText)}, &then_sync<&commands::delete_connection>},
      {"set_favorite", {req("id", kText), req("favorite", kFlag)},
       &then_sync<&commands::set_favorite>},
      {"create_folder", {req("name", kText)}, &then_sync<&commands::create_folder>},
      {"rename_folder", {req("id", kText), req("name", kText)},
       &then_sync<&commands::rename_folder>},
      {"delete_folder", {req("id", kText)}, &then_sync<&commands::delete_folder>},
      {"export_connections", {req("path", kText), opt("ids", kTexts)}, &commands::export_connections},
      {"import_connections", {req("path", kText)}, &then_sync<&commands::import_connections>},
      {"detect_connection_sources", {}, &commands::detect_connection_sources},
      {"read_connection_source", {req("app", kSourceApp), req("path", kText), opt("password", kText)},
       &commands::read_connection_source},
      {"import_connection_list", {req("connections", kImports)},
       &then_sync<&commands::import_connection_list>},
      {"get_settings", {}, &commands::get_settings},
      {"save_settings", {req("settings", kSettings)}, &commands::save_settings},
      {"get_ui_state", {req("key", kText)}, &commands::get_ui_state},
      {"set_ui_state", {req("key", kText), req("value", kLater)}, &commands::set_ui_state},
      {"read_sql_file", {req("path", kText)}, &commands::read_sql_file},
      {"write_sql_file", {req("path", kText), req("contents", kText)}, &commands::write_sql_file},
      {"parse_url", {req("url", kText)}, &commands::parse_url},
      {"format_sql", {req("sql", kText), req("flavor", kFlavor)}, &commands::format_sql},
      {"analyze_sql", {req("sql", kText), req("flavor", kFlavor)}, &commands::analyze_sql},
      {"list_engines", {}, &commands::list_engines},
      {"keychain_status", {}, &commands::keychain_status},
      {"app_info", {}, &commands::app_info},
      {"list_history", {req("query", kHistoryQuery)}, &commands::list_history},
      {"clear_history", {opt("connectionId", kText)}, &commands::clear_history},
      {"apply_history_retention", {}, &commands::apply_history_retention},
      {"list_scripts", {}, &commands::list_scripts},
      {"save_script", {req("draft", kScriptDraft)}, &commands::save_script},
      {"update_script_sql", {req("id", kText), req("sql", kText), opt("base", kText)},
       &commands::update_script_sql},
      {"delete_script", {req("id", kText)}, &commands::delete_script},
      {"list_snippets", {}, &commands::list_snippets},
      {"save_snippet", {req("draft", kSnippetDraft)}, &commands::save_snippet},
      {"delete_snippet", {req("id", kText)}, &commands::delete_snippet},
      // Data editing and administration.
      {"table_structure", {kSession, req("object", kObject)}, &table_structure},
      {"table_ddl", {kSession, req("object", kObject)}, &table_ddl},
      {"table_page", {kSession, req("request", kPageRequest)}, &table_page},
      {"row_count", {kSession, req("object", kObject), req("rows", kRowFilter)}, &row_count},
      {"key_roles", {kSession, req("object", kObject)}, &key_roles},
      {"cell_value", {kSession, req("object", kObject), req("key", kColumnValues), req("column", kText)}, &cell_value},
      {"save_cell", {kSession, req("object", kObject), req("key", kColumnValues), req("column", kText),
                     req("path", kText)}, &save_cell},
      {"preview_changes", {kSession, req("object", kObject), req("changes", kRowChanges),
                           opt("fullRow", kFlag)}, &preview_changes},
      {"apply_changes", {kSession, req("object", kObject), req("changes", kRowChanges),
                         opt("fullRow", kFlag), opt("confirmation", kConfirmation)}, &apply_changes},
      {"schema_change_preview", {kSession, req("changes", kSchemaChanges)}, &schema_change_preview},
      {"apply_schema_changes", {kSession, req("changes", kSchemaChanges), opt("confirmation", kConfirmation)},
       &apply_schema_changes},
      {"framework_migrations", {kSession, req("database", kText), opt("schema", kText)}, &framework_migrations},
      {"user_accounts", {kSession}, &user_accounts},
      {"user_privileges", {kSession, req("account", kAccount), req("database", kText)}, &user_privileges},
      {"user_change_preview", {kSession, req("change", kUserChange)}, &user_change_preview},
      {"apply_user_change", {kSession, req("change", kUserChange), opt("confirmation", kConfirmation)},
       &apply_user_change},
      {"keys_scan", {kSession, req("request", kScanRequest)}, &keys_scan},
      {"keys_count", {kSession, req("database", kU32)}, &keys_count},
      {"keys_value", {kSession, req("request", kValueRequest)}, &keys_value},
      {"keys_write", {kSession, req("write", kKeyWrite), opt("confirmation", kConfirmation)}, &keys_write},
      {"keys_console", {kSession, req("line", kText), opt("confirmation", kConfirmation)}, &keys_console},
      {"documents_find", {kSession, req("request", kFindRequest)}, &documents_find},
      {"documents_count", {kSession, req("object", kObject), req("filter", kText)}, &documents_count},
      {"documents_aggregate", {kSession, req("object", kObject), req("pipeline", kText), req("limit", kU32)},
       &documents_aggregate},
      {"documents_indexes", {kSession, req("object", kObject)}, &documents_indexes},
      {"documents_validation", {kSession, req("object", kObject)}, &documents_validation},
      {"documents_statement", {kSession, req("request", kFindRequest)}, &documents_statement},
      {"documents_write", {kSession, req("object", kObject), req("change", kDocumentChange),
                           opt("confirmation", kConfirmation)}, &documents_write},
      // Data compare and schema diff.
      {"data_compare_plan", {req("source", kCompareTable), req("target", kCompareTable), opt("options", kCompareOptions)},
       &data_compare_plan},
      {"data_compare", {req("source", kCompareTable), req("target", kCompareTable), req("options", kCompareOptions),
                        req("jobId", kText)}, &data_compare},
      {"data_compare_sql", {req("compareId", kText), req("kinds", kSyncKinds)}, &data_compare_sql},
      {"data_compare_save", {req("compareId", kText), req("kinds", kSyncKinds), req("path", kText)}, &data_compare_save},
      {"data_compare_apply", {req("compareId", kText), req("kinds", kSyncKinds), req("jobId", kText),
                              opt("confirmation", kConfirmation)}, &data_compare_apply},
      {"data_compare_discard", {req("compareId", kText)}, &data_compare_discard},
      {"schema_diff", {req("source", kDiffSide), req("target", kDiffSide)}, &schema_diff},
      // Backup, restore and transfer jobs.
      {"backup_tools", {}, &backup_tools},
      {"backup_plan", {kSession}, &backup_plan},
      {"backup_database", {kSession, req("options", kBackupOptions), req("path", kText), req("jobId", kText)},
       &backup_database},
      {"restore_database", {kSession, req("options", kRestoreOptions), req("path", kText), req("jobId", kText),
                            opt("confirmation", kConfirmation)}, &restore_database},
      {"export_data", {kSession, req("source", kExportSource), req("format", kExportFormat), opt("options", kExportOptions),
                       req("path", kText), req("jobId", kText)}, &export_data},
      {"import_preview", {req("source", kImportSource)}, &import_preview},
      {"import_data", {kSession, req("object", kObject), req("source", kImportSource), req("mapping", kMapping),
                       opt("options", kImportOptions), req("jobId", kText), opt("confirmation", kConfirmation)},
       &import_data},
      {"cancel_transfer", {req("jobId", kText)}, &cancel_transfer},
      // Sync file and scripts folder.
      {"sync_status", {}, &commands::sync_status},
      {"sync_configure", {req("folder", kText), opt("passphrase", kText)}, &commands::sync_configure},
      {"sync_disable", {}, &commands::sync_disable},
      {"sync_now", {}, &commands::sync_now},
      {"scripts_folder_status", {}, &commands::scripts_folder_status},
      {"set_scripts_folder", {opt("folder", kText)}, &commands::set_scripts_folder},
      {"scripts_folder_sync", {}, &commands::scripts_folder_sync},
      // AI assistant.
      {"ai_providers", {}, &ai_providers},
      {"ai_set_key", {req("provider", kProvider), opt("key", kText)}, &commands::ai_set_key},
      {"ai_key_status", {req("provider", kProvider)}, &commands::ai_key_status},
      {"ai_models", {}, &commands::ai_models},
      {"ai_ask", {kSession, req("request", kAiRequest)}, &commands::ai_ask},
      {"ai_disclosure", {kSession, req("request", kAiRequest)}, &commands::ai_disclosure},
  };
}

}  // namespace

std::span<const Command> command_table() {
  static const std::vector<Command> table = build_table();
  return table;
}

// Every command has its body in this build.
std::span<const std::string_view> commands_not_built() { return {}; }

}  // namespace zv::app
