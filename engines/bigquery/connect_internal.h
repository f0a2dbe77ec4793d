#pragma once

// The open of a BigQuery session, with what tests alone may inject.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/adapter.h"
#include "core/result.h"
#include "engines/bigquery/auth.h"
#include "engines/common/http_client.h"

namespace zv::engines::bigquery {

class BigQuerySession;

/// Never reachable from a profile, a setting or the environment.
struct OpenSeam {
  common::HttpTestSeam http;
  TokenCache::Clock clock;
  std::function<std::int64_t()> unix_now;
};

/// The check the API's client makes: forced for the public endpoint, the SSL
/// mode's for a user-set https endpoint (disable verifies too), none for http.
common::TlsCheck api_tls_check(const core::ConnConfig& profile, bool https);

/// Builds the client, loads the credentials and probes the project's dataset
/// list. Blocking.
core::Result<std::shared_ptr<BigQuerySession>> open_session(const core::ConnectionRequest& request,
                                                            const OpenSeam* seam = nullptr);

/// An adapter whose opens use `seam` (tests).
std::shared_ptr<core::Adapter> make_adapter_with_seam(std::shared_ptr<const OpenSeam> seam);

}  // namespace zv::engines::bigquery
