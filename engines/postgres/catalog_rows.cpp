/*
 * Turns the text rows of catalog statements into the core types and renders table and sequence
 * definitions from them, without using a connection itself. Columns are found by position, so a
 * statement and its row reader have to change together. A NULL in a column that must have a value
 * fails the whole answer, while an absent optional column reads like NULL. The small SQL fragments
 * near the top adapt those statements to the server's variant and version, and the array, column
 * list and foreign key parsers read PostgreSQL's own text forms. Definitions end through
 * finish_definition, so they close with exactly one newline.
 */
#include "engines/postgres/catalog_rows.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "core/dialect/dialect.h"
#include "core/dialect/quoting.h"
#include "core/text.h"
#include "engines/postgres/values.h"

namespace zv::engines::postgres {

using core::Error;

namespace {

// Unlike std::isspace, this does not depend on the locale and accepts negative char values, as
// bytes of UTF-8 text may be.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The result points into the caller's text, which has to outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view rtrim(std::string_view s) {
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

Error malformed_row(std::string_view what) {
  return Error::internal(fmt::format("The server answered an unexpected {} row.", what));
}

// Column `i` of a row that the statement never answers NULL.
const std::string* required(const CatalogRow& row, std::size_t i) {
  // A row that is too short counts as NULL. The pointer refers into the row and is valid as long
  // as the row is.
  if (i >= row.size() || !row[i]) return nullptr;
  return &*row[i];
}

// A short row reads as NULL, so a statement may leave out trailing optional columns.
std::optional<std::string> optional_at(const CatalogRow& row, std::size_t i) {
  return i < row.size() ? row[i] : std::nullopt;
}

// A boolean column arrives as "t", a boolean cast to text as "true".
bool is_true(const std::string& s) { return s == "t" || s == "true"; }

// Text that does not start with a number gives 0, which PostgreSQL uses for "no object".
std::uint32_t parse_oid(const std::string& s) {
  std::uint32_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

std::string quote_if_needed(std::string_view name) {
  return core::postgres_dialect().quote_identifier_if_needed(name);
}

// Positions of `what` in `text` outside double-quoted names, first only.
std::size_t find_unquoted(std::string_view text, std::string_view what, std::size_t from = 0) {
  // Searching for a dot in "a.b".c, quotes included, skips the one at index 2 and answers 5.
  bool quoted = false;
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text[i] == '"') {
      quoted = !quoted;  // a doubled quote flips twice and stays inside
      continue;
    }
    if (!quoted && text.compare(i, what.size(), what) == 0) return i;
  }
  return std::string_view::npos;
}

}  // namespace

// A condition on pg_class under the alias c that leaves out partitions. relispartition does not
// exist on old servers, and naming it there would fail the statement. "true" keeps the fragment
// usable after AND where there is nothing to filter by.
std::string_view partition_filter(const CatalogFlags& flags) {
  if (!flags.legacy) return "NOT COALESCE(c.relispartition, false)";
  if (flags.variant == PgVariant::Greenplum) {
    return "NOT EXISTS (SELECT 1 FROM pg_partition_rule pr WHERE pr.parchildrelid = c.oid)";
  }
  return "true";
}

// A scalar subquery that expects the outer statement to call pg_namespace n. Where pg_sequence is
// not used, sequences are counted by their relkind in pg_class.
std::string_view sequence_count(const CatalogFlags& flags) {
  if (flags.variant == PgVariant::Postgres && !flags.legacy) {
    return "(SELECT count(*) FROM pg_sequence s JOIN pg_class c ON c.oid = s.seqrelid WHERE "
           "c.relnamespace = n.oid)";
  }
  return "(SELECT count(*) FROM pg_class c WHERE c.relnamespace = n.oid AND c.relkind = 'S')";
}

