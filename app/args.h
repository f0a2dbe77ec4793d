#pragma once

// Reading a command's arguments out of its body by key, with the argument
// error texts of the command boundary:
//   "invalid args `{key}` for command `{command}`: {reader's message}".
// A body is parsed once; repeated members keep the last value (as a parsed
// argument object has it), nested objects included.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/json/json.h"
#include "core/json/read.h"

namespace zv::app {

/// The argument body of a call: parsed JSON, or raw bytes that are not JSON.
///
/// A large object body is checked whole but its large members are kept as
/// text and read when a command first asks for them: a command that never
/// reads a long list never holds it as a tree of values. Such a member shows
/// as null in `value`; `find` gives its value.
struct ArgBody {
  enum class Kind : std::uint8_t { json, bytes };
  Kind kind = Kind::json;
  core::json::Value value;  // Kind::json, repeated members collapsed
  std::string bytes;        // Kind::bytes

  /// JSON text; text that does not parse as JSON is kept as bytes.
  static ArgBody from_json_text(std::string_view text);
  /// The same, keeping the text itself for the members read later.
  static ArgBody from_json_body(std::string text);
  static ArgBody from_value(const core::json::Value& v);
  static ArgBody from_bytes(std::string bytes);

  /// The member of an object body with this key, or nullptr when the body
  /// is not an object or has no such member. Safe from several threads.
  const core::json::Value* find(std::string_view key) const;

  /// Whether the member with this key is still held as text.
  bool unread(std::string_view key) const;

  /// Hands each item of a list member still held as text to `item`, one at
  /// a time, never building the list; the first refusal ends it. nullopt
  /// when the member is not such a list: it is read with `find`.
  std::optional<core::json::Read<void>> each_unread_item(
      std::string_view key,
      const std::function<core::json::Read<void>(const core::json::Value&)>& item) const;

 private:
  struct Deferred;
  std::shared_ptr<Deferred> deferred_;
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

namespace detail {
template <class T>
struct is_list : std::false_type {};
template <class T>
struct is_list<std::vector<T>> : std::true_type {};
}  // namespace detail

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
    if constexpr (detail::is_list<T>::value) {
      if (auto read = read_unread_list<T>(key)) return std::move(*read);
    }
    auto v = required_value(key);
    if (!v) return std::unexpected(std::move(v).error());
    T out{};
    auto r = core::json::read_into(**v, out);
    if (!r) return std::unexpected(wrap_arg_error(key, command_, r.error().bare()));
    return out;
  }

  template <class T>
  ArgRead<std::optional<T>> optional(std::string_view key) const {
    if constexpr (detail::is_list<T>::value) {
      if (auto read = read_unread_list<T>(key)) {
        if (!*read) return std::unexpected(std::move(read->error()));
        return std::optional<T>(std::move(**read));
      }
    }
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
  // A long list still held as text, read item by item into the vector as
  // read_into would read the whole list; nullopt when it is not such a list.
  template <class T>
  std::optional<ArgRead<T>> read_unread_list(std::string_view key) const {
    if (!body_.unread(key)) return std::nullopt;
    T out;
    auto done = body_.each_unread_item(key, [&out](const core::json::Value& item) {
      typename T::value_type element{};
      auto r = core::json::read_into(item, element);
      if (r) out.push_back(std::move(element));
      return r;
    });
    if (!done) return std::nullopt;
    if (!*done)
      return ArgRead<T>(std::unexpected(wrap_arg_error(key, command_, done->error().bare())));
    return ArgRead<T>(std::move(out));
  }

  std::string_view command_;
  const ArgBody& body_;
};

}  // namespace zv::app
