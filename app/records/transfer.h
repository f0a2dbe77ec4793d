#pragma once

// The records of the export, import and backup jobs: what an export reads and
// how it writes, what an import reads and how it maps and commits, the backup
// and restore options, and the reports the jobs answer with. Paths are read
// as given; the commands check them before any file is touched.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/adapter.h"
#include "core/json/json.h"
#include "core/json/read.h"
#include "core/query_result.h"
#include "core/requests.h"

namespace zv::app {

enum class ExportFormat : std::uint8_t { csv, json, xlsx, sql_insert };

/// What an export reads, tagged by `type`.
struct ExportSource {
  struct Query {
    std::string sql;
    bool operator==(const Query&) const = default;
  };
  struct Table {
    core::ObjectRef object;
    std::optional<core::SortSpec> sort;
    /// Read from the source's own keys, beside `object` and `sort`.
    core::RowFilter filter;
    bool operator==(const Table&) const = default;
  };
  struct Documents {
    core::FindRequest request;
  };
  struct Keys {
    core::ScanRequest request;
    bool operator==(const Keys&) const = default;
  };
  /// Rows the front end already holds.
  struct Rows {
    std::vector<core::ColumnMeta> columns;
    std::vector<core::Row> rows;
  };
  std::variant<Query, Table, Documents, Keys, Rows> v;
};

struct ExportOptions {
  std::string delimiter = ",";
  std::string quote = "\"";
  bool quote_all = false;
  bool header = true;
  std::string null_text;
  bool crlf = false;
  /// Null or blank leaves the table name to the export.
  std::optional<std::string> sql_table;
  std::uint32_t sql_batch_rows = 100;
  core::TextEncoding encoding = core::TextEncoding::utf8;
  bool operator==(const ExportOptions&) const = default;
};

/// The file an import reads, tagged by `type`.
struct ImportSource {
  struct Csv {
    std::string path;
    core::CsvOptions options;
    bool operator==(const Csv&) const = default;
  };
  struct Json {
    std::string path;
    bool operator==(const Json&) const = default;
  };
  std::variant<Csv, Json> v;
  bool operator==(const ImportSource&) const = default;
};

struct ImportOptions {
  std::uint32_t batch_rows = 250;
  /// 0: one commit at the end.
  std::uint32_t commit_rows = 0;
  bool skip_invalid = false;
  bool operator==(const ImportOptions&) const = default;
};

/// Which source value fills which target column.
struct ColumnMapping {
  std::string column;
  /// The position of the field in a CSV record.
  std::optional<std::uint32_t> field;
  /// The member name in a JSON record.
  std::optional<std::string> key;
  bool operator==(const ColumnMapping&) const = default;
};

enum class BackupScope : std::uint8_t { all, schema_only, data_only };
enum class BackupFormat : std::uint8_t { custom, plain, directory, tar, archive, file };
enum class BackupTool : std::uint8_t {
  pg_dump,
  pg_restore,
  psql,
  mysqldump,
  mysql,
  mongodump,
  mongorestore,
};
enum class BackupFamily : std::uint8_t { postgres, mysql, mongodb, sqlite };
std::string_view backup_format_name(BackupFormat f);
std::string_view backup_tool_name(BackupTool t);
std::string_view backup_family_name(BackupFamily f);

struct BackupOptions {
  BackupFormat format = BackupFormat::custom;
  BackupScope content = BackupScope::all;
  std::string database;
  std::vector<std::string> schemas;
  std::vector<std::string> tables;
  bool no_owner = false;
  bool clean = false;
  bool single_transaction = true;
  bool routines = true;
  bool triggers = true;
  bool events = false;
  bool compress = true;
  bool operator==(const BackupOptions&) const = default;
};

struct RestoreOptions {
  /// nullopt: taken from the file.
  std::optional<BackupFormat> format;
  BackupScope content = BackupScope::all;
  std::string database;
  bool clean = false;
  bool no_owner = false;
  bool single_transaction = false;
  bool operator==(const RestoreOptions&) const = default;
};

core::json::Read<void> read_json(const core::json::Value& v, ExportFormat& out);
/// An object tagged by `type`; for "table" every other key goes to the row filter.
core::json::Read<void> read_json(const core::json::Value& v, ExportSource& out);
core::json::Read<void> read_json(const core::json::Value& v, ExportOptions& out);
core::json::Read<void> read_json(const core::json::Value& v, ImportSource& out);
core::json::Read<void> read_json(const core::json::Value& v, ImportOptions& out);
core::json::Read<void> read_json(const core::json::Value& v, ColumnMapping& out);
core::json::Read<void> read_json(const core::json::Value& v, BackupScope& out);
core::json::Read<void> read_json(const core::json::Value& v, BackupFormat& out);
/// Every key optional; `format` null is refused.
core::json::Read<void> read_json(const core::json::Value& v, BackupOptions& out);
/// Every key optional; `format` null means none given.
core::json::Read<void> read_json(const core::json::Value& v, RestoreOptions& out);

// --- Reports -----------------------------------------------------------------

struct ExportReport {
  std::uint64_t rows = 0;
  std::uint64_t bytes = 0;
  std::uint64_t duration_ms = 0;
  /// Values whose stored bytes were not UTF-8 and went into the file with
  /// U+FFFD in their place; written only when there were some.
  std::uint64_t replaced_values = 0;
  /// What the save tells of the file's name (another user's file there was
  /// replaced by one of the user's); written only when there is one.
  std::optional<std::string> notice;
};

struct ImportRowError {
  std::uint64_t row = 0;
  std::optional<std::string> column;
  std::string message;
};

struct ImportReport {
  std::uint64_t rows = 0;
  std::uint64_t skipped = 0;
  /// The first errors met; `error_count` counts them all.
  std::vector<ImportRowError> errors;
  std::uint64_t error_count = 0;
  bool stopped = false;
  std::optional<std::string> message;
  std::uint64_t duration_ms = 0;
};

struct BackupResult {
  std::string path;
  BackupFormat format = BackupFormat::custom;
  std::uint64_t objects = 0;
  std::uint64_t bytes = 0;
  std::uint64_t duration_ms = 0;
  /// The program that ran; nullopt when none did.
  std::optional<std::string> tool;
  std::vector<std::string> warnings;
};

struct BackupToolInfo {
  BackupTool tool = BackupTool::pg_dump;
  std::optional<std::string> path;
  std::optional<std::string> version;
  /// The path is the one chosen in the settings.
  bool custom = false;
  /// Why the tool cannot be used.
  std::optional<std::string> error;
};

struct BackupPlan {
  BackupFamily family = BackupFamily::postgres;
  std::vector<BackupFormat> formats;
  std::vector<BackupToolInfo> tools;
  std::vector<std::string> warnings;
};

void write_json(core::json::Writer& w, const ExportReport& r);
void write_json(core::json::Writer& w, const ImportReport& r);
void write_json(core::json::Writer& w, const BackupResult& r);
void write_json(core::json::Writer& w, const BackupToolInfo& t);
void write_json(core::json::Writer& w, const BackupPlan& p);
std::string to_json(const ExportReport& r);
std::string to_json(const ImportReport& r);
std::string to_json(const BackupResult& r);
std::string to_json(const BackupPlan& p);
/// The answer of `backup_tools`: an array.
std::string backup_tools_to_json(std::span<const BackupToolInfo> tools);

}  // namespace zv::app
