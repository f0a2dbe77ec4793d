#include "testing/fake_clickhouse/fake_clickhouse.h"

#include <openssl/rand.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "core/profile/base64.h"
#include "testing/fake_clickhouse/chdb.h"

namespace zv::testing::fake_clickhouse {
namespace {

inline constexpr std::size_t kHeadLimit = 1024 * 1024;
// The server's default http_max_field_name_size and http_max_field_value_size:
// a field of the address or of a form body may be this long, no longer.
inline constexpr std::size_t kFieldLimit = 128 * 1024;

using Clock = std::chrono::steady_clock;
using fake_http::Header;
using fake_http::Reply;
using fake_http::Request;

std::string url_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() &&
               std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// One field of a multipart/form-data body; `file` for a part with a file
// name (external data, which the front does not model).
struct FormField {
  std::string name;
  std::string value;
  bool file = false;
};

// The value of `key` in a header's parameters ("form-data; name=\"x\""), or nullopt.
std::optional<std::string> header_parameter(std::string_view header, std::string_view key) {
  std::size_t at = header.find(';');
  while (at != std::string_view::npos) {
    std::size_t start = at + 1;
    while (start < header.size() && header[start] == ' ') ++start;
    const std::size_t eq = header.find('=', start);
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view name = header.substr(start, eq - start);
    std::string value;
    std::size_t i = eq + 1;
    if (i < header.size() && header[i] == '"') {
      for (++i; i < header.size() && header[i] != '"'; ++i) {
        if (header[i] == '\\' && i + 1 < header.size()) ++i;
        value += header[i];
      }
      at = header.find(';', i);
    } else {
      at = header.find(';', i);
      value = std::string(header.substr(i, at == std::string_view::npos ? at : at - i));
      while (!value.empty() && value.back() == ' ') value.pop_back();
    }
    if (name.size() == key.size() &&
        std::equal(name.begin(), name.end(), key.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        }))
      return value;
  }
  return std::nullopt;
}

// The fields of a form body as the server reads them: parts between
// "--boundary" lines, each a header block and its content; the server's
// exception text on failure.
std::optional<std::vector<FormField>> read_form(std::string_view body, std::string_view boundary,
                                                std::string* error) {
  const std::string delimiter = "--" + std::string(boundary);
  std::vector<FormField> fields;
  std::size_t at = body.starts_with(delimiter) ? 0 : body.find("\r\n" + delimiter);
  if (boundary.empty() || at == std::string_view::npos) {
    *error = "Code: 1000. DB::Exception: No boundary line found. (POCO_EXCEPTION)";
    return std::nullopt;
  }
  at += body.starts_with(delimiter) ? delimiter.size() : delimiter.size() + 2;
  const std::string eof =
      "Code: 33. DB::Exception: Unexpected EOF, did not find the last boundary while parsing a "
      "multipart HTTP request. (CANNOT_READ_ALL_DATA)";
  for (;;) {
    if (body.substr(at, 2) == "--") return fields;
    const std::size_t line_end = body.find("\r\n", at);
    if (line_end == std::string_view::npos) {
      *error = eof;
      return std::nullopt;
    }
    at = line_end + 2;
    FormField field;
    std::optional<std::string> disposition;
    for (;;) {
      const std::size_t end = body.find("\r\n", at);
      if (end == std::string_view::npos) {
        *error = eof;
        return std::nullopt;
      }
      std::string_view line = body.substr(at, end - at);
      at = end + 2;
      if (line.empty()) break;
      const std::size_t colon = line.find(':');
      std::string name(line.substr(0, colon));
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (colon != std::string_view::npos && name == "content-disposition")
        disposition = std::string(line.substr(colon + 1));
    }
    if (disposition) {
      field.name = header_parameter(*disposition, "name").value_or("");
      field.file = header_parameter(*disposition, "filename").has_value();
    }
    const std::size_t end = body.find("\r\n" + delimiter, at);
    if (end == std::string_view::npos) {
      *error = eof;
      return std::nullopt;
    }
    if (field.name.size() > kFieldLimit || (!field.file && end - at > kFieldLimit)) {
      *error = field.name.size() > kFieldLimit
                   ? "Code: 1000. DB::Exception: Field name too long. (POCO_EXCEPTION)"
                   : "Code: 1000. DB::Exception: Field value too long. (POCO_EXCEPTION)";
      return std::nullopt;
    }
    field.value = std::string(body.substr(at, end - at));
    fields.push_back(std::move(field));
    at = end + 2 + delimiter.size();
  }
}

std::optional<std::string> gunzip(const std::string& data) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

std::string uuid4() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

// The tag a server of 25.11 or later sends with every answer, 16 random
// letters and digits: an exception after rows have gone out is framed by it.
std::string exception_tag() {
  static constexpr char kChars[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  std::string out;
  for (unsigned char c : b) out += kChars[c % (sizeof kChars - 1)];
  return out;
}

// An exception written after rows have gone out, in the server's framing:
// CR LF, the marker, the tag, the text ending in LF, the text's length with
// the tag, and the marker again. The server then breaks the answer off.
std::string exception_block(const std::string& tag, std::string text) {
  constexpr std::size_t kMaxText = 16 * 1024 - 80;
  if (text.size() > kMaxText) text.resize(kMaxText);
  if (!text.ends_with('\n')) text += '\n';
  return "\r\n__exception__\r\n" + tag + "\r\n" + text + std::to_string(text.size()) + " " + tag +
         "\r\n__exception__\r\n";
}

std::string quote_string(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string quote_name(std::string_view s) {
  std::string out = "`";
  for (char c : s) {
    if (c == '\\' || c == '`') out += '\\';
    out += c;
  }
  return out + "`";
}

bool is_setting_name(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

// The number of a server exception text ("Code: 60. DB::Exception: ..."), or 0.
unsigned exception_code(std::string_view text) {
  if (!text.starts_with("Code: ")) return 0;
  unsigned n = 0;
  for (std::size_t i = 6; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
    n = n * 10 + static_cast<unsigned>(text[i] - '0');
  return n;
}

// The HTTP status the server gives an exception: the common cases of its handler.
int status_for(unsigned code) {
  switch (code) {
    case 46:
    case 60:
    case 81:
    case 372:
      return 404;
    case 164:
    case 192:
    case 193:
    case 194:
    case 497:
    case 516:
      return 403;
    case 159:
    case 160:
      return 408;
    case 394:
    case 1000:
      return 500;
    default:
      return code == 0 ? 500 : 400;
  }
}

// The statement's first word, upper-cased, past white space, comments and "(".
// Where the statement's first word starts: after blanks, opening brackets
// and comments.
std::size_t code_start(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (std::isspace(static_cast<unsigned char>(c)) || c == '(') {
      ++i;
    } else if (sql.substr(i, 2) == "--") {
      while (i < sql.size() && sql[i] != '\n') ++i;
    } else if (sql.substr(i, 2) == "/*") {
      const std::size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      break;
    }
  }
  return i;
}

std::string leading_word(std::string_view sql) {
  std::size_t i = code_start(sql);
  std::string w;
  while (i < sql.size() && (std::isalpha(static_cast<unsigned char>(sql[i])) || sql[i] == '_'))
    w += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i++])));
  return w;
}

