/*
 * Runs the folder, connection and import methods of Store against a database on disk that the
 * fixture opens. Results are checked through the store's own methods and, where the stored form
 * matters, through RawDb, a second way into the same database. RawDb also plants values that the
 * store itself would not write. The import tests pair the store with a secret store in memory,
 * with one that refuses hop secrets, or with none, and compare the marks in the rows with the
 * secrets that were kept.
 */
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/memory_secret_store.h"
#include "store/store.h"
#include "store/test_support.h"
#include "testing/matchers.h"

namespace zv::store {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using zv::core::ErrorKind;
using zv::store::testing::RawDb;
using zv::testing::ErrorIs;
using zv::testing::IsOk;

// A config that passes validation, so that a test can break one thing, such as clearing the host,
// and know what was refused.
core::ConnConfig pg_config() {
  core::ConnConfig c = core::connection_config_default();
  c.host = "db.example.com";
  c.username = "app";
  c.database = "main";
  return c;
}

// Gives jumps + 1 hops, as the bastion is the last one: tunnel_config(0) has a single hop and
// tunnel_config(1) has two.
core::ConnConfig tunnel_config(std::size_t jumps) {
  core::ConnConfig c = pg_config();
  core::SshTunnel t;
  t.host = core::SshHop{"bastion.example.com", 22, "ops", {}};
  for (std::size_t i = 0; i < jumps; ++i) t.jumps.push_back(core::SshHop{"jump.example.com", 22, "ops", {}});
  c.ssh = t;
  return c;
}

// Has no id, so saving it inserts a new connection.
ConnectionDraft draft(std::string name) {
  ConnectionDraft d;
  d.name = std::move(name);
  d.config = pg_config();
  return d;
}

class Connections : public testing::StoreFixture {};

TEST_F(Connections, FoldersGoLastAndKeepTheirConnectionsWhenDeleted) {
  auto a = store->create_folder("  Alpha ");
  ASSERT_THAT(a, IsOk());
  EXPECT_EQ(a->name, "Alpha");
  // The same name again is accepted and makes a second folder with its own id.
  auto b = store->create_folder("Alpha");
  ASSERT_THAT(b, IsOk());
  RawDb raw(db_path());
  EXPECT_EQ(raw.scalar("SELECT position FROM folders WHERE id = '" + a->id + "'"), "1");
  EXPECT_THAT(store->list_folders().value(), ElementsAre(*a, *b));

  ConnectionDraft d = draft("In folder");
  d.folder_id = b->id;
  auto saved = store->save_connection(d, false, {});
  ASSERT_THAT(saved, IsOk());
  ASSERT_THAT(store->delete_folder(b->id), IsOk());
  // The connection outlives its folder and only loses the link to it.
  EXPECT_EQ(store->connection(saved->id).value().folder_id, std::nullopt);

  auto c = store->create_folder("Gamma");
  // Deleting the second folder brought the highest position back to 1, so the new folder gets 2
  // again.
  EXPECT_EQ(raw.scalar("SELECT position FROM folders WHERE id = '" + c->id + "'"), "2");
  // A known id is renamed in place and keeps position 1; the unknown id on the next line goes to
  // the end, after 1 and 2, at 3.
  ASSERT_THAT(store->upsert_folder(Folder{a->id, "Renamed"}), IsOk());
  ASSERT_THAT(store->upsert_folder(Folder{"synced-id", "From elsewhere"}), IsOk());
  EXPECT_EQ(raw.scalar("SELECT position FROM folders WHERE id = '" + a->id + "'"), "1");
  EXPECT_EQ(raw.scalar("SELECT position FROM folders WHERE id = 'synced-id'"), "3");
  // One space is trimmed to nothing, which is below the lower limit of 1.
  EXPECT_THAT(store->rename_folder(a->id, " "),
              ErrorIs(ErrorKind::invalid_input, "Folder name must be 1\u2013200 characters."));
}

TEST_F(Connections, SaveInsertsThenUpdatesKeepingItsTimes) {
  auto first = store->save_connection(draft(" Main "), true, {false, true});
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(first->name, "Main");
  EXPECT_EQ(first->created_at, clock);
  EXPECT_EQ(first->last_used_at, std::nullopt);
  EXPECT_THAT(first->ssh_secrets, ElementsAre(false, true));
  RawDb raw(db_path());
  // Checks the text in the column itself, which the parsed marks above do not show.
  EXPECT_EQ(raw.scalar("SELECT ssh_secrets FROM connections"), "[false,true]");

  const std::int64_t created = clock;
  // The clock moves between the steps so that each time can be told apart: created at T, touched
  // at T + 1000, saved again at T + 2000. The second save must show the first two and not its own.
  clock += 1000;
  ASSERT_THAT(store->touch_connection(first->id), IsOk());
  clock += 1000;
  ConnectionDraft again = draft("Renamed");
  again.id = first->id;
  again.environment = core::Environment::Production;
  // An update replaces the password flag and the marks instead of merging them, hence false and []
  // below.
  auto second = store->save_connection(again, false, {});
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(second->name, "Renamed");
  EXPECT_EQ(second->environment, core::Environment::Production);
  EXPECT_EQ(second->created_at, created);
  EXPECT_EQ(second->last_used_at, created + 1000);
  EXPECT_FALSE(second->has_password);
  EXPECT_EQ(raw.scalar("SELECT ssh_secrets FROM connections"), "[]");
}

TEST_F(Connections, RefusalsTouchNothing) {
  ConnectionDraft bad_folder = draft("X");
  // The draft passes validation, so it is the database that refuses the unknown folder.
  bad_folder.folder_id = "no-such-folder";
  EXPECT_THAT(store->save_connection(bad_folder, false, {}),
              ErrorIs(ErrorKind::storage, HasSubstr("FOREIGN KEY constraint failed")));
  // 201 characters is one more than the limit.
  EXPECT_THAT(store->save_connection(draft(std::string(201, 'a')), false, {}),
              ErrorIs(ErrorKind::invalid_input, "Connection name must be 1\u2013200 characters."));
  ConnectionDraft no_host = draft("X");
  no_host.config.host.clear();
  EXPECT_THAT(store->save_connection(no_host, false, {}), ErrorIs(ErrorKind::invalid_input, ::testing::_));
  EXPECT_THAT(store->connection("nope"), ErrorIs(ErrorKind::not_found, "This connection no longer exists."));
  // Writes to an unknown id match no row and count as done; only reading one reports not_found.
  EXPECT_THAT(store->set_favorite("nope", true), IsOk());
  EXPECT_THAT(store->rename_folder("nope", "x"), IsOk());
  EXPECT_THAT(store->delete_connection("nope"), IsOk());
  // No refused save above may leave a row behind.
  EXPECT_TRUE(store->list_connections().value().empty());
}

TEST_F(Connections, OddStoredMarksReadLeniently) {
  auto saved = store->save_connection(draft("Odd"), false, {true});
  ASSERT_THAT(saved, IsOk());
  RawDb raw(db_path());
  // Three ways to be wrong: an array of numbers, text that is not JSON, and a valid array with
  // something after it. Each must read as no marks and leave the connection usable.
  for (const char* marks : {"[1,0]", "not json", "[true] x"}) {
    raw.exec(std::string("UPDATE connections SET ssh_secrets = '") + marks +
             "', environment = 'production'");
    auto c = store->connection(saved->id);
    ASSERT_THAT(c, IsOk());
    EXPECT_TRUE(c->ssh_secrets.empty()) << marks;
    // The lower case name planted above is not a known spelling, so it falls back to Local.
    EXPECT_EQ(c->environment, core::Environment::Local);
    EXPECT_EQ(c->name, "Odd");
  }
}

TEST_F(Connections, UnreadableRowFailsTheListByIdAndCanBeDeleted) {
  auto good = store->save_connection(draft("Good"), false, {});
  auto bad = store->save_connection(draft("Bad"), false, {});
  ASSERT_THAT(good, IsOk());
  ASSERT_THAT(bad, IsOk());
  RawDb raw(db_path());
  // Well-formed JSON with a value that the config reader rejects, so the failure comes from the
  // config and not from the JSON syntax.
  raw.exec("UPDATE connections SET config = '{\"engine\": 5}' WHERE id = '" + bad->id + "'");

  // The good row does not rescue the list: the whole call fails and names the bad row by id.
  EXPECT_THAT(store->list_connections(),
              ErrorIs(ErrorKind::storage, StartsWith("Local storage error: connection " + bad->id + ": ")));
  EXPECT_THAT(store->connection(bad->id), ErrorIs(ErrorKind::storage, HasSubstr("index: 5")));
  // Reading a single connection is not affected by the broken row beside it.
  EXPECT_THAT(store->connection(good->id), IsOk());

  ASSERT_THAT(store->delete_connection(bad->id), IsOk());
  auto list = store->list_connections();
  ASSERT_THAT(list, IsOk());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, good->id);
}

