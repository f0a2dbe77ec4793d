/*
 * Writes query results to a file as CSV, JSON, SQL INSERT statements or an XLSX workbook.
 * open_export_writer checks the options and picks the writer; the caller then calls begin once
 * with the columns, a write method per batch, and finish, which commits the file and returns its
 * size. CSV and SQL text passes through EncodedFile into CountingFile, JSON goes to CountingFile
 * directly, and XLSX is built by libxlsxwriter in a working file and copied at the end. The target
 * is replaced only by the commit, so an export that stops before finish has not put its rows
 * there.
 */
#include "core/transfer/export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <unordered_map>

#include <fmt/format.h>
#include <xlsxwriter.h>

#include "core/dialect/dialect.h"
#include "core/dialect/text_util.h"
#include "core/file_io.h"
#include "core/json/check.h"
#include "core/json/json.h"
#include "core/text.h"
#include "core/transfer/encoding.h"

namespace zv::core::transfer {

namespace {

Error csv_error(std::string_view text) {
  return Error::invalid_input(fmt::format("CSV error: {}", text));
}

// The file behind a 256 KiB buffer, counting every byte given to it. The bytes
// go to a temporary that `commit` renames over the target.
class CountingFile {
 public:
  static Result<CountingFile> create(const std::string& path) {
    auto file = AtomicFileWriter::create(path);
    // A refusal of the name (another user's link or file) is the user's to act on as it stands.
    if (!file && file.error().kind == ErrorKind::invalid_input) return file.error();
    if (!file) return file_error(file.error().message);
    CountingFile out(std::move(*file));
    return out;
  }

  // The count covers bytes accepted, including those still in the buffer, so it can run ahead of
  // the file. A piece that does not fit flushes the buffer first to keep the order, and one as
  // large as the whole buffer goes straight to the file.
  Status write(std::string_view bytes) {
    count_ += bytes.size();
    if (buffer_.size() + bytes.size() > kFileBufferBytes) {
      ZV_TRY(flush());
      if (bytes.size() >= kFileBufferBytes) return put(bytes);
    }
    buffer_.append(bytes);
    return ok();
  }
  Status flush() {
    if (buffer_.empty()) return ok();
    Status s = put(buffer_);
    // The buffer is emptied even when the write failed, so the same bytes are not sent a second
    // time.
    buffer_.clear();
    return s;
  }
  Status commit() {
    // The buffered tail must reach the temporary before the rename, or the target would lack its
    // end.
    ZV_TRY(flush());
    auto committed = file_.commit();
    if (!committed) return file_error(committed.error().message);
    return ok();
  }
  std::uint64_t count() const { return count_; }
  std::optional<std::string> notice() const { return file_.notice(); }

 private:
  explicit CountingFile(AtomicFileWriter f) : file_(std::move(f)) { buffer_.reserve(kFileBufferBytes); }
  Status put(std::string_view bytes) {
    auto written = file_.write(bytes);
    if (!written) return file_error(written.error().message);
    return ok();
  }

  AtomicFileWriter file_;
  std::string buffer_;
  std::uint64_t count_ = 0;
};

// The encoding stage and the file; its errors are the caller's to word.
class EncodedFile {
 public:
  EncodedFile(CountingFile file, TextEncoding e) : file_(std::move(file)), encoder_(e) {}
  /// The encoder's or the file's error text.
  Result<void> write(std::string_view utf8) {
    // The piece is encoded completely before the file sees it, so a character the encoding cannot
    // hold leaves none of that piece in the file. The scratch string is reused to keep its
    // capacity.
    scratch_.clear();
    ZV_TRY(encoder_.encode(utf8, scratch_));
    return file_.write(scratch_);
  }
  CountingFile& file() { return file_; }
  const CountingFile& file() const { return file_; }

 private:
  CountingFile file_;
  TextEncoder encoder_;
  std::string scratch_;
};

// --- CSV ---------------------------------------------------------------------

class CsvWriter final : public ExportWriter {
 public:
  // Records collect in record_ as UTF-8 and go to the encoder in large pieces. A character the
  // encoding cannot hold may therefore be reported by a later call than the one that brought its
  // row, or by finish.
  CsvWriter(EncodedFile out, const WriterOptions& o, char delimiter, char quote)
      : out_(std::move(out)),
        delimiter_(delimiter),
        quote_(quote),
        quote_all_(o.quote_all),
        header_(o.header),
        null_text_(o.null_text),
        terminator_(o.crlf ? "\r\n" : "\n"),
        specials_{} {
    // Must be filled before field() is called below, since the scan for special bytes looks here
    // for the tail of a text.
    for (char c : {delimiter, quote, '\r', '\n'}) specials_[static_cast<unsigned char>(c)] = true;
    record_.reserve(kCsvRecordBufferBytes * 2);
    // NULL's field is the same in every record: written once here.
    field(null_text_, false);
    // record_ was only a scratch for field() here. The move leaves it in an unspecified state,
    // hence the clear and the second reserve.
    null_field_ = std::move(record_);
    record_.clear();
    record_.reserve(kCsvRecordBufferBytes * 2);
  }