// PostgreSQL 11 replaced proisagg with prokind, so using the wrong one for the version fails the
// statement with an unknown column.
std::string_view function_filter(const CatalogFlags& flags) {
  return flags.server_version >= 110000 ? "p.prokind IN ('f','a','w')" : "NOT p.proisagg";
}

// Procedures arrived with PostgreSQL 11. Before that "false" keeps the statement valid and matches
// no row.
std::string_view procedure_filter(const CatalogFlags& flags) {
  return flags.server_version >= 110000 ? "p.prokind = 'p'" : "false";
}

// Answers two text columns in each case, with empty strings for what the server lacks, so the
// positions of later columns stay the same. attidentity came with PostgreSQL 10 and attgenerated
// with 12.
std::string column_codes_fragment(const CatalogFlags& flags) {
  if (flags.legacy) return "''::text, ''::text";
  return flags.server_version >= 120000 ? "a.attidentity::text, a.attgenerated::text"
                                        : "a.attidentity::text, ''::text";
}

// Ordinary, partitioned and foreign tables all become `table`, and so does an unknown letter.
core::ObjectKind kind_from_relkind(std::string_view relkind) {
  if (relkind == "v") return core::ObjectKind::view;
  if (relkind == "m") return core::ObjectKind::materialized_view;
  return core::ObjectKind::table;
}

// The whole text has to be a number in range: "42" gives 42, while "42x", an empty text and an
// overflowing value give nullopt.
std::optional<std::int64_t> parse_i64(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || ptr != text->data() + text->size()) return std::nullopt;
  return v;
}

// Reads schema, name, relkind, estimate and comment from columns 0 to 4. One row without any of
// the first three fails the whole list. `spare` reserves room for nodes the caller appends
// afterwards.
core::Result<std::vector<core::TreeNode>> tree_nodes_from_rows(std::string_view database,
                                                               const RowSource& rows,
                                                               std::size_t spare) {
  std::vector<core::TreeNode> out;
  const std::size_t count = rows.rows();
  out.reserve(count + spare);
  for (std::size_t i = 0; i < count; ++i) {
    const std::optional<std::string_view> schema = rows.text(i, 0);
    const std::optional<std::string_view> name = rows.text(i, 1);
    const std::optional<std::string_view> relkind = rows.text(i, 2);
    if (!schema || !name || !relkind) return malformed_row("relation");
    core::TreeNode& n = out.emplace_back();
    n.object.kind = kind_from_relkind(*relkind);
    n.object.database = database;
    n.object.schema.emplace(*schema);
    n.object.name = *name;
    // Materialized views stay expandable, unlike plain views, which are leaves of the tree.
    n.expandable = n.object.kind != core::ObjectKind::view;
    if (const std::optional<std::string_view> est = rows.text(i, 3)) {
      std::int64_t v = 0;
      const auto [end, ec] = std::from_chars(est->data(), est->data() + est->size(), v);
      // A negative estimate means the table was not analysed yet, so "-1" leaves the field empty
      // while "0" is kept as an estimate of zero.
      if (ec == std::errc() && end == est->data() + est->size() && v >= 0) n.row_estimate = v;
    }
    if (const std::optional<std::string_view> comment = rows.text(i, 4))
      n.comment.emplace(*comment);
  }
  return out;
}

// Wraps the single row as a RowSource, so both forms share one set of rules. The adapter just
// borrows the row, which is enough because the nodes copy their text out. On success there is
// exactly one node, so front() is valid.
core::Result<core::TreeNode> tree_node_from_row(std::string_view database, const CatalogRow& row) {
  struct One final : RowSource {
    const CatalogRow& row;
    explicit One(const CatalogRow& r) : row(r) {}
    std::size_t rows() const override { return 1; }
    std::optional<std::string_view> text(std::size_t, std::size_t j) const override {
      if (j >= row.size() || !row[j]) return std::nullopt;
      return std::string_view(*row[j]);
    }
  };
  ZV_ASSIGN_OR_RETURN(std::vector<core::TreeNode> nodes, tree_nodes_from_rows(database, One(row)));
  return std::move(nodes.front());
}

