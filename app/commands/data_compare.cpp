#include "app/commands/data_compare.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "app/commands/command_support.h"
#include "app/commands/connections.h"
#include "app/commands/query.h"
#include "app/commands/transfer.h"
#include "app/compare_connection.h"
#include "app/log.h"
#include "app/records/confirmation.h"
#include "app/risk.h"
#include "app/schema_cache.h"
#include "app/state.h"
#include "core/data_compare/plan.h"
#include "core/data_compare/script.h"
#include "core/data_compare/sync_statements.h"
#include "core/dialect/dialect.h"
#include "core/error.h"
#include "core/file_io.h"
#include "core/json/json.h"
#include "core/sql/builder.h"
#include "core/sql/filter.h"
#include "core/text_rows.h"
#include "store/store.h"

namespace zv::app {
namespace json = core::json;
namespace dc = core::data_compare;

using Steady = std::chrono::steady_clock;

namespace {

constexpr std::string_view kCompareLog = "zorvantis_lib::data_compare";
/// How often a stream that goes on after a cancel is asked again.
constexpr std::chrono::milliseconds kCancelRepeat{50};

dc::CompareOptions core_options(const DataCompareOptions& o) {
  dc::CompareOptions c;
  c.key_columns = o.key_columns;
  c.columns = o.columns;
  c.ignore_whitespace = o.ignore_whitespace;
  c.ignore_case = o.ignore_case;
  c.max_examples = o.max_examples;
  c.float_tolerance = o.float_tolerance;
  return c;
}

dc::SyncKinds core_kinds(const SyncKinds& k) { return dc::SyncKinds{k.insert, k.update, k.del}; }

core::ObjectRef side_object(const CompareTable& t) {
  return dc::compare_side_object(t.database, t.schema, t.table);
}

CompareTargetAddress address_of(const core::ConnConfig& c) {
  return CompareTargetAddress{c.engine, c.host, c.port, c.database};
}

// --- Planning -----------------------------------------------------------------

struct Planned {
  dc::ComparePlan plan;
  core::ObjectRef source_object;
  core::ObjectRef target_object;
  core::TableStructure source;
  core::TableStructure target;
};

// Refuses engines without SQL tables, loads both structures at once and
// plans. The sessions stay open: the caller closes them.
core::Result<Planned> plan_sides(ComparePair& pair, const CompareTable& source,
                                 const CompareTable& target, const dc::CompareOptions& options) {
  ZV_TRY(dc::check_compare_engine(pair.source.session()));
  ZV_TRY(dc::check_compare_engine(pair.target.session()));
  Planned p;
  p.source_object = side_object(source);
  p.target_object = side_object(target);
  auto [source_structure, target_structure] =
      run_both_sides([&] { return load_table_structure(pair.source.session(), p.source_object); },
                     [&] { return load_table_structure(pair.target.session(), p.target_object); });
  if (!source_structure) return std::move(source_structure).error();
  if (!target_structure) return std::move(target_structure).error();
  p.source = std::move(*source_structure);
  p.target = std::move(*target_structure);
  ZV_ASSIGN_OR_RETURN(p.plan,
                      dc::build_compare_plan(p.source, pair.source.session().dialect(), p.target,
                                             pair.target.session().dialect(), options));
  return p;
}

// The row filter names source columns; the target's read needs their paired names.
core::RowFilter target_filter(const core::RowFilter& source, const dc::ComparePlan& plan) {
  auto paired = [&](std::string& column) {
    for (const dc::ComparePlanColumn& c : plan.columns) {
      if (c.name == column) {
        column = c.target_name;
        return;
      }
    }
  };
  core::RowFilter f = source;
  for (auto& m : f.matches) paired(m.column);
  for (auto& s : f.searches) paired(s.column);
  for (auto& c : f.conditions) paired(c.column);
  return f;
}

// --- Streams --------------------------------------------------------------------

// One batch of a side: cells, or text with each field's kind.
using SideBatch = std::variant<std::vector<core::Row>, core::TextRows>;

// One side's batches on their way from its stream thread to the merge: at most
// kCompareChannelBatches wait, so a side that runs ahead is held back.
class BatchChannel {
 public:
  enum class Received { batch, nothing_yet, ended };

