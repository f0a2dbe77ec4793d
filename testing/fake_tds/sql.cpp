/*
 * Answers T-SQL batches and procedure calls from SQLite files, one file for each database. A batch
 * is tokenized and split into statements; Impl::step runs each through Impl::statement and decides
 * from the error's number whether the batch and the transaction go on. Transactions, variables and
 * control flow are handled there, while queries and writes are translated, lock and copy the
 * tables they write, and pass through Impl::run, which turns SQLite's rows into typed columns and
 * its errors into the server's numbers. Sessions share one Store, which guards its list of live
 * sessions and its table locks with two separate mutexes. A session has to be opened before it
 * runs a batch, because open makes the connection with its SQL functions and collations.
 */
#include "testing/fake_tds/sql.h"

#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <thread>

#include "testing/fake_oci/transaction.h"
#include "testing/fake_tds/translate.h"

namespace zv::testing::fake_tds {
namespace {

namespace fs = std::filesystem;
using Kind = Token::Kind;

// The cast to unsigned char is needed because std::tolower is undefined for a negative argument,
// which the bytes of a UTF-8 character give where char is signed.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Keywords are compared with a token's value, which this code expects in upper case, so callers
// pass words such as "SELECT"; the spelling as typed is in raw. The kind is tested too, so a
// quoted name never counts as a keyword, whatever it spells.
bool is_word(const Token& t, std::string_view w) { return t.kind == Kind::word && t.value == w; }
bool is_sym(const Token& t, std::string_view s) { return t.kind == Kind::symbol && t.raw == s; }

// A name as SQLite text.
std::string quoted_name(const std::string& name) {
  // A quote inside the name is doubled, so a"b becomes "a""b" and cannot end the identifier early.
  std::string q = "\"";
  for (char c : name) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

// Severity decides more than the text a client shows: Impl::step counts an error as a failure only
// above 10, and the default of 16 is such a failure. The number decides how far the failure
// reaches (see reach_of), so a new error needs a look there as well.
ServerError error(int number, std::string message, int severity = 16, int state = 1) {
  ServerError e;
  e.number = number;
  e.message = std::move(message);
  e.severity = static_cast<std::uint8_t>(severity);
  e.state = static_cast<std::uint8_t>(state);
  return e;
}

// Stable object ids: a hash of the lower-case name.
std::int64_t object_id(std::string_view name) {
  // The id depends on nothing but the name, so all sessions compute the same one and no table of
  // ids has to be kept. The way back from an id to a name is a search: Impl::object_name hashes
  // the names of the schema until one matches.
  std::uint32_t h = 2166136261u;
  for (char c : lower(name)) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  // The mask keeps 30 bits and the OR sets bit 16, so an id lies between 65536 and 1073741823. It
  // is therefore positive as a 32-bit int and never 0, the value that sys.objects gives as the
  // parent of an object without one.
  return static_cast<std::int64_t>((h & 0x3FFFFFFF) | 0x10000);
}

// --- Types -------------------------------------------------------------------

struct TypeFacts {
  // A view of a string literal, so it stays valid for the whole program; TYPE_NAME relies on that
  // when it hands the characters to SQLite as static text.
  std::string_view name;
  int id;
  // In bytes, with -1 for a type without a bound. This and the two fields below answer for types
  // whose figures do not depend on a declaration; max_length_of, precision_of and scale_of work
  // out the others before they look here.
  int max_length;
  int precision;
  int scale;
};
// Searched by name in type_facts and by id in TYPE_NAME, and also the source of the rows of
// sys.types, so an id that sys.columns reports can be joined to a name there. tsql_base turns a
// declared type that is neither listed here nor one of its aliases into nvarchar, so adding a row
// changes how columns of that type are reported and sent.
constexpr TypeFacts kTypes[] = {
    {"image", 34, 16, 0, 0},
    {"text", 35, 16, 0, 0},
    {"uniqueidentifier", 36, 16, 0, 0},
    {"date", 40, 3, 10, 0},
    {"time", 41, 5, 16, 7},
    {"datetime2", 42, 8, 27, 7},
    {"datetimeoffset", 43, 10, 34, 7},
    {"tinyint", 48, 1, 3, 0},
    {"smallint", 52, 2, 5, 0},
    {"int", 56, 4, 10, 0},
    {"smalldatetime", 58, 4, 16, 0},
    {"real", 59, 4, 24, 0},
    {"money", 60, 8, 19, 4},
    {"datetime", 61, 8, 23, 3},
    {"float", 62, 8, 53, 0},
    {"sql_variant", 98, 8016, 0, 0},
    {"ntext", 99, 16, 0, 0},
    {"bit", 104, 1, 1, 0},
    {"decimal", 106, 17, 38, 38},
    {"numeric", 108, 17, 38, 38},
    {"smallmoney", 122, 4, 10, 4},
    {"bigint", 127, 8, 19, 0},
    {"varbinary", 165, 8000, 0, 0},
    {"varchar", 167, 8000, 0, 0},
    {"binary", 173, 8000, 0, 0},
    {"char", 175, 8000, 0, 0},
    {"nvarchar", 231, 8000, 0, 0},
    {"nchar", 239, 8000, 0, 0},
    {"xml", 241, -1, 0, 0},
    {"sysname", 256, 256, 0, 0},
};

// The T-SQL name of a declared SQLite column type.
std::string tsql_base(const std::string& decl) {
  // SQLite's own spellings are mapped first, then a name listed in kTypes stands for itself, and
  // the rest becomes nvarchar. So "double" gives float, "blob" gives varbinary, "money" stays
  // money and an unknown "clob" gives nvarchar.
  DeclaredType d = parse_declared_type(decl);
  // An empty base means a column declared without a type, which is reported as sql_variant;
  // "integer" is reported as int.
  if (d.base == "integer" || d.base.empty()) return d.base.empty() ? "sql_variant" : "int";
  if (d.base == "double" || d.base == "double precision") return "float";
  if (d.base == "boolean") return "bit";
  if (d.base == "blob") return "varbinary";
  if (d.base == "character varying") return "varchar";
  for (const TypeFacts& t : kTypes)
    if (t.name == d.base) return d.base;
  return "nvarchar";
}

// Null for a name the table lacks, so callers test the pointer before they use it. A pointer that
// is not null refers to the constant table and needs no owner.
const TypeFacts* type_facts(std::string_view name) {
  for (const TypeFacts& t : kTypes)
    if (t.name == name) return &t;
  return nullptr;
}

// max_length as sys.columns gives it.
int max_length_of(const std::string& decl) {
  // The declaration is read twice on purpose: tsql_base gives the type as reported, while d keeps
  // the base as it was written, which is needed to tell a blob from a varbinary that was declared
  // without a length.
  const DeclaredType d = parse_declared_type(decl);
  const std::string base = tsql_base(decl);
  // Two marks share this number with real lengths: -1 is a declared (max), -2 is no argument at
  // all. The n types count two bytes for a character, so nvarchar(50) gives 100 where varchar(50)
  // gives 50.
  const long long n = d.args.empty() ? -2 : d.args[0];
  if (base == "nvarchar" || base == "nchar")
    return n == -1   ? -1
           : n == -2 ? (decl == "text" || decl == "TEXT" ? -1 : 2)
                     : static_cast<int>(2 * n);
  // Without a length these types are one unit long, with one exception: a column declared as
  // SQLite's blob has no limit and is reported as -1, like (max).
  if (base == "varchar" || base == "char" || base == "varbinary" || base == "binary")
    return n == -1   ? -1
           : n == -2 ? (base == "varbinary" && d.base == "blob" ? -1 : 1)
                     : static_cast<int>(n);
  if (base == "decimal" || base == "numeric") {
    // The stored size follows from the precision, 18 when none is declared: decimal(9,2) takes 5
    // bytes, a bare decimal 9, decimal(20,0) 13 and decimal(38,0) 17.
    const long long p = d.args.empty() ? 18 : d.args[0];
    return p <= 9 ? 5 : p <= 19 ? 9 : p <= 28 ? 13 : 17;
  }
  if (base == "time" || base == "datetime2" || base == "datetimeoffset") {
    const long long s = d.args.empty() ? 7 : d.args[0];
    // The time part takes 3, 4 or 5 bytes for up to 2, up to 4 or more fraction digits. The date
    // adds 3 bytes and the date with an offset 5, so datetime2(3) gives 4 + 3 = 7 and
    // datetimeoffset(7) gives 5 + 5 = 10.
    const int t = s <= 2 ? 3 : s <= 4 ? 4 : 5;
    return base == "time" ? t : base == "datetime2" ? t + 3 : t + 5;
  }
  if (const TypeFacts* f = type_facts(base)) return f->max_length;
  return -1;
}

// Also used by column_of for the precision a decimal column carries on the wire, so the catalog
// and the result sets agree about the same declaration.
int precision_of(const std::string& decl) {
  const DeclaredType d = parse_declared_type(decl);
  const std::string base = tsql_base(decl);
  if (base == "decimal" || base == "numeric")
    return d.args.empty() ? 18 : static_cast<int>(d.args[0]);
  if (base == "datetime2" || base == "time" || base == "datetimeoffset") {
    const int s = d.args.empty() ? 7 : static_cast<int>(d.args[0]);
    // The precision of these types is the width of their text: 8 for hh:mm:ss, 19 with a date and
    // 26 with an offset. A fraction adds its digits and the point, so datetime2(7) gives 19 + 8 =
    // 27 and datetime2(0) stays at 19.
    const int whole = base == "time" ? 8 : base == "datetime2" ? 19 : 26;
    return whole + (s > 0 ? s + 1 : 0);
  }
  if (const TypeFacts* f = type_facts(base)) return f->precision;
  return 0;
}

int scale_of(const std::string& decl) {
  const DeclaredType d = parse_declared_type(decl);
  const std::string base = tsql_base(decl);
  // The second argument is the scale, and a decimal with one argument or none has no fraction
  // digits: decimal(10,2) gives 2, decimal(10) gives 0.
  if (base == "decimal" || base == "numeric")
    return d.args.size() > 1 ? static_cast<int>(d.args[1]) : 0;
  if (base == "datetime2" || base == "time" || base == "datetimeoffset")
    return d.args.empty() ? 7 : static_cast<int>(d.args[0]);
  if (const TypeFacts* f = type_facts(base)) return f->scale;
  return 0;
}

// The TDS column a declared type is sent as.
Column column_of(const std::string& name, const std::string& decl) {
  // d keeps the base as declared next to the reported one, because two declarations that report
  // the same type can differ on the wire: a blob is sent as (max), a bare varbinary with length 1.
  const DeclaredType d = parse_declared_type(decl);
  const std::string base = tsql_base(decl);
  const long long a0 = d.args.empty() ? -2 : d.args[0];
  // Turns the declared length into the byte length of the column: 0xFFFF for (max), the fallback
  // when no length is given, otherwise the length times the bytes of one unit, held to 8000. With
  // two bytes a unit nvarchar(50) gives 100 and nvarchar(5000) gives 8000.
  auto len = [&](long long per, std::uint32_t fallback) -> std::uint32_t {
    if (a0 == -1) return 0xFFFF;
    if (a0 == -2) return fallback;
    return static_cast<std::uint32_t>(std::min<long long>(a0 * per, 8000));
  };
  // The four integer types share one wire type and differ only in the byte length. type_label,
  // system_type_name and the range checks in cast_value and assignment_error read the type back
  // from that length, so the pairs here must stay in step with them.
  if (base == "int") return Column::of(name, type::intn, 4);
  if (base == "bigint") return Column::of(name, type::intn, 8);
  if (base == "smallint") return Column::of(name, type::intn, 2);
  if (base == "tinyint") return Column::of(name, type::intn, 1);
  if (base == "bit") return Column::of(name, type::bitn, 1);
  // A float declared with 1 to 24 bits goes out in four bytes, as real does; float(25) and a float
  // without an argument take eight.
  if (base == "float") return Column::of(name, type::fltn, a0 > 0 && a0 <= 24 ? 4 : 8);
  if (base == "real") return Column::of(name, type::fltn, 4);
  if (base == "money") return Column::of(name, type::moneyn, 8);
  if (base == "smallmoney") return Column::of(name, type::moneyn, 4);
  if (base == "decimal" || base == "numeric")
    return Column::of(name, type::decimaln, 0, static_cast<std::uint8_t>(precision_of(decl)),
                      static_cast<std::uint8_t>(scale_of(decl)));
  if (base == "date") return Column::of(name, type::daten);
  if (base == "time")
    return Column::of(name, type::timen, 0, 0, static_cast<std::uint8_t>(scale_of(decl)));
  if (base == "datetime2")
    return Column::of(name, type::datetime2n, 0, 0, static_cast<std::uint8_t>(scale_of(decl)));
  if (base == "datetimeoffset")
    return Column::of(name, type::datetimeoffsetn, 0, 0, static_cast<std::uint8_t>(scale_of(decl)));
  if (base == "datetime") return Column::of(name, type::datetimn, 8);
  if (base == "smalldatetime") return Column::of(name, type::datetimn, 4);
  if (base == "uniqueidentifier") return Column::of(name, type::guid, 16);
  // image and SQLite's blob have no declared limit and go out as (max), while a varbinary without
  // a length is one byte long.
  if (base == "varbinary" || base == "image")
    return Column::of(name, type::bigvarbinary,
                      base == "image" || d.base == "blob" ? 0xFFFF : len(1, 1));
  if (base == "binary") return Column::of(name, type::bigbinary, len(1, 1));
  if (base == "varchar") return Column::of(name, type::bigvarchar, len(1, 1));
  if (base == "char") return Column::of(name, type::bigchar, len(1, 1));
  if (base == "nchar") return Column::of(name, type::nchar, len(2, 2));
  if (base == "sysname") return Column::of(name, type::nvarchar, 256);
  // d.base is tested as well because tsql_base also answers nvarchar for declared names it does
  // not know. Their arguments are no character lengths, so only a column really declared as
  // nvarchar gets a bounded length here.
  if (base == "nvarchar" && d.base == "nvarchar")
    return Column::of(name, type::nvarchar, len(2, 2));
  return Column::of(name, type::nvarchar, 0xFFFF);  // text, ntext, xml, SQLite's TEXT
}

// --- Values --------------------------------------------------------------------

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  // The month must be at least 1. The remainder keeps an index past December inside the table, so
  // 13 would read January's 31. The leap rule changes only February: 1900 has 28 days there, 2000
  // has 29.
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[(m - 1) % 12];
}

// A date and time in the ISO forms, any day up to 31 in any month.
bool parse_datetime_loose(const std::string& s, DateTime& t, bool time_only = false) {
  // The parts a text leaves out keep these values: a date alone means midnight, and a time read
  // with time_only gets the date 1900-01-01.
  int y = 1900, mo = 1, d = 1, h = 0, mi = 0, sec = 0;
  std::size_t i = 0;
  // Reads exactly the given number of digits and leaves i behind them; a shorter run fails, so
  // '2024-1-5' is refused at its month. The output is written even on failure, which does no harm
  // because the callers stop at once and t is set only at the end.
  auto num = [&](int digits, int& out) {
    int v = 0, k = 0;
    while (k < digits && i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])))
      v = v * 10 + (s[i++] - '0'), ++k;
    out = v;
    return k == digits;
  };
  if (!time_only) {
    // The reading happens inside the condition: each num and each s[i++] moves i, so the order of
    // the operands is the order of the text and must not be changed. The size is tested before
    // each separator is read.
    if (!num(4, y) || i >= s.size() || s[i++] != '-' || !num(2, mo) || i >= s.size() ||
        s[i++] != '-' || !num(2, d))
      return false;
    if (mo < 1 || mo > 12 || d < 1 || d > 31) return false;
    // The separator may stand at the end of the text, so '2024-01-05 ' is still a date at
    // midnight.
    if (i < s.size() && (s[i] == ' ' || s[i] == 'T')) ++i;
  }
  // Counted in nanoseconds whatever the number of digits in the text; cutting or rounding to a
  // column's scale is left to the callers.
  std::uint32_t nanos = 0;
  if (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
    // Hours and minutes are both required and have two digits; the seconds are optional, so
    // '10:30' is ten thirty and '9:30' is refused.
    if (!num(2, h) || i >= s.size() || s[i++] != ':' || !num(2, mi)) return false;
    if (i < s.size() && s[i] == ':') {
      ++i;
      if (!num(2, sec)) return false;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      // The weight of the next fraction digit in nanoseconds. '.5' adds 500000000 and '.123' adds
      // 123000000; after nine digits the weight is 0, so further digits are read over without
      // changing the value.
      std::uint32_t scale = 100000000;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
        nanos += static_cast<std::uint32_t>(s[i++] - '0') * scale;
        scale /= 10;
      }
    }
  } else if (time_only) {
    // With time_only there is no date to fall back on, so a text that does not begin with a digit
    // has no value. With a date read before, a missing time is fine.
    return false;
  }
  int offset = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    // The sign applies to hours and minutes together: '+05:30' gives 330 minutes and '-08:00'
    // gives -480. The clock time itself is not moved by the offset.
    const int sign = s[i++] == '-' ? -1 : 1;
    int oh = 0, om = 0;
    if (!num(2, oh) || i >= s.size() || s[i++] != ':' || !num(2, om)) return false;
    offset = sign * (oh * 60 + om);
  } else if (i < s.size() && s[i] == 'Z') {
    ++i;
  }
  // A rest that no part above has consumed fails the whole text, so a date followed by a word is
  // not taken for a date. t is written only after this test, and a failed call leaves the caller's
  // value as it was.
  if (i != s.size() || h > 23 || mi > 59 || sec > 59) return false;
  t = DateTime{y, mo, d, h, mi, sec, nanos, offset};
  return true;
}

// As the loose form, and the day must be one of its month's.
bool parse_datetime(const std::string& s, DateTime& t, bool time_only) {
  // Parsed into a copy so that t changes only when both checks pass. '2023-02-29' goes through the
  // loose form and fails here, since that February has 28 days. cast_value uses the difference
  // between the two functions to pick its error.
  DateTime got;
  if (!parse_datetime_loose(s, got, time_only)) return false;
  if (!time_only && got.day > days_in_month(got.year, got.month)) return false;
  t = got;
  return true;
}

// datetime keeps a time in three-hundredths of a second (.000, .003, .007),
// smalldatetime in minutes: the server rounds to the nearest, carrying into
// the next day ('23:59:59.999' is the next midnight).
void round_legacy_datetime(DateTime& t, bool small) {
  bool carry = false;
  if (small) {
    // Rounds up from 29.999 seconds: 12:00:29.998 stays at 12:00 and 12:00:29.999 becomes 12:01.
    // The seconds and the fraction are cleared after the test because it still needs them.
    carry = t.second * 1000 + t.nanos / 1'000'000 >= 29'999;
    t.second = 0;
    t.nanos = 0;
    // The increment inside the test is what moves the minute on. The carry survives only when the
    // minute reached 60, and then goes on to the hour.
    if (carry && ++t.minute < 60) carry = false;
    if (carry) t.minute = 0;
  } else {
    // Nearest of 300 steps in a second. A fraction of .005 gives (15000000 + 5000000) / 10000000 =
    // 2 steps, written back below as (20 + 1) / 3 = 7 milliseconds; .998 gives 299 steps, or .997;
    // .999 gives 300 steps, which is a whole second and becomes the carry.
    const std::uint32_t ticks = (t.nanos * 3ULL + 5'000'000) / 10'000'000;
    carry = ticks == 300;
    t.nanos = carry ? 0 : (ticks * 10 + 1) / 3 * 1'000'000;
    if (carry && ++t.second < 60) carry = false;
    // The comma clears the seconds before the minute is counted up. This runs only when the
    // seconds reached 60, because otherwise the line above has dropped the carry.
    if (carry && (t.second = 0, ++t.minute < 60)) carry = false;
    if (carry) t.minute = 0;
  }
  // From here the carry is the same for both types and runs through hour, day, month and year,
  // stopping at the first that does not overflow. 2023-12-31 23:59:59.999 as a datetime ends as
  // 2024-01-01 00:00:00.000.
  if (carry && ++t.hour < 24) carry = false;
  if (!carry) return;
  t.hour = 0;
  if (++t.day <= days_in_month(t.year, t.month)) return;
  t.day = 1;
  if (++t.month <= 12) return;
  t.month = 1;
  ++t.year;
}

// A decimal text (or number) as an unscaled integer of `scale` digits.
bool parse_decimal(const std::string& text, int scale, Int128& out) {
  // Digits beyond the scale are cut here, not rounded; rounded_decimal_text is the variant that
  // rounds. An exponent, a second point or any other character makes the text no number.
  std::size_t i = 0;
  bool neg = false;
  while (i < text.size() && text[i] == ' ') ++i;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) neg = text[i++] == '-';
  Int128 v = 0;
  // -1 until the point is met, then the number of fraction digits taken into v. This also makes a
  // second point fail, since the test for a point asks for a negative value.
  int frac = -1;
  int digits = 0;
  bool any = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' && frac < 0) {
      frac = 0;
      continue;
    }
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    any = true;
    if (frac >= 0) {
      // A digit past the scale is read but left out of the value, so '12.349' at scale 2 gives
      // 1234. It still has to be a digit: the check for that comes first.
      if (frac >= scale) continue;
      ++frac;
    }
    if (++digits > 38) return false;  // beyond any decimal's precision
    v = v * 10 + (c - '0');
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) return false;
  while (i < text.size() && text[i] == ' ') ++i;
  if (!any || i != text.size()) return false;
  // Fills up to the scale with zeros: '12.5' at scale 4 has v = 125 and one fraction digit, and
  // three more steps make it 125000. Without a point, frac is still -1 and counts as 0.
  for (int k = std::max(frac, 0); k < scale; ++k) v *= 10;
  out = neg ? -v : v;
  return true;
}

std::string value_text(sqlite3_value* v) {
  // The text is asked for before the byte count, because the count belongs to the form the value
  // was last converted to. Taking the length from SQLite keeps a zero byte inside the text. A NULL
  // gives an empty string, so callers that must tell the two apart test the type first.
  const unsigned char* p = sqlite3_value_text(v);
  return p ? std::string(reinterpret_cast<const char*>(p),
                         static_cast<std::size_t>(sqlite3_value_bytes(v)))
           : std::string();
}

std::string number_text(sqlite3_value* v, int scale) {
  // A floating value is printed with exactly the wanted decimals, which rounds it and avoids an
  // exponent; parse_decimal, which cuts and refuses exponents, then gets a text it can take whole.
  // Integers and texts are passed on as they are.
  if (sqlite3_value_type(v) == SQLITE_FLOAT) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", scale, sqlite3_value_double(v));
    return buf;
  }
  return value_text(v);
}

// Names a type for the conversion message of to_value. The wire type no longer tells decimal from
// numeric, so both are called numeric.
std::string type_label(const Column& c) {
  switch (c.type) {
    case type::intn:
      return c.max_len == 8   ? "bigint"
             : c.max_len == 2 ? "smallint"
             : c.max_len == 1 ? "tinyint"
                              : "int";
    case type::bitn:
      return "bit";
    case type::decimaln:
      return "numeric";
    case type::moneyn:
      return "money";
    case type::guid:
      return "uniqueidentifier";
    default:
      return "date and/or time";
  }
}

// The wire value of a SQLite value in column `c`; an error when it does not
// convert, as the server's own conversion would fail.
std::optional<ServerError> to_value(const Column& c, sqlite3_value* v, Value& out) {
  // The type is read before any other access, since asking SQLite for the text or number of a
  // value may convert it and leaves its type undefined afterwards. The branches below work from
  // this copy.
  const int kind = sqlite3_value_type(v);
  if (kind == SQLITE_NULL) {
    out = std::monostate{};
    return std::nullopt;
  }
  auto conversion = [&](const std::string& to) {
    // For values that do not read as the target type. Number 245 is among those that reach_of lets
    // end the batch and roll the transaction back.
    return error(245, "Conversion failed when converting the nvarchar value '" + value_text(v) +
                          "' to data type " + to + ".");
  };
  switch (c.type) {
    case type::intn:
    case type::bitn: {
      // Text is parsed at scale 0, so a fraction is cut: '12.9' is sent as 12. cast_value is
      // stricter and refuses such a text unless it is known to be an exact number.
      if (kind == SQLITE_TEXT) {
        Int128 n = 0;
        std::string text = value_text(v);
        for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // A bit takes the words 'true' and 'false' as the server does.
        if (c.type == type::bitn && (text == "true" || text == "false"))
          n = text == "true" ? 1 : 0;
        else if (!parse_decimal(value_text(v), 0, n))
          return conversion(type_label(c));
        out = static_cast<std::int64_t>(n);
      } else {
        out = static_cast<std::int64_t>(sqlite3_value_int64(v));
      }
      // Both branches above leave an int64 in out, and a bit column sends 1 for any value that is
      // not 0: 5 goes out as 1.
      if (c.type == type::bitn) out = std::int64_t{std::get<std::int64_t>(out) != 0};
      return std::nullopt;
    }
    case type::fltn:
      if (kind == SQLITE_TEXT) {
        char* end = nullptr;
        const std::string s = value_text(v);
        const double d = std::strtod(s.c_str(), &end);
        // The whole text has to be consumed. An empty text fails as well, because strtod then
        // leaves end at the beginning.
        if (end == s.c_str() || *end != '\0')
          return error(8114, "Error converting data type nvarchar to float.");
        out = d;
      } else {
        out = sqlite3_value_double(v);
      }
      return std::nullopt;
    case type::decimaln:
    case type::moneyn: {
      // Money is an integer count of ten-thousandths on the wire, which is a decimal of scale 4:
      // '12.5' becomes 125000. A decimal uses its column's own scale and goes out as an unscaled
      // number instead.
      const int scale = c.type == type::moneyn ? 4 : c.scale;
      Int128 n = 0;
      if (!parse_decimal(number_text(v, scale), scale, n)) {
        if (kind == SQLITE_TEXT)
          return error(8114, "Error converting data type nvarchar to numeric.");
        return conversion(type_label(c));
      }
      if (c.type == type::moneyn)
        out = static_cast<std::int64_t>(n);
      else
        out = Unscaled{n};
      return std::nullopt;
    }
    case type::daten:
    case type::timen:
    case type::datetime2n:
    case type::datetimeoffsetn:
    case type::datetimn: {
      DateTime t;
      // The last argument makes a time column take a time alone, while the other types require a
      // date in front.
      if (!parse_datetime(value_text(v), t, c.type == type::timen))
        return error(241,
                     "Conversion failed when converting date and/or time from character string.");
      // Four bytes mean smalldatetime and eight datetime, so the width chooses the rounding. It
      // has to happen before the value is stored in out.
      if (c.type == type::datetimn) round_legacy_datetime(t, c.max_len == 4);
      out = t;
      return std::nullopt;
    }
    case type::guid: {
      std::string s = value_text(v);
      // A value in braces is 38 characters long, and the 36 between the braces are kept.
      if (s.size() == 38 && s.front() == '{') s = s.substr(1, 36);
      const bool shape = s.size() == 36 && std::all_of(s.begin(), s.end(), [](char ch) {
                           return ch == '-' || std::isxdigit(static_cast<unsigned char>(ch));
                         });
      if (!shape)
        return error(
            8169, "Conversion failed when converting from a character string to uniqueidentifier.");
      // Upper case gives the same value one form, however the text was written.
      for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      out = s;
      return std::nullopt;
    }
    case type::bigvarbinary:
    case type::bigbinary: {
      // The pointer comes before the byte count for the same reason as with text. SQLite returns a
      // null pointer for a blob of no bytes, and the empty literal keeps the string from being
      // built from null.
      const void* p = sqlite3_value_blob(v);
      const int n = sqlite3_value_bytes(v);
      out = std::string(static_cast<const char*>(p ? p : ""), static_cast<std::size_t>(n));
      return std::nullopt;
    }
    case type::bigvarchar:
    case type::bigchar: {
      // Latin1_General: code points above 0xFF become '?'.
      const std::string s = value_text(v);
      // Built byte by byte, with one output byte for each character, because the column's length
      // counts single bytes.
      std::string latin;
      for (std::size_t i = 0; i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
          latin += static_cast<char>(b);
        } else if ((b & 0xE0) == 0xC0 && i + 1 < s.size()) {
          // Joins a two-byte character: C3 A9 gives (3 << 6) | 0x29 = 0xE9, which fits in one byte
          // and is kept. A code point above 0xFF has no place and becomes a question mark.
          const unsigned cp = ((b & 0x1F) << 6) | (static_cast<unsigned char>(s[++i]) & 0x3F);
          latin += cp <= 0xFF ? static_cast<char>(cp) : '?';
        } else {
          // A longer character counts as one unknown character, so its continuation bytes are
          // skipped together: E2 82 AC gives a single question mark and not three.
          latin += '?';
          while (i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) ++i;
        }
      }
      out = latin;
      return std::nullopt;
    }
    default:
      out = value_text(v);
      return std::nullopt;
  }
}