// "a", NO ACTION, gives nullopt because it is the default, and an empty or unknown code does the
// same.
std::optional<std::string> foreign_key_action(std::string_view code) {
  if (code == "c") return "CASCADE";
  if (code == "d") return "SET DEFAULT";
  if (code == "n") return "SET NULL";
  if (code == "r") return "RESTRICT";
  return std::nullopt;
}

core::Result<core::ForeignKey> foreign_key_from_row(std::string_view database,
                                                    const CatalogRow& row) {
  // Checks the first seven columns once: name, schema, table, columns, referenced schema, table
  // and columns. The dereferences below rely on it. The two action codes after them may be
  // missing.
  for (std::size_t i = 0; i < 7; ++i) {
    if (!required(row, i)) return malformed_row("foreign key");
  }
  auto table = [&](std::size_t schema, std::size_t name) {
    core::ObjectRef r;
    r.kind = core::ObjectKind::table;
    r.database = std::string(database);
    r.schema = *row[schema];
    r.name = *row[name];
    return r;
  };
  core::ForeignKey fk;
  fk.name = *row[0];
  fk.source = table(1, 2);
  fk.columns = parse_text_array(*row[3]);
  fk.target = table(4, 5);
  fk.target_columns = parse_text_array(*row[6]);
  fk.on_update = foreign_key_action(optional_at(row, 7).value_or(""));
  fk.on_delete = foreign_key_action(optional_at(row, 8).value_or(""));
  return fk;
}

// Three outcomes: a constraint, an error for a malformed row, or an empty optional for a type that
// is not shown, such as a constraint trigger, which callers skip.
core::Result<std::optional<core::ConstraintInfo>> constraint_from_row(const CatalogRow& row) {
  const std::string* name = required(row, 0);
  const std::string* type = required(row, 1);
  if (!name || !type) return malformed_row("constraint");
  core::ConstraintKind kind;
  if (*type == "p") {
    kind = core::ConstraintKind::primary_key;
  } else if (*type == "f") {
    kind = core::ConstraintKind::foreign_key;
  } else if (*type == "u") {
    kind = core::ConstraintKind::unique;
  } else if (*type == "c") {
    kind = core::ConstraintKind::check;
  } else if (*type == "x") {
    kind = core::ConstraintKind::exclusion;
  } else {
    return std::optional<core::ConstraintInfo>();
  }
  // Checked after the type, so a skipped kind of constraint may have no definition.
  const std::string* def = required(row, 2);
  if (!def) return malformed_row("constraint");
  return std::optional<core::ConstraintInfo>(core::ConstraintInfo{kind, *name, *def});
}

// Leaves out rows of type "x" and treats the rest like PostgreSQL's. A NULL type falls through to
// constraint_from_row, which reports it.
core::Result<std::optional<core::ConstraintInfo>> redshift_constraint_from_row(
    const CatalogRow& row) {
  const std::string* type = required(row, 1);
  if (type && *type == "x") return std::optional<core::ConstraintInfo>();
  return constraint_from_row(row);
}

