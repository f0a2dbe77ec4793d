/*
 * Turns key browser and console requests into store calls and writes the results as JSON. Each
 * body returns at its first refusal, so the order of its checks decides which message the user
 * gets. Writes and console lines meet the gate before the store; when it wants a confirmation,
 * that request is the answer and nothing has run. After a console call the session's transaction
 * state is updated first, then the masked line goes to the history, and only then is the reply
 * sent, so failed commands are tracked and recorded too.
 */
#include "app/commands/keys.h"

#include <array>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/commands/command_support.h"
#include "app/history_batch.h"
#include "app/records/confirmation.h"
#include "app/records/keys.h"
#include "app/risk.h"
#include "app/state.h"
#include "core/adapter.h"
#include "core/dialect/dialect.h"
#include "core/json/json.h"
#include "core/sql/analyze.h"
#include "core/sql/tx_effect.h"

namespace zv::app {
namespace json = core::json;

// The session's store or the refusal. Expands into several statements.
#define ZV_KEY_STORE(store, use)                                       \
  auto ZV_CONCAT(zv_store_, __LINE__) = require_key_store(use.entry()); \
  if (!ZV_CONCAT(zv_store_, __LINE__)) {                               \
    return Reply::error(ZV_CONCAT(zv_store_, __LINE__).error());       \
  }                                                                    \
  core::KeyStore& store = **ZV_CONCAT(zv_store_, __LINE__)

namespace {

using Steady = std::chrono::steady_clock;

// --- Console secrets -------------------------------------------------------

struct Span {
  // Byte offsets into the line, `to` exclusive: in AUTH pw the second argument is 5 to 7.
  std::size_t from = 0;
  std::size_t to = 0;
};

// Spelled out because std::isspace depends on the locale and is undefined for negative char
// values, which UTF-8 bytes can be.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The arguments' places in the line, quotes included, as the console splits
// them; a quote left open takes the rest of the line.
std::vector<Span> argument_spans(std::string_view line) {
  std::vector<Span> out;
  std::size_t i = 0;
  const std::size_t n = line.size();
  while (i < n) {
    while (i < n && is_space(line[i])) ++i;
    if (i >= n) break;
    const std::size_t from = i;
    // A quote may open in the middle of an argument, so a"b c"d is one span although it holds a
    // space.
    while (i < n && !is_space(line[i])) {
      const char q = line[i];
      if (q == '"' || q == '\'') {
        ++i;
        while (i < n && line[i] != q) {
          // A backslash inside quotes takes the next byte with it, so \" does not close the
          // argument. The bound keeps a trailing backslash from stepping past the end.
          if (line[i] == '\\' && i + 1 < n) ++i;
          ++i;
        }
        // Steps over the closing quote. With the quote left open, `i` is already at the end and
        // both outer loops stop.
        if (i < n) ++i;
      } else {
        ++i;
      }
    }
    out.push_back({from, i});
  }
  return out;
}

// An argument as a word to compare: quotes dropped, upper case.
std::string word(std::string_view line, Span s) {
  // For comparison only: masking cuts by Span, so this changed text never reaches the output.
  // Quotes are dropped wherever they stand, so re"quire"pass reads as REQUIREPASS. Backslashes
  // stay, and only ASCII letters are raised.
  std::string out;
  for (char c : line.substr(s.from, s.to - s.from)) {
    if (c == '"' || c == '\'') continue;
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return out;
}

// The configuration parameters whose values are passwords.
constexpr std::array<std::string_view, 4> kSecretParams = {
    "REQUIREPASS", "MASTERAUTH", "TLS-KEY-FILE-PASS", "TLS-CLIENT-KEY-FILE-PASS"};

// Gives one flag per span, in the same order. The command name at index 0 is never flagged, so the
// history still shows what was run. A command without a branch here gets no flags.
std::vector<bool> secret_arguments(std::string_view line, const std::vector<Span>& args) {
  std::vector<bool> mask(args.size(), false);
  if (args.empty()) return mask;
  auto w = [&](std::size_t i) { return word(line, args[i]); };
  // The bounds check lets a branch name an argument that may be missing: MIGRATE ending in AUTH
  // asks for one past the last and nothing is set.
  auto set = [&](std::size_t i) {
    if (i < mask.size()) mask[i] = true;
  };
  const std::string cmd = w(0);
  const std::size_t n = args.size();
  if (cmd == "AUTH") {
    // AUTH password, AUTH user password; any other shape is masked whole.
    if (n == 3) {
      set(2);
    } else {
      for (std::size_t i = 1; i < n; ++i) set(i);
    }
  } else if (cmd == "HELLO") {
    // In HELLO 3 AUTH zv pw the option is at 2, so argument 4 is masked and the user name stays.
    // Cut short to HELLO 3 AUTH pw, the last argument may be the password, so it is masked
    // instead.
    for (std::size_t i = 1; i < n; ++i) {
      if (w(i) == "AUTH") {
        set(i + 2 < n ? i + 2 : i + 1);
        // Jumps over the user and password, so that a value which itself reads AUTH is not taken
        // for the option.
        i += 2;
      }
    }
  } else if (cmd == "MIGRATE") {
    for (std::size_t i = 1; i < n; ++i) {
      const std::string a = w(i);
      // Plain AUTH is followed by a password alone, AUTH2 by a user name and a password, hence the
      // different offsets and skips.
      if (a == "AUTH") {
        set(i + 1);
        ++i;
      } else if (a == "AUTH2") {
        set(i + 2 < n ? i + 2 : i + 1);
        i += 2;
      }
    }
  } else if (cmd == "ACL" && n > 1 && w(1) == "SETUSER") {
    // Rules that add or remove a password or its hash.
    for (std::size_t i = 3; i < n; ++i) {
      // Reads the raw text, since the first character decides. An opening quote is removed first,
      // so ">pw" and >pw are both caught, while rules such as +@all stay readable.
      std::string_view raw = line.substr(args[i].from, args[i].to - args[i].from);
      if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) raw.remove_prefix(1);
      if (!raw.empty() && (raw.front() == '>' || raw.front() == '<' || raw.front() == '#' ||
                           raw.front() == '!')) {
        set(i);
      }
    }
  } else if (cmd == "CONFIG" && n > 1 && w(1) == "SET") {
    // Walks name and value pairs: in CONFIG SET maxmemory 1gb requirepass pw the names are at 2
    // and 4, and argument 5 is masked. A last name without a value is left alone.
    for (std::size_t i = 2; i + 1 < n; i += 2) {
      const std::string param = w(i);
      for (std::string_view secret : kSecretParams) {
        if (param == secret) set(i + 1);
      }
    }
  }
  return mask;
}

// --- Answers -----------------------------------------------------------------

void write_optional_i64(json::Writer& w, std::string_view key, const std::optional<std::int64_t>& v) {
  // An absent value is written as null, not left out, so the member is present either way.
  w.key(key);
  if (v) {
    w.int64(*v);
  } else {
    w.null();
  }
}

void write_optional_text(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  if (v) {
    w.string(*v);
  } else {
    w.null();
  }
}

void write_key_value(json::Writer& w, const core::KeyValue& value) {
  // `type` tells the reader which members follow, as their names differ by kind: `entries`, for
  // one, has a different shape for a hash and for a stream.
  w.begin_object().member("type", core::key_type_name(value.type()));
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, core::KeyValue::String>) {
          w.key("value");
          core::write_rstring(w, v.value);
          w.member("truncated", v.truncated);
        } else if constexpr (std::is_same_v<T, core::KeyValue::Hash>) {
          write_field_values(w, "entries", v.entries);
        } else if constexpr (std::is_same_v<T, core::KeyValue::List>) {
          w.key("items").begin_array();
          for (const core::ListItem& item : v.items) {
            w.begin_object().member_i64("index", item.index).key("value");
            core::write_rstring(w, item.value);
            w.end_object();
          }
          w.end_array();
        } else if constexpr (std::is_same_v<T, core::KeyValue::Set>) {
          w.key("members").begin_array();
          for (const core::RString& m : v.members) core::write_rstring(w, m);
          w.end_array();
        } else if constexpr (std::is_same_v<T, core::KeyValue::Zset>) {
          w.key("members").begin_array();
          for (const core::ZsetMember& m : v.members) {
            w.begin_object().key("member");
            core::write_rstring(w, m.member);
            w.member("score", m.score).end_object();
          }
          w.end_array();
        } else if constexpr (std::is_same_v<T, core::KeyValue::Stream>) {
          w.key("entries").begin_array();
          for (const core::StreamEntry& e : v.entries) {
            w.begin_object().member("id", e.id);
            write_field_values(w, "fields", e.fields);
            w.end_object();
          }
          w.end_array();
        } else {
          // Takes whatever alternative the branches above do not name. A new one without a `text`
          // member stops the build here instead of being written wrongly.
          write_optional_text(w, "text", v.text);
        }
      },
      value.v);
  w.end_object();
}

