#include "core/transfer/import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "core/file_io.h"
#include "core/json/check.h"
#include "core/json/json.h"
#include "core/text.h"
#include "core/transfer/encoding.h"
#include "core/transfer/export.h"

namespace zv::core::transfer {

namespace {

Error csv_error(std::string_view text) {
  return Error::invalid_input(fmt::format("CSV error: {}", text));
}
Error json_read_error(std::string_view text) {
  return Error::invalid_input(fmt::format("JSON error: {}", text));
}

// A regular file opened for reading through the helper for files that are
// sent on, so a FIFO or a device is refused unread and another user's link
// cannot lend us one of this user's files to send.
class InputFile {
 public:
  static Result<InputFile> open(const std::string& path) {
    ZV_ASSIGN_OR_RETURN(UserFile user, open_source_file(path, kImportCopyAdvice));
    InputFile f(user.fd.release());
    const struct stat& st = user.info;
    f.stamp_.size = static_cast<std::uint64_t>(st.st_size);
    f.stamp_.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    f.stamp_.inode = st.st_ino;
    f.stamp_.device = st.st_dev;
    return f;
  }
  InputFile(InputFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), stamp_(o.stamp_) {}
  InputFile& operator=(InputFile&&) = delete;
  ~InputFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  /// Bytes read into `buf`; 0 at the end.
  Result<std::size_t> read(char* buf, std::size_t n) {
    while (true) {
      const ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return file_error(std::error_code(errno, std::generic_category()));
    }
  }
  const FileStamp& stamp() const { return stamp_; }

 private:
  explicit InputFile(int fd) : fd_(fd) {}
  int fd_ = -1;
  FileStamp stamp_;
};

// The file's text as UTF-8, appended chunk by chunk.
class DecodedInput {
 public:
  DecodedInput(InputFile file, TextEncoding e, std::size_t chunk)
      : file_(std::move(file)), decoder_(e), raw_(chunk, '\0') {}
  /// Appends the next decoded chunk to `out`; false at the end of the file.
  Result<bool> fill(std::string& out) {
    if (done_) return false;
    ZV_ASSIGN_OR_RETURN(std::size_t n, file_.read(raw_.data(), raw_.size()));
    if (n == 0) {
      decoder_.finish(out);
      done_ = true;
      return true;
    }
    decoder_.decode(std::string_view(raw_.data(), n), out);
    return true;
  }
  const FileStamp& stamp() const { return file_.stamp(); }

 private:
  InputFile file_;
  TextDecoder decoder_;
  std::string raw_;
  bool done_ = false;
};

// --- CSV ---------------------------------------------------------------------

// Records end at LF, CR or CR LF; a field may be enclosed in the quote, which
// is doubled inside; no escapes, no comments, no trimming. Line breaks at the
// start of a record are skipped, so blank lines give no record. Malformed
// quoting never fails.
class CsvParser {
 public:
  enum class Got : std::uint8_t { record, end };
  enum class Oversize : std::uint8_t { no, bytes, fields };
  CsvParser(DecodedInput in, char delimiter, char quote)
      : in_(std::move(in)), delimiter_(delimiter), quote_(quote) {}

