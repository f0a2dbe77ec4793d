#pragma once

// The rules a backup or restore follows before any tool runs: which family of
// tools serves an engine, which formats and options that family takes, how a
// backup file's format is recognised from its first bytes, and how a backup
// is written beside its target and then put in place.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine.h"
#include "core/result.h"
#include "core/unique_fd.h"

namespace zv::core::backup {

/// In the order of their JSON names: postgres, mysql, mongodb, sqlite.
enum class Family : std::uint8_t { postgres, mysql, mongodb, sqlite };
/// In the order of their JSON names: custom, plain, directory, tar, archive, file.
enum class Format : std::uint8_t { custom, plain, directory, tar, archive, file };
enum class Scope : std::uint8_t { all, schema_only, data_only };

inline constexpr std::size_t kMaxToolNameBytes = 512;
inline constexpr std::size_t kMaxChosenObjects = 1000;
/// The bytes `detect_backup_format` reads.
inline constexpr std::size_t kSniffBytes = 512;

/// The text restore messages name a format with ("a SQL script", ...).
std::string_view format_description(Format format);
/// The formats a restore into the family accepts.
bool family_restores(Family family, Format format);

/// unsupported "Backup and restore are not available for {display name}." for
/// an engine without a family.
Result<Family> backup_family(EngineKind engine);
/// The family's formats in the order the plan lists them.
std::span<const Format> family_formats(Family family);

/// What the option checks read of a backup's options.
struct OptionsView {
  std::string_view database;
  Format format = Format::custom;
  Scope content = Scope::all;
  std::span<const std::string> schemas;
  std::span<const std::string> tables;
};

/// At most 512 bytes, not blank, not starting with "-", no control character
/// (below U+0020, U+007F to U+009F): else invalid_input "{label} `{text}` is not valid.".
Status check_tool_name(std::string_view text, std::string_view label);
/// The database (unless SQLite's and empty), the format against the family,
/// at most 1000 schemas and tables, each name, and MongoDB's own limits.
Status check_backup_options(const OptionsView& options, Family family);

/// A folder holding a toc.dat file is `directory`; a file by its first bytes:
/// PGDMP custom, the SQLite header file, the MongoDB archive magic archive,
/// gzip archive (the second value set), "ustar" at 257 tar (only past 261
/// bytes), anything else plain. storage "Cannot read {path}: {reason}"; a
/// path that is neither a folder nor a regular file is refused unread, as
/// `open_user_file` does.
Result<std::pair<Format, bool>> detect_backup_format(const std::string& path);
/// The file's format by its first bytes, as above, read without moving the
/// descriptor's offset; `path` names it in messages.
Result<std::pair<Format, bool>> detect_file_format(int fd, const std::string& path);

/// A directory backup, opened once for its restore.
struct DumpFolder {
  /// The folder itself, listed, copied and handed on through this descriptor.
  UniqueFd fd;
  /// The path as the restore was given it, for messages.
  std::string given;
  /// The link-free path the walk reached, for messages only.
  std::string path;
  /// Its entries' names, each a regular file when listed.
  std::vector<std::string> entries;
  /// What those entries held when listed, in bytes: the size a restore reports.
  std::uint64_t bytes = 0;
  /// What they take on disk (their allocated blocks): the room a copy needs,
  /// holes left out.
  std::uint64_t disk_bytes = 0;
  /// No folder on the way is shared, the folder and every entry are this
  /// user's or root's and nobody else can write the folder, so nobody else
  /// can swap an entry while pg_restore opens them by name below the held
  /// folder: it restores in place, handed "/proc/self/fd/N" of `fd`. Else it
  /// restores a copy.
  bool in_place = false;
};

/// Opens a directory backup: the path is walked by `core::walk_path` (its
/// refusals, with kRestoreCopyAdvice), the folder it ends on is held and
/// listed through its descriptor, and an entry that is a link or not a
/// regular file (a folder, a FIFO) is refused with invalid_input naming it,
/// before any tool runs: pg_restore opens the entries by name and follows
/// links. storage "Cannot read {path}: {reason}" when it cannot be listed.
Result<DumpFolder> open_dump_folder(const std::string& path);

/// Copies every entry of `folder` into `into`, an empty folder that only this
/// user can enter: each is opened from the folder's descriptor without
/// following a link and copied only when the open file is a regular one (the
/// refusals of `open_dump_folder` otherwise), so that what pg_restore reads is
/// what was checked. Only the data ranges are copied (SEEK_DATA/SEEK_HOLE):
/// a hole stays a hole, so the copy takes the room the entries take. Before
/// any byte is written, that room (`disk_bytes`) is compared with what the
/// file system of `into` has free: storage "The backup folder takes {size}
/// on disk; {into} has {free} free. ..." when it does not fit. `check`, when
/// set, is asked before each chunk of at most 1 MiB: its error ends the copy
/// and is the answer (the caller removes `into`). storage "Cannot read
/// {entry}: ..." or "Cannot write a temporary file: ..." when a copy fails.
Status copy_dump_folder(const DumpFolder& folder, const std::string& into,
                        const std::function<Status()>& check = {});

/// "512 B", "12.0 KiB", "3.0 GiB": a size in bytes as the messages give it.
std::string size_text(std::uint64_t bytes);

/// ".{name}.{pid}-{ns}.partial" beside the target; invalid_input "Choose a
/// file name for the backup." for a path without a file name.
Result<std::string> partial_output_path(const std::string& target);
/// Moves the partial output onto the target: a missing target is taken, a
/// file replaced, an empty folder removed first; a folder with entries is
/// storage "{target} is a folder that is not empty: {reason}", a failed move
/// storage "Cannot write {target}: {reason}".
Status place_backup_output(const std::string& partial, const std::string& target);
/// A file's size; a folder's entries' sizes (one level); 0 when unreadable.
std::uint64_t output_size(const std::string& path);
/// Removes a folder with everything in it, or a file; failures are ignored.
void remove_path(const std::string& path);

}  // namespace zv::core::backup
