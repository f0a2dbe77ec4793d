#include "engines/clickhouse/client.h"

#include <fmt/format.h>

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <utility>

#include "core/file_io.h"
#include "core/profile/conn_config.h"
#include "core/profile/text.h"
#include "core/redact.h"
#include "core/sql/lexer.h"
#include "core/uuid.h"
#include "engines/clickhouse/errors.h"
#include "engines/clickhouse/values.h"

namespace zv::engines::clickhouse {
namespace {

using namespace std::string_view_literals;

bool blank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') return false;
  return true;
}

void form_encode(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

void add_pair(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out += '&';
  form_encode(out, key);
  out += '=';
  form_encode(out, value);
}

// The start of a line the server sent, for an error: a row line may be
// 256 MiB, and the message takes a short excerpt of it anyway.
std::string peer_text(std::string_view line) {
  return core::ptext::utf8_lossy(line.substr(0, kMaxPeerTextBytes));
}

}  // namespace

std::optional<std::uint32_t> progress_interval_ms(std::uint32_t max_execution_time_secs,
                                                  std::chrono::milliseconds base) {
  if (max_execution_time_secs == 0) return std::nullopt;
  const std::uint64_t whole_ms = std::uint64_t{max_execution_time_secs} * 1000;
  const std::uint64_t spread = (whole_ms + kProgressHeaderBudget - 1) / kProgressHeaderBudget;
  return static_cast<std::uint32_t>(
      std::max<std::uint64_t>(spread, static_cast<std::uint64_t>(std::max<std::int64_t>(base.count(), 1))));
}

std::string escaped_param_value(std::string_view value) {
  // The server reads a parameter in its escaped text form, where "\N" is
  // NULL and a backslash starts an escape: each is written out so that the
  // text arrives as it was given.
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\0': out += "\\0"; break;
      default: out += c;
    }
  }
  return out;
}

std::string query_string(const QueryOptions& o, bool with_params) {
  std::string q;
  add_pair(q, "default_format", "JSONCompactEachRowWithNamesAndTypes");
  add_pair(q, "output_format_json_quote_64bit_integers", "1");
  add_pair(q, "output_format_json_quote_decimals", "1");
  add_pair(q, "output_format_json_quote_denormals", "1");
  // A String may hold any bytes: they come as stored, so that the reader can
  // mend and count the values that are not UTF-8 (the server's own mending
  // would leave no trace).
  add_pair(q, "output_format_json_validate_utf8", "0");
  add_pair(q, "cancel_http_readonly_queries_on_client_close", "1");
  add_pair(q, "date_time_output_format", "simple");
  if (o.database && !o.database->empty()) add_pair(q, "database", *o.database);
  if (o.session_id) {
    add_pair(q, "session_id", *o.session_id);
    add_pair(q, "session_timeout", "3600");
    if (o.session_check) add_pair(q, "session_check", "1");
  }
  if (o.query_id) add_pair(q, "query_id", *o.query_id);
  if (o.readonly) add_pair(q, "readonly", "2");
  if (o.max_execution_time != 0)
    add_pair(q, "max_execution_time", std::to_string(o.max_execution_time));
  if (o.progress_interval_ms) {
    add_pair(q, "send_progress_in_http_headers", "1");
    add_pair(q, "http_headers_progress_interval_ms", std::to_string(*o.progress_interval_ms));
  }
  if (!with_params) return q;
  for (const QueryParam& p : o.params)
    add_pair(q, "param_" + p.name, p.value ? escaped_param_value(*p.value) : "\\N");
  return q;
}

FormBody form_body(std::string_view sql, const std::vector<QueryParam>& params) {
  std::vector<std::pair<std::string, std::string>> fields;
  // The server reads a field of at most kFormFieldBytes: a longer text goes
  // in pieces, cut anywhere, since the server joins them byte for byte.
  std::size_t at = 0;
  do {
    fields.emplace_back("query", std::string(sql.substr(at, kFormFieldBytes)));
    at += kFormFieldBytes;
  } while (at < sql.size());
  for (const QueryParam& p : params)
    fields.emplace_back("param_" + p.name, p.value ? escaped_param_value(*p.value) : "\\N");
  // A boundary that occurs in no value, so that no value can end its field early.
  std::string boundary;
  for (bool clash = true; clash;) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
      for (unsigned char& b : bytes) b = static_cast<unsigned char>(std::rand());
    boundary = "zv-";
    for (unsigned char b : bytes) boundary += fmt::format("{:02x}", b);
    clash = std::any_of(fields.begin(), fields.end(), [&](const auto& f) {
      return f.second.find(boundary) != std::string::npos;
    });
  }
  FormBody out;
  out.content_type = "multipart/form-data; boundary=" + boundary;
  for (const auto& [name, value] : fields) {
    out.body +=
        "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n";
    out.body += value;
    out.body += "\r\n";
  }
  out.body += "--" + boundary + "--\r\n";
  return out;
}

namespace {

bool same_word(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == y;
         });
}

// A value as the server's string literal: backslash and quote escaped, NUL
// as \0; every other byte as it is.
void append_literal(std::string& out, std::string_view value) {
  out += '\'';
  for (char c : value) {
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += c;
    } else if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  out += '\'';
}

}  // namespace

