#pragma once

// The fake Neo4j's data: a property graph per database and the Cypher subset
// it answers from it, with the server's own error codes for what it refuses.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/json.h"

namespace zv::testing::fake_neo4j {

struct Val;
using ValList = std::vector<Val>;
using ValMap = std::vector<std::pair<std::string, Val>>;

struct Val {
  enum class Kind : std::uint8_t {
    null,
    boolean,
    integer,
    floating,
    string,
    list,
    map,
    node,
    rel,
    date
  };
  Kind kind = Kind::null;
  bool b = false;
  std::int64_t i = 0;
  double d = 0;
  /// Strings and dates.
  std::string s;
  ValList list;
  ValMap map;
  /// Node or relationship index.
  std::size_t ref = 0;
  /// A node or relationship of a procedure's answer, not of the graph.
  bool virt = false;

  static Val boolean(bool v);
  static Val integer(std::int64_t v);
  static Val floating(double v);
  static Val string(std::string v);
  static Val date(std::string v);
  static Val of_list(ValList v);
  static Val of_map(ValMap v);
  bool is_null() const { return kind == Kind::null; }
};

struct Node {
  std::vector<std::string> labels;
  ValMap props;
  bool alive = true;
};

struct Rel {
  std::string type;
  std::size_t start = 0;
  std::size_t end = 0;
  ValMap props;
  bool alive = true;
};

struct Graph {
  std::string id;  // part of every element id
  std::vector<Node> nodes;
  std::vector<Rel> rels;
  /// What the last db.schema.visualization() answered: one node per label,
  /// one relationship per (label, type, label) seen.
  std::vector<Node> virtual_nodes;
  std::vector<Rel> virtual_rels;
};

/// A failure as the server reports it.
struct CypherError {
  std::string code;
  std::string message;
};

struct Outcome {
  std::vector<std::string> fields;
  std::vector<ValList> rows;
  std::map<std::string, std::int64_t> counters;
  bool writes = false;
};

struct ServerFacts {
  std::string version = "5.26.0";
  std::string edition = "enterprise";
};

/// Runs one statement on `graph` (changed only when it succeeds; reads run
/// in place).
/// `read_only` refuses writes as the READ access mode does.
std::pair<std::optional<Outcome>, std::optional<CypherError>> run_cypher(Graph& graph,
                                                                         std::string_view statement,
                                                                         const ValMap& parameters,
                                                                         bool read_only,
                                                                         const ServerFacts& facts);

/// Applies what a transaction changed (`changed`, begun as a copy of `base`) to
/// `into`, the graph as committed since: elements it made are added, elements
/// it changed or deleted are written over, and what other sessions committed
/// meanwhile stays. The front's node locks keep two open transactions from
/// writing one node at once; a node changed by a commit after the
/// transaction began and then written by it is written over whole. Fails, changing nothing, where
/// the result would keep a relationship whose node is deleted.
std::optional<CypherError> merge_committed(Graph& into, const Graph& base, const Graph& changed);

/// The nodes below index `committed` (nodes every session shares) that a
/// statement turning `before` into `after` wrote: changed, deleted, or an
/// end of a relationship it made, changed or deleted. These are the nodes it
/// takes the write lock of; a write that changes nothing takes none.
std::set<std::size_t> written_nodes(const Graph& before, const Graph& after, std::size_t committed);

/// The operators of a statement's plan, leaf first (NodeByLabelScan,
/// AllNodesScan, Expand(All), Filter, Unwind, Create, Limit, ...), and what
/// each operator works on; empty when the statement does not parse.
std::vector<std::pair<std::string, std::string>> plan_operators(std::string_view statement);

/// Typed JSON ({"$type", "_value"}) of a value, and back.
void write_typed(core::json::Writer& w, const Graph& graph, const Val& v);
std::optional<Val> read_typed(const core::json::Value& v);

}  // namespace zv::testing::fake_neo4j
