/*
 * Each function makes two Writer calls, the key and then one value or null, so no member is left
 * without a value.
 */
#include "core/json/members.h"

#include <cmath>

namespace zv::core::json {

void write_optional_string(Writer& w, std::string_view key,
                           const std::optional<std::string>& text) {
  w.key(key);
  if (text) {
    w.string(*text);
  } else {
    w.null();
  }
}

void write_optional_raw(Writer& w, std::string_view key, const std::optional<std::string>& raw) {
  w.key(key);
  if (raw) {
    w.raw(*raw);
  } else {
    w.null();
  }
}

void write_optional_number(Writer& w, std::string_view key, std::optional<double> number) {
  w.key(key);
  // Presence is tested first, since dereferencing an empty optional is undefined.
  if (number && std::isfinite(*number)) {
    w.float64(*number);
  } else {
    w.null();
  }
}

}  // namespace zv::core::json
