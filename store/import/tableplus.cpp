/*
 * Turns a TablePlus connection list, plain or password-protected, into ImportedConnection records
 * in the caller's batch. Control enters at read_tableplus_connections, which loads the bytes,
 * sends them through decrypt_tableplus_export when their shape matches the protected layout, and
 * parses the result as a property list. It then finds the array of connections and the group names
 * by their contents, and read_connection maps each dictionary to a record. The protection check
 * has to come before decryption, because the decryption slices the input at fixed offsets without
 * checking its length again.
 */
#include "store/import/readers.h"

#include <cstring>
#include <filesystem>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/profile/text.h"
#include "store/import/detect.h"
#include "store/import/engine_names.h"

namespace zv::store::import {
namespace {

namespace fs = std::filesystem;
using Kind = PropertyValue::Kind;

// Two leading bytes, two 8-byte salts and a 16-byte IV: 2 + 8 + 8 + 16 = 34. The ciphertext starts
// right after.
constexpr std::size_t kHeader = 34;
constexpr std::size_t kTag = 32;
constexpr int kIterations = 10'000;

// Wipes a key or a plaintext when it goes out of scope, whatever the path.
struct Wiped {
  // Sized once in the constructor and not grown afterwards, so no reallocation leaves an unwiped
  // copy behind.
  std::string bytes;
  explicit Wiped(std::size_t n) : bytes(n, '\0') {}
  ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  unsigned char* data() { return reinterpret_cast<unsigned char*>(bytes.data()); }
};

core::Error password_required() {
  core::Error e = core::Error::auth("This TablePlus export is protected by a password.");
  e.code = "password_required";
  e.action = "Enter the password chosen when the connections were exported.";
  return e;
}

// Shared by the failures that follow the empty-password check, from key derivation to padding, so
// a caller cannot tell which step refused the file.
core::Error wrong_password() {
  core::Error e = core::Error::auth("The password is wrong, or the file was changed after it was exported.");
  e.code = "wrong_password";
  return e;
}

// The length of the key buffer decides how many bytes are derived, so the caller sizes the Wiped
// before the call.
bool derive(const std::string& password, std::string_view salt, Wiped& key) {
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                           reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                           kIterations, EVP_sha1(), static_cast<int>(key.bytes.size()), key.data()) == 1;
}

// Frees the context on the early returns too; EVP_CIPHER_CTX_free accepts null, so a failed
// allocation needs no special case here.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// One matching dictionary is enough; other elements may be of another kind and are passed over
// later.
bool has_connection_element(const PropertyValue& array, std::string_view key) {
  for (const PropertyValue& e : array.items) {
    if (e.kind == Kind::dictionary && property_get(e, key)) return true;
  }
  return false;
}

std::optional<core::SslMode> tls_mode(const PropertyValue* v) {
  // A value without an integer becomes -1 and lands in the default branch with unknown numbers
  // such as 4, leaving the mode unset.
  switch (property_integer(v).value_or(-1)) {
    case 0: return core::SslMode::prefer;
    case 1: return core::SslMode::require;
    case 2: return core::SslMode::verify_ca;
    case 3: return core::SslMode::verify_full;
    default: return std::nullopt;
  }
}

// Passwords go through here rather than property_text, because surrounding spaces belong to the
// secret: " pw " stays as it is. An empty string counts as no password.
std::optional<std::string> raw_text(const PropertyValue* v) {
  if (!v || v->kind != Kind::string || v->text.empty()) return std::nullopt;
  return v->text;
}

ImportedConnection read_connection(const PropertyValue& c, const std::map<std::string, std::string>& groups,
                                   const std::string& home) {
  ImportedConnection r;
  r.name = property_text(property_get(c, "ConnectionName"));
  r.driver = property_text(property_get(c, "Driver"));
  r.engine = engine_from_name(r.driver);
  r.host = property_text(property_get(c, "DatabaseHost"));
  r.port = property_port(property_get(c, "DatabasePort"));
  const bool file = r.engine == core::EngineKind::sqlite || r.engine == core::EngineKind::duckdb;
  // File engines take their database from DatabasePath and ignore DatabaseName.
  r.database = file ? expand_import_path(home, property_text(property_get(c, "DatabasePath")), std::nullopt)
                    : property_text(property_get(c, "DatabaseName"));
  r.username = property_text(property_get(c, "DatabaseUser"));
  r.password = raw_text(property_get(c, "DatabasePassword"));
  r.ssl_mode = tls_mode(property_get(c, "tLSMode"));
  if (const PropertyValue* paths = property_get(c, "TlsKeyPaths"); paths && paths->kind == Kind::array) {
    // The position in the array gives the meaning: CA, client certificate, client key. An empty
    // entry leaves its slot unset without shifting the others, and entries after the third are
    // ignored.
    std::optional<std::string>* slots[] = {&r.ca_file, &r.client_cert_file, &r.client_key_file};
    for (std::size_t i = 0; i < 3 && i < paths->items.size(); ++i) {
      const std::string t = property_text(&paths->items[i]);
      if (!t.empty()) *slots[i] = expand_import_path(home, t, std::nullopt);
    }
  }
  if (property_flag(property_get(c, "isOverSSH"))) {
    const bool key = property_flag(property_get(c, "isUsePrivateKey"));
    std::optional<std::string> key_file;
    if (key) key_file = resolve_ssh_key_path(home, property_text(property_get(c, "ServerPrivateKeyName")), std::nullopt);
    r.ssh = build_ssh_hop(property_text(property_get(c, "ServerAddress")), property_port(property_get(c, "ServerPort")),
                          property_text(property_get(c, "ServerUser")),
                          key_file ? std::optional<std::string_view>(*key_file) : std::nullopt, false);
    // A secret is stored only together with a hop. It may be nullopt, which still adds an entry to
    // the list.
    if (r.ssh) {
      r.ssh_secrets.push_back(raw_text(property_get(c, key ? "PrivateKeyPassword" : "ServerPassword")));
    }
  }
  if (auto it = groups.find(property_text(property_get(c, "GroupID"))); it != groups.end()) r.folder = it->second;
  // "Enviroment" is the key TablePlus writes; the spelled-out one is older.
  std::string word = property_text(property_get(c, "Enviroment"));
  // The second key is read only when the first is blank. An unknown word such as "blue" is not
  // blank, so it ends as Local even if the other key says "prod".
  if (word.empty()) word = property_text(property_get(c, "Environment"));
  r.environment = environment_from_label(word).value_or(core::Environment::Local);
  return r;
}

}  // namespace

