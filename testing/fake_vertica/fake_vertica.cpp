/*
 * Runs an in-process server on the loopback address that speaks Vertica's wire protocol and
 * answers its SQL from a SQLite file. An accepting thread gives each client a worker thread, which
 * handles TLS or a cancel, signs the client in and loops over its messages on a SQLite connection
 * of its own. SQL is rewritten into SQLite's dialect, waits for table locks kept in memory, runs,
 * and has its rows framed back. Sessions share the live registry, transcript and fault under one
 * mutex; a session's activity has a second mutex, taken after the first when both are needed.
 */
#include "testing/fake_vertica/fake_vertica.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "testing/sqlite_prepare.h"

namespace zv::testing::fake_vertica {

namespace {

using Buf = std::string;

// ---- the fake's own encoding ----------------------------------------------

void be16(Buf& b, int v) {
  // The bytes are masked out of an int, so a negative value goes out in two's complement: -1
  // becomes FF FF, which row_description sends as a type length.
  b.push_back(static_cast<char>((v >> 8) & 0xFF));
  b.push_back(static_cast<char>(v & 0xFF));
}
void be32(Buf& b, std::uint32_t v) {
  // Most significant byte first, as the protocol's integers are: 0x00030005 is written 00 03 00
  // 05.
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>((v >> s) & 0xFF));
}
void be64(Buf& b, std::uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<char>((v >> s) & 0xFF));
}
void cstr(Buf& b, const std::string& s) {
  b += s;
  b.push_back('\0');
}
Buf frame(char type, const Buf& body) {
  // The length counts its own four bytes but not the type byte before it. frame('Z', "I") is
  // therefore Z, then 00 00 00 05, then I, and a frame with an empty body carries the length 4.
  // The readers below subtract the same 4.
  Buf f(1, type);
  be32(f, static_cast<std::uint32_t>(body.size() + 4));
  return f + body;
}
std::uint32_t rd32(const unsigned char* p) {
  // Each byte is widened to 32 unsigned bits before the shift; as a plain int, a first byte of
  // 0x80 or more would be shifted into the sign bit.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

// Lower-case digits, high half first. The case matters, because the digests made with it are
// compared as text with what the client sends and are themselves hashed again.
std::string to_hex(const unsigned char* d, unsigned n) {
  static const char* k = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    s.push_back(k[d[i] >> 4]);
    s.push_back(k[d[i] & 15]);
  }
  return s;
}
// The result is the hex text of the hash and not its raw bytes. The password answers depend on
// that, since their outer hash runs over the inner one's hex digits.
std::string digest(const EVP_MD* md, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return to_hex(out, n);
}

Buf error_body(const std::string& code, const std::string& message,
               const std::string& severity = "ERROR") {
  // A body is a run of fields, each a letter and a zero-ended text, closed by one more zero byte.
  // Notices ('N' frames) use the same body with the severity WARNING, and the severity ROLLBACK
  // tells the client that its whole transaction is gone.
  Buf b;
  b.push_back('S');
  cstr(b, severity);
  b.push_back('C');
  cstr(b, code);
  b.push_back('M');
  cstr(b, message);
  b.push_back('\0');
  return b;
}

// A reader over the socket or the TLS session on it.
struct Wire {
  // Neither member is owned here. serve frees the TLS session, and the socket stays open until
  // stop closes it after the workers have ended.
  int fd = -1;
  SSL* ssl = nullptr;
  // Fills the whole buffer or fails: a read may bring fewer bytes than asked, so the loop goes on
  // from where it got to. False stands for an orderly end as well as an error, and callers end the
  // connection on both. Asking for zero bytes succeeds without reading, which messages with an
  // empty body rely on.
  bool read_exact(void* out, std::size_t n) {
    auto* p = static_cast<char*>(out);
    while (n > 0) {
      const long k = ssl ? SSL_read(ssl, p, static_cast<int>(n)) : ::read(fd, p, n);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<std::size_t>(k);
    }
    return true;
  }
  bool write_all(const Buf& b) {
    std::size_t off = 0;
    while (off < b.size()) {
      // MSG_NOSIGNAL turns a write to a client that hung up into an error instead of a SIGPIPE.
      // SSL_write has no such flag, so the worker thread blocks that signal as well.
      const long k = ssl ? SSL_write(ssl, b.data() + off, static_cast<int>(b.size() - off))
                         : ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (k <= 0) return false;
      off += static_cast<std::size_t>(k);
    }
    return true;
  }
};

// ---- SQLite to Vertica types -----------------------------------------------

struct TypeOf {
  // 9 is varchar, the type used for what has no better description. With `pooled` set, this number
  // is the base type of the pool entry.
  std::uint32_t oid = 9;
  std::optional<std::string> pooled;  // a pool entry's name (base OID in `oid`)
};

Event ev(Event::Kind kind, int connection, std::string text = {}) {
  Event e;
  e.kind = kind;
  e.connection = connection;
  e.text = std::move(text);
  return e;
}

std::string upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative values, which
  // the bytes of UTF-8 letters are where char is signed.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// ---- value checks ----
// SQLite stores any value in any column; Vertica refuses a value its column's
// type cannot hold. Each table carries BEFORE INSERT and UPDATE triggers that
// pass every new value through zv_check(kind, limit, value), which fails with
// kCheckPrefix, the SQLSTATE and the server's text.
constexpr std::string_view kCheckPrefix = "ZV";

// The enumerators' integer values are written into trigger text by sync_value_checks and cast back
// by check_function, so both must be built from the same order.
enum class CheckKind { none, integer, floating, numeric, boolean, date, chars };

struct ColumnCheck {
  CheckKind kind = CheckKind::none;
  long long limit = 0;  // octets, for chars
};

// Types are told apart by the words they contain, so the order of the tests carries meaning.
// INTERVAL contains INT, and TIMESTAMP or DATETIME contain TIME, so they leave first with no check
// at all; LONG VARCHAR is tried before VARCHAR, and VARCHAR before CHAR. A type that matches
// nothing gets no check either.
ColumnCheck column_check(const std::string& decl) {
  const std::string d = upper(decl);
  const auto has = [&](std::string_view w) { return d.find(w) != std::string::npos; };
  // Reads the number behind the first parenthesis: for VARCHAR(20) atoll sees "20)" and stops at
  // the bracket, giving 20. Without a parenthesis the type's default length applies.
  const auto length = [&](long long fallback) {
    const std::size_t open = d.find('(');
    return open == std::string::npos ? fallback : std::atoll(d.c_str() + open + 1);
  };
  if (has("INTERVAL") || has("TIME") || has("UUID") || has("BINARY") || has("BLOB") || has("BYTEA"))
    return {};
  if (has("BOOL")) return {CheckKind::boolean, 0};
  if (has("DATE")) return {CheckKind::date, 0};
  if (has("NUMERIC") || has("DECIMAL") || has("NUMBER") || has("MONEY"))
    return {CheckKind::numeric, 0};
  if (has("INT")) return {CheckKind::integer, 0};
  if (has("FLOAT") || has("REAL") || has("DOUBLE")) return {CheckKind::floating, 0};
  // Vertica's default lengths: VARCHAR 80, CHAR 1, LONG VARCHAR 1 MB.
  if (has("LONG VARCHAR")) return {CheckKind::chars, length(1048576)};
  if (has("VARCHAR")) return {CheckKind::chars, length(80)};
  if (has("CHAR")) return {CheckKind::chars, length(1)};
  return {};
}

std::string trimmed(std::string_view t) {
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  return std::string(t);
}

// Accepts an optional sign and at least one digit: +7 passes, while a lone minus, 1.0 and an empty
// text do not. Whether the number fits is a question for integer_fits.
bool integer_text(const std::string& t) {
  std::size_t i = t[0] == '+' || t[0] == '-' ? 1 : 0;
  if (i == t.size()) return false;
  for (std::size_t k = i; k < t.size(); ++k)
    if (!std::isdigit(static_cast<unsigned char>(t[k]))) return false;
  return true;
}

// Whether the digits of an integer text fit in 64 bits.
bool integer_fits(const std::string& t) {
  // strtoll sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call has to be wiped first. 9223372036854775807 passes; one more sets ERANGE.
  errno = 0;
  (void)std::strtoll(t.c_str(), nullptr, 10);
  return errno != ERANGE;
}

bool decimal_text(const std::string& t) {
  // Digits may stand on either side of the point, so 5. and .5 both pass, but a lone point does
  // not. Being static, the expression is compiled once for all sessions.
  static const std::regex form(R"([+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?)");
  return std::regex_match(t, form);
}

// Adds the words for infinities and not-a-number to the decimal forms. A NUMERIC column is checked
// with decimal_text alone and so refuses those words.
bool float_text(const std::string& t) {
  const std::string u = upper(t);
  if (u == "NAN" || u == "INFINITY" || u == "+INFINITY" || u == "-INFINITY" || u == "INF" ||
      u == "-INF")
    return true;
  return decimal_text(t);
}

// Expects a text already trimmed by the caller. The first six words are the true ones and must
// agree with the list in boolean_true, which decides what an accepted word is stored as.
bool boolean_text(const std::string& t) {
  static const char* const kWords[] = {"t", "true",  "y", "yes", "on",  "1",
                                       "f", "false", "n", "no",  "off", "0"};
  std::string l = t;
  for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::any_of(std::begin(kWords), std::end(kWords), [&](const char* w) { return l == w; });
}

// Trims and lowers its own copy, since it also receives values straight from a column or a
// trigger. Anything outside the list counts as false, so it relies on boolean_text having refused
// other words before they were stored.
bool boolean_true(const std::string& text) {
  static const char* const kWords[] = {"t", "true", "y", "yes", "on", "1"};
  std::string l = trimmed(text);
  for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::any_of(std::begin(kWords), std::end(kWords), [&](const char* w) { return l == w; });
}

// YYYY-MM-DD of a real calendar day, optionally followed by a time of day.
bool date_text(const std::string& t) {
  // The digit counts in the expression keep the three stoi calls below within range. Month and day
  // may have one digit, and a time of day is accepted after a space or a T without being checked
  // against the clock.
  static const std::regex form(
      R"((\d{4})-(\d{1,2})-(\d{1,2})([ T]\d{1,2}:\d{2}(:\d{2}(\.\d+)?)?)?)");
  std::smatch m;
  if (!std::regex_match(t, m, form)) return false;
  const int y = std::stoi(m[1]), mo = std::stoi(m[2]), d = std::stoi(m[3]);
  // February has 29 days here so that the table check lets the 29th through; the leap rule then
  // decides. 2000-02-29 is real because 2000 divides by 400, while 1900-02-29 is refused because
  // 1900 divides by 100 but not by 400.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1]) return false;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return !(mo == 2 && d == 29 && !leap);
}

// Arguments are the kind, the limit and the new value. The function answers by failing or not
// failing: a refused value raises an SQL error, which aborts the statement that fired the trigger,
// and an accepted one is not changed here.
void check_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
  sqlite3_value* v = argv[2];
  // The type is taken before sqlite3_value_text below, because SQLite leaves a value's type
  // undefined once it has been converted. NULL passes at once: whether a column may be NULL is
  // left to its NOT NULL constraint.
  const int type = sqlite3_value_type(v);
  if (type == SQLITE_NULL) return sqlite3_result_null(ctx);
  const auto kind = static_cast<CheckKind>(sqlite3_value_int(argv[0]));
  const long long limit = sqlite3_value_int64(argv[1]);
  // Text first, then its byte count, so that the count is that of the UTF-8 form. The untrimmed
  // text is kept for messages and for the length check.
  const std::string raw(reinterpret_cast<const char*>(sqlite3_value_text(v)),
                        static_cast<std::size_t>(sqlite3_value_bytes(v)));
  const std::string t = trimmed(raw);
  // The layout is fixed, because sqlite_failure cuts it by position: two characters of prefix,
  // five of SQLSTATE, a space, then the message, as in "ZV22001 Value exceeds maximum length". A
  // code of another length would not be recognised there.
  const auto fail = [&](std::string_view code, const std::string& text) {
    const std::string m = std::string(kCheckPrefix) + std::string(code) + " " + text;
    sqlite3_result_error(ctx, m.c_str(), -1);
  };
  const auto syntax = [&](std::string_view what, std::string_view code = "22V02") {
    fail(code, "Invalid input syntax for " + std::string(what) + ": \"" + raw + "\"");
  };
  const bool number = type == SQLITE_INTEGER || type == SQLITE_FLOAT;
  switch (kind) {
    case CheckKind::integer:
      // INT is 64 bits: SQLite reads a larger number, and a text of one,
      // as a double (-2^63 itself only from an integer).
      if (type == SQLITE_FLOAT && !(sqlite3_value_double(v) < 9223372036854775808.0 &&
                                    sqlite3_value_double(v) > -9223372036854775808.0))
        return fail("22003", "Value exceeds range of type integer");
      if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) {
        if (t.empty() || !integer_text(t)) return syntax("integer");
        if (!integer_fits(t)) return fail("22003", "Value exceeds range of type integer");
      }
      break;
    case CheckKind::floating:
      if (!number && (t.empty() || !float_text(t))) return syntax("float");
      break;
    case CheckKind::numeric:
      if (!number && (t.empty() || !decimal_text(t))) return syntax("numeric");
      break;
    case CheckKind::boolean:
      // Integers pass directly as 0 or 1 alone. Any other value is judged by its text, so an
      // integer 2 becomes "2", is no boolean word and is refused.
      if (!(type == SQLITE_INTEGER &&
            (sqlite3_value_int64(v) == 0 || sqlite3_value_int64(v) == 1)) &&
          !boolean_text(t))
        return syntax("boolean");
      break;
    case CheckKind::date:
      if (!date_text(t)) return syntax("date", "22007");
      break;
    case CheckKind::chars:
      // Size is in bytes of the text as given, trailing spaces included. A letter that takes two
      // bytes in UTF-8 uses up two of the column's octets.
      if (static_cast<long long>(raw.size()) > limit)
        return fail("22001", "Value exceeds maximum length");
      break;
    case CheckKind::none:
      break;
  }
  // The trigger's SELECT throws this result away; it only has to be something other than an error.
  sqlite3_result_null(ctx);
}