  Status begin(std::span<const ColumnMeta> columns) override {
    if (finished_) return Error::internal("export already finished");
    if (!header_) return ok();
    fields_.clear();
    // With no marks left, no header name is forced into quotes; record() treats a missing mark as
    // false.
    enclosed_.clear();
    for (const ColumnMeta& c : columns) fields_.push_back(c.name);
    std::vector<std::string_view> views(fields_.begin(), fields_.end());
    // The header goes through record() like a row, so it also fixes the width that later rows must
    // match.
    return record(views);
  }

  // The cell's text, read in place where the cell holds it as it is written.
  static std::string_view cell_text(const Cell& cell, std::string& scratch) {
    if (const auto* t = std::get_if<Cell::Text>(&cell.v)) return t->value;
    if (const auto* n = std::get_if<Cell::Number>(&cell.v)) return n->value;
    if (const auto* t = std::get_if<Cell::Temporal>(&cell.v)) return t->value;
    if (const auto* j = std::get_if<Cell::Json>(&cell.v)) return j->value;
    // Other kinds have no text of their own to view, so it is built in the caller's scratch
    // string, which must outlive the returned view.
    scratch = cell.to_text().value_or(std::string());
    return scratch;
  }

  Status write_rows(std::vector<Row>& rows) override {
    if (finished_) return Error::internal("export already finished");
    for (const Row& row : rows) {
      views_.resize(row.size());
      enclosed_.resize(row.size());
      // One scratch string per column, because the views of a whole row must stay valid until
      // record() has copied them. Growing the vector inside the loop below could move strings
      // already viewed.
      if (fields_.size() < row.size()) fields_.resize(row.size());
      for (std::size_t c = 0; c < row.size(); ++c) {
        const Cell& cell = row[c];
        views_[c] = cell.is_null() ? std::string_view(null_text_) : cell_text(cell, fields_[c]);
        // With NULL written as nothing, an empty text is enclosed so that a
        // reader can still tell the two apart.
        enclosed_[c] = !cell.is_null() && null_text_.empty() && views_[c].empty();
      }
      ZV_TRY(record(views_));
    }
    return ok();
  }

  bool takes_text() const override { return true; }

  Status write_text_rows(const TextRows& rows) override {
    if (finished_) return Error::internal("export already finished");
    const std::size_t width = rows.width;
    // A record of one field has a rule of its own for an empty field.
    if (width < 2) return write_text_records(rows);
    // One check covers the batch, as its rows share a width.
    ZV_TRY(check_width(width));
    const std::string_view text(rows.text);
    const std::size_t fields = rows.rows() * width;
    // One scan of the batch's text finds the next byte that needs quotes:
    // every field that ends before it is copied whole.
    std::size_t special = first_special(text, 0);
    std::size_t from = 0;
    // `i` counts fields over the whole batch and is advanced inside the lambda, one record per
    // round.
    for (std::size_t i = 0; i < fields;) {
      // The most a record can take: each field quoted with every byte
      // doubled, or NULL's field, and its delimiter.
      const std::size_t room = 2 * (rows.ends[i + width - 1] - from) +
                               width * (3 + null_field_.size()) + terminator_.size();
      const std::size_t at = record_.size();
      // The put functions write without bounds checks, so `room` must be a true upper limit. The
      // returned length then trims the string to what was written.
      record_.resize_and_overwrite(at + room, [&](char* out, std::size_t) {
        char* p = out + at;
        for (std::size_t c = 0; c < width; ++c, ++i) {
          if (c > 0) *p++ = delimiter_;
          const std::size_t to = rows.ends[i];
          // NULL is tested first: with an empty null_text_, it must stay bare while an empty text
          // gets quotes.
          if (rows.nulls[i] != 0) {
            p = put(p, null_field_);
          } else if (special >= to && !quote_all_ && (to > from || !null_text_.empty())) {
            p = put(p, text.substr(from, to - from));
          } else {
            p = put_quoted(p, text.substr(from, to - from));
          }
          // Searches again only once the known special byte has been passed. For fields `ab"c` and
          // `de` (ends 4 and 6) `special` is 2, so the first is quoted; the next search starts at
          // 4, finds nothing and returns 6, so `de` is copied whole.
          if (special < to) special = first_special(text, to);
          from = to;
        }
        p = put(p, terminator_);
        return static_cast<std::size_t>(p - out);
      });
      // Checked after whole records only, so record_ may exceed the threshold by part of a record.
      if (record_.size() >= kCsvRecordBufferBytes) ZV_TRY(hand_over());
    }
    return ok();
  }

