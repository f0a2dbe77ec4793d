// Connector/C behind the connection seam: text queries, prepared statements
// read with unbuffered fetches, and draining every result before reuse.

#include <poll.h>

#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "core/redact.h"
#include "engines/mysql/client_internal.h"

namespace zv::engines::mysql {
namespace {

// Room for one value before a longer one is fetched again whole.
constexpr std::size_t kSlotBytes = 256;

// Waking a thread that slept for an answer costs tens of microseconds (more
// on a virtual machine), and a server nearby answers a short statement
// within about as long: the statement looks for its first answer for a
// moment before the driver's read waits for it asleep. The socket stays in
// blocking mode (a socket turned non-blocking and back lost its connection
// after a KILL CONNECTION): poll only looks.
constexpr auto kAnswerLook = std::chrono::microseconds(100);

// mysql_real_query's send and read, with the look between them; 0 on success.
int send_and_read(MYSQL* m, std::string_view sql) {
  if (mysql_send_query(m, sql.data(), sql.size()) != 0) return 1;
  const my_socket fd = mysql_get_socket(m);
  // A handle without a socket skips the look and goes straight to the blocking read.
  if (fd >= 0) {
    const auto until = std::chrono::steady_clock::now() + kAnswerLook;
    pollfd p{static_cast<int>(fd), POLLIN, 0};
    // With a time-out of 0 each poll returns at once, so this spins until something arrives or 100
    // microseconds have passed. A poll error returns -1 and ends the loop too; the read below then
    // reports whatever went wrong.
    while (::poll(&p, 1, 0) == 0 && std::chrono::steady_clock::now() < until) {
    }
  }
  return mysql_read_query_result(m) != 0 ? 1 : 0;
}

ColumnDef column_def(const MYSQL_FIELD& f) {
  ColumnDef c;
  // The name is taken by its length, and copied, so the definition outlives the driver's result it
  // came from.
  c.name.assign(f.name, f.name_length);
  c.type = static_cast<std::uint8_t>(f.type);
  c.charset = static_cast<std::uint16_t>(f.charsetnr);
  c.flags = f.flags;
  c.decimals = f.decimals;
  return c;
}

std::vector<ColumnDef> column_defs(MYSQL_RES* res) {
  std::vector<ColumnDef> out;
  const unsigned n = mysql_num_fields(res);
  const MYSQL_FIELD* fields = mysql_fetch_fields(res);
  out.reserve(n);
  for (unsigned i = 0; i < n; ++i) out.push_back(column_def(fields[i]));
  return out;
}

// Drops the results that follow the current one, which must already be freed. mysql_next_result
// answers 0 for another result, -1 for none and a positive number for a failed statement, after
// which nothing more follows. Freeing an unbuffered result reads its remaining rows off the
// connection; a null one belongs to a statement without rows.
void free_pending(MYSQL* m) {
  while (mysql_more_results(m)) {
    if (mysql_next_result(m) > 0) break;
    MYSQL_RES* r = mysql_use_result(m);
    if (r) mysql_free_result(r);
  }
}

// How a column of a prepared statement is stored: it picks the driver's buffer type in
// bind_results and the slot field that next reads back.
enum class SlotKind : std::uint8_t { bytes, integer, f32, f64, datetime, time };

// Binding, refetching and reading a row all call this, so they agree on which field of a slot is
// filled. Plain dates share the datetime slot, and a type not listed here is fetched as raw bytes.
SlotKind slot_kind(std::uint8_t type) {
  switch (static_cast<FieldType>(type)) {
    case FieldType::tiny:
    case FieldType::shortint:
    case FieldType::longint:
    case FieldType::int24:
    case FieldType::longlong:
    case FieldType::year:
      return SlotKind::integer;
    case FieldType::float32: return SlotKind::f32;
    case FieldType::float64: return SlotKind::f64;
    case FieldType::date:
    case FieldType::newdate:
    case FieldType::datetime:
    case FieldType::timestamp:
    case FieldType::datetime2:
    case FieldType::timestamp2:
      return SlotKind::datetime;
    case FieldType::time:
    case FieldType::time2:
      return SlotKind::time;
    default:
      return SlotKind::bytes;
  }
}

// The rows of one statement: a text-protocol result of mysql_use_result, or
// a prepared statement read with unbuffered fetches.
class DriverCursor final : public Cursor {
 public:
  /// Starts `sql` on `m`: as text without params, else prepared with the
  /// values bound as texts.
  static core::Result<std::unique_ptr<Cursor>> start(MYSQL* m, std::string_view sql,
                                                     const core::Params& params,
                                                     std::optional<std::string_view> secret);
  ~DriverCursor() override;
  DriverCursor(const DriverCursor&) = delete;
  DriverCursor& operator=(const DriverCursor&) = delete;

