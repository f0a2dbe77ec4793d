/*
 * Reads the user's confirmation and writes the answers of commands that may ask for one. An answer
 * carries a `status` that tells the reader whether `value` or `request` follows, chosen by the
 * alternative the variant holds.
 */
#include "app/records/confirmation.h"

#include "app/records/text.h"
#include "core/json/members.h"

namespace zv::app {
namespace json = core::json;

json::Read<void> read_json(const json::Value& v, Confirmation& out) {
  Confirmation c;
  auto r = json::read_struct(v, "Confirmation",
                             {json::field("acknowledged", c.acknowledged),
                              json::field("typed_name", c.typed_name)});
  if (!r) return r;
  // Reached only after a complete read, so a refused confirmation leaves the earlier value in
  // `out`.
  out = std::move(c);
  return {};
}

void ConfirmationRequest::serialize(json::Writer& w) const {
  w.begin_object().member("title", std::string_view(title));
  write_strings(w, "reasons", reasons);
  json::write_optional_string(w, "require_typed_name", require_typed_name);
  w.member("destructive", destructive).member("connection_name", std::string_view(connection_name));
  w.member("environment", core::environment_name(environment));
  w.end_object();
}

std::string serialize_apply_answer(const ApplyAnswer& answer) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  // get_if gives null when the variant holds a request, which makes this the test between the two
  // shapes.
  if (const auto* s = std::get_if<ApplySummary>(&answer)) {
    w.begin_object().member("status", "done").key("value").begin_object();
    w.member_u64("inserted", s->inserted).member_u64("updated", s->updated);
    w.member_u64("deleted", s->deleted).member_u64("duration_ms", s->duration_ms);
    w.end_object().end_object();
    return out;
  }
  w.begin_object().member("status", "needs_confirmation").key("request");
  // With the summary ruled out this must be the request; a third alternative in ApplyAnswer would
  // make std::get throw.
  std::get<ConfirmationRequest>(answer).serialize(w);
  w.end_object();
  return out;
}

std::string needs_confirmation_answer(const ConfirmationRequest& request) {
  // The request converts to an ApplyAnswer here, so both functions share one spelling of the
  // shape.
  return serialize_apply_answer(request);
}

}  // namespace zv::app
