/*
 * Runs read_connection_file on real files: SQLite databases, XML trees, JSON exports and zip
 * archives, all made on the fly. The fixture gives each test its own temporary directory with a
 * home folder inside, and hands that home to the readers through base_, so expanded paths can be
 * predicted. Helpers write the inputs and return their paths; the tests then compare the
 * candidates, the skip notes and the exact error messages. Several inputs are built to hit a
 * limit, such as too many rows, a query without end or an archive with too many entries.
 */
#include "store/import/source.h"

#include <chrono>
#include <filesystem>
#include <fstream>

#include <sqlite3.h>
#include <zip.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/import/readers.h"
#include "testing/matchers.h"

namespace zv::store::import {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::ErrorIs;

class Sources : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zv-sources-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    base_.home = (dir_ / "home").string();
    fs::create_directories(base_.home);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Creates missing parent folders and replaces an existing file, so one name can be used again
  // with other content. The returned full path can go straight to the reader.
  std::string write(const std::string& relative, const std::string& bytes) {
    const fs::path p = dir_ / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  // Returns void because the ASSERT macros can only be used in functions that do.
  void exec(sqlite3* db, const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  }
  // A Beekeeper-like app.db made through the SQLite API.
  std::string make_app_db(const std::string& relative, int rows, bool wal, bool folders = true,
                          bool extras = true) {
    const std::string p = (dir_ / relative).string();
    fs::create_directories(fs::path(p).parent_path());
    sqlite3* db = nullptr;
    sqlite3_open(p.c_str(), &db);
    // Has to happen before BEGIN, since SQLite cannot switch to WAL mode inside a transaction.
    if (wal) exec(db, "PRAGMA journal_mode=WAL");
    exec(db,
         "CREATE TABLE saved_connection (id INTEGER PRIMARY KEY, name TEXT, connectionType TEXT, "
         "host TEXT, "
         "port INTEGER, defaultDatabase TEXT, sshEnabled INTEGER, sshHost TEXT, sshMode TEXT, "
         "sshKeyfile TEXT, "
         "sshBastionHost TEXT, ssl INTEGER, sslRejectUnauthorized INTEGER, trustServerCertificate "
         "INTEGER, "
         "connectionFolderId INTEGER, options TEXT, socketPathEnabled INTEGER)");
    if (folders) {
      exec(db, "CREATE TABLE connection_folder (id INTEGER, name TEXT, parentId INTEGER)");
      // Folder 2 lies inside folder 1, so a connection in folder 2 should come out under "Work /
      // EU".
      exec(db, "INSERT INTO connection_folder VALUES (1,'Work',NULL),(2,'EU',1)");
    }
    // One transaction for all inserts; otherwise each of up to 6000 rows would be committed on its
    // own.
    exec(db, "BEGIN");
    // Five rows, inserted in the id order 9, 3, 5, 4, 6, so that a reader which sorts by id can be
    // told from one that keeps the insertion order. Rows 4 and 5 are meant to be skipped, for a
    // connection string and a socket; the other three become connections.
    if (extras) {
      exec(db,
           "INSERT INTO saved_connection VALUES "
           "(9,'Last','postgresql','pg',5432,'app',1,'','agent',NULL,'bastion',"
           "1,1,0,2,NULL,0)");
      exec(db,
           "INSERT INTO saved_connection VALUES "
           "(3,'Lite','sqlite',NULL,NULL,'~/a.db',1,'h','keyfile','id_ed25519',"
           "NULL,0,0,0,NULL,'{\"connectionMethod\":\"other\"}',0)");
      exec(db,
           "INSERT INTO saved_connection VALUES "
           "(5,'Sock','mysql',NULL,NULL,NULL,0,NULL,NULL,NULL,NULL,0,0,0,NULL,"
           "NULL,1)");
      exec(db,
           "INSERT INTO saved_connection VALUES "
           "(4,'Str','mysql',NULL,NULL,NULL,0,NULL,NULL,NULL,NULL,0,0,0,NULL,"
           "'{\"connectionMethod\":\" connectionString \"}',0)");
      exec(db,
           "INSERT INTO saved_connection VALUES "
           "(6,'Mss','sqlserver','s',NULL,NULL,0,NULL,NULL,NULL,NULL,1,1,0,NULL,"
           "NULL,0)");
    }
    // These ids start at 100, clear of the extra rows.
    for (int i = 0; i < rows; ++i) {
      exec(db, "INSERT INTO saved_connection (id,name,connectionType,host) VALUES (" +
                   std::to_string(100 + i) + ",'r" + std::to_string(i) + "','redis','h')");
    }
    exec(db, "COMMIT");
    if (wal) {
      // Keep a -wal file with changes beside the database, as a running app does.
      exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
      // Stops SQLite from moving the late row into the main file by itself.
      exec(db, "PRAGMA wal_autocheckpoint=0");
      exec(db,
           "INSERT INTO saved_connection (id,name,connectionType) VALUES (99999,'late','mysql')");
      std::error_code ec;
      // Copied while the connection is open, because closing the last connection writes the log
      // back into the database and deletes it.
      fs::copy_file(p, p + ".snapshot", ec);
      fs::copy_file(p + "-wal", p + "-wal.snapshot", ec);
    }
    sqlite3_close(db);
    if (wal) {
      // Puts the copies back in place of what the close left: a main file without row 99999 and a
      // -wal file that holds it. The -shm file may already be gone, which remove accepts.
      fs::rename(p + ".snapshot", p);
      fs::rename(p + "-wal.snapshot", p + "-wal");
      fs::remove(p + "-shm");
    }
    return p;
  }

  fs::path dir_;
  ImportBaseDirs base_;
};

TEST_F(Sources, BeekeeperDatabase) {
  const std::string db = make_app_db("bk/app.db", 0, false);
  // Passes the folder, not the file, so finding app.db inside it is tested as well.
  auto out =
      read_connection_file(SourceTool::beekeeper, (dir_ / "bk").string(), std::nullopt, base_);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  ASSERT_EQ(out->connections.size(), 3u);
  const auto& lite = out->connections[0].connection;  // ascending id: 3, 6, 9
  EXPECT_EQ(lite.name, "Lite");
  // The ~ stands for the home given in base_, not for that of the user who runs the test.
  EXPECT_EQ(lite.config.database, base_.home + "/a.db");
  // The row has sshEnabled 1 and a host, yet a SQLite file gets no tunnel.
  EXPECT_FALSE(lite.config.ssh.has_value());
  // Rows 6 and 9 hold the same SSL values, 1, 1 and 0, but the sqlserver row becomes verify_full
  // and the postgresql row below only require.
  EXPECT_EQ(out->connections[1].connection.config.ssl_mode, core::SslMode::verify_full);
  const auto& last = out->connections[2].connection;
  EXPECT_EQ(last.folder, "Work / EU");
  EXPECT_EQ(last.config.ssl_mode, core::SslMode::require);
  EXPECT_FALSE(last.config.ssh.has_value());  // a bastion alone makes no tunnel
  // The notes follow the ids too, 4 before 5. The method of row 4 is stored as " connectionString
  // " with spaces, so it must be trimmed before the comparison.
  EXPECT_THAT(out->skipped,
              ElementsAre("Str: uses a connection string, which Beekeeper Studio keeps encrypted.",
                          "Sock: " + std::string(kSocketReason)));
}

TEST_F(Sources, BeekeeperLimitsWalAndHostileDatabases) {
  // Only the 6000 generated rows, with neither the folder table nor the extra rows, so a missing
  // connection_folder table must not fail the import.
  const std::string many = make_app_db("many/app.db", 6000, false, false, false);
  auto out = read_connection_file(SourceTool::beekeeper, many, std::nullopt, base_);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(out->connections.size(), 5000u);
  // With 1000 rows left over the note still says 1, so the number is not the count of all unread
  // rows. The note comes last.
  EXPECT_EQ(out->skipped.back(), "1 more connections: at most 5000 are read from one file.");

  const std::string wal = make_app_db("wal/app.db", 0, true);
  ASSERT_TRUE(fs::exists(wal + "-wal"));
  // Reading must leave the directory as it was: opening the file in place could create an -shm
  // file or write the log back, which the checks below would show.
  auto read = read_connection_file(SourceTool::beekeeper, wal, std::nullopt, base_);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->connections.size(), 3u);  // the row still in the -wal file is not seen
  // The user is told of the -wal file, since its changes are missing from the result.
  EXPECT_THAT(read->skipped, ::testing::Contains(::testing::HasSubstr("app.db-wal")));
  EXPECT_FALSE(fs::exists(wal + "-shm"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_ / "wal"))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("app.db", "app.db-wal"));

  const std::string endless = (dir_ / "endless.db").string();
  sqlite3* db = nullptr;
  sqlite3_open(endless.c_str(), &db);
  // The view has the name of the expected table but yields rows without end. Creating it runs
  // nothing; only a query on it would never finish, so the reader has to stop by itself.
  exec(db,
       "CREATE VIEW saved_connection AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM "
       "n) "
       "SELECT i AS id, 'x' AS name FROM n");
  sqlite3_close(db);
  const auto start = std::chrono::steady_clock::now();
  auto hostile = read_connection_file(SourceTool::beekeeper, endless, std::nullopt, base_);
  // Ten seconds is a generous upper bound that fails the test if the reader runs on unchecked.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_FALSE(hostile.has_value());
  EXPECT_EQ(hostile.error().kind, core::ErrorKind::storage);

  // A real SQLite database without the saved_connection table gets a message of its own, which
  // does not mention exports.
  sqlite3_open((dir_ / "other.db").c_str(), &db);
  exec(db, "CREATE TABLE t (x)");
  sqlite3_close(db);
  EXPECT_THAT(
      read_connection_file(SourceTool::beekeeper, (dir_ / "other.db").string(), std::nullopt,
                           base_),
      ErrorIs(core::ErrorKind::invalid_input, "This is not a Beekeeper Studio app.db file."));
  // Not one of these is a database or a usable export: a bare array, connections as a dictionary,
  // a list without the outer object, and text that is not JSON.
  for (std::string bad : {"[]", R"({"connections":{}})", R"([{"name":"x"}])", "text"}) {
    EXPECT_THAT(
        read_connection_file(SourceTool::beekeeper, write("export.json", bad), std::nullopt, base_),
        ErrorIs(core::ErrorKind::invalid_input,
                "This is not a Beekeeper Studio app.db file or connection export."))
        << bad;
  }
  auto exported = read_connection_file(
      SourceTool::beekeeper,
      write(
          "export.json",
          R"({"connectionFolders":[{"id":1,"name":"F"}],"connections":[{"name":"a","connectionType":"mysql",)"
          R"("connectionFolderId":1,"sshEnabled":true,"sshHost":"j","sshMode":"Agent"},{"name":"b"}]})"),
      std::nullopt, base_);
  ASSERT_TRUE(exported.has_value());
  EXPECT_EQ(exported->connections.at(0).connection.folder, "F");
  // The mode is written "Agent" with a capital here and is not taken for the agent method; it
  // falls back to password.
  EXPECT_EQ(exported->connections.at(0).connection.config.ssh->host.auth.method,
            core::SshAuth::Method::password);
  // Entry b has no connectionType and is left out with a note, while entry a from the same file is
  // still imported.
  EXPECT_THAT(exported->skipped, ElementsAre("b: The database type is unknown."));
}

