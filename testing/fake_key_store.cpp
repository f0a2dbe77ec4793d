/*
 * Keeps keys in sorted maps, one per database, and serves scans, value pages, edits, a console and
 * an export from them under one mutex. An operation locks mu_, takes a pending failure and returns
 * it before reading or changing any key. Scan and value share one cursor form: cut writes the next
 * position as decimal text and position reads it back on the following call. The console keeps
 * state from call to call, namely the current database and an open transaction. Requests are also
 * recorded, so a test can compare what it sent with what arrived.
 */
#include "testing/fake_key_store.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "core/text.h"

namespace zv::testing {
namespace {

// A cursor is the decimal index of the next element, and no cursor means the start. The outer
// optional is the validity: nullopt is a malformed cursor, which callers turn into invalid_input.
std::optional<std::size_t> position(const std::optional<std::string>& cursor) {
  if (!cursor) return 0;
  std::size_t at = 0;
  auto [p, ec] = std::from_chars(cursor->data(), cursor->data() + cursor->size(), at);
  // from_chars stops at the first non-digit and still reports success, so the end pointer is
  // tested too; otherwise "12x" would pass as 12.
  if (ec != std::errc() || p != cursor->data() + cursor->size()) return std::nullopt;
  return at;
}

// The glob subset the tests use: "*" anywhere, everything else literal.
bool matches(std::string_view pattern, std::string_view name) {
  if (pattern.empty()) return true;
  if (pattern.front() == '*') {
    // The star tries each split of the name, first taking nothing and then one byte more each
    // time. The bound is inclusive so that the loop also runs for an empty name: "a*" against "a"
    // comes down to "*" against nothing and must match.
    for (std::size_t i = 0; i <= name.size(); ++i) {
      if (matches(pattern.substr(1), name.substr(i))) return true;
    }
    return false;
  }
  return !name.empty() && name.front() == pattern.front() &&
         matches(pattern.substr(1), name.substr(1));
}

// Returns one page and sets next only when elements remain, so an untouched next tells the caller
// it has the last page. With 5 elements and a count of 2, from 2 gives elements 2 and 3 and next
// "4"; from 4 gives the last element and no next.
template <class T>
std::vector<T> cut(const std::vector<T>& all, std::size_t from, std::uint32_t count,
                   std::optional<std::string>& next) {
  // A position past the end, possible when keys were deleted between pages, gives an empty last
  // page instead of an invalid iterator.
  const std::size_t begin = std::min(from, all.size());
  // A count of 0 is taken as 1. An empty page in the middle would hand back the cursor it was
  // given, and a caller following cursors would never finish.
  const std::size_t end = std::min(all.size(), begin + std::max<std::uint32_t>(count, 1));
  std::vector<T> out(all.begin() + static_cast<std::ptrdiff_t>(begin),
                     all.begin() + static_cast<std::ptrdiff_t>(end));
  if (end < all.size()) next = std::to_string(end);
  return out;
}

// Measures the whole stored value, not the page being returned: the size of the held text for a
// string, the number of elements for a collection, and nothing for Other.
std::optional<std::uint64_t> length_of(const core::KeyValue& v) {
  struct {
    std::optional<std::uint64_t> operator()(const core::KeyValue::String& s) const { return s.value.text.size(); }
    std::optional<std::uint64_t> operator()(const core::KeyValue::Hash& h) const { return h.entries.size(); }
    std::optional<std::uint64_t> operator()(const core::KeyValue::List& l) const { return l.items.size(); }
    std::optional<std::uint64_t> operator()(const core::KeyValue::Set& s) const { return s.members.size(); }
    std::optional<std::uint64_t> operator()(const core::KeyValue::Zset& z) const { return z.members.size(); }
    std::optional<std::uint64_t> operator()(const core::KeyValue::Stream& s) const { return s.entries.size(); }
    std::optional<std::uint64_t> operator()(const core::KeyValue::Other&) const { return std::nullopt; }
  } visit;
  return std::visit(visit, v.v);
}

}  // namespace

// A second put under the same name replaces the whole record, including its expiry.
void FakeKeyStore::put(std::uint32_t database, Key key) {
  if (key.type_name.empty()) key.type_name = std::string(core::key_type_name(key.type));
  std::lock_guard lock(mu_);
  std::string name = key.name;
  dbs_[database][name] = std::move(key);
}

// The command is stored exactly as given, and console looks it up with its letter case kept.
// MULTI, EXEC and DISCARD are handled before the table, so an answer set for one of them is not
// used.
void FakeKeyStore::answer(std::string command, core::ConsoleReply reply) {
  std::lock_guard lock(mu_);
  replies_[std::move(command)] = std::move(reply);
}

// There is room for one failure: a second call before any operation runs replaces the first.
void FakeKeyStore::fail_next(core::Error error) {
  std::lock_guard lock(mu_);
  failure_ = std::move(error);
}

// Checked by write alone; reads, the console and the export go on as before.
void FakeKeyStore::set_read_only(bool on) {
  std::lock_guard lock(mu_);
  read_only_ = on;
}

// Returns a copy made under the lock, so a test may inspect it while other threads still use the
// store.
std::vector<core::KeyWrite> FakeKeyStore::writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}
std::vector<std::string> FakeKeyStore::console_lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}
std::vector<std::uint32_t> FakeKeyStore::console_timeouts() const {
  std::lock_guard lock(mu_);
  return timeouts_;
}
// Holds the latest request even when that scan then failed or had a bad cursor.
std::optional<core::ScanRequest> FakeKeyStore::last_scan() const {
  std::lock_guard lock(mu_);
  return last_scan_;
}
std::optional<core::ValueRequest> FakeKeyStore::last_value() const {
  std::lock_guard lock(mu_);
  return last_value_;
}