// A quote inside the name is doubled, so a"b becomes "a""b" and cannot end the identifier early.
std::string quoted_name(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// Drops and rebuilds the check triggers of all tables from their present columns. ddl_commit calls
// it after a CREATE or ALTER TABLE, and start once after the fixture. The triggers call zv_check
// and zv_boolean by name, so a connection that writes to these tables must have gone through
// register_value_checks first. A failure to read the table list leaves the old triggers as they
// are.
void sync_value_checks(sqlite3* db) {
  std::vector<std::string> tables;
  sqlite3_stmt* st = nullptr;
  if (fake_sqlite::prepare(db,
                         "SELECT name FROM main.sqlite_master WHERE type = 'table' AND "
                         "substr(name, 1, 7) <> 'sqlite_'",
                         -1, &st, nullptr) != SQLITE_OK)
    return;
  while (sqlite3_step(st) == SQLITE_ROW)
    tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  // The names are gathered in full and the statement is finalized before the schema changes, so no
  // read of sqlite_master is still open when the triggers are dropped.
  sqlite3_finalize(st);
  std::string sql;
  for (const std::string& table : tables) {
    std::string calls;
    sqlite3_stmt* cols = nullptr;
    if (fake_sqlite::prepare(db, "SELECT name, type FROM pragma_table_info(?, 'main')", -1, &cols,
                           nullptr) != SQLITE_OK)
      continue;
    sqlite3_bind_text(cols, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    std::string booleans;
    // Builds two lists side by side. For the columns qty INTEGER and name VARCHAR(20), `calls`
    // becomes zv_check(1, 0, NEW."qty"), zv_check(6, 20, NEW."name"), where 1 and 6 are the
    // positions of integer and chars in CheckKind. Boolean columns also add an assignment to
    // `booleans`.
    while (sqlite3_step(cols) == SQLITE_ROW) {
      const std::string name = reinterpret_cast<const char*>(sqlite3_column_text(cols, 0));
      const char* type = reinterpret_cast<const char*>(sqlite3_column_text(cols, 1));
      const ColumnCheck c = column_check(type ? type : "");
      if (c.kind == CheckKind::none) continue;
      if (c.kind == CheckKind::boolean)
        booleans += (booleans.empty() ? "" : ", ") + quoted_name(name) + " = zv_boolean(" +
                    quoted_name(name) + ")";
      calls += (calls.empty() ? "" : ", ") + std::string("zv_check(") +
               std::to_string(static_cast<int>(c.kind)) + ", " + std::to_string(c.limit) +
               ", NEW." + quoted_name(name) + ")";
    }
    sqlite3_finalize(cols);
    for (const char* event : {"INSERT", "UPDATE"}) {
      const std::string trigger = quoted_name("zv_check_" + std::string(event) + "_" + table);
      // The drop is issued even when no trigger follows, since an ALTER may have removed the last
      // column that needed one, and IF EXISTS covers a new table. BEFORE makes the check run ahead
      // of the write, so a refused value does not reach the table.
      sql += "DROP TRIGGER IF EXISTS main." + trigger + ";";
      if (!calls.empty())
        sql += "CREATE TRIGGER main." + trigger + " BEFORE " + event + " ON " + quoted_name(table) +
               " BEGIN SELECT " + calls + "; END;";
      // A boolean written as a word ('yes', 'off') is kept as the value it names.
      const std::string keep = quoted_name("zv_boolean_" + std::string(event) + "_" + table);
      sql += "DROP TRIGGER IF EXISTS main." + keep + ";";
      // This has to be an AFTER trigger, because a BEFORE trigger in SQLite cannot alter the new
      // row. It finds the row by rowid, as the table may have no key left to find it by. Values
      // that are not texts come back from zv_boolean unchanged.
      if (!booleans.empty())
        sql += "CREATE TRIGGER main." + keep + " AFTER " + event + " ON " + quoted_name(table) +
               " BEGIN UPDATE " + quoted_name(table) + " SET " + booleans +
               " WHERE rowid = NEW.rowid; END;";
    }
  }
  // One schema change, not one a trigger: every change sends the other
  // sessions' statements back to be compiled again.
  if (!sql.empty())
    sqlite3_exec(db, ("SAVEPOINT zv_checks;" + sql + "RELEASE zv_checks;").c_str(), nullptr,
                 nullptr, nullptr);
}

// SQLite functions belong to one connection, so start and each session call this on their own
// handle before any of their statements can write.
void register_value_checks(sqlite3* db) {
  sqlite3_create_function(db, "zv_check", 3, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                          check_function, nullptr, nullptr);
  sqlite3_create_function(
      db, "zv_boolean", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
      [](sqlite3_context* ctx, int, sqlite3_value** argv) {
        // Integers and NULL pass through as they are, so a row already holding 0 or 1 keeps its
        // value. A text turns into a number: 'yes' becomes 1 and 'off' becomes 0.
        if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) return sqlite3_result_value(ctx, argv[0]);
        sqlite3_result_int(
            ctx, boolean_true(reinterpret_cast<const char*>(sqlite3_value_text(argv[0]))) ? 1 : 0);
      },
      nullptr, nullptr);
}

namespace {
// Declared ahead because prepare_key_reads registers it, while its body needs column_items and the
// mark that without_keys writes, both defined further down.
void key_ordinal_function(sqlite3_context* ctx, int, sqlite3_value** argv);

// Each table's columns with the key read from SQLite's own and from the
// comment of a key Vertica does not enforce.
constexpr char kColumnsView[] =
    "CREATE TEMP VIEW IF NOT EXISTS zv_cols AS SELECT m.name AS tname, p.cid AS cid, p.name AS "
    "name, p.type AS type, p.\"notnull\" OR zv_key_ordinal(m.sql, p.name) > 0 AS \"notnull\", "
    "p.dflt_value AS dflt_value, CASE WHEN p.pk > 0 THEN p.pk ELSE zv_key_ordinal(m.sql, p.name) "
    "END AS pk FROM main.sqlite_master m, pragma_table_info(m.name, 'main') p WHERE m.type IN "
    "('table', 'view');";

// The function comes before the view that calls it. The view is TEMP and so private to one
// connection, which is why each session creates its own; kCatalogRefresh reads it as temp.zv_cols.
void prepare_key_reads(sqlite3* db) {
  sqlite3_create_function(db, "zv_key_ordinal", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                          key_ordinal_function, nullptr, nullptr);
  sqlite3_exec(db, kColumnsView, nullptr, nullptr, nullptr);
}
}  // namespace

namespace {

// SQLite gives no declared type for an expression such as COUNT(*), so there the type of the first
// row's value decides. Describe runs before any row exists and passes SQLITE_NULL, which gives
// varchar. With a declared type the value is ignored and the words in the type are tested, the
// longer names ahead of those they contain.
TypeOf type_of_decl(const char* decl, int value_type) {
  if (!decl || !*decl) {
    switch (value_type) {
      case SQLITE_INTEGER:
        return {6, {}};
      case SQLITE_FLOAT:
        return {7, {}};
      case SQLITE_BLOB:
        return {17, {}};
      default:
        return {9, {}};
    }
  }
  const std::string d = upper(decl);
  if (d.find("BOOL") != std::string::npos) return {5, {}};
  // The zoned forms go first: TIMESTAMPTZ also contains TIMESTAMP, and TIMESTAMP contains TIME, so
  // testing the short words first would lose the zone and the date.
  if (d.find("TIMESTAMPTZ") != std::string::npos || d.find("WITH TIME ZONE") != std::string::npos)
    return {13, {}};
  if (d.find("TIMESTAMP") != std::string::npos || d.find("DATETIME") != std::string::npos)
    return {12, {}};
  if (d.find("TIMETZ") != std::string::npos) return {15, {}};
  // INTERVAL holds "INT": it is told apart first.
  if (d.find("INTERVAL") != std::string::npos)
    return {
        // Intervals of years or months get a number of their own; the remaining ones, such as
        // INTERVAL DAY TO SECOND, get 14.
        d.find("YEAR") != std::string::npos || d.find("MONTH") != std::string::npos ? 114u : 14u,
        {}};
  if (d.find("DATE") != std::string::npos) return {10, {}};
  if (d.find("TIME") != std::string::npos) return {11, {}};
  if (d.find("NUMERIC") != std::string::npos || d.find("DECIMAL") != std::string::npos)
    return {16, {}};
  if (d.find("INT") != std::string::npos) return {6, {}};
  if (d.find("FLOAT") != std::string::npos || d.find("REAL") != std::string::npos ||
      d.find("DOUBLE") != std::string::npos)
    return {7, {}};
  if (d.find("NUMERIC") != std::string::npos || d.find("DECIMAL") != std::string::npos)
    return {16, {}};
  if (d.find("BINARY") != std::string::npos || d.find("BLOB") != std::string::npos ||
      d.find("BYTEA") != std::string::npos)
    return {17, {}};
  if (d.find("UUID") != std::string::npos) return {20, {}};
  if (d.find("CHAR") != std::string::npos || d.find("TEXT") != std::string::npos ||
      d.find("CLOB") != std::string::npos)
    return {9, {}};
  // A type the catalog does not know natively: described from the pool, as
  // Vertica describes its user-defined and spatial types.
  std::string name = decl;
  // The number stays 9 as the base type, and the lower-cased declaration travels as the pool
  // entry's name. Two columns declared GEOMETRY and geometry thus share one entry in
  // row_description.
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return {9, name};
}

// A NUMERIC's text as Vertica writes it: plain decimal digits, never an
// exponent; a value SQLite holds as a double (a literal written with a point)
// is written back in the fewest digits that read as the same double.
std::string numeric_text(sqlite3_stmt* st, int i) {
  // Integers need none of the work below, as their digits are exact already.
  if (sqlite3_column_type(st, i) == SQLITE_INTEGER)
    return std::to_string(sqlite3_column_int64(st, i));
  std::string text(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                   static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
  if (sqlite3_column_type(st, i) != SQLITE_FLOAT && text.find_first_of("eE") == std::string::npos)
    return text;
  const double d = sqlite3_column_type(st, i) == SQLITE_FLOAT ? sqlite3_column_double(st, i)
                                                              : std::strtod(text.c_str(), nullptr);
  // Tries growing numbers of decimals until the text reads back as the same double. For 0.1, no
  // decimals give "0", which differs, and one gives "0.1", which matches. The buffer is wide
  // enough: the largest double has 309 digits before the point, and 30 decimals, a sign and a
  // point bring that to 341. A value that needs more decimals falls through to SQLite's own text.
  for (int digits = 0; digits <= 30; ++digits) {
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.*f", digits, d);
    if (std::strtod(buf, nullptr) == d) return buf;
  }
  return text;
}

// Vertica's text form of one value.
std::string value_text(sqlite3_stmt* st, int i, std::uint32_t oid) {
  // The caller must have dealt with NULL already, because the texts below would then be null
  // pointers. run does so by writing a length of -1 instead of calling this.
  const int t = sqlite3_column_type(st, i);
  if (oid == 16) return numeric_text(st, i);
  // Booleans go out as t or f. Integers are judged by being zero or not, and words by the same
  // list that the triggers use.
  if (oid == 5) {
    if (t == SQLITE_INTEGER) return sqlite3_column_int64(st, i) ? "t" : "f";
    return boolean_true(reinterpret_cast<const char*>(sqlite3_column_text(st, i))) ? "t" : "f";
  }
  if (oid == 17 || t == SQLITE_BLOB) {
    const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st, i));
    const int n = sqlite3_column_bytes(st, i);
    std::string out;
    for (int k = 0; k < n; ++k) {
      const unsigned char c = p[k];
      if (c == '\\') {
        out += "\\\\";
      } else if (c < 0x20 || c >= 0x7F) {
        char b[5];
        // Other bytes are written as a backslash and three octal digits, so 0 becomes \000 and 255
        // becomes \377. Those four characters and the closing zero fill the five-byte buffer
        // exactly.
        std::snprintf(b, sizeof b, "\\%03o", c);
        out += b;
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
    return out;
  }
  const auto* s = sqlite3_column_text(st, i);
  return std::string(reinterpret_cast<const char*>(s),
                     static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
}

// The SQLSTATE and message of a SQLite failure; the statement is named so
// that a failure never reads as success.
std::pair<std::string, std::string> sqlite_failure(sqlite3* db, int rc, const std::string& sql) {
  // The message is copied before anything else, as a later call on the same connection replaces
  // it. Callers must for the same reason come here before they roll back or reset.
  const std::string text = sqlite3_errmsg(db);
  // A value check's refusal carries the server's SQLSTATE and text.
  if (text.size() > 8 && text.starts_with(kCheckPrefix) && text[7] == ' ')
    return {text.substr(2, 5), text.substr(8)};
  std::string code = "42601";
  if (rc == SQLITE_INTERRUPT) return {"57014", "Execution canceled by operator"};
  // The extended code tells a NOT NULL failure from the other constraint failures, which share the
  // same primary code.
  if (rc == SQLITE_CONSTRAINT && sqlite3_extended_errcode(db) == SQLITE_CONSTRAINT_NOTNULL) {
    // "NOT NULL constraint failed: t.c" in the server's words and code.
    const std::size_t dot = text.rfind('.');
    // SQLite names the column last, behind the table: "NOT NULL constraint failed: t.c" gives c.
    const std::string column = dot == std::string::npos ? std::string("?") : text.substr(dot + 1);
    return {"23502", "Cannot set a NOT NULL column (" + column +
                         ") to a NULL value in INSERT/UPDATE statement"};
  }
  if (rc == SQLITE_CONSTRAINT)
    code = "23505";
  else if (text.find("no such table") != std::string::npos)
    code = "42V01";
  else if (text.find("no such column") != std::string::npos)
    code = "42703";
  else if (text.find("no such function") != std::string::npos)
    code = "42883";
  else if (rc == SQLITE_READONLY)
    code = "25006";
  else if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED)
    code = "40001";
  // At most sixty bytes of the statement are quoted, which is enough to recognise it in a test's
  // output without copying a long one.
  std::string head = sql.substr(0, 60);
  return {code, text + " (in statement: " + head + ")"};
}

Buf row_description(sqlite3_stmt* st, const std::vector<TypeOf>& types) {
  // The layout is a column count, then the pool of named types, then the columns. `types` must
  // hold one entry per column of the statement, since it is indexed by column below.
  Buf b;
  const int n = sqlite3_column_count(st);
  be16(b, n);
  // Names enter the pool once, in the order of their first use, and a column then refers to its
  // type by position there. With columns of type geometry, int and geometry, the pool holds one
  // name and both outer columns point at entry 0.
  std::vector<std::string> pool;
  for (const auto& t : types)
    if (t.pooled && std::find(pool.begin(), pool.end(), *t.pooled) == pool.end())
      pool.push_back(*t.pooled);
  be32(b, static_cast<std::uint32_t>(pool.size()));
  for (const auto& p : pool) {
    be32(b, 9);
    cstr(b, p);
  }
  for (int i = 0; i < n; ++i) {
    cstr(b, sqlite3_column_name(st, i));
    const char* table = sqlite3_column_table_name(st, i);
    if (table) {
      // The schema and table name follow only when this number is not zero, so a reader uses it to
      // know whether they are there. The number comes from the column's position; it separates
      // columns of a table from computed ones and does not identify the table.
      be64(b, 45035996273704960ull + static_cast<std::uint64_t>(i));
      cstr(b, "public");
      cstr(b, table);
    } else {
      be64(b, 0);
    }
    be16(b, i + 1);
    const auto& t = types[static_cast<std::size_t>(i)];
    // The leading byte says how to read the number after it: 1 means a place in the pool, 0 a type
    // number of its own.
    if (t.pooled) {
      b.push_back(1);
      be32(b, static_cast<std::uint32_t>(std::find(pool.begin(), pool.end(), *t.pooled) -
                                         pool.begin()));
    } else {
      b.push_back(0);
      be32(b, t.oid);
    }
    be16(b, -1);  // type length
    be16(b, 1);   // nullable
    be16(b, 0);   // identity
    be32(b, static_cast<std::uint32_t>(-1));
    be16(b, 0);  // format
  }
  return b;
}

// The verb a WITH's main statement starts with: the first INSERT, UPDATE or
// DELETE outside the parentheses of its named queries, else WITH (a query).
std::string with_verb(const std::string& sql) {
  // Walks the text once, tracking parentheses and quotes. In WITH x AS (SELECT 1) DELETE FROM t,
  // the SELECT stands at depth 1 and is passed over, while DELETE stands at depth 0 and is
  // returned. Text in either kind of quotes is skipped, so a column named "update" does not count.
  int depth = 0;
  char quote = 0;
  std::string word;
  // The loop runs one step past the end and sees a space there, so that a word at the very end of
  // the text is still closed and judged.
  for (std::size_t i = 0; i <= sql.size(); ++i) {
    const char c = i < sql.size() ? sql[i] : ' ';
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (std::isalpha(static_cast<unsigned char>(c))) {
      word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
      continue;
    }
    // A word is judged when the first character after it arrives, and before that character
    // changes the depth. Otherwise a word followed directly by an opening parenthesis would be
    // taken as lying inside it.
    if (depth == 0 && (word == "INSERT" || word == "UPDATE" || word == "DELETE")) return word;
    word.clear();
    if (c == '\'' || c == '"') quote = c;
    if (c == '(') ++depth;
    if (c == ')' && depth > 0) --depth;
  }
  return "WITH";
}

// Takes the first run of letters as the verb, passing over spaces or parentheses before it.
// Statements with rows are tagged SELECT and their count whatever the verb. Changes take
// sqlite3_changes, so this must run before another change is made on the connection. Other
// statements answer with their first word alone: CREATE TABLE gives CREATE.
std::string command_tag(const std::string& sql, sqlite3* db, bool rows, long long count) {
  std::string word;
  for (char c : sql) {
    if (std::isalpha(static_cast<unsigned char>(c)))
      word.push_back(static_cast<char>(std::toupper(c)));
    else if (!word.empty())
      break;
  }
  if (word == "WITH" && !rows) word = with_verb(sql);
  if (rows) return "SELECT " + std::to_string(count);
  if (word == "INSERT") return "INSERT 0 " + std::to_string(sqlite3_changes(db));
  if (word == "UPDATE" || word == "DELETE") return word + " " + std::to_string(sqlite3_changes(db));
  return word.empty() ? "OK" : word;
}

// The same layout is used by clock_timestamp and read back by datediff, so statement and lock
// times can be compared with the clock in SQL. gmtime_r writes into a local variable, because
// sessions call this from several threads.
std::string now_utc_text() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

// Holds all that the threads share. The acceptor and the workers keep plain pointers to it, so it
// must stay where it is until stop has joined them. config is set before the acceptor starts,
// after which auth_code alone changes, and that under mu.
struct FakeVertica::Impl {
  Config config;
  int listen_fd = -1;
  std::uint16_t port = 0;
  // Null when no certificate was configured; a client's request for TLS is then answered with N
  // and it may go on in plain text.
  SSL_CTX* ctx = nullptr;
  std::thread acceptor;
  // Atomic because the acceptor and the session loops read it without taking mu.
  std::atomic<bool> stopping{false};
  bool temp_file = false;

  mutable std::mutex mu;
  std::vector<Event> transcript;     // Guarded by mu
  // One fault is armed at a time, and setting another replaces it.
  Fault fault = Fault::none;         // Guarded by mu
  std::vector<std::thread> workers;  // Guarded by mu
  // Sockets stay in this list, open, after their sessions have ended. The number can therefore not
  // be given to a new file while drop_connections or CLOSE_SESSION may still shut it down.
  std::vector<int> open_fds;         // Guarded by mu
  // The entry exists just as long as `db` may be used from other threads: the session erases it
  // under mu before it closes the connection. Code that interrupts `db` must therefore find the
  // entry and make the call under one hold of mu.
  struct Live {
    std::uint32_t key;
    sqlite3* db;
    // Set to stop work that SQLite's own interrupt does not reach: the sleep function, the busy
    // handler and the wait for table locks. All three poll it.
    std::shared_ptr<std::atomic<bool>> cancelled;
    std::shared_ptr<std::atomic<bool>> running;
    /// What v_monitor.sessions shows of the connection.
    struct Activity {
      // Taken after Impl's mu when both are needed, as lock_conflict and the refreshes do. Taking
      // them the other way round could leave two sessions waiting for each other.
      std::mutex mu;
      std::string user, statement, started;
      bool in_transaction = false;
      /// The tables the open transaction wrote, with the lock it holds on
      /// each ("I" for inserts only, "X" once it updated or deleted).
      std::map<std::string, std::string> locks;
      /// The statement that took each lock, named in another's time-out.
      std::map<std::string, std::string> lockers;
      std::string locked_since;
      /// Set when the session rolled its SQLite transaction back so that
      /// another could write the file (SQLite has one writer per file): it
      /// makes its transaction's writes again before its next statement.
      /// The session's own thread alone touches its SQLite connection.
      std::atomic<bool> parked{false};
      /// Written by a session that waits for the file: an idle session then
      /// parks its transaction. Closed with the session.
      int wake = -1;
    };
    // Shared, so that the session can use its own activity without looking it up in `live` under
    // mu each time.
    std::shared_ptr<Activity> activity;
    /// The client's socket, which CLOSE_SESSION shuts.
    int fd = -1;
  };
  std::map<std::uint32_t, Live> live;  // Guarded by mu, by pid
  // Raised before use, so the first session is 1001 and the next 1002.
  std::uint32_t next_pid = 1000;       // Guarded by mu
  int next_connection = 0;             // Guarded by mu

  void record(Event e) {
    std::lock_guard lock(mu);
    transcript.push_back(std::move(e));
  }
  // Hands the armed fault to one caller and disarms it, so a fault hits a single statement.
  // Fault::silent stays armed instead: serve looks at it for each new connection, and it lasts
  // until set_fault replaces it.
  Fault take_fault() {
    std::lock_guard lock(mu);
    const Fault f = fault;
    if (f != Fault::silent) fault = Fault::none;
    return f;
  }

  void serve(int fd);
  void session(Wire& w, int connection, std::uint32_t len, std::uint32_t version);
  /// Asks every other session to park its SQLite write transaction once it
  /// is idle, so that `self` can write the file.
  void park_writers(std::uint32_t self);
  /// What another open transaction holds against `wants` (table -> "I" or
  /// "X"): empty when nothing, else the server's words for the first lock
  /// in the way. With nothing in the way and `grant`, the locks are the
  /// open transaction of `self`'s from then on, in the same step.
  std::string lock_conflict(std::uint32_t self, const std::map<std::string, std::string>& wants,
                            bool grant);
};

// Only asks. A session that is running a statement finds the request when it next waits for a
// message, which is why the busy handler repeats the call. Holding mu keeps the descriptors valid,
// as a session closes its own under the same mutex.
void FakeVertica::Impl::park_writers(std::uint32_t self) {
  std::lock_guard lock(mu);
  const std::uint64_t one = 1;
  // An eventfd adds up what is written, so several requests before the session looks become one
  // wake-up. The result is dropped because a full counter would still wake the reader.
  for (auto& [p, l] : live)
    if (p != self && l.activity->wake >= 0) (void)!::write(l.activity->wake, &one, sizeof one);
}

std::string FakeVertica::Impl::lock_conflict(std::uint32_t self,
                                             const std::map<std::string, std::string>& wants,
                                             bool grant) {
  // mu is held from the first check to the grant. Two sessions that want the same free table are
  // thus handled one after the other, and the second finds the first one's lock.
  std::lock_guard lock(mu);
  for (const auto& [table, mode] : wants) {
    for (const auto& [p, l] : live) {
      if (p == self) continue;
      std::lock_guard alock(l.activity->mu);
      const auto held = l.activity->locks.find(table);
      // Insert locks share a table; an exclusive one shares it with none.
      if (held == l.activity->locks.end() || (mode != "X" && held->second != "X")) continue;
      // Names the holder's user and the statement that took the lock; wait_for_locks puts "Locking
      // failure: " before it when the time-out passes.
      return "Timed out " + mode + " locking Table:public." + table + ". " + held->second +
             " held by [user " + l.activity->user + " (" + l.activity->lockers[table] +
             ")]. Your current transaction isolation level is READ COMMITTED";
    }
  }
  const auto me = live.find(self);
  // A statement outside a transaction asks without a grant, as it holds nothing once it has
  // finished. An entry missing from `live` is treated the same way.
  if (!grant || me == live.end()) return {};
  Live::Activity& a = *me->second.activity;
  std::lock_guard alock(a.mu);
  if (a.locks.empty()) a.locked_since = now_utc_text();
  for (const auto& [table, mode] : wants) {
    auto& held = a.locks[table];
    if (held.empty() || (mode == "X" && held != "X")) a.lockers[table] = a.statement;
    if (held != "X") held = mode;
  }
  return {};
}

namespace {

// The system views as SQLite databases beside the data file, shared by every
// connection. Relations of the schema public are read from the data file
// itself before each statement that reads the catalog; every other row
// (other schemas, sequences, functions, projection storage) is a model row
// that tests write.
constexpr char kCatalogSchema[] =
    "CREATE TABLE IF NOT EXISTS v_catalog.schemata (schema_id INT, schema_name VARCHAR, "
    "is_system_schema BOOLEAN);"
    "CREATE TABLE IF NOT EXISTS v_catalog.tables (table_schema VARCHAR, table_name VARCHAR, "
    "is_system_table BOOLEAN, is_temp_table BOOLEAN);"
    "CREATE TABLE IF NOT EXISTS v_catalog.views (table_schema VARCHAR, table_name VARCHAR, "
    "is_system_view BOOLEAN, view_definition VARCHAR);"
    "CREATE TABLE IF NOT EXISTS v_catalog.comments (object_schema VARCHAR, object_name VARCHAR, "
    "object_type VARCHAR, comment VARCHAR);"
    "CREATE TABLE IF NOT EXISTS v_catalog.sequences (sequence_schema VARCHAR, sequence_name "
    "VARCHAR, identity_table_name VARCHAR);"
    "CREATE TABLE IF NOT EXISTS v_catalog.user_functions (schema_name VARCHAR, function_name "
    "VARCHAR, function_argument_type VARCHAR, function_return_type VARCHAR, function_definition "
    "VARCHAR);"
    "CREATE TABLE IF NOT EXISTS v_catalog.columns (table_schema VARCHAR, table_name VARCHAR, "
    "column_name VARCHAR, data_type VARCHAR, is_nullable BOOLEAN, column_default VARCHAR, "
    "is_identity BOOLEAN, ordinal_position INT);"
    "CREATE TABLE IF NOT EXISTS v_catalog.view_columns (table_schema VARCHAR, table_name "
    "VARCHAR, column_name VARCHAR, data_type VARCHAR, ordinal_position INT);"
    "CREATE TABLE IF NOT EXISTS v_catalog.constraint_columns (constraint_id INT, table_schema "
    "VARCHAR, table_name VARCHAR, constraint_name VARCHAR, constraint_type VARCHAR, column_name "
    "VARCHAR, reference_table_schema VARCHAR, reference_table_name VARCHAR, "
    "reference_column_name VARCHAR);"
    "CREATE TABLE IF NOT EXISTS v_catalog.table_constraints (constraint_id INT, constraint_name "
    "VARCHAR, predicate VARCHAR);"
    "CREATE TABLE IF NOT EXISTS v_catalog.primary_keys (constraint_name VARCHAR, table_schema "
    "VARCHAR, table_name VARCHAR, column_name VARCHAR, ordinal_position INT);"
    "CREATE TABLE IF NOT EXISTS v_catalog.foreign_keys (constraint_name VARCHAR, table_schema "
    "VARCHAR, table_name VARCHAR, column_name VARCHAR, ordinal_position INT, "
    "reference_table_schema VARCHAR, reference_table_name VARCHAR, reference_column_name "
    "VARCHAR);"
    "CREATE TABLE IF NOT EXISTS v_catalog.projections (projection_id INT, projection_schema "
    "VARCHAR, projection_name VARCHAR, anchor_table_name VARCHAR, is_segmented BOOLEAN, "
    "segment_expression VARCHAR, is_super_projection BOOLEAN);"
    "CREATE TABLE IF NOT EXISTS v_catalog.projection_columns (projection_name VARCHAR, "
    "table_schema VARCHAR, table_name VARCHAR, table_column_name VARCHAR, sort_position INT);"
    "CREATE TABLE IF NOT EXISTS v_catalog.view_tables (table_schema VARCHAR, table_name VARCHAR, "
    "reference_table_schema VARCHAR, reference_table_name VARCHAR);"
    "CREATE TABLE IF NOT EXISTS v_monitor.projection_storage (anchor_table_schema VARCHAR, "
    "anchor_table_name VARCHAR, projection_id INT, node_name VARCHAR, row_count INT, used_bytes "
    "INT);"
    "CREATE TABLE IF NOT EXISTS v_monitor.sessions (session_id VARCHAR, user_name VARCHAR, "
    "client_hostname VARCHAR, transaction_id VARCHAR, statement_id INT, statement_start "
    "VARCHAR, current_statement VARCHAR);"
    "CREATE TABLE IF NOT EXISTS v_monitor.locks (transaction_id VARCHAR, object_name VARCHAR, "
    "lock_mode VARCHAR, lock_scope VARCHAR, grant_timestamp VARCHAR);"
    "CREATE TABLE IF NOT EXISTS v_monitor.configuration_parameters (parameter_name VARCHAR, "
    "current_value VARCHAR, groups VARCHAR, description VARCHAR);";

// The order of the statements matters. primary_keys is filled before constraint_columns and the
// projections, which read it, and projection_columns is emptied before projections, because its
// DELETE looks up which projections are generated ones. The words replaced out of the types are
// the marker that sqlite_form put in. It must run as a whole, which refresh_catalog ensures with a
// savepoint.
constexpr char kCatalogRefresh[] =
    "DELETE FROM v_catalog.schemata WHERE schema_name IN ('public', 'v_catalog', 'v_monitor');"
    "INSERT INTO v_catalog.schemata VALUES (1, 'public', 0), (2, 'v_catalog', 1), "
    "(3, 'v_monitor', 1);"
    "DELETE FROM v_catalog.tables WHERE table_schema = 'public';"
    "INSERT INTO v_catalog.tables SELECT 'public', name, 0, 0 FROM main.sqlite_master "
    "WHERE type = 'table' AND substr(name, 1, 7) <> 'sqlite_';"
    "DELETE FROM v_catalog.views WHERE table_schema = 'public';"
    "INSERT INTO v_catalog.views SELECT 'public', name, 0, trim(substr(sql, instr(upper(sql), ' "
    "AS ') + 4)) FROM main.sqlite_master WHERE type = 'view';"
    // Columns: a lone INTEGER primary key is SQLite's row number, which the
    // server fills in as Vertica fills an identity column.
    "DELETE FROM v_catalog.columns WHERE table_schema = 'public';"
    "INSERT INTO v_catalog.columns SELECT 'public', m.name, p.name, replace(lower(p.type), ' "
    "zvtext', ''), "
    "NOT p.\"notnull\" AND p.pk = 0, p.dflt_value, p.pk = 1 AND upper(p.type) = 'INTEGER' AND "
    "(SELECT COUNT(*) FROM pragma_table_info(m.name, 'main') q WHERE q.pk > 0) = 1, p.cid + 1 "
    "FROM main.sqlite_master m, temp.zv_cols p WHERE p.tname = m.name AND m.type = 'table' AND "
    "substr(m.name, 1, 7) <> 'sqlite_';"
    "DELETE FROM v_catalog.view_columns WHERE table_schema = 'public';"
    "INSERT INTO v_catalog.view_columns SELECT 'public', m.name, p.name, replace(lower(p.type), ' "
    "zvtext', ''), "
    "p.cid + 1 FROM main.sqlite_master m, temp.zv_cols p WHERE p.tname = m.name AND m.type = "
    "'view';"
    // Keys: the primary key, each foreign key (its target's key columns when
    // it names none) and each UNIQUE constraint.
    "DELETE FROM v_catalog.constraint_columns WHERE table_schema = 'public';"
    "DELETE FROM v_catalog.primary_keys WHERE table_schema = 'public';"
    "DELETE FROM v_catalog.foreign_keys WHERE table_schema = 'public';"
    "INSERT INTO v_catalog.primary_keys SELECT m.name || '_pk', 'public', m.name, p.name, p.pk "
    "FROM main.sqlite_master m, temp.zv_cols p WHERE p.tname = m.name AND m.type = 'table' AND "
    "p.pk > 0;"
    "INSERT INTO v_catalog.foreign_keys SELECT m.name || '_fk_' || f.id, 'public', m.name, "
    "f.\"from\", f.seq + 1, 'public', f.\"table\", COALESCE(f.\"to\", (SELECT q.name FROM "
    "temp.zv_cols q WHERE q.tname = f.\"table\" AND q.pk = f.seq + 1)) FROM main.sqlite_master "
    "m, pragma_foreign_key_list(m.name, 'main') f WHERE m.type = 'table';"
    "INSERT INTO v_catalog.constraint_columns SELECT NULL, table_schema, table_name, "
    "constraint_name, 'p', column_name, NULL, NULL, NULL FROM v_catalog.primary_keys WHERE "
    "table_schema = 'public';"
    "INSERT INTO v_catalog.constraint_columns SELECT NULL, table_schema, table_name, "
    "constraint_name, 'f', column_name, reference_table_schema, reference_table_name, "
    "reference_column_name FROM v_catalog.foreign_keys WHERE table_schema = 'public';"
    "INSERT INTO v_catalog.constraint_columns SELECT NULL, 'public', m.name, m.name || '_uk_' || "
    "l.seq, 'u', i.name, NULL, NULL, NULL FROM main.sqlite_master m, pragma_index_list(m.name, "
    "'main') l, pragma_index_info(l.name, 'main') i WHERE m.type = 'table' AND l.origin = 'u';"
    // One super projection per table, sorted and segmented by its key, with
    // numbers from 1000000 up; projections below that are model rows.
    "DELETE FROM v_catalog.projection_columns WHERE table_schema = 'public' AND "
    "projection_name IN (SELECT projection_name FROM v_catalog.projections WHERE "
    "projection_schema = 'public' AND projection_id >= 1000000);"
    "DELETE FROM v_catalog.projections WHERE projection_schema = 'public' AND projection_id >= "
    "1000000;"
    "INSERT INTO v_catalog.projections SELECT 1000000 + m.rootpage, 'public', m.name || "
    "'_super', m.name, k.cols IS NOT NULL, 'hash(' || k.cols || ')', 1 FROM main.sqlite_master "
    "m LEFT JOIN (SELECT table_name, group_concat(column_name, ', ') AS cols FROM (SELECT * FROM "
    "v_catalog.primary_keys WHERE table_schema = 'public' ORDER BY ordinal_position) GROUP BY "
    "table_name) k ON k.table_name = m.name WHERE m.type = 'table' AND substr(m.name, 1, 7) <> "
    "'sqlite_';"
    "INSERT INTO v_catalog.projection_columns SELECT m.name || '_super', 'public', m.name, "
    "p.name, CASE WHEN p.pk > 0 THEN p.pk - 1 END FROM main.sqlite_master m, "
    "temp.zv_cols p WHERE p.tname = m.name AND m.type = 'table' AND substr(m.name, 1, 7) <> "
    "'sqlite_';";

// ATTACH belongs to one connection, so start and each session do this for themselves. The schema
// names v_catalog and v_monitor then work in client SQL as they stand. False means that a file
// could not be attached.
bool attach_catalog(sqlite3* db, const std::string& data_file) {
  for (const char* name : {"v_catalog", "v_monitor"}) {
    sqlite3_stmt* st = nullptr;
    if (fake_sqlite::prepare(db, "ATTACH DATABASE ? AS ?", -1, &st, nullptr) != SQLITE_OK)
      return false;
    // The files lie beside the data file, as in data.db.v_catalog. stop builds the same names when
    // it removes a temporary store, so the two must agree.
    const std::string file = data_file + "." + name;
    sqlite3_bind_text(st, 1, file.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, name, -1, SQLITE_STATIC);
    const bool ok = sqlite3_step(st) == SQLITE_DONE;
    sqlite3_finalize(st);
    if (!ok) return false;
    // In WAL mode, sessions can go on reading the views while another one writes them again.
    sqlite3_exec(db, (std::string("PRAGMA ") + name + ".journal_mode=WAL").c_str(), nullptr,
                 nullptr, nullptr);
  }
  return true;
}

// ---- primary keys ----
// Vertica accepts duplicate keys unless the constraint is ENABLED; SQLite
// enforces every PRIMARY KEY. A CREATE TABLE's key that is not ENABLED is
// therefore taken out of the SQLite text (its columns become NOT NULL, as
// Vertica makes them) and written into a comment at the end of the column
// list, `/* zv_keys: a, b */`, which the catalog reads back as the key. A
// lone INTEGER PRIMARY KEY stays: it is SQLite's row number, which the fake
// shows as an identity column.
constexpr std::string_view kKeysMark = "/* zv_keys: ";

// Removes the outer quotes and reduces doubled ones: "a""b" becomes a"b. The loop leaves out the
// closing quote, and the extra step skips the second half of a pair. A bare name comes back as it
// was, with its case unchanged.
std::string unquoted(std::string name) {
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
    std::string out;
    for (std::size_t i = 1; i + 1 < name.size(); ++i) {
      out += name[i];
      if (name[i] == '"' && name[i + 1] == '"') ++i;
    }
    return out;
  }
  return name;
}

// The first name of a column definition, quoted or not.
std::string leading_name(const std::string& item) {
  std::size_t i = 0;
  while (i < item.size() && std::isspace(static_cast<unsigned char>(item[i]))) ++i;
  if (i < item.size() && item[i] == '"') {
    std::size_t e = i + 1;
    // Moves to the closing quote by stepping over doubled ones two characters at a time, so "a""b"
    // INT gives the name a"b. Without the double step the second half of a pair would look like
    // the end.
    while (e < item.size() && !(item[e] == '"' && (e + 1 >= item.size() || item[e + 1] != '"')))
      e += item[e] == '"' ? 2 : 1;
    return unquoted(item.substr(i, e + 1 - i));
  }
  std::size_t e = i;
  while (e < item.size() && (std::isalnum(static_cast<unsigned char>(item[e])) || item[e] == '_'))
    ++e;
  return item.substr(i, e - i);
}

// Splits a column list at its top-level commas (quotes and parentheses kept).
std::vector<std::string> column_items(const std::string& body) {
  // For id INT, v NUMERIC(10,2), PRIMARY KEY (a, b) the result is three items, since the other
  // commas lie at depth 1. Spaces around the items are kept, so callers trim where they compare. A
  // doubled quote closes and reopens at once, which needs no special case, and an empty text gives
  // one empty item.
  std::vector<std::string> out;
  std::string cur;
  int depth = 0;
  char quote = 0;
  for (char c : body) {
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == ',' && depth == 0) {
      out.push_back(cur);
      cur.clear();
      continue;
    }
    cur += c;
  }
  out.push_back(cur);
  return out;
}

std::string without_keys(const std::string& text) {
  static const std::regex create(
      R"(\bCREATE\s+(?:(?:LOCAL|GLOBAL)\s+)?(?:TEMP(?:ORARY)?\s+)?TABLE\s+(?:IF\s+NOT\s+EXISTS\s+)?(?:"(?:[^"]|"")+"|\w+)(?:\s*\.\s*(?:"(?:[^"]|"")+"|\w+))?\s*\()",
      std::regex::icase);
  // Matches an item that is a table constraint as a whole. Group 2 is the column list and group 3
  // the optional ENABLED or DISABLED, which decides what happens to the key.
  static const std::regex table_key(
      R"(^\s*(CONSTRAINT\s+(?:"(?:[^"]|"")+"|\w+)\s+)?PRIMARY\s+KEY\s*\(([^)]*)\)\s*(ENABLED|DISABLED)?\s*$)",
      std::regex::icase);
  static const std::regex column_key(R"(\bPRIMARY\s+KEY\b(\s+(ENABLED|DISABLED)\b)?)",
                                     std::regex::icase);
  static const std::regex enabled_word(R"(\s+ENABLED\b)", std::regex::icase);
  static const std::regex disabled_word(R"(\s+DISABLED\b)", std::regex::icase);
  // Matches only when the definition ends right after PRIMARY KEY. The type must be the full word
  // INTEGER, because SQLite makes no other type its row number; id INT PRIMARY KEY is handled as
  // an ordinary key.
  static const std::regex integer_type(
      R"(^\s*(?:"(?:[^"]|"")+"|\w+)\s+INTEGER\s+PRIMARY\s+KEY\s*$)", std::regex::icase);
  std::string out;
  std::size_t at = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), create), end; it != end; ++it) {
    // `open` is the first character inside the list, since the expression ends with the
    // parenthesis. A match that starts its list inside one already rewritten is skipped, as its
    // text has been copied out.
    const std::size_t open = static_cast<std::size_t>(it->position() + it->length());
    if (open < at) continue;
    // The column list's closing parenthesis.
    int depth = 1;
    char quote = 0;
    std::size_t close = open;
    // The loop stops one past the parenthesis that brings the depth to zero, which the decrement
    // after it takes back. Parentheses within quotes, as in a DEFAULT ')', are not counted.
    for (; close < text.size() && depth > 0; ++close) {
      const char c = text[close];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '\'' || c == '"') {
        quote = c;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        --depth;
      }
    }
    // A list that is never closed stays as written, so that SQLite reports the syntax error on it.
    if (depth != 0) break;
    --close;
    std::vector<std::string> items = column_items(text.substr(open, close - open));
    std::vector<std::string> keys, kept;
    bool changed = false;
    for (std::string& item : items) {
      std::smatch m;
      if (std::regex_match(item, m, table_key)) {
        // An ENABLED key stays a real SQLite key and is enforced; just the word goes, which SQLite
        // does not know. Otherwise the item is left out of `kept` and its columns are remembered
        // for the comment.
        if (m[3].matched && upper(m[3].str()) == "ENABLED") {
          kept.push_back(std::regex_replace(item, enabled_word, ""));
        } else {
          for (const std::string& c : column_items(m[2].str()))
            keys.push_back(unquoted(trimmed(c)));
        }
        changed = true;
        continue;
      }
      // The same choice for a key written behind a column. Here the column itself has to stay, so
      // only the words PRIMARY KEY are taken out of it.
      if (std::regex_search(item, m, column_key)) {
        const bool enabled = m[2].matched && upper(m[2].str()) == "ENABLED";
        if (enabled) {
          item = std::regex_replace(item, enabled_word, "");
        } else if (!m[2].matched && std::regex_match(item, integer_type)) {
          // SQLite's row number: kept as it is.
        } else {
          keys.push_back(leading_name(item));
          // The match refers to positions within `item`, so the new text is put together from
          // copies before `item` is overwritten. b INT PRIMARY KEY DISABLED becomes b INT NOT
          // NULL.
          item = std::string(m.prefix()) + "NOT NULL" + std::string(m.suffix());
          item = std::regex_replace(item, disabled_word, "");
        }
        changed = true;
      }
      kept.push_back(item);
    }
    if (!changed) continue;
    // Vertica's key columns are NOT NULL, ENABLED or not (SQLite's are not).
    std::vector<std::string> key_columns = keys;
    // The list so far holds the keys that were moved out. This adds the columns of the keys that
    // stayed, because SQLite lets NULL into most PRIMARY KEY columns.
    for (const std::string& item : kept) {
      std::smatch m;
      if (std::regex_match(item, m, table_key))
        for (const std::string& c : column_items(m[2].str()))
          key_columns.push_back(unquoted(trimmed(c)));
      else if (std::regex_search(item, column_key))
        key_columns.push_back(leading_name(item));
    }
    static const std::regex not_null(R"(\bNOT\s+NULL\b)", std::regex::icase);
    for (std::string& item : kept) {
      // Table constraints are no columns and are passed over, as are columns that already say NOT
      // NULL. The names compared here have lost their quotes on both sides.
      if (std::regex_match(item, table_key) || std::regex_search(item, not_null)) continue;
      const std::string name = leading_name(item);
      if (std::find(key_columns.begin(), key_columns.end(), name) != key_columns.end())
        item += " NOT NULL";
    }
    std::string list;
    for (std::size_t i = 0; i < kept.size(); ++i) list += (i ? "," : "") + kept[i];
    // The comment goes inside the parentheses because SQLite keeps the text of a CREATE TABLE in
    // sqlite_master, and that text is what zv_key_ordinal is given to search.
    if (!keys.empty()) {
      list += " " + std::string(kKeysMark);
      for (std::size_t i = 0; i < keys.size(); ++i) list += (i ? ", " : "") + keys[i];
      list += " */";
    }
    // Copies what lies between the last rewritten list and this one, then the new list. `at` is
    // left on the closing parenthesis, which the next copy brings along.
    out.append(text, at, open - at).append(list);
    at = close;
  }
  if (at == 0) return text;
  out.append(text, at, std::string::npos);
  return out;
}

