/*
 * Turns names into quoted identifiers and decides, engine by engine, whether a bare name would
 * need quotes at all. The quoting functions add delimiters whatever the name holds and never
 * consult the tests, so a caller that prefers bare names asks the matching test first and then
 * picks a form. Most tests pass two character tests and a word table to rule_needs_quoting, which
 * walks the name with next_char and then searches the table; MySQL, Redis and Elasticsearch use
 * loops of other shapes. The tables are constants shared by those tests and the public
 * reserved-word functions, so editing one changes both.
 */
#include "core/dialect/quoting.h"

#include <array>

#include "core/dialect/text_util.h"
#include "core/json/json.h"
#include "core/text.h"

namespace zv::core {

// Takes the raw name, not one already quoted: a second pass would double the delimiters of the
// first. For example a"b becomes "a""b", and an empty name becomes a bare pair of quotes.
std::string quote_identifier_double(std::string_view name) {
  return "\"" + replace_all(name, "\"", "\"\"") + "\"";
}

// A backslash passes through unchanged, because inside MySQL backticks it is an ordinary
// character. That is the difference from quote_identifier_backtick, and the two are not
// interchangeable for names holding a backtick or a backslash.
std::string mysql_quote_identifier(std::string_view name) {
  return "`" + replace_all(name, "`", "``") + "`";
}

// Only the closing bracket can end the identifier, so an opening one is copied as it is: a[b]c
// becomes [a[b]]c].
std::string quote_identifier_bracket(std::string_view name) {
  return "[" + replace_all(name, "]", "]]") + "]";
}

std::string quote_identifier_backtick(std::string_view name) {
  // The inner call has to double the backslashes before the outer one adds its own. For a`b this
  // order gives a\`b; the reverse would turn the added backslash into two, leaving the backtick
  // unescaped and ending the identifier early.
  return "`" + replace_all(replace_all(name, "\\", "\\\\"), "`", "\\`") + "`";
}

std::string quote_identifier_json(std::string_view name) {
  std::string out;
  // No delimiters are added here: the surrounding quotes, like the escapes, are left to the JSON
  // writer.
  json::write_escaped(out, name);
  return out;
}

// Builds the result in one pass over the bytes of the name, so an escape already written is never
// read again and the order of the cases does not matter, unlike in the chained replacements of
// quote_identifier_backtick.
std::string redis_quote_identifier(std::string_view name) {
  // Control bytes are escaped too, so that a generated command stays on one
  // line; the console's argument splitter decodes every escape written here.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // Room for the name and its two quotes. Each escape makes the text longer, up to four bytes for
  // one, and the string then grows as needed.
  out.reserve(name.size() + 2);
  for (char ch : name) {
    // Where char is signed, a byte from 0x80 up would be negative, pass the test for values below
    // 0x20 and index kHex out of range. The unsigned copy prevents that.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Control bytes without a short escape, and DEL, become two hex digits, high half first.
        // For 0x1B, the shift gives 1 and the mask gives 11, so the output is \x1b.
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          // Bytes from 0x80 up also land here and are copied one by one, which keeps UTF-8
          // sequences intact.
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

namespace {

// PostgreSQL
constexpr std::array<std::string_view, 101> kPostgresReserved = {
    "all",
    "analyse",
    "analyze",
    "and",
    "any",
    "array",
    "as",
    "asc",
    "asymmetric",
    "authorization",
    "binary",
    "both",
    "case",
    "cast",
    "check",
    "collate",
    "collation",
    "column",
    "concurrently",
    "constraint",
    "create",
    "cross",
    "current_catalog",
    "current_date",
    "current_role",
    "current_schema",
    "current_time",
    "current_timestamp",
    "current_user",
    "default",
    "deferrable",
    "desc",
    "distinct",
    "do",
    "else",
    "end",
    "except",
    "false",
    "fetch",
    "for",
    "foreign",
    "freeze",
    "from",
    "full",
    "grant",
    "group",
    "having",
    "ilike",
    "in",
    "initially",
    "inner",
    "intersect",
    "into",
    "is",
    "isnull",
    "join",
    "lateral",
    "leading",
    "left",
    "like",
    "limit",
    "localtime",
    "localtimestamp",
    "natural",
    "not",
    "notnull",
    "null",
    "offset",
    "on",
    "only",
    "or",
    "order",
    "outer",
    "overlaps",
    "placing",
    "primary",
    "references",
    "returning",
    "right",
    "select",
    "session_user",
    "similar",
    "some",
    "symmetric",
    "system_user",
    "table",
    "tablesample",
    "then",
    "to",
    "trailing",
    "true",
    "union",
    "unique",
    "user",
    "using",
    "variadic",
    "verbose",
    "when",
    "where",
    "window",
    "with",
};

// MySQL
constexpr std::array<std::string_view, 165> kMysqlReserved = {
    "add",          "all",          "alter",
    "analyze",      "and",          "as",
    "asc",          "before",       "between",
    "bigint",       "binary",       "blob",
    "both",         "by",           "call",
    "cascade",      "case",         "change",
    "char",         "character",    "check",
    "collate",      "column",       "condition",
    "constraint",   "continue",     "convert",
    "create",       "cross",        "cube",
    "current_date", "current_time", "current_timestamp",
    "current_user", "cursor",       "database",
    "databases",    "dec",          "decimal",
    "declare",      "default",      "delete",
    "desc",         "describe",     "distinct",
    "div",          "double",       "drop",
    "dual",         "each",         "else",
    "elseif",       "enclosed",     "escaped",
    "except",       "exists",       "exit",
    "explain",      "false",        "fetch",
    "float",        "for",          "force",
    "foreign",      "from",         "fulltext",
    "function",     "generated",    "grant",
    "group",        "groups",       "having",
    "if",           "ignore",       "in",
    "index",        "inner",        "insert",
    "int",          "integer",      "interval",
    "into",         "is",           "join",
    "key",          "keys",         "kill",
    "lateral",      "leading",      "leave",
    "left",         "like",         "limit",
    "lines",        "load",         "lock",
    "long",         "loop",         "match",
    "mod",          "natural",      "not",
    "null",         "numeric",      "of",
    "on",           "option",       "or",
    "order",        "out",          "outer",
    "over",         "partition",    "precision",
    "primary",      "procedure",    "range",
    "read",         "real",         "recursive",
    "references",   "regexp",       "rename",
    "repeat",       "replace",      "require",
    "restrict",     "return",       "revoke",
    "right",        "rlike",        "row",
    "rows",         "schema",       "schemas",
    "select",       "set",          "show",
    "smallint",     "spatial",      "sql",
    "table",        "terminated",   "then",
    "to",           "trailing",     "trigger",
    "true",         "union",        "unique",
    "unlock",       "unsigned",     "update",
    "usage",        "use",          "using",
    "values",       "varchar",      "when",
    "where",        "while",        "window",
    "with",         "write",        "xor",
};

// SQL Server
constexpr std::array<std::string_view, 185> kSqlServerReserved = {
    "add",
    "all",
    "alter",
    "and",
    "any",
    "as",
    "asc",
    "authorization",
    "backup",
    "begin",
    "between",
    "break",
    "browse",
    "bulk",
    "by",
    "cascade",
    "case",
    "check",
    "checkpoint",
    "close",
    "clustered",
    "coalesce",
    "collate",
    "column",
    "commit",
    "compute",
    "constraint",
    "contains",
    "containstable",
    "continue",
    "convert",
    "create",
    "cross",
    "current",
    "current_date",
    "current_time",
    "current_timestamp",
    "current_user",
    "cursor",
    "database",
    "dbcc",
    "deallocate",
    "declare",
    "default",
    "delete",
    "deny",
    "desc",
    "disk",
    "distinct",
    "distributed",
    "double",
    "drop",
    "dump",
    "else",
    "end",
    "errlvl",
    "escape",
    "except",
    "exec",
    "execute",
    "exists",
    "exit",
    "external",
    "fetch",
    "file",
    "fillfactor",
    "for",
    "foreign",
    "freetext",
    "freetexttable",
    "from",
    "full",
    "function",
    "goto",
    "grant",
    "group",
    "having",
    "holdlock",
    "identity",
    "identity_insert",
    "identitycol",
    "if",
    "in",
    "index",
    "inner",
    "insert",
    "intersect",
    "into",
    "is",
    "join",
    "key",
    "kill",
    "left",
    "like",
    "lineno",
    "load",
    "merge",
    "national",
    "nocheck",
    "nonclustered",
    "not",
    "null",
    "nullif",
    "of",
    "off",
    "offsets",
    "on",
    "open",
    "opendatasource",
    "openquery",
    "openrowset",
    "openxml",
    "option",
    "or",
    "order",
    "outer",
    "over",
    "percent",
    "pivot",
    "plan",
    "precision",
    "primary",
    "print",
    "proc",
    "procedure",
    "public",
    "raiserror",
    "read",
    "readtext",
    "reconfigure",
    "references",
    "replication",
    "restore",
    "restrict",
    "return",
    "revert",
    "revoke",
    "right",
    "rollback",
    "rowcount",
    "rowguidcol",
    "rule",
    "save",
    "schema",
    "securityaudit",
    "select",
    "semantickeyphrasetable",
    "semanticsimilaritydetailstable",
    "semanticsimilaritytable",
    "session_user",
    "set",
    "setuser",
    "shutdown",
    "some",
    "statistics",
    "system_user",
    "table",
    "tablesample",
    "textsize",
    "then",
    "to",
    "top",
    "tran",
    "transaction",
    "trigger",
    "truncate",
    "try_convert",
    "tsequal",
    "union",
    "unique",
    "unpivot",
    "update",
    "updatetext",
    "use",
    "user",
    "values",
    "varying",
    "view",
    "waitfor",
    "when",
    "where",
    "while",
    "with",
    "within",
    "writetext",
};

// Oracle
constexpr std::array<std::string_view, 108> kOracleReserved = {
    "access",    "add",     "all",        "alter",      "and",        "any",       "as",
    "asc",       "audit",   "between",    "by",         "char",       "check",     "cluster",
    "column",    "comment", "compress",   "connect",    "create",     "current",   "date",
    "decimal",   "default", "delete",     "desc",       "distinct",   "drop",      "else",
    "exclusive", "exists",  "file",       "float",      "for",        "from",      "grant",
    "group",     "having",  "identified", "immediate",  "in",         "increment", "index",
    "initial",   "insert",  "integer",    "intersect",  "into",       "is",        "level",
    "like",      "lock",    "long",       "maxextents", "minus",      "mlslabel",  "mode",
    "modify",    "noaudit", "nocompress", "not",        "nowait",     "null",      "number",
    "of",        "offline", "on",         "online",     "option",     "or",        "order",
    "pctfree",   "prior",   "public",     "raw",        "rename",     "resource",  "revoke",
    "row",       "rowid",   "rownum",     "rows",       "select",     "session",   "set",
    "share",     "size",    "smallint",   "start",      "successful", "synonym",   "sysdate",
    "table",     "then",    "to",         "trigger",    "uid",        "union",     "unique",
    "update",    "user",    "validate",   "values",     "varchar",    "varchar2",  "view",
    "whenever",  "where",   "with",
};

// ClickHouse
constexpr std::array<std::string_view, 60> kClickHouseReserved = {
    "all",    "and",    "any",      "array",    "as",      "asc",    "between",  "by",
    "case",   "cast",   "cross",    "database", "default", "desc",   "distinct", "else",
    "end",    "except", "exists",   "false",    "final",   "format", "from",     "full",
    "global", "group",  "having",   "if",       "ilike",   "in",     "inner",    "interval",
    "into",   "is",     "join",     "key",      "left",    "like",   "limit",    "not",
    "null",   "offset", "on",       "or",       "order",   "outer",  "prewhere", "right",
    "sample", "select", "settings", "table",    "then",    "to",     "true",     "union",
    "using",  "when",   "where",    "with",
};

// Snowflake
constexpr std::array<std::string_view, 91> kSnowflakeReserved = {
    "account",
    "all",
    "alter",
    "and",
    "any",
    "as",
    "between",
    "by",
    "case",
    "cast",
    "check",
    "column",
    "connect",
    "connection",
    "constraint",
    "create",
    "cross",
    "current",
    "current_date",
    "current_time",
    "current_timestamp",
    "current_user",
    "database",
    "delete",
    "distinct",
    "drop",
    "else",
    "exists",
    "false",
    "following",
    "for",
    "from",
    "full",
    "grant",
    "group",
    "gscluster",
    "having",
    "ilike",
    "in",
    "increment",
    "inner",
    "insert",
    "intersect",
    "into",
    "is",
    "issue",
    "join",
    "lateral",
    "left",
    "like",
    "localtime",
    "localtimestamp",
    "minus",
    "natural",
    "not",
    "null",
    "of",
    "on",
    "or",
    "order",
    "organization",
    "qualify",
    "regexp",
    "revoke",
    "right",
    "rlike",
    "row",
    "rows",
    "sample",
    "schema",
    "select",
    "set",
    "some",
    "start",
    "table",
    "tablesample",
    "then",
    "to",
    "trigger",
    "true",
    "try_cast",
    "union",
    "unique",
    "update",
    "using",
    "values",
    "view",
    "when",
    "whenever",
    "where",
    "with",
};

// BigQuery
constexpr std::array<std::string_view, 96> kBigQueryReserved = {
    "all",
    "and",
    "any",
    "array",
    "as",
    "asc",
    "assert_rows_modified",
    "at",
    "between",
    "by",
    "case",
    "cast",
    "collate",
    "contains",
    "create",
    "cross",
    "cube",
    "current",
    "default",
    "define",
    "desc",
    "distinct",
    "else",
    "end",
    "enum",
    "escape",
    "except",
    "exclude",
    "exists",
    "extract",
    "false",
    "fetch",
    "following",
    "for",
    "from",
    "full",
    "group",
    "grouping",
    "groups",
    "hash",
    "having",
    "if",
    "ignore",
    "in",
    "inner",
    "intersect",
    "interval",
    "into",
    "is",
    "join",
    "lateral",
    "left",
    "like",
    "limit",
    "lookup",
    "merge",
    "natural",
    "new",
    "no",
    "not",
    "null",
    "nulls",
    "of",
    "on",
    "or",
    "order",
    "outer",
    "over",
    "partition",
    "preceding",
    "proto",
    "qualify",
    "range",
    "recursive",
    "respect",
    "right",
    "rollup",
    "rows",
    "select",
    "set",
    "some",
    "struct",
    "tablesample",
    "then",
    "to",
    "treat",
    "true",
    "unbounded",
    "union",
    "unnest",
    "using",
    "when",
    "where",
    "window",
    "with",
    "within",
};

// Vertica
constexpr std::array<std::string_view, 88> kVerticaReserved = {
    "all",
    "analyse",
    "analyze",
    "and",
    "any",
    "array",
    "as",
    "asc",
    "binary",
    "both",
    "case",
    "cast",
    "check",
    "column",
    "constraint",
    "correlation",
    "create",
    "current_database",
    "current_date",
    "current_schema",
    "current_time",
    "current_timestamp",
    "current_user",
    "default",
    "deferrable",
    "desc",
    "distinct",
    "else",
    "encoded",
    "end",
    "except",
    "false",
    "for",
    "foreign",
    "from",
    "grant",
    "group",
    "grouped",
    "having",
    "in",
    "initially",
    "intersect",
    "interval",
    "intervalym",
    "into",
    "join",
    "ksafe",
    "leading",
    "limit",
    "localtime",
    "localtimestamp",
    "match",
    "minus",
    "not",
    "null",
    "offset",
    "on",
    "only",
    "or",
    "order",
    "pinned",
    "placing",
    "primary",
    "projection",
    "references",
    "schema",
    "segmented",
    "select",
    "session_user",
    "some",
    "sysdate",
    "table",
    "then",
    "timeseries",
    "to",
    "trailing",
    "true",
    "unbounded",
    "union",
    "unique",
    "unsegmented",
    "user",
    "using",
    "when",
    "where",
    "window",
    "with",
    "within",
};

// Cassandra
constexpr std::array<std::string_view, 61> kCassandraReserved = {
    "add",         "allow",  "alter",        "and",          "apply",    "asc",    "authorize",
    "batch",       "begin",  "by",           "columnfamily", "create",   "delete", "desc",
    "describe",    "drop",   "entries",      "execute",      "from",     "full",   "grant",
    "if",          "in",     "index",        "infinity",     "insert",   "into",   "is",
    "keyspace",    "limit",  "materialized", "mbean",        "mbeans",   "modify", "nan",
    "norecursive", "not",    "null",         "of",           "on",       "or",     "order",
    "primary",     "rename", "replace",      "revoke",       "schema",   "select", "set",
    "table",       "to",     "token",        "truncate",     "unlogged", "unset",  "update",
    "use",         "using",  "view",         "where",        "with",
};

// DynamoDB
constexpr std::array<std::string_view, 24> kDynamoDbReserved = {
    "and",   "as",     "between", "by",  "delete",  "exists", "false", "from",
    "in",    "insert", "into",    "is",  "missing", "not",    "null",  "or",
    "order", "remove", "select",  "set", "true",    "update", "value", "where",
};

// Cypher
constexpr std::array<std::string_view, 40> kCypherReserved = {
    "all",      "and",   "as",     "asc",      "by",     "call",  "case",   "create",
    "delete",   "desc",  "detach", "distinct", "else",   "end",   "exists", "false",
    "foreach",  "in",    "is",     "limit",    "match",  "merge", "not",    "null",
    "optional", "or",    "order",  "remove",   "return", "set",   "skip",   "then",
    "true",     "union", "unwind", "when",     "where",  "with",  "xor",    "yield",
};

// Linear search for the whole name, so "order" matches but "order_id" does not. The comparison
// folds both sides, which matters for Oracle and Snowflake: their character tests let only
// upper-case letters through while the tables are in lower case, so TABLE is found only because
// case is ignored.
template <std::size_t N>
bool in_list(const std::array<std::string_view, N>& words, std::string_view name) {
  for (std::string_view w : words) {
    if (iequals_ascii(w, name)) return true;
  }
  return false;
}

using CharTest = bool (*)(char32_t);

// The shared shape of the rules with a character test: empty, a failing first
// character, a failing later one, or a reserved word.
template <std::size_t N>
bool rule_needs_quoting(std::string_view name, CharTest first, CharTest later,
                        const std::array<std::string_view, N>& words) {
  // This has to come before the first next_char call, which reads the byte at pos without checking
  // that there is one.
  if (name.empty()) return true;
  std::size_t pos = 0;
  // next_char moves pos past the character it returns, so the loop below starts at the second
  // character even when the first took several bytes. An undecodable byte comes back as a value
  // above 0xDC00, outside ASCII, and so asks for quotes.
  if (!first(next_char(name, pos))) return true;
  while (pos < name.size()) {
    if (!later(next_char(name, pos))) return true;
  }
  // Reached only by names whose characters all passed. Under the PostgreSQL rule "user" gets here
  // and is found in the table, "user_id" gets here and is not, and "userId" has already been
  // answered at its capital I.
  return in_list(words, name);
}

// These small functions are passed as the first and later arguments of rule_needs_quoting. Where
// one accepts a single case, the other case forces quotes, because the engine would fold the bare
// name and read back a different one.
bool lower_or_underscore(char32_t c) { return is_ascii_lower(c) || c == '_'; }
bool letter_or_underscore(char32_t c) { return is_ascii_letter(c) || c == '_'; }
// Oracle's first character. Without the underscore, _TMP needs quotes there, while Snowflake's
// upper_or_underscore lets it stand bare.
bool upper_only(char32_t c) { return is_ascii_upper(c); }
bool upper_or_underscore(char32_t c) { return is_ascii_upper(c) || c == '_'; }
// Cassandra's first character; a digit or an underscore in that place asks for quotes.
bool lower_only(char32_t c) { return is_ascii_lower(c); }
bool word_char(char32_t c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_'; }
// Shared by MySQL, which applies it to the first character too, and by Vertica and MongoDB, which
// apply it only from the second on.
bool word_or_dollar(char32_t c) { return word_char(c) || c == '$'; }
// PostgreSQL folds bare names to lower case, so userId would read back as userid. Rejecting
// capitals here keeps such names quoted.
bool pg_later(char32_t c) { return is_ascii_lower(c) || is_ascii_digit(c) || c == '_' || c == '$'; }
// The mirror image of pg_later: Oracle folds bare names to upper case, so a lower-case letter is
// what forces quotes. It also accepts the number sign, so EMP#1 can stay bare.
bool oracle_later(char32_t c) {
  return is_ascii_upper(c) || is_ascii_digit(c) || c == '#' || c == '$' || c == '_';
}
// Upper case for the same folding reason as Oracle, but with no number sign: EMP#1 needs quotes in
// Snowflake.
bool snowflake_later(char32_t c) {
  return is_ascii_upper(c) || is_ascii_digit(c) || c == '_' || c == '$';
}
// Differs from pg_later only in refusing the dollar sign.
bool cassandra_later(char32_t c) { return is_ascii_lower(c) || is_ascii_digit(c) || c == '_'; }
// The dollar sign may come first here because the MongoDB shell reads JavaScript, where $ can
// start an identifier.
bool mongo_first(char32_t c) { return is_ascii_letter(c) || c == '_' || c == '$'; }

// Lets MongoDB use rule_needs_quoting for its character tests alone: a search of an empty table
// finds nothing.
constexpr std::array<std::string_view, 0> kNoWords = {};

// The test for engines that name the characters they refuse instead of those they accept. Letters
// of any script, digits and punctuation outside the list stay bare, and an empty name still counts
// as needing quotes.
bool any_char(std::string_view name, std::u32string_view listed) {
  if (name.empty()) return true;
  std::size_t pos = 0;
  while (pos < name.size()) {
    // Decoding whole characters rather than bytes is what lets white space outside ASCII be
    // recognised, since it takes more than one byte in UTF-8.
    const char32_t c = next_char(name, pos);
    if (is_unicode_space(c) || listed.find(c) != std::u32string_view::npos) return true;
  }
  return false;
}

}  // namespace

// For example "order_id" and "a$1" stay bare, "Order" fails on its first letter, "1a" fails
// because a digit may not come first, and "order" is caught by the table.
bool postgres_needs_quoting(std::string_view name) {
  return rule_needs_quoting(name, lower_or_underscore, pg_later, kPostgresReserved);
}

// Written out instead of using rule_needs_quoting because the first character has no rule of its
// own: "1a" and "$x" both stay bare. What matters is whether the name as a whole could be read as
// a number.
bool mysql_needs_quoting(std::string_view name) {
  if (name.empty()) return true;
  // Starts true and is cleared for good by the first character that is not a digit. It would also
  // be true for an empty name, but that case has already returned.
  bool digits_only = true;
  std::size_t pos = 0;
  while (pos < name.size()) {
    const char32_t c = next_char(name, pos);
    if (!word_or_dollar(c)) return true;
    digits_only = digits_only && is_ascii_digit(c);
  }
  // "2024" leaves digits_only set and needs quotes; "2024_log" clears it at the underscore and
  // goes on to the table search, which finds nothing.
  return digits_only || in_list(kMysqlReserved, name);
}

// Both cases are accepted, so OrderId stays bare, while "#tmp" and "a$b" need brackets because
// neither # nor $ passes the tests.
bool sqlserver_needs_quoting(std::string_view name) {
  return rule_needs_quoting(name, letter_or_underscore, word_char, kSqlServerReserved);
}

// EMP$1 stays bare, "emp" fails on its first letter, and ORDER passes the characters but is found
// in the table.
bool oracle_needs_quoting(std::string_view name) {
  return rule_needs_quoting(name, upper_only, oracle_later, kOracleReserved);
}

// _TMP$1 stays bare, "tmp" fails on its first letter, and SAMPLE is caught by the table.
bool snowflake_needs_quoting(std::string_view name) {
  return rule_needs_quoting(name, upper_or_underscore, snowflake_later, kSnowflakeReserved);
}

// The same character tests as SQL Server, so only the tables tell the two apart: "final" needs
// quotes here and not there.
bool clickhouse_needs_quoting(std::string_view name) {
  return rule_needs_quoting(name, letter_or_underscore, word_char, kClickHouseReserved);
}

// A dash fails word_char, so my-table needs quotes, as does a dotted path passed as one name.
// Split such a path before calling if each part should be judged alone.
bool bigquery_needs_quoting(std::string_view name) {
  return rule_needs_quoting(name, letter_or_underscore, word_char, kBigQueryReserved);
}

// Accepts both cases, unlike the PostgreSQL rule, and a dollar sign from the second character on:
// "a$b" stays bare and "$a" does not.
bool vertica_needs_quoting(std::string_view name) {
  return rule_needs_quoting(name, letter_or_underscore, word_or_dollar, kVerticaReserved);
}

// "user_id" stays bare, while "_id" and "userId" need quotes, the first for its underscore and the
// second for its capital. The words "nan" and "infinity" are caught by the table.
bool cassandra_needs_quoting(std::string_view name) {
  return rule_needs_quoting(name, lower_only, cassandra_later, kCassandraReserved);
}

// Whole-word matching shows here: "value" is in the table and needs quotes, while "values" is not
// and stays bare.
bool dynamodb_needs_quoting(std::string_view name) {
  return rule_needs_quoting(name, letter_or_underscore, word_char, kDynamoDbReserved);
}

bool mongodb_needs_quoting(std::string_view name) {
  // A dot fails word_or_dollar, so a collection called logs.daily needs quotes. Names that pass go
  // on to the shell's own names below.
  if (rule_needs_quoting(name, mongo_first, word_or_dollar, kNoWords)) return true;
  static constexpr std::array<std::string_view, 5> kShellNames = {
      "getName", "aggregate", "runCommand", "getSiblingDB", "getCollection"};
  for (std::string_view n : kShellNames) {
    // Exact comparison, because JavaScript property names are case-sensitive: "getName" would
    // reach the shell's own member, but "getname" is an ordinary collection name and stays bare.
    if (n == name) return true;
  }
  return false;
}

// The colon is not listed, so a usual key such as user:1 stays bare, while "my key" needs quotes
// for its space.
bool redis_needs_quoting(std::string_view name) { return any_char(name, U"\"'\\"); }

// The comma and slash are listed but the single quote is not, unlike in the Redis rule. So
// "logs-2024.01" stays bare and "a,b" needs quotes.
bool elasticsearch_needs_quoting(std::string_view name) { return any_char(name, U"\",/\\"); }

// Person stays bare, "first name" fails at the space, and MATCH is caught by the table despite its
// capitals.
bool cypher_needs_quoting(std::string_view name) {
  return rule_needs_quoting(name, letter_or_underscore, word_char, kCypherReserved);
}

// The span points into constant tables that live as long as the program, so callers may keep it. A
// new engine needs an enumerator, a table and a case here. Each table states its own size, which
// must follow its contents: too small a number does not compile, and too large a one pads the span
// with empty words.
std::span<const std::string_view> reserved_words(ReservedWords list) {
  switch (list) {
    case ReservedWords::postgres:
      return kPostgresReserved;
    case ReservedWords::mysql:
      return kMysqlReserved;
    case ReservedWords::sqlserver:
      return kSqlServerReserved;
    case ReservedWords::oracle:
      return kOracleReserved;
    case ReservedWords::clickhouse:
      return kClickHouseReserved;
    case ReservedWords::snowflake:
      return kSnowflakeReserved;
    case ReservedWords::bigquery:
      return kBigQueryReserved;
    case ReservedWords::vertica:
      return kVerticaReserved;
    case ReservedWords::cassandra:
      return kCassandraReserved;
    case ReservedWords::dynamodb:
      return kDynamoDbReserved;
    case ReservedWords::cypher:
      return kCypherReserved;
  }
  // Reached only by a value that is not one of the enumerators; the empty span then makes
  // is_reserved_word answer false.
  return {};
}

// Answers for the table alone, without any character test. An empty name is therefore false here
// although the quoting tests return true for it, and a false answer does not mean that a name can
// stand bare.
bool is_reserved_word(ReservedWords list, std::string_view name) {
  for (std::string_view w : reserved_words(list)) {
    if (iequals_ascii(w, name)) return true;
  }
  return false;
}

}  // namespace zv::core
