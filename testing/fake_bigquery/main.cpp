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
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "testing/fake_bigquery/fake_bigquery.h"

namespace fb = zv::testing::fake_bigquery;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: zv-fake-bigquery [--project P] [--cert PEM --key PEM] --key-file-out FILE "
               "[--user-file-out FILE] [--ready-file FILE]\n");
  return 2;
}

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
  fb::Config config;
  std::string ready_file, key_out, user_out;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--project" && (v = next()))
      config.project = v;
    else if (a == "--cert" && (v = next()))
      config.cert_file = v;
    else if (a == "--key" && (v = next()))
      config.key_file = v;
    else if (a == "--key-file-out" && (v = next()))
      key_out = v;
    else if (a == "--user-file-out" && (v = next()))
      user_out = v;
    else if (a == "--ready-file" && (v = next()))
      ready_file = v;
    else
      return usage();
  }
  if (key_out.empty()) return usage();
  if (const char* t = std::getenv("ZV_FAKE_BIGQUERY_TOKEN")) config.preset_token = t;

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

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
  if (!ready_file.empty()) {
    const std::string port = std::to_string(fake->port()) + "\n";
    if (!write_private(ready_file, port)) {
      std::fprintf(stderr, "zv-fake-bigquery: cannot write %s\n", ready_file.c_str());
      return 1;
    }
  }
  std::fprintf(stderr, "zv-fake-bigquery: listening on %s (project %s)\n", fake->base_url().c_str(),
               fake->project().c_str());
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