  // Before finish this leaves out what still waits in record_, so it lags behind the rows taken.
  std::uint64_t bytes_written() const override { return total_ ? *total_ : out_.file().count(); }
  std::optional<std::string> notice() const override { return out_.file().notice(); }

  Result<std::uint64_t> finish() override {
    // A repeated call returns the stored total and does not commit again.
    if (total_) return *total_;
    ZV_TRY(hand_over());
    auto committed = out_.file().commit();
    if (!committed) return csv_error(committed.error().message);
    finished_ = true;
    total_ = out_.file().count();
    return *total_;
  }

 private:
  Status check_width(std::size_t fields) {
    // The first record sets the width, be it the header or a row.
    if (!width_) width_ = fields;
    if (fields != *width_) {
      return csv_error(fmt::format("found record with {} fields, but the previous record has {} fields",
                                   fields, *width_));
    }
    return ok();
  }

  // Text rows one record at a time, through the same rules as cells.
  Status write_text_records(const TextRows& rows) {
    const std::size_t width = rows.width;
    views_.resize(width);
    enclosed_.resize(width);
    for (std::size_t r = 0, i = 0; r < rows.rows(); ++r) {
      for (std::size_t c = 0; c < width; ++c, ++i) {
        const bool null = rows.null(i);
        views_[c] = null ? std::string_view(null_text_) : rows.field(i);
        enclosed_[c] = !null && null_text_.empty() && views_[c].empty();
      }
      ZV_TRY(record(views_));
    }
    return ok();
  }

  Status record(std::span<const std::string_view> fields) {
    ZV_TRY(check_width(fields.size()));
    // A record that would be an empty line is written as two quotes, because many CSV readers skip
    // empty lines and would lose the row.
    const bool empty_record = fields.empty() || (fields.size() == 1 && fields[0].empty());
    if (empty_record && !quote_all_) {
      record_.push_back(quote_);
      record_.push_back(quote_);
    } else {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) record_.push_back(delimiter_);
        field(fields[i], i < enclosed_.size() && enclosed_[i]);
      }
      // With quote_all_ a single empty field already got its quotes from field(); a record with no
      // fields still needs them here.
      if (fields.empty()) {
        record_.push_back(quote_);
        record_.push_back(quote_);
      }
    }
    record_.append(terminator_);
    if (record_.size() >= kCsvRecordBufferBytes) return hand_over();
    return ok();
  }

  // Bytes with their high bit set where `x` has a zero byte: exact up to the
  // first, which is all a scan for the first needs.
  static std::uint64_t zero_bytes(std::uint64_t x) {
    // For the bytes 05 00 the low byte of the word is 05 and gives no mark, and the next gives
    // 0x80, bit 15 of the word.
    return (x - 0x0101010101010101ULL) & ~x & 0x8080808080808080ULL;
  }

  // Where the first byte that needs quotes is in `text` from `at`, or its
  // size: eight bytes at a time, against each of the four at once.
  std::size_t first_special(std::string_view text, std::size_t at) const {
    if constexpr (std::endian::native == std::endian::little) {
      for (; at + 8 <= text.size(); at += 8) {
        std::uint64_t w = 0;
        std::memcpy(&w, text.data() + at, 8);
        // XOR turns a byte equal to the sought one into zero. A false mark can only lie above a
        // true one in the same word, so the lowest bit of the four combined is still exact.
        const std::uint64_t hit = zero_bytes(w ^ delimiter_word_) | zero_bytes(w ^ quote_word_) |
                                  zero_bytes(w ^ kCrWord) | zero_bytes(w ^ kLfWord);
        // On a little-endian machine the lowest byte is the first in memory: a mark at bit 23
        // means 23 / 8 = 2, the third byte.
        if (hit != 0) return at + static_cast<std::size_t>(std::countr_zero(hit)) / 8;
      }
    }
    // Handles the last bytes, fewer than eight, and the whole text on a big-endian machine.
    for (; at < text.size(); ++at) {
      if (specials_[static_cast<unsigned char>(text[at])]) return at;
    }
    return text.size();
  }

  static char* put(char* p, std::string_view bytes) {
    if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
    return p + bytes.size();
  }

  // The field enclosed in quotes, each quote in it doubled.
  char* put_quoted(char* p, std::string_view f) const {
    *p++ = quote_;
    for (std::size_t at = 0; at < f.size();) {
      const auto* q = static_cast<const char*>(std::memchr(f.data() + at, quote_, f.size() - at));
      // The run includes the quote it found, and one more is added after it: `a"b` copies `a"`,
      // adds `"`, then copies `b`, giving `"a""b"`. An empty field is just the two enclosing
      // quotes.
      const std::size_t end = q == nullptr ? f.size() : static_cast<std::size_t>(q - f.data()) + 1;
      p = put(p, f.substr(at, end - at));
      if (q != nullptr) *p++ = quote_;
      at = end;
    }
    *p++ = quote_;
    return p;
  }

