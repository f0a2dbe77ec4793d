/*
 * Turns a server code, a driver failure or a reply with an error inside it into one `core::Error`.
 * Server codes meet in map_server_error, which takes the kind from a fixed table; check_reply and
 * the server-side domains of map_client_error both end there. The driver's own domains get their
 * kind from a switch, and where the code is too coarse, from words in the message. Nothing keeps
 * state between calls. The field helpers return views into the reply's own bytes, so the reply
 * must stay alive while they are used.
 */
#include "engines/mongodb/errors.h"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "core/text.h"

namespace zv::engines::mongodb {
namespace {

using core::ErrorKind;

// Set by hand for code 121, because the constraint kind has no fixed action. A duplicate key is a
// constraint error too and stays without one.
constexpr std::string_view kValidationAction =
    "The document does not match the collection's validation rules.";

struct CodeKind {
  std::int32_t code;
  ErrorKind kind;
};

// Row order does not matter while the codes are unique. The size is written out: a new row needs a
// larger count to compile, and a count that is too large adds zero-filled rows, which would then
// match code 0, the value code_field gives for a missing code.
constexpr std::array<CodeKind, 30> kCodeKinds = {{
    {2, ErrorKind::syntax},         {9, ErrorKind::syntax},         {14, ErrorKind::syntax},
    {15, ErrorKind::syntax},        {17, ErrorKind::syntax},        {40, ErrorKind::syntax},
    {52, ErrorKind::syntax},        {72, ErrorKind::syntax},        {166, ErrorKind::syntax},
    {168, ErrorKind::syntax},       {15955, ErrorKind::syntax},     {31249, ErrorKind::syntax},
    {31254, ErrorKind::syntax},     {40324, ErrorKind::syntax},     {11, ErrorKind::auth},
    {18, ErrorKind::auth},          {13, ErrorKind::permission},    {8000, ErrorKind::permission},
    {26, ErrorKind::not_found},     {50, ErrorKind::timeout},       {202, ErrorKind::timeout},
    {262, ErrorKind::timeout},      {59, ErrorKind::unsupported},   {121, ErrorKind::constraint},
    {11000, ErrorKind::constraint}, {11001, ErrorKind::constraint}, {12582, ErrorKind::constraint},
    {237, ErrorKind::cancelled},    {11601, ErrorKind::cancelled},  {11602, ErrorKind::cancelled},
}};

// A code outside the table, such as 12345 or the 0 of a missing code, is a plain server error.
ErrorKind kind_of_code(std::int32_t code) {
  for (const CodeKind& c : kCodeKinds) {
    if (c.code == code) return c.kind;
  }
  return ErrorKind::server;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // UTF-8 bytes above 127 become where char is signed.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// The view points into `doc` and dies with it. An empty string counts as present; a missing key or
// another type gives nullopt.
std::optional<std::string_view> text_field(const bson_t& doc, const char* key) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, &doc, key) && BSON_ITER_HOLDS_UTF8(&it)) {
    std::uint32_t n = 0;
    const char* s = bson_iter_utf8(&it, &n);
    return std::string_view(s, n);
  }
  return std::nullopt;
}

/// `code` as the reply carries it: an integer, or a double cut toward zero
/// and held to the 32-bit range; anything else is 0.
std::int32_t code_field(const bson_t& doc) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &doc, "code")) return 0;
  if (BSON_ITER_HOLDS_INT32(&it)) return bson_iter_int32(&it);
  if (BSON_ITER_HOLDS_INT64(&it)) {
    // Clamped before the cast, since plain narrowing would wrap: 4294967307 would become 11 and
    // read as an auth error, while the clamped 2147483647 maps to server.
    return static_cast<std::int32_t>(
        std::clamp<std::int64_t>(bson_iter_int64(&it), INT32_MIN, INT32_MAX));
  }
  if (BSON_ITER_HOLDS_DOUBLE(&it)) {
    double d = bson_iter_double(&it);
    // A NaN passes through std::clamp unchanged, and casting it to an integer is undefined.
    if (std::isnan(d)) return 0;
    return static_cast<std::int32_t>(
        std::clamp(std::trunc(d), double{INT32_MIN}, double{INT32_MAX}));
  }
  return 0;
}