std::optional<std::string> insert_with_inline_rows(std::string_view sql,
                                                   const std::vector<QueryParam>& params) {
  const std::vector<core::Token> tokens = core::tokenize_sql(sql, core::SqlFlavor::clickhouse);
  bool insert = false, values = false, any = false;
  for (const core::Token& t : tokens) {
    if (!core::is_significant(t)) continue;
    const std::string_view text = core::token_text(sql, t);
    if (!insert) {
      if (t.kind != core::TokenKind::Word || !same_word(text, "INSERT")) return std::nullopt;
      insert = true;
    } else if (t.kind == core::TokenKind::Word && same_word(text, "VALUES")) {
      values = true;
    } else if (t.kind == core::TokenKind::Parameter) {
      // A parameter before VALUES is in the statement, not in its rows.
      if (!values) return std::nullopt;
      any = true;
    }
  }
  if (!any) return std::nullopt;
  std::string out;
  out.reserve(sql.size() * 2);
  for (const core::Token& t : tokens) {
    const std::string_view text = core::token_text(sql, t);
    if (t.kind != core::TokenKind::Parameter || !text.starts_with('{') || !text.ends_with('}')) {
      out += text;
      continue;
    }
    const std::string_view inner = text.substr(1, text.size() - 2);
    const std::size_t colon = inner.find(':');
    auto trim = [](std::string_view s) {
      while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
      while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
      return s;
    };
    const std::string_view name = trim(inner.substr(0, colon));
    const std::string_view type =
        colon == std::string_view::npos ? std::string_view() : trim(inner.substr(colon + 1));
    const auto p = std::find_if(params.begin(), params.end(),
                                [&](const QueryParam& q) { return q.name == name; });
    // A name put in by a parameter is no value: that statement keeps its parameters.
    if (p == params.end() || type.empty() || type == "Identifier") return std::nullopt;
    const bool text_type = type == "String" || type == "Nullable(String)";
    if (!text_type) out += "CAST(";
    if (p->value)
      append_literal(out, *p->value);
    else
      out += "NULL";
    if (!text_type) {
      out += " AS ";
      out += type;
      out += ')';
    }
  }
  return out;
}

std::optional<std::uint64_t> summary_written_rows(std::string_view header) {
  for (char c : header)
    if (!((c >= 0x20 && c <= 0x7e) || c == '\t')) return std::nullopt;
  auto doc = core::json::parse(header);
  if (!doc || !doc->is_object()) return std::nullopt;
  const core::json::Value* w = doc->find("written_rows");
  if (w == nullptr) return std::nullopt;
  if (w->type() == core::json::Type::uint64) return w->as_uint64();
  if (!w->is_string()) return std::nullopt;
  std::string_view s = w->as_string();
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

namespace {

// JSON's number grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool json_number(std::string_view t) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

}  // namespace

bool copy_row_json(std::string_view line, const std::vector<StringKind>& kinds,
                   std::size_t text_limit, std::string& out) {
  if (!core::is_valid_utf8(line)) return false;
  const char* p = line.data();
  const char* const end = p + line.size();
  auto skip_space = [&] {
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
  };
  skip_space();
  if (p == end || *p != '[') return false;
  ++p;
  out += '[';
  skip_space();
  if (p < end && *p == ']') {
    ++p;
  } else {
    for (std::size_t i = 0;; ++i) {
      if (i >= kinds.size()) return false;
      skip_space();
      if (p == end) return false;
      if (i > 0) out += ',';
      const char c = *p;
      if (c == '"') {
        const char* const start = p++;
        // Only the escapes whose meaning is one byte pass as they are; a
        // \u escape (a surrogate may stand alone) is left to the parser.
        while (p < end && *p != '"') {
          const auto b = static_cast<unsigned char>(*p);
          if (b < 0x20) return false;
          if (b == '\\') {
            if (p + 1 == end) return false;
            const char e = p[1];
            if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
                e != 't')
              return false;
            p += 2;
          } else {
            ++p;
          }
        }
        if (p == end) return false;
        ++p;
        const std::string_view token(start, static_cast<std::size_t>(p - start));
        // The escaped length bounds the text's: within the limit, nothing is cut.
        if (token.size() - 2 > text_limit) return false;
        switch (kinds[i]) {
          case StringKind::number: out.append(R"({"kind":"number","value":)"sv); break;
          case StringKind::temporal: out.append(R"({"kind":"temporal","value":)"sv); break;
          case StringKind::json: out.append(R"({"kind":"json","value":)"sv); break;
          case StringKind::text: out.append(R"({"kind":"text","value":)"sv); break;
        }
        out += token;
        out.append(kinds[i] == StringKind::temporal ? R"(,"zoned":false})"sv : "}"sv);
      } else if (c == 'n' && end - p >= 4 && std::string_view(p, 4) == "null") {
        p += 4;
        out.append(R"({"kind":"null"})"sv);
      } else if (c == 't' && end - p >= 4 && std::string_view(p, 4) == "true") {
        p += 4;
        out.append(R"({"kind":"bool","value":true})"sv);
      } else if (c == 'f' && end - p >= 5 && std::string_view(p, 5) == "false") {
        p += 5;
        out.append(R"({"kind":"bool","value":false})"sv);
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        const char* const start = p;
        bool whole = true;
        while (p < end && (std::isdigit(static_cast<unsigned char>(*p)) || *p == '-' || *p == '+' ||
                           *p == '.' || *p == 'e' || *p == 'E')) {
          if (!std::isdigit(static_cast<unsigned char>(*p)) && !(p == start && *p == '-'))
            whole = false;
          ++p;
        }
        const std::string_view token(start, static_cast<std::size_t>(p - start));
        if (!json_number(token)) return false;
        const std::string_view digits = token.substr(token.front() == '-' ? 1 : 0);
        out.append(R"({"kind":"number","value":")"sv);
        if (whole && !digits.empty() && digits.size() <= 18 &&
            (digits.size() == 1 || digits.front() != '0') && token != "-0") {
          // An integer well inside 64 bits reads and prints as it is.
          out += token;
        } else {
          double d = 0;
          const auto [at, ec] = std::from_chars(token.data(), token.data() + token.size(), d);
          if (ec != std::errc() || at != token.data() + token.size() || !std::isfinite(d) ||
              whole)
            return false;
          // As the parser's number prints: the shortest digits, and -0 as the
          // server writes it. A plain decimal that already is the shortest
          // form goes as it is, since the writer lays those out the same.
          char shortest[32];
          const auto printed = std::to_chars(shortest, shortest + sizeof shortest, d);
          const std::string_view plain(shortest, printed.ptr - shortest);
          const double size = std::fabs(d);
          if (d == 0 && std::signbit(d)) {
            out += "-0";
          } else if (printed.ec == std::errc() && plain == token && size >= 1e-5 && size < 1e16 &&
                     token.find_first_of("eE") == std::string_view::npos) {
            out += token;
          } else {
            core::json::Writer w(out);
            w.float64(d);
          }
        }
        out.append(R"("})"sv);
      } else {
        return false;
      }
      skip_space();
      if (p == end) return false;
      if (*p == ']') {
        ++p;
        break;
      }
      if (*p != ',') return false;
      ++p;
    }
  }
  out += ']';
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == '\f')) ++p;
  return p == end;
}

