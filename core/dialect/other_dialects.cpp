// The dialects of the engines that do not speak SQL proper: Redis, MongoDB,
// DynamoDB (PartiQL), Cassandra (CQL), Elasticsearch and Neo4j (Cypher).

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "core/adapter.h"
#include "core/dialect/dialect.h"
#include "core/dialect/dialect_internal.h"
#include "core/dialect/quoting.h"
#include "core/dialect/shared_bodies.h"
#include "core/dialect/text_util.h"
#include "core/dialect/type_names.h"

namespace zv::core {

namespace {

std::optional<std::string> non_empty_database(const ObjectRef& o) {
  if (!o.database.empty()) return o.database;
  return std::nullopt;
}

// --- Redis ------------------------------------------------------------------------

class RedisDialect : public SqlDialect {
 public:
  SqlFlavor flavor() const override { return SqlFlavor::redis; }
  std::string quote_identifier(std::string_view name) const override {
    return redis_quote_identifier(name);
  }
  bool needs_quoting(std::string_view name) const override { return redis_needs_quoting(name); }
  std::string string_literal(std::string_view value) const override {
    return redis_quote_identifier(value);
  }
  std::string placeholder(std::size_t) const override { return ""; }
  std::string paging_clause(std::string_view statement, bool, std::uint64_t,
                            std::uint64_t) const override {
    return std::string(statement);
  }
  std::string_view begin_sql() const override { return "MULTI"; }
  std::string_view commit_sql() const override { return "EXEC"; }
  std::string_view rollback_sql() const override { return "DISCARD"; }

 protected:
  std::string write_binary_literal(std::string_view hex) const override {
    return fmt::format("\"{}\"", hex);
  }
};

// --- MongoDB ------------------------------------------------------------------------

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

class MongoDbDialect : public SqlDialect {
 public:
  SqlFlavor flavor() const override { return SqlFlavor::mongodb; }
  std::string quote_identifier(std::string_view name) const override {
    return quote_identifier_json(name);
  }
  bool needs_quoting(std::string_view name) const override { return mongodb_needs_quoting(name); }
  std::string string_literal(std::string_view value) const override {
    return quote_identifier_json(value);
  }
  // A bare `{ field: "text" }` is an equality test; the pattern is a regular
  // expression matched without regard to case.
  std::string contains_filter(std::string_view e, std::string_view p) const override {
    return fmt::format("{{ {}: {{ \"$regex\": {}, \"$options\": \"i\" }} }}", e, p);
  }
  std::string text_match_pattern(TextMatch match, std::string_view value) const override {
    std::string out;
    if (match == TextMatch::starts_with) out += '^';
    for (char c : value) {
      if (std::string_view("\\^$.|?*+()[]{}/").find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
    if (match == TextMatch::ends_with) out += '$';
    return out;
  }
  std::optional<std::string> container_name(const ObjectRef& o) const override {
    return non_empty_database(o);
  }
  std::string paging_clause(std::string_view statement, bool, std::uint64_t offset,
                            std::uint64_t limit) const override {
    if (offset == 0) return fmt::format("{}.limit({})", statement, limit);
    return fmt::format("{}.skip({}).limit({})", statement, offset, limit);
  }
  std::string placeholder(std::size_t) const override { return "null"; }
  bool error_aborts_transaction() const override { return true; }
  std::string_view boolean_literal(bool v) const override { return v ? "true" : "false"; }
  std::string qualified_table(const ObjectRef& o) const override {
    return fmt::format("db.getCollection({})", quote_identifier_json(o.name));
  }
  std::string qualified_name(const ObjectRef& o) const override {
    if (needs_quoting(o.name)) return qualified_table(o);
    return fmt::format("db.{}", o.name);
  }

 protected:
  // BinData takes its bytes in base64, not hexadecimal.
  std::string write_binary_literal(std::string_view hex) const override {
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes += static_cast<char>(hex_value(hex[i]) * 16 + hex_value(hex[i + 1]));
    }
    return fmt::format("BinData(0, \"{}\")", base64(bytes));
  }
};

// --- DynamoDB -----------------------------------------------------------------------

class DynamoDbDialect : public SqlDialect {
 public:
  SqlFlavor flavor() const override { return SqlFlavor::partiql; }
  bool needs_quoting(std::string_view name) const override { return dynamodb_needs_quoting(name); }
  std::string typed_placeholder(std::size_t, std::string_view) const override {
    return question_placeholder();
  }
  bool is_comparable_type(std::string_view type) const override {
    return type == "B" || type == "N" || type == "S";
  }
  std::string contains_filter(std::string_view e, std::string_view p) const override {
    return fmt::format("contains({}, {})", e, p);
  }
  // contains() and begins_with() take the text itself.
  std::string text_match_pattern(TextMatch, std::string_view value) const override {
    return std::string(value);
  }
  std::optional<std::string> text_match_filter(TextMatch match, std::string_view e,
                                               std::string_view p) const override {
    switch (match) {
      case TextMatch::contains:
        return contains_filter(e, p);
      case TextMatch::starts_with:
        return fmt::format("begins_with({}, {})", e, p);
      case TextMatch::ends_with:
        return std::nullopt;  // PartiQL has no such function
    }
    return std::nullopt;
  }
  std::string paging_clause(std::string_view statement, bool, std::uint64_t,
                            std::uint64_t) const override {
    return std::string(statement);
  }
  std::string placeholder(std::size_t) const override { return question_placeholder(); }
  std::string_view boolean_literal(bool v) const override { return v ? "true" : "false"; }
  std::size_t max_insert_rows() const override { return 1; }

