#include "engines/sqlserver/pool.h"

#include <algorithm>

#include "core/socket_cut.h"
#include "engines/sqlserver/connect_internal.h"

namespace zv::engines::sqlserver {
namespace {

constexpr std::size_t kBatchRows = 1000;

bool discards(core::ErrorKind kind) {
  return kind == core::ErrorKind::network || kind == core::ErrorKind::tls ||
         kind == core::ErrorKind::timeout;
}

}  // namespace

std::string bracket_quote(std::string_view name) {
  std::string out = "[";
  for (char c : name) {
    out += c;
    if (c == ']') out += ']';
  }
  return out + "]";
}

ConnectionPool::ConnectionPool(core::ConnectionRequest target, std::string database,
                               std::uint32_t permits)
    : target_(std::move(target)),
      secret_(request_secret(target_)),
      database_(std::move(database)),
      free_(std::max<std::uint32_t>(permits, 1)) {}

ConnectionPool::~ConnectionPool() = default;

std::optional<std::string_view> ConnectionPool::secret() const {
  if (!secret_) return std::nullopt;
  return std::string_view(*secret_);
}

bool ConnectionPool::acquire() {
  std::unique_lock lock(mu_);
  const std::uint64_t ticket = next_ticket_++;
  waiting_.push_back(ticket);
  cv_.wait(lock, [&] { return closed_ || (free_ > 0 && waiting_.front() == ticket); });
  std::erase(waiting_, ticket);
  if (closed_) {
    cv_.notify_all();
    return false;
  }
  --free_;
  cv_.notify_all();
  return true;
}

void ConnectionPool::give_back(std::unique_ptr<TdsConnection> conn, std::string database) {
  std::unique_ptr<TdsConnection> dropped;
  {
    std::lock_guard lock(mu_);
    if (conn && conn->socket_cut()) std::erase(leased_, conn->socket_cut());
    if (conn && !closed_)
      idle_.push_back(Entry{std::move(conn), std::move(database)});
    else
      dropped = std::move(conn);
    ++free_;
    cv_.notify_all();
  }
}

ConnectionPool::Handle::Handle(ConnectionPool* pool, std::unique_ptr<TdsConnection> conn,
                               std::string database)
    : pool_(pool), conn_(std::move(conn)), database_(std::move(database)) {
  cut_ = conn_->socket_cut();
  if (!cut_) return;
  std::lock_guard lock(pool_->mu_);
  pool_->leased_.push_back(cut_);
  // A close that began meanwhile found no socket to cut.
  if (pool_->closed_) cut_->cut();
}

ConnectionPool::Handle::Handle(Handle&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      conn_(std::move(other.conn_)),
      cut_(std::move(other.cut_)),
      database_(std::move(other.database_)) {}

ConnectionPool::Handle::~Handle() {
  if (!pool_) return;
  if (!conn_ && cut_) {
    std::lock_guard lock(pool_->mu_);
    std::erase(pool_->leased_, cut_);
  }
  pool_->give_back(std::move(conn_), std::move(database_));
}

void ConnectionPool::Handle::discard() { conn_.reset(); }

core::Result<ConnectionPool::Handle> ConnectionPool::checkout(std::string_view database) {
  if (!acquire()) return core::Error::invalid_input("The session is closed.");
  const std::string wanted = database.empty() ? database_ : std::string(database);
  std::optional<Entry> picked;
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto it = std::find_if(idle_.begin(), idle_.end(),
                             [&](const Entry& e) { return e.database == wanted; });
      if (it == idle_.end()) it = idle_.begin();
      picked = std::move(*it);
      *it = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (picked) {
    Handle h(this, std::move(picked->conn), picked->database);
    if (h.database_ != wanted) {
      if (core::Status s = h.conn_->run_batch("USE " + bracket_quote(wanted)); !s) {
        h.discard();
        return s.error();
      }
      h.database_ = wanted;
    }
    return h;
  }
  auto conn = open_connection(
      target_, wanted.empty() ? std::nullopt : std::optional<std::string_view>(wanted));
  if (!conn) {
    give_back(nullptr, {});
    return conn.error();
  }
  return Handle(this, std::move(*conn), wanted);
}

void ConnectionPool::close_idle() {
  std::vector<Entry> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(idle_);
  }
  taken.clear();  // closes each connection
}

void ConnectionPool::close() {
  std::vector<Entry> taken;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    taken.swap(idle_);
    for (const auto& cut : leased_) cut->cut();
    cv_.notify_all();
  }
  taken.clear();
}

bool ConnectionPool::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::size_t ConnectionPool::idle_count() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

core::Result<std::uint64_t> run_pooled(ConnectionPool& pool, std::string_view database,
                                       std::string_view sql, const core::Params& params,
                                       core::RowSink& sink, const core::CellLimits& limits) {
  ZV_ASSIGN_OR_RETURN(ConnectionPool::Handle handle, pool.checkout(database));
  TdsConnection& conn = handle.connection();
  std::vector<core::ColumnMeta> columns;
  std::vector<core::Row> batch;
  std::uint64_t count = 0;
  auto run = [&]() -> core::Status {
    ZV_TRY(conn.send(sql, params));
    bool seen = false;
    for (;;) {
      ZV_ASSIGN_OR_RETURN(bool more, conn.next_result());
      if (!more) break;
      const int n = conn.column_count();
      if (n > 0) {
        if (seen) {
          // Only the first result set is read; a connection that cannot be
          // brought back in step is not given back.
          if (!conn.discard()) handle.discard();
          break;
        }
        seen = true;
        const std::vector<TdsColumn> cols = conn.columns();
        columns = columns_to_meta(cols);
      }
      for (;;) {
        ZV_ASSIGN_OR_RETURN(bool row, conn.next_row());
        if (!row) break;
        core::Row cells;
        cells.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) cells.push_back(value_to_cell(conn.value(i), limits));
        batch.push_back(std::move(cells));
        if (batch.size() == kBatchRows) {
          count += batch.size();
          ZV_TRY(sink.push_batch(columns, std::exchange(batch, {})));
        }
      }
      if (seen) {
        // Read on to the end of the answer, which may hold only counts.
        continue;
      }
    }
    count += batch.size();
    return sink.push_batch(columns, std::move(batch));
  };
  core::Status s = run();
  if (!s) {
    if (discards(s.error().kind)) handle.discard();
    // The session's close cut the read.
    if (pool.closed()) return core::Error::invalid_input("The session is closed.");
    return s.error();
  }
  return count;
}

}  // namespace zv::engines::sqlserver
