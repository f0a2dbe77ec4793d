/*
 * Turns a profile and its secrets into an engine session or a test result, and gathers those
 * secrets from the store or from a draft. Connecting and testing each pass a lambda to one retry
 * template, which makes the checks once, finds the adapter and then calls the lambda for each
 * attempt. An attempt builds its own token, tunnel and request; the tunnel leaves with the session
 * or is closed here. The sleep function and the tool settings sit in one process-wide slot behind
 * a mutex and are copied out, so no lock is held while connecting.
 */
#include "app/connector.h"

#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/commands/connections.h"
#include "app/log.h"
#include "core/profile/tls.h"
#include "core/profile/validate.h"
#include "ssh/draft_secrets.h"
#include "ssh/tunnel.h"
#include "store/secrets.h"
#include "store/store.h"

namespace zv::app {
namespace {

// A function-local static is built on first use, so the lock is ready however early it is asked
// for.
std::mutex& env_mu() {
  static std::mutex mu;
  return mu;
}

// The reference points at the shared object and may only be used while env_mu() is held. Both
// callers copy or assign under that lock.
ConnectorEnv& env_slot() {
  static ConnectorEnv env = default_connector_env();
  return env;
}

// Asks only whether a path is set, not whether the file can be read; that is left to
// core::check_tls_files.
bool any_tls_file(const core::TlsFiles& f) {
  return f.ca_file || f.client_cert_file || f.client_key_file;
}

// The session table's view of an SSH tunnel.
class SshTunnel final : public Tunnel {
 public:
  // Takes sole ownership of the handle, which must not be null, as the methods below use it
  // without a check.
  explicit SshTunnel(std::unique_ptr<ssh::TunnelHandle> handle) : handle_(std::move(handle)) {}
  bool is_closed() const override { return handle_->is_closed(); }
  void close() override { handle_->close(); }
  std::optional<core::SocketAddress> local_addr() const override { return handle_->local_addr(); }

