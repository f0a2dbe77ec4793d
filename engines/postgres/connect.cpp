/*
 * Opens a libpq connection for one purpose and finds out which server answered. open_pg_client
 * turns the profile into libpq parameters, drives the nonblocking handshake itself under one
 * deadline, and hands back a PgClient that owns the connection and its notice buffer. probe_server
 * then runs on that client: the text of version() picks the variant, and the variant picks the
 * second query that fills ServerInfo. Server and network failures pass through map_pg_error, while
 * running out of time gets its own error.
 */
#include <poll.h>

#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "core/endpoint.h"
#include "core/profile/conn_config.h"
#include "core/text.h"
#include "engines/postgres/client_internal.h"
#include "engines/postgres/variant.h"

namespace zv::engines::postgres {
namespace {

// libpq falls back to files under ~/.postgresql/ (root.crt, postgresql.crt,
// postgresql.key, root.crl) and to ~/.pgpass for every such parameter left
// unset. Naming a path that cannot exist keeps the user's own files out of
// our connections; under require it also keeps a root.crt from turning the
// mode into verify-ca.
constexpr const char* kNoFile = "/nonexistent/zorvantis/none";

std::string_view application_name(ConnPurpose p) {
  switch (p) {
    case ConnPurpose::Primary: return "Zorvantis";
    case ConnPurpose::Catalog: return "Zorvantis (catalog)";
    case ConnPurpose::Export: return "Zorvantis (export)";
    case ConnPurpose::Edit: return "Zorvantis (edit)";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new purpose is left out.
  return "Zorvantis";
}

// Builds libpq's "options" value, settings the server applies as the session starts, before any
// statement runs. Catalog and Export are read-only whatever the profile says; Primary and Edit
// follow read_only. lock_timeout matters to Edit alone.
std::string startup_options(ConnPurpose p, bool read_only, std::chrono::milliseconds lock_timeout) {
  switch (p) {
    case ConnPurpose::Catalog: return "-c default_transaction_read_only=on -c statement_timeout=60000";
    case ConnPurpose::Export: return "-c default_transaction_read_only=on";
    // The editor's statements are timed by the session, per wait for rows:
    // a server-side timeout would also count the user's pause between pages.
    case ConnPurpose::Primary:
      // Start-up options rank above defaults stored for a role or database, so the 0 switches the
      // limit off even where one of those sets it.
      return read_only ? "-c default_transaction_read_only=on -c statement_timeout=0"
                       : "-c statement_timeout=0";
    // A save never waits on another session's lock for longer than this;
    // a waiting ALTER would also hold up every reader of the table.
    case ConnPurpose::Edit: {
      // PostgreSQL reads a lock_timeout of 0 as no limit, so anything below 1 becomes 1 ms. With
      // 5000 ms and a read-only profile the result is "-c lock_timeout=5000 -c
      // default_transaction_read_only=on".
      std::string o =
          fmt::format("-c lock_timeout={}", std::max<std::int64_t>(lock_timeout.count(), 1));
      if (read_only) o += " -c default_transaction_read_only=on";
      return o;
    }
  }
  return "";
}

// Without a dbname libpq would take the user's name as the database, so an empty name is replaced
// by one of these.
std::string_view default_database(PgVariant v) {
  switch (v) {
    case PgVariant::CockroachDb: return "defaultdb";
    case PgVariant::Redshift: return "dev";
    default: return "postgres";
  }
}

// libpq calls this from inside whichever call reads the notice, with arg being the buffer given at
// registration. The result stays libpq's own and is gone after the return, so the text is copied
// out and nothing is cleared here.
void receive_notice(void* arg, const PGresult* res) {
  auto* buffer = static_cast<NoticeBuffer*>(arg);
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  // Servers before 9.6 do not send the nonlocalized severity; the localized one stands in.
  if (severity == nullptr) severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
  const char* message = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  buffer->push(fmt::format("{}: {}", severity ? severity : "NOTICE", message ? message : ""));
}

core::Error deadline_error(const core::ConnConfig& cfg) {
  return core::Error::timeout(
      fmt::format("Timed out connecting to {}:{}.", core::message_excerpt(cfg.host), cfg.port));
}

// Runs a query that must answer exactly one row and puts its first columns into out, an SQL NULL
// as nullopt. The returned string is empty and means success only; the values are in out, which
// stays unchanged on failure.
core::Result<std::string> one_row_text(PgClient& c, const char* sql, int columns,
                                       std::vector<std::optional<std::string>>& out,
                                       std::optional<std::string_view> secret) {
  PgResult r(PQexec(c.conn(), sql));
  // PQexec gives a null result when memory runs out or the command could not be sent, so the
  // connection is passed along as well to supply the reason.
  if (!r || PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
    return map_pg_error(failure_from_result(r.get(), c.conn()), secret);
  }
  if (PQntuples(r.get()) != 1 || PQnfields(r.get()) < columns) {
    return map_pg_error(PgFailure{std::nullopt,
                                  fmt::format("the server answered {} rows where one was expected",
                                              PQntuples(r.get())),
                                  PgClientCondition::other},
                        secret);
  }
  out.clear();
  for (int i = 0; i < columns; ++i) {
    // PQgetvalue returns an empty string for NULL too, so the null test has to come first to keep
    // the two apart.
    if (PQgetisnull(r.get(), 0, i)) {
      out.emplace_back();
    } else {
      out.emplace_back(PQgetvalue(r.get(), 0, i));
    }
  }
  return std::string();
}

}  // namespace

Result<std::unique_ptr<PgClient>> open_pg_client(const core::ConnectionRequest& request,
                                                 std::string_view database, ConnPurpose purpose,
                                                 std::chrono::milliseconds lock_timeout,
                                                 core::OpeningCut* openings) {
  // The profile is used without a check, so the caller must have set it.
  const core::ConnConfig& cfg = *request.profile;
  const PgVariant profile_variant = variant_for_engine(cfg.engine);
  const core::DialTarget target = core::connect_endpoint({cfg.host, cfg.port}, request.tunnel);
  // This is a view into request.password and must not outlive the request.
  const std::optional<std::string_view> secret =
      request.password.empty() ? std::nullopt : std::optional<std::string_view>(request.password);

  std::vector<std::pair<std::string, std::string>> kv;
  kv.emplace_back("host", cfg.host);
  // Through a tunnel libpq dials hostaddr but still checks the certificate against host, so host
  // keeps the profile's name.
  if (request.tunnel) kv.emplace_back("hostaddr", target.host);
  kv.emplace_back("port", std::to_string(target.port));
  kv.emplace_back("user", cfg.username);
  // A token takes the password's place when there is one.
  const std::string& password = request.token ? *request.token : request.password;
  if (!password.empty()) kv.emplace_back("password", password);
  kv.emplace_back("dbname", database.empty() ? std::string(default_database(profile_variant))
                                             : std::string(database));
  kv.emplace_back("sslmode", std::string(core::ssl_mode_name(cfg.ssl_mode)));
  // verify_ca and verify_full keep a CA file named by the profile; prefer and require end at
  // kNoFile with or without one.
  std::string root = cfg.tls_files.ca_file.value_or("");
  if (root.empty()) {
    const bool verifies = cfg.ssl_mode == core::SslMode::verify_ca || cfg.ssl_mode == core::SslMode::verify_full;
    // Verification without a CA file of the profile uses the system's roots.
    root = verifies ? X509_get_default_cert_file() : kNoFile;
  } else if (cfg.ssl_mode == core::SslMode::prefer || cfg.ssl_mode == core::SslMode::require) {
    // libpq would verify the chain under require whenever a root file is named.
    root = kNoFile;
  }
  kv.emplace_back("sslrootcert", root);
  // libpq goes on without a client certificate when the named file does not exist, so kNoFile here
  // means that none is offered.
  kv.emplace_back("sslcert", cfg.tls_files.client_cert_file.value_or(kNoFile));
  kv.emplace_back("sslkey", cfg.tls_files.client_key_file.value_or(kNoFile));
  kv.emplace_back("sslcrl", kNoFile);
  kv.emplace_back("sslcrldir", kNoFile);
  kv.emplace_back("passfile", kNoFile);
  // By default libpq may try GSSAPI encryption before TLS; with that off, sslmode alone decides
  // how the connection is protected.
  kv.emplace_back("gssencmode", "disable");
  kv.emplace_back("client_encoding", "UTF8");
  kv.emplace_back("application_name", std::string(application_name(purpose)));
  // Nothing has been asked of the server yet, so the profile's engine decides. A Redshift profile
  // sends none of these settings, read-only included; the catalog's time limit follows as a
  // statement once the connection is open.
  if (cfg.engine != core::EngineKind::redshift) {
    const std::string options = startup_options(purpose, cfg.read_only, lock_timeout);
    if (!options.empty()) kv.emplace_back("options", options);
  }
  // Zero turns keepalives off outright. Passing it on as keepalives_idle would mean the system's
  // default instead.
  if (cfg.options.keepalive_secs == 0) {
    kv.emplace_back("keepalives", "0");
  } else {
    kv.emplace_back("keepalives", "1");
    kv.emplace_back("keepalives_idle", std::to_string(std::max<std::uint32_t>(cfg.options.keepalive_secs, 1)));
  }
  // These arrays point into the strings of kv, so kv must not change from here until libpq has
  // read them. The null entries at the end tell libpq where the list stops.
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : kv) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);

