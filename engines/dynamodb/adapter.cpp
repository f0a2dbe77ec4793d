/*
 * Connects the program to DynamoDB: an adapter without state of its own validates the request's
 * profile, then opens a DynamoSession. A connection test copies the session's server info and
 * closes it again, while a connect hands the session to the caller.
 */
#include "engines/dynamodb/adapter.h"

#include "core/profile/validate.h"
#include "engines/dynamodb/session.h"

namespace zv::engines::dynamodb {
namespace {

class DynamoAdapter final : public core::Adapter {
 public:
  core::EngineKind kind() const override { return core::EngineKind::dynamodb; }
  core::EngineFeatures features() const override { return dynamodb_features(); }

  core::Result<core::ServerInfo> test(const core::ConnectionRequest& request) override {
    // Validation comes first, so a profile it rejects opens no session. `request.profile` must be
    // set, as it is dereferenced unchecked.
    ZV_TRY(core::validate_conn_config(*request.profile));
    ZV_ASSIGN_OR_RETURN(std::shared_ptr<DynamoSession> session, DynamoSession::open(request));
    core::ServerInfo info = session->info();
    (void)session->close();
    return info;
  }

  core::Result<std::shared_ptr<core::Session>> connect(
      const core::ConnectionRequest& request) override {
    ZV_TRY(core::validate_conn_config(*request.profile));
    ZV_ASSIGN_OR_RETURN(std::shared_ptr<DynamoSession> session, DynamoSession::open(request));
    return std::shared_ptr<core::Session>(std::move(session));
  }
};

}  // namespace

core::EngineFeatures dynamodb_features() {
  core::EngineFeatures f;
  f.explorer = f.query_editor = f.grid_edit = f.import_export = f.cancel = f.transactions = true;
  return f;
}

std::shared_ptr<core::Adapter> make_adapter() { return std::make_shared<DynamoAdapter>(); }

}  // namespace zv::engines::dynamodb
