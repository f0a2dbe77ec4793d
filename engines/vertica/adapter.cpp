/*
 * Plugs Vertica into the engine-neutral adapter interface. Testing and connecting both go through
 * VerticaSession::open, so a request that passes the test has taken the same opening path as a
 * real connection.
 */
#include "engines/vertica/adapter.h"

#include "core/profile/validate.h"
#include "engines/vertica/session.h"

namespace zv::engines::vertica {
namespace {

class VerticaAdapter final : public core::Adapter {
 public:
  core::EngineKind kind() const override { return core::EngineKind::vertica; }
  core::EngineFeatures features() const override { return vertica_features(); }

  core::Result<core::ServerInfo> test(const core::ConnectionRequest& request) override {
    ZV_ASSIGN_OR_RETURN(std::shared_ptr<VerticaSession> session, VerticaSession::open(request));
    // Copied out before the close, so the result does not depend on a session that is already shut
    // down. A failed close is ignored, because the test is about opening.
    core::ServerInfo info = session->info();
    (void)session->close();
    return info;
  }

  core::Result<std::shared_ptr<core::Session>> connect(
      const core::ConnectionRequest& request) override {
    ZV_ASSIGN_OR_RETURN(std::shared_ptr<VerticaSession> session, VerticaSession::open(request));
    return std::shared_ptr<core::Session>(std::move(session));
  }
};

}  // namespace

core::EngineFeatures vertica_features() {
  core::EngineFeatures f;
  f.query_editor = f.cancel = f.transactions = f.import_export = f.explain = f.explorer =
      f.schemas = f.monitoring = f.grid_edit = f.ddl = true;
  f.schema_diff = true;
  f.materialized_views = f.backup = false;
  return f;
}

std::shared_ptr<core::Adapter> make_adapter() { return std::make_shared<VerticaAdapter>(); }

}  // namespace zv::engines::vertica