std::string console_answer(const core::ConsoleReply& reply) {
  std::string out;
  out.reserve(reply.text.size() + 96);
  json::Writer w(out);
  // An error reply from the server also takes this path, as status done with `error` set. Only a
  // call that brought no reply becomes an error answer.
  w.begin_object().member("status", "done").key("value").begin_object();
  w.member("text", reply.text).member_u64("database", reply.database);
  w.member("error", reply.error).member_u64("duration_ms", reply.duration_ms);
  w.end_object().end_object();
  return out;
}

// The state after a console command; `succeeded` is false for a failed call
// and for an error reply alike.
TxState state_after(TxState before, bool succeeded, core::TxEffect effect, bool error_aborts) {
  // EXEC and DISCARD end the transaction whatever they answer: an EXECABORT
  // has discarded it, and a failed call leaves a fresh connection without one.
  if (effect == core::TxEffect::End) return TxState::automatic;
  if (succeeded) {
    switch (effect) {
      case core::TxEffect::Begin: return TxState::open;
      case core::TxEffect::End: return TxState::automatic;
      case core::TxEffect::RollbackToSavepoint:
        // Rolling back to a savepoint makes a failed transaction usable again; in other states it
        // changes nothing.
        return before == TxState::failed ? TxState::open : before;
      case core::TxEffect::Unchanged: return before;
    }
    return before;
  }
  // Only an open transaction can fail, and only where the dialect says an error aborts it.
  // Otherwise a failed command, a failed BEGIN included, leaves the state as it was.
  if (before == TxState::open && error_aborts) return TxState::failed;
  return before;
}

}  // namespace