 private:
  std::unique_ptr<ssh::TunnelHandle> handle_;
};

core::Result<std::shared_ptr<SshTunnel>> open_tunnel(App& app, const core::ConnConfig& profile,
                                                     const ConnectionSecrets& secrets) {
  // The store is looked up before anything is dialled. Its absence is an internal error, a kind
  // that is not retried, so the connect ends at once.
  auto known_hosts = app.state->host_keys();
  if (!known_hosts) return core::Error::internal("The SSH host-key store is not set up.");
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<ssh::TunnelHandle> handle,
                      ssh::open_tunnel(profile, secrets.ssh, std::move(known_hosts)));
  return std::make_shared<SshTunnel>(std::move(handle));
}

constexpr std::string_view kGcloudSignInAdvice =
    "Install the Google Cloud CLI and run `gcloud auth login`.";

// What one attempt hands the engine: the request, and the tunnel it dials.
struct Prepared {
  core::ConnectionRequest request;
  std::shared_ptr<SshTunnel> tunnel;
};

constexpr std::string_view kNulAdvice = "Type it again without that character.";

// The search covers the full length of the string and so sees a NUL where C string functions would
// stop. An absent secret holds none.
bool holds_nul(const std::optional<std::string>& s) {
  return s && s->find('\0') != std::string::npos;
}

core::Error nul_refusal(std::string_view field) {
  core::Error e = core::Error::invalid_input(fmt::format(
      "The {} holds a NUL character, which cannot be sent: the connection was not opened.", field));
  e.action = std::string(kNulAdvice);
  return e;
}

core::Result<Prepared> prepare_attempt(App& app, const core::ConnConfig& profile,
                                       const ConnectionSecrets& secrets, const ConnectorEnv& env) {
  // The sign-in comes before the tunnel: if it fails, there is no open tunnel to close. After the
  // tunnel is open, no later step in this function returns an error.
  ZV_ASSIGN_OR_RETURN(std::optional<std::string> password,
                      cloud_auth_token(secrets.password, profile, env.tools));
  Prepared p;
  if (profile.ssh) {
    ZV_ASSIGN_OR_RETURN(p.tunnel, open_tunnel(app, profile, secrets));
  }
  // The request gets its own copy of the profile, so it does not depend on how long the caller's
  // object lives.
  p.request.profile = std::make_shared<const core::ConnConfig>(profile);
  // A cloud sign-in's output travels as the token, so that engines can tell
  // it from a typed password.
  if (profile.auth.method == core::AuthMethod::Method::password) {
    // A missing password is passed on as an empty string.
    p.request.password = password.value_or("");
  } else {
    p.request.token = std::move(password);
  }
  if (p.tunnel) p.request.tunnel = p.tunnel->local_addr();
  // BigQuery's Google Cloud CLI sign-in renews its token during the session,
  // so the engine gets the command itself rather than one token.
  if (profile.engine == core::EngineKind::bigquery &&
      profile.auth.method == core::AuthMethod::Method::gcp_iam) {
    // The tool settings are copied into the function because the engine may call it during the
    // session, when the caller's environment may be gone.
    p.request.token_source = [tools = env.tools]() {
      static const std::vector<std::string> kArgs = {"auth", "print-access-token"};
      return run_program("gcloud", kArgs, kGcloudSignInAdvice, tools);
    };
  }
  return p;
}

// The checks before the first attempt, then up to `connect_retries` + 1
// attempts of `once` (adapter, profile) -> Result<T>; only network and
// time-out failures are tried again.
template <class T, class Once>
core::Result<T> with_retries(App& app, const core::ConnConfig& profile,
                             const ConnectionSecrets& secrets, const ConnectorEnv& env, Once once) {
  // Comes first because the adapter lookup and the tunnel both use this pointer without checking
  // it again.
  if (!app.state) return core::Error::internal("The application state is not set up.");
  // Profile and secrets are the same for each attempt, so they are checked once, ahead of the
  // steps that touch the disk or the network.
  ZV_TRY(core::validate_conn_config(profile));
  ZV_TRY(check_connection_secrets(profile, secrets));
  if (profile.ssl_mode != core::SslMode::disable && any_tls_file(profile.tls_files)) {
    // The task captures its own copy of the paths and does not refer to the caller's profile.
    core::TlsFiles files = profile.tls_files;
    ZV_TRY(blocking<void>(app, [files] { return core::check_tls_files(files); }));
  }
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<core::Adapter> adapter,
                      find_adapter(*app.state, profile.engine));

  // Widened before one is added, so the largest value of a narrower type cannot wrap to 0. With 3
  // retries the limit is 4: attempts 1 to 4, with waits after the first three. The limit is at
  // least 1, so one attempt is made even with no retries.
  const std::uint64_t limit = std::uint64_t{profile.options.connect_retries} + 1;
  for (std::uint64_t n = 1;; ++n) {
    core::Result<T> a = once(*adapter);
    if (a) return a;
    // The last failure is returned without a wait, as nothing follows it.
    if (!core::is_retryable(a.error().kind) || n >= limit) return a;
    // Capping at 5 keeps the narrowing cast exact and loses nothing, since the wait stops growing
    // there: attempt 7 gives 8000 ms just as attempt 5 does.
    auto delay = retry_delay(static_cast<std::uint32_t>(std::min<std::uint64_t>(n, 5)));
    // The number is that of the attempt that has just failed, not of the one to come. The error
    // text is kept out of the log line.
    log(kConnectorLog, LogLevel::info, "connect failed, retrying attempt={} delay={}ms", n,
        delay.count());
    // An empty sleep function is allowed; the retries then follow each other without a pause.
    if (env.sleep) env.sleep(delay);
  }
}

}  // namespace

ConnectorEnv default_connector_env() {
  ConnectorEnv env;
  env.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  env.tools = CloudToolSettings::from_environment();
  return env;
}

// The copy is made before the lock is released. A connect that has begun keeps its copy, even if
// the environment is replaced meanwhile.
ConnectorEnv connector_env() {
  std::lock_guard lock(env_mu());
  return env_slot();
}

void set_connector_env(ConnectorEnv env) {
  std::lock_guard lock(env_mu());
  env_slot() = std::move(env);
}

