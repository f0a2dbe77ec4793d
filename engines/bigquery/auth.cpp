/*
 * Finds a session's credentials and turns them into access tokens. load_credentials picks the
 * source from the profile, and load_key_file parses and checks a key file's text.
 * fetch_access_token then gets one token: by a signed assertion or a refresh token posted to the
 * token endpoint, or from the command-line tool. TokenCache sits in front of such a fetch and
 * decides when a new one is due. Secrets are held in SecretText or overwritten by small guards
 * whose destructors run on return.
 */
#include "engines/bigquery/auth.h"

#include <openssl/crypto.h>

#include <ctime>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/file_io.h"
#include "core/json/json.h"
#include "core/text.h"
#include "engines/common/http_client.h"

namespace zv::engines::bigquery {
namespace {

namespace json = core::json;

constexpr std::string_view kKeyFileAction =
    "Download a JSON key for the service account from the Google Cloud console.";
constexpr std::string_view kUnreadableAction = "Choose the service account's JSON key file again.";
constexpr std::string_view kRefusedAction =
    "Check that the key is active and the account may use BigQuery.";
constexpr std::string_view kNotJson = "it is not JSON";

std::string trimmed(std::string_view s) { return std::string(core::trim_unicode_space(s)); }

core::Error unreadable_file(std::string_view words) {
  return core::Error::auth(fmt::format("The key file could not be read ({}).", words))
      .with_action(kUnreadableAction);
}

// The file system's reason in words, without the path: the helper's message
// ends with the system's text after the last ": ".
std::string failure_words(const core::Error& e) {
  // Searched from the end because the path before it may itself contain ": ". A message ending in
  // "/k.json: Permission denied" gives "permission denied".
  const std::size_t colon = e.message.rfind(": ");
  std::string words = colon == std::string::npos ? e.message : e.message.substr(colon + 2);
  // Compared before the lower-casing below, which would keep this text from matching.
  if (words == "No such file or directory") return "entity not found";
  for (char& c : words)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return words;
}

// The members of a key file: each listed one must be a string or null, none
// may repeat. Nullopt when the text is not such an object.
struct KeyFileFields {
  std::optional<std::string> type, client_email, private_key, private_key_id, token_uri, client_id,
      client_secret, refresh_token;
};

// Overwrites the string members of a parsed object, which hold key material.
void cleanse_members(json::Value& object) {
  if (!object.is_object()) return;
  for (json::Member& m : object.members()) {
    if (!m.value.is_string()) continue;
    // The parsed value is mutable here and only the accessor is const, so the text can be
    // overwritten in place without changing its length.
    std::string& s = const_cast<std::string&>(m.value.as_string());
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  }
}

std::optional<KeyFileFields> read_fields(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  // Overwrites the parsed tree on each return below. The fields in `f` are copies, so they stay
  // intact for the caller.
  struct Wipe {
    json::Value& v;
    ~Wipe() { cleanse_members(v); }
  } wipe{*parsed};
  KeyFileFields f;
  const std::pair<std::string_view, std::optional<std::string>*> slots[] = {
      {"type", &f.type},
      {"client_email", &f.client_email},
      {"private_key", &f.private_key},
      {"private_key_id", &f.private_key_id},
      {"token_uri", &f.token_uri},
      {"client_id", &f.client_id},
      {"client_secret", &f.client_secret},
      {"refresh_token", &f.refresh_token},
  };
  std::set<std::string_view> seen;
  for (const json::Member& m : parsed->members()) {
    // Applies to unlisted names too: a repeated key makes the whole file unusable, so there is no
    // question of which value counts.
    if (!seen.insert(m.key).second) return std::nullopt;
    // A name that is not in the table may hold a value of any type. A listed one that is null
    // leaves its slot empty, the same as an absent member.
    for (const auto& [name, slot] : slots) {
      if (m.key != name) continue;
      if (m.value.is_string())
        *slot = m.value.as_string();
      else if (!m.value.is_null())
        return std::nullopt;
    }
  }
  // The type decides which other fields are required, so nothing can be checked without it.
  if (!f.type) return std::nullopt;
  return f;
}

void cleanse(std::optional<std::string>& s) {
  if (s && !s->empty()) OPENSSL_cleanse(s->data(), s->size());
}

std::string form_encode(std::string_view s) { return core::percent_encode(s, "*-._"); }

// Posts the pairs as one form and reads the token from the answer. The pairs are views, so the
// strings behind them must live until this returns.
core::Result<FetchedToken> post_grant(
    common::HttpClient* http, std::string_view token_uri,
    const std::vector<std::pair<std::string_view, std::string_view>>& pairs) {
  if (!http) return core::Error::internal("no token client");
  common::HttpRequest req;
  req.method = "POST";
  req.url = std::string(token_uri);
  req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  // A sign-in step: it ends within the connect time-out.
  req.timeout = http->connect_timeout();
  req.max_answer_bytes = common::kMaxHttpControlAnswerBytes;
  // Names and values are encoded one by one, so an "&" or "=" inside a secret cannot be taken for
  // a separator.
  for (const auto& [k, v] : pairs) {
    if (!req.body.empty()) req.body += '&';
    req.body += form_encode(k);
    req.body += '=';
    req.body += form_encode(v);
  }
  std::string body;
  auto sent = http->send_text(req, body);
  // Done before the outcome is looked at, so that the error returns below are covered as well. The
  // body holds the assertion, or the client secret and refresh token.
  OPENSSL_cleanse(req.body.data(), req.body.size());
  if (!sent) {
    // An answer over the cap was received, not unreachable: say so as it is.
    if (sent.error().kind == core::ErrorKind::server) {
      return core::Error::server(
          fmt::format("The Google token endpoint's answer was refused: {}", sent.error().message));
    }
    // Passed on unchanged, and ahead of the mapping below, which would report it as an endpoint
    // that could not be reached.
    if (common::is_plain_http_answer(sent.error())) return sent.error();
    // A time-out keeps its kind and other failures become network errors, except a certificate
    // failure, which is replaced just below.
    const core::ErrorKind kind = sent.error().kind == core::ErrorKind::timeout
                                     ? core::ErrorKind::timeout
                                     : core::ErrorKind::network;
    core::Error e = core::Error::make(kind, "The Google token endpoint could not be reached.");
    // A certificate refused is worth saying as such: the advice differs.
    if (sent.error().kind == core::ErrorKind::tls) {
      e = core::Error::tls(
          "The Google token endpoint could not be reached: its certificate was not accepted.");
    }
    return e;
  }
  // The result holds its own copy of the token, so the raw answer can be overwritten before
  // returning.
  auto answer = read_token_answer(body);
  if (!body.empty()) OPENSSL_cleanse(body.data(), body.size());
  return answer;
}

}  // namespace

SecretText& SecretText::operator=(const SecretText& other) {
  // Without this test, assigning a value to itself would wipe the text before it was copied.
  if (this != &other) {
    // The old text goes first: a shorter text written into the same buffer would leave the end of
    // the longer one in memory.
    wipe();
    text_ = other.text_;
  }
  return *this;
}
// Copies and then wipes instead of moving the string, since a moved-from string may still hold a
// short text's bytes in its own buffer. The source ends up empty.
SecretText::SecretText(SecretText&& other) noexcept : text_(other.text_) { other.wipe(); }
SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    wipe();
    text_ = other.text_;
    other.wipe();
  }
  return *this;
}
SecretText::~SecretText() { wipe(); }
void SecretText::wipe() noexcept {
  // OPENSSL_cleanse is used because a plain memset on memory about to be released may be optimised
  // away. It must come before clear(), which sets the size to zero and would leave nothing to
  // overwrite.
  if (!text_.empty()) OPENSSL_cleanse(text_.data(), text_.size());
  text_.clear();
}

