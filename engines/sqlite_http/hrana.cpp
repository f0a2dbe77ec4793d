#include "engines/sqlite_http/hrana.h"

#include <array>
#include <charconv>
#include <limits>

#include "core/json/cursor.h"
#include "core/json/read.h"
#include "core/redact.h"
#include "core/text.h"
#include "engines/sqlite/errors.h"
#include "engines/sqlite_http/endpoint.h"

namespace zv::engines::sqlite_http {
namespace {

namespace json = core::json;
using json::Member;
using json::Value;

Value str(std::string_view s) { return Value::string(std::string(s)); }

Value stmt_object(std::string_view sql, const Params& params) {
  std::vector<Value> args;
  args.reserve(params.size());
  for (const auto& p : params) {
    if (p)
      args.push_back(Value::object({{"type", str("text")}, {"value", str(*p)}}));
    else
      args.push_back(Value::object({{"type", str("null")}}));
  }
  return Value::object({{"sql", str(sql)},
                        {"args", Value::array(std::move(args))},
                        {"want_rows", Value::boolean(true)}});
}

template <class T>
using Read = json::Read<T>;

std::unexpected<json::JsonError> fail(json::JsonError e) { return std::unexpected(std::move(e)); }

// Returns the failure of a Read<void> from the enclosing function (several
// statements).
#define ZV_JSON_TRY(expr)                                  \
  do {                                                     \
    auto zv_json_try_ = (expr);                            \
    if (!zv_json_try_) return fail(std::move(zv_json_try_).error()); \
  } while (false)

json::StructOptions strict(std::string_view expected = {}, std::string_view skip = {}) {
  json::StructOptions o;
  o.allow_array = false;
  o.expected = expected;
  o.skip_key = skip;
  return o;
}

Read<void> read_error(const Value& v, HranaError& out) {
  return json::read_struct(v, "HranaError",
                           {json::field("message", out.message), json::field("code", out.code)},
                           strict());
}

constexpr std::array<std::string_view, 5> kValueTags = {"null", "integer", "float", "text", "blob"};

// Hand-written: result rows hold most of a reply's values.
Read<void> read_value(const Value& v, HranaValue& out) {
  auto tag = json::read_tag(v, "type", kValueTags, "HranaValue");
  if (!tag) return fail(std::move(tag).error());
  out.kind = static_cast<HranaValue::Kind>(*tag);
  if (out.kind == HranaValue::Kind::null) return {};
  const std::string_view key = out.kind == HranaValue::Kind::blob ? "base64" : "value";
  const Value* found = nullptr;
  for (const Member& m : v.members()) {
    if (m.key != key) continue;
    if (found != nullptr) return fail(json::duplicate_field(m));
    found = &m.value;
  }
  if (found == nullptr) return fail(json::missing_field(key, v));
  if (out.kind == HranaValue::Kind::float_) {
    // JSON has no infinity: libSQL servers write an infinite float as a float
    // whose value is null, so its sign never arrives. It reads as NaN, which
    // SQLite cannot store, so it stands for nothing else.
    if (found->is_null()) {
      out.number = std::numeric_limits<double>::quiet_NaN();
      return {};
    }
    if (!found->is_number()) return fail(json::invalid_type(*found, "f64"));
    out.number = found->as_double();
    return {};
  }
  if (!found->is_string()) return fail(json::invalid_type(*found, "a string"));
  out.text = found->as_string();
  return {};
}

// Packs one received value; see HranaStmtResult for a bad one.
void pack_value(HranaStmtResult& out, HranaValue::Kind kind, std::string_view text,
                double number) {
  using Type = sqlite::SqliteValue::Type;
  sqlite::SqliteValue v;
  std::optional<std::string> blob;
  switch (kind) {
    case HranaValue::Kind::null:
      break;
    case HranaValue::Kind::float_:
      v.type = Type::real;
      v.real = number;
      break;
    case HranaValue::Kind::text:
      v.type = Type::text;
      v.bytes = text;
      break;
    case HranaValue::Kind::integer:
      if (auto i = hrana_parse_integer(text)) {
        v.type = Type::integer;
        v.integer = *i;
      } else if (!out.bad_value) {
        out.bad_value = "the server sent an invalid integer";
      }
      break;
    case HranaValue::Kind::blob:
      blob = hrana_decode_blob(text);
      if (blob) {
        v.type = Type::blob;
        v.bytes = *blob;
      } else if (!out.bad_value) {
        out.bad_value = "the server sent an invalid blob";
      }
      break;
  }
  out.rows.add(v);
}

Read<void> read_stmt_result(const Value& v, HranaStmtResult& out) {
  auto cols = [&](const Value& c) -> Read<void> {
    if (!c.is_array()) return fail(json::invalid_type(c, "a sequence"));
    out.cols.reserve(c.items().size());
    for (const Value& item : c.items()) {
      HranaCol col;
      auto r = json::read_struct(
          item, "Col", {json::field("name", col.name), json::field("decltype", col.decltype_)},
          strict());
      if (!r) return r;
      out.cols.push_back(std::move(col));
    }
    return {};
  };
  auto rows = [&](const Value& r) -> Read<void> {
    if (!r.is_array()) return fail(json::invalid_type(r, "a sequence"));
    for (const Value& row : r.items()) {
      if (!row.is_array()) return fail(json::invalid_type(row, "a sequence"));
      for (const Value& item : row.items()) {
        HranaValue value;
        auto rv = read_value(item, value);
        if (!rv) return rv;
        pack_value(out, value.kind, value.text, value.number);
      }
      out.rows.end_row();
    }
    return {};
  };
  return json::read_struct(v, "StmtResult",
                           {json::custom_field("cols", json::Presence::required, cols),
                            json::custom_field("rows", json::Presence::required, rows),
                            json::field("affected_row_count", out.affected_row_count)},
                           strict());
}

Read<void> read_batch_result(const Value& v, HranaBatchResult& out) {
  auto results = [&](const Value& a) -> Read<void> {
    if (!a.is_array()) return fail(json::invalid_type(a, "a sequence"));
    for (const Value& item : a.items()) {
      if (item.is_null()) {
        out.step_results.emplace_back();
        continue;
      }
      HranaStmtResult r;
      auto rr = read_stmt_result(item, r);
      if (!rr) return rr;
      out.step_results.emplace_back(std::move(r));
    }
    return {};
  };
  auto errors = [&](const Value& a) -> Read<void> {
    if (!a.is_array()) return fail(json::invalid_type(a, "a sequence"));
    for (const Value& item : a.items()) {
      if (item.is_null()) {
        out.step_errors.emplace_back();
        continue;
      }
      HranaError e;
      auto re = read_error(item, e);
      if (!re) return re;
      out.step_errors.emplace_back(std::move(e));
    }
    return {};
  };
  return json::read_struct(v, "BatchResult",
                           {json::custom_field("step_results", json::Presence::required, results),
                            json::custom_field("step_errors", json::Presence::required, errors)},
                           strict());
}

Read<void> read_response(const Value& v, HranaResponse& out) {
  if (!v.is_object()) return fail(json::invalid_type(v, "internally tagged enum StreamResponse"));
  const Member* tag = nullptr;
  for (const Member& m : v.members()) {
    if (m.key != "type") continue;
    if (tag != nullptr) return fail(json::duplicate_field(m));
    tag = &m;
  }
  if (tag == nullptr) return fail(json::missing_field("type", v));
  if (!tag->value.is_string()) return fail(json::invalid_type(tag->value, "variant identifier"));
  const std::string& t = tag->value.as_string();
  if (t == "execute") {
    out.kind = HranaResponse::Kind::execute;
    return json::read_struct(
        v, "StreamResponse::Execute",
        {json::custom_field("result", json::Presence::required,
                            [&](const Value& r) { return read_stmt_result(r, out.result); })},
        strict("struct variant StreamResponse::Execute", "type"));
  }
  if (t == "batch") {
    out.kind = HranaResponse::Kind::batch;
    return json::read_struct(
        v, "StreamResponse::Batch",
        {json::custom_field("result", json::Presence::required,
                            [&](const Value& r) { return read_batch_result(r, out.batch); })},
        strict("struct variant StreamResponse::Batch", "type"));
  }
  if (t == "get_autocommit") {
    out.kind = HranaResponse::Kind::get_autocommit;
    return json::read_struct(v, "StreamResponse::GetAutocommit",
                             {json::field("is_autocommit", out.is_autocommit)},
                             strict("struct variant StreamResponse::GetAutocommit", "type"));
  }
  out.kind = HranaResponse::Kind::other;
  return {};
}

constexpr std::array<std::string_view, 2> kResultTags = {"ok", "error"};

Read<void> read_stream_result(const Value& v, HranaStreamResult& out) {
  auto tag = json::read_tag(v, "type", kResultTags, "StreamResult");
  if (!tag) return fail(std::move(tag).error());
  out.ok = *tag == 0;
  if (out.ok)
    return json::read_struct(
        v, "StreamResult::Ok",
        {json::custom_field("response", json::Presence::required,
                            [&](const Value& r) { return read_response(r, out.response); })},
        strict("struct variant StreamResult::Ok", "type"));
  return json::read_struct(
      v, "StreamResult::Error",
      {json::custom_field("error", json::Presence::required,
                          [&](const Value& e) { return read_error(e, out.error); })},
      strict("struct variant StreamResult::Error", "type"));
}

// The one-pass reader of a reply's text. The usual shape (each value
// {"type":..,"value":..} with its tag first, results tagged before their
// bodies) is read here; any other part is read again as a tree by the
// readers above, which then accept or refuse it as they always have.
//
// Read while it arrives, the rows are taken as their bytes come, with a lead
// that keeps every usual row whole within what has come; whatever fails on
// a text that is not yet all there (a row longer than the lead, a cut in
// the parts around the rows) is read again from the start once it is whole.
class TextReply {
 public:
  explicit TextReply(std::string_view text) : c_(text), text_(text), stated_(text.size()) {}
  explicit TextReply(ArrivingText& source)
      : c_(std::string_view()), source_(&source), stated_(source.stated_length()) {
    final_ = false;
    refresh(kLead);
  }