core::Status check_connection_secrets(const core::ConnConfig& profile,
                                      const ConnectionSecrets& secrets) {
  if (holds_nul(secrets.password)) {
    return nul_refusal("password");
  }
  const std::vector<const core::SshHop*> hops =
      profile.ssh ? profile.ssh->hops() : std::vector<const core::SshHop*>();
  // Runs over the secrets rather than the hops, so an entry beyond the last hop is checked too and
  // is called a password. Hops are counted from 1 in the message: index 1 is reported as SSH hop
  // 2.
  for (std::size_t i = 0; i < secrets.ssh.size(); ++i) {
    if (!holds_nul(secrets.ssh[i])) continue;
    const bool key = i < hops.size() && hops[i]->auth.method == core::SshAuth::Method::private_key;
    return nul_refusal(fmt::format("{} of SSH hop {}", key ? "key passphrase" : "password", i + 1));
  }
  return {};
}

std::chrono::milliseconds retry_delay(std::uint32_t failed_attempt) {
  // Clamped before the shift, so 0 counts as 1 and the shift stays within 0 to 4. For example, 3
  // gives 500 << 2 = 2000 ms, and 9 gives 500 << 4 = 8000 ms.
  std::uint32_t n = std::clamp<std::uint32_t>(failed_attempt, 1, 5);
  return std::chrono::milliseconds(500LL << (n - 1));
}

core::Result<std::shared_ptr<core::Adapter>> find_adapter(const AppState& state,
                                                          core::EngineKind kind) {
  // A failed load is passed on as it is, while a null adapter becomes the unsupported error. On
  // success callers can therefore use the pointer without a null check.
  ZV_ASSIGN_OR_RETURN(auto a, state.load_adapter(kind));
  if (!a) {
    return core::Error::unsupported(
        fmt::format("{} is not available in this build yet.", core::display_name(kind)));
  }
  return a;
}

core::Result<OpenedSession> connect_with_retry(App& app, const core::ConnConfig& profile,
                                               const ConnectionSecrets& secrets) {
  // The temporary copy lives until this call has returned, so the reference taken by the other
  // overload stays valid throughout.
  return connect_with_retry(app, profile, secrets, connector_env());
}

core::Result<OpenedSession> connect_with_retry(App& app, const core::ConnConfig& profile,
                                               const ConnectionSecrets& secrets,
                                               const ConnectorEnv& env) {
  return with_retries<OpenedSession>(
      app, profile, secrets, env, [&](core::Adapter& adapter) -> core::Result<OpenedSession> {
        ZV_ASSIGN_OR_RETURN(Prepared p, prepare_attempt(app, profile, secrets, env));
        auto session = adapter.connect(p.request);
        if (!session) {
          // Closed explicitly, before the retry loop begins its wait; the next attempt opens a
          // tunnel of its own.
          if (p.tunnel) p.tunnel->close();
          return std::move(session).error();
        }
        // On success the tunnel stays open and moves out together with the session.
        return OpenedSession{std::move(*session), std::move(p.tunnel)};
      });
}

core::Result<core::ServerInfo> test_with_retry(App& app, const core::ConnConfig& profile,
                                               const ConnectionSecrets& secrets) {
  return test_with_retry(app, profile, secrets, connector_env());
}

core::Result<core::ServerInfo> test_with_retry(App& app, const core::ConnConfig& profile,
                                               const ConnectionSecrets& secrets,
                                               const ConnectorEnv& env) {
  return with_retries<core::ServerInfo>(
      app, profile, secrets, env, [&](core::Adapter& adapter) -> core::Result<core::ServerInfo> {
        ZV_ASSIGN_OR_RETURN(Prepared p, prepare_attempt(app, profile, secrets, env));
        auto info = adapter.test(p.request);
        // Closed before the result is looked at, so it happens after a failed test as well as
        // after a good one.
        if (p.tunnel) p.tunnel->close();
        return info;
      });
}

core::Result<std::optional<std::string>> read_secret(App& app, std::string_view entry) {
  ZV_ASSIGN_OR_RETURN(auto secrets, require_secrets(app));
  // The view is copied into a string that the task owns, as the task must not rely on the caller's
  // buffer. The store pointer is captured by value for the same reason.
  std::string name(entry);
  return blocking<std::optional<std::string>>(app, [secrets, name] { return secrets->get(name); });
}