bool is_protected_tableplus_export(std::string_view b) {
  // Header and tag take 34 + 32 = 66 bytes, which leaves 2 modulo 16, so this remainder means the
  // ciphertext is whole AES blocks. The smallest match is 82 bytes. The size is tested first, so
  // b[0] and b[1] exist.
  return b.size() >= kHeader + 16 + kTag && b.size() % 16 == 2 && b[0] == '\x03' && b[1] == '\x01';
}

// Expects bytes that passed is_protected_tableplus_export; with shorter input the subtractions
// from n would wrap around.
core::Result<std::string> decrypt_tableplus_export(std::string_view b, const std::optional<std::string>& password) {
  if (!password || password->empty()) return password_required();
  const std::size_t n = b.size();
  {
    // The authentication key comes from the salt at offset 10, the cipher key from the one at
    // offset 2. This block ends before the second key is made, so the first is already wiped by
    // then.
    Wiped hmac_key(32);
    if (!derive(*password, b.substr(10, 8), hmac_key)) return wrong_password();
    unsigned char tag[32];
    unsigned int tag_len = 0;
    // The tag covers everything before it, salts and IV included, so a changed byte is caught
    // before decryption starts. CRYPTO_memcmp takes the same time wherever the bytes differ.
    if (!HMAC(EVP_sha256(), hmac_key.data(), 32, reinterpret_cast<const unsigned char*>(b.data()), n - kTag, tag,
              &tag_len) ||
        tag_len != 32 || CRYPTO_memcmp(tag, b.data() + n - kTag, 32) != 0) {
      return wrong_password();
    }
  }
  Wiped key(32);
  if (!derive(*password, b.substr(2, 8), key)) return wrong_password();
  const std::string_view cipher = b.substr(kHeader, n - kHeader - kTag);
  // EVP_DecryptUpdate may write up to one block more than its input length, hence the extra 16
  // bytes.
  Wiped plain(cipher.size() + 16);
  CipherCtx c;
  int out1 = 0, out2 = 0;
  // Library padding is turned off, so the output still ends with its pad bytes; they are checked
  // and cut below.
  if (!c.ctx ||
      EVP_DecryptInit_ex(c.ctx, EVP_aes_256_cbc(), nullptr, key.data(),
                         reinterpret_cast<const unsigned char*>(b.data() + 18)) != 1 ||
      EVP_CIPHER_CTX_set_padding(c.ctx, 0) != 1 ||
      EVP_DecryptUpdate(c.ctx, plain.data(), &out1, reinterpret_cast<const unsigned char*>(cipher.data()),
                        static_cast<int>(cipher.size())) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, plain.data() + out1, &out2) != 1) {
    return wrong_password();
  }
  const std::size_t len = static_cast<std::size_t>(out1 + out2);
  // The last byte gives the pad length. For the text "[]" one block holds 2 bytes plus 14 bytes of
  // value 14, so p is 14 and 2 bytes remain. The test against len keeps len - p from wrapping.
  const unsigned char p = len ? plain.data()[len - 1] : 0;
  if (p < 1 || p > 16 || p > len) return wrong_password();
  for (std::size_t i = len - p; i < len; ++i) {
    if (plain.data()[i] != p) return wrong_password();
  }
  // The returned string is an ordinary copy that outlives the Wiped buffer, so the caller has to
  // wipe it.
  return std::string(plain.bytes.data(), len - p);
}

