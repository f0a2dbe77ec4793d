/*
 * Connects the generic adapter interface to MongoDB sessions. Testing and connecting both start
 * with MongoSession::open, so a connection test goes through the same steps as a real connect;
 * they differ in whether the session is closed or handed to the caller.
 */
#include "engines/mongodb/adapter.h"

#include "engines/mongodb/session.h"

namespace zv::engines::mongodb {
namespace {

class MongoAdapter final : public core::Adapter {
 public:
  core::EngineKind kind() const override { return core::EngineKind::mongodb; }
  core::EngineFeatures features() const override { return mongodb_features(); }

  core::Result<core::ServerInfo> test(const core::ConnectionRequest& request) override {
    ZV_ASSIGN_OR_RETURN(std::shared_ptr<MongoSession> session, MongoSession::open(request));
    // Copied out first, because the session is closed before the information is returned. The
    // result of the close is ignored: the test has already succeeded.
    core::ServerInfo info = session->info();
    (void)session->close();
    return info;
  }

  core::Result<std::shared_ptr<core::Session>> connect(
      const core::ConnectionRequest& request) override {
    ZV_ASSIGN_OR_RETURN(std::shared_ptr<MongoSession> session, MongoSession::open(request));
    return std::shared_ptr<core::Session>(std::move(session));
  }
};

}  // namespace

core::EngineFeatures mongodb_features() {
  core::EngineFeatures f;
  f.explorer = f.query_editor = f.grid_edit = f.import_export = f.cancel = f.explain =
      f.monitoring = f.transactions = f.backup = true;
  f.ddl = f.schemas = f.materialized_views = f.schema_diff = false;
  return f;
}

std::shared_ptr<core::Adapter> make_adapter() { return std::make_shared<MongoAdapter>(); }

}  // namespace zv::engines::mongodb