TEST_F(Sources, DataGripFilesMerge) {
  // Main has a uuid to be matched with the local file, Lite has neither uuid nor driver and must
  // be recognised by its URL, and the third entry has an empty uuid and name and must give no
  // connection.
  write("proj/.idea/dataSources.xml",
        "<project><component><data-source source=\"LOCAL\" name=\"Main\" uuid=\"u1\">"
        "<driver-ref>postgresql</driver-ref><jdbc-url>jdbc:postgresql://pg:5433/app</jdbc-url></"
        "data-source>"
        "<data-source "
        "name=\"Lite\"><jdbc-url>jdbc:sqlite:$PROJECT_DIR$/db.sqlite</jdbc-url></data-source>"
        "<data-source uuid=\"\" name=\"\"/></component></project>");
  // The entry for u1 adds a user name and an SSH id to Main, but its own name must not replace
  // "Main". u2 exists only here and becomes the third connection.
  write("proj/.idea/dataSources.local.xml",
        "<project><data-source name=\"ignored\" uuid=\"u1\"><user-name>ann</user-name>"
        "<ssh-properties><enabled>true</enabled><ssh-config-id>s1</ssh-config-id></"
        "ssh-properties></data-source>"
        "<data-source uuid=\"u2\"><driver-ref value=\"mysql\"/></data-source></project>");
  // s1 occurs twice in this file, and the first entry counts.
  write("proj/.idea/sshConfigs.xml",
        "<x><sshConfig id=\"s1\" host=\"project-jump\" authType=\"open_ssh\" keyPath=\"id_rsa\"/>"
        "<sshConfig id=\"s1\" host=\"second\"/></x>");
  write("home/.config/JetBrains/DataGrip2024.1/options/sshConfigs.xml",
        "<x><sshConfig id=\"s1\" host=\"ide-jump\"/><sshConfig id=\"s2\" host=\"only-ide\"/></x>");
  // Points the search for IDE folders at the DataGrip2024.1 options written above, which define s1
  // once more.
  base_.xdg_config_home = base_.home + "/.config";
  auto out =
      read_connection_file(SourceTool::datagrip, (dir_ / "proj").string(), std::nullopt, base_);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  ASSERT_EQ(out->connections.size(), 3u);
  const auto& main = out->connections[0].connection;
  EXPECT_EQ(main.name, "Main");
  EXPECT_EQ(main.config.port, 5433);
  EXPECT_EQ(main.config.username, "ann");
  ASSERT_TRUE(main.config.ssh.has_value());
  EXPECT_EQ(main.config.ssh->host.host, "project-jump");  // the project's map wins over the IDE's
  // authType open_ssh gives the agent method, although the entry also has a keyPath.
  EXPECT_EQ(main.config.ssh->host.auth.method, core::SshAuth::Method::agent);
  // $PROJECT_DIR$ is replaced by the folder that holds .idea.
  EXPECT_EQ(out->connections[1].connection.config.database,
            (dir_ / "proj").string() + "/db.sqlite");
  EXPECT_EQ(out->connections[2].connection.config.engine, core::EngineKind::mysql);

  write("empty/dataSources.xml", "<project/>");
  // The local file has a source, but it cannot stand in for a main file without any.
  write("empty/dataSources.local.xml", "<project><data-source name=\"x\"/></project>");
  EXPECT_THAT(
      read_connection_file(SourceTool::datagrip, (dir_ / "empty").string(), std::nullopt, base_),
      ErrorIs(core::ErrorKind::invalid_input, "This file has no DataGrip data sources."));

  // Copied text has no outer project element: once the '#' lines are gone, data-source is the
  // root. The marker and one comment are indented and one line ends in CRLF, so these variants are
  // covered too.
  auto copied = read_connection_file(
      SourceTool::datagrip,
      write("copied.txt",
            "  #DataSourceSettings#\n#LocalDataSource: x\r\n<data-source name=\"C\">\n"
            "  # comment\n<jdbc-url>jdbc:mysql://m/d</jdbc-url></data-source>\n"),
      std::nullopt, base_);
  ASSERT_TRUE(copied.has_value()) << copied.error().message;
  EXPECT_EQ(copied->connections.at(0).connection.config.host, "m");
}

