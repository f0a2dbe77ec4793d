#include "store/secret_service_store.h"

#include <libsecret/secret.h>

#include <memory>
#include <string>

#include <fmt/format.h>

#include "store/internal/text.h"
#include "store/store.h"

namespace zv::store {
namespace {

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct HashUnref {
  void operator()(GHashTable* h) const { g_hash_table_unref(h); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using HashPtr = std::unique_ptr<GHashTable, HashUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

constexpr const char* kContentType = "text/plain";

// Items are matched by their two attributes alone, so that entries written by
// other tools (secret-tool) with the same attributes are found as well.
const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema v{};
    v.name = "com.zorvantis.app.Secret";
    v.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    v.attributes[0].name = "service";
    v.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    v.attributes[1].name = "account";
    v.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return v;
  }();
  return &s;
}

core::Error unreachable(const GError* e) {
  return keychain_error(kSecretServiceBackend,
                        fmt::format("Couldn't access platform secure storage: {}",
                                    e != nullptr ? e->message : "no session bus"));
}

core::Error failure(const GError* e) {
  return keychain_error(kSecretServiceBackend, fmt::format("Platform secure storage failure: {}",
                                                           e != nullptr ? e->message : "unknown"));
}

// The service proxy of the session bus. libsecret keeps one per process; when
// the bus has gone away it is dropped, so that the next call connects anew.
class Session {
 public:
  static core::Result<std::unique_ptr<Session>> open() {
    GError* raw = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
    if (service != nullptr && connection_closed(service)) {
      g_object_unref(service);
      secret_service_disconnect();
      service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
    }
    if (service == nullptr) {
      ErrorPtr e(raw);
      return unreachable(e.get());
    }
    // GDBus ends the process when its session bus closes; a lost keyring is
    // only an error of the calls that need it.
    if (GDBusConnection* c = g_dbus_proxy_get_connection(G_DBUS_PROXY(service))) {
      g_dbus_connection_set_exit_on_close(c, FALSE);
    }
    auto s = std::make_unique<Session>();
    s->service_.reset(service);
    return s;
  }

  SecretService* service() const { return service_.get(); }

 private:
  static bool connection_closed(SecretService* service) {
    GDBusConnection* c = g_dbus_proxy_get_connection(G_DBUS_PROXY(service));
    return c == nullptr || g_dbus_connection_is_closed(c);
  }

  std::unique_ptr<SecretService, GObjectUnref> service_;
};

// D-Bus strings are UTF-8 without NUL; a name that is not cannot be an attribute.
core::Status check_name(std::string_view name) {
  if (!internal::is_valid_utf8(name) || name.find('\0') != std::string_view::npos) {
    return keychain_error(kSecretServiceBackend,
                          "Attribute 'account' is invalid: it must be UTF-8 text without NUL");
  }
  return core::ok();
}

HashPtr attributes(const std::string& name) {
  return HashPtr(secret_attributes_build(schema(), "service", std::string(kAppIdentifier).c_str(),
                                         "account", name.c_str(), nullptr));
}

}  // namespace

core::Result<std::optional<std::string>> SecretServiceStore::get(std::string_view name) {
  ZV_TRY(check_name(name));
  ZV_ASSIGN_OR_RETURN(auto session, Session::open());
  const std::string key(name);
  HashPtr attrs = attributes(key);
  GError* raw = nullptr;
  ValuePtr value(secret_service_lookup_sync(session->service(), schema(), attrs.get(), nullptr, &raw));
  if (raw != nullptr) {
    ErrorPtr e(raw);
    return failure(e.get());
  }
  if (!value) return std::optional<std::string>();
  gsize len = 0;
  const gchar* bytes = secret_value_get(value.get(), &len);
  std::string secret(bytes != nullptr ? bytes : "", bytes != nullptr ? len : 0);
  if (!internal::is_valid_utf8(secret)) {
    std::fill(secret.begin(), secret.end(), '\0');
    return keychain_error(kSecretServiceBackend, "Data is not UTF-8 encoded");
  }
  return std::optional<std::string>(std::move(secret));
}

core::Status SecretServiceStore::set(std::string_view name, std::string_view secret) {
  ZV_TRY(check_name(name));
  ZV_ASSIGN_OR_RETURN(auto session, Session::open());
  const std::string key(name);
  HashPtr attrs = attributes(key);
  // An explicit length keeps NUL bytes; the value copies into secure memory.
  ValuePtr value(secret_value_new(secret.empty() ? "" : secret.data(),
                                  static_cast<gssize>(secret.size()), kContentType));
  const std::string label = fmt::format("Zorvantis {}", key);
  GError* raw = nullptr;
  if (!secret_service_store_sync(session->service(), schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                 label.c_str(), value.get(), nullptr, &raw)) {
    ErrorPtr e(raw);
    return failure(e.get());
  }
  return core::ok();
}

core::Status SecretServiceStore::remove(std::string_view name) {
  ZV_TRY(check_name(name));
  ZV_ASSIGN_OR_RETURN(auto session, Session::open());
  const std::string key(name);
  HashPtr attrs = attributes(key);
  GError* raw = nullptr;
  // False without an error means there was nothing to delete.
  secret_service_clear_sync(session->service(), schema(), attrs.get(), nullptr, &raw);
  if (raw != nullptr) {
    ErrorPtr e(raw);
    return failure(e.get());
  }
  return core::ok();
}

KeychainStatus SecretServiceStore::probe() {
  auto r = get(kProbeEntry);
  if (r) return KeychainStatus{std::string(kSecretServiceBackend), std::nullopt, true};
  return KeychainStatus{std::string(kSecretServiceBackend), r.error().message, false};
}

}  // namespace zv::store
