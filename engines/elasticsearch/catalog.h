#pragma once

// The cluster as the explorer sees it: indices and data streams as tables,
// aliases as views, under one root for the cluster; plus the listings and
// the merged mapping that the other parts of the engine read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/adapter.h"
#include "core/json/json.h"
#include "engines/elasticsearch/client.h"

namespace zv::engines::elasticsearch {

/// Tables a schema model lists at most.
inline constexpr std::size_t kMaxSchemaTables = 2000;

struct IndexRow {
  std::optional<std::int64_t> docs_count;
  std::optional<std::int64_t> store_size;
  std::optional<std::int64_t> primaries;
  std::optional<std::int64_t> replicas;
  std::string index;
  std::string health;
  std::string status;
};

struct AliasRow {
  std::string alias;
  std::string index;
};

/// A JSON integer that fits 64 signed bits, or a text of an optional sign
/// and digits only; anything else is none.
std::optional<std::int64_t> json_integer(const core::json::Value& v);

/// Appends (dotted name, type) for every mapped field, parents first; an
/// untyped field with properties is "object".
void flatten_mapping_fields(const core::json::Value& properties, const std::string& prefix,
                            std::vector<std::pair<std::string, std::string>>& out);

/// Open and hidden indices matching `pattern`, "."-names last; none when
/// nothing matches.
core::Result<std::vector<IndexRow>> cat_indices(EsClient& client, std::string_view pattern);
/// Sorted by alias, then index.
core::Result<std::vector<AliasRow>> cat_aliases(EsClient& client);
/// Never fails: a cluster without data streams has none.
std::vector<std::string> list_data_streams(EsClient& client);
/// Indices (backing indices left out), data streams, then aliases (once each).
core::Result<std::vector<core::TreeNode>> list_catalog(EsClient& client,
                                                       const std::string& database);
/// Field name to mapping, merged over the concrete indices `name` covers;
/// the first definition of a name wins.
core::Result<std::vector<core::json::Member>> index_mapping(EsClient& client,
                                                            std::string_view name);

core::Result<core::TableStructure> es_table_structure(EsClient& client,
                                                      const core::ObjectRef& object);
core::Result<std::string> es_table_ddl(EsClient& client, const core::ObjectRef& object);
core::Result<core::ObjectDependencies> es_object_dependencies(EsClient& client,
                                                              const core::ObjectRef& object,
                                                              const std::string& database);
core::Result<core::SchemaModel> es_schema_model(EsClient& client, std::string_view database);
core::Result<core::RowCount> es_row_count(EsClient& client, const core::ObjectRef& object);

}  // namespace zv::engines::elasticsearch
