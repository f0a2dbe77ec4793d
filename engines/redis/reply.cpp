/*
 * Builds replies and reads them back by kind; an error's code and message are views into the
 * reply's own text, and unwrapped returns a reference to the reply or into it, so these hold just
 * while that reply lives unchanged.
 */
#include "engines/redis/reply.h"

#include <array>

namespace zv::engines::redis {

std::string_view reply_kind_name(ReplyKind kind) {
  // Indexed by the enum's value, so the order must match ReplyKind: ok is 5 and gives the sixth
  // name.
  static constexpr std::array<std::string_view, 15> kNames = {
      "null", "integer", "bulk",    "array",    "simple",     "ok",   "map",  "attribute",
      "set",  "double",  "boolean", "verbatim", "big_number", "push", "error"};
  const auto i = static_cast<std::size_t>(kind);
  return i < kNames.size() ? kNames[i] : std::string_view("unknown");
}

Reply Reply::of_integer(std::int64_t v) {
  Reply r;
  r.kind = ReplyKind::integer;
  r.integer = v;
  return r;
}

Reply Reply::of_bulk(std::string bytes) {
  Reply r;
  r.kind = ReplyKind::bulk;
  r.text = std::move(bytes);
  return r;
}

Reply Reply::of_simple(std::string text) {
  Reply r;
  // An OK status is told by its kind alone; its text stays empty.
  r.kind = text == "OK" ? ReplyKind::ok : ReplyKind::simple;
  if (r.kind == ReplyKind::simple) r.text = std::move(text);
  return r;
}

Reply Reply::of_error(std::string line) {
  Reply r;
  r.kind = ReplyKind::error;
  r.text = std::move(line);
  return r;
}

Reply Reply::of_array(std::vector<Reply> items) {
  Reply r;
  r.kind = ReplyKind::array;
  r.items = std::move(items);
  return r;
}

std::string_view Reply::error_code() const {
  if (kind != ReplyKind::error) return {};
  std::string_view t = text;
  // Without a space find gives npos and substr returns the whole line, as for NOSCRIPT.
  return t.substr(0, t.find(' '));
}

std::string_view Reply::error_message() const {
  if (kind != ReplyKind::error) return {};
  std::string_view t = text;
  const auto sp = t.find(' ');
  return sp == std::string_view::npos ? std::string_view() : t.substr(sp + 1);
}

const Reply& Reply::unwrapped() const {
  // Loops because the attached reply may itself be an attribute.
  const Reply* r = this;
  while (r->kind == ReplyKind::attribute && !r->items.empty()) r = &r->items.back();
  return *r;
}

}  // namespace zv::engines::redis