std::map<std::string, std::string> read_tableplus_groups(std::span<const PropertyValue> groups) {
  std::map<std::string, std::string> out;
  for (const PropertyValue& g : groups) {
    if (g.kind != Kind::dictionary) continue;
    std::string id = property_text(property_get(g, "ID"));
    std::string name = property_text(property_get(g, "Name"));
    // Entries lacking an ID or a name are dropped; for a repeated ID the later name wins.
    if (!id.empty() && !name.empty()) out[std::move(id)] = std::move(name);
  }
  return out;
}

// Errors are returned before the loop at the end, so a failed call adds nothing to the batch.
core::Status read_tableplus_connections(const std::string& chosen, const std::optional<std::string>& password,
                                        const std::string& home, ImportBatch& batch) {
  const std::string_view names[] = {"Connections.plist"};
  const std::string path = resolve_source_path(chosen, names);
  ZV_ASSIGN_OR_RETURN(std::string bytes, read_source_file(path));
  std::optional<PropertyValue> root;
  if (is_protected_tableplus_export(bytes)) {
    auto content = decrypt_tableplus_export(bytes, password);
    if (!content) return content.error();
    root = read_property_list(*content);
    // Has to follow the parse, which reads this text; later steps work from root.
    OPENSSL_cleanse(content->data(), content->size());
  } else {
    root = read_property_list(bytes);
  }
  if (!root) return core::Error::invalid_input("This is not a TablePlus connection list or export.");

  const PropertyValue* list = nullptr;
  const PropertyValue* group_list = nullptr;
  // A non-empty array is accepted as the list whatever it holds. In a dictionary the member names
  // are not compared; the first array with a ConnectionName in one of its dictionaries is taken.
  if (root->kind == Kind::array && !root->items.empty()) {
    list = &*root;
  } else if (root->kind == Kind::dictionary) {
    for (const PropertyMember& m : root->members) {
      if (m.value.kind != Kind::array) continue;
      if (!list && has_connection_element(m.value, "ConnectionName")) list = &m.value;
      // Connections may carry a Name as well, so an array with a ConnectionName is ruled out as
      // the group list.
      if (!group_list && !has_connection_element(m.value, "ConnectionName") && has_connection_element(m.value, "Name")) {
        group_list = &m.value;
      }
    }
  }
  if (!list) {
    // A "connections" member in any letter case marks an export that is merely empty, which is a
    // success with nothing added.
    if (root->kind == Kind::dictionary) {
      for (const PropertyMember& m : root->members) {
        if (core::ptext::ascii_lower(m.key) == "connections") return core::ok();
      }
    }
    return core::Error::invalid_input("This file has no TablePlus connections.");
  }

  std::map<std::string, std::string> groups;
  if (group_list) groups = read_tableplus_groups(group_list->items);
  // The file beside the list is a fallback for when no usable groups came with it. Failure to read
  // or parse it is ignored, and the connections then have no folder.
  if (groups.empty()) {
    const std::string groups_path = (fs::path(path).parent_path() / "ConnectionGroups.plist").string();
    std::error_code ec;
    if (fs::exists(groups_path, ec) && !fs::is_directory(groups_path, ec)) {
      if (auto gbytes = read_source_file(groups_path)) {
        if (auto groot = read_property_list(*gbytes); groot && groot->kind == Kind::array) {
          groups = read_tableplus_groups(groot->items);
        }
      }
    }
  }
  for (const PropertyValue& c : list->items) {
    if (c.kind != Kind::dictionary) continue;
    // Socket connections leave a note in the batch instead of a record, while elements that are
    // not dictionaries are dropped silently.
    if (property_flag(property_get(c, "isUseSocket"))) {
      push_skip_note(batch, property_text(property_get(c, "ConnectionName")), kSocketReason);
      continue;
    }
    batch.connections.push_back(read_connection(c, groups, home));
  }
  return core::ok();
}

}  // namespace zv::store::import
