#include "engines/mysql/test_support.h"

#include <arpa/inet.h>
#include <mysql.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <fstream>
#include <sstream>

namespace zv::engines::mysql::testing {
namespace {

std::optional<std::uint16_t> port_env(std::string_view name) {
  auto v = zv::testing::peer_env(name);
  if (!v) return std::nullopt;
  unsigned p = 0;
  auto [ptr, ec] = std::from_chars(v->data(), v->data() + v->size(), p);
  if (ec != std::errc{} || p == 0 || p > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(p);
}

void write_opt(core::json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  v ? w.string(*v) : w.null();
}

void write_opt(core::json::Writer& w, std::string_view key, const std::optional<std::uint64_t>& v) {
  w.key(key);
  v ? w.uint64(*v) : w.null();
}

void write_names(core::json::Writer& w, std::string_view key,
                 const std::vector<std::string>& names) {
  w.key(key).begin_array();
  for (const auto& n : names) w.string(n);
  w.end_array();
}

void write_foreign_key(core::json::Writer& w, const core::ForeignKey& k) {
  w.begin_object().member("name", k.name).key("source");
  core::write_object_ref(w, k.source);
  write_names(w, "columns", k.columns);
  w.key("target");
  core::write_object_ref(w, k.target);
  write_names(w, "target_columns", k.target_columns);
  write_opt(w, "on_update", k.on_update);
  write_opt(w, "on_delete", k.on_delete);
  w.end_object();
}

}  // namespace

std::optional<std::uint16_t> plain_port() { return port_env("ZV_MARIADB_PLAIN_PORT"); }
std::optional<std::uint16_t> misnamed_port() { return port_env("ZV_MARIADB_MISNAMED_PORT"); }
std::optional<std::string> foreign_ca() { return zv::testing::peer_env("ZV_MARIADB_FOREIGN_CA"); }

core::ConnectionRequest peer_request(const zv::testing::MariaDbPeer& peer, core::SslMode mode,
                                     std::optional<std::uint16_t> port) {
  auto cfg = std::make_shared<core::ConnConfig>();
  cfg->engine = core::EngineKind::mariadb;
  cfg->host = peer.host;
  cfg->port = port.value_or(peer.port);
  cfg->database = peer.database;
  cfg->username = peer.user;
  cfg->ssl_mode = mode;
  cfg->tls_files.ca_file = peer.ca;
  cfg->connect_timeout_secs = 10;
  cfg->options.pool_size = 4;
  core::ConnectionRequest r;
  r.profile = cfg;
  r.password = peer.password;
  return r;
}

int silent_listener(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) return -1;
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

std::vector<std::string> side_query(const zv::testing::MariaDbPeer& peer, std::string_view sql) {
  std::vector<std::string> out;
  MYSQL* m = mysql_init(nullptr);
  if (!mysql_real_connect(m, peer.host.c_str(), peer.user.c_str(), peer.password.c_str(),
                          peer.database.c_str(), peer.port, nullptr, 0) ||
      mysql_real_query(m, sql.data(), sql.size()) != 0) {
    out.push_back(std::string("error: ") + mysql_error(m));
    mysql_close(m);
    return out;
  }
  if (MYSQL_RES* r = mysql_store_result(m)) {
    while (MYSQL_ROW row = mysql_fetch_row(r)) out.emplace_back(row[0] ? row[0] : "NULL");
    mysql_free_result(r);
  }
  mysql_close(m);
  return out;
}

std::string raw_script(const zv::testing::MariaDbPeer& peer, std::string_view database,
                       std::string_view script) {
  MYSQL* m = mysql_init(nullptr);
  const std::string db(database);
  if (!mysql_real_connect(m, peer.host.c_str(), peer.user.c_str(), peer.password.c_str(),
                          db.empty() ? nullptr : db.c_str(), peer.port, nullptr, 0)) {
    std::string e = mysql_error(m);
    mysql_close(m);
    return e;
  }
  std::string failure;
  std::size_t at = 0;
  while (at < script.size() && failure.empty()) {
    std::size_t end = script.find(";\n", at);
    if (end == std::string_view::npos) end = script.size();
    const std::string_view sql = script.substr(at, end - at);
    at = end + 2;
    if (sql.find_first_not_of(" \n\t") == std::string_view::npos) continue;
    if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
      failure = std::string(mysql_error(m)) + " in: " + std::string(sql.substr(0, 120));
    } else if (MYSQL_RES* r = mysql_store_result(m)) {
      mysql_free_result(r);
    }
  }
  mysql_close(m);
  return failure;
}

std::shared_ptr<MysqlSession> MariaDbTest::open(const core::ConnectionRequest& r) {
  auto s = MysqlSession::open(r);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
  return s ? *s : nullptr;
}

core::QueryResult MariaDbTest::run(MysqlSession& s, std::string_view sql,
                                   const core::Params& params, std::uint32_t limit,
                                   std::uint32_t timeout) {
  auto r = s.execute(sql, params, limit, timeout);
  EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().message);
  return r ? *r : core::QueryResult{};
}

