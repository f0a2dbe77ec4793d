#include "engines/mongodb/session.h"

#include <fmt/format.h>

#include "core/dialect/dialect.h"
#include "engines/mongodb/client_internal.h"
#include "engines/mongodb/errors.h"

namespace zv::engines::mongodb {
namespace {

core::Error not_built(std::string_view what) {
  return core::Error::unsupported(fmt::format("{} is not available for MongoDB yet.", what));
}

}  // namespace

MongoSession::MongoSession(core::ServerInfo info, std::shared_ptr<ClientPool> pool)
    : info_(std::move(info)), pool_(std::move(pool)), current_database_(info_.database) {}

MongoSession::~MongoSession() { (void)close(); }

std::string MongoSession::current_database() const {
  std::lock_guard lock(session_mu_);
  return current_database_;
}

const core::SqlDialect& MongoSession::dialect() const { return core::dialect_for_engine(core::EngineKind::mongodb); }

core::Result<std::vector<core::TreeNode>> MongoSession::list_children(const std::optional<core::ObjectRef>&) {
  return not_built("The collection tree");
}

core::Result<std::vector<core::TreeNode>> MongoSession::search_objects(std::string_view, std::uint32_t) {
  return not_built("Search");
}

core::Status MongoSession::cancel() { return {}; }

core::Result<core::TableStructure> MongoSession::table_structure(const core::ObjectRef&) {
  return not_built("The collection structure");
}

core::Result<std::string> MongoSession::table_ddl(const core::ObjectRef&) { return not_built("The definition"); }

core::Result<core::ObjectDependencies> MongoSession::object_dependencies(const core::ObjectRef&) {
  return not_built("Dependencies");
}

core::Result<core::SchemaModel> MongoSession::schema_model(std::string_view, const std::optional<std::string>&) {
  return not_built("The schema model");
}

core::Result<core::QueryResult> MongoSession::query(std::string_view, std::string_view, const core::Params&,
                                                     const core::CellLimits&) {
  return not_built("Reading whole results");
}

core::Status MongoSession::stream(std::string_view, std::string_view, const core::Params&, core::RowSink&) {
  return not_built("Streaming results");
}

core::Result<core::RowCount> MongoSession::row_count(const core::ObjectRef&) { return not_built("Row counts"); }

core::Status MongoSession::close() {
  std::lock_guard lock(session_mu_);
  closed_ = true;
  return {};
}

core::Result<core::QueryResult> MongoSession::execute_statement(std::string_view, const core::Params&,
                                                                 std::uint32_t, std::uint32_t) {
  return not_built("Running statements");
}

core::Result<core::RowPage> MongoSession::fetch_page(std::uint32_t) { return core::no_more_rows(); }

core::Result<std::vector<std::uint64_t>> MongoSession::run_batch(std::string_view,
                                                                 std::vector<core::BatchStatement>) {
  return not_built("Saving grid edits");
}

}  // namespace zv::engines::mongodb
