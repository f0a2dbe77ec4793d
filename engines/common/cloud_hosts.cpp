/*
 * Decides whether a host belongs to the cloud provider behind an engine and, from that, how
 * strictly TLS is checked. The host is lowered, loses one trailing dot and is compared with the
 * engine's own domains; a match overrides the profile's SSL mode.
 */
#include "engines/common/cloud_hosts.h"

#include <array>
#include <span>
#include <string>

namespace zv::engines::common {
namespace {

constexpr std::array<std::string_view, 3> kAws = {"amazonaws.com", "amazonaws.com.cn", "on.aws"};
constexpr std::array<std::string_view, 6> kElastic = {
    "elastic-cloud.com", "cloud.es.io", "found.io", "amazonaws.com", "amazonaws.com.cn", "on.aws"};
constexpr std::array<std::string_view, 2> kSnowflake = {"snowflakecomputing.com",
                                                        "snowflakecomputing.cn"};
constexpr std::array<std::string_view, 1> kGoogle = {"googleapis.com"};
constexpr std::array<std::string_view, 1> kCloudflare = {"cloudflare.com"};

std::span<const std::string_view> domains_of(core::EngineKind engine) {
  switch (engine) {
    case core::EngineKind::dynamodb:
      return kAws;
    case core::EngineKind::elasticsearch:
      return kElastic;
    case core::EngineKind::snowflake:
      return kSnowflake;
    case core::EngineKind::bigquery:
      return kGoogle;
    case core::EngineKind::d1:
      return kCloudflare;
    default:
      // An empty list makes the loop in `is_public_cloud_host` find nothing, so these engines keep
      // the check their SSL mode asks for.
      return {};
  }
}

}  // namespace

bool is_public_cloud_host(core::EngineKind engine, std::string_view host) {
  std::string lower(host);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (!lower.empty() && lower.back() == '.') lower.pop_back();
  for (std::string_view domain : domains_of(engine)) {
    if (lower == domain) return true;
    // The byte before the suffix has to be a dot. `evilamazonaws.com` ends with `amazonaws.com`,
    // but the byte before it is `l`, so it is no subdomain.
    if (lower.size() > domain.size() && lower.ends_with(domain) &&
        lower[lower.size() - domain.size() - 1] == '.')
      return true;
  }
  return false;
}

TlsCheck cloud_tls_check(core::EngineKind engine, std::string_view host, core::SslMode mode) {
  if (is_public_cloud_host(engine, host)) return TlsCheck::forced;
  return tls_check_for(mode);
}

}  // namespace zv::engines::common