// The characters of a UTF-8 text as the column counts them: UTF-16 units
// for the n types, one per character otherwise.
std::size_t text_length(const std::string& s, bool utf16) {
  // Only the first byte of each character is counted; bytes of the form 10xxxxxx continue one. A
  // first byte from 0xF0 up starts a four-byte character, which needs two UTF-16 units, so 'a'
  // followed by such a character counts 3 for the n types and 2 otherwise.
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) == 0x80) continue;
    n += utf16 && b >= 0xF0 ? 2 : 1;
  }
  return n;
}

// The whole characters of a UTF-8 text that fit in `units`: characters, or
// UTF-16 code units for the N types (a character beyond U+FFFF takes two).
std::string text_prefix(const std::string& s, std::size_t units, bool utf16 = false) {
  // The loop stops on the first byte of the character that no longer fits, and that index is the
  // cut, so a character is never split. For 'aé' and one unit it stops at index 1 and keeps 'a'. A
  // surrogate pair that would fit by half is left out whole.
  std::size_t i = 0, n = 0;
  for (; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) == 0x80) continue;
    n += utf16 && b >= 0xF0 ? 2 : 1;
    if (n > units) break;
  }
  return s.substr(0, i);
}

// The type a column was declared with, as sys.columns and the result
// descriptions name it: "varchar(10)", "decimal(10,2)", "datetime2(7)".
std::string system_type_name(const std::string& decl) {
  // Works from the declaration, so it can show arguments that the wire column has lost.
  // describe_first_result_set cuts the name at the bracket to find the type's id, and hands the
  // whole name back to max_length_of and its siblings, so the result must itself be readable as a
  // declaration.
  const DeclaredType d = parse_declared_type(decl);
  const std::string base = tsql_base(decl);
  const long long a0 = d.args.empty() ? -2 : d.args[0];
  if (base == "varchar" || base == "nvarchar" || base == "char" || base == "nchar" ||
      base == "varbinary" || base == "binary") {
    // SQLite's own text and blob take no length: the largest.
    if (a0 == -1 || (a0 == -2 && (d.base == "blob" || base != d.base))) return base + "(max)";
    // Without a length the type is one unit long, so a bare varchar is reported as varchar(1).
    return base + "(" + std::to_string(a0 == -2 ? 1 : a0) + ")";
  }
  if (base == "decimal" || base == "numeric")
    return base + "(" + std::to_string(precision_of(decl)) + "," + std::to_string(scale_of(decl)) +
           ")";
  if (base == "time" || base == "datetime2" || base == "datetimeoffset")
    return base + "(" + std::to_string(scale_of(decl)) + ")";
  // The short float is reported by the name of the type it is stored as: float(24) is real,
  // float(53) stays float.
  if (base == "float" && a0 > 0 && a0 <= 24) return "real";
  return base;
}

// The type name of a column sent without a declared type.
std::string system_type_name(const Column& c) {
  // Used for expressions, whose column was chosen by expression_column or by a CAST. Lengths in
  // the column are bytes, hence the division by two for nvarchar: 8000 becomes nvarchar(4000).
  switch (c.type) {
    case type::intn:
      return c.max_len == 8   ? "bigint"
             : c.max_len == 2 ? "smallint"
             : c.max_len == 1 ? "tinyint"
                              : "int";
    case type::fltn:
      return c.max_len == 4 ? "real" : "float";
    case type::bigvarbinary:
      return c.max_len == 0xFFFF ? "varbinary(max)"
                                 : "varbinary(" + std::to_string(c.max_len) + ")";
    case type::nvarchar:
      return c.max_len == 0xFFFF ? "nvarchar(max)"
                                 : "nvarchar(" + std::to_string(c.max_len / 2) + ")";
    default:
      return "sql_variant";
  }
}

// Declared ahead because describe_first_result_set needs it, while its body stands after the
// session class.
std::vector<std::pair<std::string, std::string>> declarations(const std::string& text);

// The column of an expression (no declared type), from the values it holds.
Column expression_column(const std::string& name, const std::vector<sqlite3_value*>& values) {
  // The flags begin as true and each value that is not NULL can only clear them, so at the end a
  // flag means that all such values agree. All rows must be known before the column can be
  // described, which is why run gathers them first.
  bool ints = true, reals = true, texts = true, blobs = true, any = false, small = true;
  std::size_t longest = 0;
  for (sqlite3_value* v : values) {
    const int k = sqlite3_value_type(v);
    if (k == SQLITE_NULL) continue;
    any = true;
    ints = ints && k == SQLITE_INTEGER;
    reals = reals && (k == SQLITE_INTEGER || k == SQLITE_FLOAT);
    texts = texts && k == SQLITE_TEXT;
    blobs = blobs && k == SQLITE_BLOB;
    if (k == SQLITE_INTEGER) {
      const sqlite3_int64 n = sqlite3_value_int64(v);
      // One value outside 32 bits makes the whole column eight bytes wide: 5 and 3000000000
      // together give a bigint.
      small = small && n >= INT32_MIN && n <= INT32_MAX;
    }
    longest = std::max(longest, static_cast<std::size_t>(sqlite3_value_bytes(v)));
  }
  // Integers are tested before reals, since whole numbers satisfy both flags. A result with no
  // rows or only NULLs has nothing to judge by and goes out as int.
  if (!any || ints) return Column::of(name, type::intn, small ? 4 : 8);
  if (reals) return Column::of(name, type::fltn, 8);
  if (blobs) return Column::of(name, type::bigvarbinary, longest <= 8000 ? 8000 : 0xFFFF);
  // The limit of 4000 is on the UTF-8 bytes. A text never has more UTF-16 units than UTF-8 bytes,
  // so it is certain to fit in the 8000 bytes of the column. Mixed kinds of values end here too,
  // without a limit.
  return Column::of(name, type::nvarchar, texts && longest <= 4000 ? 8000 : 0xFFFF);
}

std::string two(int v) {
  // The double remainder brings any number, negative ones included, into 0 to 99, so two digits
  // come out in each case.
  const int n = ((v % 100) + 100) % 100;
  return std::string{static_cast<char>('0' + n / 10), static_cast<char>('0' + n % 10)};
}

// A parameter's value as SQLite is given it.
std::string datetime_text(const DateTime& t, std::uint8_t t_type, int scale) {
  // Gives the ISO forms that parse_datetime reads, so a parameter bound as text can be converted
  // back by the SQL functions and by to_value.
  char date[16];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", t.year, t.month, t.day);
  std::string time = two(t.hour) + ":" + two(t.minute) + ":" + two(t.second);
  if (scale > 0) {
    char f[16];
    // The nanoseconds are written as nine digits and then cut, not rounded: 7000000 becomes
    // '007000000' and at scale 3 '007'. The leading zeros matter, because without them the same
    // value would read as seven tenths.
    std::snprintf(f, sizeof f, "%09u", t.nanos);
    time += "." + std::string(f).substr(0, static_cast<std::size_t>(std::min(scale, 9)));
  }
  if (t_type == type::daten) return date;
  if (t_type == type::timen) return time;
  std::string out = std::string(date) + " " + time;
  if (t_type == type::datetimeoffsetn) {
    // The sign is written apart from the digits. For an offset of -30 minutes the hours are 0 and
    // would lose the sign; this way the text is '-00:30'.
    const int m = std::abs(t.offset_minutes);
    out += std::string(" ") + (t.offset_minutes < 0 ? "-" : "+") + two(m / 60) + ":" + two(m % 60);
  }
  return out;
}

std::string unscaled_text(Int128 v, int scale) {
  // The counterpart of parse_decimal: the digits are made from the magnitude and the sign is put
  // in front at the end, so the padding and the point never meet a minus.
  const bool neg = v < 0;
  // __extension__ lets a compiler in its pedantic mode accept the 128-bit type, which is not
  // standard C++.
  __extension__ typedef unsigned __int128 UInt128;
  UInt128 m = neg ? static_cast<UInt128>(-v) : static_cast<UInt128>(v);
  std::string digits;
  // The loop runs at least once, so zero gives the digit '0'. The zeros added after it make sure
  // that one digit stands before the point: 5 at scale 2 becomes '005' and then '0.05'.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  } while (m > 0);
  while (static_cast<int>(digits.size()) <= scale) digits.insert(digits.begin(), '0');
  if (scale > 0) digits.insert(digits.end() - scale, '.');
  return (neg ? "-" : "") + digits;
}

// A variable's value: what SQLite binds.
struct SqlValue {
  // A SQLite type code that says which of the other fields counts. A variable starts as NULL,
  // which is what DECLARE without a value leaves.
  int kind = SQLITE_NULL;
  std::int64_t i = 0;
  double d = 0;
  // Holds the bytes of both a text and a blob, and may contain zero bytes. Decimals, money and
  // dates are kept here as text too, because SQLite has no type for them.
  std::string s;
};

