/*
 * Checks a request's profile and opens an SqliteSession from it, which is either handed out as a
 * core::Session or, for a test, asked for its server info and closed again.
 */
#include "engines/sqlite/adapter.h"

#include "core/profile/validate.h"
#include "engines/sqlite/session.h"

namespace zv::engines::sqlite {

std::shared_ptr<core::Adapter> make_adapter() { return std::make_shared<SqliteAdapter>(); }

core::Result<core::ServerInfo> SqliteAdapter::test(const core::ConnectionRequest& request) {
  if (!request.profile) return core::Error::invalid_input("The connection has no profile.");
  ZV_TRY(core::validate_conn_config(*request.profile));
  ZV_ASSIGN_OR_RETURN(auto session, SqliteSession::open(*request.profile, /*create=*/false));
  // Held in a local object so that the result outlives the close below, whose own outcome does not
  // affect the test.
  core::ServerInfo info = session->info();
  (void)session->close();
  return info;
}

core::Result<std::shared_ptr<core::Session>> SqliteAdapter::connect(
    const core::ConnectionRequest& request) {
  if (!request.profile) return core::Error::invalid_input("The connection has no profile.");
  ZV_TRY(core::validate_conn_config(*request.profile));
  ZV_ASSIGN_OR_RETURN(auto session, SqliteSession::open(*request.profile));
  return std::shared_ptr<core::Session>(std::move(session));
}

}  // namespace zv::engines::sqlite
