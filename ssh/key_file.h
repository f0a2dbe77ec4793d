#pragma once

// Private key files for SSH public-key sign-in: recognising the usual wrong
// choices (a public key, a certificate, a PuTTY key, old PEM encryption, a
// missing passphrase) and wording them for the user.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct ssh_key_struct;

namespace zv::ssh {

/// Files larger than this are refused before they are read.
inline constexpr std::size_t kMaxKeyFileBytes = 262'144;

struct SshKeyDeleter {
  void operator()(ssh_key_struct* key) const;
};
/// A decoded private key that libssh can sign with. Freeing it wipes it.
using PrivateKey = std::unique_ptr<ssh_key_struct, SshKeyDeleter>;

/// Why a key file cannot be used. `needs_passphrase` is the one refusal without
/// a text: the key is encrypted and no passphrase is at hand (the caller words it).
struct KeyRefusal {
  bool needs_passphrase = false;
  std::string text;

  static KeyRefusal passphrase() { return {true, {}}; }
  static KeyRefusal because(std::string t) { return {false, std::move(t)}; }
  bool operator==(const KeyRefusal&) const = default;
};

/// What the SSH library said when a block did not decode.
struct KeyDecodeFailure {
  /// The library (or our own look at an OpenSSH block) found the key encrypted
  /// and no usable passphrase was given.
  bool encrypted = false;
  std::string text;
};

/// The text shown when decoding failed: the passphrase refusal when the library
/// says the key is encrypted; "Cannot decrypt SSH key {}: check its passphrase."
/// for a key judged encrypted; otherwise "Cannot read SSH key {}: {}".
KeyRefusal key_decode_error_text(bool judged_encrypted, std::string_view path,
                                 const KeyDecodeFailure& failure);

/// Reads the key file at `path` (as the profile has it; it appears verbatim in
/// every text) with an optional passphrase. Answers the key, or a refusal whose
/// text names the file and what is wrong with it. Reads at most one byte past
/// kMaxKeyFileBytes; the file's bytes are wiped from memory before it returns.
/// Nothing is logged; safe from any thread.
std::expected<PrivateKey, KeyRefusal> load_private_key(
    const std::string& path, const std::optional<std::string>& passphrase);

namespace internal {

/// The decision of `load_private_key` on text already read, without decoding:
/// either a refusal, or the block to hand to the library with whether it is
/// judged encrypted. Exposed for tests.
struct KeyBlock {
  std::string label;
  std::string text;  // from the begin line to the end line, each trimmed, "\n"-joined
  bool encrypted = false;
};
std::expected<KeyBlock, KeyRefusal> find_key_block(std::string_view path, std::string_view content);

/// Whether an "OPENSSH PRIVATE KEY" block names a cipher other than "none";
/// nullopt when the block does not decode as that format.
std::optional<bool> openssh_block_encrypted(std::string_view block_text);

/// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace internal

}  // namespace zv::ssh
