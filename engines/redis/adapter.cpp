/*
 * Gives the family a single adapter class that opens a RedisSession for a request. Both ways in
 * check the profile's configuration before opening anything; test reads the server info and closes
 * the session, while connect hands the open session to the caller.
 */
#include "engines/redis/adapter.h"

#include "core/profile/validate.h"
#include "engines/redis/session.h"

namespace zv::engines::redis {
namespace {

class RedisAdapter final : public core::Adapter {
 public:
  explicit RedisAdapter(core::EngineKind kind) : kind_(kind) {}
  core::EngineKind kind() const override { return kind_; }
  core::EngineFeatures features() const override { return redis_features(); }

  core::Result<core::ServerInfo> test(const core::ConnectionRequest& request) override {
    // The profile pointer is dereferenced unchecked, so a request must carry one.
    ZV_TRY(core::validate_conn_config(*request.profile));
    ZV_ASSIGN_OR_RETURN(std::shared_ptr<RedisSession> session, RedisSession::open(request));
    // Copied out before the session closes; a failing close does not fail the test.
    core::ServerInfo info = session->info();
    (void)session->close();
    return info;
  }

  core::Result<std::shared_ptr<core::Session>> connect(
      const core::ConnectionRequest& request) override {
    ZV_TRY(core::validate_conn_config(*request.profile));
    ZV_ASSIGN_OR_RETURN(std::shared_ptr<RedisSession> session, RedisSession::open(request));
    return std::shared_ptr<core::Session>(std::move(session));
  }

 private:
  core::EngineKind kind_;
};

}  // namespace

core::EngineFeatures redis_features() {
  // Flags not set here keep their defaults.
  core::EngineFeatures f;
  f.explorer = f.query_editor = f.grid_edit = f.import_export = f.cancel = f.monitoring =
      f.transactions = true;
  return f;
}

std::shared_ptr<core::Adapter> make_adapter(core::EngineKind kind) {
  for (core::EngineKind k : kFamilyKinds) {
    if (k == kind) return std::make_shared<RedisAdapter>(kind);
  }
  return std::make_shared<RedisAdapter>(core::EngineKind::redis);
}

}  // namespace zv::engines::redis
