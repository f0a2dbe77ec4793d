/*
 * Settles what a backup or restore may do and handles its files around the tool run. An engine
 * maps to a family, and the family's format list drives both the option checks and the restore
 * check. For a directory restore, open_dump_folder lists the folder and keeps its descriptor in a
 * DumpFolder, and copy_dump_folder later reads the entries through that same descriptor instead of
 * resolving the path again. For a backup, partial_output_path names a file beside the target, and
 * place_backup_output renames it over the target once it is written. The functions share no
 * mutable state, and most report failure through Result or Status.
 */
#include "core/backup/plan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "core/cell.h"
#include "core/file_io.h"
#include "core/text.h"
#include "core/unique_fd.h"

namespace zv::core::backup {

namespace fs = std::filesystem;

namespace {

// family_formats returns spans over these four arrays, so they need static storage: a local array
// would leave the caller with a dangling span.
constexpr Format kPostgresFormats[] = {Format::custom, Format::plain, Format::directory,
                                       Format::tar};
constexpr Format kMysqlFormats[] = {Format::plain};
constexpr Format kMongoFormats[] = {Format::archive};
constexpr Format kSqliteFormats[] = {Format::file};

constexpr std::string_view kNoTableOfContents =
    "This folder is not a pg_dump directory backup (it has no toc.dat).";
// Used by both the listing and the copy, so an entry that turns into a link between the two is
// refused in the same words.
constexpr std::string_view kEntryIsALink =
    "{} is a link, which a backup folder does not hold. Nothing was restored.";
constexpr std::string_view kEntryNotAFile =
    "{} is not a regular file, which a backup folder does not hold. Nothing was restored.";

// Takes a decoded code point, not a byte. `À` is the bytes C3 80, and 80 alone would fall in the
// refused range, while its code point U+00C0 does not.
bool control_char(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Code points of UTF-8 text; a broken sequence counts as U+FFFD.
template <class F>
void each_code_point(std::string_view s, F&& f) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the sequence, and the mask below keeps its payload bits:
    // 0x1F for two bytes, 0x0F for three, 0x07 for four. For C3 80 that is 0x03, shifted left by 6
    // and joined with 0x00, which makes 0xC0.
    std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // A sequence cut off by the end of the text is shortened, so the loop below does not read past
    // the view.
    if (i + len > s.size()) len = s.size() - i;
    char32_t cp = len == 1 ? b : (b & (0x3F >> (len - 1)));
    for (std::size_t k = 1; k < len; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    f(cp);
    i += len;
  }
}

}  // namespace

std::string_view format_description(Format format) {
  switch (format) {
    case Format::custom:
      return "a PostgreSQL custom-format archive";
    case Format::plain:
      return "a SQL script";
    case Format::directory:
      return "a PostgreSQL directory-format backup";
    case Format::tar:
      return "a PostgreSQL tar archive";
    case Format::archive:
      return "a MongoDB archive";
    case Format::file:
      return "an SQLite database file";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new format is left out.
  return "a backup";
}

// Asks the same list that check_backup_options uses, so adding a format to a family's array opens
// it for backup and restore at once.
bool family_restores(Family family, Format format) {
  const auto formats = family_formats(family);
  return std::find(formats.begin(), formats.end(), format) != formats.end();
}

Result<Family> backup_family(EngineKind engine) {
  switch (engine) {
    case EngineKind::postgres:
    case EngineKind::greenplum:
      return Family::postgres;
    case EngineKind::mysql:
    case EngineKind::mariadb:
    case EngineKind::singlestore:
      return Family::mysql;
    case EngineKind::mongodb:
      return Family::mongodb;
    case EngineKind::sqlite:
      return Family::sqlite;
    // An engine added to EngineKind lands here and is refused until it is given a family above.
    default:
      return Error::unsupported(
          fmt::format("Backup and restore are not available for {}.", display_name(engine)));
  }
}

std::span<const Format> family_formats(Family family) {
  switch (family) {
    case Family::postgres:
      return kPostgresFormats;
    case Family::mysql:
      return kMysqlFormats;
    case Family::mongodb:
      return kMongoFormats;
    case Family::sqlite:
      return kSqliteFormats;
  }
  // An empty span matches no format, so a value outside the enumerators is refused by both
  // callers.
  return {};
}

// The limit counts bytes, not characters: 256 two-byte letters pass and 257 do not. A leading dash
// is refused because a command line would read the name as an option.
Status check_tool_name(std::string_view text, std::string_view label) {
  bool good = text.size() <= kMaxToolNameBytes && !trim_unicode_space(text).empty() &&
              !text.starts_with("-");
  // The walk cannot be stopped early, so `good &&` keeps the verdict false once one control
  // character was seen.
  if (good) each_code_point(text, [&good](char32_t c) { good = good && !control_char(c); });
  if (good) return ok();
  return Error::invalid_input(fmt::format("{} `{}` is not valid.", label, text));
}

// The first failing check is the answer. The count is tested before the names, which bounds the
// loops below to 1000 names.
Status check_backup_options(const OptionsView& o, Family family) {
  if (!(family == Family::sqlite && o.database.empty()))
    ZV_TRY(check_tool_name(o.database, "The database"));
  const auto formats = family_formats(family);
  if (std::find(formats.begin(), formats.end(), o.format) == formats.end()) {
    return Error::invalid_input("This format is not available for this database.");
  }
  // The limit is on the sum: 600 schemas with 500 tables are refused though each list alone would
  // pass.
  if (o.schemas.size() + o.tables.size() > kMaxChosenObjects) {
    return Error::invalid_input("Choose at most 1000 schemas and tables.");
  }
  for (const std::string& s : o.schemas) ZV_TRY(check_tool_name(s, "The schema"));
  for (const std::string& t : o.tables) ZV_TRY(check_tool_name(t, "The table"));
  if (family == Family::mongodb) {
    if (o.tables.size() > 1)
      return Error::invalid_input("mongodump backs up one collection or the whole database.");
    if (o.content != Scope::all) {
      return Error::invalid_input("MongoDB backups always hold indexes and documents together.");
    }
  }
  return ok();
}

Result<std::pair<Format, bool>> detect_backup_format(const std::string& path) {
  std::error_code ec;
  // A link to a folder counts as a folder here. When the path cannot be examined the test is
  // false, and open_user_file below reports the reason.
  if (fs::is_directory(path, ec)) {
    std::error_code toc;
    const fs::path entry = fs::path(path) / "toc.dat";
    if (fs::exists(entry, toc) && !fs::is_directory(entry, toc))
      return std::pair{Format::directory, false};
    return Error::invalid_input(kNoTableOfContents);
  }
  ZV_ASSIGN_OR_RETURN(UserFile file, open_user_file(path));
  return detect_file_format(file.fd.get(), path);
}

Result<std::pair<Format, bool>> detect_file_format(int fd, const std::string& path) {
  std::array<unsigned char, kSniffBytes> head{};
  std::size_t n = 0;
  // pread may return less than asked, so the loop goes on until 512 bytes or the end of the file.
  // An empty file leaves `n` at 0, matches no signature and is reported as plain.
  while (n < head.size()) {
    const ssize_t got = ::pread(fd, head.data() + n, head.size() - n, static_cast<off_t>(n));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Error::storage(fmt::format("Cannot read {}: read failed", path));
    if (got == 0) break;
    n += static_cast<std::size_t>(got);
  }
  const std::string_view bytes(reinterpret_cast<const char*>(head.data()), n);
  if (bytes.starts_with("PGDMP")) return std::pair{Format::custom, false};
  // The length is given because the NUL is part of the 16-byte header; built from the bare
  // literal, the view would stop after 15 bytes.
  if (bytes.starts_with(std::string_view("SQLite format 3\0", 16)))
    return std::pair{Format::file, false};
  if (bytes.starts_with("\x6D\xE2\x99\x81")) return std::pair{Format::archive, false};
  // Only the outer gzip header is read and nothing is unpacked, so any gzip file gets this answer.
  if (bytes.starts_with("\x1F\x8B")) return std::pair{Format::archive, true};
  // The mark occupies bytes 257 to 261, so 262 bytes must have been read. Without the guard,
  // substr would throw on input shorter than 257 bytes.
  if (n > 261 && bytes.substr(257, 5) == "ustar") return std::pair{Format::tar, false};
  return std::pair{Format::plain, false};
}

Result<DumpFolder> open_dump_folder(const std::string& path) {
  auto cannot_read = [](const std::string& what, int err) {
    return Error::storage(fmt::format("Cannot read {}: {}", what,
                                      std::error_code(err, std::generic_category()).message()));
  };
  // Every folder on the way is judged, and what the walk ends on is what is
  // listed, copied or handed to pg_restore.
  ZV_ASSIGN_OR_RETURN(HeldPath held, walk_path(path, PathEnd::folder, kRestoreCopyAdvice));
  DumpFolder folder;
  folder.given = path;
  folder.path = held.reached;
  // Only the descriptor is moved out; `held` lives on, and `self` below still refers to its
  // `info`.
  folder.fd = std::move(held.fd);
  const uid_t me = ::geteuid();
  const struct stat& self = held.info;
  const auto trusted_owner = [me](const struct stat& st) {
    return st.st_uid == me || st.st_uid == 0;
  };
  // First verdict, from the folder alone; the entry loop can only turn it to false. A folder of
  // this user with mode 0755 passes, while 0775 has the group write bit and leads to a copy.
  folder.in_place =
      !held.shared && trusted_owner(self) && (self.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  // The listing gets a descriptor of its own: closedir closes it.
  UniqueFd listing_fd(::openat(folder.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (listing_fd.get() < 0) return cannot_read(path, errno);
  DIR* dir = ::fdopendir(listing_fd.get());
  if (dir == nullptr) return cannot_read(path, errno);
  // Released only after fdopendir succeeded: on failure the UniqueFd still closes the descriptor,
  // and after success closing it twice is avoided.
  listing_fd.release();  // the stream owns it now
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so a
    // value left by an earlier call must be cleared on each pass.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return cannot_read(path, errno);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // The entry itself is examined, not what it points to; otherwise the link test below could not
    // succeed.
    if (::fstatat(folder.fd.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return cannot_read(path, errno);
    const std::string full = (fs::path(path) / std::string(name)).string();
    if (S_ISLNK(st.st_mode)) return Error::invalid_input(fmt::format(kEntryIsALink, full));
    if (!S_ISREG(st.st_mode)) return Error::invalid_input(fmt::format(kEntryNotAFile, full));
    if (!trusted_owner(st)) folder.in_place = false;
    folder.entries.emplace_back(name);
    folder.bytes += static_cast<std::uint64_t>(st.st_size);
    // st_blocks counts units of 512 bytes. A sparse file of 1 GiB with 8 blocks adds 1073741824 to
    // `bytes` but 4096 to `disk_bytes`.
    folder.disk_bytes += static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  // Searches the listed names, which are regular files by now, so a toc.dat that is a link or a
  // folder was refused earlier. An empty folder ends here.
  if (std::find(folder.entries.begin(), folder.entries.end(), "toc.dat") == folder.entries.end())
    return Error::invalid_input(kNoTableOfContents);
  return folder;
}

// 1572864 bytes become 1536 KiB, then 1.5, printed as "1.5 MiB". The loop stops at the last unit,
// so 1 PiB reads "1024.0 TiB".
std::string size_text(std::uint64_t bytes) {
  constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return fmt::format("{} B", bytes);
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

namespace {

// The chunk a copy writes between two looks at its cancel.
constexpr std::size_t kCopyChunkBytes = 1 << 20;

std::string system_text(int err) { return std::error_code(err, std::generic_category()).message(); }

Error temporary_write_error(int err) {
  return Error::storage(fmt::format("Cannot write a temporary file: {}", system_text(err)));
}

// Copies the data ranges of `in` to `out`, holes left unwritten; the copy
// gets the length of the source with ftruncate, so a trailing hole stays one.
Status copy_sparse(int in, int out, std::uint64_t length, std::string& buf,
                   const std::function<Status()>& check,
                   const std::function<Error(int)>& cannot_read) {
  off_t at = 0;
  const auto end = static_cast<off_t>(length);
  // Each round finds the next data range from `at`, copies it and moves `at` to its end. For a 10
  // MiB file with data reported from 4 to 5 MiB, the first round copies that one MiB, the second
  // gets ENXIO, and ftruncate sets the full 10 MiB.
  while (at < end) {
    off_t data = ::lseek(in, at, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // nothing but a hole up to the end
      // A file system without SEEK_DATA has data everywhere.
      if (errno != EINVAL) return cannot_read(errno);
      data = at;
    }
    off_t hole = ::lseek(in, data, SEEK_HOLE);
    // Without an answer the rest of the file is treated as data. The clamp below keeps a file that
    // grew after its size was taken from being copied beyond `length`.
    if (hole < 0) hole = end;
    hole = std::min(hole, end);
    for (off_t pos = data; pos < hole;) {
      // The copy can be given an empty function, and calling one would throw.
      if (check) ZV_TRY(check());
      const auto want =
          static_cast<std::size_t>(std::min<off_t>(hole - pos, static_cast<off_t>(buf.size())));
      const ssize_t got = ::pread(in, buf.data(), want, pos);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got < 0) return cannot_read(errno);
      if (got == 0) {
        hole = pos;  // shrunk since the listing: the copy ends here
        break;
      }
      // pwrite may take only part of the buffer. The loop writes the rest at the matching offset,
      // so the copy's bytes stay where the source has them.
      for (ssize_t done = 0; done < got;) {
        const ssize_t put =
            ::pwrite(out, buf.data() + done, static_cast<std::size_t>(got - done), pos + done);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return temporary_write_error(errno);
        done += put;
      }
      pos += got;
    }
    at = hole;
    // No progress means the file ended at the start of this range. Without the break, a file
    // system that lacks SEEK_DATA would report the same position again and the loop would not end.
    if (hole <= data) break;
  }
  if (::ftruncate(out, end) != 0) return temporary_write_error(errno);
  return ok();
}

}  // namespace

Status copy_dump_folder(const DumpFolder& folder, const std::string& into,
                        const std::function<Status()>& check) {
  UniqueFd to(::open(into.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (to.get() < 0) return temporary_write_error(errno);
  // A copy that cannot fit is refused before it fills the disk.
  struct statvfs room {};
  if (::fstatvfs(to.get(), &room) != 0) return temporary_write_error(errno);
  // f_bavail leaves out the blocks reserved for privileged users, and it is counted in units of
  // f_frsize.
  const std::uint64_t free_bytes =
      static_cast<std::uint64_t>(room.f_bavail) * static_cast<std::uint64_t>(room.f_frsize);
  if (folder.disk_bytes > free_bytes) {
    return Error::storage(fmt::format(
        "The backup folder takes {} on disk; {} has {} free. Make room there, or restore from a "
        "folder only you can write, which is read in place. Nothing was restored.",
        size_text(folder.disk_bytes), fs::path(into).parent_path().string(),
        size_text(free_bytes)));
  }
  // One buffer serves all entries, and its size is the chunk size. It must not be empty: a read of
  // 0 bytes would be taken for the end of the file.
  std::string buf(kCopyChunkBytes, '\0');
  for (const std::string& name : folder.entries) {
    // Asked per entry too, since an empty file or one that is all hole has no chunk at which to
    // ask.
    if (check) ZV_TRY(check());
    const std::string full = (fs::path(folder.given) / name).string();
    const auto cannot_read = [&](int err) {
      return Error::storage(fmt::format("Cannot read {}: {}", full, system_text(err)));
    };
    // O_NONBLOCK: an entry that became a FIFO since the listing does not
    // hold the open waiting for a writer.
    UniqueFd in(::openat(folder.fd.get(), name.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (in.get() < 0) {
      // ELOOP is what O_NOFOLLOW gives when the name itself is a link.
      if (errno == ELOOP) return Error::invalid_input(fmt::format(kEntryIsALink, full));
      return cannot_read(errno);
    }
    struct stat st {};
    // Type and size come from the open descriptor, so they describe the file being read even if
    // the name has since been given to another one.
    if (::fstat(in.get(), &st) != 0) return cannot_read(errno);
    if (!S_ISREG(st.st_mode)) return Error::invalid_input(fmt::format(kEntryNotAFile, full));
    // O_EXCL fails on a name that already exists in `into` instead of writing over it, and mode
    // 0600 keeps other users out of the copy.
    UniqueFd out(::openat(to.get(), name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) return temporary_write_error(errno);
    ZV_TRY(copy_sparse(in.get(), out.get(), static_cast<std::uint64_t>(st.st_size), buf, check,
                       cannot_read));
  }
  return ok();
}

// Only builds a name and creates nothing. For `/b/db.dump`, pid 42 and time 7 it gives
// `/b/.db.dump.42-7.partial`; `/b/` is refused. Staying in the target's folder lets the later
// rename work, as rename cannot cross file systems.
Result<std::string> partial_output_path(const std::string& target) {
  const fs::path p(target);
  if (!p.has_filename()) return Error::invalid_input("Choose a file name for the backup.");
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns =
      since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  const std::string name = fmt::format(".{}.{}-{}.partial", p.filename().string(), ::getpid(), ns);
  return (p.parent_path() / name).string();
}

Status place_backup_output(const std::string& partial, const std::string& target) {
  std::error_code ec;
  // A link is judged as itself, so a target that links to a folder is replaced by the rename and
  // the folder is left alone. A missing target is not a directory and goes straight to the rename.
  const fs::file_status st = fs::symlink_status(target, ec);
  if (fs::is_directory(st)) {
    // rename cannot put a file over a folder, so an empty one goes first. rmdir refuses a folder
    // with entries, which keeps its contents.
    if (::rmdir(target.c_str()) != 0) {
      return Error::storage(fmt::format("{} is a folder that is not empty: {}", target,
                                        std::error_code(errno, std::generic_category()).message()));
    }
  }
  if (::rename(partial.c_str(), target.c_str()) != 0) {
    return Error::storage(fmt::format("Cannot write {}: {}", target,
                                      std::error_code(errno, std::generic_category()).message()));
  }
  return ok();
}

// 0 stands for an empty output as well as an unreadable one, so the result cannot tell them apart.
// Subfolders add nothing.
std::uint64_t output_size(const std::string& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    std::uint64_t total = 0;
    for (const auto& entry : fs::directory_iterator(path, ec)) {
      std::error_code one;
      if (entry.is_regular_file(one)) total += entry.file_size(one);
    }
    return ec ? 0 : total;
  }
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

void remove_path(const std::string& path) {
  std::error_code ec;
  // A link to a folder takes the plain remove below, so the link goes and the folder it names
  // stays. A missing path is no error.
  if (fs::is_directory(fs::symlink_status(path, ec))) {
    fs::remove_all(path, ec);
  } else {
    fs::remove(path, ec);
  }
}

}  // namespace zv::core::backup
