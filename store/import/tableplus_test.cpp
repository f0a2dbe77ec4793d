/*
 * Runs the TablePlus and Sequel importers on small files and JSON property lists and checks the
 * resulting batch or the exact error. The fixture gives each test its own temporary directory,
 * where write places input files and read runs the TablePlus reader with a fixed home directory.
 * Protected exports are built by protect, which performs the encryption and authentication that
 * the reader undoes, so the two have to agree on offsets, salts and iteration count.
 */
#include <filesystem>
#include <fstream>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/import/readers.h"
#include "testing/matchers.h"

namespace zv::store::import {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::ErrorIs;

// A protected export in the layout TablePlus writes (version 3, password keys).
std::string protect(const std::string& plain, const std::string& password) {
  // The literals are 2 + 8 + 8 + 16 bytes long, putting the cipher salt at offset 2, the
  // authentication salt at 10, the IV at 18 and the ciphertext at 34.
  std::string header = "\x03\x01";
  const std::string enc_salt = "ENCSALT1", mac_salt = "MACSALT1", iv = "0123456789abcdef";
  header += enc_salt + mac_salt + iv;
  // One password gives two different keys because the salts differ.
  auto derive = [&](const std::string& salt) {
    unsigned char key[32];
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                      reinterpret_cast<const unsigned char*>(salt.data()), 8, 10000, EVP_sha1(), 32, key);
    return std::string(reinterpret_cast<char*>(key), 32);
  };
  const std::string key = derive(enc_salt), mac_key = derive(mac_salt);
  // Padding adds between 1 and 16 bytes, so 32 spare bytes are enough; the resize below cuts the
  // buffer to what was written.
  std::string cipher(plain.size() + 32, '\0');
  int a = 0, b = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(cipher.data()), &a,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(cipher.data()) + a, &b);
  EVP_CIPHER_CTX_free(ctx);
  cipher.resize(static_cast<std::size_t>(a + b));
  std::string out = header + cipher;
  unsigned char tag[32];
  unsigned int len = 0;
  // Computed once header and ciphertext are joined, so the tag covers the salts and the IV as
  // well.
  HMAC(EVP_sha256(), mac_key.data(), 32, reinterpret_cast<const unsigned char*>(out.data()), out.size(), tag, &len);
  return out + std::string(reinterpret_cast<char*>(tag), 32);
}

// The port is a string here, while the plain list below uses the number 5432.0; both have to come
// out as 5432.
const std::string kExport = R"({"connections":[{"ConnectionName":"Shop","Driver":"PostgreSQL","DatabaseHost":"db",)"
                            R"("DatabasePort":"5432","DatabaseName":"shop","GroupID":"g1"}],)"
                            R"("groups":[{"ID":"g1","Name":"Work"}]})";

class TablePlus : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zv-tableplus-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string p = (dir_ / name).string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a test reads it. Writing the same name again replaces the content.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // Starts from an empty batch on each call. The home directory is "/home/u", which is what "~"
  // expands to in the expected paths.
  core::Result<ImportBatch> read(const std::string& path, std::optional<std::string> password = std::nullopt) {
    ImportBatch batch;
    core::Status s = read_tableplus_connections(path, password, "/home/u", batch);
    if (!s) return s.error();
    return batch;
  }
  fs::path dir_;
};

