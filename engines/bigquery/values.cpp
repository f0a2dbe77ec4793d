/*
 * Converts in both directions between BigQuery's JSON and the program's own cells, types and
 * parameters. A schema is first read into Field trees, and every later conversion picks its branch
 * by the normalized type name of a Field. Plain values become cells directly, while repeated and
 * STRUCT values are first rebuilt as ordinary JSON and then stored as text. Timestamps pass
 * through an integer count of microseconds on the way to their final text. For bound texts the
 * flow is reversed: a type is inferred and a parameter object is built. Nothing is kept between
 * calls.
 */
#include "engines/bigquery/values.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/engine.h"
#include "core/profile/base64.h"
#include "core/sql/params.h"

namespace zv::engines::bigquery {
namespace {

namespace json = core::json;

// A string gives its bare content and anything else its JSON form, so "true" and true both yield
// the text true and the callers need to compare only one spelling.
std::string value_text(const json::Value& v) {
  return v.is_string() ? v.as_string() : json::to_string(v);
}

std::string first_t_to_space(std::string text) {
  const std::size_t t = text.find('T');
  if (t != std::string::npos) text[t] = ' ';
  return text;
}

// Empty text is not a number. The parsers here call this before from_chars so that signs, blanks
// and stray characters are refused up front.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A signed 64-bit decimal integer: optional sign, digits only, in range.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  bool negative = false;
  // One sign is removed here; a second one, as in "+-5", then fails the digit check.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (!all_digits(s)) return std::nullopt;
  // Read without a sign because the magnitude of the lowest value, 9223372036854775808, does not
  // fit a signed 64-bit integer.
  std::uint64_t magnitude = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > limit + 1) return std::nullopt;
    // The lowest value is returned as a constant, since casting its magnitude and negating it
    // would overflow.
    return magnitude == limit + 1 ? std::numeric_limits<std::int64_t>::min()
                                  : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > limit) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// Text that does not fit its declared type is kept as a JSON string, so a nested value is never
// dropped for being unreadable.
json::Value scalar_json(const std::string& type, const std::string& text) {
  if (type == "BOOL") return json::Value::boolean(text == "true");
  if (type == "JSON") {
    // A JSON column arrives as text. Parsing it embeds the document itself in the result instead
    // of a string full of escaped quotes.
    auto parsed = json::parse(text);
    return parsed ? std::move(*parsed) : json::Value::string(text);
  }
  if (type == "INT64") {
    if (auto i = parse_i64(text)) return json::Value::int64(*i);
    return json::Value::string(text);
  }
  if (type == "FLOAT64") {
    double d = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    // JSON has no number for NaN or infinity, which from_chars accepts, so these stay strings.
    if (ec == std::errc{} && ptr == text.data() + text.size() && std::isfinite(d))
      return json::Value::float64(d);
    return json::Value::string(text);
  }
  if (type == "DATETIME") return json::Value::string(first_t_to_space(text));
  if (type == "TIMESTAMP") {
    auto micros = parse_timestamp_micros(text);
    auto formatted = micros ? format_timestamp_micros(*micros) : std::nullopt;
    return json::Value::string(formatted ? *formatted : text);
  }
  // NUMERIC and BIGNUMERIC also end here, as strings, which keeps digits that a double would round
  // away.
  return json::Value::string(text);
}

