/*
 * Turns the tables, keys, constraints and column defaults of a schema side into plain values that
 * two sides can compare with ==. Constraints go through describe_constraint, which pairs a
 * signature with the ready-made change, and defaults go through same_default, which compares
 * normalised text and then retries without each side's own schema. The anonymous-namespace helpers
 * do the small parsing jobs: trimming a check, reading quoted literals, finding nextval calls.
 * Nothing is kept between calls, and text that can't be parsed gives nullopt or stays as it was.
 */
#include "core/schema_diff/descriptions.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "core/profile/text.h"
#include "core/text.h"

namespace zv::core {

namespace {

using SC = SchemaChange;

// Folds A to Z by arithmetic, so the locale has no say. Bytes of 0x80 and above pass through,
// which keeps multi-byte UTF-8 sequences whole when text is folded byte by byte.
char ascii_lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string joined(std::span<const std::string> parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// The action as a signature word: None, or Some("...") with " and \ escaped.
std::string action_word(const std::optional<std::string>& action) {
  if (!action) return "None";
  std::string out = "Some(\"";
  for (char c : *action) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  out += "\")";
  return out;
}

// Both parts must match. The schemas are optionals, so a missing schema equals a missing one and
// never a named one.
bool same_location(const ObjectRef& ref, const SideLocation& at) {
  return ref.database == at.database && ref.schema == at.schema;
}

std::string check_expression(std::string_view definition) {
  // Trimming comes first so that starts_with meets the keyword: "  CHECK (a > 0) " gives "(a >
  // 0)". The match is case-sensitive, so text starting with "check" is kept whole, and a repeated
  // keyword is removed each time.
  std::string_view text = trim_unicode_space(definition);
  constexpr std::string_view kKeyword = "CHECK";
  while (text.starts_with(kKeyword)) text.remove_prefix(kKeyword.size());
  return std::string(trim_unicode_space(text));
}

// One literal starting at `at` (on its opening quote) with '' for a quote:
// its content and the position after the closing quote; nullopt when it
// never closes.
std::optional<std::pair<std::string, std::size_t>> read_literal(std::string_view text,
                                                                std::size_t at) {
  std::string content;
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] != '\'') {
      content += text[i];
      continue;
    }
    // A doubled quote stands for one quote inside the literal; the extra step skips its second
    // half, so 'a''b' reads as a'b. A quote without a twin closes the literal.
    if (i + 1 < text.size() && text[i + 1] == '\'') {
      content += '\'';
      ++i;
      continue;
    }
    return std::pair{std::move(content), i + 1};
  }
  return std::nullopt;
}

// The byte ranges [begin, end) of the name literals of nextval('...') calls,
// quotes excluded, with their contents.
struct SequenceLiteral {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string name;
};

// Scans left to right and ignores case in the call name. In nextval('s1.t') the opening quote is
// at 8, so begin is 9 and end is 13, the closing quote's position; text outside those ranges can
// then be copied untouched.
std::vector<SequenceLiteral> sequence_literals(std::string_view text) {
  constexpr std::string_view kCall = "nextval";
  std::vector<SequenceLiteral> out;
  std::size_t i = 0;
  while (i + kCall.size() <= text.size()) {
    bool match = true;
    for (std::size_t k = 0; k < kCall.size(); ++k) {
      if (ascii_lower_char(text[i + k]) != kCall[k]) {
        match = false;
        break;
      }
    }
    // The call must start a word. A letter, digit, underscore or dot in front rules it out, so
    // mynextval('x') yields nothing.
    const bool word_start = i == 0 || !(std::isalnum(static_cast<unsigned char>(text[i - 1])) ||
                                        text[i - 1] == '_' || text[i - 1] == '.');
    if (!match || !word_start) {
      ++i;
      continue;
    }
    std::size_t j = i + kCall.size();
    while (j < text.size() && is_ascii_space(text[j])) ++j;
    if (j >= text.size() || text[j] != '(') {
      i = j;
      continue;
    }
    ++j;
    while (j < text.size() && is_ascii_space(text[j])) ++j;
    if (j >= text.size() || text[j] != '\'') {
      // Resuming at j, not after it, lets the unexpected character start a match of its own: in
      // nextval(nextval('x')) the inner call is still found.
      i = j;
      continue;
    }
    auto literal = read_literal(text, j);
    // An unclosed literal runs to the end of the text, so there is nothing left to scan; the calls
    // found earlier are still returned.
    if (!literal) break;
    out.push_back({j + 1, literal->second - 1, std::move(literal->first)});
    i = literal->second;
  }
  return out;
}

