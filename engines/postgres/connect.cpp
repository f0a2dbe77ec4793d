#include <poll.h>

#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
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
  return "Zorvantis";
}

std::string startup_options(ConnPurpose p, bool read_only) {
  switch (p) {
    case ConnPurpose::Catalog: return "-c default_transaction_read_only=on -c statement_timeout=60000";
    case ConnPurpose::Export: return "-c default_transaction_read_only=on";
    // The editor's statements are timed by the session, per wait for rows:
    // a server-side timeout would also count the user's pause between pages.
    case ConnPurpose::Primary:
      return read_only ? "-c default_transaction_read_only=on -c statement_timeout=0"
                       : "-c statement_timeout=0";
    case ConnPurpose::Edit: return read_only ? "-c default_transaction_read_only=on" : "";
  }
  return "";
}

std::string_view default_database(PgVariant v) {
  switch (v) {
    case PgVariant::CockroachDb: return "defaultdb";
    case PgVariant::Redshift: return "dev";
    default: return "postgres";
  }
}

void receive_notice(void* arg, const PGresult* res) {
  auto* buffer = static_cast<NoticeBuffer*>(arg);
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity == nullptr) severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
  const char* message = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  buffer->push(fmt::format("{}: {}", severity ? severity : "NOTICE", message ? message : ""));
}

std::optional<std::string> field(const PGresult* r, int code) {
  const char* v = PQresultErrorField(r, code);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string_view first_line(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  return s.substr(0, s.find('\n'));
}

core::Error deadline_error(const core::ConnConfig& cfg) {
  return core::Error::timeout(
      fmt::format("Timed out connecting to {}:{}.", core::message_excerpt(cfg.host), cfg.port));
}

}  // namespace

void NoticeBuffer::push(std::string text) {
  if (!keep_) return;
  std::lock_guard lock(mu_);
  if (kept_.size() < kMaxNotices) {
    kept_.push_back(std::move(text));
  } else {
    ++dropped_;
  }
}

std::vector<std::string> NoticeBuffer::take() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out = std::move(kept_);
  kept_.clear();
  if (dropped_ > 0) out.push_back(fmt::format("{} more notices were not kept.", dropped_));
  dropped_ = 0;
  return out;
}

void NoticeBuffer::clear() {
  std::lock_guard lock(mu_);
  kept_.clear();
  dropped_ = 0;
}

PgFailure failure_from_result(const PGresult* r, PGconn* conn) {
  if (r == nullptr) return failure_from_conn(conn);
  auto state = field(r, PG_DIAG_SQLSTATE);
  if (!state) {
    PgFailure f = failure_from_conn(conn);
    if (const char* m = PQresultErrorMessage(r); m && *m) f.text = std::string(first_line(m));
    return f;
  }
  PgServerReport rep;
  rep.sqlstate = *state;
  rep.message = field(r, PG_DIAG_MESSAGE_PRIMARY).value_or("");
  rep.detail = field(r, PG_DIAG_MESSAGE_DETAIL);
  rep.hint = field(r, PG_DIAG_MESSAGE_HINT);
  if (auto pos = field(r, PG_DIAG_STATEMENT_POSITION)) {
    std::uint32_t p = 0;
    auto [ptr, ec] = std::from_chars(pos->data(), pos->data() + pos->size(), p);
    if (ec == std::errc() && ptr == pos->data() + pos->size()) rep.position = p;
  }
  return PgFailure{std::move(rep), {}, PgClientCondition::other};
}

PgFailure failure_from_conn(PGconn* conn) {
  PgFailure f;
  const std::string_view text = conn ? first_line(PQerrorMessage(conn)) : "out of memory";
  if (conn == nullptr || PQstatus(conn) == CONNECTION_BAD) {
    f.condition = PgClientCondition::closed;
    f.text = text.empty() ? "connection closed" : fmt::format("connection closed: {}", text);
  } else if (text.find("SSL") != std::string_view::npos) {
    f.condition = PgClientCondition::tls;
    f.text = fmt::format("error performing TLS handshake: {}", text);
  } else {
    f.text = fmt::format("error communicating with the server: {}", text);
  }
  return f;
}

