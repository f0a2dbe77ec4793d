#pragma once

// Reading a command's arguments out of its body by key, with the argument
// error texts of the command boundary:
//   "invalid args `{key}` for command `{command}`: {reader's message}".
// A body is parsed once; repeated members keep the last value (as a parsed
// argument object has it), nested objects included.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/json/json.h"
#include "core/json/read.h"

namespace zv::app {

/// The argument body of a call: parsed JSON, or raw bytes that are not JSON.
struct ArgBody {
  enum class Kind : std::uint8_t { json, bytes };
  Kind kind = Kind::json;
  core::json::Value value;  // Kind::json, repeated members collapsed
  std::string bytes;        // Kind::bytes

  /// JSON text; text that does not parse as JSON is kept as bytes.
  static ArgBody from_json_text(std::string_view text);
  static ArgBody from_value(const core::json::Value& v);
  static ArgBody from_bytes(std::string bytes);
};

/// The text with which a call is rejected when an argument cannot be read
/// (sent as a JSON string).
using ArgError = std::string;
template <class T>
using ArgRead = std::expected<T, ArgError>;

std::string wrap_arg_error(std::string_view key, std::string_view command, std::string_view message);

/// `params`: an array of strings or nulls; absent or null is no list.
core::json::Read<void> read_params(const core::json::Value& v,
                                   std::vector<std::optional<std::string>>& out);

class Args {
 public:
  Args(std::string_view command, const ArgBody& body) : command_(command), body_(body) {}

  std::string_view command() const { return command_; }
  const ArgBody& body() const { return body_; }

  /// The member's value; an error text for a bytes body or an absent key.
  ArgRead<const core::json::Value*> required_value(std::string_view key) const;
  /// nullptr when the body is not an object, the key is absent or null;
  /// an error text for a bytes body.
  ArgRead<const core::json::Value*> optional_value(std::string_view key) const;

  template <class T>
  ArgRead<T> required(std::string_view key) const {
    auto v = required_value(key);
    if (!v) return std::unexpected(std::move(v).error());
    T out{};
    auto r = core::json::read_into(**v, out);
    if (!r) return std::unexpected(wrap_arg_error(key, command_, r.error().bare()));
    return out;
  }

  template <class T>
  ArgRead<std::optional<T>> optional(std::string_view key) const {
    auto v = optional_value(key);
    if (!v) return std::unexpected(std::move(v).error());
    if (!*v) return std::optional<T>();
    T out{};
    auto r = core::json::read_into(**v, out);
    if (!r) return std::unexpected(wrap_arg_error(key, command_, r.error().bare()));
    return std::optional<T>(std::move(out));
  }

  /// Reads with the caller's reader (a record reader or `read_params`).
  template <class T, class F>
  ArgRead<T> required_with(std::string_view key, F&& reader) const {
    auto v = required_value(key);
    if (!v) return std::unexpected(std::move(v).error());
    T out{};
    auto r = reader(**v, out);
    if (!r) return std::unexpected(wrap_arg_error(key, command_, r.error().bare()));
    return out;
  }
  template <class T, class F>
  ArgRead<std::optional<T>> optional_with(std::string_view key, F&& reader) const {
    auto v = optional_value(key);
    if (!v) return std::unexpected(std::move(v).error());
    if (!*v) return std::optional<T>();
    T out{};
    auto r = reader(**v, out);
    if (!r) return std::unexpected(wrap_arg_error(key, command_, r.error().bare()));
    return std::optional<T>(std::move(out));
  }

 private:
  std::string_view command_;
  const ArgBody& body_;
};

}  // namespace zv::app