// `inner` means that the array around this value has already been opened. The elements are
// converted with the same repeated field, so without the flag each element would be taken for
// another array.
json::Value to_json(const Field& field, const json::Value& value, bool inner) {
  if (is_repeated(field) && !inner) {
    std::vector<json::Value> items;
    // A repeated field whose value is null or not an array becomes an empty array, not null.
    if (value.is_array()) {
      for (const json::Value& entry : value.items()) {
        // Each element is wrapped, as in [{"v": "1"}, {"v": "2"}]; one without a "v" becomes null
        // so that the others keep their positions.
        const json::Value* v = entry.is_object() ? entry.find("v") : nullptr;
        items.push_back(v ? to_json(field, *v, true) : json::Value::null());
      }
    }
    return json::Value::array(std::move(items));
  }
  const std::string type = normalized_type_name(field);
  if (type == "STRUCT") {
    if (value.is_null()) return json::Value::null();
    std::vector<json::Member> members;
    // A STRUCT arrives as {"f": [{"v": ...}, ...]} without names. Names are matched by position
    // from the schema, so the order of the sub-fields matters.
    const json::Value* f = value.is_object() ? value.find("f") : nullptr;
    if (f && f->is_array()) {
      // With two sub-fields and three values only two members are produced; surplus on either side
      // is ignored.
      const std::size_t n = std::min(f->items().size(), field.fields.size());
      for (std::size_t i = 0; i < n; ++i) {
        const json::Value& entry = f->items()[i];
        const json::Value* v = entry.is_object() ? entry.find("v") : nullptr;
        members.push_back(
            {field.fields[i].name, v ? to_json(field.fields[i], *v, false) : json::Value::null()});
      }
    }
    return json::Value::object(std::move(members));
  }
  if (value.is_null()) return json::Value::null();
  return scalar_json(type, value_text(value));
}

// A member that must be a string when present; null counts as absent.
bool read_text(const json::Value* v, std::optional<std::string>& out) {
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->as_string();
  return true;
}

// The order is a contract: read_field uses these positions as fixed indexes, and the array form of
// a field lists its values in the same order. Append new members at the end.
constexpr std::string_view kFieldMembers[] = {
    "name",      "type",      "mode",  "fields",          "description", "defaultValueExpression",
    "maxLength", "precision", "scale", "rangeElementType"};

}  // namespace

std::optional<Field> read_field(const json::Value& value) {
  // Missing members stay null pointers, and an array shorter than the list simply leaves its last
  // members absent. The pointers refer into `value`.
  const json::Value* m[std::size(kFieldMembers)] = {};
  if (value.is_object()) {
    for (std::size_t i = 0; i < std::size(kFieldMembers); ++i) m[i] = value.find(kFieldMembers[i]);
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < std::size(kFieldMembers) && i < value.items().size(); ++i)
      m[i] = &value.items()[i];
  } else {
    return std::nullopt;
  }
  Field f;
  if (!m[0] || !m[0]->is_string()) return std::nullopt;
  f.name = m[0]->as_string();
  if (!read_text(m[1], f.type) || !read_text(m[2], f.mode) || !read_text(m[4], f.description) ||
      !read_text(m[5], f.default_value_expression) || !read_text(m[6], f.max_length) ||
      !read_text(m[7], f.precision) || !read_text(m[8], f.scale))
    return std::nullopt;
  if (m[3]) {
    if (!m[3]->is_array()) return std::nullopt;
    for (const json::Value& sub : m[3]->items()) {
      // Sub-fields nest to any depth, and one unreadable descendant makes the whole field
      // unreadable.
      auto child = read_field(sub);
      if (!child) return std::nullopt;
      f.fields.push_back(std::move(*child));
    }
  }
  if (m[9] && !m[9]->is_null()) {
    // The element type is taken from {"type": "DATE"} or from the first item of ["DATE"]. Any
    // other shape fails the field instead of falling back to a default.
    const json::Value* t = m[9]->is_object()                            ? m[9]->find("type")
                           : m[9]->is_array() && !m[9]->items().empty() ? &m[9]->items()[0]
                                                                        : nullptr;
    if (!t || !t->is_string()) return std::nullopt;
    f.range_element_type = t->as_string();
  }
  return f;
}

std::optional<std::vector<Field>> read_schema(const json::Value& schema) {
  // In the array form the list of fields is the first item, so the schema looks like [[field,
  // field]]. An empty array means no fields.
  const json::Value* fields = schema.is_object()                             ? schema.find("fields")
                              : schema.is_array() && !schema.items().empty() ? &schema.items()[0]
                                                                             : nullptr;
  if (!schema.is_object() && !schema.is_array()) return std::nullopt;
  std::vector<Field> out;
  if (!fields) return out;
  if (!fields->is_array()) return std::nullopt;
  for (const json::Value& v : fields->items()) {
    auto f = read_field(v);
    if (!f) return std::nullopt;
    out.push_back(std::move(*f));
  }
  return out;
}

