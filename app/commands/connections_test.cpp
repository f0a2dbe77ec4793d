/*
 * Runs the connection, folder and information commands in process, against a real store file and
 * an in-memory secret store that records its calls. Saving mostly goes straight through
 * save_draft, the other commands through call() with JSON arguments. A connection's password lies
 * under its id and a hop's secret under the id plus ":ssh:" and the hop's index, while the row
 * holds only flags telling which of them exist. Many tests therefore compare the recorded calls
 * with those flags. Failures are provoked on both sides, by triggers that refuse row writes and by
 * secret-store calls told to fail, to check what is left afterwards.
 */
#include "app/commands/connections.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/commands/lifecycle_testing.h"
#include "testing/matchers.h"

namespace zv::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using zv::testing::ErrorIs;
using zv::testing::IsOk;
using PC = core::PasswordChange;

// Keep leaves a stored secret and its flag as they are; clear asks for the secret's deletion.
const PC kKeep{PC::Action::keep, {}};
const PC kClear{PC::Action::clear, {}};
// An empty value is allowed and acts as a deletion, see "set empty deletes" below.
PC set(std::string v) { return PC{PC::Action::set, std::move(v)}; }

class ConnectionsTest : public testing::LifecycleFixture {
 protected:
  // The bastion counts as a hop too, so with_hops(0) has one hop and with_hops(2) has three. Lists
  // of flags or secret changes for these profiles are sized accordingly.
  static core::ConnConfig with_hops(std::size_t jumps) {
    core::ConnConfig c = pg_profile();
    c.ssh = core::SshTunnel{core::SshHop{"bastion", 22, "ops", {}}, {}};
    for (std::size_t i = 0; i < jumps; ++i)
      c.ssh->jumps.push_back(core::SshHop{"jump", 22, "ops", {}});
    return c;
  }
  // Leaves the id unset, which makes save_draft create a new connection. A test that wants to
  // update one sets d.id afterwards.
  static ConnectionDraft draft(core::ConnConfig config, PC password = kKeep,
                               std::vector<PC> ssh = {}) {
    ConnectionDraft d;
    d.name = "Main";
    d.config = std::move(config);
    d.password = std::move(password);
    d.ssh_secrets = std::move(ssh);
    return d;
  }
  // Unwraps the result without a check, so the id must belong to an existing row.
  ConnectionSummary stored(const std::string& id) { return *store_->connection(id); }
  // Opens the store's database file a second time and adds triggers that abort each insert and
  // update on connections. Triggers belong to the schema, so they also bind the store's own
  // handle. Call this after seeding, because saving a row fails from then on; reads and deletes
  // still work.
  void refuse_row_writes() {
    store::testing::RawDb db(dir_.file("zorvantis.db"));
    db.exec(
        "CREATE TRIGGER no_insert BEFORE INSERT ON connections BEGIN SELECT RAISE(ABORT, "
        "'refused'); END;"
        "CREATE TRIGGER no_update BEFORE UPDATE ON connections BEGIN SELECT RAISE(ABORT, "
        "'refused'); END;");
  }
};

TEST_F(ConnectionsTest, ANewConnectionStoresItsPasswordUnderItsId) {
  auto r = save_draft(app_, draft(pg_profile(), set("s3cret")));
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->id.size(), 36u);
  EXPECT_EQ(r->id[14], '4');
  EXPECT_TRUE(r->has_password);
  EXPECT_THAT(r->ssh_secrets, IsEmpty());
  // A single set and no get before it: a fresh id has no earlier value to remember, unlike the
  // updates in the next test.
  EXPECT_THAT(secrets_->calls(), ElementsAre("set:" + r->id));
  EXPECT_EQ(secrets_->peek(r->id), std::optional<std::string>("s3cret"));
}

TEST_F(ConnectionsTest, SecretChangesOfAnExistingConnection) {
  ConnectionSummary s = saved(pg_profile(), true);
  secrets_->put(s.id, "old");
  const struct {
    const char* name;
    PC change;
    bool has_password;
    // The expected record, in order. The get before each change fetches the old value, which is
    // what a failed save puts back.
    std::vector<std::string> calls;
  } cases[] = {
      {"keep touches nothing", kKeep, true, {}},
      {"set replaces", set("new"), true, {"get:" + s.id, "set:" + s.id}},
      {"set empty deletes", set(""), false, {"get:" + s.id, "remove:" + s.id}},
      // The row flags no password now: nothing to remove, no keyring needed.
      {"clear of nothing stored", kClear, false, {}},
  };
  // The cases share one row and build on each other: the flag stays true through keep and set, the
  // empty value turns it false, and only then does clear find nothing to remove. Reordering them
  // changes the expected calls.
  for (const auto& c : cases) {
    secrets_->clear_calls();
    ConnectionDraft d = draft(pg_profile(), c.change);
    d.id = s.id;
    auto r = save_draft(app_, d);
    ASSERT_THAT(r, IsOk()) << c.name;
    EXPECT_EQ(r->has_password, c.has_password) << c.name;
    EXPECT_EQ(secrets_->calls(), c.calls) << c.name;
    // An update keeps the creation time of the row it replaces.
    EXPECT_EQ(r->created_at, s.created_at) << c.name;
  }
}