  using Clock = std::chrono::steady_clock;
  // Taken before libpq starts, so the time spent inside PQconnectStartParams counts as well. The
  // steady clock does not jump when the system's time is set. A configured time-out of 0 counts as
  // one second.
  const auto start = Clock::now();
  // The connect time-out bounds the whole opening: reaching the server, TLS
  // and sign-in together.
  const auto deadline =
      start + std::chrono::seconds(std::max<std::uint32_t>(cfg.connect_timeout_secs, 1));
  const auto tcp_deadline = deadline;

  // The final 0 makes libpq take dbname literally; otherwise a database name containing "=" would
  // be parsed as a connection string. A null return means no memory; other early failures show as
  // CONNECTION_BAD below.
  PgConn conn(PQconnectStartParams(keys.data(), values.data(), 0));
  if (!conn) return core::Error::internal("out of memory while connecting");
  // Verbose reports carry the SQLSTATE of start-up errors in the text.
  PQsetErrorVerbosity(conn.get(), PQERRORS_VERBOSE);
  // The buffer lives on the heap, so the address registered with libpq stays valid when the
  // pointer moves into the PgClient.
  auto notices = std::make_unique<NoticeBuffer>(purpose == ConnPurpose::Primary);
  PQsetNoticeReceiver(conn.get(), receive_notice, notices.get());

