#include "engines/elasticsearch/answer_reader.h"

#include <array>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/json/cursor.h"
#include "core/profile/text.h"

namespace zv::engines::elasticsearch {
namespace {

namespace json = core::json;
using core::Cell;
using json::Read;
using json::Type;

// Each expands into a declaration and a return: a failed read ends the step.
#define ZV_READ(expr)                                                   \
  do {                                                                  \
    auto zv_read_ = (expr);                                             \
    if (!zv_read_) return std::unexpected(std::move(zv_read_).error()); \
  } while (false)

// What must have come past a hit's start before it is read, so that most
// hits are read whole at the first try.
constexpr std::size_t kHitLead = 64 * 1024;

class AnswerReader {
 public:
  AnswerReader(const ArrivingSource& source, std::optional<std::size_t> limit)
      : source_(source), limit_(limit), c_(std::string_view()) {
    c_.extend(text_, true);
  }

  AnswerGrid run() {
    AnswerGrid out;
    Read<bool> streamed = read_top();
    if (abandoned_) return {};
    if (streamed && *streamed) {
      out.grid.columns = es_column_metas(columns_);
      // A hit read before a later one named a new field lacks its cells.
      for (core::Row& row : rows_) row.resize(columns_.names.size());
      out.grid.rows = std::move(rows_);
      add_search_notices(answer_, out.grid);
      out.affected = bulk_affected(answer_);
      return out;
    }
    EsAnswer answer;
    if (streamed) {
      answer.body = std::move(answer_);
    } else {
      // Not JSON as it came (a text answer, or bytes that are no UTF-8): the
      // whole text is read as every answer was before.
      whole();
      if (abandoned_) return {};
      answer = read_answer(core::ptext::utf8_lossy(text_));
    }
    out.grid = es_answer_to_result(answer, limit_);
    if (answer.is_json()) out.affected = bulk_affected(answer.json());
    return out;
  }

 private:
  struct Field {
    std::string name;
    std::string_view type;
    Cell cell;
  };

  // Waits until `need` bytes past `from` have come, or all there is.
  void refresh(std::size_t from, std::size_t need) {
    while (!over_ && text_.size() - from < need) {
      const Arrived a = source_(text_.size());
      text_ = a.text;
      over_ = a.over;
      abandoned_ = a.abandoned;
      c_.extend(text_, !over_);
    }
  }
  void whole() { refresh(0, std::numeric_limits<std::size_t>::max()); }

  // Runs `step` from the cursor's place. On a text still arriving a failure
  // may only mean that the step met its end, so the step runs again from the
  // same place once twice as much has come past it: each value is read at
  // most about twice over, however it falls across the pieces.
  template <class Step>
  Read<void> attempt(Step step, std::size_t lead = 0) {
    const json::Cursor::Mark at = c_.mark();
    std::size_t need = lead;
    for (;;) {
      refresh(at.pos, need);
      Read<void> r = step();
      if (r || over_) return r;
      c_.rewind(at);
      need = 2 * (text_.size() - at.pos) + 1;
    }
  }

  Read<void> peek(Type& out) {
    auto t = c_.peek();
    if (!t) return std::unexpected(std::move(t).error());
    out = *t;
    return {};
  }
  Read<void> next_member(bool& more) {
    auto m = c_.next_member(key_);
    if (!m) return std::unexpected(std::move(m).error());
    more = *m;
    return {};
  }
  Read<void> next_item(bool& more) {
    auto m = c_.next_item();
    if (!m) return std::unexpected(std::move(m).error());
    more = *m;
    return {};
  }
  Read<void> value(json::Value& out) {
    auto v = c_.value();
    if (!v) return std::unexpected(std::move(v).error());
    out = std::move(*v);
    return {};
  }

  // True when the answer is a search's and its hits went into rows, the rest
  // into `answer_`; false when all of it went into `answer_`. The first
  // "hits" decides, as it does for an answer read whole.
  Read<bool> read_top() {
    Type type{};
    ZV_READ(attempt([&] { return peek(type); }));
    if (type != Type::object) {
      whole();
      ZV_READ(value(answer_));
      ZV_READ(c_.finish());
      return false;
    }
    bool streamed = false;
    json::Value top;
    ZV_READ(read_object(top, [&](json::Value& v) { return read_hits(v, streamed); }));
    // Nothing but white space may follow, up to the answer's end.
    whole();
    ZV_READ(c_.finish());
    answer_ = std::move(top);
    return streamed;
  }

  // Reads an object's members into `out`, the first one named "hits" with
  // `on_hits` and every other as a value.
  template <class OnHits>
  Read<void> read_object(json::Value& out, OnHits on_hits) {
    ZV_READ(attempt([&] { return c_.begin_object(); }));
    std::vector<json::Member> members;
    bool hits_seen = false;
    for (;;) {
      bool more = false;
      ZV_READ(attempt([&] { return next_member(more); }));
      if (!more) break;
      std::string key = key_;
      json::Value v;
      if (key == "hits" && !hits_seen) {
        hits_seen = true;
        ZV_READ(on_hits(v));
      } else {
        ZV_READ(attempt([&] { return value(v); }));
      }
      members.push_back({std::move(key), std::move(v)});
    }
    out = json::Value::object(std::move(members));
    return {};
  }

  // The answer's "hits": when it is an object whose first "hits" is an array,
  // that array goes into rows and stands empty in `out`.
  Read<void> read_hits(json::Value& out, bool& streamed) {
    Type type{};
    ZV_READ(attempt([&] { return peek(type); }));
    if (type != Type::object) return attempt([&] { return value(out); });
    return read_object(out, [&](json::Value& v) -> Read<void> {
      ZV_READ(attempt([&] { return peek(type); }));
      if (type != Type::array) return attempt([&] { return value(v); });
      ZV_READ(read_hit_rows());
      streamed = true;
      v = json::Value::array();
      return {};
    });
  }

