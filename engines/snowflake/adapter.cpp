#include "engines/snowflake/adapter.h"

#include "core/profile/validate.h"
#include "engines/snowflake/session.h"

namespace zv::engines::snowflake {
namespace {

class SnowflakeAdapter final : public core::Adapter {
 public:
  core::EngineKind kind() const override { return core::EngineKind::snowflake; }
  core::EngineFeatures features() const override { return snowflake_features(); }

  // The test signs out again, so no Snowflake session is left behind.
  core::Result<core::ServerInfo> test(const core::ConnectionRequest& request) override {
    ZV_TRY(core::validate_conn_config(*request.profile));
    ZV_ASSIGN_OR_RETURN(std::shared_ptr<SnowflakeSession> session, SnowflakeSession::open(request));
    core::ServerInfo info = session->info();
    (void)session->close();
    return info;
  }

  core::Result<std::shared_ptr<core::Session>> connect(
      const core::ConnectionRequest& request) override {
    ZV_TRY(core::validate_conn_config(*request.profile));
    ZV_ASSIGN_OR_RETURN(std::shared_ptr<SnowflakeSession> session, SnowflakeSession::open(request));
    return std::shared_ptr<core::Session>(std::move(session));
  }
};

}  // namespace

core::EngineFeatures snowflake_features() {
  core::EngineFeatures f;
  f.explorer = f.query_editor = f.grid_edit = f.import_export = f.cancel = f.ddl = f.schemas =
      f.materialized_views = f.explain = f.transactions = f.schema_diff = true;
  f.monitoring = f.backup = false;
  return f;
}

std::shared_ptr<core::Adapter> make_adapter() { return std::make_shared<SnowflakeAdapter>(); }

}  // namespace zv::engines::snowflake
