#pragma once

// Oracle's datetime format models, as the server reads text into a DATE or
// TIMESTAMP (TO_DATE, TO_TIMESTAMP and the implicit conversion under the
// session's NLS formats) and as the fake keeps the values it made.

#include <optional>
#include <string>
#include <string_view>

namespace fake_oci::datetime {

struct Value {
  int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  long ns = 0;
  bool has_tz = false;
  int tz_minutes = 0;  // east of UTC
};

/// An Oracle error: its number and its text after "ORA-NNNNN: ".
struct Refusal {
  int code = 0;
  std::string text;
};

enum class Kind { date, timestamp, timestamp_tz };

/// The session defaults of a database created with AMERICAN settings.
inline constexpr std::string_view kDefaultDateFormat = "DD-MON-RR";
inline constexpr std::string_view kDefaultTimestampFormat = "DD-MON-RR HH.MI.SSXFF AM";
inline constexpr std::string_view kDefaultTimestampTzFormat = "DD-MON-RR HH.MI.SSXFF AM TZR";

/// ORA-01821 for a format model with an element the server does not know
/// (or, for a DATE, a fraction or a time zone); nullopt when it is valid.
std::optional<Refusal> check_format(std::string_view format, Kind kind);

/// Reads `text` under `format` as the server does without FX: any
/// punctuation of the text stands for the format's, numbers may be shorter
/// than their element, and the text may end before the format does (the
/// missing fields take the current year and month, day 1, midnight).
/// Refuses as the server does: ORA-01861, 01858, 01843, 01847, 01830, ...
std::optional<Refusal> parse(std::string_view text, std::string_view format, Kind kind,
                             Value& out);

/// The fake's own stored form: "YYYY-MM-DD HH:MI:SS", then for a timestamp
/// ".ffffff" (nine digits when the nanoseconds need them), then " +HH:MM"
/// for one with a time zone.
std::string canonical(const Value& v, Kind kind);

}  // namespace fake_oci::datetime