  /// Blocks while the channel is full; cancelled "The compare stopped." once
  /// the merge has gone.
  core::Status send(std::vector<core::Row> batch) {
    // Freed here, after the lock, on the thread whose allocator made them.
    std::vector<std::vector<core::Row>> spent;
    std::unique_lock lock(mu_);
    spent.swap(spent_);
    space_.wait(lock, [&] { return receiver_gone_ || batches_.size() < kCompareChannelBatches; });
    if (receiver_gone_) return core::Error::cancelled(kCompareStopped);
    batches_.emplace_back(std::move(batch));
    ready_.notify_one();
    return core::ok();
  }
  /// The same for a batch of text; `rows` is left empty, with the buffers of
  /// a batch the merge is done with when there is one.
  core::Status send_text(core::TextRows& rows) {
    // Cell batches given back (a side of text the merge turned into cells)
    // are freed here too, after the lock.
    std::vector<std::vector<core::Row>> spent;
    std::unique_lock lock(mu_);
    spent.swap(spent_);
    space_.wait(lock, [&] { return receiver_gone_ || batches_.size() < kCompareChannelBatches; });
    if (receiver_gone_) return core::Error::cancelled(kCompareStopped);
    core::TextRows batch = std::move(rows);
    rows = core::TextRows{};
    if (!spent_text_.empty()) {
      rows = std::move(spent_text_.back());
      spent_text_.pop_back();
      rows.clear();
    }
    rows.width = batch.width;
    batches_.emplace_back(std::move(batch));
    ready_.notify_one();
    return core::ok();
  }
  /// The sender's end, with the stream's outcome.
  void end(core::Status outcome) {
    std::lock_guard lock(mu_);
    ended_ = true;
    outcome_ = std::move(outcome);
    ready_.notify_all();
  }
  Received receive(SideBatch& out, std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    ready_.wait_for(lock, wait, [&] { return !batches_.empty() || ended_; });
    if (!batches_.empty()) {
      out = std::move(batches_.front());
      batches_.pop_front();
      space_.notify_one();
      return Received::batch;
    }
    return ended_ ? Received::ended : Received::nothing_yet;
  }
  core::Status outcome() const {
    std::lock_guard lock(mu_);
    return outcome_;
  }
  /// True once the sender has ended, waiting at most `wait` for it.
  bool wait_ended(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    return ready_.wait_for(lock, wait, [&] { return ended_; });
  }
  /// A batch the merge is done with, for the sender to free: freed on the
  /// merge's thread, the rows' memory would go back to the sender's
  /// allocator under its lock, row by row, while the sender takes more.
  void give_back(std::vector<core::Row> batch) {
    std::lock_guard lock(mu_);
    if (!ended_ && !receiver_gone_) spent_.push_back(std::move(batch));
  }
  /// A batch of text the merge is done with, for the sender to fill again:
  /// its buffers are already the size of a batch.
  void give_back(core::TextRows batch) {
    std::lock_guard lock(mu_);
    if (!ended_ && !receiver_gone_ && spent_text_.size() < kCompareChannelBatches)
      spent_text_.push_back(std::move(batch));
  }
  /// The merge's end: waiting and later batches are dropped.
  void drop_receiver() {
    std::lock_guard lock(mu_);
    receiver_gone_ = true;
    batches_.clear();
    spent_text_.clear();
    space_.notify_all();
  }
  std::size_t waiting() const {
    std::lock_guard lock(mu_);
    return batches_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable space_;
  std::condition_variable ready_;
  // Guarded by mu_.
  std::deque<SideBatch> batches_;
  std::vector<std::vector<core::Row>> spent_;
  std::vector<core::TextRows> spent_text_;
  bool receiver_gone_ = false;
  bool ended_ = false;
  core::Status outcome_ = core::ok();
};

// Whether the two sides' rows come as text: only when both engines offer
// it. A side of text meeting one of cells would have its cells made on the
// merge's thread instead of its reader's, so then both keep to cells. An
// engine offers text before its first rows; one that does not hands cells
// over (or ends) without asking.
class RoadChoice {
 public:
  /// Side `s` offers text; waits until the other side is known (or the
  /// compare stops) and answers whether to take it.
  bool offer_text(std::size_t s) {
    std::unique_lock lock(mu_);
    if (roads_[s] == Road::unknown) roads_[s] = Road::text;
    known_.notify_all();
    known_.wait(lock, [&] { return stopped_ || roads_[1 - s] != Road::unknown; });
    return !stopped_ && roads_[1 - s] == Road::text;
  }
  /// Side `s` hands over cells, or has ended, without offering text.
  void no_text(std::size_t s) {
    std::lock_guard lock(mu_);
    if (roads_[s] == Road::unknown) roads_[s] = Road::cells;
    known_.notify_all();
  }
  /// Wakes a side still waiting: the compare is over.
  void stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    known_.notify_all();
  }

 private:
  enum class Road : std::uint8_t { unknown, text, cells };
  std::mutex mu_;
  std::condition_variable known_;
  // Guarded by mu_.
  std::array<Road, 2> roads_{Road::unknown, Road::unknown};
  bool stopped_ = false;
};

// The rows `Session::stream` hands over go into the channel; empty batches
// stay out. When both engines can write their values as text, they hand them
// over with their kinds, so that the merge makes cells only for rows that
// differ.
class ChannelSink final : public core::RowSink, public core::TextRowSink {
 public:
  ChannelSink(BatchChannel& channel, RoadChoice& choice, std::size_t side)
      : channel_(channel), choice_(choice), side_(side) {}
  core::Status push_batch(std::span<const core::ColumnMeta>, std::vector<core::Row> rows) override {
    if (!told_) {
      choice_.no_text(side_);
      told_ = true;
    }
    if (rows.empty()) return core::ok();
    return channel_.send(std::move(rows));
  }
  bool takes_text() const override { return choice_.offer_text(side_); }
  bool wants_kinds() const override { return true; }
  core::Status push_text_batch(std::span<const core::ColumnMeta>, core::TextRows& rows) override {
    if (rows.rows() == 0) return core::ok();
    return channel_.send_text(rows);
  }