  /// A record into `fields`; `oversize` when it went past the record limit
  /// (its bytes, each field after the first costing kImportFieldCost besides
  /// its text) or the field limit. An oversize record's fields are not kept.
  Result<Got> next(std::vector<std::string>& fields, Oversize& oversize) {
    fields.clear();
    quoted_.clear();
    oversize = Oversize::no;
    std::size_t bytes = 0;
    enum class S : std::uint8_t { start_record, start_field, in_field, in_quoted, quote_in_quoted };
    S s = S::start_record;
    std::string field;
    bool opened_quoted = false;
    auto end_field = [&] {
      // Each field after the first costs its own keeping, so that a line of
      // delimiters alone meets the bound; a one-field record keeps it whole.
      if (oversize == Oversize::no && !fields.empty()) {
        bytes += kImportFieldCost;
        if (fields.size() >= kMaxImportRecordFields) {
          oversize = Oversize::fields;
        } else if (bytes > kMaxImportRecordBytes) {
          oversize = Oversize::bytes;
        }
      }
      if (oversize != Oversize::no) {
        fields.clear();
        quoted_.clear();
        field.clear();
        return;
      }
      fields.push_back(std::move(field));
      quoted_.push_back(opened_quoted);
      field.clear();
      opened_quoted = false;
    };
    auto add = [&](char c) {
      if (oversize != Oversize::no) return;
      if (++bytes > kMaxImportRecordBytes) {
        oversize = Oversize::bytes;
        fields.clear();
        quoted_.clear();
        field.clear();
        return;
      }
      field.push_back(c);
    };
    while (true) {
      if (pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
        if (failed_) return Got::end;
        auto more = in_.fill(buf_);
        if (!more) {
          failed_ = true;
          return std::move(more).error();
        }
        if (!*more && buf_.empty()) {
          if (s == S::start_record) return Got::end;
          end_field();
          return Got::record;
        }
        continue;
      }
      const char c = buf_[pos_++];
      switch (s) {
        case S::start_record:
          if (c == '\r' || c == '\n') break;
          s = S::start_field;
          [[fallthrough]];
        case S::start_field:
          if (c == quote_) {
            opened_quoted = true;
            s = S::in_quoted;
          } else if (c == delimiter_) {
            end_field();
          } else if (c == '\r' || c == '\n') {
            end_field();
            return line_end(c);
          } else {
            add(c);
            s = S::in_field;
          }
          break;
        case S::in_field:
          if (c == delimiter_) {
            end_field();
            s = S::start_field;
          } else if (c == '\r' || c == '\n') {
            end_field();
            return line_end(c);
          } else {
            add(c);
          }
          break;
        case S::in_quoted:
          if (c == quote_) {
            s = S::quote_in_quoted;
          } else {
            add(c);
          }
          break;
        case S::quote_in_quoted:
          if (c == quote_) {
            add(c);
            s = S::in_quoted;
          } else if (c == delimiter_) {
            end_field();
            s = S::start_field;
          } else if (c == '\r' || c == '\n') {
            end_field();
            return line_end(c);
          } else {
            add(c);
            s = S::in_field;
          }
          break;
      }
    }
  }
  const FileStamp& stamp() const { return in_.stamp(); }
  /// Whether field i of the last record opened with the quote.
  bool quoted(std::size_t i) const { return i < quoted_.size() && quoted_[i]; }

 private:
  // A CR followed by LF is one terminator; the LF is left for the next record
  // to skip.
  Got line_end(char) { return Got::record; }

  DecodedInput in_;
  char delimiter_;
  char quote_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool failed_ = false;
  std::vector<bool> quoted_;
};

Result<std::unique_ptr<CsvParser>> open_csv(const ImportFile& source) {
  ZV_ASSIGN_OR_RETURN(char delimiter, csv_option_char(source.options.delimiter, "delimiter"));
  ZV_ASSIGN_OR_RETURN(char quote, csv_option_char(source.options.quote, "quote"));
  ZV_TRY(check_csv_pair(delimiter, quote));
  ZV_ASSIGN_OR_RETURN(InputFile file, InputFile::open(source.path));
  return std::make_unique<CsvParser>(DecodedInput(std::move(file), source.options.encoding, kDecodeBufferBytes),
                                     delimiter, quote);
}

class CsvRows final : public RowStream {
 public:
  CsvRows(std::unique_ptr<CsvParser> p, CsvOptions o, std::vector<SourceSelector> s)
      : parser_(std::move(p)), options_(std::move(o)), selectors_(std::move(s)) {}

  std::optional<RowItem> next() override {
    if (ended_) return std::nullopt;
    CsvParser::Oversize oversize = CsvParser::Oversize::no;
    auto got = parser_->next(fields_, oversize);
    if (got && *got == CsvParser::Got::record && options_.has_header && !header_skipped_) {
      header_skipped_ = true;
      got = parser_->next(fields_, oversize);
    }
    header_skipped_ = true;
    if (!got) {
      ended_ = true;
      return RowItem{index_++, csv_error(got.error().message), true};
    }
    if (*got == CsvParser::Got::end) {
      ended_ = true;
      return std::nullopt;
    }
    const std::uint64_t index = index_++;
    if (oversize == CsvParser::Oversize::bytes) {
      return RowItem{index, Error::invalid_input(fmt::format("Row {} is larger than 64 MiB.", index + 1))};
    }
    if (oversize == CsvParser::Oversize::fields) {
      return RowItem{index, Error::invalid_input(fmt::format("Row {} has more than {} fields.",
                                                             index + 1, kMaxImportRecordFields))};
    }
    ImportRow row;
    row.reserve(selectors_.size());
    for (const SourceSelector& s : selectors_) {
      const std::uint32_t p = *s.position;
      if (p >= fields_.size()) {
        return RowItem{index, Error::invalid_input(fmt::format("Row {} has no field {}.", index + 1,
                                                               std::uint64_t{p} + 1))};
      }
      row.push_back(csv_cell(fields_[p], options_, parser_->quoted(p)));
    }
    return RowItem{index, std::move(row)};
  }
  const FileStamp& stamp() const override { return parser_->stamp(); }