// By position: name, type, nullable, default, identity, generated, type oid, typtype, element oid,
// base oid, comment, primary key and enum labels. Just name, type, nullable and type oid are
// mandatory.
core::Result<core::ColumnInfo> column_from_row(const CatalogRow& row) {
  const std::string* name = required(row, 0);
  const std::string* type = required(row, 1);
  const std::string* nullable = required(row, 2);
  const std::string* typid = required(row, 6);
  if (!name || !type || !nullable || !typid) return malformed_row("column");
  const std::string identity = optional_at(row, 4).value_or("");
  const std::string generated = optional_at(row, 5).value_or("");
  const std::string typtype = optional_at(row, 7).value_or("");
  const std::uint32_t oid = parse_oid(*typid);
  // An oid of 0 stands for no element type or no base type.
  const std::uint32_t elem = parse_oid(optional_at(row, 8).value_or("0"));
  const std::uint32_t base = parse_oid(optional_at(row, 9).value_or("0"));

  core::ColumnInfo c;
  c.name = *name;
  c.data_type = *type;
  c.nullable = is_true(*nullable);
  c.default_value = optional_at(row, 3);
  c.comment = optional_at(row, 10);
  c.primary_key = is_true(optional_at(row, 11).value_or("f"));
  if (typtype == "e") c.labels = parse_text_array(optional_at(row, 12).value_or("{}"));
  // CockroachDB's hidden row id.
  const bool row_id = c.name == "rowid" && c.default_value == "unique_rowid()";
  c.identity = !identity.empty();
  // Covers identity columns, stored expressions and the hidden row id, so it is wider than
  // `identity`.
  c.generated = !identity.empty() || !generated.empty() || row_id;
  // An identity of "a" (ALWAYS) rejects a value given by the user, while "d" (BY DEFAULT) accepts
  // one, so such a column stays editable.
  c.editable = identity != "a" && generated.empty() && !row_id && c.data_type != "bytea";
  static constexpr std::uint32_t kNumeric[] = {20, 21, 23, 26, 700, 701, 790, 1700};
  c.numeric = std::find(std::begin(kNumeric), std::end(kNumeric), oid) != std::end(kNumeric);
  // The first match decides. A natively decoded type or an enum needs no display form, and neither
  // does an array whose elements are decoded natively. Without a typtype the element alone is
  // judged. A domain follows its base type, so a domain over a native type gives false. What is
  // left gives true.
  if (pg_type_decoded_natively(oid) || typtype == "e") {
    c.display = false;
  } else if (const bool elem_native = pg_type_decoded_natively(elem);
             typtype.size() != 1 || elem_native) {
    c.display = !elem_native;
  } else if (typtype == "d") {
    c.display = !pg_type_decoded_natively(base);
  } else {
    c.display = true;
  }
  return c;
}

// Reads the text form of a one-dimensional array. {a,"b,c",NULL,"NULL"} gives a, then b,c, then
// the word NULL: a quoted item may hold commas, and just the unquoted NULL is a missing value.
// Text without the braces gives an empty list.
std::vector<std::string> parse_text_array(std::string_view text) {
  std::vector<std::string> out;
  text = trim(text);
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return out;
  text = text.substr(1, text.size() - 2);
  std::size_t i = 0;
  while (i < text.size()) {
    std::string item;
    bool quoted = false;
    if (text[i] == '"') {
      quoted = true;
      ++i;
      while (i < text.size() && text[i] != '"') {
        // A backslash takes the next character as it is, so an escaped quote does not end the
        // item.
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        item.push_back(text[i++]);
      }
      ++i;  // closing quote
    }
    while (i < text.size() && text[i] != ',') item.push_back(text[i++]);
    ++i;  // comma
    // Null elements are dropped, so the result can be shorter than the array and its positions may
    // shift. The quoted flag also keeps an empty string written as "".
    if (quoted || item != "NULL") out.push_back(std::move(item));
  }
  return out;
}

// Splits at commas outside double quotes and removes the quotes: ("a,b", c) gives a,b and c. The
// outer parentheses are optional, which lets parse_foreign_key_definition use it for a single part
// of a table name too.
std::vector<std::string> parse_column_list(std::string_view text) {
  text = trim(text);
  while (!text.empty() && text.front() == '(') text.remove_prefix(1);
  while (!text.empty() && text.back() == ')') text.remove_suffix(1);
  std::vector<std::string> out;
  std::string item;
  bool quoted = false;
  // Blank items are dropped, so () gives an empty list.
  auto flush = [&] {
    std::string_view t = trim(item);
    if (!t.empty()) out.emplace_back(t);
    item.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == '"') {
      if (!quoted) {
        quoted = true;
      } else if (i + 1 < text.size() && text[i + 1] == '"') {
        // A doubled quote inside a quoted name is one quote character: "a""b" gives a"b.
        item.push_back('"');
        ++i;
      } else {
        quoted = false;
      }
    } else if (ch == ',' && !quoted) {
      flush();
    } else {
      item.push_back(ch);
    }
  }
  // The last item has no comma after it.
  flush();
  return out;
}

