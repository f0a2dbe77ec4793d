#pragma once

// One saved script as a file of the scripts folder: where it lies (file name
// from the script's name, sub-folders from its folder), the optional first
// line "-- zorvantis: {json}" carrying what the path cannot tell, how a file's
// text is read back into script fields, and the fingerprints by which the
// folder index recognises unchanged files and scripts. Texts only: no file
// system, no store. Pure; safe on any thread; nothing here fails.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::store {
struct SavedScript;
}

namespace zv::store::scripts_folder {

/// The 14 bytes that open a header line.
inline constexpr std::string_view kHeaderPrefix = "-- zorvantis: ";
/// Characters kept of a script name or folder level in a file name.
inline constexpr std::size_t kMaxStemChars = 100;

/// What a header line carries. All defaults: no header line at all.
struct Header {
  std::optional<std::string> name;    // only when the file name does not show it
  std::optional<std::string> folder;  // only when the directory does not show it
  std::vector<std::string> tags;
  bool pinned = false;
  std::optional<std::string> connection;  // the connection's NAME, not its id

  bool operator==(const Header&) const = default;
};

/// The script a file describes.
struct ScriptFields {
  std::string name;
  std::optional<std::string> folder;
  std::vector<std::string> tags;
  bool pinned = false;
  std::optional<std::string> connection_id;
  std::string sql;

  bool operator==(const ScriptFields&) const = default;
};

/// A file-name stem for a script name or one folder level: reserved and
/// control characters become "_", white space and leading dots go, at most
/// 100 characters, no trailing "." or " ", "untitled" for nothing, and "_"
/// after a device name (CON becomes CON_).
std::string sanitize_file_stem(std::string_view text);

/// The folder's levels, each trimmed and sanitized; empty levels dropped.
std::vector<std::string> folder_segments(const std::optional<std::string>& folder);

/// "level/level/stem.sql" for a script of that name and folder.
std::string script_file_path(std::string_view name, const std::optional<std::string>& folder);

/// The last level of `rel` without its last four bytes (".sql" in any case).
std::string_view path_stem(std::string_view rel);
/// Everything before the last "/"; empty for a top-level file.
std::string_view path_dir(std::string_view rel);

/// Empty, or " (" digits ")".
bool is_copy_suffix(std::string_view text);

/// True when `stem` is the sanitized name (ASCII letters ignoring case, the cut
/// on a character boundary) followed by a copy suffix.
bool stem_matches_name(std::string_view stem, std::string_view name);

/// True when the folder's levels joined with "/" equal `dir`, ASCII letters
/// ignoring case. A top-level file matches only a folder without levels.
bool dir_matches_folder(std::string_view dir, const std::optional<std::string>& folder);

/// The header line (only when some field is set) followed by the SQL as stored.
std::string format_script_file(const Header& header, std::string_view sql);

/// The file text of `script` lying at `rel`, its connection named
/// `connection_name` (none when it has no saved connection).
std::string render_script_file(const SavedScript& script,
                               const std::optional<std::string>& connection_name,
                               std::string_view rel);

struct ParsedFile {
  Header header;
  std::string body;
};

/// Splits a file text into its header and SQL body. A first line that is not
/// a valid header line (wrong prefix, broken JSON, text after the object, a
/// value of the wrong type, a key given twice) is part of the body.
ParsedFile parse_script_file(std::string_view text);

/// The script fields of the file at `rel`. `connections` maps saved
/// connection ids to names; a header connection that names several resolves
/// to the smallest id, one that names none to no connection.
ScriptFields script_fields_from_file(std::string_view rel, const Header& header,
                                     std::string_view body,
                                     const std::map<std::string, std::string>& connections);

/// 16 lower-case hex digits of the 64-bit FNV-1a hash of `bytes`.
std::string text_fingerprint(std::string_view bytes);
/// The hash of [name, folder, tags, pinned, connection_id, sql] as compact
/// JSON: ids and times do not count.
std::string script_fingerprint(const SavedScript& script);

/// Full Unicode lower-casing, the form of paths in the run's sets and scan.
std::string lower_path(std::string_view rel);

}  // namespace zv::store::scripts_folder