bool reads_only(const std::string& word) {
  return word == "SELECT" || word == "WITH" || word == "SHOW" || word == "DESCRIBE" ||
         word == "DESC" || word == "EXPLAIN" || word == "EXISTS";
}

// chDB streams only queries; EXPLAIN, SHOW and the rest run whole.
bool streams(const std::string& word) {
  return word == "SELECT" || word == "WITH" || word == "VALUES";
}

// The front's query id rides at the end of a statement it streams, so that
// the engine's process list can show it: chDB lists its statements under ids
// of its own, and the server lists them under the request's `query_id`.
constexpr std::string_view kIdTagStart = "\n/* zv-front-query-id:";
constexpr std::string_view kIdTagEnd = " */";

bool taggable_id(std::string_view id) {
  return !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  });
}

std::string with_id_tag(const std::string& sql, const std::string& query_id) {
  if (!taggable_id(query_id)) return sql;
  return sql + std::string(kIdTagStart) + query_id + std::string(kIdTagEnd);
}

// The server's words quote the statement as it was sent: without the tag.
std::string without_id_tag(std::string text, const std::string& query_id) {
  if (!taggable_id(query_id)) return text;
  const std::string tag = std::string(kIdTagStart) + query_id + std::string(kIdTagEnd);
  for (std::size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at))
    text.erase(at, tag.size());
  return text;
}

// system.processes as the server shows it: a statement's `query_id` (and the
// `initial_query_id` of a statement that is its own initial query) is the
// request's, and its text is the text as sent.
constexpr std::string_view kProcessesView =
    R"((SELECT * REPLACE (
  if(extract(query, '\n/\\* zv-front-query-id:([0-9A-Za-z_-]+) \\*/$') != '',
     extract(query, '\n/\\* zv-front-query-id:([0-9A-Za-z_-]+) \\*/$'), query_id) AS query_id,
  if(is_initial_query AND extract(query, '\n/\\* zv-front-query-id:([0-9A-Za-z_-]+) \\*/$') != '',
     extract(query, '\n/\\* zv-front-query-id:([0-9A-Za-z_-]+) \\*/$'), initial_query_id)
    AS initial_query_id,
  replaceRegexpOne(query, '\n/\\* zv-front-query-id:[0-9A-Za-z_-]+ \\*/$', '') AS query)
FROM system.processes))";