 private:
  BatchChannel& channel_;
  RoadChoice& choice_;
  std::size_t side_;
  bool told_ = false;
};

// One side's ordered read on a thread of its own (not a command-pool thread:
// two streams blocked on full channels must not take pool threads). The
// thread holds the session until it ends; `stop` joins it, so the caller may
// close the connection afterwards.
class SideStream {
 public:
  SideStream(std::shared_ptr<core::Session> session, std::string database,
             core::BuiltStatement query, RoadChoice& choice, dc::CompareSide side)
      : session_(std::move(session)),
        database_(std::move(database)),
        query_(std::move(query)),
        choice_(choice),
        side_(static_cast<std::size_t>(side)) {}
  SideStream(const SideStream&) = delete;
  SideStream& operator=(const SideStream&) = delete;
  ~SideStream() { stop(); }

  void start() {
    thread_ = std::thread([this] {
      core::Status outcome = core::ok();
      try {
        ChannelSink sink(channel_, choice_, side_);
        outcome = session_->stream(database_, query_.text, query_.values, sink);
      } catch (const std::exception& e) {
        outcome = core::Error::internal(fmt::format("compare stream failed: {}", e.what()));
      } catch (...) {
        outcome = core::Error::internal("compare stream failed: unknown exception");
      }
      choice_.no_text(side_);
      channel_.end(std::move(outcome));
    });
  }

  /// Wakes a send blocked on a full channel, asks the engine to stop a
  /// statement still running, and waits for the thread. Idempotent.
  void stop() {
    choice_.stop();
    channel_.drop_receiver();
    if (!thread_.joinable()) return;
    // A stream that has not reached its server yet misses a cancel: ask
    // again until it ends.
    while (!channel_.wait_ended(std::chrono::milliseconds(0))) {
      (void)session_->cancel();
      if (channel_.wait_ended(kCancelRepeat)) break;
    }
    thread_.join();
  }

  BatchChannel& channel() { return channel_; }

 private:
  std::shared_ptr<core::Session> session_;
  std::string database_;
  core::BuiltStatement query_;
  RoadChoice& choice_;
  std::size_t side_;
  BatchChannel channel_;
  std::thread thread_;
};

// With a row filter, the one-sided changes wait in `held` until the other
// side is asked for their keys without the filter: deletes in `held_deletes`,
// inserts in `held_inserts`.
class JournalSink final : public dc::ChangeSink {
 public:
  JournalSink(CompareJournal& journal, CompareJournal* held_deletes, CompareJournal* held_inserts)
      : journal_(journal), held_deletes_(held_deletes), held_inserts_(held_inserts) {}
  core::Status push(const core::SyncChange& change) override {
    if (held_deletes_ != nullptr && std::holds_alternative<core::SyncChange::Delete>(change.v))
      return held_deletes_->append(change);
    if (held_inserts_ != nullptr && std::holds_alternative<core::SyncChange::Insert>(change.v))
      return held_inserts_->append(change);
    return journal_.append(change);
  }

 private:
  CompareJournal& journal_;
  CompareJournal* held_deletes_;
  CompareJournal* held_inserts_;
};

// Whether the target itself refuses a second row of one key: a primary key or
// a unique index over some of the compare's key columns.
bool target_refuses_repeated_keys(const core::TableStructure& target,
                                  std::span<const std::string> key_names) {
  return std::any_of(target.indexes.begin(), target.indexes.end(), [&](const core::IndexInfo& i) {
    return (i.primary || i.unique) && i.whole_key && !i.columns.empty() &&
           std::all_of(i.columns.begin(), i.columns.end(), [&](const std::string& c) {
             return std::find(key_names.begin(), key_names.end(), c) != key_names.end();
           });
  });
}

bool has_row_filter(const core::RowFilter& f) {
  return (f.filter && !f.filter->empty()) || !f.matches.empty() || !f.searches.empty() ||
         !f.conditions.empty();
}

// Collects what a statement answers.
class RowsSink final : public core::RowSink {
 public:
  core::Status push_batch(std::span<const core::ColumnMeta>, std::vector<core::Row> rows) override {
    for (core::Row& r : rows) rows_.push_back(std::move(r));
    return core::ok();
  }
  std::vector<core::Row> take() { return std::move(rows_); }