  // A field that needs no quotes is copied whole; a quoted one in runs
  // between its quote characters.
  void field(std::string_view f, bool force) {
    if (!force && !quote_all_ && first_special(f, 0) == f.size()) {
      record_.append(f);
      return;
    }
    const std::size_t at = record_.size();
    // Room for the worst case, every byte a quote plus the two enclosing ones; for `a"b` that is
    // 8, of which 6 are used.
    record_.resize_and_overwrite(at + 2 * f.size() + 2, [&](char* out, std::size_t) {
      return static_cast<std::size_t>(put_quoted(out + at, f) - out);
    });
  }

  Status hand_over() {
    if (record_.empty()) return ok();
    auto written = out_.write(record_);
    // Cleared whether or not the write succeeded, so a failed piece is not offered again.
    record_.clear();
    if (!written) return csv_error(written.error().message);
    return ok();
  }

  EncodedFile out_;
  char delimiter_;
  char quote_;
  bool quote_all_;
  bool header_;
  std::string null_text_;
  std::vector<bool> enclosed_;
  std::string terminator_;
  std::array<bool, 256> specials_;
  static constexpr std::uint64_t kByteWord = 0x0101010101010101ULL;
  static constexpr std::uint64_t kCrWord = kByteWord * '\r';
  static constexpr std::uint64_t kLfWord = kByteWord * '\n';
  // These two initialisers read delimiter_ and quote_, so they must stay declared after them:
  // members are initialised in order of declaration.
  std::uint64_t delimiter_word_ = kByteWord * static_cast<unsigned char>(delimiter_);
  std::uint64_t quote_word_ = kByteWord * static_cast<unsigned char>(quote_);
  std::string null_field_;
  std::string record_;
  std::vector<std::string> fields_;
  std::vector<std::string_view> views_;
  std::optional<std::size_t> width_;
  bool finished_ = false;
  std::optional<std::uint64_t> total_;
};

// --- JSON --------------------------------------------------------------------

void write_json_cell(std::string& out, const Cell& cell) {
  switch (cell.kind()) {
    case CellKind::null:
      out += "null";
      return;
    case CellKind::boolean:
      out += std::get<Cell::Bool>(cell.v).value ? "true" : "false";
      return;
    case CellKind::json: {
      // The value's own text, checked but never read into doubles: a number
      // keeps every digit, and one beyond a double's range stays a number.
      const auto& j = std::get<Cell::Json>(cell.v);
      // Text that was shortened or does not pass the check would break the document, so it is
      // written as a JSON string instead.
      if (!j.truncated && json::check_text(j.value)) {
        out += trim_ascii(j.value);
        return;
      }
      json::write_escaped(out, j.value);
      return;
    }
    default:
      // Number cells come this way too and are written as strings, which keeps their digits as
      // they are.
      json::write_escaped(out, cell.to_text().value_or(std::string()));
      return;
  }
}

// Compares the trimmed, lower-cased name as a whole: ` JSONB ` matches, `json[]` does not.
bool is_json_type(std::string_view type_name) {
  std::string t(trim_unicode_space(type_name));
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t == "json" || t == "jsonb";
}

// Writes one array with an object per row, in UTF-8 whatever encoding the options name. Columns
// with the same name share one key, since a repeated key would be ambiguous to a reader.
class JsonWriter final : public ExportWriter {
 public:
  explicit JsonWriter(CountingFile out) : out_(std::move(out)) {}

  Status begin(std::span<const ColumnMeta> columns) override {
    names_.clear();
    slot_of_.clear();
    json_slot_.clear();
    std::unordered_map<std::string, std::size_t> first;
    for (const ColumnMeta& c : columns) {
      // A name keeps its first position and maps later columns to it: `id, name, id` gives the
      // names `id, name` and the slots 0, 1, 0.
      auto [it, fresh] = first.try_emplace(c.name, names_.size());
      if (fresh) {
        names_.push_back(c.name);
        json_slot_.push_back(is_json_type(c.type_name));
      }
      slot_of_.push_back(it->second);
    }
    return out_.write("[");
  }

