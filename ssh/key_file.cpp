#include "ssh/key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libssh/libssh.h>
#include <openssl/crypto.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "core/file_io.h"
#include "core/profile/base64.h"
#include "core/text.h"

namespace zv::ssh {

void SshKeyDeleter::operator()(ssh_key_struct* key) const { ssh_key_free(key); }

namespace {

constexpr std::array<std::string_view, 5> kLabels = {"PRIVATE KEY", "EC PRIVATE KEY",
                                                     "RSA PRIVATE KEY", "OPENSSH PRIVATE KEY",
                                                     "ENCRYPTED PRIVATE KEY"};

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Key material must not linger in freed memory.
class WipedBuffer {
 public:
  explicit WipedBuffer(std::size_t size) : bytes_(size) {}
  ~WipedBuffer() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
  char* data() { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }

 private:
  std::vector<char> bytes_;
};

void wipe(std::string& s) { OPENSSL_cleanse(s.data(), s.capacity()); }

struct WipedString {
  std::string s;
  ~WipedString() { wipe(s); }
};

std::string read_failure(std::string_view path, int err) {
  return fmt::format("Cannot read SSH key {}: {}", path, std::strerror(err));
}

std::string_view strip_leading(std::string_view text) {
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  // trim_unicode_space trims both ends; only the front matters here.
  const std::string_view trimmed = core::trim_unicode_space(text);
  if (trimmed.empty()) return {};
  return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

std::optional<std::string_view> begin_label(std::string_view line) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  if (line.size() <= 15 || !line.starts_with(kBegin) || !line.ends_with(kDashes))
    return std::nullopt;
  const std::string_view label =
      line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size());
  for (std::string_view known : kLabels) {
    if (label == known) return known;
  }
  return std::nullopt;
}

std::vector<std::string_view> trimmed_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(core::trim_unicode_space(line));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

KeyRefusal with_path(std::string_view path, std::string_view what) {
  return KeyRefusal::because(fmt::format("{}: {}", path, what));
}

}  // namespace

namespace internal {

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(bytes[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::optional<bool> openssh_block_encrypted(std::string_view block_text) {
  // The base64 body lies between the begin and end lines.
  const std::size_t first_nl = block_text.find('\n');
  const std::size_t end = block_text.rfind("-----END ");
  if (first_nl == std::string_view::npos || end == std::string_view::npos || end <= first_nl)
    return std::nullopt;
  WipedString body;
  body.s.reserve(end - first_nl);
  for (char c : block_text.substr(first_nl + 1, end - first_nl - 1)) {
    if (c != '\n') body.s.push_back(c);
  }
  // Only the head: the magic and the cipher name come first, and decoding no
  // further keeps the clear private part of an unencrypted key out of scratch memory.
  constexpr std::size_t kHeadChars = 64;
  if (body.s.size() > kHeadChars) body.s.resize(kHeadChars);
  std::optional<std::string> raw = core::base64_decode(body.s);
  if (!raw) return std::nullopt;
  WipedString decoded{std::move(*raw)};
  constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
  std::string_view d = decoded.s;
  if (!d.starts_with(kMagic) || d.size() < kMagic.size() + 4) return std::nullopt;
  d.remove_prefix(kMagic.size());
  const std::uint32_t len = (static_cast<std::uint32_t>(static_cast<unsigned char>(d[0])) << 24) |
                            (static_cast<std::uint32_t>(static_cast<unsigned char>(d[1])) << 16) |
                            (static_cast<std::uint32_t>(static_cast<unsigned char>(d[2])) << 8) |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(d[3]));
  d.remove_prefix(4);
  if (len > d.size()) return std::nullopt;
  return d.substr(0, len) != "none";
}

std::expected<KeyBlock, KeyRefusal> find_key_block(std::string_view path,
                                                   std::string_view content) {
  if (!is_valid_utf8(content)) {
    return std::unexpected(KeyRefusal::because(fmt::format(
        "{} is not a text key file. Choose an OpenSSH or PEM (.pem) private key.", path)));
  }
  const std::string_view text = strip_leading(content);
  if (text.starts_with("PuTTY-User-Key-File")) {
    return std::unexpected(
        with_path(path,
                  "this is a PuTTY .ppk key. In PuTTYgen choose Conversions → Export "
                  "OpenSSH key, then choose that file."));
  }
  const std::vector<std::string_view> lines = trimmed_lines(text);
  std::size_t begin = lines.size();
  std::string_view label;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (auto l = begin_label(lines[i])) {
      begin = i;
      label = *l;
      break;
    }
  }
  if (begin == lines.size()) {
    std::string_view first;
    for (std::string_view l : lines) {
      if (!l.empty()) {
        first = l;
        break;
      }
    }
    if (first.starts_with("ssh-") || first.starts_with("ecdsa-") ||
        first.find("PUBLIC KEY") != std::string_view::npos) {
      return std::unexpected(
          with_path(path, "this is a public key. Choose the private key (the file without .pub)."));
    }
    if (first.find("CERTIFICATE") != std::string_view::npos) {
      return std::unexpected(with_path(path, "this file holds a certificate, not a private key."));
    }
    return std::unexpected(
        with_path(path, "no private key found. Choose an OpenSSH or PEM (.pem) private key file."));
  }
  const std::string end_line = fmt::format("-----END {}-----", label);
  std::size_t end = begin;
  while (end < lines.size() && lines[end] != end_line) ++end;
  if (end == lines.size()) {
    return std::unexpected(with_path(
        path, fmt::format("the {} block is not closed ({} is missing).", label, end_line)));
  }
  KeyBlock block;
  block.label = std::string(label);
  std::size_t size = 0;
  for (std::size_t i = begin; i <= end; ++i) size += lines[i].size() + 1;
  block.text.reserve(size);
  for (std::size_t i = begin; i <= end; ++i) {
    block.text.append(lines[i]);
    block.text.push_back('\n');
  }
  const bool proc_encrypted = block.text.find("Proc-Type: 4,ENCRYPTED") != std::string::npos;
  if (label == "ENCRYPTED PRIVATE KEY" || proc_encrypted) {
    block.encrypted = true;
  } else if (label == "OPENSSH PRIVATE KEY") {
    block.encrypted = openssh_block_encrypted(block.text).value_or(false);
  }
  if (proc_encrypted && block.text.find("DEK-Info: AES-128-CBC") == std::string::npos) {
    wipe(block.text);
    return std::unexpected(KeyRefusal::because(
        fmt::format("{} uses old OpenSSL key encryption (e.g. DES-EDE3-CBC), which is not "
                    "supported. Re-save it with "
                    "`ssh-keygen -p -f {}` (keeps the passphrase, writes the OpenSSH format).",
                    path, path)));
  }
  return block;
}

}  // namespace internal