// The place (from 1) of `column` in the key a table's SQLite text records in
// its comment, or 0.
void key_ordinal_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const char* sql = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const char* column = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
  // 0 means that the column is in no recorded key. zv_cols relies on it, as it turns any higher
  // number into NOT NULL and a place in the key.
  if (!sql || !column) return sqlite3_result_int(ctx, 0);
  const std::string_view text(sql);
  // The last mark is taken, as without_keys writes it at the very end of the list, behind any
  // comment the client wrote.
  const std::size_t mark = text.rfind(kKeysMark);
  if (mark == std::string_view::npos) return sqlite3_result_int(ctx, 0);
  const std::size_t from = mark + kKeysMark.size();
  const std::size_t end = text.find(" */", from);
  const std::string list(text.substr(from, end == std::string_view::npos ? end : end - from));
  int n = 0;
  // Counts through the names: in "a, b" the column b gives 2. The comparison is exact, so the
  // column name must be spelled as in the key.
  for (const std::string& c : column_items(list)) {
    ++n;
    if (trimmed(c) == column) return sqlite3_result_int(ctx, n);
  }
  sqlite3_result_int(ctx, 0);
}

// The few forms of Vertica's SQL that SQLite writes otherwise: ILIKE (SQLite's
// LIKE already ignores ASCII case), the qualifier public (the data file's own
// schema, main) and `x::type` casts, where x is a name, a call, a
// parenthesised expression or a parameter.
// The first word of a statement only SQLite has (ATTACH, DETACH, PRAGMA,
// VACUUM): Vertica has no such statement, and SQLite's would open or write
// files outside the fake's store.
std::optional<std::string> sqlite_only_word(const std::string& sql) {
  std::size_t i = 0;
  for (;;) {
    while (i < sql.size() && (std::isspace(static_cast<unsigned char>(sql[i])) || sql[i] == '('))
      ++i;
    if (sql.compare(i, 2, "--") == 0) {
      // Leaves the position on the line break itself, which the loop over spaces then steps
      // across.
      i = sql.find('\n', i);
      if (i == std::string::npos) return std::nullopt;
    } else if (sql.compare(i, 2, "/*") == 0) {
      i = sql.find("*/", i);
      if (i == std::string::npos) return std::nullopt;
      i += 2;
    } else {
      break;
    }
  }
  std::size_t end = i;
  while (end < sql.size() && std::isalpha(static_cast<unsigned char>(sql[end]))) ++end;
  // Returned as the client wrote it, because the callers quote it in a syntax error.
  const std::string word = sql.substr(i, end - i);
  for (const char* w : {"ATTACH", "DETACH", "PRAGMA", "VACUUM"})
    if (upper(word) == w) return word;
  return std::nullopt;
}