  std::expected<PipelineReply, std::string> run() {
    PipelineReply reply;
    auto r = read(reply);
    if (!r && !final_) {
      whole();
      reply = PipelineReply();
      c_ = json::Cursor(text_);
      r = read(reply);
    }
    if (!r) return std::unexpected(r.error().bare());
    return reply;
  }

 private:
  using Type = json::Type;

  // What must have come beyond a row's start before it is read.
  static constexpr std::size_t kLead = 64 * 1024;

  // Waits until `lead` bytes past the cursor have come, or all there is.
  void refresh(std::size_t lead) {
    while (!final_ && text_.size() - c_.offset() < lead) {
      auto [text, over] = source_->wait_beyond(text_.size());
      text_ = text;
      final_ = over;
      c_.extend(text_, !final_);
    }
  }
  void whole() { refresh(static_cast<std::size_t>(-1)); }

  Read<void> read(PipelineReply& reply) {
    auto t = c_.peek();
    if (!t) return fail(std::move(t).error());
    if (*t != Type::object) {
      whole();
      // Not the reply object at all: the tree reader says what it is.
      auto whole = json::parse(text_);
      if (!whole) return fail(std::move(whole).error());
      auto tree = hrana_read_reply(*whole);
      if (!tree) return fail(json::JsonError{tree.error()});
      reply = std::move(*tree);
      return {};
    }
    ZV_JSON_TRY(c_.begin_object());
    bool baton = false, base_url = false, results = false;
    for (;;) {
      auto more = c_.next_member(key_);
      if (!more) return fail(std::move(more).error());
      if (!*more) break;
      if (key_ == "baton" || key_ == "base_url") {
        bool& seen = key_ == "baton" ? baton : base_url;
        if (seen) return duplicate(key_);
        seen = true;
        std::optional<std::string>& into = key_ == "baton" ? reply.baton : reply.base_url;
        auto v = c_.value();
        if (!v) return fail(std::move(v).error());
        ZV_JSON_TRY(json::read_into(*v, into));
      } else if (key_ == "results") {
        if (results) return duplicate(key_);
        results = true;
        ZV_JSON_TRY(read_results(reply.results));
      } else {
        ZV_JSON_TRY(c_.skip());
      }
    }
    ZV_JSON_TRY(c_.finish());
    if (!results) return fail(json::JsonError{"missing field `results`", text_.size()});
    return {};
  }

