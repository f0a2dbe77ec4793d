/*
 * Feeds small JSON and XML documents to the DBeaver and Navicat readers and checks the records
 * they append. The DBeaver cases go through the helpers dbeaver and one, which demand success; the
 * error cases call the reader directly. The records are looked at before any defaults are filled
 * in, so an absent port or SSL mode shows up as nullopt.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/import/readers.h"
#include "testing/matchers.h"

namespace zv::store::import {
namespace {

using core::EngineKind;
using core::SslMode;
using testing::ErrorIs;

// The fixed home directory is what "~" and relative key paths resolve against in the expected
// values.
ImportBatch dbeaver(const std::string& json) {
  ImportBatch batch;
  core::Status s = read_dbeaver_data_sources(json, "/home/u", batch);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
  return batch;
}

// Wraps a single entry in the outer document. ASSERT_EQ cannot be used in a function that returns
// a value, so an empty batch is answered with a blank record instead of an index out of range.
ImportedConnection one(const std::string& connection) {
  ImportBatch b = dbeaver(R"({"connections":{"id-1":)" + connection + "}}");
  EXPECT_EQ(b.connections.size(), 1u);
  return b.connections.empty() ? ImportedConnection{} : b.connections[0];
}

TEST(DbeaverTest, RootsAndNames) {
  // Three ways to fail: a root that is a list, connections that is a list, and text that is not
  // JSON.
  for (std::string bad : {"[]", R"({"connections":[]})", "nonsense"}) {
    ImportBatch batch;
    EXPECT_THAT(read_dbeaver_data_sources(bad, "/h", batch),
                ErrorIs(core::ErrorKind::invalid_input, "This is not a DBeaver data-sources.json file."));
  }
  EXPECT_TRUE(dbeaver(R"({"connections":{}})").connections.empty());
  // An empty name falls back to the key with its spaces, and the entry whose value is 5 is
  // skipped.
  EXPECT_EQ(dbeaver(R"({"connections":{" id ":{"name":""},"x":5}})").connections.at(0).name, " id ");

  ImportedConnection pg = one(R"({"provider":"postgresql","driver":"postgres-jdbc","folder":"Team//Prod/ / x y",)"
                              R"("configuration":{"host":"db","port":"5432","database":"$USER_HOME$/x","user":"ann",)"
                              R"("type":"prod","read-only":"yes"}})");
  EXPECT_EQ(pg.driver, "postgresql");
  EXPECT_EQ(pg.engine, EngineKind::postgres);
  // Blank parts between the slashes are dropped, while " x y" keeps its leading space, hence the
  // two spaces after the last slash.
  EXPECT_EQ(pg.folder, "Team / Prod /  x y");
  EXPECT_EQ(pg.port, 5432);
  EXPECT_EQ(pg.database, "$USER_HOME$/x");  // only file engines expand
  EXPECT_EQ(pg.environment, core::Environment::Production);
  EXPECT_TRUE(pg.read_only);
  // The unknown driver gives way to the provider, and a port above 65535 does not cost the record.
  EXPECT_EQ(one(R"({"provider":"mysql","driver":"weird","configuration":{"port":70000}})").engine, EngineKind::mysql);
  EXPECT_EQ(one(R"({"provider":"a","driver":"b"})").engine, std::nullopt);
  // The engine comes from the driver alone, and being a file engine it has "~" expanded.
  EXPECT_EQ(one(R"({"driver":"sqlite_jdbc","configuration":{"database":"~/app.db"}})").database, "/home/u/app.db");
}

TEST(DbeaverTest, HandlersAndTls) {
  // Each handler carries a decoy: a second user "p" among the properties, a blank caCertPath ahead
  // of ssl.ca, and a disabled SSL handler at the end that would turn TLS off if it were read.
  ImportedConnection ssh = one(
      R"({"driver":"postgres","configuration":{"handlers":{)"
      R"("ssh_tunnel":{"enabled":true,"user":"own","properties":{"host":"jump","port":2222,"user":"p","authType":"public_key","keyPath":"id_rsa"}},)"
      R"("postgre_ssl":{"enabled":true,"properties":{"sslMode":"verify_full","caCertPath":" ","ssl.ca":"~/ca.pem"}},)"
      R"("other_ssl":{"enabled":false,"properties":{"sslMode":"disable"}}}}})");
  ASSERT_TRUE(ssh.ssh.has_value());
  EXPECT_EQ(ssh.ssh->username, "own");
  EXPECT_EQ(ssh.ssh->port, 2222);
  // The lower-case "public_key" is still recognised, and the bare file name is placed in the .ssh
  // folder of the home directory.
  EXPECT_EQ(ssh.ssh->auth, (core::SshAuth{core::SshAuth::Method::private_key, "/home/u/.ssh/id_rsa"}));
  EXPECT_EQ(ssh.ssl_mode, SslMode::verify_full);
  EXPECT_EQ(ssh.ca_file, "/home/u/ca.pem");

  EXPECT_EQ(one(R"({"configuration":{"handlers":{"ssh_tunnel":{"enabled":false,"properties":{"host":"j"}}}}})").ssh,
            std::nullopt);
  EXPECT_EQ(one(R"({"configuration":{"handlers":{"ssh_tunnel":{"enabled":true,"properties":{"host":"j","authType":"Agent"}}}}})")
                .ssh->auth.method,
            core::SshAuth::Method::agent);
  // Without an authType the hop uses a password.
  EXPECT_EQ(one(R"({"configuration":{"handlers":{"ssh_tunnel":{"enabled":true,"properties":{"host":"j","username":"n"}}}}})")
                .ssh->auth.method,
            core::SshAuth::Method::password);
  // No properties at all, so the mode comes from the handler being enabled.
  EXPECT_EQ(one(R"({"configuration":{"handlers":{"x_ssl":{"enabled":true}}}})").ssl_mode, SslMode::require);
  EXPECT_EQ(one(R"({"configuration":{"handlers":{"x_ssl":{"enabled":true,"properties":{"ssl.verify.server":true}}}}})")
                .ssl_mode,
            SslMode::verify_full);
  ImportedConnection later = one(R"({"configuration":{"handlers":{"a_ssl":{"enabled":true,"properties":{"ssl.ca":"/ca"}},)"
                                 R"("b_ssl":{"enabled":true,"properties":{"sslmode":"verify-ca"}}},)"
                                 R"("properties":{"sslmode":"disable"}}})");
  // The second handler replaces the first, and its mode also beats the "disable" among the driver
  // properties.
  EXPECT_EQ(later.ssl_mode, SslMode::verify_ca);
  EXPECT_EQ(later.ca_file, std::nullopt);  // the later handler's files win, none included

  // The first two rows show that ssl=true does not weaken verify-ca in either order, and the third
  // that a later ssl=off does override it. Trusting the server certificate lowers encrypt=true to
  // require. In the last row the text is no valid flag, so the mode stays unset.
  const struct {
    std::string properties;
    std::optional<SslMode> mode;
  } props[] = {
      {R"({"ssl":"true","sslmode":"verify-ca"})", SslMode::verify_ca},
      {R"({"sslmode":"verify-ca","ssl":"true"})", SslMode::verify_ca},
      {R"({"sslmode":"verify-ca","ssl":"off"})", SslMode::disable},
      {R"({"encrypt":"true","trustServerCertificate":"true"})", SslMode::require},
      {R"({"ssl":"tr%20ue"})", std::nullopt},
  };
  for (const auto& p : props) {
    EXPECT_EQ(one(R"({"configuration":{"properties":)" + p.properties + "}}").ssl_mode, p.mode) << p.properties;
  }
}

TEST(DbeaverTest, TheUrlFillsWhatIsMissing) {
  ImportedConnection r = one(R"({"driver":"unknown","configuration":{"database":"~/kept",)"
                             R"("url":"jdbc:postgresql://urlhost:6543/urldb"}})");
  EXPECT_EQ(r.engine, EngineKind::postgres);
  EXPECT_EQ(r.host, "urlhost");
  EXPECT_EQ(r.port, 6543);
  // The entry's own database beats "urldb". It keeps its "~" because the driver is unknown when
  // the path is read, and the URL then names a server engine.
  EXPECT_EQ(r.database, "~/kept");
  EXPECT_EQ(one(R"({"driver":"postgres","configuration":{"host":"own","url":"jdbc:postgresql://urlhost/d"}})").host,
            "own");
}

TEST(NavicatTest, ConnectionsAtAnyDepth) {
  // One connection is nested in a group and three sit at the top level; the one with a blank
  // ConnType must vanish, which leaves three records.
  const std::string ncx =
      "<Connections Ver=\"1.5\"><Group><Connection ConnectionName=\"Shop\" ConnType=\"MYSQL\" Host=\"db\" Port=\"+5433\" "
      "Database=\"shop\" UserName=\"root\" Password=\"secret\" SSH=\"TRUE\" SSH_AuthenMethod=\"Password\" "
      "SSH_Host=\"jump\" SSH_Port=\"\" SSH_UserName=\"ops\" SSH_PrivateKey=\"id_rsa\" SSL=\"false\" "
      "SSL_PGSSLMode=\"verify-full\" SSL_CACert=\"/ca\"/></Group>"
      "<Connection ConnectionName=\"Lite\" ConnType=\"SQLITE\" DatabaseFileName=\"~/a.db\" Port=\"-1\" SSH=\"true\" "
      "SSH_AuthenMethod=\"PublicKey\" SSH_Host=\"j\" SSH_PrivateKey=\"id_ed25519\" SSL=\"True\" SSL_ClientKey=\"~/k\"/>"
      "<Connection ConnectionName=\"Blank\" ConnType=\"  \"/>"
      "<Connection ConnectionName=\"Other\" ConnType=\"MONGOOSE-LIKE\" Port=\"70000\" SSH=\"true\" SSH_Host=\"j\"/>"
      "</Connections>";
  auto doc = parse_xml(ncx);
  ASSERT_TRUE(doc.has_value());
  ImportBatch batch;
  ASSERT_TRUE(read_navicat_connections(*doc, "/home/u", batch).has_value());
  ASSERT_EQ(batch.connections.size(), 3u);
  const ImportedConnection& shop = batch.connections[0];
  EXPECT_EQ(shop.engine, EngineKind::mysql);
  // A leading plus sign is accepted in a port.
  EXPECT_EQ(shop.port, 5433);
  // The file has a Password attribute, but its value must not reach the record.
  EXPECT_EQ(shop.password, std::nullopt);
  // The private key in the export is ignored because the method is Password, and the empty SSH
  // port becomes 22.
  EXPECT_EQ(shop.ssh->auth.method, core::SshAuth::Method::password);
  EXPECT_EQ(shop.ssh->port, 22);
  // With SSL set to false, neither the mode nor the CA file beside it is taken over.
  EXPECT_EQ(shop.ssl_mode, std::nullopt);
  EXPECT_EQ(shop.ca_file, std::nullopt);
  const ImportedConnection& lite = batch.connections[1];
  EXPECT_EQ(lite.engine, EngineKind::sqlite);
  EXPECT_EQ(lite.database, "/home/u/a.db");
  EXPECT_EQ(lite.port, std::nullopt);
  // The reader keeps a tunnel even on a file engine; build_import_candidates is what drops it.
  EXPECT_EQ(lite.ssh->auth.path, "/home/u/.ssh/id_ed25519");
  // SSL is on but no mode is given, so require is assumed.
  EXPECT_EQ(lite.ssl_mode, SslMode::require);
  EXPECT_EQ(lite.client_key_file, "/home/u/k");
  EXPECT_EQ(batch.connections[2].engine, EngineKind::mongodb);  // "mongo" occurs in it
  // 70000 does not fit a port and is treated as absent, like the -1 above.
  EXPECT_EQ(batch.connections[2].port, std::nullopt);
  EXPECT_EQ(batch.connections[2].ssh->auth.method, core::SshAuth::Method::password);

  // The elements exist, but none has a usable ConnType, so the document is refused as a whole.
  auto none = parse_xml("<Connections><Connection ConnType=\" \"/><Connection/></Connections>");
  ImportBatch empty;
  EXPECT_THAT(read_navicat_connections(*none, "/h", empty),
              ErrorIs(core::ErrorKind::invalid_input, "This is not a Navicat connection export (.ncx)."));
}

}  // namespace
}  // namespace zv::store::import
