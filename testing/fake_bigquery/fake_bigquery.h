#pragma once

// A fake BigQuery REST API v2 on loopback HTTPS, for the engine's tests and as
// a program for scripts/start-test-peers: one project of datasets, tables,
// views and routines whose data sits in DuckDB (one schema per dataset, so
// STRUCT, ARRAY, NUMERIC and TIMESTAMP columns are real), and Google's OAuth
// token endpoint at "/token", which checks the RS256 assertion of the
// service-account key made for the run and the refresh grant of the
// authorized user made for it. Requests to the API need a bearer the endpoint
// issued (or the preset one); any other gets BigQuery's 401. Faults are
// scripted per route. A finished query naming zv_plan_cycle or zv_plan_diamond
// carries a stage plan whose inputs loop back, or one of 60 diamond layers.
// DuckDB and OpenSSL stay out of this header.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/fake_http/fake_http.h"

namespace zv::testing::fake_bigquery {

struct Config {
  std::string project = "zv-test";
  /// PEM files of the server certificate and key; both empty for plain HTTP.
  std::string cert_file;
  std::string key_file;
  /// A bearer accepted without a token request (the official client's check);
  /// empty: none.
  std::string preset_token;
  /// False: the API answers without a bearer, as an emulator does.
  bool require_auth = true;
  /// Listing every user's jobs is refused, as for an account without
  /// bigquery.jobs.listAll.
  bool refuse_all_users = false;
  /// The lifetime the token endpoint announces, seconds.
  std::int64_t expires_in = 3599;
  /// Hostile: every page of a dataset's table list and of a query's results
  /// names the first page as the next one, so a read that follows it never
  /// ends. Sign-in, datasets and jobs answer as usual.
  bool repeat_page_token = false;
};

/// One scripted answer, used instead of the model's for the next `times` requests.
struct Fault {
  int status = 500;
  std::string body;
  std::string content_type = "application/json; charset=UTF-8";
  std::chrono::milliseconds delay{0};
  int times = 1;
};

/// Where a fault applies.
enum class Route : std::uint8_t { api, token };

class FakeBigQuery {
 public:
  /// Starts on a free port of 127.0.0.1 with the seed data; nullptr with
  /// `error` set when it cannot.
  static std::unique_ptr<FakeBigQuery> start(Config config, std::string* error = nullptr);
  ~FakeBigQuery();
  FakeBigQuery(const FakeBigQuery&) = delete;
  FakeBigQuery& operator=(const FakeBigQuery&) = delete;

  std::uint16_t port() const;
  /// "https://127.0.0.1:PORT" (http without TLS files).
  std::string base_url() const;
  std::string token_uri() const;
  const std::string& project() const;
  /// The service account's address, the `client_email` of its key file.
  const std::string& client_email() const;

  /// The service-account key file's JSON with `token_uri` (default: this fake's).
  std::string service_account_json(std::optional<std::string> token_uri = std::nullopt) const;
  /// The authorized-user file's JSON pointing at this fake's token endpoint.
  std::string authorized_user_json() const;

  /// The next requests of `route` get `fault` instead of the model's answer,
  /// after the faults scripted before it.
  void script(Route route, Fault fault);
  /// The next `times` API requests answer BigQuery's 401 whatever their bearer.
  void reject_bearer(int times);
  /// Jobs reading these catalog views ("TABLES", "COLUMNS", "KEY_COLUMN_USAGE",
  /// "TABLE_CONSTRAINTS", "ROUTINES" of INFORMATION_SCHEMA, "__TABLES__"; "*"
  /// for all of them) fail with BigQuery's accessDenied, as for an account
  /// that may not read them; an empty list lifts the refusal.
  void refuse_catalog_views(std::vector<std::string> views);
  /// The next `times` job inserts run their job but hold the answer until
  /// the job is cancelled. A job whose statement holds "zv_hold" is held
  /// too: it runs (its results read as not complete) until cancelled.
  void hold_inserts(int times);

  /// Tokens issued so far.
  std::size_t tokens_issued() const;
  /// Every request, in order, as the HTTP kit read it.
  std::vector<fake_http::Request> transcript() const;
  /// Why the last refused token request was refused ("" when none was).
  std::string last_token_refusal() const;

  struct Impl;

 private:
  explicit FakeBigQuery(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::testing::fake_bigquery