// Applies its changes one after another to the whole text, several statements included. SELECT
// a::int FROM public.t comes out as SELECT CAST(a AS int) FROM main.t. It works on text and not on
// tokens, so the same letters inside a string literal are rewritten too.
std::string sqlite_form(const std::string& sql) {
  static const std::regex ilike(R"(\bILIKE\b)", std::regex::icase);
  // The schema public is the data file itself, SQLite's main.
  static const std::regex in_public(R"((^|[^\w."])(?:"public"|public)\s*\.\s*(?=["\w]))",
                                    std::regex::icase);
  std::string text = std::regex_search(sql, ilike) ? std::regex_replace(sql, ilike, "LIKE") : sql;
  // A NUMERIC column keeps its values' exact decimal text: the marker gives
  // it SQLite's text affinity (a plain NUMERIC column would turn the text
  // into a double); the catalog leaves the marker out.
  static const std::regex table_ddl(R"(\b(CREATE|ALTER)\s+(\w+\s+)*TABLE\b)", std::regex::icase);
  static const std::regex numeric(R"(\b(NUMERIC|DECIMAL|NUMBER|MONEY)\b)", std::regex::icase);
  if (std::regex_search(text, table_ddl)) {
    // price NUMERIC(10,2) becomes price NUMERIC ZVTEXT(10,2). SQLite derives text affinity from
    // the letters TEXT in a declared type, while column_check and type_of_decl still find NUMERIC
    // in it. The catalog refresh removes the lower-cased word again, so its spelling is fixed in
    // both places.
    text = std::regex_replace(text, numeric, "$1 ZVTEXT");
    text = without_keys(text);
  }
  // The plain search for the word spares most statements the slower expression.
  std::string lower = text;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("public") != std::string::npos && std::regex_search(text, in_public))
    text = std::regex_replace(text, in_public, "$1main.");
  const auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  // Each turn replaces one cast and goes on behind it, at the place where a second one would
  // start. With a::int::varchar the first turn leaves CAST(a AS int)::varchar, and the second
  // finds the closing parenthesis, walks back over the call and wraps it again.
  for (std::size_t at = text.find("::"); at != std::string::npos; at = text.find("::", at)) {
    std::size_t type_end = at + 2;
    while (type_end < text.size() && word(text[type_end])) ++type_end;
    std::size_t start = at;
    if (start > 0 && text[start - 1] == '?') {
      --start;
    } else {
      // Walks left to the parenthesis that matches the last one, counting depth on the way. For
      // f(a, (b))::int it stops at the one after f, and the name loop below then takes in f.
      if (start > 0 && text[start - 1] == ')') {
        int depth = 0;
        do {
          --start;
          if (text[start] == ')') ++depth;
          if (text[start] == '(') --depth;
        } while (start > 0 && depth > 0);
      }
      // The name before a call's parentheses, or the name itself, with its
      // qualifier.
      while (start > 0 && (word(text[start - 1]) || text[start - 1] == '.')) --start;
    }
    // Without an operand or a type name there is nothing to build, so the two colons stay and the
    // search moves past them. A cast behind a quoted text ends here as well.
    if (start == at || type_end == at + 2) {
      at += 2;
      continue;
    }
    const std::string cast = "CAST(" + text.substr(start, at - start) + " AS " +
                             text.substr(at + 2, type_end - at - 2) + ")";
    text.replace(start, type_end - start, cast);
    at = start + cast.size();
  }
  return text;
}

