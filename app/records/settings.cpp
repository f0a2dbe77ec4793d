/*
 * Reads, normalizes and writes the settings record. Reading starts from a record holding the
 * defaults and overwrites the keys that are present, checking types but not ranges. Normalizing is
 * a separate step that returns a corrected copy, and writing emits whatever values it is given. A
 * caller that wants stored values in range must therefore normalize before it serializes.
 */
#include "app/records/settings.h"

#include <algorithm>
#include <array>

#include "app/records/text.h"
#include "core/profile/record.h"

namespace zv::app {
namespace json = core::json;

namespace {

// Indexed by the numeric value of `Theme` when writing and used to match names when reading, so
// the order must follow the enum: `light` is 1 and gives the second name.
constexpr std::array<std::string_view, 3> kThemeNames = {"dark", "light", "system"};

// An object of strings; a key repeated inside it keeps its last value.
json::Read<void> read_string_map(const json::Value& v, std::map<std::string, std::string>& out) {
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "a map"));
  // Entries collect in a temporary, so a value that is not a string fails the read without leaving
  // `out` half filled.
  std::map<std::string, std::string> tmp;
  for (const json::Member& m : v.members()) {
    auto s = json::read_string(m.value);
    if (!s) return std::unexpected(std::move(s).error());
    tmp[m.key] = std::move(*s);
  }
  out = std::move(tmp);
  return {};
}

void write_map(json::Writer& w, std::string_view key, const std::map<std::string, std::string>& m) {
  w.key(key).begin_object();
  // The map iterates in key order, so equal maps give equal text whatever order their entries were
  // added in.
  for (const auto& [k, v] : m) w.member(k, std::string_view(v));
  w.end_object();
}

// Expects `lo <= hi`. All three arguments share one type, so a mixed call has to name it
// explicitly.
template <class T>
T clamp(T v, T lo, T hi) {
  return std::min(std::max(v, lo), hi);
}

}  // namespace

json::Read<void> read_json(const json::Value& v, Theme& out) {
  return json::read_enum_into(v, out, kThemeNames);
}

json::Read<void> read_json(const json::Value& v, Settings& out) {
  // The fields below are bound to this local, whose initial values serve as the defaults. `out` is
  // replaced only once the whole record has been read, so an error leaves the caller's settings as
  // they were.
  Settings s;
  const json::FieldSpec fields[] = {
      json::field_or("theme", s.theme),
      json::field_or("language", s.language),
      json::field_or("row_limit", s.row_limit),
      json::field_or("timeout_secs", s.timeout_secs),
      json::field_or("confirm_destructive", s.confirm_destructive),
      json::field_or("confirm_production_writes", s.confirm_production_writes),
      json::field_or("keep_history", s.keep_history),
      json::field_or("editor_font_size", s.editor_font_size),
      json::field_or("editor_font_family", s.editor_font_family),
      json::field_or("editor_line_height", s.editor_line_height),
      json::field_or("editor_ligatures", s.editor_ligatures),
      json::field_or("editor_vim", s.editor_vim),
      json::custom_field("keymap", json::Presence::defaulted,
                         [&](const json::Value& x) { return read_string_map(x, s.keymap); }),
      json::field_or("page_size", s.page_size),
      json::field_or("manual_commit", s.manual_commit),
      json::field_or("mask_columns", s.mask_columns),
      json::field_or("mask_patterns", s.mask_patterns),
      json::field_or("history_max_entries", s.history_max_entries),
      json::field_or("history_max_days", s.history_max_days),
      json::field_or("history_redact_literals", s.history_redact_literals),
      json::field_or("autosave_scripts", s.autosave_scripts),
      json::field_or("ai_enabled", s.ai_enabled),
      json::field_or("ai_provider", s.ai_provider),
      json::field_or("ai_model", s.ai_model),
      json::field_or("ai_endpoint", s.ai_endpoint),
      json::field_or("check_updates_on_launch", s.check_updates_on_launch),
      json::field_or("auto_install_updates", s.auto_install_updates),
      json::field_or("sync_folder", s.sync_folder),
      json::field_or("scripts_folder", s.scripts_folder),
      json::custom_field("backup_tools", json::Presence::defaulted,
                         [&](const json::Value& x) { return read_string_map(x, s.backup_tools); }),
  };
  auto r = core::read_record(v, "Settings", std::span<const json::FieldSpec>(fields));
  if (!r) return r;
  out = std::move(s);
  return {};
}

json::Read<Settings> Settings::from_value(const json::Value& v) {
  Settings s;
  auto r = read_json(v, s);
  if (!r) return std::unexpected(std::move(r).error());
  return s;
}

// Shares `from_value` with the argument path, so both accept the same fields; the difference lies
// in the parsing and in the error, which is a plain string here.
std::expected<Settings, std::string> Settings::from_text(std::string_view text) {
  return json::read_text<Settings>(text, [](const json::Value& v) { return from_value(v); });
}

// The test for empty must come first, because `front()` on an empty view is undefined.
// `/usr/bin/psql` passes; `bin/psql` and `~/psql` do not.
bool is_absolute_tool_path(std::string_view path) { return !path.empty() && path.front() == '/'; }

