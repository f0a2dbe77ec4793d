/*
 * Sets up a temporary folder that plays an Oracle server for tests: a copy of a fake OCI library
 * next to a JSON file with the port, service, login and server details. make_fake_folder creates
 * it, fake_client loads the copied library, and fake_request builds a request from the same
 * values, so both must be given the same folder. Transcript and session counts are read back from
 * files there, and the destructor deletes the folder.
 */
#include "engines/oracle/test_support.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engines/oracle/oci_client.h"

namespace zv::engines::oracle::testing {

namespace fs = std::filesystem;

namespace {
std::string random_hex(std::size_t bytes) {
  std::random_device rd;
  std::string out;
  // Each byte becomes two digits, 10 giving "0a", so 6 bytes make 12 characters.
  for (std::size_t i = 0; i < bytes; ++i) out += fmt::format("{:02x}", rd() & 0xff);
  return out;
}
}  // namespace

std::string unique_name(const std::string& prefix) { return prefix + "_" + random_hex(6); }

FakeOciFolder::~FakeOciFolder() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path, ec);
}

std::string FakeOciFolder::connect_string() const {
  return fmt::format("127.0.0.1:{}/{}", port, service);
}

std::string FakeOciFolder::transcript() const {
  std::ifstream in(path + "/transcript.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

FakeOciFolder::Sessions FakeOciFolder::sessions() const {
  Sessions s;
  std::ifstream in(path + "/sessions.json");
  std::stringstream ss;
  ss << in.rdbuf();
  // Parsing stops at the first mismatch, so a missing file leaves the counts as Sessions
  // initialised them.
  std::sscanf(ss.str().c_str(), "{\"open\": %d, \"in_use\": %d}", &s.open, &s.in_use);
  return s;
}

std::unique_ptr<FakeOciFolder> make_fake_folder(const std::string& extra_json, bool lacking) {
  auto f = std::make_unique<FakeOciFolder>();
  std::string tmpl = (fs::temp_directory_path() / "zv-oci-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  f->path = tmpl;
  f->password = random_hex(12);
  std::random_device rd;
  // The range 20000 to 39999 fits the 16-bit port in fake_request.
  f->port = 20000 + static_cast<int>(rd() % 20000);  // only compared, never listened on
  fs::copy_file(lacking ? ZV_FAKE_OCI_LACKING : ZV_FAKE_OCI_LIBRARY, f->library());
  std::ofstream out(f->path + "/fake_oci.json");
  // Doubled braces print as single ones. extra_json lands right after the server object, so it
  // must be empty or start with a comma.
  out << fmt::format(
      R"({{"host": "127.0.0.1", "port": {}, "service": "{}", "database": "oracle.db",
"users": [{{"name": "{}", "password": "{}"}}],
"server": {{"banner": "Oracle Database 23ai Free Release 23.0.0.0.0", "version": "23.4.0.24.5", "name": "FREE", "role": "PRIMARY"}}{}}})",
      f->port, f->service, f->user, f->password, extra_json);
  return f;
}

std::shared_ptr<Client> fake_client(const FakeOciFolder& folder) {
  auto client = load_oci_client(folder.library());
  if (!client) {
    ADD_FAILURE() << client.error().message;
    return nullptr;
  }
  return *client;
}

core::ConnectionRequest fake_request(const FakeOciFolder& folder, std::uint32_t pool_size,
                                     bool read_only) {
  auto p = std::make_shared<core::ConnConfig>();
  p->engine = core::EngineKind::oracle;
  p->host = "127.0.0.1";
  p->port = static_cast<std::uint16_t>(folder.port);
  p->database = folder.service;
  p->username = folder.user;
  p->ssl_mode = core::SslMode::disable;
  p->options.pool_size = pool_size;
  p->read_only = read_only;
  core::ConnectionRequest r;
  r.profile = std::move(p);
  r.password = folder.password;
  return r;
}

}  // namespace zv::engines::oracle::testing
