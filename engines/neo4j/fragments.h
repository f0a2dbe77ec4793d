#pragma once

// The graph browser's Cypher fragments (filter, projection, sort) checked to
// be single expressions and joined into one find statement over the nodes of
// a label or the relationships of a type, bound to n.

#include <string>
#include <string_view>
#include <vector>

#include "core/adapter.h"
#include "core/document.h"
#include "core/result.h"

namespace zv::engines::neo4j {

struct SortItem {
  std::string expression;
  bool descending = false;
  bool operator==(const SortItem&) const = default;
};

/// "MATCH (n:Label)" or "MATCH (a)-[n:TYPE]->(b)"; other kinds fail.
core::Result<std::string> cypher_match_clause(const core::ObjectRef& object);
/// Refuses a fragment that holds a clause word, a comment, a ";", an
/// unterminated string or name, or brackets that do not balance, so that it
/// cannot leave its place in the statement. `part` is "filter",
/// "projection" or "sort".
core::Status check_cypher_fragment(std::string_view fragment, std::string_view part);
/// The top-level comma-separated items, trimmed, empty ones dropped.
std::vector<std::string> split_cypher_list(std::string_view text);
std::vector<SortItem> cypher_sort_items(std::string_view sort);
/// The find statement: id, document and (with `sort_key`) the sort key of
/// every match; `condition` is the page cursor's own, ANDed to the filter. An
/// empty `limit` reads every match from `skip` on.
core::Result<std::string> cypher_find_statement(const core::FindRequest& request,
                                                std::string_view skip, std::string_view limit,
                                                std::string_view condition, bool sort_key);
/// "e IS :: T1 NOT NULL OR e IS :: T2 NOT NULL ..."; "false" for no types.
std::string cypher_type_test(std::string_view expression, const std::vector<std::string>& types);

}  // namespace zv::engines::neo4j
