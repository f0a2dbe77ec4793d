#include "testing/fake_bigquery/fake_bigquery.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <duckdb.h>
#include <fmt/format.h>

#include "core/json/json.h"
#include "core/profile/base64.h"

namespace zv::testing::fake_bigquery {

namespace json = core::json;
using fake_http::Reply;
using fake_http::Request;

namespace {

constexpr std::string_view kScope = "https://www.googleapis.com/auth/bigquery";
constexpr std::string_view kApiPrefix = "/bigquery/v2/projects";

// A schema per dataset, so that the columns are the engine's real types.
constexpr const char* kSeed = R"sql(
CREATE SCHEMA zv_sales;
CREATE TABLE zv_sales.orders (
  id BIGINT NOT NULL,
  customer STRUCT(name VARCHAR, city VARCHAR),
  tags VARCHAR[],
  amount DECIMAL(10, 2),
  placed_at TIMESTAMPTZ,
  note VARCHAR);
INSERT INTO zv_sales.orders VALUES
  (1, {'name': 'Ada', 'city': 'London'}, ['new', 'gift'], 12.50, TIMESTAMPTZ '2024-01-02 03:04:05+00', 'first'),
  (2, {'name': 'Grace', 'city': 'New York'}, [], 250.00, TIMESTAMPTZ '2024-02-03 04:05:06+00', NULL),
  (3, {'name': 'Edsger', 'city': 'Austin'}, ['repeat'], 99.99, TIMESTAMPTZ '2024-03-04 05:06:07+00', 'third');
CREATE TABLE zv_sales.customers (name VARCHAR NOT NULL, joined DATE, vip BOOLEAN, score DOUBLE, photo BLOB);
INSERT INTO zv_sales.customers VALUES ('Ada', DATE '2020-01-01', true, 9.5, NULL), ('Grace', DATE '2021-06-30', false, 7.25, '\x01\x02'::BLOB);
CREATE VIEW zv_sales.big_orders AS SELECT id, amount FROM zv_sales.orders WHERE amount > 100;
CREATE MACRO zv_sales.with_tax(x) AS x * 1.2;
CREATE SCHEMA zv_empty;
CREATE MACRO main.generate_uuid() AS CAST(gen_random_uuid() AS VARCHAR);
CREATE MACRO main.zv_number_text(v) AS regexp_replace(CAST(v AS VARCHAR), '\.0$', '');
CREATE MACRO main.zv_divisor(y, x) AS CASE WHEN y = 0 AND x IS NOT NULL THEN error('division by zero: ' || zv_number_text(x) || ' / ' || zv_number_text(y)) ELSE y END;
CREATE MACRO main.div(x, y) AS CASE WHEN y = 0 THEN error('division by zero: ' || x || ' / ' || y) ELSE x // y END;
CREATE MACRO main.ieee_divide(x, y) AS CAST(x AS DOUBLE) / CAST(y AS DOUBLE);
CREATE MACRO main.byte_length(x) AS CASE WHEN typeof(x) = 'BLOB' THEN octet_length(CAST(x AS BLOB)) ELSE strlen(CAST(x AS VARCHAR)) END;
)sql";

std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  std::string out;
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!body.empty()) {
    const std::size_t amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    const std::size_t eq = pair.find('=');
    out.emplace_back(percent_decode(pair.substr(0, eq), true),
                     eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1), true));
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  return out;
}

std::string quote_ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// A DATETIME as BigQuery's answers write it: "2024-02-03T04:05:06", with
// six digits of fraction when it has one.
std::string datetime_text(duckdb_timestamp ts) {
  const duckdb_timestamp_struct t = duckdb_from_timestamp(ts);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", t.date.year, t.date.month,
                                t.date.day, t.time.hour, t.time.min, t.time.sec);
  if (t.time.micros != 0) out += fmt::format(".{:06}", t.time.micros);
  return out;
}

// How a request asks for TIMESTAMP values (formatOptions).
enum class TimestampForm { float64, int64, iso8601 };

// Microseconds since the epoch in the asked form: BigQuery's default is
// float seconds written as "1.704164645E9".
std::string timestamp_text(std::int64_t micros, TimestampForm form) {
  if (form == TimestampForm::int64) return std::to_string(micros);
  if (form == TimestampForm::iso8601) {
    const duckdb_timestamp_struct t = duckdb_from_timestamp(duckdb_timestamp{micros});
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", t.date.year, t.date.month,
                       t.date.day, t.time.hour, t.time.min, t.time.sec, t.time.micros);
  }
  const double seconds = static_cast<double>(micros) / 1e6;
  if (seconds == 0) return "0.0";
  const double magnitude = seconds < 0 ? -seconds : seconds;
  if (magnitude >= 1e-3 && magnitude < 1e7) {
    std::string plain = fmt::format("{}", seconds);
    if (plain.find('.') == std::string::npos) plain += ".0";
    return plain;
  }
  // The shortest digits that read back as the same double, as "d.dddE<n>".
  std::string sci = fmt::format("{:e}", seconds);
  char buffer[64];
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::scientific);
  if (ec == std::errc()) sci.assign(buffer, end);
  const std::size_t e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  if (mantissa.find('.') == std::string::npos) mantissa += ".0";
  return mantissa + "E" + std::to_string(std::atoi(sci.c_str() + e + 1));
}

// A UUID value of a result, as its text.
std::string uuid_text(duckdb_hugeint h) {
  // DuckDB stores a UUID with its top bit flipped, so that it sorts as unsigned.
  const std::uint64_t upper = static_cast<std::uint64_t>(h.upper) ^ (std::uint64_t{1} << 63);
  const std::string hex = fmt::format("{:016x}{:016x}", upper, h.lower);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

std::string error_body(int code, std::string_view message, std::string_view reason,
                       std::string_view status) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("error").begin_object().member_i64("code", code).member("message", message);
  w.key("errors")
      .begin_array()
      .begin_object()
      .member("message", message)
      .member("domain", "global");
  w.member("reason", reason).end_object().end_array();
  w.member("status", status).end_object().end_object();
  return out;
}

Reply api_error(int code, std::string_view message, std::string_view reason,
                std::string_view status) {
  Reply r = Reply::json(code, error_body(code, message, reason, status));
  r.headers[0].value = "application/json; charset=UTF-8";
  return r;
}

Reply not_found(std::string_view what) {
  return api_error(404, fmt::format("Not found: {}", what), "notFound", "NOT_FOUND");
}

Reply oauth_error(int status, std::string_view error, std::string_view description) {
  std::string out;
  json::Writer(out)
      .begin_object()
      .member("error", error)
      .member("error_description", description)
      .end_object();
  return Reply::json(status, out);
}

struct DuckResult {
  duckdb_result r{};
  bool ok = false;
  ~DuckResult() { duckdb_destroy_result(&r); }
  // A result read again drops the one it held first.
  duckdb_result* fresh() {
    duckdb_destroy_result(&r);
    r = duckdb_result{};
    return &r;
  }
  std::string text(idx_t col, idx_t row) {
    char* v = duckdb_value_varchar(&r, col, row);
    std::string out = v ? v : "";
    duckdb_free(v);
    return out;
  }
  bool is_null(idx_t col, idx_t row) { return duckdb_value_is_null(&r, col, row); }
  idx_t rows() { return duckdb_row_count(&r); }
};

// The end of the quoted text that opens at `i` (its closing quote's index + 1).
std::size_t quoted_end(std::string_view sql, std::size_t i) {
  const char q = sql[i];
  for (std::size_t j = i + 1; j < sql.size(); ++j) {
    if (q == '\'' && sql[j] == '\\') {
      ++j;
    } else if (sql[j] == q) {
      if (j + 1 < sql.size() && sql[j + 1] == q) {
        ++j;
        continue;
      }
      return j + 1;
    }
  }
  return sql.size();
}

std::string google_format(std::string_view sql);

// The arguments of the call whose "(" is at `open`, each translated; `close`
// gets the index of its ")". Empty with `close` at npos when it does not close.
std::vector<std::string> call_arguments(std::string_view sql, std::size_t open,
                                        std::size_t& close) {
  std::vector<std::string> args;
  int depth = 0;
  std::size_t start = open + 1;
  for (std::size_t i = open + 1; i < sql.size(); ++i) {
    const char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      i = quoted_end(sql, i) - 1;
    } else if (c == '(' || c == '[') {
      ++depth;
    } else if ((c == ')' || c == ']') && depth > 0) {
      --depth;
    } else if (c == ',' && depth == 0) {
      args.push_back(google_format(sql.substr(start, i - start)));
      start = i + 1;
    } else if (c == ')') {
      args.push_back(google_format(sql.substr(start, i - start)));
      close = i;
      return args;
    }
  }
  close = std::string_view::npos;
  return {};
}

// GoogleSQL's FORMAT is printf-like, where DuckDB's format() takes "{}": a
// call becomes DuckDB's printf, and each %t and %T (the value as text, NULL
// as "NULL") a %s of the value cast to text.
std::string google_format(std::string_view sql) {
  std::string out;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      const std::size_t end = quoted_end(sql, i);
      out.append(sql.substr(i, end - i));
      i = end - 1;
      continue;
    }
    const bool starts_word = i == 0 || !(std::isalnum(static_cast<unsigned char>(sql[i - 1])) ||
                                         sql[i - 1] == '_' || sql[i - 1] == '.');
    if (!starts_word || sql.size() - i < 6) {
      out += c;
      continue;
    }
    std::string word(sql.substr(i, 6));
    for (char& ch : word) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::size_t open = i + 6;
    while (open < sql.size() && std::isspace(static_cast<unsigned char>(sql[open]))) ++open;
    if (word != "FORMAT" || open >= sql.size() || sql[open] != '(' ||
        std::isalnum(static_cast<unsigned char>(sql[i + 6])) || sql[i + 6] == '_') {
      out += c;
      continue;
    }
    std::size_t close = 0;
    std::vector<std::string> args = call_arguments(sql, open, close);
    if (close == std::string_view::npos || args.empty()) {
      out += c;
      continue;
    }
    std::string& pattern = args[0];
    std::size_t p = 0;
    while (p < pattern.size() && std::isspace(static_cast<unsigned char>(pattern[p]))) ++p;
    if (p < pattern.size() && pattern[p] == '\'') {
      std::string rewritten;
      std::size_t arg = 1;
      const std::size_t end = quoted_end(pattern, p);
      for (std::size_t k = 0; k < pattern.size(); ++k) {
        if (k <= p || k >= end - 1 || pattern[k] != '%') {
          rewritten += pattern[k];
          continue;
        }
        if (k + 1 < end - 1 && pattern[k + 1] == '%') {
          rewritten += "%%";
          ++k;
          continue;
        }
        std::size_t spec = k + 1;
        while (spec < end - 1 && std::strchr("-+ #0123456789.*'", pattern[spec])) ++spec;
        rewritten.append(pattern, k, spec - k);
        const char conversion = spec < end - 1 ? pattern[spec] : 's';
        if ((conversion == 't' || conversion == 'T') && arg < args.size()) {
          rewritten += 's';
          args[arg] = "COALESCE(CAST((" + args[arg] + ") AS VARCHAR), 'NULL')";
        } else {
          rewritten += conversion == 'i' ? 'd' : conversion;
        }
        ++arg;
        k = spec;
      }
      pattern = rewritten;
    }
    out += "printf(";
    for (std::size_t a = 0; a < args.size(); ++a) out += (a ? ", " : "") + args[a];
    out += ")";
    i = close;
  }
  return out;
}

bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::string upper_text(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// `sql` with every quoted text and backquoted name, and (when `nested`) every
// parenthesised part, as spaces: what is left is the statement's own words.
std::string blanked(std::string_view sql, bool nested) {
  std::string out(sql);
  int depth = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (c == '\'' || c == '"' || c == '`') {
      const std::size_t end = std::min(quoted_end(sql, i), out.size());
      for (std::size_t k = i; k < end; ++k) out[k] = ' ';
      i = end - 1;
    } else if (nested && c == '(') {
      ++depth;
      out[i] = ' ';
    } else if (nested && c == ')') {
      depth = std::max(depth - 1, 0);
      out[i] = ' ';
    } else if (nested && depth > 0) {
      out[i] = ' ';
    }
  }
  return out;
}

// The end of a "(digits[, digits])" that starts at `j` or after spaces, or
// nullopt when none does.
std::optional<std::size_t> type_arguments_end(std::string_view sql, std::size_t j) {
  while (j < sql.size() && std::isspace(static_cast<unsigned char>(sql[j]))) ++j;
  if (j >= sql.size() || sql[j] != '(') return std::nullopt;
  std::size_t e = j + 1;
  while (e < sql.size() && (std::isdigit(static_cast<unsigned char>(sql[e])) ||
                            std::isspace(static_cast<unsigned char>(sql[e])) || sql[e] == ','))
    ++e;
  if (e >= sql.size() || sql[e] != ')') return std::nullopt;
  return e + 1;
}

// GoogleSQL's type names as DuckDB's, wherever a statement names a type
// (columns, CAST, literals): TIMESTAMP is an instant (DuckDB's TIMESTAMPTZ),
// FLOAT64 DOUBLE, INT64 BIGINT, BYTES BLOB; a bare NUMERIC or DECIMAL is
// (38, 9) where DuckDB's own default is (18, 3), and BIGNUMERIC keeps its
// scale within DuckDB's 38 digits. The length of STRING(n) or BYTES(n) is
// dropped: the fake checks it itself. CURRENT_TIMESTAMP(), CURRENT_DATE()
// and CURRENT_TIME() lose their parentheses. Quoted texts and names are left alone;
// TIMESTAMP, BYTES, NUMERIC, DECIMAL and STRING(n) are taken in upper case
// only, so that a column of such a name keeps it.
std::string google_types(std::string_view sql) {
  std::string out;
  out.reserve(sql.size() + 16);
  for (std::size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      const std::size_t end = std::min(quoted_end(sql, i), sql.size());
      out.append(sql.substr(i, end - i));
      i = end - 1;
      continue;
    }
    if (!word_char(c) || std::isdigit(static_cast<unsigned char>(c)) ||
        (i > 0 && word_char(sql[i - 1]))) {
      out += c;
      continue;
    }
    std::size_t end = i;
    while (end < sql.size() && word_char(sql[end])) ++end;
    const std::string_view word = sql.substr(i, end - i);
    std::size_t next = end;
    while (next < sql.size() && std::isspace(static_cast<unsigned char>(sql[next]))) ++next;
    const bool dotted = (i > 0 && sql[i - 1] == '.') || (next < sql.size() && sql[next] == '.');
    const std::string up = upper_text(word);
    const auto args_end = type_arguments_end(sql, end);
    std::string replacement;
    std::size_t resume = end;
    if (dotted) {
      // A name's part, not a type.
    } else if ((up == "CURRENT_TIMESTAMP" || up == "CURRENT_DATE" || up == "CURRENT_TIME") &&
               next + 1 < sql.size() && sql[next] == '(' &&
               sql.find_first_not_of(" \t\r\n", next + 1) != std::string_view::npos &&
               sql[sql.find_first_not_of(" \t\r\n", next + 1)] == ')') {
      // GoogleSQL takes these with or without parentheses; DuckDB only without.
      replacement = up;
      resume = sql.find_first_not_of(" \t\r\n", next + 1) + 1;
    } else if (up == "FLOAT64") {
      replacement = "DOUBLE";
    } else if (up == "INT64") {
      replacement = "BIGINT";
    } else if (word == "BYTES") {
      replacement = "BLOB";
      if (args_end) resume = *args_end;
    } else if (word == "STRING" && args_end) {
      replacement = "VARCHAR";
      resume = *args_end;
    } else if (word == "TIMESTAMP") {
      replacement = "TIMESTAMPTZ";
    } else if ((word == "NUMERIC" || word == "DECIMAL") && !args_end) {
      replacement = "DECIMAL(38, 9)";
    } else if (up == "BIGNUMERIC" || up == "BIGDECIMAL") {
      replacement = "DECIMAL(38, 10)";
      if (args_end) {
        // DuckDB holds 38 digits: a wider precision is cut to them.
        const std::string inside(sql.substr(next + 1, *args_end - next - 2));
        const std::size_t comma = inside.find(',');
        const int precision = std::atoi(inside.substr(0, comma).c_str());
        const int scale =
            comma == std::string::npos ? 0 : std::atoi(inside.substr(comma + 1).c_str());
        replacement =
            fmt::format("DECIMAL({}, {})", std::clamp(precision, 1, 38), std::clamp(scale, 0, 38));
        resume = *args_end;
      }
    }
    out += replacement.empty() ? std::string(word) : replacement;
    i = resume - 1;
  }
  return out;
}

