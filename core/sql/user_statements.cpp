/*
 * Turns one account change into the SQL statements that carry it out, in the order they have to
 * run, or into an error with no partial list. user_change_statements() hands the change to a
 * builder for its kind, and the builders take names, clauses and privileges from shared helpers
 * that check them against the server's AccountModel. The model also decides between two syntaxes:
 * the user-and-host form of the MySQL family and the role form. Passwords pass through a
 * PasswordWriter, so the same builders can produce a masked text. Nothing is executed here.
 */
#include "core/sql/user_statements.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <optional>

#include "core/dialect/dialect.h"
#include "core/text.h"

namespace zv::core {
namespace {

// Indexed by the numeric value of AccountFlag, so the words must stay in the order of that
// enumeration. The switched-off form is made by putting NO in front: LOGIN becomes NOLOGIN.
constexpr std::array<std::string_view, 7> kFlagWords = {
    "LOGIN", "SUPERUSER", "CREATEDB", "CREATEROLE", "INHERIT", "REPLICATION", "BYPASSRLS"};

// The argument completes the sentence, be it a keyword or a phrase: "This server has no
// BYPASSRLS."
Error no_setting(std::string_view what) {
  return Error::unsupported(fmt::format("This server has no {}.", what));
}

// The bytes of the character at `i`: a whole UTF-8 sequence, or one byte that
// does not start one, so that stray bytes count towards the length too.
std::size_t character_bytes(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t length = 1;
  // The high bits of the first byte give the length: 110 starts two bytes, 1110 three, 11110 four.
  // For the bytes C3 A9, C3 & E0 is C0, so the length is 2.
  if ((b0 & 0xE0) == 0xC0) {
    length = 2;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4;
  }
  // A sequence cut off by the end of the text counts as a single byte, as does one with a wrong
  // follow-up byte below. The caller thus moves on by at least one byte and stays inside the text.
  if (i + length > s.size()) return 1;
  for (std::size_t k = 1; k < length; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return length;
}

// The one test that picks the syntax throughout: true means USER statements and an optional host,
// false means ROLE statements.
bool user_host_form(const AccountModel& model) { return model.model == AccountKind::user_host; }

// Spelled out because std::isspace depends on the locale and is undefined for a negative char,
// which a UTF-8 byte can be.
bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Runs of white space become one space, the ends lose theirs, letters go to
// upper case: " select  view " and "SELECT VIEW" name the same privilege.
std::string normalise_privilege(std::string_view name) {
  std::string out;
  bool pending_space = false;
  for (char c : name) {
    if (is_ascii_space(c)) {
      // Only notes the gap; the space is written once another character follows. In " select  view
      // " the first gap is ignored because nothing has been written yet, and the last one is
      // dropped because nothing comes after it.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out += c;
  }
  return ascii_upper(out);
}

// A date, a time and a zone offset in digits and a few signs, or infinity:
// nothing that could end the literal or read as another setting.
bool is_expiry_text(std::string_view text) {
  // Tested first, in any letter case, because the word would fail the rule below that the text
  // starts with a digit.
  if (ascii_upper(text) == "INFINITY") return true;
  // From here on only the shape is checked, not the calendar: "99-99" passes and is left for the
  // server to judge.
  if (text.empty() || text.size() > kMaxExpiryChars || !is_ascii_digit(text.front())) return false;
  return std::ranges::all_of(text, [](char c) {
    return is_ascii_digit(c) || c == ' ' || c == '-' || c == ':' || c == '+' || c == '.' ||
           c == 'T';
  });
}

// Returns a pointer into the model, so the result must not outlive it. Null means that the server
// grants nothing at this level.
const PrivilegeGroup* group_for(const AccountModel& model, GrantLevel level) {
  for (const auto& g : model.levels) {
    if (g.level == level) return &g;
  }
  return nullptr;
}

Status check_account(const AccountModel& model, const AccountRef& account) {
  ZV_TRY(check_name_length(account.name, "The account name", kMaxAccountNameChars));
  // An empty host counts as no host, and the role form ignores the host altogether.
  // account_name_sql() uses the same condition when it writes the host; if the two differed, an
  // unchecked host could reach a statement.
  if (user_host_form(model) && account.host && !account.host->empty()) {
    ZV_TRY(check_name_length(*account.host, "The host", kMaxHostChars));
  }
  return ok();
}

using Statements = std::vector<std::string>;

// Names and clauses are resolved before the first statement is put together, so a bad role name at
// the end of the list still yields an error instead of a half-finished change.
Result<Statements> create_statements(const SqlDialect& d, const AccountModel& model,
                                     const UserChange::Create& c, const PasswordWriter& writer) {
  ZV_ASSIGN_OR_RETURN(const std::string account, account_name_sql(d, model, c.account));
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> clauses,
                      account_attribute_clauses(d, model, c.attributes));
  std::vector<std::string> members;
  for (const auto& role : c.member_of) {
    ZV_ASSIGN_OR_RETURN(std::string name, account_name_sql(d, model, role));
    members.push_back(std::move(name));
  }
  // Role support is needed only when memberships are asked for; a server without roles can still
  // create a plain user.
  if (!members.empty()) ZV_TRY(no_roles_error(model.roles));

  Statements out;
  if (user_host_form(model)) {
    if (c.role) {
      ZV_TRY(no_roles_error(model.roles));
      // The clause list stands for any attribute here, so this one test catches limits, lock and
      // password expiry together.
      if (c.password || !clauses.empty()) {
        return Error::invalid_input(
            "A role has no password, limits or lock; set them on the users.");
      }
      out.push_back("CREATE ROLE " + account);
    } else {
      // IDENTIFIED BY has to come before the limits and the lock in CREATE USER, so it is written
      // separately and not added to the clauses.
      out.push_back(fmt::format("CREATE USER {}{}{}", account,
                                c.password ? identified_by_clause(d, writer, *c.password) : "",
                                attribute_clause_suffix(clauses, false)));
    }
  } else {
    // In the role form the password is one more option of the WITH list. c.role is not consulted
    // in this branch: users and roles are both made with CREATE ROLE, and the LOGIN flag tells
    // them apart.
    if (c.password) clauses.push_back("PASSWORD " + password_literal(d, writer, *c.password));
    out.push_back("CREATE ROLE " + account + attribute_clause_suffix(clauses, true));
  }
  // Runs after the CREATE because the account has to exist before it can be granted anything. Two
  // memberships give three statements in all.
  for (const auto& role : members) out.push_back(fmt::format("GRANT {} TO {}", role, account));
  return out;
}

Result<Statements> alter_statements(const SqlDialect& d, const AccountModel& model,
                                    const UserChange::Alter& c) {
  ZV_ASSIGN_OR_RETURN(const std::vector<std::string> clauses,
                      account_attribute_clauses(d, model, c.attributes));
  // Without clauses the statement would end after the account name, so an empty change is refused.
  if (clauses.empty()) return Error::invalid_input("Nothing to change.");
  ZV_ASSIGN_OR_RETURN(const std::string account, account_name_sql(d, model, c.account));
  const bool role_form = !user_host_form(model);
  return Statements{fmt::format("{} {}{}", role_form ? "ALTER ROLE" : "ALTER USER", account,
                                attribute_clause_suffix(clauses, role_form))};
}

Result<Statements> set_password_statements(const SqlDialect& d, const AccountModel& model,
                                           const UserChange::SetPassword& c,
                                           const PasswordWriter& writer) {
  ZV_ASSIGN_OR_RETURN(const std::string account, account_name_sql(d, model, c.account));
  if (user_host_form(model)) {
    // Only the role form can take a password away, with PASSWORD NULL below, so a missing one is
    // refused here. An empty string is a password that is present and passes this test.
    if (!c.password) return Error::invalid_input("Enter the new password.");
    return Statements{fmt::format("ALTER USER {} IDENTIFIED BY {}", account,
                                  password_literal(d, writer, *c.password))};
  }
  if (!c.password) return Statements{fmt::format("ALTER ROLE {} PASSWORD NULL", account)};
  return Statements{
      fmt::format("ALTER ROLE {} PASSWORD {}", account, password_literal(d, writer, *c.password))};
}

Result<Statements> rename_statements(const SqlDialect& d, const AccountModel& model,
                                     const UserChange::Rename& c) {
  if (!model.rename) return Error::unsupported("This server cannot rename accounts.");
  ZV_ASSIGN_OR_RETURN(const std::string old_name, account_name_sql(d, model, c.account));
  // The new name keeps the old host, so renaming a user changes the part before the @ and leaves
  // the part after it as it was.
  ZV_ASSIGN_OR_RETURN(const std::string new_name,
                      account_name_sql(d, model, AccountRef{c.new_name, c.account.host}));
  if (user_host_form(model)) {
    return Statements{fmt::format("RENAME USER {} TO {}", old_name, new_name)};
  }
  return Statements{fmt::format("ALTER ROLE {} RENAME TO {}", old_name, new_name)};
}

Result<Statements> drop_statements(const SqlDialect& d, const AccountModel& model,
                                   const UserChange::Drop& c) {
  ZV_ASSIGN_OR_RETURN(const std::string account, account_name_sql(d, model, c.account));
  // Refused instead of skipped, so the account is not dropped while the request about its objects
  // goes unanswered.
  if ((c.reassign_to || c.drop_owned) && !model.owned_objects) {
    return Error::unsupported("This server has no REASSIGN OWNED or DROP OWNED.");
  }
  Statements out;
  // The order matters: REASSIGN OWNED hands the objects over before DROP OWNED removes what is
  // left, and both precede DROP ROLE, which PostgreSQL refuses while the role still owns
  // something.
  if (c.reassign_to) {
    ZV_ASSIGN_OR_RETURN(const std::string heir,
                        account_name_sql(d, model, AccountRef{*c.reassign_to, std::nullopt}));
    out.push_back(fmt::format("REASSIGN OWNED BY {} TO {}", account, heir));
  }
  if (c.drop_owned) out.push_back("DROP OWNED BY " + account);
  // c.role matters only in the user-and-host form; otherwise the word is ROLE in either case.
  const bool role = !user_host_form(model) || c.role;
  out.push_back(fmt::format("DROP {} {}", role ? "ROLE" : "USER", account));
  return out;
}

Result<Statements> grant_statements(const SqlDialect& d, const AccountModel& model,
                                    const UserChange::Grant& c) {
  // The level comes from the target itself, so privileges for a table are checked against the
  // table group and cannot be mixed with another level's.
  ZV_ASSIGN_OR_RETURN(const std::string privileges,
                      grant_privilege_list(model, grant_level(c.target), c.privileges));
  ZV_ASSIGN_OR_RETURN(const std::string target, grant_target_clause(d, model, c.target));
  ZV_ASSIGN_OR_RETURN(const std::string account, account_name_sql(d, model, c.account));
  return Statements{fmt::format("GRANT {} ON {} TO {}{}", privileges, target, account,
                                c.grant_option ? " WITH GRANT OPTION" : "")};
}

Result<Statements> revoke_statements(const SqlDialect& d, const AccountModel& model,
                                     const UserChange::Revoke& c) {
  ZV_ASSIGN_OR_RETURN(const std::string target, grant_target_clause(d, model, c.target));
  ZV_ASSIGN_OR_RETURN(const std::string account, account_name_sql(d, model, c.account));
  // Checked before the branch below, so removing just the grant option still needs a valid
  // privilege list, even in the form whose statement does not name the privileges.
  ZV_ASSIGN_OR_RETURN(const std::string privileges,
                      grant_privilege_list(model, grant_level(c.target), c.privileges));
  if (user_host_form(model) && c.grant_option_only) {
    // The MySQL family revokes the grant option as a privilege of its own.
    return Statements{fmt::format("REVOKE GRANT OPTION ON {} FROM {}", target, account)};
  }
  // GRANT OPTION FOR takes away the right to pass the privileges on and leaves the account the
  // privileges themselves.
  return Statements{fmt::format("REVOKE {}{} ON {} FROM {}",
                                c.grant_option_only ? "GRANT OPTION FOR " : "", privileges, target,
                                account)};
}

Result<Statements> grant_role_statements(const SqlDialect& d, const AccountModel& model,
                                         const UserChange::GrantRole& c) {
  // Stands first, so a server without roles gives that answer whatever the two names look like.
  ZV_TRY(no_roles_error(model.roles));
  ZV_ASSIGN_OR_RETURN(const std::string role, account_name_sql(d, model, c.role));
  ZV_ASSIGN_OR_RETURN(const std::string account, account_name_sql(d, model, c.account));
  return Statements{
      fmt::format("GRANT {} TO {}{}", role, account, c.admin_option ? " WITH ADMIN OPTION" : "")};
}

Result<Statements> revoke_role_statements(const SqlDialect& d, const AccountModel& model,
                                          const UserChange::RevokeRole& c) {
  ZV_TRY(no_roles_error(model.roles));
  ZV_ASSIGN_OR_RETURN(const std::string role, account_name_sql(d, model, c.role));
  ZV_ASSIGN_OR_RETURN(const std::string account, account_name_sql(d, model, c.account));
  return Statements{fmt::format("REVOKE {} FROM {}", role, account)};
}

// Joins several lambdas into one callable, so that std::visit picks the body by the type held in
// the variant. An alternative that no lambda accepts fails to compile, which points to this code
// when a new kind is added.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// clang 16 does not deduce an aggregate's template arguments without a guide.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// Ignores the password and gives a fixed text, so not even its length shows. The mask still goes
// through password_literal() and keeps the shape of the statement. Being static, the writer
// outlives the references handed out.
const PasswordWriter& masked_password_writer() {
  static const PasswordWriter kWriter = [](std::string_view) { return std::string("***"); };
  return kWriter;
}

// The maximum is in characters, not bytes: the two bytes C3 A9 count as one, while a stray byte
// counts as one by itself.
Status check_name_length(std::string_view name, std::string_view subject, std::size_t maximum) {
  std::size_t chars = 0;
  bool control = false;
  for (std::size_t i = 0; i < name.size(); ++chars) {
    const std::size_t length = character_bytes(name, i);
    const std::string_view seq = name.substr(i, length);
    const auto b0 = static_cast<unsigned char>(seq[0]);
    // Catches the control characters below the space, and DEL; the two-byte ones follow.
    if (b0 < 0x20 || b0 == 0x7F) control = true;
    // U+0080..U+009F are C2 80..C2 9F.
    if (length == 2 && b0 == 0xC2 && static_cast<unsigned char>(seq[1]) <= 0x9F) control = true;
    i += length;
  }
  // Trimming serves only to find names that are blank throughout. A name with spaces at its ends
  // is accepted as it is, and those spaces count towards the maximum.
  if (control || chars > maximum || trim_unicode_space(name).empty()) {
    return Error::invalid_input(
        fmt::format("{} must be 1–{} characters, without control characters.", subject, maximum));
  }
  return ok();
}

// The builders get every account name through here, so none reaches a statement without its length
// check. Name and host are quoted separately with the @ between them; quoted as one piece, the @
// would become part of the name.
Result<std::string> account_name_sql(const SqlDialect& dialect, const AccountModel& model,
                                     const AccountRef& account) {
  ZV_TRY(check_account(model, account));
  std::string out = dialect.quote_identifier(account.name);
  if (user_host_form(model) && account.host && !account.host->empty()) {
    out += "@" + dialect.quote_identifier(*account.host);
  }
  return out;
}

// The writer runs before the quoting, so whatever it returns ends up inside a string literal of
// the dialect.
std::string password_literal(const SqlDialect& dialect, const PasswordWriter& writer,
                             std::string_view password) {
  return dialect.string_literal(writer(password));
}

// Begins with a space because create_statements() puts it directly behind the account name, or an
// empty string when there is no password.
std::string identified_by_clause(const SqlDialect& dialect, const PasswordWriter& writer,
                                 std::string_view password) {
  return " IDENTIFIED BY " + password_literal(dialect, writer, password);
}

// The clauses come out in a fixed order, whatever order the caller filled the attributes in. An
// absent attribute adds nothing, while one the server lacks is an error and is not silently
// dropped. The limits precede the lock and password expiry because the MySQL family expects them
// there.
Result<std::vector<std::string>> account_attribute_clauses(const SqlDialect& dialect,
                                                           const AccountModel& model,
                                                           const AccountAttributes& attributes) {
  std::vector<std::string> out;
  for (const FlagSetting& s : attributes.flags) {
    const std::string_view word = kFlagWords[static_cast<std::size_t>(s.flag)];
    if (std::ranges::find(model.flags, s.flag) == model.flags.end()) return no_setting(word);
    out.push_back(s.on ? std::string(word) : "NO" + std::string(word));
  }
  if (attributes.connection_limit) {
    if (!model.connection_limit) return no_setting("connection limit");
    // -1 lifts the limit and 0 is a real value that passes, so only -2 and below are refused.
    if (*attributes.connection_limit < -1) {
      return Error::invalid_input("The connection limit must be -1 (none) or more.");
    }
    out.push_back(fmt::format("CONNECTION LIMIT {}", *attributes.connection_limit));
  }
  if (attributes.valid_until) {
    // A view into the attribute, not a copy. The trimmed text is both what is checked and what is
    // written, so blanks around the date do no harm.
    const std::string_view text = trim_unicode_space(*attributes.valid_until);
    if (!model.valid_until) return no_setting("password expiry time");
    if (!is_expiry_text(text)) {
      return Error::invalid_input("Enter the expiry as YYYY-MM-DD [HH:MM:SS], or infinity.");
    }
    out.push_back("VALID UNTIL " + dialect.string_literal(text));
  }
  if (attributes.limits) {
    if (!model.resource_limits) return no_setting("resource limits");
    const ResourceLimits& l = *attributes.limits;
    if (l.max_queries_per_hour < 0 || l.max_updates_per_hour < 0 ||
        l.max_connections_per_hour < 0 || l.max_user_connections < 0) {
      return Error::invalid_input("Limits must be 0 (unlimited) or more.");
    }
    // This clause brings its own WITH, since the suffix for the user-and-host form adds none. All
    // four numbers are always written, so a caller changing one limit has to pass the present
    // values of the others.
    out.push_back(fmt::format(
        "WITH MAX_QUERIES_PER_HOUR {} MAX_UPDATES_PER_HOUR {} MAX_CONNECTIONS_PER_HOUR {} "
        "MAX_USER_CONNECTIONS {}",
        l.max_queries_per_hour, l.max_updates_per_hour, l.max_connections_per_hour,
        l.max_user_connections));
  }
  // There are three states: absent leaves the lock alone, true locks the account and false unlocks
  // it.
  if (attributes.locked) {
    if (!model.lock) return no_setting("account lock");
    out.emplace_back(*attributes.locked ? "ACCOUNT LOCK" : "ACCOUNT UNLOCK");
  }
  if (attributes.expire_password) {
    if (!model.expire_password) return no_password_expiry_error();
    out.emplace_back("PASSWORD EXPIRE");
  }
  return out;
}

// Includes the leading space, so it can follow the account name directly. LOGIN and CREATEDB give
// " WITH LOGIN CREATEDB" in the role form and " LOGIN CREATEDB" in the other; no clauses give an
// empty string.
std::string attribute_clause_suffix(std::span<const std::string> clauses, bool role_form) {
  if (clauses.empty()) return {};
  return fmt::format("{}{}", role_form ? " WITH " : " ", fmt::join(clauses, " "));
}

Result<std::string> grant_privilege_list(const AccountModel& model, GrantLevel level,
                                         std::span<const std::string> names) {
  const PrivilegeGroup* group = group_for(model, level);
  if (group == nullptr) {
    return Error::unsupported("Privileges cannot be granted at this level on this server.");
  }
  if (names.empty()) return Error::invalid_input("Choose at least one privilege.");
  std::vector<std::string> wanted;
  wanted.reserve(names.size());
  for (const auto& n : names) wanted.push_back(normalise_privilege(n));
  // ALL absorbs the rest of the request: "all" beside "select" gives ALL PRIVILEGES. This returns
  // before the names are checked one by one, so an unknown name next to ALL is not reported.
  if (std::ranges::any_of(
          wanted, [](const std::string& n) { return n == "ALL" || n == "ALL PRIVILEGES"; })) {
    return std::string("ALL PRIVILEGES");
  }
  // Privilege names are written without quotes, so only words that match the level's own list
  // exactly may go on.
  for (const auto& n : wanted) {
    if (std::ranges::find(group->privileges, n) == group->privileges.end()) {
      return Error::invalid_input(
          fmt::format("{} cannot be granted at this level.", message_excerpt(n)));
    }
  }
  std::vector<std::string_view> chosen;
  // Walks the group and not the request, which fixes the order and removes repeats. With SELECT,
  // INSERT, UPDATE in the group, asking for "update, select, update" gives "SELECT, UPDATE".
  for (const auto& p : group->privileges) {
    if (std::ranges::find(wanted, p) != wanted.end()) chosen.push_back(p);
  }
  return fmt::format("{}", fmt::join(chosen, ", "));
}

// Relies on the variant listing its alternatives in the order of GrantLevel's values; moving one
// without the other would check privileges against the wrong group.
GrantLevel grant_level(const GrantTarget& target) {
  return static_cast<GrantLevel>(target.v.index());
}

Result<std::string> grant_target_clause(const SqlDialect& dialect, const AccountModel& model,
                                        const GrantTarget& target) {
  const bool user_host = user_host_form(model);
  auto q = [&](std::string_view name) { return dialect.quote_identifier(name); };
  // The server and schema branches write the same text in both forms. A level the server does not
  // know is turned away by grant_privilege_list(), which the grant and revoke builders call for
  // the same target.
  return std::visit(
      Overloaded{
          [&](const GrantTarget::Server&) -> Result<std::string> { return std::string("*.*"); },
          [&](const GrantTarget::Database& t) -> Result<std::string> {
            ZV_TRY(check_name_length(t.database, "The database", kMaxObjectNameChars));
            // The user-and-host form marks a database by the ".*" behind its name, the role form
            // by the keyword in front.
            return user_host ? q(t.database) + ".*" : "DATABASE " + q(t.database);
          },
          [&](const GrantTarget::Schema& t) -> Result<std::string> {
            ZV_TRY(check_name_length(t.schema, "The schema", kMaxObjectNameChars));
            return "SCHEMA " + q(t.schema);
          },
          [&](const GrantTarget::SchemaTables& t) -> Result<std::string> {
            ZV_TRY(check_name_length(t.schema, "The schema", kMaxObjectNameChars));
            return "ALL TABLES IN SCHEMA " + q(t.schema);
          },
          [&](const GrantTarget::Table& t) -> Result<std::string> {
            if (user_host) {
              ZV_TRY(check_name_length(t.database, "The database", kMaxObjectNameChars));
              ZV_TRY(check_name_length(t.table, "The table", kMaxObjectNameChars));
              return q(t.database) + "." + q(t.table);
            }
            // The role form insists on a schema, because a bare table name would be looked up
            // through the search path and could mean another table. t.database is not used in this
            // form.
            if (!t.schema) return Error::invalid_input("Choose the table's schema.");
            ZV_TRY(check_name_length(*t.schema, "The schema", kMaxObjectNameChars));
            ZV_TRY(check_name_length(t.table, "The table", kMaxObjectNameChars));
            return "TABLE " + q(*t.schema) + "." + q(t.table);
          },
      },
      target.v);
}

// Despite its name it returns success when roles is true, so callers can pass the model's flag and
// wrap the call in ZV_TRY.
Status no_roles_error(bool roles) {
  if (roles) return ok();
  return Error::unsupported("This server version has no roles.");
}

Error no_password_expiry_error() { return no_setting("password expiry"); }

Result<std::vector<std::string>> user_change_statements(const SqlDialect& dialect,
                                                        const AccountModel& model,
                                                        const UserChange& change,
                                                        const PasswordWriter& writer) {
  const SqlDialect& d = dialect;
  // The writer goes only to the two builders whose changes can carry a password. The lambdas
  // capture by reference, which is fine because std::visit calls them before this function
  // returns.
  return std::visit(
      Overloaded{
          [&](const UserChange::Create& c) { return create_statements(d, model, c, writer); },
          [&](const UserChange::Alter& c) { return alter_statements(d, model, c); },
          [&](const UserChange::SetPassword& c) {
            return set_password_statements(d, model, c, writer);
          },
          [&](const UserChange::Rename& c) { return rename_statements(d, model, c); },
          [&](const UserChange::Drop& c) { return drop_statements(d, model, c); },
          [&](const UserChange::Grant& c) { return grant_statements(d, model, c); },
          [&](const UserChange::Revoke& c) { return revoke_statements(d, model, c); },
          [&](const UserChange::GrantRole& c) { return grant_role_statements(d, model, c); },
          [&](const UserChange::RevokeRole& c) { return revoke_role_statements(d, model, c); },
      },
      change.v);
}

// Looks at the change alone, without a model or dialect, so it can warn about a change that the
// server would then refuse. An empty list means there is no warning for that kind of change.
std::vector<std::string> user_change_risks(const UserChange& change) {
  if (const auto* drop = std::get_if<UserChange::Drop>(&change.v)) {
    std::vector<std::string> out = {"Dropping the account ends its access to the server."};
    // Added after the general warning, so a drop that also removes the role's objects gives two
    // entries.
    if (drop->drop_owned) {
      out.emplace_back("DROP OWNED drops every object the role owns in this database.");
    }
    return out;
  }
  if (std::holds_alternative<UserChange::Revoke>(change.v) ||
      std::holds_alternative<UserChange::RevokeRole>(change.v)) {
    return {"Revoking privileges can break applications that use this account."};
  }
  return {};
}

}  // namespace zv::core
