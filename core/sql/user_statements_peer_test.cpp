// Planned account changes run on real servers through their client libraries:
// the catalogs and SHOW GRANTS must show exactly the effect each change means.
// Only zv_test_* accounts named for this run are created, and every one is
// dropped again.

#include <libpq-fe.h>
#include <mysql.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/dialect/dialect.h"
#include "core/sql/user_change_fixtures.h"
#include "core/sql/user_statements.h"
#include "testing/peers.h"

namespace zv::core {
namespace {

using account_cases::Attrs;
using account_cases::create;
using ::testing::HasSubstr;
using ::testing::Not;

// Unique to the run, so that parallel runs against one server never meet.
std::string run_tag() {
  // The static is set on the first call, so the names and the password built from it agree for the
  // whole process. The tag holds digits and an underscore alone, for example 4711_205318, so a
  // name ending in it needs no quoting in the SQL written by hand below.
  static const std::string tag =
      std::to_string(getpid()) + "_" +
      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1'000'000);
  return tag;
}

// Derived from the tag on each call, so the planned statements, the preview check and the later
// sign-ins all arrive at the same text.
std::string test_password() { return "Zv-pw-" + run_tag() + "-x"; }

PasswordWriter test_writer() {
  // The argument is ignored: whatever password the change carries, the server receives this one in
  // plain text and hashes it itself.
  return [](std::string_view) { return test_password(); };
}

// What the preview of every planned change shows: never the password.
void expect_masked_preview(const SqlDialect& d, const AccountModel& m, const UserChange& c) {
  // Plans the same change again with the masking writer. A fatal assertion here returns from this
  // helper alone; the caller goes on to make its own plan and check it.
  const auto preview = user_change_statements(d, m, c, masked_password_writer());
  ASSERT_TRUE(preview) << preview.error().message;
  for (const auto& s : *preview) EXPECT_THAT(s, Not(HasSubstr(test_password())));
}

// --- PostgreSQL --------------------------------------------------------------------------

struct PgConnDeleter {
  // libpq hands out an object for a failed sign-in too, and that one must be finished as well.
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct PgResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgConn = std::unique_ptr<PGconn, PgConnDeleter>;
using PgResult = std::unique_ptr<PGresult, PgResultDeleter>;

PgConn pg_connect(const testing::PgPeer& peer, const std::string& user,
                  const std::string& password) {
  // The arrays below hold bare pointers, so the port text needs a named string that lives until
  // the connect call returns.
  const std::string port = std::to_string(peer.port);
  // Keys and values are matched by position, and the null key ends the list; an entry added to one
  // array needs its partner at the same index in the other.
  const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
  const char* values[] = {peer.host.c_str(), port.c_str(),          user.c_str(),
                          password.c_str(),  peer.database.c_str(), nullptr};
  // The final 0 makes libpq take the database name literally instead of expanding it as a
  // connection string. A failed sign-in still gives a non-null pointer, so callers must look at
  // PQstatus.
  return PgConn(PQconnectdbParams(keys, values, 0));
}

class PgAccounts : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = testing::PgPeer::from_env();
    ZV_REQUIRE_PEER(peer_);
    conn_ = pg_connect(*peer_, peer_->user, peer_->password);
    ASSERT_EQ(PQstatus(conn_.get()), CONNECTION_OK) << PQerrorMessage(conn_.get());
    // Dropping a schema that does not exist raises a notice, which libpq prints to stderr by
    // default; this silences it for the session.
    exec("SET client_min_messages = warning");
    // The tag is shared by all tests of the process, so objects left by an earlier test would
    // collide with the ones created next.
    cleanup();
    exec("CREATE SCHEMA " + schema_);
    exec("CREATE TABLE " + schema_ + ".t (id int)");
  }
  void TearDown() override {
    if (conn_) cleanup();
  }
  void cleanup() {
    // Goes first: CASCADE takes the tables inside with it, including one owned by a test role,
    // along with the privileges granted on them.
    exec("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
    for (const auto& r : {app_, renamed_, r1_, r2_}) {
      // A role still owning or holding something cannot be dropped; clear it first.
      if (value("SELECT count(*) FROM pg_roles WHERE rolname = '" + r + "'") == "1") {
        // DROP OWNED has no IF EXISTS form and fails for an unknown role, hence the count before
        // it. It also revokes the role's privileges in the current database, which would otherwise
        // make DROP ROLE fail.
        exec("DROP OWNED BY " + r);
        exec("DROP ROLE " + r);
      }
    }
  }
  void exec(const std::string& sql) {
    PgResult r(PQexec(conn_.get(), sql.c_str()));
    const auto status = PQresultStatus(r.get());
    // Both outcomes count as success, since a statement may or may not return rows. A failure ends
    // this function but not the test that called it.
    ASSERT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
        << sql << ": " << PQresultErrorMessage(r.get());
  }
  std::string value(const std::string& sql) {
    PgResult r(PQexec(conn_.get(), sql.c_str()));
    EXPECT_EQ(PQresultStatus(r.get()), PGRES_TUPLES_OK)
        << sql << ": " << PQresultErrorMessage(r.get());
    // Anything but one row becomes a marker such as "<0 rows>", so a failed comparison shows what
    // happened. A failed query ends here too, because its result has no rows.
    if (PQntuples(r.get()) != 1) return "<" + std::to_string(PQntuples(r.get())) + " rows>";
    // Reads the first column in text form, where a boolean is "t" or "f". The string is copied
    // before the result is cleared.
    return PQgetisnull(r.get(), 0, 0) ? "<null>" : PQgetvalue(r.get(), 0, 0);
  }
  // Plans the change with the test password and runs its statements in order.
  void apply(const UserChange& change) {
    expect_masked_preview(postgres_dialect(), model_, change);
    const auto planned = user_change_statements(postgres_dialect(), model_, change, test_writer());
    ASSERT_TRUE(planned) << planned.error().message;
    // Each statement is sent separately with no transaction around the list, so the order of the
    // plan is the order of the effects.
    for (const auto& s : *planned) exec(s);
  }

  std::optional<testing::PgPeer> peer_;
  PgConn conn_;
  const AccountModel model_ = pg_account_model();
  // Lower case throughout, so PostgreSQL's folding of unquoted names changes nothing and the
  // catalog comparisons match the quoted and unquoted spellings alike.
  const std::string app_ = "zv_test_app_" + run_tag();
  const std::string renamed_ = "zv_test_renamed_" + run_tag();
  const std::string r1_ = "zv_test_r1_" + run_tag();
  const std::string r2_ = "zv_test_r2_" + run_tag();
  const std::string schema_ = "zv_test_s_" + run_tag();
};

TEST_F(PgAccounts, CreateGrantRenameDrop) {
  // The steps of this test build on each other. Both roles must exist before the account that is
  // made a member of them.
  apply(create({r1_, {}}, true, {}));
  apply(create({r2_, {}}, true, {}));
  apply(create({app_, "ignored"}, false, test_password(),
               Attrs().flag(AccountFlag::login, true).connection_limit(5), {{r1_, {}}, {r2_, {}}}));
  // The cast to text spells the boolean as "true"; without it the client would receive "t".
  EXPECT_EQ(
      value("SELECT rolcanlogin::text || ' ' || rolconnlimit FROM pg_roles WHERE rolname = '" +
            app_ + "'"),
      "true 5");
  // In pg_auth_members, roleid is the role granted and member the one that received it. Sorting
  // inside the aggregate fixes the order, so r1 comes before r2.
  EXPECT_EQ(value("SELECT string_agg(r.rolname, ',' ORDER BY r.rolname) FROM pg_auth_members m "
                  "JOIN pg_roles r ON r.oid = m.roleid JOIN pg_roles u ON u.oid = m.member "
                  "WHERE u.rolname = '" +
                  app_ + "'"),
            r1_ + "," + r2_);
  // The password the writer gave is the one the server now checks.
  {
    const PgConn as_app = pg_connect(*peer_, app_, test_password());
    EXPECT_EQ(PQstatus(as_app.get()), CONNECTION_OK) << PQerrorMessage(as_app.get());
  }

  apply({UserChange::Grant{
      {app_, {}}, {GrantTarget::Schema{peer_->database, schema_}}, {"usage"}, false}});
  // The names are passed in lower case and with stray spaces on purpose; the plan must still yield
  // SELECT and INSERT.
  apply({UserChange::Grant{{app_, {}},
                           {GrantTarget::SchemaTables{peer_->database, schema_}},
                           {"select", " insert "},
                           true}});
  const std::string table = "'" + schema_ + ".t'";
  auto privilege = [&](std::string_view what) {
    return value("SELECT has_table_privilege('" + app_ + "', " + table + ", '" + std::string(what) +
                 "')");
  };
  // has_table_privilege looks at the table's own grants and not at access to the schema, so USAGE
  // needs its own query.
  EXPECT_EQ(value("SELECT has_schema_privilege('" + app_ + "', '" + schema_ + "', 'USAGE')"), "t");
  EXPECT_EQ(privilege("SELECT WITH GRANT OPTION"), "t");
  EXPECT_EQ(privilege("INSERT"), "t");
  // UPDATE was not granted, so this shows that the schema-wide grant gave no more than it was
  // asked for.
  EXPECT_EQ(privilege("UPDATE"), "f");

  // PostgreSQL keeps privileges per table, so what was granted across the schema can be taken back
  // on one table.
  const GrantTarget t{GrantTarget::Table{peer_->database, schema_, "t"}};
  // With the last value true, just the right to pass the privilege on is removed: SELECT stays "t"
  // while its grant option turns "f". The INSERT revoke below passes false and removes the
  // privilege itself.
  apply({UserChange::Revoke{{app_, {}}, t, {"select"}, true}});
  EXPECT_EQ(privilege("SELECT"), "t");
  EXPECT_EQ(privilege("SELECT WITH GRANT OPTION"), "f");
  apply({UserChange::Revoke{{app_, {}}, t, {"insert"}, false}});
  EXPECT_EQ(privilege("INSERT"), "f");
  apply({UserChange::RevokeRole{{app_, {}}, {r2_, {}}}});
  EXPECT_EQ(value("SELECT pg_has_role('" + app_ + "', '" + r2_ + "', 'MEMBER')"), "f");

  // A limit of -1 means no limit in PostgreSQL and replaces the 5 set at creation.
  apply({UserChange::Alter{{app_, {}},
                           Attrs()
                               .flag(AccountFlag::createdb, true)
                               .connection_limit(-1)
                               .valid_until("2099-12-31 23:59:59+00")}});
  EXPECT_EQ(value("SELECT rolcreatedb::text || ' ' || rolconnlimit || ' ' || "
                  "extract(year FROM rolvaliduntil) FROM pg_roles WHERE rolname = '" +
                  app_ + "'"),
            "true -1 2099");
  apply({UserChange::SetPassword{{app_, {}}, std::nullopt}});
  // Reads pg_authid because the pg_roles view masks the password column. The test's own account
  // therefore needs superuser rights.
  EXPECT_EQ(value("SELECT count(*) FROM pg_authid WHERE rolname = '" + app_ +
                  "' AND rolpassword IS NULL"),
            "1");

  apply({UserChange::Rename{{app_, {}}, renamed_}});
  // One match for the two names means the role was moved, not copied. That the new name is the one
  // left shows below, where a table is given to it.
  EXPECT_EQ(
      value("SELECT count(*) FROM pg_roles WHERE rolname IN ('" + app_ + "', '" + renamed_ + "')"),
      "1");
  exec("CREATE TABLE " + schema_ + ".owned (id int)");
  // Gives the role something to own, so that a bare DROP ROLE would be refused.
  exec("ALTER TABLE " + schema_ + ".owned OWNER TO " + renamed_);

  // REASSIGN OWNED and DROP OWNED act on the objects of the connected database, so the change
  // names the one conn_ is signed in to.
  const UserChange drop{
      UserChange::Drop{{renamed_, {}}, false, peer_->user, true, peer_->database}};
  const auto planned = user_change_statements(postgres_dialect(), model_, drop, test_writer());
  ASSERT_TRUE(planned);
  // Fatal, because the lines below index the plan; apply then plans the same change again and runs
  // it.
  ASSERT_EQ(planned->size(), 3u);
  EXPECT_THAT((*planned)[0], ::testing::StartsWith("REASSIGN OWNED BY"));
  EXPECT_THAT((*planned)[1], ::testing::StartsWith("DROP OWNED BY"));
  EXPECT_THAT((*planned)[2], ::testing::StartsWith("DROP ROLE"));
  apply(drop);
  EXPECT_EQ(value("SELECT count(*) FROM pg_roles WHERE rolname = '" + renamed_ + "'"), "0");
  // Reassigned before the owned objects were dropped: the table survives.
  EXPECT_EQ(value("SELECT tableowner FROM pg_tables WHERE schemaname = '" + schema_ +
                  "' AND tablename = 'owned'"),
            peer_->user);

  apply({UserChange::Drop{{r1_, {}}, true, {}, false, {}}});
  apply({UserChange::Drop{{r2_, {}}, true, {}, false, {}}});
  EXPECT_EQ(value("SELECT count(*) FROM pg_roles WHERE rolname IN ('" + r1_ + "', '" + r2_ + "')"),
            "0");
}

// --- MariaDB -----------------------------------------------------------------------------

struct MysqlDeleter {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
struct MysqlResultDeleter {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};
using MysqlConn = std::unique_ptr<MYSQL, MysqlDeleter>;
using MysqlResult = std::unique_ptr<MYSQL_RES, MysqlResultDeleter>;

// Nullptr (with the server's error in `error`) when the sign-in fails.
MysqlConn maria_connect(const testing::MariaDbPeer& peer, const std::string& user,
                        const std::string& password, std::string* error = nullptr) {
  MysqlConn conn(mysql_init(nullptr));
  if (mysql_real_connect(conn.get(), peer.host.c_str(), user.c_str(), password.c_str(),
                         peer.database.c_str(), peer.port, nullptr, 0) == nullptr) {
    // The message belongs to the handle, which is closed when conn goes out of scope, so it is
    // copied out first.
    if (error) *error = mysql_error(conn.get());
    return nullptr;
  }
  return conn;
}

class MariaAccounts : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = testing::MariaDbPeer::from_env();
    ZV_REQUIRE_PEER(peer_);
    std::string error;
    conn_ = maria_connect(*peer_, peer_->user, peer_->password, &error);
    ASSERT_TRUE(conn_) << error;
    cleanup();
    exec("CREATE TABLE " + table_ + " (id int)");
  }
  void TearDown() override {
    if (conn_) cleanup();
  }
  void cleanup() {
    exec("DROP TABLE IF EXISTS " + table_);
    // The host must be the one the tests create their accounts with, since MariaDB treats the same
    // user name under another host as a different account.
    exec("DROP USER IF EXISTS " + user_ + "@'%', " + renamed_ + "@'%'");
    exec("DROP ROLE IF EXISTS " + role_);
  }
  void exec(const std::string& sql) {
    ASSERT_EQ(mysql_real_query(conn_.get(), sql.data(), sql.size()), 0)
        << sql << ": " << mysql_error(conn_.get());
    // A result set left unread would make the next query on this connection fail as out of sync.
    // Statements without rows give null here, for which the deleter is not run.
    MysqlResult drained(mysql_store_result(conn_.get()));
  }
  // Every first column of the rows, joined with line feeds.
  std::string rows(const std::string& sql) {
    if (mysql_real_query(conn_.get(), sql.data(), sql.size()) != 0) {
      // The error becomes the returned text, so an equality check prints the server's message.
      return std::string("<error ") + mysql_error(conn_.get()) + ">";
    }
    MysqlResult r(mysql_store_result(conn_.get()));
    std::string out;
    while (MYSQL_ROW row = mysql_fetch_row(r.get())) {
      if (!out.empty()) out += "\n";
      // SHOW GRANTS returns a row per grant, so the joined text lets a substring check search them
      // all at once.
      out += row[0] ? row[0] : "<null>";
    }
    return out;
  }
  void apply(const UserChange& change) {
    expect_masked_preview(mysql_dialect(), model_, change);
    const auto planned = user_change_statements(mysql_dialect(), model_, change, test_writer());
    ASSERT_TRUE(planned) << planned.error().message;
    for (const auto& s : *planned) exec(s);
  }

