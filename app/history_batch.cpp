/*
 * Collects the finished statements of a run as history entries, masks them and stores them away
 * from the run's own thread. HistoryBatch gathers entries and hands them over when full, on flush
 * and on destruction. The outlet decides the route: with `append` set they join the queue of a
 * HistoryWriter, whose thread merges hand-overs into one write; otherwise a spawned task masks and
 * writes them. The writer's queue, counters and flags are shared under one mutex, which is
 * released while it stores.
 */
#include "app/history_batch.h"

#include <utility>

#include "app/log.h"
#include "app/records/settings.h"
#include "app/runtime.h"
#include "core/adapter.h"
#include "core/dialect/dialect.h"
#include "core/redact.h"
#include "core/sql/params.h"

namespace zv::app {

namespace {
constexpr std::string_view kLogTarget = "zorvantis_lib::commands::query";

// A negative duration becomes 0, and fractions are cut off: 1,999,999 ns gives 1 ms.
std::int64_t duration_ms(std::chrono::nanoseconds d) {
  if (d.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}
}  // namespace

// Leaves `append` empty, so HistoryBatch::flush takes the `spawn` path. The runtime is held by
// plain pointer and must outlive every copy of the outlet.
HistoryOutlet store_history_outlet(std::shared_ptr<store::Store> store, Runtime& runtime) {
  HistoryOutlet out;
  out.write = [store = std::move(store)](std::vector<store::HistoryEntry> entries, std::uint32_t max_entries,
                                         std::uint32_t max_days) {
    return store->record_history(entries, max_entries, max_days);
  };
  out.spawn = [rt = &runtime](std::function<void()> task) { rt->spawn_blocking(std::move(task)); };
  return out;
}

std::shared_ptr<HistoryWriter> store_history_writer(std::shared_ptr<store::Store> store) {
  return std::make_shared<HistoryWriter>(
      [store = std::move(store)](std::vector<store::HistoryEntry> entries, std::uint32_t max_entries,
                                 std::uint32_t max_days) {
        return store->record_history(entries, max_entries, max_days);
      });
}

// The thread starts running inside this initializer and uses the mutex, queue and flags at once,
// so `thread_` has to stay the last member declared.
HistoryWriter::HistoryWriter(Write write, std::chrono::milliseconds gather)
    : write_(std::move(write)), gather_(gather), thread_([this] { run(); }) {}

HistoryWriter::~HistoryWriter() { close(); }

void HistoryWriter::append(std::vector<store::HistoryEntry> entries, std::optional<core::SqlFlavor> literals,
                           std::uint32_t max_entries, std::uint32_t max_days) {
  if (entries.empty()) return;
  bool wake = false;
  {
    std::unique_lock lock(mu_);
    // The writer's thread may already be gone, so nothing would pick up a queued entry. The lock
    // is dropped first so that the write does not hold up other callers.
    if (closing_) {
      lock.unlock();
      store_now(HandOver{std::move(entries), literals, max_entries, max_days});
      return;
    }
    // Wakes the writer only when it sleeps for want of entries, or when
    // enough is queued: while runs keep coming it is gathering or writing
    // and takes this hand-over with the rest, unwoken.
    wake = asleep_ || pending_entries_ + entries.size() >= kMaxWrite;
    // Clearing `asleep_` here, not only in `run`, means further hand-overs that arrive before the
    // writer gets going neither notify nor count as wake-ups again.
    if (wake) {
      asleep_ = false;
      ++woken_;
    }
    pending_entries_ += entries.size();
    pending_.push_back(HandOver{std::move(entries), literals, max_entries, max_days});
    ++appended_;
  }
  if (wake) wake_.notify_one();
}

std::uint64_t HistoryWriter::woken_by_hand_overs() const {
  std::lock_guard lock(mu_);
  return woken_;
}

void HistoryWriter::flush() {
  std::unique_lock lock(mu_);
  // Waits only for hand-overs made up to now, so a steady stream of later ones cannot hold it
  // here. `stored_` also advances after a failed write, so a store error does not block the
  // caller.
  const std::uint64_t target = appended_;
  hurry_ = true;
  wake_.notify_one();
  written_.wait(lock, [&] { return stored_ >= target; });
  hurry_ = false;
}

void HistoryWriter::close() {
  {
    std::lock_guard lock(mu_);
    // Lets the destructor call this again after an explicit close: the thread is joined by then
    // and no longer joinable.
    if (closing_ && !thread_.joinable()) return;
    closing_ = true;
  }
  wake_.notify_one();
  // A thread cannot join itself, hence the check of the id.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

// `self` must own this very writer: `write` is copied from this object while `append` goes to
// `self`. Holding it keeps the writer alive as long as any copy of the outlet.
HistoryOutlet HistoryWriter::outlet(std::shared_ptr<HistoryWriter> self) {
  HistoryOutlet o;
  o.write = write_;
  o.spawn = [](std::function<void()> task) { task(); };
  o.append = [self = std::move(self)](std::vector<store::HistoryEntry> entries,
                                      std::optional<core::SqlFlavor> literals, std::uint32_t max_entries,
                                      std::uint32_t max_days) {
    self->append(std::move(entries), literals, max_entries, max_days);
  };
  return o;
}

// Literal masking follows each hand-over's own setting, but the limits are shared by the whole
// write: hand-overs with 1000 and then 500 entries allowed are stored under 500.
void HistoryWriter::store_now(std::span<HandOver> taken) {
  std::vector<store::HistoryEntry> entries;
  std::uint32_t max_entries = 0;
  std::uint32_t max_days = 0;
  for (HandOver& h : taken) {
    for (store::HistoryEntry& e : h.entries) {
      e.sql = history_text(e.sql, h.literals);
      if (e.error) *e.error = core::redact_secrets(*e.error);
      entries.push_back(std::move(e));
    }
    // The latest limits hold.
    max_entries = h.max_entries;
    max_days = h.max_days;
  }
  // The entries are moved into the write, so a failed one is logged and not tried again.
  core::Status s = write_(std::move(entries), max_entries, max_days);
  if (!s) log(kLogTarget, LogLevel::warn, "could not record history error={}", s.error().message);
}

void HistoryWriter::store_now(HandOver one) { store_now(std::span<HandOver>(&one, 1)); }

void HistoryWriter::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    // Hand-overs made while lingering do not notify; the wait finds them when it times out. With a
    // `gather` of 50 ms an entry can thus wait about 100 ms, once here and once below, before its
    // write starts.
    if (pending_.empty()) {
      // Lingers a moment before sleeping: the next run of a burst then
      // joins without waking the writer.
      wake_.wait_for(lock, gather_, [&] { return closing_ || !pending_.empty(); });
      if (pending_.empty()) {
        if (closing_) break;
        asleep_ = true;
        wake_.wait(lock, [&] { return closing_ || !pending_.empty(); });
        asleep_ = false;
        if (pending_.empty()) break;  // closing with nothing left
      }
    }
    // A moment for the rest of a burst to join this write.
    wake_.wait_for(lock, gather_,
                   [&] { return closing_ || hurry_ || pending_entries_ >= kMaxWrite; });
    // Takes the whole queue and resets its count under the lock, then masks and stores without it,
    // so `append` is never held up by the store.
    std::vector<HandOver> taken = std::move(pending_);
    pending_.clear();
    pending_entries_ = 0;
    lock.unlock();
    store_now(std::span<HandOver>(taken));
    lock.lock();
    // Counts hand-overs, not entries, to match `appended_`, which `flush` compares it with.
    stored_ += taken.size();
    written_.notify_all();
  }
}

std::string history_text(std::string_view text, std::optional<core::SqlFlavor> literals) {
  // Secrets go first and always: literal masking is a user choice, secrets
  // in the history file are not.
  std::string masked = core::redact_secrets(text);
  if (literals) masked = core::mask_string_literals(masked, *literals);
  return masked;
}

HistoryBatch::HistoryBatch(Options options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = &system_clock();
}

HistoryBatch HistoryBatch::for_run(HistoryOutlet outlet, const Settings& settings,
                                   std::string connection_id, std::string connection_name,
                                   const core::Session& session) {
  Options o;
  o.connection_id = std::move(connection_id);
  o.connection_name = std::move(connection_name);
  o.database = session.info().database;
  // Without an outlet `recording()` is false, and the pushes return before they build an entry.
  if (settings.keep_history) o.outlet = std::move(outlet);
  o.max_entries = settings.history_max_entries;
  o.max_days = settings.history_max_days;
  if (settings.history_redact_literals) o.redact_literals = session.dialect().flavor();
  return HistoryBatch(std::move(o));
}

HistoryBatch::~HistoryBatch() { flush(); }

store::HistoryEntry HistoryBatch::entry(std::string_view sql, std::chrono::nanoseconds duration) const {
  store::HistoryEntry e;
  e.connection_id = options_.connection_id;
  e.connection_name = options_.connection_name;
  e.database = options_.database;
  e.sql = std::string(sql);
  e.executed_at = options_.clock->wall_ms();
  e.duration_ms = duration_ms(duration);
  return e;
}

void HistoryBatch::add(store::HistoryEntry e) {
  entries_.push_back(std::move(e));
  // 250 pushes give hand-overs of 100 and 100 here, and the last 50 go when the batch is
  // destroyed.
  if (entries_.size() >= kBatchSize) flush();
}

void HistoryBatch::push_ok(std::string_view sql, std::chrono::nanoseconds duration,
                           std::optional<std::uint64_t> rows) {
  if (!recording()) return;
  store::HistoryEntry e = entry(sql, duration);
  e.status = store::HistoryStatus::ok;
  if (rows) e.rows = static_cast<std::int64_t>(*rows);
  add(std::move(e));
}

void HistoryBatch::push_error(std::string_view sql, std::chrono::nanoseconds duration,
                              const core::Error& error) {
  if (!recording()) return;
  store::HistoryEntry e = entry(sql, duration);
  e.status = error.kind == core::ErrorKind::cancelled ? store::HistoryStatus::cancelled
                                                       : store::HistoryStatus::error;
  e.error = error.message;
  add(std::move(e));
}

void HistoryBatch::flush() {
  if (!recording() || entries_.empty()) return;
  std::vector<store::HistoryEntry> entries = std::move(entries_);
  entries_.clear();
  entries_.reserve(kBatchSize);
  const HistoryOutlet& outlet = *options_.outlet;
  if (outlet.append) {
    outlet.append(std::move(entries), options_.redact_literals, options_.max_entries, options_.max_days);
    return;
  }
  // The task owns copies of all it needs, because the destructor also flushes and the batch may be
  // gone when the task runs.
  auto task = [write = outlet.write, entries = std::move(entries), max_entries = options_.max_entries,
               max_days = options_.max_days, literals = options_.redact_literals]() mutable {
    for (store::HistoryEntry& e : entries) {
      e.sql = history_text(e.sql, literals);
      if (e.error) *e.error = core::redact_secrets(*e.error);
    }
    core::Status s = write(std::move(entries), max_entries, max_days);
    if (!s) log(kLogTarget, LogLevel::warn, "could not record history error={}", s.error().message);
  };
  outlet.spawn(std::move(task));
}

}  // namespace zv::app