// Reads text such as FOREIGN KEY (a) REFERENCES s.t(id) and answers nullopt when it does not have
// that shape. The name and source come from the caller because the text does not contain them.
std::optional<core::ForeignKey> parse_foreign_key_definition(std::string_view database,
                                                             const core::ObjectRef& source,
                                                             std::string name,
                                                             std::string_view definition) {
  constexpr std::string_view kHead = "FOREIGN KEY";
  constexpr std::string_view kRefs = "REFERENCES";
  definition = trim(definition);
  if (!definition.starts_with(kHead)) return std::nullopt;
  const std::string_view rest = definition.substr(kHead.size());
  // Skips quoted names, so a column called "REFERENCES" does not end the column list early.
  const std::size_t refs = find_unquoted(rest, kRefs);
  if (refs == std::string_view::npos) return std::nullopt;
  std::vector<std::string> columns = parse_column_list(rest.substr(0, refs));
  const std::string_view target = trim(rest.substr(refs + kRefs.size()));
  const std::size_t open = find_unquoted(target, "(");
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t close = find_unquoted(target, ")", open);
  if (close == std::string_view::npos) return std::nullopt;
  std::vector<std::string> target_columns =
      parse_column_list(target.substr(open, close - open + 1));

  std::vector<std::string> parts;
  const std::string_view name_text = trim(target.substr(0, open));
  std::size_t from = 0;
  // Splits the table name at dots outside quotes and unquotes each part: "my.s".t gives my.s and
  // t. On the last part npos is the length, which takes the rest of the text.
  while (true) {
    const std::size_t dot = find_unquoted(name_text, ".", from);
    std::vector<std::string> part =
        parse_column_list(name_text.substr(from, dot == std::string_view::npos ? dot : dot - from));
    // An empty part, as in s..t, gives no item, and the definition is rejected.
    if (part.size() != 1) return std::nullopt;
    parts.push_back(std::move(part[0]));
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  if (parts.empty() || parts.size() > 2) return std::nullopt;

  core::ForeignKey fk;
  fk.name = std::move(name);
  fk.source = source;
  fk.columns = std::move(columns);
  fk.target.kind = core::ObjectKind::table;
  fk.target.database = std::string(database);
  fk.target.name = parts.back();
  // A target written without a schema is taken to be in the source table's schema.
  fk.target.schema = parts.size() == 2 ? std::optional<std::string>(parts[0]) : source.schema;
  fk.target_columns = std::move(target_columns);
  return fk;
}

// For messages and rendered definitions: quotes just the names that need it, as in
// "Shop".customers.
std::string pg_display_name(const core::ObjectRef& object) {
  if (object.schema && !object.schema->empty()) {
    return fmt::format("{}.{}", quote_if_needed(*object.schema), quote_if_needed(object.name));
  }
  return quote_if_needed(object.name);
}

// Quotes both names regardless of need. An absent or empty schema leaves the name unqualified.
std::string pg_quoted_name(const core::ObjectRef& object) {
  if (object.schema && !object.schema->empty()) {
    return fmt::format("{}.{}", core::quote_identifier_double(*object.schema),
                       core::quote_identifier_double(object.name));
  }
  return core::quote_identifier_double(object.name);
}

core::Error object_gone(const core::ObjectRef& object) {
  return Error::not_found(
      fmt::format("{} no longer exists.", core::message_excerpt(pg_display_name(object))));
}

core::Error schema_required() { return Error::invalid_input("A schema is required."); }

// Makes LIKE match the text literally, with backslash as PostgreSQL's default escape character:
// 0%_ becomes 0\%\_. The backslash has to be escaped too, or one in the text would swallow the
// next character.
std::string escape_like_pattern(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string finish_definition(std::string_view text) {
  std::string out(rtrim(text));
  out.push_back('\n');
  return out;
}

// Builds CREATE TABLE with columns first and constraints after them, then the remaining indexes
// and the comments as separate statements, which need the table to exist.
std::string render_table_definition(const core::ObjectRef& object,
                                    const core::TableStructure& structure,
                                    std::span<const ColumnCodes> codes, const TableExtras& extras) {
  const core::SqlDialect& d = core::postgres_dialect();
  const std::string name = pg_display_name(object);
  std::vector<std::string> lines;
  // Codes and columns are matched by position, so both lists have to be in the same column order.
  const std::size_t paired = std::min(codes.size(), structure.columns.size());
  for (std::size_t i = 0; i < paired; ++i) {
    const core::ColumnInfo& c = structure.columns[i];
    const ColumnCodes& k = codes[i];
    std::string line = fmt::format("  {} {}", quote_if_needed(c.name), c.data_type);
    if (k.identity == "a") {
      line += " GENERATED ALWAYS AS IDENTITY";
    } else if (k.identity == "d") {
      line += " GENERATED BY DEFAULT AS IDENTITY";
    } else if (k.generated == "s" && c.default_value) {
      line += fmt::format(" GENERATED ALWAYS AS ({}) STORED", *c.default_value);
    }
    if (!c.nullable) line += " NOT NULL";
    // For a stored column default_value holds the expression already written above, and a second
    // DEFAULT clause would make the statement invalid.
    if (c.default_value && k.identity.empty() && k.generated.empty()) {
      line += fmt::format(" DEFAULT {}", *c.default_value);
    }
    lines.push_back(std::move(line));
  }
  for (const core::ConstraintInfo& k : structure.constraints) {
    lines.push_back(fmt::format("  CONSTRAINT {} {}", quote_if_needed(k.name), k.definition));
  }
  std::string body;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) body += ",\n";
    body += lines[i];
  }

  std::string out;
  // A foreign server is looked at first, so a partition key is ignored when both are set.
  if (extras.foreign_server) {
    std::string options;
    for (const std::string& o : extras.foreign_options) {
      // Splits at the first equals sign, so the value may contain more of them: a=b=c gives the
      // key a and the value b=c. Without one, the whole text is the key and the value is empty.
      const std::size_t eq = o.find('=');
      const std::string_view key = std::string_view(o).substr(0, eq);
      const std::string_view value =
          eq == std::string::npos ? std::string_view() : std::string_view(o).substr(eq + 1);
      options += fmt::format("{}{} {}", options.empty() ? "" : ", ", quote_if_needed(key),
                             d.string_literal(value));
    }
    out = fmt::format("CREATE FOREIGN TABLE {} (\n{}\n)\nSERVER {}{};\n", name, body,
                      quote_if_needed(*extras.foreign_server),
                      options.empty() ? std::string() : fmt::format("\nOPTIONS ({})", options));
  } else if (extras.partition_key) {
    out = fmt::format("CREATE TABLE {} (\n{}\n)\nPARTITION BY {};\n", name, body,
                      *extras.partition_key);
  } else {
    out = fmt::format("CREATE TABLE {} (\n{}\n);\n", name, body);
  }
  for (const core::IndexInfo& ix : structure.indexes) {
    // Creating a primary key, unique or exclusion constraint also creates an index of the same
    // name. Writing that index again would fail on replay because the name is taken.
    const bool backs_constraint =
        std::any_of(structure.constraints.begin(), structure.constraints.end(),
                    [&](const core::ConstraintInfo& k) { return k.name == ix.name; });
    if (!backs_constraint) out += fmt::format("\n{};", ix.definition);
  }
  if (structure.comment) {
    out +=
        fmt::format("\n\nCOMMENT ON TABLE {} IS {};", name, d.string_literal(*structure.comment));
  }
  for (const core::ColumnInfo& c : structure.columns) {
    if (c.comment) {
      out += fmt::format("\nCOMMENT ON COLUMN {}.{} IS {};", name, quote_if_needed(c.name),
                         d.string_literal(*c.comment));
    }
  }
  return finish_definition(out);
}

