/*
 * Opens ClickHouse sessions behind the engine-neutral adapter interface and reports the engine's
 * capability flags. Testing and connecting both go through `ClickHouseSession::open`, whose error
 * is returned unchanged; they differ in what survives, the server info or the session itself.
 */
#include "engines/clickhouse/adapter.h"

#include "engines/clickhouse/session.h"

namespace zv::engines::clickhouse {
namespace {

class ClickHouseAdapter final : public core::Adapter {
 public:
  core::EngineKind kind() const override { return core::EngineKind::clickhouse; }
  core::EngineFeatures features() const override { return clickhouse_features(); }

  // A test discards the session without a further request.
  core::Result<core::ServerInfo> test(const core::ConnectionRequest& request) override {
    ZV_ASSIGN_OR_RETURN(std::shared_ptr<ClickHouseSession> session,
                        ClickHouseSession::open(request));
    return session->info();
  }

  core::Result<std::shared_ptr<core::Session>> connect(
      const core::ConnectionRequest& request) override {
    ZV_ASSIGN_OR_RETURN(std::shared_ptr<ClickHouseSession> session,
                        ClickHouseSession::open(request));
    // Converts to the base pointer by move, so ownership passes to the caller without a second
    // reference.
    return std::shared_ptr<core::Session>(std::move(session));
  }
};

}  // namespace

core::EngineFeatures clickhouse_features() {
  core::EngineFeatures f;
  f.explorer = f.query_editor = f.import_export = f.cancel = f.ddl = f.materialized_views =
      f.explain = f.monitoring = f.schema_diff = true;
  // Without transactions, a batch that fails midway keeps the statements it already applied.
  f.grid_edit = f.schemas = f.transactions = f.backup = false;
  return f;
}

std::shared_ptr<core::Adapter> make_adapter() { return std::make_shared<ClickHouseAdapter>(); }

}  // namespace zv::engines::clickhouse
