#pragma once

// A fake Snowflake REST API on loopback HTTPS, for the engine's tests and as a
// program for scripts/start-test-peers. The data sits in DuckDB: the
// Snowflake database is an attached DuckDB database and every Snowflake
// session its own DuckDB connection, so transactions and concurrency are
// DuckDB's. Sign-in takes the user's password or a JWT signed with the key
// registered for the user; tokens expire on the fake's own clock, which a test
// moves forward. A statement still running after a threshold answers 333334
// with a result URL to poll; an abort interrupts it. DuckDB and OpenSSL stay
// out of this header.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testing/fake_http/fake_http.h"

namespace zv::testing::fake_snowflake {

struct Config {
  /// The login name, compared as Snowflake does (case-insensitively).
  std::string user = "JSMITH";
  std::string password;
  /// The Snowflake database the seed data goes into (upper-case).
  std::string database = "ZV_TEST";
  /// PEM files of the server certificate and key; both empty for plain HTTP.
  std::string cert_file;
  std::string key_file;
  /// The PEM public key registered for the user (its RSA_PUBLIC_KEY); empty: none.
  std::string public_key_pem;
  /// More SQL run (in DuckDB) after the seed.
  std::string fixture_sql;
  /// A statement still running after this long answers "still running".
  std::chrono::milliseconds running_after{1000};
  /// Rows past this many go to storage chunks of this many rows; 0: never.
  std::uint64_t chunk_rows = 1000;
  /// Storage answers a chunk with Content-Encoding: gzip (false: the gzip
  /// bytes without a declared coding).
  bool declare_chunk_coding = true;
  /// The lifetime of a session token on the fake's clock, seconds.
  std::int64_t token_validity_secs = 3600;
  /// Catalog switches: COLUMNS without DATETIME_PRECISION, GET_DDL refusing
  /// every object, and INFORMATION_SCHEMA views the role may not read.
  bool columns_without_datetime_precision = false;
  bool refuse_get_ddl = false;
  std::vector<std::string> refused_views;
};

/// One scripted answer for the next `times` requests of a route ("login",
/// "query", "result", "abort", "session", "storage"), instead of the model's.
struct Fault {
  std::string route;
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  int times = 1;
};

/// What the storage route does to the next chunk downloads instead of serving
/// them whole.
enum class StorageFault {
  none,
  /// The first half of the gzip bytes, with no declared coding.
  truncated_gzip,
  /// 403 with S3's XML error body.
  forbidden,
  /// 302 to the same URL.
  redirect,
  /// The connection closes halfway through the body.
  cut,
  /// A gzip chunk that inflates to 513 MiB of zeros.
  oversized,
};

class FakeSnowflake {
 public:
  /// Starts on a free port of 127.0.0.1 with the seed data; nullptr with
  /// `error` set when it cannot.
  static std::unique_ptr<FakeSnowflake> start(Config config, std::string* error = nullptr);
  ~FakeSnowflake();
  FakeSnowflake(const FakeSnowflake&) = delete;
  FakeSnowflake& operator=(const FakeSnowflake&) = delete;

  std::uint16_t port() const;
  /// "https://127.0.0.1:PORT" (http without TLS files).
  std::string base_url() const;
  const Config& config() const;

  /// The next requests of the fault's route get it, after those scripted before.
  void script(Fault fault);
  /// Moves the fake's clock forward: tokens issued before may expire.
  void advance_clock(std::chrono::seconds by);

  /// Sessions signed in and not yet deleted or expired.
  std::size_t sessions_open() const;
  /// Why the last refused sign-in was refused ("" when none was).
  std::string last_login_refusal() const;
  /// The claims of the last JWT that verified, as JSON text ("" when none).
  std::string last_jwt_claims() const;
  /// The next `times` chunk downloads meet `fault`.
  void script_storage(StorageFault fault, int times = 1);
  /// The most downloads of one result's chunks the storage route served at once.
  int storage_peak_in_flight() const;
  /// Every request, in order, as the HTTP kit read it.
  std::vector<fake_http::Request> transcript() const;

  struct Impl;

 private:
  explicit FakeSnowflake(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::testing::fake_snowflake