 private:
  std::vector<core::Row> rows_;
};

/// Keys asked of the other side at once (single-column keys): one filter condition each.
constexpr std::size_t kHeldKeyLookup = core::kMaxFilterConditions;

// The side a held change's key is looked up in, read without the filter.
struct LookupSide {
  core::Session& session;
  const core::TableStructure& table;
  const std::string& database;
  /// That side's names of the key columns, in key order.
  std::vector<std::string> key_columns;
};

// The key cells of a held change: a delete's key, an insert's first cells.
std::span<const core::Cell> held_key(const core::SyncChange& change, std::size_t key_count) {
  if (const auto* d = std::get_if<core::SyncChange::Delete>(&change.v)) return d->key;
  if (const auto* i = std::get_if<core::SyncChange::Insert>(&change.v)) {
    if (i->row.size() >= key_count) return std::span<const core::Cell>(i->row).first(key_count);
  }
  return {};
}

// The filter runs under each engine's own rules (MariaDB ignores trailing
// blanks, a collation folds case), so a row found on one side only may be a
// row the other side holds outside its filtered read. Each held change's key
// is looked up in the whole other side and matched by the merge's own key
// rules: a row the target holds is never inserted again, and a row the source
// holds is never deleted. The rest go to the journal. Answers how many were
// kept back; their examples (of `kind`) are dropped.
core::Result<std::uint64_t> settle_held(const LookupSide& other, dc::ExampleKind kind,
                                        CompareJournal& held, CompareJournal& journal,
                                        std::vector<dc::CompareExample>& examples,
                                        const TransferJob& job) {
  ZV_TRY(held.finish());
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<dc::JournalReader> reader,
                      dc::open_compare_journal(held.path()));
  const core::SqlDialect& dialect = other.session.dialect();
  const std::vector<std::string>& key_columns = other.key_columns;
  const std::size_t key_count = key_columns.size();
  const std::size_t per_lookup = key_count == 1 ? kHeldKeyLookup : 1;
  std::vector<dc::RowKey> kept;
  std::uint64_t kept_count = 0;
  bool at_end = false;
  while (!at_end) {
    ZV_TRY(job.check());
    std::vector<core::SyncChange> chunk;
    while (chunk.size() < per_lookup) {
      std::optional<core::Result<core::SyncChange>> next = reader->next();
      if (!next) {
        at_end = true;
        break;
      }
      if (!*next) return std::move(*next).error();
      if (held_key(**next, key_count).size() != key_count)
        return core::Error::internal("The compare journal does not match the compared columns.");
      chunk.push_back(std::move(**next));
    }
    if (chunk.empty()) break;
    // One statement for a chunk of single-column keys (key = a OR key = b ...),
    // else one per key; either way the rows come back in the compare's form.
    std::vector<core::RowFilter> lookups;
    auto key_column = core::lookup_column(other.table, key_columns[0]);
    const bool one_statement = key_count == 1 && key_column &&
                               dialect.is_comparable_type((*key_column)->data_type) &&
                               std::all_of(chunk.begin(), chunk.end(), [&](const auto& c) {
                                 auto text = dc::sync_value_text(dialect, held_key(c, 1)[0]);
                                 return !text || text->size() <= core::kMaxConditionValueChars;
                               });
    if (one_statement) {
      core::RowFilter f;
      f.match_any = true;
      for (const auto& c : chunk) {
        auto text = dc::sync_value_text(dialect, held_key(c, 1)[0]);
        f.conditions.push_back(core::FilterCondition{
            key_columns[0], text ? core::FilterOp::eq : core::FilterOp::is_null,
            text.value_or(std::string())});
      }
      lookups.push_back(std::move(f));
    } else {
      for (const auto& c : chunk) {
        std::span<const core::Cell> key = held_key(c, key_count);
        core::RowFilter f;
        for (std::size_t k = 0; k < key_count; ++k) {
          f.matches.push_back(
              core::ColumnValue{key_columns[k], dc::sync_value_text(dialect, key[k])});
        }
        lookups.push_back(std::move(f));
      }
    }
    std::vector<dc::RowKey> found;
    for (const core::RowFilter& f : lookups) {
      ZV_ASSIGN_OR_RETURN(core::BuiltStatement read,
                          core::compare_rows_sql(dialect, other.table, key_columns, key_count, f));
      RowsSink sink;
      ZV_TRY(other.session.stream(other.database, read.text, read.values, sink));
      for (const core::Row& row : sink.take()) {
        dc::RowKey key;
        for (std::size_t k = 0; k < key_count && k < row.size(); ++k)
          key.push_back(dc::key_value_of(row[k]));
        found.push_back(std::move(key));
      }
    }
    for (auto& c : chunk) {
      dc::RowKey key;
      for (const core::Cell& cell : held_key(c, key_count)) key.push_back(dc::key_value_of(cell));
      const bool held_by_other = std::any_of(found.begin(), found.end(), [&](const dc::RowKey& f) {
        return dc::compare_keys(f, key) == 0;
      });
      if (!held_by_other) {
        ZV_TRY(journal.append(c));
        continue;
      }
      ++kept_count;
      if (kept.size() < examples.size()) kept.push_back(std::move(key));
    }
  }
  // The kept rows are no longer differences to show.
  std::erase_if(examples, [&](const dc::CompareExample& e) {
    if (e.kind != kind) return false;
    const std::vector<core::Cell>& cells =
        kind == dc::ExampleKind::only_in_target ? e.target : e.source;
    if (cells.size() < key_count) return false;
    dc::RowKey key;
    for (std::size_t k = 0; k < key_count; ++k) key.push_back(dc::key_value_of(cells[k]));
    return std::any_of(kept.begin(), kept.end(),
                       [&](const dc::RowKey& f) { return dc::compare_keys(f, key) == 0; });
  });
  return kept_count;
}

// --- The run ----------------------------------------------------------------------

struct RunOutcome {
  std::shared_ptr<CompareResult> result;
  std::string answer;
};

struct RunInputs {
  CompareTable source;
  CompareTable target;
  DataCompareOptions options;
  std::string compare_id;
};

// Waits for side `s`'s next batch (at most kCompareWait) and feeds it to the
// tally; a side whose stream ended is finished, or its failure is answered.
core::Status pull(dc::CompareTally& tally, dc::CompareSide s, SideStream& stream,
                  const TransferJob& job) {
  ZV_TRY(job.check());
  SideBatch batch;
  switch (stream.channel().receive(batch, kCompareWait)) {
    case BatchChannel::Received::batch:
      if (auto* text = std::get_if<core::TextRows>(&batch))
        return tally.to_compare_text(s, std::move(*text));
      return tally.to_compare_row(s, std::move(std::get<std::vector<core::Row>>(batch)));
    case BatchChannel::Received::nothing_yet:
      return core::ok();
    case BatchChannel::Received::ended:
      break;
  }
  ZV_TRY(stream.channel().outcome());
  tally.set_finished(s);
  return core::ok();
}

// Rows one side holds outside its filter, kept out of the changes.
struct OutsideFilter {
  /// Found only in the filtered target, but the source holds their keys.
  std::uint64_t not_deleted = 0;
  /// Found only in the filtered source, but the target holds their keys.
  std::uint64_t not_inserted = 0;
};

void write_answer(json::Writer& w, std::string_view compare_id, const dc::ComparePlan& plan,
                  const dc::CompareCounts& counts, std::span<const dc::CompareExample> examples,
                  bool examples_truncated, const OutsideFilter& outside,
                  std::uint64_t duration_ms) {
  w.begin_object().member("compare_id", compare_id);
  w.key("plan");
  dc::write_json(w, plan);
  w.key("diff").begin_object();
  w.key("columns").begin_array();
  for (const dc::ComparePlanColumn* c : dc::compared_columns(plan)) w.string(c->name);
  w.end_array();
  w.member_u64("keys", dc::key_count(plan));
  w.key("counts");
  dc::write_json(w, counts);
  w.key("examples").begin_array();
  for (const dc::CompareExample& e : examples) dc::write_json(w, e);
  w.end_array();
  w.member("examples_truncated", examples_truncated);
  if (const std::uint64_t total = outside.not_deleted + outside.not_inserted; total > 0) {
    w.member_u64("outside_filter", total);
    std::vector<std::string> notes;
    if (outside.not_deleted > 0)
      notes.push_back(fmt::format(kOutsideFilterNote, outside.not_deleted));
    if (outside.not_inserted > 0)
      notes.push_back(fmt::format(kOutsideTargetFilterNote, outside.not_inserted));
    w.member("note", fmt::format("{}", fmt::join(notes, " ")));
  }
  w.member_u64("duration_ms", duration_ms);
  w.end_object();
  w.member_u64("duration_ms", duration_ms);
  w.end_object();
}

// Everything between the opened connections and the stored result; the
// caller closes the connections whatever this answers.
core::Result<RunOutcome> run_compare(ComparePair& pair, const RunInputs& in, CompareJournal journal,
                                     const TransferJob& job) {
  const Steady::time_point started = Steady::now();
  const dc::CompareOptions options = core_options(in.options);
  ZV_ASSIGN_OR_RETURN(Planned p, plan_sides(pair, in.source, in.target, options));
  ZV_TRY(dc::check_key_type_classes(p.plan));

  const std::vector<const dc::ComparePlanColumn*> compared = dc::compared_columns(p.plan);
  const std::size_t key_count = dc::key_count(p.plan);
  std::vector<std::string> source_columns;
  std::vector<std::string> target_columns;
  for (const dc::ComparePlanColumn* c : compared) {
    source_columns.push_back(c->name);
    target_columns.push_back(c->target_name);
  }
  const core::SqlDialect& source_dialect = pair.source.session().dialect();
  const core::SqlDialect& target_dialect = pair.target.session().dialect();
  ZV_ASSIGN_OR_RETURN(
      core::BuiltStatement source_read,
      core::compare_rows_sql(source_dialect, p.source, source_columns, key_count, in.options.rows));
  ZV_ASSIGN_OR_RETURN(core::BuiltStatement target_read,
                      core::compare_rows_sql(target_dialect, p.target, target_columns, key_count,
                                             target_filter(in.options.rows, p.plan)));

  std::optional<CompareJournal> held_deletes;
  std::optional<CompareJournal> held_inserts;
  const bool filtered = has_row_filter(in.options.rows);
  if (filtered) {
    ZV_ASSIGN_OR_RETURN(std::filesystem::path folder, compare_journal_folder());
    ZV_ASSIGN_OR_RETURN(held_deletes, CompareJournal::create(folder, in.compare_id + "-deletes"));
    ZV_ASSIGN_OR_RETURN(held_inserts, CompareJournal::create(folder, in.compare_id + "-inserts"));
  }
  JournalSink sink(journal, held_deletes ? &*held_deletes : nullptr,
                   held_inserts ? &*held_inserts : nullptr);
  dc::CompareTally tally(key_count, compared.size(), options, sink);
  {
    RoadChoice choice;
    SideStream source(pair.source.shared_session(), p.source_object.database,
                      std::move(source_read), choice, dc::CompareSide::source);
    SideStream target(pair.target.shared_session(), p.target_object.database,
                      std::move(target_read), choice, dc::CompareSide::target);
    tally.on_spent_batch([&](dc::CompareSide s, std::vector<core::Row> batch) {
      (s == dc::CompareSide::source ? source : target).channel().give_back(std::move(batch));
    });
    tally.on_spent_text([&](dc::CompareSide s, core::TextRows batch) {
      (s == dc::CompareSide::source ? source : target).channel().give_back(std::move(batch));
    });
    source.start();
    target.start();
    while (!tally.done()) {
      if (tally.needs_rows(dc::CompareSide::source)) {
        ZV_TRY(pull(tally, dc::CompareSide::source, source, job));
      } else if (tally.needs_rows(dc::CompareSide::target)) {
        ZV_TRY(pull(tally, dc::CompareSide::target, target, job));
      } else {
        ZV_TRY(tally.next_row_difference());
        job.report(core::TransferProgress{tally.rows_read(), 0, std::nullopt, std::nullopt});
      }
    }
  }  // both stream threads have let go of their sessions here, on every path
  dc::CompareCounts counts = tally.counts();
  std::vector<dc::CompareExample> examples = tally.take_examples();
  OutsideFilter outside;
  if (filtered) {
    auto keys_of = [&](const std::vector<std::string>& names) {
      return std::vector<std::string>(names.begin(),
                                      names.begin() + static_cast<std::ptrdiff_t>(key_count));
    };
    const LookupSide source_side{pair.source.session(), p.source, p.source_object.database,
                                 keys_of(source_columns)};
    const LookupSide target_side{pair.target.session(), p.target, p.target_object.database,
                                 keys_of(target_columns)};
    ZV_ASSIGN_OR_RETURN(outside.not_deleted,
                        settle_held(source_side, dc::ExampleKind::only_in_target, *held_deletes,
                                    journal, examples, job));
    ZV_ASSIGN_OR_RETURN(outside.not_inserted,
                        settle_held(target_side, dc::ExampleKind::only_in_source, *held_inserts,
                                    journal, examples, job));
    counts.only_in_target -= std::min(counts.only_in_target, outside.not_deleted);
    counts.only_in_source -= std::min(counts.only_in_source, outside.not_inserted);
  }
  const std::uint64_t duration_ms = elapsed_ms(started);
  ZV_TRY(journal.finish());

  auto result = std::make_shared<CompareResult>();
  result->sync_target = dc::build_sync_target(target_dialect, p.target, p.plan.columns);
  result->target = in.target;
  result->target_address = address_of(pair.target.saved().config);
  result->counts = counts;
  result->keyless_under_filter =
      filtered && !target_refuses_repeated_keys(
                      p.target, std::span<const std::string>(target_columns).first(key_count));
  result->script_header = dc::compare_script_header(
      target_dialect.qualified_name(p.target_object), pair.target.saved().name,
      source_dialect.qualified_name(p.source_object), pair.source.saved().name, counts);
  result->journal = std::move(journal);

  RunOutcome out;
  json::Writer w(out.answer);
  write_answer(w, in.compare_id, p.plan, counts, examples, tally.examples_truncated(), outside,
               duration_ms);
  out.result = std::move(result);
  return out;
}

// --- Scripts ----------------------------------------------------------------------

// The stored compare's statements; the stream keeps the whole compare (and
// so its journal) alive.
dc::SyncStatementStream statement_stream(const std::shared_ptr<CompareResult>& compare,
                                         const SyncKinds& kinds, bool literal) {
  std::shared_ptr<const dc::CompareSyncTarget> target(compare, &compare->sync_target);
  return dc::SyncStatementStream(core_kinds(kinds), std::move(target),
                                 dc::journal_file_opener(compare->journal.path()), literal);
}

// Inserts into a keyless target after a filtered compare are refused: a row
// the target holds outside its filter could come back as a second copy,
// which nothing in the target would stop.
core::Status check_inserts(const CompareResult& compare, const SyncKinds& kinds) {
  if (!kinds.insert || !compare.keyless_under_filter || compare.counts.only_in_source == 0)
    return core::ok();
  return core::Error::invalid_input(
      fmt::format(kKeylessFilterInserts, compare.sync_target.structure.object.name));
}

// The text after "Cannot write {path}: " of the atomic writer's errors.
std::string system_text(const core::Error& e, const std::string& path) {
  const std::string prefix = fmt::format("Cannot write {}: ", path);
  if (e.message.starts_with(prefix)) return e.message.substr(prefix.size());
  return e.message;
}

// --- Apply ------------------------------------------------------------------------

// The apply's statements as the engine draws them: the cancel check, the
// counters and the progress report sit between the journal and the engine.
// Each statement keeps the rows it must affect, so a target row changed or
// gone since the compare fails the batch instead of being skipped.
class ApplyStatements final : public core::BatchSource {
 public:
  ApplyStatements(dc::SyncStatementStream stream, const TransferJob& job)
      : stream_(std::move(stream)), job_(job) {}

