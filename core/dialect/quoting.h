#pragma once

// Identifier quoting forms, the per-engine rules for when a bare name would not
// read back as the same name, and the reserved-word tables behind them. Pure;
// never fail, whatever the text.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zv::core {

// --- Quoting forms ---------------------------------------------------------

/// "name" with each `"` doubled.
std::string quote_identifier_double(std::string_view name);
/// `name` with each backtick doubled (MySQL, Neo4j).
std::string mysql_quote_identifier(std::string_view name);
/// [name] with each `]` doubled (SQL Server).
std::string quote_identifier_bracket(std::string_view name);
/// `name` with each backslash doubled, then each backtick escaped with a
/// backslash (ClickHouse, BigQuery).
std::string quote_identifier_backtick(std::string_view name);
/// The name as a JSON string (MongoDB, Elasticsearch).
std::string quote_identifier_json(std::string_view name);
/// "name" with each backslash doubled, then each `"` escaped (Redis).
std::string redis_quote_identifier(std::string_view name);

// --- When a name needs quotes ----------------------------------------------
// Letters and digits are ASCII only: any other character, a non-ASCII letter
// included, makes a rule with a character test ask for quotes. Reserved words
// are matched against the whole name ignoring ASCII case.

bool postgres_needs_quoting(std::string_view name);
/// One test for every character; a name of digits only needs quotes too.
bool mysql_needs_quoting(std::string_view name);
bool sqlserver_needs_quoting(std::string_view name);
bool oracle_needs_quoting(std::string_view name);
bool snowflake_needs_quoting(std::string_view name);
bool clickhouse_needs_quoting(std::string_view name);
bool bigquery_needs_quoting(std::string_view name);
bool vertica_needs_quoting(std::string_view name);
/// An underscore is not accepted first.
bool cassandra_needs_quoting(std::string_view name);
bool dynamodb_needs_quoting(std::string_view name);
/// No word list; the shell's own names (getName, aggregate, runCommand,
/// getSiblingDB, getCollection) need quotes, compared exactly.
bool mongodb_needs_quoting(std::string_view name);
/// Empty, or holding Unicode white space, `"`, `'` or a backslash.
bool redis_needs_quoting(std::string_view name);
/// Empty, or holding Unicode white space, `"`, `,`, `/` or a backslash.
bool elasticsearch_needs_quoting(std::string_view name);
/// The Cypher name rule: empty, a first character that is not an ASCII letter
/// or underscore, a later one that is not an ASCII letter, digit or underscore,
/// or one of the 40 Cypher reserved words (ignoring ASCII case). The Neo4j
/// engine calls it directly too.
bool cypher_needs_quoting(std::string_view name);

// --- Reserved words --------------------------------------------------------

enum class ReservedWords : std::uint8_t {
  postgres,
  mysql,
  sqlserver,
  oracle,
  clickhouse,
  snowflake,
  bigquery,
  vertica,
  cassandra,
  dynamodb,
  cypher,
};

/// The list in lower case, in its fixed order.
std::span<const std::string_view> reserved_words(ReservedWords list);
/// True when `name` equals a word of the list, ignoring ASCII case.
bool is_reserved_word(ReservedWords list, std::string_view name);

}  // namespace zv::core
