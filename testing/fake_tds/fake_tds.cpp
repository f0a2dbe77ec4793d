#include "testing/fake_tds/fake_tds.h"

#include "testing/fake_tds/sql.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <thread>

namespace zv::testing::fake_tds {
namespace {

// Packet types.
constexpr std::uint8_t kBatch = 0x01, kRpc = 0x03, kReply = 0x04, kAttention = 0x06,
                       kTransactionManager = 0x0E, kLogin7 = 0x10, kPrelogin = 0x12;
// DONE status bits.
constexpr std::uint16_t kDoneMore = 0x01, kDoneError = 0x02, kDoneCount = 0x10, kDoneAttn = 0x20;
// Latin1_General_CI_AS.
constexpr std::uint8_t kCollation[5] = {0x09, 0x04, 0xD0, 0x00, 0x34};
constexpr std::string_view kFactsStart = "SELECT CAST(SERVERPROPERTY('ProductVersion')";

// ---------------------------------------------------------------------------
// Text.

void put_utf16(std::vector<std::uint8_t>& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = c;
    int extra = 0;
    if (c >= 0xF0) {
      cp = c & 0x07;
      extra = 3;
    } else if (c >= 0xE0) {
      cp = c & 0x0F;
      extra = 2;
    } else if (c >= 0xC0) {
      cp = c & 0x1F;
      extra = 1;
    }
    ++i;
    for (int k = 0; k < extra && i < s.size(); ++k, ++i)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    auto unit = [&](std::uint32_t u) {
      out.push_back(static_cast<std::uint8_t>(u & 0xFF));
      out.push_back(static_cast<std::uint8_t>(u >> 8));
    };
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
}

std::size_t utf16_units(std::string_view s) {
  std::vector<std::uint8_t> tmp;
  put_utf16(tmp, s);
  return tmp.size() / 2;
}

std::string from_utf16(const std::uint8_t* p, std::size_t units) {
  std::string out;
  for (std::size_t i = 0; i < units; ++i) {
    std::uint32_t cp = p[2 * i] | (p[2 * i + 1] << 8);
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < units) {
      const std::uint32_t lo = p[2 * i + 2] | (p[2 * i + 3] << 8);
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      ++i;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && (std::isspace(static_cast<unsigned char>(s.back())) || s.back() == ';'))
    s.remove_suffix(1);
  return std::string(s);
}

// ---------------------------------------------------------------------------
// Token bytes.

struct Buf {
  std::vector<std::uint8_t> b;
  void u8(std::uint32_t v) { b.push_back(static_cast<std::uint8_t>(v)); }
  void u16(std::uint32_t v) {
    u8(v);
    u8(v >> 8);
  }
  void u32(std::uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  }
  void u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v));
    u32(static_cast<std::uint32_t>(v >> 32));
  }
  void bytes(const void* p, std::size_t n) {
    const auto* c = static_cast<const std::uint8_t*>(p);
    b.insert(b.end(), c, c + n);
  }
  void b_varchar(std::string_view s) {
    u8(utf16_units(s));
    put_utf16(b, s);
  }
  void us_varchar(std::string_view s) {
    u16(utf16_units(s));
    put_utf16(b, s);
  }
  void collation() { bytes(kCollation, 5); }
  // A token with a two-byte length: call begin, write, then end.
  std::size_t begin(std::uint8_t token) {
    u8(token);
    u16(0);
    return b.size();
  }
  void end(std::size_t at) {
    const std::size_t n = b.size() - at;
    b[at - 2] = static_cast<std::uint8_t>(n);
    b[at - 1] = static_cast<std::uint8_t>(n >> 8);
  }
};

