/*
 * Opens MySQL-family sessions through a single adapter class. `test` and `connect` both go through
 * `MysqlSession::open` and pass its error on; `test` closes the session again, while `connect`
 * hands it to the caller. The kind chosen in `make_adapter` is what `kind()` reports and is not
 * passed to `open`.
 */
#include "engines/mysql/adapter.h"

#include "engines/mysql/session.h"

namespace zv::engines::mysql {
namespace {

class MysqlAdapter final : public core::Adapter {
 public:
  explicit MysqlAdapter(core::EngineKind kind) : kind_(kind) {}
  core::EngineKind kind() const override { return kind_; }
  core::EngineFeatures features() const override { return mysql_features(); }

  core::Result<core::ServerInfo> test(const core::ConnectionRequest& request) override {
    ZV_ASSIGN_OR_RETURN(std::shared_ptr<MysqlSession> session, MysqlSession::open(request));
    // Kept in a local so that it can be returned after the session is closed.
    core::ServerInfo info = session->info();
    (void)session->close();
    return info;
  }

  core::Result<std::shared_ptr<core::Session>> connect(const core::ConnectionRequest& request) override {
    ZV_ASSIGN_OR_RETURN(std::shared_ptr<MysqlSession> session, MysqlSession::open(request));
    return std::shared_ptr<core::Session>(std::move(session));
  }

 private:
  core::EngineKind kind_;
};

}  // namespace

core::EngineFeatures mysql_features() {
  core::EngineFeatures f;
  f.explorer = f.query_editor = f.grid_edit = f.import_export = f.cancel = f.ddl = f.explain =
      f.monitoring = f.transactions = f.schema_diff = f.backup = true;
  f.schemas = f.materialized_views = false;
  return f;
}

std::shared_ptr<core::Adapter> make_adapter(core::EngineKind kind) {
  switch (kind) {
    case core::EngineKind::mariadb:
    case core::EngineKind::singlestore:
      return std::make_shared<MysqlAdapter>(kind);
    // Also the path for mysql itself, not just for kinds outside the family.
    default:
      return std::make_shared<MysqlAdapter>(core::EngineKind::mysql);
  }
}

}  // namespace zv::engines::mysql