Result<std::unique_ptr<PgClient>> open_pg_client(const core::ConnectionRequest& request,
                                                 std::string_view database, ConnPurpose purpose) {
  const core::ConnConfig& cfg = *request.profile;
  const PgVariant profile_variant = variant_for_engine(cfg.engine);
  const core::DialTarget target = core::connect_endpoint({cfg.host, cfg.port}, request.tunnel);
  const std::optional<std::string_view> secret =
      request.password.empty() ? std::nullopt : std::optional<std::string_view>(request.password);

  std::vector<std::pair<std::string, std::string>> kv;
  kv.emplace_back("host", cfg.host);
  if (request.tunnel) kv.emplace_back("hostaddr", target.host);
  kv.emplace_back("port", std::to_string(target.port));
  kv.emplace_back("user", cfg.username);
  const std::string& password = request.token ? *request.token : request.password;
  if (!password.empty()) kv.emplace_back("password", password);
  kv.emplace_back("dbname", database.empty() ? std::string(default_database(profile_variant))
                                             : std::string(database));
  kv.emplace_back("sslmode", std::string(core::ssl_mode_name(cfg.ssl_mode)));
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
  kv.emplace_back("sslcert", cfg.tls_files.client_cert_file.value_or(kNoFile));
  kv.emplace_back("sslkey", cfg.tls_files.client_key_file.value_or(kNoFile));
  kv.emplace_back("sslcrl", kNoFile);
  kv.emplace_back("sslcrldir", kNoFile);
  kv.emplace_back("passfile", kNoFile);
  kv.emplace_back("gssencmode", "disable");
  kv.emplace_back("client_encoding", "UTF8");
  kv.emplace_back("application_name", std::string(application_name(purpose)));
  if (cfg.engine != core::EngineKind::redshift) {
    const std::string options = startup_options(purpose, cfg.read_only);
    if (!options.empty()) kv.emplace_back("options", options);
  }
  if (cfg.options.keepalive_secs == 0) {
    kv.emplace_back("keepalives", "0");
  } else {
    kv.emplace_back("keepalives", "1");
    kv.emplace_back("keepalives_idle", std::to_string(std::max<std::uint32_t>(cfg.options.keepalive_secs, 1)));
  }
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : kv) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(cfg.connect_timeout_secs + 2);
  // The client's own limit covers reaching the server (the TCP connect);
  // the overall deadline covers the rest of the opening.
  const auto tcp_deadline = start + std::chrono::seconds(cfg.connect_timeout_secs);

  PgConn conn(PQconnectStartParams(keys.data(), values.data(), 0));
  if (!conn) return core::Error::internal("out of memory while connecting");
  // Verbose reports carry the SQLSTATE of start-up errors in the text.
  PQsetErrorVerbosity(conn.get(), PQERRORS_VERBOSE);
  auto notices = std::make_unique<NoticeBuffer>(purpose == ConnPurpose::Primary);
  PQsetNoticeReceiver(conn.get(), receive_notice, notices.get());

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
    pfd.fd = PQsocket(conn.get());
    pfd.events = st == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(wait_ms, 60'000)));
    if (ready < 0 && errno != EINTR) {
      return map_pg_error(PgFailure{std::nullopt,
                                    fmt::format("error connecting to server: {}", std::strerror(errno)),
                                    PgClientCondition::io},
                          secret);
    }
    if (ready <= 0) continue;
    st = PQconnectPoll(conn.get());
  }
  PQsetErrorVerbosity(conn.get(), PQERRORS_DEFAULT);

  auto client = std::make_unique<PgClient>(std::move(conn), std::move(notices),
                                           std::string(database));
  if (purpose == ConnPurpose::Catalog && cfg.engine == core::EngineKind::redshift) {
    ZV_TRY(run_simple(*client, "SET statement_timeout TO 60000", secret));
  }
  client->last_used = Clock::now();
  return client;
}

