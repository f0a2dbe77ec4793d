/*
 * Maps saved scripts to .sql files in a folder tree and back. Going out, script_file_path builds
 * the path from name and folder, and render_script_file writes a one-line JSON header for what
 * that path cannot show, followed by the SQL. Coming in, parse_script_file splits header from
 * body, and script_fields_from_file merges the header with the path, which wins when they
 * disagree. Both directions rely on sanitize_file_stem, so a change to its rules can make existing
 * files stop matching their headers. The fingerprints and lower_path supply keys for comparing
 * content and paths.
 */
#include "store/scripts_folder/script_file.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>

#include "core/json/json.h"
#include "core/text.h"
#include "store/internal/text.h"
#include "store/store.h"
#include "store/sync_records.h"

namespace zv::store::scripts_folder {
namespace json = core::json;

namespace {

// One decoded character with the bytes it is written as. The view points into the caller's text or
// a static string, so counting and trimming work on whole characters and nothing is copied until
// the end.
struct Char {
  char32_t cp;
  std::string_view bytes;
};

bool is_reserved(char32_t c) {
  return internal::is_control(c) || c == '"' || c == '*' || c == '/' || c == ':' || c == '<' ||
         c == '>' || c == '?' || c == '\\' || c == '|';
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Reserved names of Windows file systems, which a shared folder may reach.
bool is_device_name(std::string_view lower) {
  // Expects lower-case input. "com1" to "com9" match here, "com0" and "com10" do not.
  static constexpr std::array<std::string_view, 4> kPlain = {"con", "prn", "aux", "nul"};
  if (std::find(kPlain.begin(), kPlain.end(), lower) != kPlain.end()) return true;
  return lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) &&
         lower[3] >= '1' && lower[3] <= '9';
}

// Blank levels vanish, so " Sales // 2024/" gives "Sales" and "2024".
std::vector<std::string> split_trimmed(std::string_view folder) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = folder.find('/', start);
    const std::string_view level = core::trim_unicode_space(
        folder.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (!level.empty()) out.emplace_back(level);
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

std::string join(const std::vector<std::string>& levels) {
  std::string out;
  for (const auto& l : levels) {
    if (!out.empty()) out += '/';
    out += l;
  }
  return out;
}

// The header line's JSON object, or nullopt when the text is not one.
std::optional<Header> read_header(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Header h;
  bool seen[5] = {};
  // True on the first sight of a key, false on a repeat, which rejects the whole header. Unknown
  // keys are skipped and may repeat.
  auto once = [&seen](int i) { return !std::exchange(seen[i], true); };
  auto opt_text = [](const json::Value& v, std::optional<std::string>& out) {
    // An explicit null is accepted and leaves the field unset, but still counts as the key having
    // been seen.
    if (v.is_null()) return true;
    if (!v.is_string()) return false;
    out = v.as_string();
    return true;
  };
  for (const json::Member& m : parsed->members()) {
    const json::Value& v = m.value;
    if (m.key == "name") {
      if (!once(0) || !opt_text(v, h.name)) return std::nullopt;
    } else if (m.key == "folder") {
      if (!once(1) || !opt_text(v, h.folder)) return std::nullopt;
    } else if (m.key == "tags") {
      if (!once(2) || !v.is_array()) return std::nullopt;
      for (const json::Value& t : v.items()) {
        if (!t.is_string()) return std::nullopt;
        h.tags.push_back(t.as_string());
      }
    } else if (m.key == "pinned") {
      if (!once(3) || !v.is_bool()) return std::nullopt;
      h.pinned = v.as_bool();
    } else if (m.key == "connection") {
      if (!once(4) || !opt_text(v, h.connection)) return std::nullopt;
    }
  }
  return h;
}

}  // namespace

// Replaces, trims, caps and then checks for device names, in that order, since each step can
// create input for the next. Text with nothing left, such as "..", becomes "untitled".
std::string sanitize_file_stem(std::string_view text) {
  static constexpr std::string_view kUnderscore = "_";
  std::vector<Char> chars;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t c = internal::next_char(text, i);
    if (is_reserved(c)) {
      chars.push_back({'_', kUnderscore});
    } else {
      chars.push_back({c, text.substr(start, i - start)});
    }
  }
  auto first = chars.begin();
  auto last = chars.end();
  while (first != last && core::is_unicode_space(first->cp)) ++first;
  while (last != first && core::is_unicode_space((last - 1)->cp)) --last;
  while (first != last && first->cp == '.') ++first;
  // The cap counts characters, not bytes. Trailing dots and spaces go after it because the cut may
  // expose new ones, and Windows drops them from file names.
  if (last - first > static_cast<std::ptrdiff_t>(kMaxStemChars)) last = first + kMaxStemChars;
  while (last != first && ((last - 1)->cp == '.' || (last - 1)->cp == ' ')) --last;
  std::string out;
  for (auto it = first; it != last; ++it) out += it->bytes;
  if (out.empty()) return "untitled";