  Status write_rows(std::vector<Row>& rows) override {
    std::vector<const Cell*> slots;
    for (const Row& row : rows) {
      // The comma comes before each row but the first, so no trailing comma is left at the end.
      // rows_ runs across batches, which keeps this right at their borders.
      chunk_.assign(rows_ == 0 ? "\n  " : ",\n  ");
      ++rows_;
      slots.assign(names_.size(), nullptr);
      const std::size_t n = std::min(row.size(), slot_of_.size());
      // A later column overwrites an earlier one in the same slot: with slots 0, 1, 0 the row (1,
      // "a", 2) becomes {"id":"2","name":"a"} for number cells. A slot the row does not reach
      // stays null and its key is left out.
      for (std::size_t i = 0; i < n; ++i) slots[slot_of_[i]] = &row[i];
      chunk_ += '{';
      bool first = true;
      for (std::size_t s = 0; s < slots.size(); ++s) {
        if (!slots[s]) continue;
        // In a JSON column `null` is the JSON value; SQL NULL leaves the key out.
        if (json_slot_[s] && slots[s]->is_null()) continue;
        if (!first) chunk_ += ',';
        first = false;
        json::write_escaped(chunk_, names_[s]);
        chunk_ += ':';
        write_json_cell(chunk_, *slots[s]);
      }
      chunk_ += '}';
      ZV_TRY(out_.write(chunk_));
    }
    return ok();
  }

  std::uint64_t bytes_written() const override { return out_.count(); }
  std::optional<std::string> notice() const override { return out_.notice(); }

  Result<std::uint64_t> finish() override {
    // Closes the array opened by begin; with no rows the file is `[`, a line break, `]` and a line
    // break.
    ZV_TRY(out_.write("\n]\n"));
    ZV_TRY(out_.commit());
    return out_.count();
  }

 private:
  CountingFile out_;
  std::vector<std::string> names_;
  std::vector<std::size_t> slot_of_;
  std::vector<bool> json_slot_;
  std::string chunk_;
  std::uint64_t rows_ = 0;
};

// --- SQL INSERT ----------------------------------------------------------------

// Digits, signs, points and exponents only, in the shape of a decimal number:
// anything else a number cell holds ("1-2", "NaN", "1,5") is quoted.
bool bare_number(std::string_view text) { return is_decimal_number(text); }

// Builds each statement whole in statement_ before writing it, so a cell that cannot be turned
// into a literal leaves no half statement behind. The dialect is held by reference and must
// outlive the writer.
class SqlInsertWriter final : public ExportWriter {
 public:
  SqlInsertWriter(EncodedFile out, const SqlDialect& d, std::string table, std::uint64_t per_statement)
      : out_(std::move(out)), dialect_(d), table_(std::move(table)), per_statement_(per_statement) {}

  Status begin(std::span<const ColumnMeta> columns) override {
    column_list_.clear();
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) column_list_ += ", ";
      column_list_ += dialect_.quote_identifier(columns[i].name);
    }
    if (std::string_view preamble = dialect_.script_preamble();
        !preamble.empty() && !preamble_written_) {
      preamble_written_ = true;
      return write(std::string(preamble));
    }
    return ok();
  }

  Status write_rows(std::vector<Row>& rows) override {
    // Statements do not span batches: 250 rows at 100 per statement give 100, 100 and 50.
    // per_statement_ must be at least 1 or the loop would not advance; rows_per_statement sees to
    // that.
    for (std::size_t start = 0; start < rows.size(); start += per_statement_) {
      const std::size_t end = std::min<std::size_t>(rows.size(), start + per_statement_);
      statement_ = fmt::format("INSERT INTO {} ({}) VALUES\n  ", table_, column_list_);
      for (std::size_t r = start; r < end; ++r) {
        if (r > start) statement_ += ",\n  ";
        statement_ += '(';
        for (std::size_t c = 0; c < rows[r].size(); ++c) {
          if (c > 0) statement_ += ", ";
          ZV_TRY(value(rows[r][c]));
        }
        statement_ += ')';
      }
      statement_ += ";\n";
      ZV_TRY(write(statement_));
    }
    return ok();
  }

  std::uint64_t bytes_written() const override { return out_.file().count(); }
  std::optional<std::string> notice() const override { return out_.file().notice(); }

  Result<std::uint64_t> finish() override {
    ZV_TRY(out_.file().commit());
    return out_.file().count();
  }

 private:
  Status value(const Cell& cell) {
    switch (cell.kind()) {
      case CellKind::null:
        statement_ += "NULL";
        return ok();
      case CellKind::number: {
        const std::string& n = std::get<Cell::Number>(cell.v).value;
        // A number in plain decimal form goes bare; other content is quoted by the dialect so that
        // it cannot act as SQL.
        statement_ += bare_number(n) ? n : dialect_.script_string_literal(n);
        return ok();
      }
      case CellKind::boolean:
        statement_ += dialect_.boolean_literal(std::get<Cell::Bool>(cell.v).value);
        return ok();
      case CellKind::binary: {
        // The literal is made from head_hex alone, so a shortened value would be written short;
        // check_whole_rows is the test that finds such cells.
        ZV_ASSIGN_OR_RETURN(std::string lit, dialect_.binary_literal(std::get<Cell::Binary>(cell.v).head_hex));
        statement_ += lit;
        return ok();
      }
      case CellKind::unsupported: {
        const auto& u = std::get<Cell::Unsupported>(cell.v);
        statement_ += u.value ? dialect_.script_string_literal(*u.value) : std::string("NULL");
        return ok();
      }
      default:
        statement_ += dialect_.script_string_literal(cell.to_text().value_or(std::string()));
        return ok();
    }
  }

  Status write(const std::string& text) {
    auto written = out_.write(text);
    if (!written) {
      const Error& e = written.error();
      // A storage error already has its final wording. Others, such as a character the encoding
      // cannot hold, are wrapped as a file error.
      return e.kind == ErrorKind::storage ? e : file_error(e.message);
    }
    return ok();
  }

  EncodedFile out_;
  const SqlDialect& dialect_;
  std::string table_;
  std::uint64_t per_statement_;
  std::string column_list_;
  std::string statement_;
  bool preamble_written_ = false;
};

