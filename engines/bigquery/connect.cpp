/*
 * Opens a session and proves that it works before handing it out. `open_session` derives the base
 * address, makes one HTTP client for the API and one for tokens, loads the credentials, and sends
 * a one-entry listing through `send_request`. The clients, credentials and token cache must all be
 * in place before that probe, as it uses them. The session takes ownership of the client after the
 * probe succeeds; an earlier failure returns its error and frees what was built.
 */
#include <chrono>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/profile/whatwg_url.h"
#include "core/text.h"
#include "engines/bigquery/client.h"
#include "engines/bigquery/connect_internal.h"
#include "engines/bigquery/session.h"
#include "engines/common/cloud_hosts.h"

namespace zv::engines::bigquery {
namespace {

// Absent, empty and blank settings all give nullopt, so callers need no further check for
// emptiness.
std::optional<std::string> trimmed_property(const core::ConnConfig& profile, const char* key) {
  auto it = profile.properties.find(key);
  if (it == profile.properties.end()) return std::nullopt;
  std::string v(core::trim_unicode_space(it->second));
  if (v.empty()) return std::nullopt;
  return v;
}

}  // namespace

common::TlsCheck api_tls_check(const core::ConnConfig& profile, bool https) {
  // The scheme is looked at before the SSL mode: even `verify_full` has nothing to check over
  // plain http.
  if (!https) return common::TlsCheck::none;
  const std::optional<std::string> endpoint = trimmed_property(profile, "endpoint");
  // A blank endpoint makes `rest_base_url` use the public one, so both must treat blank alike.
  if (!endpoint) return common::TlsCheck::forced;
  // A typed endpoint on Google's own domain is checked as the default one is.
  if (auto url = core::parse_absolute_url(*endpoint);
      url && url->host && common::is_public_cloud_host(core::EngineKind::bigquery, *url->host))
    return common::TlsCheck::forced;
  switch (profile.ssl_mode) {
    case core::SslMode::prefer:
    case core::SslMode::require:
      return common::TlsCheck::encrypt_only;
    case core::SslMode::verify_ca:
      return common::TlsCheck::chain;
    // The https endpoint has already settled that TLS is used, so `disable` cannot turn it off and
    // gets the full check instead of a weaker one.
    case core::SslMode::disable:
    case core::SslMode::verify_full:
      return common::TlsCheck::chain_and_name;
  }
  // For a value outside the enumerators; it falls to the full check.
  return common::TlsCheck::chain_and_name;
}

core::Result<std::shared_ptr<BigQuerySession>> open_session(const core::ConnectionRequest& request,
                                                            const OpenSeam* seam) {
  const auto start = std::chrono::steady_clock::now();
  const core::ConnConfig& profile = *request.profile;
  ZV_ASSIGN_OR_RETURN(std::string base, rest_base_url(profile));
  auto client = std::make_unique<RestClient>();
  client->https = base.starts_with("https://");
  client->base = std::move(base);

  common::HttpClientOptions api;
  api.tls = api_tls_check(profile, client->https);
  api.tls_files = profile.tls_files;
  // A setting of 0 is raised to one second. The probe takes its limit from the same value.
  api.connect_timeout =
      std::chrono::seconds(std::max<std::uint32_t>(1, profile.connect_timeout_secs));
  common::HttpClientOptions token = api;
  // Copied from `api`, so CA files and time-out are shared and the check alone differs. A
  // certificate that `require` accepts at the API is therefore still refused at the token
  // endpoint.
  token.tls = common::TlsCheck::forced;
  const common::HttpTestSeam* http_seam = seam ? &seam->http : nullptr;
  // Must be stored before `api` is moved from below; `make_run_http` builds its clients from this
  // copy.
  client->http_options = api;
  if (seam) client->http_seam = seam->http;
  auto api_http = common::HttpClient::create(std::move(api), http_seam);
  if (!api_http) {
    // A TLS failure keeps its kind and text so that the user sees the cause; others are reported
    // as internal.
    if (api_http.error().kind == core::ErrorKind::tls) return api_http.error();
    return core::Error::internal(fmt::format("HTTP client: {}", api_http.error().message));
  }
  auto token_http = common::HttpClient::create(std::move(token), http_seam);
  if (!token_http) {
    if (token_http.error().kind == core::ErrorKind::tls) return token_http.error();
    return core::Error::internal(fmt::format("HTTP client: {}", token_http.error().message));
  }
  client->http = std::move(*api_http);
  client->token_http = std::move(*token_http);

  client->project = std::string(core::trim_unicode_space(profile.database));
  client->dataset = trimmed_property(profile, "dataset");
  client->location = trimmed_property(profile, "location");
  // Runs before the first request, so an unusable key file fails without any traffic.
  ZV_ASSIGN_OR_RETURN(client->credentials, load_credentials(profile));
  client->cli = request.token_source;
  client->tokens = std::make_unique<TokenCache>(seam ? seam->clock : nullptr);
  if (seam) client->unix_now = seam->unix_now;

  // With a blank project `api_url` drops "datasets" and the probe reads the project list instead.
  ZV_ASSIGN_OR_RETURN(const std::string probe,
                      api_url(*client, client->project, std::vector<std::string>{"datasets"}));
  // Part of connecting: a server that accepts and stays silent fails the
  // probe within the connect time-out.
  ZV_TRY(send_request(*client, "GET", probe, {{"maxResults", "1"}}, nullptr, nullptr,
                      client->http->connect_timeout(), common::kMaxHttpControlAnswerBytes));
  const auto end = std::chrono::steady_clock::now();

  core::ServerInfo info;
  info.engine = profile.engine;
  info.version = "BigQuery (REST API v2)";
  // Covers the whole open, loading the key and fetching a token included, not just the probe's
  // round trip.
  info.latency_ms =
      end < start ? 0
                  : static_cast<std::uint64_t>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
  if (client->https) {
    core::TlsInfo tls;
    // Tells which check was made, not which was asked for: false under `require` with a user-set
    // endpoint, true under `disable` over https.
    tls.verified = common::tls_check_verifies(client->http->tls_check());
    tls.mode = profile.ssl_mode;
    info.tls = tls;
  }
  // The other kinds of credentials leave the user empty.
  if (const auto* sa = std::get_if<ServiceAccount>(&client->credentials))
    info.user = sa->client_email;
  info.database = client->project;
  info.read_only = profile.read_only;
  return std::make_shared<BigQuerySession>(std::move(client), std::move(info));
}

}  // namespace zv::engines::bigquery
