/*
 * Connects Elasticsearch to the core's adapter interface. Testing and connecting take the same
 * path, profile validation and then `EsSession::open`, and differ in what they hand back: the
 * server's info or the session itself. The adapter has no fields, so calls leave nothing behind in
 * it.
 */
#include "engines/elasticsearch/adapter.h"

#include "core/profile/validate.h"
#include "engines/elasticsearch/session.h"

namespace zv::engines::elasticsearch {
namespace {

class ElasticsearchAdapter final : public core::Adapter {
 public:
  core::EngineKind kind() const override { return core::EngineKind::elasticsearch; }
  core::EngineFeatures features() const override { return elasticsearch_features(); }

  core::Result<core::ServerInfo> test(const core::ConnectionRequest& request) override {
    // Comes first so that an invalid profile is reported before a session is opened.
    ZV_TRY(core::validate_conn_config(*request.profile));
    ZV_ASSIGN_OR_RETURN(std::shared_ptr<EsSession> session, EsSession::open(request));
    return session->info();
  }

  core::Result<std::shared_ptr<core::Session>> connect(
      const core::ConnectionRequest& request) override {
    ZV_TRY(core::validate_conn_config(*request.profile));
    ZV_ASSIGN_OR_RETURN(std::shared_ptr<EsSession> session, EsSession::open(request));
    return std::shared_ptr<core::Session>(std::move(session));
  }
};

}  // namespace

core::EngineFeatures elasticsearch_features() {
  core::EngineFeatures f;
  // Features not named here keep the defaults of `EngineFeatures`.
  f.explorer = f.query_editor = f.grid_edit = f.import_export = f.cancel = f.explain =
      f.monitoring = true;
  return f;
}

std::shared_ptr<core::Adapter> make_adapter() { return std::make_shared<ElasticsearchAdapter>(); }

}  // namespace zv::engines::elasticsearch
