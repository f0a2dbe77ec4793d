// Query history: recording in batches, pruning, search and clearing.

#include <re2/re2.h>

#include <fmt/format.h>

#include "core/redact.h"
#include "core/text.h"
#include "store/internal/db.h"
#include "store/internal/text.h"
#include "store/store.h"

namespace zv::store {

using core::Error;
using core::Result;
using core::Status;

namespace {

constexpr std::int64_t kMsPerDay = 86'400'000;

// Lets "auth" match as well as "AUTH", since command names may be typed in either case.
RE2::Options caseless() {
  RE2::Options o;
  o.set_case_sensitive(false);
  o.set_log_errors(false);
  return o;
}

// Redis and MongoDB commands whose arguments are credentials, beyond what
// redact_secrets knows. Each masks up to the end of its line: a command of
// the key console is one line, and a shell call may quote anything.
struct LineRule {
  RE2 re;
  std::string_view rewrite;
};

// Built once, on the first call, and never freed, so the rules stay usable until the process ends.
// RE2 objects cannot be copied, so each rule is held by pointer.
const std::vector<std::unique_ptr<LineRule>>& line_rules() {
  static const auto* rules = [] {
    auto* v = new std::vector<std::unique_ptr<LineRule>>();
    auto add = [v](const char* pattern, std::string_view rewrite) {
      v->push_back(std::unique_ptr<LineRule>(new LineRule{RE2(pattern, caseless()), rewrite}));
    };
    // (?m) lets ^ match at the start of each line. Group 1 is kept and the rest goes, user name
    // included: "AUTH app pw" becomes "AUTH ***".
    add(R"((?m)^([ \t]*AUTH[ \t]+)[^\r\n]*)", R"(\1***)");
    // AUTH is an option inside the command, so what stands before it is kept: "HELLO 3 AUTH app
    // pw" becomes "HELLO 3 AUTH ***".
    add(R"((?m)^([ \t]*HELLO\b[^\r\n]*?\bAUTH[ \t]+)[^\r\n]*)", R"(\1***)");
    // The optional 2 covers both AUTH and AUTH2. Options after the password, such as KEYS, are
    // masked with it.
    add(R"((?m)^([ \t]*MIGRATE\b[^\r\n]*?\bAUTH2?[ \t]+)[^\r\n]*)", R"(\1***)");
    // Only these two settings are masked, with or without quotes around the name; other CONFIG SET
    // lines stay readable.
    add(R"((?m)^([ \t]*CONFIG[ \t]+SET[ \t]+["']?(?:requirepass|masterauth)["']?[ \t]+)[^\r\n]*)",
        R"(\1***)");
    // Matches a method call anywhere in a line. The mask also swallows the closing bracket, so the
    // rewrite puts one back: db.auth("u", "p") becomes db.auth(***).
    add(R"((\.[ \t]*(?:auth|changeUserPassword)[ \t]*\()[^\r\n]*)", R"(\1***))");
    return v;
  }();
  return *rules;
}