TEST_F(ConnectionsTest, HopSecretsFollowTheHopsOfTheProfile) {
  // Three hops, with secrets flagged for hops 0 and 2 only.
  ConnectionSummary s = saved(with_hops(2), false, {true, false, true});
  // One jump now, one change given: hop 1 keeps its flag, hop 2 is deleted.
  ConnectionDraft d = draft(with_hops(1), kKeep, {set("j0"), kKeep, set("ignored")});
  d.id = s.id;
  auto r = save_draft(app_, d);
  ASSERT_THAT(r, IsOk());
  // The flags shrink to the two remaining hops: hop 0 was set, and keep leaves hop 1 at false.
  EXPECT_THAT(r->ssh_secrets, ElementsAre(true, false));
  // Hop 1 causes no call. The third change has no hop to belong to any more, so its value is never
  // written and the old entry of hop 2 is removed instead.
  EXPECT_THAT(secrets_->calls(),
              ElementsAre("get:" + s.id + ":ssh:0", "set:" + s.id + ":ssh:0",
                          "get:" + s.id + ":ssh:2", "remove:" + s.id + ":ssh:2"));

  // Without SSH every former hop's flagged entry goes; hop 1 held none.
  secrets_->clear_calls();
  // The draft carries no SSH changes at all: dropping the tunnel from the profile is enough to
  // have its secrets removed.
  ConnectionDraft none = draft(pg_profile());
  none.id = s.id;
  ASSERT_THAT(save_draft(app_, none), IsOk());
  EXPECT_THAT(stored(s.id).ssh_secrets, IsEmpty());
  EXPECT_THAT(secrets_->calls(),
              ElementsAre("get:" + s.id + ":ssh:0", "remove:" + s.id + ":ssh:0"));
}

TEST_F(ConnectionsTest, RefusalsComeBeforeAnySecretIsWritten) {
  ConnectionDraft bad_config = draft(pg_profile(), set("pw"));
  bad_config.config.port = 0;
  ConnectionDraft blank_name = draft(pg_profile(), set("pw"));
  // Names are trimmed before they are measured, so three spaces count as length 0 and fall outside
  // 1–200.
  blank_name.name = "   ";
  ConnectionDraft gone = draft(pg_profile(), set("pw"));
  // A well-formed id that no row has, so the refusal comes from the lookup and not from the id's
  // format.
  gone.id = "00000000-0000-4000-8000-000000000000";
  ConnectionDraft no_folder = draft(pg_profile(), set("pw"));
  no_folder.folder_id = "no-such-folder";
  const struct {
    const char* name;
    ConnectionDraft draft;
    core::ErrorKind kind;
    std::string message;
  } cases[] = {
      {"invalid profile", bad_config, core::ErrorKind::invalid_input,
       "Port must be between 1 and 65535."},
      {"blank name", blank_name, core::ErrorKind::invalid_input,
       "Connection name must be 1–200 characters."},
      {"vanished id", gone, core::ErrorKind::not_found, "This connection no longer exists."},
      {"vanished folder", no_folder, core::ErrorKind::not_found, "This folder no longer exists."},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(save_draft(app_, c.draft), ErrorIs(c.kind, c.message)) << c.name;
  }
  // The record is not cleared between the cases, so this one check covers all four. Each draft
  // carries a password, which would show up as a set.
  EXPECT_THAT(secrets_->calls(), IsEmpty());
}

TEST_F(ConnectionsTest, AFailedSaveOfANewConnectionLeavesNoSecretBehind) {
  refuse_row_writes();
  auto r = save_draft(app_, draft(with_hops(0), set("pw"), {set("hop")}));
  EXPECT_THAT(r, ErrorIs(core::ErrorKind::storage, HasSubstr("refused")));
  // Looks at what remains and not at the calls, because secrets may be written before the row is
  // refused as long as they are taken back.
  EXPECT_EQ(secrets_->size(), 0u);
}

