#pragma once

// The data compare commands: the plan, the run (both sides streamed at once,
// each on a thread of its own, merged by key into counts, examples and the
// compare journal), the compares list, the synchronising script shown or
// saved, its apply to the target as one job, and the discard.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/app.h"
#include "app/commands/data_compare_journal.h"
#include "app/records/compare.h"
#include "app/router.h"
#include "core/data_compare/merge.h"
#include "core/engine.h"

namespace zv::app {

/// How long the run waits for a side's batch before it looks at the cancel
/// flag again.
inline constexpr std::chrono::milliseconds kCompareWait{200};
/// Batches a side may run ahead of the merge.
inline constexpr std::size_t kCompareChannelBatches = 4;

inline constexpr std::string_view kCompareGone =
    "This compare is no longer available. Compare again.";
inline constexpr std::string_view kCompareStopped = "The compare stopped.";
inline constexpr std::string_view kOutsideFilterNote =
    "{} rows found only in the target are outside the filter on one side: the source holds "
    "their keys. They are not deleted.";
inline constexpr std::string_view kOutsideTargetFilterNote =
    "{} rows found only in the source are outside the filter on one side: the target holds "
    "their keys. They are not inserted.";
inline constexpr std::string_view kKeylessFilterInserts =
    "Rows cannot be added to {} after a filtered compare: it has no primary or unique key, so a "
    "row it holds outside the filter could be added twice. Compare without a filter, or leave "
    "out the inserts.";
inline constexpr std::string_view kTargetChanged =
    "The target connection changed since the compare. Compare again.";

/// Where the target of a compare lives; an apply refuses once the saved
/// connection points elsewhere.
struct CompareTargetAddress {
  core::EngineKind engine = core::EngineKind::postgres;
  std::string host;
  std::uint16_t port = 0;
  std::string database;
  bool operator==(const CompareTargetAddress&) const = default;
};

/// A finished compare, kept in the compares list and never changed after it
/// was stored; read by several commands at once without a lock. Its journal
/// goes with the last holder.
struct CompareResult {
  core::data_compare::CompareSyncTarget sync_target;
  CompareTable target;
  CompareTargetAddress target_address;
  /// Two lines: what the script makes match, and the counts.
  std::string script_header;
  core::data_compare::CompareCounts counts;
  /// The compare had a row filter and the target has no primary or unique
  /// key over the compare's key: its inserts are refused.
  bool keyless_under_filter = false;
  CompareJournal journal;
};

/// The compares list's lookup: not_found kCompareGone for an id it does not
/// (or no longer) hold.
core::Result<std::shared_ptr<CompareResult>> get_compare(CompareList& list, const std::string& id);

/// Removes the journals a crashed run left in the compare folder (setup).
void clean_compare_folder();

Reply data_compare_plan(CommandContext& c);
Reply data_compare(CommandContext& c);
Reply data_compare_sql(CommandContext& c);
Reply data_compare_save(CommandContext& c);
Reply data_compare_apply(CommandContext& c);
Reply data_compare_discard(CommandContext& c);

}  // namespace zv::app
