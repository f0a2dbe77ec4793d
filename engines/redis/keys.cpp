// The key browser's reads: scan pages with types and time to live, the key
// count, one page of a value, the console and the key export.

#include <charconv>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "core/document.h"
#include "core/text.h"
#include "engines/redis/errors.h"
#include "engines/redis/render.h"
#include "engines/redis/session.h"

namespace zv::engines::redis {
namespace {

using Clock = std::chrono::steady_clock;

// Upper bounds for the COUNT a caller may ask for; clamp_count raises 0 to 1 as well.
constexpr std::uint32_t kMaxScanCount = 5000;
constexpr std::uint32_t kMaxValueCount = 1000;
/// The part of a string value a page reads.
constexpr std::int64_t kStringReadBytes = 4 * 1024 * 1024;

// Measured on the steady clock, so a change of the system time cannot make the difference negative
// before the cast.
std::uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

core::Error key_gone() { return core::Error::not_found("The key no longer exists. Reload."); }

// Names outside the table, such as those of module types, become `other`; callers keep the
// server's own name beside it in `type_name`.
core::KeyType key_type_from_name(std::string_view name) {
  static constexpr std::pair<std::string_view, core::KeyType> kTypes[] = {
      {"string", core::KeyType::string}, {"hash", core::KeyType::hash},
      {"list", core::KeyType::list},     {"set", core::KeyType::set},
      {"zset", core::KeyType::zset},     {"stream", core::KeyType::stream}};
  for (const auto& [n, t] : kTypes) {
    if (n == name) return t;
  }
  return core::KeyType::other;
}

// The bytes a scalar reply carries; nothing for other kinds.
std::optional<std::string> reply_bytes(const Reply& given) {
  const Reply& r = given.unwrapped();
  switch (r.kind) {
    case ReplyKind::bulk:
    case ReplyKind::simple:
    case ReplyKind::verbatim:
      return r.text;
    case ReplyKind::integer:
      return std::to_string(r.integer);
    case ReplyKind::ok:
      return std::string("OK");
    default:
      return std::nullopt;
  }
}

// A reply without scalar bytes, such as null or an array, is shown as an empty string.
std::string reply_display(const Reply& r) { return lossy_utf8(reply_bytes(r).value_or("")); }

std::optional<std::int64_t> reply_int(const Reply& given) {
  const Reply& r = given.unwrapped();
  if (r.kind == ReplyKind::integer) return r.integer;
  return std::nullopt;
}

// Returns a reference into the given reply, so that reply must outlive the result. The static
// empty vector gives other kinds something valid to refer to.
const std::vector<Reply>& reply_items(const Reply& given) {
  static const std::vector<Reply> kNone;
  const Reply& r = given.unwrapped();
  if (r.kind == ReplyKind::array || r.kind == ReplyKind::set || r.kind == ReplyKind::map)
    return r.items;
  return kNone;
}

core::RString rstring(const Reply& r) {
  return core::RString::from_bytes(reply_bytes(r).value_or(""));
}

// Reads a flat list of alternating fields and values. A last item without a partner is dropped:
// five items give two pairs.
std::vector<core::FieldValue> reply_pairs(const std::vector<Reply>& items) {
  std::vector<core::FieldValue> out;
  out.reserve(items.size() / 2);
  for (std::size_t i = 0; i + 1 < items.size(); i += 2)
    out.emplace_back(rstring(items[i]), rstring(items[i + 1]));
  return out;
}

// A position inside a list or sorted set, from the page cursor. Kept within
// 0..length: a crafted cursor neither overflows nor counts from the tail.
std::int64_t cursor_offset(const std::optional<std::string>& cursor, std::int64_t length) {
  std::int64_t v = 0;
  if (cursor && !cursor->empty()) {
    std::string_view t = *cursor;
    if (t.starts_with('+')) t.remove_prefix(1);
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // from_chars stores 7 for "7x" before the rest is seen, so a partly read number has to be
    // reset to 0 here.
    if (ec != std::errc{} || p != t.data() + t.size()) v = 0;
  }
  // With length 25, "-5" becomes 0 and a huge cursor becomes 25, which reads an empty page. The
  // inner max keeps the upper bound from falling below the lower one.
  return std::clamp<std::int64_t>(v, 0, std::max<std::int64_t>(length, 0));
}

std::uint32_t clamp_count(std::uint32_t n, std::uint32_t max) {
  // Redis rejects a COUNT of 0 as a syntax error, so the lower bound is 1.
  return std::clamp<std::uint32_t>(n, 1, max);
}

}  // namespace

// The same request and cursor must always give the same command: `scan` compares it with the one
// stored by `scan_ahead` to decide whether a prepared page fits.
Command RedisSession::scan_command(const core::ScanRequest& request, const std::string& cursor) {
  // Only a blank pattern is replaced; any other goes out as typed, with its spaces, since they may
  // be part of a key name.
  const bool blank = core::trim_unicode_space(request.pattern).empty();
  Command c = {"SCAN",  cursor,
               "MATCH", blank ? std::string("*") : request.pattern,
               "COUNT", std::to_string(clamp_count(request.count, kMaxScanCount))};
  // `other` stands for many server type names, so there is no single name to filter by and the
  // walk stays unfiltered.
  if (request.key_type && *request.key_type != core::KeyType::other) {
    c.push_back("TYPE");
    c.push_back(std::string(core::key_type_name(*request.key_type)));
  }
  return c;
}

// Fixes the layout that `read_described` relies on: TYPE at 2i and PTTL at 2i+1 for key i, then
// the optional SCAN. Fifty keys and a next SCAN make 101 commands.
std::vector<Command> RedisSession::describe_pipeline(const std::vector<std::string>& keys,
                                                     const std::optional<Command>& next_scan) {
  std::vector<Command> pipeline;
  pipeline.reserve(keys.size() * 2 + 1);
  for (const std::string& k : keys) {
    pipeline.push_back({"TYPE", k});
    pipeline.push_back({"PTTL", k});
  }
  if (next_scan) pipeline.push_back(*next_scan);
  return pipeline;
}

// `age` is the time since the commands were sent, and is taken off each time to live; replies read
// on demand pass 0.
core::Result<RedisSession::DescribedKeys> RedisSession::read_described(
    const std::vector<Reply>& replies, const std::vector<std::string>& keys, bool next_scan,
    std::chrono::milliseconds age) {
  DescribedKeys out;
  // Limits the loops below to replies that arrived, should there be fewer than two for each key.
  const std::size_t described = std::min(replies.size(), keys.size() * 2);
  for (std::size_t i = 0; i < described; ++i) {
    // One failed TYPE or PTTL fails the whole page, so no key is silently left out of it.
    if (replies[i].is_error()) {
      Failure f = Failure::server(replies[i]);
      f.form = Failure::Form::pipeline;
      return map_redis_error(std::move(f));
    }
  }
  // A SCAN reply that cannot be read as a page only leaves `next` empty. The caller then runs that
  // SCAN on demand, and its error shows up there.
  if (next_scan && replies.size() > described) {
    if (auto page = reply_cursor_page(replies[described])) out.next = std::move(*page);
  }
  out.keys.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size() && 2 * i < described; ++i) {
    const std::string type_name = reply_display(replies[2 * i]);
    // -1: no expiry (also when the reply is missing or not an integer).
    std::int64_t ttl = -1;
    if (2 * i + 1 < described) {
      if (auto t = reply_int(replies[2 * i + 1])) ttl = *t;
    }
    // PTTL answers -2 for a missing key and -1 for one without an expiry, so -1 must not be taken
    // for a deletion.
    if (type_name == "none" || ttl == -2) continue;  // deleted since SCAN listed it
    if (ttl >= 0) {
      // With an age of 400 ms, a key that had 5000 ms left is listed with 4600, and one that had
      // 300 is dropped.
      ttl -= age.count();
      if (ttl < 0) continue;  // expired since
    }
    core::KeyEntry e;
    e.key = core::RString::from_bytes(keys[i]);
    e.key_type = key_type_from_name(type_name);
    e.type_name = type_name;
    if (ttl >= 0) e.ttl_ms = ttl;
    out.keys.push_back(std::move(e));
  }
  return out;
}