// Without a folder argument the record asks for none, and it carries no secrets until a test adds
// them.
ConnectionImport record(std::string name, std::optional<std::string> folder = std::nullopt) {
  ConnectionImport r;
  r.name = std::move(name);
  r.folder = std::move(folder);
  r.config = pg_config();
  return r;
}

TEST_F(Connections, ImportSharesFoldersByExactTrimmedName) {
  MemorySecretStore secrets;
  // A and B differ only in outer spaces and must share a folder, C differs in case and needs its
  // own, and D is blank and gets none. Four records therefore make two folders.
  std::vector<ConnectionImport> records = {record("A", "Team"), record("B", "  Team  "),
                                           record("C", "team"), record("D", "   ")};
  auto report = store->import_connections(records, &secrets);
  ASSERT_THAT(report, IsOk());
  EXPECT_EQ(report->imported, 4u);
  EXPECT_TRUE(report->skipped.empty());
  auto folders = store->list_folders().value();
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0].name, "Team");
  EXPECT_EQ(folders[1].name, "team");
  const auto list = store->list_connections().value();
  for (const auto& c : list) {
    // Each connection is matched by name, so the check does not depend on the order of the list.
    const std::optional<std::string> want =
        c.name == "C" ? std::optional(folders[1].id)
                      : (c.name == "D" ? std::nullopt : std::optional(folders[0].id));
    EXPECT_EQ(c.folder_id, want) << c.name;
  }
}