core::Status LineSplitter::push(std::string_view piece) {
  std::size_t start = 0;
  // Only the new bytes are scanned: the carried line has no "\n" in it.
  for (std::size_t nl = piece.find('\n'); nl != std::string_view::npos;
       nl = piece.find('\n', start)) {
    carry_.append(piece.substr(start, nl - start));
    bytes_ += carry_.size();
    lines_.push_back(std::move(carry_));
    carry_.clear();
    start = nl + 1;
  }
  carry_.append(piece.substr(start));
  if (carry_.size() > max_line) return core::Error::server("A result row is larger than 256 MiB.");
  return {};
}

core::Status LineSplitter::each_line(std::string_view piece,
                                     const std::function<void(std::string_view)>& f) {
  std::size_t start = 0;
  for (std::size_t nl = piece.find('\n'); nl != std::string_view::npos;
       nl = piece.find('\n', start)) {
    if (carry_.empty()) {
      f(piece.substr(start, nl - start));
    } else {
      carry_.append(piece.substr(start, nl - start));
      f(carry_);
      carry_.clear();
    }
    start = nl + 1;
  }
  carry_.append(piece.substr(start));
  if (carry_.size() > max_line) return core::Error::server("A result row is larger than 256 MiB.");
  return {};
}

void LineSplitter::finish() {
  if (!carry_.empty() && !blank(carry_)) {
    bytes_ += carry_.size();
    lines_.push_back(std::move(carry_));
  }
  carry_.clear();
}

std::optional<std::string> LineSplitter::pop() {
  if (lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  bytes_ -= line.size();
  return line;
}

// The requests of one client that its watch thread guards.
struct StatementWatch {
  struct Watched {
    std::shared_ptr<ResultStream::Shared> shared;
    std::string query_id;
    std::chrono::milliseconds stall;
    // The last yes, and the end of the last question.
    std::chrono::steady_clock::time_point alive;
    std::chrono::steady_clock::time_point asked;
  };
  std::mutex mu;
  // Woken when a request is added, when one ends and when the client goes.
  std::condition_variable cv;
  // Guarded by mu. Only the watch thread erases, so the entry it is asking
  // about stays while the lock is let go for the question.
  std::list<Watched> watched;
  std::shared_ptr<std::atomic<bool>> asking;  // the question in flight
  bool stop = false;
};

// The state the download thread and the reader share.
struct ResultStream::Shared {
  std::mutex mu;
  std::condition_variable cv;
  // The download's alone: the splitter of the body, and what it has seen.
  LineSplitter lines;
  int heading_left = 2;
  bool past_exception = false;
  bool cells_ahead = false;
  std::optional<std::size_t> json_limit;
  std::vector<StringKind> kinds;  // from the types line
  // The reader's alone: the kinds of its column types.
  std::optional<std::vector<StringKind>> reader_kinds;
  // Guarded by mu:
  std::deque<ResultStream::Line> ready;
  std::size_t ready_bytes = 0;
  bool reader_waiting = false;
  bool head = false;
  bool done = false;
  bool abandoned = false;
  long status = 0;
  std::vector<common::HttpHeader> headers;
  std::string error_body;
  std::optional<core::Error> failure;
  std::shared_ptr<common::HttpClient> http;
  // The download waits for the reader: that silence is ours, not the server's.
  bool reader_behind = false;
  std::chrono::steady_clock::time_point resumed{};
  // The watch found the server silent and not running the statement.
  bool stalled = false;
  // Woken at the end only, not at every piece of the answer. Weak: a
  // stream may outlive its client.
  std::weak_ptr<StatementWatch> watch;
  // Set when the engine guards the wait (a request without a time limit).
  std::shared_ptr<common::ByteClock> clock;
  // The token of the still-running question in flight, which dropping the stream raises.
  std::shared_ptr<std::atomic<bool>> asking;
  // Ends this request alone.
  std::shared_ptr<std::atomic<bool>> token;

  // A complete line as the reader will want it: a row line parsed (after
  // mending its values to UTF-8), the heading, blank lines, anything that may
  // belong to the server's exception block and what does not parse as text.
  // Adds a complete line to `out` as the reader will want it: a row line
  // parsed (after mending its values to UTF-8) or written as its cells' JSON
  // (joined to the rows before it), the heading, blank lines, anything that
  // may belong to the server's exception block and what does not parse as text.
  void add_line(std::deque<ResultStream::Line>& out, std::string_view text);

  // Called without `mu` held: the watch takes its own lock first, then this
  // stream's. Taking the watch's lock between the change and the notify
  // keeps the wake from slipping in before the watch waits.
  void wake_watch() {
    if (auto w = watch.lock()) {
      { std::lock_guard lock(w->mu); }
      w->cv.notify_all();
    }
  }

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& h : headers) {
      if (h.name.size() != name.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < name.size() && same; ++i)
        same = std::tolower(static_cast<unsigned char>(h.name[i])) ==
               std::tolower(static_cast<unsigned char>(name[i]));
      if (same) return h.value;
    }
    return std::nullopt;
  }
};

