// Temporary bodies so that the interface compiles; replaced step by step.
#include "core/data_compare/plan.h"
#include "core/data_compare/values.h"
#include "core/data_compare/merge.h"
#include "core/data_compare/sync_statements.h"
#include "core/data_compare/script.h"

namespace zv::core::data_compare {
namespace {
// The bodies below that return a Result share this error, so a caller sees an internal failure and
// not an empty success.
Error todo() { return Error::internal("not built yet"); }
}
// An empty order means there is no kind to make a pass for.
std::deque<SyncKind> sync_kind_order(const SyncKinds&) { return {}; }
std::vector<std::string> selected_compare_columns(const CompareSyncTarget&) { return {}; }
std::size_t sync_batch_rows(const CompareSyncTarget&) { return 1; }
// The dialect plays no part: the cell's own text is returned for booleans and zoned timestamps as
// well.
std::optional<std::string> sync_value_text(const SqlDialect&, const Cell& c) { return c.to_text(); }
std::vector<ColumnValue> sync_key_pairs(const CompareSyncTarget&, std::span<const Cell>) { return {}; }
Result<std::unique_ptr<JournalReader>> open_compare_journal(const std::string&) { return todo(); }
// Making the opener succeeds and the path is dropped; the error appears when the opener is called.
JournalOpener journal_file_opener(std::string) { return [] { return Result<std::unique_ptr<JournalReader>>(todo()); }; }
JournalOpener journal_text_opener(std::string) { return [] { return Result<std::unique_ptr<JournalReader>>(todo()); }; }
// The kinds are not stored, and a batch is one row.
SyncStatementStream::SyncStatementStream(SyncKinds, std::shared_ptr<const CompareSyncTarget> t, JournalOpener o, bool l)
    : target_(std::move(t)), opener_(std::move(o)), batch_rows_(1), literal_(l) {}
// nullopt is the end of the stream, so a loop over next() finishes at once with no statement and
// no error.
std::optional<Result<SyncStatement>> SyncStatementStream::next() { return std::nullopt; }
std::optional<Result<SyncStatement>> SyncStatementStream::next_insert() { return std::nullopt; }
std::optional<Result<SyncStatement>> SyncStatementStream::next_update() { return std::nullopt; }
std::optional<Result<SyncStatement>> SyncStatementStream::next_delete() { return std::nullopt; }
std::optional<Result<SyncChange>> SyncStatementStream::read_record() { return std::nullopt; }

std::string compare_script_header(std::string_view, std::string_view, std::string_view, std::string_view, const CompareCounts&) { return {}; }
// Fails before touching the writer, so nothing is written or flushed.
Result<std::uint64_t> write_compare_script(SyncStatementStream, std::string_view, ScriptWriter&) { return todo(); }
Result<std::optional<std::string>> compare_script_text(SyncStatementStream, std::string_view, std::uint64_t) { return todo(); }
}  // namespace zv::core::data_compare