  // libpq's rule for a fresh connection is to wait for the socket to become writable before the
  // first PQconnectPoll.
  PostgresPollingStatusType st =
      PQstatus(conn.get()) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) {
      return map_pg_error(parse_connection_failure(PQerrorMessage(conn.get())), secret);
    }
    const auto now = Clock::now();
    if (now >= deadline) return deadline_error(cfg);
    const bool reaching = PQstatus(conn.get()) == CONNECTION_STARTED;
    if (reaching && now >= tcp_deadline) {
      return map_pg_error(PgFailure{std::nullopt, "error connecting to server: timed out",
                                    PgClientCondition::io_timeout},
                          secret);
    }
    const auto until = reaching ? std::min(deadline, tcp_deadline) : deadline;
    pollfd pfd{};
    // Fetched anew on each turn, because libpq may switch to another socket between polls, for
    // instance for the next address or a retry without TLS.
    pfd.fd = PQsocket(conn.get());
    pfd.events = st == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    // The cast rounds down. With 0.4 ms left it gives 0, and poll would return at once and spin;
    // the added 1 carries the wait past the deadline.
    const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
    if (openings && !openings->enter(pfd.fd)) {
      return map_pg_error(
          PgFailure{std::nullopt, "error connecting to server: the session was closed",
                    PgClientCondition::io},
          secret);
    }
    // Capped at a minute to fit poll's int. With 90 s left this waits 60 s, then the loop comes
    // round and waits for the rest.
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(wait_ms, 60'000)));
    const int poll_errno = errno;
    // Leaves before PQconnectPoll runs, as that call may close the descriptor. errno is kept
    // around the call since leave could overwrite it.
    if (openings) openings->leave(pfd.fd);
    errno = poll_errno;
    if (ready < 0 && errno != EINTR) {
      return map_pg_error(PgFailure{std::nullopt,
                                    fmt::format("error connecting to server: {}", std::strerror(errno)),
                                    PgClientCondition::io},
                          secret);
    }
    // A time-out or an interrupted wait goes back to the deadline check. PQconnectPoll must run
    // only on a ready socket, or it could block. A socket error makes poll return a positive
    // count, so libpq gets to report it.
    if (ready <= 0) continue;
    st = PQconnectPoll(conn.get());
  }
  PQsetErrorVerbosity(conn.get(), PQERRORS_DEFAULT);

  auto client = std::make_unique<PgClient>(std::move(conn), std::move(notices),
                                           std::string(database));
  // The same limit that startup_options gives other catalog connections. If the statement fails,
  // the new client is dropped and the error returned.
  if (purpose == ConnPurpose::Catalog && cfg.engine == core::EngineKind::redshift) {
    ZV_TRY(run_simple(*client, "SET statement_timeout TO 60000", secret));
  }
  client->last_used = Clock::now();
  return client;
}

