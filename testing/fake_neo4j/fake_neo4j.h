#pragma once

// The fake Neo4j: the HTTP Query API (discovery, auto-commit statements,
// explicit transactions) over an in-memory graph per database, with Basic
// authentication, plain or TLS. Faults for the engine's tests are scripted
// per request; every request is in the kit's transcript.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "testing/fake_http/fake_http.h"

namespace zv::testing::fake_neo4j {

/// An index or constraint SHOW INDEXES or SHOW CONSTRAINTS list: given by a
/// test, or made by CREATE INDEX or CREATE CONSTRAINT.
struct SchemaRow {
  std::string name, type, entity_type;
  std::vector<std::string> labels_or_types, properties;
  std::string state = "ONLINE";
  std::string owning_constraint;  // empty: none
  std::string create_statement;
  bool constraint = false;
};

struct Options {
  std::string user = "neo4j";
  std::string password;
  /// Server certificate and key; both empty for plain HTTP.
  std::string cert_file, key_file;
  /// When set, clients must present a certificate issued by this CA.
  std::string client_ca_file;
  /// The databases besides "system".
  std::vector<std::string> databases = {"neo4j"};
  /// Databases SHOW DATABASES lists as "offline" (besides the others).
  std::vector<std::string> offline_databases;
  /// What SHOW INDEXES and SHOW CONSTRAINTS list in every database, before
  /// what CREATE INDEX and CREATE CONSTRAINT made there.
  std::vector<SchemaRow> schema;
  /// Discovery names the version (as the server's root document may not).
  bool discovery_version = true;
  /// An open transaction expires after this long without a request.
  std::chrono::milliseconds transaction_timeout{60'000};
  /// How long a write waits for the write lock of a node another open
  /// transaction holds before it fails with the server's
  /// LockAcquisitionTimeout (`db.lock.acquisition.timeout`); 0, the server's
  /// default, waits until the holder ends, however it ends.
  std::chrono::milliseconds lock_timeout{0};
  /// SHOW TRANSACTIONS lists a held statement only from this lookup on (1:
  /// the first), as a server that registers a statement late.
  int visible_from_lookup = 1;
  /// A statement naming this label (":Slow") waits, listed as running,
  /// until TERMINATE TRANSACTIONS ends it, for cancel
  /// through the program. Empty: none.
  std::string slow_label;
  /// Count statements ("RETURN count(") are held until this many are held
  /// at once (0: never), so that a test sees them go out together.
  std::size_t hold_counts_until = 0;
  /// A statement over "(n:" this label ")" fails as the server's own
  /// failure would. Empty: none.
  std::string failing_label;
};

class FakeNeo4j {
 public:
  static std::unique_ptr<FakeNeo4j> start(Options options, std::string* error = nullptr);
  ~FakeNeo4j();

  std::uint16_t port() const;
  std::string base_url() const;
  fake_http::Server& http();

  /// Answers the next statement request (any of the query endpoints) with
  /// `reply` instead of running it. A reply with a `hold` is listed as a
  /// running transaction while it is held.
  void script_next(fake_http::Reply reply);
  /// Runs one statement on a database directly (auto-commit, write access);
  /// the reply body as the Query API writes it.
  std::string run(const std::string& database, const std::string& statement);
  /// Open explicit transactions (a terminated one until its client is told).
  std::size_t open_transactions() const;
  /// Statements waiting for a node's write lock, in transactions or not.
  std::size_t lock_waits() const;
  /// Statements held by a scripted answer, listed by SHOW TRANSACTIONS until
  /// TERMINATE TRANSACTIONS ends them (which releases their answer).
  std::size_t running_statements() const;
  /// The most statement requests ever in flight at once, and how many were
  /// in flight when the held counts were let go (0 while still held).
  std::size_t most_in_flight() const;
  std::size_t counts_released_at() const;
  /// Lets the held counts go (for a test that gives up waiting).
  void release_counts();

  struct Impl;

 private:
  explicit FakeNeo4j(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::testing::fake_neo4j