TEST_F(TablePlus, APlainListWithItsGroupsFile) {
  // Four elements: a full server connection, a socket connection, a SQLite file and a bare string.
  // They should give two records and one skip note, with the string ignored.
  write("Connections.plist",
        R"([{"ConnectionName":" Prod DB ","Driver":"PostgreSQL","DatabaseHost":" pg.example ","DatabasePort":5432.0,)"
        R"("DatabaseName":"app","DatabaseUser":"ann","DatabasePassword":" pw ","tLSMode":3,"GroupID":"G",)"
        R"("TlsKeyPaths":["","~/client.pem","$USER_HOME$/k.pem","extra"],"Enviroment":" ","Environment":"staging",)"
        R"("isOverSSH":true,"ServerAddress":"bastion","ServerPort":70000,"ServerUser":"ops","isUsePrivateKey":true,)"
        R"("ServerPrivateKeyName":"id_ed25519","PrivateKeyPassword":"kp","ServerPassword":"sp"},)"
        R"({"ConnectionName":"","isUseSocket":1},)"
        R"({"Driver":"SQLite","DatabasePath":"~/db.sqlite","DatabaseName":"ignored","tLSMode":4,"Enviroment":"blue",)"
        R"("Environment":"prod","isOverSSH":true,"ServerAddress":" ","ServerPassword":"x","DatabasePort":-1},)"
        R"("not a connection"])");
  // " G " has to match the connection's "G" after trimming. The entry with an empty ID and the
  // string "junk" should be dropped without harming the good one.
  write("ConnectionGroups.plist", R"([{"ID":" G ","Name":" Work "},{"ID":"","Name":"x"},"junk"])");
  // Passing the directory makes the reader look for Connections.plist inside it, and then for the
  // groups file beside that.
  auto batch = read(dir_.string());
  ASSERT_TRUE(batch.has_value()) << batch.error().message;
  ASSERT_EQ(batch->connections.size(), 2u);
  const ImportedConnection& pg = batch->connections[0];
  EXPECT_EQ(pg.name, "Prod DB");
  EXPECT_EQ(pg.engine, core::EngineKind::postgres);
  EXPECT_EQ(pg.host, "pg.example");
  EXPECT_EQ(pg.port, 5432);
  // The password keeps its spaces, unlike the name and host above.
  EXPECT_EQ(pg.password, " pw ");
  EXPECT_EQ(pg.ssl_mode, core::SslMode::verify_full);
  // The first TLS path is empty, so the CA stays unset while the second and third keep their
  // places. "extra" is fourth and has no slot.
  EXPECT_EQ(pg.ca_file, std::nullopt);
  EXPECT_EQ(pg.client_cert_file, "/home/u/client.pem");
  EXPECT_EQ(pg.client_key_file, "/home/u/k.pem");
  EXPECT_EQ(pg.environment, core::Environment::Staging);
  EXPECT_EQ(pg.folder, "Work");
  ASSERT_TRUE(pg.ssh.has_value());
  // 70000 is out of range for a port, so the hop falls back to 22.
  EXPECT_EQ(pg.ssh->port, 22);
  EXPECT_EQ(pg.ssh->auth, (core::SshAuth{core::SshAuth::Method::private_key, "/home/u/.ssh/id_ed25519"}));
  // With a private key in use the secret is its passphrase; "sp", the server password, is not
  // taken.
  EXPECT_THAT(pg.ssh_secrets, ElementsAre("kp"));
  const ImportedConnection& file = batch->connections[1];
  EXPECT_EQ(file.database, "/home/u/db.sqlite");
  EXPECT_EQ(file.ssl_mode, std::nullopt);
  // "blue" is no known label but is not blank either, so "prod" under the other key is not
  // consulted.
  EXPECT_EQ(file.environment, core::Environment::Local);
  // The server address is a single space, which trims to nothing. No hop is built, and the
  // password "x" goes with it.
  EXPECT_FALSE(file.ssh.has_value());
  EXPECT_TRUE(file.ssh_secrets.empty());
  EXPECT_EQ(file.port, std::nullopt);
  // The socket entry has an empty name, and the note replaces it with "(unnamed)".
  EXPECT_THAT(batch->skipped, ElementsAre("(unnamed): " + std::string(kSocketReason)));
}