// `detail` is a phrase without a full stop; the format adds one.
core::Error key_file_error(std::string_view detail) {
  return core::Error::auth(
             fmt::format("The key file is not a usable Google credentials file: {}.", detail))
      .with_action(kKeyFileAction);
}

core::Result<std::string> token_uri_or_default(const std::optional<std::string>& token_uri) {
  if (!token_uri) return std::string(kDefaultTokenUri);
  if (token_uri->size() < 8 || !token_uri->starts_with("https://"))
    return key_file_error("the token_uri is not an HTTPS address");
  return *token_uri;
}

core::Result<Credentials> load_key_file(std::string_view text) {
  std::optional<KeyFileFields> f = read_fields(text);
  if (!f) return key_file_error(kNotJson);
  // Overwrites the three secret fields on each return below, by which time the key has been parsed
  // or the secrets copied into SecretText. It is declared after `f` and so destroyed before it,
  // which keeps the reference valid.
  struct Wipe {
    KeyFileFields& f;
    ~Wipe() {
      cleanse(f.private_key);
      cleanse(f.client_secret);
      cleanse(f.refresh_token);
    }
  } wipe{*f};
  if (*f->type == "service_account") {
    if (!f->client_email) return key_file_error("client_email is missing");
    if (!f->private_key) return key_file_error("private_key is missing");
    auto key = core::load_rsa_private_key(*f->private_key);
    if (!key) return key_file_error(key.error());
    ZV_ASSIGN_OR_RETURN(std::string uri, token_uri_or_default(f->token_uri));
    ServiceAccount sa;
    sa.client_email = *f->client_email;
    sa.private_key_id = f->private_key_id;
    sa.token_uri = std::move(uri);
    // Shared ownership keeps Credentials copyable: copies use the one parsed key.
    sa.key = std::shared_ptr<const core::RsaKeyPair>(std::move(*key));
    return Credentials(std::move(sa));
  }
  if (*f->type == "authorized_user") {
    if (!f->client_id) return key_file_error("client_id is missing");
    if (!f->client_secret) return key_file_error("client_secret is missing");
    if (!f->refresh_token) return key_file_error("refresh_token is missing");
    ZV_ASSIGN_OR_RETURN(std::string uri, token_uri_or_default(f->token_uri));
    AuthorizedUser user;
    user.client_id = *f->client_id;
    user.client_secret = SecretText(*f->client_secret);
    user.refresh_token = SecretText(*f->refresh_token);
    user.token_uri = std::move(uri);
    return Credentials(std::move(user));
  }
  return key_file_error(
      fmt::format("credentials of type `{}` are not supported", core::message_excerpt(*f->type)));
}