SqlValue from_param(const Param& p) {
  // A parameter without a value matches none of the branches and stays the NULL that out begins
  // with.
  SqlValue out;
  if (auto* i = std::get_if<std::int64_t>(&p.value)) {
    // Money arrives as a count of ten-thousandths and would be 10000 times too large as a plain
    // integer, so 125000 is written out as '12.5000'. The text is exact, where a double would not
    // be.
    if (p.type.type == type::moneyn || p.type.type == type::money || p.type.type == type::money4) {
      out.kind = SQLITE_TEXT;
      out.s = unscaled_text(*i, 4);
    } else {
      out.kind = SQLITE_INTEGER;
      out.i = *i;
    }
  } else if (auto* d = std::get_if<double>(&p.value)) {
    out.kind = SQLITE_FLOAT;
    out.d = *d;
  } else if (auto* s = std::get_if<std::string>(&p.value)) {
    // The flag decides between blob and text, since both kinds arrive in the same string type and
    // SQLite compares them differently.
    out.kind = p.binary ? SQLITE_BLOB : SQLITE_TEXT;
    out.s = *s;
  } else if (auto* u = std::get_if<Unscaled>(&p.value)) {
    out.kind = SQLITE_TEXT;
    out.s = unscaled_text(u->value, p.type.scale);
  } else if (auto* t = std::get_if<DateTime>(&p.value)) {
    out.kind = SQLITE_TEXT;
    // The old datetime type has no scale of its own and is written with three digits, as datetime
    // shows milliseconds.
    const int scale = p.type.type == type::datetimn ? 3 : p.type.scale;
    out.s = datetime_text(*t, p.type.type, scale);
  }
  return out;
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so the variable they came from may change while
// the statement is alive. The length is passed because the value may hold zero bytes.
void bind(sqlite3_stmt* st, int index, const SqlValue& v) {
  switch (v.kind) {
    case SQLITE_INTEGER:
      sqlite3_bind_int64(st, index, v.i);
      break;
    case SQLITE_FLOAT:
      sqlite3_bind_double(st, index, v.d);
      break;
    case SQLITE_TEXT:
      sqlite3_bind_text(st, index, v.s.data(), static_cast<int>(v.s.size()), SQLITE_TRANSIENT);
      break;
    case SQLITE_BLOB:
      sqlite3_bind_blob(st, index, v.s.data(), static_cast<int>(v.s.size()), SQLITE_TRANSIENT);
      break;
    default:
      sqlite3_bind_null(st, index);
  }
}

SqlValue take(sqlite3_value* v) {
  // Copies everything out, because the SQLite value belongs to its statement and is gone after the
  // next step or the finalize.
  SqlValue out;
  out.kind = sqlite3_value_type(v);
  if (out.kind == SQLITE_INTEGER) out.i = sqlite3_value_int64(v);
  if (out.kind == SQLITE_FLOAT) out.d = sqlite3_value_double(v);
  if (out.kind == SQLITE_TEXT) out.s = value_text(v);
  if (out.kind == SQLITE_BLOB)
    out.s.assign(static_cast<const char*>(sqlite3_value_blob(v)),
                 static_cast<std::size_t>(sqlite3_value_bytes(v)));
  return out;
}

// Two decimal texts compared by value ("9.5" < "10.00", "-0" = "0"); texts
// that are no numbers sort after numbers, by their bytes.
int compare_decimal_texts(std::string_view a, std::string_view b) {
  // The comparison works on the digits as text and so has no limit on length or precision. It
  // serves as the collation zv_number, so its order must be consistent: any index made with it
  // depends on two calls for the same texts giving the same answer.
  struct Parts {
    bool ok = false, neg = false;
    std::string_view whole, frac;
  };
  auto split = [](std::string_view t) {
    Parts p;
    while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
    if (!t.empty() && (t.front() == '-' || t.front() == '+')) {
      p.neg = t.front() == '-';
      t.remove_prefix(1);
    }
    const std::size_t dot = t.find('.');
    // Without a point the find gives npos, and the substring then takes the whole text as the
    // whole part.
    p.whole = t.substr(0, dot);
    p.frac = dot == std::string_view::npos ? std::string_view() : t.substr(dot + 1);
    auto digits = [](std::string_view d) {
      return std::all_of(d.begin(), d.end(),
                         [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    };
    // One of the two parts may be missing, so '.5' and '5.' are numbers while '.' alone is none.
    // The test has to come before the zeros are stripped, or '0' would look empty.
    p.ok = (!p.whole.empty() || !p.frac.empty()) && digits(p.whole) && digits(p.frac);
    while (!p.whole.empty() && p.whole.front() == '0') p.whole.remove_prefix(1);
    while (!p.frac.empty() && p.frac.back() == '0') p.frac.remove_suffix(1);
    // Zeros were removed from both ends, so nothing is left of a zero. Its sign is dropped so that
    // '-0.00' and '0' compare as equal.
    if (p.whole.empty() && p.frac.empty()) p.neg = false;
    return p;
  };
  const Parts x = split(a), y = split(b);
  if (!x.ok || !y.ok) {
    // A number sorts before a text that is none. Two such texts compare by their bytes, with the
    // result brought to -1, 0 or 1.
    if (x.ok != y.ok) return x.ok ? -1 : 1;
    const int c = a.compare(b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  if (x.neg != y.neg) return x.neg ? -1 : 1;
  int mag = 0;
  // With the leading zeros gone, the longer whole part is the larger number, and parts of equal
  // length compare as text. Fractions compare as text at any length: '5' is above '45', as .5 is
  // above .45.
  if (x.whole.size() != y.whole.size())
    mag = x.whole.size() < y.whole.size() ? -1 : 1;
  else if (const int c = x.whole.compare(y.whole); c != 0)
    mag = c < 0 ? -1 : 1;
  else if (const int f = x.frac.compare(y.frac); f != 0)
    mag = f < 0 ? -1 : 1;
  // For two negative numbers the larger magnitude is the smaller number: -2 against -10 has mag =
  // -1 and so returns 1.
  return x.neg ? -mag : mag;
}

// A whole number written as text: blanks around it, a sign, digits only.
// False for anything else ('12.5', '1e3', 'abc'); an empty text is 0.
bool whole_number_text(const std::string& text, Int128& out, bool& too_big) {
  // Blanks are cut by moving the two bounds, so the text is not copied.
  std::size_t i = 0, end = text.size();
  while (i < end && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  while (end > i && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  out = 0;
  too_big = false;
  if (i == end) return true;
  bool neg = false;
  if (text[i] == '-' || text[i] == '+') neg = text[i++] == '-';
  // A sign without digits is no number, unlike an empty or blank text.
  if (i == end) return false;
  for (; i < end; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    // Above 2^100 the value stops growing, so the multiplication by ten cannot overflow the 128
    // bits. The loop still looks at the remaining characters, so a text that is no number is
    // reported as such and not as too big.
    if (out > (Int128{1} << 100)) too_big = true;
    else out = out * 10 + (text[i] - '0');
  }
  if (neg) out = -out;
  return true;
}

// A decimal text rounded half away from zero to `scale` digits; false when
// it is no decimal number (an exponent is none to the server's decimal).
bool rounded_decimal_text(const std::string& text, int scale, Int128& out, bool& too_big) {
  // Two answers come back: false means the text is no number, while true with too_big means a
  // number that does not fit, and out is then not set. The callers give different errors for the
  // two.
  std::size_t i = 0, end = text.size();
  while (i < end && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  while (end > i && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  bool neg = false;
  if (i < end && (text[i] == '-' || text[i] == '+')) neg = text[i++] == '-';
  Int128 v = 0;
  int frac = -1, digits = 0;
  bool any = false, round_up = false;
  too_big = false;
  for (; i < end; ++i) {
    const char c = text[i];
    if (c == '.' && frac < 0) {
      frac = 0;
      continue;
    }
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    any = true;
    // The first digit beyond the scale alone decides the rounding, which counting frac on ensures:
    // '1.235' at scale 2 is rounded up to 1.24, while '1.2349' gives 1.23, because its third digit
    // is a 4.
    if (frac >= 0 && frac >= scale) {
      if (frac++ == scale) round_up = c >= '5';
      continue;
    }
    if (frac >= 0) ++frac;
    // Zeros in front of the first other digit do not count towards the 38, so '000…01' is a small
    // number, however many zeros it has.
    if (v != 0 || c != '0') ++digits;
    if (digits > 38) too_big = true;
    else v = v * 10 + (c - '0');
  }
  if (!any) return false;
  // Scaled up, the value must still fit 38 digits (and the 128 bits).
  if (digits > 0 && digits + scale - std::max(frac, 0) > 38) too_big = true;
  // Left before the scaling below, which could overflow the 128 bits for such a value.
  if (too_big) return true;
  for (int k = std::max(frac, 0); k < scale; ++k) v *= 10;
  // The value is rounded while it is still positive and the sign is applied after that, which
  // gives rounding away from zero: -1.235 becomes -1.24 as 1.235 becomes 1.24.
  if (round_up) ++v;
  out = neg ? -v : v;
  return true;
}

// CAST(v AS decl) as the server converts: the value in SQLite's terms, or
// the server's error. `source` names the type of a text operand in messages
// (varchar for a plain literal, nvarchar for N'' and parameters); "numeric"
// says the text is an exact number (a decimal literal or an exact CAST's
// result), which converts as a number does.
std::optional<ServerError> cast_value(const std::string& decl, sqlite3_value* v,
                                      const std::string& source, SqlValue& out) {
  // Taken before the value is read as text, because that access may change what SQLite reports as
  // its type.
  const int kind = sqlite3_value_type(v);
  out = SqlValue{};
  // A NULL converts to every type and stays NULL; out was just reset to it.
  if (kind == SQLITE_NULL) return std::nullopt;
  const std::string base = tsql_base(decl);
  const Column c = column_of("", decl);
  const bool text = kind == SQLITE_TEXT;
  const std::string s = value_text(v);
  // How a message names the operand. Only texts carry a source from the caller; for numbers the
  // type follows from the value.
  const std::string from = text ? source : kind == SQLITE_INTEGER ? "int" : "float";
  if (c.type == type::intn || c.type == type::bitn) {
    Int128 n = 0;
    if (text && source == "numeric") {
      // A number's fraction is dropped toward zero.
      const std::size_t dot = s.find('.');
      // Set when the digits go beyond what the parser holds. The range test below treats that like
      // a value outside the type, so both give the overflow error.
      bool too_big = false;
      if (!whole_number_text(dot == std::string::npos ? s : s.substr(0, dot), n, too_big))
        return error(8114, "Error converting data type numeric to " + base + ".");
      if (c.type == type::bitn) {
        out.kind = SQLITE_INTEGER;
        // The fraction counts for a bit, although it is dropped for integers: -0.5 has the whole
        // part 0, but the 5 after the point makes the result 1. The search begins at the point,
        // and at the end of the text when there is none.
        out.i = n != 0 || s.find_first_of("123456789", dot == std::string::npos ? s.size() : dot) !=
                              std::string::npos;
        return std::nullopt;
      }
      // The bounds follow from the column's byte length. One byte is a tinyint, which has no sign
      // and runs from 0 to 255.
      const Int128 lo = c.max_len == 8   ? Int128{INT64_MIN}
                        : c.max_len == 4 ? Int128{INT32_MIN}
                        : c.max_len == 2 ? Int128{INT16_MIN}
                                         : Int128{0};
      const Int128 hi = c.max_len == 8   ? Int128{INT64_MAX}
                        : c.max_len == 4 ? Int128{INT32_MAX}
                        : c.max_len == 2 ? Int128{INT16_MAX}
                                         : Int128{255};
      if (too_big || n < lo || n > hi)
        return error(8115,
                     "Arithmetic overflow error converting numeric to data type " + base + ".");
      out.kind = SQLITE_INTEGER;
      out.i = static_cast<std::int64_t>(n);
      return std::nullopt;
    }
    if (kind == SQLITE_BLOB) {
      // Binary into an integer: its last bytes, big-endian, as the server reads them.
      const auto* p = static_cast<const unsigned char*>(sqlite3_value_blob(v));
      const int bytes = sqlite3_value_bytes(v);
      const int width = c.type == type::bitn ? 1 : static_cast<int>(c.max_len);
      std::uint64_t u = 0;
      // Starts so that at most the last bytes of the target's width are read: 0x0102030405 as an
      // int uses 02 03 04 05 and gives 33752069. A shorter binary is read whole, so 0x05 gives 5.
      for (int k = std::max(0, bytes - width); k < bytes; ++k) u = (u << 8) | p[k];
      // The bits are read again as a signed number of the target's width, so four bytes FF become
      // -1 for an int. One byte keeps its unsigned value.
      n = width == 8   ? Int128{static_cast<std::int64_t>(u)}
          : width == 4 ? Int128{static_cast<std::int32_t>(u)}
          : width == 2 ? Int128{static_cast<std::int16_t>(u)}
                       : Int128{u};
    } else if (text) {
      // A copy in lower case without blanks, used only for the words true and false. The number is
      // parsed from the original text, which the error messages also quote unchanged.
      std::string word = s;
      for (char& ch : word) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      while (!word.empty() && word.back() == ' ') word.pop_back();
      while (!word.empty() && word.front() == ' ') word.erase(word.begin());
      bool too_big = false;
      if (c.type == type::bitn && (word == "true" || word == "false")) {
        n = word == "true";
      } else if (!whole_number_text(s, n, too_big)) {
        // The error for bigint has a number of its own and does not quote the value, unlike the
        // one for the smaller integers.
        if (base == "bigint")
          return error(8114, "Error converting data type " + source + " to bigint.");
        return error(245, "Conversion failed when converting the " + source + " value '" + s +
                              "' to data type " + base + ".");
      } else if (too_big && base == "bigint") {
        return error(8114, "Error converting data type " + source + " to bigint.");
      }
      if (c.type == type::intn && c.max_len < 8) {
        // The bounds are checked here, because the same overflow has other numbers for text: 248
        // for an int and 244 for the two smaller types. For an exact number it is 8115, in the
        // branch above.
        const Int128 lo = c.max_len == 4 ? INT32_MIN : c.max_len == 2 ? INT16_MIN : 0;
        const Int128 hi = c.max_len == 4 ? INT32_MAX : c.max_len == 2 ? INT16_MAX : 255;
        if (too_big || n < lo || n > hi) {
          if (c.max_len == 4)
            return error(248, "The conversion of the " + source + " value '" + s +
                                  "' overflowed an int column.");
          return error(244, "The conversion of the " + source + " value '" + s +
                                "' overflowed an " + (c.max_len == 2 ? "INT2" : "INT1") +
                                " column. Use a larger integer column.");
        }
      }
      // Catches values that the parser still holds but that need more than 64 bits; longer ones
      // were refused above through too_big.
      if (c.max_len == 8 && (n < INT64_MIN || n > INT64_MAX))
        return error(8114, "Error converting data type " + source + " to bigint.");
    } else if (kind != SQLITE_BLOB) {
      const double d = sqlite3_value_double(v);
      // Refused before the conversion, as a double of this size fits none of the integer types.
      // Smaller ones are cut toward zero: 12.9 becomes 12 and -12.9 becomes -12.
      if (kind == SQLITE_FLOAT && (d >= 9.3e18 || d <= -9.3e18))
        return error(8115, "Arithmetic overflow error converting expression to data type " +
                               base + ".");
      n = kind == SQLITE_INTEGER ? Int128{sqlite3_value_int64(v)} : static_cast<Int128>(d);
      if (c.type == type::intn && c.max_len < 8) {
        const Int128 lo = c.max_len == 4 ? INT32_MIN : c.max_len == 2 ? INT16_MIN : 0;
        const Int128 hi = c.max_len == 4 ? INT32_MAX : c.max_len == 2 ? INT16_MAX : 255;
        if (n < lo || n > hi) {
          if (c.max_len == 4)
            return error(8115, "Arithmetic overflow error converting expression to data type int.");
          // The message quotes the value: an integer as SQLite writes it, a double after its
          // fraction was cut.
          return error(220, "Arithmetic overflow error for data type " + base + ", value = " +
                                (kind == SQLITE_INTEGER ? s : std::to_string(static_cast<long long>(n))) +
                                ".");
        }
      }
    }
    out.kind = SQLITE_INTEGER;
    // A bit is reduced to 0 or 1 here, after the value is known to have converted. The other types
    // have passed their range checks, so the cast to 64 bits loses nothing.
    out.i = c.type == type::bitn ? (n != 0 ? 1 : 0) : static_cast<std::int64_t>(n);
    return std::nullopt;
  }
  if (c.type == type::fltn) {
    double d = sqlite3_value_double(v);
    if (text) {
      std::string t = s;
      while (!t.empty() && t.back() == ' ') t.pop_back();
      char* end = nullptr;
      d = std::strtod(t.c_str(), &end);
      // A blank text converts to 0. It has to be told apart first, because strtod would consume
      // nothing and make it look like an error. The test further down also refuses infinity and
      // NaN, which strtod accepts.
      const bool blank = t.find_first_not_of(' ') == std::string::npos;
      if (blank) d = 0;
      else if (end == t.c_str() || *end != '\0' || !std::isfinite(d))
        return error(8114, "Error converting data type " + source + " to float.");
    }
    // Going through float and back keeps only single precision, so a real of 0.1 is held as about
    // 0.100000001490116, as a client would receive it.
    if (c.max_len == 4) d = static_cast<float>(d);
    out.kind = SQLITE_FLOAT;
    out.d = d;
    return std::nullopt;
  }
  if (c.type == type::decimaln || c.type == type::moneyn) {
    const bool money = c.type == type::moneyn;
    // Money is handled as a decimal with four fraction digits, so one path rounds both.
    const int scale = money ? 4 : c.scale;
    std::string t = text ? s : number_text(v, std::min(scale + 3, 38));
    // Seventeen significant digits identify a double, so the rounding to the scale is decided by
    // its value and not by an earlier rounding. Very small and very large values print with an
    // exponent, which rounded_decimal_text refuses; those are printed again in plain form with
    // three digits more than the scale.
    if (kind == SQLITE_FLOAT) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.17g", sqlite3_value_double(v));
      t = buf;
      if (t.find_first_of("eE") != std::string::npos) {
        std::snprintf(buf, sizeof buf, "%.*f", std::min(scale + 3, 38), sqlite3_value_double(v));
        t = buf;
      }
    }
    if (money && text) {
      // The server's money takes a currency sign and thousands separators.
      std::string plain;
      // '$1,234.50' becomes '1234.50'. Positions are not checked, so the signs may stand anywhere
      // in the text.
      for (char ch : t)
        if (ch != ',' && ch != '$') plain += ch;
      t = plain;
    }
    Int128 n = 0;
    bool too_big = false;
    if (!rounded_decimal_text(t, scale, n, too_big)) {
      if (money)
        return error(235, "Cannot convert a char value to money. The char value has incorrect "
                          "syntax.");
      return error(8114, "Error converting data type " + source + " to numeric.");
    }
    // The first magnitude that no longer fits, in units of the last digit. For decimal(5,2) it is
    // 100000, so 999.99 passes and 1000.00 does not. Money is bounded by the 64-bit or 32-bit
    // integer that carries it.
    Int128 limit = 1;
    if (money) {
      limit = static_cast<Int128>(INT64_MAX) + 1;
      if (c.max_len == 4) limit = static_cast<Int128>(INT32_MAX) + 1;
    } else {
      for (int k = 0; k < c.precision; ++k) limit *= 10;
    }
    // Money reaches one unit further below zero than above, as a signed integer does, so -limit
    // itself is allowed there. A decimal has the same reach on both sides.
    const bool over = too_big || (money ? (n >= limit || n < -limit) : (n >= limit || n <= -limit));
    if (over) {
      if (money)
        return error(8115, "Arithmetic overflow error converting expression to data type " +
                               std::string(c.max_len == 4 ? "smallmoney" : "money") + ".");
      return error(8115, "Arithmetic overflow error converting " +
                             std::string(text ? source : from) + " to data type numeric.");
    }
    // Kept as exact text with all its fraction digits, so 1.5 as decimal(10,3) is '1.500'. Numbers
    // of this form compare by value through the collation zv_number.
    out.kind = SQLITE_TEXT;
    out.s = unscaled_text(n, scale);
    return std::nullopt;
  }
  if (c.type == type::daten || c.type == type::timen || c.type == type::datetime2n ||
      c.type == type::datetimeoffsetn || c.type == type::datetimn) {
    // A text of nothing but blanks is no error for the date types; it converts to a default
    // DateTime, and the parser is not asked.
    const bool blank = s.find_first_not_of(' ') == std::string::npos;
    DateTime t;
    std::string trimmed = s;
    while (!trimmed.empty() && trimmed.back() == ' ') trimmed.pop_back();
    while (!trimmed.empty() && trimmed.front() == ' ') trimmed.erase(trimmed.begin());
    // datetime and smalldatetime share one wire type. They differ from the newer types in their
    // rounding, their ranges and the errors they give.
    const bool legacy = c.type == type::datetimn;
    const std::string range_error = "The conversion of a " + source + " data type to a " + base +
                                    " data type resulted in an out-of-range value.";
    if (!blank && !parse_datetime(trimmed, t, c.type == type::timen)) {
      // The old types refuse a day the month lacks as out of range.
      DateTime loose;
      // '2023-02-30' has the right shape and fails only because the month lacks that day. A
      // datetime then reports 242, an out-of-range value, while a datetime2 goes on to 241 as for
      // a text that is no date at all.
      if (legacy && parse_datetime_loose(trimmed, loose, false)) return error(242, range_error, 16, 3);
      return error(241,
                   "Conversion failed when converting date and/or time from character string.");
    }
    if (blank) t = DateTime{};
    if (legacy) {
      // datetime keeps three digits of a second's fraction, smalldatetime none.
      const std::size_t dot = trimmed.find('.');
      // Everything behind the point is counted, so '10:00:00.1234' after a date is refused for the
      // old types, while three digits pass.
      if (dot != std::string::npos && trimmed.size() - dot - 1 > 3)
        return error(241,
                     "Conversion failed when converting date and/or time from character string.");
      const bool small = c.max_len == 4;
      round_legacy_datetime(t, small);
      // Judged after the rounding, because that can carry the value out of the range: '2079-06-06
      // 23:59:59' as a smalldatetime rounds to midnight of 7 June and is refused.
      const bool in_range =
          small ? (t.year >= 1900 &&
                   (t.year < 2079 ||
                    (t.year == 2079 && (t.month < 6 || (t.month == 6 && t.day <= 6)))))
                : t.year >= 1753 && t.year <= 9999;
      if (!in_range) return error(242, range_error, 16, 3);
    }
    out.kind = SQLITE_TEXT;
    // smalldatetime writes no fraction and datetime three digits; the newer types follow their
    // declared scale.
    const int scale = legacy ? (c.max_len == 4 ? 0 : 3) : c.scale;
    out.s = datetime_text(t, c.type, scale);
    return std::nullopt;
  }
  if (base == "varchar" || base == "char" || base == "nvarchar" || base == "nchar") {
    const DeclaredType d = parse_declared_type(decl);
    out.kind = SQLITE_TEXT;
    out.s = s;
    // A CAST cuts a text that is too long without an error, where an assignment to a column
    // reports it (see assignment_error). Only a declared positive length cuts; (max) and a missing
    // length leave the text whole.
    if (!d.args.empty() && d.args[0] > 0)
      out.s = text_prefix(s, static_cast<std::size_t>(d.args[0]),
                          base == "nvarchar" || base == "nchar");
    return std::nullopt;
  }
  if (c.type == type::guid) {
    Value g;
    // Uses the conversion for the wire, which checks the shape, takes off braces and makes the
    // letters upper case, so a CAST and a sent column give the same text.
    if (auto e = to_value(c, v, g)) return e;
    out.kind = SQLITE_TEXT;
    out.s = std::get<std::string>(g);
    return std::nullopt;
  }
  // For the remaining types, the binary ones among them, the value passes through unchanged.
  out = take(v);
  return std::nullopt;
}

// An assignment of `v` to a column declared `decl`: the server's error when
// the value does not convert or does not fit, as an INSERT or UPDATE meets it.
std::optional<ServerError> assignment_error(const std::string& decl, sqlite3_value* v,
                                            const std::string& table, const std::string& column,
                                            const std::string& database) {
  // Whether the column takes a NULL is left to its NOT NULL constraint, which server_error reports
  // as 515.
  if (sqlite3_value_type(v) == SQLITE_NULL) return std::nullopt;
  const Column c = column_of(column, decl);
  // A text converts as a CAST to the column's type would: out-of-range
  // dates and money, and a day its month lacks, fail as they do there.
  const bool checked_text = c.type == type::daten || c.type == type::timen ||
                            c.type == type::datetime2n || c.type == type::datetimeoffsetn ||
                            c.type == type::datetimn || c.type == type::moneyn;
  if (checked_text && sqlite3_value_type(v) == SQLITE_TEXT) {
    SqlValue converted;
    // Only the error matters here. The converted value is dropped, since this function judges a
    // value and does not change what is stored.
    if (auto e = cast_value(decl, v, "nvarchar", converted)) return e;
  }
  Value out;
  // Proves that the value can also be sent in this column. Without it a value could be stored that
  // each later SELECT of the row would fail on.
  if (auto e = to_value(c, v, out)) return e;
  const std::string base = tsql_base(decl);
  if (c.type == type::intn) {
    const std::int64_t n = std::get<std::int64_t>(out);
    // A bigint needs no test, as the value already fits 64 bits. The errors differ below: the two
    // small types give 220 and quote the value, int gives 8115.
    const bool fits = c.max_len == 8   ? true
                      : c.max_len == 4 ? n >= INT32_MIN && n <= INT32_MAX
                      : c.max_len == 2 ? n >= INT16_MIN && n <= INT16_MAX
                                       : n >= 0 && n <= 255;
    if (!fits && c.max_len <= 2)
      return error(220, "Arithmetic overflow error for data type " + base +
                            ", value = " + std::to_string(n) + ".");
    if (!fits)
      return error(8115,
                   "Arithmetic overflow error converting expression to data type " + base + ".");
  }
  if (c.type == type::decimaln) {
    Int128 limit = 1;
    // For decimal(5,2) the limit is 100000 units, so 999.99 fits and 1000 does not.
    for (int k = 0; k < c.precision; ++k) limit *= 10;
    const Int128 n = std::get<Unscaled>(out).value;
    if (n >= limit || n <= -limit)
      return error(8115, "Arithmetic overflow error converting numeric to data type numeric.");
  }
  const DeclaredType d = parse_declared_type(decl);
  const bool texts = base == "nvarchar" || base == "nchar" || base == "varchar" || base == "char";
  const bool bytes = base == "varbinary" || base == "binary";
  // Only a type that was itself declared with a length is measured. A name that tsql_base maps to
  // nvarchar, or a blob reported as varbinary, differs from its base here and has no limit.
  if ((!texts && !bytes) || d.base != base) return std::nullopt;
  // A type declared without a length holds one character or byte.
  const long long limit = d.args.empty() ? 1 : d.args[0];
  if (limit < 0) return std::nullopt;  // (max)
  const std::string value = bytes ? std::string(static_cast<const char*>(sqlite3_value_blob(v)),
                                                static_cast<std::size_t>(sqlite3_value_bytes(v)))
                                  : value_text(v);
  // Measured as the column counts: bytes for binary, UTF-16 units for the n types and characters
  // for the others, so one value can fit varchar(3) and be too long for nvarchar(3).
  const std::size_t length =
      bytes ? value.size() : text_length(value, base == "nvarchar" || base == "nchar");
  if (length <= static_cast<std::size_t>(limit)) return std::nullopt;
  // The part that fits. It is quoted in the message, and the test below looks at what follows it:
  // if only blanks are cut off, the assignment is accepted.
  const std::string kept = bytes ? value.substr(0, static_cast<std::size_t>(limit))
                                 : text_prefix(value, static_cast<std::size_t>(limit),
                                               base == "nvarchar" || base == "nchar");
  // Trailing spaces beyond the length are dropped without an error.
  if (texts && value.find_first_not_of(' ', kept.size()) == std::string::npos) return std::nullopt;
  return error(2628, "String or binary data would be truncated in table '" + database + ".dbo." +
                         table + "', column '" + column + "'. Truncated value: '" +
                         (bytes ? std::string() : kept) + "'.");
}

// Now, in local time or in UTC.
std::string now_text(bool utc) {
  // One reading of the clock serves both the seconds and the fraction, so the two cannot come from
  // different moments.
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  if (utc)
    gmtime_r(&t, &tm);
  else
    localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
      1000000;
  char frac[16];
  // Seven digits are written although only microseconds are measured: 123456 becomes '.1234560'.
  std::snprintf(frac, sizeof frac, ".%06lld0", static_cast<long long>(micros));
  return std::string(buf) + frac;
}

// Milliseconds since 1970 of a wall-clock value (its offset ignored).
double epoch_ms(const DateTime& t) {
  // timegm reads the fields as UTC, so the difference of two values is not shifted by a change of
  // daylight saving time in the local zone. DATEADD converts back with gmtime_r for the same
  // reason.
  std::tm tm{};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  return static_cast<double>(timegm(&tm)) * 1000.0 + t.nanos / 1e6;
}

// The length of a DATEDIFF/DATEADD date part in milliseconds; 0 for one the
// fake does not count (months and years).
double unit_ms(const std::string& unit) {
  // Each listed part has a fixed length, which is what lets DATEDIFF divide and DATEADD multiply
  // by it. The callers turn the 0 for any other part into an error before they use it.
  const std::string u = lower(unit);
  if (u == "millisecond" || u == "ms") return 1;
  if (u == "second" || u == "ss" || u == "s") return 1000;
  if (u == "minute" || u == "mi" || u == "n") return 60000;
  if (u == "hour" || u == "hh") return 3600000;
  if (u == "day" || u == "dd" || u == "d") return 86400000;
  if (u == "week" || u == "wk" || u == "ww") return 7 * 86400000.0;
  return 0;
}

// The user's tables and views, without SQLite's and the fake's own.
constexpr const char* kUser =
    "m.name NOT LIKE 'sqlite\\_%' ESCAPE '\\' AND m.name NOT LIKE '\\_\\_zv%' ESCAPE '\\'";

// The catalog, made afresh as temporary tables before a statement that reads
// it: SQLite's pragma functions joined inside views give rows that depend on
// the query plan, tables do not. Each one may read those before it.
std::string catalog_sql() {
  // The filter is appended to each query over main.sqlite_schema below, under the alias m, so a
  // new query has to use that alias. It hides names that begin with sqlite_ or __zv, the fake's
  // bookkeeping tables and its triggers for unique keys among them.
  const std::string user = kUser;
  std::string s;
  // The dotted name is one quoted identifier, not a schema and a table; run looks for exactly this
  // form to see whether a statement reads the catalog. The old table is dropped first, so each
  // call shows the schema as it is now.
  auto view = [&](const std::string& name, const std::string& body) {
    s += "DROP TABLE IF EXISTS temp.\"" + name + "\"; CREATE TEMP TABLE \"" + name + "\" AS " +
         body + ";\n";
  };
  // The rows come from the Store through zv_live and not from the connected file, because a
  // database file knows nothing of its neighbours. The ids are those of Store::database_id, so
  // DB_ID and DB_NAME agree with them.
  view("sys.databases",
       "SELECT json_extract(j.value, '$.name') AS name, json_extract(j.value, '$.id') AS "
       "database_id, 0 AS state, 'ONLINE' AS state_desc, 160 AS compatibility_level, "
       "'SQL_Latin1_General_CP1_CI_AS' AS collation_name, 'SIMPLE' AS recovery_model_desc, 0 AS "
       "is_read_only, 'MULTI_USER' AS user_access_desc, '2024-01-01 00:00:00.000' AS create_date "
       "FROM json_each(zv_live('databases')) j");
  view("sys.schemas",
       "SELECT column1 AS name, column2 AS schema_id, column3 AS principal_id FROM (VALUES "
       "('dbo', 1, 1), ('guest', 2, 2), ('INFORMATION_SCHEMA', 3, 3), ('sys', 4, 4))");
  // The base of most tables that follow, so it has to be made before them. Ids are hashes of names
  // and can be computed anywhere again; a trigger's parent is the id of the table it belongs to.
  view("sys.objects",
       "SELECT zv_oid(m.name) AS object_id, m.name AS name, 1 AS schema_id, NULL AS principal_id, "
       "CASE m.type WHEN 'trigger' THEN zv_oid(m.tbl_name) ELSE 0 END AS parent_object_id, CASE "
       "m.type WHEN 'table' THEN 'U' WHEN 'view' THEN 'V' ELSE 'TR' END AS type, CASE m.type WHEN "
       "'table' THEN 'USER_TABLE' WHEN 'view' THEN 'VIEW' ELSE 'SQL_TRIGGER' END AS type_desc, "
       "'2024-01-01 00:00:00.000' AS create_date, '2024-01-01 00:00:00.000' AS modify_date, 0 AS "
       "is_ms_shipped, 0 AS is_published, 0 AS is_schema_published FROM main.sqlite_schema m "
       "WHERE m.type IN ('table', 'view', 'trigger') AND " +
           user);
  view("sys.all_objects", "SELECT * FROM \"sys.objects\"");
  view("sys.tables",
       "SELECT *, 0 AS is_memory_optimized, 0 AS temporal_type, 0 AS is_external, 0 AS "
       "lob_data_space_id FROM \"sys.objects\" WHERE type = 'U'");
  view("sys.views", "SELECT * FROM \"sys.objects\" WHERE type = 'V'");
  view("sys.triggers",
       "SELECT name, object_id, parent_object_id AS parent_id, 1 AS parent_class, 0 AS "
       "is_disabled, 0 AS is_instead_of_trigger, type, type_desc, 0 AS is_ms_shipped FROM "
       "\"sys.objects\" WHERE type = 'TR'");
  // WHERE 0 gives a table with the right columns and no rows, so a client's query over it runs and
  // finds nothing rather than failing with an unknown object. The other empty tables here are made
  // the same way.
  view("sys.procedures", "SELECT * FROM \"sys.objects\" WHERE 0");
  view("sys.sequences",
       "SELECT NULL AS object_id, NULL AS name, 1 AS schema_id, NULL AS user_type_id, NULL AS "
       "start_value, NULL AS increment, NULL AS minimum_value, NULL AS maximum_value, NULL AS "
       "is_cycling, NULL AS current_value WHERE 0");
  // zv_decl puts back the T-SQL type that was written for an identity column, which the SQLite
  // declaration no longer shows. Column ids count from 1 where SQLite counts from 0, and a key
  // column counts as not nullable even without NOT NULL. The id of a default is the hash of
  // 'table.column.default', which sys.default_constraints and OBJECT_DEFINITION build in the same
  // way.
  view("sys.columns",
       "SELECT zv_oid(m.name) AS object_id, p.name AS name, p.cid + 1 AS column_id, "
       "zv_type_id(zv_decl(m.name, p.name, p.type)) AS system_type_id, "
       "zv_type_id(zv_decl(m.name, p.name, p.type)) AS user_type_id, "
       "zv_max_length(zv_decl(m.name, p.name, p.type)) AS max_length, "
       "zv_precision(zv_decl(m.name, p.name, p.type)) AS precision, "
       "zv_scale(zv_decl(m.name, p.name, p.type)) AS scale, CASE WHEN p.\"notnull\" OR p.pk > 0 "
       "THEN 0 ELSE 1 END AS is_nullable, CASE WHEN zv_ident(m.name, p.name, 0) IS NULL THEN 0 "
       "ELSE 1 END AS is_identity, 0 AS is_computed, CASE WHEN p.dflt_value IS NULL THEN 0 ELSE "
       "zv_oid(m.name || '.' || p.name || '.default') END AS default_object_id, 0 AS "
       "rule_object_id, "
       "'SQL_Latin1_General_CP1_CI_AS' AS collation_name, 0 AS is_sparse, 0 AS is_rowguidcol, 0 "
       "AS is_hidden, 0 AS generated_always_type FROM main.sqlite_schema m JOIN "
       "pragma_table_info(m.name) p WHERE m.type IN ('table', 'view') AND " +
           user);
  view("sys.all_columns", "SELECT * FROM \"sys.columns\"");
  // The last argument of zv_ident picks the column of __zv_identity: 1 is the seed and 2 the step.
  view("sys.identity_columns",
       "SELECT c.*, zv_ident(m.name, c.name, 1) AS seed_value, zv_ident(m.name, c.name, 2) AS "
       "increment_value, NULL AS last_value FROM \"sys.columns\" c JOIN main.sqlite_schema m ON "
       "zv_oid(m.name) = c.object_id WHERE c.is_identity = 1");
  view("sys.computed_columns",
       "SELECT NULL AS object_id, NULL AS column_id, NULL AS name, NULL AS definition, 0 AS "
       "is_persisted WHERE 0");
  // Gives each default a made-up name, 'DF_' with the table and the column, because SQLite's
  // defaults have none. The id must be built from the same text as in sys.columns, or the two
  // tables no longer join.
  view("sys.default_constraints",
       "SELECT zv_oid(m.name || '.' || p.name || '.default') AS object_id, 'DF_' || m.name || '_' "
       "|| p.name AS name, zv_oid(m.name) AS parent_object_id, p.cid + 1 AS parent_column_id, '(' "
       "|| p.dflt_value || ')' AS definition, 1 AS schema_id FROM main.sqlite_schema m JOIN "
       "pragma_table_info(m.name) p WHERE m.type = 'table' AND p.dflt_value IS NOT NULL AND " +
           user);
  view("sys.check_constraints",
       "SELECT NULL AS object_id, NULL AS name, NULL AS parent_object_id, NULL AS "
       "parent_column_id, NULL AS definition, 0 AS is_disabled WHERE 0");
  view("sys.extended_properties",
       "SELECT NULL AS class, NULL AS major_id, NULL AS minor_id, NULL AS name, NULL AS value "
       "WHERE 0");
  {
    // Built from kTypes, so the ids here are those that zv_type_id returns for columns. The system
    // id and the user id are the same number, since no user types exist.
    std::string types =
        "SELECT column1 AS name, column2 AS system_type_id, column2 AS "
        "user_type_id, 4 AS schema_id, column3 AS max_length, column4 AS "
        "precision, column5 AS scale, 0 AS is_user_defined, 1 AS is_nullable, 0 "
        "AS is_table_type, 0 AS is_assembly_type FROM (VALUES ";
    bool first = true;
    for (const TypeFacts& t : kTypes) {
      types += (first ? "" : ", ") + std::string("('") + std::string(t.name) + "', " +
               std::to_string(t.id) + ", " + std::to_string(t.max_length) + ", " +
               std::to_string(t.precision) + ", " + std::to_string(t.scale) + ")";
      first = false;
    }
    view("sys.types", types + ")");
  }
  // Index ids: 1 for the primary key (clustered), 2 and up for the others.
  view("__zv_indexes",
       "SELECT m.name AS tbl, zv_oid(m.name) AS object_id, il.name AS sqlite_name, CASE "
       "il.origin WHEN 'pk' THEN 'PK_' || m.name WHEN 'u' THEN CASE WHEN il.name LIKE "
       "'sqlite\\_autoindex%' ESCAPE '\\' THEN 'UQ_' || m.name || '_' || (il.seq + 2) ELSE il.name "
       "END ELSE il.name END AS name, CASE il.origin WHEN 'pk' THEN 1 ELSE il.seq + 2 END AS "
       "index_id, il.\"unique\" AS is_unique, il.origin = 'pk' AS is_primary_key, il.origin = 'u' "
       "AS is_unique_constraint, il.partial AS has_filter FROM main.sqlite_schema m JOIN "
       "pragma_index_list(m.name) il WHERE m.type = 'table' AND " +
           user +
           " UNION ALL SELECT m.name, zv_oid(m.name), NULL, 'PK_' || m.name, 1, 1, 1, 0, 0 FROM "
           "main.sqlite_schema m WHERE m.type = 'table' AND " +
           user +
           " AND EXISTS (SELECT 1 FROM pragma_table_info(m.name) p WHERE p.pk > 0) AND NOT EXISTS "
           "(SELECT 1 FROM pragma_index_list(m.name) il WHERE il.origin = 'pk') UNION ALL SELECT "
           "m.name, zv_oid(m.name), NULL, NULL, 0, 0, 0, 0, 0 FROM main.sqlite_schema m WHERE "
           "m.type = 'table' AND " +
           user + " AND NOT EXISTS (SELECT 1 FROM pragma_table_info(m.name) p WHERE p.pk > 0)");
  // Three kinds of rows come from __zv_indexes: the indexes SQLite has, one made up for a primary
  // key that SQLite keeps in the rowid without an index, and one with id 0 for a table without a
  // primary key. The id alone tells them apart here: 0 is a heap, 1 clustered, the rest not.
  view("sys.indexes",
       "SELECT object_id, name, index_id, CASE WHEN index_id = 0 THEN 0 WHEN index_id = 1 THEN 1 "
       "ELSE 2 END AS type, CASE WHEN index_id = 0 THEN 'HEAP' WHEN index_id = 1 THEN 'CLUSTERED' "
       "ELSE 'NONCLUSTERED' END AS type_desc, is_unique, is_primary_key, is_unique_constraint, 0 "
       "AS is_hypothetical, 0 AS is_disabled, 0 AS fill_factor, has_filter, NULL AS "
       "filter_definition, 0 AS ignore_dup_key, 1 AS data_space_id, 0 AS is_padded, 1 AS "
       "allow_row_locks, 1 AS allow_page_locks FROM \"__zv_indexes\"");
  // The first half lists the columns of real indexes; key = 1 leaves out the rowid that SQLite
  // appends to them. The second half covers the primary key that has no SQLite index, whose
  // columns and their order come from pk in the table's own description.
  view("sys.index_columns",
       "SELECT i.object_id, i.index_id, x.seqno + 1 AS index_column_id, x.cid + 1 AS column_id, "
       "x.seqno + 1 AS key_ordinal, x.\"desc\" AS is_descending_key, 0 AS is_included_column, 0 AS "
       "partition_ordinal FROM \"__zv_indexes\" i JOIN pragma_index_xinfo(i.sqlite_name) x WHERE "
       "i.sqlite_name IS NOT NULL AND x.key = 1 UNION ALL SELECT i.object_id, 1, p.pk, p.cid + 1, "
       "p.pk, 0, 0, 0 FROM \"__zv_indexes\" i JOIN pragma_table_info(i.tbl) p WHERE "
       "i.sqlite_name IS NULL AND i.index_id = 1 AND p.pk > 0");
  view("sys.key_constraints",
       "SELECT zv_oid(name) AS object_id, name, 1 AS schema_id, object_id AS parent_object_id, "
       "CASE WHEN is_primary_key THEN 'PK' ELSE 'UQ' END AS type, index_id AS unique_index_id, 0 "
       "AS is_system_named FROM \"__zv_indexes\" WHERE is_primary_key OR is_unique_constraint");
  // SQLite gives one row for each column of a key, and seq = 0 keeps one row for each key. The id
  // is hashed from the table and SQLite's number of the key, not from the name shown, and
  // sys.foreign_key_columns builds the same text. RESTRICT is reported as NO ACTION, and blanks
  // become underscores, as in SET_NULL.
  view("sys.foreign_keys",
       "SELECT zv_oid('FK_' || m.name || '_' || f.id) AS object_id, 'FK_' || m.name || '_' || "
       "f.\"table\" || CASE WHEN f.id > 0 THEN '_' || f.id ELSE '' END AS name, 1 AS schema_id, "
       "zv_oid(m.name) AS parent_object_id, zv_oid(f.\"table\") AS referenced_object_id, 'F' AS "
       "type, 0 AS is_disabled, 0 AS is_not_trusted, replace(CASE f.on_update WHEN 'RESTRICT' "
       "THEN 'NO ACTION' ELSE f.on_update END, ' ', '_') AS update_referential_action_desc, "
       "replace(CASE f.on_delete WHEN 'RESTRICT' THEN 'NO ACTION' ELSE f.on_delete END, ' ', '_') "
       "AS delete_referential_action_desc FROM main.sqlite_schema m JOIN "
       "pragma_foreign_key_list(m.name) f WHERE m.type = 'table' AND " +
           user + " AND f.seq = 0");
  // A key that names no target column refers to the primary key of the other table; its column is
  // then the one whose position in that key is seq + 1.
  view("sys.foreign_key_columns",
       "SELECT zv_oid('FK_' || m.name || '_' || f.id) AS constraint_object_id, f.seq + 1 AS "
       "constraint_column_id, zv_oid(m.name) AS parent_object_id, (SELECT p.cid + 1 FROM "
       "pragma_table_info(m.name) p WHERE p.name = f.\"from\") AS parent_column_id, "
       "zv_oid(f.\"table\") AS referenced_object_id, (SELECT p.cid + 1 FROM "
       "pragma_table_info(f.\"table\") p WHERE (f.\"to\" IS NULL AND p.pk = f.seq + 1) OR p.name = "
       "f.\"to\") AS referenced_column_id FROM main.sqlite_schema m JOIN "
       "pragma_foreign_key_list(m.name) f WHERE m.type = 'table' AND " +
           user);
  // Prefers the text kept in __zv_modules, which is the T-SQL as written; sqlite_schema holds the
  // translated statement and serves when nothing was kept.
  view("sys.sql_modules",
       "SELECT zv_oid(m.name) AS object_id, COALESCE((SELECT d.definition FROM "
       "main.__zv_modules d WHERE d.name = m.name), m.sql) AS definition, 1 AS uses_ansi_nulls, 1 "
       "AS uses_quoted_identifier, 0 AS is_schema_bound FROM main.sqlite_schema m WHERE m.type IN "
       "('view', 'trigger') AND " +
           user);
  // What a view or trigger names in its text.
  view("sys.sql_expression_dependencies",
       "SELECT zv_oid(m.name) AS referencing_id, zv_oid(t.name) AS referenced_id, 1 AS "
       "referencing_class, 1 AS referenced_class, t.name AS referenced_entity_name, 'dbo' AS "
       "referenced_schema_name FROM main.sqlite_schema m JOIN main.sqlite_schema t ON t.type IN "
       "('table', 'view') AND t.name <> m.name AND lower(m.sql) LIKE '%' || lower(t.name) || '%' "
       "WHERE m.type IN ('view', 'trigger') AND " +
           user);
  // The row counts are counted anew by zv_count for each table, so reading the catalog takes
  // longer as the tables grow. The index id is 1 with a primary key and 0 without, as in
  // sys.indexes.
  view("sys.partitions",
       "SELECT zv_oid(m.name) * 10 AS partition_id, zv_oid(m.name) AS object_id, CASE WHEN "
       "EXISTS (SELECT 1 FROM pragma_table_info(m.name) p WHERE p.pk > 0) THEN 1 ELSE 0 END AS "
       "index_id, 1 AS partition_number, zv_count(m.name) AS rows, 0 AS data_compression FROM "
       "main.sqlite_schema m WHERE m.type = 'table' AND " +
           user);
  view("sys.dm_db_partition_stats",
       "SELECT partition_id, object_id, index_id, partition_number, rows AS row_count, "
       "zv_pages(o.name) AS used_page_count, zv_pages(o.name) AS reserved_page_count, "
       "zv_pages(o.name) AS in_row_data_page_count FROM \"sys.partitions\" p JOIN "
       "\"sys.objects\" o USING (object_id)");
  // A picture of the sessions that called Store::update, taken when the table is made. The status
  // follows the running flag, which run_batch sets before its statements and clears after them, so
  // a session that reads this table sees itself as running.
  view("sys.dm_exec_sessions",
       "SELECT json_extract(j.value, '$.spid') AS session_id, json_extract(j.value, '$.login') AS "
       "login_name, json_extract(j.value, '$.host') AS host_name, json_extract(j.value, "
       "'$.program') AS program_name, CASE WHEN json_extract(j.value, '$.running') THEN 'running' "
       "ELSE 'sleeping' END AS status, json_extract(j.value, '$.database_id') AS database_id, 1 AS "
       "is_user_process, json_extract(j.value, '$.login_time') AS login_time, "
       "json_extract(j.value, '$.started') AS last_request_start_time, 0 AS cpu_time, 0 AS "
       "memory_usage, 0 AS reads, 0 AS writes, 0 AS logical_reads, 0 AS open_transaction_count "
       "FROM json_each(zv_live('sessions')) j");
  // Only sessions with a batch in progress. The session's number doubles as sql_handle, and
  // sys.dm_exec_sql_text uses the same number, so the usual join of the two finds the text of the
  // batch.
  view("sys.dm_exec_requests",
       "SELECT json_extract(j.value, '$.spid') AS session_id, 0 AS request_id, 'running' AS "
       "status, 'SELECT' AS command, json_extract(j.value, '$.database_id') AS database_id, "
       "json_extract(j.value, '$.started') AS start_time, NULL AS wait_type, 0 AS wait_time, 0 AS "
       "blocking_session_id, json_extract(j.value, '$.spid') AS sql_handle, 0 AS cpu_time, 0 AS "
       "total_elapsed_time, 0 AS reads, 0 AS writes FROM json_each(zv_live('sessions')) j WHERE "
       "json_extract(j.value, '$.running')");
  view("sys.dm_exec_sql_text",
       "SELECT json_extract(j.value, '$.spid') AS sql_handle, json_extract(j.value, '$.sql') AS "
       "text, NULL AS dbid, NULL AS objectid FROM json_each(zv_live('sessions')) j");
  view("sys.dm_exec_connections",
       "SELECT json_extract(j.value, '$.spid') AS session_id, json_extract(j.value, "
       "'$.login_time') AS connect_time, 'TCP' AS net_transport, CASE WHEN json_extract(j.value, "
       "'$.tls') THEN 'TRUE' ELSE 'FALSE' END AS encrypt_option, 'SQL' AS auth_scheme, "
       "'127.0.0.1' AS client_net_address, 4096 AS net_packet_size FROM "
       "json_each(zv_live('sessions')) j");
  view("sys.dm_tran_locks",
       "SELECT NULL AS request_session_id, NULL AS resource_type, NULL AS request_mode, NULL AS "
       "request_status, NULL AS resource_database_id, NULL AS resource_associated_entity_id "
       "WHERE 0");
  view("sys.configurations",
       "SELECT column1 AS configuration_id, column2 AS name, column3 AS value, column3 AS "
       "value_in_use, column4 AS description, column5 AS is_advanced, 0 AS minimum, 2147483647 "
       "AS maximum, 1 AS is_dynamic FROM (VALUES (103, 'user connections', 0, 'Number of user "
       "connections allowed', 1), (1544, 'max server memory (MB)', 2147483647, 'Maximum size of "
       "server memory (MB)', 1), (1539, 'max degree of parallelism', 0, 'maximum degree of "
       "parallelism', 1), (505, 'network packet size (B)', 4096, 'Network packet size', 1))");
  view("INFORMATION_SCHEMA.SCHEMATA",
       "SELECT zv_db() AS CATALOG_NAME, name AS SCHEMA_NAME, 'dbo' AS SCHEMA_OWNER FROM "
       "\"sys.schemas\"");
  view("INFORMATION_SCHEMA.TABLES",
       "SELECT zv_db() AS TABLE_CATALOG, 'dbo' AS TABLE_SCHEMA, name AS TABLE_NAME, CASE type "
       "WHEN 'U' THEN 'BASE TABLE' ELSE 'VIEW' END AS TABLE_TYPE FROM \"sys.objects\" WHERE type "
       "IN ('U', 'V')");
  view("INFORMATION_SCHEMA.VIEWS",
       "SELECT zv_db() AS TABLE_CATALOG, 'dbo' AS TABLE_SCHEMA, m.name AS TABLE_NAME, m.sql AS "
       "VIEW_DEFINITION, 'NONE' AS CHECK_OPTION, 'NO' AS IS_UPDATABLE FROM main.sqlite_schema m "
       "WHERE m.type = 'view' AND " +
           user);
  // The length is in characters, so the bytes that zv_max_length gives are halved for the n types
  // and -1 is passed on for (max). Length, precision and scale stay NULL for types that have none.
  view("INFORMATION_SCHEMA.COLUMNS",
       "SELECT zv_db() AS TABLE_CATALOG, 'dbo' AS TABLE_SCHEMA, m.name AS TABLE_NAME, p.name AS "
       "COLUMN_NAME, p.cid + 1 AS ORDINAL_POSITION, CASE WHEN p.dflt_value IS NULL THEN NULL ELSE "
       "'(' || p.dflt_value || ')' END AS COLUMN_DEFAULT, CASE WHEN p.\"notnull\" OR p.pk > 0 THEN "
       "'NO' ELSE 'YES' END AS IS_NULLABLE, zv_type_name(zv_decl(m.name, p.name, p.type)) AS "
       "DATA_TYPE, CASE WHEN zv_type_name(zv_decl(m.name, p.name, p.type)) IN ('nvarchar', "
       "'nchar', 'varchar', 'char', 'varbinary', 'binary') THEN CASE WHEN "
       "zv_max_length(zv_decl(m.name, p.name, p.type)) = -1 THEN -1 WHEN "
       "zv_type_name(zv_decl(m.name, p.name, p.type)) IN ('nvarchar', 'nchar') THEN "
       "zv_max_length(zv_decl(m.name, p.name, p.type)) / 2 ELSE zv_max_length(zv_decl(m.name, "
       "p.name, p.type)) END END AS CHARACTER_MAXIMUM_LENGTH, CASE WHEN "
       "zv_type_name(zv_decl(m.name, p.name, p.type)) IN ('decimal', 'numeric', 'int', 'bigint', "
       "'smallint', 'tinyint', 'float', 'real', 'money') THEN zv_precision(zv_decl(m.name, "
       "p.name, p.type)) END AS NUMERIC_PRECISION, CASE WHEN zv_type_name(zv_decl(m.name, p.name, "
       "p.type)) IN ('decimal', 'numeric', 'int', 'bigint', 'smallint', 'tinyint', 'money') THEN "
       "zv_scale(zv_decl(m.name, p.name, p.type)) END AS NUMERIC_SCALE FROM main.sqlite_schema m "
       "JOIN pragma_table_info(m.name) p WHERE m.type IN ('table', 'view') AND " +
           user);
  view("INFORMATION_SCHEMA.ROUTINES",
       "SELECT NULL AS ROUTINE_CATALOG, NULL AS ROUTINE_SCHEMA, NULL AS ROUTINE_NAME, NULL AS "
       "ROUTINE_TYPE, NULL AS ROUTINE_DEFINITION WHERE 0");
  view("INFORMATION_SCHEMA.TABLE_CONSTRAINTS",
       "SELECT zv_db() AS CONSTRAINT_CATALOG, 'dbo' AS CONSTRAINT_SCHEMA, name AS "
       "CONSTRAINT_NAME, zv_db() AS TABLE_CATALOG, 'dbo' AS TABLE_SCHEMA, tbl AS TABLE_NAME, CASE "
       "WHEN is_primary_key THEN 'PRIMARY KEY' ELSE 'UNIQUE' END AS CONSTRAINT_TYPE FROM "
       "\"__zv_indexes\" WHERE is_primary_key OR is_unique_constraint");
  return s;
}

// The index (name, table) made by CREATE UNIQUE INDEX that SQLite's "t.a,
// t.b" or "index 'name'" names; nullopt for a UNIQUE or PRIMARY KEY
// constraint.
std::optional<std::pair<std::string, std::string>> unique_index_of(sqlite3* db,
                                                                   const std::string& failed) {
  // Reached only while an error is being reported. It runs statements on the same connection, so
  // the caller must have copied the failed statement's message before.
  sqlite3_stmt* st = nullptr;
  // Each CREATE INDEX index with its table and its columns, "a,b".
  if (sqlite3_prepare_v2(db,
                         "SELECT il.name, m.name, (SELECT group_concat(ii.name, ',') FROM "
                         "pragma_index_info(il.name) ii) FROM main.sqlite_schema m JOIN "
                         "pragma_index_list(m.name) il WHERE m.type = 'table' AND il.\"unique\" "
                         "AND il.origin = 'c'",
                         -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return std::nullopt;
  }
  std::optional<std::pair<std::string, std::string>> out;
  while (sqlite3_step(st) == SQLITE_ROW) {
    auto text = [&](int i) {
      const unsigned char* p = sqlite3_column_text(st, i);
      return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
    };
    const std::string index = text(0), table = text(1), columns = text(2);
    // SQLite lists the columns of a violated key each with its table, so the columns of every
    // index are put in that form and compared as text.
    std::string named;  // the index's columns as SQLite's message lists them
    // The bound lets the last column through: for 'a,b' the pieces start at 0 and 2, and the start
    // after that is 4, beyond the length of 3. With the table t the result is 't.a, t.b'.
    for (std::size_t from = 0; from <= columns.size();) {
      const std::size_t comma = std::min(columns.find(',', from), columns.size());
      named += (named.empty() ? "" : ", ") + table + "." + columns.substr(from, comma - from);
      from = comma + 1;
    }
    // The first form is how SQLite names an index over an expression, which has no column names to
    // list.
    if (failed == "index '" + index + "'" || failed == named) {
      out.emplace(index, table);
      break;
    }
  }
  // Reached by the break as well, so the statement is released whether or not an index was found.
  sqlite3_finalize(st);
  return out;
}

// The SQLite error of a statement as the server's error.
ServerError server_error(sqlite3* db, int rc, const std::string& first_word,
                         const std::string& database) {
  // Both the text and the extended code are copied first, because the next call on this
  // connection, such as those of unique_index_of, replaces them.
  const std::string msg = sqlite3_errmsg(db);
  const int ext = sqlite3_extended_errcode(db);
  auto after = [&](std::string_view prefix) {
    const std::size_t at = msg.find(prefix);
    return at == std::string::npos ? std::string() : msg.substr(at + prefix.size());
  };
  // Comes first because the message of an interrupted statement says nothing about its cause.
  if (rc == SQLITE_INTERRUPT) return error(0, "Query cancelled.");
  // An assignment zv_fit refused: "zv_error <number> <text>".
  if (msg.rfind("zv_error ", 0) == 0) {
    // The prefix is 9 characters long, so the number starts there and ends at the next blank:
    // 'zv_error 8134 Divide by zero…' gives 8134 and the words after it. The SQL functions and the
    // triggers for unique keys write this form.
    const std::size_t space = msg.find(' ', 9);
    return error(std::atoi(msg.c_str() + 9), msg.substr(space + 1));
  }
  if (msg.rfind("no such table: ", 0) == 0) {
    // The server's message has the name without SQLite's schema, so 'main.t' is reported as 't'.
    std::string name = after("no such table: ");
    if (name.rfind("main.", 0) == 0) name = name.substr(5);
    return error(208, "Invalid object name '" + name + "'.");
  }
  // SQLite has two wordings for a wrong number of values, with and without a column list, and both
  // mean the same error for a client.
  if (msg.find(" values were supplied") != std::string::npos ||
      (msg.find(" values for ") != std::string::npos && msg.ends_with(" columns")))
    return error(213,
                 "Column name or number of supplied values does not match table definition.");
  if (msg.rfind("no such column: ", 0) == 0)
    return error(207, "Invalid column name '" + after("no such column: ") + "'.");
  if (msg.rfind("no such function: ", 0) == 0)
    return error(
        195, "'" + after("no such function: ") + "' is not a recognized built-in function name.",
        15);
  if (msg.find("already exists") != std::string::npos) {
    // The message reads 'table t already exists': the kind of object before the first blank is
    // cut, then the ending, and what is left is the name, possibly in quotes.
    std::string name = msg.substr(msg.find(' ') + 1);
    name = name.substr(0, name.find(" already exists"));
    if (name.size() > 1 && name.front() == '"') name = name.substr(1, name.size() - 2);
    return error(2714, "There is already an object named '" + name + "' in the database.");
  }
  if (ext == SQLITE_CONSTRAINT_PRIMARYKEY || ext == SQLITE_CONSTRAINT_UNIQUE) {
    // The message lists columns as 't.a, t.b', so the table is what stands before the first point.
    std::string cols = after("failed: ");
    const std::string table = cols.substr(0, cols.find('.'));
    const bool pk = ext == SQLITE_CONSTRAINT_PRIMARYKEY;
    // A unique index made by CREATE UNIQUE INDEX is no constraint: 2601.
    if (const auto index = unique_index_of(db, cols); !pk && index)
      return error(2601,
                   "Cannot insert duplicate key row in object 'dbo." + index->second +
                       "' with unique index '" + index->first + "'.",
                   14);
    // SQLite does not keep names for these constraints in its message, so one is built from the
    // table in the style the catalog uses for its keys.
    return error(2627,
                 std::string("Violation of ") + (pk ? "PRIMARY KEY" : "UNIQUE KEY") +
                     " constraint '" + (pk ? "PK_" : "UQ_") + table +
                     "'. Cannot insert duplicate key in object 'dbo." + table + "'.",
                 14);
  }
  if (ext == SQLITE_CONSTRAINT_FOREIGNKEY)
    return error(547, "The " + first_word + " statement conflicted with the " +
                          (first_word == "DELETE" ? "REFERENCE" : "FOREIGN KEY") +
                          " constraint. The conflict occurred in database \"" + database + "\".");
  if (ext == SQLITE_CONSTRAINT_NOTNULL) {
    // 'NOT NULL constraint failed: t.a' is taken apart at the point into the table and the column.
    const std::string cols = after("failed: ");
    const std::string table = cols.substr(0, cols.find('.'));
    const std::string column =
        cols.find('.') == std::string::npos ? cols : cols.substr(cols.find('.') + 1);
    return error(515, "Cannot insert the value NULL into column '" + column + "', table '" +
                          database + ".dbo." + table + "'; column does not allow nulls. " +
                          first_word + " fails.");
  }
  if (ext == SQLITE_CONSTRAINT_CHECK)
    return error(547, "The " + first_word +
                          " statement conflicted with the CHECK constraint. The "
                          "conflict occurred in database \"" +
                          database + "\".");
  if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED)
    return error(1222, "Lock request time out period exceeded.");
  if (msg.find("syntax error") != std::string::npos ||
      msg.find("incomplete input") != std::string::npos) {
    // SQLite quotes the token at which it stopped; the six characters of 'near "' are skipped and
    // the text up to the next quote is taken. An incomplete statement names no token and leaves
    // this empty.
    std::string near = "";
    if (const std::size_t q = msg.find("near \""); q != std::string::npos)
      near = msg.substr(q + 6, msg.find('"', q + 6) - q - 6);
    return error(102, "Incorrect syntax near '" + near + "'.", 15);
  }
  if (msg.rfind("unknown database", 0) == 0)
    return error(208, "Invalid object name '" + after("unknown database ") + "'.");
  // Whatever has no counterpart keeps SQLite's own text, so the cause is still visible to the
  // client.
  return error(8180, "Statement(s) could not be prepared: " + msg);
}

}  // namespace

// --- Store ---------------------------------------------------------------------

Store::Store(std::string dir, const std::string& default_database) {
  // No folder given means a temporary one, which the destructor removes. Any failure here returns
  // with dir_ still empty, because it is set only once the folder exists.
  if (dir.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "zv-fake-tds-XXXXXX").string();
    // mkdtemp creates the folder and writes its real name over the X characters, so the string
    // must be a writable copy and is read again below.
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    dir = tmpl;
    own_ = true;
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return;
  dir_ = dir;
  // These databases exist from the start. The WAL mode is stored in the file and lets readers go
  // on while another connection writes. The handle is closed even when opening failed, since
  // SQLite may have allocated one.
  for (const std::string& db : {std::string("master"), std::string("tempdb"), default_database}) {
    sqlite3* h = nullptr;
    if (sqlite3_open(path_of(db).c_str(), &h) == SQLITE_OK)
      sqlite3_exec(h, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_close(h);
  }
}

Store::~Store() {
  // Only a folder made by this object is removed; one that the caller named keeps its files for
  // the next run.
  if (own_ && !dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

// Names are matched without regard to case, as the server's collation does;
// a file keeps the case the database was made with.
std::string Store::path_of(const std::string& database) const {
  // A failure to read the folder goes into ec and looks like an empty folder, rather than
  // throwing.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir_, ec))
    if (e.path().extension() == ".sqlite" && lower(e.path().stem().string()) == lower(database))
      return e.path().string();
  // No file matches, so this is where a new database of that name would go. The result is
  // therefore no proof that the file exists; exists tests that.
  return (fs::path(dir_) / (database + ".sqlite")).string();
}

bool Store::exists(const std::string& database) const {
  // A name never leaves the folder.
  const bool plain = std::none_of(database.begin(), database.end(), [](char c) {
    return c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
  });
  // The names '.' and '..' contain no separator and need a test of their own. All of it comes
  // before path_of, so such a name is never made into a path.
  if (database.empty() || !plain || database == "." || database == "..") return false;
  return fs::exists(path_of(database));
}

bool Store::create(const std::string& database) {
  const bool plain = std::none_of(database.begin(), database.end(), [](char c) {
    return c == '/' || c == '\\' || c == '.' || static_cast<unsigned char>(c) < 0x20;
  });
  // exists ignores case, so 'Sales' is refused when 'sales' is there; two files that differ only
  // in case would make path_of ambiguous. A point is refused here as well, and the name may have
  // 128 bytes at most.
  if (database.empty() || !plain || database.size() > 128 || exists(database)) return false;
  sqlite3* h = nullptr;
  const bool ok =
      sqlite3_open(path_of(database).c_str(), &h) == SQLITE_OK &&
      sqlite3_exec(h, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(h);
  return ok;
}

std::vector<std::string> Store::databases() const {
  // The order matters: database_id derives ids from the positions in this list, so the two system
  // names must stay in front and the rest must be sorted.
  std::vector<std::string> out = {"master", "tempdb"};
  std::vector<std::string> rest;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir_, ec)) {
    if (e.path().extension() != ".sqlite") continue;
    const std::string name = e.path().stem().string();
    if (lower(name) != "master" && lower(name) != "tempdb") rest.push_back(name);
  }
  std::sort(rest.begin(), rest.end());
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

int Store::database_id(const std::string& database) const {
  const std::vector<std::string> all = databases();
  // The first two positions give the ids 1 and 2, and the others go on from 5: the third name in
  // the list has index 2 and gets 2 + 3 = 5. An id is a position and holds only as long as the set
  // of databases does. 0 means no such database.
  for (std::size_t i = 0; i < all.size(); ++i)
    if (lower(all[i]) == lower(database))
      return i < 2 ? static_cast<int>(i) + 1 : static_cast<int>(i) + 3;
  return 0;
}

void Store::update(const LiveSession& s) {
  // The session is copied in under the lock and copied out by sessions, so no other thread ever
  // reads the structure that its own session is changing.
  std::lock_guard lock(mu_);
  live_[s.spid] = s;
}

void Store::remove(int spid) {
  std::lock_guard lock(mu_);
  live_.erase(spid);
}

Store::Locked Store::lock_table(int spid, const std::string& table,
                                std::optional<std::chrono::milliseconds> wait,
                                const std::function<bool()>& stop) {
  // The deadline is fixed once, so waking up in between does not prolong the wait. Without a value
  // there is no deadline.
  const auto until = wait ? std::optional(std::chrono::steady_clock::now() + *wait) : std::nullopt;
  std::unique_lock lock(locks_mu_);
  for (;;) {
    auto held = locks_.find(table);
    // A session may take a lock it already holds, which happens when a transaction writes the same
    // table twice. Taking a lock also ends the session's entry among those waiting.
    if (held == locks_.end() || held->second == spid) {
      locks_[table] = spid;
      waits_.erase(spid);
      return Locked::taken;
    }
    // Whether the chain of waits from the holder comes back to this session.
    for (int at = held->second, steps = 0; steps <= static_cast<int>(waits_.size()); ++steps) {
      // Each step goes from a session to the table it waits for and on to that table's holder. If
      // 51 holds A and waits for B, and 52 holds B and now asks for A, the walk starts at 51,
      // finds B and arrives at 52, the one asking. The number of steps is bounded by the number of
      // waiting sessions, so a ring that does not include this session cannot hold the loop.
      const auto w = waits_.find(at);
      if (w == waits_.end()) break;
      const auto next = locks_.find(w->second);
      if (next == locks_.end()) break;
      if (next->second == spid) {
        waits_.erase(spid);
        return Locked::deadlock;
      }
      at = next->second;
    }
    // Tested after the lock and the deadlock, so a timeout of 0 still takes a free lock and fails
    // at once on one that is held.
    if (until && std::chrono::steady_clock::now() >= *until) {
      waits_.erase(spid);
      return Locked::timed_out;
    }
    // Makes this wait visible to the walk above when another session asks; each way out of the
    // loop has to remove it again.
    waits_[spid] = table;
    // The wait wakes when a lock goes, and now and then to look for an attention.
    locks_cv_.wait_for(lock, std::chrono::milliseconds(20));
    // The callback runs without the mutex so that it cannot hold up the other sessions. After that
    // the loop looks the table up again, since its holder may have changed meanwhile.
    lock.unlock();
    const bool stopped = stop && stop();
    lock.lock();
    if (stopped) {
      waits_.erase(spid);
      return Locked::stopped;
    }
  }
}

void Store::unlock_tables(int spid) {
  {
    // Both maps are cleaned under the mutex, and the waiting sessions are woken after it is
    // released, so they can take it at once. Calling this for a session without locks does
    // nothing.
    std::lock_guard lock(locks_mu_);
    std::erase_if(locks_, [&](const auto& l) { return l.second == spid; });
    waits_.erase(spid);
  }
  locks_cv_.notify_all();
}

std::vector<LiveSession> Store::sessions() const {
  std::lock_guard lock(mu_);
  std::vector<LiveSession> out;
  for (const auto& [id, s] : live_) out.push_back(s);
  return out;
}

// --- Session -------------------------------------------------------------------

struct SqlSession::Impl {
  // Both references are to members of the SqlSession that owns this object, which has to keep them
  // alive as long as the Impl.
  Store& store;
  LiveSession& live;
  sqlite3* db = nullptr;
  // How deep BEGIN TRANSACTION is nested; 0 means that each statement stands for itself. Only the
  // step from 1 to 0 writes anything into the file.
  int trancount = 0;
  std::int64_t rowcount = 0;
  int last_error = 0;
  // Counts up with each outermost transaction. The number goes to the client when the transaction
  // begins and again when it ends, and 0 is never given out.
  std::uint64_t next_descriptor = 1;
  std::uint64_t descriptor = 0;
  // While set, queries and writes answer with their plan and are not run.
  bool showplan = false;
  // SET IMPLICIT_TRANSACTIONS: while ON, the statements the server names
  // open a transaction when none is open.
  bool implicit_transactions = false;
  // While set, a statement runs as usual and its plan follows as a further result.
  bool statistics_xml = false;
  // Belongs to the caller of batch or rpc and is valid only during that call, so it is null in
  // between and is tested before each use.
  const Interrupted* interrupted = nullptr;
  // Once set, it stays set until the next call: the progress handler goes on interrupting SQLite,
  // and step ends the batch without an error in the reply.
  bool cancelled = false;
  std::map<std::string, SqlValue> vars;  // lower-case names, with @
  // The types CAST results were made for, by the subtype (index + 1) that
  // zv_cast gives its result, so that a result column of a CAST goes out in
  // that type.
  std::vector<std::string> cast_types;
  // The two texts of a prepared statement as the client sent them; nothing is compiled in advance,
  // and each execution runs the text as a new batch.
  struct Prepared {
    std::string params, stmt;
  };
  std::map<std::int64_t, Prepared> prepared;
  std::int64_t next_handle = 1;
  // Each SET option with the text after it, for example XACT_ABORT with ON. step reads XACT_ABORT
  // from here and lock_wait reads LOCK_TIMEOUT.
  std::map<std::string, std::string> settings;
  // The batch now running, for the original text of what it creates.
  std::string batch_text;
  // An error or RETURN ended the batch now running.
  bool batch_ended = false;
  // The open transaction's changes: SQLite has one writer per file, where the
  // server lets transactions change other tables at once, so each table the
  // transaction writes is copied into the connection's temp schema (where
  // its statements find it first and no one else sees it) under the table's
  // lock, and written back at COMMIT. The transaction code is the fake
  // Oracle's, which faces the same gap.
  fake_oci::txn::State changes;
  // A change of the schema in the transaction: from then on it runs in one
  // SQLite transaction, holding the whole file as the server holds the
  // schema, and its copies are in the file already.
  bool whole_file = false;
  // The temp tables a ROLLBACK of that SQLite transaction brings back.
  std::vector<std::string> written_copies;
  // The outermost BEGIN TRANSACTION's name, which ROLLBACK TRANSACTION takes.
  std::string outer_name;

  Impl(Store& s, LiveSession& l) : store(s), live(l) {}
  ~Impl() { close(); }

  void close() {
    // The order counts: an open transaction is undone while the connection still exists, then the
    // locks go, then the connection. open calls this when the session changes its database and the
    // destructor calls it again, so db is set to null to make a second call harmless.
    if (db && trancount > 0) rollback_work();
    store.unlock_tables(live.spid);
    if (db) sqlite3_close_v2(db);
    db = nullptr;
  }

  // --- Transactions ---------------------------------------------------------

  void begin_work(const std::string& name) {
    // Nothing is sent to SQLite here. The transaction consists of this count and the copies that
    // take_tables makes; a SQLite transaction begins only in take_whole_file.
    descriptor = next_descriptor++;
    outer_name = name;
    trancount = 1;
  }

  void end_work() {
    // Shared by COMMIT and ROLLBACK. descriptor is left alone, because the callers put it into the
    // reply after this returns.
    trancount = 0;
    whole_file = false;
    written_copies.clear();
    outer_name.clear();
    store.unlock_tables(live.spid);
  }

  // COMMIT: the copies go into the file, and the locks go. On failure the
  // transaction stays as it was.
  std::optional<ServerError> commit_work() {
    int rc = SQLITE_OK;
    // With the whole file held, the changes are already in the file's own transaction and only
    // need its commit. Otherwise this is the moment when the copies are written into the file.
    if (whole_file)
      rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    else
      rc = fake_oci::txn::write_back(db, changes);
    // Returns before end_work, so the count, the copies and the locks are kept and the client can
    // roll back or try again.
    if (rc != SQLITE_OK) return server_error(db, rc, "COMMIT", live.database);
    end_work();
    return std::nullopt;
  }

  void rollback_work() {
    if (whole_file) {
      // The SQLite transaction had replaced the temporary copies; undoing it restores them, and
      // they would then hide the real tables from later statements. So they are dropped by name
      // afterwards.
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      for (const std::string& t : written_copies)
        sqlite3_exec(db, ("DROP TABLE IF EXISTS temp." + quoted_name(t)).c_str(), nullptr, nullptr,
                     nullptr);
    }
    fake_oci::txn::discard(db, changes);
    end_work();
  }

  // A schema change inside the transaction: the file's write lock, and the
  // copies written into it within one SQLite transaction.
  std::optional<ServerError> take_whole_file() {
    // Does nothing outside a transaction, where SQLite's own handling of a single statement is
    // enough, or when the file is held already.
    if (whole_file || trancount == 0) return std::nullopt;
    // IMMEDIATE asks for the write lock now and not at the first write, so a conflict with another
    // connection shows here, before anything was changed.
    if (int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr); rc != SQLITE_OK)
      return server_error(db, rc, "BEGIN", live.database);
    // Noted before the copies are written back, because the list is needed if the transaction is
    // rolled back later.
    written_copies = fake_oci::txn::temp_tables(changes);
    if (int rc = fake_oci::txn::write_back(db, changes, false); rc != SQLITE_OK) {
      const ServerError e = server_error(db, rc, "BEGIN", live.database);
      // Ends the SQLite transaction just begun, and whole_file stays false, so COMMIT and ROLLBACK
      // do not take it for an open one.
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      written_copies.clear();
      return e;
    }
    whole_file = true;
    return std::nullopt;
  }

  std::optional<std::chrono::milliseconds> lock_wait() const {
    const auto it = settings.find("LOCK_TIMEOUT");
    // No setting, or a negative one, means waiting without a limit, which the caller receives as
    // no value. 0 is a real limit and makes a held lock fail at once.
    if (it == settings.end()) return std::nullopt;
    const long long ms = std::atoll(it->second.c_str());
    if (ms < 0) return std::nullopt;
    return std::chrono::milliseconds(ms);
  }

  // Before a statement writes `tables` (and the tables a foreign key joins
  // them to): their locks, waited for as the server waits for a row's, and
  // in a transaction its own copies of them. False with the error in
  // `reply` (or cancelled).
  bool take_tables(const std::vector<std::string>& tables, Reply& reply) {
    // The tables named and those that foreign keys tie to them, each once and under its stored
    // name. A name that is no stored table adds nothing.
    std::vector<std::string> group;
    for (const std::string& n : tables)
      if (auto stored = fake_oci::txn::stored_table(db, n))
        for (auto& g : fake_oci::txn::lock_group(db, *stored))
          if (std::find(group.begin(), group.end(), g) == group.end())
            group.push_back(std::move(g));
    // One order for every connection: fewer deadlocks.
    std::sort(group.begin(), group.end());
    // Tests the pointer, then the function, then calls it, as a session may run without any way to
    // be interrupted.
    const auto stop = [this] { return interrupted && *interrupted && (*interrupted)(); };
    for (const std::string& t : group) {
      // The key holds the database and the table in lower case, so sessions in different databases
      // do not block each other and two spellings of a name are the same lock.
      switch (
          store.lock_table(live.spid, lower(live.database) + "." + lower(t), lock_wait(), stop)) {
        case Store::Locked::taken:
          break;
        case Store::Locked::timed_out:
          reply.push_back(error(1222, "Lock request time out period exceeded."));
          return false;
        case Store::Locked::deadlock:
          reply.push_back(error(1205,
                                "Transaction (Process ID " + std::to_string(live.spid) +
                                    ") was deadlocked on lock resources with another "
                                    "process and has been chosen as the deadlock victim. "
                                    "Rerun the transaction.",
                                13));
          return false;
        case Store::Locked::stopped:
          // No error goes into the reply: a cancelled batch is reported through the flag, which
          // step checks first.
          cancelled = true;
          return false;
      }
    }
    // Outside a transaction, or with the whole file held, the statement writes the real tables.
    // Otherwise it must find the copies in place, so they are made now, before it runs.
    if (trancount == 0 || whole_file) return true;
    for (const std::string& t : group)
      if (fake_oci::txn::copy(db, changes, t) != SQLITE_OK) {
        reply.push_back(error(8180, "Statement(s) could not be prepared: " + changes.error));
        return false;
      }
    return true;
  }

  // SELECT ... INTO a new table.
  static bool selects_into(const std::vector<Token>& t) {
    // Only an INTO before the FROM of the outermost query counts. The depth keeps a subquery in
    // the select list from ending the search with its own FROM.
    int depth = 0;
    for (const Token& x : t) {
      if (is_sym(x, "(")) ++depth;
      if (is_sym(x, ")")) --depth;
      if (depth == 0 && is_word(x, "INTO")) return true;
      if (depth == 0 && is_word(x, "FROM")) return false;
    }
    return false;
  }

  // The table a statement writes or changes the schema of, as it names it
  // (the name an UPDATE or DELETE gives an alias of its FROM resolved); ""
  // when there is none or it cannot be told.
  std::string written_table(const std::vector<Token>& t, const std::string& verb) {
    // Follows a dotted name to its last part, so dbo.orders gives orders. An unquoted name is
    // taken as typed, since the value of a word is in upper case.
    auto name_at = [&](std::size_t i) -> std::string {
      std::string last;
      while (i < t.size() && (t[i].kind == Kind::word || t[i].kind == Kind::quoted)) {
        last = t[i].kind == Kind::quoted ? t[i].value : t[i].raw;
        if (i + 1 < t.size() && is_sym(t[i + 1], ".")) {
          i += 2;
          continue;
        }
        break;
      }
      return last;
    };
    std::size_t i = 0;
    // Finds the verb outside brackets, so in a statement with CTEs the words inside their bodies
    // are passed over.
    int depth = 0;
    for (; i < t.size(); ++i) {
      if (is_sym(t[i], "(")) ++depth;
      if (is_sym(t[i], ")")) --depth;
      if (depth == 0 && is_word(t[i], verb)) break;
    }
    if (i >= t.size()) return "";
    ++i;
    if (verb == "ALTER" || verb == "DROP") {
      if (i >= t.size() || !is_word(t[i], "TABLE")) return "";
      ++i;
      if (i + 1 < t.size() && is_word(t[i], "IF") && is_word(t[i + 1], "EXISTS")) i += 2;
      return name_at(i);
    }
    if (verb == "CREATE") {
      // An index or a trigger names its table after ON. A CREATE without that word touches no
      // existing table and gives an empty name.
      for (; i < t.size(); ++i)
        if (is_word(t[i], "ON")) return name_at(i + 1);
      return "";
    }
    // TOP (n), then INTO or FROM.
    if (i < t.size() && is_word(t[i], "TOP")) {
      // Steps over TOP (5) as well as TOP 5 to reach the table.
      ++i;
      if (i < t.size() && is_sym(t[i], "(")) {
        while (i < t.size() && !is_sym(t[i], ")")) ++i;
        ++i;
      } else {
        ++i;
      }
    }
    // Both words are optional in T-SQL, so INSERT INTO t, INSERT t, DELETE FROM t and DELETE t all
    // arrive at the name.
    if (i < t.size() && (is_word(t[i], "INTO") || is_word(t[i], "FROM"))) ++i;
    std::string name = name_at(i);
    // A name that exists as a table is taken as the table and not as an alias. An empty name has
    // nothing to look up.
    if (name.empty() || fake_oci::txn::stored_table(db, name)) return name;
    // UPDATE a SET ... FROM t a: the alias's table.
    for (std::size_t k = 0; k < t.size(); ++k) {
      if (!is_word(t[k], "FROM") && !is_word(t[k], "JOIN")) continue;
      std::size_t j = k + 1;
      // For UPDATE a SET … FROM dbo.orders AS a this is orders. The index then moves past the dots
      // and the AS to the alias, and because that equals the name after UPDATE, orders is the
      // table to lock.
      const std::string table = name_at(j);
      while (j + 2 < t.size() && is_sym(t[j + 1], ".")) j += 2;  // past the dotted name
      ++j;
      if (j < t.size() && is_word(t[j], "AS")) ++j;
      if (!table.empty() && j < t.size() &&
          (t[j].kind == Kind::word || t[j].kind == Kind::quoted) &&
          lower(t[j].kind == Kind::quoted ? t[j].value : t[j].raw) == lower(name))
        return table;
    }
    return name;
  }

  // The pointer is the one register_functions passed to SQLite. The functions belong to a
  // connection that this object closes, so they are not called after it is gone.
  static Impl* of(sqlite3_context* c) { return static_cast<Impl*>(sqlite3_user_data(c)); }

  static std::string arg_text(sqlite3_value* v) { return value_text(v); }

  // The names of the user's objects in this database.
  std::optional<std::string> object_name(std::int64_t id) {
    // An id is a hash and cannot be turned back, so the names are hashed one by one until one
    // fits. The id covers only what stands in this database's schema.
    sqlite3_stmt* st = nullptr;
    std::optional<std::string> out;
    if (sqlite3_prepare_v2(db, "SELECT name FROM main.sqlite_schema", -1, &st, nullptr) !=
        SQLITE_OK)
      return out;
    while (sqlite3_step(st) == SQLITE_ROW) {
      const std::string name = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      if (object_id(name) == id) {
        out = name;
        break;
      }
    }
    sqlite3_finalize(st);
    return out;
  }

  // Finds a name without regard to case and returns it as stored. No value means that no table,
  // view, index or trigger has it.
  std::optional<std::string> lookup(const std::string& name) {
    sqlite3_stmt* st = nullptr;
    std::optional<std::string> out;
    sqlite3_prepare_v2(db, "SELECT name FROM main.sqlite_schema WHERE lower(name) = lower(?1)", -1,
                       &st, nullptr);
    sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW)
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return out;
  }

  // "[dbo].[t]", "dbo.t", "t" -> t
  static std::string last_part(const std::string& qualified) {
    const Tokens t = tokenize(qualified);
    std::string out;
    for (const Token& x : t.list)
      if (x.kind == Kind::word || x.kind == Kind::quoted)
        out = x.kind == Kind::quoted ? x.value : x.raw;
    return out;
  }

  std::optional<std::string> identity_value(const std::string& table, const std::string& column,
                                            int what) {
    // The argument what is the position in the select list: 0 the T-SQL type, 1 the seed, 2 the
    // step, all returned as text. An empty column is left unbound, which SQLite reads as NULL, and
    // the query then takes any column of the table.
    sqlite3_stmt* st = nullptr;
    std::optional<std::string> out;
    if (sqlite3_prepare_v2(db,
                           "SELECT type, seed, step FROM main.__zv_identity WHERE lower(tbl) = "
                           "lower(?1) AND (?2 IS NULL OR lower(col) = lower(?2))",
                           -1, &st, nullptr) != SQLITE_OK)
      return out;
    sqlite3_bind_text(st, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    if (!column.empty()) sqlite3_bind_text(st, 2, column.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW)
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, what));
    sqlite3_finalize(st);
    return out;
  }

  void register_functions() {
    // Passes this object as the user data that of() reads back. Functions belong to one
    // connection, so open has to call this for each new one, and before the catalog is made, since
    // its queries use them.
    auto fn = [&](const char* name, int args, void (*f)(sqlite3_context*, int, sqlite3_value**)) {
      sqlite3_create_function_v2(db, name, args, SQLITE_UTF8, this, f, nullptr, nullptr, nullptr);
    };
    fn("zv_oid", 1, [](sqlite3_context* c, int, sqlite3_value** v) {
      sqlite3_result_int64(c, object_id(arg_text(v[0])));
    });
    for (const char* name : {"GETDATE", "SYSDATETIME"})
      fn(name, 0, [](sqlite3_context* c, int, sqlite3_value**) {
        const std::string t = now_text(false);
        sqlite3_result_text(c, t.c_str(), -1, SQLITE_TRANSIENT);
      });
    for (const char* name : {"GETUTCDATE", "SYSUTCDATETIME", "SYSDATETIMEOFFSET"})
      fn(name, 0, [](sqlite3_context* c, int, sqlite3_value**) {
        const std::string t = now_text(true);
        sqlite3_result_text(c, t.c_str(), -1, SQLITE_TRANSIENT);
      });
    fn("zv_divisor", 1, [](sqlite3_context* c, int, sqlite3_value** v) {
      // SQLite answers a division by zero with NULL where the server fails with 8134, so a divisor
      // passed through here raises that error. Any other value, NULL included, comes back
      // unchanged. A text like '0.00' counts as zero too, as decimals are held as text.
      const int kind = sqlite3_value_type(v[0]);
      const bool zero = (kind == SQLITE_INTEGER && sqlite3_value_int64(v[0]) == 0) ||
                        (kind == SQLITE_FLOAT && sqlite3_value_double(v[0]) == 0.0) ||
                        (kind == SQLITE_TEXT && compare_decimal_texts(arg_text(v[0]), "0") == 0);
      if (zero) return sqlite3_result_error(c, "zv_error 8134 Divide by zero error encountered.", -1);
      sqlite3_result_value(c, v[0]);
    });
    fn("zv_db", 0, [](sqlite3_context* c, int, sqlite3_value**) {
      sqlite3_result_text(c, of(c)->live.database.c_str(), -1, SQLITE_TRANSIENT);
    });
    fn("zv_len", 1, [](sqlite3_context* c, int, sqlite3_value** v) {
      if (sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(c);
      // Blanks at the end do not count, and characters are counted rather than bytes: 'é  ' has a
      // length of 1.
      std::string s = arg_text(v[0]);
      while (!s.empty() && s.back() == ' ') s.pop_back();
      std::int64_t n = 0;
      for (unsigned char ch : s) n += (ch & 0xC0) != 0x80;
      sqlite3_result_int64(c, n);
    });
    fn("zv_global", 1, [](sqlite3_context* c, int, sqlite3_value** v) {
      Impl* s = of(c);
      // The name comes without the two @ signs and in upper case. An unknown one raises an error
      // that names it as the client wrote it, with the signs.
      const std::string name = arg_text(v[0]);
      if (name == "SPID") return sqlite3_result_int64(c, s->live.spid);
      if (name == "TRANCOUNT") return sqlite3_result_int64(c, s->trancount);
      if (name == "ROWCOUNT") return sqlite3_result_int64(c, s->rowcount);
      if (name == "ERROR") return sqlite3_result_int64(c, s->last_error);
      if (name == "MAX_CONNECTIONS") return sqlite3_result_int64(c, 32767);
      if (name == "SERVERNAME") return sqlite3_result_text(c, "FAKETDS", -1, SQLITE_STATIC);
      if (name == "SERVICENAME") return sqlite3_result_text(c, "MSSQLSERVER", -1, SQLITE_STATIC);
      if (name == "LANGUAGE") return sqlite3_result_text(c, "us_english", -1, SQLITE_STATIC);
      if (name == "VERSION")
        return sqlite3_result_text(
            c,
            "Microsoft SQL Server 2022 (RTM) - 16.0.1000.6 (X64) Developer Edition (64-bit), "
            "a test server over SQLite " SQLITE_VERSION,
            -1, SQLITE_STATIC);
      const std::string m = "Must declare the scalar variable \"@@" + name + "\".";
      sqlite3_result_error(c, m.c_str(), -1);
    });
    fn("SCOPE_IDENTITY", 0, [](sqlite3_context* c, int, sqlite3_value**) {
      sqlite3_result_int64(c, sqlite3_last_insert_rowid(of(c)->db));
    });
    fn("NEWID", 0, [](sqlite3_context* c, int, sqlite3_value**) {
      // One generator for each thread, seeded once, so sessions on different threads need no lock.
      static thread_local std::mt19937_64 rng{std::random_device{}()};
      char buf[40];
      const std::uint64_t a = rng(), b = rng();
      // Laid out as a random UUID: the fixed 4 is the version, and b >> 50 leaves 14 bits, so the
      // fourth group lies between 8000 and BFFF, as the standard asks of the variant.
      std::snprintf(buf, sizeof buf, "%08X-%04X-4%03X-%04X-%012llX", static_cast<unsigned>(a >> 32),
                    static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFF),
                    static_cast<unsigned>(0x8000 | (b >> 50)),
                    static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFULL));
      sqlite3_result_text(c, buf, -1, SQLITE_TRANSIENT);
    });
    auto db_name = [](sqlite3_context* c, int n, sqlite3_value** v) {
      Impl* s = of(c);
      // Registered for both no argument and one, so the count is tested before v[0] is touched. No
      // argument and a NULL both mean the current database.
      if (n == 0 || sqlite3_value_type(v[0]) == SQLITE_NULL)
        return sqlite3_result_text(c, s->live.database.c_str(), -1, SQLITE_TRANSIENT);
      const std::int64_t id = sqlite3_value_int64(v[0]);
      for (const std::string& name : s->store.databases())
        if (s->store.database_id(name) == id)
          return sqlite3_result_text(c, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_result_null(c);
    };
    fn("DB_NAME", 0, db_name);
    fn("DB_NAME", 1, db_name);
    auto db_id = [](sqlite3_context* c, int n, sqlite3_value** v) {
      Impl* s = of(c);
      // An unknown name has the id 0 in the Store and becomes NULL here, so a client can test for
      // a database with DB_ID(name) IS NULL.
      const int id = s->store.database_id(n == 0 ? s->live.database : arg_text(v[0]));
      if (id == 0) return sqlite3_result_null(c);
      sqlite3_result_int64(c, id);
    };
    fn("DB_ID", 0, db_id);
    fn("DB_ID", 1, db_id);
    auto schema_id = [](sqlite3_context* c, int n, sqlite3_value** v) {
      const std::string name = n == 0 ? "dbo" : lower(arg_text(v[0]));
      const int id = name == "dbo"                  ? 1
                     : name == "guest"              ? 2
                     : name == "information_schema" ? 3
                     : name == "sys"                ? 4
                                                    : 0;
      if (id == 0) return sqlite3_result_null(c);
      sqlite3_result_int64(c, id);
    };
    fn("SCHEMA_ID", 0, schema_id);
    fn("SCHEMA_ID", 1, schema_id);
    auto schema_name = [](sqlite3_context* c, int n, sqlite3_value** v) {
      const std::int64_t id = n == 0 ? 1 : sqlite3_value_int64(v[0]);
      // Indexed by the id itself, with an empty first place because ids begin at 1. The range is
      // checked before the access. The ids match sys.schemas.
      const char* names[] = {nullptr, "dbo", "guest", "INFORMATION_SCHEMA", "sys"};
      if (id < 1 || id > 4 || (n == 1 && sqlite3_value_type(v[0]) == SQLITE_NULL))
        return sqlite3_result_null(c);
      sqlite3_result_text(c, names[id], -1, SQLITE_STATIC);
    };
    fn("SCHEMA_NAME", 0, schema_name);
    fn("SCHEMA_NAME", 1, schema_name);
    auto object_id_fn = [](sqlite3_context* c, int, sqlite3_value** v) {
      if (sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(c);
      Impl* s = of(c);
      const std::string raw = arg_text(v[0]);
      // Only dbo's objects exist; another schema names nothing.
      const Tokens t = tokenize(raw);
      std::vector<std::string> parts;
      // '[dbo].[t]' gives the parts dbo and t. Only the part next to the last is checked as the
      // schema, so 'db.dbo.t' is accepted and 'sales.t' gives NULL.
      for (const Token& x : t.list)
        if (x.kind == Kind::word || x.kind == Kind::quoted)
          parts.push_back(x.kind == Kind::quoted ? x.value : x.raw);
      if (parts.empty() || (parts.size() >= 2 && lower(parts[parts.size() - 2]) != "dbo"))
        return sqlite3_result_null(c);
      // The object must exist: the hash alone would give an id for any name, and clients test
      // OBJECT_ID for NULL to see whether they have to create something.
      const auto found = s->lookup(parts.back());
      if (!found) return sqlite3_result_null(c);
      sqlite3_result_int64(c, object_id(*found));
    };
    fn("OBJECT_ID", 1, object_id_fn);
    fn("OBJECT_ID", 2, object_id_fn);
    auto object_name_fn = [](sqlite3_context* c, int, sqlite3_value** v) {
      if (sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(c);
      const auto name = of(c)->object_name(sqlite3_value_int64(v[0]));
      if (!name) return sqlite3_result_null(c);
      sqlite3_result_text(c, name->c_str(), -1, SQLITE_TRANSIENT);
    };
    fn("OBJECT_NAME", 1, object_name_fn);
    fn("OBJECT_NAME", 2, object_name_fn);
    auto object_schema_fn = [](sqlite3_context* c, int, sqlite3_value** v) {
      // Everything that exists belongs to dbo, so the id only has to be one of an existing object.
      if (sqlite3_value_type(v[0]) == SQLITE_NULL || !of(c)->object_name(sqlite3_value_int64(v[0])))
        return sqlite3_result_null(c);
      sqlite3_result_text(c, "dbo", -1, SQLITE_STATIC);
    };
    fn("OBJECT_SCHEMA_NAME", 1, object_schema_fn);
    fn("OBJECT_SCHEMA_NAME", 2, object_schema_fn);
    fn("OBJECT_DEFINITION", 1, [](sqlite3_context* c, int, sqlite3_value** v) {
      Impl* s = of(c);
      if (sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(c);
      const std::int64_t id = sqlite3_value_int64(v[0]);
      sqlite3_stmt* st = nullptr;
      // Two sources in one list: the objects of the schema, with the T-SQL text kept for them
      // where there is one, and the column defaults under the made-up name whose hash is their id
      // in sys.default_constraints.
      sqlite3_prepare_v2(s->db,
                         "SELECT m.name, COALESCE((SELECT d.definition FROM main.__zv_modules d "
                         "WHERE d.name = m.name), m.sql), m.type FROM main.sqlite_schema m UNION "
                         "ALL SELECT "
                         "m.name || '.' || p.name || '.default', '(' || p.dflt_value || ')', "
                         "'default' FROM main.sqlite_schema m JOIN pragma_table_info(m.name) p "
                         "WHERE m.type = 'table' AND p.dflt_value IS NOT NULL",
                         -1, &st, nullptr);
      bool found = false;
      while (st && sqlite3_step(st) == SQLITE_ROW) {
        const char* name = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        const char* type = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
        // Tables and indexes are in the list as well but have no definition for the server, so
        // only these three types may match; for the others the answer is NULL.
        if (name && object_id(name) == id && type &&
            (std::strcmp(type, "view") == 0 || std::strcmp(type, "trigger") == 0 ||
             std::strcmp(type, "default") == 0)) {
          sqlite3_result_text(c, reinterpret_cast<const char*>(sqlite3_column_text(st, 1)), -1,
                              SQLITE_TRANSIENT);
          found = true;
          break;
        }
      }
      sqlite3_finalize(st);
      if (!found) sqlite3_result_null(c);
    });
    fn("QUOTENAME", 1, [](sqlite3_context* c, int, sqlite3_value** v) {
      if (sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(c);
      std::string out = "[";
      // A closing bracket is doubled, so a]b becomes [a]]b] and reads back as the same name.
      for (char ch : arg_text(v[0])) out += ch == ']' ? std::string("]]") : std::string(1, ch);
      out += "]";
      sqlite3_result_text(c, out.c_str(), -1, SQLITE_TRANSIENT);
    });
    fn("TYPE_NAME", 1, [](sqlite3_context* c, int, sqlite3_value** v) {
      const std::int64_t id = sqlite3_value_int64(v[0]);
      for (const TypeFacts& t : kTypes)
        if (t.id == id)
          return sqlite3_result_text(c, t.name.data(), static_cast<int>(t.name.size()),
                                     SQLITE_STATIC);
      sqlite3_result_null(c);
    });
    auto one = [](sqlite3_context* c, int, sqlite3_value**) { sqlite3_result_int(c, 1); };
    fn("HAS_DBACCESS", 1, one);
    fn("HAS_PERMS_BY_NAME", 3, one);
    fn("IDENT_SEED", 1, [](sqlite3_context* c, int, sqlite3_value** v) {
      // The argument may be written as '[dbo].[t]', so it is reduced to the table's name first. A
      // table without an identity column gives NULL.
      const auto value = of(c)->identity_value(last_part(arg_text(v[0])), "", 1);
      if (!value) return sqlite3_result_null(c);
      sqlite3_result_int64(c, std::atoll(value->c_str()));
    });
    fn("IDENT_INCR", 1, [](sqlite3_context* c, int, sqlite3_value** v) {
      const auto value = of(c)->identity_value(last_part(arg_text(v[0])), "", 2);
      if (!value) return sqlite3_result_null(c);
      sqlite3_result_int64(c, std::atoll(value->c_str()));
    });
    fn("zv_ident", 3, [](sqlite3_context* c, int, sqlite3_value** v) {
      const auto value = of(c)->identity_value(arg_text(v[0]), arg_text(v[1]),
                                               static_cast<int>(sqlite3_value_int64(v[2])));
      if (!value) return sqlite3_result_null(c);
      sqlite3_result_text(c, value->c_str(), -1, SQLITE_TRANSIENT);
    });
    fn("zv_decl", 3, [](sqlite3_context* c, int, sqlite3_value** v) {
      // Type 0 of the identity record, when there is one, replaces the type that SQLite reports in
      // the third argument.
      const auto value = of(c)->identity_value(arg_text(v[0]), arg_text(v[1]), 0);
      const std::string decl = value ? *value : arg_text(v[2]);
      sqlite3_result_text(c, decl.c_str(), -1, SQLITE_TRANSIENT);
    });
    // The typed columns' checks (see the translator's typed_checks).
    sqlite3_create_function_v2(
        db, "zv_fit", 4, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, this,
        [](sqlite3_context* c, int, sqlite3_value** v) {
          // The arguments are the value, its column's declaration, the table and the column. The
          // result is 1 when the value fits, so the call can stand as a condition; a refusal
          // travels inside the message as a number and a text, which server_error takes apart.
          if (const auto e = assignment_error(arg_text(v[1]), v[0], arg_text(v[2]), arg_text(v[3]),
                                              of(c)->live.database)) {
            const std::string text = "zv_error " + std::to_string(e->number) + " " + e->message;
            return sqlite3_result_error(c, text.c_str(), -1);
          }
          sqlite3_result_int(c, 1);
        },
        nullptr, nullptr, nullptr);
    // CAST and CONVERT to a typed T-SQL type (see the translator's conversions).
    sqlite3_create_function_v2(
        db, "zv_cast", 3, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, this,
        [](sqlite3_context* c, int, sqlite3_value** v) {
          SqlValue out;
          const std::string decl = arg_text(v[1]);
          std::string source = arg_text(v[2]);
          // The result of an exact CAST (a decimal literal among them) is a number.
          const std::vector<std::string>& made = of(c)->cast_types;
          // An exact number travels as text, and only its subtype tells it from an ordinary text.
          // With it CAST(CAST('12.9' AS decimal(4,1)) AS int) gives 12, where the text '12.9'
          // itself is refused.
          if (const unsigned sub = sqlite3_value_subtype(v[0]);
              sub != 0 && sub <= made.size() && sqlite3_value_type(v[0]) == SQLITE_TEXT) {
            const std::string made_base = tsql_base(made[sub - 1]);
            if (made_base == "decimal" || made_base == "numeric") source = "numeric";
          }
          if (const auto e = cast_value(decl, v[0], source, out)) {
            const std::string text = "zv_error " + std::to_string(e->number) + " " + e->message;
            return sqlite3_result_error(c, text.c_str(), -1);
          }
          switch (out.kind) {
            case SQLITE_INTEGER:
              sqlite3_result_int64(c, out.i);
              break;
            case SQLITE_FLOAT:
              sqlite3_result_double(c, out.d);
              break;
            case SQLITE_TEXT:
              sqlite3_result_text(c, out.s.data(), static_cast<int>(out.s.size()),
                                  SQLITE_TRANSIENT);
              break;
            case SQLITE_BLOB:
              sqlite3_result_blob(c, out.s.data(), static_cast<int>(out.s.size()),
                                  SQLITE_TRANSIENT);
              break;
            default:
              return sqlite3_result_null(c);
          }
          // After the value: setting a value clears the subtype.
          std::vector<std::string>& types = of(c)->cast_types;
          // The list grows by one entry for each different declaration, and its position plus one
          // is the subtype, with 0 left for values that no CAST made. SQLite keeps a subtype in
          // one byte, hence the bound of 255; a declaration beyond that gets none, and its column
          // is typed by its values.
          auto known = std::find(types.begin(), types.end(), decl);
          if (known == types.end() && types.size() < 255) known = types.insert(types.end(), decl);
          if (known != types.end())
            sqlite3_result_subtype(c, static_cast<unsigned>(known - types.begin() + 1));
        },
        nullptr, nullptr, nullptr);
    fn("zv_type_name", 1, [](sqlite3_context* c, int, sqlite3_value** v) {
      const std::string t = tsql_base(arg_text(v[0]));
      sqlite3_result_text(c, t.c_str(), -1, SQLITE_TRANSIENT);
    });
    fn("zv_type_id", 1, [](sqlite3_context* c, int, sqlite3_value** v) {
      const TypeFacts* f = type_facts(tsql_base(arg_text(v[0])));
      // A type without an entry is given the id of nvarchar, which is also the type tsql_base
      // falls back to.
      sqlite3_result_int(c, f ? f->id : 231);
    });
    fn("zv_max_length", 1, [](sqlite3_context* c, int, sqlite3_value** v) {
      sqlite3_result_int(c, max_length_of(arg_text(v[0])));
    });
    fn("zv_precision", 1, [](sqlite3_context* c, int, sqlite3_value** v) {
      sqlite3_result_int(c, precision_of(arg_text(v[0])));
    });
    fn("zv_scale", 1, [](sqlite3_context* c, int, sqlite3_value** v) {
      sqlite3_result_int(c, scale_of(arg_text(v[0])));
    });
    fn("zv_count", 1, [](sqlite3_context* c, int, sqlite3_value** v) {
      // A table's name cannot be bound as a parameter, so it is quoted into the text. The count
      // reads the file's table and does not see the copy an open transaction is changing.
      std::string name = arg_text(v[0]);
      std::string q = "SELECT count(*) FROM main.\"";
      for (char ch : name) q += ch == '"' ? std::string("\"\"") : std::string(1, ch);
      q += "\"";
      sqlite3_stmt* st = nullptr;
      std::int64_t n = 0;
      if (sqlite3_prepare_v2(of(c)->db, q.c_str(), -1, &st, nullptr) == SQLITE_OK &&
          sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int64(st, 0);
      sqlite3_finalize(st);
      sqlite3_result_int64(c, n);
    });
    fn("zv_pages", 1, [](sqlite3_context* c, int, sqlite3_value** v) {
      sqlite3_stmt* st = nullptr;
      // dbstat exists only when SQLite was built with it. Without it, or for an object it does not
      // list, the answer stays at one page.
      std::int64_t n = 1;
      if (sqlite3_prepare_v2(of(c)->db, "SELECT count(*) FROM dbstat WHERE name = ?1", -1, &st,
                             nullptr) == SQLITE_OK) {
        sqlite3_bind_value(st, 1, v[0]);
        if (sqlite3_step(st) == SQLITE_ROW)
          n = std::max<std::int64_t>(1, sqlite3_column_int64(st, 0));
      }
      sqlite3_finalize(st);
      sqlite3_result_int64(c, n);
    });
    fn("zv_live", 1, [](sqlite3_context* c, int, sqlite3_value** v) {
      Impl* s = of(c);
      const std::string what = arg_text(v[0]);
      auto quote = [](const std::string& t) {
        std::string o = "\"";
        for (char ch : t) {
          if (ch == '"' || ch == '\\') o += '\\';
          if (static_cast<unsigned char>(ch) < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", ch);
            o += b;
            continue;
          }
          o += ch;
        }
        return o + "\"";
      };
      auto stamp = [](std::chrono::system_clock::time_point t) {
        const std::time_t tt = std::chrono::system_clock::to_time_t(t);
        std::tm tm{};
        localtime_r(&tt, &tm);
        char b[32];
        std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tm);
        return std::string(b);
      };
      std::string out = "[";
      // Anything but 'databases' gives the list of sessions. Flags are written as 1 and 0, so the
      // catalog's queries can use them directly as conditions.
      if (what == "databases") {
        for (const std::string& name : s->store.databases())
          out += (out.size() > 1 ? "," : "") + std::string("{\"name\":") + quote(name) +
                 ",\"id\":" + std::to_string(s->store.database_id(name)) + "}";
      } else {
        for (const LiveSession& l : s->store.sessions())
          out += (out.size() > 1 ? "," : "") + std::string("{\"spid\":") + std::to_string(l.spid) +
                 ",\"login\":" + quote(l.login) + ",\"host\":" + quote(l.host) +
                 ",\"program\":" + quote(l.program) + ",\"running\":" + (l.running ? "1" : "0") +
                 ",\"database_id\":" + std::to_string(s->store.database_id(l.database)) +
                 ",\"login_time\":" + quote(stamp(l.login_time)) +
                 ",\"started\":" + quote(stamp(l.started)) + ",\"sql\":" + quote(l.sql) +
                 ",\"tls\":" + (l.tls ? "1" : "0") + "}";
      }
      out += "]";
      sqlite3_result_text(c, out.c_str(), -1, SQLITE_TRANSIENT);
    });
    fn("CHARINDEX", 2, [](sqlite3_context* c, int, sqlite3_value** v) {
      // Both texts are folded to lower case, so the search ignores case. Positions count from 1
      // and 0 means not found: 'B' in 'abc' gives 2.
      const std::string needle = lower(arg_text(v[0])), hay = lower(arg_text(v[1]));
      const std::size_t at = hay.find(needle);
      sqlite3_result_int64(c, at == std::string::npos ? 0 : static_cast<std::int64_t>(at) + 1);
    });
    fn("DATALENGTH", 1, [](sqlite3_context* c, int, sqlite3_value** v) {
      if (sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(c);
      sqlite3_result_int(c, sqlite3_value_bytes(v[0]));
    });
    fn("SUSER_SNAME", 0, [](sqlite3_context* c, int, sqlite3_value**) {
      sqlite3_result_text(c, of(c)->live.login.c_str(), -1, SQLITE_TRANSIENT);
    });
    fn("USER_NAME", 0, [](sqlite3_context* c, int, sqlite3_value**) {
      sqlite3_result_text(c, "dbo", -1, SQLITE_STATIC);
    });
    fn("SERVERPROPERTY", 1, [](sqlite3_context* c, int, sqlite3_value** v) {
      const std::string p = lower(arg_text(v[0]));
      if (p == "productversion") return sqlite3_result_text(c, "16.0.1000.6", -1, SQLITE_STATIC);
      if (p == "edition")
        return sqlite3_result_text(c, "Developer Edition (64-bit)", -1, SQLITE_STATIC);
      if (p == "servername" || p == "machinename")
        return sqlite3_result_text(c, "FAKETDS", -1, SQLITE_STATIC);
      if (p == "engineedition") return sqlite3_result_int(c, 3);
      sqlite3_result_null(c);
    });
    auto datediff = [](sqlite3_context* c, int, sqlite3_value** v) {
      DateTime a, b;
      // A NULL or a text that is no date makes the result NULL and raises no error.
      if (sqlite3_value_type(v[1]) == SQLITE_NULL || sqlite3_value_type(v[2]) == SQLITE_NULL ||
          !parse_datetime(arg_text(v[1]), a, false) || !parse_datetime(arg_text(v[2]), b, false))
        return sqlite3_result_null(c);
      const double per = unit_ms(arg_text(v[0]));
      if (per <= 0) return sqlite3_result_error(c, "invalid date part", -1);
      // The elapsed time is divided and cut toward zero, so 90 seconds are 1 minute. The result is
      // negative when the second date lies before the first.
      sqlite3_result_int64(c, static_cast<std::int64_t>((epoch_ms(b) - epoch_ms(a)) / per));
    };
    fn("DATEADD", 3, [](sqlite3_context* c, int, sqlite3_value** v) {
      DateTime t;
      if (sqlite3_value_type(v[2]) == SQLITE_NULL || !parse_datetime(arg_text(v[2]), t, false))
        return sqlite3_result_null(c);
      const double per = unit_ms(arg_text(v[0]));
      if (per <= 0) return sqlite3_result_error(c, "invalid date part", -1);
      const double ms = epoch_ms(t) + sqlite3_value_double(v[1]) * per;
      // The floor keeps the milliseconds positive before 1970 as well: -500 ms becomes second -1
      // with 500 ms left over, where cutting toward zero would leave a negative rest.
      const std::time_t secs = static_cast<std::time_t>(std::floor(ms / 1000));
      std::tm tm{};
      gmtime_r(&secs, &tm);
      // The server's dates run from year 1 to 9999.
      if (tm.tm_year + 1900 > 9999 || tm.tm_year + 1900 < 1)
        return sqlite3_result_error(
            c, "zv_error 517 Adding a value to a 'date' column caused an overflow.", -1);
      char buf[48];
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900,
                    tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                    static_cast<int>(ms - std::floor(ms / 1000) * 1000));
      sqlite3_result_text(c, buf, -1, SQLITE_TRANSIENT);
    });
    fn("DATEDIFF", 3, datediff);
    fn("DATEDIFF_BIG", 3, datediff);
  }

  bool open(const std::string& database, std::string& message) {
    // Checked first, as the name may come straight from a login or a USE statement. The flags
    // below open only an existing file and do not create one.
    if (!store.exists(database)) {
      message = "Database '" + database +
                "' does not exist. Make sure that the name is entered correctly.";
      return false;
    }
    // The new connection is opened before the old one is closed, so a file that cannot be opened
    // leaves the session in the database it was using.
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(store.path_of(database).c_str(), &h,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
      message = "Cannot open database \"" + database + "\" requested by the login.";
      sqlite3_close(h);
      return false;
    }
    close();
    db = h;
    // Takes the spelling of the file, so a client that asked for 'SALES' is told the name under
    // which the database was made.
    live.database = fs::path(store.path_of(database)).stem().string();
    // Waits up to five seconds when another connection holds the file's lock, instead of failing
    // at once.
    sqlite3_busy_timeout(db, 5000);
    // Foreign keys are off in SQLite unless each connection turns them on. The two tables keep
    // what SQLite's schema cannot: the T-SQL side of identity columns, and the original text of
    // views and triggers.
    sqlite3_exec(
        db,
        "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; CREATE TABLE IF NOT EXISTS "
        "main.__zv_identity (tbl TEXT, col TEXT, type TEXT, seed INTEGER, step INTEGER); CREATE "
        "TABLE IF NOT EXISTS main.__zv_modules (name TEXT PRIMARY KEY COLLATE NOCASE, "
        "definition TEXT)",
        nullptr, nullptr, nullptr);
    register_functions();
    // Texts compare as the server's default collation does: without case, and
    // with the shorter one padded with spaces ('a' = 'a  ').
    sqlite3_create_collation_v2(
        db, "NOCASE", SQLITE_UTF8, nullptr,
        [](void*, int an, const void* ap, int bn, const void* bp) {
          // Replaces SQLite's own NOCASE, which pays attention to blanks at the end. Indexes in
          // the file are sorted by it, so each connection must register the same rule before it
          // reads or writes.
          const auto* a = static_cast<const unsigned char*>(ap);
          const auto* b = static_cast<const unsigned char*>(bp);
          while (an > 0 && a[an - 1] == ' ') --an;
          while (bn > 0 && b[bn - 1] == ' ') --bn;
          for (int i = 0; i < an && i < bn; ++i) {
            const int x = std::tolower(a[i]), y = std::tolower(b[i]);
            if (x != y) return x < y ? -1 : 1;
          }
          // Reached when one text is the beginning of the other; the shorter one comes first.
          return an == bn ? 0 : an < bn ? -1 : 1;
        },
        nullptr);
    // Decimal and money columns hold exact texts that compare as numbers.
    sqlite3_create_collation_v2(
        db, "zv_number", SQLITE_UTF8, nullptr,
        [](void*, int an, const void* ap, int bn, const void* bp) {
          return compare_decimal_texts(
              std::string_view(static_cast<const char*>(ap), static_cast<std::size_t>(an)),
              std::string_view(static_cast<const char*>(bp), static_cast<std::size_t>(bn)));
        },
        nullptr);
    sqlite3_progress_handler(
        db, 1000,
        [](void* p) -> int {
          // SQLite calls this after about every thousand of its instructions, and a result other
          // than 0 interrupts the statement. This is how a long query notices that the client
          // wants to stop.
          Impl* s = static_cast<Impl*>(p);
          if (s->interrupted && *s->interrupted && (*s->interrupted)()) s->cancelled = true;
          return s->cancelled ? 1 : 0;
        },
        this);
    if (std::string err; !make_catalog(err)) {
      message = "The catalog could not be made: " + err;
      return false;
    }
    trancount = 0;
    store.update(live);
    return true;
  }

  // The catalog's tables, all from one snapshot of the database: each of
  // their statements reads names an earlier one found, so a table another
  // connection drops between two of them must not be seen by the first and
  // missed by the next. A savepoint is a read transaction outside a user's
  // transaction and nests inside one; the first read pins the snapshot.
  bool make_catalog(std::string& message) {
    // Runs the whole script in one call, which stops at its first error, so a failure leaves the
    // later tables unmade and the caller must not go on as if the catalog were there.
    char* err = nullptr;
    const std::string sql =
        "SAVEPOINT zv_catalog; SELECT count(*) FROM main.sqlite_master; " + catalog_sql();
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) message = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    if (rc != SQLITE_OK)
      sqlite3_exec(db, "ROLLBACK TO zv_catalog", nullptr, nullptr, nullptr);
    // Needed after the ROLLBACK TO as well, since that undoes the work but leaves the savepoint
    // open. Without it the read transaction would stay and keep an old snapshot.
    sqlite3_exec(db, "RELEASE zv_catalog", nullptr, nullptr, nullptr);
    return rc == SQLITE_OK;
  }

  // Binds every parameter the statement names from the variables.
  std::optional<ServerError> bind_all(sqlite3_stmt* st) {
    const int n = sqlite3_bind_parameter_count(st);
    for (int i = 1; i <= n; ++i) {
      const char* name = sqlite3_bind_parameter_name(st, i);
      if (!name) continue;
      // SQLite's parameter names include the @, as the keys of vars do, and variables ignore case.
      // The statement must not run with a name that is not declared: SQLite would read it as NULL
      // without a word.
      const auto it = vars.find(lower(name));
      if (it == vars.end())
        return error(137, std::string("Must declare the scalar variable \"") + name + "\".", 15, 2);
      bind(st, i, it->second);
    }
    return std::nullopt;
  }

  // Runs one SQLite statement; rows (when it has columns) go into `reply`.
  // `into`: the variables a SELECT @a = ... assigns instead.
  // The server's unique keys take one NULL, SQLite's any number: each
  // unique key of one column without a filter gets triggers that refuse a
  // second NULL, named so that the catalog does not list them, and dropped
  // with their key.
  void one_null_per_unique_key() {
    // The prefix begins with __zv so that the catalog's filter hides the triggers; the query for
    // existing ones below searches for the same prefix in its escaped form.
    static constexpr const char* kPrefix = "__zv_null_once_";
    sqlite3_stmt* st = nullptr;
    // Takes unique constraints and unique indexes with one plain column. Primary keys need no
    // trigger, filtered indexes apply to a part of the rows, and an index over an expression has
    // no column name.
    const std::string keys_sql =
        "SELECT m.name, il.name, il.origin, (SELECT ii.name FROM pragma_index_info(il.name) ii) "
        "FROM main.sqlite_schema m JOIN pragma_index_list(m.name) il WHERE m.type = 'table' AND "
        "il.\"unique\" AND il.origin IN ('u', 'c') AND NOT il.partial AND (SELECT count(*) FROM "
        "pragma_index_info(il.name)) = 1 AND (SELECT count(*) FROM pragma_index_info(il.name) ii "
        "WHERE ii.name IS NULL) = 0 AND " +
        std::string(kUser);
    if (sqlite3_prepare_v2(db, keys_sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      sqlite3_finalize(st);
      return;
    }
    struct Key {
      std::string table, index, origin, column;
    };
    // Read out completely before any trigger is made, so that no statement is reading the schema
    // while it changes.
    std::vector<Key> keys;
    while (sqlite3_step(st) == SQLITE_ROW) {
      Key k;
      for (int i = 0; i < 4; ++i) {
        const unsigned char* p = sqlite3_column_text(st, i);
        (i == 0   ? k.table
         : i == 1 ? k.index
         : i == 2 ? k.origin
                  : k.column) = p ? reinterpret_cast<const char*>(p) : "";
      }
      keys.push_back(std::move(k));
    }
    sqlite3_finalize(st);
    // The triggers from earlier calls, from which those that are no longer wanted are dropped at
    // the end.
    std::vector<std::string> existing;
    if (sqlite3_prepare_v2(db,
                           "SELECT name FROM main.sqlite_schema WHERE type = 'trigger' AND name "
                           "LIKE '\\_\\_zv\\_null\\_once\\_%' ESCAPE '\\'",
                           -1, &st, nullptr) == SQLITE_OK)
      while (sqlite3_step(st) == SQLITE_ROW)
        existing.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    auto ident = [](const std::string& n) {
      std::string q = "\"";
      for (char c : n) q += c == '"' ? std::string("\"\"") : std::string(1, c);
      return q + "\"";
    };
    auto literal = [](const std::string& v) {
      std::string q = "'";
      for (char c : v) q += c == '\'' ? std::string("''") : std::string(1, c);
      return q + "'";
    };
    std::string sql;
    std::vector<std::string> wanted;
    for (const Key& k : keys) {
      // Written in the form server_error recognizes, so the client receives the number the server
      // uses: 2627 for a constraint and 2601 for an index.
      const std::string message =
          k.origin == "u"
              ? "zv_error 2627 Violation of UNIQUE KEY constraint 'UQ_" + k.table +
                    "'. Cannot insert duplicate key in object 'dbo." + k.table +
                    "'. The duplicate key value is (<NULL>)."
              : "zv_error 2601 Cannot insert duplicate key row in object 'dbo." + k.table +
                    "' with unique index '" + k.index + "'. The duplicate key value is (<NULL>).";
      const std::string t = ident(k.table), c = ident(k.column);
      const std::string raise = " BEGIN SELECT RAISE(ABORT, " + literal(message) + "); END;";
      const std::string insert = kPrefix + std::string("i_") + k.index;
      const std::string update = kPrefix + std::string("u_") + k.index;
      // Named after the index, so there is one pair for each key and a dropped index leaves a name
      // that is no longer wanted.
      wanted.push_back(insert);
      wanted.push_back(update);
      sql += "CREATE TRIGGER IF NOT EXISTS main." + ident(insert) + " BEFORE INSERT ON " + t +
             " WHEN NEW." + c + " IS NULL AND EXISTS (SELECT 1 FROM " + t + " WHERE " + c +
             " IS NULL)" + raise;
      // The row itself is left out by its rowid, so an UPDATE that sets a NULL to NULL again is
      // not refused because of its own old value.
      sql += "CREATE TRIGGER IF NOT EXISTS main." + ident(update) + " BEFORE UPDATE OF " + c +
             " ON " + t + " WHEN NEW." + c + " IS NULL AND EXISTS (SELECT 1 FROM " + t + " WHERE " +
             c + " IS NULL AND rowid <> OLD.rowid)" + raise;
    }
    for (const std::string& name : existing)
      if (std::find(wanted.begin(), wanted.end(), name) == wanted.end())
        sql += "DROP TRIGGER IF EXISTS main." + ident(name) + ";";
    // The script can be run after each change of the schema: what exists is kept by IF NOT EXISTS,
    // and with no keys and no old triggers nothing is sent.
    if (!sql.empty()) sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  }

  bool run(const std::string& sql, const std::string& first_word, Reply& reply,
           const std::vector<std::string>& into = {}, int schema_tries = 0) {
    // The translated SQL has catalog names in this quoted form. The tables are made anew only for
    // such a statement, because that reads the whole schema and counts all rows.
    if (sql.find("\"sys.") != std::string::npos ||
        sql.find("\"INFORMATION_SCHEMA.") != std::string::npos) {
      if (std::string err; !make_catalog(err)) {
        reply.push_back(error(8180, "The catalog could not be read: " + err));
        return false;
      }
    }
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &st, &tail);
    // The server compiles again when another connection changed the schema
    // meanwhile; SQLite gives up after a few tries of its own while other
    // connections keep changing it, so the fake goes on trying (bounded).
    for (int again = 0; rc == SQLITE_SCHEMA && again < 1000; ++again) {
      sqlite3_finalize(st);
      st = nullptr;
      rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &st, &tail);
    }
    if (rc != SQLITE_OK) {
      reply.push_back(server_error(db, rc, first_word, live.database));
      sqlite3_finalize(st);
      return false;
    }
    // An empty text or a comment compiles to no statement, which is a success without rows.
    if (!st) {
      reply.push_back(Count{0, false});
      return true;
    }
    // Before the first step, since SQLite does not accept bindings once a statement runs.
    if (auto e = bind_all(st)) {
      sqlite3_finalize(st);
      reply.push_back(*e);
      return false;
    }
    const int cols = sqlite3_column_count(st);
    std::vector<std::vector<sqlite3_value*>> rows;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::vector<sqlite3_value*> r;
      // A column's value is valid only until the next step, so each is duplicated and has to be
      // freed by free_rows. The rows are gathered before anything is sent, because the type of an
      // expression depends on all its values.
      for (int i = 0; i < cols; ++i) r.push_back(sqlite3_value_dup(sqlite3_column_value(st, i)));
      rows.push_back(std::move(r));
    }
    auto free_rows = [&] {
      for (auto& r : rows)
        for (sqlite3_value* v : r) sqlite3_value_free(v);
    };
    // Compiled against a schema another connection has changed since: the
    // server compiles again and runs it; nothing of it ran yet.
    if (rc == SQLITE_SCHEMA && rows.empty() && schema_tries < 1000) {
      // Runs the statement from the beginning. It is allowed only while no row was read, and the
      // count passed along bounds the attempts.
      sqlite3_finalize(st);
      return run(sql, first_word, reply, into, schema_tries + 1);
    }
    if (rc != SQLITE_DONE) {
      // A cancelled statement gives no error in the reply; the flag tells the caller. The rows and
      // the statement are released in both cases.
      if (cancelled || rc == SQLITE_INTERRUPT) {
        cancelled = true;
      } else {
        reply.push_back(server_error(db, rc, first_word, live.database));
      }
      free_rows();
      sqlite3_finalize(st);
      return false;
    }
    if (cols == 0) {
      // SQLite's count of changes keeps the figure of the last write, so it means nothing after a
      // CREATE or DROP and is used for these three verbs only.
      const bool dml = first_word == "INSERT" || first_word == "UPDATE" || first_word == "DELETE";
      rowcount = dml ? sqlite3_changes(db) : 0;
      reply.push_back(Count{static_cast<std::uint64_t>(rowcount), dml});
      sqlite3_finalize(st);
      return true;
    }
    if (!into.empty()) {
      // The variables take the values of the last row. With no rows they keep what they had and
      // are not set to NULL.
      if (!rows.empty())
        for (std::size_t i = 0; i < into.size() && i < static_cast<std::size_t>(cols); ++i)
          vars[lower(into[i])] = take(rows.back()[i]);
      rowcount = static_cast<std::int64_t>(rows.size());
      free_rows();
      sqlite3_finalize(st);
      reply.push_back(Count{static_cast<std::uint64_t>(rowcount), true});
      return true;
    }
    ResultSet rs;
    for (int i = 0; i < cols; ++i) {
      const char* decl = sqlite3_column_decltype(st, i);
      // The catalog's tables hold values of the types their expressions gave.
      const char* from_db = sqlite3_column_database_name(st, i);
      const char* from_table = sqlite3_column_table_name(st, i);
      const bool own_copy = from_table && std::find(changes.copies.begin(), changes.copies.end(),
                                                    from_table) != changes.copies.end();
      // Columns of the catalog's temporary tables are treated as expressions and typed by their
      // values. A transaction's own copies lie in the temp schema too, but they stand for real
      // tables and keep their declared types.
      if (from_db && std::strcmp(from_db, "temp") == 0 && !own_copy) decl = nullptr;
      const char* name = sqlite3_column_name(st, i);
      std::string column_name = name ? name : "";
      const bool expression = !decl;
      // An unnamed expression has no name on the wire.
      if (expression && sqlite3_column_table_name(st, i) == nullptr) {
        const std::string text = name ? name : "";
        // SQLite names a column without an alias by its own text, so the name alone does not show
        // whether one was given. An alias is recognized by how it stands in the SQL; otherwise a
        // text with an operator, a bracket or a blank, such as a+1, is taken as an expression and
        // its name is removed.
        const bool aliased = sql.find(" AS " + text) != std::string::npos ||
                             sql.find(" AS \"" + text + "\"") != std::string::npos ||
                             sql.find(" " + text + " ,") != std::string::npos;
        if (!aliased && text.find_first_of("()'@ *+-/") != std::string::npos) column_name.clear();
      }
      std::string d = decl ? decl : "";
      // An identity column is INTEGER to SQLite whatever was written, so its real type, bigint for
      // example, is looked up by table and column.
      if (decl && lower(d) == "integer") {
        const char* table = sqlite3_column_table_name(st, i);
        const char* origin = sqlite3_column_origin_name(st, i);
        if (table && origin)
          if (auto t = identity_value(table, origin, 0)) d = *t;
      }
      if (expression) {
        std::vector<sqlite3_value*> values;
        for (auto& r : rows) values.push_back(r[static_cast<std::size_t>(i)]);
        // Values of one CAST carry its type; others are typed by their values.
        unsigned subtype = 0;
        // Holds as long as each value that is not NULL has the same subtype other than 0. A column
        // that mixes two CASTs, or a CAST and a plain value, falls back to being typed by its
        // values.
        bool one_cast = true;
        for (sqlite3_value* v : values) {
          if (sqlite3_value_type(v) == SQLITE_NULL) continue;
          const unsigned t = sqlite3_value_subtype(v);
          one_cast = one_cast && t != 0 && (subtype == 0 || t == subtype);
          subtype = t;
        }
        if (one_cast && subtype != 0 && subtype <= cast_types.size())
          rs.columns.push_back(column_of(column_name, cast_types[subtype - 1]));
        else
          rs.columns.push_back(expression_column(column_name, values));
      } else {
        rs.columns.push_back(column_of(column_name, d));
      }
      // One name for each column in the same order, as describe_first_result_set pairs the two
      // lists by index.
      if (described)
        described->push_back(expression ? system_type_name(rs.columns.back())
                                        : system_type_name(d));
    }
    for (auto& r : rows) {
      Row row;
      for (int i = 0; i < cols; ++i) {
        Value v;
        // One value that does not convert fails the whole statement: the reply receives the error
        // and none of the rows gathered so far.
        if (auto e = to_value(rs.columns[static_cast<std::size_t>(i)],
                              r[static_cast<std::size_t>(i)], v)) {
          free_rows();
          sqlite3_finalize(st);
          reply.push_back(*e);
          return false;
        }
        row.push_back(std::move(v));
      }
      rs.rows.push_back(std::move(row));
    }
    rowcount = static_cast<std::int64_t>(rs.rows.size());
    free_rows();
    sqlite3_finalize(st);
    reply.push_back(std::move(rs));
    return true;
  }

  // Set while a statement runs only to be described: each column's type name.
  std::vector<std::string>* described = nullptr;

  // sp_describe_first_result_set: one row per column of the batch's first
  // result, found by running its query with every parameter NULL (a query
  // changes nothing). A parameter the declarations lack stops the analysis.
  bool describe_first_result_set(const std::vector<Token>& args, Reply& reply) {
    // Parameters are taken by name or by position, the first being the statement and the second
    // its declarations. Both are texts, given as literals or in variables.
    std::string tsql, params;
    bool have_tsql = false;
    std::size_t position = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
      std::string name;
      // For '@tsql = N'…'' the name is kept and the index moves over the name and the sign to the
      // value.
      if (args[i].kind == Kind::variable && i + 1 < args.size() && is_sym(args[i + 1], "=")) {
        name = lower(args[i].value);
        i += 2;
      }
      if (i >= args.size()) break;
      std::string value;
      if (args[i].kind == Kind::text) {
        value = args[i].value;
      } else if (args[i].kind == Kind::variable) {
        const auto v = vars.find(lower(args[i].value));
        // A variable that is not declared or holds no text leaves the value empty.
        if (v != vars.end() && v->second.kind == SQLITE_TEXT) value = v->second.s;
      }
      if (name.empty()) name = position == 0 ? "@tsql" : position == 1 ? "@params" : "";
      ++position;
      if (name == "@tsql") {
        tsql = value;
        have_tsql = true;
      } else if (name == "@params") {
        params = value;
      }
      while (i + 1 < args.size() && !is_sym(args[i + 1], ",")) ++i;
      // The loop before stops on the last token of the argument. This step reaches the comma, and
      // the loop's own increment the token after it.
      ++i;
    }
    if (!have_tsql) {
      reply.push_back(error(201,
                            "Procedure or function 'sp_describe_first_result_set' expects "
                            "parameter '@tsql', which was not supplied."));
      return false;
    }
    ResultSet rs;
    rs.columns = {Column::of("is_hidden", type::bitn, 1),
                  Column::of("column_ordinal", type::intn, 4),
                  Column::of("name", type::nvarchar, 256),
                  Column::of("is_nullable", type::bitn, 1),
                  Column::of("system_type_id", type::intn, 4),
                  Column::of("system_type_name", type::nvarchar, 512),
                  Column::of("max_length", type::intn, 2),
                  Column::of("precision", type::intn, 1),
                  Column::of("scale", type::intn, 1)};
    const Tokens tokens = tokenize(tsql);
    const auto statements = split_statements(tokens.list);
    // Only a query is run to be described. Anything else might change data, so it is answered with
    // an empty description.
    const std::string head =
        statements.empty() || statements[0].empty() ? "" : statements[0][0].value;
    if (!tokens.error.empty() || (head != "SELECT" && head != "WITH")) {
      // A batch whose first statement gives no rows describes none.
      reply.push_back(std::move(rs));
      return true;
    }
    const auto declared = declarations(params);
    for (const Token& x : statements[0]) {
      // Names with two @ signs are the server's own and need no declaration.
      if (x.kind != Kind::variable || x.value.starts_with("@@")) continue;
      const bool known = std::any_of(declared.begin(), declared.end(),
                                     [&](const auto& d) { return d.first == lower(x.value); });
      if (!known) {
        reply.push_back(error(137, "Must declare the scalar variable \"" + x.value + "\"."));
        reply.push_back(error(11501, "The batch could not be analyzed because of compile errors."));
        return false;
      }
    }
    // The description must not show in the session, so the variables and the row count are put
    // back whatever the outcome. Inside, each declared parameter exists and is NULL.
    const auto saved_vars = vars;
    const std::int64_t saved_rowcount = rowcount;
    vars.clear();
    for (const auto& d : declared) vars[d.first] = SqlValue{};
    std::vector<std::string> types;
    // run fills this list while the pointer is set. It points to a local variable, so it has to be
    // cleared right after the statement.
    described = &types;
    Reply inner;
    const bool ok = statement(statements[0], inner);
    described = nullptr;
    vars = saved_vars;
    rowcount = saved_rowcount;
    if (!ok) {
      // Only the errors are passed on, and any results of the attempt are dropped; 11501 then says
      // that the analysis as a whole failed.
      for (auto& item : inner)
        if (std::holds_alternative<ServerError>(item)) reply.push_back(std::move(item));
      reply.push_back(error(11501, "The batch could not be analyzed because of compile errors."));
      return false;
    }
    const ResultSet* first = nullptr;
    for (const auto& item : inner)
      if ((first = std::get_if<ResultSet>(&item)) != nullptr) break;
    if (first != nullptr)
      for (std::size_t i = 0; i < first->columns.size() && i < types.size(); ++i) {
        const Column& c = first->columns[i];
        // The type's id is found by its bare name, so 'decimal(10,2)' is cut to 'decimal', while
        // the lengths further down are worked out from the full name.
        const std::string base = types[i].substr(0, types[i].find('('));
        const TypeFacts* f = type_facts(base);
        Row row;
        row.push_back(std::int64_t{0});
        row.push_back(static_cast<std::int64_t>(i + 1));
        // A column without a name is reported with NULL and not with an empty name.
        row.push_back(c.name.empty() ? Value{} : Value{c.name});
        row.push_back(std::int64_t{1});
        row.push_back(static_cast<std::int64_t>(f ? f->id : 0));
        row.push_back(types[i]);
        row.push_back(static_cast<std::int64_t>(max_length_of(types[i])));
        row.push_back(static_cast<std::int64_t>(precision_of(types[i])));
        row.push_back(static_cast<std::int64_t>(scale_of(types[i])));
        rs.rows.push_back(std::move(row));
      }
    reply.push_back(std::move(rs));
    return true;
  }

  // SELECT expr for a variable's value.
  std::optional<SqlValue> evaluate(const std::vector<Token>& expr, Reply& reply) {
    // No value means that evaluation failed and the error is already in the reply. An expression
    // that is NULL does return a value, one of kind NULL, so callers test the optional and not its
    // content.
    const Translated tr = to_sqlite(expr, live.database);
    if (tr.error) {
      reply.push_back(error(tr.error, tr.message, 16));
      return std::nullopt;
    }
    sqlite3_stmt* st = nullptr;
    const std::string sql = "SELECT " + tr.sql;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    if (rc != SQLITE_OK) {
      reply.push_back(server_error(db, rc, "SELECT", live.database));
      return std::nullopt;
    }
    if (auto e = bind_all(st)) {
      sqlite3_finalize(st);
      reply.push_back(*e);
      return std::nullopt;
    }
    // One step is enough, as the text is a SELECT without a table around the expression.
    rc = sqlite3_step(st);
    std::optional<SqlValue> out;
    if (rc == SQLITE_ROW)
      out = take(sqlite3_column_value(st, 0));
    else
      reply.push_back(server_error(db, rc, "SELECT", live.database));
    sqlite3_finalize(st);
    return out;
  }

  // sleeps in steps, watching for an attention.
  bool wait_for(std::chrono::milliseconds d) {
    // Sleeps in short steps against a fixed end, so an interruption is noticed within some
    // milliseconds and the steps do not add up to a longer wait.
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      if (interrupted && *interrupted && (*interrupted)()) {
        cancelled = true;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  std::string plan_xml(const std::string& sql, const std::string& text) {
    std::string ops;
    sqlite3_stmt* st = nullptr;
    // SQLite explains the statement without running it, so a plan changes nothing. A statement
    // that does not compile gives a plan without operators.
    const std::string q = "EXPLAIN QUERY PLAN " + sql;
    int node = 0;
    if (sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      bind_all(st);
      while (sqlite3_step(st) == SQLITE_ROW) {
        std::string detail = reinterpret_cast<const char*>(sqlite3_column_text(st, 3));
        std::string esc;
        for (char ch : detail)
          esc += ch == '"'   ? std::string("&quot;")
                 : ch == '<' ? std::string("&lt;")
                 : ch == '&' ? std::string("&amp;")
                             : std::string(1, ch);
        // The beginning of SQLite's description decides the operator: SCAN reads a whole table,
        // SEARCH uses an index, and the other lines have no direct counterpart.
        const bool scan = detail.rfind("SCAN", 0) == 0;
        const std::string op = scan                             ? "Table Scan"
                               : detail.rfind("SEARCH", 0) == 0 ? "Index Seek"
                                                                : "Compute Scalar";
        // Each element is opened here and left open, so every further step lies inside the one
        // before. The loop after the query closes as many as were opened, which keeps the XML well
        // formed.
        ops += "<RelOp NodeId=\"" + std::to_string(node++) + "\" PhysicalOp=\"" + op +
               "\" LogicalOp=\"" + op +
               "\" EstimateRows=\"1\" EstimatedTotalSubtreeCost=\"0.0032831\"><Object Table=\"" +
               esc + "\"/>";
      }
    }
    sqlite3_finalize(st);
    std::string close;
    for (int i = 0; i < node; ++i) close += "</RelOp>";
    std::string esc;
    for (char ch : text)
      esc += ch == '"'   ? std::string("&quot;")
             : ch == '<' ? std::string("&lt;")
             : ch == '&' ? std::string("&amp;")
                         : std::string(1, ch);
    return "<?xml version=\"1.0\" encoding=\"utf-16\"?><ShowPlanXML "
           "xmlns=\"http://schemas.microsoft.com/sqlserver/2004/07/showplan\" Version=\"1.564\" "
           "Build=\"16.0.1000.6\"><BatchSequence><Batch><Statements><StmtSimple StatementText=\"" +
           esc +
           "\" StatementId=\"1\" StatementType=\"SELECT\" "
           "StatementSubTreeCost=\"0.0032831\"><QueryPlan>" +
           ops + close +
           "</QueryPlan></StmtSimple></Statements></Batch></BatchSequence></ShowPlanXML>";
  }

  ResultSet plan_result(const std::string& xml) {
    ResultSet rs;
    rs.columns = {Column::of("Microsoft SQL Server 2005 XML Showplan", type::nvarchar, 0xFFFF)};
    rs.rows = {{xml}};
    return rs;
  }

  // How far an error reaches, as the server has it with XACT_ABORT OFF.
  enum class Reach : std::uint8_t { statement, batch, rolls_back };
  static Reach reach_of(int number) {
    switch (number) {
      // Conversion errors end the batch and the transaction.
      case 235: case 241: case 242: case 244: case 245: case 248: case 8114: case 8169:
      case 1205:  // chosen as a deadlock victim
        return Reach::rolls_back;
      // Compile errors end the batch and leave the transaction as it was.
      case 102: case 105: case 137: case 156: case 195: case 207: case 208: case 209: case 213:
      case 4104: case 8120:
        return Reach::batch;
      default:
        // Other errors, such as 2627 for a duplicate key, end only their own statement, and the
        // batch goes on unless XACT_ABORT is ON.
        return Reach::statement;
    }
  }

  void roll_back_after_error(Reply& reply) {
    // An error may arrive when no transaction is open, and then there is nothing to undo or to
    // report.
    if (trancount == 0) return;
    rollback_work();
    // Part of the failed statement's answer: the ENVCHANGE before its DONE.
    const bool after_error = !reply.empty() && std::holds_alternative<ServerError>(reply.back());
    // The descriptor still has the number of the transaction just ended, as end_work does not
    // clear it.
    reply.push_back(Transaction{Transaction::rollback, descriptor, after_error});
  }

  // One statement of a batch (or of a block inside one) with the server's
  // rules for how far its error reaches; false ends the batch.
  bool step(const std::vector<Token>& t, Reply& reply) {
    // Remembered so that only the items this statement adds are searched for errors, and not those
    // of the statements before it.
    const std::size_t before = reply.size();
    const bool ok = statement(t, reply);
    // A block or an IF runs its statements through this function too. When one of them has already
    // ended the batch, its decision stands and is not made a second time.
    if (cancelled || batch_ended) return false;
    const ServerError* failed = nullptr;
    for (std::size_t i = before; i < reply.size(); ++i)
      if (auto* e = std::get_if<ServerError>(&reply[i])) {
        last_error = e->number;
        // The first real error decides how the batch goes on. Messages up to severity 10 are
        // information and do not count as failures.
        if (!failed && e->severity > 10) failed = e;
      }
    if (ok) return true;
    // Set in advance and taken back on the paths that let the batch go on, so RETURN and the fatal
    // errors leave it set for any enclosing block.
    batch_ended = true;
    if (!failed) return false;  // RETURN
    const bool xact_abort = settings.count("XACT_ABORT") && settings["XACT_ABORT"] == "ON";
    const std::string first = t[0].kind == Kind::word ? t[0].value : "";
    // RAISERROR ends nothing but its own statement, whatever XACT_ABORT says;
    // THROW ends the batch, and the transaction only under XACT_ABORT.
    if (first == "RAISERROR") {
      batch_ended = false;
      return true;
    }
    const Reach reach = first == "THROW" ? Reach::batch : reach_of(failed->number);
    // A duplicate key reaches only its statement, so with XACT_ABORT OFF the batch goes on, and
    // with ON the transaction is rolled back and the batch ends. An error that is fatal by its
    // number does so under either setting.
    if (reach == Reach::rolls_back || (xact_abort && (first == "THROW" || reach == Reach::statement))) {
      roll_back_after_error(reply);
      return false;
    }
    if (reach == Reach::batch) return false;
    batch_ended = false;
    return true;
  }

  // The statements that open a transaction under IMPLICIT_TRANSACTIONS ON:
  // a SELECT only when it reads a table (`SELECT @@TRANCOUNT` opens none).
  static bool opens_implicitly(const std::vector<Token>& t) {
    // The index is checked, so short statements can be asked for their second word.
    const auto w = [&](std::size_t i, std::string_view v) {
      return i < t.size() && is_word(t[i], v);
    };
    if (w(0, "SELECT") || w(0, "WITH"))
      return std::any_of(t.begin(), t.end(), [](const Token& x) { return is_word(x, "FROM"); });
    // Creating or dropping a database is no work inside a transaction: it concerns a whole file
    // and not the one that is open.
    if ((w(0, "CREATE") || w(0, "DROP")) && w(1, "DATABASE")) return false;
    if (w(0, "BEGIN")) return w(1, "TRAN") || w(1, "TRANSACTION");
    for (std::string_view v : {"ALTER", "CREATE", "DELETE", "DROP", "FETCH", "GRANT", "INSERT",
                               "OPEN", "REVOKE", "TRUNCATE", "UPDATE", "MERGE"})
      if (w(0, v)) return true;
    return false;
  }

  // One statement; false when it failed (or ended the batch: RETURN).
  bool statement(const std::vector<Token>& t, Reply& reply) {
    auto w = [&](std::size_t i, std::string_view v) { return i < t.size() && is_word(t[i], v); };
    const std::string first = t[0].kind == Kind::word ? t[0].value : "";
    // The implicit transaction begins before the statement runs, so its write
    // is in it, and a BEGIN TRAN then nests (@@TRANCOUNT 2). It stays open
    // until COMMIT or ROLLBACK: turning the setting off commits nothing.
    if (implicit_transactions && trancount == 0 && opens_implicitly(t)) {
      // Without a name, so ROLLBACK TRANSACTION with a name is taken as one to a savepoint.
      begin_work("");
      reply.push_back(Transaction{Transaction::begin, descriptor});
    }
    // Transactions.
    if (first == "BEGIN" && (w(1, "TRAN") || w(1, "TRANSACTION"))) {
      // Only the outermost BEGIN starts a transaction and reports it. A nested one raises the
      // count and ignores its name, so no savepoint is made by it.
      if (trancount == 0) {
        begin_work(t.size() >= 3 ? (t[2].kind == Kind::quoted ? t[2].value : t[2].raw) : "");
        reply.push_back(Transaction{Transaction::begin, descriptor});
      } else {
        ++trancount;
        reply.push_back(Count{0, false});
      }
      return true;
    }
    if (first == "COMMIT" ||
        (first == "ROLLBACK" && !(t.size() >= 3 && (w(1, "TRAN") || w(1, "TRANSACTION")))) ||
        (first == "ROLLBACK" && t.size() <= 2)) {
      // COMMIT comes here in each of its forms, ROLLBACK only without a name; a named one is dealt
      // with further down.
      if (trancount == 0) {
        reply.push_back(
            first == "COMMIT"
                ? error(3902,
                        "The COMMIT TRANSACTION request has no corresponding BEGIN TRANSACTION.")
                : error(
                      3903,
                      "The ROLLBACK TRANSACTION request has no corresponding BEGIN TRANSACTION."));
        return false;
      }
      // An inner COMMIT lowers the count and writes nothing. A ROLLBACK has no such case: it
      // undoes the whole transaction at any depth.
      if (first == "COMMIT" && trancount > 1) {
        --trancount;
        reply.push_back(Count{0, false});
        return true;
      }
      if (first == "COMMIT") {
        // When the commit fails the transaction is still open, and the reply has the error and no
        // sign of an end.
        if (auto e = commit_work()) {
          reply.push_back(*e);
          return false;
        }
      } else {
        rollback_work();
      }
      reply.push_back(
          Transaction{first == "COMMIT" ? Transaction::commit : Transaction::rollback, descriptor});
      return true;
    }
    if (first == "ROLLBACK" || first == "SAVE") {
      // ROLLBACK TRAN name / SAVE TRAN name: savepoints.
      if (trancount == 0 || t.size() < 3) {
        reply.push_back(error(
            3903, "The ROLLBACK TRANSACTION request has no corresponding BEGIN TRANSACTION."));
        return false;
      }
      const std::string name = t[2].kind == Kind::quoted ? t[2].value : t[2].raw;
      // The outermost transaction's name rolls back all of it.
      if (first == "ROLLBACK" && !outer_name.empty() && name == outer_name) {
        rollback_work();
        reply.push_back(Transaction{Transaction::rollback, descriptor});
        return true;
      }
      bool done = false;
      // Savepoints live where the changes are: in SQLite's transaction once the whole file is
      // held, otherwise among the copies. One that was made before the change to the whole file is
      // not known to SQLite under that name.
      if (whole_file) {
        const std::string q =
            std::string(first == "SAVE" ? "SAVEPOINT " : "ROLLBACK TO ") + quoted_name(name);
        done = sqlite3_exec(db, q.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
      } else if (first == "SAVE") {
        done = fake_oci::txn::savepoint(db, changes, name) == SQLITE_OK;
      } else {
        // The server keeps the locks a rolled-back part took.
        done = fake_oci::txn::rollback_to(db, changes, name).has_value();
      }
      if (!done) {
        reply.push_back(error(6401, "Cannot roll back " + name +
                                        ". No transaction or savepoint of that name was found."));
        return false;
      }
      reply.push_back(Count{0, false});
      return true;
    }
    if (first == "USE" && t.size() == 2) {
      const std::string name = t[1].kind == Kind::quoted ? t[1].value : t[1].raw;
      std::string message;
      // A USE inside a transaction is refused, because open replaces the connection, and closing
      // the old one would roll the transaction back.
      if (trancount > 0 || !store.exists(name)) {
        reply.push_back(
            error(911, "Database '" + name +
                           "' does not exist. Make sure that the name is entered correctly."));
        return false;
      }
      if (!open(name, message)) {
        reply.push_back(error(911, message));
        return false;
      }
      // Sent after open, which has put the stored spelling of the name into live.
      reply.push_back(UseDatabase{live.database});
      return true;
    }
    if (first == "CREATE" && w(1, "DATABASE") && t.size() == 3) {
      const std::string name = t[2].kind == Kind::quoted ? t[2].value : t[2].raw;
      if (store.exists(name)) {
        reply.push_back(error(
            1801, "Database '" + name + "' already exists. Choose a different database name."));
        return false;
      }
      if (!store.create(name)) {
        // The name was tested for existence just above, so a failure here means one that cannot be
        // a file in the folder.
        reply.push_back(error(102, "Incorrect syntax near '" + name + "'.", 15));
        return false;
      }
      reply.push_back(Count{0, false});
      return true;
    }
    if (first == "SET") {
      // SET with a variable is an assignment and must be told apart from the options first. The
      // variable keeps its old value when the expression fails.
      if (t.size() >= 3 && t[1].kind == Kind::variable && is_sym(t[2], "=")) {
        auto v = evaluate(std::vector<Token>(t.begin() + 3, t.end()), reply);
        if (!v) return false;
        vars[lower(t[1].value)] = *v;
        reply.push_back(Count{0, false});
        return true;
      }
      if (w(1, "SHOWPLAN_XML") || w(1, "SHOWPLAN_ALL") || w(1, "SHOWPLAN_TEXT"))
        showplan = w(2, "ON");
      if (w(1, "STATISTICS") && w(2, "XML")) statistics_xml = w(3, "ON");
      if (w(1, "IMPLICIT_TRANSACTIONS")) implicit_transactions = w(2, "ON");
      // Every option is remembered and accepted, also those without an effect here, since client
      // libraries send a number of them when they connect.
      if (t.size() >= 2) settings[t[1].value] = join_tokens(t, 2);
      reply.push_back(Count{0, false});
      return true;
    }
    if (first == "DECLARE") {
      // DECLARE @a type [= expr], ...
      std::size_t i = 1;
      while (i < t.size()) {
        if (t[i].kind != Kind::variable) {
          reply.push_back(error(102, "Incorrect syntax near '" + t[i].raw + "'.", 15));
          return false;
        }
        const std::string name = lower(t[i].value);
        std::size_t k = i + 1;
        // Keeps the comma in decimal(10,2) from ending the declaration.
        int depth = 0;
        std::vector<Token> expr;
        bool in_expr = false;
        std::vector<Token> type;
        for (; k < t.size(); ++k) {
          if (is_sym(t[k], "(")) ++depth;
          if (is_sym(t[k], ")")) --depth;
          if (depth == 0 && is_sym(t[k], ",")) break;
          // Only the first sign outside brackets separates the type from the value; later ones
          // belong to the expression.
          if (depth == 0 && is_sym(t[k], "=") && !in_expr) {
            in_expr = true;
            continue;
          }
          (in_expr ? expr : type).push_back(t[k]);
        }
        // The variable exists, as NULL, before its value is computed. The declarations are worked
        // off in order, so an initial value can use a variable declared before it in the same
        // statement.
        vars[name] = SqlValue{};
        if (!expr.empty()) {
          // The value converts to the declared type, as an assignment does.
          std::vector<Token> cast = tokenize("CAST(").list;
          // Builds CAST(value AS type) from tokens: @a decimal(10,2) = 1.555 is evaluated as
          // CAST(1.555 AS decimal(10,2)) and gives 1.56.
          cast.insert(cast.end(), expr.begin(), expr.end());
          cast.push_back(tokenize("AS").list[0]);
          cast.insert(cast.end(), type.begin(), type.end());
          cast.push_back(tokenize(")").list[0]);
          auto v = evaluate(type.empty() ? expr : cast, reply);
          if (!v) return false;
          vars[name] = *v;
        }
        i = k + 1;
      }
      reply.push_back(Count{0, false});
      return true;
    }
    if (first == "WAITFOR") {
      if (t.size() != 3 || !(w(1, "DELAY") || w(1, "TIME")) || t[2].kind != Kind::text) {
        reply.push_back(error(102, "Incorrect syntax near 'WAITFOR'.", 15));
        return false;
      }
      DateTime d;
      if (!parse_datetime(t[2].value, d, true)) {
        reply.push_back(error(
            148, "Incorrect time syntax in time string '" + t[2].value + "' used with WAITFOR."));
        return false;
      }
      // '00:00:05' gives 5000 milliseconds, and a fraction in the text counts to the millisecond.
      const auto ms = std::chrono::milliseconds(
          (d.hour * 3600 + d.minute * 60 + d.second) * 1000LL + d.nanos / 1000000);
      if (!wait_for(w(1, "DELAY") ? ms : std::chrono::milliseconds(0))) return false;
      reply.push_back(Count{0, false});
      return true;
    }
    if (first == "KILL") {
      if (t.size() != 2 || t[1].kind != Kind::number) {
        reply.push_back(error(102, "Incorrect syntax near 'KILL'.", 15));
        return false;
      }
      const int spid = std::atoi(t[1].raw.c_str());
      // A session that ended itself could not send its answer, so this is refused before the Store
      // is asked.
      if (spid == live.spid) {
        reply.push_back(error(6104, "Cannot use KILL to kill your own process."));
        return false;
      }
      // The callback is set from outside and may be missing, in which case no other session can be
      // ended. A result of false means that no session has the number.
      if (!store.kill || !store.kill(spid)) {
        reply.push_back(error(6106, "Process ID " + t[1].raw + " is not an active process ID."));
        return false;
      }
      reply.push_back(Count{0, false});
      return true;
    }
    if (first == "PRINT") {
      auto v = evaluate(std::vector<Token>(t.begin() + 1, t.end()), reply);
      if (!v) return false;
      ServerInfoMessage m;
      m.number = 0;
      m.message = v->kind == SQLITE_INTEGER ? std::to_string(v->i) : v->s;
      reply.push_back(m);
      return true;
    }
    if (first == "RAISERROR" || first == "THROW") {
      std::string msg = "An error was raised.";
      int number = 50000, severity = 16;
      // The first literal in the statement is the message, for both forms: RAISERROR has it first
      // and THROW after its number.
      for (std::size_t i = 1; i < t.size(); ++i)
        if (t[i].kind == Kind::text) {
          msg = t[i].value;
          break;
        }
      if (first == "THROW" && t.size() > 1 && t[1].kind == Kind::number)
        number = std::atoi(t[1].raw.c_str());
      if (first == "RAISERROR")
        for (std::size_t i = 1; i + 1 < t.size(); ++i)
          if (t[i].kind == Kind::text && i + 2 < t.size() && t[i + 2].kind == Kind::number) {
            // In RAISERROR('x', 11, 1) the severity is two tokens behind the text, after the
            // comma. Without a plain number there, 16 stays.
            severity = std::atoi(t[i + 2].raw.c_str());
            break;
          }
      reply.push_back(error(number, msg, severity));
      // Below 11 the message is information and the statement succeeds. step makes the same cut
      // when it looks for severities above 10.
      return severity < 11;
    }
    if (first == "EXEC" || first == "EXECUTE") {
      std::string name = t.size() > 1 ? (t[1].kind == Kind::quoted ? t[1].value : t[1].raw) : "";
      std::size_t args = 2;
      // Steps over the schema and the database, so sys.sp_describe_first_result_set is found by
      // its last part. args ends at the first token of the arguments.
      for (; args + 1 < t.size() && is_sym(t[args], "."); args += 2)
        name = t[args + 1].kind == Kind::quoted ? t[args + 1].value : t[args + 1].raw;
      if (lower(name) == "sp_describe_first_result_set")
        return describe_first_result_set(
            std::vector<Token>(t.begin() + static_cast<long>(args), t.end()), reply);
      reply.push_back(error(2812, "Could not find stored procedure '" + name + "'."));
      return false;
    }
    if (first == "IF") {
      // IF cond statement: the condition runs as a SELECT.
      static constexpr std::string_view kBody[] = {
          "BEGIN",  "SELECT", "INSERT", "UPDATE",    "DELETE",  "ROLLBACK",
          "COMMIT", "SET",    "PRINT",  "RAISERROR", "THROW",   "EXEC",
          "DROP",   "CREATE", "RETURN", "ALTER",     "TRUNCATE"};
      // 0 means not found, which is unambiguous as the IF itself stands there. The condition ends
      // at the first word outside brackets that can begin a statement, so a subquery in brackets
      // does not end it.
      std::size_t body = 0;
      int depth = 0;
      for (std::size_t i = 1; i < t.size() && body == 0; ++i) {
        if (is_sym(t[i], "(")) ++depth;
        if (is_sym(t[i], ")")) --depth;
        if (depth == 0 && t[i].kind == Kind::word)
          for (std::string_view k : kBody)
            if (t[i].value == k && !is_word(t[i - 1], "EXISTS")) body = i;
      }
      if (body == 0) {
        reply.push_back(error(102, "Incorrect syntax near '" + t.back().raw + "'.", 15));
        return false;
      }
      // Made into CASE WHEN condition THEN 1 ELSE 0 END, because T-SQL has no value for a
      // condition alone. A condition that is NULL counts as not met and gives 0.
      std::vector<Token> cond = {Token{}};
      cond[0].kind = Kind::word;
      cond[0].raw = "CASE";
      cond[0].value = "CASE";
      Token when = cond[0];
      when.raw = when.value = "WHEN";
      cond.push_back(when);
      cond.insert(cond.end(), t.begin() + 1, t.begin() + static_cast<long>(body));
      for (const char* word : {"THEN", "1", "ELSE", "0", "END"}) {
        Token x;
        // The kind follows from the first character, so 1 and 0 are numbers and the rest keywords
        // to the translator.
        x.kind = std::isdigit(static_cast<unsigned char>(word[0])) ? Kind::number : Kind::word;
        x.raw = x.value = word;
        cond.push_back(x);
      }
      auto v = evaluate(cond, reply);
      if (!v) return false;
      // The statement after the condition (and the one after ELSE) belong to
      // the IF; what follows runs either way.
      std::vector<std::vector<Token>> parts =
          split_statements(std::vector<Token>(t.begin() + static_cast<long>(body), t.end()));
      std::vector<Token> then_part = parts.empty() ? std::vector<Token>{} : parts[0];
      std::vector<Token> else_part;
      std::size_t next = 1;
      // The split leaves the ELSE as the last word of the first part, and it has to be taken off
      // before that part can run. The statement after it is then the second part, and what belongs
      // to the batch begins with the third.
      if (!then_part.empty() && is_word(then_part.back(), "ELSE")) {
        then_part.pop_back();
        if (parts.size() > 1) else_part = parts[1];
        next = 2;
      }
      const std::vector<Token>& chosen = v->i ? then_part : else_part;
      // No statement for this outcome is a success. The chosen one goes through step, so its error
      // is judged by its own number, as if it stood alone in the batch.
      if (chosen.empty())
        reply.push_back(Count{0, false});
      else if (!step(chosen, reply))
        return false;
      for (std::size_t k = next; k < parts.size(); ++k)
        if (!step(parts[k], reply)) return false;
      return true;
    }
    if (first == "RETURN") return false;
    if (first == "BEGIN") {
      // BEGIN ... END: the statements inside, in turn.
      if (!is_word(t.back(), "END") || t.size() < 3) {
        reply.push_back(error(102, "Incorrect syntax near 'BEGIN'.", 15));
        return false;
      }
      // The words BEGIN and END are cut off, and the statements between them run with the same
      // rules as those of the batch.
      for (const std::vector<Token>& inner :
           split_statements(std::vector<Token>(t.begin() + 1, t.end() - 1)))
        if (!step(inner, reply)) return false;
      return true;
    }
    // Only T-SQL's own statements reach SQLite (no PRAGMA, ATTACH, VACUUM ...).
    static constexpr std::string_view kSql[] = {"SELECT", "INSERT", "UPDATE", "DELETE", "CREATE",
                                                "ALTER",  "DROP",   "WITH",   "MERGE"};
    // The list is what protects the connection's own settings: a word that is not T-SQL's here is
    // a syntax error and does not come to SQLite. A query in brackets begins with a symbol and is
    // let through.
    if (std::find(std::begin(kSql), std::end(kSql), first) == std::end(kSql) &&
        !is_sym(t[0], "(")) {
      reply.push_back(error(102, "Incorrect syntax near '" + t[0].raw + "'.", 15));
      return false;
    }
    if (first == "TRUNCATE" && w(1, "TABLE")) {
      std::vector<Token> d(t.begin(), t.end());
      d[0].raw = d[0].value = "DELETE";
      d[1].raw = d[1].value = "FROM";
      return statement(d, reply);
    }
    // SELECT @a = expr, ... assigns.
    std::vector<Token> body = t;
    std::vector<std::string> into;
    if (first == "SELECT" && t.size() > 3 && t[1].kind == Kind::variable && is_sym(t[2], "=")) {
      // Takes the assignments out and leaves a plain query: SELECT @a = x, @b = y FROM t becomes
      // SELECT x, y FROM t, with @a and @b in into in the order of the columns.
      body.clear();
      int depth = 0;
      bool in_list = true;
      for (std::size_t i = 0; i < t.size(); ++i) {
        if (is_sym(t[i], "(")) ++depth;
        if (is_sym(t[i], ")")) --depth;
        if (depth == 0 && is_word(t[i], "FROM")) in_list = false;
        // A variable counts as a target only directly after SELECT or a comma of the select list,
        // so a comparison with a variable after FROM stays part of the query.
        if (in_list && depth == 0 && t[i].kind == Kind::variable && i + 1 < t.size() &&
            is_sym(t[i + 1], "=") && (is_word(t[i - 1], "SELECT") || is_sym(t[i - 1], ","))) {
          into.push_back(t[i].value);
          ++i;
          continue;
        }
        body.push_back(t[i]);
      }
    }
    const Translated tr = to_sqlite(body, live.database);
    if (tr.error) {
      reply.push_back(error(tr.error, tr.message, tr.error == 102 ? 15 : 16));
      return false;
    }
    // Leaves before any lock is taken or anything is written, as the statement is only to be
    // explained.
    if (showplan && (first == "SELECT" || first == "INSERT" || first == "UPDATE" ||
                     first == "DELETE" || first == "WITH")) {
      reply.push_back(plan_result(plan_xml(tr.sql, join_tokens(t))));
      return true;
    }
    // WITH ... names its statement after the CTEs.
    std::string verb = first;
    // The bodies of the CTEs stand in brackets, so the first of these verbs outside them is the
    // statement proper. run needs it to count changed rows, and the locks need it to find the
    // table.
    if (first == "WITH") {
      int depth = 0;
      for (const Token& x : t) {
        if (is_sym(x, "(")) ++depth;
        if (is_sym(x, ")")) --depth;
        if (depth == 0 && (is_word(x, "INSERT") || is_word(x, "UPDATE") || is_word(x, "DELETE") ||
                           is_word(x, "SELECT"))) {
          verb = x.value;
          break;
        }
      }
    }
    // What the statement writes, locked (and in a transaction copied) first;
    // outside a transaction the locks last as long as the statement.
    struct StatementLocks {
      Impl& self;
      // A destructor, so the locks go on each of the many ways out of this function. Inside a
      // transaction they stay until end_work.
      ~StatementLocks() {
        if (self.trancount == 0) self.store.unlock_tables(self.live.spid);
      }
    } statement_locks{*this};
    const bool ddl = first == "CREATE" || first == "ALTER" || first == "DROP" ||
                     (first == "SELECT" && into.empty() && selects_into(t));
    // Comes before the tables are locked, because take_tables makes no copies once the whole file
    // is held and the change must reach the real table.
    if (ddl) {
      if (auto e = take_whole_file()) {
        reply.push_back(*e);
        return false;
      }
    }
    if (verb == "INSERT" || verb == "UPDATE" || verb == "DELETE" || verb == "MERGE" || ddl) {
      const std::string table = written_table(t, ddl ? first : verb);
      // Names that begin with # or @ are temporary tables and table variables. No other session
      // sees them, so they need no lock.
      if (!table.empty() && table[0] != '#' && table[0] != '@') {
        if (fake_oci::txn::stored_table(db, table)) {
          if (!take_tables({table}, reply)) return false;
        } else if (!ddl && trancount > 0) {
          // A table it names in a way not read here: the whole file, as before.
          if (auto e = take_whole_file()) {
            reply.push_back(*e);
            return false;
          }
        }
      }
    }
    // Everything below depends on ok: the records kept beside SQLite's schema change only when the
    // statement itself succeeded.
    const bool ok = run(tr.sql, verb, reply, into);
    if (ok && statistics_xml &&
        (first == "SELECT" || first == "INSERT" || first == "UPDATE" || first == "DELETE" ||
         first == "WITH"))
      reply.push_back(plan_result(plan_xml(tr.sql, join_tokens(t))));
    if (ok && !tr.identities.empty()) {
      // Remembers the type, seed and step that were written, because the translated table declares
      // the column in SQLite's own way. identity_value reads them back.
      for (const Translated::Identity& id : tr.identities) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO main.__zv_identity VALUES (?1, ?2, ?3, ?4, ?5)", -1,
                           &st, nullptr);
        sqlite3_bind_text(st, 1, id.table.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, id.column.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 3, id.type.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 4, id.seed);
        sqlite3_bind_int64(st, 5, id.step);
        sqlite3_step(st);
        sqlite3_finalize(st);
      }
    }
    // Tables and indexes can bring or remove unique keys, so the triggers for their NULLs are
    // brought up to date. Views, triggers and procedures have no keys.
    if (ok && (first == "CREATE" || first == "ALTER" || first == "DROP") &&
        !(t.size() > 1 && (w(1, "VIEW") || w(1, "TRIGGER") || w(1, "PROCEDURE"))))
      one_null_per_unique_key();
    // A view or trigger keeps the text it was written in, for its definition.
    if (ok && first == "CREATE" && (w(1, "VIEW") || w(1, "TRIGGER")) && t.size() > 2 &&
        t.back().at + t.back().raw.size() <= batch_text.size()) {
      const Token& n = t[2];
      // Cut from the batch by the places of the first and last token, so comments and line breaks
      // inside the statement are kept.
      const std::string text =
          batch_text.substr(t[0].at, t.back().at + t.back().raw.size() - t[0].at);
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO main.__zv_modules VALUES (?1, ?2)", -1, &st,
                         nullptr);
      sqlite3_bind_text(st, 1, (n.kind == Kind::quoted ? n.value : n.raw).c_str(), -1,
                        SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, text.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(st);
      sqlite3_finalize(st);
    }
    if (ok && first == "DROP" && (w(1, "VIEW") || w(1, "TRIGGER")) && t.size() >= 3) {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, "DELETE FROM main.__zv_modules WHERE name = ?1", -1, &st, nullptr);
      // The name is the last token, which also holds after IF EXISTS.
      const Token& n = t.back();
      sqlite3_bind_text(st, 1, (n.kind == Kind::quoted ? n.value : n.raw).c_str(), -1,
                        SQLITE_TRANSIENT);
      sqlite3_step(st);
      sqlite3_finalize(st);
    }
    if (ok && first == "DROP" && w(1, "TABLE") && t.size() >= 3) {
      sqlite3_stmt* st = nullptr;
      // Without this a later table with the same name would inherit the identity of the old one
      // and be reported with its type.
      sqlite3_prepare_v2(db, "DELETE FROM main.__zv_identity WHERE lower(tbl) = lower(?1)", -1, &st,
                         nullptr);
      const Token& n = t.back();
      sqlite3_bind_text(st, 1, (n.kind == Kind::quoted ? n.value : n.raw).c_str(), -1,
                        SQLITE_TRANSIENT);
      sqlite3_step(st);
      sqlite3_finalize(st);
    }
    return ok;
  }

  Reply run_batch(const std::string& sql) {
    Reply reply;
    const Tokens tokens = tokenize(sql);
    if (!tokens.error.empty()) {
      // A text or comment that is not closed fails the whole batch before any of it has run.
      reply.push_back(error(105, tokens.error, 15));
      return reply;
    }
    // GO on a line of its own separates batches in the client's tools; the
    // server gets it only from a client that did not split there, and the
    // whole batch fails to compile.
    for (std::size_t i = 0; i < tokens.list.size(); ++i) {
      const Token& t = tokens.list[i];
      if (!is_word(t, "GO")) continue;
      const std::size_t line = sql.rfind('\n', t.at);
      // True when nothing but blanks stands between the last line break and the word, so a column
      // or alias named go inside a line is left alone.
      const bool own_line =
          sql.find_first_not_of(" \t\r", line == std::string::npos ? 0 : line + 1) == t.at;
      if (!own_line) continue;
      // As the first word it is read like a procedure called without EXEC, hence the other error.
      if (i == 0)
        reply.push_back(error(2812, "Could not find stored procedure 'GO'."));
      else
        reply.push_back(error(102, "Incorrect syntax near 'GO'.", 15));
      return reply;
    }
    // Tells the other sessions what runs here; the copy in the Store is what they see, so it needs
    // the update after the change. It is reset the same way when the batch is over.
    live.running = true;
    live.sql = sql;
    batch_text = sql;
    live.started = std::chrono::system_clock::now();
    store.update(live);
    // The flag may still be set from the batch before, and the first step would then end this one.
    batch_ended = false;
    for (const std::vector<Token>& st : split_statements(tokens.list))
      if (!step(st, reply)) break;
    live.running = false;
    store.update(live);
    return reply;
  }
};

SqlSession::SqlSession(Store& store, LiveSession live)
    : store_(store), live_(std::move(live)), impl_(std::make_unique<Impl>(store_, live_)) {}

// The entry in the Store goes first. The members are destroyed after this body, and the Impl among
// them then rolls back, releases the locks and closes the connection.
SqlSession::~SqlSession() { store_.remove(live_.spid); }

bool SqlSession::open(const std::string& database, std::string& error_text) {
  return impl_->open(database, error_text);
}

Reply SqlSession::batch(const std::string& sql, const Interrupted& interrupted, bool& cancelled) {
  // Only valid during the call, so it is cleared again before returning. Variables are cleared as
  // well, because they live for one batch; prepared statements, settings and an open transaction
  // stay.
  impl_->interrupted = &interrupted;
  impl_->cancelled = false;
  impl_->vars.clear();
  Reply r = impl_->run_batch(sql);
  cancelled = impl_->cancelled;
  impl_->interrupted = nullptr;
  return r;
}

namespace {

// An absent parameter, a NULL or one that is no text all give an empty string.
std::string param_text(const Param* p) {
  if (!p) return {};
  if (auto* s = std::get_if<std::string>(&p->value)) return *s;
  return {};
}

// The declared parameters of @params: name -> type, with OUTPUT marks.
std::vector<std::pair<std::string, std::string>> declarations(const std::string& text) {
  // '@a int, @b decimal(10, 2) OUTPUT' gives @a with 'int' and @b with 'decimal(10,2)'. The depth
  // keeps the comma in brackets from splitting the type, and names are in lower case like the keys
  // of vars.
  std::vector<std::pair<std::string, std::string>> out;
  const Tokens t = tokenize(text);
  for (std::size_t i = 0; i < t.list.size(); ++i) {
    if (t.list[i].kind != Kind::variable) continue;
    std::string type;
    int depth = 0;
    std::size_t k = i + 1;
    for (; k < t.list.size(); ++k) {
      if (is_sym(t.list[k], "(")) ++depth;
      if (is_sym(t.list[k], ")")) --depth;
      if (depth == 0 && is_sym(t.list[k], ",")) break;
      if (!is_word(t.list[k], "OUTPUT") && !is_word(t.list[k], "OUT")) type += t.list[k].raw;
    }
    out.emplace_back(lower(t.list[i].value), lower(type));
    // k stands on the comma, and the loop's increment goes past it.
    i = k;
  }
  return out;
}

}  // namespace

Reply SqlSession::rpc(const std::string& procedure, const std::vector<Param>& params,
                      const Interrupted& interrupted, bool& cancelled) {
  Impl& s = *impl_;
  s.interrupted = &interrupted;
  s.cancelled = false;
  // Cleared before the parameters are stored. Unlike batch, this function fills the variables
  // itself and then calls run_batch, which leaves them alone.
  s.vars.clear();
  const std::string proc = lower(procedure);
  Reply reply;
  std::string stmt, decl;
  // The index of the first parameter that is a value for the statement; those before it belong to
  // the procedure.
  std::size_t values_from = 0;
  std::vector<ReturnValue> returns;
  // Returns the handle under the name the client gave its parameter, so the client can match it.
  auto handle_param = [&](std::int64_t handle) {
    const Param* p = params.empty() ? nullptr : &params[0];
    ReturnValue rv;
    rv.name = p && !p->name.empty() ? p->name : "@handle";
    rv.column = Column::of(rv.name, type::intn, 4);
    rv.value = handle;
    returns.push_back(rv);
  };
  // The system procedures take their first parameters by position.
  auto text_at = [&](std::size_t k) {
    return k < params.size() ? param_text(&params[k]) : std::string();
  };
  if (proc == "sp_executesql") {
    stmt = text_at(0);
    values_from = 1;
    if (params.size() > 1) {
      // The declarations are optional. A second parameter with another name is already a value,
      // and counting it as declarations would lose it.
      const std::string second = lower(params[1].name);
      if (second.empty() || second == "@params" || second == "params") {
        decl = text_at(1);
        values_from = 2;
      }
    }
  } else if (proc == "sp_prepare" || proc == "sp_prepexec") {
    decl = text_at(1);
    stmt = text_at(2);
    // Handles start at 1 and are not used twice, so an old handle cannot meet a newer statement.
    const std::int64_t handle = s.next_handle++;
    s.prepared[handle] = Impl::Prepared{decl, stmt};
    handle_param(handle);
    values_from = 3;
    // Only prepares: nothing runs, and the reply is the handle alone. sp_prepexec goes on below
    // and sends the handle after its results.
    if (proc == "sp_prepare") {
      Reply out;
      for (ReturnValue& r : returns) out.push_back(r);
      s.interrupted = nullptr;
      cancelled = false;
      return out;
    }
  } else if (proc == "sp_execute" || proc == "sp_unprepare") {
    const Param* h = params.empty() ? nullptr : &params[0];
    // -1 stands for a missing handle or one that is no integer. It is never given out, so the
    // search fails and the error names it.
    const std::int64_t handle =
        h && std::holds_alternative<std::int64_t>(h->value) ? std::get<std::int64_t>(h->value) : -1;
    const auto it = s.prepared.find(handle);
    if (it == s.prepared.end()) {
      reply.push_back(error(
          8179, "Could not find prepared statement with handle " + std::to_string(handle) + "."));
      cancelled = false;
      return reply;
    }
    if (proc == "sp_unprepare") {
      s.prepared.erase(it);
      cancelled = false;
      return reply;
    }
    stmt = it->second.stmt;
    decl = it->second.params;
    values_from = 1;
  } else {
    reply.push_back(error(2812, "Could not find stored procedure '" + procedure + "'."));
    cancelled = false;
    return reply;
  }
  // The values, by name or by the order of the declarations.
  const auto declared = declarations(decl);
  std::vector<std::pair<std::string, const Param*>> outputs;
  // k counts the values from 0 while i counts all parameters, so the first value without a name
  // takes the first declared name.
  for (std::size_t i = values_from, k = 0; i < params.size(); ++i, ++k) {
    const Param& p = params[i];
    std::string name = lower(p.name);
    if (name.empty() && k < declared.size()) name = declared[k].first;
    if (name.empty()) continue;
    s.vars[name] = from_param(p);
    if (p.output) outputs.emplace_back(name, &p);
  }
  // emplace leaves an existing entry alone, so only the declared parameters that were not sent
  // become NULL.
  for (const auto& [name, type] : declared) s.vars.emplace(name, SqlValue{});
  if (stmt.empty()) {
    reply.push_back(
        error(8144, "Procedure or function " + procedure + " has too many arguments specified."));
    cancelled = false;
    return reply;
  }
  // run_batch clears nothing: the variables stay bound.
  Reply body = s.run_batch(stmt);
  // Read after the run, which is where it is set.
  cancelled = s.cancelled;
  s.interrupted = nullptr;
  // The order of the reply is the results, then the handle, then the output parameters.
  for (Item& i : body) reply.push_back(std::move(i));
  for (ReturnValue& r : returns) reply.push_back(r);
  for (const auto& [name, p] : outputs) {
    ReturnValue rv;
    rv.name = p->name;
    rv.column = p->type;
    rv.column.name = p->name;
    // The variable as the batch left it, so an assignment inside the statement reaches the client.
    const SqlValue& v = s.vars[name];
    switch (v.kind) {
      case SQLITE_INTEGER:
        // The value must have the form of the declared type and not of SQLite's: an integer 5 goes
        // back as the double 5.0 for a float, and as 500 for a decimal of scale 2.
        if (p->type.type == type::fltn)
          rv.value = static_cast<double>(v.i);
        else if (p->type.type == type::decimaln || p->type.type == type::numericn)
          rv.value =
              Unscaled{static_cast<Int128>(v.i) * static_cast<Int128>(std::pow(10, p->type.scale))};
        else
          rv.value = static_cast<std::int64_t>(v.i);
        break;
      case SQLITE_FLOAT:
        rv.value = v.d;
        break;
      case SQLITE_TEXT:
      case SQLITE_BLOB:
        rv.value = v.s;
        break;
      default:
        break;
    }
    reply.push_back(rv);
  }
  return reply;
}

Reply SqlSession::transaction_manager(const std::vector<std::uint8_t>& p, std::size_t at) {
  Impl& s = *impl_;
  Reply reply;
  // The request takes two bytes, so their presence is checked before they are read. They are in
  // little-endian order.
  if (at + 2 > p.size()) {
    reply.push_back(error(3971, "The server failed to resume the transaction."));
    return reply;
  }
  const int request = p[at] | (p[at + 1] << 8);
  switch (request) {
    case 5: {  // TM_BEGIN_XACT
      // Nested like BEGIN TRANSACTION in a batch, so both ways share one count and the client can
      // mix them.
      if (s.trancount > 0) {
        ++s.trancount;
        reply.push_back(Count{0, false});
        return reply;
      }
      s.begin_work("");
      reply.push_back(Transaction{Transaction::begin, s.descriptor});
      return reply;
    }
    case 7:    // TM_COMMIT_XACT
    case 8: {  // TM_ROLLBACK_XACT
      if (s.trancount == 0) {
        reply.push_back(
            request == 7
                ? error(3902,
                        "The COMMIT TRANSACTION request has no corresponding BEGIN TRANSACTION.")
                : error(
                      3903,
                      "The ROLLBACK TRANSACTION request has no corresponding BEGIN TRANSACTION."));
        return reply;
      }
      if (request == 7) {
        // A failed commit leaves the transaction open, and the client is told of the error instead
        // of an end.
        if (auto e = s.commit_work()) {
          reply.push_back(*e);
          return reply;
        }
      } else {
        s.rollback_work();
      }
      reply.push_back(
          Transaction{request == 7 ? Transaction::commit : Transaction::rollback, s.descriptor});
      return reply;
    }
    case 9: {  // TM_SAVE_XACT
      if (s.trancount == 0) {
        reply.push_back(
            error(628, "Cannot issue SAVE TRANSACTION when there is no active transaction."));
        return reply;
      }
      reply.push_back(Count{0, false});
      return reply;
    }
    default:
      // An unknown request changes nothing, and its number is put into the message.
      reply.push_back(error(3971, "The server failed to resume the transaction. Desc:" +
                                      std::to_string(request) + "."));
      return reply;
  }
}

}  // namespace zv::testing::fake_tds
