// Opening a MongoDB session: options, the first client, buildInfo and
// connectionStatus, and the server facts the connect answer shows.

#include <chrono>

#include "core/profile/conn_config.h"
#include "core/profile/validate.h"
#include "engines/mongodb/client_internal.h"
#include "engines/mongodb/session.h"

namespace zv::engines::mongodb {
namespace {

using Clock = std::chrono::steady_clock;

// Strips ASCII blanks from both ends by narrowing the view, so nothing is copied and the result is
// valid only as long as the caller's text. A string of nothing but blanks ends up empty, which
// connect_session takes to mean that no database was given.
std::string_view trim(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Gives nullopt both for an absent key and for a value of another type, so callers need just one
// fallback. The text is copied by its stored length and can outlive the reply it was read from.
std::optional<std::string> text_field(const bson_t& doc, const char* key) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, &doc, key) && BSON_ITER_HOLDS_UTF8(&it)) {
    std::uint32_t n = 0;
    const char* s = bson_iter_utf8(&it, &n);
    return std::string(s, n);
  }
  return std::nullopt;
}

/// authInfo.authenticatedUsers[0].user, each link of the type it must have.
std::optional<std::string> authenticated_user(const bson_t& status) {
  bson_iter_t it, child;
  if (!bson_iter_init(&it, &status) ||
      !bson_iter_find_descendant(&it, "authInfo.authenticatedUsers", &child)) {
    return std::nullopt;
  }
  // The dotted lookup above descends through arrays as well as documents, so authInfo gets a type
  // check of its own.
  bson_iter_t info_check;
  if (!bson_iter_init_find(&info_check, &status, "authInfo") ||
      !BSON_ITER_HOLDS_DOCUMENT(&info_check)) {
    return std::nullopt;
  }
  if (!BSON_ITER_HOLDS_ARRAY(&child)) return std::nullopt;
  bson_iter_t users;
  // The first bson_iter_next moves to element 0. An empty array fails here, and the caller then
  // falls back to the username of the profile.
  if (!bson_iter_recurse(&child, &users) || !bson_iter_next(&users) ||
      !BSON_ITER_HOLDS_DOCUMENT(&users)) {
    return std::nullopt;
  }
  bson_iter_t user;
  if (!bson_iter_recurse(&users, &user) || !bson_iter_find(&user, "user") ||
      !BSON_ITER_HOLDS_UTF8(&user)) {
    return std::nullopt;
  }
  std::uint32_t n = 0;
  const char* s = bson_iter_utf8(&user, &n);
  return std::string(s, n);
}

// Builds { name: 1 }. The temporaries made from it below live to the end of the full expression,
// and so through the run_command call that reads them.
Document command_doc(const char* name) {
  Document d = new_document();
  BSON_APPEND_INT32(d.get(), name, 1);
  return d;
}

// Needs request.profile to be set, which open checks first. One leased client runs buildInfo,
// connectionStatus and hello in turn, and of these three only a failing buildInfo ends the
// attempt. `make` is a plain function pointer, so a lambda passed for it must capture nothing.
core::Result<std::shared_ptr<MongoSession>> connect_session(
    const core::ConnectionRequest& request,
    std::shared_ptr<MongoSession> (*make)(core::ServerInfo, std::shared_ptr<ClientPool>, bool)) {
  const Clock::time_point start = Clock::now();
  const core::ConnConfig& profile = *request.profile;
  ZV_ASSIGN_OR_RETURN(ClientSettings settings, build_client_options(request));
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<ClientPool> pool, ClientPool::create(std::move(settings)));

  core::ServerInfo info;
  bool transactions = true;
  {
    // The lease belongs to this block, so it has ended before the pool is moved into the session
    // below.
    ZV_ASSIGN_OR_RETURN(ClientPool::Lease lease, pool->acquire());
    ZV_ASSIGN_OR_RETURN(Document build, run_command(lease.get(), "admin", *command_doc("buildInfo"),
                                                    nullptr, pool->read_prefs()));
    // Kept as a result instead of returning on error: a server may refuse this command, and then
    // the profile's username is shown.
    auto status = run_command(lease.get(), "admin", *command_doc("connectionStatus"), nullptr,
                              pool->read_prefs());
    info.engine = profile.engine;
    info.version = "MongoDB " + text_field(*build, "version").value_or("");
    std::optional<std::string> user;
    if (status.has_value()) user = authenticated_user(*status.value());
    info.user = user.value_or(profile.username);
    // A replica set member names its set and a mongos says "isdbgrid"; a
    // standalone server does neither and refuses transactions. When hello
    // fails the server is left to answer a Begin itself.
    auto hello =
        run_command(lease.get(), "admin", *command_doc("hello"), nullptr, pool->read_prefs());
    if (hello.has_value()) {
      transactions = text_field(*hello.value(), "setName").has_value() ||
                     text_field(*hello.value(), "msg") == std::optional<std::string>("isdbgrid");
    }
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  // Whole milliseconds since before the options were built, so pool creation and all three
  // commands count. Anything under one millisecond shows as 0.
  info.latency_ms = elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
  if (profile.ssl_mode != core::SslMode::disable) {
    core::TlsInfo tls;
    // With the other TLS modes, such as require, the answer still carries TLS facts but says that
    // the certificate was not verified.
    tls.verified = profile.ssl_mode == core::SslMode::verify_ca ||
                   profile.ssl_mode == core::SslMode::verify_full;
    tls.mode = profile.ssl_mode;
    info.tls = tls;
  }
  const std::string_view database = trim(profile.database);
  // Both branches build a new string, because `database` is a view into the profile. " shop "
  // becomes "shop", and "  " becomes the default.
  info.database = database.empty() ? std::string(kDefaultDatabase) : std::string(database);
  info.read_only = profile.read_only;
  return make(std::move(info), std::move(pool), transactions);
}

}  // namespace

core::Result<std::shared_ptr<MongoSession>> MongoSession::open(
    const core::ConnectionRequest& request) {
  if (!request.profile) return core::Error::invalid_input("The connection profile is missing.");
  ZV_TRY(core::validate_conn_config(*request.profile));
  // Written inside a member function, the lambda has MongoSession's own access to its constructor
  // and to transactions_.
  auto made = connect_session(
      request, [](core::ServerInfo info, std::shared_ptr<ClientPool> pool, bool transactions) {
        auto session =
            std::shared_ptr<MongoSession>(new MongoSession(std::move(info), std::move(pool)));
        session->transactions_ = transactions;
        return session;
      });
  if (!made.has_value()) {
    // The driver's texts can quote what it was given; the password never leaves.
    const std::string& secret = request.token ? *request.token : request.password;
    return core::Error::redact_with_secret(made.error(), secret);
  }
  return made;
}

}  // namespace zv::engines::mongodb