TEST_F(Connections, ImportStoresSecretsByHopAndMarksThem) {
  MemorySecretStore secrets;
  ConnectionImport with = record("With");
  with.config = tunnel_config(1);
  with.secrets.password = "pw-1";
  // One jump gives two hops, so hop 0 has no secret, hop 1 has one and the third entry belongs to
  // no hop.
  with.secrets.ssh = {std::nullopt, "hop-secret", "beyond the hops"};
  ConnectionImport empty = record("Empty");
  empty.config = tunnel_config(1);
  empty.secrets.password = "";
  // An empty string and a missing value must end the same way, with no entry and a false mark.
  empty.secrets.ssh = {"", std::nullopt};
  std::vector<ConnectionImport> records = {with, empty};

  auto report = store->import_connections(records, &secrets);
  ASSERT_THAT(report, IsOk());
  EXPECT_EQ(report->imported, 2u);
  EXPECT_EQ(report->with_password, 1u);
  // Exactly the password and the hop 1 secret of the first record. The surplus entry and the empty
  // strings must not be stored.
  EXPECT_EQ(secrets.size(), 2u);
  const auto list = store->list_connections().value();
  for (const auto& c : list) {
    if (c.name == "With") {
      EXPECT_TRUE(c.has_password);
      EXPECT_THAT(c.ssh_secrets, ElementsAre(false, true));
      EXPECT_EQ(secrets.get(c.id).value(), "pw-1");
      EXPECT_EQ(secrets.get(hop_secret_key(c.id, 1)).value(), "hop-secret");
    } else {
      EXPECT_FALSE(c.has_password);
      EXPECT_THAT(c.ssh_secrets, ElementsAre(false, false));
    }
  }
}

TEST_F(Connections, ImportWithoutAKeptStoreClaimsNoSecret) {
  ConnectionImport r = record("From file");
  r.config = tunnel_config(0);
  r.secrets.password = "pw";
  r.secrets.ssh = {"hop"};
  std::vector<ConnectionImport> records = {r};
  auto report = store->import_connections(records, nullptr);
  ASSERT_THAT(report, IsOk());
  EXPECT_EQ(report->imported, 1u);
  EXPECT_EQ(report->with_password, 0u);
  const auto c = store->list_connections().value().at(0);
  EXPECT_FALSE(c.has_password);
  // The mark list still has one element for the single hop, but it is false because nothing was
  // stored.
  EXPECT_THAT(c.ssh_secrets, ElementsAre(false));
}