// --- XLSX --------------------------------------------------------------------

struct WorkbookFree {
  void operator()(lxw_workbook* wb) const { lxw_workbook_free(wb); }
};
using Workbook = std::unique_ptr<lxw_workbook, WorkbookFree>;

Error excel_error(std::string_view text) {
  return Error::storage(fmt::format("Excel export failed: {}", text));
}

// The process id, a counter shared by all threads and a random number keep simultaneous exports in
// one folder apart.
std::string work_file_name(const std::string& dir) {
  static std::atomic<std::uint64_t> counter{0};
  std::random_device rd;
  return fmt::format("{}/.zv-export-{}-{}-{:08x}.xlsx", dir, ::getpid(), counter.fetch_add(1), rd());
}

std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  // For a file directly under the root, the part before the slash would be empty.
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// Rows arrive in order, so the workbook runs in the library's constant-memory
// mode: each finished row goes to a working file and memory stays flat. The
// package is assembled in the private work folder and copied into the target's
// temporary at finish.
class XlsxWriter final : public ExportWriter {
 public:
  static Result<std::unique_ptr<XlsxWriter>> open(const std::string& path, const WriterOptions& o) {
    auto w = std::unique_ptr<XlsxWriter>(new XlsxWriter());
    w->path_ = path;
    // Without a work folder the target's own folder takes the working files.
    w->dir_ = o.work_dir.empty() ? folder_of(path) : o.work_dir;
    w->work_ = work_file_name(w->dir_);
    lxw_workbook_options opts{};
    // This mode needs rows in ascending order, since a finished row has left memory and cannot be
    // changed.
    opts.constant_memory = LXW_TRUE;
    opts.tmpdir = w->dir_.data();
    opts.use_zip64 = LXW_TRUE;
    w->book_.reset(workbook_new_opt(w->work_.c_str(), &opts));
    if (!w->book_) return excel_error("the workbook could not be created.");
    w->sheet_ = workbook_add_worksheet(w->book_.get(), nullptr);
    if (!w->sheet_) return excel_error("the worksheet could not be created.");
    return w;
  }

  ~XlsxWriter() override {
    // The workbook is released first, then the working file is removed. After a successful close
    // finish has cleared work_, so this removal serves exports that were abandoned or failed to
    // close.
    book_.reset();
    if (!work_.empty()) ::unlink(work_.c_str());
  }

  Status begin(std::span<const ColumnMeta> columns) override {
    if (columns.size() > kMaxSheetColumns) return too_many_columns();
    for (std::size_t i = 0; i < columns.size(); ++i) {
      ZV_TRY(string_cell(0, i, columns[i].name));
    }
    // Row 0 holds the column names, so data starts at 1 and the header counts towards the sheet's
    // row limit.
    next_row_ = 1;
    return ok();
  }

  Status write_rows(std::vector<Row>& rows) override {
    if (next_row_ + rows.size() > kMaxSheetRows) {
      return Error::invalid_input("Excel sheets hold at most 1,048,576 rows. Export CSV instead.");
    }
    // The widths of the whole batch are checked before any cell is written, so a batch refused
    // here leaves the sheet as it was.
    for (const Row& row : rows) {
      if (row.size() > kMaxSheetColumns) return too_many_columns();
    }
    for (std::size_t k = 0; k < rows.size(); ++k) {
      const auto r = static_cast<lxw_row_t>(next_row_ + k);
      for (std::size_t j = 0; j < rows[k].size(); ++j) {
        const Cell& cell = rows[k][j];
        const auto col = static_cast<lxw_col_t>(j);
        switch (cell.kind()) {
          case CellKind::null:
            break;
          case CellKind::boolean:
            ZV_TRY(check(worksheet_write_boolean(sheet_, r, col, std::get<Cell::Bool>(cell.v).value, nullptr)));
            break;
          case CellKind::number: {
            const std::string& text = std::get<Cell::Number>(cell.v).value;
            // A number that a double cannot carry faithfully is stored as text, which keeps its
            // digits.
            if (auto n = spreadsheet_number(text)) {
              ZV_TRY(check(worksheet_write_number(sheet_, r, col, *n, nullptr)));
            } else {
              ZV_TRY(string_cell(r, j, text));
            }
            break;
          }
          default:
            ZV_TRY(string_cell(r, j, cell.to_text().value_or(std::string())));
        }
      }
    }
    next_row_ += rows.size();
    estimate_ += 8 * rows.size();
    return ok();
  }