// Works on a copy and leaves `*this` alone. Numbers outside their range move to the nearest bound,
// texts are cleaned, and map entries that break a rule are dropped, not repaired.
Settings Settings::normalize() const {
  Settings s = *this;
  // A limit of 0 becomes 1 and 250000 becomes 100000. The type is spelled out because the literal
  // 1 is an `int` and would make deduction fail.
  s.row_limit = clamp<std::uint32_t>(s.row_limit, 1, kMaxRowLimitSetting);
  // Only the upper end is bounded, so a timeout of 0 is kept.
  s.timeout_secs = std::min(s.timeout_secs, kMaxTimeoutSecsSetting);
  s.page_size = clamp(s.page_size, kMinPageSize, kMaxPageSize);
  s.editor_font_size = clamp(s.editor_font_size, kMinFontSize, kMaxFontSize);
  s.editor_line_height = clamp(s.editor_line_height, kMinLineHeight, kMaxLineHeight);
  s.editor_font_family = clean_text(s.editor_font_family, 100);
  // Runs after the cleaning, so a name that cleaning reduces to nothing also falls back to the
  // default font.
  if (s.editor_font_family.empty()) s.editor_font_family = std::string(kDefaultEditorFont);
  s.language = clean_text(s.language, 16);

  std::map<std::string, std::string> keymap;
  for (const auto& [k, v] : s.keymap) {
    // Counts kept entries, so rejected ones use up no room. Iteration is in key order, so beyond
    // 500 valid entries the keys that sort last are lost.
    if (keymap.size() == kMaxKeymapEntries) break;
    // Limits are in bytes, and an entry over them is skipped whole, since cutting keys could make
    // two of them equal. An empty value is allowed, an empty key is not.
    if (k.empty() || k.size() > kMaxKeymapKeyBytes || v.size() > kMaxKeymapValueBytes) continue;
    keymap.emplace(k, v);
  }
  s.keymap = std::move(keymap);

  std::vector<std::string> patterns;
  for (const std::string& p : s.mask_patterns) {
    if (patterns.size() == kMaxMaskPatterns) break;
    std::string c = clean_text(p, 64);
    // Lowers ASCII letters only, so `API_Key` becomes `api_key` while the bytes of multi-byte
    // UTF-8 characters stay untouched.
    for (char& ch : c) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    // Patterns left empty are dropped and do not count towards the maximum of 200; the order of
    // the others is kept.
    if (!c.empty()) patterns.push_back(std::move(c));
  }
  s.mask_patterns = std::move(patterns);

  // Caps large values at 3650 and lets the default of 0 through unchanged.
  s.history_max_days = std::min(s.history_max_days, kMaxHistoryDays);
  s.ai_model = clean_text(s.ai_model, 100);
  s.ai_endpoint = clean_text(s.ai_endpoint, 500);
  s.sync_folder = clean_text(s.sync_folder, kMaxFolderChars);
  s.scripts_folder = clean_text(s.scripts_folder, kMaxFolderChars);

  std::map<std::string, std::string> tools;
  for (const auto& [k, v] : s.backup_tools) {
    // Names must match the list exactly, including case, so `psql` is known and `PSQL` is not.
    bool known = std::find(std::begin(kBackupToolNames), std::end(kBackupToolNames), k) !=
                 std::end(kBackupToolNames);
    // The path is never trimmed or cut, because a changed path could name a different program; an
    // entry that fails a check disappears and the tool has no path set.
    if (!known || v.size() > kMaxToolPathBytes || has_control_chars(v) || !is_absolute_tool_path(v)) {
      continue;
    }
    tools.emplace(k, v);
  }
  s.backup_tools = std::move(tools);
  return s;
}

// Adds one complete object to the given writer, so the record can also be nested in a larger
// document. The order of the calls is the order of the keys in the saved text.
void Settings::serialize(json::Writer& w) const {
  w.begin_object();
  // The cast value is used as an index without a check, so `theme` must hold one of the declared
  // enumerators.
  w.member("theme", kThemeNames[static_cast<std::size_t>(theme)]);
  w.member("language", std::string_view(language));
  w.member_u64("row_limit", row_limit).member_u64("timeout_secs", timeout_secs);
  w.member("confirm_destructive", confirm_destructive);
  w.member("confirm_production_writes", confirm_production_writes);
  w.member("keep_history", keep_history);
  w.member_u64("editor_font_size", editor_font_size);
  w.member("editor_font_family", std::string_view(editor_font_family));
  w.member_u64("editor_line_height", editor_line_height);
  w.member("editor_ligatures", editor_ligatures).member("editor_vim", editor_vim);
  write_map(w, "keymap", keymap);
  w.member_u64("page_size", page_size);
  w.member("manual_commit", manual_commit).member("mask_columns", mask_columns);
  write_strings(w, "mask_patterns", mask_patterns);
  w.member_u64("history_max_entries", history_max_entries);
  w.member_u64("history_max_days", history_max_days);
  w.member("history_redact_literals", history_redact_literals);
  w.member("autosave_scripts", autosave_scripts).member("ai_enabled", ai_enabled);
  w.member("ai_provider", ai_provider_name(ai_provider));
  w.member("ai_model", std::string_view(ai_model)).member("ai_endpoint", std::string_view(ai_endpoint));
  w.member("check_updates_on_launch", check_updates_on_launch);
  w.member("auto_install_updates", auto_install_updates);
  w.member("sync_folder", std::string_view(sync_folder));
  w.member("scripts_folder", std::string_view(scripts_folder));
  // Written even when the map is empty, as `{}`, so the key is present in every record.
  write_map(w, "backup_tools", backup_tools);
  w.end_object();
}

std::string Settings::to_json() const {
  std::string out;
  // Starting capacity only; long maps or pattern lists make the string grow past it.
  out.reserve(1024);
  json::Writer w(out);
  serialize(w);
  return out;
}

}  // namespace zv::app