TEST_F(ConnectionsTest, AFailedSaveOfAnExistingConnectionRestoresItsSecrets) {
  ConnectionSummary s = saved(with_hops(0), true, {true});
  secrets_->put(s.id, "old-pw");
  secrets_->put(s.id + ":ssh:0", "old-hop");
  // Must follow saved(), whose own insert the triggers would refuse.
  refuse_row_writes();
  // This draft changes two entries at once: it replaces the password and, having no tunnel, drops
  // the hop's secret. Both must be undone when the row update fails.
  ConnectionDraft d = draft(pg_profile(), set("new-pw"));
  d.id = s.id;
  EXPECT_THAT(save_draft(app_, d), ErrorIs(core::ErrorKind::storage, HasSubstr("refused")));
  EXPECT_EQ(secrets_->peek(s.id), std::optional<std::string>("old-pw"));
  EXPECT_EQ(secrets_->peek(s.id + ":ssh:0"), std::optional<std::string>("old-hop"));
  // The row still flags its hop, in agreement with the restored entry.
  EXPECT_EQ(stored(s.id).ssh_secrets, std::vector<bool>{true});
}

TEST_F(ConnectionsTest, ASecretStoreFailureUndoesTheEarlierChanges) {
  ConnectionSummary s = saved(with_hops(0), true, {false});
  secrets_->put(s.id, "old-pw");
  // Failures are named like the recorded calls. The password is changed before the hop secrets, so
  // by the time this call fails there is already a change to undo.
  secrets_->fail("set:" + s.id + ":ssh:0");
  ConnectionDraft d = draft(with_hops(0), set("new-pw"), {set("hop")});
  d.id = s.id;
  EXPECT_THAT(save_draft(app_, d), ErrorIs(core::ErrorKind::keychain, HasSubstr("access refused")));
  EXPECT_EQ(secrets_->peek(s.id), std::optional<std::string>("old-pw"));
  // The hop had no secret before, so undoing means that no entry exists, not an empty one.
  EXPECT_EQ(secrets_->peek(s.id + ":ssh:0"), std::nullopt);
}

TEST_F(ConnectionsTest, DuplicateCopiesTheConnectionAndItsSecrets) {
  auto folder = store_->create_folder("Team");
  ASSERT_TRUE(folder.has_value());
  ConnectionDraft d = draft(with_hops(1), set("pw"), {set("jump"), set("bastion")});
  d.name = "Prod";
  d.folder_id = folder->id;
  d.environment = core::Environment::Staging;
  d.favorite = true;
  auto source = save_draft(app_, d);
  ASSERT_THAT(source, IsOk());

  auto r = call(&commands::duplicate_connection, "duplicate_connection",
                R"({"id":")" + source->id + R"("})");
  auto v = testing::answer_of(r);
  std::string copy_id = v.find("id")->as_string();
  EXPECT_NE(copy_id, source->id);
  EXPECT_EQ(v.find("name")->as_string(), "Prod copy");
  // Folder, environment and secrets are carried over, but the favourite mark is not, although the
  // source has it.
  EXPECT_FALSE(v.find("favorite")->as_bool());
  EXPECT_EQ(v.find("folder_id")->as_string(), folder->id);
  EXPECT_EQ(v.find("environment")->as_string(), "Staging");
  EXPECT_TRUE(v.find("has_password")->as_bool());
  EXPECT_EQ(secrets_->peek(copy_id), std::optional<std::string>("pw"));
  EXPECT_EQ(secrets_->peek(copy_id + ":ssh:0"), std::optional<std::string>("jump"));
  EXPECT_EQ(secrets_->peek(copy_id + ":ssh:1"), std::optional<std::string>("bastion"));

  // Clearing the copy's password must leave the source's entry alone, which shows that the two
  // rows do not share one.
  ConnectionDraft clear_copy = draft(with_hops(1), kClear);
  clear_copy.id = copy_id;
  ASSERT_THAT(save_draft(app_, clear_copy), IsOk());
  EXPECT_EQ(secrets_->peek(source->id), std::optional<std::string>("pw"));
}

TEST_F(ConnectionsTest, DuplicateOfAConnectionWithoutPassword) {
  ConnectionSummary s = saved(pg_profile());
  auto v = testing::answer_of(
      call(&commands::duplicate_connection, "duplicate_connection", R"({"id":")" + s.id + R"("})"));
  EXPECT_FALSE(v.find("has_password")->as_bool());
  EXPECT_EQ(secrets_->size(), 0u);
  auto missing = call(&commands::duplicate_connection, "duplicate_connection", R"({"id":"nope"})");
  EXPECT_FALSE(missing.ok);
  EXPECT_THAT(missing.json, HasSubstr("This connection no longer exists."));
}

