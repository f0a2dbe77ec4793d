/*
 * Turns failures into errors with a kind, a masked message and, where there is some, advice for
 * the user. Coded failures go through a rule table, transport failures are sorted by kind and then
 * by words in their text, and unreadable answers go by HTTP status. Each of these three paths
 * masks the text it builds with and then assembles the result through one helper. Session expiry
 * is recognised later from the code alone, so the code must survive the mapping.
 */
#include "engines/snowflake/errors.h"

#include <fmt/format.h>

#include "core/redact.h"
#include "core/text.h"
#include "engines/common/http_client.h"
#include "engines/common/http_status.h"

namespace zv::engines::snowflake {
namespace {

constexpr std::string_view kPasswordAdvice =
    "Check the username and password. The saved password was not changed.";
constexpr std::string_view kKeyAdvice =
    "Check the username, and that the user's RSA_PUBLIC_KEY matches the private key.";

// An error whose message is already masked; `action` replaces the kind's own.
core::Error with_text(core::ErrorKind kind, std::string text,
                      std::optional<std::string_view> action) {
  // Sets only kind, message and, when given, action; other fields of a source error, such as its
  // code, are not carried over.
  core::Error e;
  e.kind = kind;
  e.message = std::move(text);
  if (action) e.action = std::string(*action);
  return e;
}

}  // namespace

bool has_private_key_file(const core::ConnConfig& profile) {
  // A property that is present but holds only white space counts as not set.
  auto it = profile.properties.find("private_key_file");
  return it != profile.properties.end() && !core::trim_unicode_space(it->second).empty();
}

std::string mask_text(const ErrorContext& context, std::string_view text) {
  std::string out(text);
  // Short passwords are left alone, since replacing "ab" would garble ordinary words. The limit
  // also keeps an empty password out of the loop, where it would match without ever moving `from`
  // forward.
  if (context.password.size() >= 3) {
    std::string masked;
    std::size_t from = 0;
    // The search runs over `out` while the result grows in `masked`, so the inserted "***" is
    // never searched again, even if the password itself consists of asterisks.
    for (std::size_t at = out.find(context.password); at != std::string::npos;
         at = out.find(context.password, from)) {
      masked.append(out, from, at - from).append("***");
      from = at + context.password.size();
    }
    masked.append(out, from);
    out = std::move(masked);
  }
  return core::redact_secrets(out);
}

core::Error snowflake_error(const ErrorContext& context, std::optional<std::string_view> code,
                            std::optional<std::string_view> message) {
  // `codes` holds six-character codes parted by exactly one space, so each starts at a multiple of
  // 7. Keep that spacing when adding a code, or the lookup will miss it.
  struct Rule {
    std::string_view codes;
    core::ErrorKind kind;
    std::string_view action;  // "" none; "=" the kind's own
  };
  static constexpr Rule kRules[] = {
      {"390100 390101 390102 390144", core::ErrorKind::auth, "sign-in"},
      {"390201 390189", core::ErrorKind::not_found,
       "Check the database, schema, warehouse and role in the connection."},
      {"002003 002043", core::ErrorKind::not_found,
       "Check the name; Snowflake upper-cases unquoted names."},
      {"003001 003011 002037", core::ErrorKind::permission,
       "Your role lacks the privilege for this action."},
      {"000604", core::ErrorKind::cancelled, ""},
      {"000630", core::ErrorKind::timeout,
       "Narrow the query or raise the statement timeout in Settings."},
      {"001003 000904 001007 002140 100038 100035", core::ErrorKind::syntax, ""},
      {"100072 100090", core::ErrorKind::constraint, ""},
      {"000606", core::ErrorKind::server,
       "Choose a warehouse in the connection settings, or run USE WAREHOUSE."},
  };
  std::string text = mask_text(context, message ? *message : "Snowflake reported an error.");
  core::ErrorKind kind = core::ErrorKind::server;
  std::optional<std::string_view> action;
  // Codes of another length, such as "39010" or "3901000", cannot equal a six-character slice and
  // keep the `server` default.
  if (code && code->size() == 6) {
    for (const Rule& r : kRules) {
      // For "390100 390101", offset 0 reads the first code and offset 7 the second.
      for (std::size_t at = 0; at < r.codes.size(); at += 7) {
        if (r.codes.substr(at, 6) != *code) continue;
        kind = r.kind;
        // "sign-in" is a marker, not text for the user: the advice depends on whether the profile
        // uses a key file.
        if (r.action == "sign-in")
          action = context.key_file ? kKeyAdvice : kPasswordAdvice;
        else if (!r.action.empty())
          action = r.action;
      }
    }
  }
  core::Error e = with_text(kind, std::move(text), action);
  // Kept even when no rule matched. 390112, for instance, has no rule and comes out as `server`,
  // so `is_expired_session` can tell it only by this code.
  if (code) e.code = std::string(*code);
  return e;
}

core::Error request_error(const ErrorContext& context, const core::Error& failure) {
  // Must come first, because the errors built below would lose every field but kind, message and
  // action.
  if (common::is_plain_http_answer(failure)) return failure;
  std::string text = mask_text(context, failure.message);
  if (failure.kind == core::ErrorKind::cancelled ||
      failure.kind == core::ErrorKind::invalid_input || failure.kind == core::ErrorKind::server)
    return with_text(failure.kind, std::move(text), failure.action);
  // The kind is tested before the text, so a timeout that mentions a certificate stays a timeout.
  // The word search matches case and looks at the masked message.
  core::ErrorKind kind = core::ErrorKind::network;
  if (failure.kind == core::ErrorKind::timeout)
    kind = core::ErrorKind::timeout;
  else if (failure.kind == core::ErrorKind::tls || text.find("certificate") != std::string::npos ||
           text.find("TLS") != std::string::npos || text.find("tls") != std::string::npos)
    kind = core::ErrorKind::tls;
  return with_text(kind, std::move(text), core::default_action(kind));
}

core::Error unreadable_answer(const ErrorContext& context, long status) {
  std::string text = mask_text(
      context,
      fmt::format("Unexpected answer from Snowflake (HTTP {} {}).", status, common::http_reason_phrase(static_cast<int>(status))));
  if (status == 401 || status == 403)
    return with_text(core::ErrorKind::auth, std::move(text), kPasswordAdvice);
  return with_text(core::ErrorKind::server, std::move(text), std::nullopt);
}

bool is_expired_session(const core::Error& error) {
  return error.code && (*error.code == "390112" || *error.code == "390114");
}

}  // namespace zv::engines::snowflake
