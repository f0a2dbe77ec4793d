#pragma once

// Host-key trust: the application's own known_hosts file (read and appended)
// and the user's OpenSSH one (read only), in the OpenSSH known_hosts format.
// A key is trusted only when a file holds it for the host; never on first use.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/result.h"

namespace zv::ssh {

/// A server's public key: its algorithm name ("ssh-ed25519", "ecdsa-sha2-nistp256",
/// "ssh-rsa", ...) and its public key blob (the SSH wire encoding).
struct HostKey {
  std::string algorithm;
  std::string blob;

  bool operator==(const HostKey&) const = default;
};

/// "SHA256:" and the unpadded standard Base64 of the SHA-256 of the blob.
std::string fingerprint_text(const HostKey& key);
/// The OpenSSH public-key text: algorithm, a space, the Base64 blob.
std::string openssh_public_text(const HostKey& key);
/// The host text of known_hosts: the host for port 22, else "[host]:port".
std::string known_hosts_host_text(std::string_view host, std::uint16_t port);
/// False for a host that would change the meaning of a known_hosts line: empty,
/// holding white space, a control character, a comma, a pattern character
/// ("*", "?") or a bracket, or starting with "|", "@", "#" or "!".
bool is_writable_host(std::string_view host);

/// Why `check_host_key` refused a key.
struct HostKeyIssue {
  enum class Kind : std::uint8_t {
    /// No file holds a key of this algorithm for the host: it can be trusted.
    unrecorded,
    /// A file holds another key of the same algorithm for the host.
    changed,
    /// A file lists the key under @revoked.
    revoked,
  };
  Kind kind = Kind::unrecorded;
  std::string fingerprint;  // unrecorded
  std::string algorithm;    // unrecorded
  std::string path;         // changed, revoked
  std::size_t line = 0;     // changed, revoked; counted from 1

  static HostKeyIssue unrecorded(std::string fingerprint, std::string algorithm) {
    return {Kind::unrecorded, std::move(fingerprint), std::move(algorithm), {}, 0};
  }
  static HostKeyIssue changed(std::string path, std::size_t line) {
    return {Kind::changed, {}, {}, std::move(path), line};
  }
  static HostKeyIssue revoked(std::string path, std::size_t line) {
    return {Kind::revoked, {}, {}, std::move(path), line};
  }
  bool operator==(const HostKeyIssue&) const = default;
};

/// One hop's issue slot, shared between the handshake and the hop opener.
class IssueSlot {
 public:
  void put(HostKeyIssue issue);
  /// Takes the issue out, leaving the slot empty.
  std::optional<HostKeyIssue> take();

 private:
  std::mutex mu_;                      // "host key lock"
  std::optional<HostKeyIssue> issue_;  // Guarded by mu_
};

/// The error shown to the user for a refused key: kind tls with code
/// "SSH_HOST_KEY_UNKNOWN" (detail: host, port, algorithm and fingerprint),
/// "SSH_HOST_KEY_CHANGED" or "SSH_HOST_KEY_REVOKED" (detail: file and line).
core::Error host_key_error(std::string_view host, std::uint16_t port, const HostKeyIssue& issue);

/// The two known-hosts files and the keys shown during refused connects.
/// Thread-safe; the files are read again on every check.
class KnownHosts {
 public:
  /// `app_file` is the application's own file (the only one written);
  /// `user_file` the user's OpenSSH file, or none.
  KnownHosts(std::filesystem::path app_file, std::optional<std::filesystem::path> user_file);

  /// The application's file `known_hosts` in `data_dir` (the folder of the
  /// store), and the user's file from HOME, else USERPROFILE, joined with
  /// ".ssh/known_hosts" (none when neither is set). Never fails.
  static std::shared_ptr<KnownHosts> create(const std::filesystem::path& data_dir);

  const std::filesystem::path& app_file() const { return app_file_; }
  const std::optional<std::filesystem::path>& user_file() const { return user_file_; }

  /// The body of the command `trust_host_key`: takes the key last shown for
  /// exactly (host, port) out of the shown keys, whatever the outcome, checks
  /// that its fingerprint equals `fingerprint` (exactly) and appends its line to
  /// the application's file (a line feed first unless the file ends with one).
  /// Fails with invalid_input "Connect again to see this host's key before
  /// trusting it." (nothing shown), invalid_input "The host key changed since it
  /// was shown. Connect again and compare." (other fingerprint), invalid_input
  /// for a host that cannot be written safely (the shown key stays), or storage
  /// "Cannot save the host key: {}"; a failed write leaves the file as it was.
  /// Blocking: call it on the blocking pool.
  core::Status trust(std::string_view host, std::uint16_t port, std::string_view fingerprint);

  /// Records `key` as shown for (host, port), replacing an older one.
  void remember_shown(std::string_view host, std::uint16_t port, const HostKey& key);
  /// A copy of the key shown for (host, port); nullopt when none.
  std::optional<HostKey> shown(std::string_view host, std::uint16_t port) const;

 private:
  std::optional<HostKey> take_shown(std::string_view host, std::uint16_t port);

  std::filesystem::path app_file_;
  std::optional<std::filesystem::path> user_file_;
  mutable std::mutex mu_;                                           // "known hosts lock"
  std::map<std::pair<std::string, std::uint16_t>, HostKey> shown_;  // Guarded by mu_
};

/// The host-key check of one hop's handshake. Reads the user's file, then the
/// application's: an entry with the same algorithm and key trusts it; one with
/// the same algorithm and another key (or the key under @revoked) refuses it at
/// once, with that file and line in `slot`. With no trusting entry the key is
/// remembered as shown and `unrecorded` goes into `slot`. A line that cannot be
/// read is skipped and logged ("cannot read known_hosts", target zv_ssh); the
/// rest of its file still counts. Never fails; blocking file reads.
bool check_host_key(KnownHosts& known_hosts, std::string_view host, std::uint16_t port,
                    const HostKey& key, IssueSlot& slot);

namespace internal {

/// True when the comma-separated host list of a known_hosts line names
/// `host_text`: a plain item compared exactly, a "|1|salt|hmac" hashed item,
/// or a pattern with "*" and "?"; an item starting with "!" that matches
/// excludes the host.
bool host_list_matches(std::string_view list, std::string_view host_text);

/// The "|1|salt|hmac" item of `host_text` with the given raw salt.
std::string hashed_host(std::string_view host_text, std::string_view salt);

}  // namespace internal

}  // namespace zv::ssh