// Sends the commands for the page after the one being answered, without waiting for replies; the
// next call of `scan` collects them. A failure here is not reported, because that call can read
// the page on demand.
void RedisSession::scan_ahead(const core::ScanRequest& request, std::uint64_t generation,
                              const std::string& cursor, CursorPage next) {
  ScanAhead ahead;
  ahead.database = request.database;
  ahead.scan = scan_command(request, cursor);
  // Taken before the send, so a change counted after this point makes the numbers differ in `scan`
  // and the prepared replies go unused.
  ahead.changes = changes_.load();
  ahead.next_scan = next.cursor != "0";
  // Describes the keys already known for the next page and also asks for the page after it, so
  // each step of a walk prepares another.
  const std::vector<Command> pipeline = describe_pipeline(
      next.keys,
      ahead.next_scan ? std::optional(scan_command(request, next.cursor)) : std::nullopt);
  ahead.page = std::move(next);
  // Before the send: the server may answer PTTL before the send returns.
  ahead.sent_at = now();
  // Empty only for a last page without keys. It is stored without a connection, which `scan` reads
  // as "nothing to describe".
  if (!pipeline.empty()) {
    auto c = main_connection(request.database);
    if (!c) return;
    auto ticket = (*c)->send_ahead(pipeline);
    if (!ticket) {
      forget_broken_connection(request.database, &ticket.error());
      return;
    }
    ahead.connection = std::move(*c);
    ahead.ticket = *ticket;
  }
  std::lock_guard lock(scan_ahead_mu_);
  // A walk begun since from cursor 0 has raised the generation, so a late result of the older walk
  // is not stored over it.
  if (generation == scan_generation_) scan_ahead_ = std::move(ahead);
}

