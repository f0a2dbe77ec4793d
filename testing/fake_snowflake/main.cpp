// zv-fake-snowflake: the fake Snowflake as a program, for scripts/start-test-peers
// and for a person trying the program without a Snowflake account.
//
//   zv-fake-snowflake --cert server.crt --key server.key --user JSMITH
//       [--database ZV_TEST] [--public-key key.pub.pem] [--fixture FILE.sql]
//       [--ready-file FILE]
//
// The user's password comes from ZV_FAKE_SNOWFLAKE_PASSWORD, never from the
// command line. Writes the port to the ready file once it accepts requests;
// runs until SIGTERM or SIGINT.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/fake_snowflake/fake_snowflake.h"

namespace fs = zv::testing::fake_snowflake;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: zv-fake-snowflake [--cert PEM --key PEM] [--user U] [--database D] "
               "[--public-key PEM] [--fixture SQL] [--ready-file FILE]\n");
  return 2;
}

bool read_text(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

bool write_private(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  fs::Config config;
  std::string ready_file;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--cert" && (v = next())) {
      config.cert_file = v;
    } else if (a == "--key" && (v = next())) {
      config.key_file = v;
    } else if (a == "--user" && (v = next())) {
      config.user = v;
    } else if (a == "--database" && (v = next())) {
      config.database = v;
    } else if (a == "--public-key" && (v = next())) {
      if (!read_text(v, config.public_key_pem)) {
        std::fprintf(stderr, "zv-fake-snowflake: cannot read %s\n", v);
        return 1;
      }
    } else if (a == "--fixture" && (v = next())) {
      if (!read_text(v, config.fixture_sql)) {
        std::fprintf(stderr, "zv-fake-snowflake: cannot read %s\n", v);
        return 1;
      }
    } else if (a == "--ready-file" && (v = next())) {
      ready_file = v;
    } else {
      return usage();
    }
  }
  if (const char* p = std::getenv("ZV_FAKE_SNOWFLAKE_PASSWORD")) config.password = p;
  if (config.password.empty()) {
    std::fprintf(stderr, "zv-fake-snowflake: set ZV_FAKE_SNOWFLAKE_PASSWORD\n");
    return 2;
  }

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::string error;
  auto fake = fs::FakeSnowflake::start(config, &error);
  if (!fake) {
    std::fprintf(stderr, "zv-fake-snowflake: %s\n", error.c_str());
    return 1;
  }
  if (!ready_file.empty() && !write_private(ready_file, std::to_string(fake->port()) + "\n")) {
    std::fprintf(stderr, "zv-fake-snowflake: cannot write %s\n", ready_file.c_str());
    return 1;
  }
  std::fprintf(stderr, "zv-fake-snowflake: listening on %s (database %s)\n",
               fake->base_url().c_str(), fake->config().database.c_str());
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