  Read<void> read_results(std::vector<HranaStreamResult>& out) {
    auto t = c_.peek();
    if (!t) return fail(std::move(t).error());
    if (*t != Type::array) {
      auto v = c_.value();
      if (!v) return fail(std::move(v).error());
      return fail(json::invalid_type(*v, "a sequence"));
    }
    ZV_JSON_TRY(c_.begin_array());
    for (;;) {
      auto more = c_.next_item();
      if (!more) return fail(std::move(more).error());
      if (!*more) return {};
      const json::Cursor::Mark start = c_.mark();
      HranaStreamResult r;
      auto fast = stream_result(r);
      if (!fast) return fail(std::move(fast).error());
      if (!*fast) {
        c_.rewind(start);
        auto v = c_.value();
        if (!v) return fail(std::move(v).error());
        r = HranaStreamResult{};
        ZV_JSON_TRY(read_stream_result(*v, r));
      }
      out.push_back(std::move(r));
    }
  }

  // The string value of the object's first `key` member, when the object
  // has one; the cursor is left inside the object.
  Read<std::optional<std::string>> find_tag(std::string_view key) {
    ZV_JSON_TRY(c_.begin_object());
    for (;;) {
      auto more = c_.next_member(key_);
      if (!more) return fail(std::move(more).error());
      if (!*more) return std::optional<std::string>();
      if (key_ != key) {
        ZV_JSON_TRY(c_.skip());
        continue;
      }
      auto t = c_.peek();
      if (!t) return fail(std::move(t).error());
      if (*t != Type::string) return std::optional<std::string>();
      std::string tag;
      ZV_JSON_TRY(c_.string(tag));
      return std::optional<std::string>(std::move(tag));
    }
  }