core::Result<core::KeyScanPage> RedisSession::scan(const core::ScanRequest& request) {
  const auto start = Clock::now();
  const std::string cursor = request.cursor.value_or("0");
  const Command first = scan_command(request, cursor);
  std::optional<ScanAhead> ahead;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(scan_ahead_mu_);
    // Cursor 0 starts a new walk; later pages keep the generation.
    if (cursor == "0") ++scan_generation_;
    generation = scan_generation_;
    // Taking the page out under the lock means that only one caller can collect its ticket, and a
    // page that does not fit is not kept for later.
    ahead.swap(scan_ahead_);
  }
  // The whole command is compared, so another cursor, pattern, COUNT or type filter rules the page
  // out.
  if (ahead && (ahead->database != request.database || ahead->scan != first)) ahead.reset();

  CursorPage page;
  std::optional<DescribedKeys> described;
  if (ahead) {
    // Must use the same clock as `sent_at`, which need not be the `Clock` that measures the
    // duration.
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now() - ahead->sent_at);
    // Freshness bounds how long a change by another client can stay unseen; the counter catches
    // changes noted by this session at any age.
    if (age <= kScanAheadFresh && ahead->changes == changes_.load()) {
      if (!ahead->connection) {
        described.emplace();
      } else if (!ahead->connection->broken()) {
        // Another call that broke the connection since leaves the page to be
        // read again; a failure here is this page's, as on demand: one
        // time-out, not two.
        auto replies = ahead->connection->collect(ahead->ticket);
        if (replies) {
          ZV_ASSIGN_OR_RETURN(described,
                              read_described(*replies, ahead->page.keys, ahead->next_scan, age));
        } else if (replies.error().breaks_connection()) {
          // Only a failure that breaks the connection ends the call. After any other, `described`
          // stays empty and the keys are described again below.
          forget_if_broken(request.database, ahead->connection);
          return map_redis_error(std::move(replies).error());
        }
      }
    }
    // A page read too long ago is described again; its SCAN still holds.
    page = std::move(ahead->page);
  } else {
    ZV_ASSIGN_OR_RETURN(page, run_cursor_page(request.database, first));
  }
  // Reached without a description for a page just scanned, one read ahead too long ago, or one
  // whose replies could not be collected.
  if (!described) {
    std::optional<Command> next_scan;
    if (page.cursor != "0") next_scan = scan_command(request, page.cursor);
    if (page.keys.empty() && !next_scan) {
      described.emplace();
    } else {
      ZV_ASSIGN_OR_RETURN(
          std::vector<Reply> replies,
          run_raw_pipeline_on_database(request.database, describe_pipeline(page.keys, next_scan)));
      ZV_ASSIGN_OR_RETURN(described, read_described(replies, page.keys, next_scan.has_value(),
                                                    std::chrono::milliseconds(0)));
    }
  }
  // Has to come before `page.cursor` is moved into the result below, since the prepared command is
  // built from it.
  if (described->next) scan_ahead(request, generation, page.cursor, std::move(*described->next));

  core::KeyScanPage out;
  out.keys = std::move(described->keys);
  // SCAN ends with cursor 0, not with an empty page: a page may hold no keys and still have a
  // cursor to follow.
  if (page.cursor != "0") out.cursor = std::move(page.cursor);
  out.duration_ms = elapsed_ms(start);
  return out;
}