core::Result<core::KeyStore*> require_key_store(SessionEntry& entry) {
  // A missing session and a session without a store get the same refusal. The pointer comes from
  // the session, so callers keep their hold on it while they use the store.
  core::KeyStore* store = entry.session() ? entry.session()->keys() : nullptr;
  if (!store) {
    core::Error e = core::Error::unsupported("This connection has no key browser.");
    // Drops any action and hint, so that the message stands alone.
    e.action.reset();
    e.hint.reset();
    return e;
  }
  return store;
}

std::string mask_console_secrets(std::string_view line) {
  const std::vector<Span> args = argument_spans(line);
  const std::vector<bool> mask = secret_arguments(line, args);
  std::string out;
  out.reserve(line.size());
  // `at` is the first byte not yet copied. The spans are in order and do not overlap, so one
  // forward pass is enough: AUTH zv pw copies bytes 0 to 8, adds the stars and resumes at 10.
  std::size_t at = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!mask[i]) continue;
    // The stars replace the quotes too and have a fixed length, so they do not show how long the
    // secret was.
    out.append(line.substr(at, args[i].from - at)).append("***");
    at = args[i].to;
  }
  // Copies the rest, blanks included. With nothing masked this is the whole line, byte for byte.
  out.append(line.substr(at));
  return out;
}

std::string key_scan_page_json(const core::KeyScanPage& page) {
  std::string out;
  // Only a guess to save reallocations; longer keys still fit, as the string grows.
  out.reserve(64 + page.keys.size() * 64);
  json::Writer w(out);
  w.begin_object().key("keys").begin_array();
  for (const core::KeyEntry& e : page.keys) {
    w.begin_object().key("key");
    core::write_rstring(w, e.key);
    write_key_type_entry(w, e.key_type);
    w.member("type_name", e.type_name);
    write_optional_i64(w, "ttl_ms", e.ttl_ms);
    w.end_object();
  }
  w.end_array();
  write_optional_text(w, "cursor", page.cursor);
  w.member_u64("duration_ms", page.duration_ms).end_object();
  return out;
}

