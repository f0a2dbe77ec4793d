// The connection export file: export_connections and import_connections
// against a store and files in a private temporary folder.

#include <sys/stat.h>
#include <cctype>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/commands/connections.h"
#include "app/commands/lifecycle_testing.h"
#include "app/router.h"
#include "core/file_io.h"
#include "core/redact.h"
#include "testing/matchers.h"
#include "testing/peers.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put(const std::string& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string json_quote(std::string_view s) {
  std::string out;
  core::json::write_escaped(out, s);
  return out;
}

// A full profile as the file holds it; `timeout` changes connect_timeout_secs
// and `ssh` adds a one-hop tunnel.
std::string config_json(std::uint32_t timeout = 10, bool ssh = false) {
  core::ConnConfig c;
  c.engine = core::EngineKind::postgres;
  c.host = "db.example.test";
  c.port = 5432;
  c.database = "app";
  c.username = "alice";
  c.connect_timeout_secs = timeout;
  if (ssh) c.ssh = core::SshTunnel{core::SshHop{"bastion", 22, "ops", {}}, {}};
  std::string out;
  core::json::Writer w(out);
  c.serialize(w);
  return out;
}

std::string golden() {
  return slurp(
      (zv::testing::source_root() / "app" / "commands" / "testdata" / "connection_export.json")
          .string());
}

class ConnectionExportTest : public testing::LifecycleFixture {
 protected:
  void TearDown() override {
    core::set_write_fault({});
    LifecycleFixture::TearDown();
  }

  Reply run(std::string_view name, const std::string& args) {
    const Command* c = find_command(name);
    EXPECT_NE(c, nullptr);
    return run_command(app_, *c, ArgBody::from_json_text(args));
  }
  Reply export_to(const std::string& path, std::string_view ids_json = {}) {
    std::string args = R"({"path":)" + json_quote(path);
    if (!ids_json.empty()) args += R"(,"ids":)" + std::string(ids_json);
    return run("export_connections", args + "}");
  }
  Reply import_from(const std::string& path) {
    return run("import_connections", R"({"path":)" + json_quote(path) + "}");
  }
  std::pair<std::string, std::string> error_of(const Reply& r) {
    EXPECT_FALSE(r.ok) << r.json;
    auto v = core::json::parse(r.json);
    if (!v || !v->is_object()) return {"", r.json};
    return {v->find("kind")->as_string(), v->find("message")->as_string()};
  }

  // Three connections in two folders, saved with secret flags and secrets that
  // must never reach the file.
  struct Saved {
    std::string alpha, beta, gamma;
  };
  Saved save_three() {
    auto prod = store_->create_folder("Prod");
    EXPECT_TRUE(prod.has_value());
    store::ConnectionDraft a;
    a.name = "Alpha";
    a.folder_id = prod->id;
    a.environment = core::Environment::Production;
    a.favorite = true;
    a.config = pg_profile();
    a.config.properties = {{"application_name", "zv"}, {"password", "hunter2"}};
    auto alpha = store_->save_connection(a, true, {});
    secrets_->put(alpha->id, "db-secret");

    store::ConnectionDraft b;
    b.name = "beta";
    b.config = pg_profile();
    b.config.engine = core::EngineKind::mysql;
    b.config.port = 3306;
    b.config.ssh = core::SshTunnel{core::SshHop{"bastion", 22, "ops", {}}, {}};
    auto beta = store_->save_connection(b, false, {true});
    secrets_->put(beta->id + ":ssh:0", "hop-secret");

    store::ConnectionDraft g;
    g.name = "Gamma";
    g.folder_id = prod->id;
    g.environment = core::Environment::Staging;
    g.config = pg_profile();
    g.config.engine = core::EngineKind::redis;
    g.config.port = 6379;
    g.config.database = "0";
    g.config.properties = {{"API_KEY", "k"}, {"client_name", "zv"}};
    auto gamma = store_->save_connection(g, false, {});
    EXPECT_TRUE(alpha && beta && gamma);
    return {alpha->id, beta->id, gamma->id};
  }

  std::size_t connection_count() { return store_->list_connections()->size(); }
};

