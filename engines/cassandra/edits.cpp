// Grid edits and other planned statements. CQL has no transactions: one
// statement goes out conditional, so a stale row is refused rather than
// overwritten; up to twenty go out as one logged batch, which the server
// applies whole; more run as separate statements, sixteen at a time, each
// with a write timestamp rising in source order so that the later of two
// writes to one row wins whatever order they land in.

#include <algorithm>
#include <condition_variable>
#include <future>
#include <list>

#include <fmt/format.h>

#include "core/redact.h"
#include "core/sql/lexer.h"
#include "engines/cassandra/errors.h"
#include "engines/cassandra/session.h"
#include "engines/cassandra/values.h"

namespace zv::engines::cassandra {

namespace {

constexpr std::size_t kBatchLimit = 20;
constexpr std::size_t kInFlight = 16;
constexpr char kRowChanged[] = "The row changed or no longer exists. Reload.";
constexpr char kRowExists[] = "A row with this primary key already exists.";

bool is_white(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string first_word(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size() && is_white(sql[i])) ++i;
  std::size_t j = i;
  while (j < sql.size() && !is_white(sql[j])) ++j;
  std::string w(sql.substr(i, j - i));
  for (char& c : w) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return w;
}

// An IF keyword of the statement itself: not inside a literal, a comment or
// parentheses.
bool has_condition(std::string_view sql) {
  int depth = 0;
  for (const core::Token& t : core::tokenize_sql(sql, core::SqlFlavor::cql)) {
    if (t.kind == core::TokenKind::OpenParen) ++depth;
    if (t.kind == core::TokenKind::CloseParen) --depth;
    if (depth != 0 || t.kind != core::TokenKind::Word) continue;
    const std::string_view w = core::token_text(sql, t);
    if (w.size() == 2 && (w[0] == 'i' || w[0] == 'I') && (w[1] == 'f' || w[1] == 'F')) return true;
  }
  return false;
}

// Text appended after a "--" or "//" comment would be part of the comment.
bool ends_in_line_comment(std::string_view sql) {
  const auto tokens = core::tokenize_sql(sql, core::SqlFlavor::cql);
  for (auto it = tokens.rbegin(); it != tokens.rend(); ++it) {
    if (it->kind == core::TokenKind::Whitespace) continue;
    if (it->kind != core::TokenKind::Comment) return false;
    const std::string_view c = core::token_text(sql, *it);
    return c.starts_with("--") || c.starts_with("//");
  }
  return false;
}

// Schema changes and TRUNCATE carry no write timestamp: they run alone, after
// every statement before them and before any after them.
bool is_barrier(std::string_view sql) {
  const std::string w = first_word(sql);
  return w == "CREATE" || w == "ALTER" || w == "DROP" || w == "TRUNCATE" || w == "GRANT" ||
         w == "REVOKE";
}

// The first value of the first row, when the answer carries the server's
// applied flag: false means the condition did not hold.
core::Result<std::optional<bool>> applied_flag(const Response& r) {
  if (r.result.kind != ResultBody::Kind::rows) return std::optional<bool>();
  const auto& columns = r.result.rows.metadata.columns;
  if (columns.empty() || columns[0].name != "[applied]") return std::optional<bool>();
  ZV_ASSIGN_OR_RETURN(auto rows, cql_result_rows(&r.result.rows));
  if (rows.empty() || rows[0].empty() || !rows[0][0] || rows[0][0]->kind != CqlValue::Kind::boolean)
    return std::optional<bool>(false);
  return std::optional<bool>(rows[0][0]->b);
}

core::Status refused_unless_applied(const Response& r, std::string_view first) {
  ZV_ASSIGN_OR_RETURN(std::optional<bool> applied, applied_flag(r));
  if (applied && !*applied)
    return core::Error::constraint(
        core::redact_secrets(first == "INSERT" ? kRowExists : kRowChanged));
  return core::ok();
}

std::int64_t now_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class VectorSource final : public core::BatchSource {
 public:
  explicit VectorSource(std::vector<core::BatchStatement> items) : items_(std::move(items)) {}
  std::optional<core::Result<core::BatchStatement>> next() override {
    if (at_ == items_.size()) return std::nullopt;
    return core::Result<core::BatchStatement>(std::move(items_[at_++]));
  }

 private:
  std::vector<core::BatchStatement> items_;
  std::size_t at_ = 0;
};

}  // namespace

core::Result<Response> CassandraSession::run_unpaged(std::string_view cql,
                                                     const core::Params& params,
                                                     std::optional<std::int64_t> timestamp) {
  ZV_ASSIGN_OR_RETURN(Built b, build_statement(cql, params, 1, 0, false));
  QueryParams p = b.params;
  p.page_size.reset();
  p.default_timestamp = timestamp;
  const auto deadline = Clock::now() + kDefaultRequestTimeout;
  auto answer = b.prepared ? client_->execute(*b.prepared, b.cql, p, deadline)
                           : client_->query(b.cql, p, deadline);
  if (!answer) {
    core::Error e = std::move(answer).error();
    if (e.kind == core::ErrorKind::timeout && e.message == "The server did not answer in time.") {
      e = core::Error::timeout(
          fmt::format("The statement did not finish within {} s and was abandoned.",
                      kDefaultRequestTimeout.count()));
      e.action = kClientTimeoutAdvice;
    }
    return e;
  }
  if (answer->opcode == Opcode::error)
    return cql_execution_error({StatementFailure::Category::attempt, answer->error, "", {}});
  return std::move(*answer);
}

core::Result<std::vector<std::uint64_t>> CassandraSession::run_batch(
    std::string_view database, std::vector<core::BatchStatement> batch) {
  VectorSource source(std::move(batch));
  return run_batch_source(database, source);
}

core::Result<std::vector<std::uint64_t>> CassandraSession::run_batch_source(
    std::string_view, core::BatchSource& source) {
  std::vector<core::BatchStatement> held;
  bool ended = false;
  while (held.size() <= kBatchLimit) {
    auto item = source.next();
    if (!item) {
      ended = true;
      break;
    }
    if (!*item) return std::move(*item).error();
    held.push_back(std::move(**item));
  }
  if (held.empty()) return std::vector<std::uint64_t>{};
  if (ended && held.size() == 1) return run_single(std::move(held.front()));
  if (ended) return run_logged_batch(std::move(held));
  return run_separately(std::move(held), source);
}

core::Result<std::vector<std::uint64_t>> CassandraSession::run_single(core::BatchStatement st) {
  // Every statement that succeeds matches one row: any other expectation
  // cannot hold, so nothing is sent.
  ZV_TRY(core::check_expected_rows(st.expected_rows, 1));
  const std::string first = first_word(st.text);
  std::string text = st.text;
  while (!text.empty() && text.back() == ';') text.pop_back();
  if ((first == "UPDATE" || first == "DELETE" || first == "INSERT") && !has_condition(text)) {
    if (ends_in_line_comment(text)) text += '\n';
    text += first == "INSERT" ? " IF NOT EXISTS" : " IF EXISTS";
  }
  ZV_ASSIGN_OR_RETURN(Response r, run_unpaged(text, st.values, std::nullopt));
  // Any answer with the server's applied flag, also for a condition the
  // statement carried itself (or a BEGIN BATCH text).
  ZV_TRY(refused_unless_applied(r, first));
  return std::vector<std::uint64_t>{1};
}

core::Result<std::vector<std::uint64_t>> CassandraSession::run_logged_batch(
    std::vector<core::BatchStatement> statements) {
  for (const auto& st : statements) ZV_TRY(core::check_expected_rows(st.expected_rows, 1));
  const bool conditional =
      std::any_of(statements.begin(), statements.end(),
                  [](const core::BatchStatement& st) { return has_condition(st.text); });
  if (conditional) {
    auto whole = send_logged_batch(statements);
    // The server refuses a batch with conditions that spans partitions (a
    // grid save of several rows, each with its own condition): then the
    // statements run one at a time, in order, up to the first refused.
    if (whole || whole.error().message.find("cannot span multiple") == std::string::npos)
      return whole;
    for (std::size_t i = 0; i < statements.size(); ++i) {
      auto r = run_unpaged(statements[i].text, statements[i].values, std::nullopt);
      core::Status applied = r ? refused_unless_applied(*r, first_word(statements[i].text))
                               : core::Status(std::move(r).error());
      if (!applied) {
        core::Error e = std::move(applied).error();
        e.message = fmt::format("{} {} statements before it were applied.", e.message, i);
        return e;
      }
    }
    return std::vector<std::uint64_t>(statements.size(), 1);
  }
  return send_logged_batch(statements);
}

core::Result<std::vector<std::uint64_t>> CassandraSession::send_logged_batch(
    const std::vector<core::BatchStatement>& statements) {
  std::vector<BatchStatement> entries;
  entries.reserve(statements.size());
  for (const auto& st : statements) {
    ZV_ASSIGN_OR_RETURN(Built b, build_statement(st.text, st.values, 1, 0, false));
    BatchStatement e;
    e.prepared = b.prepared.has_value();
    e.text_or_id = b.prepared ? b.prepared->id : b.cql;
    e.values = std::move(b.params.values);
    entries.push_back(std::move(e));
  }
  BatchParams params;
  params.type = BatchType::logged;
  params.consistency =
      parse_consistency(settings().consistency).value_or(Consistency::local_quorum);
  auto answer = client_->batch(entries, params, Clock::now() + kDefaultRequestTimeout);
  if (!answer) return std::move(answer).error();
  if (answer->opcode == Opcode::error)
    return cql_execution_error({StatementFailure::Category::attempt, answer->error, "", {}});
  // A condition a statement carried itself did not hold: the server applied none.
  ZV_TRY(refused_unless_applied(*answer, ""));
  return std::vector<std::uint64_t>(statements.size(), 1);
}

core::Result<std::vector<std::uint64_t>> CassandraSession::run_separately(
    std::vector<core::BatchStatement> first, core::BatchSource& rest) {
  using Outcome = core::Result<std::uint64_t>;
  std::vector<std::optional<Outcome>> outcomes;
  std::mutex mu;
  std::condition_variable done;
  std::size_t in_flight = 0;  // guarded by mu
  std::list<std::future<void>> running;
  // Later statements get later write timestamps, so the source's order
  // decides between two writes of one row.
  const std::int64_t base = now_micros();

  auto wait_until_at_most = [&](std::size_t n) {
    std::unique_lock lock(mu);
    done.wait(lock, [&] { return in_flight <= n; });
  };
  auto reap = [&] {
    running.remove_if([](std::future<void>& f) {
      return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
  };
  auto start = [&](std::size_t index, core::BatchStatement st) {
    if (auto checked = core::check_expected_rows(st.expected_rows, 1); !checked) {
      outcomes[index] = Outcome(std::move(checked).error());
      return;
    }
    const bool barrier = is_barrier(st.text);
    if (barrier) wait_until_at_most(0);
    {
      std::lock_guard lock(mu);
      ++in_flight;
    }
    // A conditional write takes its timestamp from the server's consensus
    // round, and its applied flag says whether its condition held.
    const bool conditional = has_condition(st.text);
    auto run = [this, &outcomes, &mu, &done, &in_flight, index, base, barrier, conditional,
                st = std::move(st)]() {
      const std::optional<std::int64_t> ts =
          barrier || conditional
              ? std::nullopt
              : std::optional<std::int64_t>(base + static_cast<std::int64_t>(index));
      auto r = run_unpaged(st.text, st.values, ts);
      core::Status applied = !r ? core::Status(std::move(r).error())
                             : conditional ? refused_unless_applied(*r, first_word(st.text))
                                           : core::ok();
      Outcome o = applied ? Outcome(std::uint64_t{1}) : Outcome(std::move(applied).error());
      std::lock_guard lock(mu);
      outcomes[index] = std::move(o);
      --in_flight;
      done.notify_all();
    };
    if (barrier) {
      run();
      return;
    }
    running.push_back(std::async(std::launch::async, std::move(run)));
  };

  std::size_t index = 0;
  for (auto& st : first) {
    wait_until_at_most(kInFlight - 1);
    reap();
    {
      std::lock_guard lock(mu);
      outcomes.emplace_back();
    }
    start(index++, std::move(st));
  }
  while (true) {
    wait_until_at_most(kInFlight - 1);
    reap();
    auto item = rest.next();
    if (!item) break;
    {
      std::lock_guard lock(mu);
      outcomes.emplace_back();
    }
    if (!*item) {
      std::lock_guard lock(mu);
      outcomes[index++] = Outcome(std::move(*item).error());
      continue;
    }
    start(index++, std::move(**item));
  }
  wait_until_at_most(0);
  for (auto& f : running) f.get();

  std::uint64_t applied = 0;
  for (const auto& o : outcomes) applied += *o ? 1 : 0;
  std::vector<std::uint64_t> counts;
  counts.reserve(outcomes.size());
  std::uint64_t before = 0;
  for (auto& o : outcomes) {
    if (!*o) {
      core::Error e = std::move(*o).error();
      e.message = fmt::format("{} {} statements before it were applied; {} in all.", e.message,
                              before, applied);
      return e;
    }
    ++before;
    counts.push_back(**o);
  }
  return counts;
}

}  // namespace zv::engines::cassandra
