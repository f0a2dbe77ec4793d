#pragma once

// The part of the Cloudflare REST API that D1 clients use, over real SQLite
// files: the paged, name-filtered database listing and the raw and query
// calls, a batch in one transaction, numbers as JSON doubles the way D1 sends
// them, D1's error codes, and forced answers for the failures a client must
// survive. For in-process tests and, through main.cpp, the zv-fake-d1 program.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/fake_http/fake_http.h"

namespace zv::testing::fake_d1 {

struct Database {
  std::string uuid;
  std::string name;
  /// The SQLite file; empty for a listed database that cannot be queried.
  std::string file;
};

struct Config {
  std::string account_id;
  std::string token;
  std::vector<Database> databases;
  std::string cert_file, key_file;
  /// Answers compressed, as behind a relay that compresses (fake_http's `gzip_answers`).
  bool gzip_answers = false;
};

class FakeD1 {
 public:
  static std::unique_ptr<FakeD1> start(Config config, std::string* error = nullptr);
  ~FakeD1();
  FakeD1(const FakeD1&) = delete;
  FakeD1& operator=(const FakeD1&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;
  fake_http::Server& http();

  /// Adds listed databases without files (listing tests).
  void add_listed(std::vector<Database> databases);
  /// Answers with this instead of the API, while it returns a reply.
  void set_intercept(std::function<std::optional<fake_http::Reply>(const fake_http::Request&)> f);

  struct Impl;

 private:
  explicit FakeD1(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::testing::fake_d1