namespace {

constexpr std::string_view kExceptionMarker = "__exception__\r";

}  // namespace

void ResultStream::Shared::add_line(std::deque<ResultStream::Line>& out, std::string_view text) {
  ResultStream::Line line;
  const bool heading = heading_left > 0;
  if (heading) --heading_left;
  if (heading && heading_left == 0 && (cells_ahead || json_limit)) {
    if (auto doc = core::json::parse(text); doc && doc->is_array())
      for (const auto& t : doc->items())
        kinds.push_back(t.is_string() ? string_kind(t.as_string()) : StringKind::text);
  }
  if (text == kExceptionMarker) past_exception = true;
  // No row line ends in a raw CR (JSON escapes it), so a line that does may
  // start the exception block, which the reader reads as lines.
  const bool row_like = !heading && !past_exception && !text.empty() && text.front() == '[' &&
                        text.back() != '\r';
  if (row_like && json_limit) {
    // Rows one after another share one text, which a page takes in one copy.
    if (out.empty() || !out.back().json) {
      out.emplace_back();
      out.back().json = true;
      out.back().text.reserve(std::max<std::size_t>(text.size() * 3, 64 * 1024));
    }
    ResultStream::Line& rows = out.back();
    const std::size_t before = rows.text.size();
    if (!rows.ends.empty()) rows.text += ',';
    if (copy_row_json(text, kinds, *json_limit, rows.text)) {
      rows.ends.push_back(rows.text.size());
      return;
    }
    rows.text.resize(before);
    std::string owned(text);
    const std::size_t mended = mend_row_utf8(owned);
    if (auto doc = core::json::parse(owned); doc && doc->is_array()) {
      std::vector<core::json::Value>& values = doc->items();
      const std::size_t n = std::min(values.size(), kinds.size());
      core::Row cells;
      cells.reserve(n);
      for (std::size_t i = 0; i < n; ++i)
        cells.push_back(take_cell(std::move(values[i]), kinds[i], *json_limit));
      if (!rows.ends.empty()) rows.text += ',';
      core::json::Writer w(rows.text);
      core::write_row(w, cells);
      rows.ends.push_back(rows.text.size());
      rows.mended += mended;
      return;
    }
    if (rows.ends.empty()) out.pop_back();
    line.text = std::move(owned);
    out.push_back(std::move(line));
    return;
  }
  if (row_like) {
    std::string owned(text);
    const std::size_t mended = mend_row_utf8(owned);
    if (auto doc = core::json::parse(owned); doc && doc->is_array()) {
      line.mended = mended;
      if (!cells_ahead) {
        line.row = std::move(doc->items());
        out.push_back(std::move(line));
        return;
      }
      std::vector<core::json::Value>& values = doc->items();
      const std::size_t n = std::min(values.size(), kinds.size());
      core::Row cells;
      cells.reserve(n);
      for (std::size_t i = 0; i < n; ++i)
        cells.push_back(take_cell(std::move(values[i]), kinds[i], SIZE_MAX));
      line.cells = std::move(cells);
      out.push_back(std::move(line));
      return;
    }
    line.text = std::move(owned);
    out.push_back(std::move(line));
    return;
  }
  line.text = std::string(text);
  out.push_back(std::move(line));
}

ResultStream::~ResultStream() {
  if (!shared) return;
  {
    std::lock_guard lock(shared->mu);
    shared->abandoned = true;
  }
  shared->cv.notify_all();
  shared->wake_watch();
  std::shared_ptr<std::atomic<bool>> asking;
  {
    std::lock_guard lock(shared->mu);
    asking = shared->asking;
  }
  if (shared->http && asking) shared->http->cancel(asking);
  if (shared->http && shared->token) shared->http->cancel(shared->token);
  if (download.joinable()) download.join();
}

std::size_t mend_row_utf8(std::string& line) {
  if (core::is_valid_utf8(line)) return 0;
  // Only the row's own commas part its values: those inside strings, arrays
  // and objects do not. Every byte looked at here is ASCII, which no UTF-8
  // sequence holds, so a broken sequence cannot hide one.
  std::vector<std::size_t> cuts{0};
  int depth = 0;
  bool in_string = false, escaped = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 1) {
      cuts.push_back(i);
    }
  }
  cuts.push_back(line.size());
  std::string out;
  out.reserve(line.size() + 16);
  std::size_t mended = 0;
  for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
    const std::string_view part = std::string_view(line).substr(cuts[k], cuts[k + 1] - cuts[k]);
    if (core::is_valid_utf8(part)) {
      out += part;
    } else {
      out += core::ptext::utf8_lossy(part);
      ++mended;
    }
  }
  line = std::move(out);
  return mended;
}

std::optional<std::string> exception_block_text(const std::vector<std::string>& lines,
                                                std::string_view tag) {
  // After the tag's own line: the text's lines, then "<length> <tag>\r" and
  // the closing marker. The length counts the text and its last line break.
  if (lines.empty() || lines.front() != std::string(tag) + "\r") return std::nullopt;
  const std::string closing = " " + std::string(tag) + "\r";
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (!l.ends_with(closing) || lines[i + 1] != kExceptionMarker) continue;
    const std::string_view digits = std::string_view(l).substr(0, l.size() - closing.size());
    std::size_t length = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) continue;
    std::string text;
    for (std::size_t j = 1; j < i; ++j) {
      text += lines[j];
      text += '\n';
    }
    if (length <= text.size()) text = text.substr(text.size() - length);
    return text;
  }
  return std::nullopt;
}

core::Result<std::optional<std::string>> ResultStream::next_line() {
  ZV_ASSIGN_OR_RETURN(std::optional<Line> line, next_item());
  if (!line) return std::optional<std::string>();
  if (line->row)
    return std::optional<std::string>(
        core::json::to_string(core::json::Value::array(std::move(*line->row))));
  if (line->cells || line->json) return core::Error::internal("a row was asked for as a line");
  return std::optional<std::string>(std::move(line->text));
}

