/*
 * Builds BigQuery REST addresses, sends requests to them and turns what goes wrong into a
 * `core::Error`. `rest_base_url` gives the base kept in `RestClient`, `api_url` hangs escaped ids
 * under it, and `send_request` adds token, query and body, sends, and parses the answer. A failed
 * exchange goes to `transport_error`; a status outside 200 to 299 goes to `http_api_error`, which
 * digs out reason and message and lets `bigquery_error` pick kind and advice. Concurrent senders
 * share the client's token cache, which a first 401 empties before the second try.
 */
#include "engines/bigquery/client.h"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include "core/file_io.h"
#include "core/profile/text.h"
#include "core/profile/whatwg_url.h"
#include "core/text.h"
#include "engines/common/cloud_hosts.h"
#include "engines/common/http_client.h"

namespace zv::engines::bigquery {
namespace {

namespace json = core::json;

constexpr std::string_view kRoleAdvice =
    "The account needs a BigQuery role on this project or dataset (for example BigQuery Data "
    "Viewer and Job User).";
constexpr std::string_view kQuotaAdvice =
    "A BigQuery quota was reached; wait a moment and run it again.";
constexpr std::string_view kBillingAdvice =
    "Enable billing for the project, or choose another billing project.";

// The last resort for a kind, used when neither reason nor message settles it. Statuses without a
// case, such as 429 or 503, count as `server`.
core::ErrorKind kind_of_status(long status) {
  switch (status) {
    case 400:
      return core::ErrorKind::invalid_input;
    case 401:
      return core::ErrorKind::auth;
    case 403:
      return core::ErrorKind::permission;
    case 404:
      return core::ErrorKind::not_found;
    case 409:
      return core::ErrorKind::constraint;
    default:
      return core::ErrorKind::server;
  }
}

// An error with our message and no default advice.
core::Error bare(core::ErrorKind kind, std::string_view message) {
  core::Error e = core::Error::make(kind, message);
  // `bigquery_error` adds its own advice afterwards, so a default left here would show up under
  // rules whose action is blank.
  e.action.reset();
  return e;
}

// The second argument is the punctuation left unescaped. `&`, `=` and `+` are not in it, so a
// value holding them cannot split or change a query pair.
std::string form_encode(std::string_view s) { return core::percent_encode(s, "*-._"); }

// True for an empty text as well, which is how `send_request` comes to answer null for an empty
// body. The four characters are JSON's whitespace.
bool only_space(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  return true;
}

}  // namespace

core::Result<std::string> rest_base_url(const core::ConnConfig& profile) {
  auto it = profile.properties.find("endpoint");
  // A missing property and one of only spaces both end up empty here and so take the public
  // endpoint.
  std::string text = it == profile.properties.end()
                         ? std::string()
                         : std::string(core::trim_unicode_space(it->second));
  if (text.empty()) text = kPublicEndpoint;
  while (!text.empty() && text.back() == '/') text.pop_back();
  const core::Error invalid =
      bare(core::ErrorKind::invalid_input, "The endpoint is not a valid URL.");
  // The default was filled in before the slashes were dropped, so a value such as "//" arrives
  // here empty and is refused instead of turning into the public endpoint.
  if (text.empty()) return invalid;
  auto url = core::parse_absolute_url(text + "/bigquery/v2/");
  if (!url || (url->scheme != "http" && url->scheme != "https") || !url->host ||
      url->host->empty() || url->query || url->fragment || !url->username.empty() ||
      !url->password.empty())
    return invalid;
  // Google's own hosts answer over HTTPS, where their certificate is checked.
  if (url->scheme == "http" && common::is_public_cloud_host(core::EngineKind::bigquery, *url->host))
    return bare(core::ErrorKind::invalid_input,
                "Google's API hosts are reached over HTTPS: write the endpoint with https://.");
  // Put together from the parsed parts instead of the typed text, so the result has the parser's
  // form of the host, and a port only where the parser reports one.
  std::string base = url->scheme + "://" + *url->host;
  if (url->port) base += fmt::format(":{}", *url->port);
  base += url->path;
  return base;
}

core::Result<std::string> api_url(const RestClient& client, std::string_view project,
                                  std::span<const std::string> segments) {
  std::string url = client.base;
  // The base ends in a slash and each part below brings its own. With project "p" and segments
  // "datasets", "d" the result ends in "/bigquery/v2/projects/p/datasets/d".
  if (!url.empty() && url.back() == '/') url.pop_back();
  url += "/projects";
  // Without a project the segments are ignored, as there is nothing they could hang under.
  if (project.empty()) return url;
  ZV_ASSIGN_OR_RETURN(std::string first, common::checked_path_segment(project, ".:"));
  url += '/' + first;
  for (const std::string& s : segments) {
    ZV_ASSIGN_OR_RETURN(std::string segment, common::checked_path_segment(s, ".:"));
    url += '/' + segment;
  }
  return url;
}

// Decides from the most exact evidence to the least: a known reason, then `invalidQuery`, then
// words in the message, then the HTTP status. Moving a step changes the kind of errors that match
// more than one.
core::Error bigquery_error(bool from_http, long status, std::string_view reason,
                           std::string_view message) {
  struct Rule {
    std::string_view reason;
    core::ErrorKind kind;
    std::string_view action;
  };
  // Reasons are compared whole and case-sensitively. A blank action means the error carries no
  // advice.
  static constexpr Rule kRules[] = {
      {"stopped", core::ErrorKind::cancelled, ""},
      {"timeout", core::ErrorKind::timeout,
       "Narrow the query or raise the statement timeout in Settings."},
      {"invalid", core::ErrorKind::invalid_input, ""},
      {"notFound", core::ErrorKind::not_found,
       "Check the project, dataset and table names; table names are case-sensitive."},
      {"forbidden", core::ErrorKind::permission, kRoleAdvice},
      {"accessDenied", core::ErrorKind::permission, kRoleAdvice},
      {"duplicate", core::ErrorKind::constraint, ""},
      {"quotaExceeded", core::ErrorKind::server, kQuotaAdvice},
      {"rateLimitExceeded", core::ErrorKind::server, kQuotaAdvice},
      {"billingNotEnabled", core::ErrorKind::permission, kBillingAdvice},
      {"billingTierLimitExceeded", core::ErrorKind::permission, kBillingAdvice},
  };
  // The reason is kept as the code even when no rule knows it, so callers can still tell such
  // errors apart.
  const auto make = [&](core::ErrorKind kind, std::string_view action) {
    core::Error e = bare(kind, message);
    if (!reason.empty()) e.code = std::string(reason);
    if (!action.empty()) e.action = std::string(action);
    return e;
  };
  for (const Rule& r : kRules)
    if (r.reason == reason) return make(r.kind, r.action);
  // One reason covers two cases: "Not found: Table x" becomes `not_found`, while "Syntax error: x"
  // and any other text become `syntax`.
  if (reason == "invalidQuery")
    return make(
        message.starts_with("Not found") ? core::ErrorKind::not_found : core::ErrorKind::syntax,
        "");
  // From here the message outranks the status: a 400 saying "Not found: Job x" is `not_found`, not
  // `invalid_input`.
  if (message.find("Syntax error") != std::string_view::npos)
    return make(core::ErrorKind::syntax, "");
  if (message.find("not found") != std::string_view::npos ||
      message.find("Not found") != std::string_view::npos)
    return make(core::ErrorKind::not_found, "");
  // A failed job's error has no HTTP status of its own, so `status` must not be read for it.
  if (!from_http) return make(core::ErrorKind::server, "");
  const core::ErrorKind kind = kind_of_status(status);
  // `bare` removed the default advice, so it is put back for `auth`. The dereference relies on
  // that kind having a default action.
  return make(kind, kind == core::ErrorKind::auth ? *core::default_action(core::ErrorKind::auth)
                                                  : std::string_view());
}

core::Error http_api_error(long status, std::string_view body) {
  auto parsed = json::parse(body);
  // The pointers below lead into `parsed`, which must outlive them. Each step checks the JSON type
  // first, so a body of another shape ends as a null pointer.
  const json::Value* error = parsed && parsed->is_object() ? parsed->find("error") : nullptr;
  if (error && !error->is_object()) error = nullptr;
  std::string reason;
  if (error) {
    const json::Value* errors = error->find("errors");
    // The first entry's reason wins. Without it the `status` text is taken, for example
    // "PERMISSION_DENIED", which matches no rule and leaves the decision to message and HTTP
    // status.
    const json::Value* first =
        errors && errors->is_array() && !errors->items().empty() ? &errors->items()[0] : nullptr;
    const json::Value* r = first && first->is_object() ? first->find("reason") : nullptr;
    const json::Value* s = error->find("status");
    if (r && r->is_string())
      reason = r->as_string();
    else if (s && s->is_string())
      reason = s->as_string();
  }
  const json::Value* message = error ? error->find("message") : nullptr;
  if (message && message->is_string())
    return bigquery_error(true, status, reason, message->as_string());
  // Reached for a body with no usable message, such as a gateway's HTML page: a 502 gives `server`
  // and "BigQuery answered HTTP 502." without quoting the body.
  return core::Error::make(kind_of_status(status),
                           fmt::format("BigQuery answered HTTP {}.", status));
}

core::Error transport_error(const core::Error& failure) {
  // This failure keeps its own kind and text; the prefix added below would bury it.
  if (common::is_plain_http_answer(failure)) return failure;
  std::string text(core::trim_unicode_space(failure.message));
  // A lower-cased copy for the "tls" search alone; the message shown keeps its case.
  std::string lower = text;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Time-out and cancel are tested before the text, so a time-out whose message mentions TLS stays
  // a time-out.
  core::ErrorKind kind = core::ErrorKind::network;
  if (failure.kind == core::ErrorKind::timeout)
    kind = core::ErrorKind::timeout;
  else if (failure.kind == core::ErrorKind::cancelled)
    kind = core::ErrorKind::cancelled;
  else if (failure.kind == core::ErrorKind::tls || text.find("certificate") != std::string::npos ||
           lower.find("tls") != std::string::npos)
    kind = core::ErrorKind::tls;
  return core::Error::make(kind, fmt::format("BigQuery could not be reached: {}", text));
}

// Uses the options and seam stored at open, so the new client makes the same TLS check as the
// API's. The caller owns it.
core::Result<std::unique_ptr<common::HttpClient>> make_run_http(const RestClient& client) {
  auto made = common::HttpClient::create(client.http_options,
                                         client.http_seam ? &*client.http_seam : nullptr);
  if (!made) return core::Error::internal(fmt::format("HTTP client: {}", made.error().message));
  return std::move(*made);
}

core::Result<json::Value> send_request(RestClient& client, std::string_view method,
                                       const std::string& url, const QueryPairs& query,
                                       const json::Value* body, common::HttpClient* via,
                                       std::optional<std::chrono::milliseconds> limit,
                                       std::optional<std::size_t> max_answer) {
  common::HttpClient& http = via ? *via : *client.http;
  const bool has_credentials = !std::holds_alternative<NoCredentials>(client.credentials);
  // At most two passes, and only a 401 on the first leads to the second. The request is built anew
  // each time because its token differs.
  for (int attempt = 0; attempt < 2; ++attempt) {
    common::HttpRequest req;
    req.method = std::string(method);
    req.url = url;
    for (std::size_t i = 0; i < query.size(); ++i) {
      // The first pair opens the query unless `url` already has one: "datasets" with maxResults=1
      // and pageToken=t1 becomes "datasets?maxResults=1&pageToken=t1".
      req.url += (i == 0 && url.find('?') == std::string::npos) ? '?' : '&';
      req.url += form_encode(query[i].first) + "=" + form_encode(query[i].second);
    }
    if (has_credentials) {
      TokenFetch fetch{client.token_http.get(), client.cli, client.unix_now};
      // The cache gets the fetch as a callback and decides whether to run it. If no token can be
      // had, this returns before the API is contacted.
      ZV_ASSIGN_OR_RETURN(SecretText token, client.tokens->current([&] {
        return fetch_access_token(client.credentials, fetch);
      }));
      req.headers.push_back({"Authorization", "Bearer " + token.str()});
    }
    if (body) {
      req.body = json::to_string(*body);
      req.headers.push_back({"Content-Type", "application/json"});
    }
    req.timeout = limit;
    req.max_answer_bytes = max_answer;
    std::string answer;
    auto sent = http.send_text(req, answer);
    // Wipes the header's copy of the token before any of the returns below, so a failed send is
    // covered too. A plain overwrite of a dying buffer could be optimised away.
    for (common::HttpHeader& h : req.headers)
      if (h.name == "Authorization") OPENSSL_cleanse(h.value.data(), h.value.size());
    if (!sent) return transport_error(sent.error());
    // A stray invalid byte must not make a whole answer unreadable.
    if (!core::is_valid_utf8(answer)) answer = core::ptext::utf8_lossy(answer);
    const long status = sent->status;
    // Without credentials no fresher token exists, so the first 401 is final. So is a second one,
    // which falls through to the error below.
    if (status == 401 && attempt == 0 && has_credentials) {
      client.tokens->invalidate();
      continue;
    }
    if (status >= 200 && status <= 299) {
      if (only_space(answer)) return json::Value::null();
      auto parsed = json::parse(answer);
      if (!parsed) return bare(core::ErrorKind::server, "BigQuery sent an unreadable answer.");
      return std::move(*parsed);
    }
    core::Error e = http_api_error(status, answer);
    // Replaces whatever advice the reason brought, so each 401 that ends a request points to the
    // sign-in.
    if (status == 401) e.action = std::string(kSignInAgainAction);
    return e;
  }
  // Only satisfies the return type: the second pass cannot `continue`, so it returns from within
  // the loop.
  return core::Error::internal("unreachable");
}

}  // namespace zv::engines::bigquery