TEST_F(ConnectionExportTest, ExportEqualsTheGoldenFileWithoutAnySecret) {
  Saved s = save_three();
  std::string p = dir_.file("export.json");
  Reply r = export_to(p);
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, "3");
  std::string text = slurp(p);
  EXPECT_EQ(text, golden());
  for (std::string_view absent : {"\"secrets\"", "hunter2", "db-secret", "hop-secret", "API_KEY",
                                  "\"id\"", "created_at", "last_used_at", "has_password"}) {
    EXPECT_THAT(text, Not(HasSubstr(absent)));
  }
  for (const std::string& id : {s.alpha, s.beta, s.gamma}) EXPECT_THAT(text, Not(HasSubstr(id)));
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(ConnectionExportTest, ExportSelection) {
  Saved s = save_three();
  const std::string empty_file =
      "{\n  \"format\": \"zorvantis-connections\",\n  \"version\": 1,\n  \"connections\": []\n}";
  const struct {
    std::string ids;
    std::string count;
    std::vector<std::string> names;
  } cases[] = {
      {"", "3", {"Alpha", "beta", "Gamma"}},
      {"null", "3", {"Alpha", "beta", "Gamma"}},
      {"[]", "0", {}},
      {R"([")" + s.gamma + R"(","no-such-id",")" + s.alpha + R"("])", "2", {"Alpha", "Gamma"}},
  };
  for (const auto& c : cases) {
    std::string p = dir_.file("sel.json");
    Reply r = export_to(p, c.ids);
    ASSERT_TRUE(r.ok) << r.json;
    EXPECT_EQ(r.json, c.count) << c.ids;
    auto v = core::json::parse(slurp(p));
    ASSERT_TRUE(v.has_value()) << c.ids;
    std::vector<std::string> names;
    for (const auto& e : v->find("connections")->items())
      names.push_back(e.find("name")->as_string());
    EXPECT_EQ(names, c.names) << c.ids;
    if (c.names.empty()) {
      EXPECT_EQ(slurp(p), empty_file);
    }
  }
}

TEST_F(ConnectionExportTest, AFailedExportLeavesTheOldFile) {
  save_three();
  std::string p = dir_.file("export.json");
  put(p, "earlier export");
  core::set_write_fault([](std::uint64_t) { return EIO; });
  EXPECT_EQ(error_of(export_to(p)),
            std::make_pair(std::string("storage"), "Cannot write " + p + ": Input/output error"));
  EXPECT_EQ(slurp(p), "earlier export");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_.path())) left.push_back(e.path().filename());
  EXPECT_THAT(left, Not(::testing::Contains(::testing::EndsWith(".tmp"))));
}

TEST_F(ConnectionExportTest, PathsNotFromTheDialogAreRefused) {
  for (std::string p : {"", "export.json", "./export.json", "~/export.json"}) {
    for (const Reply& r : {export_to(p), import_from(p)}) {
      EXPECT_EQ(error_of(r), std::make_pair(std::string("invalid_input"),
                                            std::string("Choose a file with the file dialog.")))
          << p;
    }
  }
}

TEST_F(ConnectionExportTest, ImportingTwiceDoublesWithFreshIdsAndMatchedFolders) {
  std::string p = dir_.file("in.json");
  put(p, golden());
  for (int round = 1; round <= 2; ++round) {
    Reply r = import_from(p);
    ASSERT_TRUE(r.ok) << r.json;
    EXPECT_EQ(r.json, R"({"imported":3,"with_password":0,"skipped":[]})");
  }
  auto rows = *store_->list_connections();
  ASSERT_EQ(rows.size(), 6u);
  std::set<std::string> ids;
  for (const auto& c : rows) {
    ids.insert(c.id);
    EXPECT_FALSE(c.has_password) << c.name;
    for (bool flag : c.ssh_secrets) EXPECT_FALSE(flag) << c.name;
  }
  EXPECT_EQ(ids.size(), 6u);
  auto folders = *store_->list_folders();
  ASSERT_EQ(folders.size(), 1u);  // "Prod" made by the first import, matched by the second
  EXPECT_EQ(folders[0].name, "Prod");
  for (const auto& c : rows) {
    if (c.name == "beta") {
      EXPECT_EQ(c.folder_id, std::nullopt);
    } else {
      EXPECT_EQ(c.folder_id, std::optional<std::string>(folders[0].id)) << c.name;
    }
  }
  EXPECT_THAT(secrets_->calls(), IsEmpty());
}