 private:
  std::unique_ptr<CsvParser> parser_;
  CsvOptions options_;
  std::vector<SourceSelector> selectors_;
  std::vector<std::string> fields_;
  std::uint64_t index_ = 0;
  bool header_skipped_ = false;
  bool ended_ = false;
};

// --- JSON --------------------------------------------------------------------

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Finds one object after another in the file, an element of an array or one
// of a sequence, without parsing it: only its extent (depth, strings). The
// object's own text is then parsed on its own, so memory holds one object.
class JsonObjects {
 public:
  enum class Shape : std::uint8_t { empty, array, sequence, other };

  explicit JsonObjects(DecodedInput in) : in_(std::move(in)) {}

  /// Reads up to the first character that is not white space.
  Result<Shape> start() {
    ZV_ASSIGN_OR_RETURN(bool any, skip_space());
    if (!any) return Shape::empty;
    if (buf_[pos_] == '[') {
      take();
      array_ = true;
      return Shape::array;
    }
    if (buf_[pos_] == '{') return Shape::sequence;
    return Shape::other;
  }

  /// The next object's text; nullopt at the end. An error ends the reading,
  /// except an array element that is not an object: it is passed over (and
  /// answered as its error) when the array goes on after it.
  Result<std::optional<std::string>> next() {
    if (ended_) return std::optional<std::string>();
    skipped_ = false;
    auto r = read_next();
    if ((!r && !skipped_) || (r && !*r)) ended_ = true;
    return r;
  }
  /// The last error of `next` was a passed-over element: reading goes on.
  bool skipped() const { return skipped_; }
  const FileStamp& stamp() const { return in_.stamp(); }

 private:
  Result<std::optional<std::string>> read_next() {
    ZV_ASSIGN_OR_RETURN(bool any, skip_space());
    if (array_) {
      if (!any) return json_read_error(at("EOF while parsing a list"));
      if (buf_[pos_] == ']') {
        return std::optional<std::string>();
      }
      if (count_ > 0) {
        if (buf_[pos_] != ',') return json_read_error(at("expected `,` or `]`"));
        take();
        ZV_ASSIGN_OR_RETURN(any, skip_space());
        if (!any) return json_read_error(at("EOF while parsing a list"));
      }
    } else if (!any) {
      return std::optional<std::string>();
    }
    if (buf_[pos_] != '{') {
      Error e = json_read_error(at("expected an object"));
      if (!array_) return e;
      ++count_;
      ZV_ASSIGN_OR_RETURN(bool passed, pass_element());
      skipped_ = passed;
      return e;
    }
    ++count_;
    std::string text;
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    while (true) {
      if (pos_ == buf_.size()) {
        ZV_ASSIGN_OR_RETURN(bool more, refill());
        if (!more) return json_read_error(at("EOF while parsing an object"));
        continue;
      }
      const char c = take();
      if (text.size() >= kMaxImportRecordBytes) {
        return json_read_error(fmt::format("object {} is larger than 64 MiB", count_));
      }
      text.push_back(c);
      if (in_string) {
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          in_string = false;
        }
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return std::optional<std::string>(std::move(text));
      }
    }
  }

  // Reads past an element that is not an object, up to the `,` or `]` after
  // it; false when the array does not stay well formed (an element that does
  // not close, or closes more than it opened).
  Result<bool> pass_element() {
    std::size_t depth = 0;
    std::size_t bytes = 0;
    bool in_string = false;
    bool escaped = false;
    while (true) {
      if (pos_ == buf_.size()) {
        ZV_ASSIGN_OR_RETURN(bool more, refill());
        if (!more) return false;
        continue;
      }
      const char c = buf_[pos_];
      if (!in_string && depth == 0 && (c == ',' || c == ']')) return true;
      take();
      if (++bytes > kMaxImportRecordBytes) return false;
      if (in_string) {
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          in_string = false;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth == 0) return false;
        --depth;
      }
    }
  }

  std::string at(std::string_view what) const {
    return fmt::format("{} at line {} column {}", what, line_, column_);
  }