TEST_F(ConnectionsTest, SaveConnectionReadsTheDraftArgument) {
  // The profile's own serializer writes the config part, so this test need not repeat its fields.
  std::string config;
  core::json::Writer w(config);
  pg_profile().serialize(w);
  auto v = testing::answer_of(
      call(&commands::save_connection, "save_connection",
           R"({"draft":{"id":null,"name":" Main ","folder_id":null,"environment":"Local",)"
           R"("favorite":false,"config":)" +
               config + R"(,"password":{"action":"set","value":"pw"},"ssh_secrets":[]}})"));
  EXPECT_EQ(v.find("name")->as_string(), "Main");
  EXPECT_TRUE(v.find("has_password")->as_bool());
  // Saving is not a use: a connection that was never opened has no time here.
  EXPECT_TRUE(v.find("last_used_at")->is_null());
}

TEST_F(ConnectionsTest, DeleteRemovesEveryFlaggedEntryThenTheRow) {
  ConnectionSummary s = saved(with_hops(1), true, {false, true});
  auto r = call(&commands::delete_connection, "delete_connection", R"({"id":")" + s.id + R"("})");
  EXPECT_EQ(testing::answer_of(r), core::json::Value::null());
  // Hop 0 is not flagged and gets no call. The flagged entries were never put into the secret
  // store, so removing an entry that is absent must not stop the delete.
  EXPECT_THAT(secrets_->calls(), ElementsAre("remove:" + s.id, "remove:" + s.id + ":ssh:1"));
  EXPECT_THAT(store_->connection(s.id),
              ErrorIs(core::ErrorKind::not_found, "This connection no longer exists."));

  auto again =
      call(&commands::delete_connection, "delete_connection", R"({"id":")" + s.id + R"("})");
  // A second delete is an error, whereas set_favorite, rename_folder and delete_folder answer null
  // for an unknown id.
  EXPECT_FALSE(again.ok);
  EXPECT_THAT(again.json, HasSubstr("not_found"));
}

// On a machine without a keyring, a connection whose row flags no secret is
// duplicated, saved and deleted without one credential-store call.
TEST_F(ConnectionsTest, AConnectionWithoutSecretsNeedsNoKeyring) {
  ConnectionSummary s = saved(with_hops(0), false, {false});
  // Comes after seeding, so that everything from here on has to manage without the secret store.
  secrets_->refuse_everything();
  auto copy = testing::answer_of(
      call(&commands::duplicate_connection, "duplicate_connection", R"({"id":")" + s.id + R"("})"));
  EXPECT_FALSE(copy.find("has_password")->as_bool());
  const std::string copy_id = copy.find("id")->as_string();
  // Both changes ask for a deletion, clear for the password and an empty value for the hop, yet
  // nothing was ever stored, so neither may reach the secret store.
  ASSERT_THAT(save_draft(app_, draft(with_hops(0), kClear, {set("")})), IsOk());
  for (const std::string& id : {s.id, copy_id}) {
    auto r = call(&commands::delete_connection, "delete_connection", R"({"id":")" + id + R"("})");
    EXPECT_EQ(testing::answer_of(r), core::json::Value::null());
    EXPECT_THAT(store_->connection(id), ErrorIs(core::ErrorKind::not_found, ::testing::_));
  }
  // Success alone would not rule out a call whose failure was ignored; the empty record does.
  EXPECT_THAT(secrets_->calls(), IsEmpty());
}

TEST_F(ConnectionsTest, ACredentialStoreFailureKeepsTheRow) {
  ConnectionSummary s = saved(with_hops(1), true, {true, true});
  secrets_->fail("remove:" + s.id + ":ssh:0");
  auto r = call(&commands::delete_connection, "delete_connection", R"({"id":")" + s.id + R"("})");
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.json, HasSubstr(R"("kind":"keychain")"));
  // The delete stops at the failing call and does not try hop 1. The row stays, so its id and
  // flags are still there to find the remaining entries when the delete is repeated.
  EXPECT_THAT(secrets_->calls(), ElementsAre("remove:" + s.id, "remove:" + s.id + ":ssh:0"));
  EXPECT_THAT(store_->connection(s.id), IsOk());
}

