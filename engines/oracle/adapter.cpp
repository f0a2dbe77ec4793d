/*
 * Opens Oracle sessions for the core and decides whether the engine can be offered at all. Testing
 * and connecting share one private path that checks the profile, obtains a client and opens the
 * session. Finding a library and loading it are kept apart, so load_adapter can succeed and a
 * later open still fail.
 */
#include "engines/oracle/adapter.h"

#include "core/profile/conn_config.h"
#include "core/profile/validate.h"
#include "engines/oracle/locator.h"
#include "engines/oracle/session.h"

namespace zv::engines::oracle {

namespace {

class OracleAdapter final : public core::Adapter {
 public:
  explicit OracleAdapter(ClientSource source) : source_(std::move(source)) {}

  core::EngineKind kind() const override { return core::EngineKind::oracle; }
  core::EngineFeatures features() const override { return oracle_features(); }

  core::Result<core::ServerInfo> test(const core::ConnectionRequest& request) override {
    ZV_ASSIGN_OR_RETURN(std::shared_ptr<OracleSession> session, open(request));
    // The info is taken before the session closes, and the result of closing is dropped, so a
    // failed close does not spoil a successful test.
    core::ServerInfo info = session->info();
    (void)session->close();
    return info;
  }

  core::Result<std::shared_ptr<core::Session>> connect(
      const core::ConnectionRequest& request) override {
    ZV_ASSIGN_OR_RETURN(std::shared_ptr<OracleSession> session, open(request));
    return std::shared_ptr<core::Session>(std::move(session));
  }

 private:
  // The profile is checked before the client library is looked for.
  core::Result<std::shared_ptr<OracleSession>> open(const core::ConnectionRequest& request) {
    ZV_TRY(core::validate_conn_config(*request.profile));
    // An empty source means the process-wide library; the choice is made on each open.
    auto client = source_ ? source_() : ensure_client_library();
    if (!client) return std::unexpected(client.error());
    return OracleSession::open(*client, request);
  }

  ClientSource source_;
};

}  // namespace

core::EngineFeatures oracle_features() {
  core::EngineFeatures f;
  f.explorer = f.query_editor = f.grid_edit = f.import_export = f.cancel = f.ddl = f.schemas =
      f.materialized_views = f.explain = f.monitoring = f.transactions = f.schema_diff = true;
  f.backup = false;
  return f;
}

std::shared_ptr<core::Adapter> make_adapter(ClientSource source) {
  return std::make_shared<OracleAdapter>(std::move(source));
}

core::Result<std::shared_ptr<core::Adapter>> load_adapter() {
  // Only looks: loading runs a library's code, which waits for the first test
  // or connect of an Oracle profile (the adapter's open).
  if (client_library_loaded()) return make_adapter();
  // The same inputs serve the search and the error, so the message describes the search that was
  // made.
  const LocatorInputs inputs = LocatorInputs::from_environment();
  if (!find_client_library(inputs)) return std::unexpected(client_library_missing(inputs));
  return make_adapter();
}

}  // namespace zv::engines::oracle