  // Reads an object tagged {"type":`tag`} whose one `field` member
  // `read_field` takes, other members skipped; false (nothing decided) for
  // another tag, a repeated or missing member, or what `read_field` refuses.
  template <class ReadField>
  Read<bool> tagged(std::string_view tag, std::string_view field, ReadField read_field) {
    auto t = c_.peek();
    if (!t) return fail(std::move(t).error());
    if (*t != Type::object) return false;
    const json::Cursor::Mark start = c_.mark();
    auto found = find_tag("type");
    if (!found) return fail(std::move(found).error());
    c_.rewind(start);
    if (!*found || **found != tag) return false;
    ZV_JSON_TRY(c_.begin_object());
    bool type = false, seen = false;
    for (;;) {
      auto more = c_.next_member(key_);
      if (!more) return fail(std::move(more).error());
      if (!*more) return seen;
      if (key_ == "type") {
        if (type) return false;
        type = true;
        ZV_JSON_TRY(c_.skip());
      } else if (key_ == field) {
        if (seen) return false;
        seen = true;
        auto r = read_field();
        if (!r || !*r) return r;
      } else {
        ZV_JSON_TRY(c_.skip());
      }
    }
  }

  // Reads {"type":"ok","response":...} of an execute.
  Read<bool> stream_result(HranaStreamResult& out) {
    out.ok = true;
    return tagged("ok", "response", [&] { return execute_response(out.response); });
  }

  // Reads {"type":"execute","result":...}.
  Read<bool> execute_response(HranaResponse& out) {
    out.kind = HranaResponse::Kind::execute;
    return tagged("execute", "result", [&] { return stmt_result(out.result); });
  }