 protected:
  std::string write_binary_literal(std::string_view hex) const override {
    return fmt::format("'{}'", hex);
  }
};

// --- Cassandra, ScyllaDB --------------------------------------------------------------

class CassandraDialect : public SqlDialect {
 public:
  SqlFlavor flavor() const override { return SqlFlavor::cql; }
  bool needs_quoting(std::string_view name) const override { return cassandra_needs_quoting(name); }
  std::string typed_placeholder(std::size_t, std::string_view) const override {
    return question_placeholder();
  }
  std::string text_cast(std::string_view e) const override {
    return fmt::format("CAST({} AS text)", e);
  }
  bool is_comparable_type(std::string_view type) const override {
    const std::string base = base_type_name(type);
    static constexpr std::array<std::string_view, 5> kPrefixes = {"frozen", "list", "set", "map",
                                                                  "tuple"};
    if (std::any_of(kPrefixes.begin(), kPrefixes.end(),
                    [&](std::string_view p) { return base.starts_with(p); })) {
      return false;
    }
    return base != "vector" && base != "duration" && base != "counter";
  }
  std::string contains_filter(std::string_view e, std::string_view p) const override {
    return fmt::format("{} LIKE {}", e, p);
  }
  std::optional<std::string> container_name(const ObjectRef& o) const override {
    return non_empty_database(o);
  }
  std::string paging_clause(std::string_view statement, bool, std::uint64_t offset,
                            std::uint64_t limit) const override {
    // The offset is dropped by the caller, so the server is asked for both.
    const std::uint64_t rows = limit > std::numeric_limits<std::uint64_t>::max() - offset
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : offset + limit;
    const bool filtered = statement.find(" WHERE ") != std::string_view::npos;
    return fmt::format("{} LIMIT {}{}", statement, rows, filtered ? " ALLOW FILTERING" : "");
  }
  std::string placeholder(std::size_t) const override { return question_placeholder(); }
  std::string_view begin_sql() const override { return "BEGIN BATCH"; }
  std::string_view commit_sql() const override { return "APPLY BATCH"; }
  bool client_side_offset() const override { return true; }
  bool can_sort_any_column() const override { return false; }
  std::string_view boolean_literal(bool v) const override { return v ? "true" : "false"; }
  std::size_t max_insert_rows() const override { return 1; }