std::string key_value_page_json(const core::KeyValuePage& page) {
  std::string out;
  json::Writer w(out);
  const core::KeyDetails& d = page.details;
  w.begin_object().key("details").begin_object().key("key");
  core::write_rstring(w, d.key);
  write_key_type_entry(w, d.key_type);
  w.member("type_name", d.type_name);
  write_optional_i64(w, "ttl_ms", d.ttl_ms);
  write_optional_i64(w, "memory_bytes", d.memory_bytes);
  write_optional_text(w, "encoding", d.encoding);
  // Written by hand because the length is unsigned, while the optional helper writes signed
  // numbers.
  w.key("length");
  if (d.length) {
    w.uint64(*d.length);
  } else {
    w.null();
  }
  w.end_object().key("value");
  write_key_value(w, page.value);
  write_optional_text(w, "next", page.next);
  w.member_u64("duration_ms", page.duration_ms).end_object();
  return out;
}

// --- Bodies ------------------------------------------------------------------

Reply keys_scan_in(QueryEnv& env, const Args& args) {
  // Arguments are read before the session is looked up, here and in the other bodies, so a
  // malformed request is refused as such even when its session is gone.
  ZV_CMD_ARG(std::string session_id, args.required<std::string>("sessionId"));
  ZV_CMD_ARG(core::ScanRequest request, args.required<core::ScanRequest>("request"));
  ZV_CMD_SESSION(use, *env.state, session_id);
  ZV_KEY_STORE(store, use);
  core::Result<core::KeyScanPage> page = store.scan(request);
  if (!page) return Reply::error(page.error());
  return Reply::answer(key_scan_page_json(*page));
}

Reply keys_count_in(QueryEnv& env, const Args& args) {
  ZV_CMD_ARG(std::string session_id, args.required<std::string>("sessionId"));
  ZV_CMD_ARG(std::uint32_t database, args.required<std::uint32_t>("database"));
  ZV_CMD_SESSION(use, *env.state, session_id);
  ZV_KEY_STORE(store, use);
  core::Result<std::uint64_t> n = store.count(database);
  if (!n) return Reply::error(n.error());
  // The answer is a bare JSON number, not an object.
  return Reply::answer(std::to_string(*n));
}

Reply keys_value_in(QueryEnv& env, const Args& args) {
  ZV_CMD_ARG(std::string session_id, args.required<std::string>("sessionId"));
  ZV_CMD_ARG(core::ValueRequest request, args.required<core::ValueRequest>("request"));
  ZV_CMD_SESSION(use, *env.state, session_id);
  ZV_KEY_STORE(store, use);
  core::Result<core::KeyValuePage> page = store.value(request);
  if (!page) return Reply::error(page.error());
  return Reply::answer(key_value_page_json(*page));
}

Reply keys_write_in(QueryEnv& env, const Args& args) {
  ZV_CMD_ARG(std::string session_id, args.required<std::string>("sessionId"));
  ZV_CMD_ARG(core::KeyWrite write, args.required<core::KeyWrite>("write"));
  ZV_CMD_ARG(std::optional<Confirmation> confirmation, args.optional<Confirmation>("confirmation"));
  ZV_CMD_SESSION(use, *env.state, session_id);
  core::Result<GateInputs> inputs = gate_inputs(env, use);
  if (!inputs) return Reply::error(inputs.error());

  // There is no statement to analyze, so the risk is filled in by hand: every edit counts as a
  // write, and only a delete adds a reason to show.
  RiskSummary risk;
  risk.writes = true;
  if (write.edit.op == core::KeyEdit::Op::del) {
    risk.reasons.push_back(
        fmt::format("Deletes the key {} from database {}.", write.key.key.text, write.key.database));
  }
  GateDecision gate =
      check_write_confirmation(gate_connection(inputs->saved), inputs->settings, risk, confirmation);
  if (auto* e = std::get_if<core::Error>(&gate)) return Reply::error(*e);
  // A wanted confirmation is a normal answer, not an error. The client repeats the command with
  // `confirmation` filled in, and the body starts again from the top.
  if (auto* request = std::get_if<ConfirmationRequest>(&gate)) {
    return Reply::answer(confirmation_answer(*request));
  }

  // After the gate: a read-only connection hears the read-only refusal first.
  ZV_KEY_STORE(store, use);
  core::Status done = store.write(write);
  if (!done) return Reply::error(done.error());
  return Reply::answer(R"({"status":"done","value":null})");
}