  std::optional<core::Result<core::BatchStatement>> next() override {
    std::optional<core::Result<dc::SyncStatement>> item = stream_.next();
    if (!item) return std::nullopt;
    if (job_.cancelled())
      return core::Result<core::BatchStatement>(core::Error::cancelled(kTransferCancelled));
    if (!*item) return core::Result<core::BatchStatement>(std::move(*item).error());
    dc::SyncStatement& s = **item;
    std::uint32_t& counter = s.kind == dc::SyncKind::insert   ? summary_.inserted
                             : s.kind == dc::SyncKind::update ? summary_.updated
                                                              : summary_.deleted;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    counter =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(kMax, std::uint64_t{counter} + s.rows));
    total_ = total_ > std::numeric_limits<std::uint64_t>::max() - s.rows
                 ? std::numeric_limits<std::uint64_t>::max()
                 : total_ + s.rows;
    job_.report(core::TransferProgress{total_, 0, std::nullopt, std::nullopt});
    return core::Result<core::BatchStatement>(std::move(s.statement));
  }

  ApplySummary summary() const { return summary_; }

 private:
  dc::SyncStatementStream stream_;
  const TransferJob& job_;
  ApplySummary summary_;
  std::uint64_t total_ = 0;
};

}  // namespace

// --- The compares list ------------------------------------------------------------