core::Result<ConnectionSecrets> load_connection_secrets(App& app, const ConnectionSummary& c) {
  ConnectionSecrets out;
  if (c.has_password) {
    ZV_ASSIGN_OR_RETURN(out.password, read_secret(app, c.id));
  }
  for (std::size_t i = 0; i < c.ssh_secrets.size(); ++i) {
    // An entry is added even when the flag is false, so that index i stays hop i. Flags {false,
    // true} give {none, secret of the second hop}.
    std::optional<std::string> s;
    if (c.ssh_secrets[i]) {
      ZV_ASSIGN_OR_RETURN(s, read_secret(app, store::hop_secret_key(c.id, i)));
    }
    out.ssh.push_back(std::move(s));
  }
  // A stored secret with a NUL is refused here already, before a connect is tried with it.
  ZV_TRY(check_connection_secrets(c.config, out));
  return out;
}

core::Result<ConnectionSecrets> resolve_draft_secrets(App& app, const ConnectionDraft& draft) {
  const std::size_t hops = draft.hop_count();
  std::vector<core::PasswordChange> hop_changes;
  for (std::size_t i = 0; i < hops; ++i) hop_changes.push_back(draft.hop_secret(i));
  // The saved connection matters only to secrets that are kept. If each one is set or cleared, it
  // is not looked up.
  bool any_keep = draft.password.action == core::PasswordChange::Action::keep;
  for (const auto& c : hop_changes)
    any_keep = any_keep || c.action == core::PasswordChange::Action::keep;

  std::optional<ConnectionSummary> saved;
  if (draft.id && any_keep) {
    auto loaded = saved_connection(app, *draft.id);
    // A connection that no longer exists counts as never saved: `saved` stays empty and the plan
    // gets no stored profile. Any other failure ends the call, so that a store error is not
    // mistaken for a missing secret.
    if (loaded) {
      saved = std::move(*loaded);
    } else if (loaded.error().kind != core::ErrorKind::not_found) {
      return std::move(loaded).error();
    }
  }
  // A kept secret is only used where it belongs: a draft that now points at
  // another server must not send it the saved password.
  ssh::DraftSecretPlan plan = ssh::plan_draft_secrets(draft.id, saved ? &saved->config : nullptr,
                                                      draft.config, draft.password, hop_changes);
  auto resolve = [&](const ssh::SecretSource& src,
                     bool flagged) -> core::Result<std::optional<std::string>> {
    switch (src.kind) {
      case ssh::SecretSource::Kind::none:
        return std::optional<std::string>();
      case ssh::SecretSource::Kind::typed:
        // An empty typed text means no secret, not a secret of length zero.
        if (src.typed.empty()) return std::optional<std::string>();
        return std::optional<std::string>(std::string(src.typed));
      case ssh::SecretSource::Kind::stored:
        // The saved flags say which entries exist; an unflagged one is not read.
        if (!flagged) return std::optional<std::string>();
        return read_secret(app, src.entry);
    }
    // Reached only if the kind is none of the three values handled above.
    return std::optional<std::string>();
  };
  ConnectionSecrets out;
  // The test of `saved` comes first, so has_password is read only when a connection was found.
  ZV_ASSIGN_OR_RETURN(out.password, resolve(plan.password, saved && saved->has_password));
  for (std::size_t i = 0; i < hops && i < plan.ssh.size(); ++i) {
    // A hop beyond the end of the saved flags counts as having no stored secret, and nothing is
    // read for it.
    bool flagged = saved && i < saved->ssh_secrets.size() && saved->ssh_secrets[i];
    ZV_ASSIGN_OR_RETURN(auto secret, resolve(plan.ssh[i], flagged));
    out.ssh.push_back(std::move(secret));
  }
  // Fills up with empty entries when the plan is shorter than the hop list: two hops and one
  // planned entry still give two entries.
  out.ssh.resize(hops);
  ZV_TRY(check_connection_secrets(draft.config, out));
  return out;
}

}  // namespace zv::app