// The row holds type, start, minimum, maximum, increment, cycle, cache and optional owner, which
// is not the order of the clauses. A row bigint, 1, 1, 100, 5, f, 20 renders INCREMENT BY 5,
// MINVALUE 1, MAXVALUE 100, START WITH 1, CACHE 20 and no CYCLE.
core::Result<std::string> render_sequence_definition(const core::ObjectRef& object,
                                                     const CatalogRow& row) {
  for (std::size_t i = 0; i < 7; ++i) {
    if (!required(row, i)) return malformed_row("sequence");
  }
  std::string out = fmt::format(
      "CREATE SEQUENCE {} AS {}\n  INCREMENT BY {}\n  MINVALUE {}\n  MAXVALUE {}\n  START WITH "
      "{}\n  CACHE {}{}",
      pg_display_name(object), *row[0], *row[4], *row[2], *row[3], *row[1], *row[6],
      is_true(*row[5]) ? "\n  CYCLE" : "");
  // Stays the last clause, so a caller can cut it off while the owning table does not exist yet.
  // The owner is inserted as it comes and has to be quoted already.
  if (auto owner = optional_at(row, 7)) out += fmt::format("\n  OWNED BY {}", *owner);
  out += ";";
  return finish_definition(out);
}

core::Result<core::ObjectRef> require_trigger_table(const std::optional<core::ObjectRef>& table) {
  if (!table) return Error::invalid_input("A trigger needs its table.");
  return *table;
}