// The end of the operand that starts at `i` (after spaces and signs): a
// parenthesised part, a quoted text, a number, a parameter, or a name or
// path with the call that may follow it. nullopt when it is none of these
// (CASE, a subquery's SELECT, an array's subscript), which is then left as
// it stands.
std::optional<std::size_t> operand_end(std::string_view sql, std::size_t i) {
  const auto closing = [&](std::size_t open) -> std::optional<std::size_t> {
    int depth = 0;
    for (std::size_t k = open; k < sql.size(); ++k) {
      if (sql[k] == '\'' || sql[k] == '"' || sql[k] == '`') {
        k = quoted_end(sql, k) - 1;
      } else if (sql[k] == '(') {
        ++depth;
      } else if (sql[k] == ')' && --depth == 0) {
        return k + 1;
      }
    }
    return std::nullopt;
  };
  if (i >= sql.size()) return std::nullopt;
  std::size_t end = i;
  const char c = sql[i];
  if (c == '(') {
    auto e = closing(i);
    if (!e) return std::nullopt;
    end = *e;
  } else if (c == '\'' || c == '"') {
    end = quoted_end(sql, i);
  } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') {
    while (end < sql.size() &&
           (std::isalnum(static_cast<unsigned char>(sql[end])) || sql[end] == '.' ||
            ((sql[end] == '+' || sql[end] == '-') && (sql[end - 1] == 'e' || sql[end - 1] == 'E'))))
      ++end;
  } else if (c == '@' || word_char(c) || c == '`') {
    // A name or path (a.b, `p.d.t`.c), or a parameter, and a call's arguments.
    for (;;) {
      if (end < sql.size() && sql[end] == '`') {
        end = quoted_end(sql, end);
      } else {
        if (end < sql.size() && sql[end] == '@') ++end;
        const std::size_t word = end;
        while (end < sql.size() && word_char(sql[end])) ++end;
        if (end == word) return std::nullopt;
        const std::string up = upper_text(sql.substr(word, end - word));
        if (up == "CASE" || up == "SELECT" || up == "NOT" || up == "INTERVAL" || up == "ARRAY" ||
            up == "STRUCT" || up == "EXISTS")
          return std::nullopt;
      }
      if (end < sql.size() && sql[end] == '.') {
        ++end;
        continue;
      }
      break;
    }
    std::size_t next = end;
    while (next < sql.size() && std::isspace(static_cast<unsigned char>(sql[next]))) ++next;
    if (next < sql.size() && sql[next] == '(') {
      auto e = closing(next);
      if (!e) return std::nullopt;
      end = *e;
    }
  } else {
    return std::nullopt;
  }
  std::size_t next = end;
  while (next < sql.size() && std::isspace(static_cast<unsigned char>(sql[next]))) ++next;
  if (next < sql.size() && sql[next] == '[') return std::nullopt;
  return end;
}

// DuckDB answers x / 0 with infinity where BigQuery fails with "division by
// zero: x / 0": each divisor goes through zv_divisor, which raises that on a
// zero and is the divisor otherwise, so the quotient's type is DuckDB's own.
// The dividend is named in the error when it is a number or a name (a NULL
// one answers NULL, as BigQuery's does); quoted texts, names and comments are
// left alone.
std::string checked_divisions(std::string_view sql) {
  std::string out;
  out.reserve(sql.size() + 32);
  for (std::size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    const char after = i + 1 < sql.size() ? sql[i + 1] : '\0';
    if (c == '\'' || c == '"' || c == '`') {
      const std::size_t end = std::min(quoted_end(sql, i), sql.size());
      out.append(sql.substr(i, end - i));
      i = end - 1;
      continue;
    }
    if (c == '#' || (c == '-' && after == '-')) {
      const std::size_t end = std::min(sql.find('\n', i), sql.size());
      out.append(sql.substr(i, end - i));
      i = end - 1;
      continue;
    }
    if (c == '/' && after == '*') {
      const std::size_t close = sql.find("*/", i + 2);
      const std::size_t end = close == std::string_view::npos ? sql.size() : close + 2;
      out.append(sql.substr(i, end - i));
      i = end - 1;
      continue;
    }
    if (c != '/' || after == '/' || (i > 0 && sql[i - 1] == '/')) {
      out += c;
      continue;
    }
    std::size_t start = i + 1;
    while (start < sql.size() && (std::isspace(static_cast<unsigned char>(sql[start])) ||
                                  sql[start] == '-' || sql[start] == '+'))
      ++start;
    const auto end = operand_end(sql, start);
    // A number other than zero is left as it stands, so that it keeps the
    // literal's typing (a text parameter divided by 4 is DOUBLE).
    const bool number =
        end && (std::isdigit(static_cast<unsigned char>(sql[start])) || sql[start] == '.');
    if (!end || (number &&
                 std::strtod(std::string(sql.substr(start, *end - start)).c_str(), nullptr) != 0)) {
      out += c;
      continue;
    }
    // The dividend as the error names it: the number or name just before.
    std::size_t left_end = out.size();
    while (left_end > 0 && std::isspace(static_cast<unsigned char>(out[left_end - 1]))) --left_end;
    std::size_t left = left_end;
    while (left > 0 && (word_char(out[left - 1]) || out[left - 1] == '.')) --left;
    std::string dividend = out.substr(left, left_end - left);
    static const std::set<std::string> kNotOperands = {"END", "NULL",  "SELECT", "AND", "OR",
                                                       "NOT", "WHERE", "THEN",   "ELSE"};
    // Otherwise the error names it as a formula would.
    if (dividend.empty() || kNotOperands.contains(upper_text(dividend)) ||
        (left > 0 && (out[left - 1] == '`' || out[left - 1] == '@' || out[left - 1] == '$')))
      dividend = "'x'";
    std::string divisor = checked_divisions(sql.substr(i + 1, *end - i - 1));
    // A parameter alone would be typed by the macro's CASE (as text); DuckDB's
    // "/" takes a DOUBLE divisor, the type it gives the parameter without it.
    if (sql[start] == '@' && *end - start > 1 &&
        std::all_of(sql.begin() + start + 1, sql.begin() + *end, word_char))
      divisor = "CAST(" + divisor + " AS DOUBLE)";
    out += fmt::format("/ zv_divisor({}, {})", divisor, dividend);
    i = *end - 1;
  }
  return out;
}

// A column's declared type where DuckDB keeps less: the length of a STRING
// or BYTES, the precision and scale of a NUMERIC or BIGNUMERIC.
struct Declared {
  std::string type;  // STRING, BYTES, NUMERIC, BIGNUMERIC
  std::optional<std::int64_t> max_length, precision, scale;
  // As GoogleSQL writes it: "STRING(3)", "NUMERIC(5, 2)".
  std::string text() const {
    if (max_length) return fmt::format("{}({})", type, *max_length);
    if (precision && scale) return fmt::format("{}({}, {})", type, *precision, *scale);
    if (precision) return fmt::format("{}({})", type, *precision);
    return type;
  }
};

std::string lower_text(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An INT64 parameter's text, whole and within 64 bits; nullopt otherwise.
std::optional<std::int64_t> int64_of(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// A FLOAT64 parameter's text, read whole ("NaN" and "inf" included); nullopt otherwise.
std::optional<double> double_of(const std::string& text) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return d;
}

// A NUMERIC parameter's text ("-12.50") as a DuckDB decimal of its own
// scale, so that it takes part in arithmetic as a number does (as text,
// "@p / 4" finds no "/"); nullopt when it is not plain digits or holds more
// than DuckDB's 38.
std::optional<duckdb_decimal> decimal_of(std::string_view text) {
  __extension__ typedef __int128 Int128;
  __extension__ typedef unsigned __int128 UInt128;
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  UInt128 whole = 0;
  int digits = 0, scale = 0;
  bool point = false;
  for (char c : text) {
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (!std::isdigit(static_cast<unsigned char>(c)) || ++digits > 38) return std::nullopt;
    whole = whole * 10 + static_cast<unsigned>(c - '0');
    if (point) ++scale;
  }
  if (digits == 0) return std::nullopt;
  const Int128 value = negative ? -static_cast<Int128>(whole) : static_cast<Int128>(whole);
  duckdb_decimal d;
  d.width = 38;
  d.scale = static_cast<std::uint8_t>(scale);
  d.value.lower = static_cast<std::uint64_t>(static_cast<UInt128>(value));
  d.value.upper = static_cast<std::int64_t>(value >> 64);
  return d;
}

// BigQuery's refusals of a value its column cannot hold, raised inside DuckDB
// by the column's check: each starts with one of these.
constexpr std::array<std::string_view, 5> kRaisedStarts = {
    "Invalid date: '", "Invalid datetime string \"", "Invalid time string \"",
    "Invalid timestamp: '", "Field "};

// The text one of the column checks raised, or nullopt for another failure.
// DuckDB writes the failed check's own text first and the raised one after
// it, as "(Error: ...)".
std::optional<std::string> raised_by_check(std::string_view failure) {
  // A zero divisor (zv_divisor, DIV) raises BigQuery's text inside DuckDB's
  // "Invalid Input Error: ".
  if (const std::size_t at = failure.find("division by zero: "); at != std::string_view::npos) {
    const std::string_view text = failure.substr(at);
    return std::string(text.substr(0, text.find('\n')));
  }
  constexpr std::string_view kRaised = "(Error: ";
  for (std::size_t at = failure.find(kRaised); at != std::string_view::npos;
       at = failure.find(kRaised, at + 1)) {
    std::string_view text = failure.substr(at + kRaised.size());
    text = text.substr(0, text.find('\n'));
    if (!text.empty() && text.back() == ')') text.remove_suffix(1);
    for (std::string_view start : kRaisedStarts)
      if (text.starts_with(start)) return std::string(text);
  }
  return std::nullopt;
}

// The check that makes DuckDB refuse, on every write, what BigQuery cannot
// store in a column of `type` (GoogleSQL's word): a text or bytes past its
// length, a date or time outside the years 1 to 9999, a time of day past
// 23:59:59.999999 (DuckDB keeps 24:00:00). Empty when the type needs none.
std::string column_check(const std::string& column, const std::string& type,
                         std::optional<std::int64_t> length) {
  const std::string col = quote_ident(column);
  std::string name = "'";
  for (char ch : column) name += ch == '\'' ? std::string("''") : std::string(1, ch);
  name += "'";
  const auto check = [](const std::string& bad, const std::string& message) {
    return fmt::format(" CHECK (CASE WHEN {} THEN error({}) ELSE true END)", bad, message);
  };
  if ((type == "STRING" || type == "BYTES") && length) {
    const std::string measure = type == "STRING" ? "length" : "octet_length";
    return check(fmt::format("{}({}) > {}", measure, col, *length),
                 fmt::format("'Field ' || {0} || ': {1}({2}) has maximum length {2} but got a "
                             "value with length ' || {3}({4})",
                             name, type, *length, measure, col));
  }
  if (type == "DATE")
    return check(fmt::format("{0} < DATE '0001-01-01' OR {0} > DATE '9999-12-31'", col),
                 fmt::format("'Invalid date: ''' || CAST({} AS VARCHAR) || ''''", col));
  if (type == "DATETIME")
    return check(fmt::format("{0} < CAST('0001-01-01 00:00:00' AS DATETIME) OR {0} > "
                             "CAST('9999-12-31 23:59:59.999999' AS DATETIME)",
                             col),
                 fmt::format("'Invalid datetime string \"' || CAST({} AS VARCHAR) || '\"'", col));
  if (type == "TIME")
    return check(fmt::format("{} > TIME '23:59:59.999999'", col),
                 fmt::format("'Invalid time string \"' || CAST({} AS VARCHAR) || '\"'", col));
  if (type == "TIMESTAMP")
    return check(fmt::format("{0} < TIMESTAMPTZ '0001-01-01 00:00:00+00' OR {0} > TIMESTAMPTZ "
                             "'9999-12-31 23:59:59.999999+00'",
                             col),
                 fmt::format("'Invalid timestamp: ''' || CAST({} AS VARCHAR) || ''''", col));
  return "";
}

// A statement's first word, upper-cased.
std::string first_word(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size() && !std::isalpha(static_cast<unsigned char>(sql[i]))) ++i;
  std::size_t end = i;
  while (end < sql.size() && word_char(sql[end])) ++end;
  return upper_text(sql.substr(i, end - i));
}

}  // namespace

struct FakeBigQuery::Impl {
  Config config;
  std::unique_ptr<fake_http::Server> http;
  std::string client_email;
  std::string private_key_id;
  std::string private_key_pem;
  std::string public_key_pem;
  std::string client_id = "zv-client-id.apps.test";
  std::string client_secret;
  std::string refresh_token;

  duckdb_database db = nullptr;
  duckdb_connection conn = nullptr;

  mutable std::mutex mu;       // guards everything below and the DuckDB connections
  std::condition_variable cv;  // a job's state changed, or the fake is stopping
  bool stopping = false;
  int held_inserts = 0;
  // Sessions by id: each its own DuckDB connection, so a transaction spans jobs.
  std::map<std::string, duckdb_connection> sessions;
  std::set<std::string> issued;
  std::map<Route, std::deque<Fault>> faults;
  std::set<std::string> refused_views;  // "*" refuses them all
  int reject_bearer = 0;
  // Finished jobs by id: their schema (the fields array), rows and statistics.
  struct Job {
    std::string fields = "[]";
    std::vector<std::string> rows;
    std::optional<std::uint64_t> dml;
    std::string error;  // DuckDB's message when the statement failed
    std::string reason = "invalidQuery";
    int http_status = 400;  // how the job's results answer its error
    std::string status_text = "INVALID_ARGUMENT";
    bool running = false;  // held until cancelled
    std::string statement_type = "SELECT";
    std::string session_id;  // the session the job created
    std::uint64_t bytes = 0;
    std::string sql;
    std::int64_t created_ms = 0;
    std::vector<std::pair<std::string, std::string>> referenced;  // (dataset, table)
    std::string query_plan;  // stages as compact JSON, empty for none
    // The TIMESTAMP columns, whose values `rows` holds as microseconds.
    std::vector<std::size_t> timestamp_columns;
  };
  std::map<std::string, Job> jobs;
  // What DuckDB has no words for: a table's partitioning and clustering, as
  // its CREATE TABLE gave them, by (dataset, table).
  struct Layout {
    std::string time_type;  // DAY, HOUR, MONTH, YEAR; empty: not time-partitioned
    std::string field;      // the partitioning column; empty: ingestion time
    std::optional<std::array<std::string, 3>> range;  // start, end, interval
    std::string partition_clause, cluster_clause;     // as the statement wrote them
    std::vector<std::string> clustering;
    // DuckDB names every foreign key itself: the CONSTRAINT names, by the
    // key's columns as "a,b".
    std::map<std::string, std::string> foreign_key_names;
    // The columns whose declared type says more than DuckDB's, by name.
    std::map<std::string, Declared> declared;
  };
  std::map<std::pair<std::string, std::string>, Layout> layouts;
  std::string last_refusal;