// EXPLAIN's answer in Vertica's text form, one row per line, built from
// SQLite's own query plan of the statement: each step of SQLite's plan is a
// path of Vertica's (a table read is a STORAGE ACCESS, a temporary B-tree a
// SORT or a GROUPBY, a subquery or compound its own path), nested as SQLite
// nests them. Empty when SQLite cannot plan the statement.
std::vector<std::string> vertica_plan(sqlite3* db, const std::string& statement,
                                      const std::string& as_written, std::string& error) {
  // The statement is planned but not run. On failure the result is empty and `error` holds
  // SQLite's text, and the connection keeps the failure for sqlite_failure to read.
  sqlite3_stmt* st = nullptr;
  const std::string sql = "EXPLAIN QUERY PLAN " + statement;
  if (fake_sqlite::prepare(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(db);
    sqlite3_finalize(st);
    return {};
  }
  struct Step {
    int id, parent;
    std::string detail;
  };
  // The steps are collected before the output is built, because walk goes through them again for
  // each parent. Column 0 is the step's id, 1 its parent and 3 its description.
  std::vector<Step> steps;
  while (sqlite3_step(st) == SQLITE_ROW) {
    const unsigned char* d = sqlite3_column_text(st, 3);
    steps.push_back({sqlite3_column_int(st, 0), sqlite3_column_int(st, 1),
                     d ? reinterpret_cast<const char*>(d) : ""});
  }
  sqlite3_finalize(st);
  std::vector<std::string> out = {" ------------------------------ ",
                                  " QUERY PLAN DESCRIPTION: ",
                                  " ------------------------------",
                                  "",
                                  " EXPLAIN " + as_written + ";",
                                  "",
                                  " Access Path:"};
  int path = 0;
  // Lists the children of one step in SQLite's order and calls itself for theirs, one level
  // deeper. Steps without a parent have 0 there, which is where the walk begins. It is a
  // std::function because a plain lambda cannot name itself.
  const std::function<void(int, int)> walk = [&](int parent, int depth) {
    for (const Step& step : steps) {
      if (step.parent != parent) continue;
      const std::string& d = step.detail;
      std::string op;
      std::string table;
      // The table is the word after SCAN or SEARCH. SEARCH t USING INDEX i (a=?) gives a storage
      // access for t, its projection t_super, the name the catalog refresh makes up, and the
      // filter a=?.
      if (d.rfind("SCAN ", 0) == 0 || d.rfind("SEARCH ", 0) == 0) {
        table = d.substr(d.find(' ') + 1);
        table = table.substr(0, table.find(' '));
        op = "STORAGE ACCESS for " + table;
      } else if (d.find("ORDER BY") != std::string::npos) {
        op = "SORT [TOPK]";
      } else if (d.find("GROUP BY") != std::string::npos ||
                 d.find("DISTINCT") != std::string::npos) {
        op = "GROUPBY HASH (GLOBAL RESEGMENT GROUPS)";
      } else if (d.rfind("COMPOUND", 0) == 0 || d.find("UNION") != std::string::npos) {
        op = "UNION ALL";
      } else if (d.find("SUBQUERY") != std::string::npos || d.rfind("CO-ROUTINE", 0) == 0 ||
                 d.rfind("MATERIALIZE", 0) == 0) {
        op = "SELECT";
      } else {
        op = "SELECT";
      }
      std::string indent;
      for (int k = 0; k < depth; ++k) indent += "| ";
      // Numbers rise as the paths are written, so a parent has a lower number than the steps below
      // it.
      out.push_back(" " + indent + "+-" + op + " [Cost: 1, Rows: 1 (NO STATISTICS)] (PATH ID: " +
                    std::to_string(++path) + ")");
      if (!table.empty()) {
        out.push_back(" " + indent + "|  Projection: public." + table + "_super");
        if (d.rfind("SEARCH ", 0) == 0) {
          // The condition runs from the first parenthesis to the end; the length leaves out the
          // closing one.
          const auto open = d.find('(');
          if (open != std::string::npos)
            out.push_back(" " + indent + "|  Filter: " + d.substr(open + 1, d.size() - open - 2));
        }
        out.push_back(" " + indent + "|  Execute on: All Nodes");
      }
      walk(step.id, depth + 1);
    }
  };
  walk(0, 0);
  // A statement without any steps still gets one path, so the answer has the usual shape.
  if (path == 0)
    out.push_back(" +-SELECT  [Cost: 1, Rows: 1] (PATH ID: 1)"),
        out.push_back(" |  Execute on: Query Initiator");
  return out;
}

// Statements that read the system views, whose rows for the schema public
// are then written afresh from the data file.
bool reads_catalog(const std::string& sql) {
  if (sql.find("v_catalog.") != std::string::npos) return true;
  // EXPORT_OBJECTS reads the views inside its own function, so the statement calling it need not
  // name v_catalog.
  static const std::regex export_call(R"(\bEXPORT_OBJECTS\s*\()", std::regex::icase);
  return std::regex_search(sql, export_call);
}

// A name is left bare when it consists of lower-case letters, digits and underscores and does not
// start with a digit. Otherwise it is quoted, with inner quotes doubled: orders stays, Orders
// becomes "Orders", and an empty name becomes a pair of quotes.
std::string export_name(const std::string& name) {
  const bool plain = !name.empty() && !std::isdigit(static_cast<unsigned char>(name[0])) &&
                     std::all_of(name.begin(), name.end(), [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
                     });
  if (plain) return name;
  std::string out = "\"";
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// The rows of a statement on the function's own connection, as texts.
std::vector<std::vector<std::optional<std::string>>> rows_of(
    sqlite3* db, const char* sql, const std::vector<std::string>& values) {
  // A statement that cannot be prepared gives no rows, the same as one that finds nothing. The
  // values are bound in order, to the first placeholder and onwards.
  std::vector<std::vector<std::optional<std::string>>> out;
  sqlite3_stmt* st = nullptr;
  if (fake_sqlite::prepare(db, sql, -1, &st, nullptr) != SQLITE_OK) return out;
  for (std::size_t i = 0; i < values.size(); ++i)
    sqlite3_bind_text(st, static_cast<int>(i + 1), values[i].c_str(), -1, SQLITE_TRANSIENT);
  while (sqlite3_step(st) == SQLITE_ROW) {
    auto& row = out.emplace_back();
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      // Copied at once, since SQLite's pointer is good only until the next step. NULL stays apart
      // from an empty text, which callers use to leave out a missing default.
      row.push_back(t ? std::optional<std::string>(t) : std::nullopt);
    }
  }
  sqlite3_finalize(st);
  return out;
}

// EXPORT_OBJECTS('', name, ksafe): the definition of one table (columns,
// key, super projections), view or sequence, composed from the system views
// in the server's layout; an empty text for an object it does not know.
// The name is schema.name, each part in double quotes or bare.
void export_objects(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // Splits the name into its parts at dots outside quotes, so "a.b".t has the parts a.b and t. A
  // NULL argument gives a single empty part and ends as an unknown object.
  const auto* arg = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
  std::vector<std::string> parts(1);
  for (const char* p = arg ? arg : ""; *p; ++p) {
    if (*p == '"') {
      // Runs to a quote that is not doubled. For a doubled one the first quote is kept and the
      // second skipped, and a name without its closing quote ends the reading.
      for (++p; *p && !(*p == '"' && p[1] != '"'); ++p) {
        parts.back() += *p;
        if (*p == '"') ++p;
      }
      if (!*p) break;
    } else if (*p == '.') {
      parts.emplace_back();
    } else {
      parts.back() += *p;
    }
  }
  // Exactly a schema and a name are expected; with one part or three the answer is the empty text.
  if (parts.size() != 2) return sqlite3_result_text(ctx, "", 0, SQLITE_STATIC);
  sqlite3* db = sqlite3_context_db_handle(ctx);
  const std::vector<std::string> key{parts[0], parts[1]};
  const std::string qualified = export_name(parts[0]) + "." + export_name(parts[1]);
  std::string text;
  const auto column_list = [](const auto& rows, std::size_t i) {
    std::string list;
    for (const auto& r : rows) list += (list.empty() ? "" : ", ") + export_name(r[i].value_or(""));
    return list;
  };
  // Tables are looked for first, then views, then sequences, so a name that exists as more than
  // one is written as the first of these. The function's own connection runs the lookups, which
  // read rows that refresh_catalog has written just before.
  if (!rows_of(db,
               "SELECT 1 FROM v_catalog.tables WHERE table_schema = ? AND table_name = ? AND NOT "
               "is_system_table",
               key)
           .empty()) {
    const auto columns = rows_of(db,
                                 "SELECT column_name, data_type, is_nullable, column_default, "
                                 "is_identity FROM v_catalog.columns WHERE table_schema = ? AND "
                                 "table_name = ? ORDER BY ordinal_position",
                                 key);
    text = "CREATE TABLE " + qualified + "\n(\n";
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const auto& c = columns[i];
      text += "    " + export_name(c[0].value_or("")) + " " + c[1].value_or("");
      // The flags come back as the texts 1 and 0. Comparing them with an optional makes a NULL
      // flag count as neither.
      if (c[4] == std::optional<std::string>("1")) text += " IDENTITY";
      if (c[3] && !c[3]->empty()) text += " DEFAULT " + *c[3];
      if (c[2] == std::optional<std::string>("0")) text += " NOT NULL";
      text += i + 1 < columns.size() ? ",\n" : "\n";
    }
    text += ");\n";
    const auto key_rows = rows_of(db,
                                  "SELECT constraint_name, column_name FROM "
                                  "v_catalog.primary_keys WHERE table_schema = ? AND table_name "
                                  "= ? ORDER BY ordinal_position",
                                  key);
    if (!key_rows.empty())
      text += "\nALTER TABLE " + qualified + " ADD CONSTRAINT " +
              export_name(key_rows[0][0].value_or("")) + " PRIMARY KEY (" +
              column_list(key_rows, 1) + ") DISABLED;\n";
    for (const auto& p :
         rows_of(db,
                 "SELECT projection_name, is_segmented, segment_expression FROM "
                 "v_catalog.projections WHERE projection_schema = ? AND anchor_table_name = ? "
                 "AND is_super_projection ORDER BY projection_name",
                 key)) {
      std::vector<std::string> pkey{parts[0], parts[1], p[0].value_or("")};
      // Columns without a sort position take no part in ORDER BY. When none has one, as in a table
      // without a key, the clause is left out.
      const auto sorted = rows_of(db,
                                  "SELECT table_column_name FROM v_catalog.projection_columns "
                                  "WHERE table_schema = ? AND table_name = ? AND projection_name "
                                  "= ? AND sort_position IS NOT NULL ORDER BY sort_position",
                                  pkey);
      text += "\nCREATE PROJECTION " + export_name(parts[0]) + "." +
              export_name(p[0].value_or("")) + "\n(\n " + column_list(columns, 0) +
              "\n)\nAS\n SELECT " + column_list(columns, 0) + "\n FROM " + qualified + "\n";
      if (!sorted.empty()) text += " ORDER BY " + column_list(sorted, 0) + "\n";
      text += p[1] == std::optional<std::string>("1")
                  ? "SEGMENTED BY " + p[2].value_or("") + " ALL NODES KSAFE 1;\n"
                  : std::string("UNSEGMENTED ALL NODES;\n");
    }
    text += "\n";
  } else if (const auto view = rows_of(db,
                                       "SELECT view_definition FROM v_catalog.views WHERE "
                                       "table_schema = ? AND table_name = ?",
                                       key);
             !view.empty()) {
    text = "CREATE VIEW " + qualified + " AS\n " + view[0][0].value_or("") + ";\n\n";
  } else if (!rows_of(db,
                      "SELECT 1 FROM v_catalog.sequences WHERE sequence_schema = ? AND "
                      "sequence_name = ?",
                      key)
                  .empty()) {
    text = "CREATE SEQUENCE " + qualified + " CACHE 250000 ;\n\n";
  }
  // The text is local, so SQLite is told to copy it before the function returns.
  sqlite3_result_text(ctx, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// sleep(n): waits n seconds in short slices and stops early on a cancel,
// failing the statement as an interrupted one.
void sleep_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // The session's flag is read here because sqlite3_interrupt is noticed between SQLite's own
  // steps and cannot end a C function that is waiting. Slices of 5 ms bound how late a cancel is
  // seen. sleep(0.5) waits 500 ms.
  auto* cancelled = static_cast<std::atomic<bool>*>(sqlite3_user_data(ctx));
  const double secs = sqlite3_value_double(argv[0]);
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(static_cast<long long>(secs * 1000));
  while (std::chrono::steady_clock::now() < until) {
    if (cancelled->load()) {
      // The same code that sqlite3_interrupt produces, so sqlite_failure reports both as 57014.
      sqlite3_result_error_code(ctx, SQLITE_INTERRUPT);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  sqlite3_result_int(ctx, 0);
}

}  // namespace

// Handles a connection up to the point where its first real packet is known, and passes it to
// session unless it is a cancel. Each way out must free the TLS session if there is one; the
// socket itself is left to the caller.
void FakeVertica::Impl::serve(int fd) {
  Wire w{fd, nullptr};
  int connection;
  {
    std::lock_guard lock(mu);
    connection = ++next_connection;
  }
  bool silent;
  {
    std::lock_guard lock(mu);
    silent = fault == Fault::silent;
  }
  if (silent) {
    // Reads and drops what the client sends without answering, until the client goes away or stop
    // shuts the socket, which makes the read return.
    char c;
    while (!stopping && ::read(fd, &c, 1) > 0) {
    }
    return;
  }
  unsigned char head[8];
  // The packets that open a connection have no type byte: four bytes of length, which count
  // themselves, then a code or protocol version.
  if (!w.read_exact(head, 8)) return;
  std::uint32_t len = rd32(head), code = rd32(head + 4);
  // The request for TLS is just these eight bytes. The answer is a single letter without a frame,
  // and the client speaks TLS only after it has read S.
  if (len == 8 && code == 80877103) {
    record(ev(Event::Kind::ssl_request, connection));
    if (!ctx) {
      if (!w.write_all("N")) return;
    } else {
      if (!w.write_all("S")) return;
      w.ssl = SSL_new(ctx);
      SSL_set_fd(w.ssl, fd);
      if (SSL_accept(w.ssl) != 1) {
        SSL_free(w.ssl);
        return;
      }
    }
    // After the letter the client sends its real first packet, inside TLS if that was agreed, so
    // length and code are read again.
    if (!w.read_exact(head, 8)) {
      if (w.ssl) SSL_free(w.ssl);
      return;
    }
    len = rd32(head);
    code = rd32(head + 4);
  }
  // A cancel comes as the first packet, inside TLS when the client asked for it.
  if (len == 16 && code == 80877102) {
    // The body is the process number and the secret that the session sent in its K frame at
    // sign-in.
    unsigned char body[8];
    if (!w.read_exact(body, 8)) {
      if (w.ssl) SSL_free(w.ssl);
      return;
    }
    Event e = ev(Event::Kind::cancel, connection);
    e.pid = rd32(body);
    e.key = rd32(body + 4);
    e.connection = connection;
    {
      std::lock_guard lock(mu);
      auto it = live.find(e.pid);
      // Both must match, so knowing a process number alone cancels nothing. `accepted` tells that
      // the pair was right, even when nothing was running to be stopped. The lookup and the
      // interrupt share one hold of mu, which keeps `db` open meanwhile.
      if (it != live.end() && it->second.key == e.key) {
        e.accepted = true;
        // As on the server, a cancel stops what runs now; with nothing
        // running it is dropped, never kept for the next statement.
        if (it->second.running->load()) {
          // Both are needed: the flag ends waits in our own code, the interrupt ends a statement
          // that SQLite is running.
          it->second.cancelled->store(true);
          sqlite3_interrupt(it->second.db);
        }
      }
    }
    record(std::move(e));
    if (w.ssl) {
      // A cancel gets no answer in the protocol; the connection just ends.
      SSL_shutdown(w.ssl);
      SSL_free(w.ssl);
    }
    return;
  }
  session(w, connection, len, code);
  if (w.ssl) {
    SSL_shutdown(w.ssl);
    SSL_free(w.ssl);
  }
  (void)code;
}

// Runs one client's session from the startup packet to its end. serve has already read the first
// eight bytes, so the body is shorter by that much, and the upper limit is checked before memory
// is taken for it.
void FakeVertica::Impl::session(Wire& w, int connection, std::uint32_t len, std::uint32_t version) {
  if (len < 8 || len > 65536) return;
  std::string body(len - 8, '\0');
  if (!w.read_exact(body.data(), body.size())) return;
  Event startup = ev(Event::Kind::startup, connection);
  startup.version = version;
  // Names and values; Vertica's "protocol_version" value is a raw Int32.
  for (std::size_t i = 0; i < body.size() && body[i] != '\0';) {
    const std::string name = body.c_str() + i;
    i += name.size() + 1;
    std::string value;
    // Four bytes of number and one zero byte are stepped over. Read as a text, the number would
    // seem empty, because its first byte is zero, and the names after it would be read out of
    // step.
    if (name == "protocol_version" && i + 5 <= body.size()) {
      value = std::to_string(rd32(reinterpret_cast<const unsigned char*>(body.data() + i)));
      i += 5;
    } else {
      // When the packet ends right behind a name, `i` is already past the last byte. The bound
      // keeps the pointer inside the body, which is not empty here.
      value = body.c_str() + std::min(i, body.size() - 1);
      i += value.size() + 1;
    }
    startup.params.emplace_back(name, value);
  }
  std::string user, database;
  bool autocommit = true;
  for (const auto& [n, v] : startup.params) {
    if (n == "user") user = v;
    if (n == "database") database = v;
    if (n == "autocommit") autocommit = v != "off";
  }
  record(startup);
  // The startup is recorded before this check, so the transcript also shows one that was refused.
  if (version != 0x00030005) {
    w.write_all(frame('E', error_body("08P01", "Unsupported protocol version")));
    return;
  }

  // ---- sign-in ----
  std::uint32_t auth;
  {
    std::lock_guard lock(mu);
    // Copied under mu, as set_auth_code may change it while sessions are signing in. The session
    // then keeps to the one value throughout.
    auth = config.auth_code;
  }
  auto send_auth = [&](std::uint32_t c, const Buf& extra) {
    Buf b;
    be32(b, c);
    return w.write_all(frame('R', b + extra));
  };
  // Expects a p message whose length counts itself, so 5 is the least it can be: four bytes and
  // the zero that ends an empty password. Any other message makes it false and ends the session.
  auto read_password = [&](std::string& out) {
    char t;
    unsigned char l[4];
    if (!w.read_exact(&t, 1) || t != 'p' || !w.read_exact(l, 4)) return false;
    const std::uint32_t n = rd32(l);
    if (n < 5 || n > 4096) return false;
    std::string p(n - 4, '\0');
    if (!w.read_exact(p.data(), p.size())) return false;
    out = p.c_str();
    return true;
  };
  const bool user_ok = user == config.user;
  // For a code whose exchange is not played out here, the request is sent and the connection ends.
  // The client is left to report that it cannot sign in that way.
  if (auth == 9 || (auth != 0 && auth != 3 && auth != 5 && auth != 65541 && auth != 65536 &&
                    auth != 66048 && auth != 11)) {
    send_auth(auth, {});
    return;
  }
  if (auth != 0) {
    // Code 11 goes through the MD5 exchange first. The number 11 itself is sent only once the
    // password has been accepted, further down.
    const std::uint32_t method = auth == 11 ? 5 : auth;
    Buf extra;
    std::string salt(4, '\0'), user_salt(16, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), 4);
    RAND_bytes(reinterpret_cast<unsigned char*>(user_salt.data()), 16);
    // Stays the plain password for code 3, where the client sends just that. The hashing methods
    // replace it by the answer worked out from the same salts the client is sent.
    std::string expected = config.password;
    if (method == 5 || method == 65541) {
      // Vertica's MD5 request carries a user salt too (unused by MD5).
      extra = salt;
      be32(extra, 16);
      extra += user_salt;
      expected = FakeVertica::md5_answer(config.password, user, salt);
    } else if (method == 65536 || method == 66048) {
      extra = salt;
      be32(extra, 16);
      extra += user_salt;
      expected = FakeVertica::sha512_answer(config.password, user_salt, salt);
    }
    if (!send_auth(method, extra)) return;
    std::string answer;
    if (!read_password(answer)) return;
    Event e = ev(Event::Kind::password, connection);
    e.text = answer;
    // An unknown user goes through the same exchange and gets the same error as a wrong password.
    // The answer is recorded either way, with the verdict in `accepted`.
    e.accepted = answer == expected && user_ok;
    e.connection = connection;
    record(e);
    if (!e.accepted) {
      w.write_all(frame('E', error_body("28000", "Invalid username or password")));
      return;
    }
    if (auth == 11 && !send_auth(11, {})) return;
  } else if (!user_ok) {
    w.write_all(frame('E', error_body("28000", "Invalid username or password")));
    return;
  }
  // Looked at only after the credentials, so a client must have signed in correctly to learn that
  // the name is wrong.
  if (database != config.database) {
    w.write_all(frame('E', error_body("3D000", "Database \"" + database + "\" does not exist")));
    return;
  }

  // ---- the session's SQLite connection ----
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(config.data_file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                      nullptr) != SQLITE_OK) {
    w.write_all(frame('E', error_body("58030", "Could not open the data file")));
    // Even when opening fails, SQLite usually hands back a connection that has to be closed.
    sqlite3_close(db);
    return;
  }
  sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  // The views' files, the check functions and zv_cols are all set up before the client's first
  // statement: triggers in the data file call the functions, and the catalog refresh needs the
  // other two.
  attach_catalog(db, config.data_file);
  register_value_checks(db);
  prepare_key_reads(db);
  // Shared with the entry in `live`, through which other threads set and read them. The sleep
  // function and the busy handler hold plain pointers, which stay good because this function keeps
  // its own reference until the connection is closed.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto running = std::make_shared<std::atomic<bool>>(false);
  sqlite3_create_function(db, "sleep", 1, SQLITE_UTF8, cancelled.get(), sleep_function, nullptr,
                          nullptr);
  // The server facts a client reads when it opens a session.
  struct Facts {
    // SQLite is given the addresses of these strings, not their values. The object must therefore
    // outlive the connection, and `session` can be filled in after the process number is known.
    std::string user, database, session;
  };
  auto facts = std::make_shared<Facts>(Facts{user, database, {}});
  const auto fact = [](sqlite3_context* ctx, int, sqlite3_value**) {
    const auto* which = static_cast<const std::string*>(sqlite3_user_data(ctx));
    sqlite3_result_text(ctx, which->c_str(), -1, SQLITE_TRANSIENT);
  };
  static const std::string kVersion = "Vertica Analytic Database v24.1.0-0";
  sqlite3_create_function(db, "version", 0, SQLITE_UTF8, const_cast<std::string*>(&kVersion), fact,
                          nullptr, nullptr);
  sqlite3_create_function(db, "current_user", 0, SQLITE_UTF8, &facts->user, fact, nullptr, nullptr);
  sqlite3_create_function(db, "current_database", 0, SQLITE_UTF8, &facts->database, fact, nullptr,
                          nullptr);
  std::uint32_t pid, key;
  // Random, so that a client cannot cancel another session by counting process numbers.
  RAND_bytes(reinterpret_cast<unsigned char*>(&key), sizeof key);
  {
    std::lock_guard lock(mu);
    pid = ++next_pid;
    // From here on other threads can find the session: cancels, lock checks and stop all go
    // through this map.
    live[pid] = Live{key, db, cancelled, running, std::make_shared<Live::Activity>(), w.fd};
    live[pid].activity->user = user;
    // Non-blocking, so that neither a writer holding mu nor the session reading it can get stuck
    // on the counter. If it cannot be made, the value is -1 and the others skip this session when
    // they ask for the file.
    live[pid].activity->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }
  // SQLite's file lock is no table lock: a writer asks the idle
  // transactions that hold it to park, which make their writes again when
  // they go on, and waits up to 5 s for one that is busy.
  struct Busy {
    Impl* self;
    std::uint32_t pid;
    std::atomic<bool>* cancelled;
  } busy{this, pid, cancelled.get()};
  sqlite3_busy_handler(
      db,
      [](void* data, int count) {
        auto* b = static_cast<Busy*>(data);
        // 500 rounds of 10 ms are the 5 s. Returning 0 makes SQLite give up with SQLITE_BUSY. The
        // request to park is repeated each round, as a session that was busy may have become idle
        // since. It takes mu, so no SQL may be run on this connection by a thread that holds mu.
        if (count >= 500 || b->cancelled->load()) return 0;
        b->self->park_writers(b->pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return 1;
      },
      &busy);
  // Sessions are named "zv-fake-" and the connection's pid. INTERRUPT_STATEMENT
  // and CLOSE_SESSION stop what such a session runs, as a cancel does; rows
  // of other names are model rows and only answered.
  facts->session = "zv-fake-" + std::to_string(pid);
  sqlite3_create_function(db, "current_session", 0, SQLITE_UTF8, &facts->session, fact, nullptr,
                          nullptr);
  sqlite3_create_function(
      db, "clock_timestamp", 0, SQLITE_UTF8, nullptr,
      [](sqlite3_context* ctx, int, sqlite3_value**) {
        const auto now = std::chrono::system_clock::now();
        const std::time_t t = std::chrono::system_clock::to_time_t(now);
        std::tm tm{};
        gmtime_r(&t, &tm);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
        sqlite3_result_text(ctx, buf, -1, SQLITE_TRANSIENT);
      },
      nullptr, nullptr);
  sqlite3_create_function(
      db, "datediff", 3, SQLITE_UTF8, nullptr,
      [](sqlite3_context* ctx, int, sqlite3_value** argv) {
        if (sqlite3_value_type(argv[1]) == SQLITE_NULL ||
            sqlite3_value_type(argv[2]) == SQLITE_NULL)
          return sqlite3_result_null(ctx);
        // Reads the layout that clock_timestamp writes, as UTC. A text that does not have it
        // counts as second 0.
        const auto secs = [](sqlite3_value* v) {
          std::tm tm{};
          const char* text = reinterpret_cast<const char*>(sqlite3_value_text(v));
          if (!text || !strptime(text, "%Y-%m-%d %H:%M:%S", &tm)) return std::int64_t{0};
          return static_cast<std::int64_t>(timegm(&tm));
        };
        // Times have whole seconds, and the answer is in milliseconds: from 10:00:00 to 10:00:02
        // is 2000. It is negative when the second time is the earlier one.
        sqlite3_result_int64(ctx, (secs(argv[2]) - secs(argv[1])) * 1000);
      },
      nullptr, nullptr);
  // CLOSE_SESSION also shuts the client's socket: the client sees its
  // connection end, and the session's open transaction rolls back.
  const auto stop_session = [](sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    // Serves both functions and tells them apart by their number of arguments: one for
    // close_session, two for interrupt_statement. The answer is the same text whether or not such
    // a session exists.
    auto* self = static_cast<Impl*>(sqlite3_user_data(ctx));
    const char* id = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    const std::string text = id ? id : "";
    const bool close = argc == 1;
    if (text.starts_with("zv-fake-")) {
      std::lock_guard lock(self->mu);
      // The number follows the eight characters of the prefix, so zv-fake-1001 leads to the entry
      // 1001. Text that is no number gives 0, which no session has.
      auto it = self->live.find(static_cast<std::uint32_t>(std::atol(text.c_str() + 8)));
      if (it != self->live.end() && it->second.running->load()) {
        it->second.cancelled->store(true);
        sqlite3_interrupt(it->second.db);
      }
      // Shut down and not closed: the other session's thread still uses the descriptor, and its
      // next read then reports the end. This works on an idle session too, which the interrupt
      // above leaves alone.
      if (it != self->live.end() && close) ::shutdown(it->second.fd, SHUT_RDWR);
    }
    sqlite3_result_text(ctx, close ? "Session close command sent" : "Statement interrupt sent", -1,
                        SQLITE_STATIC);
  };
  sqlite3_create_function(db, "interrupt_statement", 2, SQLITE_UTF8, this, stop_session, nullptr,
                          nullptr);
  sqlite3_create_function(db, "close_session", 1, SQLITE_UTF8, this, stop_session, nullptr,
                          nullptr);
  sqlite3_create_function(db, "export_objects", 3, SQLITE_UTF8, nullptr, export_objects, nullptr,
                          nullptr);
  // The tables a statement writes, learnt as SQLite compiles it.
  struct Writes {
    std::map<std::string, std::string> tables;
  };
  auto compiled = std::make_shared<Writes>();
  sqlite3_set_authorizer(
      db,
      [](void* data, int action, const char* a1, const char*, const char* schema, const char*) {
        // SQLite calls this while it prepares a statement, with the table in a1. Tables whose
        // names start with sqlite_ are left out, because a CREATE TABLE inserts into sqlite_master
        // and would otherwise seem to lock it; so are the attached databases with the views.
        if ((action == SQLITE_INSERT || action == SQLITE_UPDATE || action == SQLITE_DELETE) && a1 &&
            schema && std::strcmp(schema, "main") == 0 && std::strncmp(a1, "sqlite_", 7) != 0) {
          auto& mode = static_cast<Writes*>(data)->tables[a1];
          if (action != SQLITE_INSERT || mode.empty()) mode = action == SQLITE_INSERT ? "I" : "X";
        }
        return SQLITE_OK;
      },
      compiled.get());
  Writes prepared_writes;
  const auto activity = [&] {
    std::lock_guard lock(mu);
    return live[pid].activity;
  }();
  const auto now_text = [] {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(buf);
  };
  // The live connections' rows of v_monitor.sessions, written before a
  // statement reads them.
  const auto refresh_sessions = [&] {
    struct Row {
      std::string id, user, statement, started;
      bool in_transaction;
    };
    // The rows are copied under the two mutexes, and the SQL runs after they are released. Written
    // under mu, an insert that met a busy file would call the busy handler, which takes mu again
    // and would hang.
    std::vector<Row> rows;
    {
      std::lock_guard lock(mu);
      for (const auto& [p, l] : live) {
        std::lock_guard alock(l.activity->mu);
        rows.push_back({"zv-fake-" + std::to_string(p), l.activity->user, l.activity->statement,
                        l.activity->started, l.activity->in_transaction});
      }
    }
    // Only rows with the prefix are replaced. Rows of other names were written by tests and stay.
    sqlite3_exec(db, "DELETE FROM v_monitor.sessions WHERE session_id LIKE 'zv-fake-%'", nullptr,
                 nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    fake_sqlite::prepare(db, "INSERT INTO v_monitor.sessions VALUES (?, ?, '127.0.0.1', ?, ?, ?, ?)",
                       -1, &st, nullptr);
    for (const auto& r : rows) {
      sqlite3_reset(st);
      sqlite3_bind_text(st, 1, r.id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, r.user.c_str(), -1, SQLITE_TRANSIENT);
      if (r.in_transaction)
        sqlite3_bind_text(st, 3, r.id.c_str(), -1, SQLITE_TRANSIENT);
      else
        sqlite3_bind_null(st, 3);
      // An idle session has an empty statement, and its number and start time are then NULL.
      if (r.statement.empty()) {
        sqlite3_bind_null(st, 4);
        sqlite3_bind_null(st, 5);
      } else {
        sqlite3_bind_int(st, 4, 1);
        sqlite3_bind_text(st, 5, r.started.c_str(), -1, SQLITE_TRANSIENT);
      }
      sqlite3_bind_text(st, 6, r.statement.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(st);
    }
    sqlite3_finalize(st);
  };
  // The open transactions' locks, written before a statement reads them.
  const auto refresh_locks = [&] {
    std::vector<std::array<std::string, 4>> rows;
    {
      std::lock_guard lock(mu);
      for (const auto& [p, l] : live) {
        std::lock_guard alock(l.activity->mu);
        // One row per table and session, all with the time of the transaction's first lock. As
        // with the sessions, the copying is finished before any SQL runs.
        for (const auto& [table, mode] : l.activity->locks)
          rows.push_back({"zv-fake-" + std::to_string(p), "Table:public." + table, mode,
                          l.activity->locked_since});
      }
    }
    sqlite3_exec(db, "DELETE FROM v_monitor.locks WHERE transaction_id LIKE 'zv-fake-%'", nullptr,
                 nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    fake_sqlite::prepare(db, "INSERT INTO v_monitor.locks VALUES (?, ?, ?, 'TRANSACTION', ?)", -1,
                       &st, nullptr);
    for (const auto& r : rows) {
      sqlite3_reset(st);
      for (int i = 0; i < 4; ++i)
        sqlite3_bind_text(st, i + 1, r[static_cast<std::size_t>(i)].c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(st);
    }
    sqlite3_finalize(st);
  };
  // The rows of public are deleted and written again as one change: made
  // statement by statement, a connection reading the catalog between the
  // DELETE and the INSERT of another's rewrite saw no table at all, and two
  // rewrites at once wrote every row twice.
  static const std::regex explain_form(R"(^\s*EXPLAIN\s+(?!QUERY\s+PLAN\b))", std::regex::icase);
  // EXPLAIN's lines as a SELECT of one text column; empty when SQLite cannot
  // plan the statement (its error is then the connection's).
  const auto plan_select = [&](const std::string& statement) {
    // Turns the lines into SELECT 'line' AS "QUERY PLAN" UNION ALL SELECT 'next line' and so on,
    // which run can then answer like any query. Quotes inside a line are doubled, since the
    // client's own statement is quoted in it.
    std::string error;
    const auto lines = vertica_plan(db, statement, statement, error);
    std::string select;
    for (const std::string& line : lines) {
      std::string quoted = "'";
      for (char c : line) quoted += c == '\'' ? std::string("''") : std::string(1, c);
      select += (select.empty() ? "SELECT " : " UNION ALL SELECT ") + quoted + "'" +
                (select.empty() ? " AS \"QUERY PLAN\"" : "");
    }
    return select;
  };
  // ROLLBACK TO a savepoint must not match, as it leaves the transaction open; that is why a
  // semicolon or the end has to follow. Group 1 is the word that decides between commit and
  // rollback.
  static const std::regex end_control(
      R"(^\s*(COMMIT|END|ROLLBACK|ABORT)(?:\s+(?:WORK|TRANSACTION))?\s*(;|$))", std::regex::icase);
  static const std::regex begin_control(
      R"(^\s*(BEGIN(?:\s+(?:WORK|TRANSACTION))?|START\s+TRANSACTION)(?:\s+ISOLATION\s+LEVEL\s+)"
      R"((?:SERIALIZABLE|REPEATABLE\s+READ|READ\s+COMMITTED|READ\s+UNCOMMITTED))?)"
      R"((?:\s+READ\s+(?:ONLY|WRITE))?\s*(;|$))",
      std::regex::icase);
  static const std::regex savepoint_form(R"(^\s*SAVEPOINT\b)", std::regex::icase);
  const auto upper_word = [](std::string w) {
    for (char& c : w) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return w;
  };
  const auto refresh_catalog = [&] {
    // A savepoint works both inside the client's transaction and outside one, where a BEGIN would
    // fail in the first case.
    sqlite3_exec(db, "SAVEPOINT zv_catalog", nullptr, nullptr, nullptr);
    if (sqlite3_exec(db, kCatalogRefresh, nullptr, nullptr, nullptr) != SQLITE_OK)
      sqlite3_exec(db, "ROLLBACK TO zv_catalog", nullptr, nullptr, nullptr);
    // Needed after a failure as well, because ROLLBACK TO undoes the changes but leaves the
    // savepoint open. The views then keep the rows they had.
    sqlite3_exec(db, "RELEASE zv_catalog", nullptr, nullptr, nullptr);
  };
  const auto refresh_monitor = [&](const std::string& text) {
    if (text.find("v_monitor.sessions") != std::string::npos) refresh_sessions();
    if (text.find("v_monitor.locks") != std::string::npos) refresh_locks();
  };
  // A write inside a transaction holds its table's lock until the
  // transaction ends.
  const auto hold_locks = [&](const Writes& writes) {
    // Brings the session's locks in line with its transaction after a statement. With none open,
    // all of them are dropped. Called with an empty set after a failure, it therefore releases
    // them if the transaction is gone and leaves them alone if it goes on.
    std::lock_guard lock(activity->mu);
    if (sqlite3_get_autocommit(db)) {
      activity->locks.clear();
      activity->lockers.clear();
      return;
    }
    if (activity->locks.empty()) activity->locked_since = now_text();
    for (const auto& [table, mode] : writes.tables) {
      auto& held = activity->locks[table];
      // Follows the same rule as the grant in lock_conflict, so tables already granted there are
      // not changed.
      if (held.empty() || (mode == "X" && held != "X"))
        activity->lockers[table] = activity->statement;
      if (held != "X") held = mode;
    }
  };
  // The writes of the open transaction, as SQLite texts with their values
  // in place, in order: made again when another session parked it.
  std::vector<std::string> redo;
  // To be called whenever a transaction begins or ends; writes left over from the last one would
  // otherwise be made a second time.
  const auto forget_transaction = [&] {
    redo.clear();
    activity->parked = false;
  };
  // Before a statement of the open transaction: a parked one, or one about
  // to write on an older snapshot, starts SQLite's transaction again from
  // the latest data and makes its own writes again. False when that failed:
  // the transaction is then rolled back, and its error is in `reply`.
  const auto resume = [&](bool writes, Buf& reply) {
    if (sqlite3_get_autocommit(db)) {
      forget_transaction();
      return true;
    }
    // Reading and clearing in one step, since the replay below makes up for the parking. The
    // second condition is about WAL: a transaction that has read cannot start writing once another
    // connection has committed, so one that is about to write begins anew.
    const bool parked = activity->parked.exchange(false);
    if (!parked && !(writes && sqlite3_txn_state(db, "main") != SQLITE_TXN_WRITE)) return true;
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    // In the order they were first made, as a later write may depend on an earlier one. They can
    // fail now although they succeeded then, for example when another session has meanwhile
    // committed a row with the same enforced key.
    for (const std::string& again : redo) {
      const int rc = sqlite3_exec(db, again.c_str(), nullptr, nullptr, nullptr);
      if (rc == SQLITE_OK) continue;
      const auto [code, text] = sqlite_failure(db, rc, again);
      // A transaction with only part of its writes would be wrong, so it is given up whole, and
      // the severity tells the client so.
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      forget_transaction();
      reply += frame('E', error_body(code, text, "ROLLBACK"));
      return false;
    }
    return true;
  };
  // After a statement that went through: a write, or a savepoint's step,
  // inside the open transaction joins its writes to make again.
  static const std::regex savepoint_step(R"(^\s*(SAVEPOINT|RELEASE|ROLLBACK\s+TO)\b)",
                                         std::regex::icase);
  const auto remember = [&](sqlite3_stmt* st, const std::string& sql) {
    if (sqlite3_get_autocommit(db)) {
      forget_transaction();
      return;
    }
    // SQLite calls savepoint statements read-only, yet they must be replayed: a later ROLLBACK TO
    // needs the savepoint to exist, and an earlier one has to undo its writes again. Plain reads
    // need no replay.
    if (sqlite3_stmt_readonly(st) && !std::regex_search(sql, savepoint_step)) return;
    // The expanded text has the bound values written in place of the parameters, so the replay
    // needs no bindings. It is allocated by SQLite and must go back to sqlite3_free.
    if (char* text = sqlite3_expanded_sql(st)) {
      redo.emplace_back(text);
      sqlite3_free(text);
    }
  };
  // Gives up the file's write lock while the session waits (idle, or for a
  // table's or the catalog's lock): its transaction's writes are rolled back
  // in SQLite and made again before it goes on. Not while a statement steps.
  const auto park_self = [&] {
    // A session that has only read holds no write lock, so there is nothing to give up.
    if (sqlite3_get_autocommit(db) || sqlite3_txn_state(db, nullptr) != SQLITE_TXN_WRITE) return;
    // Rolling back would make a statement that is part way through its rows fail, so the session
    // keeps the file until it is done.
    for (sqlite3_stmt* st = sqlite3_next_stmt(db, nullptr); st; st = sqlite3_next_stmt(db, st))
      if (sqlite3_stmt_busy(st)) return;
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    // The new BEGIN keeps autocommit off, so the session still counts as being in its transaction
    // and keeps its table locks. The flag tells resume to restore the writes before the next
    // statement.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    activity->parked = true;
  };
  // LockTimeout: how long a write waits for a table another transaction
  // holds, 300 s unless the session sets it.
  long long lock_timeout_secs = 300;
  // A write waits while another open transaction holds a lock on a table it
  // writes that its own lock conflicts with (insert locks share a table, an
  // exclusive lock shares it with none), until that transaction ends, the
  // lock time-out passes (55V03) or a cancel comes (57014). Writers of other
  // tables go at once. False with the error in `reply`.
  const auto wait_for_locks = [&](const Writes& writes, Buf& reply) {
    // Statements that write no table of the data file pass at once, so reads are not held up by
    // anybody's locks.
    if (writes.tables.empty()) return true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(lock_timeout_secs);
    bool let_go = false;
    for (;;) {
      // Inside a transaction a free table is granted in the same call. The lock is tried before
      // the cancel and the clock are looked at, so a time-out of 0 still succeeds when nothing is
      // in the way.
      const std::string blocked = lock_conflict(pid, writes.tables, !sqlite3_get_autocommit(db));
      if (blocked.empty()) return true;
      if (cancelled->load()) {
        reply += frame('E', error_body("57014", "Execution canceled by operator"));
        return false;
      }
      if (std::chrono::steady_clock::now() >= until) {
        // The message names the lock found in the last round, which may not be the one that was in
        // the way at first.
        reply += frame('E', error_body("55V03", "Locking failure: " + blocked));
        return false;
      }
      // The holder needs the file's write lock to end its transaction, and
      // other sessions' DDL and other tables' writers go meanwhile.
      if (!let_go) park_self();
      // Parking is tried once per wait, in the first round that finds a conflict. After that the
      // lock is tried again every 10 ms.
      let_go = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  const auto set_activity = [&](const std::string& statement) {
    // Called with the statement when it starts and with an empty text when it is done.
    // in_transaction is taken anew each time, so the second call shows what the statement did to
    // the transaction.
    std::lock_guard lock(activity->mu);
    activity->statement = statement;
    activity->started = now_text();
    activity->in_transaction = !sqlite3_get_autocommit(db);
  };
  Buf ok;
  be32(ok, 0);
  // Collects the whole greeting and sends it at once: sign-in accepted, a few settings, the cancel
  // key, and ready for the first statement.
  Buf out = frame('R', ok);
  const auto status = [&](const std::string& n, const std::string& v) {
    Buf b;
    cstr(b, n);
    cstr(b, v);
    out += frame('S', b);
  };
  status("server_version", "v24.1.0-0");
  // Sent as decimal text, here 196624, while the version in the startup packet is a raw number.
  status("protocol_version", std::to_string(0x00030010));
  status("request_complex_types", "off");
  Buf kd;
  // The pair a client has to send back in a cancel, in this order, which is also the order serve
  // reads.
  be32(kd, pid);
  be32(kd, key);
  out += frame('K', kd);
  out += frame('Z', "I");
  bool alive = w.write_all(out);

  bool read_only = false;
  const auto tx = [&] { return sqlite3_get_autocommit(db) ? "I" : "T"; };
  // With autocommit off, the first statement outside a transaction opens
  // one, as the server does; only COMMIT or ROLLBACK ends it.
  const auto implicit_begin = [&](const std::string& sql) {
    static const std::regex control(R"(^\s*(BEGIN|START|COMMIT|ROLLBACK|END|ABORT)\b)",
                                    std::regex::icase);
    // Statements that begin or end a transaction themselves are left out, as a BEGIN in front of
    // them would make the client's own one fail.
    if (!autocommit && sqlite3_get_autocommit(db) && !std::regex_search(sql, control)) {
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      forget_transaction();
    }
  };
  static const std::regex ddl(R"(^\s*(CREATE|DROP|ALTER|TRUNCATE)\b)", std::regex::icase);
  // The server changes its catalog one session at a time; SQLite would send
  // a statement compiled before another session's change back to be compiled
  // again, and give up after a few rounds while several sessions make tables.
  // A session that waits for it gives up the file meanwhile, as one that
  // waits for a table does.
  const auto catalog_lock = [&](const std::string& sql) {
    // Static, so one mutex serves all sessions in the process. For anything but DDL an empty lock
    // is returned, and the caller holds nothing. Otherwise it is held until the returned object
    // goes out of scope.
    static std::mutex catalog_mu;
    if (!std::regex_search(sql, ddl)) return std::unique_lock<std::mutex>();
    std::unique_lock held(catalog_mu, std::try_to_lock);
    if (held) return held;
    // Must come before the blocking wait. The session that holds the mutex may need the file's
    // write lock to finish its change, and would run into its 5 s limit if this one kept it while
    // waiting.
    park_self();
    held.lock();
    return held;
  };
  // DDL commits the transaction it runs in.
  const auto ddl_commit = [&](const std::string& sql) {
    if (!std::regex_search(sql, ddl)) return;
    static const std::regex table_ddl(R"(^\s*(CREATE|ALTER)\s+(\w+\s+)*TABLE\b)",
                                      std::regex::icase);
    // The triggers are rebuilt before the commit, so a new table and its checks become visible to
    // other sessions together.
    if (std::regex_search(sql, table_ddl)) sync_value_checks(db);
    if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  };
  // A failed DDL rolls back the whole transaction it ran in, and says so in
  // its error's severity; any other failure rolls back only its statement.
  const auto failure_severity = [&](const std::string& sql) -> std::string {
    // Callers must have read SQLite's message first, because the rollback replaces it. The empty
    // set passed to hold_locks drops the locks, as no transaction is open any more.
    if (!std::regex_search(sql, ddl) || sqlite3_get_autocommit(db)) return "ERROR";
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    forget_transaction();
    hold_locks(Writes{});
    return "ROLLBACK";
  };

  // Runs one prepared statement: rows (with RowDescription unless described
  // already) and CommandComplete, or an ErrorResponse. False when the
  // statement failed.
  const auto run = [&](sqlite3_stmt* st, const std::string& sql, bool describe, Buf& reply) {
    static const std::regex writes(R"(^\s*(INSERT|UPDATE|DELETE|CREATE|DROP|ALTER|REPLACE)\b)",
                                   std::regex::icase);
    static const std::regex with(R"(^\s*WITH\b)", std::regex::icase);
    // A WITH may lead to a change as well as a query, so its main verb is looked up. Without this
    // a read-only session could delete through a named query.
    const bool with_writes = std::regex_search(sql, with) && with_verb(sql) != "WITH";
    if (read_only && (with_writes || std::regex_search(sql, writes))) {
      reply +=
          frame('E', error_body("25006", "Cannot issue this command in a read-only transaction"));
      return false;
    }
    const int n = sqlite3_column_count(st);
    std::vector<TypeOf> types;
    // The first step comes before the column types are worked out, since a computed column has no
    // declared type and is described by the first row's value. It also means that a statement
    // without rows runs to its end right here.
    int rc = sqlite3_step(st);
    for (int i = 0; i < n; ++i)
      types.push_back(type_of_decl(sqlite3_column_decltype(st, i),
                                   rc == SQLITE_ROW ? sqlite3_column_type(st, i) : SQLITE_NULL));
    if (n > 0 && describe) reply += frame('T', row_description(st, types));
    long long count = 0;
    while (rc == SQLITE_ROW) {
      Buf b;
      be16(b, n);
      for (int i = 0; i < n; ++i) {
        if (sqlite3_column_type(st, i) == SQLITE_NULL) {
          // A length of -1 stands for NULL, and no bytes follow; an empty text has length 0.
          be32(b, 0xFFFFFFFFu);
          continue;
        }
        const std::string v = value_text(st, i, types[static_cast<std::size_t>(i)].oid);
        be32(b, static_cast<std::uint32_t>(v.size()));
        b += v;
      }
      reply += frame('D', b);
      ++count;
      // Past 64 KiB the rows collected so far are sent, so a large result does not build up in
      // memory. False here means the client is gone, as the next write will also find.
      if (reply.size() > 1 << 16) {
        if (!w.write_all(reply)) return false;
        reply.clear();
      }
      rc = sqlite3_step(st);
    }
    if (rc != SQLITE_DONE) {
      // The failure is read first, as both the reset and the rollback in failure_severity would
      // replace it.
      const auto [code, text] = sqlite_failure(db, sqlite3_errcode(db), sql);
      sqlite3_reset(st);
      reply += frame('E', error_body(code, text, failure_severity(sql)));
      return false;
    }
    Buf tag;
    const std::string word = command_tag(sql, db, false, 0);
    if (n == 0 &&
        (word.starts_with("INSERT") || word.starts_with("UPDATE") || word.starts_with("DELETE"))) {
      // Vertica answers a change with a one-row result: OUTPUT, the count.
      sqlite3_stmt* out = nullptr;
      // Prepared just to have a column named OUTPUT that row_description can describe. It is not
      // run, so sqlite3_changes still holds the client's count.
      fake_sqlite::prepare(db, "SELECT 1 AS \"OUTPUT\"", -1, &out, nullptr);
      reply += frame('T', row_description(out, {TypeOf{6, {}}}));
      sqlite3_finalize(out);
      const std::string changes = std::to_string(sqlite3_changes(db));
      Buf b;
      be16(b, 1);
      be32(b, static_cast<std::uint32_t>(changes.size()));
      b += changes;
      reply += frame('D', b);
    }
    cstr(tag, command_tag(sql, db, n > 0, count));
    reply += frame('C', tag);
    return true;
  };

  // COPY t [(cols)] FROM STDIN: CopyInResponse, then the client's data; a
  // CopyFail ends it with the server's error.
  static const std::regex copy_stdin(R"(^\s*COPY\s+(\w+)(\s*\(([^)]*)\))?\s+FROM\s+STDIN\b.*)",
                                     std::regex::icase);
  // Tested before the form that reads STDIN, which expects a bare table name and STDIN after FROM.
  static const std::regex copy_local(R"(^\s*COPY\s+.*\bFROM\s+LOCAL\b)", std::regex::icase);
  static const std::regex read_only_set(
      R"(^\s*SET\s+SESSION\s+CHARACTERISTICS\s+AS\s+TRANSACTION\s+(READ\s+ONLY|READ\s+WRITE)\s*;?\s*$)",
      std::regex::icase);
  static const std::regex lock_timeout_set(
      R"(^\s*ALTER\s+SESSION\s+SET\s+(?:PARAMETER\s+)?LockTimeout\s*=\s*(\d+)\s*;?\s*$)",
      std::regex::icase);
  static const std::regex autocommit_set(
      R"(^\s*SET\s+SESSION\s+AUTOCOMMIT\s+TO\s+(ON|OFF)\s*;?\s*$)", std::regex::icase);
  // False means the connection failed and must end. SQL errors and a client's CopyFail go into
  // `reply` and return true, so the session goes on. The G frame is written at once, because the
  // client sends no data before it has read it.
  const auto copy_in = [&](const std::smatch& m, Buf& reply) {
    Buf g;
    g.push_back(0);
    be16(g, 0);
    if (!w.write_all(frame('G', g))) return false;
    std::string data;
    for (;;) {
      char t;
      unsigned char l[4];
      if (!w.read_exact(&t, 1) || !w.read_exact(l, 4)) return false;
      const std::uint32_t n = rd32(l);
      // The length counts itself, so less than 4 is malformed; 64 MiB is the most one message may
      // bring, checked before memory is taken.
      if (n < 4 || n > (64u << 20)) return false;
      std::string b(n - 4, '\0');
      if (!w.read_exact(b.data(), b.size())) return false;
      // Messages may be cut anywhere, even within a line, so the data is joined first and split
      // into lines after the closing c message.
      if (t == 'd') {
        data += b;
      } else if (t == 'f') {
        record(ev(Event::Kind::copy_fail, connection, b.c_str()));
        reply += frame(
            'E', error_body("57014", "COPY: Copy canceled by client: " + std::string(b.c_str())));
        return true;
      } else if (t == 'c') {
        break;
      }
    }
    // Tab-separated lines into the table, in one transaction.
    const std::string table = m[1];
    // A COPY adds rows, so it shares the table with other inserting transactions. It compiles no
    // statement before this point, and so names its lock itself.
    const Writes copied{{{table, "I"}}};
    if (!wait_for_locks(copied, reply) || !resume(true, reply)) {
      hold_locks(Writes{});
      return true;
    }
    std::vector<std::string> made;
    std::size_t rows = 0;
    // Outside a transaction a savepoint opens one and its release commits it; inside, it marks the
    // place to return to. In both cases a failing line takes back the whole COPY and nothing else.
    sqlite3_exec(db, "SAVEPOINT zv_copy", nullptr, nullptr, nullptr);
    std::size_t pos = 0;
    bool failed = false;
    while (pos < data.size() && !failed) {
      auto end = data.find('\n', pos);
      // The last line may come without a line break and is then read to the end of the data.
      if (end == std::string::npos) end = data.size();
      const std::string line = data.substr(pos, end - pos);
      pos = end + 1;
      // Empty lines are passed over, as is the \. with which a client may mark the end. Neither
      // counts as a row.
      if (line.empty() || line == "\\.") continue;
      std::vector<std::string> cols;
      std::size_t p = 0;
      // A line with n tabs has n + 1 fields, so two tabs in a row give an empty text between them
      // and a tab at the end gives an empty last field.
      for (;;) {
        const auto tab = line.find('\t', p);
        cols.push_back(line.substr(p, tab == std::string::npos ? std::string::npos : tab - p));
        if (tab == std::string::npos) break;
        p = tab + 1;
      }
      std::string sql = "INSERT INTO \"" + table + "\"" +
                        (m[3].matched ? " (" + m[3].str() + ")" : std::string()) + " VALUES (";
      for (std::size_t i = 0; i < cols.size(); ++i) sql += i ? ", ?" : "?";
      sql += ")";
      sqlite3_stmt* st = nullptr;
      if (fake_sqlite::prepare(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        failed = true;
        break;
      }
      for (std::size_t i = 0; i < cols.size(); ++i) {
        // \N is NULL. Other fields are bound as texts, which the column's affinity converts and
        // its check trigger judges.
        if (cols[i] == "\\N")
          sqlite3_bind_null(st, static_cast<int>(i + 1));
        else
          sqlite3_bind_text(st, static_cast<int>(i + 1), cols[i].c_str(), -1, SQLITE_TRANSIENT);
      }
      failed = sqlite3_step(st) != SQLITE_DONE;
      // The row's INSERT with its values in place, kept in case the transaction is parked later.
      // It joins `redo` only after all rows have gone in, so a COPY that was taken back is not
      // repeated.
      if (char* text = failed ? nullptr : sqlite3_expanded_sql(st)) {
        made.emplace_back(text);
        sqlite3_free(text);
      }
      sqlite3_finalize(st);
      ++rows;
    }
    if (failed) {
      const auto [code, text] = sqlite_failure(db, sqlite3_errcode(db), "COPY " + table);
      sqlite3_exec(db, "ROLLBACK TO zv_copy; RELEASE zv_copy", nullptr, nullptr, nullptr);
      reply += frame('E', error_body(code, text));
    } else {
      sqlite3_exec(db, "RELEASE zv_copy", nullptr, nullptr, nullptr);
      // Left out when no transaction is open, as the release above has then committed the rows.
      if (!sqlite3_get_autocommit(db)) redo.insert(redo.end(), made.begin(), made.end());
      hold_locks(copied);
      Buf tag;
      cstr(tag, "COPY " + std::to_string(rows));
      reply += frame('C', tag);
    }
    return true;
  };

  // Faults for the next statement; true when the connection is to close.
  const auto faulted = [&]() {
    // Each fault is a reply no client can use: a frame whose length 3 is less than its own four
    // bytes, or one that announces 40 and breaks off after three characters. True makes the
    // session end right after it.
    const Fault f = take_fault();
    if (f == Fault::bad_frame_length) {
      Buf b(1, 'Z');
      be32(b, 3);
      w.write_all(b);
      return true;
    }
    if (f == Fault::cut_mid_frame) {
      Buf b(1, 'T');
      be32(b, 40);
      b += "abc";
      w.write_all(b);
      return true;
    }
    return false;
  };

  // The extended flow's state: the prepared statement and the portal.
  sqlite3_stmt* prepared = nullptr;
  // The client's own text, not the rewritten one, so the tags, the transcript and the monitor
  // views show what was sent.
  std::string prepared_sql;
  bool skip_to_sync = false;
  bool bound = false;

  // Between messages the session waits for its client, and parks its
  // transaction when another session asks for the file.
  const auto await_message = [&] {
    for (;;) {
      // TLS may already have decrypted bytes that poll cannot see on the socket, and waiting then
      // would hang with a message at hand.
      if (w.ssl && SSL_pending(w.ssl) > 0) return;
      // The second entry is left out when there is no eventfd. No time limit is needed, as stop
      // shuts the socket and so wakes the wait.
      pollfd p[2] = {{w.fd, POLLIN, 0}, {activity->wake, POLLIN, 0}};
      const int ready = ::poll(p, activity->wake >= 0 ? 2 : 1, -1);
      if (ready < 0 && errno == EINTR) continue;
      // Any event on the socket, a hang-up included, goes on to the read, which then reports the
      // end.
      if (ready < 0 || p[0].revents != 0) return;
      if (p[1].revents & POLLIN) {
        // Reading sets the counter back to zero; otherwise the next poll would return at once.
        std::uint64_t asked = 0;
        (void)!::read(activity->wake, &asked, sizeof asked);
        park_self();
      }
    }
  };
  while (alive && !stopping) {
    char type;
    unsigned char l[4];
    await_message();
    if (!w.read_exact(&type, 1) || !w.read_exact(l, 4)) break;
    const std::uint32_t n = rd32(l);
    if (n < 4 || n > (64u << 20)) break;
    std::string m(n - 4, '\0');
    if (!w.read_exact(m.data(), m.size())) break;
    if (type == 'X') {
      record(ev(Event::Kind::terminate, connection));
      break;
    }
    // After an error in the extended flow, messages are dropped until the client's Sync, as they
    // were sent counting on the step that failed. Terminate is handled above and still ends the
    // session.
    if (skip_to_sync && type != 'S') continue;
    Buf reply;
    // A statement counts as running (cancellable) from its arrival, so a
    // cancel that follows the request is never lost.
    struct Running {
      std::atomic<bool>& running;
      Running(std::atomic<bool>& r, std::atomic<bool>& cancelled) : running(r) {
        // The flag is cleared before the statement counts as running. In the other order, a cancel
        // that arrived between the two lines would be wiped out again.
        cancelled.store(false);
        running.store(true);
      }
      ~Running() { running.store(false); }
    };
    std::optional<Running> in_flight;
    // Set for queries and Execute alone. The destructor clears the flag at the end of the turn,
    // after the reply is written.
    if (type == 'Q' || type == 'E') in_flight.emplace(*running, *cancelled);
    if (type == 'Q') {
      const std::string text = m.c_str();
      record(ev(Event::Kind::query, connection, text));
      if (faulted()) break;
      const std::string sqlite_text = sqlite_form(text);
      // Done once for the whole message, before its first statement runs. It tests the rewritten
      // text, and a table that this same message creates is not in the views yet.
      if (reads_catalog(sqlite_text)) refresh_catalog();
      refresh_monitor(sqlite_text);
      set_activity(text);
      const char* tail = sqlite_text.c_str();
      bool any = false;
      // `tail` points into sqlite_text and moves from one statement to the next, so that string
      // must not change in the loop. The branches that break leave the rest of the message unread;
      // those that continue have moved `tail` first.
      while (tail && *tail) {
        while (*tail && std::isspace(static_cast<unsigned char>(*tail))) ++tail;
        if (!*tail) break;
        const std::string one = tail;
        std::smatch cm;
        if (const auto word = sqlite_only_word(one)) {
          reply += frame('E', error_body("42601", "Syntax error at or near \"" + *word + "\""));
          any = true;
          break;
        }
        if (std::regex_search(one, copy_local)) {
          // Vertica asks for the client's files here; the fake does the same.
          Buf lf;
          cstr(lf, "/tmp/data.csv");
          reply += frame('H', lf);
          any = true;
          break;
        }
        if (std::regex_search(one, cm, autocommit_set)) {
          // The second letter tells ON from OFF.
          autocommit = std::toupper(static_cast<unsigned char>(cm[1].str()[1])) == 'N';
          Buf tag;
          cstr(tag, "SET");
          reply += frame('C', tag);
          any = true;
          break;
        }
        if (std::regex_search(one, cm, lock_timeout_set)) {
          // At most nine digits are used, which keeps the number, and the time it is added to, far
          // from overflowing.
          lock_timeout_secs = std::stoll(cm[1].str().substr(0, 9));
          Buf tag;
          cstr(tag, "ALTER SESSION");
          reply += frame('C', tag);
          any = true;
          break;
        }
        if (std::regex_search(one, cm, read_only_set)) {
          // The last letter tells ONLY from WRITE.
          read_only = std::toupper(static_cast<unsigned char>(cm[1].str().back())) == 'Y';
          Buf tag;
          cstr(tag, "SET");
          reply += frame('C', tag);
          any = true;
          break;
        }
        if (std::regex_match(one, cm, copy_stdin)) {
          // False means that the client is gone; the loop over messages then ends after this one.
          if (!copy_in(cm, reply)) alive = false;
          any = true;
          break;
        }
        if (std::regex_search(one, cm, explain_form)) {
          // The statement to plan runs to the next semicolon at most.
          const std::string rest = cm.suffix().str();
          const std::size_t semi = rest.find(';');
          std::string statement = rest.substr(0, semi);
          while (!statement.empty() && std::isspace(static_cast<unsigned char>(statement.back())))
            statement.pop_back();
          const std::string select = plan_select(statement);
          if (select.empty()) {
            const auto [code, msg] = sqlite_failure(db, SQLITE_ERROR, statement);
            reply += frame('E', error_body(code, msg));
            any = true;
            break;
          }
          sqlite3_stmt* plan = nullptr;
          fake_sqlite::prepare(db, select.c_str(), -1, &plan, nullptr);
          const bool good = plan && run(plan, select, true, reply);
          sqlite3_finalize(plan);
          any = true;
          if (!good) break;
          // The length of `one` less that of `rest` is where the planned statement begins, and the
          // semicolon's place is counted from there. Without a semicolon nothing is left to read.
          tail = semi == std::string::npos ? nullptr : tail + (one.size() - rest.size()) + semi + 1;
          continue;
        }
        if (std::regex_search(one, cm, end_control)) {
          const std::string word = upper_word(cm[1].str());
          const bool commit = word == "COMMIT" || word == "END";
          if (sqlite3_get_autocommit(db)) {
            // No transaction to end: Vertica warns and goes on.
            reply +=
                frame('N', error_body("25P01", "there is no transaction in progress", "WARNING"));
          } else {
            // A parked transaction's writes are made again before it commits.
            if (!commit || resume(false, reply)) {
              sqlite3_exec(db, commit ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr);
              // A COMMIT that fails can leave SQLite's transaction open. It is then rolled back,
              // so that the session is outside a transaction in every case.
              if (!sqlite3_get_autocommit(db))
                sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            }
            // Comes after the transaction has ended, because hold_locks drops the locks only when
            // it finds none open. Sessions waiting for these tables can go on from here.
            hold_locks(Writes{});
            forget_transaction();
          }
          Buf tag;
          cstr(tag, commit ? "COMMIT" : "ROLLBACK");
          reply += frame('C', tag);
          any = true;
          const char* semi = std::strchr(tail, ';');
          tail = semi ? semi + 1 : nullptr;
          continue;
        }
        if (std::regex_search(one, cm, begin_control)) {
          if (sqlite3_get_autocommit(db)) {
            sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
            forget_transaction();
          } else {
            // Vertica keeps the transaction it is in and warns.
            reply += frame('N', error_body("01000",
                                           "Cannot begin transaction; transaction is already running",
                                           "WARNING"));
          }
          Buf tag;
          cstr(tag, upper_word(cm[1].str()).starts_with("START") ? "START TRANSACTION" : "BEGIN");
          reply += frame('C', tag);
          any = true;
          const char* semi = std::strchr(tail, ';');
          tail = semi ? semi + 1 : nullptr;
          continue;
        }
        if (autocommit && sqlite3_get_autocommit(db) && std::regex_search(one, savepoint_form)) {
          // SQLite would open a transaction for it; Vertica has none to mark.
          reply += frame('E', error_body("25P01", "SAVEPOINT can only be used in transaction blocks"));
          any = true;
          break;
        }
        sqlite3_stmt* st = nullptr;
        const char* next = nullptr;
        // The authorizer adds to this set and does not empty it, so tables of the last statement
        // would stay and be locked again.
        compiled->tables.clear();
        const int rc = fake_sqlite::prepare(db, tail, -1, &st, &next);
        if (rc != SQLITE_OK) {
          const auto [code, msg] = sqlite_failure(db, rc, one);
          reply += frame('E', error_body(code, msg, failure_severity(one)));
          any = true;
          break;
        }
        // SQLite gives no statement for a text that holds nothing but a comment.
        if (!st) break;
        const std::string sql(tail, static_cast<std::size_t>(next - tail));
        any = true;
        // Comes before the lock is asked for, since wait_for_locks grants it to an open
        // transaction only.
        implicit_begin(sql);
        // Copied, because later prepares on this connection, such as those for the triggers, also
        // reach the authorizer and add to the shared set.
        const Writes writes = *compiled;
        if (!wait_for_locks(writes, reply)) {
          hold_locks(Writes{});
          sqlite3_finalize(st);
          break;
        }
        const auto catalog = catalog_lock(sql);
        // The locks are held by now and the catalog's turn has come, so no long wait lies between
        // restoring the transaction's writes and running the statement.
        if (!resume(!sqlite3_stmt_readonly(st), reply)) {
          hold_locks(Writes{});
          sqlite3_finalize(st);
          break;
        }
        // The order after the run matters. remember reads the statement's text while the
        // transaction is open, ddl_commit may then end that transaction, and hold_locks looks at
        // the state this leaves: locks are kept in a transaction and dropped after a commit.
        const bool good = run(st, sql, true, reply);
        if (good) remember(st, sql);
        if (good) ddl_commit(sql);
        hold_locks(good ? writes : Writes{});
        if (sqlite3_get_autocommit(db)) forget_transaction();
        sqlite3_finalize(st);
        tail = next;
        // The rest of the message is not run after a failure.
        if (!good) break;
      }
      // A message without any statement gets this in place of a command tag. The ready frame after
      // it ends the answer in either case and carries the transaction's state.
      if (!any) reply += frame('I', "");
      reply += frame('Z', tx());
    } else if (type == 'P') {
      // The message holds the statement's name, then its text, both zero-ended. One prepared
      // statement is kept at a time, so a new Parse replaces the last one and also ends its
      // binding.
      const std::string name = m.c_str();
      const std::string sql = m.c_str() + name.size() + 1;
      record(ev(Event::Kind::parse, connection, sql));
      if (prepared) sqlite3_finalize(prepared);
      prepared = nullptr;
      prepared_sql = sql;
      bound = false;
      if (const auto word = sqlite_only_word(sql)) {
        reply += frame('E', error_body("42601", "Syntax error at or near \"" + *word + "\""));
        skip_to_sync = true;
        if (!w.write_all(reply)) break;
        continue;
      }
      std::string sqlite_text = sqlite_form(sql);
      if (reads_catalog(sqlite_text)) refresh_catalog();
      std::smatch em;
      if (std::regex_search(sqlite_text, em, explain_form)) {
        std::string statement = em.suffix().str();
        while (!statement.empty() && (std::isspace(static_cast<unsigned char>(statement.back())) ||
                                      statement.back() == ';'))
          statement.pop_back();
        // EXPLAIN is planned already at Parse, and the lines become the statement that is kept. If
        // planning fails the text stays as it was, and the prepare below reports the error.
        if (std::string select = plan_select(statement); !select.empty()) sqlite_text = select;
      }
      compiled->tables.clear();
      const int rc = fake_sqlite::prepare(db, sqlite_text.c_str(), -1, &prepared, nullptr);
      // Kept until Execute, which may come after other prepares have changed the shared set.
      prepared_writes = *compiled;
      if (rc != SQLITE_OK || !prepared) {
        const auto [code, msg] = sqlite_failure(db, rc, sql);
        reply += frame('E', error_body(code, msg));
        skip_to_sync = true;
      } else {
        reply += frame('1', "");
      }
    } else if (type == 'D') {
      if (!prepared) {
        reply += frame('E', error_body("26000", "Prepared statement does not exist"));
        skip_to_sync = true;
      } else {
        // Parameters are described as varchar, the type Vertica infers for
        // an untyped literal; columns by their declared types.
        const int np = sqlite3_bind_parameter_count(prepared);
        Buf pd;
        be16(pd, np);
        be32(pd, 0);
        for (int i = 0; i < np; ++i) {
          pd.push_back(0);
          be32(pd, 9);
          be32(pd, static_cast<std::uint32_t>(-1));
          be16(pd, 0);
        }
        reply += frame('t', pd);
        const int nc = sqlite3_column_count(prepared);
        if (nc > 0) {
          std::vector<TypeOf> types;
          for (int i = 0; i < nc; ++i)
            types.push_back(type_of_decl(sqlite3_column_decltype(prepared, i), SQLITE_NULL));
          reply += frame('T', row_description(prepared, types));
        } else {
          reply += frame('n', "");
        }
        Buf cd;
        // Six characters leave just the verb of tags such as SELECT 0 or INSERT 0 1, since nothing
        // has been counted yet.
        cstr(cd, command_tag(prepared_sql, db, nc > 0, 0).substr(0, 6));
        cstr(cd, prepared_sql);
        reply += frame('m', cd);
      }
    } else if (type == 'B') {
      const unsigned char* p = reinterpret_cast<const unsigned char*>(m.data());
      const unsigned char* end = p + m.size();
      bool bad = !prepared;
      // Steps over the names of the portal and the statement, as there is one of each.
      std::size_t pos = std::strlen(m.c_str()) + 1;
      pos += std::strlen(m.c_str() + pos) + 1;
      Event e = ev(Event::Kind::bind, connection);
      // Asks whether k more bytes lie within the message. It is used before each read below, so a
      // count or length that promises too much ends in an error and not past the buffer.
      auto need = [&](std::size_t k) { return !bad && p + pos + k <= end; };
      if (!need(4)) bad = true;
      int nfmt = 0, np = 0;
      if (!bad) {
        // The format codes take two bytes each and are skipped; values are taken as texts.
        nfmt = (p[pos] << 8) | p[pos + 1];
        pos += 2 + 2 * static_cast<std::size_t>(nfmt);
        if (!need(2)) bad = true;
      }
      if (!bad) {
        np = (p[pos] << 8) | p[pos + 1];
        pos += 2;
        // The types of all parameters come first, four bytes each, and then the values, each
        // behind its length.
        for (int i = 0; i < np && need(4); ++i, pos += 4) e.oids.push_back(rd32(p + pos));
        for (int i = 0; i < np && need(4); ++i) {
          const auto vl = static_cast<std::int32_t>(rd32(p + pos));
          pos += 4;
          if (vl < 0) {
            e.values.emplace_back(std::nullopt);
            continue;
          }
          if (!need(static_cast<std::size_t>(vl))) {
            bad = true;
            break;
          }
          e.values.emplace_back(std::string(m.data() + pos, static_cast<std::size_t>(vl)));
          pos += static_cast<std::size_t>(vl);
        }
        if (static_cast<int>(e.values.size()) != np) bad = true;
      }
      record(e);
      // The count must equal the statement's parameters. A missing one would be NULL to SQLite,
      // and the mistake would not show.
      if (bad || np != sqlite3_bind_parameter_count(prepared)) {
        reply += frame('E', error_body("08P01", "Bind message has the wrong number of parameters"));
        skip_to_sync = true;
      } else {
        // Binding is refused on a statement that has been stepped and not reset, and clearing
        // removes the values of the last Bind.
        sqlite3_reset(prepared);
        sqlite3_clear_bindings(prepared);
        for (int i = 0; i < np; ++i) {
          const auto& v = e.values[static_cast<std::size_t>(i)];
          if (!v)
            sqlite3_bind_null(prepared, i + 1);
          else
            sqlite3_bind_text(prepared, i + 1, v->data(), static_cast<int>(v->size()),
                              SQLITE_TRANSIENT);
        }
        bound = true;
        reply += frame('2', "");
      }
    } else if (type == 'E') {
      if (!bound) {
        reply += frame('E', error_body("34000", "Portal does not exist"));
        skip_to_sync = true;
      } else {
        if (faulted()) break;
        // Done here and not at Parse, as the sessions and locks shown should be those of the
        // moment the statement runs.
        refresh_monitor(prepared_sql);
        set_activity(prepared_sql);
        implicit_begin(prepared_sql);
        bool good = wait_for_locks(prepared_writes, reply);
        if (good) {
          const auto catalog = catalog_lock(prepared_sql);
          // run is reached only if the transaction could be restored. Rows are not described
          // again, because the client had them from Describe.
          good = resume(!sqlite3_stmt_readonly(prepared), reply) &&
                 run(prepared, prepared_sql, false, reply);
          if (good) remember(prepared, prepared_sql);
        }
        if (!good)
          skip_to_sync = true;
        else
          ddl_commit(prepared_sql);
        hold_locks(good ? prepared_writes : Writes{});
        if (sqlite3_get_autocommit(db)) forget_transaction();
        sqlite3_reset(prepared);
        // A binding serves one Execute; a second one without a new Bind gets the portal error
        // above.
        bound = false;
      }
    } else if (type == 'H') {
      // Flush: every answer is written as soon as it is made.
    } else if (type == 'S') {
      // Ends the dropping of messages after an error, and answers with the state of the
      // transaction.
      skip_to_sync = false;
      reply += frame('Z', tx());
    } else if (type == 'f' || type == 'd' || type == 'c') {
      // Copy messages outside a COPY are ignored, as the server does.
    } else {
      reply += frame('E', error_body("08P01", std::string("Unknown message type ") + type));
      skip_to_sync = true;
    }
    // The views show the session as idle once the statement is done, even if its transaction is
    // still open.
    if (in_flight) set_activity("");
    if (!reply.empty() && !w.write_all(reply)) break;
  }
  // Must come before the close, as sqlite3_close refuses a connection that still has statements.
  if (prepared) sqlite3_finalize(prepared);
  {
    std::lock_guard lock(mu);
    // Closed and marked -1 under mu, so that park_writers cannot write to a number that has since
    // been given to another file.
    if (activity->wake >= 0) ::close(activity->wake);
    activity->wake = -1;
    // Erasing the entry ends this session's table locks and its reach for cancels. It comes before
    // the close, so no other thread can interrupt a closed connection; the close itself rolls back
    // what was left open.
    live.erase(pid);
  }
  sqlite3_close(db);
}

FakeVertica::FakeVertica(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FakeVertica::~FakeVertica() { stop(); }

// Sets up the files, the TLS context and the socket, then starts the acceptor last, when all it
// reads is in place. A null pointer is returned as soon as one of the steps fails.
std::unique_ptr<FakeVertica> FakeVertica::start(Config config) {
  auto impl = std::make_unique<Impl>();
  if (config.data_file.empty()) {
    char tmpl[] = "/tmp/zv-fake-vertica-XXXXXX";
    // mkstemp creates the file and so reserves its name. The descriptor is not needed, as SQLite
    // opens the file itself.
    const int fd = ::mkstemp(tmpl);
    if (fd < 0) return nullptr;
    ::close(fd);
    config.data_file = tmpl;
    impl->temp_file = true;
  }
  {
    sqlite3* db = nullptr;
    // A chain in which each step needs the ones before it. The check functions come first because
    // a data file from an earlier run may carry triggers that call them, and the views' tables
    // need their databases attached. The fixture runs as one transaction.
    const bool ok =
        sqlite3_open(config.data_file.c_str(), &db) == SQLITE_OK &&
        (register_value_checks(db), true) &&
        sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) == SQLITE_OK &&
        attach_catalog(db, config.data_file) &&
        sqlite3_exec(db, kCatalogSchema, nullptr, nullptr, nullptr) == SQLITE_OK &&
        (prepare_key_reads(db), true) &&
        (config.fixture_sql.empty() ||
         sqlite3_exec(db, ("BEGIN; " + config.fixture_sql + "; COMMIT;").c_str(), nullptr, nullptr,
                      nullptr) == SQLITE_OK);
    // Only now do the fixture's tables get their triggers, so rows that the fixture puts into new
    // tables go in without being checked.
    if (ok) sync_value_checks(db);
    sqlite3_close(db);
    if (!ok) return nullptr;
  }
  if (!config.cert_file.empty()) {
    impl->ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(impl->ctx, config.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(impl->ctx, config.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      SSL_CTX_free(impl->ctx);
      return nullptr;
    }
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // With port 0 the system picks a free one, and getsockname below tells which, so several fakes
  // can run side by side.
  a.sin_port = htons(config.port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) != 0) {
    ::close(fd);
    if (impl->ctx) SSL_CTX_free(impl->ctx);
    return nullptr;
  }
  impl->listen_fd = fd;
  impl->port = ntohs(a.sin_port);
  impl->config = std::move(config);
  // The address of the object behind the unique_ptr does not change when the pointer is moved into
  // FakeVertica below, so the threads may keep it.
  Impl* self = impl.get();
  impl->acceptor = std::thread([self] {
    while (!self->stopping) {
      pollfd p{self->listen_fd, POLLIN, 0};
      // Waits at most 100 ms, so the loop sees `stopping` soon without anything having to wake it.
      if (::poll(&p, 1, 100) <= 0) continue;
      const int c = ::accept4(self->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      const int on = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      // The socket and its thread are entered under one hold of mu, so stop finds both or neither.
      std::lock_guard lock(self->mu);
      self->open_fds.push_back(c);
      self->workers.emplace_back([self, c] {
        // OpenSSL writes with plain send(): a client that hung up must give
        // EPIPE here, not end the process that hosts the fake.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        self->serve(c);
        ::shutdown(c, SHUT_RDWR);
      });
    }
  });
  return std::unique_ptr<FakeVertica>(new FakeVertica(std::move(impl)));
}

void FakeVertica::stop() {
  // The exchange lets one caller through; a second call, such as the destructor's after an
  // explicit stop, does nothing.
  if (!impl_ || impl_->stopping.exchange(true)) return;
  // The acceptor goes first. After that no new worker or socket can be added, and the lists below
  // are complete.
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mu);
    // Wakes the workers that wait in a read, while the flags and interrupts below reach those in a
    // statement.
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
    for (auto& [pid, l] : impl_->live) {
      l.cancelled->store(true);
      sqlite3_interrupt(l.db);
    }
    // The threads are moved out so that they can be joined without mu, which each session needs
    // once more to remove itself from `live`.
    workers = std::move(impl_->workers);
  }
  for (auto& t : workers) t.join();
  // Closed only after the joins, when no thread can use the numbers any more.
  for (int fd : impl_->open_fds) ::close(fd);
  ::close(impl_->listen_fd);
  if (impl_->ctx) SSL_CTX_free(impl_->ctx);
  // Removes the data file and both view files, each with the -wal and -shm files that SQLite keeps
  // beside it. Errors are ignored, as some of the nine may not exist. A data file named by the
  // caller is left in place.
  if (impl_->temp_file) {
    std::error_code ec;
    for (const char* file : {"", ".v_catalog", ".v_monitor"})
      for (const char* suffix : {"", "-wal", "-shm"})
        std::filesystem::remove(impl_->config.data_file + file + suffix, ec);
  }
}

std::uint16_t FakeVertica::port() const { return impl_->port; }
// The reference is good for as long as the fake itself.
const std::string& FakeVertica::data_file() const { return impl_->config.data_file; }

// Takes effect for sign-ins that read the code after this; sessions already signed in are not
// touched.
void FakeVertica::set_auth_code(std::uint32_t code) {
  std::lock_guard lock(impl_->mu);
  impl_->config.auth_code = code;
}

void FakeVertica::set_fault(Fault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->fault = fault;
}

// Returns a copy, so a test can go through it while sessions go on recording.
std::vector<Event> FakeVertica::transcript() const {
  std::lock_guard lock(impl_->mu);
  return impl_->transcript;
}

std::vector<Event> FakeVertica::events(Event::Kind kind) const {
  // Works on the copy that transcript() makes, so mu is not held while it is searched.
  std::vector<Event> out;
  for (auto& e : transcript())
    if (e.kind == kind) out.push_back(e);
  return out;
}

void FakeVertica::drop_connections() {
  // The sockets are shut but stay in the list and open; the sessions see the end at their next
  // read and clean up by themselves. New connections are still accepted.
  std::lock_guard lock(impl_->mu);
  for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
}

void FakeVertica::clear_transcript() {
  std::lock_guard lock(impl_->mu);
  impl_->transcript.clear();
}

std::string FakeVertica::md5_answer(const std::string& password, const std::string& user,
                                    const std::string& salt) {
  // The inner hash covers the password followed by the user name. Its 32 hex digits, with the four
  // raw salt bytes behind them, are hashed again, and the prefix md5 goes in front.
  return "md5" + digest(EVP_md5(), digest(EVP_md5(), password + user) + salt);
}

std::string FakeVertica::sha512_answer(const std::string& password, const std::string& user_salt,
                                       const std::string& salt) {
  // The same two rounds as for MD5, with the 16 random bytes of the user salt taking the place of
  // the user name.
  return "sha512" + digest(EVP_sha512(), digest(EVP_sha512(), password + user_salt) + salt);
}

}  // namespace zv::testing::fake_vertica
