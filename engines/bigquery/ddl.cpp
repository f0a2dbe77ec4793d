/*
 * Produces the SQL text that defines a table, view or routine. definition_of asks the dataset's
 * catalog view for stored text first and, when that gives nothing usable, fetches the REST
 * resource and passes it to the builder for the object's kind. The builders send no requests and
 * return plain strings, and the member readers they share turn an absent or mistyped member into
 * empty text or ANY TYPE rather than an error. A sparse resource therefore still yields a
 * statement, though perhaps one with gaps.
 */
#include "engines/bigquery/ddl.h"

#include <array>

#include <fmt/format.h>

#include "core/dialect/dialect.h"
#include "engines/bigquery/catalog.h"
#include "engines/bigquery/results.h"
#include "engines/bigquery/structure.h"

namespace zv::engines::bigquery {
namespace {

namespace json = core::json;

// The result is a view into the argument, so a caller that trims a temporary must copy it within
// the same expression. Text made up of whitespace returns early, before npos could enter the
// length arithmetic.
std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const std::size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

const json::Value* member(const json::Value& v, std::string_view key) {
  return v.is_object() ? v.find(key) : nullptr;
}

std::optional<std::string> text_member(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->as_string();
}

std::string trimmed_member(const json::Value& v, std::string_view outer, std::string_view key) {
  const json::Value* o = member(v, outer);
  if (!o) return {};
  return std::string(trim(text_member(*o, key).value_or("")));
}

// An empty name becomes a visible pair of backticks, so the gap shows in the text instead of
// shifting the words around it.
std::string quoted_name(std::string_view name) {
  const core::SqlDialect& d = core::bigquery_dialect();
  return name.empty() ? std::string("``") : d.quote_identifier_if_needed(name);
}

std::string type_kind(const json::Value* type) {
  if (!type) return "ANY TYPE";
  return text_member(*type, "typeKind").value_or("ANY TYPE");
}

std::string argument_list(const json::Value& routine) {
  const json::Value* args = member(routine, "arguments");
  if (!args || !args->is_array()) return {};
  std::string out;
  for (const json::Value& a : args->items()) {
    // Testing the text built so far is enough to place commas, because an argument adds at least
    // its name quotes, a space and a type.
    if (!out.empty()) out += ", ";
    out += quoted_name(text_member(a, "name").value_or(""));
    out += ' ';
    out += type_kind(member(a, "dataType"));
  }
  return out;
}

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A body as a literal GoogleSQL reads back unchanged: raw between triple
// double quotes, unless it holds them itself.
std::string body_literal(std::string_view body) {
  // A raw literal has no way to escape its own closing quotes, so a body holding three double
  // quotes in a row takes the escaped form below.
  if (body.find(R"(""")") == std::string_view::npos)
    return fmt::format("r\"\"\"\n{}\n\"\"\"", body);
  std::string escaped;
  for (char c : body) {
    // Escaping each single quote means no run of three can end the literal early, and doubling
    // backslashes keeps them as written: it's\n becomes it\'s\\n.
    if (c == '\\' || c == '\'') escaped += '\\';
    escaped += c;
  }
  return fmt::format("'''\n{}\n'''", escaped);
}

}  // namespace

// The view name goes in unquoted, so pass a known catalog name such as TABLES, not text from a
// user.
std::string information_schema_view(std::string_view project, std::string_view dataset,
                                    std::string_view view) {
  const core::SqlDialect& d = core::bigquery_dialect();
  return fmt::format("{}.{}.INFORMATION_SCHEMA.{}", d.quote_identifier(project),
                     d.quote_identifier(dataset), view);
}

std::string create_table_text(const core::ObjectRef& object, const json::Value& resource) {
  const core::SqlDialect& d = core::bigquery_dialect();
  // The keys are read before the columns because resource_columns takes them as input.
  const std::vector<std::string> keys = resource_primary_key_columns(resource);
  const std::vector<core::ColumnInfo> columns = resource_columns(resource, keys);
  std::vector<std::string> lines;
  for (const core::ColumnInfo& c : columns) {
    std::string line = quoted_name(c.name) + " " + c.data_type;
    if (!c.nullable) line += " NOT NULL";
    if (c.default_value) line += " DEFAULT " + *c.default_value;
    if (c.comment) line += " OPTIONS(description = " + d.string_literal(*c.comment) + ")";
    lines.push_back(std::move(line));
  }
  // Constraints join the same list as the columns, so one join places the commas for both.
  if (!keys.empty()) lines.push_back("PRIMARY KEY (" + quoted_column_list(keys) + ") NOT ENFORCED");
  for (const core::ForeignKey& fk : resource_foreign_keys(object, resource))
    lines.push_back(fmt::format("CONSTRAINT {} FOREIGN KEY ({}) REFERENCES {} ({}) NOT ENFORCED",
                                quoted_name(fk.name), quoted_column_list(fk.columns),
                                d.qualified_name(fk.target),
                                quoted_column_list(fk.target_columns)));
  std::string out = fmt::format("CREATE TABLE {} (\n  {}\n)", d.qualified_name(object),
                                fmt::join(lines, ",\n  "));
  // Partition entries stand after the closing parenthesis, one per line, as in "PARTITION BY d".
  for (const core::IndexInfo& entry : resource_partition_entries(resource, columns))
    out += "\n" + entry.definition;
  const std::string description = text_member(resource, "description").value_or("");
  if (!description.empty()) out += "\nOPTIONS(description = " + d.string_literal(description) + ")";
  return out + ";\n";
}

std::string create_view_text(const core::ObjectRef& object, const json::Value& resource) {
  const bool materialized = object.kind == core::ObjectKind::materialized_view;
  const std::string query = materialized ? trimmed_member(resource, "materializedView", "query")
                                         : trimmed_member(resource, "view", "query");
  return fmt::format("CREATE {} {} AS\n{};\n", materialized ? "MATERIALIZED VIEW" : "VIEW",
                     core::bigquery_dialect().qualified_name(object), query);
}

std::string create_routine_text(const core::ObjectRef& object, const json::Value& resource) {
  const std::string name = core::bigquery_dialect().qualified_name(object);
  const std::string args = argument_list(resource);
  // trim returns a view into the temporary from value_or, so the body is copied before that
  // temporary ends.
  const std::string body(trim(text_member(resource, "definitionBody").value_or("")));
  if (object.kind == core::ObjectKind::procedure)
    return fmt::format("CREATE PROCEDURE {}({})\n{};\n", name, args, body);
  std::string returns;
  // No returnType means no RETURNS clause, while one that is present but empty, or not an object,
  // gives RETURNS ANY TYPE.
  if (const json::Value* r = member(resource, "returnType"))
    returns = " RETURNS " + type_kind(r->is_object() ? r : nullptr);
  const auto language = text_member(resource, "language");
  // A routine without a language is treated as SQL, whose body is an expression in parentheses;
  // other languages carry theirs as a string literal.
  if (!language || *language == "SQL")
    return fmt::format("CREATE FUNCTION {}({}){} AS (\n  {}\n);\n", name, args, returns, body);
  return fmt::format("CREATE FUNCTION {}({}){}\nLANGUAGE {} AS {};\n", name, args, returns,
                     ascii_lower(*language), body_literal(body));
}

core::Result<std::string> definition_of(RestClient& client, const core::ObjectRef& object) {
  // Both checks run before any request, and this one must precede the reads of *object.schema
  // below.
  if (!object.schema) return core::Error::invalid_input("A dataset is required.");
  using K = core::ObjectKind;
  const bool tabular =
      object.kind == K::table || object.kind == K::view || object.kind == K::materialized_view;
  const bool routine = object.kind == K::function || object.kind == K::procedure;
  if (!tabular && !routine) return core::Error::invalid_input("This object has no definition.");

  // The object name travels as the parameter @p1, but a table path cannot be a parameter, so the
  // project and dataset are quoted into the text.
  const std::string sql = fmt::format(
      "SELECT ddl FROM {} WHERE {} = @p1",
      information_schema_view(object.database, *object.schema, tabular ? "TABLES" : "ROUTINES"),
      tabular ? "table_name" : "routine_name");
  // BigQuery's own text when it keeps one; any failure falls back to the resource.
  if (auto rows = query_text_rows(client, sql, {object.name}); rows && !rows->empty()) {
    const core::TextRow& first = rows->front();
    // The row may have no cells and the cell may be NULL; either case, like blank text, moves on
    // to the resource.
    if (!first.empty() && first[0]) {
      const std::string_view ddl = trim(*first[0]);
      if (!ddl.empty()) return fmt::format("{}\n", ddl);
    }
  }

  // From here on errors reach the caller. The one from the catalog query was dropped, so an object
  // found in neither place reports the error of this request.
  if (tabular) {
    ZV_ASSIGN_OR_RETURN(json::Value resource, get_table(client, object));
    return object.kind == K::table ? create_table_text(object, resource)
                                   : create_view_text(object, resource);
  }
  const std::array<std::string, 4> path = {"datasets", *object.schema, "routines", object.name};
  ZV_ASSIGN_OR_RETURN(const std::string url, api_url(client, object.database, path));
  ZV_ASSIGN_OR_RETURN(json::Value resource, send_request(client, "GET", url, {}, nullptr));
  return create_routine_text(object, resource);
}

}  // namespace zv::engines::bigquery