ResultStream::Line ResultStream::row_of_batch() {
  const std::vector<std::size_t>& ends = batch_->ends;
  const std::size_t from = batch_next_ == 0 ? 0 : ends[batch_next_ - 1] + 1;
  Line row;
  row.json = true;
  row.text = batch_->text.substr(from, ends[batch_next_] - from);
  row.ends.push_back(row.text.size());
  row.mended = std::exchange(batch_->mended, 0);
  if (++batch_next_ == ends.size()) batch_.reset();
  return row;
}

core::Result<std::size_t> ResultStream::append_json_rows(std::string& out, std::size_t max_rows,
                                                         bool comma) {
  if (max_rows == 0) return std::size_t{0};
  if (!batch_) {
    if (held_) return std::size_t{0};
    ZV_ASSIGN_OR_RETURN(std::optional<Line> line, pop_line());
    if (!line) return std::size_t{0};
    if (!line->json) {
      held_ = std::move(line);
      return std::size_t{0};
    }
    batch_ = std::move(line);
    batch_next_ = 0;
  }
  replaced_values += std::exchange(batch_->mended, 0);
  const std::vector<std::size_t>& ends = batch_->ends;
  const std::size_t n = std::min(max_rows, ends.size() - batch_next_);
  const std::size_t from = batch_next_ == 0 ? 0 : ends[batch_next_ - 1] + 1;
  const std::size_t to = ends[batch_next_ + n - 1];
  if (comma) out += ',';
  out.append(batch_->text, from, to - from);
  batch_next_ += n;
  if (batch_next_ == ends.size()) batch_.reset();
  return n;
}

core::Result<std::optional<ResultStream::Line>> ResultStream::next_item() {
  if (batch_) return std::optional<Line>(row_of_batch());
  std::optional<Line> line;
  if (held_) {
    line = std::move(held_);
    held_.reset();
  } else {
    ZV_ASSIGN_OR_RETURN(line, pop_line());
  }
  // No row line ends in a raw CR (JSON escapes it): one that does, followed
  // by the marker, starts the server's exception block.
  if (line && line->json && line->ends.size() > 1) {
    batch_ = std::move(line);
    batch_next_ = 0;
    return std::optional<Line>(row_of_batch());
  }
  if (!line || line->row || line->cells || line->json || !exception_tag || line->text.empty() ||
      line->text.back() != '\r')
    return line;
  if (line->text == kExceptionMarker) return exception_block();
  ZV_ASSIGN_OR_RETURN(held_, pop_line());
  if (held_ && !held_->row && !held_->cells && !held_->json && held_->text == kExceptionMarker) {
    held_.reset();
    return exception_block();
  }
  return line;
}

core::Error ResultStream::exception_block() {
  // The block is read to its end, however the stream ends after it (the
  // server breaks the answer off on purpose); its size is the server's own
  // bound, and ours is larger. The download parses nothing past the marker.
  std::vector<std::string> lines;
  std::size_t bytes = 0;
  while (bytes < 4 * kMaxPeerTextBytes) {
    auto next = pop_line();
    if (!next || !*next) break;
    std::string text = std::move((*next)->text);
    bytes += text.size() + 1;
    const bool closing = text == kExceptionMarker && lines.size() >= 2;
    lines.push_back(std::move(text));
    if (closing) break;
  }
  std::optional<std::string> text = exception_block_text(lines, *exception_tag);
  if (!text) {
    // A block cut short: what came of it is still the server's words.
    text.emplace();
    for (std::size_t i = lines.empty() ? 0 : 1; i < lines.size(); ++i) *text += lines[i] + "\n";
  }
  return server_error(std::nullopt, peer_text(*text), 500, password);
}

core::Result<std::optional<ResultStream::Line>> ResultStream::pop_line() {
  if (taken_.empty()) {
    std::unique_lock lock(shared->mu);
    shared->reader_waiting = true;
    shared->cv.wait(lock, [&] { return !shared->ready.empty() || shared->done; });
    shared->reader_waiting = false;
    if (!shared->ready.empty()) {
      // All of it at once: the download goes on while these are read.
      taken_.swap(shared->ready);
      shared->ready_bytes = 0;
      const bool behind = shared->reader_behind;
      lock.unlock();
      if (behind) shared->cv.notify_all();
    } else if (shared->failure) {
      if (shared->failure->kind == core::ErrorKind::cancelled ||
          shared->failure->kind == core::ErrorKind::server ||
          common::is_stall_answer(*shared->failure))
        return *shared->failure;
      return core::Error::network("The result stream broke: " + shared->failure->message);
    } else {
      return std::optional<Line>();
    }
  }
  std::optional<Line> line(std::move(taken_.front()));
  taken_.pop_front();
  return line;
}

core::Result<std::optional<ResultStream::Line>> ResultStream::next_row_line() {
  for (;;) {
    ZV_ASSIGN_OR_RETURN(std::optional<Line> item, next_item());
    if (!item || item->row || item->cells || item->json) {
      if (item) replaced_values += item->mended;
      return item;
    }
    std::string& line = item->text;
    if (blank(line)) continue;
    replaced_values += mend_row_utf8(line);
    auto doc = core::json::parse(line);
    if (!doc || !doc->is_array()) {
      // A row is a JSON array on its line: one that does not parse is a row
      // cut short, anything else the server's exception text.
      if (const std::size_t at = line.find_first_not_of(" \t\r");
          at != std::string::npos && line[at] == '[')
        return core::Error::network("The result stream broke: the answer ended inside a row.");
      return server_error(std::nullopt, peer_text(line), 500, password);
    }
    Line row;
    row.row = std::move(doc->items());
    return std::optional<Line>(std::move(row));
  }
}

