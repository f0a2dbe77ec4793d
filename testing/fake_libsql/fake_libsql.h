#pragma once

// A libSQL server's HTTP pipeline front over a real SQLite file: one SQLite
// connection per stream (WAL, so BEGIN IMMEDIATE contends for real), batons
// that change with every reply, idle streams that expire, a bearer check, and
// the faults a client must survive. For in-process tests and, through
// main.cpp, the zv-fake-libsql program of scripts/start-test-peers.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/fake_http/fake_http.h"

namespace zv::testing::fake_libsql {

struct Config {
  /// The SQLite file every stream opens (created when missing).
  std::string db_file;
  /// The bearer token every request must carry; empty accepts any request.
  std::string token;
  /// PEM files for TLS; both empty for plain HTTP.
  std::string cert_file, key_file;
  /// A stream that hears nothing for this long is closed, its transaction rolled back.
  std::chrono::milliseconds stream_idle{10'000};
  /// Answers compressed, as behind a relay that compresses (fake_http's `gzip_answers`).
  bool gzip_answers = false;
};

class FakeLibsql {
 public:
  static std::unique_ptr<FakeLibsql> start(Config config, std::string* error = nullptr);
  ~FakeLibsql();
  FakeLibsql(const FakeLibsql&) = delete;
  FakeLibsql& operator=(const FakeLibsql&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;
  fake_http::Server& http();

  /// Every reply carries this "base_url" (none: the member is null).
  void set_reply_base_url(std::optional<std::string> url);
  /// Answers pipelines with this instead of running them, while it returns a reply.
  void set_intercept(std::function<std::optional<fake_http::Reply>(const fake_http::Request&)> f);
  /// The next successful reply runs its requests but carries no baton.
  void drop_next_baton();
  /// Pipelines whose statements run now. A statement whose client hangs up
  /// is interrupted and its pipeline ends.
  std::size_t running_pipelines() const;
  /// The streams open now.
  std::size_t open_streams() const;
  /// The JSON bodies of the pipelines received, in order.
  std::vector<std::string> pipelines() const;

  struct Impl;

 private:
  explicit FakeLibsql(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::testing::fake_libsql
