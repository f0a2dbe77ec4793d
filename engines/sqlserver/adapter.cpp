/*
 * Offers SQL Server through the common adapter interface. Testing and connecting both go through
 * `SqlServerSession::open`, so a successful test has taken the same opening path as a real
 * connection. The test then closes its session and returns only the server info, while `connect`
 * hands the open session to the caller.
 */
#include "engines/sqlserver/adapter.h"

#include "engines/sqlserver/session.h"

namespace zv::engines::sqlserver {
namespace {

class SqlServerAdapter final : public core::Adapter {
 public:
  core::EngineKind kind() const override { return core::EngineKind::sqlserver; }
  core::EngineFeatures features() const override { return sqlserver_features(); }

  core::Result<core::ServerInfo> test(const core::ConnectionRequest& request) override {
    ZV_ASSIGN_OR_RETURN(std::shared_ptr<SqlServerSession> session, SqlServerSession::open(request));
    // Copied before the session is closed, so the returned info does not depend on the session's
    // lifetime.
    core::ServerInfo info = session->info();
    (void)session->close();
    return info;
  }

  core::Result<std::shared_ptr<core::Session>> connect(
      const core::ConnectionRequest& request) override {
    ZV_ASSIGN_OR_RETURN(std::shared_ptr<SqlServerSession> session, SqlServerSession::open(request));
    return std::shared_ptr<core::Session>(std::move(session));
  }
};

}  // namespace

core::EngineFeatures sqlserver_features() {
  core::EngineFeatures f;
  f.explorer = f.query_editor = f.grid_edit = f.import_export = f.cancel = f.ddl = f.schemas =
      f.explain = f.monitoring = f.transactions = f.schema_diff = true;
  f.materialized_views = f.backup = false;
  return f;
}

std::shared_ptr<core::Adapter> make_adapter() { return std::make_shared<SqlServerAdapter>(); }

}  // namespace zv::engines::sqlserver
