#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <optional>
#include <string>

#include "engines/mysql/client_internal.h"

namespace zv::engines::mysql {
namespace {

TEST(MysqlFlavour, DetectedFromVersionAndComment) {
  struct Case {
    std::string version;
    std::optional<std::string> comment;
    Flavour flavour;
  };
  const Case cases[] = {
      {"10.11.6-MariaDB-log", "mariadb.org binary distribution", Flavour::mariadb},
      {"5.5.5-10.11.6-MARIADB", std::nullopt, Flavour::mariadb},
      {"8.0.36", "MySQL Community Server - GPL", Flavour::mysql},
      {"8.0.36", "MariaDB look-alike", Flavour::mysql},  // the comment alone is not enough
      {"5.7.32", "SingleStoreDB source distribution", Flavour::singlestore},
      {"5.5.58", "MemSQL source distribution", Flavour::singlestore},
      {"10.11.6-MariaDB", "memsql", Flavour::singlestore},
      {"", std::nullopt, Flavour::mysql},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detect_server_flavour(c.version, c.comment ? std::optional<std::string_view>(*c.comment)
                                                          : std::nullopt),
              c.flavour)
        << c.version;
  }
}

TEST(MysqlFlavour, VersionTextStopsAtTheFirstDash) {
  EXPECT_EQ(server_version(Flavour::mariadb, "10.11.6-MariaDB-log"), "MariaDB 10.11.6");
  EXPECT_EQ(server_version(Flavour::mysql, "8.0.36"), "MySQL 8.0.36");
  EXPECT_EQ(server_version(Flavour::singlestore, "8.5.7"), "SingleStore 8.5.7");
}

TEST(MysqlClientOptions, PoolsAndTunnels) {
  auto cfg = std::make_shared<core::ConnConfig>();
  cfg->engine = core::EngineKind::mysql;
  cfg->host = "db.example.com";
  cfg->port = 3306;
  cfg->username = "u";
  core::ConnectionRequest r;
  r.profile = cfg;
  r.tunnel = core::SocketAddress::parse("127.0.0.1", 40000);
  const ClientOptions o = client_options(r, core::SslMode::require, true, {"SET x"});
  EXPECT_EQ(o.dial.host, "127.0.0.1");
  EXPECT_EQ(o.dial.port, 40000);
  EXPECT_EQ(o.profile_host, "db.example.com");
  EXPECT_EQ(o.profile_port, 3306);
  EXPECT_TRUE(o.found_rows);
  EXPECT_FALSE(o.password);  // no secret: none sent
  EXPECT_FALSE(o.database);  // empty database: none sent
  EXPECT_TRUE(o.tunnel);
}

TEST(MysqlErrorTypes, MysqlEightCodes) {
  // JSON columns (type 245) and MySQL's statement limit (3024) exist only on MySQL 8.
  ColumnDef json{"j", 245, 63, 0, 0};
  EXPECT_EQ(mysql_type_name(json), "json");
  EXPECT_EQ(value_to_cell(std::string_view("{}"), json, 10, 10), core::Cell::json("{}"));
  const core::Error e = map_mysql_error(failure_from_client(3024, "HY000", "Query execution was interrupted, maximum statement execution time exceeded"), std::nullopt);
  EXPECT_EQ(e.kind, core::ErrorKind::timeout);
}

// The key a sign-in that requires TLS offers the client is read by its
// authentication plugins from a path, as they read it: opened, sized by
// seeking to its end, read whole. It lies in no folder on disk, so that no
// process leaves it behind.
TEST(MysqlThrowawayKey, IsAPublicKeyTheClientReadsFromNoFolderOnDisk) {
  const std::string* path = throwaway_public_key();
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(throwaway_public_key(), path);
  EXPECT_TRUE(path->starts_with("/proc/self/fd/")) << *path;
  for (int round = 0; round < 2; ++round) {
    std::FILE* f = std::fopen(path->c_str(), "r");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fseek(f, 0, SEEK_END), 0);
    const long size = std::ftell(f);
    ASSERT_GT(size, 0);
    std::rewind(f);
    std::string pem(static_cast<std::size_t>(size), '\0');
    EXPECT_EQ(std::fread(pem.data(), 1, pem.size(), f), pem.size());
    std::fclose(f);
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    EXPECT_NE(key, nullptr) << pem;
    if (key) {
      EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
    }
    EVP_PKEY_free(key);
    BIO_free(bio);
  }
}

}  // namespace
}  // namespace zv::engines::mysql