// Builds a zip archive in memory with libzip, the entries in the given order, and returns its
// bytes.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  // zip_close gives up the archive's reference to the buffer; this extra one keeps it readable
  // afterwards and is released by zip_source_free at the end.
  zip_source_keep(buffer);
  zip_t* z = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  for (const auto& [name, bytes] : entries) {
    // With the last argument 0 libzip neither copies nor frees the bytes, so the entries must stay
    // alive until zip_close, which reads them.
    zip_file_add(z, name.c_str(), zip_source_buffer(z, bytes.data(), bytes.size(), 0),
                 ZIP_FL_ENC_UTF_8);
  }
  zip_close(z);
  zip_source_open(buffer);
  // The position at the end is the size of the archive; the second seek goes back to the start for
  // the read.
  zip_source_seek(buffer, 0, SEEK_END);
  std::string out(static_cast<std::size_t>(zip_source_tell(buffer)), '\0');
  zip_source_seek(buffer, 0, SEEK_SET);
  zip_source_read(buffer, out.data(), out.size());
  zip_source_close(buffer);
  zip_source_free(buffer);
  return out;
}

TEST_F(Sources, ArchivesOfDbeaverAndJetBrains) {
  const std::string ds = R"({"connections":{"a":{"name":"A","driver":"postgres"}}})";
  // Both projects use the connection id "a", and both must be kept: ids are not merged across
  // files.
  auto two = read_connection_file(SourceTool::dbeaver,
                                  write("p.zip", zip_of({{"P1/.dbeaver/data-sources.json", ds},
                                                         {"P2/.dbeaver/data-sources-2.json", ds}})),
                                  std::nullopt, base_);
  ASSERT_TRUE(two.has_value()) << two.error().message;
  EXPECT_EQ(two->connections.size(), 2u);
  std::vector<std::pair<std::string, std::string>> many;
  // 10,000 empty entries come first, so the real file is entry 10,001, past what is scanned, and
  // the archive counts as having no connections.
  for (int i = 0; i < 10'000; ++i) many.emplace_back("f" + std::to_string(i), "");
  many.emplace_back(".dbeaver/data-sources.json", ds);
  EXPECT_THAT(
      read_connection_file(SourceTool::dbeaver, write("late.zip", zip_of(many)), std::nullopt,
                           base_),
      ErrorIs(core::ErrorKind::invalid_input, "This DBeaver project export has no connections."));

  EXPECT_THAT(read_connection_file(SourceTool::datagrip,
                                   write("s.zip", zip_of({{"options/other.xml", "<x/>"}})),
                                   std::nullopt, base_),
              ErrorIs(core::ErrorKind::invalid_input,
                      "This settings archive has no data sources. Export them with \"Database: "
                      "global data sources\" "
                      "selected."));
  // The archive has neither a local file nor SSH configurations, and the import works without
  // them.
  auto settings = read_connection_file(
      SourceTool::datagrip,
      write("settings.zip",
            zip_of(
                {{"options/dataSources.xml",
                  "<a><data-source name=\"G\"><driver-ref>redis</driver-ref></data-source></a>"}})),
      std::nullopt, base_);
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->connections.at(0).connection.name, "G");

  // A Navicat source must be the export file itself; unlike for the other tools tested here, a
  // folder is not searched.
  EXPECT_THAT(read_connection_file(SourceTool::navicat, dir_.string(), std::nullopt, base_),
              ErrorIs(core::ErrorKind::invalid_input, dir_.string() + " is not a file."));
}

}  // namespace
}  // namespace zv::store::import
