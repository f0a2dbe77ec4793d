#pragma once

// The statements that carry out one account change: create, alter, set
// password, rename, drop, grant and revoke, in the user-and-host form of the
// MySQL family or the role form of the PostgreSQL family. Every name and value
// is checked before anything is returned, so a change is planned whole or not
// at all. The builder never sees a password: a `PasswordWriter` gives the text
// that stands in its place.

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/accounts.h"
#include "core/requests.h"
#include "core/result.h"

namespace zv::core {

class SqlDialect;

/// Takes the change's password and returns the text to write in its place:
/// "***" for previews, confirmations and history; the engine's encoded
/// password only for the statements handed to `UserAdmin::apply`, which no
/// caller may log, store or quote in an error.
using PasswordWriter = std::function<std::string(std::string_view password)>;

/// The writer of previews, confirmations and history: always "***".
const PasswordWriter& masked_password_writer();

inline constexpr std::size_t kMaxAccountNameChars = 128;
inline constexpr std::size_t kMaxHostChars = 255;
inline constexpr std::size_t kMaxObjectNameChars = 128;
inline constexpr std::size_t kMaxExpiryChars = 40;

/// Passes a name with a character that is not white space, at most `maximum`
/// characters (white space included) and no control character (U+0000..U+001F,
/// U+007F..U+009F); otherwise `invalid_input` "{subject} must be 1–{maximum}
/// characters, without control characters.". The name is never quoted back.
Status check_name_length(std::string_view name, std::string_view subject, std::size_t maximum);

/// The quoted name, with "@" and the quoted host when the model is user-and-host
/// and the host is not empty (a role-model server ignores the host).
Result<std::string> account_name_sql(const SqlDialect& dialect, const AccountModel& model,
                                     const AccountRef& account);

/// The string literal of what `writer` gives for the password.
std::string password_literal(const SqlDialect& dialect, const PasswordWriter& writer,
                             std::string_view password);
/// " IDENTIFIED BY " and `password_literal`.
std::string identified_by_clause(const SqlDialect& dialect, const PasswordWriter& writer,
                                 std::string_view password);

/// The clauses of the attributes in the fixed order flags, connection limit,
/// expiry, resource limits, lock, password expiry. A setting the model lacks
/// fails `unsupported`; a bad value `invalid_input`; the first failure ends it.
Result<std::vector<std::string>> account_attribute_clauses(const SqlDialect& dialect,
                                                           const AccountModel& model,
                                                           const AccountAttributes& attributes);
/// Empty for no clauses, else " WITH a b" (role form) or " a b".
std::string attribute_clause_suffix(std::span<const std::string> clauses, bool role_form);

/// The named privileges, normalised (white space collapsed, upper case), in the
/// catalogue order of the level, each once, joined with ", "; "ALL PRIVILEGES"
/// when any is ALL or ALL PRIVILEGES. Fails `unsupported` for a level without
/// a group, `invalid_input` for no names or a name outside the group.
Result<std::string> grant_privilege_list(const AccountModel& model, GrantLevel level,
                                         std::span<const std::string> names);
/// The ON object of a grant ("*.*", "`d`.*", "DATABASE d", "SCHEMA s", ...).
/// In the role form the database of a schema or table target is not written:
/// the statements run in it.
Result<std::string> grant_target_clause(const SqlDialect& dialect, const AccountModel& model,
                                        const GrantTarget& target);
/// The catalogue level of the target's form.
GrantLevel grant_level(const GrantTarget& target);

/// Nothing when `roles`, else `unsupported` "This server version has no roles.".
Status no_roles_error(bool roles);
/// `unsupported` "This server has no password expiry.".
Error no_password_expiry_error();

/// The statements that carry out the change, without final ";", in the order
/// they must run; the user-and-host form for a `user_host` model, else the
/// role form. Fails without a statement when the model does not offer a
/// setting or a name or value is bad; no error quotes a password.
Result<std::vector<std::string>> user_change_statements(const SqlDialect& dialect,
                                                        const AccountModel& model,
                                                        const UserChange& change,
                                                        const PasswordWriter& writer);

/// The reasons the confirmation shows for the change; empty for a harmless one.
std::vector<std::string> user_change_risks(const UserChange& change);

}  // namespace zv::core