// The sequence name without its schema qualifier when that names `schema`
// (an unquoted qualifier folded to lower case, as the server folds it).
std::string strip_own_qualifier(const std::string& name, const std::string& schema) {
  // A quoted qualifier is taken exactly, with "" read as one quote, while an unquoted one is
  // folded. So S1.t loses its qualifier for schema s1, but "S1".t does so for schema S1 alone.
  std::string qualifier;
  std::size_t i = 0;
  if (!name.empty() && name[0] == '"') {
    for (i = 1; i < name.size(); ++i) {
      if (name[i] == '"') {
        if (i + 1 < name.size() && name[i + 1] == '"') {
          qualifier += '"';
          ++i;
          continue;
        }
        break;
      }
      qualifier += name[i];
    }
    // Reached with i at the end when the opening quote never closes; the name is then returned
    // unchanged.
    if (i >= name.size()) return name;
    ++i;
  } else {
    i = name.find('.');
    if (i == std::string::npos) return name;
    for (char c : std::string_view(name).substr(0, i)) qualifier += ascii_lower_char(c);
  }
  // A quoted name with nothing after it, such as "t", ends here too: it is the sequence itself and
  // not a qualifier.
  if (i >= name.size() || name[i] != '.' || qualifier != schema) return name;
  return name.substr(i + 1);
}

