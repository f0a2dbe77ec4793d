#pragma once

// The settings record: thirty fields with their defaults, the reader (stored
// text and the `settings` argument), the normalization applied before every
// save, and the writer (all thirty keys in declaration order).

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/records/ai.h"
#include "core/json/json.h"
#include "core/json/read.h"

namespace zv::app {

enum class Theme : std::uint8_t { dark, light, system };

inline constexpr std::string_view kDefaultAiEndpoint = "http://localhost:11434/v1";
inline constexpr std::string_view kDefaultEditorFont = "JetBrains Mono";

inline constexpr std::uint32_t kMaxRowLimitSetting = 100'000;
inline constexpr std::uint32_t kMaxTimeoutSecsSetting = 86'400;
inline constexpr std::uint32_t kMinPageSize = 10;
inline constexpr std::uint32_t kMaxPageSize = 5'000;
inline constexpr std::uint16_t kMinFontSize = 9;
inline constexpr std::uint16_t kMaxFontSize = 28;
inline constexpr std::uint16_t kMinLineHeight = 100;
inline constexpr std::uint16_t kMaxLineHeight = 250;
inline constexpr std::size_t kMaxKeymapEntries = 500;
inline constexpr std::size_t kMaxKeymapKeyBytes = 64;
inline constexpr std::size_t kMaxKeymapValueBytes = 64;
inline constexpr std::size_t kMaxMaskPatterns = 200;
inline constexpr std::uint32_t kMaxHistoryDays = 3'650;
inline constexpr std::size_t kMaxFolderChars = 4'096;
inline constexpr std::size_t kMaxToolPathBytes = 4'096;

/// The engine tools whose program path a user may choose.
inline constexpr std::string_view kBackupToolNames[] = {
    "pg_dump", "pg_restore", "psql", "mysqldump", "mysql", "mongodump", "mongorestore"};

struct Settings {
  Theme theme = Theme::dark;
  std::string language = "en";
  std::uint32_t row_limit = 500;
  std::uint32_t timeout_secs = 30;
  bool confirm_destructive = true;
  bool confirm_production_writes = true;
  bool keep_history = true;
  std::uint16_t editor_font_size = 13;
  std::string editor_font_family = std::string(kDefaultEditorFont);
  std::uint16_t editor_line_height = 150;
  bool editor_ligatures = false;
  bool editor_vim = false;
  std::map<std::string, std::string> keymap;
  std::uint32_t page_size = 100;
  bool manual_commit = false;
  bool mask_columns = true;
  std::vector<std::string> mask_patterns = {"password", "passwd", "secret", "token", "api_key",
                                            "apikey",   "ssn",    "card_number", "cvv", "iban"};
  std::uint32_t history_max_entries = 20'000;
  std::uint32_t history_max_days = 0;
  bool history_redact_literals = false;
  bool autosave_scripts = true;
  bool ai_enabled = false;
  AiProvider ai_provider = AiProvider::anthropic;
  std::string ai_model;
  std::string ai_endpoint = std::string(kDefaultAiEndpoint);
  bool check_updates_on_launch = true;
  bool auto_install_updates = false;
  std::string sync_folder;
  std::string scripts_folder;
  std::map<std::string, std::string> backup_tools;

  static Settings defaults() { return Settings{}; }

  /// Reads an argument value (repeated keys already collapsed) or a stored
  /// record; absent keys take their defaults; no range is checked.
  static core::json::Read<Settings> from_value(const core::json::Value& v);
  /// Reads the stored text: a key given twice refuses the record; the message
  /// carries " at line L column C".
  static std::expected<Settings, std::string> from_text(std::string_view text);

  /// Brings every field into range; never fails.
  Settings normalize() const;

  void serialize(core::json::Writer& w) const;
  std::string to_json() const;

  bool operator==(const Settings&) const = default;
};

core::json::Read<void> read_json(const core::json::Value& v, Settings& out);
core::json::Read<void> read_json(const core::json::Value& v, Theme& out);

/// An absolute path by this platform's rules.
bool is_absolute_tool_path(std::string_view path);

}  // namespace zv::app