  char take() {
    const char c = buf_[pos_++];
    if (c == '\n') {
      ++line_;
      column_ = 1;
    } else {
      ++column_;
    }
    return c;
  }

  Result<bool> refill() {
    buf_.clear();
    pos_ = 0;
    while (buf_.empty()) {
      ZV_ASSIGN_OR_RETURN(bool more, in_.fill(buf_));
      if (!more) return false;
    }
    return true;
  }

  // True when a character that is not white space is at pos_.
  Result<bool> skip_space() {
    while (true) {
      while (pos_ < buf_.size() && json_space(buf_[pos_])) take();
      if (pos_ < buf_.size()) return true;
      ZV_ASSIGN_OR_RETURN(bool more, refill());
      if (!more) return false;
    }
  }

  DecodedInput in_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool array_ = false;
  bool ended_ = false;
  bool skipped_ = false;
  std::uint64_t count_ = 0;
  std::uint64_t line_ = 1;
  std::uint64_t column_ = 1;
};

using RawObject = std::vector<std::pair<std::string, std::string>>;

// The members of one object, key to raw value text, in file order; a repeated
// key keeps its last value in its first place.
Result<RawObject> parse_object(const std::string& text) {
  // Each member is kept as its own text, so a number of any size is taken as
  // written.
  auto parsed = json::parse_any_number(text);
  if (!parsed) return json_read_error(parsed.error().text(text));
  RawObject out;
  std::unordered_map<std::string_view, std::size_t> seen;
  for (const json::Member& m : parsed->members()) {
    const std::size_t b = m.value.begin_offset();
    const std::size_t e = m.value.end_offset();
    std::string raw = (b == json::kNoOffset || e == json::kNoOffset) ? json::to_string(m.value)
                                                                        : text.substr(b, e - b);
    auto it = seen.find(m.key);
    if (it != seen.end()) {
      out[it->second].second = std::move(raw);
    } else {
      out.emplace_back(m.key, std::move(raw));
      // Keyed by the parsed member's text, which stays put; `out` moves its
      // strings as it grows.
      seen.emplace(m.key, out.size() - 1);
    }
  }
  return out;
}

Result<std::unique_ptr<JsonObjects>> open_json(const std::string& path, bool& empty) {
  ZV_ASSIGN_OR_RETURN(InputFile file, InputFile::open(path));
  auto objects = std::make_unique<JsonObjects>(DecodedInput(std::move(file), TextEncoding::utf8, kJsonReadBufferBytes));
  auto shape = objects->start();
  if (!shape) return file_error(shape.error().message);
  if (*shape == JsonObjects::Shape::other) return Error::invalid_input(kJsonShapeMessage);
  empty = *shape == JsonObjects::Shape::empty;
  return objects;
}

class JsonRows final : public RowStream {
 public:
  JsonRows(std::unique_ptr<JsonObjects> o, bool empty, std::vector<SourceSelector> s)
      : objects_(std::move(o)), empty_(empty), selectors_(std::move(s)) {}

  std::optional<RowItem> next() override {
    if (empty_) return std::nullopt;
    auto text = objects_->next();
    if (text && !*text) return std::nullopt;
    const std::uint64_t index = index_++;
    if (!text) return RowItem{index, std::move(text).error(), !objects_->skipped()};
    // The object's extent was found, so a malformed one is passed over and
    // the next element is read as usual.
    auto object = parse_object(**text);
    if (!object) return RowItem{index, std::move(object).error()};
    ImportRow row;
    row.reserve(selectors_.size());
    for (const SourceSelector& s : selectors_) {
      auto it = std::find_if(object->begin(), object->end(), [&](const auto& m) { return m.first == *s.key; });
      if (it == object->end()) {
        row.push_back(std::nullopt);
      } else if (s.json_value) {
        row.push_back(raw_json_document(it->second));
      } else {
        row.push_back(raw_json_cell(it->second));
      }
    }
    return RowItem{index, std::move(row)};
  }
  const FileStamp& stamp() const override { return objects_->stamp(); }

 private:
  std::unique_ptr<JsonObjects> objects_;
  bool empty_;
  std::vector<SourceSelector> selectors_;
  std::uint64_t index_ = 0;
};