// Groups one row per column into tables by comparing with the last table alone, so the columns of
// a relation have to arrive next to each other. Rows for a, a, b give two tables, while a, b, a
// would give three.
core::Result<core::SchemaModel> schema_model_from_rows(std::string_view database,
                                                       std::span<const CatalogRow> rows) {
  core::SchemaModel model;
  for (const CatalogRow& row : rows) {
    const std::string* schema = required(row, 0);
    const std::string* rel = required(row, 1);
    const std::string* relkind = required(row, 2);
    const std::string* column = required(row, 3);
    const std::string* type = required(row, 4);
    const std::string* nullable = required(row, 5);
    if (!schema || !rel || !relkind || !column || !type || !nullable)
      return malformed_row("schema model");
    if (model.tables.empty() || model.tables.back().object.name != *rel ||
        model.tables.back().object.schema != *schema) {
      core::SchemaTable t;
      t.object.kind = kind_from_relkind(*relkind);
      t.object.database = std::string(database);
      t.object.schema = *schema;
      t.object.name = *rel;
      model.tables.push_back(std::move(t));
    }
    model.tables.back().columns.push_back(core::SchemaColumn{
        *column, *type, is_true(*nullable), is_true(optional_at(row, 6).value_or("f"))});
  }
  // The cut can be noticed just if the rows include at least one table beyond the limit: one table
  // more than kModelTables is dropped and marks the model truncated.
  if (model.tables.size() > kModelTables) {
    model.tables.resize(kModelTables);
    model.truncated = true;
  } else {
    // Reaching kModelColumnRows rows counts as cut, even if there happened to be exactly that
    // many.
    model.truncated = rows.size() >= static_cast<std::size_t>(kModelColumnRows);
  }
  return model;
}

}  // namespace zv::engines::postgres