core::Result<std::uint64_t> RedisSession::count(std::uint32_t database) {
  ZV_ASSIGN_OR_RETURN(std::int64_t n, run_integer(database, {"DBSIZE"}));
  return static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0));
}

core::Result<core::KeyValuePage> RedisSession::value(const core::ValueRequest& request) {
  const auto start = Clock::now();
  const std::uint32_t db = request.key.database;
  ZV_ASSIGN_OR_RETURN(std::string key, request.key.key.to_bytes());
  // TYPE comes first because the commands for the length and the value depend on it.
  ZV_ASSIGN_OR_RETURN(std::vector<Reply> head,
                      run_pipeline_on_database(db, {{"TYPE", key}, {"PTTL", key}}));
  const std::string type_name = head.empty() ? std::string() : reply_display(head[0]);
  if (type_name == "none") return key_gone();

  core::KeyValuePage page;
  core::KeyDetails& d = page.details;
  d.key = request.key.key;
  d.key_type = key_type_from_name(type_name);
  d.type_name = type_name;
  if (head.size() > 1) {
    // The negative PTTL answers, no expiry and no such key, leave `ttl_ms` unset.
    if (auto ttl = reply_int(head[1]); ttl && *ttl >= 0) d.ttl_ms = *ttl;
  }
  // The optional details: a server or user without them leaves them out.
  if (memory_usage_) {
    if (auto m = run_on_database(db, {"MEMORY", "USAGE", key})) d.memory_bytes = reply_int(*m);
  }
  if (auto e = run_on_database(db, {"OBJECT", "ENCODING", key})) {
    if (auto t = reply_bytes(*e)) d.encoding = lossy_utf8(*t);
  }
  // Indexed by the numeric value of `KeyType`, so the order must follow the enumerators; `other`
  // has no entry and is kept out by the check below.
  static constexpr std::string_view kLengthCommands[] = {"STRLEN", "HLEN",  "LLEN",
                                                         "SCARD",  "ZCARD", "XLEN"};
  if (d.key_type != core::KeyType::other) {
    if (auto l = run_on_database(
            db, {std::string(kLengthCommands[static_cast<std::size_t>(d.key_type)]), key})) {
      if (auto n = reply_int(*l); n && *n >= 0) d.length = static_cast<std::uint64_t>(*n);
    }
  }
  // Capped before the cast so that a huge unsigned length cannot turn negative. An unknown length
  // counts as 0.
  const auto length = static_cast<std::int64_t>(std::min<std::uint64_t>(
      d.length.value_or(0), static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  const std::uint32_t n = clamp_count(request.count, kMaxValueCount);
  const std::string count_text = std::to_string(n);

  switch (d.key_type) {
    case core::KeyType::string: {
      // GETRANGE includes its end offset, so reading 4194304 bytes means 0 to 4194303.
      ZV_ASSIGN_OR_RETURN(Reply r, run_on_database(db, {"GETRANGE", key, "0",
                                                        std::to_string(kStringReadBytes - 1)}));
      page.value.v = core::StringValue{rstring(r), length > kStringReadBytes};
      break;
    }
    case core::KeyType::hash:
    case core::KeyType::set: {
      const bool hash = d.key_type == core::KeyType::hash;
      ZV_ASSIGN_OR_RETURN(
          Reply r, run_on_database(db, {hash ? "HSCAN" : "SSCAN", key, request.cursor.value_or("0"),
                                        "COUNT", count_text}));
      const Reply& u = r.unwrapped();
      if (u.kind != ReplyKind::array || u.items.size() != 2) {
        return map_redis_error(
            Failure::mismatch("Response was of incompatible type: expected a cursor page"));
      }
      const std::string next = reply_display(u.items[0]);
      if (hash) {
        page.value.v = core::HashValue{reply_pairs(reply_items(u.items[1]))};
      } else {
        core::SetValue set;
        for (const Reply& m : reply_items(u.items[1])) set.members.push_back(rstring(m));
        page.value.v = std::move(set);
      }
      if (next != "0") page.next = next;
      break;
    }
    case core::KeyType::list:
    case core::KeyType::zset: {
      const bool list = d.key_type == core::KeyType::list;
      const std::int64_t from = cursor_offset(request.cursor, length);
      // The end index is inclusive: offset 10 and a count of 10 ask for 10 to 19.
      Command c = {list ? "LRANGE" : "ZRANGE", key, std::to_string(from),
                   std::to_string(from + n - 1)};
      if (!list) c.push_back("WITHSCORES");
      ZV_ASSIGN_OR_RETURN(Reply r, run_on_database(db, c));
      const std::vector<Reply>& items = reply_items(r);
      std::int64_t got = 0;
      if (list) {
        core::ListValue v;
        for (const Reply& item : items)
          v.items.push_back(core::ListItem{from + got++, rstring(item)});
        page.value.v = std::move(v);
      } else {
        core::ZsetValue v;
        // Members and scores alternate in the reply, so `got` counts pairs. It is the number of
        // members, the unit in which the cursor counts.
        for (std::size_t i = 0; i + 1 < items.size(); i += 2, ++got) {
          v.members.push_back(core::ZsetMember{rstring(items[i]), reply_display(items[i + 1])});
        }
        page.value.v = std::move(v);
      }
      // Needs a full page and something after it. With 25 elements and a count of 10, offset 10
      // gives "20", while offset 20 gets 5 and ends.
      if (got >= n && from + got < length) page.next = std::to_string(from + got);
      break;
    }
    case core::KeyType::stream: {
      ZV_ASSIGN_OR_RETURN(Reply r, run_on_database(db, {"XRANGE", key, request.cursor.value_or("-"),
                                                        "+", "COUNT", count_text}));
      core::StreamValue v;
      for (const Reply& entry : reply_items(r)) {
        const std::vector<Reply>& parts = reply_items(entry);
        if (parts.empty()) continue;
        core::StreamEntry e;
        e.id = reply_display(parts[0]);
        if (parts.size() > 1) e.fields = reply_pairs(reply_items(parts[1]));
        v.entries.push_back(std::move(e));
      }
      // The bracket makes the next XRANGE start after this id. The length is not consulted, so a
      // stream that ends exactly on a full page gives one more, empty page. The count is at least
      // 1, so `back()` has an entry.
      if (v.entries.size() >= n) page.next = "(" + v.entries.back().id;
      page.value.v = std::move(v);
      break;
    }
    case core::KeyType::other: {
      core::OtherValue v;
      if (type_name == "ReJSON-RL") {
        // A failed read leaves the text unset and still returns the key's details.
        if (auto j = run_on_database(db, {"JSON.GET", key})) {
          if (auto t = reply_bytes(*j)) v.text = lossy_utf8(*t);
        }
      }
      page.value.v = std::move(v);
      break;
    }
  }
  page.duration_ms = elapsed_ms(start);
  return page;
}

core::Result<core::ConsoleReply> RedisSession::console(std::string_view command,
                                                       std::uint32_t timeout_secs) {
  const auto start = Clock::now();
  // Runs before the line is parsed or sent, so a refused command does not reach the server.
  ZV_TRY(read_only_guard(command));
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> args, parse_command_line(command));
  ZV_ASSIGN_OR_RETURN(EditorReply answer, run_editor_command(args, timeout_secs));
  core::ConsoleReply out;
  // An error from the server is an answer like any other, returned with `error` set; only a
  // command that could not be run fails the call.
  if (answer.reply.is_error()) {
    out.text = "(error) " + server_error_text(answer.reply);
    out.error = true;
  } else {
    out.text = render_reply_text(answer.reply);
    while (!out.text.empty() && out.text.back() == '\n') out.text.pop_back();
  }
  out.database = answer.database;
  out.duration_ms = elapsed_ms(start);
  return out;
}

core::Status RedisSession::export_keys(const core::ScanRequest& request, core::RowSink& sink) {
  const std::vector<core::ColumnMeta> columns = {
      {"key", "", false}, {"type", "", false}, {"ttl_ms", "", true}};
  std::vector<core::Row> batch;
  batch.reserve(kSinkBatchRows);
  ZV_ASSIGN_OR_RETURN(CursorPage page,
                      run_cursor_page(request.database, scan_command(request, "0")));
  // Each round describes the current page and fetches the next one in the same round trip, so a
  // walk costs about one trip per page.
  while (true) {
    std::optional<Command> next_scan;
    if (page.cursor != "0") next_scan = scan_command(request, page.cursor);
    DescribedKeys described;
    if (!page.keys.empty() || next_scan) {
      ZV_ASSIGN_OR_RETURN(
          std::vector<Reply> replies,
          run_raw_pipeline_on_database(request.database, describe_pipeline(page.keys, next_scan)));
      ZV_ASSIGN_OR_RETURN(described, read_described(replies, page.keys, next_scan.has_value(),
                                                    std::chrono::milliseconds(0)));
    }
    for (core::KeyEntry& k : described.keys) {
      batch.push_back(
          {core::Cell::text(std::move(k.key.text)), core::Cell::text(std::move(k.type_name)),
           k.ttl_ms ? core::Cell::number(std::to_string(*k.ttl_ms)) : core::Cell::null()});
      if (batch.size() == kSinkBatchRows) {
        ZV_TRY(sink.push_batch(columns, std::move(batch)));
        // A moved-from vector has an unspecified content, so it is cleared before it is filled
        // again.
        batch.clear();
        batch.reserve(kSinkBatchRows);
      }
    }
    if (page.cursor == "0") break;
    if (described.next) {
      page = std::move(*described.next);
    } else {
      // `next_scan` has a value here, because a cursor of 0 has already left the loop.
      ZV_ASSIGN_OR_RETURN(page, run_cursor_page(request.database, *next_scan));
    }
  }
  // Sent even when empty, so the sink gets the columns of an export without keys.
  return sink.push_batch(columns, std::move(batch));
}

}  // namespace zv::engines::redis