std::optional<FakeKeyStore::Key> FakeKeyStore::find(std::uint32_t database,
                                                    const std::string& name) const {
  std::lock_guard lock(mu_);
  auto db = dbs_.find(database);
  if (db == dbs_.end()) return std::nullopt;
  auto k = db->second.find(name);
  if (k == db->second.end()) return std::nullopt;
  return k->second;
}

// Called with mu_ held.
std::optional<core::Error> FakeKeyStore::take_failure() {
  std::optional<core::Error> f = std::move(failure_);
  // Moving out of an optional leaves it engaged, so without the reset each later operation would
  // fail as well.
  failure_.reset();
  return f;
}

core::Result<core::KeyScanPage> FakeKeyStore::scan(const core::ScanRequest& request) {
  std::lock_guard lock(mu_);
  // Recorded ahead of the failure check, so a test can also see the request of a scan it made
  // fail.
  last_scan_ = request;
  if (auto f = take_failure()) return *f;
  auto from = position(request.cursor);
  if (!from) return core::Error::invalid_input("The scan cursor is not valid.");
  std::vector<core::KeyEntry> all;
  for (const auto& [name, k] : dbs_[request.database]) {
    all.push_back({core::RString::from_bytes(name), k.type, k.type_name, k.ttl_ms});
  }
  core::KeyScanPage page;
  // The server looks at `count` keys per step and keeps those that match.
  for (const core::KeyEntry& e : cut(all, *from, request.count, page.cursor)) {
    // The entry's key was made by from_bytes from a name in this same map, and the lock is still
    // held, so both the decoding and the lookup are used without a test.
    const auto k = dbs_[request.database].find(*e.key.to_bytes());
    // Filtering comes after cutting, so a page may be short or empty while its cursor is set. With
    // keys a1, b1, b2, pattern "b*" and count 1, the first page has no keys and cursor "1".
    // Callers must go on until there is no cursor.
    if (!matches(request.pattern, k->first)) continue;
    if (request.key_type && *request.key_type != e.key_type) continue;
    page.keys.push_back(e);
  }
  page.duration_ms = kDurationMs;
  return page;
}

core::Result<std::uint64_t> FakeKeyStore::count(std::uint32_t database) {
  std::lock_guard lock(mu_);
  if (auto f = take_failure()) return *f;
  // Uses find rather than the index operator, so counting an unknown database gives 0 without
  // creating it.
  auto db = dbs_.find(database);
  return db == dbs_.end() ? 0 : static_cast<std::uint64_t>(db->second.size());
}

