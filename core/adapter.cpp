/*
 * Holds the engine-independent half of the session interface: the public entry points apply the
 * read-only guard and the limits, then hand over to virtual methods that each engine fills in.
 * Beside them stand the JSON forms of catalog and server records, the defaults for optional
 * session parts, and the runner that makes a batch all or nothing. That runner draws statements
 * one at a time, picks a transaction or a savepoint at the start, and sends every later failure
 * through one undo path.
 */
#include "core/adapter.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/json/members.h"
#include "core/json/read.h"
#include "core/sql/analyze.h"
#include "core/text.h"

namespace zv::core {
namespace {

// Indexed by the enum's numeric value, so the order must match ObjectKind: index has the value 5
// and finds "index" at position 5. The same table serves reading, so a misplaced name would break
// both directions.
constexpr std::array<std::string_view, 13> kObjectKindNames = {
    "database", "schema", "table",     "view", "materialized_view", "index", "sequence",
    "trigger",  "function", "procedure", "key", "type",              "group",
};

// Keeps the order of ConstraintKind, so that a kind's numeric value finds its name: check has the
// value 3.
constexpr std::array<std::string_view, 5> kConstraintKindNames = {
    "primary_key", "foreign_key", "unique", "check", "exclusion",
};

constexpr std::size_t kMaxProcessIdDigits = 20;

// Writes members without opening or closing the object, so write_tree_node can put its own members
// beside them in the same object.
void write_object_ref_members(json::Writer& w, const ObjectRef& r) {
  w.key("kind").string(object_kind_name(r.kind));
  w.key("database").string(r.database);
  json::write_optional_string(w, "schema", r.schema);
  w.key("name").string(r.name);
  if (r.parent) w.key("parent").string(*r.parent);
}

}  // namespace

std::uint32_t clamp_row_limit(std::uint32_t limit) { return std::clamp(limit, 1u, kMaxRowLimit); }

std::uint32_t clamp_timeout(std::uint32_t seconds) { return std::min(seconds, kMaxTimeoutSecs); }

std::string_view object_kind_name(ObjectKind kind) {
  return kObjectKindNames[static_cast<std::size_t>(kind)];
}

std::span<const std::string_view> object_kind_names() { return kObjectKindNames; }
std::span<const std::string_view> constraint_kind_names() { return kConstraintKindNames; }

void write_object_ref(json::Writer& w, const ObjectRef& r) {
  w.begin_object();
  write_object_ref_members(w, r);
  w.end_object();
}

json::Read<void> read_json(const json::Value& v, ObjectRef& out) {
  // Filled in a local first, so a failed read leaves `out` as it was.
  ObjectRef r;
  json::StructOptions opts;
  opts.allow_array = false;
  auto read = json::read_struct(
      v, "ObjectRef",
      {json::custom_field("kind", json::Presence::required,
                          [&r](const json::Value& k) {
                            return json::read_enum_into(k, r.kind, std::span(kObjectKindNames));
                          }),
       json::field("database", r.database), json::field("schema", r.schema),
       json::field("name", r.name), json::field("parent", r.parent)},
      opts);
  if (!read) return read;
  out = std::move(r);
  return {};
}

std::optional<ObjectRef> parent_table(const ObjectRef& r) {
  // An index on table `orders` in database `shop` gives the table `orders` in `shop` with the same
  // schema. An index or trigger without a parent gives nothing, since its table can't be named.
  if ((r.kind != ObjectKind::index && r.kind != ObjectKind::trigger) || !r.parent)
    return std::nullopt;
  return ObjectRef{ObjectKind::table, r.database, r.schema, *r.parent, std::nullopt};
}

void write_tree_node(json::Writer& w, const TreeNode& n) {
  w.begin_object();
  write_object_ref_members(w, n.object);
  w.key("expandable").boolean(n.expandable);
  // The key is written in both cases, so a reader finds null for an unknown estimate and can tell
  // it from a real 0.
  w.key("row_estimate");
  if (n.row_estimate) {
    w.int64(*n.row_estimate);
  } else {
    w.null();
  }
  json::write_optional_string(w, "comment", n.comment);
  w.key("current").boolean(n.current);
  w.end_object();
}

// Sets nothing but the name and two flags; data_type stays empty.
ColumnInfo ColumnInfo::named(std::string name) {
  ColumnInfo c;
  c.name = std::move(name);
  c.nullable = true;
  c.editable = true;
  return c;
}

void write_key_role(json::Writer& w, const KeyRole& k) {
  w.begin_object();
  w.key("column").string(k.column);
  // Every role other than partition is written as clustering, so a new KeyRoleKind value needs its
  // own case here.
  w.key("role").string(k.role == KeyRoleKind::partition ? "partition" : "clustering");
  w.key("descending").boolean(k.descending);
  w.end_object();
}

void write_session_option(json::Writer& w, const SessionOption& o) {
  w.begin_object();
  w.key("name").string(o.name);
  w.key("label").string(o.label);
  w.key("value").string(o.value);
  w.key("choices").begin_array();
  for (const std::string& c : o.choices) w.string(c);
  w.end_array();
  w.end_object();
}

void write_server_info(json::Writer& w, const ServerInfo& s) {
  w.begin_object();
  w.key("engine").string(engine_kind_name(s.engine));
  w.key("version").string(s.version);
  w.key("latency_ms").uint64(s.latency_ms);
  // Without TLS details the key carries null in place of an object, which differs from an object
  // whose `verified` is false.
  w.key("tls");
  if (s.tls) {
    w.begin_object();
    json::write_optional_string(w, "version", s.tls->version);
    w.key("verified").boolean(s.tls->verified);
    w.key("mode").string(ssl_mode_name(s.tls->mode));
    w.end_object();
  } else {
    w.null();
  }
  w.key("user").string(s.user);
  w.key("database").string(s.database);
  w.key("read_only").boolean(s.read_only);
  w.end_object();
}


bool text_writes(SqlFlavor flavor, std::string_view text) {
  return script_writes(text, flavor);
}

namespace {

// Feeds a batch held in memory to run_drawn. It keeps a reference to the vector and a plain
// pointer to the reporter, so both must outlive it; the reporter may be null.
class VectorSource final : public BatchSource {
 public:
  VectorSource(std::vector<BatchStatement>& batch, BatchSource* report)
      : batch_(batch), report_(report) {}
  std::optional<Result<BatchStatement>> next() override {
    if (next_ >= batch_.size()) return std::nullopt;
    // The statement is moved out and the position only goes up, so an emptied entry is neither
    // handed out again nor found by pending_cleanups.
    return Result<BatchStatement>(std::move(batch_[next_++]));
  }
  void failed_at(std::size_t index) override {
    if (report_ != nullptr) report_->failed_at(index);
  }
  // The cleanup statements not drawn yet: they still run after a failure.
  std::vector<BatchStatement*> pending_cleanups() {
    // The pointers stay valid because the vector isn't resized while the batch runs. In a batch of
    // a setting, an insert and a cleanup, a failed insert leaves next_ at 2, so the cleanup at
    // index 2 is found. A cleanup that was itself drawn and failed isn't tried again.
    std::vector<BatchStatement*> out;
    for (std::size_t i = next_; i < batch_.size(); ++i) {
      if (batch_[i].cleanup) out.push_back(&batch_[i]);
    }
    return out;
  }

