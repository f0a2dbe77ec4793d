// The dialects of the engines that do not speak SQL proper: Redis, MongoDB,
// DynamoDB (PartiQL), Cassandra (CQL), Elasticsearch and Neo4j (Cypher).

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>

#include "core/adapter.h"
#include "core/dialect/dialect.h"
#include "core/dialect/dialect_internal.h"
#include "core/dialect/quoting.h"
#include "core/dialect/shared_bodies.h"
#include "core/dialect/text_util.h"
#include "core/dialect/type_names.h"
#include "core/dialect/worded_dialect.h"
#include "core/profile/base64.h"

namespace zv::core {

namespace {

// --- Redis ------------------------------------------------------------------------

constexpr DialectWords kRedisWords{
    .flavor = SqlFlavor::redis,
    .placeholder = "",
    .begin_sql = "MULTI",
    .commit_sql = "EXEC",
    .rollback_sql = "DISCARD",
};

// Names and values share one quoting rule here: quote_identifier and string_literal both go
// through redis_quote_identifier, so a change to that helper alters both.
class RedisDialect : public WordedDialect {
 public:
  RedisDialect() : WordedDialect(kRedisWords) {}
  std::string quote_identifier(std::string_view name) const override {
    return redis_quote_identifier(name);
  }
  bool needs_quoting(std::string_view name) const override { return redis_needs_quoting(name); }
  std::string string_literal(std::string_view value) const override {
    return redis_quote_identifier(value);
  }
  // The flag, offset and limit are left unnamed because the result does not depend on them: every
  // page request yields the same text.
  std::string paging_clause(std::string_view statement, bool, std::uint64_t,
                            std::uint64_t) const override {
    return unpaged(statement);
  }
  // The bytes themselves, escaped as \xHH inside the quotes: the quoted hex
  // digits alone would be read back as that text.
  std::string write_binary_literal(std::string_view hex) const override {
    // Works on pairs of digits: 4A6f becomes "\x4a\x6f", and empty input gives just the two
    // quotes. The bound i + 1 < hex.size() keeps the second read in range, so an odd last digit is
    // left out. The cast to unsigned char is needed because std::tolower is undefined for negative
    // values.
    std::string out = "\"";
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      out += "\\x";
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(hex[i])));
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(hex[i + 1])));
    }
    out += '"';
    return out;
  }
};

// --- MongoDB ------------------------------------------------------------------------