TEST_F(ConnectionsTest, ListFoldersAndFavourites) {
  EXPECT_EQ(call(&commands::list_connections, "list_connections", "{}").json,
            R"({"connections":[],"folders":[]})");
  // Saved in the reverse of their name order, so the check below tells sorting by name from
  // insertion order.
  saved(pg_profile(), false, {}, "beta");
  saved(pg_profile(), false, {}, "Alpha");
  auto f =
      testing::answer_of(call(&commands::create_folder, "create_folder", R"({"name":"  Zeta  "})"));
  EXPECT_EQ(f.find("name")->as_string(), "Zeta");
  std::string fid = f.find("id")->as_string();
  testing::answer_of(call(&commands::create_folder, "create_folder", R"({"name":"Alpha folder"})"));

  auto list = testing::answer_of(call(&commands::list_connections, "list_connections", "{}"));
  const auto& conns = list.find("connections")->items();
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_EQ(conns[0].find("name")->as_string(), "Alpha");
  EXPECT_EQ(conns[1].find("name")->as_string(), "beta");
  const auto& folders = list.find("folders")->items();
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0].find("name")->as_string(), "Zeta");  // creation order

  std::string id = conns[0].find("id")->as_string();
  EXPECT_EQ(
      call(&commands::set_favorite, "set_favorite", R"({"id":")" + id + R"(","favorite":true})")
          .json,
      "null");
  EXPECT_TRUE(store_->connection(id)->favorite);
  // Unknown ids are answered with null, just like a change that took effect. Only the rename with
  // fid alters anything here.
  const struct {
    Body body;
    const char* name;
    std::string args;
    std::string answer;
  } cases[] = {
      {&commands::set_favorite, "set_favorite", R"({"id":"nope","favorite":true})", "null"},
      {&commands::rename_folder, "rename_folder", R"({"id":")" + fid + R"(","name":" Omega "})",
       "null"},
      {&commands::rename_folder, "rename_folder", R"({"id":"nope","name":"x"})", "null"},
      {&commands::delete_folder, "delete_folder", R"({"id":"nope"})", "null"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call(c.body, c.name, c.args).json, c.answer) << c.name << " " << c.args;
  auto blank =
      call(&commands::rename_folder, "rename_folder", R"({"id":")" + fid + R"(","name":"  "})");
  EXPECT_THAT(blank.json, HasSubstr("Folder name must be 1–200 characters."));
  // Still the trimmed name from the table above: the blank rename was refused and changed nothing.
  EXPECT_EQ(store_->list_folders()->at(0).name, "Omega");
}

TEST_F(ConnectionsTest, EngineListMarksWhatThisBuildCanOpen) {
  auto v = testing::answer_of(call(&commands::list_engines, "list_engines", "{}"));
  const auto& engines = v.items();
  // One entry for each engine kind, available or not, so a new kind must show up in this list as
  // well.
  ASSERT_EQ(engines.size(), core::kEngineKindCount);
  EXPECT_EQ(engines.front().find("engine")->as_string(), "postgres");
  EXPECT_TRUE(engines.front().find("available")->as_bool());
  EXPECT_TRUE(engines.front().find("capabilities")->find("explorer")->as_bool());
  // Relies on d1 being the last entry; a kind listed after it would move this check to another
  // engine.
  const auto& d1 = engines.back();
  EXPECT_EQ(d1.find("engine")->as_string(), "d1");
  EXPECT_FALSE(d1.find("available")->as_bool());
  // An engine that cannot be opened must not advertise any capability, whatever their number.
  for (const auto& m : d1.find("capabilities")->members()) EXPECT_FALSE(m.value.as_bool()) << m.key;
}

TEST_F(ConnectionsTest, ApplicationAndCredentialStoreInformation) {
  auto info = testing::answer_of(call(&commands::app_info, "app_info", "{}"));
  EXPECT_EQ(info.find("name")->as_string(), "Zorvantis");
  // A literal, so it has to change together with the program's version.
  EXPECT_EQ(info.find("version")->as_string(), "0.3.2");
  // Two calls give the same text, so nothing in the answer may vary from call to call, such as a
  // time.
  EXPECT_EQ(call(&commands::app_info, "app_info", "{}").json,
            call(&commands::app_info, "app_info", "{}").json);
  // The expected text contains a closing parenthesis followed by a quote, after "tests", which
  // would end a plain raw string; hence the j delimiter.
  EXPECT_EQ(call(&commands::keychain_status, "keychain_status", "{}").json,
            R"j({"available":true,"backend":"In-memory (tests)","detail":null})j");
}

}  // namespace
}  // namespace zv::app