// Every `system.processes` outside quotes and comments becomes the view above.
std::string with_processes_view(const std::string& sql) {
  constexpr std::string_view kName = "system.processes";
  if (sql.find(kName) == std::string::npos) return sql;
  auto word_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  std::string out;
  std::size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      std::size_t j = i + 1;
      while (j < sql.size()) {
        if (sql[j] == '\\') {
          j += 2;
        } else if (sql[j] == c) {
          if (j + 1 < sql.size() && sql[j + 1] == c) {
            j += 2;
          } else {
            ++j;
            break;
          }
        } else {
          ++j;
        }
      }
      j = std::min(j, sql.size());
      out.append(sql, i, j - i);
      i = j;
    } else if (sql.compare(i, 2, "--") == 0 || c == '#') {
      const std::size_t end = std::min(sql.find('\n', i), sql.size());
      out.append(sql, i, end - i);
      i = end;
    } else if (sql.compare(i, 2, "/*") == 0) {
      const std::size_t close = sql.find("*/", i + 2);
      const std::size_t end = close == std::string::npos ? sql.size() : close + 2;
      out.append(sql, i, end - i);
      i = end;
    } else if (sql.compare(i, kName.size(), kName) == 0 && (i == 0 || !word_char(sql[i - 1])) &&
               (i + kName.size() == sql.size() || !word_char(sql[i + kName.size()]))) {
      out += kProcessesView;
      i += kName.size();
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// How many heading lines the format writes (names, then types).
std::size_t heading_lines(const std::string& format) {
  if (format.ends_with("WithNamesAndTypes")) return 2;
  if (format.ends_with("WithNames")) return 1;
  return 0;
}

// chDB formats every streamed block on its own, heading included; the server
// writes the heading once, so later copies are cut from the block.
struct Heading {
  std::size_t lines = 0;
  std::optional<std::string> text;

  void strip(std::string& piece) {
    if (lines == 0 || piece.empty()) return;
    std::size_t end = 0;
    for (std::size_t i = 0; i < lines; ++i) {
      const std::size_t nl = piece.find('\n', end);
      if (nl == std::string::npos) return;
      end = nl + 1;
    }
    if (!text) {
      text = piece.substr(0, end);
    } else if (piece.compare(0, end, *text) == 0) {
      piece.erase(0, end);
    }
  }
};

}  // namespace

// One chDB handle: a server-side session or a pooled handle of sessionless requests.
struct Handle {
  std::unique_ptr<Chdb::Connection> conn;
  std::string user;
  std::mutex busy;  // held for as long as a statement runs on it
  Clock::time_point last_used = Clock::now();
  std::chrono::seconds timeout{60};
};

// A statement in flight, under the query id the client gave or the front drew.
// A kill only marks it: chDB takes a stream's fetches and its cancel from one
// thread at a time (a cancel beside a fetch can leave the fetch waiting for the
// whole query), so the thread that reads the stream cancels it itself, at the
// latest once the block being made has come.
struct Running {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;  // guarded by mu
  bool done = false;       // guarded by mu
};

struct FakeClickHouse::Impl {
  Config config;
  std::shared_ptr<Chdb> chdb;
  std::unique_ptr<fake_http::Server> server;
  std::string version;

  std::mutex mu;
  std::map<std::string, std::shared_ptr<Handle>> sessions;                // guarded by mu
  std::map<std::string, std::vector<std::shared_ptr<Handle>>> idle_pool;  // guarded by mu
  // A kill for an id that is not running finds nothing and stops nothing, as
  // the server's: a client must send it again once its statement has started.
  std::map<std::string, std::shared_ptr<Running>> running;  // guarded by mu
  std::shared_ptr<Handle> admin;

  Reply handle(const Request& req);
  Reply error_reply(const std::string& text, const std::string& query_id);
  std::shared_ptr<Handle> new_handle(const Account& account, std::string* error);
  Reply kill_query(const std::string& sql, const std::map<std::string, std::string>& params,
                   const std::string& format, const std::string& query_id);
};

namespace {

// What a statement changed on its handle, undone when the statement ends.
struct Overrides {
  std::shared_ptr<Handle> handle;
  std::unique_lock<std::mutex> lock;
  std::vector<std::pair<std::string, std::optional<std::string>>> restore;
  std::optional<std::string> old_database;
  /// Runs once the handle is free again (a pooled handle goes back).
  std::function<void()> after;

  ~Overrides() {
    if (handle && lock.owns_lock()) undo();
    if (lock.owns_lock()) lock.unlock();
    if (after) after();
  }

  void undo() {
    std::string assigned;
    for (const auto& [name, value] : restore)
      assigned += (assigned.empty() ? "" : ", ") + name + " = " +
                  (value ? quote_string(*value) : std::string("DEFAULT"));
    if (!assigned.empty()) handle->conn->run("SET " + assigned, "TabSeparated");
    if (old_database) handle->conn->run("USE " + quote_name(*old_database), "TabSeparated");
    handle->last_used = Clock::now();
  }
};

std::string summary(unsigned long long written) {
  const std::string w = std::to_string(written);
  return "{\"read_rows\":\"0\",\"read_bytes\":\"0\",\"written_rows\":\"" + w +
         "\",\"written_bytes\":\"0\",\"total_rows_to_read\":\"0\",\"result_rows\":\"0\","
         "\"result_bytes\":\"0\",\"elapsed_ns\":\"0\"}";
}

std::string content_type(const std::string& format) {
  if (format.starts_with("JSON")) return "application/json; charset=UTF-8";
  return "text/tab-separated-values; charset=UTF-8";
}

}  // namespace