  Read<bool> stmt_result(HranaStmtResult& out) {
    auto t = c_.peek();
    if (!t) return fail(std::move(t).error());
    if (*t != Type::object) return false;
    ZV_JSON_TRY(c_.begin_object());
    bool cols = false, rows = false, count = false;
    for (;;) {
      auto more = c_.next_member(key_);
      if (!more) return fail(std::move(more).error());
      if (!*more) break;
      if (key_ == "cols" || key_ == "affected_row_count") {
        bool& seen = key_ == "cols" ? cols : count;
        if (seen) return false;
        seen = true;
        const bool is_cols = key_ == "cols";
        auto v = c_.value();
        if (!v) return fail(std::move(v).error());
        // The small members go through the tree reader of a result that
        // holds them alone, which gives its own refusals.
        HranaStmtResult part;
        std::vector<json::Member> members;
        members.push_back({is_cols ? "cols" : "affected_row_count", std::move(*v)});
        members.push_back({is_cols ? "affected_row_count" : "cols",
                           is_cols ? Value::uint64(0) : Value::array()});
        members.push_back({"rows", Value::array()});
        ZV_JSON_TRY(read_stmt_result(Value::object(std::move(members)), part));
        if (is_cols)
          out.cols = std::move(part.cols);
        else
          out.affected_row_count = part.affected_row_count;
      } else if (key_ == "rows") {
        if (rows) return false;
        rows = true;
        auto r = read_rows(out);
        if (!r || !*r) return r;
      } else {
        ZV_JSON_TRY(c_.skip());
      }
    }
    return cols && rows && count;
  }

  Read<bool> read_rows(HranaStmtResult& out) {
    auto t = c_.peek();
    if (!t) return fail(std::move(t).error());
    if (*t != Type::array) return false;
    // Packed, every value is smaller than its JSON text, so the rest of the
    // answer bounds the rows: room taken once, never copied while growing.
    out.rows.reserve(stated_ - std::min(stated_, c_.offset()));
    ZV_JSON_TRY(c_.begin_array());
    for (;;) {
      refresh(kLead);
      auto more = c_.next_item();
      if (!more) return fail(std::move(more).error());
      if (!*more) {
        // What follows the rows is small: it is read once all is in.
        whole();
        return true;
      }
      auto rt = c_.peek();
      if (!rt) return fail(std::move(rt).error());
      if (*rt != Type::array) {
        auto v = c_.value();
        if (!v) return fail(std::move(v).error());
        return fail(json::invalid_type(*v, "a sequence"));
      }
      ZV_JSON_TRY(c_.begin_array());
      for (;;) {
        auto item = c_.next_item();
        if (!item) return fail(std::move(item).error());
        if (!*item) break;
        ZV_JSON_TRY(read_cell(out));
      }
      out.rows.end_row();
    }
  }

  // {"type":T} or {"type":T,"value"|"base64":V}, in that order and alone;
  // any other cell is read as a tree.
  Read<void> read_cell(HranaStmtResult& out) {
    if (literal_cell(out)) return {};
    const json::Cursor::Mark start = c_.mark();
    auto fast = fast_cell(out);
    if (!fast) return fail(std::move(fast).error());
    if (*fast) return {};
    c_.rewind(start);
    auto v = c_.value();
    if (!v) return fail(std::move(v).error());
    HranaValue value;
    ZV_JSON_TRY(read_value(*v, value));
    pack_value(out, value.kind, value.text, value.number);
    return {};
  }