// Copies the text between literals verbatim and rewrites the literals alone. With schema s1,
// nextval('s1.a''b') is read as s1.a'b, cut to a'b and written back as nextval('a''b'). Without a
// schema the text comes back as it is.
std::string without_own_qualifiers(std::string_view text, const std::optional<std::string>& schema) {
  if (!schema) return std::string(text);
  std::string out;
  std::size_t at = 0;
  for (const SequenceLiteral& lit : sequence_literals(text)) {
    out.append(text.substr(at, lit.begin - at));
    // The literal is written back with its quotes doubled, as it was read.
    for (char c : strip_own_qualifier(lit.name, *schema)) {
      out += c;
      if (c == '\'') out += '\'';
    }
    // Moves to the closing quote, which the next append copies together with the text that follows
    // it.
    at = lit.end;
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace

// Duplicate names are kept here, whereas index_tables_by_name folds them into one entry, so the
// two can differ in size.
std::vector<std::string> table_names(std::span<const DiffTable> tables) {
  std::vector<std::string> out;
  out.reserve(tables.size());
  for (const DiffTable& t : tables) {
    if (t.structure.object.kind == ObjectKind::table) out.push_back(t.structure.object.name);
  }
  return out;
}

std::unordered_map<std::string_view, const DiffTable*> index_tables_by_name(
    std::span<const DiffTable> tables) {
  std::unordered_map<std::string_view, const DiffTable*> out;
  out.reserve(tables.size());
  for (const DiffTable& t : tables) {
    // try_emplace leaves an existing entry alone, which is what makes the first table of a name
    // win. The key is a view of the string inside t, so changing or moving that table breaks the
    // map.
    if (t.structure.object.kind == ObjectKind::table) out.try_emplace(t.structure.object.name, &t);
  }
  return out;
}

std::string index_columns_text(const DiffTable& table) {
  // Key roles take precedence over any primary index. Roles a partition, c clustering, b partition
  // give "(a, b), c": partition columns are gathered first, then clustering columns follow in list
  // order.
  if (!table.key_roles.empty()) {
    std::vector<std::string> partition;
    for (const KeyRole& k : table.key_roles) {
      if (k.role == KeyRoleKind::partition) partition.push_back(k.column);
    }
    std::string out = "(" + joined(partition, ", ") + ")";
    for (const KeyRole& k : table.key_roles) {
      if (k.role != KeyRoleKind::clustering) continue;
      out += ", ";
      out += k.column;
      if (k.descending) out += " desc";
    }
    return out;
  }
  for (const IndexInfo& ix : table.structure.indexes) {
    if (ix.primary) return joined(ix.columns, ", ");
  }
  return "";
}

std::string normalize_sql_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t at = i;
    const char32_t c = ptext::next_code_point(text, i);
    if (is_unicode_space(c)) {
      // A space is remembered and not written until a visible character follows. That drops
      // trailing space, and the test for empty output drops leading space.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    // Copies the original bytes of the code point, from at to i, so invalid bytes and non-ASCII
    // letters survive; no re-encoding takes place.
    for (std::size_t k = at; k < i; ++k) out += ascii_lower_char(text[k]);
  }
  return out;
}

bool is_comparable_index(const TableStructure& table, const IndexInfo& index) {
  if (index.primary) return false;
  return std::none_of(table.constraints.begin(), table.constraints.end(),
                      [&](const ConstraintInfo& c) { return c.name == index.name; });
}

// An empty column list counts as an expression index even when plain is set, since there would be
// nothing to build the index from.
bool is_expression_index(const IndexInfo& index) { return !index.plain || index.columns.empty(); }

// A strict parser that must consume the whole text. "UNIQUE (a, "b c")" gives a and b c, while
// "UNIQUE (a) DEFERRABLE" fails at the final length check, so an option the list can't express is
// never dropped silently.
std::optional<std::vector<std::string>> unique_definition_columns(std::string_view definition) {
  std::string_view text = trim_unicode_space(definition);
  constexpr std::string_view kKeyword = "UNIQUE";
  if (!text.starts_with(kKeyword)) return std::nullopt;
  text.remove_prefix(kKeyword.size());
  std::size_t i = 0;
  const auto skip_space = [&] {
    while (i < text.size() && is_ascii_space(text[i])) ++i;
  };
  skip_space();
  if (i >= text.size() || text[i] != '(') return std::nullopt;
  ++i;
  std::vector<std::string> names;
  for (;;) {
    skip_space();
    std::string name;
    if (i < text.size() && text[i] == '"') {
      bool closed = false;
      for (++i; i < text.size(); ++i) {
        if (text[i] != '"') {
          name += text[i];
        } else if (i + 1 < text.size() && text[i + 1] == '"') {
          name += '"';
          ++i;
        } else {
          closed = true;
          ++i;
          break;
        }
      }
      if (!closed) return std::nullopt;
    } else {
      while (i < text.size() && text[i] != ',' && text[i] != ')' && !is_ascii_space(text[i])) {
        name += text[i++];
      }
    }
    // Rejects an empty list, a trailing comma and the quoted name "". A returned list therefore
    // has at least one name.
    if (name.empty()) return std::nullopt;
    names.push_back(std::move(name));
    skip_space();
    if (i >= text.size()) return std::nullopt;
    if (text[i] == ',') {
      ++i;
      continue;
    }
    if (text[i] != ')') return std::nullopt;
    ++i;
    break;
  }
  skip_space();
  if (i != text.size()) return std::nullopt;
  return names;
}

// Looks the constraint up by exact name, then builds signature and change by kind. Callers must
// handle nullopt.
std::optional<ConstraintDescription> describe_constraint(const DiffTable& table,
                                                         std::string_view name,
                                                         const ObjectRef& table_ref,
                                                         const SideLocation& origin,
                                                         const SideLocation& destination) {
  const TableStructure& s = table.structure;
  const auto constraint = std::find_if(s.constraints.begin(), s.constraints.end(),
                                       [&](const ConstraintInfo& c) { return c.name == name; });
  if (constraint == s.constraints.end()) return std::nullopt;
  switch (constraint->kind) {
    case ConstraintKind::foreign_key: {
      const auto key = std::find_if(s.foreign_keys.begin(), s.foreign_keys.end(),
                                    [&](const ForeignKey& k) { return k.name == name; });
      if (key == s.foreign_keys.end()) return std::nullopt;
      ObjectRef target = key->target;
      // A key into p in the origin's database and schema becomes a key into p in the destination.
      // A target elsewhere, or one whose schema is missing while the origin has one, is kept as it
      // is.
      if (same_location(key->target, origin)) {
        target = ObjectRef{ObjectKind::table, destination.database, destination.schema,
                           key->target.name, std::nullopt};
      }
      // The signature carries the target's table name without its database or schema, so a key to
      // s.p on one side and its counterpart to dst.p on the other read alike.
      std::string signature = fmt::format("fk ({}) -> {} ({}) {} {}", joined(key->columns, ","),
                                          key->target.name, joined(key->target_columns, ","),
                                          action_word(key->on_delete), action_word(key->on_update));
      SC::AddForeignKey change{table_ref,       std::string(name), key->columns,   std::move(target),
                               key->target_columns, key->on_delete,   key->on_update};
      return ConstraintDescription{std::move(signature), SchemaChange{std::move(change)}};
    }
    case ConstraintKind::unique: {
      std::vector<std::string> columns;
      const auto index = std::find_if(s.indexes.begin(), s.indexes.end(),
                                      [&](const IndexInfo& ix) { return ix.name == name; });
      // The index of the same name is preferred over parsing the definition.
      if (index != s.indexes.end()) {
        columns = index->columns;
      } else if (auto parsed = unique_definition_columns(constraint->definition)) {
        // SQLite names its unique constraints apart from their backing indexes.
        columns = std::move(*parsed);
      } else {
        return std::nullopt;
      }
      // Built before columns is moved into the change; in the other order the signature would be
      // made from a moved-from vector.
      std::string signature = fmt::format("unique ({})", joined(columns, ","));
      return ConstraintDescription{
          std::move(signature),
          SchemaChange{SC::AddUnique{table_ref, std::string(name), std::move(columns)}}};
    }
    case ConstraintKind::check: {
      std::string expression = check_expression(constraint->definition);
      // The signature uses normalised text, but the change keeps the expression's own case and
      // spacing, so what gets created matches the source.
      std::string signature = "check " + normalize_sql_text(expression);
      return ConstraintDescription{
          std::move(signature),
          SchemaChange{SC::AddCheck{table_ref, std::string(name), std::move(expression)}}};
    }
    case ConstraintKind::primary_key:
    case ConstraintKind::exclusion:
      return std::nullopt;
  }
  return std::nullopt;
}

std::vector<std::string> default_sequences(std::string_view default_text) {
  std::vector<std::string> out;
  for (SequenceLiteral& lit : sequence_literals(default_text)) out.push_back(std::move(lit.name));
  return out;
}

bool same_default(std::string_view source, const std::optional<std::string>& source_schema,
                  std::string_view target, const std::optional<std::string>& target_schema) {
  // Comparing the unstripped texts first is needed when both sides draw from s1.t while the
  // target's schema is s2: stripping would leave t against s1.t and report a difference.
  if (normalize_sql_text(source) == normalize_sql_text(target)) return true;
  return normalize_sql_text(without_own_qualifiers(source, source_schema)) ==
         normalize_sql_text(without_own_qualifiers(target, target_schema));
}

}  // namespace zv::core
