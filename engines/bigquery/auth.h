#pragma once

// Where a BigQuery session's access tokens come from: a Google credentials
// file (a service account's key or an authorized user's refresh token), the
// Google Cloud CLI through the connector's token source, or nothing. The file
// is read and its key parsed once, at connect; tokens are cached per session
// until shortly before they expire.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/profile/conn_config.h"
#include "core/profile/keypair.h"
#include "core/result.h"

namespace zv::engines::common {
class HttpClient;
}

namespace zv::engines::bigquery {

/// Google's OAuth 2.0 token endpoint, used when a key file names none.
inline constexpr std::string_view kDefaultTokenUri = "https://oauth2.googleapis.com/token";
/// The one scope the assertion asks for.
inline constexpr std::string_view kBigQueryScope = "https://www.googleapis.com/auth/bigquery";
/// A credentials file is a few kilobytes; anything past this is not one.
inline constexpr std::uint64_t kMaxKeyFileBytes = 1 << 20;
/// A cached token is renewed when less than this much of its life is left.
inline constexpr std::chrono::seconds kTokenRenewMargin{120};
/// What the CLI's tokens are taken to live (they last an hour; the CLI may have
/// printed one minted a while ago).
inline constexpr std::chrono::seconds kCliTokenLifetime{420};
/// `expires_in` above this is taken as this.
inline constexpr std::chrono::hours kMaxTokenLifetime{24};
inline constexpr std::string_view kInstallGcloudAdvice =
    "Install the Google Cloud CLI and run `gcloud auth login`.";

/// A text that is overwritten when dropped: key material, refresh tokens,
/// client secrets, access tokens.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  SecretText(const SecretText& other) : text_(other.text_) {}
  SecretText& operator=(const SecretText& other);
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  ~SecretText();
  const std::string& str() const { return text_; }
  bool empty() const { return text_.empty(); }

 private:
  void wipe() noexcept;
  std::string text_;
};

struct NoCredentials {};
struct ServiceAccount {
  std::string client_email;
  std::optional<std::string> private_key_id;
  std::string token_uri;
  std::shared_ptr<const core::RsaKeyPair> key;
};
struct AuthorizedUser {
  std::string client_id;
  SecretText client_secret;
  SecretText refresh_token;
  std::string token_uri;
};
struct GcloudCli {};

/// The credential source of one session, chosen once at connect.
using Credentials = std::variant<NoCredentials, ServiceAccount, AuthorizedUser, GcloudCli>;

/// Answers a fresh token from the Google Cloud CLI (the connector runs it).
using TokenSource = std::function<core::Result<std::string>()>;

/// The `auth` error of an unusable credentials file, with `detail` in its message.
core::Error key_file_error(std::string_view detail);

/// Parses a credentials file's text. Failures are `key_file_error`s; only the
/// first problem is reported.
core::Result<Credentials> load_key_file(std::string_view text);

/// The token endpoint of a key file: the default when absent, else the value
/// unchanged when it starts with "https://".
core::Result<std::string> token_uri_or_default(const std::optional<std::string>& token_uri);

/// The profile's credential source: the CLI for `gcp_iam` (the key file is then
/// never opened), else the key file when one is set, else none. The file must be
/// a regular file of at most kMaxKeyFileBytes; otherwise `auth` "The key file
/// could not be read ({})." Blocking (reads the file).
core::Result<Credentials> load_credentials(const core::ConnConfig& profile);

/// The signed JWT of the service account's grant, `now_unix` its `iat`.
core::Result<std::string> service_account_assertion(const ServiceAccount& account,
                                                    std::int64_t now_unix);

struct FetchedToken {
  SecretText token;
  std::chrono::nanoseconds lifetime{};
};

/// Reads the token endpoint's answer: `auth` "The Google token endpoint sent an
/// unreadable answer." or "Google refused the credentials: {}" when it holds no
/// usable token. `expires_in` is capped at kMaxTokenLifetime.
core::Result<FetchedToken> read_token_answer(std::string_view body);

/// What a fetch needs besides the credentials.
struct TokenFetch {
  /// The client that reaches the token endpoint.
  common::HttpClient* http = nullptr;
  /// The CLI's tokens; empty when the connection has none.
  TokenSource cli;
  /// The wall clock in Unix seconds, for the assertion's `iat`.
  std::function<std::int64_t()> unix_now;
};

/// One fresh token. Blocking.
core::Result<FetchedToken> fetch_access_token(const Credentials& credentials,
                                              const TokenFetch& fetch);

/// One session's cached token behind one lock, held across a fetch so that
/// concurrent requests on an empty cache fetch once. Thread-safe.
class TokenCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit TokenCache(Clock now = nullptr);

  /// The cached token while it has more than kTokenRenewMargin to live, else the
  /// one `fetch` answers (stored on success; a failure leaves the cache as it was).
  core::Result<SecretText> current(const std::function<core::Result<FetchedToken>()>& fetch);
  /// Forgets the cached token.
  void invalidate();

 private:
  Clock now_;
  std::mutex mu_;
  // Guarded by mu_.
  std::optional<SecretText> token_;
  std::chrono::steady_clock::time_point expiry_{};
};

}  // namespace zv::engines::bigquery
