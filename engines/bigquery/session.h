#pragma once

// A BigQuery session: a configured REST client and the facts measured when it
// opened. Nothing is held open on the server, so closing sends nothing. The
// statements and the catalog are not served yet: they answer `unsupported`.

#include <memory>

#include "core/session_overrides.h"
#include "engines/bigquery/client.h"

namespace zv::engines::bigquery {

class BigQuerySession final : public core::Session {
 public:
  BigQuerySession(std::unique_ptr<RestClient> client, core::ServerInfo info);
  ~BigQuerySession() override;

  const core::ServerInfo& info() const override { return info_; }
  /// The session's REST client; safe to use from any thread.
  RestClient& client() { return *client_; }

  ZV_SESSION_OVERRIDES;

 protected:
  ZV_SESSION_PROTECTED_OVERRIDES;

 private:
  std::unique_ptr<RestClient> client_;
  core::ServerInfo info_;
};

}  // namespace zv::engines::bigquery
