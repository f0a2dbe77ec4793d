// zv-fake-tds: the fake SQL Server as a program, for scripts/start-test-peers
// and for a person trying the program without a server.
//
//   ZV_FAKE_TDS_PASSWORD=... zv-fake-tds --user zv --database zv_test
//       --cert server.crt --key server.key --ready-file FILE
//
// Listens on 127.0.0.1 (port 0 picks one; --port chooses), writes the port to
// the ready file once it accepts connections and runs until SIGTERM or SIGINT.
// The password comes from the environment so that it never shows in a process
// list.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "testing/fake_tds/fake_tds.h"

namespace ft = zv::testing::fake_tds;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: ZV_FAKE_TDS_PASSWORD=... zv-fake-tds [--user U] [--database D] "
               "[--cert PEM --key PEM] [--port P] [--ready-file FILE]\n");
  return 2;
}

// A few answers so that a session has something to show.
void script_demo(ft::FakeTds& fake) {
  ft::ResultSet numbers;
  numbers.columns = {ft::Column::of("n", ft::type::int4),
                     ft::Column::of("name", ft::type::nvarchar, 100)};
  for (std::int64_t i = 1; i <= 5; ++i)
    numbers.rows.push_back({i, std::string("row ") + std::to_string(i)});
  fake.on("SELECT n, name FROM zv_numbers", {numbers});
  ft::ResultSet slow = numbers;
  slow.row_delay = std::chrono::milliseconds(100);
  for (std::int64_t i = 6; i <= 600; ++i)
    slow.rows.push_back({i, std::string("row ") + std::to_string(i)});
  fake.on("SELECT n, name FROM zv_slow", {slow});
  ft::ResultSet many;
  many.columns = {ft::Column::of("n", ft::type::intn, 4)};
  for (std::int64_t i = 1; i <= 25000; ++i) many.rows.push_back({i});
  fake.on("SELECT n FROM zv_many", {many});
  ft::ResultSet one;
  one.columns = {ft::Column::of("", ft::type::int4)};
  one.rows = {{std::int64_t{1}}};
  fake.on("SELECT 1", {one});
}

}  // namespace

int main(int argc, char** argv) {
  ft::Config config;
  std::string ready_file;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--user" && (v = next()))
      config.user = v;
    else if (a == "--database" && (v = next()))
      config.database = v;
    else if (a == "--cert" && (v = next()))
      config.cert_file = v;
    else if (a == "--key" && (v = next()))
      config.key_file = v;
    else if (a == "--port" && (v = next()))
      config.port = static_cast<std::uint16_t>(std::atoi(v));
    else if (a == "--ready-file" && (v = next()))
      ready_file = v;
    else
      return usage();
  }
  const char* pw = std::getenv("ZV_FAKE_TDS_PASSWORD");
  if (pw == nullptr || *pw == '\0') return usage();
  config.password = pw;

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

  auto fake = ft::FakeTds::start(config);
  if (!fake) {
    std::fprintf(stderr, "zv-fake-tds: could not listen (or read the certificate)\n");
    return 1;
  }
  script_demo(*fake);
  if (!ready_file.empty()) {
    const std::string tmp = ready_file + ".tmp";
    std::ofstream(tmp) << fake->port() << "\n";
    std::rename(tmp.c_str(), ready_file.c_str());
  } else {
    std::printf("%u\n", fake->port());
    std::fflush(stdout);
  }
  int sig = 0;
  sigwait(&set, &sig);
  fake->stop();
  return 0;
}