// Takes two round trips on an open, idle client. The detected variant may differ from the
// profile's engine: a postgres profile can turn out to reach CockroachDB, and info.engine still
// keeps the profile's value.
Result<ServerProbe> probe_server(PgClient& client, const core::ConnConfig& cfg,
                                 std::optional<std::string_view> secret) {
  std::vector<std::optional<std::string>> cols;
  ZV_TRY(one_row_text(client, "SELECT version()", 1, cols, secret));
  const std::string version_text = cols[0].value_or("");
  const DetectedVariant detected = detect_pg_variant(version_text);

  ServerProbe probe;
  probe.detected = detected;
  core::ServerInfo& info = probe.info;
  info.engine = cfg.engine;
  const bool verifies = cfg.ssl_mode == core::SslMode::verify_ca || cfg.ssl_mode == core::SslMode::verify_full;
  if (detected.variant == PgVariant::CockroachDb || detected.variant == PgVariant::Redshift) {
    ZV_TRY(one_row_text(client, "SELECT current_user::text, current_database()::text", 2, cols, secret));
    info.user = cols[0].value_or("");
    info.database = cols[1].value_or("");
    // These servers are not asked about TLS. From require upwards libpq refuses an unencrypted
    // connection, so an open one must be using it; under weaker modes tls stays empty. The
    // comparison relies on the order of SslMode's enumerators.
    if (cfg.ssl_mode >= core::SslMode::require) info.tls = core::TlsInfo{std::nullopt, verifies, cfg.ssl_mode};
    info.read_only = cfg.read_only;
    info.version = pg_display_version(detected.variant, version_text, std::nullopt);
  } else {
    // pg_stat_ssl has a NULL version for a session without TLS, which leaves info.tls empty. Older
    // servers get a typed NULL in its place, so the answer keeps five columns.
    const std::string query = fmt::format(
        "SELECT current_setting('server_version'), current_user::text, current_database()::text, "
        "pg_is_in_recovery(), {}",
        detected.pre_v10 ? "NULL::text" : "(SELECT version FROM pg_stat_ssl WHERE pid = pg_backend_pid())");
    ZV_TRY(one_row_text(client, query.c_str(), 5, cols, secret));
    info.user = cols[1].value_or("");
    info.database = cols[2].value_or("");
    // Booleans arrive as "t" or "f". A server in recovery accepts no writes, so it counts as
    // read-only whatever the profile says.
    const bool in_recovery = cols[3].value_or("f") == "t";
    if (cols[4]) info.tls = core::TlsInfo{cols[4], verifies, cfg.ssl_mode};
    info.read_only = in_recovery || cfg.read_only;
    info.version = pg_display_version(detected.variant, version_text,
                                      cols[0] ? std::optional<std::string_view>(*cols[0]) : std::nullopt);
  }
  return probe;
}

}  // namespace zv::engines::postgres
