/*
 * Supplies the BigQuery tests with a server, files and connection profiles. A test either reads a
 * separately started peer from the environment and takes its profile, or starts a fake in process,
 * derives a profile from it and wraps that in a request. Both kinds of profile use verify-full
 * with a CA file. Files go to one folder that is chosen once per process.
 */
#include "engines/bigquery/test_support.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <charconv>

#include "testing/own_temp.h"
#include "testing/test_pki.h"

namespace zv::engines::bigquery::testing {

// All five variables must be set and the port must be valid; otherwise the answer is the same
// nullopt, with no hint as to which one was at fault.
std::optional<BigQueryPeer> BigQueryPeer::from_env() {
  BigQueryPeer p;
  auto host = zv::testing::peer_env("ZV_BIGQUERY_HOST");
  auto port = zv::testing::peer_env("ZV_BIGQUERY_PORT");
  auto project = zv::testing::peer_env("ZV_BIGQUERY_DATABASE");
  auto ca = zv::testing::peer_env("ZV_BIGQUERY_CA");
  auto key = zv::testing::peer_env("ZV_BIGQUERY_KEY_FILE");
  if (!host || !port || !project || !ca || !key) return std::nullopt;
  unsigned value = 0;
  const auto [ptr, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
  // The whole text has to be a number from 1 to 65535, so "443x", "0" and "65536" are refused and
  // the narrowing cast below loses nothing.
  if (ec != std::errc{} || ptr != port->data() + port->size() || value == 0 || value > 65535)
    return std::nullopt;
  p.host = *host;
  p.port = static_cast<std::uint16_t>(value);
  p.project = *project;
  p.ca = *ca;
  p.key_file = *key;
  return p;
}

core::ConnConfig BigQueryPeer::profile() const {
  core::ConnConfig c;
  c.engine = core::EngineKind::bigquery;
  c.database = project;
  c.ssl_mode = core::SslMode::verify_full;
  c.tls_files.ca_file = ca;
  c.connect_timeout_secs = 10;
  c.properties["endpoint"] = "https://" + host + ":" + std::to_string(port);
  c.properties["key_file"] = key_file;
  return c;
}

// The certificate and key in `config` are overwritten whatever the caller put there. The result is
// null when the test certificates could not be made, so check it before use.
std::unique_ptr<fb::FakeBigQuery> start_fake(fb::Config config, bool self_signed) {
  const zv::testing::TestPki& pki = zv::testing::test_pki();
  if (!pki.ok) return nullptr;
  config.cert_file = self_signed ? pki.self_signed_cert : pki.cert;
  config.key_file = self_signed ? pki.self_signed_key : pki.key;
  return fb::FakeBigQuery::start(std::move(config));
}

const std::filesystem::path& scratch() {
  // With an empty folder name the joined path would be relative and files would land in the
  // working directory; a folder that should not exist makes the open fail instead.
  static const std::filesystem::path dir = zv::testing::own_temp_folder().empty()
                                               ? std::filesystem::path("/nonexistent")
                                               : std::filesystem::path(zv::testing::own_temp_folder());
  return dir;
}

std::string write_file(std::string_view name, std::string_view text) {
  const std::string path = (scratch() / std::string(name)).string();
  ::unlink(path.c_str());
  // The mode applies only when a file is created, so the old file is removed first and O_EXCL
  // insists on a new one.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    std::size_t done = 0;
    while (done < text.size()) {
      // A single write may take only part of the text, so the loop continues from what was
      // accepted.
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  // The path is returned even when the file could not be opened or filled.
  return path;
}

core::ConnConfig fake_profile(const fb::FakeBigQuery& fake) {
  core::ConnConfig c;
  c.engine = core::EngineKind::bigquery;
  // The blanks here and the slashes after the endpoint are deliberately untidy input for the code
  // that reads the profile.
  c.database = "  " + fake.project() + " ";
  c.ssl_mode = core::SslMode::verify_full;
  c.tls_files.ca_file = zv::testing::test_pki().ca;
  c.connect_timeout_secs = 10;
  c.properties["endpoint"] = fake.base_url() + "//";
  return c;
}

core::ConnectionRequest request_for(core::ConnConfig profile) {
  core::ConnectionRequest r;
  r.profile = std::make_shared<const core::ConnConfig>(std::move(profile));
  return r;
}

}  // namespace zv::engines::bigquery::testing