// Type checks in this file compare against the names returned here, so an additional alias belongs
// in this function and not in the checks.
std::string normalized_type_name(const Field& field) {
  if (!field.type) return "STRING";
  const std::string& t = *field.type;
  if (t == "FLOAT") return "FLOAT64";
  if (t == "RECORD") return "STRUCT";
  if (t == "INTEGER") return "INT64";
  if (t == "BOOLEAN") return "BOOL";
  return t;
}

bool is_repeated(const Field& field) { return field.mode && *field.mode == "REPEATED"; }

bool is_numeric_field(const Field& field) {
  if (is_repeated(field)) return false;
  const std::string t = normalized_type_name(field);
  return t == "INT64" || t == "FLOAT64" || t == "NUMERIC" || t == "BIGNUMERIC";
}

// The element type is built first and the array is wrapped around it last: a repeated RECORD with
// an INTEGER named a gives ARRAY<STRUCT<a INT64>>.
std::string field_type_text(const Field& field) {
  const std::string t = normalized_type_name(field);
  std::string out = t;
  if ((t == "BYTES" || t == "STRING") && field.max_length) {
    out = fmt::format("{}({})", t, *field.max_length);
  } else if ((t == "NUMERIC" || t == "BIGNUMERIC") && field.precision) {
    // Scale counts only together with precision; a field with scale alone shows the bare type
    // name.
    out = field.scale ? fmt::format("{}({}, {})", t, *field.precision, *field.scale)
                      : fmt::format("{}({})", t, *field.precision);
  } else if (t == "RANGE") {
    out = fmt::format("RANGE<{}>", field.range_element_type.value_or("DATE"));
  } else if (t == "STRUCT") {
    out = "STRUCT<";
    for (std::size_t i = 0; i < field.fields.size(); ++i) {
      if (i) out += ", ";
      out += field.fields[i].name + " " + field_type_text(field.fields[i]);
    }
    out += ">";
  }
  return is_repeated(field) ? "ARRAY<" + out + ">" : out;
}

std::vector<core::ColumnMeta> field_columns(const std::vector<Field>& fields) {
  std::vector<core::ColumnMeta> out;
  out.reserve(fields.size());
  for (const Field& f : fields) out.push_back({f.name, field_type_text(f), is_numeric_field(f)});
  return out;
}

core::Cell value_to_cell(const Field& field, const json::Value& value,
                         std::optional<std::size_t> text_limit,
                         std::optional<std::size_t> binary_limit) {
  // Tested before the field's shape, so a null repeated field is a null cell here, although
  // value_to_json would give an empty array for it.
  if (value.is_null()) return core::Cell::null();
  const std::string type = normalized_type_name(field);
  if (is_repeated(field) || type == "STRUCT")
    return core::Cell::json_limited(json::to_string(value_to_json(field, value)), text_limit);
  std::string text = value_text(value);
  // Exactly "true" is true; every other text is false.
  if (type == "BOOL") return core::Cell::boolean(text == "true");
  // The digits are passed on as received, with no detour through a double, so large integers and
  // long decimals keep their precision.
  if (type == "INT64" || type == "FLOAT64" || type == "NUMERIC" || type == "BIGNUMERIC")
    return core::Cell::number(std::move(text));
  if (type == "DATE" || type == "TIME") return core::Cell::temporal(std::move(text), false);
  if (type == "DATETIME") return core::Cell::temporal(first_t_to_space(std::move(text)), false);
  if (type == "TIMESTAMP") {
    // Either step can fail: the text may not be a timestamp, or its year may lie outside the
    // printable range. Both end in the unsupported cell.
    auto micros = parse_timestamp_micros(text);
    auto formatted = micros ? format_timestamp_micros(*micros) : std::nullopt;
    if (!formatted) return core::Cell::unsupported("TIMESTAMP", std::move(text));
    return core::Cell::temporal(std::move(*formatted), true);
  }
  if (type == "BYTES") {
    // BYTES values travel as base64 text.
    auto bytes = core::base64_decode(text);
    if (!bytes) return core::Cell::unsupported("BYTES", std::move(text));
    return core::binary_cell(std::string_view(*bytes), binary_limit);
  }
  if (type == "JSON") return core::Cell::json_limited(text, text_limit);
  // Besides STRING, this takes RANGE, GEOGRAPHY and any type name not handled above.
  return core::Cell::text_limited(text, text_limit);
}