  // The cell exactly as libSQL servers write it, compact: its tag, then a
  // value that is plain ASCII text or a number, matched byte for byte. Any
  // other byte (white space, an escape, non-ASCII text, the end of what has
  // come) leaves the cell to the readers below. True when it was taken.
  bool literal_cell(HranaStmtResult& out) {
    const std::string_view r = c_.rest();
    constexpr std::string_view kOpen = R"({"type":")";
    if (!r.starts_with(kOpen)) return false;
    std::size_t i = kOpen.size();
    // No tag is longer than seven letters.
    const std::size_t q = r.substr(i, 8).find('"');
    if (q == std::string_view::npos) return false;
    const std::string_view tag = r.substr(i, q);
    std::size_t kind = kValueTags.size();
    for (std::size_t k = 0; k < kValueTags.size(); ++k)
      if (tag == kValueTags[k]) kind = k;
    if (kind == kValueTags.size()) return false;
    const auto k = static_cast<HranaValue::Kind>(kind);
    i += q + 1;
    if (k == HranaValue::Kind::null) {
      if (i >= r.size() || r[i] != '}') return false;
      pack_value(out, k, {}, 0);
      c_.advance(i + 1);
      return true;
    }
    const std::string_view key = k == HranaValue::Kind::blob ? R"(,"base64":)" : R"(,"value":)";
    if (r.substr(i, key.size()) != key) return false;
    i += key.size();
    if (k == HranaValue::Kind::float_) {
      const std::size_t end = json_number_end(r, i);
      if (end == i || end >= r.size() || r[end] != '}') return false;
      double d = 0;
      const auto [p, ec] = std::from_chars(r.data() + i, r.data() + end, d);
      if (ec != std::errc() || p != r.data() + end) return false;
      pack_value(out, k, {}, d);
      c_.advance(end + 1);
      return true;
    }
    if (i >= r.size() || r[i] != '"') return false;
    std::size_t j = i + 1;
    while (j < r.size()) {
      const auto b = static_cast<unsigned char>(r[j]);
      if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
      ++j;
    }
    if (j + 1 >= r.size() || r[j] != '"' || r[j + 1] != '}') return false;
    pack_value(out, k, r.substr(i + 1, j - i - 1), 0);
    c_.advance(j + 2);
    return true;
  }

  // One past a JSON number starting at `i` (the grammar exactly); `i` when
  // none starts there.
  static std::size_t json_number_end(std::string_view r, std::size_t i) {
    auto digit = [&](std::size_t at) { return at < r.size() && r[at] >= '0' && r[at] <= '9'; };
    const std::size_t start = i;
    if (i < r.size() && r[i] == '-') ++i;
    if (!digit(i)) return start;
    if (r[i] == '0') {
      ++i;
    } else {
      while (digit(i)) ++i;
    }
    if (i < r.size() && r[i] == '.') {
      if (!digit(++i)) return start;
      while (digit(i)) ++i;
    }
    if (i < r.size() && (r[i] == 'e' || r[i] == 'E')) {
      ++i;
      if (i < r.size() && (r[i] == '+' || r[i] == '-')) ++i;
      if (!digit(i)) return start;
      while (digit(i)) ++i;
    }
    return i;
  }

  Read<bool> fast_cell(HranaStmtResult& out) {
    auto t = c_.peek();
    if (!t) return fail(std::move(t).error());
    if (*t != Type::object) return false;
    ZV_JSON_TRY(c_.begin_object());
    auto more = c_.next_member(key_);
    if (!more) return fail(std::move(more).error());
    if (!*more || key_ != "type") return false;
    auto tt = c_.peek();
    if (!tt) return fail(std::move(tt).error());
    if (*tt != Type::string) return false;
    ZV_JSON_TRY(c_.string(tag_));
    std::size_t kind = kValueTags.size();
    for (std::size_t i = 0; i < kValueTags.size(); ++i)
      if (tag_ == kValueTags[i]) kind = i;
    if (kind == kValueTags.size()) return false;
    const auto k = static_cast<HranaValue::Kind>(kind);
    double number = 0;
    if (k != HranaValue::Kind::null) {
      more = c_.next_member(key_);
      if (!more) return fail(std::move(more).error());
      if (!*more || key_ != (k == HranaValue::Kind::blob ? "base64" : "value")) return false;
      auto vt = c_.peek();
      if (!vt) return fail(std::move(vt).error());
      if (k == HranaValue::Kind::float_) {
        if (*vt == Type::null) {
          ZV_JSON_TRY(c_.skip());
          number = std::numeric_limits<double>::quiet_NaN();
        } else if (*vt == Type::float64) {
          auto n = c_.value();
          if (!n) return fail(std::move(n).error());
          number = n->as_double();
        } else {
          return false;
        }
      } else {
        if (*vt != Type::string) return false;
        ZV_JSON_TRY(c_.string(value_));
      }
    }
    more = c_.next_member(key_);
    if (!more) return fail(std::move(more).error());
    if (*more) return false;
    pack_value(out, k, k == HranaValue::Kind::null ? std::string_view() : value_, number);
    return true;
  }