  std::optional<testing::MariaDbPeer> peer_;
  MysqlConn conn_;
  const AccountModel model_ = mysql_account_model(true);
  const std::string user_ = "zv_test_u_" + run_tag();
  const std::string renamed_ = "zv_test_v_" + run_tag();
  const std::string role_ = "zv_test_role_" + run_tag();
  const std::string table_ = "zv_test_t_" + run_tag();
};

TEST_F(MariaAccounts, CreateGrantRenameDrop) {
  const AccountRef user{user_, "%"};
  // The four limits differ, so a number written to the wrong clause shows up in the checks below.
  apply(create(user, false, test_password(), Attrs().limits(100, 50, 20, 3).locked(true)));
  const std::string show_user = "SHOW CREATE USER " + user_ + "@'%'";
  std::string created = rows(show_user);
  EXPECT_THAT(created, HasSubstr("MAX_QUERIES_PER_HOUR 100"));
  EXPECT_THAT(created, HasSubstr("MAX_UPDATES_PER_HOUR 50"));
  EXPECT_THAT(created, HasSubstr("MAX_CONNECTIONS_PER_HOUR 20"));
  EXPECT_THAT(created, HasSubstr("MAX_USER_CONNECTIONS 3"));
  EXPECT_THAT(created, HasSubstr("ACCOUNT LOCK"));
  std::string error;
  EXPECT_FALSE(maria_connect(*peer_, user_, test_password(), &error));

  apply({UserChange::Alter{user, Attrs().locked(false)}});
  EXPECT_THAT(rows(show_user), Not(HasSubstr("ACCOUNT LOCK")));

  const std::string grants = "SHOW GRANTS FOR " + user_ + "@'%'";
  apply({UserChange::Grant{
      user, {GrantTarget::Database{peer_->database}}, {"insert", "select"}, false}});
  apply({UserChange::Grant{
      user, {GrantTarget::Table{peer_->database, {}, table_}}, {"update"}, true}});
  const std::string db = "`" + peer_->database + "`";
  // Unlocked, granted on the database, and signed in with the writer's password.
  EXPECT_TRUE(maria_connect(*peer_, user_, test_password(), &error)) << error;
  // The server lists privileges in its own order, so SELECT comes first although the change named
  // insert first.
  EXPECT_THAT(rows(grants), HasSubstr("GRANT SELECT, INSERT ON " + db + ".* TO"));
  EXPECT_THAT(rows(grants), HasSubstr("GRANT UPDATE ON " + db + ".`" + table_ + "` TO `" + user_ +
                                      "`@`%` WITH GRANT OPTION"));

  const GrantTarget t{GrantTarget::Table{peer_->database, {}, table_}};
  apply({UserChange::Revoke{user, t, {"update"}, true}});
  // The table grant was the one line carrying the option, so its absence from the whole listing
  // proves the revoke, while the next check shows that UPDATE itself stayed.
  EXPECT_THAT(rows(grants), Not(HasSubstr("WITH GRANT OPTION")));
  EXPECT_THAT(rows(grants), HasSubstr("GRANT UPDATE ON " + db + ".`" + table_ + "`"));
  apply({UserChange::Revoke{user, {GrantTarget::Database{peer_->database}}, {"insert"}, false}});
  // ON directly after SELECT shows that INSERT has left the list.
  EXPECT_THAT(rows(grants), HasSubstr("GRANT SELECT ON " + db + ".* TO"));

  apply(create({role_, {}}, true, {}));
  apply({UserChange::GrantRole{user, {role_, {}}, false}});
  EXPECT_THAT(rows(grants), HasSubstr("GRANT `" + role_ + "` TO `" + user_ + "`@`%`"));

  apply({UserChange::Rename{user, renamed_}});
  // Two matching accounts would give two lines and fail the comparison, so this proves both that
  // the old name is gone and that the host was kept.
  EXPECT_EQ(rows("SELECT concat(user, '@', host) FROM mysql.user WHERE user IN ('" + user_ +
                 "', '" + renamed_ + "')"),
            renamed_ + "@%");
  // The reference used so far names an account that no longer exists; the remaining steps need the
  // new name.
  const AccountRef moved{renamed_, "%"};
  apply({UserChange::SetPassword{moved, test_password()}});
  apply({UserChange::Alter{moved, Attrs().expire_password()}});
  EXPECT_THAT(rows("SHOW CREATE USER " + renamed_ + "@'%'"), HasSubstr("PASSWORD EXPIRE"));

  apply({UserChange::Drop{moved, false, {}, false, {}}});
  apply({UserChange::Drop{{role_, {}}, true, {}, false, {}}});
  // MariaDB lists roles in mysql.user beside the accounts, so one count covers both drops.
  EXPECT_EQ(
      rows("SELECT count(*) FROM mysql.user WHERE user IN ('" + renamed_ + "', '" + role_ + "')"),
      "0");
}

}  // namespace
}  // namespace zv::core
