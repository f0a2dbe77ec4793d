#include "ssh/known_hosts.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "core/profile/base64.h"
#include "core/text.h"
#include "ssh/internal/log.h"

namespace zv::ssh {
namespace {

std::string strip_padding(std::string s) {
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// '*' any run, '?' one character. Host names are short, so the simple
// backtracking walk stays cheap.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p, ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool item_matches(std::string_view item, std::string_view host_text) {
  if (item.starts_with("|1|")) {
    const std::string_view rest = item.substr(3);
    const std::size_t bar = rest.find('|');
    if (bar == std::string_view::npos) return false;
    const std::optional<std::string> salt = core::base64_decode(rest.substr(0, bar));
    if (!salt) return false;
    return internal::hashed_host(host_text, *salt) == item;
  }
  if (item.find_first_of("*?") != std::string_view::npos) return glob_match(item, host_text);
  return item == host_text;
}

struct Entry {
  std::size_t line = 0;
  bool revoked = false;
  std::string algorithm;
  std::string blob;
};

std::string_view next_field(std::string_view& rest) {
  const std::size_t start = rest.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(start);
  const std::size_t end = rest.find_first_of(" \t");
  const std::string_view field = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  return field;
}

void warn_unreadable(const std::filesystem::path& file, std::string_view error) {
  internal::log_warn("cannot read known_hosts error=\"{}\" file=\"{}\"", error, file.string());
}

// The entries of `content` for `host_text`, in line order. Lines that do not
// parse are skipped one by one (and logged when they concern this host), so a
// single damaged line cannot hide a conflicting entry further down.
std::vector<Entry> matching_entries(const std::filesystem::path& file, std::string_view content,
                                    std::string_view host_text) {
  std::vector<Entry> out;
  std::size_t number = 0;
  while (!content.empty()) {
    ++number;
    const std::size_t nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    content.remove_prefix(nl == std::string_view::npos ? content.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string_view rest = line;
    std::string_view first = next_field(rest);
    if (first.empty() || first.starts_with('#')) continue;
    bool revoked = false;
    if (first.starts_with('@')) {
      // Certificate authorities sign certificates, which this client never accepts.
      if (first != "@revoked") continue;
      revoked = true;
      first = next_field(rest);
    }
    const std::string_view algorithm = next_field(rest);
    const std::string_view encoded = next_field(rest);
    if (encoded.empty()) continue;
    if (!internal::host_list_matches(first, host_text)) continue;
    std::optional<std::string> blob = core::base64_decode(encoded);
    if (!blob || blob->empty()) {
      warn_unreadable(file, fmt::format("line {}: the key is not valid Base64", number));
      continue;
    }
    out.push_back(Entry{number, revoked, std::string(algorithm), std::move(*blob)});
  }
  return out;
}

// The file's content; nullopt when it is missing. A file that cannot be opened
// or read to its end is logged; what was read still counts.
std::optional<std::string> read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    const int err = errno;
    if (err != ENOENT && err != ENOTDIR) warn_unreadable(file, std::strerror(err));
    return std::nullopt;
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) warn_unreadable(file, "read failed");
  return std::move(buf).str();
}

core::Error save_error(std::string_view what) {
  return core::Error::storage(fmt::format("Cannot save the host key: {}", what));
}

core::Status append_line(const std::filesystem::path& file, std::string_view entry) {
  std::error_code ec;
  const std::filesystem::path dir = file.parent_path();
  if (!dir.empty()) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return save_error(ec.message());
  }
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return save_error(std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Two trusts at once must not both decide on the line feed before either writes.
  if (::flock(fd, LOCK_EX) != 0) return save_error(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return save_error(std::strerror(errno));
  bool lead = true;
  if (st.st_size > 0) {
    char last = 0;
    const ssize_t n = ::pread(fd, &last, 1, st.st_size - 1);
    if (n != 1) return save_error(n < 0 ? std::strerror(errno) : "cannot read the last byte");
    lead = last != '\n';
  }
  std::string text;
  if (lead) text.push_back('\n');
  text.append(entry);
  text.push_back('\n');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string why = n < 0 ? std::strerror(errno) : "nothing was written";
      // A half line would make the next read skip or misread it.
      if (::ftruncate(fd, st.st_size) != 0) {
        return save_error(why + "; the file may end with a partial line");
      }
      return save_error(why);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return save_error(std::strerror(errno));
  return core::ok();
}

}  // namespace

namespace internal {

std::string hashed_host(std::string_view host_text, std::string_view salt) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), salt.data(), static_cast<int>(salt.size()),
       reinterpret_cast<const unsigned char*>(host_text.data()), host_text.size(), mac, &len);
  return "|1|" + core::base64_encode(salt) + "|" +
         core::base64_encode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