  ~Impl() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    cv.notify_all();
    http.reset();
    for (auto& [id, c] : sessions) duckdb_disconnect(&c);
    if (conn) duckdb_disconnect(&conn);
    if (db) duckdb_close(&db);
  }

  bool query(DuckResult& out, const std::string& sql) {
    out.ok = duckdb_query(conn, sql.c_str(), out.fresh()) == DuckDBSuccess;
    return out.ok;
  }

  // Runs `sql` with its "?" bound to `args` as texts.
  bool query(DuckResult& out, const std::string& sql, const std::vector<std::string>& args) {
    duckdb_prepared_statement stmt = nullptr;
    if (duckdb_prepare(conn, sql.c_str(), &stmt) != DuckDBSuccess) {
      duckdb_destroy_prepare(&stmt);
      return false;
    }
    for (std::size_t i = 0; i < args.size(); ++i) duckdb_bind_varchar(stmt, i + 1, args[i].c_str());
    out.ok = duckdb_execute_prepared(stmt, out.fresh()) == DuckDBSuccess;
    duckdb_destroy_prepare(&stmt);
    return out.ok;
  }

  bool make_keys(std::string* error) {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    if (!key) {
      if (error) *error = "cannot make an RSA key";
      return false;
    }
    const auto pem = [&](bool priv) {
      BIO* bio = BIO_new(BIO_s_mem());
      if (priv)
        PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
      else
        PEM_write_bio_PUBKEY(bio, key);
      char* data = nullptr;
      const long n = BIO_get_mem_data(bio, &data);
      std::string out(data, static_cast<std::size_t>(n));
      BIO_free(bio);
      return out;
    };
    private_key_pem = pem(true);
    public_key_pem = pem(false);
    EVP_PKEY_free(key);
    private_key_id = random_hex(20);
    client_email = fmt::format("zv-reader@{}.iam.gserviceaccount.com", config.project);
    client_secret = random_hex(16);
    refresh_token = "1//" + random_hex(24);
    return true;
  }

  bool verify_signature(std::string_view input, std::string_view signature) const {
    BIO* bio = BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!key) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestVerify(
                  ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                  reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
  }

  std::string token_uri() const { return http->base_url() + "/token"; }

  // Empty when the assertion is the run's service account's, else why not.
  std::string check_assertion(std::string_view jwt) const {
    const std::size_t a = jwt.find('.');
    const std::size_t b = a == std::string_view::npos ? a : jwt.find('.', a + 1);
    if (b == std::string_view::npos) return "not three parts";
    auto header = core::base64url_decode_nopad(jwt.substr(0, a));
    auto claims = core::base64url_decode_nopad(jwt.substr(a + 1, b - a - 1));
    auto signature = core::base64url_decode_nopad(jwt.substr(b + 1));
    if (!header || !claims || !signature) return "not base64url";
    if (!verify_signature(jwt.substr(0, b), *signature)) return "signature";
    auto h = json::parse(*header);
    auto c = json::parse(*claims);
    if (!h || !c || !h->is_object() || !c->is_object()) return "not JSON";
    std::vector<std::string> hkeys, ckeys;
    for (const auto& m : h->members()) hkeys.push_back(m.key);
    for (const auto& m : c->members()) ckeys.push_back(m.key);
    if (hkeys != std::vector<std::string>{"kid", "alg", "typ"}) return "header keys";
    if (h->find("kid")->as_string() != private_key_id) return "kid";
    if (!h->find("alg")->is_string() || h->find("alg")->as_string() != "RS256") return "alg";
    if (!h->find("typ")->is_string() || h->find("typ")->as_string() != "JWT") return "typ";
    if (ckeys != std::vector<std::string>{"iss", "scope", "aud", "iat", "exp"}) return "claim keys";
    const auto text = [&](const char* k) {
      const json::Value* v = c->find(k);
      return v && v->is_string() ? v->as_string() : std::string();
    };
    if (text("iss") != client_email) return "iss";
    if (text("scope") != kScope) return "scope";
    if (text("aud") != token_uri()) return "aud";
    const json::Value* iat = c->find("iat");
    const json::Value* exp = c->find("exp");
    if (!iat->is_integer() || !exp->is_integer()) return "iat/exp not integers";
    if (exp->as_int64() - iat->as_int64() != 3600) return "exp - iat";
    const std::int64_t now = std::time(nullptr);
    if (iat->as_int64() > now + 300 || iat->as_int64() < now - 300) return "iat";
    return {};
  }

  Reply issue_token() {
    const std::string token = "ya29.zv-" + random_hex(24);
    issued.insert(token);
    std::string out;
    json::Writer(out)
        .begin_object()
        .member("access_token", token)
        .member_i64("expires_in", config.expires_in)
        .member("token_type", "Bearer")
        .end_object();
    return Reply::json(200, out);
  }

  Reply refuse_token(std::string why, int status, std::string_view error, std::string_view text) {
    last_refusal = std::move(why);
    return oauth_error(status, error, text);
  }

  Reply token(const Request& req) {
    std::lock_guard lock(mu);
    if (auto f = take_fault(Route::token)) return *f;
    auto ct = req.header("Content-Type");
    if (req.method != "POST" || !ct || *ct != "application/x-www-form-urlencoded")
      return refuse_token("content type", 400, "invalid_request", "Bad Request");
    const auto form = parse_form(req.body);
    std::vector<std::string> names;
    for (const auto& [k, v] : form) names.push_back(k);
    const auto value = [&](std::string_view k) {
      for (const auto& [n, v] : form)
        if (n == k) return v;
      return std::string();
    };
    if (!form.empty() && form[0].first == "grant_type" &&
        form[0].second == "urn:ietf:params:oauth:grant-type:jwt-bearer") {
      if (names != std::vector<std::string>{"grant_type", "assertion"})
        return refuse_token("form pairs", 400, "invalid_request", "Bad Request");
      std::string why = check_assertion(value("assertion"));
      if (!why.empty()) return refuse_token(why, 400, "invalid_grant", "Invalid JWT Signature.");
      return issue_token();
    }
    if (!form.empty() && form[0].first == "grant_type" && form[0].second == "refresh_token") {
      if (names !=
          std::vector<std::string>{"grant_type", "client_id", "client_secret", "refresh_token"})
        return refuse_token("form pairs", 400, "invalid_request", "Bad Request");
      if (value("client_id") != client_id || value("client_secret") != client_secret)
        return refuse_token("client", 401, "invalid_client", "The OAuth client was not found.");
      if (value("refresh_token") != refresh_token)
        return refuse_token("refresh token", 400, "invalid_grant", "Bad Request");
      return issue_token();
    }
    return refuse_token("grant type", 400, "unsupported_grant_type", "Invalid grant_type: ");
  }

  std::optional<Reply> take_fault(Route route) {
    auto it = faults.find(route);
    if (it == faults.end() || it->second.empty()) return std::nullopt;
    Fault f = it->second.front();
    if (--it->second.front().times <= 0) it->second.pop_front();
    Reply r;
    r.status = f.status;
    r.headers.push_back({"Content-Type", f.content_type});
    r.body = f.body;
    r.delay = f.delay;
    return r;
  }

  bool authorized(const Request& req) {
    if (reject_bearer > 0) {
      --reject_bearer;
      return false;
    }
    if (!config.require_auth) return true;
    auto h = req.header("Authorization");
    if (!h || !h->starts_with("Bearer ")) return false;
    const std::string token = h->substr(7);
    return issued.contains(token) || (!config.preset_token.empty() && token == config.preset_token);
  }

  // A page of `items` by maxResults and pageToken (the offset as text).
  static std::pair<std::size_t, std::size_t> page_of(const Request& req, std::size_t total) {
    std::size_t start = 0, count = total;
    for (const auto& [k, v] : req.query) {
      const std::string value = percent_decode(v, true);
      if (k == "maxResults")
        count = static_cast<std::size_t>(std::max(0L, std::atol(value.c_str())));
      if (k == "pageToken")
        start = static_cast<std::size_t>(std::max(0L, std::atol(value.c_str())));
    }
    start = std::min(start, total);
    return {start, std::min(total - start, count == 0 ? total : count)};
  }

  bool dataset_exists(const std::string& ds) {
    DuckResult r;
    return query(r, "SELECT 1 FROM duckdb_schemas() WHERE schema_name = ? AND NOT internal",
                 {ds}) &&
           r.rows() > 0 && ds != "main";
  }

  std::vector<std::string> datasets() {
    DuckResult r;
    std::vector<std::string> out;
    if (!query(r,
               "SELECT schema_name FROM duckdb_schemas() WHERE database_name = current_database() "
               "AND NOT internal AND schema_name NOT IN ('main') ORDER BY schema_name"))
      return out;
    for (idx_t i = 0; i < r.rows(); ++i) out.push_back(r.text(0, i));
    return out;
  }

  // (name, type) of the tables and views of `ds`, by name.
  std::vector<std::pair<std::string, std::string>> tables(const std::string& ds) {
    DuckResult r;
    std::vector<std::pair<std::string, std::string>> out;
    if (!query(
            r,
            "SELECT table_name, 'TABLE' FROM duckdb_tables() WHERE schema_name = ? AND NOT "
            "internal "
            "UNION ALL SELECT view_name, 'VIEW' FROM duckdb_views() WHERE schema_name = ? AND NOT "
            "internal ORDER BY 1",
            {ds, ds}))
      return out;
    for (idx_t i = 0; i < r.rows(); ++i) out.emplace_back(r.text(0, i), r.text(1, i));
    return out;
  }

  void write_dataset_ref(json::Writer& w, const std::string& ds) {
    w.key("datasetReference")
        .begin_object()
        .member("datasetId", ds)
        .member("projectId", config.project)
        .end_object();
  }

  void write_table_ref(json::Writer& w, const std::string& ds, const std::string& t) {
    w.key("tableReference").begin_object().member("projectId", config.project);
    w.member("datasetId", ds).member("tableId", t).end_object();
  }

  static void write_field(json::Writer& w, const std::string& name, duckdb_logical_type type,
                          bool required, const Declared* declared = nullptr) {
    w.begin_object().member("name", name);
    std::string mode = required ? "REQUIRED" : "NULLABLE";
    duckdb_logical_type owned = nullptr;
    if (duckdb_get_type_id(type) == DUCKDB_TYPE_LIST) {
      owned = duckdb_list_type_child_type(type);
      type = owned;
      mode = "REPEATED";
    }
    std::string bq;
    switch (duckdb_get_type_id(type)) {
      case DUCKDB_TYPE_BOOLEAN:
        bq = "BOOLEAN";
        break;
      case DUCKDB_TYPE_TINYINT:
      case DUCKDB_TYPE_SMALLINT:
      case DUCKDB_TYPE_INTEGER:
      case DUCKDB_TYPE_BIGINT:
      case DUCKDB_TYPE_HUGEINT:
        bq = "INTEGER";
        break;
      case DUCKDB_TYPE_FLOAT:
      case DUCKDB_TYPE_DOUBLE:
        bq = "FLOAT";
        break;
      case DUCKDB_TYPE_DECIMAL:
        bq = duckdb_decimal_scale(type) > 9 ? "BIGNUMERIC" : "NUMERIC";
        break;
      case DUCKDB_TYPE_BLOB:
        bq = "BYTES";
        break;
      case DUCKDB_TYPE_DATE:
        bq = "DATE";
        break;
      case DUCKDB_TYPE_TIME:
        bq = "TIME";
        break;
      case DUCKDB_TYPE_TIMESTAMP:
        bq = "DATETIME";
        break;
      case DUCKDB_TYPE_TIMESTAMP_TZ:
        bq = "TIMESTAMP";
        break;
      case DUCKDB_TYPE_INTERVAL:
        bq = "INTERVAL";
        break;
      case DUCKDB_TYPE_STRUCT:
        bq = "RECORD";
        break;
      default:
        bq = "STRING";
        break;
    }
    if (declared) {
      w.member("type", declared->type).member("mode", mode);
      if (declared->max_length) w.member("maxLength", std::to_string(*declared->max_length));
      if (declared->precision) w.member("precision", std::to_string(*declared->precision));
      if (declared->scale) w.member("scale", std::to_string(*declared->scale));
    } else {
      w.member("type", bq).member("mode", mode);
    }
    if (!declared && (bq == "NUMERIC" || bq == "BIGNUMERIC")) {
      w.member("precision", std::to_string(duckdb_decimal_width(type)));
      w.member("scale", std::to_string(duckdb_decimal_scale(type)));
    }
    if (bq == "RECORD") {
      w.key("fields").begin_array();
      const idx_t n = duckdb_struct_type_child_count(type);
      for (idx_t i = 0; i < n; ++i) {
        char* child_name = duckdb_struct_type_child_name(type, i);
        duckdb_logical_type child = duckdb_struct_type_child_type(type, i);
        write_field(w, child_name, child, false);
        duckdb_destroy_logical_type(&child);
        duckdb_free(child_name);
      }
      w.end_array();
    }
    w.end_object();
    if (owned) duckdb_destroy_logical_type(&owned);
  }

  // A column type as GoogleSQL writes it in INFORMATION_SCHEMA (INT64,
  // ARRAY<STRING>, STRUCT<a INT64>), where tables.get writes the legacy names.
  static std::string standard_type(duckdb_logical_type type) {
    if (char* alias = duckdb_logical_type_get_alias(type)) {
      const std::string name = alias;
      duckdb_free(alias);
      if (name == "JSON") return "JSON";
    }
    switch (duckdb_get_type_id(type)) {
      case DUCKDB_TYPE_LIST: {
        duckdb_logical_type child = duckdb_list_type_child_type(type);
        std::string out = "ARRAY<" + standard_type(child) + ">";
        duckdb_destroy_logical_type(&child);
        return out;
      }
      case DUCKDB_TYPE_STRUCT: {
        std::string out = "STRUCT<";
        const idx_t n = duckdb_struct_type_child_count(type);
        for (idx_t i = 0; i < n; ++i) {
          char* name = duckdb_struct_type_child_name(type, i);
          duckdb_logical_type child = duckdb_struct_type_child_type(type, i);
          out += (i ? ", " : "") + std::string(name) + " " + standard_type(child);
          duckdb_destroy_logical_type(&child);
          duckdb_free(name);
        }
        return out + ">";
      }
      case DUCKDB_TYPE_BOOLEAN:
        return "BOOL";
      case DUCKDB_TYPE_TINYINT:
      case DUCKDB_TYPE_SMALLINT:
      case DUCKDB_TYPE_INTEGER:
      case DUCKDB_TYPE_BIGINT:
      case DUCKDB_TYPE_HUGEINT:
        return "INT64";
      case DUCKDB_TYPE_FLOAT:
      case DUCKDB_TYPE_DOUBLE:
        return "FLOAT64";
      case DUCKDB_TYPE_DECIMAL:
        return fmt::format("{}({}, {})", duckdb_decimal_scale(type) > 9 ? "BIGNUMERIC" : "NUMERIC",
                           duckdb_decimal_width(type), duckdb_decimal_scale(type));
      case DUCKDB_TYPE_BLOB:
        return "BYTES";
      case DUCKDB_TYPE_DATE:
        return "DATE";
      case DUCKDB_TYPE_TIME:
        return "TIME";
      case DUCKDB_TYPE_TIMESTAMP:
        return "DATETIME";
      case DUCKDB_TYPE_TIMESTAMP_TZ:
        return "TIMESTAMP";
      case DUCKDB_TYPE_INTERVAL:
        return "INTERVAL";
      default:
        return "STRING";
    }
  }

  static std::string sql_literal(std::string_view text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  }

  // The declared type of a table's column where it says more than DuckDB
  // keeps; nullptr otherwise.
  const Declared* declared_type(const std::string& ds, const std::string& t,
                                const std::string& column) const {
    const auto l = layouts.find({ds, t});
    if (l == layouts.end()) return nullptr;
    const auto d = l->second.declared.find(column);
    return d == l->second.declared.end() ? nullptr : &d->second;
  }

  // A view's own query, as tables.get answers it.
  std::string view_query(const std::string& ds, const std::string& v) {
    DuckResult def;
    query(def, "SELECT sql FROM duckdb_views() WHERE schema_name = ? AND view_name = ?", {ds, v});
    std::string sql = def.ok && def.rows() ? def.text(0, 0) : "";
    const std::size_t as = sql.find(" AS ");
    if (as != std::string::npos) sql = sql.substr(as + 4);
    while (!sql.empty() && (sql.back() == ';' || sql.back() == '\n')) sql.pop_back();
    return sql;
  }

  // The `ddl` BigQuery keeps for a table or view: the path in one pair of
  // backquotes, a column a line, the key, partitioning and clustering.
  std::string bigquery_ddl(const std::string& ds, const std::string& t, const std::string& kind) {
    const std::string path = fmt::format("`{}.{}.{}`", config.project, ds, t);
    if (kind == "VIEW") return fmt::format("CREATE VIEW {}\nAS {};", path, view_query(ds, t));
    DuckResult info;
    query(info,
          "SELECT column_name, is_nullable FROM information_schema.columns WHERE table_schema = ? "
          "AND table_name = ?",
          {ds, t});
    std::set<std::string> required;
    for (idx_t i = 0; info.ok && i < info.rows(); ++i)
      if (info.text(1, i) == "NO") required.insert(info.text(0, i));
    DuckResult cols;
    query(cols, "SELECT * FROM " + quote_ident(ds) + "." + quote_ident(t) + " LIMIT 0");
    std::vector<std::string> lines;
    for (idx_t i = 0; cols.ok && i < duckdb_column_count(&cols.r); ++i) {
      duckdb_logical_type lt = duckdb_column_logical_type(&cols.r, i);
      const std::string name = duckdb_column_name(&cols.r, i);
      const Declared* declared = declared_type(ds, t, name);
      lines.push_back(fmt::format("  {} {}{}", name,
                                  declared ? declared->text() : standard_type(lt),
                                  required.contains(name) ? " NOT NULL" : ""));
      duckdb_destroy_logical_type(&lt);
    }
    DuckResult key;
    query(key,
          "SELECT array_to_string(constraint_column_names, ', ') FROM duckdb_constraints() WHERE "
          "schema_name = ? AND table_name = ? AND constraint_type = 'PRIMARY KEY'",
          {ds, t});
    if (key.ok && key.rows() > 0)
      lines.push_back(fmt::format("  PRIMARY KEY ({}) NOT ENFORCED", key.text(0, 0)));
    std::string out = fmt::format("CREATE TABLE {}\n(\n", path);
    for (std::size_t i = 0; i < lines.size(); ++i)
      out += lines[i] + (i + 1 < lines.size() ? ",\n" : "\n");
    out += ")";
    if (auto l = layouts.find({ds, t}); l != layouts.end()) {
      if (!l->second.partition_clause.empty()) out += "\n" + l->second.partition_clause;
      if (!l->second.cluster_clause.empty()) out += "\n" + l->second.cluster_clause;
    }
    return out + ";";
  }

  // INFORMATION_SCHEMA.TABLES of `ds` as a subquery of literal rows.
  std::string tables_view(const std::string& ds) {
    std::string rows;
    for (const auto& [t, kind] : tables(ds))
      rows += fmt::format("{}({}, {}, {})", rows.empty() ? "" : ", ", sql_literal(t),
                          sql_literal(kind == "VIEW" ? "VIEW" : "BASE TABLE"),
                          sql_literal(bigquery_ddl(ds, t, kind)));
    if (rows.empty())
      return "(SELECT NULL::VARCHAR AS table_name, NULL::VARCHAR AS table_type, NULL::VARCHAR AS "
             "ddl WHERE false)";
    return "(SELECT * FROM (VALUES " + rows + ") AS t(table_name, table_type, ddl))";
  }

  // INFORMATION_SCHEMA.COLUMNS of `ds` as a subquery of literal rows, so that
  // data_type carries GoogleSQL's names rather than DuckDB's.
  std::string columns_view(const std::string& ds) {
    std::string rows;
    for (const auto& [t, kind] : tables(ds)) {
      DuckResult info;
      query(info,
            "SELECT column_name, is_nullable FROM information_schema.columns WHERE table_schema = "
            "? AND table_name = ? ORDER BY ordinal_position",
            {ds, t});
      std::map<std::string, std::string> nullable;
      for (idx_t i = 0; info.ok && i < info.rows(); ++i)
        nullable[info.text(0, i)] = info.text(1, i);
      DuckResult cols;
      if (!query(cols, "SELECT * FROM " + quote_ident(ds) + "." + quote_ident(t) + " LIMIT 0"))
        continue;
      const idx_t n = duckdb_column_count(&cols.r);
      for (idx_t i = 0; i < n; ++i) {
        duckdb_logical_type lt = duckdb_column_logical_type(&cols.r, i);
        const std::string name = duckdb_column_name(&cols.r, i);
        const auto yes = nullable.find(name);
        rows += fmt::format(
            "{}({}, {}, {}, {}, {})", rows.empty() ? "" : ", ", sql_literal(t), sql_literal(name),
            sql_literal(declared_type(ds, t, name) ? declared_type(ds, t, name)->text()
                                                   : standard_type(lt)),
            sql_literal(yes == nullable.end() ? "YES" : yes->second), i + 1);
        duckdb_destroy_logical_type(&lt);
      }
    }
    if (rows.empty())
      return "(SELECT NULL::VARCHAR AS table_name, NULL::VARCHAR AS column_name, NULL::VARCHAR AS "
             "data_type, NULL::VARCHAR AS is_nullable, NULL::BIGINT AS ordinal_position WHERE "
             "false)";
    return "(SELECT * FROM (VALUES " + rows +
           ") AS c(table_name, column_name, data_type, is_nullable, ordinal_position))";
  }

  Reply table_resource(const std::string& ds, const std::string& t, const std::string& type) {
    const std::string path = quote_ident(ds) + "." + quote_ident(t);
    DuckResult nullable;
    query(nullable,
          "SELECT column_name, is_nullable FROM information_schema.columns WHERE table_schema = ? "
          "AND table_name = ? ORDER BY ordinal_position",
          {ds, t});
    std::map<std::string, bool> required;
    for (idx_t i = 0; nullable.ok && i < nullable.rows(); ++i)
      required[nullable.text(0, i)] = nullable.text(1, i) == "NO";
    DuckResult cols;
    if (!query(cols, "SELECT * FROM " + path + " LIMIT 0"))
      return api_error(500, "The table could not be read.", "internalError", "INTERNAL");
    std::string out;
    json::Writer w(out);
    w.begin_object()
        .member("kind", "bigquery#table")
        .member("etag", "zv" + std::to_string(t.size()));
    w.member("id", fmt::format("{}:{}.{}", config.project, ds, t));
    w.member("selfLink", fmt::format("{}/bigquery/v2/projects/{}/datasets/{}/tables/{}",
                                     http->base_url(), config.project, ds, t));
    write_table_ref(w, ds, t);
    w.key("schema").begin_object().key("fields").begin_array();
    const idx_t n = duckdb_column_count(&cols.r);
    for (idx_t i = 0; i < n; ++i) {
      duckdb_logical_type lt = duckdb_column_logical_type(&cols.r, i);
      const std::string name = duckdb_column_name(&cols.r, i);
      write_field(w, name, lt, required[name], declared_type(ds, t, name));
      duckdb_destroy_logical_type(&lt);
    }
    w.end_array().end_object();
    DuckResult key;
    query(key,
          "SELECT unnest(constraint_column_names) FROM duckdb_constraints() WHERE schema_name = ? "
          "AND table_name = ? AND constraint_type = 'PRIMARY KEY'",
          {ds, t});
    DuckResult fks;
    query(fks,
          "SELECT constraint_name, array_to_string(constraint_column_names, chr(31)), "
          "referenced_table, array_to_string(referenced_column_names, chr(31)), constraint_text "
          "FROM duckdb_constraints() WHERE schema_name = ? AND table_name = ? AND "
          "constraint_type = 'FOREIGN KEY' ORDER BY constraint_index",
          {ds, t});
    const bool has_key = key.ok && key.rows() > 0;
    const bool has_fks = fks.ok && fks.rows() > 0;
    if (has_key || has_fks) {
      w.key("tableConstraints").begin_object();
      if (has_key) {
        w.key("primaryKey").begin_object().key("columns").begin_array();
        for (idx_t i = 0; i < key.rows(); ++i) w.string(key.text(0, i));
        w.end_array().end_object();
      }
      if (has_fks) {
        w.key("foreignKeys").begin_array();
        static const std::regex target(R"re(REFERENCES\s+"?([^".(\s]+)"?\.)re");
        for (idx_t i = 0; i < fks.rows(); ++i) {
          const auto split = [](const std::string& list) {
            std::vector<std::string> out;
            for (std::size_t at = 0;;) {
              const std::size_t sep = list.find('\x1f', at);
              out.push_back(list.substr(at, sep - at));
              if (sep == std::string::npos) break;
              at = sep + 1;
            }
            return out;
          };
          const auto from = split(fks.text(1, i));
          const auto to = split(fks.text(3, i));
          const std::string text = fks.text(4, i);
          std::smatch m;
          const std::string target_ds = std::regex_search(text, m, target) ? m[1].str() : ds;
          std::string name = fks.text(0, i);
          if (auto l = layouts.find({ds, t}); l != layouts.end()) {
            std::string key;
            for (const auto& c : from) key += (key.empty() ? "" : ",") + c;
            if (auto n = l->second.foreign_key_names.find(key);
                n != l->second.foreign_key_names.end())
              name = n->second;
          }
          w.begin_object().member("name", name).key("referencedTable").begin_object();
          w.member("projectId", config.project).member("datasetId", target_ds);
          w.member("tableId", fks.text(2, i)).end_object().key("columnReferences").begin_array();
          for (std::size_t c = 0; c < from.size() && c < to.size(); ++c)
            w.begin_object()
                .member("referencingColumn", from[c])
                .member("referencedColumn", to[c])
                .end_object();
          w.end_array().end_object();
        }
        w.end_array();
      }
      w.end_object();
    }
    if (auto l = layouts.find({ds, t}); l != layouts.end()) {
      const Layout& layout = l->second;
      if (layout.range) {
        w.key("rangePartitioning").begin_object().member("field", layout.field);
        w.key("range").begin_object().member("start", (*layout.range)[0]);
        w.member("end", (*layout.range)[1]).member("interval", (*layout.range)[2]);
        w.end_object().end_object();
      } else if (!layout.time_type.empty()) {
        w.key("timePartitioning").begin_object().member("type", layout.time_type);
        if (!layout.field.empty()) w.member("field", layout.field);
        w.end_object();
      }
      if (!layout.clustering.empty()) {
        w.key("clustering").begin_object().key("fields").begin_array();
        for (const auto& f : layout.clustering) w.string(f);
        w.end_array().end_object();
      }
    }
    if (type == "TABLE") {
      DuckResult count;
      query(count, "SELECT count(*)::VARCHAR FROM " + path);
      w.member("numBytes", "0").member("numRows", count.ok ? count.text(0, 0) : "0");
    }
    w.member("creationTime", "1704067200000").member("lastModifiedTime", "1704067200000");
    w.member("type", type).member("location", "US");
    if (type == "VIEW")
      w.key("view")
          .begin_object()
          .member("query", view_query(ds, t))
          .member("useLegacySql", false)
          .end_object();
    w.end_object();
    return Reply::json(200, out);
  }

  // Every API path is the model's to answer, a missing object with
  // BigQuery's notFound; anything else gets the kit's 404 naming it.
  void install_routes() {
    Impl* self = this;
    http->route("*", "/token", [self](const Request& r) { return self->token(r); });
    http->fallback([self](const Request& r) {
      if (r.path == kApiPrefix || r.path.starts_with(std::string(kApiPrefix) + "/"))
        return self->api(r);
      return Reply::json(404, "{\"error\":\"no route for " + r.method + " " + r.path + "\"}");
    });
  }

  // A query's stages from DuckDB's plan: one per operator, its inputs first,
  // the root last.
  std::string stages_of(const std::string& sql) {
    DuckResult ex;
    query(ex, "EXPLAIN (FORMAT JSON) " + to_duckdb_sql(sql));
    if (!ex.ok || ex.rows() == 0 || duckdb_column_count(&ex.r) < 2) return {};
    auto tree = json::parse(ex.text(1, 0));
    if (!tree || !tree->is_array() || tree->items().empty()) return {};
    std::string out;
    json::Writer w(out);
    w.begin_array();
    int next = 0;
    std::function<int(const json::Value&)> walk = [&](const json::Value& op) -> int {
      std::vector<int> inputs;
      if (const json::Value* c = op.is_object() ? op.find("children") : nullptr; c && c->is_array())
        for (const json::Value& child : c->items()) inputs.push_back(walk(child));
      const json::Value* name = op.is_object() ? op.find("name") : nullptr;
      std::string kind = name && name->is_string() ? name->as_string() : "OPERATOR";
      while (!kind.empty() && kind.back() == ' ') kind.pop_back();
      const int id = next++;
      w.begin_object().member("name", fmt::format("S{:02}: {}", id, kind));
      w.member("id", std::to_string(id)).member("status", "COMPLETE");
      w.member("startMs", "1704067200000").member("endMs", "1704067200001");
      w.key("steps").begin_array().begin_object().member("kind", kind);
      w.key("substeps").begin_array().string(kind).end_array().end_object().end_array();
      w.key("inputStages").begin_array();
      for (int i : inputs) w.string(std::to_string(i));
      w.end_array().end_object();
      return id;
    };
    walk(tree->items().front());
    w.end_array();
    return out;
  }

  // Stage plans no query of DuckDB gives, for a statement naming
  // zv_plan_cycle or zv_plan_diamond: input stages that lead back to the
  // root, and 60 layers of two stages that each read both stages below
  // (2^60 paths from the root).
  static void write_stage(json::Writer& w, const std::string& id,
                          const std::vector<std::string>& inputs) {
    w.begin_object().member("name", "Stage " + id).member("id", id);
    w.member("status", "COMPLETE").key("steps").begin_array().begin_object();
    w.member("kind", "READ").key("substeps").begin_array().string("$1").end_array().end_object();
    w.end_array().key("inputStages").begin_array();
    for (const auto& i : inputs) w.string(i);
    w.end_array().end_object();
  }

  static std::string cyclic_plan() {
    std::string out;
    json::Writer w(out);
    w.begin_array();
    write_stage(w, "1", {"2"});
    write_stage(w, "2", {"0"});
    write_stage(w, "0", {"1", "0"});
    w.end_array();
    return out;
  }

  static std::string diamond_plan() {
    std::string out;
    json::Writer w(out);
    w.begin_array();
    constexpr int kLayers = 60;
    for (int layer = 0; layer < kLayers; ++layer)
      for (int side = 0; side < 2; ++side)
        write_stage(w, fmt::format("{}-{}", layer, side),
                    {fmt::format("{}-0", layer + 1), fmt::format("{}-1", layer + 1)});
    write_stage(w, fmt::format("{}-0", kLayers), {});
    write_stage(w, fmt::format("{}-1", kLayers), {});
    write_stage(w, "top", {"0-0", "0-1"});
    w.end_array();
    return out;
  }

  // A dataset's INFORMATION_SCHEMA views and __TABLES__ as subqueries over
  // DuckDB's own catalog of that schema.
  static const std::regex& catalog_path() {
    static const std::regex path(
        R"((?:`[^`]*`\.)?`([^`]*)`\.(INFORMATION_SCHEMA\.(TABLES|COLUMNS|KEY_COLUMN_USAGE|)"
        R"(TABLE_CONSTRAINTS|ROUTINES)|__TABLES__))");
    return path;
  }

  // The first catalog view `sql` reads that this account may not, as
  // "dataset.VIEW"; empty when it reads none.
  std::string refused_view_in(const std::string& sql) const {
    if (refused_views.empty()) return {};
    for (auto it = std::sregex_iterator(sql.begin(), sql.end(), catalog_path());
         it != std::sregex_iterator(); ++it) {
      const std::string view = (*it)[3].matched ? (*it)[3].str() : "__TABLES__";
      if (refused_views.contains(view) || refused_views.contains("*"))
        return (*it)[1].str() + "." + ((*it)[3].matched ? "INFORMATION_SCHEMA." + view : view);
    }
    return {};
  }

  std::string catalog_views(std::string_view sql) {
    const std::regex& path = catalog_path();
    std::string out;
    std::string rest(sql);
    std::smatch m;
    while (std::regex_search(rest, m, path)) {
      std::string ds = m[1].str();
      std::string lit = "'";
      for (char c : ds) lit += c == '\'' ? std::string("''") : std::string(1, c);
      lit += "'";
      const std::string view = m[3].matched ? m[3].str() : "__TABLES__";
      std::string sub;
      if (view == "TABLES")
        sub = tables_view(ds);
      else if (view == "COLUMNS")
        sub = columns_view(ds);
      else if (view == "KEY_COLUMN_USAGE")
        sub = fmt::format(
            "(SELECT table_name, column_name, constraint_name FROM "
            "information_schema.key_column_usage WHERE table_schema = {})",
            lit);
      else if (view == "TABLE_CONSTRAINTS")
        sub = fmt::format(
            "(SELECT table_name, constraint_name, constraint_type FROM "
            "information_schema.table_constraints WHERE table_schema = {} AND constraint_type "
            "<> 'CHECK')",
            lit);
      else if (view == "ROUTINES")
        sub = fmt::format(
            "(SELECT DISTINCT function_name AS routine_name, NULL AS ddl FROM duckdb_functions() "
            "WHERE schema_name = {} AND NOT internal)",
            lit);
      else
        sub = fmt::format(
            "(SELECT table_name AS table_id, estimated_size * 64 AS size_bytes, estimated_size AS "
            "row_count FROM duckdb_tables() WHERE schema_name = {})",
            lit);
      out += m.prefix().str() + sub;
      rest = m.suffix().str();
    }
    return out + rest;
  }

  // A GoogleSQL statement as DuckDB runs it: its names, then its FORMAT calls.
  // A view's or routine's text is kept to be shown again, so its divisions
  // stay as written.
  std::string to_duckdb_sql(std::string_view google) {
    static const std::regex kKeptText(
        R"(^\s*CREATE\s+(OR\s+REPLACE\s+)?(TEMP(ORARY)?\s+)?(MATERIALIZED\s+)?(VIEW|FUNCTION|PROCEDURE|MACRO)\b)",
        std::regex::icase);
    const std::string typed = google_types(google);
    return google_format(
        duckdb_names(std::regex_search(typed, kKeptText) ? typed : checked_divisions(typed)));
  }

  // GoogleSQL's backquoted paths as DuckDB names (the project dropped), and
  // "@name" parameters as DuckDB's "$name"; string literals are left alone.
  std::string duckdb_names(std::string_view google) {
    const std::string with_catalog = catalog_views(google);
    std::string_view sql = with_catalog;
    std::string out;
    for (std::size_t i = 0; i < sql.size(); ++i) {
      const char c = sql[i];
      if (c == '\'' || c == '"') {
        const std::size_t end = sql.find(c, i + 1);
        const std::size_t stop = end == std::string_view::npos ? sql.size() : end + 1;
        out.append(sql.substr(i, stop - i));
        i = stop - 1;
      } else if (c == '`') {
        const std::size_t end = sql.find('`', i + 1);
        if (end == std::string_view::npos) return out + std::string(sql.substr(i));
        std::vector<std::string> parts;
        std::string_view path = sql.substr(i + 1, end - i - 1);
        while (true) {
          const std::size_t dot = path.find('.');
          parts.emplace_back(path.substr(0, dot));
          if (dot == std::string_view::npos) break;
          path.remove_prefix(dot + 1);
        }
        if (parts.size() == 3) parts.erase(parts.begin());
        // The project quoted on its own, as in `p`.`d`.`t`, is dropped with its dot.
        if (parts.size() == 1 && parts[0] == config.project && end + 1 < sql.size() &&
            sql[end + 1] == '.') {
          i = end + 1;
          continue;
        }
        for (std::size_t k = 0; k < parts.size(); ++k)
          out += (k ? "." : "") + quote_ident(parts[k]);
        i = end;
      } else if (c == '@' && i + 1 < sql.size() &&
                 (std::isalpha(static_cast<unsigned char>(sql[i + 1])) || sql[i + 1] == '_')) {
        out += '$';
      } else {
        out += c;
      }
    }
    return out;
  }

  // A value of a vector in BigQuery's row form: arrays of {"v": ...}, structs
  // as {"f": [...]}, scalars as strings.
  static void write_vector_value(json::Writer& w, duckdb_vector vec, duckdb_logical_type type,
                                 idx_t row) {
    std::uint64_t* validity = duckdb_vector_get_validity(vec);
    if (validity && !duckdb_validity_row_is_valid(validity, row)) {
      w.null();
      return;
    }
    void* data = duckdb_vector_get_data(vec);
    switch (duckdb_get_type_id(type)) {
      case DUCKDB_TYPE_LIST: {
        const auto* entry = static_cast<const duckdb_list_entry*>(data) + row;
        duckdb_vector child = duckdb_list_vector_get_child(vec);
        duckdb_logical_type child_type = duckdb_list_type_child_type(type);
        w.begin_array();
        for (idx_t i = 0; i < entry->length; ++i) {
          w.begin_object().key("v");
          write_vector_value(w, child, child_type, entry->offset + i);
          w.end_object();
        }
        w.end_array();
        duckdb_destroy_logical_type(&child_type);
        return;
      }
      case DUCKDB_TYPE_STRUCT: {
        const idx_t n = duckdb_struct_type_child_count(type);
        w.begin_object().key("f").begin_array();
        for (idx_t i = 0; i < n; ++i) {
          duckdb_logical_type child_type = duckdb_struct_type_child_type(type, i);
          w.begin_object().key("v");
          write_vector_value(w, duckdb_struct_vector_get_child(vec, i), child_type, row);
          w.end_object();
          duckdb_destroy_logical_type(&child_type);
        }
        w.end_array().end_object();
        return;
      }
      case DUCKDB_TYPE_BOOLEAN:
        w.string(static_cast<const bool*>(data)[row] ? "true" : "false");
        return;
      case DUCKDB_TYPE_TINYINT:
        w.string(std::to_string(static_cast<const std::int8_t*>(data)[row]));
        return;
      case DUCKDB_TYPE_SMALLINT:
        w.string(std::to_string(static_cast<const std::int16_t*>(data)[row]));
        return;
      case DUCKDB_TYPE_INTEGER:
        w.string(std::to_string(static_cast<const std::int32_t*>(data)[row]));
        return;
      case DUCKDB_TYPE_BIGINT:
        w.string(std::to_string(static_cast<const std::int64_t*>(data)[row]));
        return;
      case DUCKDB_TYPE_DOUBLE:
        w.string(fmt::format("{}", static_cast<const double*>(data)[row]));
        return;
      case DUCKDB_TYPE_FLOAT:
        w.string(fmt::format("{}", static_cast<const float*>(data)[row]));
        return;
      case DUCKDB_TYPE_VARCHAR: {
        auto* text = static_cast<duckdb_string_t*>(data) + row;
        w.string(std::string(duckdb_string_t_data(text), duckdb_string_t_length(*text)));
        return;
      }
      default:
        // Nested values of other types are not modelled.
        w.null();
        return;
    }
  }

  // The nested columns' values of every row, in the row form, by row and column.
  static std::map<std::pair<idx_t, idx_t>, std::string> nested_values(
      duckdb_result& r, const std::vector<duckdb_type>& types) {
    std::map<std::pair<idx_t, idx_t>, std::string> out;
    bool any = false;
    for (duckdb_type t : types) any |= t == DUCKDB_TYPE_LIST || t == DUCKDB_TYPE_STRUCT;
    if (!any) return out;
    idx_t base = 0;
    const idx_t chunks = duckdb_result_chunk_count(r);
    for (idx_t c = 0; c < chunks; ++c) {
      duckdb_data_chunk chunk = duckdb_result_get_chunk(r, c);
      const idx_t size = duckdb_data_chunk_get_size(chunk);
      for (idx_t col = 0; col < types.size(); ++col) {
        if (types[col] == DUCKDB_TYPE_TIMESTAMP_TZ) {
          // Once the chunks are read, the column arrays are not there to
          // read zoned timestamps from: their microseconds are taken here.
          duckdb_vector vec = duckdb_data_chunk_get_vector(chunk, col);
          const auto* micros = static_cast<const std::int64_t*>(duckdb_vector_get_data(vec));
          std::uint64_t* valid = duckdb_vector_get_validity(vec);
          for (idx_t i = 0; i < size; ++i) {
            std::string text;
            json::Writer w(text);
            if (valid && !duckdb_validity_row_is_valid(valid, i)) {
              w.null();
            } else {
              w.string(std::to_string(micros[i]));
            }
            out[{base + i, col}] = std::move(text);
          }
          continue;
        }
        if (types[col] != DUCKDB_TYPE_LIST && types[col] != DUCKDB_TYPE_STRUCT) continue;
        duckdb_vector vec = duckdb_data_chunk_get_vector(chunk, col);
        duckdb_logical_type type = duckdb_vector_get_column_type(vec);
        for (idx_t i = 0; i < size; ++i) {
          std::string text;
          json::Writer w(text);
          write_vector_value(w, vec, type, i);
          out[{base + i, col}] = std::move(text);
        }
        duckdb_destroy_logical_type(&type);
      }
      base += size;
      duckdb_destroy_data_chunk(&chunk);
    }
    return out;
  }

  // Runs the statement of a jobs.insert body on DuckDB and keeps its result.
  static std::string statement_type(std::string_view sql) {
    std::size_t i = 0;
    while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
    std::string word;
    while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i])))
      word += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i++])));
    if (word == "CREATE" || word == "DROP" || word == "ALTER") {
      while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
      std::string next;
      while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i])))
        next += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i++])));
      return word + "_" + next;
    }
    if (word == "WITH") return "SELECT";
    return word.empty() ? "SCRIPT" : word;
  }

  // A CREATE TABLE's text up to its column list's end, each column given the
  // check of its type (column_check), and the declared types DuckDB does not
  // keep noted in `layout`.
  static std::string with_column_checks(const std::string& head, Layout& layout) {
    const std::size_t open = head.find('(');
    if (open == std::string::npos) return head;
    const std::string flat = blanked(head, false);
    static const std::regex column(
        R"(^\s*(`[^`]+`|[A-Za-z_]\w*)\s+(STRING|BYTES|NUMERIC|DECIMAL|BIGNUMERIC|BIGDECIMAL|DATE|DATETIME|TIMESTAMP|TIME)\b(\s*\(\s*(\d+)\s*(?:,\s*(\d+)\s*)?\))?)",
        std::regex::icase);
    std::string out = head.substr(0, open + 1);
    int depth = 0, angles = 0;  // parentheses, and STRUCT<...> or ARRAY<...>
    std::size_t start = open + 1;
    const auto take = [&](std::size_t end) {
      std::string item = head.substr(start, end - start);
      std::smatch m;
      if (std::regex_search(item, m, column)) {
        std::string name = m[1].str();
        if (name.front() == '`') name = name.substr(1, name.size() - 2);
        std::string type = upper_text(m[2].str());
        if (type == "DECIMAL") type = "NUMERIC";
        if (type == "BIGDECIMAL") type = "BIGNUMERIC";
        std::optional<std::int64_t> first, second;
        if (m[4].matched) first = std::stoll(m[4].str());
        if (m[5].matched) second = std::stoll(m[5].str());
        if ((type == "STRING" || type == "BYTES") && first)
          layout.declared[name] = Declared{type, first, std::nullopt, std::nullopt};
        else if (type == "BIGNUMERIC" || ((type == "NUMERIC") && first))
          layout.declared[name] = Declared{type, std::nullopt, first, second};
        const std::size_t after = static_cast<std::size_t>(m.position(0) + m.length(0));
        item.insert(after, column_check(name, type, first));
      }
      out += item;
    };
    for (std::size_t k = open + 1; k < head.size(); ++k) {
      if (flat[k] == '(') {
        ++depth;
      } else if (flat[k] == '<') {
        ++angles;
      } else if (flat[k] == '>') {
        angles = std::max(angles - 1, 0);
      } else if (flat[k] == ')') {
        if (depth == 0) {
          take(k);
          out += head.substr(k);
          return out;
        }
        --depth;
      } else if (flat[k] == ',' && depth == 0 && angles == 0) {
        take(k);
        out += ',';
        start = k + 1;
      }
    }
    take(head.size());
    return out;
  }

  // A CREATE TABLE's partitioning and clustering clauses taken off its text,
  // and BigQuery's NOT ENFORCED off its keys, so DuckDB runs the rest; the
  // table's (dataset, name) in `target`. Other statements come back as they are.
  static std::string take_layout(const std::string& sql, Layout& layout,
                                 std::pair<std::string, std::string>& target) {
    static const std::regex head(
        R"(^\s*CREATE\s+(?:OR\s+REPLACE\s+)?TABLE\s+(?:IF\s+NOT\s+EXISTS\s+)?([^\s(]+)\s*\()",
        std::regex::icase);
    std::smatch m;
    if (!std::regex_search(sql, m, head)) return sql;
    std::string name;
    for (char c : m[1].str())
      if (c != '`') name += c;
    std::vector<std::string> parts;
    for (std::size_t at = 0;;) {
      const std::size_t dot = name.find('.', at);
      parts.push_back(name.substr(at, dot - at));
      if (dot == std::string::npos) break;
      at = dot + 1;
    }
    if (parts.size() < 2) return sql;
    target = {parts[parts.size() - 2], parts.back()};
    // The column list ends at its matching parenthesis.
    std::size_t i = static_cast<std::size_t>(m.position(0) + m.length(0));
    for (int depth = 1; i < sql.size() && depth > 0; ++i) {
      if (sql[i] == '\'' || sql[i] == '"' || sql[i] == '`') {
        const std::size_t end = sql.find(sql[i], i + 1);
        if (end == std::string::npos) return sql;
        i = end;
      } else if (sql[i] == '(') {
        ++depth;
      } else if (sql[i] == ')') {
        --depth;
      }
    }
    static const std::regex not_enforced(R"(\s+NOT\s+ENFORCED\b)", std::regex::icase);
    const std::string columns =
        std::regex_replace(with_column_checks(sql.substr(0, i), layout), not_enforced, "");
    static const std::regex tail(
        R"(^\s*(?:PARTITION\s+BY\s+([\s\S]+?))?\s*(?:CLUSTER\s+BY\s+([\s\S]+?))?\s*;?\s*$)",
        std::regex::icase);
    static const std::regex named(R"re(CONSTRAINT\s+`?(\w+)`?\s+FOREIGN\s+KEY\s*\(([^)]*)\))re",
                                  std::regex::icase);
    for (auto it = std::sregex_iterator(columns.begin(), columns.end(), named);
         it != std::sregex_iterator(); ++it) {
      std::string key;
      for (char c : (*it)[2].str())
        if (c != '`' && !std::isspace(static_cast<unsigned char>(c))) key += c;
      layout.foreign_key_names[key] = (*it)[1].str();
    }
    const std::string rest = sql.substr(i);
    // Only a short tail can be clauses (std::regex recurses per character).
    if (rest.size() > 4096 || !std::regex_match(rest, m, tail)) return columns + rest;
    const auto bare = [](std::string t) {
      std::string out;
      for (char c : t)
        if (c != '`' && !std::isspace(static_cast<unsigned char>(c))) out += c;
      return out;
    };
    if (m[1].matched) {
      layout.partition_clause = "PARTITION BY " + m[1].str();
      const std::string by = bare(m[1].str());
      static const std::regex trunc(R"(^(?:DATE|DATETIME|TIMESTAMP)_TRUNC\((\w+),(\w+)\)$)",
                                    std::regex::icase);
      static const std::regex date(R"(^DATE\((\w+)\)$)", std::regex::icase);
      static const std::regex bucket(
          R"(^RANGE_BUCKET\((\w+),GENERATE_ARRAY\((-?\d+),(-?\d+),(-?\d+)\)\)$)",
          std::regex::icase);
      std::smatch p;
      if (std::regex_match(by, p, trunc)) {
        layout.time_type = p[2].str();
        for (char& c : layout.time_type) c = static_cast<char>(std::toupper(c));
        layout.field = p[1].str();
      } else if (std::regex_match(by, p, date)) {
        layout.time_type = "DAY";
        layout.field = p[1].str();
      } else if (std::regex_match(by, p, bucket)) {
        layout.field = p[1].str();
        layout.range = {p[2].str(), p[3].str(), p[4].str()};
      } else {
        layout.time_type = "DAY";
        layout.field = by;
      }
      if (layout.field == "_PARTITIONDATE" || layout.field == "_PARTITIONTIME")
        layout.field.clear();
    }
    if (m[2].matched) {
      layout.cluster_clause = "CLUSTER BY " + m[2].str();
      const std::string fields = bare(m[2].str());
      for (std::size_t at = 0;;) {
        const std::size_t comma = fields.find(',', at);
        layout.clustering.push_back(fields.substr(at, comma - at));
        if (comma == std::string::npos) break;
        at = comma + 1;
      }
    }
    return columns;
  }

  // The parts of a dotted name as DuckDB writes it ("ds"."t", ds.t AS x):
  // each unquoted, up to the first space.
  static std::vector<std::string> dotted_parts(std::string_view text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size() && text[i] != ' ') {
      std::string part;
      if (text[i] == '"') {
        for (++i; i < text.size(); ++i) {
          if (text[i] == '"' && i + 1 < text.size() && text[i + 1] == '"') {
            part += '"';
            ++i;
          } else if (text[i] == '"') {
            ++i;
            break;
          } else {
            part += text[i];
          }
        }
      } else {
        while (i < text.size() && text[i] != '.' && text[i] != ' ') part += text[i++];
      }
      out.push_back(std::move(part));
      if (i < text.size() && text[i] == '.') ++i;
    }
    return out;
  }

  // `duck` with each "$name" and "?" outside quotes as NULL.
  static std::string without_parameters(std::string_view duck) {
    std::string out;
    for (std::size_t i = 0; i < duck.size(); ++i) {
      const char c = duck[i];
      if (c == '\'' || c == '"') {
        const std::size_t end = quoted_end(duck, i);
        out.append(duck.substr(i, end - i));
        i = end - 1;
      } else if (c == '?' ||
                 (c == '$' && i + 1 < duck.size() &&
                  (std::isalnum(static_cast<unsigned char>(duck[i + 1])) || duck[i + 1] == '_'))) {
        while (c == '$' && i + 1 < duck.size() &&
               (std::isalnum(static_cast<unsigned char>(duck[i + 1])) || duck[i + 1] == '_'))
          ++i;
        out += "NULL";
      } else {
        out += c;
      }
    }
    return out;
  }

  // The tables a DuckDB statement reads, as DuckDB's binder resolves them (a
  // view as the tables it reads), each as its dataset and name; a name
  // written without a dataset has "" for it.
  static std::vector<std::pair<std::string, std::string>> tables_read(duckdb_connection on,
                                                                      const std::string& duck) {
    std::vector<std::pair<std::string, std::string>> out;
    duckdb_value names = duckdb_get_table_names(on, duck.c_str(), true);
    // DuckDB binds no statement with parameters here: each is read as NULL.
    if (!names) names = duckdb_get_table_names(on, without_parameters(duck).c_str(), true);
    if (!names) return out;
    const idx_t n = duckdb_get_list_size(names);
    for (idx_t i = 0; i < n; ++i) {
      duckdb_value entry = duckdb_get_list_child(names, i);
      char* text = duckdb_get_varchar(entry);
      std::vector<std::string> parts = dotted_parts(text ? text : "");
      duckdb_free(text);
      duckdb_destroy_value(&entry);
      if (parts.empty()) continue;
      std::pair<std::string, std::string> table{parts.size() > 1 ? parts[parts.size() - 2] : "",
                                                parts.back()};
      if (std::find(out.begin(), out.end(), table) == out.end()) out.push_back(std::move(table));
    }
    duckdb_destroy_value(&names);
    std::sort(out.begin(), out.end());
    return out;
  }

  bool table_exists(const std::string& ds, const std::string& name) {
    DuckResult r;
    return query(r,
                 "SELECT 1 FROM duckdb_tables() WHERE schema_name = ? AND table_name = ? UNION ALL "
                 "SELECT 1 FROM duckdb_views() WHERE schema_name = ? AND view_name = ?",
                 {ds, name, ds, name}) &&
           r.rows() > 0;
  }

  // BigQuery's notFound for the first table or dataset `duck` names that
  // does not exist, when DuckDB failed for want of a table; false otherwise.
  bool missing_table(Job& job, duckdb_connection on, const std::string& duck,
                     const std::string& failure) {
    static const std::regex kMissing(R"(Table with name (.+?) does not exist)");
    std::smatch m;
    if (!std::regex_search(failure, m, kMissing)) return false;
    std::vector<std::pair<std::string, std::string>> named = tables_read(on, duck);
    // A statement's target is not among the tables it reads: DuckDB's
    // message names it, and the text its dataset.
    const std::string target = m[1].str();
    for (const auto& path : {std::string("\"") + target + "\"", target}) {
      for (std::size_t at = duck.find(path); at != std::string::npos;
           at = duck.find(path, at + 1)) {
        if (at == 0 || duck[at - 1] != '.') continue;
        std::size_t start = at - 1;
        if (start > 0 && duck[start - 1] == '"') {
          start = duck.rfind('"', start - 2);
          if (start == std::string::npos) continue;
        } else {
          while (start > 0 && (std::isalnum(static_cast<unsigned char>(duck[start - 1])) ||
                               duck[start - 1] == '_'))
            --start;
        }
        std::vector<std::string> parts = dotted_parts(duck.substr(start));
        if (parts.size() >= 2) named.emplace_back(parts[parts.size() - 2], parts.back());
      }
    }
    for (const auto& [ds, name] : named) {
      if (ds.empty()) {
        job.error = fmt::format(
            "Table \"{}\" must be qualified with a dataset (e.g. dataset.table).", name);
        return true;
      }
      std::string what;
      if (!dataset_exists(ds))
        what = fmt::format("Dataset {}:{}", config.project, ds);
      else if (!table_exists(ds, name))
        what = fmt::format("Table {}:{}.{}", config.project, ds, name);
      if (what.empty()) continue;
      job.error = fmt::format("Not found: {} was not found in location US", what);
      job.reason = "notFound";
      job.http_status = 404;
      job.status_text = "NOT_FOUND";
      return true;
    }
    return false;
  }

  std::string project_path(const std::string& path) const { return config.project + ":" + path; }

  // BigQuery's notFound for a dataset or table the statement names in a case
  // other than its own: DuckDB matches names regardless of case, BigQuery
  // does not. False when every name is as stored.
  bool name_in_other_case(Job& job, duckdb_connection on, const std::string& duck) {
    std::vector<std::pair<std::string, std::string>> named = tables_read(on, duck);
    // DuckDB's binder leaves out the table a DML statement writes.
    static const std::regex kTarget(
        R"(^\s*(?:INSERT\s+(?:INTO\s+)?|MERGE\s+(?:INTO\s+)?|UPDATE\s+|DELETE\s+(?:FROM\s+)?))",
                                    std::regex::icase);
    if (std::smatch m; std::regex_search(duck, m, kTarget)) {
      const std::vector<std::string> parts = dotted_parts(m.suffix().str());
      if (parts.size() >= 2) named.emplace_back(parts[parts.size() - 2], parts.back());
    }
    for (const auto& [ds, name] : named) {
      if (ds.empty()) continue;
      std::string what;
      if (!dataset_exists(ds))
        what = fmt::format("Dataset {}:{}", config.project, ds);
      else if (!table_exists(ds, name))
        what = fmt::format("Table {}:{}.{}", config.project, ds, name);
      if (what.empty()) continue;
      job.error = fmt::format("Not found: {} was not found in location US", what);
      job.reason = "notFound";
      job.http_status = 404;
      job.status_text = "NOT_FOUND";
      return true;
    }
    return false;
  }

  // BigQuery has no UUID type: a column or a CAST of that type is refused as
  // an unknown type, at its line and column.
  static std::optional<std::string> uuid_type_in(const std::string& sql) {
    std::string blank = sql;
    for (std::size_t i = 0; i < blank.size(); ++i) {
      const char q = blank[i];
      if (q != '\'' && q != '"' && q != '`') continue;
      std::size_t end = blank.find(q, i + 1);
      if (end == std::string::npos) end = blank.size() - 1;
      for (std::size_t k = i; k <= end; ++k)
        if (blank[k] != '\n') blank[k] = ' ';
      i = end;
    }
    static const std::regex kCast(R"(\bAS\s+(UUID)\b|::\s*(UUID)\b)", std::regex::icase);
    static const std::regex kColumn(R"((?:[(,]|\bCOLUMN)\s*[A-Za-z_]\w*\s+(UUID)\b(?!\s*\())",
                                    std::regex::icase);
    static const std::regex kDefines(R"(^\s*(CREATE|ALTER)\b)", std::regex::icase);
    std::smatch m;
    std::optional<std::size_t> at;
    if (std::regex_search(blank, m, kCast)) at = m.position(m[1].matched ? 1 : 2);
    if (std::regex_search(blank, kDefines) && std::regex_search(blank, m, kColumn))
      at = std::min(at.value_or(std::string::npos), static_cast<std::size_t>(m.position(1)));
    if (!at) return std::nullopt;
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < *at; ++i) {
      if (sql[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return fmt::format("Type not found: {} at [{}:{}]", sql.substr(*at, 4), line, column);
  }

  // BigQuery's refusal of a statement it does not run as one job, or nullopt.
  // Transaction control belongs to a script or a session: on the connection
  // every request shares, a BEGIN would hold one transaction for all of them.
  // DuckDB's own statements that change what later requests see (USE, SET,
  // ATTACH, ...) are no GoogleSQL. An UPDATE or DELETE must have a WHERE.
  static std::optional<std::string> refused_statement(const std::string& sql, bool in_session) {
    const std::string word = first_word(sql);
    static const std::set<std::string> kTransaction = {"BEGIN",    "START", "COMMIT",
                                                       "ROLLBACK", "END",   "ABORT"};
    if (kTransaction.contains(word) && !in_session)
      return "Transaction control statements are supported only in scripts or sessions";
    // A temporary table or function would outlive its request on the shared connection.
    static const std::regex kTemporary(
        R"(^\s*CREATE\s+(?:OR\s+REPLACE\s+)?TEMP(?:ORARY)?\s+(TABLE|FUNCTION|MACRO)\b)",
        std::regex::icase);
    if (std::smatch m; !in_session && std::regex_search(sql, m, kTemporary))
      return fmt::format("Use of CREATE TEMPORARY {} requires a script or session",
                         upper_text(m[1].str()) == "TABLE" ? "TABLE" : "FUNCTION");
    static const std::set<std::string> kDuckOnly = {
        "USE",        "SET",   "RESET",  "ATTACH", "DETACH", "PRAGMA",  "INSTALL",    "LOAD",
        "CHECKPOINT", "FORCE", "VACUUM", "COPY",   "IMPORT", "PREPARE", "DEALLOCATE", "SUMMARIZE"};
    if (kDuckOnly.contains(word)) {
      const std::size_t at = sql.find_first_not_of(" \t\r\n");
      std::size_t line = 1, column = 1;
      for (std::size_t i = 0; i < at; ++i) {
        if (sql[i] == '\n') {
          ++line;
          column = 1;
        } else {
          ++column;
        }
      }
      return fmt::format("Syntax error: Unexpected identifier \"{}\" at [{}:{}]",
                         sql.substr(at, word.size()), line, column);
    }
    if (word == "UPDATE" || word == "DELETE") {
      static const std::regex kWhere(R"(\bWHERE\b)", std::regex::icase);
      if (!std::regex_search(blanked(sql, true), kWhere)) return word + " must have a WHERE clause";
    }
    return std::nullopt;
  }

  Job run_job(const json::Value& body) {
    Job job;
    const json::Value* config = body.find("configuration");
    const json::Value* q = config && config->is_object() ? config->find("query") : nullptr;
    const json::Value* text = q && q->is_object() ? q->find("query") : nullptr;
    if (!text || !text->is_string()) {
      job.error = "The query configuration has no query.";
      return job;
    }
    const std::string& sql = text->as_string();
    job.sql = sql;
    job.created_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    job.statement_type = statement_type(sql);
    // BigQuery's own limit on a statement's length.
    if (sql.size() > 1024 * 1024) {
      job.error =
          "The query is too large. The maximum standard SQL query length is 1024.00K characters, "
          "including comments and white space characters.";
      return job;
    }
    duckdb_connection on = conn;
    std::string in_session;
    if (const json::Value* props = q->find("connectionProperties"); props && props->is_array()) {
      for (const json::Value& p : props->items()) {
        const json::Value* k = p.is_object() ? p.find("key") : nullptr;
        const json::Value* v = p.is_object() ? p.find("value") : nullptr;
        if (k && k->is_string() && k->as_string() == "session_id" && v && v->is_string())
          in_session = v->as_string();
      }
      auto it = sessions.find(in_session);
      if (it == sessions.end()) {
        job.error = "Session " + in_session + " was not found.";
        job.reason = "notFound";
        return job;
      }
      on = it->second;
    }
    if (const json::Value* c = q->find("createSession"); c && c->is_bool() && c->as_bool()) {
      duckdb_connection fresh = nullptr;
      if (duckdb_connect(db, &fresh) != DuckDBSuccess) {
        job.error = "A session could not be made.";
        return job;
      }
      job.session_id = "zv_session_" + random_hex(12);
      sessions[job.session_id] = fresh;
      on = fresh;
    }
    std::string upper;
    for (char ch : sql)
      if (!std::isspace(static_cast<unsigned char>(ch)))
        upper += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (upper.starts_with("CALLBQ.ABORT_SESSION()")) {
      if (!in_session.empty()) {
        duckdb_disconnect(&sessions[in_session]);
        sessions.erase(in_session);
      }
      job.statement_type = "CALL";
      return job;
    }
    // Held until cancelled: how a test makes a statement that runs.
    if (sql.find("zv_hold") != std::string::npos) {
      job.running = true;
      return job;
    }
    if (const std::string refused = refused_view_in(sql); !refused.empty()) {
      const std::string table = project_path(refused);
      job.error = fmt::format(
          "Access Denied: Table {0}: User does not have permission to query table {0}, or "
          "perhaps it does not exist.",
          table);
      job.reason = "accessDenied";
      job.http_status = 403;
      job.status_text = "PERMISSION_DENIED";
      return job;
    }
    if (auto refused = refused_statement(sql, on != conn)) {
      job.error = *refused;
      return job;
    }
    const json::Value* dry = config->find("dryRun");
    Layout layout;
    std::pair<std::string, std::string> created;
    const std::string runnable =
        job.statement_type.starts_with("CREATE_") ? take_layout(sql, layout, created) : sql;
    if (auto uuid = uuid_type_in(sql)) {
      job.error = *uuid;
      return job;
    }
    duckdb_prepared_statement stmt = nullptr;
    const std::string duck = to_duckdb_sql(runnable);
    if (duckdb_prepare(on, duck.c_str(), &stmt) != DuckDBSuccess) {
      const std::string failure =
          duckdb_prepare_error(stmt) ? duckdb_prepare_error(stmt) : "The statement failed.";
      duckdb_destroy_prepare(&stmt);
      if (!missing_table(job, on, duck, failure))
        job.error = raised_by_check(failure).value_or(failure);
      return job;
    }
    if (!job.statement_type.starts_with("CREATE_") && !job.statement_type.starts_with("DROP_") &&
        name_in_other_case(job, on, duck)) {
      duckdb_destroy_prepare(&stmt);
      return job;
    }
    const json::Value* params = q->find("queryParameters");
    std::size_t position = 0;
    for (const json::Value& p :
         params && params->is_array() ? params->items() : std::vector<json::Value>{}) {
      idx_t index = ++position;
      const json::Value* name = p.find("name");
      if (name && name->is_string())
        duckdb_bind_parameter_index(stmt, &index, name->as_string().c_str());
      const json::Value* type =
          p.find("parameterType") ? p.find("parameterType")->find("type") : nullptr;
      const json::Value* pv = p.find("parameterValue");
      const json::Value* v = pv && pv->is_object() ? pv->find("value") : nullptr;
      const std::string t = type && type->is_string() ? type->as_string() : "STRING";
      // The value is a string in BigQuery's documents; clients may send a number.
      const std::string value = !v || v->is_null() ? ""
                                : v->is_string()   ? v->as_string()
                                                   : json::to_string(*v);
      // A value its type cannot read fails the job; none is bound as a near one.
      std::optional<std::string> bad;
      if (!v || v->is_null()) {
        duckdb_bind_null(stmt, index);
      } else if (t == "INT64") {
        if (auto n = int64_of(value))
          duckdb_bind_int64(stmt, index, *n);
        else
          bad = "Bad int64 value: " + value;
      } else if (t == "FLOAT64") {
        if (auto d = double_of(value))
          duckdb_bind_double(stmt, index, *d);
        else
          bad = "Bad double value: " + value;
      } else if (auto decimal =
                     t == "NUMERIC" || t == "BIGNUMERIC" ? decimal_of(value) : std::nullopt) {
        duckdb_bind_decimal(stmt, index, *decimal);
      } else if (t == "BOOL") {
        const std::string word = lower_text(value);
        if (word == "true" || word == "false")
          duckdb_bind_boolean(stmt, index, word == "true");
        else
          bad = "Bad bool value: " + value;
      } else {
        duckdb_bind_varchar(stmt, index, value.c_str());
      }
      if (bad) {
        duckdb_destroy_prepare(&stmt);
        job.error = *bad;
        return job;
      }
    }
    if (dry && dry->is_bool() && dry->as_bool()) {
      duckdb_destroy_prepare(&stmt);
      // The tables the statement reads, and their sizes as the bytes it would read.
      for (const auto& [ds, name] : tables_read(on, duck)) {
        // DuckDB's own catalog views are no dataset's tables.
        DuckResult t;
        if (ds.empty() || !dataset_exists(ds) ||
            !query(t,
                   "SELECT estimated_size * 64 FROM duckdb_tables() WHERE schema_name = ? AND "
                   "table_name = ? AND NOT internal",
                   {ds, name}) ||
            t.rows() == 0)
          continue;
        job.referenced.emplace_back(ds, name);
        job.bytes += std::strtoull(t.text(0, 0).c_str(), nullptr, 10);
      }
      return job;
    }
    DuckResult r;
    r.ok = duckdb_execute_prepared(stmt, &r.r) == DuckDBSuccess;
    duckdb_destroy_prepare(&stmt);
    if (!r.ok) {
      const std::string failure =
          duckdb_result_error(&r.r) ? duckdb_result_error(&r.r) : "The statement failed.";
      job.error = raised_by_check(failure).value_or(failure);
      return job;
    }
    if (!created.first.empty()) layouts[created] = layout;
    if (job.statement_type == "SELECT" && position == 0) job.query_plan = stages_of(sql);
    if (sql.find("zv_plan_cycle") != std::string::npos) job.query_plan = cyclic_plan();
    if (sql.find("zv_plan_diamond") != std::string::npos) job.query_plan = diamond_plan();
    // DDL answers no result set in BigQuery, whatever DuckDB reports.
    if (job.statement_type.starts_with("CREATE_") || job.statement_type.starts_with("DROP_") ||
        job.statement_type.starts_with("ALTER_"))
      return job;
    if (duckdb_result_return_type(r.r) == DUCKDB_RESULT_TYPE_CHANGED_ROWS) {
      job.dml = duckdb_rows_changed(&r.r);
      return job;
    }
    const idx_t cols = duckdb_column_count(&r.r);
    std::string fields;
    json::Writer fw(fields);
    fw.begin_array();
    std::vector<duckdb_type> types;
    for (idx_t i = 0; i < cols; ++i) {
      duckdb_logical_type lt = duckdb_column_logical_type(&r.r, i);
      types.push_back(duckdb_get_type_id(lt));
      write_field(fw, duckdb_column_name(&r.r, i), lt, false);
      duckdb_destroy_logical_type(&lt);
    }
    fw.end_array();
    job.fields = fields;
    for (idx_t i = 0; i < cols; ++i)
      if (types[i] == DUCKDB_TYPE_TIMESTAMP_TZ) job.timestamp_columns.push_back(i);
    const auto nested = nested_values(r.r, types);
    for (idx_t row = 0; row < r.rows(); ++row) {
      std::string out;
      json::Writer w(out);
      w.begin_object().key("f").begin_array();
      for (idx_t col = 0; col < cols; ++col) {
        w.begin_object().key("v");
        if (auto it = nested.find({row, col}); it != nested.end()) {
          w.raw(it->second);
        } else if (r.is_null(col, row)) {
          w.null();
        } else if (types[col] == DUCKDB_TYPE_TIMESTAMP_TZ) {
          // The value API does not read zoned timestamps: the column holds
          // microseconds since the epoch.
          const auto* micros = static_cast<const std::int64_t*>(duckdb_column_data(&r.r, col));
          w.string(std::to_string(micros[row]));
        } else if (types[col] == DUCKDB_TYPE_TIMESTAMP) {
          w.string(datetime_text(duckdb_value_timestamp(&r.r, col, row)));
        } else if (types[col] == DUCKDB_TYPE_UUID) {
          // The value API gives no text for a UUID: the column holds its 128 bits.
          const auto* bits = static_cast<const duckdb_hugeint*>(duckdb_column_data(&r.r, col));
          w.string(uuid_text(bits[row]));
        } else if (types[col] == DUCKDB_TYPE_BLOB) {
          duckdb_blob b = duckdb_value_blob(&r.r, col, row);
          w.string(core::base64_encode(std::string_view(static_cast<const char*>(b.data), b.size)));
          duckdb_free(b.data);
        } else {
          w.string(r.text(col, row));
        }
        w.end_object();
      }
      w.end_array().end_object();
      job.bytes += out.size();
      job.rows.push_back(std::move(out));
    }
    return job;
  }

  void write_job_ref(json::Writer& w, const std::string& id) {
    w.key("jobReference").begin_object().member("projectId", config.project).member("jobId", id);
    w.member("location", "US").end_object();
  }

  void write_job(json::Writer& w, const std::string& id, const Job& job) {
    w.begin_object().member("kind", "bigquery#job").member("id", config.project + ":US." + id);
    write_job_ref(w, id);
    w.key("status").begin_object().member("state", job.running ? "RUNNING" : "DONE");
    if (!job.error.empty()) {
      w.key("errorResult").begin_object().member("reason", job.reason).member("location", "query");
      w.member("message", job.error).end_object();
    }
    w.end_object().key("statistics").begin_object().member("creationTime", "1704067200000");
    if (!job.session_id.empty())
      w.key("sessionInfo").begin_object().member("sessionId", job.session_id).end_object();
    const std::string bytes = std::to_string(job.bytes);
    w.key("query").begin_object().member("totalBytesProcessed", bytes);
    w.member("totalBytesBilled", bytes).member("totalSlotMs", std::to_string(job.rows.size() / 10));
    w.member("statementType", job.statement_type);
    if (!job.query_plan.empty())
      if (std::string* slot = w.key("queryPlan").value_slot()) *slot += job.query_plan;
    if (!job.referenced.empty()) {
      w.key("referencedTables").begin_array();
      for (const auto& [ds, name] : job.referenced)
        w.begin_object()
            .member("projectId", config.project)
            .member("datasetId", ds)
            .member("tableId", name)
            .end_object();
      w.end_array();
    }
    if (job.dml) w.member("numDmlAffectedRows", std::to_string(*job.dml));
    w.end_object().end_object().end_object();
  }

  // Ends a held job as BigQuery ends a cancelled one.
  void stop_job(Job& job) {
    if (!job.running) return;
    job.running = false;
    job.reason = "stopped";
    job.error = "Job execution was cancelled: User requested cancellation";
    cv.notify_all();
  }

  static long query_number(const Request& req, std::string_view name, long otherwise) {
    for (const auto& [k, v] : req.query)
      if (k == name) return std::atol(percent_decode(v, true).c_str());
    return otherwise;
  }

  // The form a request's formatOptions ask TIMESTAMP values in.
  static TimestampForm timestamp_form(std::optional<std::string> use_int64,
                                      std::optional<std::string> output_format) {
    if (output_format == "INT64") return TimestampForm::int64;
    if (output_format == "ISO8601_STRING") return TimestampForm::iso8601;
    if (output_format == "FLOAT64") return TimestampForm::float64;
    return use_int64 == "true" ? TimestampForm::int64 : TimestampForm::float64;
  }

  static TimestampForm timestamp_form(const Request& req) {
    std::optional<std::string> use_int64, output_format;
    for (const auto& [k, v] : req.query) {
      if (k == "formatOptions.useInt64Timestamp") use_int64 = percent_decode(v, true);
      if (k == "formatOptions.timestampOutputFormat") output_format = percent_decode(v, true);
    }
    return timestamp_form(use_int64, output_format);
  }

  static TimestampForm timestamp_form(const json::Value& body) {
    const json::Value* f = body.find("formatOptions");
    std::optional<std::string> use_int64, output_format;
    if (f && f->is_object()) {
      const json::Value* i = f->find("useInt64Timestamp");
      if (i && i->is_bool()) use_int64 = i->as_bool() ? "true" : "false";
      const json::Value* o = f->find("timestampOutputFormat");
      if (o && o->is_string()) output_format = o->as_string();
    }
    return timestamp_form(use_int64, output_format);
  }

  // A stored row with its TIMESTAMP values in `form`.
  static std::string row_in(const Job& job, const std::string& row, TimestampForm form) {
    if (form == TimestampForm::int64 || job.timestamp_columns.empty()) return row;
    auto parsed = json::parse(row);
    if (!parsed || !parsed->is_object()) return row;
    json::Value* f = const_cast<json::Value*>(parsed->find("f"));
    if (!f || !f->is_array()) return row;
    for (std::size_t col : job.timestamp_columns) {
      if (col >= f->items().size()) continue;
      json::Value& cell = f->items()[col];
      json::Value* v = const_cast<json::Value*>(cell.find("v"));
      if (!v || !v->is_string()) continue;
      *v = json::Value::string(
          timestamp_text(std::strtoll(v->as_string().c_str(), nullptr, 10), form));
    }
    return json::to_string(*parsed);
  }

  void write_page(json::Writer& w, const std::string& id, const Job& job, std::size_t start,
                  std::size_t count, TimestampForm form) {
    w.begin_object().member("kind", "bigquery#getQueryResultsResponse").member("etag", "zv");
    w.key("schema").begin_object().key("fields").raw(job.fields).end_object();
    write_job_ref(w, id);
    w.member("totalRows", std::to_string(job.rows.size()));
    w.key("rows").begin_array();
    for (std::size_t i = start; i < start + count; ++i) w.raw(row_in(job, job.rows[i], form));
    w.end_array();
    if (config.repeat_page_token)
      w.member("pageToken", "0");
    else if (start + count < job.rows.size())
      w.member("pageToken", std::to_string(start + count));
    w.member("totalBytesProcessed", std::to_string(job.bytes))
        .member("jobComplete", true)
        .member("cacheHit", false);
    if (job.dml) w.member("numDmlAffectedRows", std::to_string(*job.dml));
    w.end_object();
  }

  Reply job_call(std::unique_lock<std::mutex>& lock, const Request& req,
                 const std::vector<std::string>& seg) {
    std::string out;
    json::Writer w(out);
    // jobs.query, the short path: the job runs at once and its first page is the answer.
    if (seg.size() == 2 && seg[1] == "queries" && req.method == "POST") {
      auto body = json::parse(req.body);
      if (!body || !body->is_object())
        return api_error(400, "Invalid JSON payload received.", "invalid", "INVALID_ARGUMENT");
      const std::string job_id = "job_" + random_hex(12);
      jobs[job_id] = run_job(
          json::Value::object({{"configuration", json::Value::object({{"query", *body}})}}));
      const Job& job = jobs[job_id];
      if (!job.error.empty())
        return api_error(job.http_status, job.error, job.reason, job.status_text);
      if (job.running) {
        w.begin_object().member("kind", "bigquery#queryResponse");
        write_job_ref(w, job_id);
        w.member("jobComplete", false).end_object();
        return Reply::json(200, out);
      }
      const json::Value* max = body->find("maxResults");
      std::size_t count = job.rows.size();
      if (max && max->is_integer())
        count =
            std::min(count, static_cast<std::size_t>(std::max<std::int64_t>(0, max->as_int64())));
      write_page(w, job_id, job, 0, count, timestamp_form(*body));
      return Reply::json(200, out);
    }
    if (seg.size() == 2 && seg[1] == "jobs" && req.method == "POST") {
      auto body = json::parse(req.body);
      if (!body || !body->is_object())
        return api_error(400, "Invalid JSON payload received.", "invalid", "INVALID_ARGUMENT");
      const json::Value* ref = body->find("jobReference");
      const json::Value* id = ref && ref->is_object() ? ref->find("jobId") : nullptr;
      const std::string job_id = id && id->is_string() ? id->as_string() : "job_" + random_hex(8);
      if (jobs.contains(job_id))
        return api_error(409, "Already Exists: Job " + config.project + ":US." + job_id,
                         "duplicate", "ALREADY_EXISTS");
      const bool hold = held_inserts > 0;
      if (hold) --held_inserts;
      jobs[job_id] = run_job(*body);
      if (hold) {
        // The job is known (and can be cancelled) while its insert is unanswered.
        jobs[job_id].running = true;
        cv.wait(lock, [&] { return stopping || !jobs[job_id].running; });
      }
      write_job(w, job_id, jobs[job_id]);
      return Reply::json(200, out);
    }
    if (seg.size() == 2 && seg[1] == "jobs" && req.method == "GET") {
      std::set<std::string> states;
      bool all_users = false;
      for (const auto& [k, v] : req.query) {
        if (k == "stateFilter") states.insert(percent_decode(v, true));
        if (k == "allUsers") all_users = percent_decode(v, true) == "true";
      }
      if (all_users && config.refuse_all_users)
        return api_error(403,
                         "Access Denied: Project " + config.project +
                             ": User does not have bigquery.jobs.listAll permission.",
                         "accessDenied", "PERMISSION_DENIED");
      w.begin_object().member("kind", "bigquery#jobList").key("jobs").begin_array();
      for (const auto& [id, job] : jobs) {
        if (!states.empty() && !states.contains(job.running ? "running" : "done")) continue;
        w.begin_object().member("id", config.project + ":US." + id);
        write_job_ref(w, id);
        w.key("status").begin_object().member("state", job.running ? "RUNNING" : "DONE");
        w.end_object().member("user_email", client_email);
        const std::string at = std::to_string(job.created_ms);
        w.key("statistics").begin_object().member("creationTime", at).member("startTime", at);
        w.end_object().key("configuration").begin_object().key("query").begin_object();
        w.member("query", job.sql).end_object().end_object().end_object();
      }
      w.end_array().end_object();
      return Reply::json(200, out);
    }
    if (seg.size() < 3) return not_found("URL " + req.path);
    auto it = jobs.find(seg[2]);
    if (it == jobs.end()) return not_found(fmt::format("Job {}:US.{}", config.project, seg[2]));
    Job& job = it->second;
    if (seg[1] == "jobs" && seg.size() == 3 && req.method == "GET") {
      write_job(w, seg[2], job);
      return Reply::json(200, out);
    }
    if (seg[1] == "jobs" && seg.size() == 4 && seg[3] == "cancel" && req.method == "POST") {
      stop_job(job);
      w.begin_object().member("kind", "bigquery#jobCancelResponse").key("job");
      write_job(w, seg[2], job);
      w.end_object();
      return Reply::json(200, out);
    }
    if (seg[1] == "queries" && seg.size() == 3 && req.method == "GET") {
      // A running job holds the read up to timeoutMs (10 s at most), as BigQuery does.
      const long wait_ms = std::clamp(query_number(req, "timeoutMs", 10'000), 0L, 10'000L);
      cv.wait_for(lock, std::chrono::milliseconds(wait_ms),
                  [&] { return stopping || !job.running; });
      if (job.running) {
        w.begin_object().member("kind", "bigquery#getQueryResultsResponse");
        write_job_ref(w, seg[2]);
        w.member("jobComplete", false).end_object();
        return Reply::json(200, out);
      }
      if (!job.error.empty())
        return api_error(job.http_status, job.error, job.reason, job.status_text);
      const auto [start, count] = page_of(req, job.rows.size());
      write_page(w, seg[2], job, start, count, timestamp_form(req));
      return Reply::json(200, out);
    }
    return not_found("URL " + req.path);
  }

  Reply api(const Request& req) {
    std::unique_lock lock(mu);
    if (!authorized(req)) {
      return api_error(401,
                       "Request had invalid authentication credentials. Expected OAuth 2 access "
                       "token, login cookie or other valid authentication credential.",
                       "authError", "UNAUTHENTICATED");
    }
    if (auto f = take_fault(Route::api)) return *f;

    // The path after /bigquery/v2/projects, split into decoded segments.
    std::vector<std::string> seg;
    std::string_view rest = std::string_view(req.path).substr(kApiPrefix.size());
    while (!rest.empty()) {
      if (rest[0] == '/') rest.remove_prefix(1);
      const std::size_t slash = rest.find('/');
      seg.push_back(percent_decode(rest.substr(0, slash), false));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash);
    }
    std::string out;
    json::Writer w(out);
    if (seg.empty()) {
      w.begin_object().member("kind", "bigquery#projectList").member("etag", "zv");
      w.key("projects").begin_array().begin_object().member("kind", "bigquery#project");
      w.member("id", config.project).member("numericId", "1");
      w.key("projectReference").begin_object().member("projectId", config.project).end_object();
      w.member("friendlyName", config.project).end_object().end_array();
      w.member_i64("totalItems", 1).end_object();
      return Reply::json(200, out);
    }
    if (seg[0] != config.project) return not_found("Project " + seg[0]);
    if (seg.size() >= 2 && (seg[1] == "jobs" || seg[1] == "queries"))
      return job_call(lock, req, seg);
    if (req.method != "GET")
      return api_error(405, "This fake answers GET requests of the catalog only.", "invalid",
                       "INVALID_ARGUMENT");
    if (seg.size() == 2 && seg[1] == "datasets") {
      const auto all = datasets();
      const auto [start, count] = page_of(req, all.size());
      w.begin_object().member("kind", "bigquery#datasetList").member("etag", "zv");
      w.key("datasets").begin_array();
      for (std::size_t i = start; i < start + count; ++i) {
        w.begin_object()
            .member("kind", "bigquery#dataset")
            .member("id", config.project + ":" + all[i]);
        write_dataset_ref(w, all[i]);
        w.member("location", "US").end_object();
      }
      w.end_array();
      if (start + count < all.size()) w.member("nextPageToken", std::to_string(start + count));
      w.end_object();
      return Reply::json(200, out);
    }
    if (seg.size() < 3 || seg[1] != "datasets") return not_found("URL " + req.path);
    const std::string& ds = seg[2];
    if (!dataset_exists(ds)) return not_found(fmt::format("Dataset {}:{}", config.project, ds));
    if (seg.size() == 3) {
      w.begin_object().member("kind", "bigquery#dataset").member("etag", "zv");
      w.member("id", config.project + ":" + ds);
      w.member("selfLink", fmt::format("{}/bigquery/v2/projects/{}/datasets/{}", http->base_url(),
                                       config.project, ds));
      write_dataset_ref(w, ds);
      w.member("creationTime", "1704067200000").member("lastModifiedTime", "1704067200000");
      w.member("location", "US").member("type", "DEFAULT").end_object();
      return Reply::json(200, out);
    }
    if (seg.size() == 4 && seg[3] == "tables") {
      const auto all = tables(ds);
      const auto [start, count] = page_of(req, all.size());
      w.begin_object().member("kind", "bigquery#tableList").member("etag", "zv");
      w.key("tables").begin_array();
      for (std::size_t i = start; i < start + count; ++i) {
        w.begin_object().member("kind", "bigquery#table");
        w.member("id", fmt::format("{}:{}.{}", config.project, ds, all[i].first));
        write_table_ref(w, ds, all[i].first);
        w.member("type", all[i].second).member("creationTime", "1704067200000").end_object();
      }
      w.end_array();
      if (config.repeat_page_token)
        w.member("nextPageToken", "0");
      else if (start + count < all.size())
        w.member("nextPageToken", std::to_string(start + count));
      w.member_i64("totalItems", static_cast<std::int64_t>(all.size())).end_object();
      return Reply::json(200, out);
    }
    if (seg.size() == 5 && seg[3] == "tables") {
      for (const auto& [name, type] : tables(ds))
        if (name == seg[4]) return table_resource(ds, name, type);
      return not_found(fmt::format("Table {}:{}.{}", config.project, ds, seg[4]));
    }
    if (seg.size() == 5 && seg[3] == "routines") {
      // A macro as a SQL function whose arguments carry no type.
      DuckResult def;
      query(def,
            "SELECT macro_definition FROM duckdb_functions() WHERE schema_name = ? AND "
            "function_name = ? AND function_type = 'macro' AND NOT internal LIMIT 1",
            {ds, seg[4]});
      if (!def.ok || def.rows() == 0)
        return not_found(fmt::format("Routine {}:{}.{}", config.project, ds, seg[4]));
      const std::string body = def.text(0, 0);
      DuckResult params;
      query(params,
            "SELECT unnest(parameters) FROM duckdb_functions() WHERE schema_name = ? AND "
            "function_name = ? AND function_type = 'macro' AND NOT internal LIMIT 1",
            {ds, seg[4]});
      w.begin_object().member("etag", "zv").key("routineReference").begin_object();
      w.member("projectId", config.project).member("datasetId", ds).member("routineId", seg[4]);
      w.end_object().member("routineType", "SCALAR_FUNCTION").member("language", "SQL");
      w.key("arguments").begin_array();
      for (idx_t i = 0; params.ok && i < params.rows(); ++i)
        w.begin_object().member("name", params.text(0, i)).end_object();
      w.end_array().member("definitionBody", body).end_object();
      return Reply::json(200, out);
    }
    if (seg.size() == 4 && seg[3] == "routines") {
      DuckResult r;
      query(r,
            "SELECT DISTINCT function_name FROM duckdb_functions() WHERE schema_name = ? AND "
            "function_type IN ('macro', 'table_macro') AND NOT internal ORDER BY 1",
            {ds});
      const auto [start, count] = page_of(req, r.ok ? r.rows() : 0);
      w.begin_object().key("routines").begin_array();
      for (std::size_t i = start; i < start + count; ++i) {
        w.begin_object().member("etag", "zv").key("routineReference").begin_object();
        w.member("projectId", config.project)
            .member("datasetId", ds)
            .member("routineId", r.text(0, i));
        w.end_object().member("routineType", "SCALAR_FUNCTION").member("language", "SQL");
        w.member("creationTime", "1704067200000").end_object();
      }
      w.end_array();
      if (start + count < r.rows()) w.member("nextPageToken", std::to_string(start + count));
      w.end_object();
      return Reply::json(200, out);
    }
    return not_found("URL " + req.path);
  }
};

std::unique_ptr<FakeBigQuery> FakeBigQuery::start(Config config, std::string* error) {
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  if (!impl->make_keys(error)) return nullptr;
  if (duckdb_open(nullptr, &impl->db) != DuckDBSuccess ||
      duckdb_connect(impl->db, &impl->conn) != DuckDBSuccess) {
    if (error) *error = "DuckDB did not open";
    return nullptr;
  }
  {
    DuckResult r;
    if (!impl->query(r, "SET threads = 1") || !impl->query(r, kSeed)) {
      if (error) *error = std::string("the seed data failed: ") + duckdb_result_error(&r.r);
      return nullptr;
    }
  }
  fake_http::Options options;
  options.cert_file = impl->config.cert_file;
  options.key_file = impl->config.key_file;
  impl->http = fake_http::Server::start(options, error);
  if (!impl->http) return nullptr;
  impl->install_routes();
  return std::unique_ptr<FakeBigQuery>(new FakeBigQuery(std::move(impl)));
}

FakeBigQuery::FakeBigQuery(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FakeBigQuery::~FakeBigQuery() = default;

std::uint16_t FakeBigQuery::port() const { return impl_->http->port(); }
std::string FakeBigQuery::base_url() const { return impl_->http->base_url(); }
std::string FakeBigQuery::token_uri() const { return impl_->token_uri(); }
const std::string& FakeBigQuery::project() const { return impl_->config.project; }
const std::string& FakeBigQuery::client_email() const { return impl_->client_email; }

std::string FakeBigQuery::service_account_json(std::optional<std::string> token_uri) const {
  std::string out;
  json::Writer w(out, true);
  w.begin_object().member("type", "service_account").member("project_id", impl_->config.project);
  w.member("private_key_id", impl_->private_key_id).member("private_key", impl_->private_key_pem);
  w.member("client_email", impl_->client_email).member("client_id", "1000000000000000000001");
  w.member("auth_uri", "https://accounts.google.com/o/oauth2/auth");
  w.member("token_uri", token_uri.value_or(impl_->token_uri())).end_object();
  return out;
}

std::string FakeBigQuery::authorized_user_json() const {
  std::string out;
  json::Writer w(out, true);
  w.begin_object().member("type", "authorized_user").member("client_id", impl_->client_id);
  w.member("client_secret", impl_->client_secret).member("refresh_token", impl_->refresh_token);
  w.member("token_uri", impl_->token_uri()).end_object();
  return out;
}

void FakeBigQuery::script(Route route, Fault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->faults[route].push_back(std::move(fault));
}

void FakeBigQuery::reject_bearer(int times) {
  std::lock_guard lock(impl_->mu);
  impl_->reject_bearer = times;
}

void FakeBigQuery::refuse_catalog_views(std::vector<std::string> views) {
  std::lock_guard lock(impl_->mu);
  impl_->refused_views = {views.begin(), views.end()};
}

void FakeBigQuery::hold_inserts(int times) {
  std::lock_guard lock(impl_->mu);
  impl_->held_inserts = times;
}

std::size_t FakeBigQuery::tokens_issued() const {
  std::lock_guard lock(impl_->mu);
  return impl_->issued.size();
}

std::vector<Request> FakeBigQuery::transcript() const { return impl_->http->transcript(); }

std::string FakeBigQuery::last_token_refusal() const {
  std::lock_guard lock(impl_->mu);
  return impl_->last_refusal;
}

}  // namespace zv::testing::fake_bigquery
