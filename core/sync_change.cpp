/*
 * Writes and reads the compare journal, which holds one JSON object per line, each an insert,
 * update or delete marked by its "op" tag. Reading goes from the line through
 * SyncChange::from_json to read_json, which picks the alternative by tag and checks that an
 * update's lists fit together. Whether a change fits the compared tables cannot be seen from the
 * line, so check_sync_change tests that separately against the column counts.
 */
#include "core/sync_change.h"

#include <array>

#include <fmt/format.h>

#include "core/json/read.h"

namespace zv::core {
namespace {

// The order is shared by three places: the alternatives of SyncChange::v, whose index picks the
// name when writing, and the case labels in read_json. Reordering one alone would turn one
// operation into another.
constexpr std::array<std::string_view, 3> kOps = {"insert", "update", "delete"};

// The tag has been read by the time the fields are, so it is named here as the key to skip. The
// fields must come as an object, not as an array.
json::StructOptions tagged_options() {
  json::StructOptions o;
  o.allow_array = false;
  o.skip_key = "op";
  return o;
}

Error journal_error(std::string_view explanation) {
  return Error::internal(fmt::format("unreadable compare journal: {}", explanation));
}

}  // namespace

// Fills a local value first and assigns out.v once everything has passed, so a failed read leaves
// out as it was.
json::Read<void> read_json(const json::Value& v, SyncChange& out) {
  auto tag = json::read_tag(v, "op", kOps, "SyncChange");
  if (!tag) return std::unexpected(std::move(tag).error());
  switch (*tag) {
    case 0: {
      SyncChange::Insert ins;
      auto r = json::read_struct(v, "SyncChange::Insert", {json::field("row", ins.row)},
                                 tagged_options());
      if (!r) return r;
      out.v = std::move(ins);
      return {};
    }
    case 1: {
      SyncChange::Update up;
      auto r =
          json::read_struct(v, "SyncChange::Update",
                            {json::field("key", up.key), json::field("columns", up.columns),
                             json::field("values", up.values), json::field_or("read", up.read)},
                            tagged_options());
      if (!r) return r;
      // Each value belongs to the column at the same position; a mismatch would
      // set the wrong columns or read past the list.
      if (up.columns.size() != up.values.size()) {
        return std::unexpected(json::custom_error(
            fmt::format("invalid length {}, expected one value for each of the {} entries of "
                        "`columns`",
                        up.values.size(), up.columns.size()),
            v));
      }
      // "read" is optional, so an empty list passes here; a list that is present needs one entry
      // per column. Three columns with two read values are refused.
      if (!up.read.empty() && up.read.size() != up.columns.size()) {
        return std::unexpected(json::custom_error(
            fmt::format("invalid length {}, expected one read value for each of the {} entries of "
                        "`columns`",
                        up.read.size(), up.columns.size()),
            v));
      }
      out.v = std::move(up);
      return {};
    }
    default: {
      SyncChange::Delete del;
      auto r = json::read_struct(v, "SyncChange::Delete", {json::field("key", del.key)},
                                 tagged_options());
      if (!r) return r;
      out.v = std::move(del);
      return {};
    }
  }
}

json::Read<SyncChange> SyncChange::from_json(std::string_view line) {
  auto parsed = json::parse(line);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  SyncChange c;
  auto r = read_json(*parsed, c);
  if (!r) return std::unexpected(std::move(r).error());
  return c;
}

void write_cell_list_entry(json::Writer& w, std::string_view key, std::span<const Cell> cells) {
  w.key(key);
  write_row(w, cells);
}

void write_sync_change(json::Writer& w, const SyncChange& change) {
  w.begin_object();
  w.key("op").string(kOps[change.v.index()]);
  if (const auto* ins = std::get_if<SyncChange::Insert>(&change.v)) {
    write_cell_list_entry(w, "row", ins->row);
  } else if (const auto* up = std::get_if<SyncChange::Update>(&change.v)) {
    write_cell_list_entry(w, "key", up->key);
    w.key("columns").begin_array();
    for (std::uint32_t c : up->columns) w.uint64(c);
    w.end_array();
    write_cell_list_entry(w, "values", up->values);
    // Left out when empty, which the reader accepts as a missing field, so such a change survives
    // writing and reading back.
    if (!up->read.empty()) write_cell_list_entry(w, "read", up->read);
  } else {
    write_cell_list_entry(w, "key", std::get<SyncChange::Delete>(change.v).key);
  }
  w.end_object();
}

void write_journal_line(std::string& buffer, const SyncChange& change) {
  json::Writer w(buffer);
  write_sync_change(w, change);
  // The line break ends the record; read_compare_journal takes it off again.
  buffer.push_back('\n');
}

Result<SyncChange> read_compare_journal(std::string_view line) {
  // The longer ending is tested first, because a line ending in \r\n also ends in \n and would
  // keep its \r. At most one line ending is removed.
  if (line.ends_with("\r\n")) {
    line.remove_suffix(2);
  } else if (line.ends_with('\n')) {
    line.remove_suffix(1);
  }
  auto c = SyncChange::from_json(line);
  if (!c) return journal_error(c.error().text(line));
  return std::move(*c);
}

// Lets a caller whose read failed report it through the same result type as an unreadable line.
Result<SyncChange> read_compare_journal(const std::error_code& read_failure) {
  return file_error(read_failure);
}

Status check_sync_change(const SyncChange& change, std::size_t column_count,
                         std::size_t key_column_count) {
  auto fail = [] {
    return Error::internal("The compare journal does not match the compared columns.");
  };
  if (const auto* ins = std::get_if<SyncChange::Insert>(&change.v)) {
    // An insert carries the full row, while updates and deletes carry just the key and are
    // measured against key_column_count.
    if (ins->row.size() != column_count) return fail();
  } else if (const auto* up = std::get_if<SyncChange::Update>(&change.v)) {
    // Repeats the length checks of read_json, because a SyncChange can also be built without going
    // through JSON.
    if (up->key.size() != key_column_count || up->columns.size() != up->values.size() ||
        (!up->read.empty() && up->read.size() != up->columns.size()))
      return fail();
    for (std::uint32_t c : up->columns) {
      // Column numbers start at 0, so with 3 columns 2 is the highest accepted and 3 fails.
      if (c >= column_count) return fail();
    }
  } else if (std::get<SyncChange::Delete>(change.v).key.size() != key_column_count) {
    return fail();
  }
  return ok();
}

}  // namespace zv::core
