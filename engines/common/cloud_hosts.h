#pragma once

// The public domains of the cloud services behind the cloud engines. A host
// under one of them is the provider's own endpoint: it is always reached over
// TLS with its certificate and name checked, whatever the profile's SSL mode,
// so that no mode sends a key, token or password to an unchecked peer.

#include <string_view>

#include "core/engine.h"
#include "core/ssl_mode.h"
#include "engines/common/http_client.h"

namespace zv::engines::common {

/// True when `host` (a name, any case, an optional trailing dot) is one of
/// the engine's provider domains or under one: AWS for DynamoDB; Elastic
/// Cloud and AWS OpenSearch for Elasticsearch; Snowflake; Google APIs for
/// BigQuery; Cloudflare for D1. False for every other engine and for
/// addresses. Pure.
bool is_public_cloud_host(core::EngineKind engine, std::string_view host);

/// The TLS check for a profile's host and SSL mode: `forced` for a public
/// cloud host whatever the mode (disable included), else `tls_check_for`.
TlsCheck cloud_tls_check(core::EngineKind engine, std::string_view host, core::SslMode mode);

}  // namespace zv::engines::common
