// The driver options built from profiles, read back through the driver's own
// URI getters, and the host checks that keep profile text out of the options.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/profile/conn_config.h"
#include "core/uuid.h"
#include "engines/mongodb/client_internal.h"
#include "testing/matchers.h"

namespace zv::engines::mongodb {
namespace {

using core::ErrorKind;
using ::testing::HasSubstr;
using zv::testing::ErrorIs;

// Wraps a profile in the request that build_client_options takes, without a tunnel; the tunnel
// test adds one afterwards. The profile is taken by value, so a test can go on changing its own
// copy and build again. The password is filled in even for profiles without a username, which lets
// the anonymous case show that a password alone makes no credential.
core::ConnectionRequest request_for(core::ConnConfig p, std::string password = "pw-abc") {
  core::ConnectionRequest r;
  r.profile = std::make_shared<core::ConnConfig>(std::move(p));
  r.password = std::move(password);
  return r;
}

// TLS is off here, so a test that needs it sets ssl_mode itself. `host` may be a whole
// comma-separated list; `port` then serves the entries that name none, so "db1, db2:27018" gives
// 27017 and 27018.
core::ConnConfig profile(std::string host, std::uint16_t port = 27017) {
  core::ConnConfig p;
  p.engine = core::EngineKind::mongodb;
  p.host = std::move(host);
  p.port = port;
  p.ssl_mode = core::SslMode::disable;
  return p;
}

// Walks the linked list that the URI owns and copies each entry, so the result stays valid after
// the URI is destroyed. The driver's host field carries no brackets for IPv6, hence "[::1]:27019"
// reads back as "::1:27019".
std::vector<std::string> hosts_of(const mongoc_uri_t* uri) {
  std::vector<std::string> out;
  for (const mongoc_host_list_t* h = mongoc_uri_get_hosts(uri); h; h = h->next) {
    out.push_back(std::string(h->host) + ":" + std::to_string(h->port));
  }
  return out;
}

// The first case mixes a default port, spaces, a blank piece that is skipped and a bracketed IPv6
// address. A bare "::1" is taken whole as an address, not as a host with port 1. Digits out of
// range (70000 is above 65535) and an empty port are port errors, while "db1:abc" is refused as a
// host. Characters with a meaning in a connection string, such as `/`, `?`, `@`, `#` and `%`, must
// fail before they reach the URI.
TEST(MongoClientOptions, HostEntries) {
  const struct {
    std::string_view host;
    std::vector<std::string> hosts;
    std::string_view error;
  } cases[] = {
      {"db1, db2:27018 ,, [::1]:27019", {"db1:27017", "db2:27018", "::1:27019"}, ""},
      {"db1:", {}, "`db1:` has an invalid port."},
      {"db1:70000", {}, "`db1:70000` has an invalid port."},
      {"  ", {}, "Host is required."},
      {"::1", {"::1:27017"}, ""},
      {"10.0.0.5:1", {"10.0.0.5:1"}, ""},
      {"db1/?tlsInsecure=true", {}, "`db1/?tlsInsecure=true` is not a valid host."},
      {"evil@db1", {}, "`evil@db1` is not a valid host."},
      {"db1#x", {}, "`db1#x` is not a valid host."},
      {"db%31", {}, "`db%31` is not a valid host."},
      {"db 1", {}, "`db 1` is not a valid host."},
      {"db1:abc", {}, "`db1:abc` is not a valid host."},
      {"[::zz]", {}, "`[::zz]` is not a valid host."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto s = build_client_options(request_for(profile(std::string(c.host))));
    // An empty `error` marks a case that must succeed; a failing case has no value to read, so it
    // skips the host comparison.
    if (!c.error.empty()) {
      EXPECT_THAT(s, ErrorIs(ErrorKind::invalid_input, std::string(c.error)));
      continue;
    }
    ASSERT_THAT(s, zv::testing::IsOk());
    EXPECT_EQ(hosts_of(s.value().uri.get()), c.hosts);
  }
}

// Sizes below 3 count as 2 and then gain 2, so 0, 1 and 2 all give 4, while 3 gives 5 and 10 gives
// 12. The limit must agree in the settings, which the session's pool uses, and in the URI. The 300
// s connect time-out becomes 300000 ms and also bounds server selection.
TEST(MongoClientOptions, FixedSettingsAndPoolSize) {
  const struct {
    std::uint32_t pool_size;
    std::uint32_t max;
  } cases[] = {{0, 4}, {1, 4}, {2, 4}, {3, 5}, {10, 12}};
  for (const auto& c : cases) {
    core::ConnConfig p = profile("db1");
    p.options.pool_size = c.pool_size;
    p.connect_timeout_secs = 300;
    auto s = build_client_options(request_for(p));
    ASSERT_THAT(s, zv::testing::IsOk());
    const mongoc_uri_t* uri = s.value().uri.get();
    EXPECT_EQ(s.value().max_clients, c.max);
    EXPECT_EQ(mongoc_uri_get_option_as_int32(uri, MONGOC_URI_MAXPOOLSIZE, 0),
              static_cast<std::int32_t>(c.max));
    EXPECT_STREQ(mongoc_uri_get_appname(uri), "Zorvantis");
    EXPECT_EQ(mongoc_uri_get_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, 0), 300000);
    EXPECT_EQ(mongoc_uri_get_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, 0), 300000);
    EXPECT_GE(mongoc_uri_get_option_as_int32(uri, MONGOC_URI_SOCKETTIMEOUTMS, 0), 86'402'000);
  }
}

TEST(MongoClientOptions, Properties) {
  core::ConnConfig p = profile("db1");
  p.properties = {{"replica_set", " rs0 "},
                  {"read_preference", "SecondaryPreferred"},
                  {"direct_connection", "no"}};
  auto s = build_client_options(request_for(p));
  ASSERT_THAT(s, zv::testing::IsOk());
  const mongoc_uri_t* uri = s.value().uri.get();
  EXPECT_STREQ(mongoc_uri_get_replica_set(uri), "rs0");
  EXPECT_EQ(mongoc_read_prefs_get_mode(mongoc_uri_get_read_prefs_t(uri)),
            MONGOC_READ_SECONDARY_PREFERRED);
  // The fallback is true, so an option that was never set would fail here; only an explicit false
  // from "no" passes.
  EXPECT_FALSE(mongoc_uri_get_option_as_bool(uri, MONGOC_URI_DIRECTCONNECTION, true));

  // Assigning replaces the whole property map, so the bad value stands alone. Case is ignored but
  // underscores are not, and the message quotes the text as given.
  p.properties = {{"read_preference", "secondary_preferred"}};
  EXPECT_THAT(build_client_options(request_for(p)),
              ErrorIs(ErrorKind::invalid_input, "Unknown read preference `secondary_preferred`."));
  p.username = "u";
  // The error shows the mechanism name without its outer spaces, so it is trimmed before it is
  // looked up.
  p.properties = {{"auth_mechanism", " SCRAM-SHA-9 "}};
  EXPECT_THAT(build_client_options(request_for(p)),
              ErrorIs(ErrorKind::invalid_input, "Unknown authentication mechanism `SCRAM-SHA-9`."));
}

TEST(MongoClientOptions, TunnelGivesOneDirectHostNamedByTheProfile) {
  core::ConnConfig p = profile("db.example.com:27018, db2");
  p.properties = {{"direct_connection", "false"}, {"srv", "true"}};
  core::ConnectionRequest r = request_for(p);
  r.tunnel = core::SocketAddress::parse("127.0.0.1", 40001);
  auto s = build_client_options(r);
  ASSERT_THAT(s, zv::testing::IsOk());
  EXPECT_EQ(hosts_of(s.value().uri.get()), std::vector<std::string>{"db.example.com:27018"});
  EXPECT_TRUE(
      mongoc_uri_get_option_as_bool(s.value().uri.get(), MONGOC_URI_DIRECTCONNECTION, false));
  EXPECT_EQ(s.value().tls_host, "db.example.com");
  ASSERT_TRUE(s.value().tunnel.has_value());
  EXPECT_EQ(s.value().tunnel->port, 40001);
}

// The password holds `@`, `/` and `?`, which would split a connection string; it must come back
// unchanged with the host list still just db1. The trailing space in "ann " is kept, as it may be
// part of the name. With no mechanism named, none is set and the driver negotiates one.
TEST(MongoClientOptions, CredentialThroughSettersOnly) {
  core::ConnConfig p = profile("db1");
  p.username = "ann ";
  auto s = build_client_options(request_for(p, "p@ss/word?x=1"));
  ASSERT_THAT(s, zv::testing::IsOk());
  const mongoc_uri_t* uri = s.value().uri.get();
  EXPECT_STREQ(mongoc_uri_get_username(uri), "ann ");
  EXPECT_STREQ(mongoc_uri_get_password(uri), "p@ss/word?x=1");
  EXPECT_STREQ(mongoc_uri_get_auth_source(uri), "admin");
  EXPECT_EQ(mongoc_uri_get_auth_mechanism(uri), nullptr);
  EXPECT_EQ(hosts_of(uri), std::vector<std::string>{"db1:27017"});

  // A username of spaces only counts as none, so the client connects without a credential.
  p.username = "   ";
  auto anonymous = build_client_options(request_for(p));
  ASSERT_THAT(anonymous, zv::testing::IsOk());
  EXPECT_EQ(mongoc_uri_get_username(anonymous.value().uri.get()), nullptr);
}

// `prefer` and `require` encrypt but accept any certificate; the two verify modes turn checking
// on. The CA path is only compared as text, and only for modes with TLS.
TEST(MongoClientOptions, SslModes) {
  const struct {
    core::SslMode mode;
    bool tls;
    bool weak;
  } cases[] = {{core::SslMode::disable, false, false},
               {core::SslMode::prefer, true, true},
               {core::SslMode::require, true, true},
               {core::SslMode::verify_ca, true, false},
               {core::SslMode::verify_full, true, false}};
  for (const auto& c : cases) {
    core::ConnConfig p = profile("db1");
    p.ssl_mode = c.mode;
    p.tls_files.ca_file = "/tmp/ca.pem";
    auto s = build_client_options(request_for(p));
    ASSERT_THAT(s, zv::testing::IsOk());
    const mongoc_uri_t* uri = s.value().uri.get();
    EXPECT_EQ(mongoc_uri_get_tls(uri), c.tls);
    EXPECT_EQ(mongoc_uri_get_option_as_bool(uri, MONGOC_URI_TLSALLOWINVALIDCERTIFICATES, false),
              c.weak);
    if (c.tls) {
      EXPECT_STREQ(mongoc_uri_get_option_as_utf8(uri, MONGOC_URI_TLSCAFILE, ""), "/tmp/ca.pem");
    }
  }
}

// The random folder name keeps parallel runs apart. The inner blocks matter: each ends the life of
// the certificate's owner, so that the checks after them can see the file gone.
TEST(MongoClientOptions, CombinedCertificateIsPrivateAndRemoved) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("zv-mongo-cert-" + core::random_uuid());
  std::filesystem::create_directory(dir);
  std::ofstream(dir / "c.pem") << "CERT";
  std::ofstream(dir / "k.pem") << "KEY";
  std::filesystem::path made;
  {
    auto cert = combine_client_certificate(dir / "c.pem", dir / "k.pem");
    ASSERT_THAT(cert, zv::testing::IsOk());
    // Copied, because the path inside the owner dies with it and is needed after the block.
    made = cert.value()->path();
    EXPECT_THAT(made.filename().string(),
                ::testing::MatchesRegex("zorvantis-mongo-[0-9a-f-]{36}\\.pem"));
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(made);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // Neither input ends in a line feed, so the one between them comes from the join; without it
    // the two PEM blocks would run together.
    EXPECT_EQ(text, "CERT\nKEY");
  }
  EXPECT_FALSE(std::filesystem::exists(made));
  EXPECT_THAT(combine_client_certificate(dir / "c.pem", dir / "missing.pem"),
              ErrorIs(ErrorKind::tls, HasSubstr("Cannot read ")));
  // A device named as the key would be read without end.
  EXPECT_THAT(combine_client_certificate(dir / "c.pem", "/dev/zero"),
              ErrorIs(ErrorKind::invalid_input,
                      "Cannot read the client key /dev/zero: Not a regular file"));