  const std::vector<ColumnDef>& columns() const override { return columns_; }
  bool has_result_set() const override { return has_result_; }
  std::uint64_t affected() const override { return affected_; }
  core::Result<bool> next(std::vector<Value>& row) override;
  void finish() override;
  void abandon() override;

 private:
  // The cursor keeps its own copy of the secret, since errors are mapped long after the caller's
  // view may have gone.
  DriverCursor(MYSQL* m, std::optional<std::string_view> secret)
      : m_(m), secret_(secret ? std::optional<std::string>(*secret) : std::nullopt) {}
  core::Error failure(bool statement) const;
  core::Status bind_results();

  // Borrowed from the connection, which must outlive the cursor unless abandon() has set this to
  // null.
  MYSQL* m_;
  std::optional<std::string> secret_;
  MysqlRes res_;
  MysqlStmt stmt_;
  MysqlRes meta_;
  std::vector<ColumnDef> columns_;
  bool has_result_ = false;
  // Set at the end of the rows, after a failure, and by finish() and abandon(); from then on
  // next() answers false without touching the driver.
  bool done_ = false;
  std::uint64_t affected_ = 0;
  // Binary protocol: one bind per column and its storage.
  struct Slot {
    // Starts at kSlotBytes for a bytes column and grows to the longest value met; it stays empty
    // for the other kinds.
    std::vector<char> bytes;
    std::int64_t integer = 0;
    float f32 = 0;
    double f64 = 0;
    MYSQL_TIME time{};
    unsigned long length = 0;
    my_bool is_null = 0;
    my_bool error = 0;
  };
  // The binds hold pointers into slots_, so slots_ must keep its size and place while the
  // statement is being fetched.
  std::vector<MYSQL_BIND> binds_;
  std::vector<Slot> slots_;
};

// Walks through every result of the text and drops its rows. Unlike free_pending it reports a
// failure: when the second of three statements fails, mysql_next_result is positive and that error
// is returned. A result of -1 means the last one has been read.
core::Status run_discard(MYSQL* m, std::string_view sql, std::optional<std::string_view> secret) {
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) return map_mysql_error(failure_of(m), secret);
  for (;;) {
    MYSQL_RES* r = mysql_use_result(m);
    if (r) mysql_free_result(r);
    const int next = mysql_next_result(m);
    if (next > 0) return map_mysql_error(failure_of(m), secret);
    if (next != 0) break;
  }
  return core::ok();
}

// Owns the driver handle and hands it, borrowed, to the cursors it starts. An unbuffered result
// occupies the connection, so a cursor has to be finished before the next statement starts.
class DriverConn final : public Conn {
 public:
  // Members are initialised in the order they are declared, so cut_ reads the socket from `handle`
  // before m_ takes the handle over. Declaring m_ first would leave a null handle here.
  DriverConn(MysqlHandle handle, std::optional<std::string_view> secret)
      : cut_(core::SocketCut::of(static_cast<int>(mysql_get_socket(handle.get())))),
        m_(std::move(handle)),
        secret_(secret ? std::optional<std::string>(*secret) : std::nullopt) {}

