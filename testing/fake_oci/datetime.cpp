#include "testing/fake_oci/datetime.h"

#include <cctype>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

namespace fake_oci::datetime {

namespace {

constexpr const char* kMonths[] = {"JANUARY", "FEBRUARY", "MARCH",     "APRIL",   "MAY",      "JUNE",
                                   "JULY",    "AUGUST",   "SEPTEMBER", "OCTOBER", "NOVEMBER", "DECEMBER"};
constexpr const char* kDays[] = {"SUNDAY",   "MONDAY", "TUESDAY", "WEDNESDAY",
                                 "THURSDAY", "FRIDAY", "SATURDAY"};

enum class El {
  punct,    // one of - / , . ; : and blank
  literal,  // "quoted text"
  fm,
  fx,
  yyyy,
  rrrr,
  yy,
  rr,
  mm,
  mon,
  month,
  dd,
  dy,
  day,
  hh24,
  hh12,
  mi,
  ss,
  ff,
  x,
  am,
  tzh,
  tzm,
  tzr,
};

struct Element {
  El kind;
  std::string text;  // the punctuation or the literal
};

std::string upper(std::string_view s) {
  std::string o(s);
  for (auto& c : o) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return o;
}

Refusal not_recognized() { return {1821, "date format not recognized"}; }

// The format model as its elements, or ORA-01821.
std::optional<Refusal> elements(std::string_view format, std::vector<Element>& out) {
  const std::string up = upper(format);
  // Longest first: the order decides which element a prefix belongs to.
  static constexpr std::pair<std::string_view, El> kNames[] = {
      {"MONTH", El::month}, {"YYYY", El::yyyy}, {"RRRR", El::rrrr}, {"HH24", El::hh24},
      {"HH12", El::hh12},   {"A.M.", El::am},   {"P.M.", El::am},   {"MON", El::mon},
      {"DAY", El::day},     {"TZH", El::tzh},   {"TZM", El::tzm},   {"TZR", El::tzr},
      {"YY", El::yy},       {"RR", El::rr},     {"MM", El::mm},     {"DD", El::dd},
      {"DY", El::dy},       {"HH", El::hh12},   {"MI", El::mi},     {"SS", El::ss},
      {"FF", El::ff},       {"AM", El::am},     {"PM", El::am},     {"FM", El::fm},
      {"FX", El::fx},       {"X", El::x},
  };
  for (std::size_t i = 0; i < up.size();) {
    if (up[i] == '"') {
      const auto close = up.find('"', i + 1);
      if (close == std::string::npos) return not_recognized();
      out.push_back({El::literal, std::string(format.substr(i + 1, close - i - 1))});
      i = close + 1;
      continue;
    }
    if (std::string_view("-/,.;: ").find(up[i]) != std::string_view::npos) {
      out.push_back({El::punct, std::string(1, up[i])});
      ++i;
      continue;
    }
    bool found = false;
    for (const auto& [name, kind] : kNames) {
      if (up.compare(i, name.size(), name) != 0) continue;
      out.push_back({kind, {}});
      i += name.size();
      if (kind == El::ff && i < up.size() && up[i] >= '1' && up[i] <= '9') ++i;
      found = true;
      break;
    }
    if (!found) return not_recognized();
  }
  return std::nullopt;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in(int y, int m) {
  static constexpr int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDaysIn[m - 1];
}

std::tm now_utc() {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

}  // namespace

std::optional<Refusal> check_format(std::string_view format, Kind kind) {
  std::vector<Element> els;
  if (auto r = elements(format, els)) return r;
  if (kind == Kind::date)
    for (const auto& e : els)
      if (e.kind == El::ff || e.kind == El::x || e.kind == El::tzh || e.kind == El::tzm ||
          e.kind == El::tzr)
        return not_recognized();
  return std::nullopt;
}

std::optional<Refusal> parse(std::string_view text, std::string_view format, Kind kind,
                             Value& out) {
  std::vector<Element> els;
  if (auto r = check_format(format, kind)) return r;
  (void)elements(format, els);
  const std::tm now = now_utc();
  Value v;
  v.year = now.tm_year + 1900;
  v.month = now.tm_mon + 1;
  bool pm = false, twelve = false;
  std::size_t p = 0;
  const auto literal_mismatch = Refusal{1861, "literal does not match format string"};
  const auto non_numeric =
      Refusal{1858, "a non-numeric character was found where a numeric was expected"};
  auto at_end = [&] { return p >= text.size(); };
  auto skip_blanks = [&] {
    while (p < text.size() && text[p] == ' ') ++p;
  };
  // Up to `width` digits; nullopt (with the refusal set) when there is none.
  auto number = [&](int width, long& value, int* digits = nullptr) -> std::optional<Refusal> {
    skip_blanks();
    int n = 0;
    value = 0;
    while (p < text.size() && n < width && std::isdigit(static_cast<unsigned char>(text[p]))) {
      value = value * 10 + (text[p] - '0');
      ++p;
      ++n;
    }
    if (digits) *digits = n;
    if (n == 0) return non_numeric;
    return std::nullopt;
  };
  auto name = [&](const char* const* names, int count, bool whole, int& index) {
    skip_blanks();
    // MONTH also takes the short name, MON the full one.
    (void)whole;
    for (int k = 0; k < count; ++k) {
      const std::string full = names[k];
      for (const std::string& candidate : {full, full.substr(0, 3)}) {
        if (text.size() - p >= candidate.size() &&
            upper(text.substr(p, candidate.size())) == candidate) {
          p += candidate.size();
          index = k;
          return true;
        }
      }
    }
    return false;
  };
  for (std::size_t ei = 0; ei < els.size(); ++ei) {
    const Element& e = els[ei];
    if (e.kind == El::fm || e.kind == El::fx) continue;
    // A sign before a time zone belongs to it, not to the punctuation before it.
    std::size_t next = ei + 1;
    while (next < els.size() && (els[next].kind == El::punct || els[next].kind == El::ff)) ++next;
    const bool zone_next =
        next < els.size() && (els[next].kind == El::tzh || els[next].kind == El::tzr);
    if (at_end()) break;  // the rest of the format takes its defaults
    long n = 0;
    switch (e.kind) {
      case El::punct:
      case El::x:
        // Any run of punctuation or blanks in the text stands for the format's.
        if (zone_next && (text[p] == '+' || text[p] == '-')) break;
        if (std::isalnum(static_cast<unsigned char>(text[p]))) return literal_mismatch;
        ++p;
        while (p < text.size() && !std::isalnum(static_cast<unsigned char>(text[p])) &&
               !(zone_next && (text[p] == '+' || text[p] == '-')))
          ++p;
        break;
      case El::literal:
        skip_blanks();
        if (text.size() - p < e.text.size() || upper(text.substr(p, e.text.size())) != upper(e.text))
          return literal_mismatch;
        p += e.text.size();
        break;
      case El::yyyy:
      case El::rrrr:
      case El::yy:
      case El::rr: {
        int digits = 0;
        if (auto r = number(4, n, &digits)) return r;
        if (digits <= 2 && e.kind != El::yyyy) {
          const int century = (now.tm_year + 1900) / 100 * 100;
          const int this_yy = (now.tm_year + 1900) % 100;
          if (e.kind == El::rr || e.kind == El::rrrr) {
            long y = century + n;
            if (this_yy < 50 && n >= 50) y -= 100;
            if (this_yy >= 50 && n < 50) y += 100;
            n = y;
          } else {
            n += century;
          }
        }
        if (n == 0) return Refusal{1841, "(full) year must be between -4713 and +9999, and not be 0"};
        v.year = static_cast<int>(n);
        break;
      }
      case El::mm:
        if (auto r = number(2, n)) return r;
        if (n < 1 || n > 12) return Refusal{1843, "not a valid month"};
        v.month = static_cast<int>(n);
        break;
      case El::mon:
      case El::month: {
        int index = 0;
        if (!name(kMonths, 12, e.kind == El::month, index)) return Refusal{1843, "not a valid month"};
        v.month = index + 1;
        break;
      }
      case El::dd:
        if (auto r = number(2, n)) return r;
        if (n < 1 || n > 31)
          return Refusal{1847, "day of month must be between 1 and last day of month"};
        v.day = static_cast<int>(n);
        break;
      case El::dy:
      case El::day: {
        int index = 0;
        if (!name(kDays, 7, e.kind == El::day, index)) return Refusal{1846, "not a valid day of the week"};
        break;
      }
      case El::hh24:
        if (auto r = number(2, n)) return r;
        if (n > 23) return Refusal{1850, "hour must be between 0 and 23"};
        v.hour = static_cast<int>(n);
        break;
      case El::hh12:
        if (auto r = number(2, n)) return r;
        if (n < 1 || n > 12) return Refusal{1849, "hour must be between 1 and 12"};
        v.hour = static_cast<int>(n);
        twelve = true;
        break;
      case El::mi:
        if (auto r = number(2, n)) return r;
        if (n > 59) return Refusal{1851, "minutes must be between 0 and 59"};
        v.minute = static_cast<int>(n);
        break;
      case El::ss:
        if (auto r = number(2, n)) return r;
        if (n > 59) return Refusal{1852, "seconds must be between 0 and 59"};
        v.second = static_cast<int>(n);
        break;
      case El::ff: {
        // A text without a fraction has a zero one.
        int digits = 0;
        if (number(9, n, &digits)) break;
        while (digits++ < 9) n *= 10;
        v.ns = n;
        break;
      }
      case El::am: {
        skip_blanks();
        const std::string rest = upper(text.substr(p, 4));
        if (rest.starts_with("A.M.") || rest.starts_with("P.M.")) {
          pm = rest[0] == 'P';
          p += 4;
        } else if (rest.starts_with("AM") || rest.starts_with("PM")) {
          pm = rest[0] == 'P';
          p += 2;
        } else {
          return Refusal{1855, "AM/A.M. or PM/P.M. required"};
        }
        break;
      }
      case El::tzh: {
        skip_blanks();
        int sign = 1;
        if (p < text.size() && (text[p] == '+' || text[p] == '-')) sign = text[p++] == '-' ? -1 : 1;
        if (auto r = number(2, n)) return r;
        if (n > 14) return Refusal{1874, "time zone hour must be between -15 and 15"};
        v.has_tz = true;
        v.tz_minutes = sign * static_cast<int>(n) * 60;
        break;
      }
      case El::tzm: {
        if (auto r = number(2, n)) return r;
        if (n > 59) return Refusal{1875, "time zone minute must be between -59 and 59"};
        v.has_tz = true;
        v.tz_minutes += (v.tz_minutes < 0 ? -1 : 1) * static_cast<int>(n);
        break;
      }
      case El::tzr: {
        skip_blanks();
        const std::string rest = upper(text.substr(p));
        if (rest.starts_with("UTC") || rest.starts_with("GMT")) {
          p += 3;
          v.has_tz = true;
          v.tz_minutes = 0;
          break;
        }
        if (p < text.size() && (text[p] == '+' || text[p] == '-')) {
          const int sign = text[p++] == '-' ? -1 : 1;
          long h = 0, m = 0;
          if (auto r = number(2, h)) return r;
          if (p < text.size() && text[p] == ':') {
            ++p;
            if (auto r = number(2, m)) return r;
          }
          if (h > 14 || m > 59) return Refusal{1857, "not a valid time zone"};
          v.has_tz = true;
          v.tz_minutes = sign * static_cast<int>(h * 60 + m);
          break;
        }
        return Refusal{1882, "timezone region not found"};
      }
      case El::fm:
      case El::fx:
        break;
    }
  }
  skip_blanks();
  if (!at_end())
    return Refusal{1830, "date format picture ends before converting entire input string"};
  if (twelve) v.hour = v.hour % 12 + (pm ? 12 : 0);
  if (v.day > days_in(v.year, v.month))
    return Refusal{1839, "date not valid for month specified"};
  if (kind == Kind::date) v.ns = 0;
  out = v;
  return std::nullopt;
}

std::string canonical(const Value& v, Kind kind) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", v.year, v.month, v.day, v.hour,
                v.minute, v.second);
  std::string out = buf;
  if (kind == Kind::date) return out;
  if (v.ns % 1000 == 0)
    std::snprintf(buf, sizeof buf, ".%06ld", v.ns / 1000);
  else
    std::snprintf(buf, sizeof buf, ".%09ld", v.ns);
  out += buf;
  if (kind == Kind::timestamp_tz) {
    const int m = v.has_tz ? v.tz_minutes : 0;
    std::snprintf(buf, sizeof buf, " %c%02d:%02d", m < 0 ? '-' : '+', std::abs(m) / 60,
                  std::abs(m) % 60);
    out += buf;
  }
  return out;
}

}  // namespace fake_oci::datetime
