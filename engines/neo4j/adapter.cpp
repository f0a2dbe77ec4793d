/*
 * Plugs Neo4j into the generic adapter interface: test opens a session, copies its server info and
 * closes it again, while connect opens one and hands it to the caller. Both validate the profile
 * before anything is opened.
 */
#include "engines/neo4j/adapter.h"

#include "core/profile/validate.h"
#include "engines/neo4j/session.h"

namespace zv::engines::neo4j {
namespace {

class Neo4jAdapter final : public core::Adapter {
 public:
  core::EngineKind kind() const override { return core::EngineKind::neo4j; }
  core::EngineFeatures features() const override { return neo4j_features(); }

  core::Result<core::ServerInfo> test(const core::ConnectionRequest& request) override {
    ZV_TRY(core::validate_conn_config(*request.profile));
    ZV_ASSIGN_OR_RETURN(std::shared_ptr<Neo4jSession> session, Neo4jSession::open(request));
    // The info is copied out before the session is closed, and the result of close is dropped, so
    // a failing close does not turn a successful test into an error.
    core::ServerInfo info = session->info();
    (void)session->close();
    return info;
  }

  core::Result<std::shared_ptr<core::Session>> connect(
      const core::ConnectionRequest& request) override {
    ZV_TRY(core::validate_conn_config(*request.profile));
    ZV_ASSIGN_OR_RETURN(std::shared_ptr<Neo4jSession> session, Neo4jSession::open(request));
    return std::shared_ptr<core::Session>(std::move(session));
  }
};

}  // namespace

core::EngineFeatures neo4j_features() {
  core::EngineFeatures f;
  f.explorer = f.query_editor = f.import_export = f.cancel = f.explain = f.monitoring =
      f.transactions = true;
  return f;
}

std::shared_ptr<core::Adapter> make_adapter() { return std::make_shared<Neo4jAdapter>(); }

}  // namespace zv::engines::neo4j