json::Value value_to_json(const Field& field, const json::Value& value) {
  return to_json(field, value, false);
}

std::optional<std::int64_t> parse_timestamp_micros(std::string_view text) {
  // A plain integer already counts microseconds, while a dot or exponent marks seconds: "1" is one
  // microsecond but "1.0" is 1000000.
  if (auto whole = parse_i64(text)) return whole;
  std::int64_t exponent = 0;
  std::string_view mantissa = text;
  const std::size_t e = text.find_first_of("Ee");
  if (e != std::string_view::npos) {
    mantissa = text.substr(0, e);
    std::string_view exp = text.substr(e + 1);
    bool negative = false;
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
      negative = exp[0] == '-';
      exp.remove_prefix(1);
    }
    // Ten digits always fit in 64 bits, so the conversion below cannot overflow and its result
    // needs no check.
    if (!all_digits(exp) || exp.size() > 10) return std::nullopt;
    std::int64_t v = 0;
    std::from_chars(exp.data(), exp.data() + exp.size(), v);
    v = negative ? -v : v;
    if (v > std::numeric_limits<std::int32_t>::max() ||
        v < std::numeric_limits<std::int32_t>::min())
      return std::nullopt;
    exponent = v;
  }
  // The sign is remembered from the full text because it is stripped from the mantissa, and the
  // rest works on digits alone.
  const bool negative = !text.empty() && text[0] == '-';
  while (!mantissa.empty() && (mantissa[0] == '+' || mantissa[0] == '-')) mantissa.remove_prefix(1);
  const std::size_t dot = mantissa.find('.');
  const std::string_view int_digits = mantissa.substr(0, dot);
  const std::string_view frac_digits =
      dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
  std::string digits = std::string(int_digits) + std::string(frac_digits);
  // Also refuses a mantissa without digits and one with a second dot, which would be left among
  // the fraction digits.
  if (!all_digits(digits)) return std::nullopt;
  // The number of leading digits that make up the count of microseconds. For "1.5E9" the digits
  // are "15" and this is 1 + 9 + 6 = 16, so padding gives 1500000000000000.
  const std::int64_t keep = static_cast<std::int64_t>(int_digits.size()) + exponent + 6;
  if (keep < 0) return std::nullopt;
  // Every digit lies below a microsecond, as in "1E-7". An empty digit string would fail to parse,
  // so zero is returned directly.
  if (keep == 0) return 0;
  // This also keeps a huge exponent from making the resize below allocate gigabytes of zeros.
  if (keep > 40) return std::nullopt;  // no 64-bit count has that many digits
  // Pads or cuts as needed: "1.2345678" keeps 7 digits and becomes 1234567. Cutting digits without
  // the sign rounds toward zero.
  digits.resize(static_cast<std::size_t>(keep), '0');
  std::uint64_t magnitude = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc{} || ptr != digits.data() + digits.size()) return std::nullopt;
  const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (magnitude > limit) return std::nullopt;
  const auto v = static_cast<std::int64_t>(magnitude);
  return negative ? -v : v;
}

std::optional<std::string> format_timestamp_micros(std::int64_t micros) {
  using namespace std::chrono;
  std::int64_t secs = micros / 1'000'000;
  std::int64_t frac = micros % 1'000'000;
  // Division truncates toward zero, so times before 1970 leave negative remainders that must
  // borrow from the next larger unit. For -1 the fraction becomes 999999 and the seconds -1; the
  // days then borrow likewise, giving 1969-12-31 23:59:59.999999.
  if (frac < 0) {
    frac += 1'000'000;
    secs -= 1;
  }
  std::int64_t days = secs / 86'400;
  std::int64_t rest = secs % 86'400;
  if (rest < 0) {
    rest += 86'400;
    days -= 1;
  }
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  const int y = static_cast<int>(ymd.year());
  if (!ymd.ok() || y < 0 || y > 9999) return std::nullopt;
  std::string out =
      fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", y, static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()), rest / 3600, rest / 60 % 60, rest % 60);
  // A zero fraction is left out; otherwise it is padded to six digits, so 5 microseconds print as
  // .000005.
  if (frac != 0) out += fmt::format(".{:06}", frac);
  return out + "+00:00";
}

