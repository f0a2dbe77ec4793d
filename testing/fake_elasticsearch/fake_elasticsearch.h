#pragma once

// A fake Elasticsearch (or OpenSearch) cluster on loopback: an in-memory model
// of indices (mappings, settings, aliases), data streams and documents (with
// _id, _seq_no and _primary_term) behind the REST API, which evaluates the
// searches it is sent against that model. It checks Basic and ApiKey
// credentials, lists its requests in flight as tasks by X-Opaque-Id, and plays
// scripted faults (statuses, delays, held searches) for the tests that need
// them, also over HTTP for tests that drive the program from outside: POST
// /_zv/hold ({"index": name, "ignore_cancel": bool}), /_zv/release
// ({"index"}), /_zv/wait_held ({"index"}: answers once a search of that index
// waits, within 20 s) and /_zv/fault (a Fault as JSON). A hold names the index
// whose searches it holds, because test processes share one peer; without
// "index" it holds every search. Built on testing/fake_http.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testing/fake_http/fake_http.h"

namespace zv::testing::fake_elasticsearch {

enum class Flavor : std::uint8_t { elasticsearch, opensearch };

struct Config {
  Flavor flavor = Flavor::elasticsearch;
  /// Basic credentials; an empty user turns security off (anyone may call).
  std::string user;
  std::string password;
  /// An API key the cluster accepts as "ApiKey base64(id:key)".
  std::string api_key_id;
  std::string api_key;
  /// PEM files; both empty for plain HTTP.
  std::string cert_file;
  std::string key_file;
  std::string cluster_name = "zv-cluster";
  /// False leaves "version" out of the root answer.
  bool root_version = true;
  /// False leaves "cluster_name" out of the root answer.
  bool root_cluster_name = true;
  /// Hostile: every scroll continuation answers the scroll's first page again
  /// (under the same scroll id), and a search ignores its search_after, so a
  /// read that follows either never ends.
  bool repeat_pages = false;
};

/// One scripted answer, given before the model is asked: the first fault
/// whose method and path match (empty matches any) is used up.
struct Fault {
  std::string method;
  std::string path;
  int status = 500;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};
};

class FakeCluster {
 public:
  /// Nullptr (with `error` set) when the server cannot start.
  static std::unique_ptr<FakeCluster> start(Config config, std::string* error = nullptr);
  ~FakeCluster();
  FakeCluster(const FakeCluster&) = delete;
  FakeCluster& operator=(const FakeCluster&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;

  void push_fault(Fault fault);
  /// Every later search waits until `release_holds` or until its task is
  /// cancelled (then it answers task_cancelled_exception); with
  /// `ignore_cancel` a cancel is acknowledged but the search keeps waiting.
  void hold_searches(bool ignore_cancel = false);
  /// Every later search of `index` waits until `release_holds`, until its
  /// task is cancelled or until its client hangs up.
  void hold_searches_of(const std::string& index);
  void release_holds();
  /// Searches now waiting on a hold.
  std::size_t held_searches() const;
  /// Waits (at most `limit`, a guard against a hang) until `n` searches are held.
  bool wait_held(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20));

  /// Indexes a document (the index is made on first use).
  void put_document(const std::string& index, const std::string& id, const std::string& source);
  /// Scroll contexts not yet freed.
  std::size_t open_scrolls() const;

  std::vector<fake_http::Request> transcript() const;

  struct Impl;

 private:
  explicit FakeCluster(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::testing::fake_elasticsearch