core::Result<std::optional<JsonRow>> ResultStream::next_row() {
  ZV_ASSIGN_OR_RETURN(std::optional<Line> line, next_row_line());
  if (!line) return std::optional<JsonRow>();
  if (line->cells || line->json)
    return core::Error::internal("a row asked for as cells was read as JSON");
  return std::move(line->row);
}

core::Row ResultStream::cells_of(Line line, std::size_t text_limit) {
  if (line.json) return core::row_from_json(line.text);
  if (line.cells) {
    if (text_limit != SIZE_MAX) {
      // The download converts whole; the reader's limit cuts here.
      for (core::Cell& c : *line.cells) {
        if (auto* t = std::get_if<core::Cell::Text>(&c.v); t && t->value.size() > text_limit)
          c = core::Cell::text_limited(t->value, text_limit);
        else if (auto* j = std::get_if<core::Cell::Json>(&c.v); j && j->value.size() > text_limit)
          c = core::Cell::json_limited(j->value, text_limit);
      }
    }
    return std::move(*line.cells);
  }
  if (!shared->reader_kinds) {
    shared->reader_kinds.emplace();
    for (const std::string& t : column_types) shared->reader_kinds->push_back(string_kind(t));
  }
  const std::vector<StringKind>& kinds = *shared->reader_kinds;
  std::vector<core::json::Value>& values = *line.row;
  const std::size_t n = std::min(values.size(), kinds.size());
  core::Row cells;
  cells.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    cells.push_back(take_cell(std::move(values[i]), kinds[i], text_limit));
  return cells;
}

core::Result<std::optional<core::Row>> ResultStream::next_cells(std::size_t text_limit) {
  ZV_ASSIGN_OR_RETURN(std::optional<Line> line, next_row_line());
  if (!line) return std::optional<core::Row>();
  return std::optional<core::Row>(cells_of(std::move(*line), text_limit));
}

core::Result<std::optional<std::string>> ResultStream::next_row_json(std::size_t text_limit) {
  ZV_ASSIGN_OR_RETURN(std::optional<Line> line, next_row_line());
  if (!line) return std::optional<std::string>();
  if (line->json) return std::optional<std::string>(std::move(line->text));
  const core::Row cells = cells_of(std::move(*line), text_limit);
  std::string out;
  core::json::Writer w(out);
  core::write_row(w, cells);
  return std::optional<std::string>(std::move(out));
}

core::Result<std::unique_ptr<ClickHouseClient>> ClickHouseClient::build(
    const core::ConnectionRequest& request, const common::HttpTestSeam* seam) {
  const core::ConnConfig& p = *request.profile;
  auto c = std::unique_ptr<ClickHouseClient>(new ClickHouseClient());
  c->watch_ = std::make_shared<StatementWatch>();
  common::HttpClientOptions& o = c->options_;
  o.connect_timeout = std::chrono::seconds(std::max<std::uint32_t>(p.connect_timeout_secs, 1));
  o.keepalive_secs = p.options.keepalive_secs;
  o.tls = common::tls_check_for(p.ssl_mode);
  if (o.tls != common::TlsCheck::none) o.tls_files = p.tls_files;
  if (request.tunnel) {
    o.tunnel = request.tunnel;
    o.tunnel_for = core::Endpoint{p.host, p.port};
  }
  if (request.password.size() >= 3) o.secrets.push_back(request.password);
  o.too_large_message = "A result row is larger than 256 MiB.";
  if (seam) c->seam_ = *seam;
  // Built now, so that the CA and identity errors fail the connect.
  ZV_ASSIGN_OR_RETURN(auto http, common::HttpClient::create(o, c->seam_ ? &*c->seam_ : nullptr));
  c->http_ = std::move(http);
  const std::string host = p.host.find(':') != std::string::npos ? "[" + p.host + "]" : p.host;
  c->base_url_ =
      fmt::format("{}://{}:{}/", o.tls == common::TlsCheck::none ? "http" : "https", host, p.port);
  c->user_ = p.username;
  c->password_ = request.password;
  return c;
}

std::shared_ptr<std::atomic<bool>> ClickHouseClient::token_for_request(
    const QueryOptions& options) {
  auto token = options.cancel_token ? options.cancel_token
                                    : std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  std::erase_if(live_, [](const auto& w) { return w.expired(); });
  live_.push_back(token);
  return token;
}

ClickHouseClient::~ClickHouseClient() {
  std::shared_ptr<std::atomic<bool>> asking;
  {
    std::lock_guard lock(watch_->mu);
    watch_->stop = true;
    asking = watch_->asking;
  }
  watch_->cv.notify_all();
  if (asking) http_->cancel(asking);
  if (watcher_.joinable()) watcher_.join();
}