// ACL SETUSER rules that carry a password: >pw, <pw, #hash, !hash (maybe quoted).
const RE2& acl_line() {
  // Has no (?m), so ^ is only the start of the string; mask_acl_lines passes in one line at a
  // time.
  static const RE2 re(R"(^[ \t]*ACL[ \t]+SETUSER\b)", caseless());
  return re;
}
const RE2& acl_quoted_double() {
  // Runs up to the closing quote, so a password with spaces is covered: ">my pw" in double quotes
  // keeps its quotes and becomes ">***".
  static const RE2 re(R"((\s"[<>#!])[^"]*)");
  return re;
}
const RE2& acl_quoted_single() {
  static const RE2 re(R"((\s'[<>#!])[^']*)");
  return re;
}
const RE2& acl_plain() {
  // Needs white space right before the marker, so it does not match the quoted rules already
  // masked. Here >pw becomes >***.
  static const RE2 re(R"((\s[<>#!])[^\s"']\S*)");
  return re;
}

// Copies the text line by line and puts back each newline it split at, so only the masked rules
// differ in the result.
std::string mask_acl_lines(std::string text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // The patterns below are too broad for other text: in a query with "n <5" they would mask the
    // 5.
    if (RE2::PartialMatch(line, acl_line())) {
      RE2::GlobalReplace(&line, acl_quoted_double(), R"(\1***)");
      RE2::GlobalReplace(&line, acl_quoted_single(), R"(\1***)");
      RE2::GlobalReplace(&line, acl_plain(), R"(\1***)");
    }
    out += line;
    if (end == text.size()) break;
    out.push_back('\n');
    start = end + 1;
  }
  return out;
}

// The indexes follow the column order of the SELECT in search_history, so the two must change
// together.
Result<HistoryEntry> read_entry(const internal::Stmt& s) {
  HistoryEntry e;
  ZV_ASSIGN_OR_RETURN(e.id, s.integer(0));
  ZV_ASSIGN_OR_RETURN(e.connection_id, s.opt_text(1));
  ZV_ASSIGN_OR_RETURN(e.connection_name, s.text(2));
  ZV_ASSIGN_OR_RETURN(e.database, s.text(3));
  ZV_ASSIGN_OR_RETURN(e.sql, s.text(4));
  ZV_ASSIGN_OR_RETURN(e.executed_at, s.integer(5));
  ZV_ASSIGN_OR_RETURN(e.duration_ms, s.integer(6));
  ZV_ASSIGN_OR_RETURN(const std::string status, s.text(7));
  e.status = history_status_from_text(status);
  ZV_ASSIGN_OR_RETURN(e.rows, s.opt_integer(8));
  ZV_ASSIGN_OR_RETURN(e.error, s.opt_text(9));
  return e;
}

// Deletes by the retention limits; the caller holds the lock.
Status prune_history(Store::Impl& db, std::uint32_t max_entries, std::uint32_t max_days,
                     std::int64_t greatest_id, std::int64_t now) {
  // A limit of 0 means no limit, here and for the days below.
  if (max_entries > 0) {
    ZV_ASSIGN_OR_RETURN(auto s, db.fresh("DELETE FROM history WHERE id <= ?1"));
    // Counts by id, not by rows: with 1200 as the greatest id and a limit of 1000, ids up to 200
    // go. Ids already deleted are not made up for, so fewer than 1000 rows may remain.
    ZV_TRY(s.bind(1, greatest_id - static_cast<std::int64_t>(max_entries)));
    ZV_TRY(s.run());
  }
  if (max_days > 0) {
    ZV_ASSIGN_OR_RETURN(auto s, db.fresh("DELETE FROM history WHERE executed_at < ?1"));
    // An entry exactly at the cutoff stays. Thirty days are 2,592,000,000 ms, more than a signed
    // 32-bit integer holds, so the sum is done in 64 bits.
    ZV_TRY(s.bind(1, now - static_cast<std::int64_t>(max_days) * kMsPerDay));
    ZV_TRY(s.run());
  }
  return core::ok();
}

// instr() rather than LIKE: a LIKE pattern past 50,000 bytes is refused by
// SQLite, and a search is plain text anyway. lower() folds ASCII case, as LIKE did.
constexpr std::string_view kFilter =
    "(?1 IS NULL OR instr(lower(sql), lower(?1)) > 0 OR "
    "instr(lower(connection_name), lower(?1)) > 0) AND "
    "(?2 IS NULL OR connection_id = ?2) AND (?5 IS NULL OR status = ?5) AND "
    "(?6 IS NULL OR executed_at >= ?6) AND (?7 IS NULL OR executed_at < ?7)";

// A blank search becomes NULL, which the filter treats as no condition, so it matches every entry.
std::optional<std::string> search_text(const std::optional<std::string>& search) {
  if (!search) return std::nullopt;
  const std::string_view t = core::trim_unicode_space(*search);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

std::string_view history_status_name(HistoryStatus s) {
  switch (s) {
    case HistoryStatus::error: return "error";
    case HistoryStatus::cancelled: return "cancelled";
    case HistoryStatus::ok: break;
  }
  return "ok";
}

// Unknown text reads as ok, so an odd status does not make an entry unreadable.
HistoryStatus history_status_from_text(std::string_view text) {
  if (text == "error") return HistoryStatus::error;
  if (text == "cancelled") return HistoryStatus::cancelled;
  return HistoryStatus::ok;
}

// Each step works on the output of the one before. record_history also uses it for error messages,
// which can quote the statement.
std::string mask_history_text(std::string_view text) {
  std::string s = core::redact_secrets(text);
  for (const auto& rule : line_rules()) RE2::GlobalReplace(&s, rule->re, rule->rewrite);
  return mask_acl_lines(std::move(s));
}

std::string prepare_history_sql(std::string_view sql) {
  // The input is cut before masking, which limits the work the patterns do on a very long
  // statement. The result is cut again because masking can lengthen it: "AUTH p" grows to "AUTH
  // ***".
  const std::string_view input = sql.substr(0, internal::floor_char_boundary(sql, kMaxHistoryInputBytes));
  std::string masked = mask_history_text(input);
  masked.resize(internal::floor_char_boundary(masked, kMaxHistorySqlBytes));
  return masked;
}

// Stores a batch completely or not at all. Masking is done before the lock is taken, so slow
// patterns do not hold up other users of the database.
Status Store::record_history(std::span<const HistoryEntry> entries, std::uint32_t max_entries,
                             std::uint32_t max_days) {
  if (entries.empty()) return core::ok();
  std::vector<std::string> sqls;
  std::vector<std::optional<std::string>> errors;
  sqls.reserve(entries.size());
  errors.reserve(entries.size());
  for (const HistoryEntry& e : entries) {
    sqls.push_back(prepare_history_sql(e.sql));
    errors.push_back(e.error ? std::optional<std::string>(mask_history_text(*e.error)) : std::nullopt);
  }
  const std::int64_t now_time = now();
  return impl_->locked([&](Impl& db) -> Status {
    ZV_TRY(db.exec("BEGIN"));
    // Wrapped in a lambda so that each early return, a failed COMMIT included, leads to the
    // rollback below. The insert statement has also been released by then.
    auto body = [&]() -> Status {
      ZV_ASSIGN_OR_RETURN(
          auto s, db.cached("INSERT INTO history (connection_id, connection_name, database, sql, "
                            "executed_at, duration_ms, status, rows, error) VALUES (?1, ?2, ?3, ?4, "
                            "?5, ?6, ?7, ?8, ?9)"));
      for (std::size_t i = 0; i < entries.size(); ++i) {
        const HistoryEntry& e = entries[i];
        ZV_TRY(s.bind(1, e.connection_id));
        ZV_TRY(s.bind(2, e.connection_name));
        ZV_TRY(s.bind(3, e.database));
        ZV_TRY(s.bind(4, sqls[i]));
        ZV_TRY(s.bind(5, e.executed_at));
        ZV_TRY(s.bind(6, e.duration_ms));
        ZV_TRY(s.bind(7, history_status_name(e.status)));
        ZV_TRY(s.bind(8, e.rows));
        ZV_TRY(s.bind(9, errors[i]));
        ZV_TRY(s.run());
        // SQLite refuses new bindings on a statement that has run until it is reset.
        sqlite3_reset(s.raw());
      }
      const std::int64_t last = sqlite3_last_insert_rowid(db.db);
      const auto n = static_cast<std::int64_t>(entries.size());
      // Prunes only when the batch passes a multiple of 100. With 10 entries ending at id 205, 2 >
      // 1 prunes; ending at 250, 2 > 2 does not. The deletes belong to the same transaction as the
      // inserts.
      if (last / 100 > (last - n) / 100) {
        ZV_TRY(prune_history(db, max_entries, max_days, last, now_time));
      }
      return db.exec("COMMIT");
    };
    Status r = body();
    if (!r) {
      // Nothing of the batch stays; a failing rollback changes nothing more.
      sqlite3_exec(db.db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    return r;
  });
}

// Applies the limits at once, without waiting for the next multiple of 100 in record_history.
Status Store::apply_history_retention(std::uint32_t max_entries, std::uint32_t max_days) {
  const std::int64_t now_time = now();
  return impl_->locked([&](Impl& db) -> Status {
    std::int64_t greatest = 0;
    {
      // An empty table gives 0, and the id limit computed from it then matches no row.
      ZV_ASSIGN_OR_RETURN(auto s, db.cached("SELECT coalesce(max(id), 0) FROM history"));
      ZV_ASSIGN_OR_RETURN(const bool row, s.step());
      if (row) {
        ZV_ASSIGN_OR_RETURN(greatest, s.integer(0));
      }
    }
    return prune_history(db, max_entries, max_days, greatest, now_time);
  });
}

// Returns one page, newest first, and the number of all entries that match the filter. Both
// queries run under one lock, so the total and the page describe the same state.
Result<HistoryPage> Store::search_history(const HistoryQuery& query) {
  const std::optional<std::string> pattern = search_text(query.search);
  // A limit of 0 is raised to 1, and a large one is cut to kMaxHistoryPage.
  const std::int64_t limit = query.limit == 0 ? 1 : std::min(query.limit, kMaxHistoryPage);
  std::optional<std::string> status;
  if (query.status) status = std::string(history_status_name(*query.status));

  return impl_->locked([&](Impl& db) -> Result<HistoryPage> {
    // Binds what both queries share. Parameters 3 and 4 differ between them and are bound
    // separately.
    auto bind_filter = [&](internal::Stmt& s) -> Status {
      ZV_TRY(s.bind(1, pattern));
      ZV_TRY(s.bind(2, query.connection_id));
      ZV_TRY(s.bind(5, status));
      ZV_TRY(s.bind(6, query.from_ms));
      return s.bind(7, query.to_ms);
    };
    HistoryPage page;
    {
      // The total ignores paging. Binding NULL to ?3 and ?4 makes their conditions true, while the
      // shared filter keeps its parameter numbers.
      ZV_ASSIGN_OR_RETURN(auto s, db.cached(fmt::format(
                                      "SELECT count(*) FROM history WHERE {} AND ?3 IS NULL AND ?4 IS NULL",
                                      kFilter)));
      ZV_TRY(bind_filter(s));
      ZV_TRY(s.bind_null(3));
      ZV_TRY(s.bind_null(4));
      ZV_ASSIGN_OR_RETURN(const bool row, s.step());
      if (row) {
        ZV_ASSIGN_OR_RETURN(page.total, s.integer(0));
      }
    }
    ZV_ASSIGN_OR_RETURN(
        auto s, db.cached(fmt::format("SELECT id, connection_id, connection_name, database, sql, "
                                      "executed_at, duration_ms, status, rows, error FROM history "
                                      "WHERE {} AND (?3 IS NULL OR id < ?3) ORDER BY id DESC LIMIT ?4",
                                      kFilter)));
    ZV_TRY(bind_filter(s));
    // Pages by id and not by offset: if a page ends at id 41, passing 41 continues with older
    // entries, and entries recorded meanwhile do not shift the pages.
    ZV_TRY(s.bind(3, query.before_id));
    ZV_TRY(s.bind(4, limit));
    for (;;) {
      ZV_ASSIGN_OR_RETURN(const bool row, s.step());
      if (!row) break;
      ZV_ASSIGN_OR_RETURN(HistoryEntry e, read_entry(s));
      page.entries.push_back(std::move(e));
    }
    return page;
  });
}

Status Store::clear_history(const std::optional<std::string>& connection_id) {
  return impl_->locked([&](Impl& db) -> Status {
    // Without a connection id the first condition holds for every row and the whole history goes.
    ZV_ASSIGN_OR_RETURN(auto s, db.cached("DELETE FROM history WHERE ?1 IS NULL OR connection_id = ?1"));
    ZV_TRY(s.bind(1, connection_id));
    return s.run();
  });
}

}  // namespace zv::store