  // A running estimate from text lengths and row counts, as the package's real size is known only
  // after finish.
  std::uint64_t bytes_written() const override { return estimate_; }
  std::optional<std::string> notice() const override { return notice_; }

  Result<std::uint64_t> finish() override {
    // workbook_close frees the workbook even when it fails, so ownership is released first;
    // otherwise the destructor would free it again.
    const lxw_error closed = workbook_close(book_.release());
    if (closed != LXW_NO_ERROR) return excel_error(lxw_strerror(closed));
    auto placed = copy_into_place();
    ::unlink(work_.c_str());
    // Tells the destructor that nothing is left to remove.
    work_.clear();
    return placed;
  }

 private:
  XlsxWriter() = default;

  static Error too_many_columns() { return Error::invalid_input("Excel sheets hold at most 16,384 columns."); }

  Status check(lxw_error e) {
    if (e == LXW_NO_ERROR) return ok();
    return excel_error(lxw_strerror(e));
  }

  Status string_cell(std::size_t row, std::size_t col, std::string_view text) {
    // The library takes C strings: a NUL would silently cut the value.
    if (text.find('\0') != std::string_view::npos) {
      return excel_error("The text holds a NUL character, which a spreadsheet cell cannot hold.");
    }
    // A string_view need not end in a NUL, which the library relies on, so the text is copied.
    std::string owned(text);
    estimate_ += owned.size();
    return check(worksheet_write_string(sheet_, static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(col),
                                        owned.c_str(), nullptr));
  }

  Result<std::uint64_t> copy_into_place() {
    const int fd = ::open(work_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return file_error(std::error_code(errno, std::generic_category()));
    auto target = AtomicFileWriter::create(path_);
    if (!target) {
      ::close(fd);
      if (target.error().kind == ErrorKind::invalid_input) return target.error();
      return file_error(target.error().message);
    }
    std::string buf(kFileBufferBytes, '\0');
    std::uint64_t total = 0;
    while (true) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      // A signal interrupted the read before any data came; it is simply tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // errno is saved first because close may change it.
        const int err = errno;
        ::close(fd);
        return file_error(std::error_code(err, std::generic_category()));
      }
      if (n == 0) break;
      total += static_cast<std::uint64_t>(n);
      auto w = target->write(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      if (!w) {
        ::close(fd);
        return file_error(w.error().message);
      }
    }
    ::close(fd);
    auto committed = target->commit();
    if (!committed) return file_error(committed.error().message);
    // Taken after the commit, and kept because `target` ends with this function.
    notice_ = target->notice();
    return total;
  }

  std::string path_;
  std::string dir_;
  std::string work_;
  Workbook book_;
  lxw_worksheet* sheet_ = nullptr;
  std::uint64_t next_row_ = 0;
  std::uint64_t estimate_ = 0;
  std::optional<std::string> notice_;
};

std::uint64_t rows_per_statement(const SqlDialect& d, std::uint32_t wished) {
  // This flavor gets one row per INSERT, whatever was asked.
  if (d.flavor() == SqlFlavor::oracle) return 1;
  const std::uint64_t asked = std::clamp<std::uint64_t>(wished, 1, kMaxSqlBatchRows);
  // Takes the smaller of the dialect's limit and the clamped wish, but at least 1: a wish of 0
  // gives 1, and so does a dialect limit of 0.
  return std::max<std::uint64_t>(1, std::min<std::uint64_t>(d.max_insert_rows(), asked));
}

}  // namespace

// A writer that takes no text reads the text as text cells.
Status ExportWriter::write_text_rows(const TextRows& rows) {
  // Runs over the fields with one index across all rows and passes the result to the writer's own
  // write_rows, so such values arrive as text cells even when they look like numbers.
  std::vector<Row> cells(rows.rows());
  for (std::size_t r = 0, i = 0; r < cells.size(); ++r) {
    cells[r].reserve(rows.width);
    for (std::size_t c = 0; c < rows.width; ++c, ++i) {
      cells[r].push_back(rows.null(i) ? Cell::null() : Cell::text(std::string(rows.field(i))));
    }
  }
  return write_rows(cells);
}