core::Result<std::unique_ptr<ResultStream>> ClickHouseClient::send_query(
    std::string_view sql, const QueryOptions& options) {
  const std::shared_ptr<common::HttpClient> http = http_;
  auto stream = std::make_unique<ResultStream>();
  stream->password = password_;
  auto shared = std::make_shared<ResultStream::Shared>();
  shared->http = http;
  shared->token = token_for_request(options);
  shared->cells_ahead = options.cells_ahead;
  shared->json_limit = options.row_json_limit;
  stream->shared = shared;

  const auto stall = seam_ && seam_->stall_limit
                         ? *seam_->stall_limit
                         : std::chrono::milliseconds(common::kHttpStallLimit);
  QueryOptions sent_options = options;
  // A statement with a time limit asks for progress headers, within their
  // budget, well within the stall guard while the server works. One without
  // a limit cannot: its wait is guarded by asking the server, under the
  // statement's query id, whether it still runs.
  const bool guarded = !options.request_timeout;
  if (guarded && !sent_options.query_id) sent_options.query_id = core::random_uuid();
  sent_options.progress_interval_ms = progress_interval_ms(
      options.max_execution_time,
      std::clamp<std::chrono::milliseconds>(stall / 3, std::chrono::milliseconds(10),
                                            std::chrono::milliseconds(10'000)));
  auto request = std::make_shared<common::HttpRequest>();
  request->method = "POST";
  request->url = base_url_ + "?" + query_string(sent_options);
  request->timeout = options.request_timeout;
  request->cancel_token = shared->token;
  if (guarded) {
    shared->clock = std::make_shared<common::ByteClock>();
    shared->watch = watch_;
    request->engine_guard = shared->clock;
  }
  request->headers.push_back({"X-ClickHouse-User", user_});
  if (!password_.empty()) request->headers.push_back({"X-ClickHouse-Key", password_});
  if (!sent_options.params.empty() && request->url.size() > kLongUriBytes) {
    // Long parameters go in the body as a form, which the server reads for
    // them and the statement alike; the settings stay in the address.
    FormBody form = form_body(sql, sent_options.params);
    request->url = base_url_ + "?" + query_string(sent_options, false);
    request->headers.push_back({"Content-Type", std::move(form.content_type)});
    request->body = std::move(form.body);
  } else {
    request->body = std::string(sql);
  }
  request->uncapped = !options.max_answer_bytes;
  request->max_answer_bytes = options.max_answer_bytes;
  request->on_head = [shared](const common::HttpResponse& r) {
    {
      std::lock_guard lock(shared->mu);
      shared->head = true;
      shared->status = r.status;
      shared->headers = r.headers;
    }
    shared->cv.notify_all();
  };
  stream->download = std::thread([shared, request, http, stall] {
    common::BodySink sink = [shared](std::string_view piece) -> core::Status {
      {
        std::lock_guard lock(shared->mu);
        if (shared->abandoned) return core::Error::cancelled("The result was closed.");
        if (shared->status < 200 || shared->status > 299) {
          const std::size_t room = kMaxErrorBodyBytes - shared->error_body.size();
          shared->error_body.append(piece.substr(0, room));
          if (shared->error_body.size() >= kMaxErrorBodyBytes)
            return core::Error::cancelled("error body read");
          return {};
        }
      }
      // Split and parsed here, outside the lock, while the reader works.
      std::deque<ResultStream::Line> made;
      std::size_t bytes = 0;
      ZV_TRY(shared->lines.each_line(piece, [&](std::string_view text) {
        bytes += text.size() + 1;
        shared->add_line(made, text);
      }));
      if (made.empty()) return {};
      std::unique_lock lock(shared->mu);
      if (shared->ready.empty())
        shared->ready.swap(made);
      else
        for (auto& line : made) shared->ready.push_back(std::move(line));
      shared->ready_bytes += bytes;
      if (shared->reader_waiting) shared->cv.notify_all();
      if (shared->ready_bytes >= kStreamBufferBytes) {
        shared->reader_behind = true;
        shared->cv.wait(lock, [&] {
          return shared->abandoned || shared->ready_bytes < kStreamBufferBytes;
        });
        shared->reader_behind = false;
        shared->resumed = std::chrono::steady_clock::now();
      }
      if (shared->abandoned) return core::Error::cancelled("The result was closed.");
      return {};
    };
    core::Result<common::HttpResponse> r = http->send(*request, sink);
    {
      std::lock_guard lock(shared->mu);
      if (r) {
        if (!shared->head) {
          shared->head = true;
          shared->status = r->status;
          shared->headers = r->headers;
        }
      } else if (shared->stalled) {
        shared->failure = common::stall_error(stall);
      } else if (!(shared->head && (shared->status < 200 || shared->status > 299) &&
                   shared->error_body.size() >= kMaxErrorBodyBytes)) {
        shared->failure = std::move(r).error();
      }
      // A body that broke off leaves half a row, which is no row.
      if (shared->failure) shared->lines.drop_rest();
      shared->lines.finish();
      while (auto text = shared->lines.pop()) shared->add_line(shared->ready, *text);
      shared->done = true;
    }
    shared->cv.notify_all();
    shared->wake_watch();
  });
  if (guarded) watch_statement(shared, *sent_options.query_id, stall);

  std::unique_lock lock(shared->mu);
  shared->cv.wait(lock, [&] { return shared->head || shared->done; });
  auto too_long = [&] {
    return core::Error::invalid_input(fmt::format(
        "The statement's parameter values are too long to send ({} KiB in the request's "
        "address). Pass less data as parameters.",
        request->url.size() / 1024));
  };
  if (!shared->head) {
    core::Error e = *shared->failure;
    lock.unlock();
    // Many servers drop a request whose address is over their limit unanswered.
    if (e.kind == core::ErrorKind::network && request->url.size() > kLongUriBytes)
      return too_long();
    return transport_error(e, password_);
  }
  if (shared->status < 200 || shared->status > 299) {
    shared->cv.wait(lock, [&] { return shared->done; });
    std::optional<std::uint32_t> code;
    if (auto h = shared->header("X-ClickHouse-Exception-Code")) code = header_code(*h);
    const long status = shared->status;
    const std::string body = core::ptext::utf8_lossy(shared->error_body);
    lock.unlock();
    // Parameter values travel in the URL; a server that refuses its length
    // says so with a status and no exception of its own.
    if (!code && (status == 414 || (status == 400 && request->url.size() > kLongUriBytes)))
      return too_long();
    return server_error(code, body, status, password_);
  }
  if (auto h = shared->header("X-ClickHouse-Summary"))
    stream->written_rows = summary_written_rows(*h);
  if (auto h = shared->header("X-ClickHouse-Exception-Tag"); h && !h->empty())
    stream->exception_tag = std::move(*h);
  lock.unlock();

  ZV_ASSIGN_OR_RETURN(std::optional<std::string> first, stream->next_line());
  if (!first) return stream;
  auto read_heading = [&](const std::string& line, std::vector<std::string>& out) -> core::Status {
    auto doc = core::json::parse(line);
    bool ok = doc && doc->is_array();
    if (ok)
      for (const auto& v : doc->items()) ok = ok && v.is_string();
    if (!ok) return server_error(std::nullopt, peer_text(line), 500, password_);
    for (const auto& v : doc->items()) out.push_back(v.as_string());
    return {};
  };
  ZV_TRY(read_heading(*first, stream->column_names));
  ZV_ASSIGN_OR_RETURN(std::optional<std::string> second, stream->next_line());
  if (!second) return core::Error::internal("the server sent no column types");
  ZV_TRY(read_heading(*second, stream->column_types));
  return stream;
}

std::chrono::milliseconds still_running_ask_limit(std::chrono::milliseconds stall) {
  // Never below the watch's own interval of a third of the stall limit, and
  // never past the server's limit: a long stall limit puts the first above
  // the second, so the cap wins.
  return std::min<std::chrono::milliseconds>(std::max(stall / 2, std::chrono::milliseconds(1)),
                                             std::chrono::seconds(kStillRunningTimeoutSecs));
}

bool ClickHouseClient::still_running(const std::string& query_id, std::chrono::milliseconds limit,
                                     const std::shared_ptr<std::atomic<bool>>& stop) {
  QueryOptions o;
  o.params.push_back({"id", query_id});
  o.max_execution_time = kStillRunningTimeoutSecs;
  o.readonly = true;
  o.request_timeout = limit;
  o.max_answer_bytes = common::kMaxHttpControlAnswerBytes;
  o.cancel_token = stop;
  // Outside the server-side session, which the statement occupies.
  auto rows =
      query_text_rows("SELECT count() FROM system.processes WHERE query_id = {id:String}", o);
  return rows && rows->size() == 1 && !rows->front().empty() && rows->front()[0] &&
         *rows->front()[0] != "0";
}

void ClickHouseClient::watch_statement(std::shared_ptr<ResultStream::Shared> shared,
                                       std::string query_id, std::chrono::milliseconds stall) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(watch_->mu);
  watch_->watched.push_back({std::move(shared), std::move(query_id), stall, now, now});
  if (!watcher_.joinable()) watcher_ = std::thread([this] { watch_loop(); });
  watch_->cv.notify_all();
}

void ClickHouseClient::watch_loop() {
  using Clock = std::chrono::steady_clock;
  const auto every = [](const StatementWatch::Watched& w) {
    return std::max(w.stall / 3, std::chrono::milliseconds(1));
  };
  // The last sign of life: a byte either way, a yes, or the reader taking
  // up the answer again after the download waited for it.
  const auto latest = [](const StatementWatch::Watched& w) {
    return std::max({w.alive, w.shared->clock->last(), w.shared->resumed});
  };
  StatementWatch& board = *watch_;
  std::unique_lock lock(board.mu);
  while (!board.stop) {
    const auto now = Clock::now();
    auto due = board.watched.end();
    std::optional<Clock::time_point> next;
    for (auto it = board.watched.begin(); it != board.watched.end();) {
      // Held past the stream's lock: the entry may hold the last reference,
      // and erasing it would free the mutex while it is locked.
      const std::shared_ptr<ResultStream::Shared> held = it->shared;
      ResultStream::Shared& s = *held;
      std::lock_guard stream_lock(s.mu);
      if (s.done || s.abandoned) {
        it = board.watched.erase(it);
        continue;
      }
      auto when = std::max(latest(*it), it->asked) + every(*it);
      // The download waiting for the reader is our silence, not the server's.
      if (when <= now && s.reader_behind) {
        it->asked = now;
        when = now + every(*it);
      }
      if (when <= now && due == board.watched.end())
        due = it;
      else if (!next || when < *next)
        next = when;
      ++it;
    }
    if (due == board.watched.end()) {
      if (next)
        board.cv.wait_until(lock, *next);
      else
        board.cv.wait(lock);
      continue;
    }
    ResultStream::Shared& s = *due->shared;
    const auto ask_limit = still_running_ask_limit(due->stall);
    auto token = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard stream_lock(s.mu);
      s.asking = token;
    }
    board.asking = token;
    const std::string query_id = due->query_id;
    lock.unlock();
    const bool yes = still_running(query_id, ask_limit, token);
    lock.lock();
    board.asking.reset();
    std::unique_lock stream_lock(s.mu);
    s.asking.reset();
    due->asked = Clock::now();
    if (s.done || s.abandoned || yes) {
      if (yes) due->alive = now;
      continue;
    }
    if (due->asked - latest(*due) >= due->stall && !s.reader_behind) {
      s.stalled = true;
      std::shared_ptr<ResultStream::Shared> cut = std::move(due->shared);
      stream_lock.unlock();
      board.watched.erase(due);
      lock.unlock();
      cut->http->cancel(cut->token);
      lock.lock();
    }
  }
}

core::Result<std::vector<std::vector<std::optional<std::string>>>>
ClickHouseClient::query_text_rows(std::string_view sql, const QueryOptions& options) {
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<ResultStream> stream, send_query(sql, options));
  std::vector<std::vector<std::optional<std::string>>> rows;
  for (;;) {
    ZV_ASSIGN_OR_RETURN(std::optional<JsonRow> row, stream->next_row());
    if (!row) break;
    std::vector<std::optional<std::string>> texts;
    texts.reserve(row->size());
    for (const auto& v : *row) {
      if (v.is_null())
        texts.emplace_back();
      else if (v.is_string())
        texts.emplace_back(v.as_string());
      else
        texts.emplace_back(core::json::to_string(v));
    }
    rows.push_back(std::move(texts));
  }
  return rows;
}

}  // namespace zv::engines::clickhouse