Reply FakeClickHouse::Impl::error_reply(const std::string& text, const std::string& query_id) {
  const unsigned code = exception_code(text);
  std::string body = without_id_tag(text, query_id);
  if (body.find(" (version ") == std::string::npos) body += " (version " + version + ")";
  Reply r = Reply::text(status_for(code), body + "\n");
  if (code != 0) r.headers.push_back({"X-ClickHouse-Exception-Code", std::to_string(code)});
  if (!query_id.empty()) r.headers.push_back({"X-ClickHouse-Query-Id", query_id});
  return r;
}

std::shared_ptr<Handle> FakeClickHouse::Impl::new_handle(const Account& account,
                                                         std::string* error) {
  auto h = std::make_shared<Handle>();
  h->conn = chdb->connect(config.data_dir, error);
  if (!h->conn) return nullptr;
  h->user = account.name;
  if (account.read_only) {
    ChdbAnswer a = h->conn->run(account.settings_locked ? "SET readonly = 1" : "SET readonly = 2",
                                "TabSeparated");
    if (!a.error.empty()) {
      *error = a.error;
      return nullptr;
    }
  }
  return h;
}

Reply FakeClickHouse::Impl::kill_query(const std::string& sql,
                                       const std::map<std::string, std::string>& params,
                                       const std::string& format, const std::string& query_id) {
  // KILL QUERY WHERE query_id = {name:Type} | 'literal' [SYNC | ASYNC]: chDB
  // keeps ids of its own, so the front stops the stream it registered.
  // The words before the `=` must be KILL QUERY WHERE query_id: any other
  // condition (`user = ...`) or KILL form is not a kill by id.
  const std::size_t at = sql.find('=');
  std::vector<std::string> head;
  if (at != std::string::npos) {
    std::string word;
    const std::size_t from = std::min(code_start(sql), at);
    for (char c : sql.substr(from, at - from) + " ") {
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
        word += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      } else if (!word.empty()) {
        head.push_back(std::exchange(word, {}));
      }
    }
  }
  if (head != std::vector<std::string>{"KILL", "QUERY", "WHERE", "QUERY_ID"})
    return error_reply(
        "Code: 62. DB::Exception: Syntax error: the front understands KILL QUERY WHERE query_id "
        "= ... only. (SYNTAX_ERROR)",
        query_id);
  std::string rest = sql.substr(at + 1);
  std::size_t i = rest.find_first_not_of(" \t\n");
  std::string target;
  std::string tail;
  if (i != std::string::npos && rest[i] == '{') {
    const std::size_t colon = rest.find(':', i);
    const std::size_t close = rest.find('}', i);
    if (colon == std::string::npos || close == std::string::npos || colon > close)
      return error_reply("Code: 62. DB::Exception: Syntax error in KILL QUERY. (SYNTAX_ERROR)",
                         query_id);
    const std::string name = rest.substr(i + 1, colon - i - 1);
    auto it = params.find(name);
    if (it == params.end())
      return error_reply("Code: 456. DB::Exception: Substitution `" + name +
                             "` is not set. (UNKNOWN_QUERY_PARAMETER)",
                         query_id);
    target = it->second;
    tail = rest.substr(close + 1);
  } else if (i != std::string::npos && rest[i] == '\'') {
    const std::size_t close = rest.find('\'', i + 1);
    if (close == std::string::npos)
      return error_reply("Code: 62. DB::Exception: Syntax error in KILL QUERY. (SYNTAX_ERROR)",
                         query_id);
    target = rest.substr(i + 1, close - i - 1);
    tail = rest.substr(close + 1);
  } else {
    return error_reply("Code: 62. DB::Exception: Syntax error in KILL QUERY. (SYNTAX_ERROR)",
                       query_id);
  }
  std::string upper_tail;
  for (char c : tail) upper_tail += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const bool sync =
      upper_tail.find("SYNC") != std::string::npos && upper_tail.find("ASYNC") == std::string::npos;

  std::shared_ptr<Running> run;
  {
    std::lock_guard lock(mu);
    if (auto it = running.find(target); it != running.end()) run = it->second;
  }
  if (run) {
    std::unique_lock lock(run->mu);
    run->cancelled = true;
    if (sync) run->cv.wait_for(lock, std::chrono::seconds(30), [&] { return run->done; });
  }
  // The answer's rows, in the requested format, made by the engine itself.
  std::string error;
  std::shared_ptr<Handle> h;
  {
    std::lock_guard lock(mu);
    h = admin;
  }
  std::lock_guard busy(h->busy);
  const bool chdb_own =
      !run && h->conn
                  ->run("SELECT count() FROM system.processes WHERE query_id = {id:String}",
                        "TabSeparatedRaw", {"id"}, {target})
                  .data.starts_with("1");
  if (chdb_own) {
    // Not an id of ours: one of chDB's own, as system.processes lists them,
    // which chDB's KILL QUERY stops itself.
    std::vector<std::string> names, values;
    for (const auto& [k, v] : params) {
      names.push_back(k);
      values.push_back(v);
    }
    ChdbAnswer own = h->conn->run(sql, format, names, values);
    if (!own.error.empty()) return error_reply(own.error, query_id);
    Reply r = Reply::text(200, own.data);
    r.headers.push_back({"Content-Type", content_type(format)});
    r.headers.push_back({"X-ClickHouse-Query-Id", query_id});
    r.headers.push_back({"X-ClickHouse-Format", format});
    r.headers.push_back({"X-ClickHouse-Summary", summary(0)});
    return r;
  }
  ChdbAnswer a = h->conn->run(
      "SELECT {status:String} AS kill_status, {id:String} AS query_id, {user:String} AS user "
      "WHERE {found:UInt8}",
      format, {"status", "id", "user", "found"},
      {sync ? "finished" : "waiting", target, config.accounts.front().name, run ? "1" : "0"});
  if (!a.error.empty()) return error_reply(a.error, query_id);
  Reply r = Reply::text(200, a.data);
  r.headers.push_back({"Content-Type", content_type(format)});
  r.headers.push_back({"X-ClickHouse-Query-Id", query_id});
  r.headers.push_back({"X-ClickHouse-Format", format});
  r.headers.push_back({"X-ClickHouse-Summary", summary(0)});
  return r;
}

