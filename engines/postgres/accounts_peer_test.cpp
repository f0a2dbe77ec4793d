// The account administration against PostgreSQL 15. Roles are per run
// (zv_test_<pid>_...), so that runs can share the server; a second database
// checks where grants run. The CockroachDB and Redshift variants run on a
// shim role whose version() answers as that server does.

#include <libpq-fe.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

#include <fmt/format.h>

#include "core/accounts.h"
#include "core/dialect/dialect.h"
#include "core/profile/base64.h"
#include "core/sql/user_statements.h"
#include "engines/postgres/password_verifier_internal.h"
#include "engines/postgres/test_support.h"
#include "testing/peers.h"

namespace zv::engines::postgres {
namespace {

// libpq hands out a PGconn even when signing in fails, and PQfinish is what frees it, so failed
// connections belong in a RawConn too.
struct PgConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using RawConn = std::unique_ptr<PGconn, PgConnCloser>;

// The returned connection may have failed, so the caller has to check PQstatus. The sign-in test
// relies on this to see a wrong password refused.
RawConn raw_connect(const zv::testing::PgPeer& peer, const std::string& database, const std::string& user,
                    const std::string& password) {
  const std::string port = std::to_string(peer.port);
  // Keys and values pair up by position and both end with a null pointer, so a new option needs an
  // entry at the same place in each array. With verify-full the server's certificate must chain to
  // peer.ca and match the host name.
  const char* keys[] = {"host", "port", "user", "password", "dbname", "sslmode", "sslrootcert", nullptr};
  const char* values[] = {peer.host.c_str(), port.c_str(),  user.c_str(),   password.c_str(),
                          database.c_str(),  "verify-full", peer.ca.c_str(), nullptr};
  // The final 0 turns off dbname expansion, so a database name is taken literally and not as a
  // connection string.
  return RawConn(PQconnectdbParams(keys, values, 0));
}

// PQexec takes several statements separated by semicolons, runs them as one implicit transaction
// and returns the last result. A failure is recorded without ending the test; a null result counts
// as one, because PQresultStatus reports it as a fatal error.
bool raw_exec(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  const ExecStatusType st = PQresultStatus(r);
  const bool ok = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
  EXPECT_TRUE(ok) << PQresultErrorMessage(r) << "\n" << sql.substr(0, 300);
  PQclear(r);
  return ok;
}

// The name is bound as $1 and needs no quoting. A failed query has no tuples and so reads as an
// absent role.
bool role_exists(PGconn* c, const std::string& name) {
  const char* values[] = {name.c_str()};
  PGresult* r = PQexecParams(c, "SELECT 1 FROM pg_roles WHERE rolname = $1", 1, nullptr, values, nullptr,
                             nullptr, 0);
  const bool found = PQntuples(r) == 1;
  PQclear(r);
  return found;
}

// Tests work over two connections: admin_ prepares and inspects the server through plain libpq,
// while session_ is the code under test. What the session did is thus checked from outside its own
// transaction.
class PgAccountsPeer : public testing::PgPeerTest {
 protected:
  void SetUp() override {
    PgPeerTest::SetUp();
    // A fatal assertion or a skip in the base SetUp just returns from that function, so this has
    // to stop before peer_ is dereferenced.
    if (HasFatalFailure() || IsSkipped()) return;
    std::random_device rd;
    // The process id separates runs on one host and 24 random bits separate equal ids on different
    // hosts, as in zv_test_4711_00a3f2_. Lower-case letters, digits and underscores let the name
    // also stand unquoted in SQL, which the schema, table and database statements rely on.
    prefix_ = fmt::format("zv_test_{}_{:06x}_", ::getpid(), rd() & 0xFFFFFF);
    admin_ = raw_connect(*peer_, peer_->database, peer_->user, peer_->password);
    ASSERT_EQ(PQstatus(admin_.get()), CONNECTION_OK) << PQerrorMessage(admin_.get());
    PQclear(PQexec(admin_.get(), "SET client_min_messages = warning"));
    session_ = open();
    ASSERT_TRUE(session_);
  }
  void TearDown() override {
    // GoogleTest calls TearDown after a skipped or failed SetUp as well; without an admin
    // connection nothing was created.
    if (!admin_) return;
    // The order matters: DROP OWNED reaches shared objects and the current database, not grants
    // inside another one. The databases therefore go first, or a role granted something there
    // could not be dropped.
    session_.reset();
    for (const std::string& db : databases_) {
      // FORCE ends sessions still connected to the database, which would otherwise make the drop
      // fail.
      raw_exec(admin_.get(), fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", db));
    }
    for (const std::string& table : tables_) raw_exec(admin_.get(), "DROP TABLE IF EXISTS " + table);
    // Every role of this run, whatever the test got to.
    PGresult* r = PQexec(admin_.get(), fmt::format("SELECT rolname FROM pg_roles WHERE rolname LIKE '{}%'",
                                                   prefix_).c_str());
    for (int i = 0; i < PQntuples(r); ++i) {
      const std::string name = PQgetvalue(r, i, 0);
      // DROP ROLE refuses while the role owns objects or appears in privileges or default
      // privileges. DROP OWNED clears those in this database first.
      raw_exec(admin_.get(), fmt::format("DROP OWNED BY \"{}\"", name));
      raw_exec(admin_.get(), fmt::format("DROP ROLE \"{}\"", name));
    }
    PQclear(r);
  }

  // Role names have to be built here, since teardown finds leftover roles by the prefix alone.
  std::string role(std::string_view suffix) const { return prefix_ + std::string(suffix); }

  // Plans a change as the commands do and applies it with the encoded password.
  core::Status apply_change(const core::UserChange& change, std::string_view database = "") {
    const core::AccountModel model = session_->profile();
    std::string encoded;
    const core::UserChange::Create* create = std::get_if<core::UserChange::Create>(&change.v);
    // Encoding comes before planning because it can fail, and its error must be returned from
    // here. Changes other than a Create with a password leave the encoded text empty.
    if (create && create->password) {
      auto e = session_->encode_password(*create->password, create->account.name);
      if (!e) return e.error();
      encoded = *e;
    }
    // The callback ignores the password it is handed and returns the text encoded above.
    auto statements = core::user_change_statements(
        session_->dialect(), model, change, [&](std::string_view) { return encoded; });
    if (!statements) return statements.error();
    return session_->apply(*statements, database);
  }

  // Sets just the login flag and the limit, so all other attributes are left to the server's
  // defaults. The account has no host part.
  core::UserChange create_login(const std::string& name, const std::string& password, std::int64_t limit) {
    core::UserChange::Create c{};
    c.account = {name, std::nullopt};
    c.role = false;
    c.password = password;
    c.attributes.flags = {{core::AccountFlag::login, true}};
    c.attributes.connection_limit = limit;
    return core::UserChange{c};
  }

  // The pointer refers into the list, so the list must outlive it. An absent name gives nullptr.
  const core::AccountEntry* find(const core::AccountList& list, const std::string& name) {
    for (const auto& a : list.accounts) {
      if (a.name == name) return &a;
    }
    return nullptr;
  }

  std::string prefix_;
  RawConn admin_;
  std::shared_ptr<PgSession> session_;
  // Tests register a name before creating the object, so that teardown also covers a test that
  // stops halfway; IF EXISTS covers one that never got created. The same holds for tables_.
  std::vector<std::string> databases_;
  std::vector<std::string> tables_;
};

TEST_F(PgAccountsPeer, CreatedRoleSignsInWithItsPassword) {
  // A hex escape in a literal swallows any hex digits that follow, so the character after each one
  // here must not be 0-9 or a-f.
  const struct {
    std::string suffix;
    std::string password;
  } cases[] = {
      {"ascii", "Pa55-word_with 'quote"},
      // SASLprep folds the non-breaking space; libpq and the server agree.
      {"letters", "p\xC3\xA4ss w\xC3\xB6rd \xC5\x81\xC3\x98\xC2\xA0z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    const std::string name = role(c.suffix);
    ASSERT_TRUE(apply_change(create_login(name, c.password, 5)).has_value());
    RawConn signed_in = raw_connect(*peer_, peer_->database, name, c.password);
    EXPECT_EQ(PQstatus(signed_in.get()), CONNECTION_OK) << PQerrorMessage(signed_in.get());
    // The refused attempt shows that the server really asks for the password. Under trust
    // authentication the successful sign-in above would prove nothing.
    RawConn wrong = raw_connect(*peer_, peer_->database, name, c.password + "x");
    EXPECT_NE(PQstatus(wrong.get()), CONNECTION_OK);
  }
  auto list = session_->accounts();
  ASSERT_TRUE(list) << list.error().message;
  const core::AccountEntry* a = find(*list, role("ascii"));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->connection_limit, 5);
  EXPECT_FALSE(a->role);
  // Only login was requested; inherit is there because CREATE ROLE grants it by default.
  EXPECT_EQ(a->flags, (std::vector<core::AccountFlag>{core::AccountFlag::login, core::AccountFlag::inherit}));
}

TEST_F(PgAccountsPeer, PasswordsAreEncodedOnTheClient) {
  const std::string password = "correct horse";
  // Encoding the same password twice must give different texts, since each verifier gets a fresh
  // salt.
  auto first = session_->encode_password(password, "someone");
  auto second = session_->encode_password(password, "someone");
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->starts_with("SCRAM-SHA-256$4096:")) << *first;
  EXPECT_NE(*first, *second);
  EXPECT_EQ(first->find(password), std::string::npos);
  // For an ASCII password our own SCRAM code is the oracle: same salt, same text.
  const std::size_t colon = first->find(':');
  // The search starts at the colon because another dollar sign precedes the iteration count. In
  // SCRAM-SHA-256$4096:salt$... the colon is at 18 and the 24 base64 characters of a 16-byte salt
  // end before 43, so the length is 43 - 18 - 1 = 24.
  const std::size_t dollar = first->find('$', colon);
  auto salt = core::base64_decode(first->substr(colon + 1, dollar - colon - 1));
  ASSERT_TRUE(salt);
  EXPECT_EQ(salt->size(), 16u);
  EXPECT_EQ(pg_scram_verifier(password, *salt).value(), *first);
}

TEST_F(PgAccountsPeer, AFailingStatementLeavesNothing) {
  const std::string name = role("half");
  // The first statement would succeed alone; the second fails because the role it grants was never
  // created. Finding no role afterwards, over the admin connection, shows that both ran in one
  // transaction.
  const std::vector<std::string> statements = {fmt::format("CREATE ROLE \"{}\"", name),
                                               fmt::format("GRANT \"{}\" TO \"{}\"", role("nobody"), name)};
  auto ran = session_->apply(statements, "");
  EXPECT_FALSE(ran);
  EXPECT_FALSE(role_exists(admin_.get(), name));
}

TEST_F(PgAccountsPeer, Accounts) {
  raw_exec(admin_.get(), fmt::format("CREATE ROLE \"{}\" CONNECTION LIMIT -1", role("nolimit")));
  // 0 is a real limit that admits no connection, while -1 means unlimited and must come back as no
  // value.
  raw_exec(admin_.get(), fmt::format("CREATE ROLE \"{}\" CONNECTION LIMIT 0", role("zero")));
  // b is created and granted before a, so the expected order a, b can come only from the
  // statement's sorting.
  raw_exec(admin_.get(), fmt::format("CREATE ROLE \"{}\"; CREATE ROLE \"{}\"; CREATE ROLE \"{}\"", role("b"),
                                     role("a"), role("member")));
  raw_exec(admin_.get(), fmt::format("GRANT \"{}\" TO \"{}\"; GRANT \"{}\" TO \"{}\"", role("b"), role("member"),
                                     role("a"), role("member")));
  auto list = session_->accounts();
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_TRUE(list->unavailable.empty());
  EXPECT_EQ(find(*list, role("nolimit"))->connection_limit, std::nullopt);
  EXPECT_EQ(find(*list, role("zero"))->connection_limit, 0);
  const core::AccountEntry* member = find(*list, role("member"));
  ASSERT_NE(member, nullptr);
  ASSERT_EQ(member->member_of.size(), 2u);
  EXPECT_EQ(member->member_of[0].name, role("a"));
  EXPECT_EQ(member->member_of[1].name, role("b"));
  EXPECT_TRUE(member->role);
  const core::AccountEntry* monitor = find(*list, "pg_monitor");
  ASSERT_NE(monitor, nullptr);
  EXPECT_TRUE(monitor->system);
  EXPECT_FALSE(member->system);
  // The session signs in as the peer's user, which makes that entry the current one.
  EXPECT_TRUE(find(*list, peer_->user)->current);
  EXPECT_FALSE(member->current);
  // Roles of the server's own come last.
  EXPECT_TRUE(list->accounts.back().name.starts_with("pg_"));
}

TEST_F(PgAccountsPeer, Privileges) {
  const std::string grantee = role("grantee");
  const std::string other = role("grantor");
  const std::string owner = role("owner");
  const std::string table = "public." + prefix_ + "t";
  tables_.push_back(table);
  raw_exec(admin_.get(), fmt::format("CREATE ROLE \"{}\"; CREATE ROLE \"{}\"; CREATE ROLE \"{}\"", grantee, other,
                                     owner));
  raw_exec(admin_.get(), fmt::format("CREATE TABLE {} (n int)", table));
  raw_exec(admin_.get(), fmt::format("GRANT SELECT, INSERT ON {} TO \"{}\"", table, grantee));
  // The same privilege from another grantor, this time with grant option.
  raw_exec(admin_.get(), fmt::format("GRANT SELECT ON {} TO \"{}\" WITH GRANT OPTION", table, other));
  // SET ROLE makes the other role the grantor, which works because it holds the grant option. All
  // three statements travel in one string, so a failed GRANT also rolls the SET ROLE back.
  raw_exec(admin_.get(), fmt::format("SET ROLE \"{}\"; GRANT SELECT ON {} TO \"{}\"; RESET ROLE", other, table,
                                     grantee));
  // Adds the grant option to the admin's earlier SELECT entry. Otherwise both grantors' entries
  // would be plain SELECT and grouping would merge them into one.
  raw_exec(admin_.get(), fmt::format("GRANT SELECT ON {} TO \"{}\" WITH GRANT OPTION", table, grantee));
  raw_exec(admin_.get(), fmt::format("ALTER DEFAULT PRIVILEGES FOR ROLE \"{}\" GRANT SELECT ON TABLES TO \"{}\"",
                                     owner, grantee));
  // Changing the owner comes last: the existing grants survive it, with the new owner taking the
  // old one's place in them.
  raw_exec(admin_.get(), fmt::format("ALTER TABLE {} OWNER TO \"{}\"", table, owner));

  auto p = session_->privileges({grantee, std::nullopt}, "");
  ASSERT_TRUE(p) << p.error().message;
  // The streamed text is evaluated only on failure, so front() is not called on an empty list.
  EXPECT_TRUE(p->unavailable.empty()) << p->unavailable.front();
  ASSERT_EQ(p->grants.size(), 1u);
  const core::ObjectGrant& g = p->grants[0];
  EXPECT_EQ(g.level, core::GrantLevel::table);
  EXPECT_EQ(g.object, prefix_ + "t");
  EXPECT_EQ(g.object_kind, "table");
  int selects = 0;
  bool insert = false;
  for (const auto& priv : g.privileges) {
    selects += priv.privilege == "SELECT";
    insert = insert || priv.privilege == "INSERT";
  }
  EXPECT_EQ(selects, 2) << "with and without grant option";
  EXPECT_TRUE(insert);
  ASSERT_EQ(p->default_privileges.size(), 1u);
  EXPECT_EQ(p->default_privileges[0].owner, owner);
  // The default privilege was granted without IN SCHEMA, so it applies to all schemas and carries
  // none.
  EXPECT_EQ(p->default_privileges[0].schema, std::nullopt);
  EXPECT_EQ(p->default_privileges[0].object_type, "tables");

  auto owned = session_->privileges({owner, std::nullopt}, "");
  ASSERT_TRUE(owned);
  bool counted = false;
  for (const auto& o : owned->owned) counted = counted || (o.database == peer_->database && o.owned >= 1);
  EXPECT_TRUE(counted);

  // For an unknown name the role sub-select yields NULL, which matches no grantee, so the result
  // is empty and not an error.
  auto none = session_->privileges({role("absent"), std::nullopt}, "");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, core::AccountPrivileges{});
}

TEST_F(PgAccountsPeer, TableGrantsRunInTheTablesDatabase) {
  const std::string db = prefix_ + "db";
  databases_.push_back(db);
  // CREATE DATABASE cannot run inside a transaction block, so it must be sent alone and not joined
  // to other statements.
  raw_exec(admin_.get(), fmt::format("CREATE DATABASE {}", db));
  RawConn there = raw_connect(*peer_, db, peer_->user, peer_->password);
  ASSERT_EQ(PQstatus(there.get()), CONNECTION_OK);
  raw_exec(there.get(), "CREATE TABLE elsewhere (n int)");
  there.reset();
  const std::string grantee = role("remote");
  raw_exec(admin_.get(), fmt::format("CREATE ROLE \"{}\"", grantee));

  core::UserChange::Grant grant;
  grant.account = {grantee, std::nullopt};
  grant.target.v = core::GrantTarget::Table{db, "public", "elsewhere"};
  grant.privileges = {"SELECT"};
  const core::UserChange change{grant};
  ASSERT_EQ(core::user_change_database(change), db);
  // The table exists just in the new database, so the grant would fail if it ran in the session's
  // own. Reading it back names the database too, because relation privileges live in each
  // database's own catalog.
  auto ran = apply_change(change, core::user_change_database(change));
  ASSERT_TRUE(ran) << ran.error().message;
  auto p = session_->privileges({grantee, std::nullopt}, db);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->grants.size(), 1u);
  EXPECT_EQ(p->grants[0].database, db);
  EXPECT_EQ(p->grants[0].object, "elsewhere");
}

