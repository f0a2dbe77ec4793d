/*
 * Reads Oracle's ALL_* dictionary views and turns their text rows into the core description of a
 * table. The loaders run SQL and hand errors on, while pure functions read the rows by column
 * position, so a select list and its reader must change together. The readers that fold several
 * rows into one item compare neighbours and therefore depend on the ORDER BY of their statement.
 * read_table_structure runs the steps in sequence: the columns come before the indexes, whose
 * reader needs their NOT NULL flags, and the loaded foreign keys are then matched to the
 * constraint groups by name.
 */
#include "engines/oracle/structure.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/dialect/dialect.h"
#include "core/dialect/quoting.h"
#include "engines/oracle/catalog.h"
#include "engines/oracle/text_rows.h"

namespace zv::engines::oracle {

namespace {

// Order matters: the first value answers :1 and the second :2.
std::vector<TextBind> text_binds(const std::vector<std::string>& values) {
  return {values.begin(), values.end()};
}

std::string quote_if_needed(std::string_view name) {
  return core::oracle_needs_quoting(name) ? core::quote_identifier_double(name) : std::string(name);
}

// Text of nothing but blanks gives an empty string. For "  a b " the first kept position is 2 and
// the last 4, so three characters are copied and the inner blank stays.
std::string trim_blanks(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

bool one_of(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

core::ObjectRef table_ref(std::string_view database, std::string schema, std::string name) {
  core::ObjectRef r;
  r.kind = core::ObjectKind::table;
  r.database = std::string(database);
  r.schema = std::move(schema);
  r.name = std::move(name);
  return r;
}

}  // namespace

// --- Foreign keys ------------------------------------------------------------------

std::string foreign_key_statement(ForeignKeysOf of) {
  // The filter is one of three fixed texts, so the format call below puts no caller data into the
  // SQL; values travel as binds. A new enumerator needs its own case, since an empty filter would
  // leave "AND ORDER BY" behind.
  std::string_view filter;
  switch (of) {
    case ForeignKeysOf::table:
      filter = "k.owner = :1 AND k.table_name = :2";
      break;
    case ForeignKeysOf::schema:
      filter = "k.owner = :1";
      break;
    // Testing columns of the outer-joined r drops keys whose referenced constraint was not found,
    // so for this case the join acts as an inner one.
    case ForeignKeysOf::referencing:
      filter = "r.owner = :1 AND r.table_name = :2 AND r.constraint_type IN ('P', 'U')";
      break;
  }
  // Joining rc on the same position puts the n-th referenced column beside the n-th key column.
  // The outer joins keep a key whose referenced side is not visible to this user, with nulls
  // there. The sort makes the rows of one constraint adjacent and in key order, which
  // foreign_keys_from_rows needs.
  return fmt::format(
      "SELECT k.owner, k.table_name, k.constraint_name, k.delete_rule, k.r_owner, r.table_name, "
      "kc.column_name, rc.column_name FROM all_constraints k LEFT JOIN all_cons_columns kc ON "
      "kc.owner = k.owner AND kc.constraint_name = k.constraint_name LEFT JOIN all_constraints r "
      "ON r.owner = k.r_owner AND r.constraint_name = k.r_constraint_name LEFT JOIN "
      "all_cons_columns rc ON rc.owner = k.r_owner AND rc.constraint_name = k.r_constraint_name "
      "AND rc.position = kc.position WHERE k.constraint_type = 'R' AND {} ORDER BY k.owner, "
      "k.table_name, k.constraint_name, kc.position",
      filter);
}

std::vector<core::ForeignKey> foreign_keys_from_rows(std::string_view database,
                                                     const std::vector<core::TextRow>& rows) {
  std::vector<core::ForeignKey> out;
  for (std::size_t i = 0; i < rows.size();) {
    // Finds the run [i, end) of rows with the same owner and constraint name. With rows FK_A,
    // FK_A, FK_B the first run is 0 to 2 and the next 2 to 3.
    std::size_t end = i + 1;
    while (end < rows.size() &&
           core::row_opt_text(rows[end], 0) == core::row_opt_text(rows[i], 0) &&
           core::row_opt_text(rows[end], 2) == core::row_opt_text(rows[i], 2))
      ++end;
    const core::TextRow& first = rows[i];
    // Without a referenced owner there is no target to name, so the whole run is skipped; i still
    // moves on to its end.
    if (core::row_opt_text(first, 4)) {
      core::ForeignKey fk;
      fk.name = core::row_text(first, 2);
      fk.source = table_ref(database, core::row_text(first, 0), core::row_text(first, 1));
      fk.target = table_ref(database, core::row_text(first, 4), core::row_text(first, 5));
      // NO ACTION is Oracle's default and has no ON DELETE clause, so it is left unset and the
      // definition text built later omits it.
      auto rule = core::row_opt_text(first, 3);
      if (rule && *rule != "NO ACTION") fk.on_delete = std::move(rule);
      // Each side skips its own nulls, so target_columns is shorter than columns when referenced
      // columns could not be read.
      for (std::size_t k = i; k < end; ++k) {
        if (auto c = core::row_opt_text(rows[k], 6)) fk.columns.push_back(std::move(*c));
        if (auto c = core::row_opt_text(rows[k], 7)) fk.target_columns.push_back(std::move(*c));
      }
      out.push_back(std::move(fk));
    }
    i = end;
  }
  return out;
}

core::Result<std::vector<core::ForeignKey>> load_foreign_keys(
    Connection& conn, std::string_view database, ForeignKeysOf of,
    const std::vector<std::string>& binds) {
  // The number of binds must fit the filter: one value for schema, two for table and referencing.
  auto rows = query_text_rows(conn, foreign_key_statement(of), text_binds(binds));
  if (!rows) return std::unexpected(rows.error());
  return foreign_keys_from_rows(database, *rows);
}

// --- Indexes -----------------------------------------------------------------------

std::vector<OracleIndex> indexes_from_rows(const core::ObjectRef& table,
                                           const std::vector<core::ColumnInfo>& columns,
                                           const std::optional<std::string>& primary_index,
                                           const std::vector<core::TextRow>& rows) {
  const core::SqlDialect& dialect = core::oracle_dialect();
  const std::string table_name = dialect.qualified_name(table);
  std::vector<OracleIndex> out;
  for (std::size_t i = 0; i < rows.size();) {
    std::size_t end = i + 1;
    // Relies on the sort by index name, then column position: a run is one index and its rows are
    // the keys in order.
    while (end < rows.size() && core::row_opt_text(rows[end], 0) == core::row_opt_text(rows[i], 0))
      ++end;
    const core::TextRow& r0 = rows[i];
    OracleIndex ix;
    // This local flag differs from ix.info.plain: a descending key clears only the latter, because
    // it can still help to identify a row. An ascending expression clears both.
    bool plain = true, expressions = false;
    std::vector<std::string> positions;
    for (std::size_t k = i; k < end; ++k) {
      const core::TextRow& r = rows[k];
      const auto expression = core::row_opt_text(r, 4);
      const bool desc = core::row_text(r, 3) == "DESC";
      // An expression is SQL text already and goes in unquoted, while a column name is quoted if
      // Oracle needs it. A descending key on CREATED therefore reads "CREATED" DESC, quotes
      // included.
      std::string text =
          expression ? trim_blanks(*expression) : quote_if_needed(core::row_text(r, 2));
      if (desc) text += " DESC";
      positions.push_back(std::move(text));
      // A descending key is stored as an expression over the quoted column.
      if (expression && !desc) plain = false, expressions = true;
      // For a descending key the dictionary lists a system-generated column name, so the real one
      // is cut out of the expression. In "CREATED" the quotes are at 0 and 8, which gives the 7
      // characters from 1. Without a pair of quotes the whole expression is kept.
      if (expression && desc) {
        const auto q1 = expression->find('"');
        const auto q2 = q1 == std::string::npos ? q1 : expression->find('"', q1 + 1);
        ix.info.columns.push_back(
            q2 == std::string::npos ? *expression : expression->substr(q1 + 1, q2 - q1 - 1));
      } else {
        ix.info.columns.push_back(core::row_text(r, 2));
      }
      if (desc) ix.info.plain = false;
    }
    ix.info.name = core::row_text(r0, 0);
    ix.info.unique = core::row_text(r0, 1) == "UNIQUE";
    const bool bitmap = core::row_text(r0, 5).starts_with("BITMAP");
    // An index may belong to another schema than its table, so its owner comes from the row and
    // not from the table reference.
    core::ObjectRef own;
    own.kind = core::ObjectKind::index;
    own.database = table.database;
    own.schema = core::row_text(r0, 6);
    own.name = ix.info.name;
    std::string joined;
    for (const auto& p : positions) joined += (joined.empty() ? "" : ", ") + p;
    ix.info.definition =
        fmt::format("CREATE {}{}INDEX {} ON {} ({})", ix.info.unique ? "UNIQUE " : "",
                    bitmap ? "BITMAP " : "", dialect.qualified_name(own), table_name, joined);
    ix.info.primary = primary_index && *primary_index == core::row_text(r0, 0);
    if (expressions || bitmap) ix.info.plain = false;
    // Descending keys still cover whole column values; an ascending expression does not count as
    // such.
    ix.info.whole_key = !expressions;
    // A unique index accepts several rows whose keys are all null, so each key column must be
    // found in the table's columns as NOT NULL. With no column list nothing can be proved, and the
    // answer is false.
    ix.identifies_rows =
        ix.info.unique && plain && !columns.empty() &&
        std::all_of(ix.info.columns.begin(), ix.info.columns.end(), [&](const std::string& n) {
          return std::any_of(columns.begin(), columns.end(),
                             [&](const core::ColumnInfo& c) { return c.name == n && !c.nullable; });
        });
    out.push_back(std::move(ix));
    i = end;
  }
  return out;
}

core::Result<std::vector<OracleIndex>> load_indexes(
    Connection& conn, const core::ObjectRef& table, const std::vector<core::ColumnInfo>& columns,
    const std::optional<std::string>& primary_index) {
  if (!table.schema) return std::unexpected(schema_required());
  // all_ind_expressions has rows just for expression keys, so the outer join leaves column 4 null
  // for ordinary ones. LOB indexes are left out because Oracle creates and manages them itself.
  auto rows = query_text_rows(
      conn,
      "SELECT i.index_name, i.uniqueness, ic.column_name, ic.descend, e.column_expression, "
      "i.index_type, i.owner FROM all_indexes i JOIN all_ind_columns ic ON ic.index_owner = "
      "i.owner AND ic.index_name = i.index_name LEFT JOIN all_ind_expressions e ON e.index_owner "
      "= ic.index_owner AND e.index_name = ic.index_name AND e.column_position = "
      "ic.column_position WHERE i.table_owner = :1 AND i.table_name = :2 AND i.index_type <> "
      "'LOB' ORDER BY i.index_name, ic.column_position",
      text_binds({*table.schema, table.name}));
  if (!rows) return std::unexpected(rows.error());
  return indexes_from_rows(table, columns, primary_index, *rows);
}

// --- Columns -------------------------------------------------------------------------

std::string oracle_column_type(const core::TextRow& row) {
  const std::string t = core::row_text(row, 1);
  const std::int64_t length = core::row_i64(row, 2).value_or(0);
  const auto precision = core::row_i64(row, 3);
  const auto scale = core::row_i64(row, 4);
  const std::int64_t chars = core::row_i64(row, 10).value_or(0);
  // Rows too short to hold the length unit count as byte semantics. With byte length 80 and
  // character length 20, a VARCHAR2 reads VARCHAR2(20 CHAR) under unit C and VARCHAR2(80)
  // otherwise.
  const bool char_semantics = row.size() >= 12 && core::row_text(row, 11) == "C";
  if (t == "RAW") return fmt::format("{}({})", t, length);
  if (t == "CHAR" || t == "VARCHAR2")
    return char_semantics ? fmt::format("{}({} CHAR)", t, chars) : fmt::format("{}({})", t, length);
  // National types are declared in characters, whereas data_length counts bytes, so the character
  // length is used.
  if (t == "NCHAR" || t == "NVARCHAR2") return fmt::format("{}({})", t, chars);
  if (t == "NUMBER") {
    // Oracle reports INTEGER as a NUMBER with scale 0 and no precision; a null scale does not
    // compare equal to 0 and gives a bare NUMBER. Precision 10 gives NUMBER(10,2) with scale 2 and
    // NUMBER(10) with scale 0.
    if (!precision) return scale == 0 ? "INTEGER" : "NUMBER";
    if (!scale) return "NUMBER";
    if (*scale == 0) return fmt::format("NUMBER({})", *precision);
    return fmt::format("NUMBER({},{})", *precision, *scale);
  }
  if (t == "FLOAT") return precision ? fmt::format("FLOAT({})", *precision) : "FLOAT";
  return t;
}

core::ColumnInfo column_from_row(const core::TextRow& row) {
  core::ColumnInfo c;
  // The type lists below compare the bare dictionary name; the formatted text would not match, for
  // example RAW(16) against RAW.
  const std::string type = core::row_text(row, 1);
  c.name = core::row_text(row, 0);
  c.data_type = oracle_column_type(row);
  c.nullable = core::row_bool(row, 5);
  // The dictionary keeps the default as it was typed, including trailing blanks and line breaks. A
  // default of NULL means the same as having none.
  if (auto d = core::row_opt_text(row, 6)) {
    std::string v = trim_blanks(*d);
    if (!v.empty() && v != "NULL") c.default_value = std::move(v);
  }
  c.primary_key = core::row_bool(row, 13);
  c.identity = core::row_bool(row, 7);
  c.generated = c.identity || core::row_bool(row, 8);
  // Column 12 is the owner of the data type, which is null for ordinary built-in types, so columns
  // of user-defined types are not editable either. Identity columns are excluded through the
  // generated flag.
  c.editable = !c.generated &&
               !one_of(type, {"RAW", "BLOB", "LONG", "JSON", "BFILE", "ROWID", "UROWID", "XMLTYPE",
                              "LONG RAW", "SDO_GEOMETRY"}) &&
               !core::row_opt_text(row, 12);
  c.numeric = one_of(type, {"NUMBER", "FLOAT", "INTEGER", "BINARY_FLOAT", "BINARY_DOUBLE"});
  if (auto cm = core::row_opt_text(row, 9); cm && !cm->empty()) c.comment = std::move(cm);
  c.display = one_of(type, {"JSON", "XMLTYPE", "SDO_GEOMETRY"});
  return c;
}

std::string quote_column_list(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + quote_if_needed(n);
  return out;
}

// --- Constraints ---------------------------------------------------------------------

bool is_not_null_check(const ConstraintGroup& g) {
  // Both signs are needed: a check the user named stays visible even if its text is the same. "ID"
  // IS NOT NULL matches, while "A" IS NOT NULL AND "B" IS NOT NULL is a real check and is ruled
  // out by the AND.
  if (!g.generated_name || !g.condition) return false;
  std::string_view c = *g.condition;
  const auto e = c.find_last_not_of(" \t\r\n\f\v");
  const std::string_view trimmed =
      e == std::string_view::npos ? std::string_view() : c.substr(0, e + 1);
  return trimmed.size() >= 11 && trimmed.ends_with("IS NOT NULL") &&
         c.find(" AND ") == std::string_view::npos;
}

std::vector<ConstraintGroup> constraint_groups_from_rows(const std::vector<core::TextRow>& rows) {
  std::vector<ConstraintGroup> out;
  for (const auto& r : rows) {
    const std::string name = core::row_text(r, 0);
    // Only the last group is compared, so the rows of a constraint must be adjacent. Follow-up
    // rows add just their column; type, condition and name origin repeat on each row and are taken
    // from the first.
    if (!out.empty() && out.back().name == name) {
      if (auto c = core::row_opt_text(r, 2)) out.back().columns.push_back(std::move(*c));
      continue;
    }
    ConstraintGroup g;
    g.name = name;
    g.type = core::row_text(r, 1);
    if (auto c = core::row_opt_text(r, 2)) g.columns.push_back(std::move(*c));
    g.condition = core::row_opt_text(r, 3);
    g.generated_name = core::row_text(r, 4) == "GENERATED NAME";
    out.push_back(std::move(g));
  }
  return out;
}

std::optional<std::vector<std::string>> pick_row_identity(
    const std::optional<std::vector<std::string>>& primary_key,
    const std::vector<OracleIndex>& indexes) {
  if (primary_key) return primary_key;
  // load_indexes sorts by name, so among several suitable indexes the first by name wins.
  for (const auto& ix : indexes)
    if (ix.identifies_rows) return ix.info.columns;
  return std::nullopt;
}

std::optional<core::TableSize> oracle_table_size(Connection& conn, std::string_view schema,
                                                 std::string_view table) {
  // The LIKE patterns also take in partition segments, and NVL turns "no matching segment" into 0.
  // LOB segments match neither pattern and are not counted. Both placeholders occur twice but need
  // one value each.
  auto statement = [](std::string_view view, std::string_view owner) {
    return fmt::format(
        "SELECT NVL(SUM(CASE WHEN s.segment_type LIKE 'TABLE%' THEN s.bytes END), 0), "
        "NVL(SUM(CASE WHEN s.segment_type LIKE 'INDEX%' THEN s.bytes END), 0) FROM {} s WHERE {} "
        "(s.segment_name = :2 OR s.segment_name IN (SELECT index_name FROM all_indexes WHERE "
        "table_owner = :1 AND table_name = :2))",
        view, owner);
  };
  const std::vector<TextBind> binds = {std::string(schema), std::string(table)};
  std::optional<core::TextRow> used;
  // user_segments covers the session's own schema, so the USER test makes the sums 0 for a foreign
  // one. A failure, a missing row or 0 table bytes all lead on to dba_segments.
  if (auto own = query_first_text_row(conn, statement("user_segments", "USER = :1 AND"), binds);
      own && *own && core::row_i64(**own, 0).value_or(0) > 0)
    used = std::move(**own);
  if (!used) {
    // Reading dba_segments takes extra privileges, so a failure here means an unknown size and
    // must not fail the whole structure.
    auto any = query_first_text_row(conn, statement("dba_segments", "s.owner = :1 AND"), binds);
    if (!any || !*any) return std::nullopt;
    used = std::move(**any);
  }
  const auto table_bytes = core::row_i64(*used, 0);
  if (!table_bytes) return std::nullopt;
  const std::int64_t index_bytes = core::row_i64(*used, 1).value_or(0);
  core::TableSize size;
  // Example: 65536 table bytes and 131072 index bytes give a total of 196608.
  size.table_bytes = static_cast<std::uint64_t>(*table_bytes);
  size.index_bytes = static_cast<std::uint64_t>(index_bytes);
  size.total_bytes = *size.table_bytes + *size.index_bytes;
  return size;
}

// --- The whole structure ---------------------------------------------------------------

core::Result<core::TableStructure> read_table_structure(Connection& conn,
                                                        const core::ObjectRef& ref) {
  using K = core::ObjectKind;
  // Must come first, since the schema is dereferenced for the binds below.
  if (!ref.schema) return std::unexpected(schema_required());
  auto summary = lookup_object(conn, ref);
  if (!summary) return std::unexpected(summary.error());
  const std::vector<std::string> names = {*ref.schema, ref.name};
  core::TableStructure out;
  out.object = ref;
  // The kind found on the server replaces the one the caller passed.
  out.object.kind = summary->kind;
  // The select list is numbered 0 to 13 in column_from_row and oracle_column_type. Hidden columns,
  // such as those Oracle adds for expression indexes, are filtered out.
  auto column_rows = query_text_rows(
      conn,
      "SELECT c.column_name, c.data_type, c.data_length, c.data_precision, c.data_scale, "
      "c.nullable, c.data_default, c.identity_column, c.virtual_column, cc.comments, "
      "c.char_length, c.char_used, c.data_type_owner, CASE WHEN EXISTS (SELECT 1 FROM "
      "all_constraints k JOIN all_cons_columns kc ON kc.owner = k.owner AND kc.constraint_name = "
      "k.constraint_name WHERE k.owner = c.owner AND k.table_name = c.table_name AND "
      "k.constraint_type = 'P' AND kc.column_name = c.column_name) THEN 'Y' ELSE 'N' END FROM "
      "all_tab_cols c LEFT JOIN all_col_comments cc ON cc.owner = c.owner AND cc.table_name = "
      "c.table_name AND cc.column_name = c.column_name WHERE c.owner = :1 AND c.table_name = :2 "
      "AND c.hidden_column = 'NO' ORDER BY c.column_id",
      text_binds(names));
  if (!column_rows) return std::unexpected(column_rows.error());
  for (const auto& r : *column_rows) out.columns.push_back(column_from_row(r));
  // The DECODE lists primary key, unique, foreign key and check constraints in that order; the
  // name and position after it keep each group together for constraint_groups_from_rows.
  auto constraint_rows = query_text_rows(
      conn,
      "SELECT k.constraint_name, k.constraint_type, kc.column_name, k.search_condition_vc, "
      "k.generated FROM all_constraints k LEFT JOIN all_cons_columns kc ON kc.owner = k.owner AND "
      "kc.constraint_name = k.constraint_name WHERE k.owner = :1 AND k.table_name = :2 AND "
      "k.constraint_type IN ('P', 'U', 'R', 'C') ORDER BY DECODE(k.constraint_type, 'P', 0, 'U', "
      "1, 'R', 2, 3), k.constraint_name, kc.position",
      text_binds(names));
  if (!constraint_rows) return std::unexpected(constraint_rows.error());
  const auto groups = constraint_groups_from_rows(*constraint_rows);
  auto keys = load_foreign_keys(conn, ref.database, ForeignKeysOf::table, names);
  if (!keys) return std::unexpected(keys.error());
  auto primary = query_first_text_row(conn,
                                      "SELECT index_name FROM all_constraints WHERE owner = :1 AND "
                                      "table_name = :2 AND constraint_type = 'P'",
                                      text_binds(names));
  if (!primary) return std::unexpected(primary.error());
  // No row means no primary key, which is not an error: no index is then marked as primary.
  const std::optional<std::string> primary_index =
      *primary ? core::row_opt_text(**primary, 0) : std::nullopt;
  auto indexes = load_indexes(conn, ref, out.columns, primary_index);
  if (!indexes) return std::unexpected(indexes.error());

  const core::SqlDialect& dialect = core::oracle_dialect();
  std::optional<std::vector<std::string>> primary_columns;
  for (const auto& g : groups) {
    if (g.type == "P") {
      if (!primary_columns) primary_columns = g.columns;
      out.constraints.push_back({core::ConstraintKind::primary_key, g.name,
                                 fmt::format("PRIMARY KEY ({})", quote_column_list(g.columns))});
    } else if (g.type == "U") {
      out.constraints.push_back({core::ConstraintKind::unique, g.name,
                                 fmt::format("UNIQUE ({})", quote_column_list(g.columns))});
    } else if (g.type == "R") {
      auto it = std::find_if(keys->begin(), keys->end(),
                             [&](const core::ForeignKey& k) { return k.name == g.name; });
      // foreign_keys_from_rows leaves out keys without a referenced owner; such a constraint is
      // skipped here too, so both output lists agree.
      if (it == keys->end()) continue;
      // Move the key out before erasing its slot, because the erase ends the iterator's validity.
      core::ForeignKey fk = std::move(*it);
      keys->erase(it);
      // A target in the table's own schema is written by name alone, another one with its
      // qualified name.
      const std::string target = fk.target.schema && ref.schema && *fk.target.schema == *ref.schema
                                     ? quote_if_needed(fk.target.name)
                                     : dialect.qualified_name(fk.target);
      std::string def =
          fmt::format("FOREIGN KEY ({}) REFERENCES {} ({})", quote_column_list(fk.columns), target,
                      quote_column_list(fk.target_columns));
      if (fk.on_delete) def += fmt::format(" ON DELETE {}", *fk.on_delete);
      out.constraints.push_back({core::ConstraintKind::foreign_key, g.name, std::move(def)});
      out.foreign_keys.push_back(std::move(fk));
    } else if (!is_not_null_check(g)) {
      out.constraints.push_back({core::ConstraintKind::check, g.name,
                                 fmt::format("CHECK ({})", g.condition.value_or(""))});
    }
  }
  // A table without a usable key gets an empty list, while other kinds leave the field untouched.
  if (summary->kind == K::table)
    out.row_identity =
        pick_row_identity(primary_columns, *indexes).value_or(std::vector<std::string>{});
  // Has to follow pick_row_identity, which still reads the column names that are moved away here.
  for (auto& ix : *indexes) out.indexes.push_back(std::move(ix.info));
  out.comment = summary->comment;
  // A plain view stores no rows of its own, so it gets neither an estimate nor a size.
  if (summary->kind != K::view) {
    out.row_estimate = summary->row_estimate;
    out.size = oracle_table_size(conn, *ref.schema, ref.name);
  }
  return out;
}

}  // namespace zv::engines::oracle
