#pragma once

// What the BigQuery tests share: the fake started in process with the run's
// certificates, its key files written to a private folder, and profiles for it.

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/adapter.h"
#include "core/profile/conn_config.h"
#include "testing/fake_bigquery/fake_bigquery.h"
#include "testing/peers.h"

namespace zv::engines::bigquery::testing {

namespace fb = zv::testing::fake_bigquery;

/// The fake BigQuery that scripts/start-test-peers starts as a program.
struct BigQueryPeer {
  static constexpr std::string_view kName = "BigQuery (fake peer)";
  static constexpr std::array<std::string_view, 5> kVariables = {
      "ZV_BIGQUERY_HOST", "ZV_BIGQUERY_PORT", "ZV_BIGQUERY_DATABASE", "ZV_BIGQUERY_CA",
      "ZV_BIGQUERY_KEY_FILE"};
  std::string host;
  std::uint16_t port = 0;
  std::string project, ca, key_file;
  static std::optional<BigQueryPeer> from_env();
  /// A service-account profile for the peer under verify-full.
  core::ConnConfig profile() const;
};

/// A fake with the run's test certificate (or the self-signed one).
std::unique_ptr<fb::FakeBigQuery> start_fake(fb::Config config = {}, bool self_signed = false);

/// A private folder that lives as long as the process.
const std::filesystem::path& scratch();
/// Writes `text` to a new 0600 file in `scratch()` and answers its path.
std::string write_file(std::string_view name, std::string_view text);

/// A BigQuery profile for `fake`: its project with blanks around it, the
/// endpoint, verify-full with the test CA, a 10-second connect time-out.
core::ConnConfig fake_profile(const fb::FakeBigQuery& fake);

core::ConnectionRequest request_for(core::ConnConfig profile);

}  // namespace zv::engines::bigquery::testing
