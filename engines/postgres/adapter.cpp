/*
 * Serves the PostgreSQL family with a single adapter class, so the kinds differ here in the kind
 * and feature flags they report and not in how they connect. make_adapter settles the kind once,
 * at construction; kind() and features() answer from it later. Both test and connect go through
 * PgSession::open, test closing its session before returning and connect handing it to the caller.
 */
#include "engines/postgres/adapter.h"

#include "engines/postgres/session.h"

namespace zv::engines::postgres {
namespace {

class PgAdapter final : public core::Adapter {
 public:
  explicit PgAdapter(core::EngineKind kind) : kind_(kind) {}
  core::EngineKind kind() const override { return kind_; }
  core::EngineFeatures features() const override { return pg_features(kind_); }

  core::Result<core::ServerInfo> test(const core::ConnectionRequest& request) override {
    ZV_ASSIGN_OR_RETURN(std::shared_ptr<PgSession> session, PgSession::open(request));
    // The info is held in a local so that it outlives the close, whose result is dropped: a failed
    // close does not fail the test.
    core::ServerInfo info = session->info();
    (void)session->close();
    return info;
  }

  core::Result<std::shared_ptr<core::Session>> connect(const core::ConnectionRequest& request) override {
    ZV_ASSIGN_OR_RETURN(std::shared_ptr<PgSession> session, PgSession::open(request));
    return std::shared_ptr<core::Session>(std::move(session));
  }

 private:
  core::EngineKind kind_;
};

}  // namespace

core::EngineFeatures pg_features(core::EngineKind kind) {
  core::EngineFeatures f;
  f.explorer = f.query_editor = f.grid_edit = f.import_export = f.cancel = f.ddl = f.schemas =
      f.materialized_views = f.explain = f.monitoring = f.transactions = true;
  f.schema_diff = kind != core::EngineKind::redshift;
  f.backup = kind == core::EngineKind::postgres || kind == core::EngineKind::greenplum;
  return f;
}

std::shared_ptr<core::Adapter> make_adapter(core::EngineKind kind) {
  switch (kind) {
    case core::EngineKind::cockroachdb:
    case core::EngineKind::redshift:
    case core::EngineKind::greenplum:
      return std::make_shared<PgAdapter>(kind);
    default:
      return std::make_shared<PgAdapter>(core::EngineKind::postgres);
  }
}

}  // namespace zv::engines::postgres