// A role whose search_path puts a schema with its own version() first.
class ShimRole {
 public:
  ShimRole(PGconn* admin, std::string name, std::string_view version_text) : admin_(admin), name_(std::move(name)) {
    std::random_device rd;
    password_ = fmt::format("{:08x}{:08x}", rd(), rd());
    raw_exec(admin_, fmt::format("CREATE SCHEMA {0}", name_));
    // Nested dollar quotes carry the version text without escaping, as long as it contains neither
    // $v$ nor $q$.
    raw_exec(admin_, fmt::format("CREATE FUNCTION {0}.version() RETURNS text LANGUAGE sql AS "
                                 "$v$SELECT $q${1}$q$::text$v$",
                                 name_, version_text));
    raw_exec(admin_, fmt::format("CREATE ROLE {0} LOGIN PASSWORD '{1}'", name_, password_));
    // Without USAGE the server silently skips the schema during lookup, and the real version()
    // would answer.
    raw_exec(admin_, fmt::format("GRANT USAGE ON SCHEMA {0} TO {0}", name_));
    // pg_catalog is searched first unless the path names it, so it is listed explicitly after the
    // shim's schema. The setting applies to sessions opened afterwards.
    raw_exec(admin_, fmt::format("ALTER ROLE {0} SET search_path = {0}, pg_catalog", name_));
  }
  // Drops the schema, which belongs to the admin. The role itself is left to the fixture's
  // teardown, so the name must come from role().
  ~ShimRole() { raw_exec(admin_, fmt::format("DROP SCHEMA IF EXISTS {0} CASCADE", name_)); }
  core::ConnectionRequest request(core::ConnectionRequest base) const {
    auto r = testing::with_profile(std::move(base), [&](core::ConnConfig& c) { c.username = name_; });
    r.password = password_;
    return r;
  }