core::Result<Credentials> load_credentials(const core::ConnConfig& profile) {
  if (profile.auth.method == core::AuthMethod::Method::gcp_iam) return Credentials(GcloudCli{});
  auto it = profile.properties.find("key_file");
  const std::string path = it == profile.properties.end() ? "" : trimmed(it->second);
  // A key_file of nothing but spaces is trimmed to empty and counts as not set. No error arises
  // here; fetch_access_token reports the lack of credentials later.
  if (path.empty()) return Credentials(NoCredentials{});
  auto file = core::open_user_file(path);
  if (!file) {
    // The walk's refusal of a link that would lend this user's file is a
    // sentence of its own, not a system's reason.
    if (file.error().kind == core::ErrorKind::invalid_input &&
        file.error().message.find(" is another user's link to a file of yours") !=
            std::string::npos) {
      return unreadable_file(
          "it is another user's link to a file of yours; copy the file itself and name the copy");
    }
    return unreadable_file(failure_words(file.error()));
  }
  // "too large" is a marker: it is handed in as the message for an oversized file and recognised
  // just below, so both texts must stay equal. The "1 MiB" shown to the user is kMaxKeyFileBytes,
  // 1 << 20 bytes, and has to change with it.
  auto text = core::read_user_file(*file, path, kMaxKeyFileBytes, "too large");
  if (!text) {
    if (text.error().message == "too large") return unreadable_file("it is larger than 1 MiB");
    return unreadable_file(failure_words(text.error()));
  }
  SecretText pem(std::move(*text));
  // Checked ahead of the parser so that a wrongly encoded file gets a message of its own.
  if (!core::is_valid_utf8(pem.str())) return unreadable_file("it is not UTF-8 text");
  return load_key_file(pem.str());
}

core::Result<std::string> service_account_assertion(const ServiceAccount& account,
                                                    std::int64_t now_unix) {
  std::vector<json::Member> header;
  if (account.private_key_id)
    header.push_back({"kid", json::Value::string(*account.private_key_id)});
  std::vector<json::Member> claims;
  claims.push_back({"iss", json::Value::string(account.client_email)});
  claims.push_back({"scope", json::Value::string(std::string(kBigQueryScope))});
  // The audience is the same address the grant is posted to, so both are taken from token_uri.
  claims.push_back({"aud", json::Value::string(account.token_uri)});
  claims.push_back({"iat", json::Value::int64(now_unix)});
  // Google accepts an assertion for at most one hour. Issued at 1000, it expires at 4600.
  claims.push_back({"exp", json::Value::int64(now_unix + 3600)});
  if (!account.key) return core::Error::internal("the token could not be signed");
  auto signed_jwt = core::sign_jwt_rs256(*account.key, json::Value::object(std::move(header)),
                                         json::Value::object(std::move(claims)));
  if (!signed_jwt) return core::Error::internal("the token could not be signed");
  return std::move(*signed_jwt);
}