core::Result<std::shared_ptr<CompareResult>> get_compare(CompareList& list, const std::string& id) {
  std::shared_ptr<CompareResult> found = list.find(id);
  if (!found) return core::Error::not_found(kCompareGone);
  return found;
}

void clean_compare_folder() {
  auto folder = compare_journal_folder();
  if (!folder) {
    log(kCompareLog, LogLevel::warn, "no compare folder: {}", folder.error().message);
    return;
  }
  if (std::size_t n = remove_compare_leftovers(*folder); n > 0) {
    log(kCompareLog, LogLevel::info, "removed {} compare journals left by an earlier run", n);
  }
}

// --- Commands ---------------------------------------------------------------------

Reply data_compare_plan(CommandContext& c) {
  ZV_CMD_ARG(CompareTable source, c.args.required<CompareTable>("source"));
  ZV_CMD_ARG(CompareTable target, c.args.required<CompareTable>("target"));
  ZV_CMD_ARG(std::optional<DataCompareOptions> options,
             c.args.optional<DataCompareOptions>("options"));
  ZV_CMD_TRY(ComparePair pair,
             open_compare_pair(c.app, source.connection_id, target.connection_id));
  core::Result<Planned> planned =
      plan_sides(pair, source, target, core_options(options.value_or(DataCompareOptions{})));
  close_compare_pair(std::move(pair));
  if (!planned) return Reply::error(planned.error());
  return Reply::answer(dc::to_json(planned->plan));
}

