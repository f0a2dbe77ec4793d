#include "engines/oracle/statements.h"

#include <algorithm>

#include "core/sql/analyze.h"
#include "core/text.h"
#include "engines/oracle/errors.h"

namespace zv::engines::oracle {

namespace {

// Decodes one UTF-8 character at `i`, moving `i` past it; invalid bytes
// count as one character each.
char32_t next_char(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t n = b0 < 0x80           ? 1
                  : (b0 >> 5) == 0x6  ? 2
                  : (b0 >> 4) == 0xe  ? 3
                  : (b0 >> 3) == 0x1e ? 4
                                      : 1;
  if (i + n > s.size()) n = 1;
  char32_t c = n == 1 ? b0 : n == 2 ? (b0 & 0x1f) : n == 3 ? (b0 & 0x0f) : (b0 & 0x07);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  i += n;
  return c;
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (!core::is_unicode_space(next_char(s, i))) end = i;
  }
  return s.substr(0, end);
}

std::string_view skip_space(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t at = i;
    if (!core::is_unicode_space(next_char(s, i))) return s.substr(at);
  }
  return {};
}

bool upper_starts_with(std::string_view s, std::string_view word) {
  if (s.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != word[i]) return false;
  }
  return true;
}

bool upper_contains(std::string_view s, std::string_view word) {
  if (word.size() > s.size()) return false;
  for (std::size_t i = 0; i + word.size() <= s.size(); ++i)
    if (s[i] == word[0] || s[i] == word[0] - 'A' + 'a')
      if (upper_starts_with(s.substr(i), word)) return true;
  return false;
}

bool semicolon_belongs(std::string_view text) {
  auto first = core::first_statement(text, core::SqlFlavor::oracle);
  if (!first) return false;
  if (first->kind == core::StatementKind::call) return true;
  std::string_view rest = skip_space(text.substr(first->start));
  if (upper_starts_with(rest, "DECLARE") || upper_starts_with(rest, "BEGIN")) return true;
  if (!upper_starts_with(rest, "CREATE")) return false;
  for (std::string_view w : {"PROCEDURE", "FUNCTION", "PACKAGE", "TRIGGER", "TYPE"})
    if (upper_contains(rest, w)) return true;
  return false;
}

}  // namespace

std::string_view prepare_statement_text(std::string_view text) {
  std::string_view t = trim_end(text);
  if (t.ends_with('/')) t = trim_end(t.substr(0, t.size() - 1));
  if (t.ends_with(';') && !semicolon_belongs(t)) t = trim_end(t.substr(0, t.size() - 1));
  return t;
}

std::optional<std::uint64_t> placeholder_number(std::string_view name) {
  if (name.starts_with('+')) name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::uint32_t fetch_rows_for_width(std::int64_t width, bool whole, std::uint32_t requested_rows) {
  constexpr std::int64_t kFetchBytes = 4'194'304;
  if (whole) return 100;
  const std::int64_t per_fetch =
      width > kFetchBytes ? 0 : kFetchBytes / std::max<std::int64_t>(width, 1);
  const auto size = static_cast<std::uint32_t>(std::clamp<std::int64_t>(per_fetch, 100, 1000));
  return std::min(size, requested_rows);
}

const std::string_view kRowWidthBlock =
    "DECLARE c INTEGER := DBMS_SQL.OPEN_CURSOR; n INTEGER; d DBMS_SQL.DESC_TAB3; width PLS_INTEGER "
    ":= 0; whole "
    "PLS_INTEGER := 0; BEGIN DBMS_SQL.PARSE(c, :1, DBMS_SQL.NATIVE); DBMS_SQL.DESCRIBE_COLUMNS3(c, "
    "n, d); "
    "DBMS_SQL.CLOSE_CURSOR(c); FOR i IN 1 .. n LOOP width := width + "
    "GREATEST(NVL(d(i).col_max_len, 0), 16); IF "
    "d(i).col_type IN (8, 24, 109, 112, 113, 114, 119) THEN whole := 1; END IF; END LOOP; :2 := "
    "width; :3 := whole; "
    "EXCEPTION WHEN OTHERS THEN IF DBMS_SQL.IS_OPEN(c) THEN DBMS_SQL.CLOSE_CURSOR(c); END IF; "
    "RAISE; END;";

namespace {

// The server's row width of `sql`, or nullopt when the block cannot tell.
// The block's own failures are dropped (the statement itself reports its
// errors), except one that ends the session (a killed session says so only to
// its first call, and that call is this block) and a cancel, which was meant
// for the statement this block precedes.
DbResult<std::optional<std::uint32_t>> sized_by_server(Connection& conn, std::string_view sql,
                                                       std::uint32_t requested) {
  const auto unsized = [](const DbError& e) -> DbResult<std::optional<std::uint32_t>> {
    if (session_ended(e) || map_oracle_error(e).kind == core::ErrorKind::cancelled)
      return std::unexpected(e);
    return std::nullopt;
  };
  auto block = conn.prepare(kRowWidthBlock, {});
  if (!block) return unsized(block.error());
  Statement& b = **block;
  for (auto step : {b.bind_text(1u, sql), b.bind_int_out("2"), b.bind_int_out("3")})
    if (!step) return unsized(step.error());
  if (auto ran = b.execute(); !ran) return unsized(ran.error());
  auto width = b.out_int("2");
  if (!width) return unsized(width.error());
  auto whole = b.out_int("3");
  if (!whole) return unsized(whole.error());
  if (!*width || !*whole) return std::nullopt;
  return fetch_rows_for_width(**width, **whole != 0, requested);
}

}  // namespace

DbResult<std::unique_ptr<Statement>> prepare_and_bind(Connection& conn, std::string_view sql,
                                                      const core::Params& params, bool interactive,
                                                      std::uint32_t requested_rows) {
  auto stmt = conn.prepare(sql, {});
  if (!stmt) return stmt;
  if (interactive && (*stmt)->type() == StatementType::select) {
    PrepareOptions options;
    if (requested_rows <= 100) {
      options.fetch_array_size = std::max<std::uint32_t>(requested_rows, 1);
    } else {
      auto rows = sized_by_server(conn, sql, requested_rows);
      if (!rows) return std::unexpected(std::move(rows).error());
      if (*rows) {
        options.fetch_array_size = **rows;
        options.prefetch_rows = **rows;
      }
    }
    stmt->reset();
    stmt = conn.prepare(sql, options);
    if (!stmt) return stmt;
  }
  auto names = (*stmt)->bind_names();
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    auto n = placeholder_number(name);
    if (!n || *n == 0 || *n > params.size()) continue;
    const auto& p = params[*n - 1];
    auto bound = (*stmt)->bind_text(std::string_view(name), p ? std::optional<std::string_view>(*p)
                                                              : std::optional<std::string_view>());
    if (!bound) return std::unexpected(bound.error());
  }
  return stmt;
}

}  // namespace zv::engines::oracle
