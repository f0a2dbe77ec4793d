// zv-fake-bigquery: the fake BigQuery as a program, for scripts/start-test-peers
// and for a person trying the program without Google Cloud.
//
//   zv-fake-bigquery --project zv-test --cert server.crt --key server.key
//       --key-file-out sa.json [--user-file-out user.json] --ready-file FILE
//
// Writes the service account's key file (mode 0600, its token_uri this fake's
// /token) and, when asked, an authorized user's file, then the port to the
// ready file once it accepts requests; runs until SIGTERM or SIGINT. A preset
// bearer for the official client's check comes from ZV_FAKE_BIGQUERY_TOKEN,
// never from the command line.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "testing/fake_bigquery/fake_bigquery.h"
#include "testing/fake_main.h"

namespace fb = zv::testing::fake_bigquery;
namespace fm = zv::testing::fake_main;

namespace {

// Created exclusively with mode 0600: the files hold the run's private key
// and client secret.
bool write_private(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view kUsage =
      "usage: zv-fake-bigquery [--project P] [--cert PEM --key PEM] --key-file-out FILE "
      "[--user-file-out FILE] [--ready-file FILE]";
  fb::Config config;
  std::string ready_file, key_out, user_out;
  if (!fm::parse_flags(
          argc, argv,
          {fm::text_flag("--project", config.project), fm::text_flag("--cert", config.cert_file),
           fm::text_flag("--key", config.key_file), fm::text_flag("--key-file-out", key_out),
           fm::text_flag("--user-file-out", user_out), fm::text_flag("--ready-file", ready_file)},
          kUsage))
    return 2;
  if (key_out.empty()) return fm::usage_error(kUsage);
  config.preset_token = fm::env_text("ZV_FAKE_BIGQUERY_TOKEN");

  fm::StopSignals stop;
  std::string error;
  auto fake = fb::FakeBigQuery::start(config, &error);
  if (!fake) {
    std::fprintf(stderr, "zv-fake-bigquery: %s\n", error.c_str());
    return 1;
  }
  if (!write_private(key_out, fake->service_account_json()) ||
      (!user_out.empty() && !write_private(user_out, fake->authorized_user_json()))) {
    std::fprintf(stderr, "zv-fake-bigquery: cannot write the key files\n");
    return 1;
  }
  if (!ready_file.empty() && !fm::announce_port("zv-fake-bigquery", ready_file, fake->port()))
    return 1;
  std::fprintf(stderr, "zv-fake-bigquery: listening on %s (project %s)\n", fake->base_url().c_str(),
               fake->project().c_str());
  stop.wait();
  return 0;
}