Reply data_compare(CommandContext& c) {
  ZV_CMD_ARG(CompareTable source, c.args.required<CompareTable>("source"));
  ZV_CMD_ARG(CompareTable target, c.args.required<CompareTable>("target"));
  ZV_CMD_ARG(std::optional<DataCompareOptions> options,
             c.args.optional<DataCompareOptions>("options"));
  ZV_CMD_ARG(std::string job_id, c.args.required<std::string>("jobId"));
  RunInputs in{std::move(source), std::move(target), options.value_or(DataCompareOptions{}), {}};
  // Nothing is registered, created or opened before the options pass.
  if (auto s = dc::validate_compare_options(core_options(in.options)); !s)
    return Reply::error(s.error());
  if (!c.app.compares || !c.app.state)
    return Reply::error(core::Error::internal("the compares list is missing"));
  ZV_CMD_TRY(in.compare_id, store::new_id());
  ZV_CMD_TRY(
      CompareJournal journal,
      blocking<CompareJournal>(c.app, [id = in.compare_id]() -> core::Result<CompareJournal> {
        ZV_ASSIGN_OR_RETURN(std::filesystem::path folder, compare_journal_folder());
        return CompareJournal::create(folder, id);
      }));
  core::Result<RunOutcome> run = [&]() -> core::Result<RunOutcome> {
    TransferJob job(*c.app.state, c.app.events, job_id);
    ZV_ASSIGN_OR_RETURN(ComparePair pair,
                        open_compare_pair(c.app, in.source.connection_id, in.target.connection_id));
    core::Result<RunOutcome> r = run_compare(pair, in, std::move(journal), job);
    close_compare_pair(std::move(pair));
    return r;
  }();
  // A failed run has dropped its journal, and with it the file.
  if (!run) return Reply::error(run.error());
  c.app.compares->store(in.compare_id, std::move(run->result));
  return Reply::answer(std::move(run->answer));
}

Reply data_compare_sql(CommandContext& c) {
  ZV_CMD_ARG(std::string compare_id, c.args.required<std::string>("compareId"));
  ZV_CMD_ARG(SyncKinds kinds, c.args.required<SyncKinds>("kinds"));
  if (!c.app.compares) return Reply::error(core::Error::not_found(kCompareGone));
  ZV_CMD_TRY(std::shared_ptr<CompareResult> compare, get_compare(*c.app.compares, compare_id));
  if (auto s = check_inserts(*compare, kinds); !s) return Reply::error(s.error());
  ZV_CMD_TRY(std::optional<std::string> text,
             blocking<std::optional<std::string>>(c.app, [compare, kinds]() {
               return dc::compare_script_text(statement_stream(compare, kinds, true),
                                              compare->script_header, dc::kMaxCompareScriptBytes);
             }));
  if (!text) return Reply::answer("null");
  std::string out;
  json::Writer(out).string(*text);
  return Reply::answer(std::move(out));
}

