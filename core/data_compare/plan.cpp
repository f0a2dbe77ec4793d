/*
 * Turns two table structures into a compare plan: source columns are paired with target columns by
 * name, a key is chosen or checked, and the pairs become plan columns with the key first.
 * build_compare_plan does this with local pointers into the two structures, so both must stay
 * alive and unchanged during the call. The type classes from column_type_class feed the mismatch
 * and sync flags and, later, check_key_type_classes. That check and validate_compare_options are
 * not run by build_compare_plan, so a caller that needs them has to call them itself.
 */
#include "core/data_compare/plan.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "core/dialect/dialect.h"
#include "core/text.h"

namespace zv::core::data_compare {
namespace {

using Pair = std::pair<const ColumnInfo*, const ColumnInfo*>;

// Folds only the bytes A to Z and compares the rest exactly, so the result does not depend on the
// locale and "É" does not match "é".
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool contains_name(std::span<const std::string> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Matches the source name exactly, although pairing itself may fold case: for a source column
// "id", asking for "ID" finds nothing. The result points into the span, so the pairs must not grow
// while it is held.
const Pair* find_pair(std::span<const Pair> pairs, std::string_view source_name) {
  for (const auto& p : pairs) {
    if (p.first->name == source_name) return &p;
  }
  return nullptr;
}

// True for an empty name list, which is why the callers test for emptiness before they accept a
// key.
bool all_paired(std::span<const Pair> pairs, std::span<const std::string> names) {
  return std::all_of(names.begin(), names.end(),
                     [&](const std::string& n) { return find_pair(pairs, n) != nullptr; });
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

// Any number of leading "u", then "int", then one or more digits.
bool is_sized_int(std::string_view base) {
  std::size_t i = 0;
  while (i < base.size() && base[i] == 'u') ++i;
  // substr accepts a start equal to the length and gives an empty string, so a base made only of
  // "u" letters, or an empty one, fails here without throwing.
  if (base.substr(i, 3) != "int") return false;
  i += 3;
  // At least one digit is required: "uint16" passes with "16" left over, while plain "int" and
  // "uint" are recognized by the caller's other tests.
  if (i == base.size()) return false;
  return std::all_of(base.begin() + static_cast<std::ptrdiff_t>(i), base.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

void write_strings(json::Writer& w, std::string_view key, std::span<const std::string> items) {
  w.key(key).begin_array();
  for (const auto& s : items) w.string(s);
  w.end_array();
}

bool is_number_like(std::string_view cls) { return one_of(cls, {"integer", "number", "bool"}); }

}  // namespace

Status validate_compare_options(const CompareOptions& options) {
  if (options.max_examples > kMaxExamplesLimit) {
    return Error::invalid_input("Keep at most 10000 differing rows.");
  }
  // Negative zero compares equal to 0 and passes.
  if (!std::isfinite(options.float_tolerance) || options.float_tolerance < 0) {
    // The isfinite test is needed for NaN, because NaN < 0 is false and would otherwise pass.
    return Error::invalid_input("The tolerance must be zero or a positive number.");
  }
  return ok();
}

std::string_view key_source_name(KeySource k) {
  switch (k) {
    case KeySource::primary:
      return "primary";
    case KeySource::unique:
      return "unique";
    case KeySource::chosen:
      return "chosen";
  }
  // Reached only for a value outside the enumerators above; it gives the function a result on that
  // path too.
  return "primary";
}

void write_json(json::Writer& w, const ComparePlan& plan) {
  w.begin_object();
  w.key("columns").begin_array();
  for (const auto& c : plan.columns) {
    w.begin_object();
    w.member("name", c.name)
        .member("target_name", c.target_name)
        .member("source_type", c.source_type)
        .member("target_type", c.target_type)
        .member("key", c.key)
        .member("compared", c.compared)
        .member("type_mismatch", c.type_mismatch)
        .member("synced", c.synced);
    w.end_object();
  }
  w.end_array();
  w.member("key_source", key_source_name(plan.key_source));
  // Both lists are written even when empty, so a reader of the JSON finds an empty array rather
  // than a missing member.
  write_strings(w, "only_in_source", plan.only_in_source);
  write_strings(w, "only_in_target", plan.only_in_target);
  w.end_object();
}

std::string to_json(const ComparePlan& plan) {
  std::string out;
  json::Writer w(out);
  write_json(w, plan);
  return out;
}

// The pointers refer to elements of plan.columns, so they are valid only while the plan lives and
// its column list is not changed. The order is that of the plan.
std::vector<const ComparePlanColumn*> compared_columns(const ComparePlan& plan) {
  std::vector<const ComparePlanColumn*> out;
  for (const auto& c : plan.columns) {
    if (c.compared) out.push_back(&c);
  }
  return out;
}

std::size_t key_count(const ComparePlan& plan) {
  return static_cast<std::size_t>(
      std::count_if(plan.columns.begin(), plan.columns.end(), [](const auto& c) { return c.key; }));
}

// The tests run from specific to general and the first hit wins, so their order is part of the
// result. Moving one can change the class of types that also match a later test.
std::string column_type_class(std::string_view declared_type) {
  std::string t(declared_type);
  for (char& c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Tested on the full text, before the length is cut off; afterwards "tinyint(1)" and
  // "tinyint(4)" would both be "tinyint" and count as integer.
  if (t.starts_with("tinyint(1)")) return "bool";
  // Keeps the part before the first parenthesis, space or bracket: "double precision" becomes
  // "double" and "nvarchar[]" becomes "nvarchar". Without any of these, find_first_of gives npos
  // and the whole text stays.
  std::string base = t.substr(0, t.find_first_of("( ["));
  if (one_of(base, {"bool", "boolean", "bit"})) return "bool";
  // The suffix test covers names such as "bigint", but "point" also ends in "int" and has to be
  // excluded by name.
  if (one_of(base, {"int", "integer"}) || (base.ends_with("int") && base != "point") ||
      base.ends_with("serial") || is_sized_int(base)) {
    return "integer";
  }
  if (one_of(base,
             {"numeric", "decimal", "dec", "number", "double", "real", "money", "smallmoney"}) ||
      base.starts_with("float")) {
    return "number";
  }
  // Must come before the "time" prefix test below, which would also accept "timestamp".
  if (base.starts_with("timestamp") || base.starts_with("datetime")) return "timestamp";
  if (base == "date") return "date";
  if (base.starts_with("time")) return "time";
  if (one_of(base, {"json", "jsonb"})) return "json";
  if (one_of(base, {"binary", "varbinary", "blob", "tinyblob", "mediumblob", "longblob", "bytea",
                    "raw", "image"})) {
    return "binary";
  }
  // Looks for the words anywhere in the base, so "nvarchar", "character" and "longtext" all land
  // here without being listed.
  if (base.find("char") != std::string::npos || base.find("text") != std::string::npos ||
      base.find("clob") != std::string::npos || one_of(base, {"string", "enum", "uuid", "name"})) {
    return "text";
  }
  // An unlisted type is compared by its lower-case base name: "geometry" matches "GEOMETRY" but
  // not "geography".
  return base;
}

// Needs two full passes: with target columns "Name" and "name", a single pass that also folded
// case would return "Name" for "name". The result points into target and must not outlive it.
const ColumnInfo* find_column_by_name(const TableStructure& target, std::string_view source_name) {
  for (const auto& c : target.columns) {
    if (c.name == source_name) return &c;
  }
  for (const auto& c : target.columns) {
    if (ascii_iequal(c.name, source_name)) return &c;
  }
  return nullptr;
}

ComparePlanColumn plan_compare_column(const CompareOptions& options, const ColumnInfo& source,
                                      const ColumnInfo& target, bool is_key) {
  ComparePlanColumn c;
  c.name = source.name;
  c.target_name = target.name;
  c.source_type = source.data_type;
  c.target_type = target.data_type;
  c.key = is_key;
  // A key column is compared even when options.columns leaves it out, since rows are matched by
  // it. Names in that list must be spelled as in the source.
  c.compared = is_key || options.columns.empty() || contains_name(options.columns, source.name);
  std::string target_class = column_type_class(target.data_type);
  c.type_mismatch = column_type_class(source.data_type) != target_class;
  // Depends on the target column alone: it must be editable and not of the binary class, whatever
  // the source type is.
  c.synced = target.editable && target_class != "binary";
  return c;
}

ObjectRef compare_side_object(std::string_view database, const std::optional<std::string>& schema,
                              std::string_view table) {
  ObjectRef o;
  o.kind = ObjectKind::table;
  o.database = std::string(database);
  o.schema = schema;
  o.name = std::string(trim_unicode_space(table));
  return o;
}

Status check_compare_engine(Session& session) {
  static constexpr std::array kNoTables = {SqlFlavor::mongodb,   SqlFlavor::partiql,
                                           SqlFlavor::redis,     SqlFlavor::cql,
                                           SqlFlavor::query_dsl, SqlFlavor::cypher};
  SqlFlavor flavor = session.dialect().flavor();
  // Either sign is enough to refuse: a document or key store on the session, whatever its flavor,
  // or a flavor from the list.
  if (session.documents() != nullptr ||
      std::find(kNoTables.begin(), kNoTables.end(), flavor) != kNoTables.end() ||
      session.keys() != nullptr) {
    return Error::unsupported("Data compare works on tables of SQL databases.");
  }
  return ok();
}

Result<ComparePlan> build_compare_plan(const TableStructure& source,
                                       const SqlDialect& source_dialect,
                                       const TableStructure& target,
                                       const SqlDialect& target_dialect,
                                       const CompareOptions& options) {
  if (target.object.kind != ObjectKind::table) {
    return Error::invalid_input("The target must be a table.");
  }
  if (source.object.kind != ObjectKind::table && source.object.kind != ObjectKind::view &&
      source.object.kind != ObjectKind::materialized_view) {
    return Error::invalid_input("The source must be a table or view.");
  }

  // Pairs follow the source's column order, which later fixes the order of the non-key plan
  // columns.
  std::vector<Pair> pairs;
  for (const auto& c : source.columns) {
    if (const ColumnInfo* t = find_column_by_name(target, c.name)) pairs.emplace_back(&c, t);
  }

  // Used only to label the key source further down; it stays empty when no index is marked
  // primary.
  std::vector<std::string> primary_key;
  for (const auto& idx : source.indexes) {
    if (idx.primary) {
      primary_key = idx.columns;
      break;
    }
  }

  std::vector<std::string> key;
  KeySource key_source = KeySource::chosen;
  if (!options.key_columns.empty()) {
    // Explicit key columns take precedence over the source's own key, and one unpaired name fails
    // the plan instead of falling back to another key.
    for (const auto& name : options.key_columns) {
      if (find_pair(pairs, name) == nullptr) {
        return Error::invalid_input(fmt::format("Key column `{}` is not in both tables.", name));
      }
    }
    key = options.key_columns;
  } else if (!source.row_identity.empty() && !pairs.empty() &&
             all_paired(pairs, source.row_identity)) {
    key = source.row_identity;
    // Vector equality includes order, so an identity of (a, b) beside a primary key of (b, a) is
    // labelled unique.
    key_source = source.row_identity == primary_key ? KeySource::primary : KeySource::unique;
  } else {
    const IndexInfo* chosen = nullptr;
    if (!pairs.empty()) {
      // A partial index is unique only among the rows it holds, and one with
      // an expression part is not unique on its named columns alone.
      for (const auto& idx : source.indexes) {
        // The first qualifying index in list order wins; a primary index gets no preference over
        // an earlier unique one.
        if (idx.unique && idx.whole_key && !idx.columns.empty() && all_paired(pairs, idx.columns)) {
          chosen = &idx;
          break;
        }
      }
    }
    if (chosen == nullptr) {
      return Error::invalid_input(
          "The source has no primary or unique key the target also has. Choose key columns that "
          "identify a row.");
    }
    key = chosen->columns;
    key_source = chosen->primary ? KeySource::primary : KeySource::unique;
  }

  for (std::size_t i = 0; i < key.size(); ++i) {
    // Searches only the names before position i. For id, v, id the third name is found at position
    // 0 and refused; at i = 0 the range is empty and nothing is found.
    if (std::find(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(i), key[i]) !=
        key.begin() + static_cast<std::ptrdiff_t>(i)) {
      return Error::invalid_input(fmt::format("Key column `{}` is chosen twice.", key[i]));
    }
    const Pair* p = find_pair(pairs, key[i]);
    // Each branch above has already checked that its key names are paired, so this only guards the
    // dereference below against a later change to them.
    if (p == nullptr) return Error::internal("key vanished");
    // Each dialect judges the type on its own side; a key column needs both to accept it.
    if (!source_dialect.is_comparable_type(p->first->data_type) ||
        !target_dialect.is_comparable_type(p->second->data_type)) {
      return Error::invalid_input(
          fmt::format("`{}` ({}) cannot be part of a key.", key[i], p->first->data_type));
    }
  }

  for (const auto& name : options.columns) {
    if (find_pair(pairs, name) == nullptr) {
      return Error::invalid_input(fmt::format("Column `{}` is not in both tables.", name));
    }
  }

  ComparePlan plan;
  plan.key_source = key_source;
  // Key columns go in first and in key order, then the remaining pairs in source order. With
  // source columns b, id, a and key id, the plan lists id, b, a.
  for (const auto& name : key) {
    const Pair* p = find_pair(pairs, name);
    plan.columns.push_back(plan_compare_column(options, *p->first, *p->second, true));
  }
  for (const auto& p : pairs) {
    if (contains_name(key, p.first->name)) continue;
    plan.columns.push_back(plan_compare_column(options, *p.first, *p.second, false));
  }
  for (const auto& c : source.columns) {
    if (find_column_by_name(target, c.name) == nullptr) plan.only_in_source.push_back(c.name);
  }
  for (const auto& t : target.columns) {
    // Compares with the target name held in the pair, not the source name, because the two may
    // differ in case, as with "ID" and "id".
    bool paired = std::any_of(pairs.begin(), pairs.end(),
                              [&](const Pair& p) { return p.second->name == t.name; });
    if (!paired) plan.only_in_target.push_back(t.name);
  }
  return plan;
}

Status check_key_type_classes(const ComparePlan& plan) {
  for (const auto& c : plan.columns) {
    // Non-key columns may differ in class; they are only marked in the plan.
    if (!c.key) continue;
    std::string s = column_type_class(c.source_type);
    std::string t = column_type_class(c.target_type);
    // "int" against "numeric(10)" gives integer and number, which differ but are both number-like
    // and pass; "text" against "integer" is refused.
    if (s == t || (is_number_like(s) && is_number_like(t))) continue;
    return Error::invalid_input(fmt::format(
        "Key column `{}` has a different kind of type on each side ({} and {}). Choose key columns "
        "of matching types.",
        c.name, s, t));
  }
  return ok();
}

}  // namespace zv::core::data_compare