std::string_view infer_parameter_type(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "true" || lower == "false") return "BOOL";
  std::string_view s = text;
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  const std::size_t dot = s.find('.');
  const std::string_view ip = s.substr(0, dot);
  // A leading zero keeps the text a STRING, so a code such as "007" does not lose its zeros; "0"
  // and "0.5" still count as numbers.
  const bool int_ok = all_digits(ip) && (ip.size() == 1 || ip[0] != '0');
  if (dot == std::string_view::npos) {
    // The full text with its sign is parsed, so the lowest 64-bit value still fits. An integer out
    // of range becomes a STRING, not a NUMERIC.
    if (int_ok && parse_i64(text)) return "INT64";
    return "STRING";
  }
  const std::string_view fp = s.substr(dot + 1);
  // NUMERIC holds up to 29 digits before the point and 9 after it. Longer texts, and incomplete
  // ones such as "1." or ".5", stay STRING.
  if (int_ok && ip.size() <= 29 && all_digits(fp) && fp.size() <= 9) return "NUMERIC";
  return "STRING";
}

json::Value query_parameter(const std::optional<std::string>& name,
                            const std::optional<std::string>& text, bool infer) {
  std::string type = "STRING";
  std::vector<json::Member> value;
  // Without a text the type stays STRING and parameterValue is an empty object, which is how a
  // NULL is sent.
  if (text) {
    std::string v = *text;
    if (infer) {
      type = std::string(infer_parameter_type(v));
      // Inference ignores case, so "TRUE" is sent as "true".
      if (type == "BOOL")
        for (char& c : v)
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    value.push_back({"value", json::Value::string(std::move(v))});
  }
  std::vector<json::Member> out;
  out.push_back({"parameterType", json::Value::object({{"type", json::Value::string(type)}})});
  out.push_back({"parameterValue", json::Value::object(std::move(value))});
  if (name) out.push_back({"name", json::Value::string(*name)});
  return json::Value::object(std::move(out));
}

core::Result<QueryParameters> query_parameters(
    std::string_view sql, const std::vector<std::optional<std::string>>& values, bool infer) {
  QueryParameters out;
  // With nothing bound the SQL is not examined, so placeholders without any values are not
  // reported here.
  if (values.empty()) return out;
  // One named placeholder is enough to make the whole statement named. Pairing then decides which
  // value goes with which name, and its error is returned unchanged.
  if (!core::named_parameters(sql, core::SqlFlavor::bigquery).empty()) {
    ZV_ASSIGN_OR_RETURN(std::vector<core::NamedValue> pairs,
                        core::pair_named_parameters(sql, core::SqlFlavor::bigquery, values));
    for (const auto& [name, value] : pairs)
      out.parameters.push_back(query_parameter(name, value, infer));
    return out;
  }
  // Positional parameters carry no name and must stay in the order of the values.
  out.named = false;
  for (const auto& value : values)
    out.parameters.push_back(query_parameter(std::nullopt, value, infer));
  return out;
}

std::optional<std::uint64_t> dml_affected_rows(const json::Value& statistics) {
  const json::Value* query = statistics.is_object() ? statistics.find("query") : nullptr;
  const json::Value* n = query && query->is_object() ? query->find("numDmlAffectedRows") : nullptr;
  // The count is expected as a decimal string; a JSON number is treated as no count.
  if (!n || !n->is_string()) return std::nullopt;
  std::string_view s = n->as_string();
  // from_chars does not accept a plus sign, so it is removed first. A minus sign fails the digit
  // check, and a count beyond 64 bits fails the conversion.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (!all_digits(s)) return std::nullopt;
  std::uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace zv::engines::bigquery