Reply data_compare_save(CommandContext& c) {
  ZV_CMD_ARG(std::string compare_id, c.args.required<std::string>("compareId"));
  ZV_CMD_ARG(SyncKinds kinds, c.args.required<SyncKinds>("kinds"));
  ZV_CMD_ARG(std::string path, c.args.required<std::string>("path"));
  if (auto s = core::check_dialog_path(path); !s) return Reply::error(s.error());
  if (!c.app.compares) return Reply::error(core::Error::not_found(kCompareGone));
  ZV_CMD_TRY(std::shared_ptr<CompareResult> compare, get_compare(*c.app.compares, compare_id));
  if (auto s = check_inserts(*compare, kinds); !s) return Reply::error(s.error());
  ZV_CMD_TRY(
      std::uint64_t statements,
      blocking<std::uint64_t>(c.app, [compare, kinds, path]() -> core::Result<std::uint64_t> {
        auto file = core::AtomicFileWriter::create(path);
        if (!file) {
          return core::Error::invalid_input(
              fmt::format("Cannot write the file: {}", system_text(file.error(), path)));
        }
        // 8 KiB at a time into the atomic writer: a save that fails keeps the file that was there.
        dc::BufferedScriptWriter writer([&](std::string_view bytes) -> core::Status {
          if (auto s = file->write(bytes); !s)
            return core::file_error(system_text(s.error(), path));
          return core::ok();
        });
        ZV_ASSIGN_OR_RETURN(std::uint64_t n,
                            dc::write_compare_script(statement_stream(compare, kinds, true),
                                                     compare->script_header, writer));
        if (auto s = file->commit(); !s) return core::file_error(system_text(s.error(), path));
        return n;
      }));
  return Reply::answer(std::to_string(statements));
}

Reply data_compare_discard(CommandContext& c) {
  ZV_CMD_ARG(std::string compare_id, c.args.required<std::string>("compareId"));
  if (c.app.compares) c.app.compares->discard(compare_id);
  return Reply::answer("null");
}

Reply data_compare_apply(CommandContext& c) {
  ZV_CMD_ARG(std::string compare_id, c.args.required<std::string>("compareId"));
  ZV_CMD_ARG(SyncKinds kinds, c.args.required<SyncKinds>("kinds"));
  ZV_CMD_ARG(std::string job_id, c.args.required<std::string>("jobId"));
  ZV_CMD_ARG(std::optional<Confirmation> confirmation,
             c.args.optional<Confirmation>("confirmation"));
  if (!c.app.compares || !c.app.state) return Reply::error(core::Error::not_found(kCompareGone));
  ZV_CMD_TRY(std::shared_ptr<CompareResult> compare, get_compare(*c.app.compares, compare_id));
  if (auto s = check_inserts(*compare, kinds); !s) return Reply::error(s.error());
  const std::string& target_id = compare->target.connection_id;
  QueryEnv env = query_env(c.app);
  ZV_CMD_TRY(ConnectionSummary saved, env.saved_connection(target_id));
  ZV_CMD_TRY(Settings settings, env.settings());
  // Statements bound to the compare's key columns must not meet another table.
  if (!(address_of(saved.config) == compare->target_address)) {
    return Reply::error(core::Error::invalid_input(kTargetChanged));
  }
  const core::ObjectRef& target_object = compare->sync_target.structure.object;
  RiskSummary risk;
  risk.writes = true;
  if (kinds.del && compare->counts.only_in_target > 0) {
    const std::uint64_t n = compare->counts.only_in_target;
    risk.reasons.push_back(
        fmt::format("Deletes {} {} from {}.", n, n == 1 ? "row" : "rows", target_object.name));
  }
  GateDecision gate =
      check_write_confirmation(gate_connection(saved), settings, risk, confirmation);
  if (auto* e = std::get_if<core::Error>(&gate)) return Reply::error(*e);
  if (auto* request = std::get_if<ConfirmationRequest>(&gate))
    return Reply::answer(serialize_apply_answer(*request));

  ZV_CMD_TRY(CompareConnection connection, open_compare_connection(c.app, target_id));
  core::Result<ApplySummary> applied = [&]() -> core::Result<ApplySummary> {
    TransferJob job(*c.app.state, c.app.events, job_id);
    ApplyStatements statements(statement_stream(compare, kinds, false), job);
    const Steady::time_point started = Steady::now();
    auto ran = connection.session().execute_batch(target_object.database, statements);
    if (!ran) return std::move(ran).error();
    ApplySummary summary = statements.summary();
    summary.duration_ms = elapsed_ms(started);
    return summary;
  }();
  close_compare_connection(std::move(connection));
  // Open sessions on the target read its structure afresh, after a failure too.
  for (const std::shared_ptr<SessionEntry>& entry : c.app.state->sessions_of(target_id)) {
    invalidate_session_cache(entry, target_object);
  }
  if (!applied) return Reply::error(applied.error());
  return Reply::answer(serialize_apply_answer(*applied));
}

}  // namespace zv::app
