/*
 * Runs a dictionary or monitor statement to its end and turns the fetched values into rows of
 * text. Control goes from prepare through binding and execute to the fetch loop, with the column
 * types worked out once before the first fetch. Binary values become hex here, while other values
 * take the display text of their read_cell result. Rows are held in memory until the end, so a
 * failure on the way drops those already read.
 */
#include "engines/oracle/text_rows.h"

#include <algorithm>
#include <string>

#include "engines/oracle/errors.h"
#include "engines/oracle/values.h"

namespace zv::engines::oracle {

namespace {

std::string hex_of(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps both digit indexes within 0 to 15: byte 0xab gives 10 and 11, so "ab".
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

}  // namespace

core::Result<std::vector<core::TextRow>> query_text_rows(Connection& conn, std::string_view sql,
                                                         const std::vector<TextBind>& binds) {
  auto fail = [](const DbError& e) { return std::unexpected(map_oracle_error(e)); };
  auto stmt = conn.prepare(sql, {});
  if (!stmt) return fail(stmt.error());
  Statement& s = **stmt;
  // A numbered placeholder that stands more than once takes its value at
  // every occurrence only when bound by name; texts are bound so when the
  // statement's names are ":1", ":2", ... in order.
  bool by_name = false;
  // all_of holds for an empty list, so the size test keeps a statement without binds from asking
  // for its names.
  if (binds.size() > 0 && std::all_of(binds.begin(), binds.end(), [](const TextBind& b) {
        return std::holds_alternative<std::string>(b);
      })) {
    auto names = s.bind_names();
    if (!names) return fail(names.error());
    by_name = names->size() == binds.size();
    // With two texts, the names "1", "2" bind by name; "2", "1" fails at the first name and falls
    // back to positions.
    for (std::size_t i = 0; by_name && i < names->size(); ++i)
      by_name = (*names)[i] == std::to_string(i + 1);
  }
  for (std::size_t i = 0; i < binds.size(); ++i) {
    const auto pos = static_cast<std::uint32_t>(i + 1);
    DbStatus bound =
        by_name ? s.bind_text(std::string_view(std::to_string(pos)),
                              std::optional<std::string_view>(std::get<std::string>(binds[i])))
        : std::holds_alternative<std::string>(binds[i])
            ? s.bind_text(pos, std::string_view(std::get<std::string>(binds[i])))
            : s.bind_int(pos, std::get<std::int64_t>(binds[i]));
    if (!bound) return fail(bound.error());
  }
  if (auto ran = s.execute(); !ran) return fail(ran.error());
  std::vector<std::optional<OracleColumnType>> types;
  for (const auto& c : s.columns()) types.push_back(column_type_of(c));
  std::vector<core::TextRow> rows;
  for (;;) {
    auto more = s.fetch();
    if (!more) return fail(more.error());
    if (!*more) break;
    core::TextRow row;
    row.reserve(types.size());
    for (std::size_t c = 0; c < types.size(); ++c) {
      if (!types[c]) {
        // A column outside the type table keeps its place as an absent text, so later columns stay
        // at their index.
        row.emplace_back();
        continue;
      }
      Value v = s.value(c, {});
      const std::uint8_t code = types[c]->code;
      const bool binary = code == 5 || code == 18 || code == 24;
      if (binary) {
        if (const auto* b = std::get_if<Bytes>(&v)) {
          row.emplace_back(hex_of(b->data));
          continue;
        }
      }
      // A NULL in a binary column also comes here, as it holds no Bytes.
      row.push_back(read_cell(v, *types[c], std::nullopt, std::nullopt).to_text());
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// An error on a later row fails this call too, since the whole result is read first.
core::Result<std::optional<core::TextRow>> query_first_text_row(
    Connection& conn, std::string_view sql, const std::vector<TextBind>& binds) {
  auto rows = query_text_rows(conn, sql, binds);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<core::TextRow>{};
  return std::optional<core::TextRow>{std::move(rows->front())};
}

}  // namespace zv::engines::oracle
