#pragma once

// The fake cluster's data and its search evaluation, free of HTTP: indices
// with mappings, settings and aliases, data streams over backing indices,
// and documents with their sequence numbers. Not thread-safe: the server
// holds its lock around every call.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"

namespace zv::testing::fake_elasticsearch {

namespace json = core::json;

/// The longest document id a cluster takes, in bytes.
inline constexpr std::size_t kMaxIdBytes = 512;

/// A failure the REST API reports: status, error type and reason.
struct ApiError {
  int status = 400;
  std::string type;
  std::string reason;
  std::string index;
  /// Failed while a shard built its query: answered inside
  /// "search_phase_execution_exception", as searches report it.
  bool shard = false;
};

struct Doc {
  std::string id;
  json::Value source;
  /// What searches read when it differs from `source`: without the fields a
  /// `dynamic: false` mapping keeps in _source but does not index.
  std::optional<json::Value> indexed;
  const json::Value& searched() const { return indexed ? *indexed : source; }
  std::uint64_t seq_no = 0;
  std::uint64_t primary_term = 1;
  std::uint64_t version = 1;
  /// Insertion order across the cluster, the `_doc` sort.
  std::uint64_t order = 0;
};

struct Index {
  std::string name;
  std::string uuid;
  /// {"properties": {...}}, grown by dynamic mapping.
  json::Value mappings;
  json::Value settings;
  std::vector<std::string> aliases;
  std::map<std::string, Doc> docs;
  std::uint64_t next_seq_no = 0;
  std::string data_stream;
};

/// What one search returns before it is written out.
struct SearchHit {
  const Index* index = nullptr;
  const Doc* doc = nullptr;
  double score = 1.0;
  std::vector<json::Value> sort;
};

struct SortSpec {
  std::string field;
  bool desc = false;
  /// The sort names an `unmapped_type`: a field no index maps sorts as missing.
  bool unmapped = false;
  /// Where the values are in `_source`: a multi-field ("title.raw") reads
  /// its parent's. Empty: `field` itself.
  std::string source;
};

class Model {
 public:
  explicit Model(bool opensearch) : opensearch_(opensearch) {}

  /// The concrete indices an expression names (lists, patterns, aliases,
  /// data streams, "_all"); a missing exact name is an index_not_found error.
  /// With `hidden`, patterns also match hidden ("."-named) indices.
  std::optional<ApiError> resolve(std::string_view expression, std::vector<Index*>& out,
                                  bool hidden = false);
  /// The index a write to `name` lands in, made when missing.
  std::optional<ApiError> write_target(std::string_view name, Index*& out);

  std::optional<ApiError> create_index(const std::string& name, const json::Value& body);
  std::optional<ApiError> delete_index(std::string_view expression);
  std::optional<ApiError> create_data_stream(const std::string& name);
  std::optional<ApiError> delete_data_stream(const std::string& name);
  Index* find_index(std::string_view name);

  /// Maps new fields and checks values against the mapping.
  /// Adds `properties` to the mappings of every index in `indices`, merging
  /// object fields; a field whose type would change fails the whole call, as
  /// a cluster refuses it, and nothing is changed.
  std::optional<ApiError> merge_mappings(const std::vector<Index*>& indices,
                                         const json::Value& properties);
  std::optional<ApiError> check_source(Index& index, const std::string& id,
                                       const json::Value& source);

  /// Index (or create, when `create_only`) a document; `id` empty draws one.
  /// Answers the item object of the write (without status), or the error.
  std::optional<ApiError> write(Index& index, std::string id, json::Value source, bool create_only,
                                std::optional<std::uint64_t> if_seq_no, json::Value& result,
                                int& status);
  std::optional<ApiError> remove(Index& index, const std::string& id, json::Value& result,
                                 int& status);

  /// Evaluates a search body over `indices`: every match, sorted, with the
  /// sort values filled. `sorts` receives the sort the body asked for.
  std::optional<ApiError> search(const std::vector<Index*>& indices, const json::Value& query,
                                 const json::Value* sort, std::vector<SearchHit>& hits,
                                 std::vector<SortSpec>& sorts);

  std::map<std::string, Index>& indices() { return indices_; }
  std::map<std::string, std::vector<std::string>>& data_streams() { return data_streams_; }
  bool opensearch() const { return opensearch_; }

 private:
  bool opensearch_;
  std::map<std::string, Index> indices_;
  std::map<std::string, std::vector<std::string>> data_streams_;
  std::uint64_t next_order_ = 0;
  std::uint64_t next_uuid_ = 1;
  std::uint64_t next_auto_id_ = 1;
};

/// A JSON object built member by member.
class Obj {
 public:
  Obj& add(std::string key, json::Value value);
  json::Value done() { return json::Value::object(std::move(members_)); }

 private:
  std::vector<json::Member> members_;
};

json::Value str(std::string_view s);
json::Value num(std::uint64_t n);

/// The `_source` as the request's filter asks (true, false, a pattern list,
/// or includes and excludes).
std::optional<json::Value> filter_source(const json::Value& source, const json::Value* filter);

/// `text` matches `pattern`, whose "*" stands for any run of characters.
bool wildcard_match(std::string_view pattern, std::string_view text);

/// A name an index may take.
bool valid_index_name(std::string_view name);

/// Orders two sort keys: nulls last, numbers by value, then strings.
int compare_values(const json::Value& a, const json::Value& b);

}  // namespace zv::testing::fake_elasticsearch