  Read<void> read_hit_rows() {
    ZV_READ(attempt([&] { return c_.begin_array(); }));
    for (;;) {
      bool more = false;
      ZV_READ(attempt(
          [&]() -> Read<void> {
            ZV_READ(next_item(more));
            if (!more) return {};
            return read_hit();
          },
          kHitLead));
      if (!more) return {};
      add_row();
    }
  }

  // One hit into the scratch fields: the first of each fixed member, and the
  // members of the first "_source" when that is an object.
  Read<void> read_hit() {
    for (Cell& c : fixed_) c = Cell::null();
    fixed_seen_.fill(false);
    used_ = 0;
    Type type{};
    ZV_READ(peek(type));
    if (type != Type::object) return c_.skip();
    ZV_READ(c_.begin_object());
    bool source_seen = false;
    for (;;) {
      bool more = false;
      ZV_READ(next_member(more));
      if (!more) return {};
      std::size_t k = 0;
      while (k < kHitFields.size() && kHitFields[k].first != key_) ++k;
      if (k < kHitFields.size() && !fixed_seen_[k]) {
        fixed_seen_[k] = true;
        std::string_view unused;
        ZV_READ(read_cell(fixed_[k], unused));
        continue;
      }
      if (key_ == "_source" && !source_seen) {
        source_seen = true;
        ZV_READ(peek(type));
        if (type == Type::object) {
          ZV_READ(read_source());
          continue;
        }
      }
      ZV_READ(c_.skip());
    }
  }

  Read<void> read_source() {
    ZV_READ(c_.begin_object());
    for (;;) {
      bool more = false;
      ZV_READ(next_member(more));
      if (!more) return {};
      if (used_ == fields_.size()) fields_.emplace_back();
      Field& f = fields_[used_];
      f.name = key_;
      ZV_READ(read_cell(f.cell, f.type));
      ++used_;
    }
  }

  // The cell `json_cell` makes of the value, and its type name; a string is
  // read straight into its cell.
  Read<void> read_cell(Cell& out, std::string_view& type) {
    Type t{};
    ZV_READ(peek(t));
    if (t == Type::string) {
      std::string s;
      ZV_READ(c_.string(s));
      type = json_kind_name(t);
      out = limit_ && s.size() > *limit_ ? Cell::text_limited(s, limit_) : Cell::text(std::move(s));
      return {};
    }
    json::Value v;
    ZV_READ(value(v));
    type = json_kind_name(v.type());
    out = json_cell(v, limit_);
    return {};
  }

  // The scratch hit as a row, its columns merged as `documents_to_grid`
  // merges them: a name's first field in the hit gives its cell, its first
  // field in the answer its type.
  void add_row() {
    const std::uint32_t stamp = ++hits_;
    std::vector<std::string>& names = columns_.names;
    const auto column = [&](std::string_view name, std::string_view type, std::size_t hint) {
      // Hits of one index mostly hold their fields in one order.
      if (hint < names.size() && names[hint] == name) return hint;
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return i;
      }
      names.emplace_back(name);
      columns_.type_names.emplace_back(type);
      stamps_.push_back(0);
      return names.size() - 1;
    };
    places_.clear();
    for (std::size_t k = 0; k < kHitFields.size(); ++k)
      places_.push_back(column(kHitFields[k].first, kHitFields[k].second, k));
    for (std::size_t i = 0; i < used_; ++i)
      places_.push_back(column(fields_[i].name, fields_[i].type, kHitFields.size() + i));
    core::Row row(names.size());
    const auto place = [&](std::size_t at, Cell& cell) {
      if (stamps_[at] == stamp) return;
      stamps_[at] = stamp;
      row[at] = std::move(cell);
    };
    for (std::size_t k = 0; k < kHitFields.size(); ++k) place(places_[k], fixed_[k]);
    for (std::size_t i = 0; i < used_; ++i) place(places_[kHitFields.size() + i], fields_[i].cell);
    rows_.push_back(std::move(row));
  }

  const ArrivingSource& source_;
  const std::optional<std::size_t> limit_;
  std::string_view text_;
  bool over_ = false;
  bool abandoned_ = false;
  json::Cursor c_;
  // Scratch reused for every key and hit, so that a hit allocates little
  // beyond its cells once they have grown.
  std::string key_;
  std::array<Cell, kHitFields.size()> fixed_;
  std::array<bool, kHitFields.size()> fixed_seen_{};
  std::vector<Field> fields_;
  std::size_t used_ = 0;
  std::vector<std::size_t> places_;
  // What the answer gives: its members (the hits left empty), the columns
  // so far, the hit each column last took a cell from, the rows.
  json::Value answer_;
  core::ColumnAccumulator columns_;
  std::vector<std::uint32_t> stamps_;
  std::uint32_t hits_ = 0;
  std::vector<core::Row> rows_;
};

#undef ZV_READ

}  // namespace

ArrivingSource arriving_source(common::ArrivingText& text) {
  return [&text](std::size_t have) {
    const auto [got, over] = text.wait_beyond(have);
    return Arrived{got, over, over && text.abandoned()};
  };
}

AnswerGrid read_arriving_answer(const ArrivingSource& source,
                                std::optional<std::size_t> text_limit) {
  return AnswerReader(source, text_limit).run();
}

}  // namespace zv::engines::elasticsearch