  // Trailing white space of the part before the first dot does not hide the
  // name: "con .x" is as reserved as "con.x".
  const std::string_view part = std::string_view(out).substr(0, out.find('.'));
  std::size_t end = part.size();
  while (end > 0) {
    // Steps back over continuation bytes to the start of the last character, so that multi-byte
    // white space is recognised too.
    std::size_t back = end - 1;
    while (back > 0 && is_continuation(part[back])) --back;
    std::size_t k = back;
    if (!core::is_unicode_space(internal::next_char(part, k))) break;
    end = back;
  }
  // The lower-case copy serves the comparison alone. "CON .x" has end 3 and becomes "CON_ .x",
  // keeping its case.
  std::string lower(part.substr(0, end));
  std::transform(lower.begin(), lower.end(), lower.begin(), ascii_lower);
  if (is_device_name(lower)) out.insert(end, "_");
  return out;
}

// Splits before sanitizing, because sanitizing turns '/' into '_'. A level of ".." comes out as
// "untitled", so a folder cannot climb to its parent.
std::vector<std::string> folder_segments(const std::optional<std::string>& folder) {
  if (!folder) return {};
  std::vector<std::string> out = split_trimmed(*folder);
  for (auto& level : out) level = sanitize_file_stem(level);
  return out;
}

// Different scripts can get the same path: "a:b" and "a?b" both give "a_b.sql". Nothing here
// resolves that clash.
std::string script_file_path(std::string_view name, const std::optional<std::string>& folder) {
  std::vector<std::string> levels = folder_segments(folder);
  levels.push_back(sanitize_file_stem(name) + ".sql");
  return join(levels);
}

// Cuts the last four bytes without looking at them, so rel must end in ".sql". A shorter file name
// gives an empty stem.
std::string_view path_stem(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  std::string_view last = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  return last.substr(0, last.size() >= 4 ? last.size() - 4 : 0);
}

std::string_view path_dir(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

// Accepts nothing at all or a number as in " (2)". The minimum of four bytes guarantees at least
// one digit.
bool is_copy_suffix(std::string_view text) {
  if (text.empty()) return true;
  if (text.size() < 4 || !text.starts_with(" (") || text.back() != ')') return false;
  const std::string_view digits = text.substr(2, text.size() - 3);
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Tells whether a file could have been named after this script. "A_B (2)" matches the name "a/b",
// which sanitizes to "a_b"; case is ignored for ASCII letters only.
bool stem_matches_name(std::string_view stem, std::string_view name) {
  const std::string s = sanitize_file_stem(name);
  if (stem.size() < s.size()) return false;
  if (!ascii_iequal(stem.substr(0, s.size()), s)) return false;
  if (stem.size() > s.size() && is_continuation(stem[s.size()])) return false;
  return is_copy_suffix(stem.substr(s.size()));
}

// An unset folder joins to an empty string and so matches the top directory.
bool dir_matches_folder(std::string_view dir, const std::optional<std::string>& folder) {
  return ascii_iequal(join(folder_segments(folder)), dir);
}

// With nothing to record, the SQL is written bare. Otherwise the header has to stay on one line,
// since parse_script_file ends it at the first '\n'.
std::string format_script_file(const Header& h, std::string_view sql) {
  if (!h.name && !h.folder && h.tags.empty() && !h.pinned && !h.connection) return std::string(sql);
  std::string out(kHeaderPrefix);
  json::Writer w(out);
  w.begin_object();
  if (h.name) w.member("name", std::string_view(*h.name));
  if (h.folder) w.member("folder", std::string_view(*h.folder));
  if (!h.tags.empty()) {
    w.key("tags").begin_array();
    for (const auto& t : h.tags) w.string(t);
    w.end_array();
  }
  if (h.pinned) w.member("pinned", true);
  if (h.connection) w.member("connection", std::string_view(*h.connection));
  w.end_object();
  out += '\n';
  out += sql;
  return out;
}

std::string render_script_file(const SavedScript& script,
                               const std::optional<std::string>& connection_name,
                               std::string_view rel) {
  Header h;
  const std::string_view stem = path_stem(rel);
  // Compares with the raw name, case included. "a/b" stored as "a_b" is therefore not shown by the
  // path and goes into the header.
  const bool name_shown = stem.starts_with(script.name) &&
                          is_copy_suffix(stem.substr(std::min(stem.size(), script.name.size())));
  if (!name_shown) h.name = script.name;
  // Folder levels are trimmed but not sanitized here, so "A / B" in directory "A/B" needs no
  // header entry, while a level altered by sanitizing does.
  if (script.folder && join(split_trimmed(*script.folder)) != path_dir(rel))
    h.folder = script.folder;
  h.tags = script.tags;
  h.pinned = script.pinned;
  h.connection = connection_name;
  return format_script_file(h, script.sql);
}

// A first line that has the prefix but no valid header stays in the body, so a damaged header
// loses no text.
ParsedFile parse_script_file(std::string_view text) {
  const std::size_t lf = text.find('\n');
  std::string_view line = text.substr(0, lf);
  if (line.starts_with(kHeaderPrefix)) {
    line.remove_prefix(kHeaderPrefix.size());
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto h = read_header(line)) {
      return ParsedFile{std::move(*h), lf == std::string_view::npos
                                           ? std::string()
                                           : std::string(text.substr(lf + 1))};
    }
  }
  return ParsedFile{Header{}, std::string(text)};
}

ScriptFields script_fields_from_file(std::string_view rel, const Header& header,
                                     std::string_view body,
                                     const std::map<std::string, std::string>& connections) {
  ScriptFields f;
  const std::string_view stem = path_stem(rel);
  // The header name counts only while it still fits the file. With header name "a/b", "a_b.sql"
  // yields "a/b", but after a rename to "c.sql" the script is called "c".
  if (header.name && stem_matches_name(stem, *header.name)) {
    f.name = *header.name;
  } else {
    f.name = std::string(core::trim_unicode_space(stem));
    if (f.name.empty()) f.name = "untitled";
  }
  const std::string_view dir = path_dir(rel);
  if (header.folder && dir_matches_folder(dir, header.folder)) {
    f.folder = header.folder;
  } else if (!dir.empty()) {
    f.folder = std::string(dir);
  }
  f.tags = header.tags;
  f.pinned = header.pinned;
  if (header.connection) {
    // The map runs from id to name. If several connections share the name, the lowest id is taken;
    // if none has it, no id is set.
    for (const auto& [id, name] : connections) {
      if (name == *header.connection) {
        f.connection_id = id;
        break;
      }
    }
  }
  f.sql = std::string(body);
  return f;
}

std::string text_fingerprint(std::string_view bytes) { return fnv1a_hex(bytes); }

// Hashes a JSON array because quoting keeps field borders distinct and null differs from an empty
// string. Changing the order or set of fields changes the fingerprints of unchanged scripts.
std::string script_fingerprint(const SavedScript& s) {
  std::string buf;
  json::Writer w(buf);
  w.begin_array().string(s.name);
  if (s.folder) {
    w.string(*s.folder);
  } else {
    w.null();
  }
  w.begin_array();
  for (const auto& t : s.tags) w.string(t);
  w.end_array().boolean(s.pinned);
  if (s.connection_id) {
    w.string(*s.connection_id);
  } else {
    w.null();
  }
  w.string(s.sql).end_array();
  return fnv1a_hex(buf);
}

std::string lower_path(std::string_view rel) {
  if (std::all_of(rel.begin(), rel.end(),
                  [](char c) { return (static_cast<unsigned char>(c) & 0x80) == 0; })) {
    std::string out(rel);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(rel.data(), static_cast<std::int32_t>(rel.size())));
  // The root locale keeps the result independent of the user's language; Turkish rules, for
  // instance, would lower 'I' to a dotless letter and disagree with the ASCII branch.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace zv::store::scripts_folder