Reply FakeClickHouse::Impl::handle(const Request& req) {
  std::map<std::string, std::string> q;
  std::map<std::string, std::string> params;
  std::vector<std::pair<std::string, std::string>> settings;
  for (const auto& [k, v] : req.query) {
    // The server reads the address's fields with its form limits, before anything else.
    if (k.size() > kFieldLimit || v.size() > kFieldLimit)
      return error_reply(k.size() > kFieldLimit
                             ? "Code: 1000. DB::Exception: Field name too long. (POCO_EXCEPTION)"
                             : "Code: 1000. DB::Exception: Field value too long. (POCO_EXCEPTION)",
                         "");
    const std::string key = url_decode(k);
    std::string value = url_decode(v);
    if (key.starts_with("param_")) {
      // The first of a name holds, as the server keeps it.
      params.emplace(key.substr(6), value);
    } else if (key == "query" || key == "database" || key == "default_format" ||
               key == "session_id" || key == "session_timeout" || key == "session_check" ||
               key == "query_id" || key == "user" || key == "password" || key == "readonly" ||
               key == "enable_http_compression" || key == "wait_end_of_query" ||
               key == "buffer_size" || key == "compress" || key == "decompress" ||
               key == "send_progress_in_http_headers" ||
               key == "http_headers_progress_interval_ms" || key == "role" || key == "quota_key" ||
               key == "cancel_http_readonly_queries_on_client_close") {
      q[key] = value;
    } else {
      settings.emplace_back(key, value);
    }
  }
  const std::string query_id = q.count("query_id") ? q["query_id"] : uuid4();

  // Credentials: Basic, the X-ClickHouse headers, or user/password in the URL.
  std::string user = "default";
  std::string password;
  if (auto auth = req.header("Authorization"); auth && auth->starts_with("Basic ")) {
    const std::string pair = core::base64_decode(auth->substr(6)).value_or("");
    const std::size_t colon = pair.find(':');
    user = pair.substr(0, colon);
    password = colon == std::string::npos ? "" : pair.substr(colon + 1);
  } else if (auto u = req.header("X-ClickHouse-User")) {
    user = *u;
    password = req.header("X-ClickHouse-Key").value_or("");
  } else if (q.count("user")) {
    user = q["user"];
    password = q.count("password") ? q["password"] : "";
  }
  const Account* account = nullptr;
  for (const Account& a : config.accounts)
    if (a.name == user && a.password == password) account = &a;
  if (account == nullptr)
    return error_reply("Code: 516. DB::Exception: " + user +
                           ": Authentication failed: password is incorrect, or there is no user "
                           "with such name. (AUTHENTICATION_FAILED)",
                       query_id);

  std::string sql = q.count("query") ? q["query"] : "";
  const std::string content = req.header("Content-Type").value_or("");
  std::string media = content.substr(0, content.find(';'));
  while (!media.empty() && media.back() == ' ') media.pop_back();
  if (media == "multipart/form-data") {
    // A form body: its `query` fields follow the address's statement text
    // as they are, its `param_` fields add to the address's (which hold), and
    // any other field is no setting; the raw body is no part of the statement.
    std::string form_error;
    auto fields =
        read_form(req.body, header_parameter(content, "boundary").value_or(""), &form_error);
    if (!fields) return error_reply(form_error, query_id);
    for (FormField& f : *fields) {
      if (f.file)
        return error_reply(
            "Code: 48. DB::Exception: The front does not model external data tables. "
            "(NOT_IMPLEMENTED)",
            query_id);
      if (f.name == "query")
        sql += f.value;
      else if (f.name.starts_with("param_"))
        params.emplace(f.name.substr(6), std::move(f.value));
    }
  } else {
    std::string body = req.body;
    if (auto enc = req.header("Content-Encoding"); enc && *enc == "gzip") {
      auto plain = gunzip(body);
      if (!plain)
        return error_reply(
            "Code: 354. DB::Exception: inflate failed: the body is not gzip. (ZLIB_INFLATE_FAILED)",
            query_id);
      body = std::move(*plain);
    }
    if (!sql.empty() && !body.empty()) sql += "\n";
    sql += body;
  }
  const std::string format = q.count("default_format") && !q["default_format"].empty()
                                 ? q["default_format"]
                                 : "TabSeparated";
  const std::string word = leading_word(sql);
  if (word.empty())
    return error_reply("Code: 62. DB::Exception: Empty query. (SYNTAX_ERROR)", query_id);

  // Under readonly 1 a setting may only be given its current value. chDB
  // refuses the others itself when the front sets them below; these are the
  // settings the front reads itself, with their defaults.
  if (account->settings_locked) {
    static constexpr std::pair<std::string_view, std::string_view> kFrontSettings[] = {
        {"readonly", "1"},
        {"enable_http_compression", "0"},
        {"send_progress_in_http_headers", "0"},
        {"http_headers_progress_interval_ms", "100"},
        {"cancel_http_readonly_queries_on_client_close", "0"}};
    for (const auto& [name, current] : kFrontSettings) {
      auto it = q.find(std::string(name));
      if (it != q.end() && it->second != current)
        return error_reply("Code: 164. DB::Exception: Cannot modify '" + std::string(name) +
                               "' setting in readonly mode. (READONLY)",
                           query_id);
    }
  }
  const bool read_only_request = q.count("readonly") && q["readonly"] != "0";
  if ((read_only_request || account->read_only) && !reads_only(word) && word != "SET" &&
      word != "USE" && !(word == "KILL" && !read_only_request))
    return error_reply(
        "Code: 164. DB::Exception: " + user + ": Cannot execute query in readonly mode. (READONLY)",
        query_id);

  if (word == "KILL") return kill_query(sql, params, format, query_id);

  // The handle: the session's, or a pooled one.
  std::shared_ptr<Handle> h;
  std::string error;
  const bool in_session = q.count("session_id") && !q["session_id"].empty();
  if (in_session) {
    const std::string& id = q["session_id"];
    std::chrono::seconds timeout{60};
    if (q.count("session_timeout")) {
      try {
        timeout = std::chrono::seconds(std::stoul(q["session_timeout"]));
      } catch (...) {
        return error_reply(
            "Code: 72. DB::Exception: Invalid session timeout. (CANNOT_PARSE_NUMBER)", query_id);
      }
    }
    std::lock_guard lock(mu);
    auto it = sessions.find(id);
    if (it != sessions.end() &&
        (it->second->user != user ||
         (it->second->busy.try_lock() ? (it->second->busy.unlock(),
                                         Clock::now() - it->second->last_used > it->second->timeout)
                                      : false))) {
      sessions.erase(it);
      it = sessions.end();
    }
    if (it == sessions.end()) {
      if (q.count("session_check") && q["session_check"] == "1")
        return error_reply(
            "Code: 372. DB::Exception: Session " + id + " not found. (SESSION_NOT_FOUND)",
            query_id);
      h = new_handle(*account, &error);
      if (!h)
        return error_reply("Code: 1001. DB::Exception: " + error + ". (STD_EXCEPTION)", query_id);
      sessions[id] = h;
    } else {
      h = it->second;
    }
    h->timeout = timeout;
  } else {
    std::lock_guard lock(mu);
    auto& pool = idle_pool[user];
    if (!pool.empty()) {
      h = pool.back();
      pool.pop_back();
    }
  }
  if (!h && !in_session) {
    h = new_handle(*account, &error);
    if (!h)
      return error_reply("Code: 1001. DB::Exception: " + error + ". (STD_EXCEPTION)", query_id);
  }

  auto ov = std::make_shared<Overrides>();
  ov->lock = std::unique_lock<std::mutex>(h->busy, std::try_to_lock);
  if (!ov->lock.owns_lock())
    return error_reply("Code: 373. DB::Exception: Session " + q["session_id"] +
                           " is locked by a concurrent client. (SESSION_IS_LOCKED)",
                       query_id);
  ov->handle = h;
  if (!in_session) {
    ov->after = [this, h, user] {
      std::lock_guard lock(mu);
      idle_pool[user].push_back(h);
    };
  }

  // The request's database and settings hold for this statement only.
  if (q.count("database") && !q["database"].empty()) {
    ChdbAnswer cur = h->conn->run("SELECT currentDatabase()", "TabSeparatedRaw");
    ChdbAnswer use = h->conn->run("USE " + quote_name(q["database"]), "TabSeparated");
    if (!use.error.empty()) return error_reply(use.error, query_id);
    std::string old = cur.data;
    while (!old.empty() && old.back() == '\n') old.pop_back();
    ov->old_database = old;
  }
  // All of a request's settings are read and set in one statement each, as
  // the server applies them at once; the old values come back afterwards.
  if (!settings.empty()) {
    std::string listed, assigned;
    for (const auto& [name, value] : settings) {
      if (!is_setting_name(name))
        return error_reply(
            "Code: 115. DB::Exception: Unknown setting '" + name + "'. (UNKNOWN_SETTING)", query_id);
      listed += (listed.empty() ? "" : ", ") + quote_string(name);
      assigned += (assigned.empty() ? "" : ", ") + name + " = " + quote_string(value);
    }
    ChdbAnswer cur = h->conn->run(
        "SELECT name, value, changed FROM system.settings WHERE name IN (" + listed + ")",
        "TabSeparatedRaw");
    std::map<std::string, std::optional<std::string>> old;
    for (std::size_t at = 0; at < cur.data.size();) {
      std::size_t nl = cur.data.find('\n', at);
      if (nl == std::string::npos) nl = cur.data.size();
      const std::string row = cur.data.substr(at, nl - at);
      at = nl + 1;
      const std::size_t t1 = row.find('\t');
      const std::size_t t2 = t1 == std::string::npos ? t1 : row.find('\t', t1 + 1);
      if (t2 == std::string::npos) continue;
      if (row.substr(t2 + 1, 1) == "1")
        old[row.substr(0, t1)] = row.substr(t1 + 1, t2 - t1 - 1);
      else
        old[row.substr(0, t1)] = std::nullopt;
    }
    for (const auto& [name, value] : settings) {
      auto it = old.find(name);
      ov->restore.emplace_back(name, it == old.end() ? std::nullopt : it->second);
    }
    ChdbAnswer set = h->conn->run("SET " + assigned, "TabSeparated");
    if (!set.error.empty()) return error_reply(set.error, query_id);
  }

  std::vector<std::string> names, values;
  for (const auto& [k, v] : params) {
    names.push_back(k);
    values.push_back(v);
  }
  const std::string tag = exception_tag();
  std::vector<Header> headers = {{"Content-Type", content_type(format)},
                                 {"X-ClickHouse-Exception-Tag", tag},
                                 {"X-ClickHouse-Query-Id", query_id},
                                 {"X-ClickHouse-Format", format},
                                 {"X-ClickHouse-Timezone", "UTC"},
                                 {"X-ClickHouse-Server-Display-Name", "zv-fake-clickhouse"}};
  const bool compress =
      q.count("enable_http_compression") && q["enable_http_compression"] == "1" &&
      req.header("Accept-Encoding").value_or("").find("gzip") != std::string::npos;

  if (!streams(word)) {
    ChdbAnswer a = h->conn->run(sql, format, names, values);
    // A session's USE outlives the request's own database.
    if (word == "USE" && a.error.empty()) ov->old_database.reset();
    if (!a.error.empty()) return error_reply(a.error, query_id);
    Reply r = Reply::text(200, a.data);
    r.headers = headers;
    r.headers.push_back({"X-ClickHouse-Summary", summary(word == "INSERT" ? a.rows_written : 0)});
    r.gzip = compress;
    return r;
  }

  // A statement the front streams is listed under the request's id, except
  // one that reads the process list itself: it keeps chDB's id, which its own
  // queryID() answers, so that it can leave itself out as on the server.
  const std::string viewed = with_processes_view(sql);
  const std::string listed = viewed == sql ? with_id_tag(sql, query_id) : viewed;
  auto run = std::make_shared<Running>();
  {
    std::lock_guard lock(mu);
    running[query_id] = run;
  }
  auto unregister = std::shared_ptr<void>(nullptr, [this, query_id, run](void*) {
    {
      std::lock_guard lock(run->mu);
      run->done = true;
    }
    run->cv.notify_all();
    std::lock_guard lock(mu);
    if (auto it = running.find(query_id); it != running.end() && it->second == run)
      running.erase(it);
  });
  // chDB ends the stream of an empty result before its heading: such a
  // statement runs whole, which writes the heading the server would send.
  auto run_whole = [&] {
    ChdbAnswer a = h->conn->run(listed, format, names, values);
    if (!a.error.empty()) return error_reply(a.error, query_id);
    Reply r = Reply::text(200, a.data);
    r.headers = headers;
    r.headers.push_back({"X-ClickHouse-Summary", summary(0)});
    r.gzip = compress;
    return r;
  };
  auto killed = [run] {
    std::lock_guard lock(run->mu);
    return run->cancelled;
  };
  std::shared_ptr<Chdb::Connection::Stream> stream(
      h->conn->start(listed, format, names, values, &error).release());
  if (!stream && error.find("No active streaming query") != std::string::npos && !killed())
    return run_whole();
  if (!stream) return error_reply(error, query_id);
  // Killed while it started: nothing has been sent, so the answer is the error alone.
  if (killed()) {
    stream->cancel();
    return error_reply("Code: 394. DB::Exception: Query was cancelled. (QUERY_WAS_CANCELLED)",
                       query_id);
  }
  // The first piece before the status line, so that an error found at once
  // gets its own status, as the server's own buffer gives it.
  std::string first;
  std::string stream_error;
  const bool more = stream->next(first, stream_error);
  auto heading = std::make_shared<Heading>();
  heading->lines = heading_lines(format);
  heading->strip(first);
  if (stream_error.find("No active streaming query") != std::string::npos && first.empty() &&
      !killed()) {
    stream.reset();
    return run_whole();
  }
  if (!stream_error.empty() && first.empty()) {
    if (killed())
      stream_error = "Code: 394. DB::Exception: Query was cancelled. (QUERY_WAS_CANCELLED)";
    return error_reply(stream_error, query_id);
  }
  Reply r;
  r.status = 200;
  r.headers = headers;
  r.headers.push_back({"X-ClickHouse-Summary", summary(0)});
  if (compress) {
    std::string all = first;
    std::string err = stream_error;
    bool go = more;
    while (go && err.empty()) {
      {
        std::lock_guard lock(run->mu);
        if (run->cancelled) {
          err = "cancelled";
          break;
        }
      }
      std::string piece;
      go = stream->next(piece, err);
      heading->strip(piece);
      all += piece;
    }
    if (!err.empty()) {
      all += exception_block(
          tag, killed() ? "Code: 394. DB::Exception: Query was cancelled. (QUERY_WAS_CANCELLED)"
                        : without_id_tag(err, query_id));
      r.close = true;
    }
    r.body = std::move(all);
    r.gzip = true;
    return r;
  }
  r.break_off = std::make_shared<std::atomic<bool>>(false);
  auto pending = std::make_shared<std::string>(std::move(first));
  auto state = std::make_shared<bool>(more);
  auto late_error = std::make_shared<std::string>(stream_error);
  r.stream = [ov, unregister, stream, run, pending, state, late_error, heading, killed, tag, query_id,
              broken = r.break_off](std::string& out) {
    if (!pending->empty()) {
      out.swap(*pending);
      pending->clear();
      return *state || !late_error->empty();
    }
    {
      // A kill is seen here, between blocks: the answer ends at the next row,
      // as the server's does, and the stream is cancelled as it goes.
      std::lock_guard lock(run->mu);
      if (run->cancelled && *state && late_error->empty()) {
        *state = false;
        *late_error = "cancelled";
      }
    }
    if (!late_error->empty()) {
      // An exception after rows: the server writes it into the body.
      bool cancelled;
      {
        std::lock_guard lock(run->mu);
        cancelled = run->cancelled;
      }
      out = exception_block(
          tag, cancelled ? "Code: 394. DB::Exception: Query was cancelled. (QUERY_WAS_CANCELLED)"
                         : without_id_tag(*late_error, query_id));
      late_error->clear();
      broken->store(true);
      return false;
    }
    if (!*state) return false;
    std::string err;
    *state = stream->next(out, err);
    heading->strip(out);
    if (!err.empty() || (!*state && killed())) {
      *late_error = err.empty() ? "cancelled" : err;
      return true;
    }
    return *state;
  };
  return r;
}

