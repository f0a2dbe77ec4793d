// Profile to client settings, one connection attempt, and the opening of a
// session with its probe.

#include <sys/eventfd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/endpoint.h"
#include "core/profile/conn_config.h"
#include "core/profile/tls.h"
#include "core/profile/validate.h"
#include "core/text.h"
#include "core/version.h"
#include "engines/redis/errors.h"
#include "engines/redis/probe.h"
#include "engines/redis/session.h"

namespace zv::engines::redis {
namespace {

constexpr std::string_view kTlsAction = "Check the SSL mode and the server certificate.";

// The CA file keeps its own "Cannot read {path}: {reason}" text; its size is
// capped as the client certificate and key are.
core::Status check_ca_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return core::Error::tls(
               fmt::format("Cannot read {}: {}", core::message_excerpt(path), std::strerror(errno)))
        .with_action(kTlsAction);
  }
  auto text = core::read_pem_file(path, "CA file");
  if (!text) {
    // A FIFO or a device named as the file keeps the reader's own refusal.
    if (text.error().kind != core::ErrorKind::tls) return text.error();
    if (static_cast<std::uint64_t>(st.st_size) > core::kMaxPemFileBytes) return text.error();
    return core::Error::tls(
               fmt::format("Cannot read {}: {}", core::message_excerpt(path), text.error().message))
        .with_action(kTlsAction);
  }
  return core::ok();
}

}  // namespace

core::Result<ClientSettings> build_client_settings(const core::ConnectionRequest& request) {
  const core::ConnConfig& p = *request.profile;
  ClientSettings s;
  const core::DialTarget dial =
      core::connect_endpoint(core::Endpoint{p.host, p.port}, request.tunnel);
  s.host = dial.host;
  s.port = dial.port;
  if (p.ssl_mode != core::SslMode::disable) {
    core::TlsFiles files;
    if (p.tls_files.client_cert_file) {
      ZV_TRY(core::read_pem_file(*p.tls_files.client_cert_file, "client certificate"));
      ZV_TRY(core::read_pem_file(
          p.tls_files.client_key_file.value_or(*p.tls_files.client_cert_file), "client key"));
      files.client_cert_file = p.tls_files.client_cert_file;
      files.client_key_file = p.tls_files.client_key_file;
    }
    if (p.tls_files.ca_file) {
      ZV_TRY(check_ca_file(*p.tls_files.ca_file));
      files.ca_file = p.tls_files.ca_file;
    }
    ZV_ASSIGN_OR_RETURN(std::shared_ptr<const core::TlsClientConfig> config,
                        core::tls_client_config(p.ssl_mode, files));
    // Through a tunnel the socket goes to a loopback port, but the certificate
    // is still checked against (and SNI names) the profile's host.
    s.tls = TlsSettings{std::move(config), dial.tls_server_name,
                        p.ssl_mode == core::SslMode::prefer};
  }
  if (std::string_view user = core::trim_unicode_space(p.username); !user.empty()) {
    s.username = std::string(user);
  }
  if (!request.password.empty()) s.password = request.password;
  s.lib_name = "Zorvantis";
  s.lib_version = core::kProgramVersion;
  s.connect_timeout =
      std::chrono::seconds(p.connect_timeout_secs == 0 ? 1 : p.connect_timeout_secs);
  return s;
}

core::Result<std::shared_ptr<Connection>> open_connection(
    const ClientSettings& settings, std::uint32_t database,
    std::optional<std::chrono::milliseconds> response_timeout) {
  auto c = Connection::open(settings, response_timeout);
  if (!c) return map_redis_error(std::move(c).error());
  if (database != 0) {
    auto r = (*c)->run({"SELECT", std::to_string(database)});
    if (!r) return map_redis_error(std::move(r).error());
  }
  return std::move(*c);
}

core::Result<std::shared_ptr<RedisSession>> RedisSession::open(
    const core::ConnectionRequest& request, SessionTuning tuning) {
  const auto started = std::chrono::steady_clock::now();
  const core::ConnConfig& p = *request.profile;
  const std::optional<std::uint32_t> index = core::redis_database_index(p);
  if (!index) return core::Error::invalid_input("The database is a number such as 0.");
  ZV_ASSIGN_OR_RETURN(ClientSettings settings, build_client_settings(request));
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<Connection> editor,
                      open_connection(settings, *index, std::nullopt));
  ZV_ASSIGN_OR_RETURN(ProbeResult probe, run_probe(*editor, p.username));
  // Prefer fell back to plain text: the session's other connections go
  // straight to plain text too, and the session reports no TLS.
  if (settings.tls && !editor->encrypted()) settings.tls.reset();

  std::shared_ptr<RedisSession> s(new RedisSession());
  s->cancel_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->cancel_fd_ < 0)
    return core::Error::internal("Cannot create the cancel signal of the session.");
  s->client_settings_ = std::move(settings);
  s->tuning_ = std::move(tuning);
  s->server_.engine = p.engine;
  s->server_.version = probe.version;
  s->server_.user = probe.user;
  s->server_.database = std::to_string(*index);
  s->server_.read_only = p.read_only;
  if (s->client_settings_.tls) {
    core::TlsInfo tls;
    tls.verified =
        p.ssl_mode == core::SslMode::verify_ca || p.ssl_mode == core::SslMode::verify_full;
    tls.mode = p.ssl_mode;
    s->server_.tls = tls;
  }
  s->keep_cut(editor->socket_cut());
  // Raw: the session outlives every connection it opens.
  s->client_settings_.on_socket = [raw = s.get()](const std::shared_ptr<core::SocketCut>& cut) {
    raw->keep_cut(cut);
  };
  s->editor_ = EditorConnection{std::move(editor), *index};
  s->editor_client_id_ = probe.editor_client_id;
  s->databases_ = probe.databases;
  s->memory_usage_ = probe.memory_usage;
  s->read_only_ = p.read_only;
  const auto elapsed = std::chrono::steady_clock::now() - started;
  s->server_.latency_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  return s;
}

}  // namespace zv::engines::redis
