// Accounts and grants against the MariaDB peer: a role with a member, the
// current and system accounts, a limited account, grants, and apply.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "core/json/json.h"
#include "core/sql/user_statements.h"
#include "engines/mysql/conn.h"
#include "engines/mysql/test_support.h"

namespace zv::engines::mysql::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

namespace json = core::json;

json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value{};
}

// Matches on the name alone, whatever the host. The pointer leads into the list, so the list must
// outlive it.
const json::Value* account(const json::Value& list, std::string_view name) {
  for (const auto& a : list.find("accounts")->items()) {
    if (a.find("name")->as_string() == name) return &a;
  }
  return nullptr;
}

class MysqlUsersPeer : public MariaDbTest {
 protected:
  void SetUp() override {
    MariaDbTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function. Without this
    // check the code below would dereference an empty peer_.
    if (HasFatalFailure() || IsSkipped()) return;
    std::random_device rd;
    // The random tag keeps the names of separate runs apart on a shared server.
    tag_ = fmt::format("{:08x}", rd());
    role_ = "zv_test_role_" + tag_;
    member_ = "zv_test_member_" + tag_;
    odd_ = "zv_test_b`q_" + tag_;
    // Only letters, digits and an underscore, so the password can go into the quoted SQL below
    // without escaping.
    password_ = fmt::format("Pw_{:08x}{:08x}", rd(), rd());
    // An empty result means that the whole script succeeded. It runs on its own connection before
    // the session opens; if it stops halfway, TearDown still removes what was created.
    ASSERT_EQ(
        raw_script(*peer_, "",
                   fmt::format("CREATE ROLE '{0}';\nCREATE USER '{1}'@'%' IDENTIFIED BY '{3}';\n"
                               "GRANT '{0}' TO '{1}'@'%';\nGRANT SELECT ON {4}.* TO '{1}'@'%';\n"
                               "CREATE USER 'zv_test_b`q_{2}'@'%';\n"
                               "GRANT SELECT, INSERT ON mysql.db TO 'zv_test_b`q_{2}'@'%';\n",
                               role_, member_, tag_, password_, peer_->database)),
        "");
    s_ = open();
    ASSERT_TRUE(s_);
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, so both the session and the peer may be
    // absent here.
    if (s_) (void)s_->close();
    if (peer_) {
      raw_script(*peer_, "",
                 fmt::format("DROP USER IF EXISTS '{1}'@'%';\nDROP ROLE IF EXISTS '{0}';\n"
                             "DROP USER IF EXISTS 'zv_test_b`q_{2}'@'%';\n",
                             role_, member_, tag_));
    }
  }
  std::string tag_, role_, member_, odd_, password_;
  std::shared_ptr<MysqlSession> s_;
};

TEST_F(MysqlUsersPeer, AccountsWithRolesCurrentAndSystem) {
  ASSERT_TRUE(s_->users());
  EXPECT_TRUE(s_->account_model().roles);
  auto text = s_->accounts_json();
  ASSERT_TRUE(text) << text.error().message;
  const json::Value list = parse(*text);
  const json::Value* role = account(list, role_);
  ASSERT_TRUE(role) << *text;
  EXPECT_TRUE(role->find("role")->as_bool());
  const json::Value* member = account(list, member_);
  ASSERT_TRUE(member);
  EXPECT_FALSE(member->find("role")->as_bool());
  ASSERT_EQ(member->find("member_of")->items().size(), 1u);
  EXPECT_EQ(member->find("member_of")->items()[0].find("name")->as_string(), role_);
  const json::Value* me = account(list, peer_->user);
  ASSERT_TRUE(me);
  EXPECT_TRUE(me->find("current")->as_bool());
  const json::Value* sys = account(list, "mariadb.sys");
  ASSERT_TRUE(sys);
  EXPECT_TRUE(sys->find("system")->as_bool());
  // No notes means that the user table and the role mapping were both readable, so the peer's
  // configured account needs rights on both.
  EXPECT_TRUE(list.find("unavailable")->items().empty());
}

TEST_F(MysqlUsersPeer, ALimitedAccountSeesOnlyItself) {
  core::ConnectionRequest r =
      with_profile(peer_request(*peer_), [&](core::ConnConfig& c) { c.username = member_; });
  // The member may only SELECT in the peer's database, so its read of mysql.user is refused and
  // read_accounts falls back to the connected account.
  r.password = password_;
  auto limited = open(r);
  ASSERT_TRUE(limited);
  auto text = limited->accounts_json();
  ASSERT_TRUE(text) << text.error().message;
  const json::Value list = parse(*text);
  ASSERT_EQ(list.find("accounts")->items().size(), 1u);
  EXPECT_EQ(list.find("accounts")->items()[0].find("name")->as_string(), member_);
  EXPECT_TRUE(list.find("accounts")->items()[0].find("current")->as_bool());
  // There is exactly one note, because the fallback returns before the role memberships are
  // queried.
  ASSERT_EQ(list.find("unavailable")->items().size(), 1u);
  EXPECT_THAT(list.find("unavailable")->items()[0].as_string(),
              ::testing::StartsWith("Other accounts need SELECT on the mysql system database: "));
  (void)limited->close();
}

