/*
 * Turns JSON values into the job records, and the reports back into JSON. A reader fills a local
 * record through read_struct, after read_tag where a `type` key picks the variant, and hands it to
 * the caller's object only on success, so a failed read leaves that object as it was. Enumerations
 * and their names are matched by position in the tables below. The writers add one value to a
 * writer the caller owns; to_json and backup_tools_to_json supply a writer over a fresh string.
 */
#include "app/records/transfer.h"

#include <array>

#include "app/records/text.h"

namespace zv::app {
namespace json = core::json;
using json::field;
using json::field_or;
using json::Read;
using json::Value;

namespace {

// Names stand in the order of the enumerators, because a name's position is cast to the
// enumeration: "xlsx" at 2 becomes ExportFormat::xlsx. A new enumerator needs its name at the same
// place.
constexpr std::array<std::string_view, 4> kExportFormats = {"csv", "json", "xlsx", "sql_insert"};
// The positions are the case numbers of the switch in the ExportSource reader, so reordering the
// names would read one source's keys as another's.
constexpr std::array<std::string_view, 5> kExportSources = {"query", "table", "documents", "keys",
                                                            "rows"};
constexpr std::array<std::string_view, 2> kImportSources = {"csv", "json"};
constexpr std::array<std::string_view, 3> kScopes = {"all", "schema_only", "data_only"};
// Serves both directions: "archive" is read as 4, and backup_format_name turns 4 back into
// "archive".
constexpr std::array<std::string_view, 6> kBackupFormats = {"custom", "plain",   "directory",
                                                            "tar",    "archive", "file"};
constexpr std::array<std::string_view, 7> kTools = {
    "pg_dump", "pg_restore", "psql", "mysqldump", "mysql", "mongodump", "mongorestore"};
constexpr std::array<std::string_view, 4> kFamilies = {"postgres", "mysql", "mongodb", "sqlite"};

// The names of these enumerations are plain strings, matched exactly.
template <class E, std::size_t N>
Read<void> read_plain_name(const Value& v, E& out, const std::array<std::string_view, N>& names) {
  auto r = json::read_name_strict(v, names);
  if (!r) return std::unexpected(std::move(r).error());
  out = static_cast<E>(*r);
  return {};
}

// A variant's members: the object's keys with `type` set aside.
json::StructOptions variant_of_type() {
  // An array has no place for a `type` key, so a variant is read from an object only.
  json::StructOptions o;
  o.allow_array = false;
  o.skip_key = "type";
  return o;
}

// `value` is a reference, so a caller may pass std::move(x) beside the read that fills x: nothing
// is moved until the assignment here, after the read has finished and its result was checked. An
// error is passed on with `out` untouched.
template <class Out, class T>
Read<void> finish(Read<void> r, Out& out, T&& value) {
  if (!r) return r;
  out = std::forward<T>(value);
  return {};
}

// Writes the key even without a value, so whoever reads the JSON finds null instead of a missing
// member.
void write_opt(json::Writer& w, std::string_view key, const std::optional<std::string>& s) {
  w.key(key);
  if (s) {
    w.string(*s);
  } else {
    w.null();
  }
}

// `T` needs a write_json overload. `out` is declared before the writer that writes into it, so it
// outlives the writer.
template <class T>
std::string one_json(const T& record) {
  std::string out;
  json::Writer w(out);
  write_json(w, record);
  return out;
}

}  // namespace

// The index is not checked, so `f` has to be a declared enumerator.
std::string_view backup_format_name(BackupFormat f) {
  return kBackupFormats[static_cast<std::size_t>(f)];
}
std::string_view backup_tool_name(BackupTool t) { return kTools[static_cast<std::size_t>(t)]; }
std::string_view backup_family_name(BackupFamily f) {
  return kFamilies[static_cast<std::size_t>(f)];
}

Read<void> read_json(const Value& v, ExportFormat& out) {
  return read_plain_name(v, out, kExportFormats);
}
Read<void> read_json(const Value& v, BackupScope& out) { return read_plain_name(v, out, kScopes); }
Read<void> read_json(const Value& v, BackupFormat& out) {
  return read_plain_name(v, out, kBackupFormats);
}

Read<void> read_json(const Value& v, ExportSource& out) {
  // The tag is settled first because it decides which keys the object may have; a missing or
  // unknown `type` ends the read here.
  auto tag = json::read_tag(v, "type", kExportSources, "ExportSource");
  if (!tag) return std::unexpected(std::move(tag).error());
  const auto opts = variant_of_type();
  using S = ExportSource;
  switch (*tag) {
    case 0: {
      S::Query x;
      return finish(json::read_struct(v, "ExportSource::Query", {field("sql", x.sql)}, opts), out.v,
                    std::move(x));
    }
    case 1: {
      S::Table x;
      // Read before the filter, so {"type":"table","filter":"x"} is refused for its missing
      // `object`.
      auto r = json::read_struct(v, "ExportSource::Table",
                                 {field("object", x.object), field("sort", x.sort)}, opts);
      if (!r) return r;
      // The filter's keys stand beside `object` and `sort`; each reader skips the other's.
      return finish(read_json(v, x.filter), out.v, std::move(x));
    }
    case 2: {
      S::Documents x;
      return finish(
          json::read_struct(v, "ExportSource::Documents", {field("request", x.request)}, opts),
          out.v, std::move(x));
    }
    case 3: {
      S::Keys x;
      return finish(json::read_struct(v, "ExportSource::Keys", {field("request", x.request)}, opts),
                    out.v, std::move(x));
    }
    default: {
      S::Rows x;
      return finish(json::read_struct(v, "ExportSource::Rows",
                                      {field("columns", x.columns), field("rows", x.rows)}, opts),
                    out.v, std::move(x));
    }
  }
}

Read<void> read_json(const Value& v, ExportOptions& out) {
  ExportOptions o;
  // `o` starts with the defaults and field_or keeps them for absent keys, so {} gives
  // ExportOptions{}. field_or refuses null, whereas `sql_table` is an optional read with plain
  // field, where null or an absent key means no name.
  auto r = json::read_struct(
      v, "ExportOptions",
      {field_or("delimiter", o.delimiter), field_or("quote", o.quote),
       field_or("quote_all", o.quote_all), field_or("header", o.header),
       field_or("null_text", o.null_text), field_or("crlf", o.crlf),
       field("sql_table", o.sql_table), field_or("sql_batch_rows", o.sql_batch_rows),
       field_or("encoding", o.encoding)});
  return finish(std::move(r), out, std::move(o));
}

Read<void> read_json(const Value& v, ImportSource& out) {
  auto tag = json::read_tag(v, "type", kImportSources, "ImportSource");
  if (!tag) return std::unexpected(std::move(tag).error());
  if (*tag == 0) {
    ImportSource::Csv x;
    return finish(
        json::read_struct(v, "ImportSource::Csv",
                          {field("path", x.path), field("options", x.options)}, variant_of_type()),
        out.v, std::move(x));
  }
  ImportSource::Json x;
  return finish(
      json::read_struct(v, "ImportSource::Json", {field("path", x.path)}, variant_of_type()), out.v,
      std::move(x));
}

Read<void> read_json(const Value& v, ImportOptions& out) {
  ImportOptions o;
  auto r = json::read_struct(
      v, "ImportOptions",
      {field_or("batch_rows", o.batch_rows), field_or("commit_rows", o.commit_rows),
       field_or("skip_invalid", o.skip_invalid)});
  return finish(std::move(r), out, o);
}

Read<void> read_json(const Value& v, ColumnMapping& out) {
  ColumnMapping m;
  // `column` has to be there. `field` and `key` are optionals, for which an absent key and null
  // both give nullopt; neither is checked against the other here.
  auto r =
      json::read_struct(v, "ColumnMapping",
                        {field("column", m.column), field("field", m.field), field("key", m.key)});
  return finish(std::move(r), out, std::move(m));
}

Read<void> read_json(const Value& v, BackupOptions& out) {
  BackupOptions o;
  // `format` is a plain BackupFormat read with field_or, so an absent key means custom and null is
  // an error.
  auto r = json::read_struct(
      v, "BackupOptions",
      {field_or("format", o.format), field_or("content", o.content),
       field_or("database", o.database), field_or("schemas", o.schemas),
       field_or("tables", o.tables), field_or("no_owner", o.no_owner), field_or("clean", o.clean),
       field_or("single_transaction", o.single_transaction), field_or("routines", o.routines),
       field_or("triggers", o.triggers), field_or("events", o.events),
       field_or("compress", o.compress)});
  return finish(std::move(r), out, std::move(o));
}

Read<void> read_json(const Value& v, RestoreOptions& out) {
  RestoreOptions o;
  // `format` is an optional read with field, so an absent key or null leaves it empty rather than
  // choosing custom.
  auto r = json::read_struct(
      v, "RestoreOptions",
      {field("format", o.format), field_or("content", o.content), field_or("database", o.database),
       field_or("clean", o.clean), field_or("no_owner", o.no_owner),
       field_or("single_transaction", o.single_transaction)});
  return finish(std::move(r), out, std::move(o));
}

// --- Reports -----------------------------------------------------------------

void write_json(json::Writer& w, const ExportReport& r) {
  w.begin_object();
  w.member_u64("rows", r.rows)
      .member_u64("bytes", r.bytes)
      .member_u64("duration_ms", r.duration_ms);
  // This member and the next are left out when there is nothing to tell, unlike the optional
  // members of the other reports, which are written as null.
  if (r.replaced_values > 0) w.member_u64("replaced_values", r.replaced_values);
  if (r.notice) w.member("notice", *r.notice);
  w.end_object();
}

void write_json(json::Writer& w, const ImportReport& r) {
  w.begin_object();
  w.member_u64("rows", r.rows).member_u64("skipped", r.skipped);
  w.key("errors").begin_array();
  for (const auto& e : r.errors) {
    w.begin_object();
    w.member_u64("row", e.row);
    // An error about the whole row, such as too many fields, has no column and gets null.
    write_opt(w, "column", e.column);
    w.member("message", e.message);
    w.end_object();
  }
  w.end_array();
  w.member_u64("error_count", r.error_count).member("stopped", r.stopped);
  write_opt(w, "message", r.message);
  w.member_u64("duration_ms", r.duration_ms);
  w.end_object();
}

void write_json(json::Writer& w, const BackupResult& r) {
  w.begin_object();
  w.member("path", r.path).member("format", backup_format_name(r.format));
  w.member_u64("objects", r.objects)
      .member_u64("bytes", r.bytes)
      .member_u64("duration_ms", r.duration_ms);
  write_opt(w, "tool", r.tool);
  write_strings(w, "warnings", r.warnings);
  w.end_object();
}

void write_json(json::Writer& w, const BackupToolInfo& t) {
  w.begin_object();
  w.member("tool", backup_tool_name(t.tool));
  write_opt(w, "path", t.path);
  write_opt(w, "version", t.version);
  w.member("custom", t.custom);
  write_opt(w, "error", t.error);
  w.end_object();
}

void write_json(json::Writer& w, const BackupPlan& p) {
  w.begin_object();
  w.member("family", backup_family_name(p.family));
  w.key("formats").begin_array();
  for (BackupFormat f : p.formats) w.string(backup_format_name(f));
  w.end_array();
  w.key("tools").begin_array();
  // Each call adds one object as the array's next element, in the same shape as in
  // backup_tools_to_json.
  for (const auto& t : p.tools) write_json(w, t);
  w.end_array();
  write_strings(w, "warnings", p.warnings);
  w.end_object();
}

std::string to_json(const ExportReport& r) { return one_json(r); }
std::string to_json(const ImportReport& r) { return one_json(r); }
std::string to_json(const BackupResult& r) { return one_json(r); }
std::string to_json(const BackupPlan& p) { return one_json(p); }

// one_json writes a single record, so the array is opened and closed here; an empty span gives [].
std::string backup_tools_to_json(std::span<const BackupToolInfo> tools) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& t : tools) write_json(w, t);
  w.end_array();
  return out;
}

}  // namespace zv::app
