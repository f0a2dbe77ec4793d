// One edit of the key browser: a single command on the main connection of the
// key's database, or, for a list element addressed by position, WATCH plus a
// transaction on the spare connection. A stale view fails instead of
// overwriting what another client changed.

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "core/text.h"
#include "engines/redis/errors.h"
#include "engines/redis/session.h"

namespace zv::engines::redis {
namespace {

using Op = core::KeyEdit::Op;

// `what` is dropped into the sentence as a bare noun, so "field" gives "The field no longer
// exists. Reload."
core::Error gone(std::string_view what) {
  return core::Error::not_found(fmt::format("The {} no longer exists. Reload.", what));
}

core::Error exists_already(const core::RString& key) {
  return core::Error::constraint(
      fmt::format("A key named {} already exists.", core::message_excerpt(key.text)));
}

// Both ways a guarded edit can go stale end here: the element differs from the expected bytes
// before MULTI, or EXEC answers null.
core::Error list_changed() { return core::Error::constraint("The list changed. Reload."); }

// A value no user writes: the element a removal overwrites before LREM takes
// exactly that one out.
std::string removal_marker() {
  // Time and process id together keep markers of different calls and processes apart. A clock set
  // before the epoch counts as 0, so no minus sign appears.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return fmt::format("__zorvantis_removed_{}_{}", ns < 0 ? 0 : ns, static_cast<long>(::getpid()));
}

bool valid_score(std::string_view trimmed) {
  // The lowercase copy serves only the infinity spellings, so `INF` and `+Inf` pass; numbers are
  // parsed from the text as given.
  std::string lower(trimmed);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  if (lower == "inf" || lower == "+inf" || lower == "-inf") return true;
  if (trimmed.empty()) return false;
  std::string_view t = trimmed;
  // std::from_chars accepts a leading minus but no plus, so "+2.5" is parsed as "2.5".
  if (t.starts_with('+')) t.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole text must be consumed: "1.5x" stops at the x and fails. The finite check turns away
  // "nan" and "infinity", which from_chars would parse.
  return ec == std::errc{} && p == t.data() + t.size() && std::isfinite(v);
}

}  // namespace

core::Status RedisSession::write(const core::KeyWrite& w) {
  if (read_only_) return core::Error::read_only();
  // Named so that it lives until the function returns and spans the EXISTS check as well as the
  // edit; an unnamed temporary would end with this statement.
  const ChangeNote note(*this);
  ZV_ASSIGN_OR_RETURN(std::string key, w.key.key.to_bytes());
  if (w.create) {
    // Commands such as HSET or RPUSH add to a key that is already there, so creation asks first.
    // SET also carries NX, which covers a key that appears after this check.
    ZV_ASSIGN_OR_RETURN(std::int64_t n, run_integer(w.key.database, {"EXISTS", key}));
    if (n >= 1) return exists_already(w.key.key);
  }
  return apply_edit(w, key);
}

core::Status RedisSession::apply_edit(const core::KeyWrite& w, const std::string& key) {
  const core::KeyEdit& e = w.edit;
  const std::uint32_t db = w.key.database;
  // Runs a command whose integer answer 0 means the thing was gone.
  auto removes = [&](Command c, std::string_view what) -> core::Status {
    // Suits commands that answer with the number of things they touched, such as HDEL, SREM, ZREM,
    // XDEL and UNLINK.
    ZV_ASSIGN_OR_RETURN(std::int64_t n, run_integer(db, c));
    if (n == 0) return gone(what);
    return core::ok();
  };
  switch (e.op) {
    case Op::set_string: {
      ZV_ASSIGN_OR_RETURN(std::string value, e.value.to_bytes());
      // Without `create`, XX keeps a key deleted meanwhile deleted instead of
      // bringing it back, and KEEPTTL keeps the expiry of one that exists.
      Command c =
          w.create ? Command{"SET", key, value, "NX"} : Command{"SET", key, value, "XX", "KEEPTTL"};
      ZV_ASSIGN_OR_RETURN(Reply r, run_on_database(db, c));
      // SET answers null when its NX or XX condition does not hold, so null means "exists" when
      // creating and "deleted" otherwise.
      if (r.unwrapped().kind == ReplyKind::null) {
        if (w.create) return core::Error::constraint("The key was created meanwhile. Reload.");
        return gone("key");
      }
      return core::ok();
    }
    case Op::hash_set: {
      ZV_ASSIGN_OR_RETURN(std::string field, e.field.to_bytes());
      ZV_ASSIGN_OR_RETURN(std::string value, e.value.to_bytes());
      // HSET answers 0 when it overwrites an existing field, so the count is no sign of failure
      // and only errors are passed on. SADD and ZADD below are treated alike for the same reason.
      ZV_TRY(run_integer(db, {"HSET", key, field, value}));
      return core::ok();
    }
    case Op::hash_delete: {
      ZV_ASSIGN_OR_RETURN(std::string field, e.field.to_bytes());
      return removes({"HDEL", key, field}, "field");
    }
    case Op::list_set: {
      ZV_ASSIGN_OR_RETURN(std::string expected, e.expected.to_bytes());
      ZV_ASSIGN_OR_RETURN(std::string value, e.value.to_bytes());
      return guarded_list_edit(db, key, e.index, expected,
                               {{"LSET", key, std::to_string(e.index), value}});
    }
    case Op::list_push: {
      ZV_ASSIGN_OR_RETURN(std::string value, e.value.to_bytes());
      ZV_TRY(run_integer(db, {e.head ? "LPUSH" : "RPUSH", key, value}));
      return core::ok();
    }
    case Op::list_remove: {
      ZV_ASSIGN_OR_RETURN(std::string expected, e.expected.to_bytes());
      // Made once, because LSET and LREM must name the same value.
      const std::string marker = removal_marker();
      // Redis has no removal by position, and LREM on the value itself could hit an earlier
      // duplicate. Removing index 2 of a, b, a, b first gives a, b, marker, b and then a, b, b.
      return guarded_list_edit(
          db, key, e.index, expected,
          {{"LSET", key, std::to_string(e.index), marker}, {"LREM", key, "1", marker}});
    }
    case Op::set_add: {
      ZV_ASSIGN_OR_RETURN(std::string member, e.member.to_bytes());
      ZV_TRY(run_integer(db, {"SADD", key, member}));
      return core::ok();
    }
    case Op::set_remove: {
      ZV_ASSIGN_OR_RETURN(std::string member, e.member.to_bytes());
      return removes({"SREM", key, member}, "member");
    }
    case Op::zset_add: {
      const std::string_view trimmed = core::trim_unicode_space(e.score);
      if (!valid_score(trimmed)) {
        return core::Error::invalid_input(fmt::format(
            "`{}` is not a score: use a number, inf or -inf.", core::message_excerpt(e.score)));
      }
      ZV_ASSIGN_OR_RETURN(std::string member, e.member.to_bytes());
      ZV_TRY(run_integer(db, {"ZADD", key, std::string(trimmed), member}));
      return core::ok();
    }
    case Op::zset_remove: {
      ZV_ASSIGN_OR_RETURN(std::string member, e.member.to_bytes());
      return removes({"ZREM", key, member}, "member");
    }
    case Op::stream_add: {
      if (e.fields.empty())
        return core::Error::invalid_input("A stream entry needs at least one field.");
      // The star lets the server choose the entry id; fields and values must then alternate in the
      // order given.
      Command c = {"XADD", key, "*"};
      for (const auto& [field, value] : e.fields) {
        ZV_ASSIGN_OR_RETURN(std::string f, field.to_bytes());
        ZV_ASSIGN_OR_RETURN(std::string v, value.to_bytes());
        c.push_back(std::move(f));
        c.push_back(std::move(v));
      }
      ZV_TRY(run_on_database(db, c));
      return core::ok();
    }
    case Op::stream_delete:
      return removes({"XDEL", key, e.id}, "entry");
    case Op::expire: {
      if (e.ttl_ms) {
        // PEXPIRE with zero or a negative time deletes the key, so such a value is refused before
        // anything is sent.
        if (*e.ttl_ms <= 0) {
          return core::Error::invalid_input(
              "The time to live must be positive. Use \"No expiry\" to keep the key.");
        }
        return removes({"PEXPIRE", key, std::to_string(*e.ttl_ms)}, "key");
      }
      // PERSIST answers 0 both for a missing key and for one without an expiry. EXISTS tells the
      // two apart, so clearing an expiry that is not there succeeds.
      ZV_ASSIGN_OR_RETURN(std::int64_t n, run_integer(db, {"EXISTS", key}));
      if (n == 0) return gone("key");
      ZV_TRY(run_integer(db, {"PERSIST", key}));
      return core::ok();
    }
    case Op::rename: {
      ZV_ASSIGN_OR_RETURN(std::string target, e.new_key.to_bytes());
      // RENAMENX answers 0 when the target name is taken, but a missing source is a server error,
      // recognised by its message text.
      auto r = run_integer(db, {"RENAMENX", key, target});
      if (!r) {
        if (r.error().message.find("no such key") != std::string::npos) return gone("key");
        return r.error();
      }
      if (*r == 0) return exists_already(e.new_key);
      return core::ok();
    }
    case Op::del:
      return removes({"UNLINK", key}, "key");
  }
  return core::Error::internal("Unknown key edit.");
}

core::Status RedisSession::guarded_list_edit(std::uint32_t database, const std::string& key,
                                             std::int64_t index, const std::string& expected,
                                             std::vector<Command> transaction) {
  // WATCH belongs to the connection that sent it, and commands of other calls must not slip
  // between MULTI and EXEC, hence a connection of its own.
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<Connection> conn, spare_connection(database));
  // Any failure below drops `conn`: a connection left inside WATCH is not reused.
  auto watched = conn->run({"WATCH", key});
  if (!watched) return map_redis_error(std::move(watched).error());
  // Read after WATCH, not before: a change between a read and a later WATCH would go unnoticed.
  auto current = conn->run({"LINDEX", key, std::to_string(index)});
  if (!current) return map_redis_error(std::move(current).error());
  const Reply& now = current->unwrapped();
  // LINDEX answers null for a missing key or an index out of range, which counts as a changed list
  // too.
  if (now.kind != ReplyKind::bulk || now.text != expected) {
    (void)conn->call({"UNWATCH"});
    return list_changed();
  }
  std::vector<Command> pipeline;
  pipeline.reserve(transaction.size() + 2);
  pipeline.push_back({"MULTI"});
  for (Command& c : transaction) pipeline.push_back(std::move(c));
  pipeline.push_back({"EXEC"});
  auto replies = conn->call_pipeline(pipeline);
  if (!replies) return map_redis_error(std::move(replies).error());
  // Only the last reply matters here. A command refused while queueing makes EXEC itself answer
  // EXECABORT, and then nothing has run.
  const Reply& exec = replies->back();
  if (exec.is_error()) {
    Failure f = Failure::server(exec);
    if (f.code == "EXECABORT") f.form = Failure::Form::discarded;
    return map_redis_error(std::move(f));
  }
  // EXEC ends the WATCH whether or not it ran the commands, so from here the connection can be
  // given back.
  return_spare_connection(database, conn);
  if (exec.unwrapped().kind == ReplyKind::null)
    return list_changed();  // the list changed after WATCH
  // A command can fail inside a transaction that ran, for instance on a key of another type. Redis
  // does not roll back the others.
  for (const Reply& r : exec.unwrapped().items) {
    if (r.is_error()) return map_redis_error(Failure::server(r));
  }
  return core::ok();
}

}  // namespace zv::engines::redis