TEST_F(ConnectionExportTest, FoldersMatchByTrimmedCaseSensitiveName) {
  ASSERT_TRUE(store_->create_folder("Prod").has_value());
  auto entry = [](std::string_view name, std::string_view folder) {
    return std::string(R"({"name":")") + std::string(name) + R"(","folder":)" +
           std::string(folder) + R"(,"environment":"Local","favorite":false,"config":)" +
           config_json() + "}";
  };
  std::string text = R"({"format":"zorvantis-connections","version":1,"connections":[)" +
                     entry("a", R"("  Prod ")") + "," + entry("b", R"("prod")") + "," +
                     entry("c", R"(" prod")") + "," + entry("d", R"("   ")") + "," +
                     entry("e", "null") + "]}";
  std::string p = dir_.file("in.json");
  put(p, text);
  Reply r = import_from(p);
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, R"({"imported":5,"with_password":0,"skipped":[]})");
  auto folders = store_->list_folders();
  ASSERT_TRUE(folders.has_value());
  std::map<std::string, std::string> folder_names;
  for (const auto& f : *folders) folder_names[f.id] = f.name;
  EXPECT_EQ(folder_names.size(), 2u);
  auto rows = store_->list_connections();
  ASSERT_TRUE(rows.has_value());
  std::map<std::string, std::string> placed;
  for (const auto& c : *rows) placed[c.name] = c.folder_id ? folder_names[*c.folder_id] : "-";
  EXPECT_EQ(placed, (std::map<std::string, std::string>{
                        {"a", "Prod"}, {"b", "prod"}, {"c", "prod"}, {"d", "-"}, {"e", "-"}}));
}

TEST_F(ConnectionExportTest, SizeBoundary) {
  const std::string head = R"({"format":"zorvantis-connections","version":1,"connections":[]})";
  std::string p = dir_.file("big.json");
  std::string text = head + std::string(kMaxExportFileBytes - head.size(), ' ');
  put(p, text);
  Reply r = import_from(p);
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, R"({"imported":0,"with_password":0,"skipped":[]})");
  put(p, text + " ");
  EXPECT_EQ(error_of(import_from(p)),
            std::make_pair(std::string("invalid_input"),
                           std::string("The file is too large to be a connection export.")));
}

TEST_F(ConnectionExportTest, FilesThatAreNotExports) {
  const std::string ok_conn =
      R"({"name":"x","environment":"Local","favorite":false,"config":)" + config_json() + "}";
  const std::string valid =
      R"({"format":"zorvantis-connections","version":1,"connections":[)" + ok_conn + "]}";
  const std::string version_message = "This is not a Zorvantis connection export (version 1).";
  const struct {
    std::string name;
    std::string text;
    std::string fault;    // the reader's words inside the parse message
    std::string message;  // the whole message, when it is not a parse message
  } cases[] = {
      {"empty file", "", "EOF while parsing", ""},
      {"blanks only", " \n\t\r ", "EOF while parsing", ""},
      {"byte-order mark", "\xEF\xBB\xBF" + valid, "expected value at line 1 column 1", ""},
      {"text after the closing brace", valid + " x", "trailing characters", ""},
      {"second value", valid + valid, "trailing characters", ""},
      {"version as a string",
       R"({"format":"zorvantis-connections","version":"1","connections":[]})",
       "invalid type: string \"1\"", ""},
      {"missing connections", R"({"format":"zorvantis-connections","version":1})",
       "missing field `connections`", ""},
      {"repeated key",
       R"({"format":"zorvantis-connections","version":1,"version":1,"connections":[]})",
       "duplicate field `version`", ""},
      {"array at the top", R"(["zorvantis-connections",1,[]])", "invalid type: sequence", ""},
      {"unknown environment",
       R"({"format":"zorvantis-connections","version":1,"connections":[{"name":"x",)"
       R"("environment":"local","favorite":false,"config":{"engine":"postgres"}}]})",
       "unknown variant `local`", ""},
      {"secrets without ssh",
       R"({"format":"zorvantis-connections","version":1,"connections":[)" +
           ok_conn.substr(0, ok_conn.size() - 1) + R"(,"secrets":{"password":"p"}}]})",
       "missing field `ssh`", ""},
      {"version 2", R"({"format":"zorvantis-connections","version":2,"connections":[]})", "",
       version_message},
      {"other format", R"({"format":"other","version":1,"connections":[]})", "", version_message},
  };
  std::string p = dir_.file("bad.json");
  for (const auto& c : cases) {
    put(p, c.text);
    auto [kind, message] = error_of(import_from(p));
    EXPECT_EQ(kind, "invalid_input") << c.name;
    if (c.message.empty()) {
      EXPECT_THAT(message, StartsWith("This is not a Zorvantis connection export: ")) << c.name;
      EXPECT_THAT(message, HasSubstr(c.fault)) << c.name;
      EXPECT_THAT(message, HasSubstr(" line ")) << c.name;
      EXPECT_THAT(message, HasSubstr(" column ")) << c.name;
    } else {
      EXPECT_EQ(message, c.message) << c.name;
    }
  }
  EXPECT_EQ(connection_count(), 0u);
}