TEST_F(TablePlus, ProtectedExports) {
  const std::string sealed = protect(kExport, "s3cret");
  // The export's own groups win over a groups file beside it.
  write("ConnectionGroups.plist", R"([{"ID":"g1","Name":"Other"}])");
  const std::string path = write("export.tableplusconnection", sealed);
  auto ok = read(path, "s3cret");
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  ASSERT_EQ(ok->connections.size(), 1u);
  EXPECT_EQ(ok->connections[0].port, 5432);
  EXPECT_EQ(ok->connections[0].folder, "Work");

  // A missing password and an empty one must ask for a password, not report a wrong one.
  for (auto password : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto e = read(path, password);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().code, "password_required");
    EXPECT_EQ(e.error().kind, core::ErrorKind::auth);
    EXPECT_EQ(e.error().action, "Enter the password chosen when the connections were exported.");
  }
  // Returns void, as the ASSERT macros require; a failed one leaves just this lambda and the test
  // goes on.
  auto wrong = [&](const std::string& bytes, const std::string& password) {
    auto e = read(write("x", bytes), password);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().code, "wrong_password");
    EXPECT_EQ(e.error().message, "The password is wrong, or the file was changed after it was exported.");
    // wrong_password sets no action of its own, so this is the text that core::Error::auth
    // supplies.
    EXPECT_EQ(e.error().action, "Check the username and password. The saved password was not changed.");
  };
  // The trailing space makes it another password: the reader must not trim what the user typed.
  wrong(sealed, "s3cret ");
  // One flipped bit in each region: cipher salt, authentication salt, IV, ciphertext and tag. The
  // first four change the expected tag, the last changes the stored one.
  for (std::size_t at : {std::size_t{2}, std::size_t{10}, std::size_t{20}, std::size_t{40}, sealed.size() - 1}) {
    std::string flipped = sealed;
    flipped[at] ^= 0x01;
    wrong(flipped, "s3cret");
  }
  std::string plain_now = sealed;
  // A different second byte no longer matches the protected layout, so the bytes go to the
  // property list parser and the error is about the format, not the password.
  plain_now[1] = 0x02;
  EXPECT_THAT(read(write("y", plain_now), "s3cret"),
              ErrorIs(core::ErrorKind::invalid_input, "This is not a TablePlus connection list or export."));

  // "[]" is padded to one 16-byte block: 34 + 16 + 32 = 82, the lower bound of the check.
  const std::string smallest = protect("[]", "p");
  EXPECT_EQ(smallest.size(), 82u);
  EXPECT_TRUE(is_protected_tableplus_export(smallest));
  // Decryption succeeds, but an empty array as root holds no connections and is refused.
  EXPECT_THAT(read(write("z", smallest), "p"),
              ErrorIs(core::ErrorKind::invalid_input, "This file has no TablePlus connections."));
  // 83 leaves 3 modulo 16, so the ciphertext could not be whole blocks.
  EXPECT_FALSE(is_protected_tableplus_export(smallest + "x"));
}

TEST_F(TablePlus, RootsWithoutConnections) {
  // A non-empty array passes although its strings are skipped, and a "Connections" key passes in
  // any letter case even with text as its value. An empty array or an unrelated key does not.
  const struct {
    std::string bytes;
    bool ok;
  } cases[] = {
      {"[]", false},
      {R"(["a","b"])", true},
      {R"({"Connections":"text"})", true},
      {R"({"items":[]})", false},
      {"\"text\"", false},
  };
  for (const auto& c : cases) {
    auto r = read(write("list", c.bytes));
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << c.bytes;
      EXPECT_TRUE(r->connections.empty());
    } else if (c.bytes == "\"text\"") {
      // A bare string gives the parser no usable root, hence a different message from the other
      // refusals.
      EXPECT_THAT(r, ErrorIs(core::ErrorKind::invalid_input, "This is not a TablePlus connection list or export."));
    } else {
      EXPECT_THAT(r, ErrorIs(core::ErrorKind::invalid_input, "This file has no TablePlus connections.")) << c.bytes;
    }
  }
}