// The default message stands in only when `errmsg` is missing or not a string; an empty `errmsg`
// is kept.
core::Error from_fields(const bson_t& doc, std::string_view default_message) {
  return map_server_error(code_field(doc), text_field(doc, "codeName"),
                          text_field(doc, "errmsg").value_or(default_message));
}

/// A borrowed view of a document or array field; false when the field is
/// missing or of another type.
bool sub_document(const bson_t& doc, const char* key, bool array, bson_t& out) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &doc, key)) return false;
  std::uint32_t n = 0;
  const std::uint8_t* data = nullptr;
  if (array && BSON_ITER_HOLDS_ARRAY(&it)) {
    bson_iter_array(&it, &n, &data);
  } else if (!array && BSON_ITER_HOLDS_DOCUMENT(&it)) {
    bson_iter_document(&it, &n, &data);
  } else {
    return false;
  }
  // No bytes are copied, so `out` must not outlive `doc`. This also fails when the length does not
  // frame a BSON document.
  return bson_init_static(&out, data, n);
}

}  // namespace

core::Error make_error(ErrorKind kind, std::string_view message) {
  return core::Error::make(kind, message);
}

core::Error map_server_error(std::int32_t code, std::optional<std::string_view> code_name,
                             std::string_view message) {
  // Code 20 alone is not enough: with another message it goes on to the table, which has no row
  // for it, and becomes a server error.
  if (code == 20 && contains(message, "Transaction numbers")) {
    core::Error e =
        make_error(ErrorKind::unsupported, "Transactions need a replica set or sharded cluster.");
    e.code = "20";
    return e;
  }
  core::Error e = make_error(kind_of_code(code), message);
  // An empty code name counts as none, so the error shows "11000" rather than a blank.
  e.code = code_name && !code_name->empty() ? std::string(*code_name) : std::to_string(code);
  if (code == 121) e.action = std::string(kValidationAction);
  return e;
}

// The sign-in refused: our sentence, with the server's or the driver's words
// (which a broken peer fills with whatever it likes) excerpted in the detail.
core::Error sign_in_refused(std::string_view words) {
  core::Error e = make_error(ErrorKind::auth, "Authentication failed.");
  e.detail = core::message_excerpt(words);
  return e;
}