TEST_F(MysqlUsersPeer, GrantsOfANameWithABacktick) {
  auto text = s_->privileges_json(core::AccountRef{odd_, "%"});
  ASSERT_TRUE(text) << text.error().message;
  const json::Value p = parse(*text);
  // The name is used in two ways: with its backtick doubled in SHOW GRANTS, and unchanged as a
  // bound value for the privilege tables. An empty list shows that neither query failed.
  EXPECT_TRUE(p.find("unavailable")->items().empty()) << *text;
  ASSERT_FALSE(p.find("statements")->items().empty());
  // Set inside the loop so that the test fails when there is no table grant at all, rather than
  // passing with nothing checked.
  bool table = false;
  for (const auto& g : p.find("grants")->items()) {
    if (g.find("level")->as_string() != "table") continue;
    table = true;
    EXPECT_EQ(g.find("object")->as_string(), "db");
    // SELECT and INSERT were granted on the same table, so they must arrive folded into one entry.
    EXPECT_EQ(g.find("privileges")->items().size(), 2u);
  }
  EXPECT_TRUE(table) << *text;

  // A grant line with a password hash is masked.
  auto member = s_->privileges_json(core::AccountRef{member_, "%"});
  ASSERT_TRUE(member) << member.error().message;
  EXPECT_THAT(*member, HasSubstr("IDENTIFIED BY PASSWORD '***'"));
}

TEST_F(MysqlUsersPeer, ApplyRunsStatementsAndMasksPasswords) {
  // An empty list of statements counts as success.
  EXPECT_TRUE(s_->users()->apply({}, ""));
  const std::string fresh = "Fresh_pw_" + tag_;
  const std::vector<std::string> change = {
      fmt::format("ALTER USER '{}'@'%' IDENTIFIED BY '{}'", member_, fresh)};
  ASSERT_TRUE(s_->users()->apply(change, ""));
  core::ConnectionRequest r =
      with_profile(peer_request(*peer_), [&](core::ConnConfig& c) { c.username = member_; });
  r.password = fresh;
  // Logging in with the new password proves that the change reached the server.
  auto again = open(r);
  ASSERT_TRUE(again);
  (void)again->close();

  // The server echoes the failing part of the statement: the password never shows.
  const std::vector<std::string> broken = {
      fmt::format("ALTER USER '{}'@'%' IDENTIFIED BY '{}' '{}'", member_, fresh, fresh)};
  // A second literal after the password makes the statement a syntax error, and that literal, the
  // password again, is where the server's message starts quoting.
  auto failed = s_->users()->apply(broken, "");
  ASSERT_FALSE(failed);
  // The whole error is checked as JSON, so a password in any serialized field would be found, not
  // just one in the message.
  const std::string shown = failed.error().to_json();
  EXPECT_THAT(shown, Not(HasSubstr(fresh)));
  EXPECT_THAT(shown, HasSubstr("***"));
}

// Every connection of the session starts under NO_BACKSLASH_ESCAPES, as on a
// server configured so; the server-wide mode stays as other tests need it.
class NoBackslashConnector final : public Connector {
 public:
  core::Result<std::unique_ptr<Conn>> open(const ClientOptions& options,
                                           std::optional<std::string_view> secret) override {
    ClientOptions o = options;
    // NULLIF turns an empty mode into NULL, which CONCAT_WS skips, so no stray leading comma
    // appears. A mode "A,B" becomes "A,B,NO_BACKSLASH_ESCAPES". The statement goes to the front of
    // the init list, ahead of those the caller supplied.
    o.init.insert(o.init.begin(),
                  "SET SESSION sql_mode = CONCAT_WS(',', NULLIF(@@SESSION.sql_mode, ''), "
                  "'NO_BACKSLASH_ESCAPES')");
    return driver_connector()->open(o, secret);
  }
};

TEST_F(MysqlUsersPeer, APasswordWithABackslashIsSetAsTypedUnderNoBackslashEscapes) {
  auto opened = MysqlSession::open(peer_request(*peer_), std::make_shared<NoBackslashConnector>());
  ASSERT_TRUE(opened) << opened.error().message;
  std::shared_ptr<MysqlSession> s = *opened;
  // The C++ escapes leave real backslashes: the text ends in \n\'x, with no newline in it. In this
  // mode a backslash is an ordinary character, so doubling it in the SQL would store a different
  // password.
  const std::string typed = "Bs_" + tag_ + "\\n\\'x";
  // Returns the password unchanged, so the clause carries the real text for the server to store.
  const core::PasswordWriter as_typed = [](std::string_view p) { return std::string(p); };
  const std::vector<std::string> change = {fmt::format(
      "ALTER USER '{}'@'%'{}", member_, core::identified_by_clause(s->dialect(), as_typed, typed))};
  ASSERT_TRUE(s->users()->apply(change, ""));
  (void)s->close();

  core::ConnectionRequest r =
      with_profile(peer_request(*peer_), [&](core::ConnConfig& c) { c.username = member_; });
  // The login sends the password through the authentication exchange, not as SQL text, so escaping
  // plays no part. It succeeds only if the stored password equals the typed one byte for byte.
  r.password = typed;
  auto again = MysqlSession::open(r);
  ASSERT_TRUE(again) << again.error().message;
  (void)(*again)->close();
}

}  // namespace
}  // namespace zv::engines::mysql::testing