 protected:
  std::string write_binary_literal(std::string_view hex) const override {
    return fmt::format("0x{}", hex);
  }
};

// --- Elasticsearch --------------------------------------------------------------------

class ElasticsearchDialect : public SqlDialect {
 public:
  SqlFlavor flavor() const override { return SqlFlavor::query_dsl; }
  std::string quote_identifier(std::string_view name) const override {
    return quote_identifier_json(name);
  }
  bool needs_quoting(std::string_view name) const override {
    return elasticsearch_needs_quoting(name);
  }
  std::string string_literal(std::string_view value) const override {
    return quote_identifier_json(value);
  }
  std::string paging_clause(std::string_view statement, bool, std::uint64_t,
                            std::uint64_t) const override {
    return std::string(statement);
  }
  std::string placeholder(std::size_t) const override { return "null"; }
  // The name becomes one path segment of a request: anything that could add a
  // segment, a query or a fragment is percent-encoded.
  std::string qualified_table(const ObjectRef& o) const override {
    const bool only_dots = !o.name.empty() && o.name.find_first_not_of('.') == std::string::npos;
    std::string out = "/";
    for (char ch : o.name) {
      const auto c = static_cast<unsigned char>(ch);
      const bool unreserved = is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == '_' ||
                              c == '~' || (c == '.' && !only_dots);
      if (unreserved) {
        out += ch;
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
    return out;
  }
  std::string qualified_name(const ObjectRef& o) const override { return o.name; }

 protected:
  std::string write_binary_literal(std::string_view hex) const override {
    return fmt::format("\"{}\"", hex);
  }
};

// --- Neo4j ------------------------------------------------------------------------------

class Neo4jDialect : public SqlDialect {
 public:
  SqlFlavor flavor() const override { return SqlFlavor::cypher; }
  std::string quote_identifier(std::string_view name) const override {
    return mysql_quote_identifier(name);
  }
  bool needs_quoting(std::string_view name) const override { return cypher_needs_quoting(name); }
  std::string string_literal(std::string_view value) const override {
    return string_literal_backslash_escaped_quote(value);
  }
  std::string text_cast(std::string_view e) const override {
    return fmt::format("toString({})", e);
  }
  std::string contains_filter(std::string_view e, std::string_view p) const override {
    return fmt::format("toLower(toString({})) CONTAINS toLower({})", e, p);
  }
  // CONTAINS, STARTS WITH and ENDS WITH take the text itself.
  std::string text_match_pattern(TextMatch, std::string_view value) const override {
    return std::string(value);
  }
  std::optional<std::string> text_match_filter(TextMatch match, std::string_view e,
                                               std::string_view p) const override {
    switch (match) {
      case TextMatch::contains:
        return contains_filter(e, p);
      case TextMatch::starts_with:
        return fmt::format("toLower(toString({})) STARTS WITH toLower({})", e, p);
      case TextMatch::ends_with:
        return fmt::format("toLower(toString({})) ENDS WITH toLower({})", e, p);
    }
    return std::nullopt;
  }
  std::optional<std::string> container_name(const ObjectRef& o) const override {
    return non_empty_database(o);
  }
  std::string paging_clause(std::string_view statement, bool, std::uint64_t offset,
                            std::uint64_t limit) const override {
    if (offset == 0) return fmt::format("{} LIMIT {}", statement, limit);
    return fmt::format("{} SKIP {} LIMIT {}", statement, offset, limit);
  }
  std::string placeholder(std::size_t position) const override {
    return fmt::format("$p{}", position);
  }
  std::string_view boolean_literal(bool v) const override { return v ? "true" : "false"; }
  std::string qualified_table(const ObjectRef& o) const override {
    return mysql_quote_identifier(o.name);
  }
  std::string qualified_name(const ObjectRef& o) const override {
    return quote_identifier_if_needed(o.name);
  }

 protected:
  std::string write_binary_literal(std::string_view hex) const override {
    return fmt::format("'{}'", hex);
  }
};

}  // namespace

const SqlDialect& redis_dialect() {
  static const RedisDialect d;
  return d;
}
const SqlDialect& mongodb_dialect() {
  static const MongoDbDialect d;
  return d;
}
const SqlDialect& dynamodb_dialect() {
  static const DynamoDbDialect d;
  return d;
}
const SqlDialect& cassandra_dialect() {
  static const CassandraDialect d;
  return d;
}
const SqlDialect& elasticsearch_dialect() {
  static const ElasticsearchDialect d;
  return d;
}
const SqlDialect& neo4j_dialect() {
  static const Neo4jDialect d;
  return d;
}

}  // namespace zv::core
