#include "engines/snowflake/errors.h"

#include <fmt/format.h>

#include "core/redact.h"
#include "core/text.h"

namespace zv::engines::snowflake {
namespace {

constexpr std::string_view kPasswordAdvice =
    "Check the username and password. The saved password was not changed.";
constexpr std::string_view kKeyAdvice =
    "Check the username, and that the user's RSA_PUBLIC_KEY matches the private key.";

// An error whose message is already masked; `action` replaces the kind's own.
core::Error with_text(core::ErrorKind kind, std::string text,
                      std::optional<std::string_view> action) {
  core::Error e;
  e.kind = kind;
  e.message = std::move(text);
  if (action) e.action = std::string(*action);
  return e;
}

}  // namespace

bool has_private_key_file(const core::ConnConfig& profile) {
  auto it = profile.properties.find("private_key_file");
  return it != profile.properties.end() && !core::trim_unicode_space(it->second).empty();
}

std::string mask_text(const ErrorContext& context, std::string_view text) {
  std::string out(text);
  if (context.password.size() >= 3) {
    std::string masked;
    std::size_t from = 0;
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
  if (code && code->size() == 6) {
    for (const Rule& r : kRules) {
      for (std::size_t at = 0; at < r.codes.size(); at += 7) {
        if (r.codes.substr(at, 6) != *code) continue;
        kind = r.kind;
        if (r.action == "sign-in")
          action = context.key_file ? kKeyAdvice : kPasswordAdvice;
        else if (!r.action.empty())
          action = r.action;
      }
    }
  }
  core::Error e = with_text(kind, std::move(text), action);
  if (code) e.code = std::string(*code);
  return e;
}

core::Error request_error(const ErrorContext& context, const core::Error& failure) {
  std::string text = mask_text(context, failure.message);
  if (failure.kind == core::ErrorKind::cancelled ||
      failure.kind == core::ErrorKind::invalid_input || failure.kind == core::ErrorKind::server)
    return with_text(failure.kind, std::move(text), failure.action);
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
      fmt::format("Unexpected answer from Snowflake (HTTP {} {}).", status, reason_phrase(status)));
  if (status == 401 || status == 403)
    return with_text(core::ErrorKind::auth, std::move(text), kPasswordAdvice);
  return with_text(core::ErrorKind::server, std::move(text), std::nullopt);
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "<unknown status code>";
  }
}

bool is_expired_session(const core::Error& error) {
  return error.code && (*error.code == "390112" || *error.code == "390114");
}

}  // namespace zv::engines::snowflake