void write_structure(core::json::Writer& w, const core::TableStructure& s) {
  static constexpr std::string_view kConstraintKinds[] = {"primary_key", "foreign_key", "unique",
                                                          "check", "exclusion"};
  w.begin_object().key("object");
  core::write_object_ref(w, s.object);
  w.key("columns").begin_array();
  for (const auto& c : s.columns) {
    w.begin_object()
        .member("name", c.name)
        .member("data_type", c.data_type)
        .member("nullable", c.nullable);
    write_opt(w, "default", c.default_value);
    w.member("primary_key", c.primary_key)
        .member("generated", c.generated)
        .member("identity", c.identity);
    w.member("editable", c.editable).member("numeric", c.numeric);
    write_opt(w, "comment", c.comment);
    w.end_object();
  }
  w.end_array().key("constraints").begin_array();
  for (const auto& c : s.constraints) {
    w.begin_object()
        .member("kind", kConstraintKinds[static_cast<int>(c.kind)])
        .member("name", c.name)
        .member("definition", c.definition)
        .end_object();
  }
  w.end_array().key("indexes").begin_array();
  for (const auto& i : s.indexes) {
    w.begin_object()
        .member("name", i.name)
        .member("definition", i.definition)
        .member("unique", i.unique);
    w.member("primary", i.primary);
    write_names(w, "columns", i.columns);
    write_opt(w, "size_bytes", i.size_bytes);
    w.end_object();
  }
  w.end_array();
  write_names(w, "row_identity", s.row_identity);
  write_names(w, "full_row_key", s.full_row_key);
  write_opt(w, "comment", s.comment);
  write_opt(w, "row_estimate", s.row_estimate);
  w.key("foreign_keys").begin_array();
  for (const auto& k : s.foreign_keys) write_foreign_key(w, k);
  w.end_array().key("size");
  if (s.size) {
    w.begin_object();
    write_opt(w, "total_bytes", s.size->total_bytes);
    write_opt(w, "table_bytes", s.size->table_bytes);
    write_opt(w, "index_bytes", s.size->index_bytes);
    w.end_object();
  } else {
    w.null();
  }
  w.end_object();
}

void write_dependencies(core::json::Writer& w, const core::ObjectDependencies& d) {
  w.begin_object();
  for (const auto& [key, list] : {std::pair{"uses", &d.uses}, std::pair{"used_by", &d.used_by}}) {
    w.key(key).begin_array();
    for (const auto& dep : *list) {
      w.begin_object().key("object");
      core::write_object_ref(w, dep.object);
      w.member("relation", dep.relation).end_object();
    }
    w.end_array();
  }
  w.end_object();
}

void write_schema_model(core::json::Writer& w, const core::SchemaModel& m) {
  w.begin_object().key("tables").begin_array();
  for (const auto& t : m.tables) {
    w.begin_object().key("object");
    core::write_object_ref(w, t.object);
    w.key("columns").begin_array();
    for (const auto& c : t.columns) {
      w.begin_object()
          .member("name", c.name)
          .member("data_type", c.data_type)
          .member("nullable", c.nullable);
      w.member("primary_key", c.primary_key).end_object();
    }
    w.end_array().end_object();
  }
  w.end_array().key("foreign_keys").begin_array();
  for (const auto& k : m.foreign_keys) write_foreign_key(w, k);
  w.end_array().member("truncated", m.truncated).end_object();
}

void write_nodes(core::json::Writer& w, const std::vector<core::TreeNode>& nodes) {
  w.begin_array();
  for (const auto& n : nodes) core::write_tree_node(w, n);
  w.end_array();
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace zv::engines::mysql::testing
