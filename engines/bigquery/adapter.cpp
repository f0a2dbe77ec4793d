/*
 * Turns a connection request into a BigQuery session behind the common adapter interface. Both
 * ways in validate the profile first, so an invalid one never reaches open_session. After that,
 * test closes the session it opened, while connect hands it to the caller. The only state is the
 * seam, which is fixed at construction and lent to each open_session call.
 */
#include "engines/bigquery/adapter.h"

#include "core/profile/validate.h"
#include "engines/bigquery/connect_internal.h"
#include "engines/bigquery/session.h"

namespace zv::engines::bigquery {
namespace {

class BigQueryAdapter final : public core::Adapter {
 public:
  // The seam may be null, as make_adapter passes it.
  explicit BigQueryAdapter(std::shared_ptr<const OpenSeam> seam) : seam_(std::move(seam)) {}
  core::EngineKind kind() const override { return core::EngineKind::bigquery; }
  // The explorer, the editor, its Cancel and grid edits. A batch is one
  // BigQuery transaction, but there is no transaction for the user to hold.
  core::EngineFeatures features() const override {
    core::EngineFeatures f;
    f.explorer = true;
    f.query_editor = true;
    f.grid_edit = true;
    f.import_export = true;
    f.cancel = true;
    f.explain = true;
    f.monitoring = true;
    return f;
  }

  core::Result<core::ServerInfo> test(const core::ConnectionRequest& request) override {
    ZV_TRY(core::validate_conn_config(*request.profile));
    ZV_ASSIGN_OR_RETURN(std::shared_ptr<BigQuerySession> session,
                        open_session(request, seam_.get()));
    // Taken before the close, as a value of its own. The outcome of the close is dropped, so it
    // cannot turn a successful test into a failure.
    core::ServerInfo info = session->info();
    (void)session->close();
    return info;
  }

  core::Result<std::shared_ptr<core::Session>> connect(
      const core::ConnectionRequest& request) override {
    ZV_TRY(core::validate_conn_config(*request.profile));
    ZV_ASSIGN_OR_RETURN(std::shared_ptr<BigQuerySession> session,
                        open_session(request, seam_.get()));
    return std::shared_ptr<core::Session>(std::move(session));
  }

 private:
  std::shared_ptr<const OpenSeam> seam_;
};

}  // namespace

std::shared_ptr<core::Adapter> make_adapter() { return std::make_shared<BigQueryAdapter>(nullptr); }

std::shared_ptr<core::Adapter> make_adapter_with_seam(std::shared_ptr<const OpenSeam> seam) {
  return std::make_shared<BigQueryAdapter>(std::move(seam));
}

}  // namespace zv::engines::bigquery