core::Status run_simple(PgClient& client, std::string_view sql, std::optional<std::string_view> secret,
                        std::string* command_tag) {
  const std::string text(sql);
  PgResult r(PQexec(client.conn(), text.c_str()));
  const ExecStatusType st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    return map_pg_error(failure_from_result(r.get(), client.conn()), secret);
  }
  if (command_tag) *command_tag = PQcmdStatus(r.get());
  return core::ok();
}

Result<std::vector<std::shared_ptr<const PgType>>> PgClient::resolve_types(
    std::span<const std::uint32_t> oids) {
  // Rounds: an array or domain names further types, which may be unknown too.
  std::vector<std::uint32_t> wanted(oids.begin(), oids.end());
  struct Row {
    std::string name;
    char kind;
    std::uint32_t elem;
    std::uint32_t base;
    bool array;
  };
  std::unordered_map<std::uint32_t, Row> rows;
  for (int round = 0; round < 8; ++round) {
    std::vector<std::uint32_t> missing;
    for (std::uint32_t o : wanted) {
      if (o != 0 && !types_.contains(o) && !builtin_pg_type(o) && !rows.contains(o)) missing.push_back(o);
    }
    if (missing.empty()) break;
    std::string list = "{";
    for (std::size_t i = 0; i < missing.size(); ++i) list += fmt::format("{}{}", i ? "," : "", missing[i]);
    list += "}";
    const char* values[] = {list.c_str()};
    // A named statement: the unnamed one holds the user's prepared statement,
    // and a simple query would destroy it too.
    constexpr const char* kLookup = "zv_type_lookup";
    auto lookup = [&] { return PgResult(PQexecPrepared(conn(), kLookup, 1, values, nullptr, nullptr, 0)); };
    PgResult r = lookup_prepared_ ? lookup() : nullptr;
    if (!r || PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
      // Not prepared yet, or dropped by the user's DEALLOCATE ALL / DISCARD ALL.
      PgResult prepared(PQprepare(conn(), kLookup,
                                  "SELECT t.oid::int8, t.typname::text, t.typtype::text, t.typelem::int8, "
                                  "t.typbasetype::int8, (t.typelem <> 0 AND t.typlen = -1) "
                                  "FROM pg_catalog.pg_type t WHERE t.oid = ANY($1::oid[])",
                                  1, nullptr));
      const bool ok = prepared && PQresultStatus(prepared.get()) == PGRES_COMMAND_OK;
      const char* state = prepared ? PQresultErrorField(prepared.get(), PG_DIAG_SQLSTATE) : nullptr;
      // 42P05: still prepared; the earlier failure was of another kind.
      if (!ok && !(state && std::string_view(state) == "42P05")) {
        return map_pg_error(failure_from_result(prepared.get(), conn()), std::nullopt);
      }
      lookup_prepared_ = true;
      r = lookup();
    }
    if (!r || PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
      return map_pg_error(failure_from_result(r.get(), conn()), std::nullopt);
    }
    wanted.clear();
    for (int i = 0; i < PQntuples(r.get()); ++i) {
      Row row;
      const auto oid = static_cast<std::uint32_t>(std::strtoull(PQgetvalue(r.get(), i, 0), nullptr, 10));
      row.name = PQgetvalue(r.get(), i, 1);
      row.kind = PQgetvalue(r.get(), i, 2)[0];
      row.elem = static_cast<std::uint32_t>(std::strtoull(PQgetvalue(r.get(), i, 3), nullptr, 10));
      row.base = static_cast<std::uint32_t>(std::strtoull(PQgetvalue(r.get(), i, 4), nullptr, 10));
      row.array = PQgetvalue(r.get(), i, 5)[0] == 't';
      if (row.array) wanted.push_back(row.elem);
      if (row.kind == 'd') wanted.push_back(row.base);
      rows.emplace(oid, std::move(row));
    }
    // An OID the catalog does not know still gets a type, named by its number.
    for (std::uint32_t o : missing) {
      if (!rows.contains(o)) rows.emplace(o, Row{std::to_string(o), 'b', 0, 0, false});
    }
  }
  // Builds a type from the rows, members first; depth-bounded against cycles.
  auto build = [&](auto&& self, std::uint32_t oid, int depth) -> std::shared_ptr<const PgType> {
    if (auto it = types_.find(oid); it != types_.end()) return it->second;
    if (auto b = builtin_pg_type(oid)) return b;
    auto t = std::make_shared<PgType>();
    t->oid = oid;
    auto it = rows.find(oid);
    if (it == rows.end() || depth > 8) {
      t->name = std::to_string(oid);
      t->kind = PgTypeKind::pseudo;
      return t;
    }
    const Row& row = it->second;
    t->name = row.name;
    if (row.array) {
      t->kind = PgTypeKind::array;
      t->member = self(self, row.elem, depth + 1);
    } else {
      switch (row.kind) {
        case 'e': t->kind = PgTypeKind::enumeration; break;
        case 'd':
          t->kind = PgTypeKind::domain;
          t->member = self(self, row.base, depth + 1);
          break;
        case 'r': case 'm': t->kind = PgTypeKind::range; break;
        case 'c': t->kind = PgTypeKind::composite; break;
        case 'p': t->kind = PgTypeKind::pseudo; break;
        default: t->kind = PgTypeKind::simple; break;
      }
    }
    types_.emplace(oid, t);
    return t;
  };
  std::vector<std::shared_ptr<const PgType>> out;
  out.reserve(oids.size());
  for (std::uint32_t o : oids) out.push_back(build(build, o, 0));
  return out;
}