TEST_F(ConnectionExportTest, UnknownKeysAreIgnoredAndBadProfilesSkipped) {
  const std::string text =
      R"({"note":"hi","format":"zorvantis-connections","version":1,"connections":[)"
      R"({"name":"good","extra":1,"environment":"Local","favorite":true,"config":)" +
      config_json() + R"(},{"name":"slow","environment":"Local","favorite":false,"config":)" +
      config_json(0) + "}]}";
  std::string p = dir_.file("in.json");
  put(p, text);
  Reply r = import_from(p);
  ASSERT_TRUE(r.ok) << r.json;
  auto v = core::json::parse(r.json);
  EXPECT_EQ(v->find("imported")->as_uint64(), 1u);
  ASSERT_EQ(v->find("skipped")->items().size(), 1u);
  EXPECT_THAT(v->find("skipped")->items()[0].as_string(), StartsWith("slow: "));
}

TEST_F(ConnectionExportTest, SecretsInTheFileAreNeverStored) {
  const std::string text = R"({"format":"zorvantis-connections","version":1,"connections":[)"
                           R"({"name":"tunnel","environment":"Local","favorite":false,"config":)" +
                           config_json(10, true) +
                           R"(,"secrets":{"password":"db-pw","ssh":["hop-pw"]}}]})";
  std::string p = dir_.file("in.json");
  put(p, text);
  Reply r = import_from(p);
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, R"({"imported":1,"with_password":0,"skipped":[]})");
  auto rows = *store_->list_connections();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].has_password);
  EXPECT_EQ(rows[0].ssh_secrets, std::vector<bool>{false});
  EXPECT_THAT(secrets_->calls(), IsEmpty());
  EXPECT_EQ(secrets_->size(), 0u);
}

TEST_F(ConnectionExportTest, SecretPropertiesAndUrlPasswordsStayOutOfTheFile) {
  store::ConnectionDraft d;
  d.name = "cloud";
  d.config = pg_profile();
  d.config.properties = {{"private_key_passphrase", "pp-secret"},
                         {"credentials_json", R"({"k":"cred-secret"})"},
                         {"proxy", "http://ops:url-secret@proxy.test:3128"},
                         {"application_name", "zv"}};
  ASSERT_TRUE(store_->save_connection(d, false, {}));
  std::string p = dir_.file("export.json");
  ASSERT_TRUE(export_to(p).ok);
  const std::string text = slurp(p);
  for (std::string_view absent :
       {"private_key_passphrase", "pp-secret", "credentials_json", "cred-secret", "url-secret"}) {
    EXPECT_THAT(text, Not(HasSubstr(absent)));
  }
  EXPECT_THAT(text, HasSubstr("http://ops:***@proxy.test:3128"));
  EXPECT_THAT(text, HasSubstr(R"("application_name": "zv")"));
}

// One rule decides for property names and for the name=value pairs inside
// property values: every word of the secret-name list, in the forms an option
// string or a note writes it.
TEST_F(ConnectionExportTest, SecretPairsInsidePropertyValuesStayOutOfTheFile) {
  store::ConnectionDraft d;
  d.name = "pairs";
  d.config = pg_profile();
  std::vector<std::string> secrets;
  std::size_t k = 0;
  const auto secret = [&] {
    secrets.push_back("qv" + std::to_string(k++) + "x");
    return secrets.back();
  };
  for (std::string_view word : core::secret_name_words()) {
    const std::string w(word);
    std::string upper = w;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string n = std::to_string(k);
    d.config.properties["opt_a" + n] = "host=h ssl" + w + "=" + secret() + " port=5";
    d.config.properties["opt_b" + n] = "client_" + w + "='" + secret() + " two';x=1";
    d.config.properties["opt_c" + n] = upper + ": " + secret() + " two words";
    d.config.properties["opt_d" + n] = "a=1&" + w + "_file=" + secret() + "&b=2";
    d.config.properties["my_" + w + "_" + n] = "kept-out-" + secret();
  }
  d.config.properties["note"] = "sslkey_passphrase=" + secret() + ", credential=" + secret() +
                                "; client_key_password=" + secret() + " Passphrase: " + secret() +
                                " and more";
  d.config.properties["application_name"] = "zv";
  ASSERT_TRUE(store_->save_connection(d, false, {}));
  std::string p = dir_.file("export.json");
  ASSERT_TRUE(export_to(p).ok);
  const std::string text = slurp(p);
  for (const std::string& s : secrets) EXPECT_THAT(text, Not(HasSubstr(s)));
  EXPECT_THAT(text, HasSubstr("host=h sslpassword=*** port=5"));
  EXPECT_THAT(text, HasSubstr("client_token='***';x=1"));
  EXPECT_THAT(text, HasSubstr("PASSPHRASE: ***"));
  EXPECT_THAT(text, HasSubstr(R"("application_name": "zv")"));
}

}  // namespace
}  // namespace zv::app
