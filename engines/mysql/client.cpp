// Statements on one connection: text queries, prepared statements read with
// unbuffered fetches, draining, and the pool the metadata and write
// connections come from.

#include <cstring>

#include <fmt/format.h>

#include "core/redact.h"
#include "engines/mysql/client_internal.h"

namespace zv::engines::mysql {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kIdleLimit = std::chrono::seconds(60);
// Room for one value before a longer one is fetched again whole.
constexpr std::size_t kSlotBytes = 256;

ColumnDef column_def(const MYSQL_FIELD& f) {
  ColumnDef c;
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

void free_pending(MYSQL* m) {
  while (mysql_more_results(m)) {
    if (mysql_next_result(m) > 0) break;
    MYSQL_RES* r = mysql_use_result(m);
    if (r) mysql_free_result(r);
  }
}

enum class SlotKind : std::uint8_t { bytes, integer, f32, f64, datetime, time };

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

}  // namespace

void drain_connection(MYSQL* m) { free_pending(m); }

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

core::Result<std::vector<std::vector<std::optional<std::string>>>> text_rows(
    MYSQL* m, std::string_view sql, std::optional<std::string_view> secret) {
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<Cursor> c, Cursor::start(m, sql, {}, secret));
  std::vector<std::vector<std::optional<std::string>>> rows;
  std::vector<Value> row;
  for (;;) {
    ZV_ASSIGN_OR_RETURN(bool more, c->next(row));
    if (!more) break;
    std::vector<std::optional<std::string>> texts;
    texts.reserve(row.size());
    for (std::size_t i = 0; i < row.size(); ++i) texts.push_back(mysql::row_text(row, i));
    rows.push_back(std::move(texts));
  }
  c->finish();
  return rows;
}

// --- Cursor ------------------------------------------------------------------

core::Result<std::unique_ptr<Cursor>> Cursor::start(MYSQL* m, std::string_view sql,
                                                    const core::Params& params,
                                                    std::optional<std::string_view> secret) {
  std::unique_ptr<Cursor> c(new Cursor(m, secret ? std::optional<std::string>(*secret) : std::nullopt));
  if (params.empty()) {
    if (mysql_real_query(m, sql.data(), sql.size()) != 0) return c->failure(false);
    c->res_.reset(mysql_use_result(m));
    if (!c->res_) {
      if (mysql_field_count(m) != 0) return c->failure(false);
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
  if (expected != params.size()) {
    return core::Error::invalid_input(fmt::format(
        "The statement has {} parameter(s) but {} value(s) were given.", expected, params.size()));
  }
  std::vector<MYSQL_BIND> in(params.size());
  std::vector<unsigned long> lengths(params.size());
  std::vector<my_bool> nulls(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    std::memset(&in[i], 0, sizeof in[i]);
    in[i].buffer_type = MYSQL_TYPE_STRING;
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

Cursor::~Cursor() { finish(); }

core::Error Cursor::failure(bool statement) const {
  const MysqlFailure f = statement && stmt_ ? failure_of(stmt_.get()) : failure_of(m_);
  return map_mysql_error(f, secret_ ? std::optional<std::string_view>(*secret_) : std::nullopt);
}

core::Status Cursor::bind_results() {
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

core::Result<bool> Cursor::next(std::vector<Value>& row) {
  row.clear();
  if (done_ || !has_result_) return false;
  if (res_) {
    MYSQL_ROW r = mysql_fetch_row(res_.get());
    if (r == nullptr) {
      if (mysql_errno(m_) != 0) {
        core::Error e = failure(false);
        done_ = true;
        return e;
      }
      done_ = true;
      return false;
    }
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
        row.emplace_back(TimeValue{t.neg != 0, t.day, t.hour, t.minute, t.second,
                                   static_cast<std::uint32_t>(t.second_part)});
        break;
      }
      case SlotKind::bytes:
        row.emplace_back(std::string_view(slot.bytes.data(),
                                          std::min<std::size_t>(slot.length, slot.bytes.size())));
        break;
    }
  }
  return true;
}

MYSQL_STMT* Cursor::release_for_close() {
  if (res_) {
    res_->handle = nullptr;  // so freeing it reads nothing from the connection
    res_.reset();
  }
  meta_.reset();
  MYSQL_STMT* s = stmt_.release();
  m_ = nullptr;
  done_ = true;
  has_result_ = false;
  return s;
}

void Cursor::finish() {
  if (m_ == nullptr) return;
  if (res_) {
    res_.reset();  // reads and drops the rest of an unbuffered result
    free_pending(m_);
  }
  if (stmt_) {
    MYSQL_STMT* s = stmt_.get();
    mysql_stmt_free_result(s);
    while (mysql_stmt_more_results(s)) {
      if (mysql_stmt_next_result(s) != 0) break;
      mysql_stmt_free_result(s);
    }
    meta_.reset();
    stmt_.reset();
    free_pending(m_);
  }
  if (!has_result_) free_pending(m_);
  done_ = true;
}

// --- ConnPool ----------------------------------------------------------------

ConnPool::~ConnPool() { close(); }

// A discarded connection (null handle) frees its place in the pool.
ConnPool::Lease::~Lease() {
  if (pool_) pool_->give_back(std::move(handle_));
}

core::Result<ConnPool::Lease> ConnPool::acquire() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return core::Error::network("The connection was closed.");
    const auto now = Clock::now();
    while (!idle_.empty()) {
      auto [handle, since] = std::move(idle_.back());
      idle_.pop_back();
      if (now - since >= kIdleLimit || mysql_ping(handle.get()) != 0) {
        --open_;
        continue;
      }
      return Lease(this, std::move(handle));
    }
    if (open_ < max_) break;
    cv_.wait(lock);
  }
  ++open_;
  lock.unlock();
  auto opened = open_connection(options_, secret_ ? std::optional<std::string_view>(*secret_)
                                                  : std::nullopt);
  if (!opened) {
    std::lock_guard relock(mu_);
    --open_;
    cv_.notify_one();
    return std::move(opened).error();
  }
  return Lease(this, std::move(*opened));
}

void ConnPool::give_back(MysqlHandle handle) {
  std::lock_guard lock(mu_);
  if (closed_ || !handle) {
    --open_;
  } else {
    const auto now = Clock::now();
    // Idle ones past their time are closed whenever the pool is touched.
    std::erase_if(idle_, [&](const auto& e) {
      if (now - e.second < kIdleLimit) return false;
      --open_;
      return true;
    });
    idle_.emplace_back(std::move(handle), now);
  }
  cv_.notify_one();
}

void ConnPool::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  open_ -= idle_.size();
  idle_.clear();
  cv_.notify_all();
}

}  // namespace zv::engines::mysql