KeyRefusal key_decode_error_text(bool judged_encrypted, std::string_view path,
                                 const KeyDecodeFailure& failure) {
  if (failure.encrypted) return KeyRefusal::passphrase();
  if (judged_encrypted) {
    return KeyRefusal::because(
        fmt::format("Cannot decrypt SSH key {}: check its passphrase.", path));
  }
  return KeyRefusal::because(fmt::format("Cannot read SSH key {}: {}", path, failure.text));
}

std::expected<PrivateKey, KeyRefusal> load_private_key(
    const std::string& path, const std::optional<std::string>& passphrase) {
  // A FIFO or a device chosen by mistake is refused before any read.
  auto opened = core::open_user_file(path, "SSH key");
  if (!opened) return std::unexpected(KeyRefusal::because(std::move(opened).error().message));
  const int fd = opened->fd.get();
  const auto too_large = [&] {
    return std::unexpected(
        KeyRefusal::because(fmt::format("{} is too large to be an SSH private key.", path)));
  };
  if (static_cast<std::uint64_t>(opened->info.st_size) > kMaxKeyFileBytes) return too_large();

  // One byte past the limit tells a file that grew since it was opened from
  // one that fits. Our own loop, not the shared reader: the key's bytes are
  // wiped, which a growing string would leave copies of.
  constexpr std::size_t want = kMaxKeyFileBytes + 1;
  WipedBuffer buffer(want);
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::read(fd, buffer.data() + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(KeyRefusal::because(read_failure(path, errno)));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxKeyFileBytes) return too_large();

  auto block = internal::find_key_block(path, std::string_view(buffer.data(), got));
  if (!block) return std::unexpected(std::move(block).error());
  WipedString text{std::move(block->text)};

  const bool have_passphrase = passphrase.has_value() && !passphrase->empty();
  if (block->encrypted && !have_passphrase) return std::unexpected(KeyRefusal::passphrase());

  ssh_key raw = nullptr;
  const char* pass = block->encrypted ? passphrase->c_str() : nullptr;
  const int rc = ssh_pki_import_privkey_base64(text.s.c_str(), pass, nullptr, nullptr, &raw);
  if (rc != SSH_OK || raw == nullptr) {
    if (raw != nullptr) ssh_key_free(raw);
    KeyDecodeFailure failure;
    failure.text = "the key could not be decoded";
    return std::unexpected(key_decode_error_text(block->encrypted, path, failure));
  }
  return PrivateKey(raw);
}

}  // namespace zv::ssh
