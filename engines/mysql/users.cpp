/*
 * Reads accounts and privileges from the server's system tables into plain structs and writes
 * those structs as JSON. read_accounts first learns who is connected, then loads the user rows and
 * the role memberships and joins the two in memory. read_privileges combines the SHOW GRANTS text
 * with information_schema rows, which add_grant_row groups by object. A refused read leaves a note
 * in the unavailable list beside whatever else was read, but a failed CURRENT_USER() query ends
 * read_accounts with an error. password_literals works on statement text alone and needs no
 * connection.
 */
#include "engines/mysql/users.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "core/redact.h"
#include "engines/mysql/catalog_rows.h"

namespace zv::engines::mysql {

using core::Result;

namespace {

// Flags come in several spellings, such as Y from an enum column and 1 from a comparison. Any
// other text, and NULL, is false.
bool truthy(const core::TextRow& row, std::size_t i) {
  const std::optional<std::string> v = core::row_opt_text(row, i);
  return v && (*v == "Y" || *v == "1" || *v == "true");
}

std::int64_t int_or_0(const core::TextRow& row, std::size_t i) {
  return cell_i64(row, i).value_or(0);
}

// A name like b`q becomes `b``q`, so a backtick inside it cannot end the identifier early.
std::string backticked(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

// Hosts are compared as optionals, so a missing host differs from an empty one. Both sides must
// therefore be read the same way, as read_accounts does with row_opt_text.
bool same_account(std::string_view name, const std::optional<std::string>& host,
                  const core::AccountRef& other) {
  return name == other.name && host == other.host;
}

struct Membership {
  core::AccountRef member;
  core::AccountRef role;
};

bool is_white_space_byte(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Changes bytes in place and keeps the length, so an offset found in the result is valid in the
// original text. password_literals depends on that.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An absent value is written as null and the key is kept, so readers can tell "unknown" from an
// empty text.
void write_opt(core::json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  v ? w.string(*v) : w.null();
}

void write_account_ref(core::json::Writer& w, const core::AccountRef& r) {
  w.begin_object().member("name", r.name);
  write_opt(w, "host", r.host);
  w.end_object();
}

void write_notes(core::json::Writer& w, const std::vector<std::string>& notes) {
  w.key("unavailable").begin_array();
  for (const auto& n : notes) w.string(n);
  w.end_array();
}

}  // namespace

bool roles_supported(Flavour flavour, std::string_view version) {
  if (flavour == Flavour::mariadb) return true;
  if (flavour != Flavour::mysql) return false;
  std::size_t at = 0;
  while (at < version.size()) {
    while (at < version.size() && is_white_space_byte(version[at])) ++at;
    std::size_t end = at;
    while (end < version.size() && !is_white_space_byte(version[end])) ++end;
    const std::string_view piece = version.substr(at, end - at);
    // The first word that starts with a digit decides. In "MySQL 8.0.36" the word "MySQL" is
    // passed over and "8" is cut from "8.0.36", giving true; "5.7.44" gives 5 and false. The major
    // part must be digits throughout, so "8-log" is false.
    if (!piece.empty() && piece.front() >= '0' && piece.front() <= '9') {
      const std::string_view major = piece.substr(0, piece.find('.'));
      std::uint32_t n = 0;
      const auto [ptr, ec] = std::from_chars(major.data(), major.data() + major.size(), n);
      return ec == std::errc{} && ptr == major.data() + major.size() && n >= 8;
    }
    at = end;
  }
  return false;
}

core::AccountRef split_current_user(std::string_view text) {
  // A user name may contain "@" but a host may not, so the last one is the separator: "a@b@%"
  // gives name "a@b" and host "%".
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos) return core::AccountRef{std::string(text), std::nullopt};
  return core::AccountRef{std::string(text.substr(0, at)), std::string(text.substr(at + 1))};
}

std::string account_target(const core::AccountRef& account) {
  if (!account.host) return backticked(account.name);
  return fmt::format("{}@{}", backticked(account.name), backticked(*account.host));
}

void add_grant_row(std::vector<GrantEntry>& grants, const core::TextRow& row) {
  const std::int64_t level = int_or_0(row, 0);
  GrantEntry entry;
  // The numbers are the constants that the union in read_privileges selects: 0 for server, 1 for
  // database, 2 for table. An unreadable level counts as 0.
  entry.level = level == 0   ? core::GrantLevel::server
                : level == 1 ? core::GrantLevel::database
                             : core::GrantLevel::table;
  if (entry.level == core::GrantLevel::table) entry.object_kind = "table";
  entry.database = core::row_opt_text(row, 1);
  entry.object = core::row_opt_text(row, 2);
  const core::GrantedPrivilege privilege{core::row_text(row, 3), core::row_text(row, 4) == "YES"};
  // Searches from the back because read_privileges sorts its rows by level, schema and table, so a
  // matching entry is normally the last one. SELECT and INSERT on mysql.db arrive as two rows and
  // end as one entry with two privileges; an equal privilege seen again is dropped.
  for (auto g = grants.rbegin(); g != grants.rend(); ++g) {
    if (g->level != entry.level || g->database != entry.database || g->object != entry.object)
      continue;
    if (std::find(g->privileges.begin(), g->privileges.end(), privilege) == g->privileges.end()) {
      g->privileges.push_back(privilege);
    }
    return;
  }
  entry.privileges.push_back(privilege);
  grants.push_back(std::move(entry));
}

Result<AccountList> read_accounts(CatalogContext& ctx, std::string_view version) {
  ZV_ASSIGN_OR_RETURN(std::vector<core::TextRow> who, ctx.conn.rows("SELECT CURRENT_USER()", {}));
  const core::AccountRef current =
      split_current_user(who.empty() ? "" : core::row_text(who.front(), 0));
  AccountList list;
  // Both queries must keep the same column positions, because the loop below reads cells by index.
  // Column 9 is the role flag: MariaDB stores one, while for MySQL it is inferred from an account
  // that is locked, expired and has no authentication string, as CREATE ROLE leaves it. The LIKE
  // in ORDER BY yields 0 or 1 and so puts system accounts last. The LEFT JOIN keeps users that
  // have no global_priv row.
  auto rows =
      ctx.flavour == Flavour::mysql
          ? ctx.conn.rows(
                "SELECT User, Host, account_locked, password_expired, plugin, max_questions, "
                "max_updates, max_connections, max_user_connections, account_locked = 'Y' AND "
                "password_expired = 'Y' AND authentication_string = '' FROM mysql.user ORDER BY "
                "User "
                "LIKE 'mysql.%', User, Host",
                {})
          : ctx.conn.rows(
                "SELECT u.User, u.Host, JSON_VALUE(g.Priv, '$.account_locked'), "
                "u.password_expired, "
                "u.plugin, u.max_questions, u.max_updates, u.max_connections, "
                "u.max_user_connections, "
                "u.is_role FROM mysql.user u LEFT JOIN mysql.global_priv g ON g.User = u.User AND "
                "g.Host = u.Host ORDER BY u.User LIKE 'mariadb.%', u.User, u.Host",
                {});
  // Without the user table the list still holds the connected account. Its lock state, expiry,
  // plugin and limits stay unset and are written as null, which does not claim "unlocked" or "no
  // limit".
  if (!rows) {
    list.unavailable.push_back(fmt::format(
        "Other accounts need SELECT on the mysql system database: {}", rows.error().message));
    AccountInfo self;
    self.name = current.name;
    self.host = current.host;
    self.current = true;
    list.accounts.push_back(std::move(self));
    return list;
  }
  std::vector<Membership> memberships;
  // Servers without roles are not asked, so they produce no note about a missing table. Both
  // queries give the member first and the role second. MariaDB's mapping has no role host, so ''
  // is selected to equal the empty Host of role rows in mysql.user.
  if (roles_supported(ctx.flavour, version)) {
    auto edges =
        ctx.flavour == Flavour::mysql
            ? ctx.conn.rows(
                  "SELECT TO_USER, TO_HOST, FROM_USER, FROM_HOST FROM mysql.role_edges ORDER BY 3, "
                  "4",
                  {})
            : ctx.conn.rows("SELECT User, Host, Role, '' FROM mysql.roles_mapping ORDER BY 3", {});
    if (edges) {
      for (const core::TextRow& r : *edges) {
        memberships.push_back(Membership{{core::row_text(r, 0), core::row_opt_text(r, 1)},
                                         {core::row_text(r, 2), core::row_opt_text(r, 3)}});
      }
    } else {
      list.unavailable.push_back(fmt::format("Role memberships: {}", edges.error().message));
    }
  }
  for (const core::TextRow& r : *rows) {
    AccountInfo a;
    a.name = core::row_text(r, 0);
    a.host = core::row_opt_text(r, 1);
    a.role = truthy(r, 9);
    for (const Membership& m : memberships) {
      // Being granted to somebody also marks an account as a role. This catches a MySQL role that
      // was later unlocked or given a password and so no longer passes the test in column 9.
      if (same_account(a.name, a.host, m.role)) a.role = true;
      if (same_account(a.name, a.host, m.member)) a.member_of.push_back(m.role);
    }
    a.locked = truthy(r, 2);
    // A NULL expiry stays unset and is written as null, whereas a NULL lock state was read as
    // false just above.
    if (core::row_opt_text(r, 3)) a.password_expired = truthy(r, 3);
    a.auth_plugin = core::row_opt_text(r, 4);
    if (a.auth_plugin && a.auth_plugin->empty()) a.auth_plugin.reset();
    a.limits = ResourceLimits{int_or_0(r, 5), int_or_0(r, 6), int_or_0(r, 7), int_or_0(r, 8)};
    a.system = a.name.starts_with("mysql.") || a.name.starts_with("mariadb.");
    a.current = same_account(a.name, a.host, current);
    list.accounts.push_back(std::move(a));
  }
  return list;
}

Result<AccountPrivileges> read_privileges(CatalogContext& ctx, const core::AccountRef& account) {
  AccountPrivileges out;
  if (auto lines = ctx.conn.rows(fmt::format("SHOW GRANTS FOR {}", account_target(account)), {})) {
    // A grant line can carry a password hash, so each one is redacted before it is stored.
    for (const core::TextRow& r : *lines)
      out.statements.push_back(core::redact_secrets(core::row_text(r, 0)));
  } else {
    out.unavailable.push_back(fmt::format("SHOW GRANTS: {}", lines.error().message));
  }
  // GRANTEE holds the whole account as one text with its quotes, such as 'bob'@'%'. It is bound as
  // a parameter, so the name needs no SQL escaping here, and it is passed three times, once for
  // each branch of the union.
  const std::string grantee = fmt::format("'{}'@'{}'", account.name, account.host.value_or(""));
  const CatalogParam params[] = {grantee, grantee, grantee};
  // USAGE means "no privileges" and is filtered out. The ordering keeps rows of one object
  // together for add_grant_row, and the limit counts single privileges, not grouped entries.
  auto rows = ctx.conn.rows(
      "SELECT 0, NULL, NULL, PRIVILEGE_TYPE, IS_GRANTABLE FROM information_schema.USER_PRIVILEGES "
      "WHERE GRANTEE = "
      "? AND PRIVILEGE_TYPE <> 'USAGE' UNION ALL SELECT 1, TABLE_SCHEMA, NULL, PRIVILEGE_TYPE, "
      "IS_GRANTABLE FROM "
      "information_schema.SCHEMA_PRIVILEGES WHERE GRANTEE = ? UNION ALL SELECT 2, TABLE_SCHEMA, "
      "TABLE_NAME, "
      "PRIVILEGE_TYPE, IS_GRANTABLE FROM information_schema.TABLE_PRIVILEGES WHERE GRANTEE = ? "
      "ORDER BY 1, 2, 3 "
      "LIMIT 5000",
      params);
  if (rows) {
    for (const core::TextRow& r : *rows) add_grant_row(out.grants, r);
  } else {
    out.unavailable.push_back(fmt::format("Privilege tables: {}", rows.error().message));
  }
  return out;
}

void write_account_list(core::json::Writer& w, const AccountList& list) {
  w.begin_object().key("accounts").begin_array();
  for (const AccountInfo& a : list.accounts) {
    w.begin_object().member("name", a.name);
    write_opt(w, "host", a.host);
    w.member("role", a.role);
    // AccountInfo has no data for this key or the next two, so they get fixed empty or null
    // values.
    w.key("flags").begin_array().end_array();
    w.key("connection_limit").null();
    w.key("valid_until").null();
    w.key("member_of").begin_array();
    for (const auto& r : a.member_of) write_account_ref(w, r);
    w.end_array();
    w.key("locked");
    a.locked ? w.boolean(*a.locked) : w.null();
    w.key("password_expired");
    a.password_expired ? w.boolean(*a.password_expired) : w.null();
    write_opt(w, "auth_plugin", a.auth_plugin);
    w.key("limits");
    if (a.limits) {
      w.begin_object()
          .member_i64("max_queries_per_hour", a.limits->max_queries_per_hour)
          .member_i64("max_updates_per_hour", a.limits->max_updates_per_hour)
          .member_i64("max_connections_per_hour", a.limits->max_connections_per_hour)
          .member_i64("max_user_connections", a.limits->max_user_connections)
          .end_object();
    } else {
      w.null();
    }
    w.member("system", a.system).member("current", a.current).end_object();
  }
  w.end_array();
  write_notes(w, list.unavailable);
  w.end_object();
}

void write_account_privileges(core::json::Writer& w, const AccountPrivileges& p) {
  w.begin_object().key("grants").begin_array();
  for (const GrantEntry& g : p.grants) {
    w.begin_object().member("level", core::grant_level_name(g.level));
    write_opt(w, "database", g.database);
    // A grant here names only a database and an object, so the schema is written as null.
    w.key("schema").null();
    write_opt(w, "object", g.object);
    write_opt(w, "object_kind", g.object_kind);
    w.key("privileges").begin_array();
    for (const auto& priv : g.privileges) {
      w.begin_object()
          .member("privilege", priv.privilege)
          .member("grantable", priv.grantable)
          .end_object();
    }
    w.end_array().end_object();
  }
  w.end_array();
  w.key("default_privileges").begin_array().end_array();
  w.key("owned").begin_array().end_array();
  w.key("statements").begin_array();
  for (const auto& s : p.statements) w.string(s);
  w.end_array();
  write_notes(w, p.unavailable);
  w.end_object();
}

std::vector<std::string> password_literals(std::string_view statement) {
  std::vector<std::string> out;
  const std::string lower = lower_ascii(statement);
  for (std::string_view marker : {std::string_view("identified"), std::string_view("password(")}) {
    for (std::size_t at = lower.find(marker); at != std::string::npos;
         at = lower.find(marker, at + 1)) {
      std::size_t i = at + marker.size();
      while (i < statement.size() && is_white_space_byte(statement[i])) ++i;
      if (marker == "identified") {
        // The offset never exceeds the text length, so compare is valid even when the keyword ends
        // the statement; it then finds no "by" and moves on.
        if (lower.compare(i, 2, "by") != 0) continue;
        i += 2;
        while (i < statement.size() && is_white_space_byte(statement[i])) ++i;
      }
      if (i >= statement.size() || (statement[i] != '\'' && statement[i] != '"')) continue;
      const char quote = statement[i++];
      const std::size_t start = i;
      std::string unescaped;
      while (i < statement.size()) {
        const char c = statement[i];
        // A backslash takes the next byte with it, so an escaped quote does not end the literal.
        // For 'a\'b' the written form is a\'b and the unescaped form is a'b. A doubled quote is
        // handled likewise in the next branch.
        if (c == '\\' && i + 1 < statement.size()) {
          unescaped += statement[i + 1];
          i += 2;
        } else if (c == quote && i + 1 < statement.size() && statement[i + 1] == quote) {
          unescaped += quote;
          i += 2;
        } else if (c == quote) {
          break;
        } else {
          unescaped += c;
          ++i;
        }
      }
      // If the closing quote is missing, the loop stops at the end of the statement and the rest
      // counts as the literal.
      const std::string written(statement.substr(start, i - start));
      // Empty texts are left out, since searching for one would match at every position. The
      // second form is added only when it differs from the first.
      if (!written.empty()) out.push_back(written);
      if (unescaped != written && !unescaped.empty()) out.push_back(unescaped);
    }
  }
  return out;
}

}  // namespace zv::engines::mysql