Reply keys_console_in(QueryEnv& env, const Args& args) {
  ZV_CMD_ARG(std::string session_id, args.required<std::string>("sessionId"));
  ZV_CMD_ARG(std::string line, args.required<std::string>("line"));
  ZV_CMD_ARG(std::optional<Confirmation> confirmation, args.optional<Confirmation>("confirmation"));
  // Before anything else: an oversized line costs no lookup and no tokenizing.
  if (line.size() > kMaxConsoleLineBytes) {
    return Reply::error(core::Error::invalid_input("Console lines are limited to 1 MB."));
  }
  ZV_CMD_SESSION(use, *env.state, session_id);
  const core::SqlFlavor flavor = use.session().dialect().flavor();
  const std::vector<core::Statement> statements = core::split_statements(line, flavor);
  // A line that is empty or holds no statement for this flavor ends here, which also makes
  // `front()` below valid.
  if (statements.empty()) return Reply::error(core::Error::invalid_input("Type a command."));
  // One command per call, because one reply, one state change and one history entry are made from
  // it.
  if (statements.size() > 1) {
    return Reply::error(core::Error::invalid_input("Run one command at a time."));
  }
  core::Result<GateInputs> inputs = gate_inputs(env, use);
  if (!inputs) return Reply::error(inputs.error());
  const Settings& settings = inputs->settings;

  const RiskSummary risk = risk_reasons(statements);
  GateDecision gate =
      check_write_confirmation(gate_connection(inputs->saved), settings, risk, confirmation);
  if (auto* e = std::get_if<core::Error>(&gate)) return Reply::error(*e);
  if (auto* request = std::get_if<ConfirmationRequest>(&gate)) {
    return Reply::answer(confirmation_answer(*request));
  }

  // `text` is only a view, so `line` and `statements` must stay unchanged until the history entry
  // is made.
  const std::string_view text = core::statement_text(statements.front(), line);
  const Steady::time_point started = Steady::now();
  // Follows the gate, as in keys_write. A refusal here returns before the transaction state and
  // the history are touched.
  ZV_KEY_STORE(store, use);
  core::Result<core::ConsoleReply> reply = store.console(text, settings.timeout_secs);
  const auto duration = Steady::now() - started;

  // A command can fail in two ways: the call brings no reply, or the reply is itself an error.
  // Both count as failed for the transaction.
  const bool succeeded = reply.has_value() && !reply->error;
  const bool error_aborts = core::dialect_for_flavor(flavor).error_aborts_transaction();
  const TxState before = use->tx_state();
  // Runs before any return for a failed call. If EXEC gets no reply, the session must still go
  // back to automatic.
  use->set_tx_state(
      state_after(before, succeeded, core::transaction_effect(text, flavor), error_aborts));

  {
    HistoryBatch history = HistoryBatch::for_run(env.history, settings, inputs->saved.id,
                                                 inputs->saved.name, use.session());
    // The store was given the real text; only this copy is masked, and it is used for failed
    // commands as well.
    const std::string recorded = mask_console_secrets(text);
    if (!reply) {
      history.push_error(recorded, duration, reply.error());
    } else if (reply->error) {
      // Wraps the server's error text so the history files it as an error, although the client
      // receives it as a console reply.
      history.push_error(recorded, duration, core::Error::server(reply->text));
    } else {
      history.push_ok(recorded, duration, std::nullopt);
    }
  }  // handed to the store here

  if (!reply) return Reply::error(reply.error());
  return Reply::answer(console_answer(*reply));
}

namespace {
// The body is a template argument, so each wrapper below remains a plain function with the
// signature the command table holds. The environment is built anew for each call and lives until
// the body returns.
template <Reply (*Body)(QueryEnv&, const Args&)>
Reply on_app(CommandContext& c) {
  QueryEnv env = query_env(c.app);
  return Body(env, c.args);
}
}  // namespace

Reply keys_scan(CommandContext& c) { return on_app<keys_scan_in>(c); }
Reply keys_count(CommandContext& c) { return on_app<keys_count_in>(c); }
Reply keys_value(CommandContext& c) { return on_app<keys_value_in>(c); }
Reply keys_write(CommandContext& c) { return on_app<keys_write_in>(c); }
Reply keys_console(CommandContext& c) { return on_app<keys_console_in>(c); }

}  // namespace zv::app