core::Error map_client_error(const bson_error_t& error, const bson_t* reply) {
  // The driver's text quotes the server's: excerpted wherever it is shown.
  const std::string excerpt = core::message_excerpt(error.message);
  const std::string_view message = excerpt;
  const std::string display =
      fmt::format("{} (domain {}, code {})", message, error.domain, error.code);
  // A case that returns has a specific meaning; one that breaks ends in the generic server error
  // with domain and code appended.
  switch (error.domain) {
    case MONGOC_ERROR_SERVER:
    case MONGOC_ERROR_WRITE_CONCERN:
    case MONGOC_ERROR_QUERY:
      // In the query domain, MONGOC_ERROR_QUERY_FAILURE is the driver's own number and must not be
      // looked up as a server code. The other two domains pass this test every time.
      if (error.domain != MONGOC_ERROR_QUERY || error.code != MONGOC_ERROR_QUERY_FAILURE) {
        std::optional<std::string_view> name;
        if (reply) name = text_field(*reply, "codeName");
        return map_server_error(static_cast<std::int32_t>(error.code), name, message);
      }
      break;
    case MONGOC_ERROR_COMMAND:
      if (error.code == MONGOC_ERROR_COMMAND_INVALID_ARG)
        return make_error(ErrorKind::invalid_input, message);
      break;
    case MONGOC_ERROR_TRANSACTION:
      return make_error(ErrorKind::invalid_input, message);
    case MONGOC_ERROR_CLIENT:
      // Gets the raw text, because sign_in_refused makes the excerpt itself.
      if (error.code == MONGOC_ERROR_CLIENT_AUTHENTICATE) return sign_in_refused(error.message);
      if (error.code == MONGOC_ERROR_CLIENT_SESSION_FAILURE) {
        return make_error(ErrorKind::unsupported,
                          "This server does not support sessions or transactions.");
      }
      break;
    case MONGOC_ERROR_SASL:
    case MONGOC_ERROR_SCRAM:
      return sign_in_refused(error.message);
    case MONGOC_ERROR_STREAM:
      if (error.code == MONGOC_ERROR_STREAM_NAME_RESOLUTION) {
        return make_error(ErrorKind::network, fmt::format("Cannot resolve the host: {}", message));
      }
      if (error.code == MONGOC_ERROR_STREAM_INVALID_TYPE)
        return make_error(ErrorKind::tls, message);
      // Lower-cased for the test only, so "Bad Certificate" is found while the message keeps its
      // case.
      if (contains(lower(message), "certificate")) {
        return make_error(ErrorKind::tls, fmt::format("TLS failed: {}", message));
      }
      return make_error(ErrorKind::network, fmt::format("Network error: {}", message));
    case MONGOC_ERROR_SERVER_SELECTION: {
      ErrorKind kind = ErrorKind::network;
      // Here the kind comes from the text alone, TLS before auth. Except for "certificate" the
      // words are case-sensitive: "x: Authentication failed" is auth, "AUTH FAILED" stays network.
      if (contains(lower(message), "certificate") || contains(message, "TLS")) {
        kind = ErrorKind::tls;
      } else if (contains(message, "Authentication") ||
                 (contains(message, "auth") && contains(message, "fail"))) {
        kind = ErrorKind::auth;
      }
      return make_error(kind, fmt::format("Cannot reach a server: {}", message));
    }
    default:
      break;
  }
  return make_error(ErrorKind::server, display);
}

std::optional<core::Error> check_reply(const bson_t& reply) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, &reply, "ok")) {
    // Stays empty when `ok` is not a number, and the checks below then decide.
    std::optional<double> ok;
    if (BSON_ITER_HOLDS_INT32(&it)) ok = bson_iter_int32(&it);
    if (BSON_ITER_HOLDS_INT64(&it)) ok = static_cast<double>(bson_iter_int64(&it));
    if (BSON_ITER_HOLDS_DOUBLE(&it)) ok = bson_iter_double(&it);
    // Truncation makes 0.5 a failure like 0, and NaN fails too.
    if (ok && (std::isnan(*ok) || std::trunc(*ok) == 0))
      return from_fields(reply, "The command failed.");
  }
  bson_t errors;
  if (sub_document(reply, "writeErrors", true, errors)) {
    bson_iter_t e;
    std::uint32_t count = 0;
    // Counting uses up the iterator, so it is started again below to read the first element.
    for (bson_iter_init(&e, &errors); bson_iter_next(&e);) ++count;
    if (bson_iter_init(&e, &errors) && bson_iter_next(&e) && BSON_ITER_HOLDS_DOCUMENT(&e)) {
      std::uint32_t n = 0;
      const std::uint8_t* data = nullptr;
      bson_iter_document(&e, &n, &data);
      bson_t first;
      if (bson_init_static(&first, data, n)) {
        std::string msg(text_field(first, "errmsg").value_or("A write failed."));
        // Only the first error gives code and text; three errors starting with "dup" read "dup (3
        // write errors)".
        if (count > 1) msg += fmt::format(" ({} write errors)", count);
        return map_server_error(code_field(first), text_field(first, "codeName"), msg);
      }
    }
  }
  bson_t wce;
  // Also reached when `writeErrors` is empty or its first element is not a document.
  if (sub_document(reply, "writeConcernError", false, wce))
    return from_fields(wce, "The write concern failed.");
  return std::nullopt;
}

}  // namespace zv::engines::mongodb
