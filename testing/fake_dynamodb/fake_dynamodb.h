#pragma once

// A fake DynamoDB on loopback for the engine's tests and for a person trying
// the program: the JSON API over testing/fake_http (TLS when given files),
// every request's Signature Version 4 checked with its own canonicalisation,
// tables held by dynalite underneath or in memory (key schema, secondary
// indexes, items), and a PartiQL
// subset evaluated on the items: SELECT with WHERE, INSERT ... VALUE, UPDATE
// SET/REMOVE, DELETE, `?` parameters, Limit and opaque NextTokens, and
// all-or-nothing ExecuteTransaction with idempotent ClientRequestTokens.
// Tables are described from the model (keys, counts, sizes, billing,
// indexes, time to live); PutItem and DeleteItem honour the engine's
// attribute_exists/attribute_not_exists conditions, and BatchWriteItem can be
// told to leave items unprocessed.
// Faults for the client's failure paths: scripted answers, delays, holds and
// cuts for the next requests of an operation; a hold may also end when its
// client hangs up, as a statement that runs until cancelled does.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fake_http/fake_http.h"

namespace zv::testing::fake_dynamodb {

struct Config {
  std::string access_key_id = "AKIDFAKE";
  std::string secret_access_key;
  /// Accepted alongside the key pair, for temporary credentials; empty: none.
  std::string session_token;
  std::string region = "us-east-1";
  /// PEM files; both empty for plain HTTP.
  std::string cert_file;
  std::string key_file;
  /// Items one ExecuteStatement answers at most when it names no Limit.
  std::size_t page_items = 1000;
  /// The fake's node folder (start_dynalite.cjs beside node_modules/dynalite):
  /// when set, dynalite (on a loopback port it binds itself) holds the tables
  /// and answers the table and item operations, and PartiQL runs over what it
  /// holds. Empty: tables in memory.
  std::string dynalite_dir;
  std::string node = "node";
  /// Hostile: every page of ListTables and of a SELECT names the same place
  /// to go on from (LastEvaluatedTableName, a NextToken), and a request that
  /// sends it back gets the first page again, so the listing never ends.
  /// With dynalite, ListTables is dynalite's and repeats nothing.
  bool repeat_page_token = false;
};

/// An answer in place of the next requests of one operation (empty: any).
struct Fault {
  std::string operation;
  /// Only requests whose body holds this text (empty: any).
  std::string statement_contains;
  std::size_t times = 1;
  /// The answer sent instead of the real one; unset: the real answer, with
  /// only the delay, hold or cut below.
  std::optional<fake_http::Reply> reply;
  /// The request is carried out first and `reply` sent in place of its answer:
  /// a write the client cannot know was applied.
  bool apply_first = false;
  std::chrono::milliseconds delay{0};
  std::string hold;
  /// The hold also ends when the client hangs up (nothing is answered).
  bool hold_until_hang_up = false;
  std::optional<std::size_t> cut_after;
};

/// The parts of a signed request the check reads.
struct SignedParts {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<fake_http::Header> headers;
  std::string body;
};

/// Checks the Authorization header of `request` against the secret. Nullopt
/// when it holds; else the service's error type and message.
std::optional<std::pair<std::string, std::string>> check_signature(const SignedParts& request,
                                                                   std::string_view secret,
                                                                   std::string_view service);

class FakeDynamo {
 public:
  static std::unique_ptr<FakeDynamo> start(Config config, std::string* error = nullptr);
  ~FakeDynamo();
  FakeDynamo(const FakeDynamo&) = delete;
  FakeDynamo& operator=(const FakeDynamo&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;
  const Config& config() const;

  /// Creates a table with a partition key and an optional sort key (types "S", "N" or "B").
  void create_table(std::string name, std::string partition_key, std::string partition_type = "S",
                    std::optional<std::string> sort_key = std::nullopt,
                    std::string sort_type = "S");
  /// Creates a table from a CreateTable body (indexes, billing); false when it is refused.
  bool create_table_json(std::string_view body);
  /// Stores an item given as DynamoDB JSON text; false when it is not one or lacks its key.
  bool put_item(std::string_view table, std::string_view item_json);
  /// The stored items of a table as compact DynamoDB JSON, in key order.
  std::vector<std::string> items(std::string_view table) const;

  void add_fault(Fault fault);
  /// The next `times` BatchWriteItem requests write all but their last
  /// `items` requests and answer those as UnprocessedItems.
  void keep_unprocessed(std::size_t items, std::size_t times);
  void release(const std::string& hold);
  /// Requests whose answer waits on a hold now; also answered, unsigned, to
  /// GET /_zv/held as {"held":N}, for a test in another process.
  std::size_t held() const;

  /// Scan requests the fake made to dynalite to read tables for PartiQL.
  std::size_t store_scans() const;
  /// The most requests this fake was answering at once, counted as each arrives.
  std::size_t most_in_flight() const;

  std::vector<fake_http::Request> transcript() const;
  /// The bodies of the requests of `operation` in order.
  std::vector<std::string> bodies(std::string_view operation) const;

  struct Impl;

 private:
  explicit FakeDynamo(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::testing::fake_dynamodb