  Read<void> duplicate(std::string_view key) {
    return fail(json::JsonError{"duplicate field `" + std::string(key) + "`", c_.offset()});
  }

  json::Cursor c_;
  std::string_view text_;
  ArrivingText* source_ = nullptr;
  // Whether `text_` is all of the answer.
  bool final_ = true;
  std::size_t stated_;
  // Scratch reused for every key and value, so that reading a cell allocates
  // nothing once they have grown.
  std::string key_, tag_, value_;
};

bool unicode_space_at(std::string_view s, std::size_t i, std::size_t* len) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 9 && c <= 13)) {
    *len = 1;
    return true;
  }
  // U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000
  auto at = [&](std::size_t k) {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) {
    *len = 2;
    return true;
  }
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) {
    *len = 3;
    return true;
  }
  if (c == 0xE2 && at(1) == 0x80 &&
      (at(2) <= 0x8A || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF) && at(2) >= 0x80) {
    *len = 3;
    return true;
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) {
    *len = 3;
    return true;
  }
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) {
    *len = 3;
    return true;
  }
  return false;
}

std::string trim_unicode(std::string_view s) {
  std::size_t len = 0;
  while (!s.empty() && unicode_space_at(s, 0, &len)) s.remove_prefix(len);
  // From the back: try the 1-, 2- and 3-byte forms that end at the last byte.
  for (bool more = true; more && !s.empty();) {
    more = false;
    for (std::size_t k = 1; k <= 3 && k <= s.size(); ++k) {
      if (unicode_space_at(s, s.size() - k, &len) && len == k) {
        s.remove_suffix(k);
        more = true;
        break;
      }
    }
  }
  return std::string(s);
}

int b64_symbol(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// A peer's answer that breaks the protocol: a network fault, not ours.
core::Error bare_internal(std::string_view message) {
  core::Error e = core::Error::network(message);
  e.action.reset();
  return e;
}

}  // namespace

Value hrana_execute_request(std::string_view sql, const Params& params) {
  return Value::object({{"type", str("execute")}, {"stmt", stmt_object(sql, params)}});
}

Value hrana_get_autocommit_request() { return Value::object({{"type", str("get_autocommit")}}); }

Value hrana_close_request() { return Value::object({{"type", str("close")}}); }

Value hrana_transaction_batch(const std::vector<BatchStatement>& statements) {
  std::vector<Value> steps;
  steps.reserve(statements.size() + 1);
  steps.push_back(Value::object({{"stmt", Value::object({{"sql", str("BEGIN IMMEDIATE")},
                                                         {"want_rows", Value::boolean(false)}})}}));
  for (std::size_t k = 0; k < statements.size(); ++k) {
    steps.push_back(Value::object(
        {{"stmt", stmt_object(statements[k].sql, statements[k].params)},
         {"condition", Value::object({{"type", str("ok")}, {"step", Value::uint64(k)}})}}));
  }
  return Value::object({{"type", str("batch")},
                        {"batch", Value::object({{"steps", Value::array(std::move(steps))}})}});
}

std::string hrana_pipeline_body(const std::optional<std::string>& baton,
                                const std::vector<Value>& requests) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  w.begin_object().key("baton");
  if (baton)
    w.string(*baton);
  else
    w.null();
  w.key("requests").begin_array();
  for (const Value& r : requests) w.value(r);
  w.end_array().end_object();
  return out;
}

std::expected<PipelineReply, std::string> hrana_read_reply(std::string_view text) {
  return TextReply(text).run();
}

std::expected<PipelineReply, std::string> hrana_read_reply(ArrivingText& text) {
  return TextReply(text).run();
}