  core::Result<std::unique_ptr<Cursor>> start(std::string_view sql,
                                              const core::Params& params) override {
    return DriverCursor::start(m_.get(), sql, params, secret());
  }
  core::Status run(std::string_view sql) override { return run_discard(m_.get(), sql, secret()); }
  unsigned warning_count() override { return mysql_warning_count(m_.get()); }
  std::uint32_t thread_id() override {
    return static_cast<std::uint32_t>(mysql_thread_id(m_.get()));
  }
  // Reads the status flags the client kept from the server's last reply, without a round trip. If
  // they can't be read the answer is true, so an unknown state counts as an open transaction.
  bool in_transaction() override {
    unsigned int status = 0;
    if (mariadb_get_infov(m_.get(), MARIADB_CONNECTION_SERVER_STATUS, &status) != 0) return true;
    return (status & SERVER_STATUS_IN_TRANS) != 0;
  }
  // The same flags as in_transaction, but an unreadable state answers false here. The server's
  // flag says autocommit is on, hence the comparison with 0.
  bool autocommit_off() override {
    unsigned int status = 0;
    if (mariadb_get_infov(m_.get(), MARIADB_CONNECTION_SERVER_STATUS, &status) != 0) return false;
    return (status & SERVER_STATUS_AUTOCOMMIT) == 0;
  }
  core::Status select_database(std::string_view database) override {
    // The driver wants a terminated string, which a string_view does not promise, hence the copy.
    if (mysql_select_db(m_.get(), std::string(database).c_str()) != 0)
      return map_mysql_error(failure_of(m_.get()), secret());
    return core::ok();
  }
  bool alive() override { return mysql_ping(m_.get()) == 0; }
  std::shared_ptr<core::SocketCut> socket_cut() override { return cut_; }

 private:
  // The view borrows secret_ and holds as long as this connection does.
  std::optional<std::string_view> secret() const {
    if (secret_) return std::string_view(*secret_);
    return std::nullopt;
  }
  // Before m_: its hold ends once the driver has closed its own descriptor.
  std::shared_ptr<core::SocketCut> cut_;
  MysqlHandle m_;
  std::optional<std::string> secret_;
};

class DriverConnector final : public Connector {
 public:
  core::Result<std::unique_ptr<Conn>> open(const ClientOptions& options,
                                           std::optional<std::string_view> secret) override {
    ZV_ASSIGN_OR_RETURN(MysqlHandle m, open_connection(options, secret));
    return wrap_connection(std::move(m), secret);
  }
};

}  // namespace

std::unique_ptr<Conn> wrap_connection(MysqlHandle handle, std::optional<std::string_view> secret) {
  return std::make_unique<DriverConn>(std::move(handle), secret);
}

std::shared_ptr<Connector> driver_connector() {
  // Created on the first call and shared afterwards; the language makes this initialisation safe
  // between threads, and the connector has no fields of its own.
  static const std::shared_ptr<Connector> connector = std::make_shared<DriverConnector>();
  return connector;
}

core::Result<std::vector<std::vector<std::optional<std::string>>>> text_rows(Conn& conn,
                                                                             std::string_view sql) {
  // Empty params choose the text protocol, so values already arrive as texts.
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<Cursor> c, conn.start(sql, {}));
  std::vector<std::vector<std::optional<std::string>>> rows;
  std::vector<Value> row;
  for (;;) {
    ZV_ASSIGN_OR_RETURN(bool more, c->next(row));
    if (!more) break;
    std::vector<std::optional<std::string>> texts;
    texts.reserve(row.size());
    // Values borrow the cursor's buffers until the next call of next(), so each one is copied into
    // an owned text here.
    for (std::size_t i = 0; i < row.size(); ++i) texts.push_back(mysql::row_text(row, i));
    rows.push_back(std::move(texts));
  }
  c->finish();
  return rows;
}