std::int64_t days_from_civil(int y, int m, int d) {
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

void civil_from_days(std::int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

int time_len(std::uint8_t scale) { return scale <= 2 ? 3 : scale <= 4 ? 4 : 5; }

std::uint64_t pow10(int n) {
  std::uint64_t p = 1;
  while (n-- > 0) p *= 10;
  return p;
}

int decimal_len(std::uint8_t precision) {
  return precision <= 9 ? 5 : precision <= 19 ? 9 : precision <= 28 ? 13 : 17;
}

bool is_plp(const Column& c) {
  return c.type == type::xml || c.type == type::udt ||
         (c.max_len == 0xFFFF &&
          (c.type == type::nvarchar || c.type == type::bigvarchar || c.type == type::bigvarbinary));
}

std::uint32_t effective_len(const Column& c) {
  switch (c.type) {
    case type::intn:
      return c.max_len ? c.max_len : 4;
    case type::fltn:
      return c.max_len ? c.max_len : 8;
    case type::moneyn:
      return c.max_len ? c.max_len : 8;
    case type::datetimn:
      return c.max_len ? c.max_len : 8;
    case type::bitn:
      return 1;
    case type::guid:
      return 16;
    case type::decimaln:
    case type::numericn:
      return static_cast<std::uint32_t>(decimal_len(c.precision ? c.precision : 18));
    case type::bigvarchar:
    case type::bigchar:
    case type::bigvarbinary:
    case type::bigbinary:
    case type::nvarchar:
    case type::nchar:
      return c.max_len ? c.max_len : 8000;
    case type::text:
    case type::ntext:
    case type::image:
      return 0x7FFFFFFF;
    case type::variant:
      return 8009;
    default:
      return c.max_len;
  }
}

void type_info(Buf& o, const Column& c) {
  o.u8(c.type);
  const std::uint32_t len = effective_len(c);
  switch (c.type) {
    case type::guid:
    case type::intn:
    case type::bitn:
    case type::fltn:
    case type::moneyn:
    case type::datetimn:
      o.u8(len);
      break;
    case type::decimaln:
    case type::numericn:
      o.u8(len);
      o.u8(c.precision ? c.precision : 18);
      o.u8(c.scale);
      break;
    case type::timen:
    case type::datetime2n:
    case type::datetimeoffsetn:
      o.u8(c.scale);
      break;
    case type::bigvarbinary:
    case type::bigbinary:
      o.u16(len);
      break;
    case type::bigvarchar:
    case type::bigchar:
    case type::nvarchar:
    case type::nchar:
      o.u16(len);
      o.collation();
      break;
    case type::xml:
      o.u8(0);
      break;
    case type::udt:
      o.u16(0xFFFF);
      o.b_varchar("zv_test");
      o.b_varchar("sys");
      o.b_varchar("hierarchyid");
      o.us_varchar("Microsoft.SqlServer.Types.SqlHierarchyId");
      break;
    case type::text:
    case type::ntext:
      o.u32(len);
      o.collation();
      o.u8(1);
      o.us_varchar("t");
      break;
    case type::image:
      o.u32(len);
      o.u8(1);
      o.us_varchar("t");
      break;
    case type::variant:
      o.u32(len);
      break;
    default:
      break;  // fixed length
  }
}

std::int64_t as_int(const Value& v) {
  if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (auto* d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
  return 0;
}
double as_double(const Value& v) {
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  return 0;
}
std::string as_string(const Value& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  return {};
}
DateTime as_datetime(const Value& v) {
  if (auto* t = std::get_if<DateTime>(&v)) return *t;
  return {};
}

void put_int(Buf& o, std::int64_t v, int size) {
  for (int i = 0; i < size; ++i) o.u8(static_cast<std::uint64_t>(v) >> (8 * i));
}

void put_guid(Buf& o, const std::string& text) {
  std::vector<std::uint8_t> raw;
  for (std::size_t i = 0; i + 1 < text.size();) {
    if (text[i] == '-') {
      ++i;
      continue;
    }
    raw.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  raw.resize(16);
  // Data1, Data2 and Data3 are little-endian on the wire.
  const std::uint8_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (std::uint8_t k : order) o.u8(raw[k]);
}

void put_plp(Buf& o, const std::vector<std::uint8_t>& data) {
  o.u64(data.size());
  std::size_t at = 0;
  while (at < data.size()) {
    const std::size_t n = std::min<std::size_t>(8000, data.size() - at);
    o.u32(static_cast<std::uint32_t>(n));
    o.bytes(data.data() + at, n);
    at += n;
  }
  o.u32(0);
}

std::vector<std::uint8_t> payload_bytes(const Column& c, const Value& v) {
  std::vector<std::uint8_t> out;
  const std::string s = as_string(v);
  if (c.type == type::nvarchar || c.type == type::nchar || c.type == type::ntext ||
      c.type == type::xml) {
    put_utf16(out, s);
  } else {
    out.assign(s.begin(), s.end());
  }
  return out;
}

// Time of day in 10^-scale seconds.
std::uint64_t time_units(const DateTime& t, std::uint8_t scale) {
  const std::uint64_t secs = static_cast<std::uint64_t>(t.hour) * 3600 + t.minute * 60 + t.second;
  return secs * pow10(scale) + t.nanos / pow10(9 - scale);
}

void put_date(Buf& o, const DateTime& t) {
  put_int(o, days_from_civil(t.year, t.month, t.day) - days_from_civil(1, 1, 1), 3);
}

DateTime to_utc(DateTime t) {
  std::int64_t minutes =
      days_from_civil(t.year, t.month, t.day) * 1440 + t.hour * 60 + t.minute - t.offset_minutes;
  std::int64_t days = minutes >= 0 ? minutes / 1440 : (minutes - 1439) / 1440;
  const std::int64_t rest = minutes - days * 1440;
  civil_from_days(days, t.year, t.month, t.day);
  t.hour = static_cast<int>(rest / 60);
  t.minute = static_cast<int>(rest % 60);
  return t;
}

// The value of a non-NULL column (ROW and NBCROW alike).
void put_value(Buf& o, const Column& c, const Value& v) {
  const std::uint32_t len = effective_len(c);
  switch (c.type) {
    case type::int1:
    case type::bit:
      put_int(o, as_int(v), 1);
      return;
    case type::int2:
      put_int(o, as_int(v), 2);
      return;
    case type::int4:
      put_int(o, as_int(v), 4);
      return;
    case type::int8:
      put_int(o, as_int(v), 8);
      return;
    case type::flt4: {
      const float f = static_cast<float>(as_double(v));
      o.bytes(&f, 4);
      return;
    }
    case type::flt8: {
      const double d = as_double(v);
      o.bytes(&d, 8);
      return;
    }
    case type::money4:
      put_int(o, as_int(v), 4);
      return;
    case type::money: {
      const std::int64_t m = as_int(v);
      o.u32(static_cast<std::uint32_t>(static_cast<std::uint64_t>(m) >> 32));
      o.u32(static_cast<std::uint32_t>(m));
      return;
    }
    case type::datetime:
    case type::datetim4: {
      const DateTime t = as_datetime(v);
      const std::int64_t days =
          days_from_civil(t.year, t.month, t.day) - days_from_civil(1900, 1, 1);
      if (c.type == type::datetim4) {
        o.u16(static_cast<std::uint32_t>(days));
        o.u16(static_cast<std::uint32_t>(t.hour * 60 + t.minute));
      } else {
        put_int(o, days, 4);
        const std::uint64_t secs =
            static_cast<std::uint64_t>(t.hour) * 3600 + t.minute * 60 + t.second;
        o.u32(static_cast<std::uint32_t>(secs * 300 + (t.nanos * 3ULL + 5'000'000) / 10'000'000));
      }
      return;
    }
    case type::intn:
    case type::bitn:
      o.u8(len);
      put_int(o, as_int(v), static_cast<int>(len));
      return;
    case type::fltn:
      o.u8(len);
      if (len == 4) {
        const float f = static_cast<float>(as_double(v));
        o.bytes(&f, 4);
      } else {
        const double d = as_double(v);
        o.bytes(&d, 8);
      }
      return;
    case type::moneyn: {
      o.u8(len);
      const std::int64_t m = as_int(v);
      if (len == 4) {
        put_int(o, m, 4);
        return;
      }
      o.u32(static_cast<std::uint32_t>(static_cast<std::uint64_t>(m) >> 32));
      o.u32(static_cast<std::uint32_t>(m));
      return;
    }
    case type::datetimn: {
      o.u8(len);
      Column fixed = c;
      fixed.type = len == 4 ? type::datetim4 : type::datetime;
      put_value(o, fixed, v);
      return;
    }
    case type::guid:
      o.u8(16);
      put_guid(o, as_string(v));
      return;
    case type::decimaln:
    case type::numericn: {
      o.u8(len);
      Int128 u = 0;
      if (auto* d = std::get_if<Unscaled>(&v))
        u = d->value;
      else
        u = as_int(v);
      o.u8(u < 0 ? 0 : 1);
      __extension__ typedef unsigned __int128 UInt128;
      UInt128 mag = u < 0 ? static_cast<UInt128>(-u) : static_cast<UInt128>(u);
      for (std::uint32_t i = 0; i + 1 < len; ++i) {
        o.u8(static_cast<std::uint8_t>(mag & 0xFF));
        mag >>= 8;
      }
      return;
    }
    case type::daten:
      o.u8(3);
      put_date(o, as_datetime(v));
      return;
    case type::timen: {
      const int tl = time_len(c.scale);
      o.u8(tl);
      put_int(o, static_cast<std::int64_t>(time_units(as_datetime(v), c.scale)), tl);
      return;
    }
    case type::datetime2n: {
      const int tl = time_len(c.scale);
      o.u8(tl + 3);
      const DateTime t = as_datetime(v);
      put_int(o, static_cast<std::int64_t>(time_units(t, c.scale)), tl);
      put_date(o, t);
      return;
    }
    case type::datetimeoffsetn: {
      const int tl = time_len(c.scale);
      o.u8(tl + 5);
      const DateTime local = as_datetime(v);
      const DateTime utc = to_utc(local);
      put_int(o, static_cast<std::int64_t>(time_units(utc, c.scale)), tl);
      put_date(o, utc);
      put_int(o, local.offset_minutes, 2);
      return;
    }
    case type::bigvarbinary:
    case type::bigvarchar:
    case type::bigbinary:
    case type::bigchar:
    case type::nvarchar:
    case type::nchar:
    case type::xml:
    case type::udt: {
      std::vector<std::uint8_t> data = payload_bytes(c, v);
      if (is_plp(c)) {
        put_plp(o, data);
      } else {
        if ((c.type == type::bigchar || c.type == type::bigbinary || c.type == type::nchar) &&
            data.size() < len)
          data.resize(len, c.type == type::bigbinary ? 0 : ' ');
        if (c.type == type::nchar)
          for (std::size_t i = payload_bytes(c, v).size(); i + 1 < data.size(); i += 2)
            data[i + 1] = 0;
        o.u16(static_cast<std::uint32_t>(data.size()));
        o.bytes(data.data(), data.size());
      }
      return;
    }
    case type::text:
    case type::ntext:
    case type::image: {
      const std::vector<std::uint8_t> data = payload_bytes(c, v);
      o.u8(16);
      for (int i = 0; i < 16; ++i) o.u8(0xAB);
      for (int i = 0; i < 8; ++i) o.u8(0);
      o.u32(static_cast<std::uint32_t>(data.size()));
      o.bytes(data.data(), data.size());
      return;
    }
    case type::variant: {
      if (std::holds_alternative<std::string>(v)) {
        std::vector<std::uint8_t> data;
        put_utf16(data, as_string(v));
        o.u32(static_cast<std::uint32_t>(2 + 7 + data.size()));
        o.u8(type::nvarchar);
        o.u8(7);
        o.collation();
        o.u16(8000);
        o.bytes(data.data(), data.size());
      } else {
        o.u32(2 + 8);
        o.u8(type::int8);
        o.u8(0);
        put_int(o, as_int(v), 8);
      }
      return;
    }
    default:
      return;
  }
}

void put_null(Buf& o, const Column& c) {
  switch (c.type) {
    case type::bigvarbinary:
    case type::bigvarchar:
    case type::bigbinary:
    case type::bigchar:
    case type::nvarchar:
    case type::nchar:
    case type::xml:
    case type::udt:
      if (is_plp(c))
        o.u64(~0ULL);
      else
        o.u16(0xFFFF);
      return;
    case type::text:
    case type::ntext:
    case type::image:
      o.u8(0);
      return;
    case type::variant:
      o.u32(0);
      return;
    default:
      o.u8(0);
      return;
  }
}

void put_colmetadata(Buf& o, const std::vector<Column>& cols) {
  o.u8(0x81);
  o.u16(static_cast<std::uint32_t>(cols.size()));
  for (const Column& c : cols) {
    o.u32(0);       // user type
    o.u16(0x0001);  // nullable
    type_info(o, c);
    o.b_varchar(c.name);
  }
}

void put_row(Buf& o, const std::vector<Column>& cols, const Row& row, bool nbc) {
  bool any_null = false;
  for (const Value& v : row) any_null = any_null || std::holds_alternative<std::monostate>(v);
  if (nbc && any_null) {
    o.u8(0xD2);
    std::vector<std::uint8_t> bitmap((cols.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < cols.size(); ++i)
      if (i >= row.size() || std::holds_alternative<std::monostate>(row[i]))
        bitmap[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    o.bytes(bitmap.data(), bitmap.size());
    for (std::size_t i = 0; i < cols.size(); ++i)
      if (i < row.size() && !std::holds_alternative<std::monostate>(row[i]))
        put_value(o, cols[i], row[i]);
    return;
  }
  o.u8(0xD1);
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (i >= row.size() || std::holds_alternative<std::monostate>(row[i]))
      put_null(o, cols[i]);
    else
      put_value(o, cols[i], row[i]);
  }
}

void put_done(Buf& o, std::uint8_t token, std::uint16_t status, std::uint64_t count) {
  o.u8(token);
  o.u16(status);
  o.u16(0xC1);
  o.u64(count);
}

void put_message(Buf& o, std::uint8_t token, std::int32_t number, std::uint8_t state,
                 std::uint8_t severity, std::string_view text, std::string_view procedure,
                 std::int32_t line) {
  const std::size_t at = o.begin(token);
  o.u32(static_cast<std::uint32_t>(number));
  o.u8(state);
  o.u8(severity);
  o.us_varchar(text);
  o.b_varchar("FAKETDS");
  o.b_varchar(procedure);
  o.u32(static_cast<std::uint32_t>(line));
  o.end(at);
}

void put_env_text(Buf& o, std::uint8_t kind, std::string_view now, std::string_view was) {
  const std::size_t at = o.begin(0xE3);
  o.u8(kind);
  o.b_varchar(now);
  o.b_varchar(was);
  o.end(at);
}

// ---------------------------------------------------------------------------
// The socket, with TLS once it is negotiated.

class Wire {
 public:
  explicit Wire(int fd) : fd_(fd) {}
  ~Wire() {
    if (ssl_) SSL_free(ssl_);
  }

  bool read_exact(void* p, std::size_t n) {
    auto* c = static_cast<std::uint8_t*>(p);
    while (n > 0) {
      long r = 0;
      if (tls_) {
        r = SSL_read(ssl_, c, static_cast<int>(n));
      } else {
        r = ::recv(fd_, c, n, 0);
      }
      if (r <= 0) return false;
      c += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  bool write_all(const void* p, std::size_t n) {
    const auto* c = static_cast<const std::uint8_t*>(p);
    while (n > 0) {
      long r = tls_ ? SSL_write(ssl_, c, static_cast<int>(n)) : ::send(fd_, c, n, MSG_NOSIGNAL);
      if (r <= 0) return false;
      c += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  /// Data waits to be read.
  bool readable_now() {
    if (tls_ && SSL_pending(ssl_) > 0) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  int fd_;
  SSL* ssl_ = nullptr;
  bool tls_ = false;
};

struct Message {
  std::uint8_t type = 0;
  std::vector<std::uint8_t> payload;
};

bool read_packet(Wire& w, Message& m, bool& eom) {
  std::uint8_t h[8];
  if (!w.read_exact(h, 8)) return false;
  const std::size_t len = (h[2] << 8) | h[3];
  if (len < 8) return false;
  m.type = h[0];
  eom = (h[1] & 0x01) != 0;
  const std::size_t at = m.payload.size();
  m.payload.resize(at + len - 8);
  return w.read_exact(m.payload.data() + at, len - 8);
}

bool read_message(Wire& w, Message& m) {
  m.payload.clear();
  bool eom = false;
  while (!eom) {
    if (!read_packet(w, m, eom)) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------

struct FakeTds::Impl {
  Config config;
  int listen_fd = -1;
  std::uint16_t port = 0;
  std::thread accept_thread;
  SSL_CTX* ctx = nullptr;
  std::atomic<bool> stopping{false};
  std::atomic<int> next_spid{51};
  // Sign-ins the fake accepted, as the server's login counter counts them.
  std::atomic<std::size_t> logins{0};

  mutable std::mutex mu;
  // Guarded by mu.
  std::vector<Event> transcript;
  std::map<std::string, Reply> scripts;
  Handler handler;
  std::list<std::thread> threads;
  std::map<int, int> open_fds;  // fd -> spid
  std::unique_ptr<Store> store;

  ~Impl() {
    if (ctx) SSL_CTX_free(ctx);
  }

  void record(Event e) {
    std::lock_guard lock(mu);
    transcript.push_back(std::move(e));
  }

  std::optional<Reply> scripted(const Event& e) {
    Handler h;
    {
      std::lock_guard lock(mu);
      h = handler;
    }
    if (h) {
      if (auto r = h(e)) return r;
    }
    std::lock_guard lock(mu);
    auto it = scripts.find(e.text);
    if (it == scripts.end()) it = scripts.find(trim(e.text));
    if (it != scripts.end()) return it->second;
    return std::nullopt;
  }

  void accept_loop() {
    while (!stopping) {
      const int fd = ::accept(listen_fd, nullptr, nullptr);
      if (fd < 0) {
        if (stopping) return;
        continue;
      }
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mu);
      const int spid = next_spid++;
      open_fds[fd] = spid;
      threads.emplace_back([this, fd, spid] {
        serve(fd, spid);
        std::lock_guard l(mu);
        open_fds.erase(fd);
        ::close(fd);
      });
    }
  }

  void serve(int fd, int spid);
};

namespace {

Event event_of(Event::Kind kind) {
  Event e;
  e.kind = kind;
  return e;
}

class Connection {
 public:
  Connection(FakeTds::Impl& server, int fd, int spid) : s_(server), w_(fd), spid_(spid) {}

  void run() {
    if (s_.config.silent) {
      char c;
      while (::recv(w_.fd_, &c, 1, 0) > 0) {
      }
      return;
    }
    if (!prelogin()) return;
    if (!login()) return;
    Message m;
    while (read_message(w_, m)) {
      switch (m.type) {
        case kBatch:
          batch(m);
          break;
        case kRpc:
          rpc(m);
          break;
        case kAttention:
          attention(false);
          break;
        case kTransactionManager: {
          Event e = event_of(Event::Kind::transaction_manager);
          e.connection = spid_;
          const std::size_t at = skip_all_headers(m.payload);
          if (at + 2 <= m.payload.size())
            e.text = std::to_string(m.payload[at] | (m.payload[at + 1] << 8));
          s_.record(e);
          send_reply(sql_ ? sql_->transaction_manager(m.payload, at) : Reply{}, false);
          break;
        }
        default:
          break;
      }
      if (dropped_) return;
    }
    closed();
  }

 private:
  void closed() {
    Event e = event_of(Event::Kind::closed);
    e.connection = spid_;
    s_.record(e);
  }

  bool send_packets(std::uint8_t type, const std::vector<std::uint8_t>& data, bool eom,
                    bool raw = false) {
    const std::size_t chunk = packet_size_ - 8;
    std::size_t at = 0;
    do {
      const std::size_t n = std::min(chunk, data.size() - at);
      const bool last = at + n == data.size();
      std::uint8_t h[8] = {type,
                           static_cast<std::uint8_t>(last && eom ? 1 : 0),
                           static_cast<std::uint8_t>((n + 8) >> 8),
                           static_cast<std::uint8_t>(n + 8),
                           static_cast<std::uint8_t>(spid_ >> 8),
                           static_cast<std::uint8_t>(spid_),
                           packet_id_++,
                           0};
      std::vector<std::uint8_t> p(h, h + 8);
      p.insert(p.end(), data.begin() + static_cast<long>(at),
               data.begin() + static_cast<long>(at + n));
      if (raw) {
        if (::send(w_.fd_, p.data(), p.size(), MSG_NOSIGNAL) != static_cast<long>(p.size()))
          return false;
      } else if (!w_.write_all(p.data(), p.size())) {
        return false;
      }
      at += n;
    } while (at < data.size());
    return true;
  }

  void send(Buf& o, bool eom) {
    if (o.b.empty() && !eom) return;
    send_packets(kReply, o.b, eom);
    o.b.clear();
  }

  bool prelogin() {
    Message m;
    if (!read_message(w_, m) || m.type != kPrelogin) return false;
    std::uint8_t client = static_cast<std::uint8_t>(Encryption::not_sup);
    for (std::size_t i = 0; i + 5 <= m.payload.size() && m.payload[i] != 0xFF; i += 5) {
      const std::size_t off = (m.payload[i + 1] << 8) | m.payload[i + 2];
      const std::size_t len = (m.payload[i + 3] << 8) | m.payload[i + 4];
      if (m.payload[i] == 0x01 && len >= 1 && off < m.payload.size()) client = m.payload[off];
    }
    Event e = event_of(Event::Kind::prelogin);
    e.encryption = client;
    e.connection = spid_;
    s_.record(e);

    Encryption server = s_.ctx ? s_.config.encryption : Encryption::not_sup;
    std::uint8_t answer = 0;
    if (client == static_cast<std::uint8_t>(Encryption::not_sup)) {
      answer = static_cast<std::uint8_t>(server == Encryption::req ? Encryption::req
                                                                   : Encryption::not_sup);
    } else if (client == static_cast<std::uint8_t>(Encryption::off)) {
      answer = static_cast<std::uint8_t>(server);
      if (server == Encryption::on) answer = static_cast<std::uint8_t>(Encryption::off);
    } else {
      answer = static_cast<std::uint8_t>(server == Encryption::not_sup ? Encryption::not_sup
                                                                       : Encryption::on);
    }
    // VERSION, ENCRYPTION, INSTOPT, THREADID, MARS, TERMINATOR.
    Buf o;
    const std::uint8_t lens[5] = {6, 1, 1, 0, 1};
    std::size_t off = 5 * 5 + 1;
    for (std::uint8_t k = 0; k < 5; ++k) {
      o.u8(k);
      o.u8(off >> 8);
      o.u8(off);
      o.u8(0);
      o.u8(lens[k]);
      off += lens[k];
    }
    o.u8(0xFF);
    const std::uint8_t version[6] = {16, 0, 0x03, 0xE8, 0, 0};
    o.bytes(version, 6);
    o.u8(answer);
    o.u8(0);
    o.u8(0);
    if (!send_packets(kReply, o.b, true)) return false;

    if (answer == static_cast<std::uint8_t>(Encryption::not_sup)) return true;
    if (answer == static_cast<std::uint8_t>(Encryption::req) &&
        client == static_cast<std::uint8_t>(Encryption::not_sup))
      return false;  // the client must give up
    login_only_ = answer == static_cast<std::uint8_t>(Encryption::off);
    return handshake();
  }

  // The TLS handshake travels inside PRELOGIN packets; afterwards TLS runs
  // on the socket itself.
  bool handshake() {
    SSL* ssl = SSL_new(s_.ctx);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_set_accept_state(ssl);
    w_.ssl_ = ssl;
    for (;;) {
      const int r = SSL_do_handshake(ssl);
      std::vector<std::uint8_t> pending;
      char buf[16384];
      int n = 0;
      while ((n = BIO_read(out, buf, sizeof buf)) > 0) pending.insert(pending.end(), buf, buf + n);
      if (!pending.empty() && !send_packets(kPrelogin, pending, true, true)) return false;
      if (r == 1) break;
      if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ) return false;
      Message m;
      bool eom = false;
      if (!read_packet(w_, m, eom) || m.type != kPrelogin) return false;
      BIO_write(in, m.payload.data(), static_cast<int>(m.payload.size()));
    }
    BIO* sock = BIO_new_socket(w_.fd_, BIO_NOCLOSE);
    SSL_set_bio(ssl, sock, sock);
    w_.tls_ = true;
    Event e = event_of(Event::Kind::tls);
    e.connection = spid_;
    s_.record(e);
    return true;
  }

  static std::string field(const std::vector<std::uint8_t>& p, std::size_t at) {
    if (at + 4 > p.size()) return {};
    const std::size_t off = p[at] | (p[at + 1] << 8);
    const std::size_t len = p[at + 2] | (p[at + 3] << 8);
    if (off + 2 * len > p.size()) return {};
    return from_utf16(p.data() + off, len);
  }

  bool login() {
    Message m;
    if (!read_message(w_, m) || m.type != kLogin7 || m.payload.size() < 94) return false;
    const auto& p = m.payload;
    auto u32 = [&](std::size_t at) {
      return static_cast<std::uint32_t>(p[at] | (p[at + 1] << 8) | (p[at + 2] << 16) |
                                        (static_cast<std::uint32_t>(p[at + 3]) << 24));
    };
    Event e = event_of(Event::Kind::login);
    e.connection = spid_;
    e.tds_version = u32(4);
    e.packet_size = u32(8);
    e.user = field(p, 40);
    {
      // The password: each byte's nibbles swapped and XORed with 0xA5.
      const std::size_t off = p[44] | (p[45] << 8);
      const std::size_t len = p[46] | (p[47] << 8);
      std::vector<std::uint8_t> raw;
      for (std::size_t i = 0; i < 2 * len && off + i < p.size(); ++i) {
        std::uint8_t b = p[off + i] ^ 0xA5;
        raw.push_back(static_cast<std::uint8_t>((b << 4) | (b >> 4)));
      }
      e.password = from_utf16(raw.data(), raw.size() / 2);
    }
    e.app = field(p, 48);
    e.server = field(p, 52);
    e.text = field(p, 68);
    s_.record(e);
    if (login_only_) w_.tls_ = false;
    if (e.packet_size >= 512 && e.packet_size <= 32767) packet_size_ = e.packet_size;

    Buf o;
    if (e.user != s_.config.user || e.password != s_.config.password) {
      put_message(o, 0xAA, 18456, 1, 14, "Login failed for user '" + e.user + "'.", "", 1);
      put_done(o, 0xFD, kDoneError, 0);
      send(o, true);
      return false;
    }
    database_ = e.text.empty() ? s_.config.database : e.text;
    {
      LiveSession live;
      live.spid = spid_;
      live.login = e.user;
      live.program = e.app;
      live.host = "localhost";
      live.login_time = live.started = std::chrono::system_clock::now();
      live.tls = w_.tls_ || login_only_;
      sql_ = std::make_unique<SqlSession>(*s_.store, live);
      std::string why;
      if (!sql_->open(database_, why)) {
        put_message(
            o, 0xAA, 4060, 1, 11,
            "Cannot open database \"" + database_ + "\" requested by the login. The login failed.",
            "", 1);
        put_message(o, 0xAA, 18456, 1, 14, "Login failed for user '" + e.user + "'.", "", 1);
        put_done(o, 0xFD, kDoneError, 0);
        send(o, true);
        return false;
      }
    }
    s_.logins.fetch_add(1);
    put_env_text(o, 1, database_, "master");
    put_message(o, 0xAB, 5701, 2, 0, "Changed database context to '" + database_ + "'.", "", 1);
    {
      const std::size_t at = o.begin(0xE3);
      o.u8(7);
      o.u8(5);
      o.collation();
      o.u8(0);
      o.end(at);
    }
    put_env_text(o, 2, "us_english", "");
    put_message(o, 0xAB, 5703, 1, 0, "Changed language setting to us_english.", "", 1);
    {
      const std::size_t at = o.begin(0xAD);
      o.u8(1);
      o.u8(0x74);
      o.u8(0x00);
      o.u8(0x00);
      o.u8(0x04);
      o.b_varchar("Microsoft SQL Server");
      o.u8(16);
      o.u8(0);
      o.u8(0x03);
      o.u8(0xE8);
      o.end(at);
    }
    put_env_text(o, 4, std::to_string(packet_size_), std::to_string(packet_size_));
    if (s_.config.route) {
      const std::size_t at = o.begin(0xE3);
      o.u8(20);
      Buf r;
      r.u8(0);
      r.u16(s_.config.route->second);
      r.us_varchar(s_.config.route->first);
      o.u16(static_cast<std::uint32_t>(r.b.size()));
      o.bytes(r.b.data(), r.b.size());
      o.u16(0);
      o.end(at);
    }
    put_done(o, 0xFD, 0, 0);
    send(o, true);
    // A redirecting server ends the connection after the login answer.
    return !s_.config.route;
  }

  static std::size_t skip_all_headers(const std::vector<std::uint8_t>& p) {
    if (p.size() < 4) return 0;
    const std::size_t total =
        p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::size_t>(p[3]) << 24);
    return total <= p.size() ? total : 0;
  }

  void batch(const Message& m) {
    const std::size_t at = skip_all_headers(m.payload);
    Event e = event_of(Event::Kind::batch);
    e.connection = spid_;
    e.text = from_utf16(m.payload.data() + at, (m.payload.size() - at) / 2);
    s_.record(e);
    answer(e, false);
  }

  // Reads one RPC parameter (TYPE_INFO and value) into `out`; false when the
  // type is one the fake cannot decode or the bytes end early.
  static bool read_param(const std::vector<std::uint8_t>& p, std::size_t& i, Param& out,
                         std::uint8_t& type_byte) {
    auto need = [&](std::size_t n) { return i + n <= p.size(); };
    auto le = [&](std::size_t at, std::size_t n) {
      std::uint64_t v = 0;
      for (std::size_t k = n; k-- > 0;) v = (v << 8) | p[at + k];
      return v;
    };
    if (!need(1)) return false;
    const std::uint8_t t = p[i++];
    type_byte = t;
    out.type = Column::of(out.name, t);
    auto fixed_int = [&](std::size_t n) {
      if (!need(n)) return false;
      std::int64_t v = static_cast<std::int64_t>(le(i, n));
      if (n < 8 && (p[i + n - 1] & 0x80)) v -= static_cast<std::int64_t>(1) << (8 * n);
      out.value = v;
      i += n;
      return true;
    };
    auto datetime_of = [&](std::size_t at, std::size_t n) {
      DateTime dt;
      if (n == 4) {
        int y, m, d;
        civil_from_days(days_from_civil(1900, 1, 1) + static_cast<std::int64_t>(le(at, 2)), y, m,
                        d);
        const auto mins = static_cast<int>(le(at + 2, 2));
        dt = DateTime{y, m, d, mins / 60, mins % 60, 0, 0, 0};
      } else {
        const auto days = static_cast<std::int32_t>(le(at, 4));
        const std::uint64_t ticks = le(at + 4, 4);
        int y, m, d;
        civil_from_days(days_from_civil(1900, 1, 1) + days, y, m, d);
        const std::uint64_t ms = (ticks * 10 + 1) / 3;
        const auto secs = static_cast<int>(ms / 1000);
        dt = DateTime{y,
                      m,
                      d,
                      secs / 3600,
                      (secs / 60) % 60,
                      secs % 60,
                      static_cast<std::uint32_t>(ms % 1000) * 1000000u,
                      0};
      }
      return dt;
    };
    auto time_of = [&](std::size_t at, std::size_t n, std::uint8_t scale, DateTime& dt) {
      const std::uint64_t units = le(at, n);
      const std::uint64_t per = pow10(scale);
      const std::uint64_t secs = units / per;
      dt.hour = static_cast<int>(secs / 3600);
      dt.minute = static_cast<int>((secs / 60) % 60);
      dt.second = static_cast<int>(secs % 60);
      dt.nanos = static_cast<std::uint32_t>((units % per) * pow10(9 - scale));
    };
    auto date_of = [&](std::size_t at, DateTime& dt) {
      civil_from_days(days_from_civil(1, 1, 1) + static_cast<std::int64_t>(le(at, 3)), dt.year,
                      dt.month, dt.day);
    };
    switch (t) {
      case type::null:
        out.value = std::monostate{};
        return true;
      case type::int1:
      case type::bit:
        out.type = Column::of(out.name, t == type::bit ? type::bitn : type::intn, 1);
        return fixed_int(1) &&
               (t != type::int1 || (out.value = static_cast<std::int64_t>(le(i - 1, 1)), true));
      case type::int2:
        out.type = Column::of(out.name, type::intn, 2);
        return fixed_int(2);
      case type::int4:
        out.type = Column::of(out.name, type::intn, 4);
        return fixed_int(4);
      case type::int8:
        out.type = Column::of(out.name, type::intn, 8);
        return fixed_int(8);
      case type::intn:
      case type::bitn:
      case type::fltn:
      case type::moneyn:
      case type::datetimn:
      case type::guid: {
        if (!need(2)) return false;
        const std::uint8_t max = p[i++];
        const std::size_t n = p[i++];
        out.type = Column::of(out.name, t, max);
        if (n == 0) {
          out.value = std::monostate{};
          return true;
        }
        if (!need(n)) return false;
        if (t == type::intn || t == type::bitn) {
          if (!fixed_int(n)) return false;
          if (t == type::intn && n == 1) out.value = static_cast<std::int64_t>(p[i - 1]);
          if (t == type::bitn) out.value = std::int64_t{std::get<std::int64_t>(out.value) != 0};
          return true;
        }
        if (t == type::fltn) {
          if (n == 4) {
            float f;
            std::memcpy(&f, p.data() + i, 4);
            out.value = static_cast<double>(f);
          } else if (n == 8) {
            double d;
            std::memcpy(&d, p.data() + i, 8);
            out.value = d;
          } else {
            return false;
          }
        } else if (t == type::moneyn) {
          if (n == 4)
            out.value = static_cast<std::int64_t>(static_cast<std::int32_t>(le(i, 4)));
          else if (n == 8)
            out.value = static_cast<std::int64_t>((le(i, 4) << 32) | le(i + 4, 4));
          else
            return false;
        } else if (t == type::datetimn) {
          if (n != 4 && n != 8) return false;
          out.value = datetime_of(i, n);
        } else {
          if (n != 16) return false;
          const std::uint8_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
          std::uint8_t raw[16];
          for (int k = 0; k < 16; ++k) raw[order[k]] = p[i + static_cast<std::size_t>(k)];
          char text[40];
          std::snprintf(text, sizeof text,
                        "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                        raw[0], raw[1], raw[2], raw[3], raw[4], raw[5], raw[6], raw[7], raw[8],
                        raw[9], raw[10], raw[11], raw[12], raw[13], raw[14], raw[15]);
          out.value = std::string(text);
        }
        i += n;
        return true;
      }
      case type::flt4:
      case type::flt8: {
        const std::size_t n = t == type::flt4 ? 4 : 8;
        if (!need(n)) return false;
        double d = 0;
        if (n == 4) {
          float f;
          std::memcpy(&f, p.data() + i, 4);
          d = f;
        } else {
          std::memcpy(&d, p.data() + i, 8);
        }
        out.type = Column::of(out.name, type::fltn, static_cast<std::uint32_t>(n));
        out.value = d;
        i += n;
        return true;
      }
      case type::decimaln:
      case type::numericn: {
        if (!need(4)) return false;
        const std::uint8_t max = p[i], precision = p[i + 1], scale = p[i + 2];
        const std::size_t n = p[i + 3];
        i += 4;
        out.type = Column::of(out.name, type::decimaln, max, precision, scale);
        if (n == 0) {
          out.value = std::monostate{};
          return true;
        }
        if (!need(n) || n < 2 || n > 17) return false;
        __extension__ typedef unsigned __int128 UInt128;
        UInt128 mag = 0;
        for (std::size_t k = n - 1; k >= 1; --k) mag = (mag << 8) | p[i + k];
        const Int128 v = static_cast<Int128>(mag);
        out.value = Unscaled{p[i] == 0 ? -v : v};
        i += n;
        return true;
      }
      case type::daten:
      case type::timen:
      case type::datetime2n:
      case type::datetimeoffsetn: {
        std::uint8_t scale = 0;
        if (t != type::daten) {
          if (!need(1)) return false;
          scale = p[i++];
          if (scale > 7) return false;
        }
        out.type = Column::of(out.name, t, 0, 0, scale);
        if (!need(1)) return false;
        const std::size_t n = p[i++];
        if (n == 0) {
          out.value = std::monostate{};
          return true;
        }
        if (!need(n)) return false;
        DateTime dt;
        const std::size_t tl = static_cast<std::size_t>(time_len(scale));
        if (t == type::daten) {
          date_of(i, dt);
        } else if (t == type::timen) {
          time_of(i, n, scale, dt);
        } else {
          time_of(i, tl, scale, dt);
          date_of(i + tl, dt);
          if (t == type::datetimeoffsetn) {
            // The value is in UTC; the offset turns it back into local time.
            const auto off = static_cast<std::int16_t>(le(i + tl + 3, 2));
            dt.offset_minutes = -off;
            dt = to_utc(dt);
            dt.offset_minutes = off;
          }
        }
        out.value = dt;
        i += n;
        return true;
      }
      case type::nvarchar:
      case type::nchar:
      case type::bigvarchar:
      case type::bigchar:
      case type::bigvarbinary:
      case type::bigbinary: {
        if (!need(2)) return false;
        const std::size_t max = p[i] | (p[i + 1] << 8);
        i += 2;
        const bool chars = t != type::bigvarbinary && t != type::bigbinary;
        if (chars) i += 5;
        const bool wide = t == type::nvarchar || t == type::nchar;
        out.binary = !chars;
        out.type = Column::of(out.name, t, static_cast<std::uint32_t>(max));
        std::vector<std::uint8_t> raw;
        if (max == 0xFFFF) {
          if (!need(8)) return false;
          const std::uint64_t total = le(i, 8);
          i += 8;
          if (total == ~0ULL) {
            out.value = std::monostate{};
            return true;
          }
          for (;;) {
            if (!need(4)) return false;
            const std::size_t n = le(i, 4);
            i += 4;
            if (n == 0) break;
            if (!need(n)) return false;
            raw.insert(raw.end(), p.begin() + static_cast<long>(i),
                       p.begin() + static_cast<long>(i + n));
            i += n;
          }
        } else {
          if (!need(2)) return false;
          const std::size_t n = p[i] | (p[i + 1] << 8);
          i += 2;
          if (n == 0xFFFF) {
            out.value = std::monostate{};
            return true;
          }
          if (!need(n)) return false;
          raw.assign(p.begin() + static_cast<long>(i), p.begin() + static_cast<long>(i + n));
          i += n;
        }
        out.value =
            wide ? from_utf16(raw.data(), raw.size() / 2) : std::string(raw.begin(), raw.end());
        return true;
      }
      case type::ntext:
      case type::text:
      case type::image: {
        if (!need(4)) return false;
        i += 4;
        if (t != type::image) {
          if (!need(5)) return false;
          i += 5;
        }
        if (!need(4)) return false;
        const std::size_t n = le(i, 4);
        i += 4;
        out.type =
            Column::of(out.name, t == type::image ? type::bigvarbinary : type::nvarchar, 0xFFFF);
        out.binary = t == type::image;
        if (n == 0xFFFFFFFF) {
          out.value = std::monostate{};
          return true;
        }
        if (!need(n)) return false;
        out.value = t == type::ntext ? from_utf16(p.data() + i, n / 2)
                                     : std::string(reinterpret_cast<const char*>(p.data() + i), n);
        i += n;
        return true;
      }
      default:
        return false;
    }
  }

  // The transcript's text of a parameter value.
  static std::optional<std::string> param_text(const Param& p) {
    if (std::holds_alternative<std::monostate>(p.value)) return std::nullopt;
    if (auto* i = std::get_if<std::int64_t>(&p.value)) return std::to_string(*i);
    if (auto* d = std::get_if<double>(&p.value)) {
      char b[32];
      std::snprintf(b, sizeof b, "%.17g", *d);
      return std::string(b);
    }
    if (auto* s = std::get_if<std::string>(&p.value)) return *s;
    return std::string("(value)");
  }

  void rpc(const Message& m) {
    const auto& p = m.payload;
    std::size_t i = skip_all_headers(p);
    Event e = event_of(Event::Kind::rpc);
    e.connection = spid_;
    if (i + 2 > p.size()) return;
    const std::size_t name_len = p[i] | (p[i + 1] << 8);
    i += 2;
    if (name_len != 0xFFFF && i + 2 * name_len + 2 > p.size()) return;
    if (name_len == 0xFFFF) {
      if (i + 4 > p.size()) return;
      const std::size_t id = p[i] | (p[i + 1] << 8);
      i += 2;
      static const std::map<std::size_t, std::string> kIds = {{10, "sp_executesql"},
                                                              {11, "sp_prepare"},
                                                              {12, "sp_execute"},
                                                              {13, "sp_prepexec"},
                                                              {15, "sp_unprepare"}};
      const auto it = kIds.find(id);
      e.procedure = it != kIds.end() ? it->second : "proc#" + std::to_string(id);
    } else {
      e.procedure = from_utf16(p.data() + i, name_len);
      i += 2 * name_len;
    }
    i += 2;  // option flags
    std::vector<Param> params;
    std::optional<ServerError> bad;
    while (i < p.size() && !bad) {
      const std::size_t n = p[i++];
      Param param;
      std::uint8_t t = 0;
      const bool named = i + 2 * n + 1 <= p.size();
      if (named) {
        param.name = from_utf16(p.data() + i, n);
        i += 2 * n;
        param.output = (p[i] & 0x01) != 0;
        i += 1;  // status flags
      }
      if (!named || !read_param(p, i, param, t)) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02X", t);
        bad = ServerError{8009,
                          1,
                          16,
                          "The incoming tabular data stream (TDS) remote procedure call (RPC) "
                          "protocol stream is incorrect. Parameter " +
                              std::to_string(params.size() + 1) + " (\"" + param.name +
                              "\"): Data type " + hex + " is unknown.",
                          "",
                          1};
        break;
      }
      params.push_back(std::move(param));
    }
    const bool executesql = e.procedure == "sp_executesql";
    for (std::size_t k = 0; k < params.size(); ++k) {
      if (executesql && k == 0) {
        e.text = param_text(params[0]).value_or("");
        continue;
      }
      e.params.emplace_back(params[k].name, param_text(params[k]));
    }
    if (!executesql)
      for (const Param& x : params)
        if (x.name == "@stmt" || (e.procedure == "sp_prepare" && &x == &params.back() && false))
          e.text = param_text(x).value_or("");
    s_.record(e);
    if (bad) {
      send_reply({*bad}, true);
      return;
    }
    params_ = std::move(params);
    answer(e, true);
  }

  // An ATTENTION in the middle of a reply first ends that reply's message;
  // the acknowledgement (DONE with DONE_ATTN) comes as a message of its own,
  // which is what clients wait for.
  void attention(bool mid_reply) {
    Event e = event_of(Event::Kind::attention);
    e.connection = spid_;
    s_.record(e);
    if (mid_reply) {
      Buf end;
      put_done(end, 0xFD, 0, 0);
      send(end, true);
    }
    if (s_.config.attention == Attention::never) {
      never_ack_ = true;
      return;
    }
    if (s_.config.attention == Attention::late) std::this_thread::sleep_for(s_.config.late_ack);
    Buf o;
    put_done(o, 0xFD, kDoneAttn, 0);
    send(o, true);
  }

  // Between rows: an ATTENTION ends the reply.
  bool attention_arrived() {
    if (!w_.readable_now()) return false;
    Message m;
    bool eom = false;
    if (!read_packet(w_, m, eom)) {
      dropped_ = true;
      return true;
    }
    if (m.type == kAttention) {
      attention(true);
      return true;
    }
    return false;
  }

  // The server facts query answers from the configuration; anything else
  // from the data.
  std::optional<Reply> facts(const Event& e) {
    const std::string sql = trim(e.text);
    if (sql.rfind(kFactsStart, 0) != 0) return std::nullopt;
    ResultSet r;
    for (int k = 0; k < 7; ++k) r.columns.push_back(Column::of("", type::nvarchar, 256));
    r.columns[4] = Column::of("", type::int2);
    r.rows.push_back({s_.config.product_version, s_.config.edition, s_.config.user, database_,
                      static_cast<std::int64_t>(spid_), s_.config.updateability,
                      std::string(w_.tls_ ? "TRUE" : "FALSE")});
    return Reply{r};
  }

  void answer(const Event& e, bool rpc) {
    never_ack_ = false;
    std::optional<Reply> reply = s_.scripted(e);
    if (!reply) reply = facts(e);
    if (!reply) {
      bool cancelled = false;
      const SqlSession::Interrupted interrupted = [this] { return attention_arrived(); };
      if (!sql_) {
        reply =
            Reply{ServerError{4060, 1, 11, "Cannot open database requested by the login.", "", 1}};
      } else if (rpc) {
        reply = sql_->rpc(e.procedure, params_, interrupted, cancelled);
      } else {
        reply = sql_->batch(e.text, interrupted, cancelled);
      }
      params_.clear();
      // The attention was answered while the statement ran.
      if (cancelled) return;
    }
    send_reply(*reply, rpc);
  }

  void send_reply(const Reply& reply, bool rpc) {
    const std::uint8_t done = rpc ? 0xFF : 0xFD;
    std::size_t dones = 0;
    auto joins_error = [](const Item& item) {
      const auto* tx = std::get_if<Transaction>(&item);
      return tx && tx->after_error;
    };
    for (const Item& item : reply)
      if (!std::holds_alternative<ServerInfoMessage>(item) && !std::holds_alternative<Drop>(item) &&
          !std::holds_alternative<ReturnValue>(item) && !joins_error(item))
        ++dones;
    std::vector<const ReturnValue*> returns;
    std::size_t seen = 0;
    bool error = false;
    Buf o;
    auto status_more = [&] {
      ++seen;
      return static_cast<std::uint16_t>(rpc || seen < dones ? kDoneMore : 0);
    };
    auto put_transaction = [&](const Transaction& tx) {
      const std::size_t at = o.begin(0xE3);
      o.u8(tx.kind == Transaction::begin ? 8 : tx.kind == Transaction::commit ? 9 : 10);
      std::uint8_t id[8];
      for (int k = 0; k < 8; ++k) id[k] = static_cast<std::uint8_t>(tx.descriptor >> (8 * k));
      if (tx.kind == Transaction::begin) {
        o.u8(8);
        o.bytes(id, 8);
        o.u8(0);
      } else {
        o.u8(0);
        o.u8(8);
        o.bytes(id, 8);
      }
      o.end(at);
    };
    for (std::size_t next = 0; next < reply.size(); ++next) {
      const Item& item = reply[next];
      if (auto* rs = std::get_if<ResultSet>(&item)) {
        put_colmetadata(o, rs->columns);
        const std::size_t total = rs->generate ? rs->generated : rs->rows.size();
        for (std::size_t index = 0; index < total; ++index) {
          Row made;
          if (rs->generate) made = rs->generate(index);
          const Row& row = rs->generate ? made : rs->rows[index];
          if (rs->row_delay.count() > 0) {
            send(o, false);
            const auto until = std::chrono::steady_clock::now() + rs->row_delay;
            while (std::chrono::steady_clock::now() < until) {
              if (attention_arrived()) return;
              std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
          }
          put_row(o, rs->columns, row, rs->nbc);
          if (rs->row_delay.count() > 0)
            send(o, false);
          else if (o.b.size() > 65536)
            send(o, false);
        }
        put_done(o, done, static_cast<std::uint16_t>(status_more() | kDoneCount), total);
      } else if (auto* err = std::get_if<ServerError>(&item)) {
        error = true;
        put_message(o, 0xAA, err->number, err->state, err->severity, err->message, err->procedure,
                    err->line);
        if (next + 1 < reply.size() && joins_error(reply[next + 1]))
          put_transaction(std::get<Transaction>(reply[++next]));
        put_done(o, done, static_cast<std::uint16_t>(status_more() | kDoneError), 0);
      } else if (auto* info = std::get_if<ServerInfoMessage>(&item)) {
        put_message(o, 0xAB, info->number, 1, 0, info->message, "", 1);
      } else if (auto* count = std::get_if<Count>(&item)) {
        put_done(o, done,
                 static_cast<std::uint16_t>(status_more() | (count->counted ? kDoneCount : 0)),
                 count->rows);
      } else if (auto* rv = std::get_if<ReturnValue>(&item)) {
        returns.push_back(rv);
      } else if (auto* use = std::get_if<UseDatabase>(&item)) {
        put_env_text(o, 1, use->name, database_);
        database_ = use->name;
        put_message(o, 0xAB, 5701, 1, 0, "Changed database context to '" + use->name + "'.", "", 1);
        put_done(o, done, status_more(), 0);
      } else if (auto* tx = std::get_if<Transaction>(&item)) {
        put_transaction(*tx);
        if (!tx->after_error) put_done(o, done, status_more(), 0);
      } else if (std::holds_alternative<Drop>(item)) {
        send(o, false);
        dropped_ = true;
        ::shutdown(w_.fd_, SHUT_RDWR);
        closed();
        return;
      }
    }
    if (rpc) {
      o.u8(0x79);
      o.u32(error ? 1 : 0);
      std::uint16_t ordinal = 0;
      for (const ReturnValue* rv : returns) {
        o.u8(0xAC);
        o.u16(ordinal++);
        o.b_varchar(rv->name);
        o.u8(0x01);  // an output parameter
        o.u32(0);
        o.u16(0x0001);
        type_info(o, rv->column);
        if (std::holds_alternative<std::monostate>(rv->value))
          put_null(o, rv->column);
        else
          put_value(o, rv->column, rv->value);
      }
      put_done(o, 0xFE, static_cast<std::uint16_t>(error ? kDoneError : 0), 0);
    } else if (dones == 0) {
      put_done(o, 0xFD, 0, 0);
    }
    send(o, true);
  }

  FakeTds::Impl& s_;
  Wire w_;
  int spid_;
  std::size_t packet_size_ = 4096;
  std::uint8_t packet_id_ = 1;
  bool login_only_ = false;
  bool dropped_ = false;
  bool never_ack_ = false;
  std::string database_;
  std::unique_ptr<SqlSession> sql_;
  std::vector<Param> params_;
};

}  // namespace

void FakeTds::Impl::serve(int fd, int spid) {
  Connection c(*this, fd, spid);
  c.run();
}

std::unique_ptr<FakeTds> FakeTds::start(Config config) {
  // A client that hangs up mid-reply must not end the test process; TLS
  // writes go through OpenSSL's socket BIO, which has no MSG_NOSIGNAL.
  ::signal(SIGPIPE, SIG_IGN);
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  if (!impl->config.cert_file.empty()) {
    impl->ctx = SSL_CTX_new(TLS_server_method());
    // TDS 7.x servers negotiate up to TLS 1.2 inside PRELOGIN.
    SSL_CTX_set_max_proto_version(impl->ctx, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(impl->ctx, impl->config.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(impl->ctx, impl->config.key_file.c_str(), SSL_FILETYPE_PEM) !=
            1)
      return nullptr;
  }
  impl->store = std::make_unique<Store>(impl->config.data_dir, impl->config.database);
  if (!impl->store->ok()) return nullptr;
  {
    Impl* raw = impl.get();
    impl->store->kill = [raw](int spid) {
      std::lock_guard lock(raw->mu);
      for (auto& [fd, id] : raw->open_fds)
        if (id == spid) {
          ::shutdown(fd, SHUT_RDWR);
          return true;
        }
      return false;
    };
  }
  impl->listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(impl->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(impl->config.port);
  if (::bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(impl->listen_fd, 64) != 0) {
    ::close(impl->listen_fd);
    return nullptr;
  }
  socklen_t len = sizeof a;
  ::getsockname(impl->listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
  impl->port = ntohs(a.sin_port);
  Impl* raw = impl.get();
  impl->accept_thread = std::thread([raw] { raw->accept_loop(); });
  return std::unique_ptr<FakeTds>(new FakeTds(std::move(impl)));
}

FakeTds::FakeTds(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FakeTds::~FakeTds() { stop(); }

std::uint16_t FakeTds::port() const { return impl_->port; }
const Config& FakeTds::config() const { return impl_->config; }
std::string FakeTds::database_path(const std::string& database) const {
  return impl_->store->path_of(database);
}
bool FakeTds::create_database(const std::string& database) {
  return impl_->store->create(database);
}

void FakeTds::on(std::string sql, Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts[std::move(sql)] = std::move(reply);
}

void FakeTds::on_any(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

std::vector<Event> FakeTds::transcript() const {
  std::lock_guard lock(impl_->mu);
  return impl_->transcript;
}

std::size_t FakeTds::received(std::string_view text) const {
  std::lock_guard lock(impl_->mu);
  std::size_t n = 0;
  for (const Event& e : impl_->transcript)
    n += (e.kind == Event::Kind::batch || e.kind == Event::Kind::rpc) && e.text == text ? 1 : 0;
  return n;
}

std::vector<Event> FakeTds::events(Event::Kind kind) const {
  std::vector<Event> out;
  for (Event& e : transcript())
    if (e.kind == kind) out.push_back(std::move(e));
  return out;
}

void FakeTds::clear_transcript() {
  std::lock_guard lock(impl_->mu);
  impl_->transcript.clear();
}

std::size_t FakeTds::logins() const { return impl_->logins.load(); }

int FakeTds::open_connections() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(impl_->open_fds.size());
}

void FakeTds::drop_connections() {
  std::lock_guard lock(impl_->mu);
  for (auto& [fd, spid] : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
}

void FakeTds::stop() {
  if (!impl_ || impl_->stopping.exchange(true)) return;
  ::shutdown(impl_->listen_fd, SHUT_RDWR);
  ::close(impl_->listen_fd);
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  std::list<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& [fd, spid] : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
    threads.swap(impl_->threads);
  }
  for (std::thread& t : threads) t.join();
}

}  // namespace zv::testing::fake_tds