// Reads an optional sign, digits with at most one point, and an optional exponent, and accepts
// only if that uses the whole text. `-1.5e3`, `.5` and `5.` pass; `.`, `1e` and `1.2.3` do not.
bool is_decimal_number(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  std::size_t digits = 0;
  bool point = false;
  for (; i < t.size(); ++i) {
    if (t[i] >= '0' && t[i] <= '9') {
      ++digits;
    } else if (t[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (digits == 0) return false;
  if (i == t.size()) return true;
  if (t[i] != 'e' && t[i] != 'E') return false;
  ++i;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  std::size_t exp_digits = 0;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) ++exp_digits;
  return exp_digits > 0 && i == t.size();
}

std::optional<double> spreadsheet_number(std::string_view text) {
  double value = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (first != last && *first == '+') ++first;  // from_chars takes no plus sign
  auto [end, ec] = std::from_chars(first, last, value);
  // Trailing characters or a value out of range, such as 1e400, mean the text is not usable as a
  // number.
  if (ec != std::errc() || end != last) return std::nullopt;
  std::size_t skip = 0;
  while (skip < text.size() && (text[skip] == '+' || text[skip] == '-')) ++skip;
  const auto digits = std::count_if(text.begin() + static_cast<std::ptrdiff_t>(skip), text.end(),
                                    [](char c) { return c >= '0' && c <= '9'; });
  // from_chars also reads `inf` and `nan`, which a cell cannot hold as numbers. A double is sure
  // to keep 15 decimal digits, so 1234567890123456 with its 16 stays text. Zeros and exponent
  // digits count as well, which errs towards text.
  if (!std::isfinite(value) || digits > 15) return std::nullopt;
  return value;
}

Status check_whole_rows(std::span<const Row> rows) {
  for (const Row& row : rows) {
    for (const Cell& cell : row) {
      bool cut = false;
      if (const auto* t = std::get_if<Cell::Text>(&cell.v)) cut = t->truncated.has_value();
      if (const auto* j = std::get_if<Cell::Json>(&cell.v)) cut = j->truncated.has_value();
      // Two hex digits stand for one byte: a length of 4 with 6 digits is a shortened value.
      if (const auto* b = std::get_if<Cell::Binary>(&cell.v)) cut = b->head_hex.size() < 2 * b->length;
      if (cut) return Error::invalid_input(kShortenedRowsMessage);
    }
  }
  return ok();
}

std::optional<std::string> ExportWriter::notice() const { return std::nullopt; }

// Every option is checked before CountingFile::create, so a refused request does not touch the
// file system. The SQL writer keeps a reference to the dialect in `target`, which has to live as
// long as the writer.
Result<std::unique_ptr<ExportWriter>> open_export_writer(const std::string& path, ExportFormat format,
                                                         const WriterOptions& options,
                                                         const std::optional<SqlTarget>& target) {
  std::string table;
  std::uint64_t per_statement = 1;
  if (format == ExportFormat::sql_insert) {
    if (!target || target->dialect == nullptr) {
      return Error::invalid_input("SQL export needs a target table.");
    }
    const SqlDialect& d = *target->dialect;
    const std::string_view named =
        options.sql_table ? trim_unicode_space(*options.sql_table) : std::string_view();
    // A name that is absent or blank falls back to the target object; a given one is quoted as a
    // single identifier.
    table = named.empty() ? d.qualified_table(target->object) : d.quote_identifier(named);
    per_statement = rows_per_statement(d, options.sql_batch_rows);
  }
  // Leaves early because the library writes its own file; the text encoding and the CSV options
  // play no part.
  if (format == ExportFormat::xlsx) {
    ZV_ASSIGN_OR_RETURN(std::unique_ptr<XlsxWriter> x, XlsxWriter::open(path, options));
    return std::unique_ptr<ExportWriter>(std::move(x));
  }
  char delimiter = ',';
  char quote = '"';
  if (format == ExportFormat::csv) {
    ZV_ASSIGN_OR_RETURN(delimiter, csv_option_char(options.delimiter, "delimiter"));
    ZV_ASSIGN_OR_RETURN(quote, csv_option_char(options.quote, "quote"));
    ZV_TRY(check_csv_pair(delimiter, quote));
  }
  ZV_ASSIGN_OR_RETURN(CountingFile file, CountingFile::create(path));
  if (format == ExportFormat::json) return std::unique_ptr<ExportWriter>(new JsonWriter(std::move(file)));
  // The mark is already in file bytes, so it goes in before the encoder is attached; through the
  // encoder it would fail as invalid UTF-8. It is included in the byte count.
  ZV_TRY(file.write(byte_order_mark(options.encoding)));
  EncodedFile encoded(std::move(file), options.encoding);
  if (format == ExportFormat::csv) {
    return std::unique_ptr<ExportWriter>(new CsvWriter(std::move(encoded), options, delimiter, quote));
  }
  return std::unique_ptr<ExportWriter>(
      new SqlInsertWriter(std::move(encoded), *target->dialect, std::move(table), per_statement));
}

}  // namespace zv::core::transfer
