/*
 * Answers the document commands by turning parsed arguments into a call on the session's document
 * store, and the result into JSON text. Each public command builds a QueryEnv from the application
 * context and hands it to its `_in` body, so the same bodies can run on an environment made
 * elsewhere. A body reads its arguments first, then looks up the session, then asks it for a
 * store, and returns at the first step that fails. Two paths have more steps: aggregation checks
 * for pipelines that write, and a write passes the size check and the gate before it asks for the
 * store.
 */
#include "app/commands/documents.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "app/commands/command_support.h"
#include "app/commands/query.h"
#include "app/records/answers.h"
#include "app/records/keys.h"
#include "app/risk.h"
#include "app/state.h"
#include "core/adapter.h"
#include "core/json/json.h"
#include "core/requests.h"
#include "core/sql/lexer.h"
#include "core/sql/mongo.h"

namespace zv::app {
namespace json = core::json;

// The session's store or the refusal. Expands into several statements.
#define ZV_DOCUMENT_STORE(store, use)                                        \
  auto ZV_CONCAT(zv_store_, __LINE__) = require_document_store(use.entry()); \
  if (!ZV_CONCAT(zv_store_, __LINE__)) {                                     \
    return Reply::error(ZV_CONCAT(zv_store_, __LINE__).error());             \
  }                                                                          \
  core::DocumentStore& store = **ZV_CONCAT(zv_store_, __LINE__)

namespace {

// Quotes and escapes the text as one JSON string, so text that is itself JSON stays text in the
// answer: `{"a":1}` becomes `"{\"a\":1}"`.
std::string json_string(std::string_view text) {
  std::string out;
  json::Writer w(out);
  w.string(text);
  return out;
}

// Pipelines that write ($out, $merge) are writes: a read-only connection
// refuses them before the store sees them.
std::optional<core::Error> refuse_writing_pipeline(QueryEnv& env, const SessionUse& use,
                                                   std::string_view pipeline) {
  // The check gets the tokens beside the text because a plain search would also hit string values:
  // `{"$out":"copy"}` is an output stage, `{"note":"use $out later"}` is not.
  const std::vector<core::Token> tokens = core::tokenize_sql(pipeline, core::SqlFlavor::mongodb);
  if (!core::mentions_output_stage(pipeline, tokens)) return std::nullopt;
  // Looked up only for pipelines with an output stage. If the saved connection cannot be read,
  // that error is the refusal, so the pipeline does not run without its read-only setting being
  // known.
  core::Result<store::ConnectionSummary> saved = env.saved_connection(use->connection_id());
  if (!saved) return saved.error();
  RiskSummary risk;
  // Only the read-only rule is applied on this path; the confirmation settings are not consulted.
  risk.writes = true;
  return read_only_refusal(gate_connection(*saved), risk);
}

// Points into `change`, so the result is valid only while the change lives and is not modified.
// Null means a delete, which has no text to measure.
const std::string* document_text(const core::DocumentChange& change) {
  if (const auto* i = std::get_if<core::DocumentChange::Insert>(&change.v)) return &i->text;
  if (const auto* r = std::get_if<core::DocumentChange::Replace>(&change.v)) return &r->text;
  return nullptr;
}

}  // namespace

// The pointer is borrowed from the entry's session; the caller does not own it. A success is never
// null, which is why ZV_DOCUMENT_STORE can dereference it after checking for the error alone.
core::Result<core::DocumentStore*> require_document_store(SessionEntry& entry) {
  // An entry without a session is answered like a session without documents.
  core::DocumentStore* store = entry.session() ? entry.session()->documents() : nullptr;
  if (!store) {
    core::Error e = core::Error::unsupported("This connection has no document collections.");
    // Clears whatever action and hint the error came with, so that only the plain refusal is left.
    e.action.reset();
    e.hint.reset();
    return e;
  }
  return store;
}

std::string document_indexes_json(std::span<const core::DocumentIndex> indexes) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const core::DocumentIndex& i : indexes) {
    w.begin_object().member("name", i.name).member("keys", i.keys).member("unique", i.unique);
    serialize_props(w, i.props);
    w.key("size_bytes");
    // An unknown size is written as null and not left out, so each object has the same keys: 4096
    // gives `"size_bytes":4096`, no value gives `"size_bytes":null`.
    if (i.size_bytes) {
      w.int64(*i.size_bytes);
    } else {
      w.null();
    }
    w.end_object();
  }
  w.end_array();
  return out;
}

