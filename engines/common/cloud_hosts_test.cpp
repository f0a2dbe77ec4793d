/*
 * Checks which hosts count as a provider's own and that those get the forced TLS check under each
 * SSL mode listed. One table drives both: a row names an engine, a host and the expected answer.
 */
#include "engines/common/cloud_hosts.h"

#include <gtest/gtest.h>

namespace zv::engines::common {
namespace {

using core::EngineKind;
using core::SslMode;

TEST(CloudHosts, TheProvidersDomainsAndNothingThatMerelyEndsLikeThem) {
  const struct {
    EngineKind engine;
    std::string_view host;
    bool public_host;
  } cases[] = {
      {EngineKind::dynamodb, "dynamodb.us-east-1.amazonaws.com", true},
      {EngineKind::dynamodb, "DynamoDB.EU-West-1.AmazonAWS.com.", true},
      {EngineKind::dynamodb, "dynamodb.cn-north-1.amazonaws.com.cn", true},
      {EngineKind::dynamodb, "evilamazonaws.com", false},
      {EngineKind::dynamodb, "amazonaws.com.evil.example", false},
      {EngineKind::dynamodb, "localhost", false},
      {EngineKind::dynamodb, "127.0.0.1", false},
      {EngineKind::elasticsearch, "my-deployment.es.us-central1.gcp.cloud.es.io", true},
      {EngineKind::elasticsearch, "abc.us-east-1.aws.found.io", true},
      {EngineKind::elasticsearch, "x.es.eu-west-1.aws.elastic-cloud.com", true},
      {EngineKind::elasticsearch, "search-logs-abc.eu-west-1.es.amazonaws.com", true},
      {EngineKind::elasticsearch, "es.internal.example", false},
      {EngineKind::snowflake, "xy12345.eu-central-1.snowflakecomputing.com", true},
      {EngineKind::snowflake, "snowflakecomputing.com.example", false},
      {EngineKind::bigquery, "bigquery.googleapis.com", true},
      {EngineKind::bigquery, "emulator.local", false},
      {EngineKind::d1, "api.cloudflare.com", true},
      {EngineKind::d1, "notcloudflare.com", false},
      // Only each engine's own provider counts.
      {EngineKind::postgres, "db.us-east-1.rds.amazonaws.com", false},
      {EngineKind::bigquery, "dynamodb.us-east-1.amazonaws.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_public_cloud_host(c.engine, c.host), c.public_host) << c.host;
    for (SslMode mode : {SslMode::disable, SslMode::prefer, SslMode::require, SslMode::verify_ca,
                         SslMode::verify_full}) {
      // Hosts that are not a provider's must give exactly what `tls_check_for` gives, so the
      // override cannot leak into ordinary profiles.
      EXPECT_EQ(cloud_tls_check(c.engine, c.host, mode),
                c.public_host ? TlsCheck::forced : tls_check_for(mode))
          << c.host;
    }
  }
}

}  // namespace
}  // namespace zv::engines::common