TEST(SequelTest, FavouritesGroupsAndFolders) {
  // Favourites are entries without Children. The outer name "ignored" must not show up in a
  // folder, and the group with an empty name tests that it adds no part to the path.
  std::string json = R"({"Favorites Root":{"Name":"ignored","Children":[)"
                     R"({"name":"Top","host":"h","port":0,"type":3},)"
                     R"({"name":"Sock","type":1},)"
                     R"({"Name":"Work","Children":[{"Name":"","Children":[{"Name":"EU","Children":[)"
                     R"({"name":"Deep","type":"2","sshHost":"jump","sshPort":0,"sshUser":"ops","sshKeyLocation":"id_ed25519",)"
                     R"("useSSL":1,"sslCACertFileLocation":"~/ca.pem","sslKeyFileLocation":"~/k.pem",)"
                     R"("sslKeyFileLocationEnabled":false,"colorIndex":0}]}]}]},)"
                     R"({"name":"NoSSL","useSSL":false,"sslCACertFileLocation":"/ca","colorIndex":4},)"
                     R"({"Name":"Empty","Children":"nothing"},)"
                     "42]}}";
  auto root = read_property_list(json);
  ASSERT_TRUE(root.has_value());
  const PropertyValue& children = *property_get(*property_get(*root, "Favorites Root"), "Children");
  std::vector<std::string> groups;
  ImportBatch batch;
  read_sequel_favorites(children.items, groups, "/home/u", batch);
  // Top, Deep and NoSSL, in document order. Sock becomes a skip note, while the group whose
  // Children is text and the number 42 yield nothing.
  ASSERT_EQ(batch.connections.size(), 3u);
  EXPECT_EQ(batch.connections[0].folder, "");
  // A database port of 0 is kept, whereas the SSH port of 0 in Deep becomes 22.
  EXPECT_EQ(batch.connections[0].port, 0);
  EXPECT_EQ(batch.connections[0].engine, core::EngineKind::mysql);
  const ImportedConnection& deep = batch.connections[1];
  EXPECT_EQ(deep.folder, "Work / EU");
  EXPECT_EQ(deep.environment, core::Environment::Production);
  ASSERT_TRUE(deep.ssh.has_value());
  EXPECT_EQ(deep.ssh->port, 22);
  EXPECT_EQ(deep.ssh->auth.path, "/home/u/.ssh/id_ed25519");
  EXPECT_EQ(deep.ssl_mode, core::SslMode::require);
  EXPECT_EQ(deep.ca_file, "/home/u/ca.pem");
  // The key file is switched off by its Enabled flag; the CA has no such flag and is kept.
  EXPECT_EQ(deep.client_key_file, std::nullopt);
  // With useSSL false the CA path is dropped although it is given.
  EXPECT_EQ(batch.connections[2].ca_file, std::nullopt);
  EXPECT_EQ(batch.connections[2].environment, core::Environment::Local);
  EXPECT_THAT(batch.skipped, ElementsAre("Sock: " + std::string(kSocketReason)));
}

TEST(SequelTest, GroupsNestedPast32AreLeftOut) {
  // Wraps one favourite in the given number of groups, not counting the root's own Children.
  auto nest = [](int depth) {
    std::string s = R"({"Favorites Root":{"Children":[)";
    for (int i = 0; i < depth; ++i) s += R"({"Name":"g","Children":[)";
    s += R"({"name":"inner","host":"h"})";
    for (int i = 0; i < depth; ++i) s += "]}";
    return s + "]}}";
  };
  // Both sides of the limit: at 32 groups the favourite is found, at 33 it is left out without an
  // error.
  for (auto [depth, found] : {std::pair{32, 1u}, std::pair{33, 0u}}) {
    auto root = read_property_list(nest(depth));
    ASSERT_TRUE(root.has_value());
    std::vector<std::string> groups;
    ImportBatch batch;
    read_sequel_favorites(property_get(*property_get(*root, "Favorites Root"), "Children")->items, groups, "/h", batch);
    EXPECT_EQ(batch.connections.size(), found) << depth;
  }
}

TEST_F(TablePlus, SequelRootChecks) {
  // Shared by the four calls, so the last check proves that none of them added a connection.
  ImportBatch batch;
  EXPECT_THAT(read_sequel_file(write("a", "plain text"), "/h", batch),
              ErrorIs(core::ErrorKind::invalid_input, "This is not a Favorites.plist file."));
  EXPECT_THAT(read_sequel_file(write("b", R"({"Favorites Root":[]})"), "/h", batch),
              ErrorIs(core::ErrorKind::invalid_input, "This is not a Sequel Ace or Sequel Pro Favorites.plist file."));
  EXPECT_TRUE(read_sequel_file(write("c", R"({"Favorites Root":{}})"), "/h", batch).has_value());
  // A directory is resolved to Favorites.plist inside it; the file does not exist, and the error
  // names the full path that was tried.
  EXPECT_THAT(read_sequel_file(dir_.string(), "/h", batch),
              ErrorIs(core::ErrorKind::storage,
                      "Cannot read " + (dir_ / "Favorites.plist").string() + ": No such file or directory"));
  EXPECT_TRUE(batch.connections.empty());
}

}  // namespace
}  // namespace zv::store::import
