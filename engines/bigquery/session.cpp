#include "engines/bigquery/session.h"

#include "core/dialect/dialect.h"

namespace zv::engines::bigquery {
namespace {

core::Error not_yet() {
  return core::Error::unsupported(
      "BigQuery statements and browsing are not available in this build yet.");
}

}  // namespace

BigQuerySession::BigQuerySession(std::unique_ptr<RestClient> client, core::ServerInfo info)
    : client_(std::move(client)), info_(std::move(info)) {}

BigQuerySession::~BigQuerySession() = default;

const core::SqlDialect& BigQuerySession::dialect() const { return core::bigquery_dialect(); }

core::Result<std::vector<core::TreeNode>> BigQuerySession::list_children(
    const std::optional<core::ObjectRef>&) {
  return not_yet();
}
core::Result<std::vector<core::TreeNode>> BigQuerySession::search_objects(std::string_view,
                                                                          std::uint32_t) {
  return not_yet();
}
// Nothing runs on the server yet, so there is nothing to stop.
core::Status BigQuerySession::cancel() { return {}; }
core::Result<core::TableStructure> BigQuerySession::table_structure(const core::ObjectRef&) {
  return not_yet();
}
core::Result<std::string> BigQuerySession::table_ddl(const core::ObjectRef&) { return not_yet(); }
core::Result<core::ObjectDependencies> BigQuerySession::object_dependencies(
    const core::ObjectRef&) {
  return not_yet();
}
core::Result<core::SchemaModel> BigQuerySession::schema_model(std::string_view,
                                                              const std::optional<std::string>&) {
  return not_yet();
}
core::Result<core::RowCount> BigQuerySession::row_count(const core::ObjectRef&) {
  return core::RowCount::none();
}
// A REST session holds nothing on the server; its connections go with the client.
core::Status BigQuerySession::close() {
  client_->http->close();
  client_->token_http->close();
  return {};
}

core::Result<core::QueryResult> BigQuerySession::run_query(std::string_view, std::string_view,
                                                           const core::Params&,
                                                           const core::CellLimits&) {
  return not_yet();
}
core::Status BigQuerySession::run_stream(std::string_view, std::string_view, const core::Params&,
                                         core::RowSink&) {
  return not_yet();
}
core::Result<core::QueryResult> BigQuerySession::execute_statement(std::string_view,
                                                                   const core::Params&,
                                                                   std::uint32_t, std::uint32_t) {
  return not_yet();
}
core::Result<core::RowPage> BigQuerySession::fetch_page(std::uint32_t) { return not_yet(); }
core::Result<std::vector<std::uint64_t>> BigQuerySession::run_batch(
    std::string_view, std::vector<core::BatchStatement>) {
  return not_yet();
}

}  // namespace zv::engines::bigquery
