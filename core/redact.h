#pragma once

#include <span>
#include <string>
#include <string_view>

namespace zv::core {

/// The text that stands in place of a secret.
inline constexpr std::string_view kMask = "***";

/// A copy of `text` with secrets replaced by "***": passwords inside URLs,
/// values of secret-looking keys (password=, "token": ...), quoted literals after
/// PASSWORD or IDENTIFIED BY, and bearer or basic credentials. Runs in time
/// linear in the text; never fails; safe from any thread.
///
/// Besides the plain key words (password, passwd, pwd, secret, token, apikey,
/// accesskey), keys also count when quoted (`{"password":"x"}` keeps the value's
/// quotes: `{"password":"***"}`), when they are one of the compound names
/// access_token, refresh_token, id_token, auth_token and client_secret, and when
/// they are upper-case environment names ending in _PASSWORD, _PASSWD, _PWD,
/// _SECRET, _TOKEN, _APIKEY, _API_KEY, _ACCESSKEY or _ACCESS_KEY, or PGPASSWORD.
/// The compound names also include aws_secret_access_key, aws_session_token,
/// secret_access_key, secret_key and session_token. Account statements are
/// masked beyond the literal after PASSWORD or IDENTIFIED BY: IDENTIFIED
/// WITH|VIA plugin BY|AS|USING 'x' (and OR plugin USING 'x'), PASSWORD('x') and
/// OLD_PASSWORD('x'), Oracle's unquoted IDENTIFIED BY x, IDENTIFIED BY VALUES
/// 'x', a trailing REPLACE with the old password, and SET PASSWORD FOR a = 'x'.
/// `Authorization: Basic xyz` becomes `Authorization: Basic ***`.
std::string redact_secrets(std::string_view text);

/// Masks every exact occurrence of `secret` (when it is at least 3 bytes long),
/// then applies `redact_secrets`.
std::string redact_with_secret(std::string_view text, std::string_view secret);

/// True for a name (a property key, an option, a variable) that names a
/// secret: it holds, in any letter case and anywhere, password, passwd, pwd,
/// secret, token, passphrase, credential, private_key, api_key or access_key,
/// the last three also with "-" or nothing between their halves. Safe from any
/// thread.
bool is_secret_name(std::string_view name);

/// The words `is_secret_name` looks for, lower case, "_" between halves.
std::span<const std::string_view> secret_name_words();

/// A copy of `text` in which the value of every `name=value` or `name: value`
/// pair whose name passes `is_secret_name` ("sslpassword=x",
/// "Passphrase: two words", "credential='x y'") is "***". A quoted value keeps
/// its quotes; an unquoted one after ":" runs to the end of its line, after
/// "=" to the next white space, ";", "&" or ",". Linear; never fails.
std::string redact_secret_pairs(std::string_view text);

namespace internal {

/// `redact_secrets` restricted to its four base rules (URL password, plain key
/// words, SQL password literal, bearer token), without the extra key forms and
/// Basic credentials. Exposed so that tests can hold the scanners against a
/// regular-expression engine.
std::string redact_base_patterns(std::string_view text);

}  // namespace internal

}  // namespace zv::core