// --- Cursor ------------------------------------------------------------------

core::Result<std::unique_ptr<Cursor>> DriverCursor::start(MYSQL* m, std::string_view sql,
                                                          const core::Params& params,
                                                          std::optional<std::string_view> secret) {
  // Owned from the start, so every early return below runs finish() through the destructor and
  // leaves the connection idle. The returned error is built first, before that draining can
  // replace the driver's message.
  std::unique_ptr<DriverCursor> c(new DriverCursor(m, secret));
  if (params.empty()) {
    if (send_and_read(m, sql) != 0) return c->failure(false);
    // Rows are not buffered: they stay on the connection until next() or finish() reads them.
    c->res_.reset(mysql_use_result(m));
    if (!c->res_) {
      // No result although the server announced columns means that reading it failed; no columns
      // means a statement without rows, such as an UPDATE.
      if (mysql_field_count(m) != 0) return c->failure(false);
      // The driver reports "no count" as -1 in an unsigned type, which would otherwise show up as
      // 18446744073709551615 rows.
      c->affected_ = mysql_affected_rows(m) == static_cast<my_ulonglong>(-1) ? 0 : mysql_affected_rows(m);
      c->done_ = true;
      return c;
    }
    c->has_result_ = true;
    c->columns_ = column_defs(c->res_.get());
    return c;
  }

  c->stmt_.reset(mysql_stmt_init(m));
  if (!c->stmt_) return c->failure(false);
  MYSQL_STMT* s = c->stmt_.get();
  if (mysql_stmt_prepare(s, sql.data(), sql.size()) != 0) return c->failure(true);
  const unsigned long expected = mysql_stmt_param_count(s);
  // Must come before binding: the driver reads as many binds as the statement has parameters, so
  // with 3 placeholders and 2 values it would run past the end of `in`.
  if (expected != params.size()) {
    return core::Error::invalid_input(fmt::format(
        "The statement has {} parameter(s) but {} value(s) were given.", expected, params.size()));
  }
  // These three are sized once and never grow, because the binds point into `nulls` and `lengths`.
  // They and the texts in `params`, which are not copied, must stay in place until
  // mysql_stmt_execute has sent them.
  std::vector<MYSQL_BIND> in(params.size());
  std::vector<unsigned long> lengths(params.size());
  std::vector<my_bool> nulls(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    std::memset(&in[i], 0, sizeof in[i]);
    in[i].buffer_type = MYSQL_TYPE_STRING;
    // A missing value is sent as NULL; its buffer and length stay zero.
    nulls[i] = params[i] ? 0 : 1;
    in[i].is_null = &nulls[i];
    if (params[i]) {
      in[i].buffer = const_cast<char*>(params[i]->data());
      lengths[i] = params[i]->size();
      in[i].buffer_length = lengths[i];
      in[i].length = &lengths[i];
    }
  }
  if (!in.empty() && mysql_stmt_bind_param(s, in.data()) != 0) return c->failure(true);
  if (mysql_stmt_execute(s) != 0) return c->failure(true);
  // No metadata means the statement has no result set, so just its count is kept.
  c->meta_.reset(mysql_stmt_result_metadata(s));
  if (!c->meta_) {
    c->affected_ = mysql_stmt_affected_rows(s) == static_cast<my_ulonglong>(-1)
                       ? 0 : mysql_stmt_affected_rows(s);
    c->done_ = true;
    return c;
  }
  c->has_result_ = true;
  c->columns_ = column_defs(c->meta_.get());
  ZV_TRY(c->bind_results());
  return c;
}

DriverCursor::~DriverCursor() { finish(); }

// A statement keeps its own error, apart from the connection's. `statement` asks for that one;
// without a statement handle, as after a failed mysql_stmt_init, the connection's error is used.
core::Error DriverCursor::failure(bool statement) const {
  const MysqlFailure f = statement && stmt_ ? failure_of(stmt_.get()) : failure_of(m_);
  return map_mysql_error(f, secret_ ? std::optional<std::string_view>(*secret_) : std::nullopt);
}