core::Result<core::KeyValuePage> FakeKeyStore::value(const core::ValueRequest& request) {
  std::lock_guard lock(mu_);
  last_value_ = request;
  if (auto f = take_failure()) return *f;
  auto bytes = request.key.key.to_bytes();
  if (!bytes) return bytes.error();
  auto& db = dbs_[request.key.database];
  auto k = db.find(*bytes);
  // A missing key is reported before the cursor is looked at, so a deleted key gives not_found
  // whatever cursor came with it.
  if (k == db.end()) return core::Error::not_found("The key no longer exists. Reload.");
  auto from = position(request.cursor);
  if (!from) return core::Error::invalid_input("The value cursor is not valid.");
  core::KeyValuePage page;
  page.details = {core::RString::from_bytes(k->first), k->second.type, k->second.type_name,
                  k->second.ttl_ms, 64, "listpack", length_of(k->second.value)};
  // Copies the value's alternative whole and then replaces its element list with the requested
  // page, so the other members of the alternative survive. Strings and Other are not paged: they
  // come back complete and leave page.next unset.
  std::visit(
      [&](const auto& whole) {
        using T = std::decay_t<decltype(whole)>;
        T part = whole;
        if constexpr (std::is_same_v<T, core::KeyValue::Hash> || std::is_same_v<T, core::KeyValue::Stream>) {
          part.entries = cut(whole.entries, *from, request.count, page.next);
        } else if constexpr (std::is_same_v<T, core::KeyValue::List>) {
          part.items = cut(whole.items, *from, request.count, page.next);
        } else if constexpr (std::is_same_v<T, core::KeyValue::Set> || std::is_same_v<T, core::KeyValue::Zset>) {
          part.members = cut(whole.members, *from, request.count, page.next);
        }
        page.value.v = std::move(part);
      },
      k->second.value.v);
  page.duration_ms = kDurationMs;
  return page;
}

core::Status FakeKeyStore::write(const core::KeyWrite& write) {
  std::lock_guard lock(mu_);
  if (auto f = take_failure()) return *f;
  // The guard comes after take_failure, so a failure set by the test is used up and returned even
  // on a read-only store.
  if (read_only_) return core::Error::permission("This connection is read-only.");
  auto bytes = write.key.key.to_bytes();
  if (!bytes) return bytes.error();
  auto& db = dbs_[write.key.database];
  auto k = db.find(*bytes);
  using Op = core::KeyEdit::Op;
  const core::KeyEdit& e = write.edit;
  // The two tests make create and update exclusive. Past them k points at a record exactly when
  // create is false, which the expire and del cases build on.
  if (write.create && k != db.end()) return core::Error::constraint("The key was created meanwhile. Reload.");
  if (!write.create && k == db.end()) return core::Error::not_found("The key no longer exists. Reload.");
  switch (e.op) {
    case Op::set_string: {
      // Decoded before the map is touched, so a value that does not decode leaves no half-made key
      // behind.
      auto value = e.value.to_bytes();
      if (!value) return value.error();
      // Creates the record or reuses the present one. A key of another type becomes a string, and
      // an existing ttl_ms stays as it was.
      Key& key = db[*bytes];
      key.name = *bytes;
      key.type = core::KeyType::string;
      key.type_name = "string";
      key.value.v = core::KeyValue::String{core::RString::from_bytes(*value), false};
      break;
    }
    case Op::expire:
      k->second.ttl_ms = e.ttl_ms;
      break;
    case Op::del:
      db.erase(k);
      break;
    default:
      break;  // recorded only
  }
  // Reached only by writes that passed all checks, so writes() lists the accepted edits in order
  // and none of the refused ones.
  writes_.push_back(write);
  return core::ok();
}