FakeClickHouse::FakeClickHouse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FakeClickHouse::~FakeClickHouse() {
  impl_->server.reset();
  std::lock_guard lock(impl_->mu);
  impl_->sessions.clear();
  impl_->idle_pool.clear();
}

std::unique_ptr<FakeClickHouse> FakeClickHouse::start(Config config, std::string* error) {
  auto impl = std::make_unique<Impl>();
  if (config.accounts.empty()) {
    *error = "no account";
    return nullptr;
  }
  impl->config = std::move(config);
  impl->chdb = Chdb::load(impl->config.chdb_library, error);
  if (!impl->chdb) return nullptr;
  impl->admin = impl->new_handle(Account{impl->config.accounts.front().name, "", false}, error);
  if (!impl->admin) return nullptr;
  ChdbAnswer v = impl->admin->conn->run("SELECT version()", "TabSeparatedRaw");
  if (!v.error.empty()) {
    *error = v.error;
    return nullptr;
  }
  impl->version = v.data.substr(0, v.data.find('\n'));
  fake_http::Options o;
  o.cert_file = impl->config.cert_file;
  o.key_file = impl->config.key_file;
  // The server reads request heads of up to 1 MiB (long URLs of settings and
  // parameters); Beast's own default is 8 KiB.
  o.head_limit = kHeadLimit;
  // A longer head is the server's bare 400 Bad Request, and the connection closes.
  o.head_refusal_status = 400;
  impl->server = fake_http::Server::start(o, error);
  if (!impl->server) return nullptr;
  Impl* raw = impl.get();
  impl->server->route("GET", "/ping", [](const Request&) { return Reply::text(200, "Ok.\n"); });
  impl->server->route("*", "/", [raw](const Request& r) { return raw->handle(r); });
  return std::unique_ptr<FakeClickHouse>(new FakeClickHouse(std::move(impl)));
}

std::uint16_t FakeClickHouse::port() const { return impl_->server->port(); }
std::string FakeClickHouse::base_url() const { return impl_->server->base_url(); }

std::string FakeClickHouse::run_sql(const std::string& sql) {
  std::lock_guard busy(impl_->admin->busy);
  return impl_->admin->conn->run(sql, "TabSeparated").error;
}

std::vector<fake_http::Request> FakeClickHouse::transcript() const {
  return impl_->server->transcript();
}

void FakeClickHouse::expire_sessions() {
  std::lock_guard lock(impl_->mu);
  impl_->sessions.clear();
}

}  // namespace zv::testing::fake_clickhouse