  // Separate files in the profile: the options own the combined file; equal paths write nothing.
  core::ConnConfig p = profile("db1");
  p.ssl_mode = core::SslMode::require;
  p.tls_files.client_cert_file = (dir / "c.pem").string();
  p.tls_files.client_key_file = (dir / "k.pem").string();
  {
    auto s = build_client_options(request_for(p));
    ASSERT_THAT(s, zv::testing::IsOk());
    ASSERT_NE(s.value().temp_certificate, nullptr);
    made = s.value().temp_certificate->path();
    EXPECT_TRUE(std::filesystem::exists(made));
  }
  EXPECT_FALSE(std::filesystem::exists(made));
  // One path for both means the file already holds certificate and key, so it is handed to the
  // driver directly and no temporary copy is made.
  p.tls_files.client_key_file = p.tls_files.client_cert_file;
  auto same = build_client_options(request_for(p));
  ASSERT_THAT(same, zv::testing::IsOk());
  EXPECT_EQ(same.value().temp_certificate, nullptr);
  EXPECT_EQ(same.value().certificate_key_file, (dir / "c.pem").string());
  std::filesystem::remove_all(dir);
}

// The conflict may surface while the options are built or when the pool makes its first client.
// Either place is accepted, as long as the kind is `invalid_input`; the message is left open.
TEST(MongoClientOptions, DirectConnectionWithSeveralHostsIsRefusedByTheDriver) {
  core::ConnConfig p = profile("db1,db2");
  p.properties = {{"direct_connection", "true"}};
  auto s = build_client_options(request_for(p));
  if (!s.has_value()) {
    EXPECT_EQ(s.error().kind, ErrorKind::invalid_input);
    return;
  }
  // The settings own the URI and can't be copied, so they are moved into the pool.
  EXPECT_THAT(ClientPool::create(std::move(s.value())),
              ErrorIs(ErrorKind::invalid_input, ::testing::_));
}

}  // namespace
}  // namespace zv::engines::mongodb