int hex_value(char c) {
  // The caller must pass a hexadecimal digit. Whatever fails the first two tests is taken as an
  // upper-case letter, so 'F' gives 15, but a character outside the hex digits gives a meaningless
  // number instead of an error.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The filter is a format pattern, so each literal brace is written twice. With "name" and "bob",
// quotes included, as arguments 0 and 1 it becomes { "name": { "$regex": "bob", "$options": "i" }
// }.
constexpr DialectWords kMongoDbWords{
    .flavor = SqlFlavor::mongodb,
    // A bare `{ field: "text" }` is an equality test; the pattern is a regular
    // expression matched without regard to case.
    .contains_filter = "{{ {0}: {{ \"$regex\": {1}, \"$options\": \"i\" }} }}",
    .placeholder = "null",
    .true_literal = "true",
    .false_literal = "false",
    .container = NameContainer::database,
    .error_aborts_transaction = true,
};

class MongoDbDialect : public WordedDialect {
 public:
  MongoDbDialect() : WordedDialect(kMongoDbWords) {}
  std::string quote_identifier(std::string_view name) const override {
    return quote_identifier_json(name);
  }
  bool needs_quoting(std::string_view name) const override { return mongodb_needs_quoting(name); }
  std::string string_literal(std::string_view value) const override {
    return quote_identifier_json(value);
  }
  // Returns the bare regular expression, without quotes. The anchors are added outside the
  // escaping loop so that they keep their special meaning: starts_with on a.b gives ^a\.b,
  // ends_with on 5$ gives 5\$$, and any other match kind gets no anchor.
  std::string text_match_pattern(TextMatch match, std::string_view value) const override {
    std::string out;
    if (match == TextMatch::starts_with) out += '^';
    for (char c : value) {
      // Without the backslash a typed a.b would also match axb. A hyphen needs no escape, since it
      // is special only inside brackets and those are escaped themselves.
      if (std::string_view("\\^$.|?*+()[]{}/").find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
    if (match == TextMatch::ends_with) out += '$';
    return out;
  }
  std::string paging_clause(std::string_view statement, bool, std::uint64_t offset,
                            std::uint64_t limit) const override {
    // The calls are chained onto the statement text, so it must end in an expression that yields a
    // cursor, with no semicolon after it. Offset 20 and limit 10 append .skip(20).limit(10).
    if (offset == 0) return fmt::format("{}.limit({})", statement, limit);
    return fmt::format("{}.skip({}).limit({})", statement, offset, limit);
  }
  std::string qualified_table(const ObjectRef& o) const override {
    return fmt::format("db.getCollection({})", quote_identifier_json(o.name));
  }
  std::string qualified_name(const ObjectRef& o) const override {
    // The short form db.orders works only for names that can follow a dot in JavaScript; my-coll
    // there would be read as a subtraction. Other names fall back to the getCollection form, which
    // takes the name as a string.
    if (needs_quoting(o.name)) return qualified_table(o);
    return fmt::format("db.{}", o.name);
  }

 protected:
  // BinData takes its bytes in base64, not hexadecimal.
  std::string write_binary_literal(std::string_view hex) const override {
    // The string serves as a byte buffer and may hold zero bytes. For 4A6f the pairs give 4 * 16 +
    // 10 = 74 and 6 * 16 + 15 = 111, the bytes "Jo", and the result is BinData(0, "Sm8="). Subtype
    // 0 marks generic binary data.
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes += static_cast<char>(hex_value(hex[i]) * 16 + hex_value(hex[i + 1]));
    }
    return fmt::format("BinData(0, \"{}\")", base64_encode(bytes));
  }
};

// --- DynamoDB -----------------------------------------------------------------------

constexpr DialectWords kDynamoDbWords{
    .flavor = SqlFlavor::partiql,
    .contains_filter = "contains({0}, {1})",
    .binary_literal = "'{}'",
    .true_literal = "true",
    .false_literal = "false",
    .max_insert_rows = 1,
    // contains() and begins_with() take the text itself; PartiQL has no
    // ends-with function.
    .plain_text_match = true,
    .starts_with_filter = "begins_with({0}, {1})",
};

// multi_row_insert and default_row_insert keep the shared SQL shapes, which
// PartiQL lacks: the builders that call them refuse document engines first.
class DynamoDbDialect : public WordedDialect {
 public:
  DynamoDbDialect() : WordedDialect(kDynamoDbWords) {}
  bool needs_quoting(std::string_view name) const override { return dynamodb_needs_quoting(name); }
  bool is_comparable_type(std::string_view type) const override {
    // Binary, number and string are the only types DynamoDB accepts for keys. The match is exact
    // and case-sensitive, so BOOL, M, L and set types such as SS are not comparable.
    return type == "B" || type == "N" || type == "S";
  }
  std::string paging_clause(std::string_view statement, bool, std::uint64_t,
                            std::uint64_t) const override {
    // PartiQL for DynamoDB has no LIMIT or OFFSET clause; a row limit travels as a parameter of
    // the request, so nothing can be added to the text.
    return unpaged(statement);
  }

 protected:
  // A quoted hex text would be read back as a string, not as bytes.
  std::optional<std::string_view> binary_literal_refusal() const override {
    return "PartiQL has no binary literal; bind the value as a parameter.";
  }
};

// --- Cassandra, ScyllaDB --------------------------------------------------------------

constexpr DialectWords kCassandraWords{
    .flavor = SqlFlavor::cql,
    .text_cast = "CAST({} AS text)",
    .contains_filter = "{0} LIKE {1}",
    .binary_literal = "0x{}",
    .begin_sql = "BEGIN BATCH",
    .commit_sql = "APPLY BATCH",
    .true_literal = "true",
    .false_literal = "false",
    .max_insert_rows = 1,
    .container = NameContainer::database,
};

// Cassandra has no offset in its query language and sorts only by clustering columns, so
// paging_clause, client_side_offset and can_sort_any_column describe one set of limits and have to
// stay in agreement.
class CassandraDialect : public WordedDialect {
 public:
  CassandraDialect() : WordedDialect(kCassandraWords) {}
  // Returns the value as an unquoted literal, or nullopt when this type and value have no such
  // form. For example, 42 as int gives 42, TRUE as boolean gives true, and abc as int gives
  // nullopt.
  std::optional<std::string> typed_literal(std::string_view value,
                                           std::string_view type) const override {
    // CQL takes no quoted text for a number, a boolean or a UUID.
    static constexpr std::array<std::string_view, 9> kNumbers = {
        "tinyint", "smallint", "int", "bigint", "varint", "counter", "float", "double", "decimal"};
    const std::string base = base_type_name(type);
    // Both tests matter: the value is copied into the statement without quotes, so a numeric
    // column type alone is not enough and the text itself must be a number. Otherwise control
    // falls through to the nullopt at the end.
    if (std::find(kNumbers.begin(), kNumbers.end(), base) != kNumbers.end() &&
        is_plain_number(value))
      return std::string(value);
    if (base == "boolean") {
      if (iequals_ascii(value, "true")) return std::string("true");
      if (iequals_ascii(value, "false")) return std::string("false");
    }
    if ((base == "uuid" || base == "timeuuid") && is_uuid_text(value)) return std::string(value);
    return std::nullopt;
  }
  bool needs_quoting(std::string_view name) const override { return cassandra_needs_quoting(name); }
  bool is_comparable_type(std::string_view type) const override {
    const std::string base = base_type_name(type);
    static constexpr std::array<std::string_view, 5> kPrefixes = {"frozen", "list", "set", "map",
                                                                  "tuple"};
    // Matching by prefix catches the collection types whether or not the base name still carries
    // its parameters, as in list<int>.
    if (std::any_of(kPrefixes.begin(), kPrefixes.end(),
                    [&](std::string_view p) { return base.starts_with(p); })) {
      return false;
    }
    // These are compared whole, so a parameterised type such as vector<float, 3> is recognised
    // only if base_type_name has removed the part in angle brackets.
    return base != "vector" && base != "duration" && base != "counter";
  }
  std::string paging_clause(std::string_view statement, bool, std::uint64_t offset,
                            std::uint64_t limit) const override {
    // The offset is dropped by the caller, so the server is asked for both.
    const std::uint64_t rows = limit > std::numeric_limits<std::uint64_t>::max() - offset
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : offset + limit;
    // Cassandra rejects many filters on non-key columns unless ALLOW FILTERING is given, and the
    // grammar wants it after LIMIT. The search is purely textual: the keyword must be in upper
    // case with a space on each side to be recognised.
    const bool filtered = statement.find(" WHERE ") != std::string_view::npos;
    return fmt::format("{} LIMIT {}{}", statement, rows, filtered ? " ALLOW FILTERING" : "");
  }
  bool client_side_offset() const override { return true; }
  bool can_sort_any_column() const override { return false; }
};

// --- Elasticsearch --------------------------------------------------------------------

constexpr DialectWords kElasticsearchWords{
    .flavor = SqlFlavor::query_dsl,
    .placeholder = "null",
    .binary_literal = "\"{}\"",
};

class ElasticsearchDialect : public WordedDialect {
 public:
  ElasticsearchDialect() : WordedDialect(kElasticsearchWords) {}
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
    // Query DSL pages through the from and size fields of the request body, so there is no clause
    // to append.
    return unpaged(statement);
  }
  // The name becomes one path segment of a request: anything that could add a
  // segment, a query or a fragment is percent-encoded.
  std::string qualified_table(const ObjectRef& o) const override {
    // A segment made only of dots, such as .., would be resolved as a step up the path, so its
    // dots are encoded too: /%2E%2E. A name like .logs keeps its dot, and an empty name gives just
    // "/".
    const bool only_dots = !o.name.empty() && o.name.find_first_not_of('.') == std::string::npos;
    std::string out = "/";
    for (char ch : o.name) {
      // Encoding goes byte by byte on unsigned values, so a UTF-8 é becomes %C3%A9, and a/b?c
      // becomes /a%2Fb%3Fc.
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
  // Gives the plain name, with neither slash nor encoding, so it cannot stand in for
  // qualified_table in a request path.
  std::string qualified_name(const ObjectRef& o) const override { return o.name; }
};

// --- Neo4j ------------------------------------------------------------------------------

constexpr DialectWords kNeo4jWords{
    .flavor = SqlFlavor::cypher,
    .text_cast = "toString({})",
    .contains_filter = "toLower(toString({0})) CONTAINS toLower({1})",
    .placeholder = "$p{}",
    .binary_literal = "'{}'",
    .true_literal = "true",
    .false_literal = "false",
    .container = NameContainer::database,
    // A failed statement ends the server's explicit transaction.
    .error_aborts_transaction = true,
    // CONTAINS, STARTS WITH and ENDS WITH take the text itself.
    .plain_text_match = true,
    .starts_with_filter = "toLower(toString({0})) STARTS WITH toLower({1})",
    .ends_with_filter = "toLower(toString({0})) ENDS WITH toLower({1})",
};

class Neo4jDialect : public WordedDialect {
 public:
  Neo4jDialect() : WordedDialect(kNeo4jWords) {}
  // Cypher quotes names in backticks as MySQL does, which is why the MySQL helper fits.
  std::string quote_identifier(std::string_view name) const override {
    return mysql_quote_identifier(name);
  }
  bool needs_quoting(std::string_view name) const override { return cypher_needs_quoting(name); }
  // Cypher escapes a quote inside a string with a backslash; doubling it, as in SQL, would end the
  // string early.
  std::string string_literal(std::string_view value) const override {
    return string_literal_backslash_escaped_quote(value);
  }
  std::string paging_clause(std::string_view statement, bool, std::uint64_t offset,
                            std::uint64_t limit) const override {
    // Cypher requires SKIP before LIMIT. Offset 20 and limit 10 append SKIP 20 LIMIT 10, and a
    // zero offset leaves SKIP out.
    if (offset == 0) return fmt::format("{} LIMIT {}", statement, limit);
    return fmt::format("{} SKIP {} LIMIT {}", statement, offset, limit);
  }
  std::string qualified_table(const ObjectRef& o) const override {
    return mysql_quote_identifier(o.name);
  }
  std::string qualified_name(const ObjectRef& o) const override {
    return quote_identifier_if_needed(o.name);
  }
};

}  // namespace

// The object is built on the first call, which C++ makes thread-safe, and lives until the program
// exits, so callers may keep the reference and must not delete it. The other accessors below work
// the same way.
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
// The word tables are constexpr, so they are ready even if an accessor is first called while other
// static objects are still being initialised.
const SqlDialect& neo4j_dialect() {
  static const Neo4jDialect d;
  return d;
}

}  // namespace zv::core