core::Result<FetchedToken> read_token_answer(std::string_view body) {
  const core::Error unreadable =
      core::Error::auth("The Google token endpoint sent an unreadable answer.");
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return unreadable;
  // These point into `parsed`, so what is returned has to be copied out of them. One left null
  // means the member was absent or null.
  const json::Value* access = nullptr;
  const json::Value* expires = nullptr;
  const json::Value* error = nullptr;
  const json::Value* description = nullptr;
  std::set<std::string_view> seen;
  for (const json::Member& m : parsed->members()) {
    if (!seen.insert(m.key).second) return unreadable;
    const json::Value** slot = m.key == "access_token"        ? &access
                               : m.key == "expires_in"        ? &expires
                               : m.key == "error"             ? &error
                               : m.key == "error_description" ? &description
                                                              : nullptr;
    if (!slot || m.value.is_null()) continue;
    // A known member of the wrong type makes the whole answer unreadable. Refusing a negative
    // expires_in here is what allows it to be read as unsigned further down.
    if (slot == &expires ? !m.value.is_integer() ||
                               (m.value.type() == json::Type::int64 && m.value.as_int64() < 0)
                         : !m.value.is_string())
      return unreadable;
    *slot = &m.value;
  }
  struct Wipe {
    json::Value& v;
    ~Wipe() { cleanse_members(v); }
  } wipe{*parsed};
  // An empty token counts as a refusal. The description is preferred to the bare error code, and
  // with neither the reason reads "no token".
  if (!access || access->as_string().empty()) {
    const std::string why = description ? description->as_string()
                            : error     ? error->as_string()
                                        : std::string("no token");
    return core::Error::auth(
               fmt::format("Google refused the credentials: {}", core::message_excerpt(why)))
        .with_action(kRefusedAction);
  }
  FetchedToken out;
  out.token = SecretText(access->as_string());
  // One hour is assumed when the answer names no lifetime.
  std::chrono::seconds lifetime{3600};
  if (expires) {
    const std::uint64_t secs = expires->as_uint64();
    const auto cap = static_cast<std::uint64_t>(std::chrono::seconds(kMaxTokenLifetime).count());
    // The cap is applied before the cast to a signed type, so a huge value cannot turn negative.
    // 100000 seconds becomes 86400.
    lifetime = std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, cap)));
  }
  out.lifetime = lifetime;
  return out;
}

core::Result<FetchedToken> fetch_access_token(const Credentials& credentials,
                                              const TokenFetch& fetch) {
  if (const auto* sa = std::get_if<ServiceAccount>(&credentials)) {
    // Wall-clock time, because the endpoint compares `iat` with its own clock. The cache's steady
    // clock has no relation to calendar time.
    const std::int64_t now =
        fetch.unix_now ? fetch.unix_now() : static_cast<std::int64_t>(std::time(nullptr));
    ZV_ASSIGN_OR_RETURN(std::string assertion, service_account_assertion(*sa, now));
    // Has to stay alive until post_grant returns, since the pair below only views it.
    SecretText kept(std::move(assertion));
    return post_grant(
        fetch.http, sa->token_uri,
        {{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}, {"assertion", kept.str()}});
  }
  if (const auto* user = std::get_if<AuthorizedUser>(&credentials)) {
    return post_grant(fetch.http, user->token_uri,
                      {{"grant_type", "refresh_token"},
                       {"client_id", user->client_id},
                       {"client_secret", user->client_secret.str()},
                       {"refresh_token", user->refresh_token.str()}});
  }
  if (std::holds_alternative<GcloudCli>(credentials)) {
    // An empty function must not be called: std::function would throw instead of returning an
    // error.
    if (!fetch.cli) {
      return core::Error::auth("The `gcloud` command was not found.")
          .with_action(kInstallGcloudAdvice);
    }
    ZV_ASSIGN_OR_RETURN(std::string token, fetch.cli());
    FetchedToken out;
    out.token = SecretText(std::move(token));
    // The command gives only the token text, so its life is a fixed assumption. With the renewal
    // margin taken off, 420 seconds leave just under 300 of reuse.
    out.lifetime = kCliTokenLifetime;
    return out;
  }
  return core::Error::internal("no credentials");
}

// The default is a steady clock, so setting the system time neither prolongs nor shortens a cached
// token's life.
TokenCache::TokenCache(Clock now)
    : now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })) {}

core::Result<SecretText> TokenCache::current(
    const std::function<core::Result<FetchedToken>()>& fetch) {
  // `fetch` runs under this lock, which is not recursive, so it must not call back into the same
  // cache. A slow fetch also holds up invalidate().
  std::lock_guard lock(mu_);
  // The comparison is strict. A token of 3600 seconds is reused at 3479, as 3479 + 120 is below
  // 3600, and renewed at 3480.
  if (token_ && now_() + kTokenRenewMargin < expiry_) return *token_;
  // Returns here on failure, before either member is touched.
  ZV_ASSIGN_OR_RETURN(FetchedToken fresh, fetch());
  // The clock is read again after the fetch, so the lifetime counts from the answer's arrival.
  expiry_ =
      now_() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(fresh.lifetime);
  token_ = std::move(fresh.token);
  // A copy, so the caller's token survives a later renewal or invalidate().
  return *token_;
}

void TokenCache::invalidate() {
  std::lock_guard lock(mu_);
  // expiry_ can stay as it is, because current() looks at token_ first.
  token_.reset();
}

}  // namespace zv::engines::bigquery