// Fails every write of a hop secret; remembers what was removed.
class FailingHopStore final : public SecretStore {
 public:
  core::Result<std::optional<std::string>> get(std::string_view n) override { return inner.get(n); }
  core::Status set(std::string_view n, std::string_view s) override {
    // Recognises hop entries by the key that hop_secret_key builds. Passwords still go through,
    // which gives the import something to take back.
    if (n.find(":ssh:") != std::string_view::npos) return keychain_error("Test", "refused");
    return inner.set(n, s);
  }
  core::Status remove(std::string_view n) override { return inner.remove(n); }
  KeychainStatus probe() override { return inner.probe(); }
  MemorySecretStore inner;
};

TEST_F(Connections, ImportSkipsRecordsAndLeavesNoSecretBehind) {
  FailingHopStore secrets;
  ConnectionImport unnamed = record("  ");
  unnamed.secrets.password = "pw-unnamed";
  ConnectionImport hop_fails = record("Hop fails");
  hop_fails.config = tunnel_config(0);
  // This password is written before the hop secret fails, so the import has to remove it again.
  hop_fails.secrets.password = "pw-hop";
  hop_fails.secrets.ssh = {"hop"};
  ConnectionImport invalid = record("Invalid");
  invalid.config.host.clear();
  // A file's 1 MB name is reported by its first 160 characters.
  const ConnectionImport huge = record(std::string(1'000'000, 'n'));
  // Only the last record can be imported. The four reports must follow the order of the records.
  std::vector<ConnectionImport> records = {unnamed, hop_fails, invalid, huge, record("Fine")};

  auto report = store->import_connections(records, &secrets);
  ASSERT_THAT(report, IsOk());
  EXPECT_EQ(report->imported, 1u);
  ASSERT_EQ(report->skipped.size(), 4u);
  // The report shows the name as the file gave it, here two spaces, and not the trimmed form.
  EXPECT_EQ(report->skipped[0], "  : Connection name must be 1\u2013200 characters.");
  EXPECT_EQ(report->skipped[1], "Hop fails: Test error: refused");
  EXPECT_THAT(report->skipped[2], StartsWith("Invalid: "));
  EXPECT_EQ(report->skipped[3],
            std::string(160, 'n') + "\u2026: Connection name must be 1\u2013200 characters.");
  // The password of "Hop fails" was stored and then removed, while "unnamed" was refused before
  // its password was written.
  EXPECT_EQ(secrets.inner.size(), 0u);
}

TEST_F(Connections, ImportEndsAtAFolderItCannotCreate) {
  MemorySecretStore secrets;
  // The folder name of the second record is one character too long, and a folder that cannot be
  // created ends the import.
  std::vector<ConnectionImport> records = {record("Before"), record("Long", std::string(201, 'f')),
                                           record("After")};
  EXPECT_THAT(store->import_connections(records, &secrets),
              ErrorIs(ErrorKind::invalid_input, "Folder name must be 1\u2013200 characters."));
  auto list = store->list_connections().value();
  // What was saved before the error stays, and "After" is never reached.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "Before");
  // No records is a valid import that reports zero.
  EXPECT_EQ(store->import_connections({}, &secrets).value().imported, 0u);
}

TEST_F(Connections, NoPasswordReachesTheDataFolder) {
  MemorySecretStore secrets;
  std::vector<std::string> passwords;
  std::vector<ConnectionImport> records;
  for (int i = 0; i < 50; ++i) {
    // Ids serve as passwords because they are distinct. The two hop secrets contain the same text,
    // so one search per password covers all three.
    const std::string pw = new_id().value();
    passwords.push_back(pw);
    ConnectionImport r = record(fmt::format("conn {}", i));
    r.config = tunnel_config(1);
    r.secrets.password = pw;
    r.secrets.ssh = {"jump-" + pw, "host-" + pw};
    records.push_back(r);
  }
  auto report = store->import_connections(records, &secrets);
  ASSERT_THAT(report, IsOk());
  // Makes sure the passwords were really accepted, as finding none on disk would otherwise prove
  // nothing.
  ASSERT_EQ(report->with_password, 50u);
  store.reset();  // checkpoint and close, so that every byte is on disk

  std::string all;
  // Reads every regular file below the folder, not only the database, so side files are searched
  // as well.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // With nothing read, the searches below would pass without testing anything.
  ASSERT_GT(all.size(), 0u);
  for (const auto& pw : passwords) EXPECT_EQ(all.find(pw), std::string::npos) << "found a password";
}

}  // namespace
}  // namespace zv::store