Result<Prepared> prepare_statement(PgClient& client, std::string_view sql, std::size_t param_values,
                                   std::optional<std::string_view> secret) {
  const std::string text(sql);
  {
    PgResult r(PQprepare(client.conn(), "", text.c_str(), 0, nullptr));
    if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
      return map_pg_error(failure_from_result(r.get(), client.conn()), secret);
    }
  }
  PgResult d(PQdescribePrepared(client.conn(), ""));
  if (!d || PQresultStatus(d.get()) != PGRES_COMMAND_OK) {
    return map_pg_error(failure_from_result(d.get(), client.conn()), secret);
  }
  Prepared p;
  p.param_count = static_cast<std::size_t>(PQnparams(d.get()));
  ZV_TRY(check_param_count(p.param_count, param_values));
  const int n = PQnfields(d.get());
  std::vector<std::uint32_t> oids;
  for (int i = 0; i < n; ++i) oids.push_back(PQftype(d.get(), i));
  ZV_ASSIGN_OR_RETURN(p.types, client.resolve_types(oids));
  for (int i = 0; i < n; ++i) p.columns.push_back(pg_column_meta(PQfname(d.get(), i), *p.types[i]));
  return p;
}

core::Status send_prepared(PgClient& client, const core::Params& params, bool single_row,
                           std::optional<std::string_view> secret) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  if (PQsendQueryPrepared(client.conn(), "", static_cast<int>(values.size()), values.data(), nullptr,
                          nullptr, 1) == 0) {
    return map_pg_error(failure_from_conn(client.conn()), secret);
  }
  if (single_row) (void)PQsetSingleRowMode(client.conn());
  return core::ok();
}

core::Row row_cells(const PGresult* r, int row, std::span<const std::shared_ptr<const PgType>> types,
                    const PgCellLimits& limits) {
  core::Row cells;
  const int n = PQnfields(r);
  cells.reserve(static_cast<std::size_t>(n));
  for (int c = 0; c < n; ++c) {
    cells.emplace_back(pg_column_cell(*types[static_cast<std::size_t>(c)],
                                      reinterpret_cast<const std::uint8_t*>(PQgetvalue(r, row, c)),
                                      static_cast<std::size_t>(PQgetlength(r, row, c)),
                                      PQgetisnull(r, row, c) != 0, limits));
  }
  return cells;
}

void drain_results(PGconn* conn) {
  while (PgResult r{PQgetResult(conn)}) {
  }
}

std::uint64_t affected_from_tag(std::string_view tag) {
  const std::size_t sp = tag.rfind(' ');
  const std::string_view last = sp == std::string_view::npos ? tag : tag.substr(sp + 1);
  std::uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(last.data(), last.data() + last.size(), n);
  if (ec != std::errc() || ptr != last.data() + last.size()) return 0;
  return n;
}

}  // namespace zv::engines::postgres