 private:
  std::vector<BatchStatement>& batch_;
  BatchSource* report_;
  std::size_t next_ = 0;
};

// The common runner of both public forms. `cleanups` is the source itself when the whole batch is
// in memory, and null when statements are drawn from elsewhere.
Result<std::vector<std::uint64_t>> run_drawn(BatchConnection& conn, BatchSource& source,
                                             const BatchWords& words, VectorSource* cleanups) {
  // Read once, before the first control statement: opening a transaction can change the answer,
  // and the undo and the ending must follow the path chosen at the start.
  const bool nested = conn.in_transaction();
  // If this fails, the error goes straight back: no statement has been drawn and there is nothing
  // to undo.
  ZV_TRY(conn.control(nested ? words.savepoint : words.begin));

  // Undoes the batch, then runs what restores the connection; the batch's own
  // failure is what the caller learns.
  auto undo = [&](Error e) -> Error {
    // Rolling back to a savepoint leaves the savepoint itself in place, so it is released
    // afterwards to keep it out of the user's transaction. The release is skipped when the
    // rollback failed or the engine has no word for it.
    if (nested) {
      if (conn.control(words.rollback_to).has_value() && !words.release.empty()) {
        (void)conn.control(words.release);
      }
    } else {
      (void)conn.control(words.rollback);
    }
    // These come after the rollback because a transaction in a failed state may refuse further
    // statements, as PostgreSQL does. Their results are dropped so that they can't replace the
    // error being returned.
    if (cleanups != nullptr) {
      for (BatchStatement* s : cleanups->pending_cleanups()) (void)conn.run(*s);
    }
    return e;
  };

  std::vector<std::uint64_t> counts;
  while (true) {
    std::optional<Result<BatchStatement>> item = source.next();
    if (!item) break;
    // The source failed to produce a statement, so nothing ran that failed_at could point to; the
    // batch is still undone.
    if (!*item) return undo(std::move(*item).error());
    const BatchStatement& s = **item;
    auto affected = conn.run(s);
    if (!affected) {
      // `counts` has one entry per finished statement, so its size is the 0-based index of the one
      // that just failed: after two successes it is 2.
      source.failed_at(counts.size());
      return undo(std::move(affected).error());
    }
    // A statement can succeed on the server and still touch the wrong number of rows. Checking
    // before the next one is drawn means no later statement runs on top of a mismatch.
    auto checked = check_expected_rows(s.expected_rows, *affected);
    if (!checked) {
      source.failed_at(counts.size());
      return undo(std::move(checked).error());
    }
    counts.push_back(*affected);
  }

  if (nested) {
    // Without a release word the savepoint simply remains until the user's transaction ends.
    if (!words.release.empty()) {
      auto released = conn.control(words.release);
      if (!released) return undo(std::move(released).error());
    }
  } else {
    // A failed commit also goes through the undo, which sends a rollback. No index is reported,
    // since no single statement is to blame, and no cleanup is pending because the source is used
    // up.
    auto committed = conn.control(words.commit);
    if (!committed) return undo(std::move(committed).error());
  }
  return counts;
}

}  // namespace

Result<std::vector<std::uint64_t>> run_batch_in_transaction(BatchConnection& conn,
                                                            std::vector<BatchStatement> batch,
                                                            const BatchWords& words,
                                                            BatchSource* report) {
  // `batch` is this call's own copy and lives until run_drawn returns, as the reference inside the
  // source requires. The source is passed twice: to draw from, and to find the cleanups left over.
  VectorSource source(batch, report);
  return run_drawn(conn, source, words, &source);
}

Result<std::vector<std::uint64_t>> run_batch_in_transaction(BatchConnection& conn, BatchSource& source,
                                                            const BatchWords& words) {
  return run_drawn(conn, source, words, nullptr);
}

// --- Monitor ---------------------------------------------------------------

Result<bool> Monitor::kill(std::string_view process_id, bool terminate) {
  // A virtual call, so an engine with another id format widens or narrows the check by overriding
  // it, while kill_process still sees nothing unchecked.
  if (!valid_process_id(process_id)) {
    return Error::invalid_input("Enter the process id as a number.");
  }
  return kill_process(process_id, terminate);
}

bool Monitor::valid_process_id(std::string_view process_id) const {
  // Bounds the length, not the value: "007" and twenty nines pass, while "", "-1" and "12a" don't.
  if (process_id.empty() || process_id.size() > kMaxProcessIdDigits) return false;
  return std::all_of(process_id.begin(), process_id.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// --- Session ---------------------------------------------------------------

Status refuse_writes_when_read_only(const Session& session, std::string_view sql) {
  // The flag is tested first, so a writable session doesn't pay for splitting and classifying the
  // text.
  if (session.info().read_only && text_writes(engine_flavor(session.info().engine), sql)) {
    return Error::read_only();
  }
  return ok();
}

Result<QueryResult> Session::execute(std::string_view sql, const Params& params,
                                     std::uint32_t row_limit, std::uint32_t timeout_secs) {
  ZV_TRY(refuse_writes_when_read_only(*this, sql));
  return execute_statement(sql, params, clamp_row_limit(row_limit), clamp_timeout(timeout_secs));
}

Result<QueryResult> Session::execute(std::string_view sql, const StatementFacts& facts,
                                     const Params& params, std::uint32_t row_limit,
                                     std::uint32_t timeout_secs) {
  if (info().read_only) {
    // Facts read in another language than the engine's say nothing of it.
    if (facts.flavor != engine_flavor(info().engine)) {
      ZV_TRY(refuse_writes_when_read_only(*this, sql));
    } else if (facts.writes) {
      return Error::read_only();
    }
  }
  // Limits are clamped here, ahead of the virtual call, so an engine's override gets them already
  // bounded, as execute_statement does.
  return execute_known_statement(sql, facts, params, clamp_row_limit(row_limit),
                                 clamp_timeout(timeout_secs));
}

// The default implementation leaves the facts and runs the text.
Result<QueryResult> Session::execute_known_statement(std::string_view sql, const StatementFacts&,
                                                     const Params& params, std::uint32_t row_limit,
                                                     std::uint32_t timeout_secs) {
  return execute_statement(sql, params, row_limit, timeout_secs);
}

Result<QueryResult> Session::query(std::string_view database, std::string_view sql,
                                   const Params& params, const CellLimits& limits) {
  ZV_TRY(refuse_writes_when_read_only(*this, sql));
  return run_query(database, sql, params, limits);
}

Status Session::stream(std::string_view database, std::string_view sql, const Params& params,
                       RowSink& sink) {
  ZV_TRY(refuse_writes_when_read_only(*this, sql));
  return run_stream(database, sql, params, sink);
}

Result<std::optional<std::vector<QueryResult>>> Session::run_script(
    std::span<const std::string> statements, std::uint32_t row_limit, std::uint32_t timeout_secs) {
  if (info().read_only) {
    const SqlFlavor flavor = engine_flavor(info().engine);
    // Every statement is tested before the script is handed over, so a write in the last one keeps
    // the first from running too.
    for (const std::string& s : statements) {
      if (text_writes(flavor, s)) return Error::read_only();
    }
  }
  return run_whole_script(statements, clamp_row_limit(row_limit), clamp_timeout(timeout_secs));
}

// The default implementation answers nothing: the caller runs each statement.
Result<std::optional<std::vector<QueryResult>>> Session::run_whole_script(
    std::span<const std::string>, std::uint32_t, std::uint32_t) {
  // A successful result that holds an empty optional. It differs from an error and from an empty
  // list, which would mean that the script ran and gave no results.
  return std::optional<std::vector<QueryResult>>();
}

Result<RowPage> Session::fetch_more(std::uint32_t row_limit) {
  return fetch_page(clamp_row_limit(row_limit));
}

Result<PageText> Session::fetch_more_json(std::uint32_t row_limit) {
  return fetch_page_json(clamp_row_limit(row_limit));
}

Result<PageText> Session::fetch_page_json(std::uint32_t row_limit) {
  // A failure of fetch_page is returned unchanged, so the JSON form fails just as fetch_more does.
  ZV_ASSIGN_OR_RETURN(RowPage page, fetch_page(row_limit));
  return PageText{to_json(page), page.has_more};
}

Result<std::vector<std::uint64_t>> Session::execute_batch(std::string_view database,
                                                          std::vector<BatchStatement> batch) {
  // The statements aren't examined: a read-only session turns down a batch of reads, or an empty
  // one, as well.
  if (info().read_only) return Error::read_only();
  return run_batch(database, std::move(batch));
}

Result<std::vector<std::uint64_t>> Session::execute_batch(std::string_view database, BatchSource& source) {
  if (info().read_only) return Error::read_only();
  return run_batch_source(database, source);
}

Result<std::vector<std::uint64_t>> Session::run_batch_source(std::string_view database,
                                                             BatchSource& source) {
  // Collects the whole batch in memory before the engine sees any of it. An error item therefore
  // returns with nothing run and nothing to roll back.
  std::vector<BatchStatement> batch;
  while (std::optional<Result<BatchStatement>> item = source.next()) {
    if (!*item) return std::move(*item).error();
    batch.push_back(std::move(**item));
  }
  return run_batch(database, std::move(batch));
}

Result<QueryPlan> Session::explain(std::string_view statement, const Params& params, bool analyze,
                                   std::uint32_t timeout_secs) {
  // The time-out is clamped here because this virtual method is called directly, with no shared
  // entry point in front of it. An override has to bound the value itself.
  return default_explain(*this, statement, params, analyze, clamp_timeout(timeout_secs),
                         in_open_transaction());
}

bool Session::in_open_transaction() const { return false; }

std::optional<bool> Session::transaction_open() const { return std::nullopt; }

Status Session::cancel_streams() { return cancel(); }

std::optional<bool> Session::transaction_aborted() const { return std::nullopt; }

bool Session::offers_transactions() const { return true; }

// The default implementations below answer "this session has no such part".
Monitor* Session::monitor() { return nullptr; }
UserAdmin* Session::users() { return nullptr; }
DocumentStore* Session::documents() { return nullptr; }
KeyStore* Session::keys() { return nullptr; }
FileOps* Session::file_ops() { return nullptr; }

// The default implementation answers an empty list: the engine's keys have no roles.
Result<std::vector<KeyRole>> Session::key_roles(const ObjectRef&) {
  return std::vector<KeyRole>();
}

// The default implementation keeps the result's own types.
void Session::use_declared_types(const TableStructure&, std::vector<ColumnMeta>&) const {}

// The default implementation offers no settings.
std::vector<SessionOption> Session::session_options() const { return {}; }

Status Session::set_session_option(std::string_view name, std::string_view value) {
  // Kept in a local because `it` points into it and is used until the end of the method.
  const std::vector<SessionOption> options = session_options();
  auto it = std::find_if(options.begin(), options.end(),
                         [&](const SessionOption& o) { return o.name == name; });
  if (it == options.end()) {
    return Error::unsupported(
        fmt::format("This connection has no setting `{}`.", message_excerpt(name)));
  }
  // The comparison is exact, so "ON" doesn't match a choice "on". The message lists the allowed
  // choices and doesn't repeat the rejected value.
  if (std::find(it->choices.begin(), it->choices.end(), value) == it->choices.end()) {
    return Error::invalid_input(
        fmt::format("{} takes one of: {}.", it->label, fmt::join(it->choices, ", ")));
  }
  return apply_session_option(name, value);
}

// The default implementation answers unsupported, as for an unknown name.
Status Session::apply_session_option(std::string_view name, std::string_view) {
  // Reached through set_session_option when a session lists settings without overriding this
  // method.
  return Error::unsupported(
      fmt::format("This connection has no setting `{}`.", message_excerpt(name)));
}

// `what` names the kind of statement that replaced the result; the default gives "closed by a
// newer query."
Error no_more_rows(std::string_view what) {
  return Error::invalid_input(
      fmt::format("No more rows: the result was closed by a newer {}.", what));
}

// --- Adapter ---------------------------------------------------------------

EngineFeatures Adapter::features() const { return engine_features(kind()); }

// The default implementation answers unsupported: only D1 lists databases for a draft.
Result<std::vector<std::string>> Adapter::list_databases(const ConnectionRequest&) {
  return Error::unsupported(
      fmt::format("{} has no database list to choose from.", display_name(kind())));
}

}  // namespace zv::core