// Gives each column a bind and a slot to receive its value, length and NULL mark. Both vectors get
// their full size before the first address is taken, since growing them later would leave the
// binds pointing at freed memory.
core::Status DriverCursor::bind_results() {
  const std::size_t n = columns_.size();
  binds_.assign(n, MYSQL_BIND{});
  slots_.assign(n, Slot{});
  for (std::size_t i = 0; i < n; ++i) {
    MYSQL_BIND& b = binds_[i];
    Slot& s = slots_[i];
    std::memset(&b, 0, sizeof b);
    b.is_null = &s.is_null;
    b.length = &s.length;
    b.error = &s.error;
    switch (slot_kind(columns_[i].type)) {
      case SlotKind::integer:
        // Every integer width is widened by the driver to 64 bits, so one field serves them all;
        // the column's unsigned flag decides how next() reads it.
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &s.integer;
        b.is_unsigned = (columns_[i].flags & kUnsignedFlag) ? 1 : 0;
        break;
      case SlotKind::f32:
        b.buffer_type = MYSQL_TYPE_FLOAT;
        b.buffer = &s.f32;
        break;
      case SlotKind::f64:
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &s.f64;
        break;
      case SlotKind::datetime:
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &s.time;
        b.buffer_length = sizeof s.time;
        break;
      case SlotKind::time:
        b.buffer_type = MYSQL_TYPE_TIME;
        b.buffer = &s.time;
        b.buffer_length = sizeof s.time;
        break;
      case SlotKind::bytes:
        s.bytes.resize(kSlotBytes);
        b.buffer_type = MYSQL_TYPE_BLOB;
        b.buffer = s.bytes.data();
        b.buffer_length = s.bytes.size();
        break;
    }
  }
  if (n > 0 && mysql_stmt_bind_result(stmt_.get(), binds_.data()) != 0) return failure(true);
  return core::ok();
}

