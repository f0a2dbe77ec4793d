#include "engines/duckdb/adapter.h"

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "core/profile/text.h"
#include "core/profile/validate.h"
#include "core/text.h"
#include "engines/duckdb/open.h"
#include "engines/duckdb/session.h"

namespace zv::engines::duckdb {

std::shared_ptr<core::Adapter> make_adapter(std::string private_dir) {
  return std::make_shared<DuckDbAdapter>(std::move(private_dir));
}

core::Result<core::ServerInfo> DuckDbAdapter::test(const core::ConnectionRequest& request) {
  if (!request.profile) return core::Error::invalid_input("The connection has no profile.");
  ZV_TRY(core::validate_conn_config(*request.profile));
  // A test never creates the file: a mistyped path would leave an empty
  // database behind. Connecting does create it.
  const std::string path(core::ptext::trim_unicode(request.profile->database));
  std::error_code ec;
  if (path != kMemoryPath && !request.profile->read_only &&
      !std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    // What connecting would refuse is said first: "connecting creates it" must hold.
    ZV_TRY(check_writable_place(path));
    core::Error e =
        core::Error::storage(fmt::format("{} does not exist.", core::message_excerpt(path)));
    e.action = "Connecting creates it as a new, empty database.";
    // Not a fault of the profile: the page says this apart from failures.
    e.code = "NEW_FILE";
    return e;
  }
  ZV_ASSIGN_OR_RETURN(auto session, DuckDbSession::open(*request.profile, private_dir_));
  core::ServerInfo info = session->info();
  (void)session->close();
  return info;  // the session, its thread and its connections end here
}

core::Result<std::shared_ptr<core::Session>> DuckDbAdapter::connect(
    const core::ConnectionRequest& request) {
  if (!request.profile) return core::Error::invalid_input("The connection has no profile.");
  ZV_TRY(core::validate_conn_config(*request.profile));
  ZV_ASSIGN_OR_RETURN(auto session, DuckDbSession::open(*request.profile, private_dir_));
  return std::shared_ptr<core::Session>(std::move(session));
}

}  // namespace zv::engines::duckdb