// --- Reads -------------------------------------------------------------------

Reply documents_find_in(QueryEnv& env, const Args& args) {
  ZV_CMD_ARG(std::string session_id, args.required<std::string>("sessionId"));
  // A request that lacks its `limit` already fails here, so the answer names the argument even
  // when the session is gone.
  ZV_CMD_ARG(core::FindRequest request, args.required<core::FindRequest>("request"));
  ZV_CMD_SESSION(use, *env.state, session_id);
  ZV_DOCUMENT_STORE(store, use);
  ZV_CMD_TRY(core::DocumentPage page, store.find(request));
  return Reply::answer(to_json(page));
}

Reply documents_count_in(QueryEnv& env, const Args& args) {
  ZV_CMD_ARG(std::string session_id, args.required<std::string>("sessionId"));
  ZV_CMD_ARG(core::ObjectRef object, args.required<core::ObjectRef>("object"));
  ZV_CMD_ARG(std::string filter, args.required<std::string>("filter"));
  ZV_CMD_SESSION(use, *env.state, session_id);
  ZV_DOCUMENT_STORE(store, use);
  ZV_CMD_TRY(std::optional<core::RowCount> count, store.count(object, filter));
  // No count is the literal null, which differs from a count of zero: `{"count":0,"exact":true}`.
  return Reply::answer(count ? serialize_row_count(*count) : std::string("null"));
}

Reply documents_aggregate_in(QueryEnv& env, const Args& args) {
  ZV_CMD_ARG(std::string session_id, args.required<std::string>("sessionId"));
  ZV_CMD_ARG(core::ObjectRef object, args.required<core::ObjectRef>("object"));
  ZV_CMD_ARG(std::string pipeline, args.required<std::string>("pipeline"));
  // The unsigned 32-bit type is the range check: -1 and 4294967296 are refused here, while
  // 4294967295 still fits.
  ZV_CMD_ARG(std::uint32_t limit, args.required<std::uint32_t>("limit"));
  ZV_CMD_SESSION(use, *env.state, session_id);
  ZV_DOCUMENT_STORE(store, use);
  // Has to stay ahead of the store call, since running the pipeline is what writes. It follows the
  // store lookup, so a session without collections answers unsupported and not permission.
  if (auto refusal = refuse_writing_pipeline(env, use, pipeline)) return Reply::error(*refusal);
  ZV_CMD_TRY(core::DocumentPage page, store.aggregate(object, pipeline, limit));
  return Reply::answer(to_json(page));
}

Reply documents_indexes_in(QueryEnv& env, const Args& args) {
  ZV_CMD_ARG(std::string session_id, args.required<std::string>("sessionId"));
  ZV_CMD_ARG(core::ObjectRef object, args.required<core::ObjectRef>("object"));
  ZV_CMD_SESSION(use, *env.state, session_id);
  ZV_DOCUMENT_STORE(store, use);
  ZV_CMD_TRY(std::vector<core::DocumentIndex> indexes, store.indexes(object));
  return Reply::answer(document_indexes_json(indexes));
}

Reply documents_validation_in(QueryEnv& env, const Args& args) {
  ZV_CMD_ARG(std::string session_id, args.required<std::string>("sessionId"));
  ZV_CMD_ARG(core::ObjectRef object, args.required<core::ObjectRef>("object"));
  ZV_CMD_SESSION(use, *env.state, session_id);
  ZV_DOCUMENT_STORE(store, use);
  ZV_CMD_TRY(std::optional<std::string> rules, store.validation(object));
  // The rules travel as a JSON string, not as nested JSON; null means the collection has none.
  return Reply::answer(rules ? json_string(*rules) : std::string("null"));
}

Reply documents_statement_in(QueryEnv& env, const Args& args) {
  ZV_CMD_ARG(std::string session_id, args.required<std::string>("sessionId"));
  ZV_CMD_ARG(core::FindRequest request, args.required<core::FindRequest>("request"));
  ZV_CMD_SESSION(use, *env.state, session_id);
  ZV_DOCUMENT_STORE(store, use);
  ZV_CMD_TRY(std::string text, store.statement(request));
  return Reply::answer(json_string(text));
}

