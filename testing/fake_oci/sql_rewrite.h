#pragma once

// The Oracle forms that SQLite lacks, turned into SQLite text, and the
// placeholders of a statement. Pure functions of the fake.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fake_oci {

struct Placeholder {
  std::string name;  // upper-cased unless quoted or numeric
  std::size_t offset = 0;
  std::size_t length = 0;  // including the ":"
};

/// What CREATE TABLE adds to each primary key column: a NOT NULL that the
/// definition shown to the user leaves out (the key implies it).
inline constexpr std::string_view kKeyNotNull = " CONSTRAINT zv_key NOT NULL";

/// The placeholders in text order, outside literals, quoted names and comments.
std::vector<Placeholder> find_placeholders(std::string_view sql);

/// The first keyword, upper-cased (after blanks, comments and "(").
std::string first_keyword(std::string_view sql);

/// SQLite text for an Oracle statement: placeholders become "?" in order,
/// SYSDATE, SYSTIMESTAMP and USER become function calls, DATE/TIMESTAMP
/// literals plain texts, the user's own schema prefix is dropped, OFFSET ...
/// ROWS and FETCH FIRST/NEXT ... ROWS ONLY become LIMIT/OFFSET, the NaN and
/// infinity constants texts, and the column types of CREATE TABLE quoted so
/// that SQLite keeps the Oracle type text as the declared type.
std::string rewrite_for_sqlite(std::string_view sql, std::string_view user);

/// One statement a MERGE runs as, still in Oracle's text (for
/// rewrite_for_sqlite), with the 1-based position in the MERGE of each of
/// its placeholders in text order (a source's placeholders appear in both).
struct MergePart {
  std::string sql;
  std::vector<std::size_t> positions;
};
/// MERGE INTO t [a] USING (query)|table [s] ON (cond) with WHEN MATCHED THEN
/// UPDATE SET ... [WHERE ...] and/or WHEN NOT MATCHED THEN INSERT [(cols)]
/// VALUES (...) [WHERE ...], as an UPDATE ... FROM and an INSERT ... SELECT
/// WHERE NOT EXISTS, in that order. Empty for any other form (DELETE WHERE
/// among them).
std::vector<MergePart> merge_parts(std::string_view sql);

/// INSERT ALL INTO t [(cols)] VALUES (...) ... SELECT ...: one INSERT ...
/// SELECT per INTO, each over the whole query (its placeholders in every
/// part). Empty for another statement; `malformed` for an INSERT ALL
/// without its VALUES or its closing query (ORA-00928 at the server).
std::vector<MergePart> insert_all_parts(std::string_view sql, bool& malformed);

/// An Oracle error for SQLite's own forms in `sql`: LIMIT (ORA-00933) and a
/// call of a function only SQLite has (ORA-00904), at its offset.
struct SqlRefusal {
  int code = 0;
  std::string text;
  std::size_t offset = 0;
};
std::optional<SqlRefusal> refuse_foreign_forms(std::string_view sql);

/// The quoted names of `sql`, outside literals and comments, each with its
/// offset and whether the statement gives it (an alias: after AS, or right
/// after a column, an expression or a table).
struct QuotedName {
  std::string name;
  std::size_t offset = 0;
  bool alias = false;
};
std::vector<QuotedName> quoted_names(std::string_view sql);

}  // namespace fake_oci
