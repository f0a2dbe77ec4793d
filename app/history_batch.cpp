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

std::int64_t duration_ms(std::chrono::nanoseconds d) {
  if (d.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}
}  // namespace

HistoryOutlet store_history_outlet(std::shared_ptr<store::Store> store, Runtime& runtime) {
  HistoryOutlet out;
  out.write = [store = std::move(store)](std::vector<store::HistoryEntry> entries, std::uint32_t max_entries,
                                         std::uint32_t max_days) {
    return store->record_history(entries, max_entries, max_days);
  };
  out.spawn = [rt = &runtime](std::function<void()> task) { rt->spawn_blocking(std::move(task)); };
  return out;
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
