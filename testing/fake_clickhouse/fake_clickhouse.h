#pragma once

// A ClickHouse HTTP interface on loopback over chDB, the real engine in one
// library: the front reads ClickHouse's documented HTTP requests (statement in
// the body or `query=` or a form body, `database`, settings, `param_` values, sessions,
// credentials, `/ping`, gzip) and answers from one chDB data folder. What chDB
// itself cannot do (query ids, KILL QUERY, session expiry, users) the front
// keeps; README.md lists those limits.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testing/fake_http/fake_http.h"

namespace zv::testing::fake_clickhouse {

struct Account {
  std::string name;
  std::string password;
  /// Every statement of this user runs with readonly 2 (reads and SET only).
  bool read_only = false;
  /// With `read_only`: readonly 1 instead, under which no setting may be
  /// changed either, not even for one request.
  bool settings_locked = false;
};

struct Config {
  /// Path of libchdb.so.
  std::string chdb_library;
  /// The chDB data folder (MergeTree parts, metadata).
  std::string data_dir;
  std::vector<Account> accounts;
  /// PEM files of the server certificate and key; both empty for plain HTTP.
  std::string cert_file;
  std::string key_file;
};

class FakeClickHouse {
 public:
  /// Loads chDB and listens on 127.0.0.1 port 0; nullptr with `error` set on failure.
  static std::unique_ptr<FakeClickHouse> start(Config config, std::string* error);
  ~FakeClickHouse();
  FakeClickHouse(const FakeClickHouse&) = delete;
  FakeClickHouse& operator=(const FakeClickHouse&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;
  /// Runs one statement as the server itself (fixtures); the exception text on failure.
  std::string run_sql(const std::string& sql);
  /// Every request as received.
  std::vector<fake_http::Request> transcript() const;
  /// Ends every server-side session, as the server does after their time-out.
  void expire_sessions();

  struct Impl;

 private:
  explicit FakeClickHouse(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::testing::fake_clickhouse