bool host_list_matches(std::string_view list, std::string_view host_text) {
  bool matched = false;
  while (true) {
    const std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    if (!item.empty()) {
      if (item.starts_with('!')) {
        if (item_matches(item.substr(1), host_text)) return false;
      } else if (item_matches(item, host_text)) {
        matched = true;
      }
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return matched;
}

}  // namespace internal

std::string fingerprint_text(const HostKey& key) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.blob.data()), key.blob.size(), digest);
  return "SHA256:" + strip_padding(core::base64_encode(
                         std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)));
}

std::string openssh_public_text(const HostKey& key) {
  return key.algorithm + " " + core::base64_encode(key.blob);
}

std::string known_hosts_host_text(std::string_view host, std::uint16_t port) {
  if (port == 22) return std::string(host);
  return fmt::format("[{}]:{}", host, port);
}

bool is_writable_host(std::string_view host) {
  if (host.empty()) return false;
  const char first = host.front();
  if (first == '|' || first == '@' || first == '#' || first == '!') return false;
  for (std::size_t i = 0; i < host.size();) {
    const auto c = static_cast<unsigned char>(host[i]);
    if (c < 0x80) {
      if (c <= 0x20 || c == 0x7F || c == ',' || c == '*' || c == '?' || c == '[' || c == ']')
        return false;
      ++i;
      continue;
    }
    // Non-ASCII white space (U+00A0, U+2028, ...) would split the line for
    // readers that follow Unicode; C1 controls are controls too.
    const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (len == 0 || i + len > host.size()) return false;
    char32_t cp = c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(host[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (core::is_unicode_space(cp) || (cp >= 0x80 && cp <= 0x9F)) return false;
    i += len;
  }
  return true;
}

void IssueSlot::put(HostKeyIssue issue) {
  std::lock_guard lock(mu_);
  issue_ = std::move(issue);
}

std::optional<HostKeyIssue> IssueSlot::take() {
  std::lock_guard lock(mu_);
  return std::exchange(issue_, std::nullopt);
}

core::Error host_key_error(std::string_view host, std::uint16_t port, const HostKeyIssue& issue) {
  switch (issue.kind) {
    case HostKeyIssue::Kind::unrecorded: {
      core::Error e =
          core::Error::tls(fmt::format("The SSH host {}:{} is not known yet.", host, port));
      e.with_code("SSH_HOST_KEY_UNKNOWN")
          .with_detail(fmt::format("Host {}:{} \u00B7 {} \u00B7 {}", host, port, issue.algorithm,
                                   issue.fingerprint))
          .with_action(
              "Compare the fingerprint with the one your administrator gave you, then trust the "
              "key to continue.");
      return e;
    }
    case HostKeyIssue::Kind::changed: {
      core::Error e = core::Error::tls(fmt::format(
          "The SSH host key of {}:{} changed. The connection was refused.", host, port));
      e.with_code("SSH_HOST_KEY_CHANGED")
          .with_detail(fmt::format("Recorded in {} line {}.", issue.path, issue.line))
          .with_action(
              "This can mean someone is intercepting the connection. If the server was "
              "reinstalled, remove the "
              "old key from known_hosts.");
      return e;
    }
    case HostKeyIssue::Kind::revoked: {
      core::Error e = core::Error::tls(fmt::format(
          "The SSH host key of {}:{} is revoked. The connection was refused.", host, port));
      e.with_code("SSH_HOST_KEY_REVOKED")
          .with_detail(fmt::format("Revoked in {} line {}.", issue.path, issue.line))
          .with_action(
              "This key must not be used. Ask the server's administrator for its current key.");
      return e;
    }
  }
  return core::Error::internal("unknown host key issue");
}

KnownHosts::KnownHosts(std::filesystem::path app_file,
                       std::optional<std::filesystem::path> user_file)
    : app_file_(std::move(app_file)), user_file_(std::move(user_file)) {}

std::shared_ptr<KnownHosts> KnownHosts::create(const std::filesystem::path& data_dir) {
  std::optional<std::filesystem::path> user;
  const char* home = std::getenv("HOME");
  if (home == nullptr) home = std::getenv("USERPROFILE");
  if (home != nullptr) user = std::filesystem::path(home) / ".ssh" / "known_hosts";
  return std::make_shared<KnownHosts>(data_dir / "known_hosts", std::move(user));
}

void KnownHosts::remember_shown(std::string_view host, std::uint16_t port, const HostKey& key) {
  std::lock_guard lock(mu_);
  shown_[{std::string(host), port}] = key;
}

std::optional<HostKey> KnownHosts::shown(std::string_view host, std::uint16_t port) const {
  std::lock_guard lock(mu_);
  const auto it = shown_.find({std::string(host), port});
  if (it == shown_.end()) return std::nullopt;
  return it->second;
}

std::optional<HostKey> KnownHosts::take_shown(std::string_view host, std::uint16_t port) {
  std::lock_guard lock(mu_);
  const auto it = shown_.find({std::string(host), port});
  if (it == shown_.end()) return std::nullopt;
  HostKey key = std::move(it->second);
  shown_.erase(it);
  return key;
}

core::Status KnownHosts::trust(std::string_view host, std::uint16_t port,
                               std::string_view fingerprint) {
  // Checked before the shown key is taken: a host that cannot be written is a
  // refusal of the request, not a consumed trust.
  if (!is_writable_host(host)) {
    return core::Error::invalid_input(
        "This SSH host name cannot be written to known_hosts: it holds white space, a control "
        "character, "
        "a comma, a pattern character or a bracket, or starts with \"|\", \"@\", \"#\" or \"!\".");
  }
  std::optional<HostKey> key = take_shown(host, port);
  if (!key)
    return core::Error::invalid_input("Connect again to see this host's key before trusting it.");
  if (fingerprint_text(*key) != fingerprint) {
    return core::Error::invalid_input(
        "The host key changed since it was shown. Connect again and compare.");
  }
  return append_line(app_file_,
                     known_hosts_host_text(host, port) + " " + openssh_public_text(*key));
}

bool check_host_key(KnownHosts& known_hosts, std::string_view host, std::uint16_t port,
                    const HostKey& key, IssueSlot& slot) {
  const std::string host_text = known_hosts_host_text(host, port);
  std::vector<std::filesystem::path> files;
  if (known_hosts.user_file()) files.push_back(*known_hosts.user_file());
  files.push_back(known_hosts.app_file());
  bool trusted = false;
  for (const std::filesystem::path& file : files) {
    const std::optional<std::string> content = read_file(file);
    if (!content) continue;
    for (const Entry& e : matching_entries(file, *content, host_text)) {
      if (e.revoked) {
        if (e.blob == key.blob) {
          slot.put(HostKeyIssue::revoked(file.string(), e.line));
          return false;
        }
        continue;
      }
      if (e.algorithm != key.algorithm) continue;
      if (e.blob != key.blob) {
        slot.put(HostKeyIssue::changed(file.string(), e.line));
        return false;
      }
      trusted = true;
    }
  }
  if (trusted) return true;
  known_hosts.remember_shown(host, port, key);
  slot.put(HostKeyIssue::unrecorded(fingerprint_text(key), key.algorithm));
  return false;
}

}  // namespace zv::ssh
