/*
 * Compares the tables of a source with those of a target and answers the differences, the SQL
 * script that brings the target in line, and warnings for what the script leaves to the user.
 * build_schema_diff walks the source names and then the target's, and hands the tables to a
 * Builder, which files changes in the groups of a Plan, so that the order of the script does not
 * hang on the order of the tables. finish() turns the groups into statements; it comes last and
 * runs once, since it moves the collected items and warnings out.
 */
#include "core/schema_diff/builder.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <set>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "core/dialect/dialect.h"
#include "core/dialect/text_util.h"
#include "core/sql/schema_change.h"

namespace zv::core {

namespace {

using SC = SchemaChange;

// These texts become the `kind` of a diff item and go into the JSON as they are, so a reader of
// that JSON depends on them.
constexpr std::string_view kTable = "table";
constexpr std::string_view kColumn = "column";
constexpr std::string_view kConstraint = "constraint";
constexpr std::string_view kIndex = "index";

// The message templates are passed through fmt::runtime, which turns off the compile-time check. A
// placeholder without an argument shows only when the message is formatted, as an exception, so
// change a template together with its call.
constexpr std::string_view kPrimaryKeyDiffers =
    "{}: the primary key differs ({} vs {}); change it manually.";
constexpr std::string_view kCqlPrimaryKeyDiffers =
    "{}: the primary key differs ({} vs {}). CQL cannot change a primary key: create a new table "
    "and copy the rows.";
constexpr std::string_view kCompareIndexManually =
    "{}: expression index {} must be compared manually.";
constexpr std::string_view kCreateIndexManually =
    "{}: expression index {} must be created manually.";
constexpr std::string_view kChangeManually = "{}: {} Change it manually.";
// Types draw on types; deeper than this is taken for a loop in a bad catalog.
constexpr int kMaxTypeDepth = 16;
constexpr std::string_view kUnwritableName =
    "{}: the name holds a line break or another control character, which the script cannot "
    "carry. Change it manually.";

// The cast is needed where char is signed: bytes from 0x80 up would be negative there, fall below
// 0x20 and make every UTF-8 name look like control characters. DEL is tested apart because it lies
// above the range.
bool control_character(char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\x7f'; }

// The name with its control characters written out, for a warning line.
std::string visible_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (control_character(c)) {
      // Two hex digits in each case, so a tab becomes \x09. Backslashes of the name itself stay
      // single: the result is for reading, not for turning back into the name.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}
constexpr std::string_view kSequenceDefault =
    "{}: the default of {} uses sequence {}; create or check it on the target.";
constexpr std::string_view kMissingType =
    "{}: column {} uses type {}, which the target lacks; create it on the target first.";
constexpr std::string_view kMissingSequence =
    "{}: the default of {} uses sequence {}, which the target lacks; create it on the target "
    "first.";
constexpr std::string_view kNotNullWithoutDefault =
    "{}: column {} is added as NOT NULL without a default, which {} refuses on a table with rows; "
    "give the column a default in the source, or add it without NOT NULL and fill it.";
constexpr std::string_view kSqliteVolatileDefault =
    "{}: column {} is added with the non-constant default {}, which SQLite refuses on a table "
    "with rows; add it without that default and fill it.";
// add_new takes a column of a table with key roles for a static one when the column's comment is
// exactly this text.
constexpr std::string_view kStaticComment = "static";
// This text goes into the script itself, above the statement that opens the transaction, hence the
// comment dashes. The two texts after it are warnings and carry none.
constexpr std::string_view kOneTransaction =
    "-- One transaction: when a statement fails, roll back and the target is as it was.";
constexpr std::string_view kNoTransaction =
    "Changes of structure commit one at a time on this database, so the script cannot run in one "
    "transaction: it creates and changes first and drops columns and tables last, and a statement "
    "that fails leaves the changes before it in place.";
// SQL Server could undo the changes of structure, but it goes on past a
// failed statement and a COMMIT then keeps half; XACT_ABORT would stop that
// and stay on for the rest of the user's session, so the script says so.
constexpr std::string_view kSqlServerNoTransaction =
    "The script is not one transaction: SQL Server goes on past a failed statement unless "
    "XACT_ABORT is on, so it creates and changes first and drops columns and tables last, and a "
    "statement that fails leaves the changes before it in place.";

// Engines that change structure inside a transaction and undo it on rollback.
bool transactional_ddl(SqlFlavor flavor) {
  // finish() puts begin and commit around the script for these flavors alone; for the others it
  // adds a warning instead.
  return flavor == SqlFlavor::postgres || flavor == SqlFlavor::sqlite ||
         flavor == SqlFlavor::duckdb;
}

// The engines that refuse to add a NOT NULL column without a default to a
// table holding rows, as they name themselves.
std::optional<std::string_view> refuses_bare_not_null(SqlFlavor flavor) {
  // The answer serves as both the test and the name in the message. With nullopt, check_addable
  // returns without a warning.
  switch (flavor) {
    case SqlFlavor::sqlite:
      return "SQLite";
    case SqlFlavor::postgres:
      return "PostgreSQL";
    case SqlFlavor::sqlserver:
      return "SQL Server";
    case SqlFlavor::oracle:
      return "Oracle";
    default:
      return std::nullopt;
  }
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because this form of std::equal reads as many characters from `b`
  // as `a` has. The casts keep negative char values away from tolower, where they are undefined.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The answer is a view into the caller's text, so it lives no longer than that text. A text of
// blanks gives an empty view.
std::string_view trim_ascii(std::string_view t) {
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  return t;
}

// Whether SQLite takes the default text as a constant when it adds a column
// to a table with rows: a literal, signed or in parentheses. Anything else
// (CURRENT_TIMESTAMP, a function, arithmetic) it refuses there.
bool sqlite_constant_default(std::string_view t) {
  t = trim_ascii(t);
  // One pair of parentheses comes off in each turn, with the blanks inside it. The size test keeps
  // front() and back() off an empty text, which is what "()" becomes after one turn.
  while (t.size() >= 2 && t.front() == '(' && t.back() == ')')
    t = trim_ascii(t.substr(1, t.size() - 2));
  // Only one sign comes off: "-5" goes on as "5", while "--5" is left as "-5" and fails the digit
  // test below.
  if (!t.empty() && (t.front() == '-' || t.front() == '+')) t = trim_ascii(t.substr(1));
  if (t.empty()) return false;
  if (ascii_iequals(t, "NULL") || ascii_iequals(t, "TRUE") || ascii_iequals(t, "FALSE"))
    return true;
  // A blob literal such as x'0a' loses its x here, and the quote checks below then treat the rest
  // like a string. The shortest one, x'', has three characters.
  if ((t.front() == 'x' || t.front() == 'X') && t.size() >= 3 && t[1] == '\'') t.remove_prefix(1);
  if (t.front() == '\'') {
    // Without the size test a single quote would count as both the opening and the closing one.
    if (t.size() < 2 || t.back() != '\'') return false;
    const std::string_view inner = t.substr(1, t.size() - 2);
    // A lone quote inside would end the literal early.
    for (std::size_t i = 0; i < inner.size(); ++i) {
      // In 'it''s' the quote at position 2 of the inner text is followed by another, so both are
      // skipped and the text passes. In 'a' || 'b' the first inner quote is followed by a blank,
      // so the text is more than one literal and is refused.
      if (inner[i] != '\'') continue;
      if (i + 1 >= inner.size() || inner[i + 1] != '\'') return false;
      ++i;
    }
    return true;
  }
  const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  // A number starts with a digit, or with a point and a digit. Letters are let through after that
  // for exponents and hex, so 1e-5 and 0x1F pass, while now() already fails on its first letter.
  if (!digit(t.front()) && !(t.front() == '.' && t.size() > 1 && digit(t[1]))) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '+' || c == '-';
  });
}

// Asked before a name is written into CREATE TYPE, CREATE DOMAIN or CREATE SEQUENCE. An empty name
// passes, since it holds no control character.
bool writable_name(std::string_view name) {
  return std::none_of(name.begin(), name.end(), control_character);
}

// One leading minus is allowed and at least one digit must follow, so "-" and "+5" are refused.
// The text is never converted to a number, so its length cannot overflow anything.
bool integer_text(std::string_view text) {
  if (text.starts_with('-')) text.remove_prefix(1);
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct ParsedName {
  // Empty when the text had no qualifier; find_listed then matches on the name alone.
  std::optional<std::string> schema;
  std::string name;
};

// The schema and name of a type or sequence as the catalog writes it
// (sales.order_status, "My Schema"."Status", order_status[]); nullopt for
// anything else, such as a built-in type with words or a length.
std::optional<ParsedName> parse_object_name(std::string_view text) {
  while (text.ends_with("[]")) text.remove_suffix(2);
  // There is always a current part, and each dot outside quotes opens the next. "My
  // Schema"."Status" gives the parts My Schema and Status, a doubled quote inside quotes gives one
  // quote character, and a dot inside quotes is plain text. Letters keep their case, quoted or
  // not.
  std::vector<std::string> parts(1);
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c != '"') {
        parts.back() += c;
      } else if (i + 1 < text.size() && text[i + 1] == '"') {
        parts.back() += '"';
        ++i;
      } else {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == '.') {
      parts.emplace_back();
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' ||
               static_cast<unsigned char>(c) >= 0x80) {
      parts.back() += c;
    } else {
      // Blanks, parentheses and commas outside quotes end up here, so "double precision" and
      // "numeric(10,2)" are not taken for object names. A single word such as integer does pass,
      // which is why callers also look the name up in a catalog list.
      return std::nullopt;
    }
  }
  // Refuses a quote left open, a name of three parts such as a.b.c, and, in the loop below, an
  // empty part such as the one after the dot in "a." or the whole of an empty text.
  if (quoted || parts.size() > 2) return std::nullopt;
  for (const std::string& p : parts) {
    if (p.empty()) return std::nullopt;
  }
  if (parts.size() == 2) return ParsedName{parts[0], parts[1]};
  return ParsedName{std::nullopt, parts[0]};
}

// An unqualified name is found in any schema: the search path decides.
const DiffObjectName* find_listed(const std::vector<DiffObjectName>& list, const ParsedName& n) {
  // The first match wins when an unqualified name exists in several schemas. The pointer answered
  // leads into `list` and is good only while that list stays unchanged.
  for (const DiffObjectName& o : list) {
    if (o.name == n.name && (!n.schema || o.schema == *n.schema)) return &o;
  }
  return nullptr;
}

bool listed(const std::vector<DiffObjectName>& list, const ParsedName& n) {
  return find_listed(list, n) != nullptr;
}

// The planned changes, in the groups their statements are emitted in:
// drops of keys and indexes first (they lose no rows), then what is made and
// changed, and the drops of columns and tables last, so that a script that
// stops early has lost nothing it was going to keep.
struct Plan {
  std::vector<SchemaChange> early_drops;  // emitted last collected first
  std::vector<SchemaChange> replaced;     // constraints dropped to be made anew
  std::vector<SchemaChange> drops;        // columns and tables
  std::vector<SchemaChange> creates;
  // The pointer leads to the target table's structure in the caller's data, which has to stay in
  // place until finish() has planned the alters.
  std::vector<std::pair<SchemaChange, const TableStructure*>> alters;
  // Finished statements, not changes: add_new has already rendered them, so finish() copies them
  // into the script without going through plan_change.
  std::vector<std::string> cql_creates;
  std::vector<SchemaChange> adds;
};

std::string joined(std::span<const std::string> parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::string index_detail(const IndexInfo& index) { return "(" + joined(index.columns, ", ") + ")"; }

ColumnDef column_def(const ColumnInfo& c) {
  ColumnDef d;
  d.name = c.name;
  d.data_type = c.data_type;
  d.nullable = c.nullable;
  d.identity = c.identity;
  // An identity column takes its values from the engine, so the default reported for it is not
  // written into the new definition.
  if (!c.identity) d.default_value = c.default_value;
  return d;
}

std::vector<ColumnDef> column_defs(const TableStructure& s) {
  std::vector<ColumnDef> out;
  out.reserve(s.columns.size());
  for (const ColumnInfo& c : s.columns) out.push_back(column_def(c));
  return out;
}

// Names are matched byte for byte. With Id in the source and id in the target, compare_columns
// finds neither in the other table and plans one column to be added and one to be dropped.
const ColumnInfo* find_column(const TableStructure& s, std::string_view name) {
  for (const ColumnInfo& c : s.columns) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// An index that is_comparable_index turns down counts as absent, even when its name matches.
const IndexInfo* find_comparable_index(const TableStructure& s, std::string_view name) {
  for (const IndexInfo& ix : s.indexes) {
    if (ix.name == name && is_comparable_index(s, ix)) return &ix;
  }
  return nullptr;
}

std::vector<IndexColumn> index_columns(const IndexInfo& index) {
  std::vector<IndexColumn> out;
  out.reserve(index.columns.size());
  for (const std::string& c : index.columns) out.push_back({c, false});
  return out;
}

SchemaChange create_index(const ObjectRef& table, const IndexInfo& index) {
  return SchemaChange{SC::CreateIndex{table, index.name, index_columns(index), index.unique}};
}

// Equal for the diff: the same uniqueness and either both built by hand or
// the same columns in the same order.
bool same_index(const IndexInfo& a, const IndexInfo& b) {
  if (a.unique != b.unique) return false;
  const bool manual_a = is_expression_index(a);
  if (manual_a != is_expression_index(b)) return false;
  return manual_a || a.columns == b.columns;
}

// Both callers pass a name taken from the target's own constraints, so the loop finds it; `check`
// is only the answer for a name that is not there.
ConstraintKind drop_kind(const TableStructure& target, std::string_view name) {
  for (const ConstraintInfo& c : target.constraints) {
    if (c.name == name) return c.kind;
  }
  return ConstraintKind::check;
}

// Where unique constraints can only be made as unique indexes (SQLite), a
// unique constraint on one side and a plain unique index of its name and
// columns on the other are the same thing; without this the script would
// replace one by the other on every run.
const IndexInfo* unique_index_standing_for(const TableStructure& s, const std::string& name,
                                           const SchemaChange& change) {
  // Only a unique constraint can be matched by an index; for any other change the constraint is
  // compared as usual.
  const auto* unique = std::get_if<SC::AddUnique>(&change.v);
  if (unique == nullptr) return nullptr;
  const IndexInfo* ix = find_comparable_index(s, name);
  // The index must be unique, plain and on the same columns in the same order: an index on (b, a)
  // does not stand for a constraint on (a, b).
  if (ix == nullptr || !ix->unique || is_expression_index(*ix) || ix->columns != unique->columns) {
    return nullptr;
  }
  return ix;
}

// One constraint made ready for comparison: `signature` decides whether two of the same name are
// equal, and `change` is the step that makes the constraint on the target.
struct Described {
  std::string name;
  ConstraintDescription description;
};

std::vector<Described> describe_all(const DiffTable& table, const ObjectRef& ref,
                                    const SideLocation& origin, const SideLocation& destination) {
  std::vector<Described> out;
  for (const ConstraintInfo& c : table.structure.constraints) {
    // A constraint that describe_constraint gives no description for is left out, and so takes no
    // part in the comparison or in the script.
    if (auto d = describe_constraint(table, c.name, ref, origin, destination)) {
      out.push_back({c.name, std::move(*d)});
    }
  }
  return out;
}

const Described* find_described(const std::vector<Described>& list, std::string_view name) {
  for (const Described& d : list) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

// plan_schema_change_or_manual, leaving out the sequence notes of the
// sequences `already_warned` names.
Status plan_change(const SqlDialect& dialect, const SchemaChange& change,
                   const std::optional<TableStructure>& existing,
                   std::vector<std::string>& statements, std::vector<std::string>& warnings,
                   const std::set<std::string>* already_warned);

// Collects with compare, add_new and remove, then answers with finish(). It keeps references to
// the dialect, the locations and the catalogs, and its plan points into the target tables, so all
// of these must outlive it. Nothing here takes a lock: one builder belongs to one thread.
class Builder {
 public:
  Builder(const SqlDialect& dialect, const SideLocation& source, const SideLocation& target,
          const DiffCatalog& source_catalog, const DiffCatalog& target_catalog)
      : dialect_(dialect),
        source_(source),
        target_(target),
        source_catalog_(source_catalog),
        target_catalog_(target_catalog),
        unique_as_index_(dialect.flavor() == SqlFlavor::sqlite) {}

  // The reference always lies in the target's database and schema, also for a table that exists
  // only in the source, because that is where the script will run.
  ObjectRef target_ref(const std::string& name) const {
    return ObjectRef{ObjectKind::table, target_.database, target_.schema, name, std::nullopt};
  }

  void compare(const DiffTable& src, const DiffTable& tgt, const ObjectRef& ref) {
    const std::string& table = src.structure.object.name;
    const std::string src_key = index_columns_text(src);
    const std::string tgt_key = index_columns_text(tgt);
    // A differing key is reported but never changed by the script. When the target has key roles
    // the table is left there, with no comparison of its columns or indexes; otherwise the warning
    // is added and the rest of the table is still compared.
    if (src_key != tgt_key) {
      if (!tgt.key_roles.empty()) {
        warnings_.push_back(
            fmt::format(fmt::runtime(kCqlPrimaryKeyDiffers), table, src_key, tgt_key));
        return;
      }
      warnings_.push_back(fmt::format(fmt::runtime(kPrimaryKeyDiffers), table, src_key, tgt_key));
    }
    compare_columns(src.structure, tgt.structure, ref);
    // compare_constraints fills these two sets with the indexes it matched to unique constraints,
    // and compare_indexes skips the names in them. That is why the constraints have to be compared
    // first.
    std::unordered_set<std::string> matched_source_indexes;
    std::unordered_set<std::string> matched_target_indexes;
    compare_constraints(src, tgt, ref, matched_source_indexes, matched_target_indexes);
    compare_indexes(src.structure, tgt.structure, ref, matched_source_indexes,
                    matched_target_indexes);
  }

  Status add_new(const DiffTable& src, const ObjectRef& ref) {
    const TableStructure& s = src.structure;
    // The item must be pushed before the columns are checked, because check_needs attaches its
    // warnings to the last item in the list.
    push_schema_diff_item(items_, s.object.name, kTable, s.object.name, DiffChange::added,
                          fmt::format("{} columns", s.columns.size()));
    // The empty note column gathers the notes of all columns under one key, the same one
    // noted_column gives for CreateTable, so they end up together above the single CREATE TABLE.
    for (const ColumnInfo& c : s.columns) check_needs(s.object.name, c, true, true, "");
    // CreateTable holds just a list of key columns. A table with key roles also needs its
    // clustering columns, their direction and its static columns, so its statement is rendered
    // here at once.
    if (!src.key_roles.empty()) {
      std::vector<std::string> statics;
      for (const ColumnInfo& c : s.columns) {
        if (c.comment && *c.comment == kStaticComment) statics.push_back(c.name);
      }
      std::vector<KeyColumn> keys;
      keys.reserve(src.key_roles.size());
      for (const KeyRole& k : src.key_roles) {
        keys.push_back({k.column, k.role == KeyRoleKind::clustering, k.descending});
      }
      const std::vector<ColumnDef> columns = column_defs(s);
      // An error here ends the whole diff, whatever its kind; there is no turning an unsupported
      // change into a warning as in plan_change.
      ZV_ASSIGN_OR_RETURN(std::string statement,
                          create_table_statement(dialect_, ref, columns, statics, keys));
      plan_.cql_creates.push_back(std::move(statement));
    } else {
      // Stays empty when no index is marked primary. The loop stops at the first one that is.
      std::vector<std::string> primary_key;
      for (const IndexInfo& ix : s.indexes) {
        if (ix.primary) {
          primary_key = ix.columns;
          break;
        }
      }
      plan_.creates.push_back(
          SchemaChange{SC::CreateTable{ref, column_defs(s), std::move(primary_key)}});
    }
    // Keys and indexes go to `adds`, which finish() writes after all new tables. A foreign key can
    // therefore refer to a table that comes later in the source list.
    for (Described& d : describe_all(src, ref, source_, target_)) {
      plan_.adds.push_back(std::move(d.description.change));
    }
    for (const IndexInfo& ix : s.indexes) {
      if (!is_comparable_index(s, ix)) continue;
      if (is_expression_index(ix)) {
        warnings_.push_back(
            fmt::format(fmt::runtime(kCreateIndexManually), s.object.name, ix.name));
      } else {
        plan_.adds.push_back(create_index(ref, ix));
      }
    }
    return {};
  }

  void remove(const std::string& name) {
    push_schema_diff_item(items_, name, kTable, name, DiffChange::removed, "");
    plan_.drops.push_back(SchemaChange{SC::DropTable{target_ref(name), false}});
  }

  Result<SchemaDiff> finish() {
    std::vector<std::string> statements;
    // A table whose name no statement can carry is left to the user, once,
    // and the rest of the script goes on without it.
    std::unordered_set<std::string> unwritable;
    auto plan = [&](const SchemaChange& c,
                    const std::optional<TableStructure>& existing) -> Status {
      const std::string& name = c.table().name;
      if (std::any_of(name.begin(), name.end(), control_character)) {
        if (unwritable.insert(name).second)
          warnings_.push_back(fmt::format(fmt::runtime(kUnwritableName), visible_name(name)));
        return {};
      }
      // Marks where this change's statements will begin, so that a note can be put above the first
      // of them.
      const std::size_t before = statements.size();
      ZV_TRY(plan_change(dialect_, c, existing, statements, warnings_, &noted_sequences_));
      const std::optional<std::string> column = noted_column(c);
      const auto note = column ? notes_.find({name, *column}) : notes_.end();
      // When plan_change answered with a warning instead of a statement, nothing was appended and
      // statements[before] does not exist. The size test covers that case.
      if (note != notes_.end() && statements.size() > before) {
        statements[before] = joined(note->second, "\n") + "\n" + statements[before];
      }
      return {};
    };
    // Sequences and types come ahead of everything else, because the columns and defaults written
    // further down may name them.
    for (std::string& s : sequence_creations_) statements.push_back(std::move(s));
    for (std::string& s : type_creations_) statements.push_back(std::move(s));
    // Constraints of a table are collected before its indexes, so c1, c2 and then i1 come out as
    // i1, c2, c1.
    for (auto it = plan_.early_drops.rbegin(); it != plan_.early_drops.rend(); ++it) {
      ZV_TRY(plan(*it, std::nullopt));
    }
    // These drops must run before `adds`, which makes the same constraints again under the same
    // names.
    for (const SchemaChange& c : plan_.replaced) ZV_TRY(plan(c, std::nullopt));
    for (const SchemaChange& c : plan_.creates) ZV_TRY(plan(c, std::nullopt));
    // Only the alters need the table as it stands on the target. Dereferencing the pointer copies
    // the structure into a temporary optional that lasts for the call.
    for (const auto& [change, existing] : plan_.alters) ZV_TRY(plan(change, *existing));
    for (std::string& s : plan_.cql_creates) statements.push_back(std::move(s));
    for (const SchemaChange& c : plan_.adds) ZV_TRY(plan(c, std::nullopt));
    for (const SchemaChange& c : plan_.drops) ZV_TRY(plan(c, std::nullopt));
    // With no statements there is nothing to wrap: `sql` is not set, and the remark about
    // transactions is left out even if other warnings exist.
    if (!statements.empty()) {
      if (transactional_ddl(dialect_.flavor())) {
        statements.insert(statements.begin(),
                          std::string(kOneTransaction) + "\n" + std::string(dialect_.begin_sql()));
        statements.emplace_back(dialect_.commit_sql());
      } else if (dialect_.flavor() == SqlFlavor::sqlserver) {
        warnings_.emplace_back(kSqlServerNoTransaction);
      } else {
        warnings_.emplace_back(kNoTransaction);
      }
    }
    SchemaDiff out;
    out.items = std::move(items_);
    if (!statements.empty()) out.sql = join_statements_script(statements);
    out.warnings = std::move(warnings_);
    return out;
  }

 private:
  // The column a change's note is kept under: the empty text for a new
  // table, whose statement carries the notes of all its columns; none for a
  // change that writes no column (a key or an index of that table).
  static std::optional<std::string> noted_column(const SchemaChange& c) {
    if (const auto* add = std::get_if<SC::AddColumn>(&c.v)) return add->column.name;
    if (const auto* alter = std::get_if<SC::AlterColumn>(&c.v)) return alter->column;
    if (std::holds_alternative<SC::CreateTable>(c.v)) return std::string();
    return std::nullopt;
  }

  // Warns of a new column the engine adds only to an empty table, the same
  // three ways as `check_needs`: the script still holds the statement, which
  // works on an empty table, and a run that fails there says why.
  void check_addable(const std::string& table, const ColumnInfo& c) {
    // The engine numbers an identity column itself, also for rows already there, so neither
    // warning applies.
    if (c.identity) return;
    const SqlFlavor flavor = dialect_.flavor();
    // A default written as NULL, in any case and with blanks around it, gives existing rows no
    // value and so counts as none.
    const bool no_default = !c.default_value || ascii_iequals(trim_ascii(*c.default_value), "NULL");
    std::string w;
    // At most one warning comes out of this choice. A NOT NULL column without a default is judged
    // first; a column with a default, nullable or not, can only get the SQLite warning.
    if (!c.nullable && no_default) {
      const std::optional<std::string_view> engine = refuses_bare_not_null(flavor);
      if (!engine) return;
      w = fmt::format(fmt::runtime(kNotNullWithoutDefault), visible_name(table),
                      visible_name(c.name), *engine);
    } else if (flavor == SqlFlavor::sqlite && c.default_value &&
               !sqlite_constant_default(*c.default_value)) {
      w = fmt::format(fmt::runtime(kSqliteVolatileDefault), visible_name(table),
                      visible_name(c.name), visible_name(*c.default_value));
    } else {
      return;
    }
    // The last item is the added column that compare_columns pushed just before this call. The
    // text is used twice before it is moved into the general list.
    items_.back().warnings.push_back(w);
    notes_[{table, c.name}].push_back("-- " + w);
    warnings_.push_back(std::move(w));
  }

  // Warns of a type or sequence the column's statement needs and the
  // target lacks: on the item just pushed, in the warnings and as a comment
  // over the statement, so a script run alone stops at a line that says why.
  void check_needs(const std::string& table, const ColumnInfo& c, bool type, bool default_value,
                   const std::string& note_column) {
    std::vector<std::string> found;
    // Both lists must have been read. Without the target's, a type could not be told to be missing
    // there.
    if (type && source_catalog_.types && target_catalog_.types) {
      const std::optional<ParsedName> n = parse_object_name(c.data_type);
      // The lookup in the source list weeds out built-in types: integer parses as a name but is
      // not listed there. make_type stands last in the chain because it plans statements, which
      // should happen only for a type the target really lacks.
      if (n && listed(*source_catalog_.types, *n) && !listed(*target_catalog_.types, *n) &&
          !make_type(*n, 0)) {
        found.push_back(fmt::format(fmt::runtime(kMissingType), visible_name(table),
                                    visible_name(c.name), visible_name(c.data_type)));
      }
    }
    if (default_value && !c.identity && c.default_value && target_catalog_.sequences) {
      for (const std::string& sequence : default_sequences(*c.default_value)) {
        const std::optional<ParsedName> n = parse_object_name(sequence);
        if (!n) continue;
        // Suppose source schema dev and target schema app share a database. The default's dev.s is
        // then found, but it belongs to the source, so it is not noted and plan_change still warns
        // of it. An app.s, or an unqualified s, is noted and passes in silence.
        if (listed(*target_catalog_.sequences, *n)) {
          // The target's own sequence needs no word; one of the source's
          // schema, found because both share a database, keeps its note.
          if (!(n->schema && n->schema == source_.schema && source_.schema != target_.schema)) {
            noted_sequences_.insert(sequence);
          }
          continue;
        }
        // Noted whether or not it can be made: either the script creates the sequence or the
        // warning below speaks of it, so the general warning in plan_change would be a second word
        // on the same thing.
        noted_sequences_.insert(sequence);
        if (make_sequence(*n)) continue;
        found.push_back(fmt::format(fmt::runtime(kMissingSequence), visible_name(table),
                                    visible_name(c.name), visible_name(sequence)));
      }
    }
    for (std::string& w : found) {
      items_.back().warnings.push_back(w);
      notes_[{table, note_column}].push_back("-- " + w);
      warnings_.push_back(std::move(w));
    }
  }

  // Types and sequences are written here only in PostgreSQL's words: the
  // only catalogs read for them are PostgreSQL's.
  bool makes_objects() const { return dialect_.flavor() == SqlFlavor::postgres; }

  // The schema written is the one the object has in the source, since the column types and
  // defaults copied from there may name it that way.
  std::string object_name(const DiffObjectName& o) const {
    return dialect_.quote_identifier(o.schema) + "." + dialect_.quote_identifier(o.name);
  }

  // Plans the statement that makes the source's type `n`, after those of the
  // types it draws on that the target lacks too. False when it cannot be
  // made from what the catalog told.
  bool make_type(const ParsedName& n, int depth) {
    // The first call comes with depth 0, so a chain may reach depth 16 and is refused at 17. The
    // refusal travels back through every caller, and check_needs then warns that the type is
    // missing.
    if (!makes_objects() || depth > kMaxTypeDepth) return false;
    // Both type lists are read without a test here and below, so the caller must have checked that
    // they are present, as check_needs does.
    const DiffObjectName* o = find_listed(*source_catalog_.types, n);
    if (o == nullptr || !o->type || !writable_name(o->schema) || !writable_name(o->name)) {
      return false;
    }
    // Two columns of the same type lead to one CREATE statement; the second request ends here with
    // success.
    if (made_types_.contains({o->schema, o->name})) return true;
    const DiffTypeDefinition& t = *o->type;
    std::vector<std::string_view> uses;
    for (const auto& attribute : t.attributes) uses.push_back(attribute.second);
    if (t.kind == DiffTypeDefinition::Kind::domain) uses.push_back(t.base_type);
    for (std::string_view used : uses) {
      const std::optional<ParsedName> u = parse_object_name(used);
      // Nothing has to be made for a built-in type, a text that is no plain name, or a type the
      // target already has. The parser drops a trailing [], so an array of order_status counts as
      // a use of order_status.
      if (!u || !listed(*source_catalog_.types, *u) || listed(*target_catalog_.types, *u)) {
        continue;
      }
      // The recursion adds its statement before this type adds its own. If address uses status,
      // status is created first, and the script can run from top to bottom.
      if (!make_type(*u, depth + 1)) return false;
    }
    std::string sql;
    switch (t.kind) {
      case DiffTypeDefinition::Kind::enumeration: {
        std::vector<std::string> labels;
        for (const std::string& label : t.labels) {
          labels.push_back(dialect_.script_string_literal(label));
        }
        sql = fmt::format("CREATE TYPE {} AS ENUM ({})", object_name(*o), joined(labels, ", "));
        break;
      }
      case DiffTypeDefinition::Kind::composite: {
        std::vector<std::string> attributes;
        for (const auto& [name, type] : t.attributes) {
          // The name is quoted, but the type is written just as the catalog gives it, so an empty
          // one would leave the attribute without a type.
          if (!writable_name(name) || type.empty()) return false;
          attributes.push_back(dialect_.quote_identifier(name) + " " + type);
        }
        sql = fmt::format("CREATE TYPE {} AS ({})", object_name(*o), joined(attributes, ", "));
        break;
      }
      case DiffTypeDefinition::Kind::domain: {
        if (t.base_type.empty()) return false;
        sql = fmt::format("CREATE DOMAIN {} AS {}", object_name(*o), t.base_type);
        // Default, base type and check are copied from the catalog as SQL text. `check` comes
        // straight after the constraint's name, so it has to hold the whole clause and not just
        // the condition.
        if (t.default_value) sql += " DEFAULT " + *t.default_value;
        if (t.not_null) sql += " NOT NULL";
        for (const auto& [name, check] : t.checks) {
          if (!writable_name(name)) return false;
          sql += " CONSTRAINT " + dialect_.quote_identifier(name) + " " + check;
        }
        break;
      }
    }
    // Recorded only when the statement is complete, so that a type given up halfway is not taken
    // for made at the next request.
    made_types_.insert({o->schema, o->name});
    type_creations_.push_back(std::move(sql));
    return true;
  }

  // Plans the statement that makes the source's sequence `n`; false when
  // the catalog did not describe it in plain numbers.
  bool make_sequence(const ParsedName& n) {
    // The source's list is tested here because check_needs looks only at the target's before it
    // calls.
    if (!makes_objects() || !source_catalog_.sequences) return false;
    const DiffObjectName* o = find_listed(*source_catalog_.sequences, n);
    if (o == nullptr || !o->sequence || !writable_name(o->schema) || !writable_name(o->name)) {
      return false;
    }
    if (made_sequences_.contains({o->schema, o->name})) return true;
    const DiffSequenceDefinition& q = *o->sequence;
    // The four numbers are written into the statement without quotes, so anything but a whole
    // number, an empty text included, is refused and the user gets the missing-sequence warning.
    for (const std::string* number : {&q.start, &q.minimum, &q.maximum, &q.increment}) {
      if (!integer_text(*number)) return false;
    }
    std::string sql = "CREATE SEQUENCE " + object_name(*o);
    const std::string type = ascii_lower(q.data_type);
    // Any other type name is left out, and the engine then uses its own default type for the
    // sequence.
    if (type == "smallint" || type == "integer" || type == "bigint") sql += " AS " + type;
    // For an integer sequence from 1 to 100 in steps of 1 the statement ends in AS integer
    // INCREMENT BY 1 MINVALUE 1 MAXVALUE 100 START WITH 1 NO CYCLE.
    sql += fmt::format(" INCREMENT BY {} MINVALUE {} MAXVALUE {} START WITH {} {}", q.increment,
                       q.minimum, q.maximum, q.start, q.cycle ? "CYCLE" : "NO CYCLE");
    made_sequences_.insert({o->schema, o->name});
    sequence_creations_.push_back(std::move(sql));
    return true;
  }

  void compare_columns(const TableStructure& src, const TableStructure& tgt, const ObjectRef& ref) {
    const std::string& table = src.object.name;
    for (const ColumnInfo& sc : src.columns) {
      // Columns are paired by name, not by position, so a different column order is no difference,
      // and a renamed column shows up as one added and one removed.
      const ColumnInfo* tc = find_column(tgt, sc.name);
      if (tc == nullptr) {
        push_schema_diff_item(items_, table, kColumn, sc.name, DiffChange::added, sc.data_type);
        check_needs(table, sc, true, true, sc.name);
        check_addable(table, sc);
        plan_.creates.push_back(SchemaChange{SC::AddColumn{ref, column_def(sc)}});
        continue;
      }
      const bool type_differs =
          normalize_sql_text(sc.data_type) != normalize_sql_text(tc->data_type);
      const bool null_differs = sc.nullable != tc->nullable;
      bool default_differs = false;
      // The default of an identity column is not compared, in line with column_def, which does not
      // write it either.
      if (!sc.identity) {
        if (sc.default_value.has_value() != tc->default_value.has_value()) {
          default_differs = true;
        } else if (sc.default_value) {
          // Each default is passed with the schema of its own side, so the two texts are not
          // judged as if they came from the same schema.
          default_differs =
              !same_default(*sc.default_value, source_.schema, *tc->default_value, target_.schema);
        }
      }
      if (!type_differs && !null_differs && !default_differs) continue;
      std::vector<std::string> texts;
      // The three empty members mean no change. Only what differs is filled in below, so a column
      // that differs in its type alone keeps its nullability and default untouched.
      SC::AlterColumn alter{ref, sc.name, std::nullopt, std::nullopt, std::nullopt};
      if (type_differs) {
        // The arrow runs from what the target has to what the source has: int in the target and
        // bigint in the source reads "type int → bigint".
        texts.push_back(fmt::format("type {} → {}", tc->data_type, sc.data_type));
        alter.data_type = sc.data_type;
      }
      if (null_differs) {
        texts.emplace_back(sc.nullable ? "nullable" : "not null");
        alter.nullable = sc.nullable;
      }
      if (default_differs) {
        texts.push_back(fmt::format("default {} → {}", tc->default_value.value_or("none"),
                                    sc.default_value.value_or("none")));
        alter.default_change = sc.default_value
                                   ? DefaultChange{DefaultChange::Set{*sc.default_value}}
                                   : DefaultChange{DefaultChange::Drop{}};
      }
      push_schema_diff_item(items_, table, kColumn, sc.name, DiffChange::changed,
                            joined(texts, ", "));
      // Only the parts being changed are checked. A change of nullability alone writes neither a
      // type nor a default, so it needs nothing from the target's catalog.
      check_needs(table, sc, type_differs, default_differs, sc.name);
      plan_.alters.emplace_back(SchemaChange{std::move(alter)}, &tgt);
    }
    for (const ColumnInfo& tc : tgt.columns) {
      if (find_column(src, tc.name) != nullptr) continue;
      push_schema_diff_item(items_, table, kColumn, tc.name, DiffChange::removed, tc.data_type);
      plan_.drops.push_back(SchemaChange{SC::DropColumn{ref, tc.name}});
    }
  }

  void compare_constraints(const DiffTable& src, const DiffTable& tgt, const ObjectRef& ref,
                           std::unordered_set<std::string>& matched_source_indexes,
                           std::unordered_set<std::string>& matched_target_indexes) {
    const std::string& table = src.structure.object.name;
    // Both sides are described with the same `ref` and for the same destination, the target, so
    // that their signatures can be compared as plain text.
    const std::vector<Described> sources = describe_all(src, ref, source_, target_);
    const std::vector<Described> targets = describe_all(tgt, ref, target_, target_);
    for (const Described& s : sources) {
      const Described* t = find_described(targets, s.name);
      if (t != nullptr && t->description.signature == s.description.signature) continue;
      if (t != nullptr) {
        push_schema_diff_item(items_, table, kConstraint, s.name, DiffChange::changed,
                              s.description.signature);
        // A constraint is not altered in place. The drop goes to `replaced` and the new version to
        // `adds`, and finish() writes the first group before the second.
        plan_.replaced.push_back(
            SchemaChange{SC::DropConstraint{ref, s.name, drop_kind(tgt.structure, s.name)}});
        plan_.adds.push_back(s.description.change);
        continue;
      }
      if (unique_as_index_) {
        if (const IndexInfo* ix =
                unique_index_standing_for(tgt.structure, s.name, s.description.change)) {
          // Keeps compare_indexes from listing this index as one the source lacks and dropping it.
          matched_target_indexes.insert(ix->name);
          continue;
        }
      }
      push_schema_diff_item(items_, table, kConstraint, s.name, DiffChange::added,
                            s.description.signature);
      plan_.adds.push_back(s.description.change);
    }
    for (const Described& t : targets) {
      if (find_described(sources, t.name) != nullptr) continue;
      if (unique_as_index_) {
        if (const IndexInfo* ix =
                unique_index_standing_for(src.structure, t.name, t.description.change)) {
          // The mirror case: the source has the index and the target the constraint. Without this
          // entry compare_indexes would add the index beside the constraint.
          matched_source_indexes.insert(ix->name);
          continue;
        }
      }
      push_schema_diff_item(items_, table, kConstraint, t.name, DiffChange::removed,
                            t.description.signature);
      plan_.early_drops.push_back(
          SchemaChange{SC::DropConstraint{ref, t.name, drop_kind(tgt.structure, t.name)}});
    }
  }

  void compare_indexes(const TableStructure& src, const TableStructure& tgt, const ObjectRef& ref,
                       const std::unordered_set<std::string>& matched_source_indexes,
                       const std::unordered_set<std::string>& matched_target_indexes) {
    const std::string& table = src.object.name;
    for (const IndexInfo& si : src.indexes) {
      if (!is_comparable_index(src, si) || matched_source_indexes.contains(si.name)) continue;
      const IndexInfo* ti = find_comparable_index(tgt, si.name);
      if (ti != nullptr && same_index(si, *ti)) continue;
      // An expression index cannot be rebuilt from its column list, so it gets a warning and no
      // statement. A plain target index of the same name also stays, because the second loop finds
      // the name in the source and passes over it.
      if (is_expression_index(si)) {
        warnings_.push_back(fmt::format(fmt::runtime(kCompareIndexManually), table, si.name));
        continue;
      }
      push_schema_diff_item(items_, table, kIndex, si.name,
                            ti != nullptr ? DiffChange::changed : DiffChange::added,
                            index_detail(si));
      // A changed index is dropped and made again. `early_drops` is written long before `adds`, so
      // the name is free by then.
      if (ti != nullptr) plan_.early_drops.push_back(SchemaChange{SC::DropIndex{ref, si.name}});
      plan_.adds.push_back(create_index(ref, si));
    }
    for (const IndexInfo& ti : tgt.indexes) {
      if (!is_comparable_index(tgt, ti) || matched_target_indexes.contains(ti.name)) continue;
      if (find_comparable_index(src, ti.name) != nullptr) continue;
      push_schema_diff_item(items_, table, kIndex, ti.name, DiffChange::removed, index_detail(ti));
      // Dropping takes only the name, so expression indexes that exist on the target alone are
      // handled here like any other.
      plan_.early_drops.push_back(SchemaChange{SC::DropIndex{ref, ti.name}});
    }
  }

  const SqlDialect& dialect_;
  const SideLocation& source_;
  const SideLocation& target_;
  const DiffCatalog& source_catalog_;
  const DiffCatalog& target_catalog_;
  const bool unique_as_index_;
  // Keyed by table and column, with an empty column for a new table. The values are finished
  // comment lines that finish() sets above the matching statement.
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> notes_;
  // Holds the sequence texts just as default_sequences gives them, not the parsed names, because
  // plan_change looks them up by that same text.
  std::set<std::string> noted_sequences_;
  // The statements that make the sequences and the types the target lacks,
  // types in the order they must run; each object once.
  std::vector<std::string> sequence_creations_;
  std::vector<std::string> type_creations_;
  // The key is the schema and name from the catalog list, so a qualified and an unqualified
  // mention of one type share an entry.
  std::set<std::pair<std::string, std::string>> made_types_;
  std::set<std::pair<std::string, std::string>> made_sequences_;
  Plan plan_;
  std::vector<SchemaDiffItem> items_;
  std::vector<std::string> warnings_;
};

// The defaults a change writes, each with its column.
std::vector<std::pair<std::string, std::string>> written_defaults(const SchemaChange& change) {
  std::vector<std::pair<std::string, std::string>> out;
  if (const auto* c = std::get_if<SC::CreateTable>(&change.v)) {
    for (const ColumnDef& d : c->columns) {
      if (d.default_value) out.emplace_back(d.name, *d.default_value);
    }
  } else if (const auto* c = std::get_if<SC::AddColumn>(&change.v)) {
    if (c->column.default_value) out.emplace_back(c->column.name, *c->column.default_value);
  } else if (const auto* c = std::get_if<SC::AlterColumn>(&change.v)) {
    // A dropped default writes no expression and so gives no entry, as do changes of any other
    // kind.
    if (c->default_change) {
      if (const auto* set = std::get_if<DefaultChange::Set>(&c->default_change->v)) {
        out.emplace_back(c->column, set->expression);
      }
    }
  }
  return out;
}

Status plan_change(const SqlDialect& dialect, const SchemaChange& change,
                   const std::optional<TableStructure>& existing,
                   std::vector<std::string>& statements, std::vector<std::string>& warnings,
                   const std::set<std::string>* already_warned) {
  Result<std::vector<std::string>> planned =
      schema_change_statements(dialect, change, existing, std::nullopt);
  if (!planned) {
    // Only an unsupported change is left to the user while planning goes on. Any other error is
    // passed up and ends the diff.
    if (planned.error().kind != ErrorKind::unsupported) return planned.error();
    std::string_view reason = planned.error().message;
    while (reason.ends_with('.')) reason.remove_suffix(1);
    warnings.push_back(fmt::format(fmt::runtime(kChangeManually), change.table().name, reason));
    return {};
  }
  for (std::string& s : *planned) statements.push_back(std::move(s));
  // A sequence named in a default is the source's; the script must not tie
  // the target to it unseen.
  for (const auto& [column, text] : written_defaults(change)) {
    for (const std::string& sequence : default_sequences(text)) {
      // The set holds what check_needs already dealt with. A null pointer means there was no such
      // check, and each sequence found is then reported.
      if (already_warned != nullptr && already_warned->contains(sequence)) continue;
      warnings.push_back(
          fmt::format(fmt::runtime(kSequenceDefault), change.table().name, column, sequence));
    }
  }
  return {};
}

}  // namespace

std::string_view diff_change_name(DiffChange change) {
  static constexpr std::array<std::string_view, 3> kNames = {"added", "removed", "changed"};
  // The enum's value is the position in the array, so the names must stay in the order of the
  // enumerators, and a new enumerator needs a name here.
  return kNames[static_cast<std::size_t>(change)];
}

void write_json(json::Writer& w, const SchemaDiff& diff) {
  w.begin_object().key("items").begin_array();
  for (const SchemaDiffItem& item : diff.items) {
    w.begin_object()
        .member("table", item.table)
        .member("kind", item.kind)
        .member("name", item.name)
        .member("change", diff_change_name(item.change))
        .member("detail", item.detail);
    // An item without warnings has no such key at all, while the list for the whole diff further
    // down is written even when it is empty.
    if (!item.warnings.empty()) {
      w.key("warnings").begin_array();
      for (const std::string& warning : item.warnings) w.string(warning);
      w.end_array();
    }
    w.end_object();
  }
  w.end_array().member("sql", diff.sql).key("warnings").begin_array();
  for (const std::string& warning : diff.warnings) w.string(warning);
  w.end_array().end_object();
}

void push_schema_diff_item(std::vector<SchemaDiffItem>& items, std::string_view table,
                           std::string_view kind, std::string_view name, DiffChange change,
                           std::string detail) {
  // The item starts with an empty warning list; check_needs and check_addable fill it afterwards
  // through the last element.
  items.push_back(SchemaDiffItem{std::string(table), std::string(kind), std::string(name), change,
                                 std::move(detail), {}});
}

Status plan_schema_change_or_manual(const SqlDialect& dialect, const SchemaChange& change,
                                    const std::optional<TableStructure>& existing,
                                    std::vector<std::string>& statements,
                                    std::vector<std::string>& warnings) {
  return plan_change(dialect, change, existing, statements, warnings, nullptr);
}

Result<SchemaDiff> build_schema_diff(const SqlDialect& dialect, std::span<const DiffTable> source,
                                     const std::string& source_database,
                                     const std::optional<std::string>& source_schema,
                                     std::span<const DiffTable> target,
                                     const std::string& target_database,
                                     const std::optional<std::string>& target_schema) {
  // The two empty catalogs are temporaries that the builder refers to. They last until the call
  // has returned, and the result holds its own data.
  return build_schema_diff(dialect, source, source_database, source_schema, target,
                           target_database, target_schema, DiffCatalog{}, DiffCatalog{});
}

Result<SchemaDiff> build_schema_diff(const SqlDialect& dialect, std::span<const DiffTable> source,
                                     const std::string& source_database,
                                     const std::optional<std::string>& source_schema,
                                     std::span<const DiffTable> target,
                                     const std::string& target_database,
                                     const std::optional<std::string>& target_schema,
                                     const DiffCatalog& source_catalog,
                                     const DiffCatalog& target_catalog) {
  const SideLocation source_at{source_database, source_schema};
  const SideLocation target_at{target_database, target_schema};
  const std::vector<std::string> source_names = table_names(source);
  const std::vector<std::string> target_names = table_names(target);
  const auto source_by_name = index_tables_by_name(source);
  const auto target_by_name = index_tables_by_name(target);
  Builder builder(dialect, source_at, target_at, source_catalog, target_catalog);
  // A name listed twice is compared once, against the first table of that
  // name: planning it twice would repeat its statements.
  std::unordered_set<std::string_view> seen;
  for (const std::string& name : source_names) {
    if (!seen.insert(name).second) continue;
    const auto s = source_by_name.find(name);
    // The names and the map come from the same tables, so a miss would mean that the two disagree,
    // not that the user did something wrong.
    if (s == source_by_name.end()) return Error::internal("source table vanished");
    const ObjectRef ref = builder.target_ref(name);
    const auto t = target_by_name.find(name);
    if (t != target_by_name.end()) {
      builder.compare(*s->second, *t->second, ref);
    } else {
      ZV_TRY(builder.add_new(*s->second, ref));
    }
  }
  seen.clear();
  for (const std::string& name : target_names) {
    // Only tables the source does not have get this far; those on both sides were compared in the
    // first loop.
    if (!seen.insert(name).second || source_by_name.contains(name)) continue;
    builder.remove(name);
  }
  return builder.finish();
}

}  // namespace zv::core