std::string_view trim_json_space(std::string_view s) {
  while (!s.empty() && json_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && json_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

std::size_t code_points(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool whole_number(std::string_view t) {
  t = trim_unicode_space(t);
  while (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool float_number(std::string_view t) {
  t = trim_unicode_space(t);
  std::string_view word = t;
  if (!word.empty() && (word.front() == '+' || word.front() == '-')) word.remove_prefix(1);
  if (is_decimal_number(t)) return true;
  const std::string w = lower_ascii(word);
  return w == "inf" || w == "infinity" || w == "nan";
}

std::optional<std::uint64_t> length_limit(std::string_view type_name) {
  const std::string lower = lower_ascii(type_name);
  const std::string base = base_type_name(lower);
  static constexpr std::string_view kSized[] = {"char", "nchar", "varchar", "nvarchar", "character",
                                                "character varying"};
  if (std::find(std::begin(kSized), std::end(kSized), base) == std::end(kSized)) return std::nullopt;
  const auto open = lower.find('(');
  if (open == std::string::npos) return std::nullopt;
  const auto close = lower.find(')', open + 1);
  std::string_view inside = std::string_view(lower).substr(
      open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
  inside = trim_ascii(inside);
  if (!inside.empty() && inside.front() == '+') inside.remove_prefix(1);
  if (inside.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : inside) {
    if (c < '0' || c > '9') return std::nullopt;
    if (n > (UINT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

}  // namespace

std::optional<std::string> csv_cell(std::string_view field, const CsvOptions& options,
                                    bool quoted) {
  if (field.empty() && options.empty_as_null && !quoted) return std::nullopt;
  if (!options.null_text.empty() && field == options.null_text) return std::nullopt;
  return std::string(field);
}

std::optional<std::string> raw_json_cell(std::string_view raw) {
  const std::string_view t = trim_json_space(raw);
  if (t.empty()) return std::string();
  if (t == "null") return std::nullopt;
  if (t.front() == '"') {
    auto parsed = json::parse(t);
    if (!parsed || !parsed->is_string()) return std::nullopt;
    return parsed->as_string();
  }
  return std::string(t);
}

std::string raw_json_document(std::string_view raw) { return std::string(trim_json_space(raw)); }

std::string base_type_name(std::string_view type_name) {
  const auto cut = type_name.find_first_of("([");
  return lower_ascii(trim_ascii(type_name.substr(0, cut)));
}

std::optional<std::string> check_import_cell(const ColumnInfo& column, const std::optional<std::string>& cell) {
  return ImportCellCheck(column)(cell);
}

ImportCellCheck::ImportCellCheck(const ColumnInfo& column) : nullable_(column.nullable) {
  // An array's text is the server's to read: its elements are not checked here.
  if (trim_ascii(column.data_type).ends_with("[]")) return;
  limit_ = length_limit(column.data_type);
  const std::string b = base_type_name(column.data_type);
  auto starts = [&b](std::string_view p) { return b.starts_with(p); };
  auto is = [&b](std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), b) != names.end();
  };
  if ((starts("int") && !starts("interval")) || starts("smallint") || starts("bigint") ||
      starts("tinyint") || starts("mediumint") || starts("serial") || starts("bigserial") ||
      starts("smallserial")) {
    kind_ = Kind::whole;
  } else if (is({"real", "float", "float4", "float8", "double", "double precision", "numeric", "decimal", "money"})) {
    kind_ = Kind::number;
  } else if (is({"bool", "boolean"})) {
    kind_ = Kind::boolean;
  } else if (is({"json", "jsonb"})) {
    kind_ = Kind::json;
  } else if (is({"uuid"})) {
    kind_ = Kind::uuid;
  }
}

std::optional<std::string> ImportCellCheck::operator()(
    const std::optional<std::string>& cell) const {
  if (!cell) {
    if (nullable_) return std::nullopt;
    return std::string("cannot be NULL");
  }
  const std::string& text = *cell;
  switch (kind_) {
    case Kind::whole:
      if (!whole_number(text)) return fmt::format("`{}` is not a whole number", text);
      break;
    case Kind::number:
      if (!float_number(text)) return fmt::format("`{}` is not a number", text);
      break;
    case Kind::boolean: {
      const std::string v = lower_ascii(trim_unicode_space(text));
      static constexpr std::string_view kWords[] = {"t",   "f",  "y",  "n",   "1",    "0",
                                                    "yes", "no", "on", "off", "true", "false"};
      if (std::find(std::begin(kWords), std::end(kWords), v) == std::end(kWords)) {
        return fmt::format("`{}` is not a boolean", text);
      }
      break;
    }
    case Kind::json:
      if (!json::check_text(text)) return std::string("is not valid JSON");
      break;
    case Kind::uuid: {
      std::size_t hex = 0;
      bool good = true;
      for (char c : text) {
        if (c == '-') continue;
        const bool h = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!h) good = false;
        ++hex;
      }
      if (!good || hex != 32) return fmt::format("`{}` is not a UUID", text);
      break;
    }
    case Kind::other:
      break;
  }
  if (limit_ && code_points(text) > *limit_)
    return fmt::format("is longer than {} characters", *limit_);
  return std::nullopt;
}

Result<std::unique_ptr<RowStream>> open_import_rows(const ImportFile& source,
                                                    std::vector<SourceSelector> selectors) {
  const bool csv = source.format == ImportFile::Format::csv;
  for (const SourceSelector& s : selectors) {
    if (csv && !s.position) return Error::invalid_input("CSV columns are mapped by position.");
    if (!csv && (s.position || !s.key)) return Error::invalid_input("JSON fields are mapped by key.");
  }
  if (csv) {
    ZV_ASSIGN_OR_RETURN(std::unique_ptr<CsvParser> parser, open_csv(source));
    return std::unique_ptr<RowStream>(new CsvRows(std::move(parser), source.options, std::move(selectors)));
  }
  bool empty = false;
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<JsonObjects> objects, open_json(source.path, empty));
  return std::unique_ptr<RowStream>(new JsonRows(std::move(objects), empty, std::move(selectors)));
}

Result<ImportPreview> preview_import(const ImportFile& source, std::size_t limit) {
  ImportPreview out;
  if (source.format == ImportFile::Format::csv) {
    ZV_ASSIGN_OR_RETURN(std::unique_ptr<CsvParser> parser, open_csv(source));
    std::vector<std::string> fields;
    CsvParser::Oversize oversize = CsvParser::Oversize::no;
    bool header = source.options.has_header;
    std::size_t widest = 0;
    while (out.rows.size() < limit) {
      auto got = parser->next(fields, oversize);
      if (!got) return csv_error(got.error().message);
      if (*got == CsvParser::Got::end) break;
      if (oversize == CsvParser::Oversize::bytes) {
        return Error::invalid_input(fmt::format("Row {} is larger than 64 MiB.", out.rows.size() + 1));
      }
      if (oversize == CsvParser::Oversize::fields) {
        return Error::invalid_input(fmt::format("Row {} has more than {} fields.",
                                                out.rows.size() + 1, kMaxImportRecordFields));
      }
      if (header) {
        out.headers = fields;
        header = false;
        continue;
      }
      widest = std::max(widest, fields.size());
      std::vector<std::optional<std::string>> row;
      row.reserve(fields.size());
      for (std::size_t i = 0; i < fields.size(); ++i) {
        row.push_back(csv_cell(fields[i], source.options, parser->quoted(i)));
      }
      out.rows.push_back(std::move(row));
    }
    if (!source.options.has_header) {
      for (std::size_t i = 1; i <= widest; ++i) out.headers.push_back(fmt::format("column_{}", i));
    }
    return out;
  }
  bool empty = false;
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<JsonObjects> objects, open_json(source.path, empty));
  if (empty) return out;
  std::vector<RawObject> read;
  std::unordered_map<std::string, std::size_t> header_at;
  while (read.size() < limit) {
    ZV_ASSIGN_OR_RETURN(std::optional<std::string> text, objects->next());
    if (!text) break;
    ZV_ASSIGN_OR_RETURN(RawObject object, parse_object(*text));
    for (const auto& [key, raw] : object) {
      if (header_at.try_emplace(key, out.headers.size()).second) out.headers.push_back(key);
    }
    read.push_back(std::move(object));
  }
  for (const RawObject& object : read) {
    std::vector<std::optional<std::string>> row(out.headers.size());
    for (const auto& [key, raw] : object) row[header_at[key]] = raw_json_cell(raw);
    out.rows.push_back(std::move(row));
  }
  return out;
}

std::string to_json(const ImportPreview& p) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("headers").begin_array();
  for (const std::string& h : p.headers) w.string(h);
  w.end_array().key("rows").begin_array();
  for (const auto& row : p.rows) {
    w.begin_array();
    for (const auto& cell : row) {
      if (cell) {
        w.string(*cell);
      } else {
        w.null();
      }
    }
    w.end_array();
  }
  w.end_array().end_object();
  return out;
}

}  // namespace zv::core::transfer