core::Result<core::ConsoleReply> FakeKeyStore::console(std::string_view command,
                                                       std::uint32_t timeout_secs) {
  std::lock_guard lock(mu_);
  // The line is kept as it came, before trimming, and together with its time-out, so both lists
  // stay the same length and index i belongs to the same call in each.
  lines_.emplace_back(command);
  timeouts_.push_back(timeout_secs);
  // A failure returns before the transaction state is read or changed, so an open MULTI is still
  // open afterwards.
  if (auto f = take_failure()) return *f;
  const std::string line(core::trim_unicode_space(command));
  // Without a space find gives npos and substr takes the whole line. Only this copy is
  // upper-cased, so "multi" works while the table lookup below stays sensitive to case.
  std::string name = line.substr(0, line.find(' '));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  auto error = [&](std::string text) {
    return core::ConsoleReply{"(error) " + std::move(text), database_, true, kDurationMs};
  };
  // A transaction as Redis keeps it: commands are queued, one refused while
  // queueing makes EXEC discard the lot, and EXEC or DISCARD ends it.
  if (name == "MULTI") {
    // A nested MULTI is refused without touching the open transaction or its count.
    if (in_multi_) return error("ERR MULTI calls can not be nested");
    in_multi_ = true;
    multi_aborted_ = false;
    queued_ = 0;
    return core::ConsoleReply{"OK", database_, false, kDurationMs};
  }
  if (name == "EXEC" || name == "DISCARD") {
    if (!in_multi_) return error("ERR " + name + " without MULTI");
    // Cleared before the abort test, so an EXEC that answers EXECABORT has ended the transaction
    // too.
    in_multi_ = false;
    if (name == "DISCARD") return core::ConsoleReply{"OK", database_, false, kDurationMs};
    if (multi_aborted_) return error("EXECABORT Transaction discarded because of previous errors.");
    std::string text = queued_ == 0 ? "(empty array)" : "";
    // Each queued command is answered by a plain OK, not by its reply in the table: two commands
    // give "1) OK" and "2) OK" on separate lines.
    for (std::size_t i = 0; i < queued_; ++i)
      text += (i ? "\n" : "") + std::to_string(i + 1) + ") OK";
    return core::ConsoleReply{std::move(text), database_, false, kDurationMs};
  }
  auto r = replies_.find(line);
  if (r != replies_.end()) {
    core::ConsoleReply reply = r->second;
    if (in_multi_) {
      // Inside a transaction an error reply stands for a refusal while queueing: it is passed on
      // as it is and dooms the later EXEC.
      if (reply.error) {
        multi_aborted_ = true;
        return reply;
      }
      ++queued_;
      return core::ConsoleReply{"QUEUED", database_, false, kDurationMs};
    }
    // The reply's database becomes the current one, which later built-in replies report. A reply
    // queued in a transaction does not get here and so changes nothing.
    database_ = reply.database;
    return reply;
  }
  // A command without a table entry is accepted: queued inside a transaction, a plain OK outside.
  if (in_multi_) {
    ++queued_;
    return core::ConsoleReply{"QUEUED", database_, false, kDurationMs};
  }
  return core::ConsoleReply{"OK", database_, false, kDurationMs};
}

core::Status FakeKeyStore::export_keys(const core::ScanRequest& request, core::RowSink& sink) {
  std::vector<core::Row> rows;
  {
    // The lock covers only the gathering of rows. The sink is called after it is released, so a
    // sink that is slow or calls back into the store cannot block on mu_.
    std::lock_guard lock(mu_);
    if (auto f = take_failure()) return *f;
    for (const auto& [name, k] : dbs_[request.database]) {
      // The export filters by pattern alone; the request's cursor, count and key type are not
      // read, so it covers the whole database.
      if (!matches(request.pattern, name)) continue;
      rows.push_back({core::Cell::text(core::RString::from_bytes(name).text),
                      core::Cell::text(k.type_name)});
    }
  }
  const std::vector<core::ColumnMeta> columns = {{"key", "text", false}, {"type", "text", false}};
  // The rows go out as one batch, also when none matched, and the sink's status becomes the
  // result.
  return sink.push_rows(columns, std::move(rows));
}

}  // namespace zv::testing