std::expected<PipelineReply, std::string> hrana_read_reply(const Value& v) {
  PipelineReply reply;
  auto results = [&](const Value& a) -> Read<void> {
    if (!a.is_array()) return fail(json::invalid_type(a, "a sequence"));
    reply.results.resize(a.items().size());
    for (std::size_t i = 0; i < a.items().size(); ++i) {
      auto r = read_stream_result(a.items()[i], reply.results[i]);
      if (!r) return r;
    }
    return {};
  };
  auto r =
      json::read_struct(v, "PipelineReply",
                        {json::field("baton", reply.baton), json::field("base_url", reply.base_url),
                         json::custom_field("results", json::Presence::required, results)},
                        strict());
  if (!r) return std::unexpected(r.error().bare());
  return reply;
}

std::pair<std::string, std::optional<std::string>> hrana_read_error_body(std::string_view text,
                                                                         const Value& json) {
  std::string message(text);
  std::optional<std::string> code;
  if (json.is_object()) {
    const Value* e = json.find("error");
    const Value* m = json.find("message");
    if (e != nullptr && e->is_string())
      message = e->as_string();
    else if (m != nullptr && m->is_string())
      message = m->as_string();
    if (const Value* c = json.find("code"); c != nullptr && c->is_string())
      code = trim_unicode(c->as_string());
  }
  return {core::message_excerpt(trim_unicode(message), kMaxPeerTextChars), std::move(code)};
}

std::optional<std::int64_t> hrana_parse_integer(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // Read as the magnitude's negative so that the smallest value fits.
  std::int64_t value = 0;
  for (char c : digits) {
    const int d = c - '0';
    if (value < (INT64_MIN + d) / 10) return std::nullopt;
    value = value * 10 - d;
  }
  if (negative) return value;
  if (value == INT64_MIN) return std::nullopt;
  return -value;
}

std::optional<std::string> hrana_decode_blob(std::string_view text) {
  std::size_t end = text.size();
  std::size_t pads = 0;
  while (end > 0 && text[end - 1] == '=' && pads < 2) {
    --end;
    ++pads;
  }
  const std::string_view body = text.substr(0, end);
  const std::size_t rem = body.size() % 4;
  if (rem == 1) return std::nullopt;
  if (pads > 0 && (body.size() + pads) % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(body.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : body) {
    const int s = b64_symbol(c);
    if (s < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(s);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

core::Result<StatementResult> hrana_statement_result(HranaStreamResult* result,
                                                     std::string_view token, bool keep_packed) {
  if (result == nullptr || (result->ok && result->response.kind != HranaResponse::Kind::execute))
    return bare_internal("the libSQL server sent no statement result");
  if (!result->ok) return hrana_error(result->error, token);
  HranaStmtResult& r = result->response.result;
  if (r.bad_value) return bare_internal(*r.bad_value);
  StatementResult out;
  out.affected_rows = r.affected_row_count;
  out.columns.reserve(r.cols.size());
  for (const HranaCol& c : r.cols)
    out.columns.push_back({c.name.value_or(""), c.decltype_.value_or("")});
  if (keep_packed) {
    out.packed = std::move(r.rows);
    r.rows = PackedValues();
    return out;
  }
  out.rows.reserve(r.rows.rows());
  std::vector<sqlite::SqliteValue> row;
  while (r.rows.next_row(row)) {
    std::vector<StoredValue> values;
    values.reserve(row.size());
    for (const sqlite::SqliteValue& v : row)
      values.push_back({v.type, v.integer, v.real, std::string(v.bytes)});
    out.rows.push_back(std::move(values));
  }
  r.rows = PackedValues();
  return out;
}

core::Error hrana_error(const HranaError& error, std::string_view token) {
  const std::string text = core::message_excerpt(
      token.size() >= 3 ? core::redact_with_secret(error.message, token) : error.message,
      kMaxPeerTextChars);
  core::Error e;
  if (error.code && *error.code == "SQL_PARSE_ERROR") {
    e.kind = core::ErrorKind::syntax;
    e.message = core::redact_secrets(text);
  } else {
    auto [kind, advice] = sqlite::classify_sqlite_error(text);
    e = core::Error::make(kind, text);
    if (advice) e.action = *advice;
  }
  if (error.code) e.code = *error.code;
  return e;
}

}  // namespace zv::engines::sqlite_http