// Clears `row` first, so it is empty at the end and after a failure. Texts and bytes in it are
// views into the driver's row or the slots, overwritten by the next fetch.
core::Result<bool> DriverCursor::next(std::vector<Value>& row) {
  row.clear();
  if (done_ || !has_result_) return false;
  if (res_) {
    MYSQL_ROW r = mysql_fetch_row(res_.get());
    if (r == nullptr) {
      // A null row stands for both the end and a broken read; the error number tells them apart.
      if (mysql_errno(m_) != 0) {
        core::Error e = failure(false);
        done_ = true;
        return e;
      }
      done_ = true;
      return false;
    }
    // Lengths come from the driver because a value may contain zero bytes.
    const unsigned long* lengths = mysql_fetch_lengths(res_.get());
    row.reserve(columns_.size());
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      if (r[i] == nullptr) {
        row.emplace_back(NullValue{});
      } else {
        row.emplace_back(std::string_view(r[i], lengths[i]));
      }
    }
    return true;
  }
  MYSQL_STMT* s = stmt_.get();
  // Answers 0 for a row, 1 for a failure, MYSQL_NO_DATA at the end, and MYSQL_DATA_TRUNCATED for a
  // row in which some value did not fit its buffer.
  const int rc = mysql_stmt_fetch(s);
  if (rc == MYSQL_NO_DATA) {
    done_ = true;
    return false;
  }
  if (rc == 1) {
    core::Error e = failure(true);
    done_ = true;
    return e;
  }
  if (rc == MYSQL_DATA_TRUNCATED) {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      Slot& slot = slots_[i];
      // Just the bytes columns that were cut short need another fetch. `length` holds the full
      // size of the value: with 1000 bytes in a 256-byte slot, 1000 > 256, so the slot grows to
      // 1000 and the column is read again from offset 0. A later value of 300 bytes then fits
      // without a second fetch.
      if (slot_kind(columns_[i].type) != SlotKind::bytes || slot.is_null ||
          slot.length <= slot.bytes.size())
        continue;
      slot.bytes.resize(slot.length);
      binds_[i].buffer = slot.bytes.data();
      binds_[i].buffer_length = slot.bytes.size();
      if (mysql_stmt_fetch_column(s, &binds_[i], static_cast<unsigned>(i), 0) != 0) {
        core::Error e = failure(true);
        done_ = true;
        return e;
      }
    }
    // Later rows fetch into the grown buffers.
    mysql_stmt_bind_result(s, binds_.data());
  }
  row.reserve(columns_.size());
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    const Slot& slot = slots_[i];
    if (slot.is_null) {
      row.emplace_back(NullValue{});
      continue;
    }
    switch (slot_kind(columns_[i].type)) {
      case SlotKind::integer:
        // The slot is signed, so an unsigned 18446744073709551615 sits in it as -1; the cast
        // restores it.
        if (binds_[i].is_unsigned) {
          row.emplace_back(static_cast<std::uint64_t>(slot.integer));
        } else {
          row.emplace_back(slot.integer);
        }
        break;
      case SlotKind::f32: row.emplace_back(slot.f32); break;
      case SlotKind::f64: row.emplace_back(slot.f64); break;
      case SlotKind::datetime: {
        const MYSQL_TIME& t = slot.time;
        row.emplace_back(DateTimeValue{t.year, t.month, t.day, t.hour, t.minute, t.second,
                                       static_cast<std::uint32_t>(t.second_part)});
        break;
      }
      case SlotKind::time: {
        const MYSQL_TIME& t = slot.time;
        // A TIME can be negative and longer than a day, up to 838:59:59, so the sign and the days
        // go along with the clock fields.
        row.emplace_back(TimeValue{t.neg != 0, t.day, t.hour, t.minute, t.second,
                                   static_cast<std::uint32_t>(t.second_part)});
        break;
      }
      case SlotKind::bytes:
        // `length` is the size of this value, while the buffer may be larger after an earlier long
        // row; the smaller of the two keeps the view inside the buffer.
        row.emplace_back(std::string_view(slot.bytes.data(),
                                          std::min<std::size_t>(slot.length, slot.bytes.size())));
        break;
    }
  }
  return true;
}

// The prepared statement stays with the cursor: closed after its connection,
// it reads nothing more from it.
void DriverCursor::abandon() {
  if (res_) {
    res_->handle = nullptr;  // so freeing it reads nothing from the connection
    res_.reset();
  }
  meta_.reset();
  // Makes the later finish() from the destructor return at once instead of draining a closed
  // connection.
  m_ = nullptr;
  done_ = true;
  has_result_ = false;
}

// Can be called again: the handles are gone after the first call, so a second one finds nothing
// left to read. It needs a live connection unless abandon() came first.
void DriverCursor::finish() {
  if (m_ == nullptr) return;
  if (res_) {
    res_.reset();  // reads and drops the rest of an unbuffered result
    free_pending(m_);
  }
  if (stmt_) {
    MYSQL_STMT* s = stmt_.get();
    // Drops the rows not yet fetched, then the loop does the same for further results, as a CALL
    // can return several. The statement is closed after that, and free_pending clears what the
    // connection itself still holds.
    mysql_stmt_free_result(s);
    while (mysql_stmt_more_results(s)) {
      if (mysql_stmt_next_result(s) != 0) break;
      mysql_stmt_free_result(s);
    }
    meta_.reset();
    stmt_.reset();
    free_pending(m_);
  }
  // A text whose first statement gave no rows has no res_, yet results of later statements may be
  // waiting, as in an UPDATE followed by a SELECT.
  if (!has_result_) free_pending(m_);
  done_ = true;
}

}  // namespace zv::engines::mysql
