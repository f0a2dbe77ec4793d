/*
 * Turns a path and loose text from another tool into checked values. A reader resolves a folder to
 * a file, reads its bytes under a limit, checks them as UTF-8, and then uses the label, port,
 * folder and SSH helpers on single fields. Failures of the file itself come back as core::Error. A
 * field that cannot be understood gives an empty optional, so one odd value need not end the whole
 * import. The functions share no state, and only push_skip_note changes an object of the caller's,
 * by appending to its batch.
 */
#include "store/import/imported.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/file_io.h"
#include "core/profile/text.h"
#include "core/unique_fd.h"
#include "store/store.h"

namespace zv::store::import {
namespace {

core::Error cannot_read(const std::string& path, int err) {
  return core::Error::storage(fmt::format("Cannot read {}: {}", path, std::strerror(err)));
}

}  // namespace

core::Result<std::string> read_source_file(const std::string& path, std::uint64_t limit) {
  // Checked before any system call, because a C string ends at the first NUL and a different,
  // shorter path would be opened.
  if (path.find('\0') != std::string::npos) return core::Error::invalid_input(core::kChooseFileMessage);
  // The path is walked name by name from held folders and what the walk
  // judged is what is read: a folder link of another user's on the way cannot
  // lend us the user's file, and a FIFO never blocks the thread.
  auto held = core::walk_path(path, core::PathEnd::file, core::kImportCopyAdvice);
  if (!held) {
    // The walk's other refusals are of what the path names: not a file.
    const bool borrowed = held.error().message.starts_with(path + " is another user's link");
    // The link refusal has the same kind as the others and is told apart only by how its message
    // begins, so this test must change together with the walk's wording. That refusal and errors
    // of other kinds are passed on unchanged.
    if (held.error().kind == core::ErrorKind::invalid_input && !borrowed) {
      return core::Error::invalid_input(fmt::format("{} is not a file.", path));
    }
    return held.error();
  }
  core::UniqueFd fd = std::move(held->fd);
  const struct stat st = held->info;
  const std::string_view too_large = "The file is too large to be a connection list.";
  // Refuses on the reported size before a buffer of that size is allocated.
  if (static_cast<std::uint64_t>(st.st_size) > limit) return core::Error::invalid_input(too_large);
  std::string out;
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t have = 0;
  for (;;) {
    // A full buffer has to grow before the next read: asking for zero bytes would return 0 and
    // look like the end of the file.
    if (have == out.size()) {
      // A file that grew since fstat: read on, and one byte past the limit
      // refuses it rather than reading a cut list.
      if (out.size() > limit) return core::Error::invalid_input(too_large);
      // Growth doubles from at least 4096 bytes but stops at limit + 1. With a limit of 100 and a
      // reported size of 0, the buffer becomes 101 bytes; if they all fill, the next pass refuses
      // the file. A file of exactly `limit` bytes gets one spare byte, reads 0 and is accepted.
      out.resize(std::min<std::size_t>(limit + 1, std::max<std::size_t>(out.size() * 2, 4096)));
    }
    const ssize_t n = ::read(fd.get(), out.data() + have, out.size() - have);
    if (n < 0) {
      // A signal interrupted the call before it read anything, so the same read is tried again.
      if (errno == EINTR) continue;
      return cannot_read(path, errno);
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > limit) return core::Error::invalid_input(too_large);
  // Drops the unused tail, which would otherwise reach the parser as NUL bytes.
  out.resize(have);
  return out;
}

core::Result<std::string> decode_utf8_text(std::string bytes) {
  if (!core::is_valid_utf8(bytes)) return core::Error::invalid_input("The file is not UTF-8 text.");
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.erase(0, 3);
  return bytes;
}

std::string resolve_source_path(const std::string& path, std::span<const std::string_view> names) {
  namespace fs = std::filesystem;
  // With an error code these calls return false instead of throwing, so a path that cannot be
  // examined is returned as it came and the later read reports the reason.
  std::error_code ec;
  if (names.empty() || !fs::is_directory(path, ec)) return path;
  const fs::path folder(path);
  for (std::string_view name : names) {
    const fs::path candidate = folder / name;
    if (fs::is_regular_file(candidate, ec)) return candidate.string();
  }
  // Nothing matched, yet a file name is still returned, so that the read fails with a message
  // naming the file that was expected.
  return (folder / names.front()).string();
}

std::optional<core::Environment> environment_from_label(std::string_view text) {
  // The whole label is compared, not a part of it, so "preprod" is not taken for production.
  const std::string label = core::ptext::ascii_lower(core::ptext::trim_unicode(text));
  using E = core::Environment;
  if (label == "local") return E::Local;
  if (label == "dev" || label == "development") return E::Development;
  for (std::string_view s : {"qa", "uat", "test", "testing", "stage", "staging"}) {
    if (label == s) return E::Staging;
  }
  if (label == "prod" || label == "live" || label == "production") return E::Production;
  return std::nullopt;
}

std::optional<core::SshHop> build_ssh_hop(std::string_view host, std::optional<std::uint16_t> port,
                                          std::string_view user, std::optional<std::string_view> key_path,
                                          bool agent) {
  core::SshHop hop;
  hop.host = sanitize_name(host, 255);
  if (hop.host.empty()) return std::nullopt;
  hop.username = sanitize_name(user, 128);
  hop.port = port && *port != 0 ? *port : 22;
  // An empty key path counts as none and lets the agent flag decide. With neither, the hop keeps
  // its default sign-in method.
  if (key_path && !key_path->empty()) {
    hop.auth = {core::SshAuth::Method::private_key, std::string(*key_path)};
  } else if (agent) {
    hop.auth.method = core::SshAuth::Method::agent;
  }
  return hop;
}

std::optional<std::uint16_t> port_from_text(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so v is at most 65535 before the next multiplication and 32 bits
    // cannot overflow however long the text is. "65536" fails on its last digit, while "0" passes
    // and is left to the caller.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

std::string folder_path(std::string_view text) {
  std::string out;
  std::size_t from = 0;
  while (from <= text.size()) {
    std::size_t to = text.find('/', from);
    if (to == std::string_view::npos) to = text.size();
    const std::string_view piece = text.substr(from, to - from);
    from = to + 1;
    // Trimming only decides whether a part is blank; the part itself is appended untrimmed.
    // "a//b/" gives the parts "a", "", "b" and "", and so "a / b".
    if (core::ptext::trim_unicode(piece).empty()) continue;
    if (!out.empty()) out += " / ";
    out += piece;
  }
  return out;
}

void push_skip_note(ImportBatch& batch, std::string_view name, std::string_view reason) {
  std::string clean = sanitize_name(name, 200);
  batch.skipped.push_back(fmt::format("{}: {}", clean.empty() ? "(unnamed)" : clean, reason));
}

}  // namespace zv::store::import