 private:
  // Borrowed from the fixture, whose connection must outlive the shim.
  PGconn* admin_;
  std::string name_;
  std::string password_;
};

TEST_F(PgAccountsPeer, VariantsOnAShim) {
  {
    ShimRole shim(admin_.get(), role("rs"),
                  "PostgreSQL 8.0.2 on i686-pc-linux-gnu, compiled by GCC gcc (GCC) 3.4.2 20041017 (Red Hat "
                  "3.4.2-6.fc3), Redshift 1.0.77467");
    auto s = open(shim.request(testing::peer_request(*peer_)));
    ASSERT_TRUE(s);
    // A Redshift session offers no account administration, which users() reports as null.
    EXPECT_EQ(s->users(), nullptr);
  }
  {
    ShimRole shim(admin_.get(), role("crdb"),
                  "CockroachDB CCL v23.1.11 (x86_64-pc-linux-gnu, built 2023/09/27, go1.19.10)");
    auto s = open(shim.request(testing::peer_request(*peer_)));
    ASSERT_TRUE(s);
    ASSERT_EQ(s->users(), s.get());
    EXPECT_EQ(s->profile(), core::pg_variant_account_model());
    // The roles statement is PostgreSQL's; only the reduced attributes show.
    auto list = s->accounts();
    ASSERT_TRUE(list) << list.error().message;
    const core::AccountEntry* self = find(*list, peer_->user);
    ASSERT_NE(self, nullptr);
    // Needs a peer user that holds login, createdb and createrole. Its other attributes are
    // filtered out by the reduced model.
    EXPECT_EQ(self->flags, (std::vector<core::AccountFlag>{core::AccountFlag::login, core::AccountFlag::createdb,
                                                           core::AccountFlag::createrole}));
    // SHOW GRANTS FOR is CockroachDB's own: here it fails and becomes a note;
    // CockroachDB has no default privileges to read.
    auto p = s->privileges({peer_->user, std::nullopt}, "");
    ASSERT_TRUE(p) << p.error().message;
    ASSERT_EQ(p->unavailable.size(), 1u);
    EXPECT_TRUE(p->unavailable[0].starts_with("Grants: ")) << p->unavailable[0];
    EXPECT_TRUE(p->default_privileges.empty());
  }
}

}  // namespace
}  // namespace zv::engines::postgres