// --- Writes ------------------------------------------------------------------

Reply documents_write_in(QueryEnv& env, const Args& args) {
  ZV_CMD_ARG(std::string session_id, args.required<std::string>("sessionId"));
  ZV_CMD_ARG(core::ObjectRef object, args.required<core::ObjectRef>("object"));
  ZV_CMD_ARG(core::DocumentChange change, args.required<core::DocumentChange>("change"));
  ZV_CMD_ARG(std::optional<Confirmation> confirmation, args.optional<Confirmation>("confirmation"));
  // Before the lookup: an oversized document costs nothing further.
  if (const std::string* text = document_text(change); text && text->size() > kMaxDocumentBytes) {
    // The limit is inclusive and counts bytes, not characters: 16777216 bytes pass, 16777217 are
    // refused.
    return Reply::error(
        core::Error::invalid_input("Documents larger than 16 MB cannot be saved from the editor."));
  }
  ZV_CMD_SESSION(use, *env.state, session_id);
  ZV_CMD_TRY(GateInputs inputs, gate_inputs(env, use));

  RiskSummary risk;
  risk.writes = true;
  // The reason is all that tells the gate a delete from an insert or a replace, as `risk.writes`
  // is set for all three. It is also the sentence the user reads when asked to confirm.
  if (const auto* d = std::get_if<core::DocumentChange::Delete>(&change.v)) {
    risk.reasons.push_back(fmt::format("Deletes the document {} from {}.", d->label, object.name));
  }
  GateDecision gate =
      check_write_confirmation(gate_connection(inputs.saved), inputs.settings, risk, confirmation);
  // The gate has three outcomes: an error, a request to confirm, or leave to go on, which falls
  // through both checks.
  if (auto* e = std::get_if<core::Error>(&gate)) return Reply::error(*e);
  if (auto* request = std::get_if<ConfirmationRequest>(&gate)) {
    // Asking is a successful reply, not an error. Nothing is written; the caller sends the whole
    // command again with `confirmation` filled in.
    return Reply::answer(confirmation_answer(*request));
  }

  // After the gate: a change that needs confirming asks before the refusal.
  ZV_DOCUMENT_STORE(store, use);
  // A save can wait on the server (for a document another transaction
  // holds): the session's cancel reaches it.
  const BesideRun saving(session_id);
  // Stays empty for a delete. An insert answers the value the store returns, a replace the key it
  // was given.
  std::string value;
  if (const auto* i = std::get_if<core::DocumentChange::Insert>(&change.v)) {
    ZV_CMD_TRY(value, store.insert(object, i->text));
  } else if (const auto* r = std::get_if<core::DocumentChange::Replace>(&change.v)) {
    core::Status done = store.replace(object, r->key, r->text);
    if (!done) return Reply::error(done.error());
    value = r->key;
  } else {
    // Insert and Replace were handled above, so Delete is what remains; std::get would throw for
    // another alternative.
    const auto& d = std::get<core::DocumentChange::Delete>(change.v);
    core::Status done = store.remove(object, d.key);
    if (!done) return Reply::error(done.error());
  }
  std::string out;
  json::Writer w(out);
  w.begin_object().member("status", "done").member("value", value).end_object();
  return Reply::answer(std::move(out));
}

namespace {
// The body is a template argument, so each instance is a plain function with the signature the
// command table takes. The environment lives on this stack frame, so a body must not keep a
// reference to it.
template <Reply (*Body)(QueryEnv&, const Args&)>
Reply on_app(CommandContext& c) {
  QueryEnv env = query_env(c.app);
  return Body(env, c.args);
}
}  // namespace

Reply documents_find(CommandContext& c) { return on_app<documents_find_in>(c); }
Reply documents_count(CommandContext& c) { return on_app<documents_count_in>(c); }
Reply documents_aggregate(CommandContext& c) { return on_app<documents_aggregate_in>(c); }
Reply documents_indexes(CommandContext& c) { return on_app<documents_indexes_in>(c); }
Reply documents_validation(CommandContext& c) { return on_app<documents_validation_in>(c); }
Reply documents_statement(CommandContext& c) { return on_app<documents_statement_in>(c); }
Reply documents_write(CommandContext& c) { return on_app<documents_write_in>(c); }

}  // namespace zv::app
