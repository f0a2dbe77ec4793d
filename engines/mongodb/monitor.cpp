/*
 * Answers monitoring requests by running admin commands on a leased client and turning the BSON
 * replies into core structures. Small field readers treat a missing or wrongly typed field as
 * absent, so a reply that lacks something gives a thinner result and not an error. Operations are
 * shown under a numeric pid derived from the server's opid; that step cannot be undone, so
 * kill_process lists the operations again and compares pids. snapshot notes failures in its
 * unavailable list and still returns, while the other requests pass errors to the caller.
 */
#include "engines/mongodb/monitor.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "core/document.h"
#include "core/redact.h"
#include "engines/mongodb/catalog_internal.h"
#include "engines/mongodb/run_internal.h"
#include "engines/mongodb/session.h"
#include "engines/mongodb/shell_printer.h"

namespace zv::engines::mongodb {
namespace {

// Added to a snapshot when the listing for all users failed and the one for this user alone was
// used instead.
constexpr std::string_view kOwnOperationsOnly =
    "Only this user's operations are shown (the account lacks the inprog privilege).";
constexpr std::string_view kLocksNote =
    "MongoDB locks are shown per operation (waiting for lock), not as a lock list.";
// Doubles hold every integer up to this value exactly. A remainder by it lies below it, so a
// hashed pid is never negative and survives a trip through a double.
constexpr std::uint64_t kPidModulus = 9'007'199'254'740'991;  // 2^53 - 1

// The deleters let every early return in siphash13 release the OpenSSL objects.
struct MacDeleter {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};
struct MacCtxDeleter {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// SipHash-1-3 with a zero key, the 8-byte result read little-endian.
std::optional<std::uint64_t> siphash13(std::string_view bytes) {
  // The fetch gives null when no loaded provider offers SipHash; the caller then gets no value and
  // has to choose a substitute.
  std::unique_ptr<EVP_MAC, MacDeleter> mac(EVP_MAC_fetch(nullptr, "SIPHASH", nullptr));
  if (!mac) return std::nullopt;
  std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter> ctx(EVP_MAC_CTX_new(mac.get()));
  if (!ctx) return std::nullopt;
  unsigned char key[16] = {};
  // These must stay alive until EVP_MAC_init has run, because OSSL_PARAM keeps pointers to them
  // and not copies. OpenSSL's own defaults are a 16-byte result and 2 and 4 rounds, which would
  // give other pids.
  unsigned int size = 8, c_rounds = 1, d_rounds = 3;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_init(ctx.get(), key, sizeof key, params) != 1 ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size()) != 1) {
    return std::nullopt;
  }
  unsigned char out[8];
  std::size_t len = 0;
  if (EVP_MAC_final(ctx.get(), out, &len, sizeof out) != 1 || len != 8) return std::nullopt;
  std::uint64_t v = 0;
  // Starts at the highest byte so that out[0] ends up lowest: bytes 01 02 followed by zeros give
  // 0x0201, which is 513.
  for (int i = 7; i >= 0; --i) v = (v << 8) | out[i];
  return v;
}

std::optional<std::int64_t> int_field(const bson_t& doc, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &doc, key)) return std::nullopt;
  return whole_of(*bson_iter_value(&it));
}

// A value of another type counts as missing, so callers need no type check of their own.
std::optional<std::string> text_field(const bson_t& doc, const char* key) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, &doc, key) && BSON_ITER_HOLDS_UTF8(&it)) {
    return std::string(bson_iter_utf8(&it, nullptr));
  }
  return std::nullopt;
}

// Absent, false and not a boolean all give false; a numeric 1 does not count as true.
bool bool_field(const bson_t& doc, const char* key) {
  bson_iter_t it;
  return bson_iter_init_find(&it, &doc, key) && BSON_ITER_HOLDS_BOOL(&it) && bson_iter_bool(&it);
}

// Builds an aggregate on no collection, hence the value 1, with $currentOp as the first stage,
// where the server requires it. Each begin needs its matching end before the parent is used again;
// stage and inner are reused only after they have been closed.
Document current_op_command(bool all_users) {
  Document cmd = new_document();
  BSON_APPEND_INT32(cmd.get(), "aggregate", 1);
  bson_t pipeline, stage, inner, match, ne;
  BSON_APPEND_ARRAY_BEGIN(cmd.get(), "pipeline", &pipeline);
  BSON_APPEND_DOCUMENT_BEGIN(&pipeline, "0", &stage);
  BSON_APPEND_DOCUMENT_BEGIN(&stage, "$currentOp", &inner);
  BSON_APPEND_BOOL(&inner, "allUsers", all_users);
  BSON_APPEND_BOOL(&inner, "idleConnections", false);
  bson_append_document_end(&stage, &inner);
  bson_append_document_end(&pipeline, &stage);
  BSON_APPEND_DOCUMENT_BEGIN(&pipeline, "1", &stage);
  BSON_APPEND_DOCUMENT_BEGIN(&stage, "$match", &match);
  // Drops the monitor's own listing, which carries this tag as its comment. $ne also matches
  // documents without the field, so operations with no comment stay in the result.
  BSON_APPEND_DOCUMENT_BEGIN(&match, "command.comment", &ne);
  bson_append_utf8(&ne, "$ne", -1, kMonitorTag.data(), static_cast<int>(kMonitorTag.size()));
  bson_append_document_end(&match, &ne);
  bson_append_document_end(&stage, &match);
  bson_append_document_end(&pipeline, &stage);
  bson_append_array_end(cmd.get(), &pipeline);
  // The aggregate command requires a cursor document; an empty one accepts the server's default
  // batch size.
  BSON_APPEND_DOCUMENT_BEGIN(cmd.get(), "cursor", &inner);
  bson_append_document_end(cmd.get(), &inner);
  // Must be the same tag that the $match stage excludes, or the listing would show itself.
  bson_append_utf8(cmd.get(), "comment", -1, kMonitorTag.data(),
                   static_cast<int>(kMonitorTag.size()));
  return cmd;
}

struct Operations {
  std::vector<Document> documents;
  std::optional<std::string> note;
};

// Tries all users first and falls back to this user's own operations. If both listings fail, the
// caller sees the error of the second.
core::Result<Operations> current_operations(mongoc_client_t* client) {
  core::Result<std::vector<Document>> all =
      collect_documents(client, "admin", *current_op_command(true), kMaxOperations);
  if (all.has_value()) return Operations{std::move(all).value(), std::nullopt};
  ZV_ASSIGN_OR_RETURN(
      std::vector<Document> own,
      collect_documents(client, "admin", *current_op_command(false), kMaxOperations));
  return Operations{std::move(own), std::string(kOwnOperationsOnly)};
}

core::Result<Document> admin_command(mongoc_client_t* client, const char* name) {
  Document cmd = new_document();
  bson_append_int32(cmd.get(), name, -1, 1);
  return run_command(client, "admin", *cmd, nullptr, nullptr);
}

std::optional<core::Replication> replication(mongoc_client_t* client) {
  core::Result<Document> hello = admin_command(client, "hello");
  if (!hello.has_value()) return std::nullopt;
  // A server outside a replica set is not asked for a set status. The empty document stands in for
  // the reply, and replication_of then returns nothing because setName is missing.
  core::Result<Document> status = text_field(*hello.value(), "setName")
                                      ? admin_command(client, "replSetGetStatus")
                                      : core::Result<Document>(Document());
  // A failed status request passes null, so the role and the set name are still reported, without
  // replica count or lag.
  return replication_of(*hello.value(), status.has_value() ? status.value().get() : nullptr);
}

}  // namespace

// Numeric opids are used as they are. Others, such as the strings a sharded cluster gives, are
// hashed from their shell notation, so the same opid gives the same pid on every poll.
std::int64_t pid_of_opid(const bson_value_t& opid) {
  if (opid.value_type == BSON_TYPE_INT32) return opid.value.v_int32;
  if (opid.value_type == BSON_TYPE_INT64) return opid.value.v_int64;
  std::string bytes;
  write_shell_value(bytes, opid, false, 0);
  // This byte cannot occur in valid UTF-8. It is part of the hashed input, so removing it would
  // change every hashed pid.
  bytes += '\xFF';
  // If no hash can be computed, the pid is 0.
  return static_cast<std::int64_t>(siphash13(bytes).value_or(0) % kPidModulus);
}

std::optional<core::Replication> replication_of(const bson_t& hello, const bson_t* status) {
  std::optional<std::string> set = text_field(hello, "setName");
  if (!set) return std::nullopt;
  core::Replication r;
  // Anything that does not report itself as a writable primary is called a replica.
  r.role = bool_field(hello, "isWritablePrimary") ? "primary" : "replica";
  r.state = "replica set " + *set;
  if (!status) return r;
  std::vector<Document> members;
  bson_iter_t it, child;
  if (bson_iter_init_find(&it, status, "members") && BSON_ITER_HOLDS_ARRAY(&it) &&
      bson_iter_recurse(&it, &child)) {
    while (bson_iter_next(&child)) {
      if (BSON_ITER_HOLDS_DOCUMENT(&child)) {
        members.push_back(value_as_document(*bson_iter_value(&child)));
      }
    }
  }
  // Every member but one counts as a replica, whatever its state: three members give 2. The test
  // for an empty list prevents -1.
  r.replicas = members.empty() ? 0 : static_cast<std::int64_t>(members.size()) - 1;
  const auto optime = [](const Document& m) -> std::optional<std::int64_t> {
    bson_iter_t t;
    if (bson_iter_init_find(&t, m.get(), "optimeDate") && BSON_ITER_HOLDS_DATE_TIME(&t)) {
      return bson_iter_date_time(&t);
    }
    return std::nullopt;
  };
  // Points into members, which must not change from here on.
  const Document* primary = nullptr;
  for (const Document& m : members) {
    if (text_field(*m, "stateStr") == "PRIMARY") {
      primary = &m;
      break;
    }
  }
  // With no primary, or no date on it, the lag stays unset, which is different from a lag of zero.
  if (!primary || !optime(*primary)) return r;
  const std::int64_t at = *optime(*primary);
  double lag = 0.0;
  for (const Document& m : members) {
    if (text_field(*m, "stateStr") != "SECONDARY") continue;
    std::optional<std::int64_t> t = optime(m);
    if (!t) continue;
    // Keeps the largest lag. With the primary at 10,000 ms and secondaries at 9,500 and 7,000 the
    // result is 3.0 seconds. A secondary whose date is ahead of the primary's counts as 0.
    lag = std::max(lag, static_cast<double>(std::max<std::int64_t>(at - *t, 0)) / 1000.0);
  }
  r.lag_secs = lag;
  return r;
}

core::MonitorProcess operation_process(const bson_t& op) {
  core::MonitorProcess p;
  bson_iter_t it;
  if (bson_iter_init_find(&it, &op, "opid")) p.pid = pid_of_opid(*bson_iter_value(&it));
  bson_iter_t users, first;
  // Only the first effective user is shown; an empty array fails at bson_iter_next and leaves the
  // user unset.
  if (bson_iter_init_find(&users, &op, "effectiveUsers") && BSON_ITER_HOLDS_ARRAY(&users) &&
      bson_iter_recurse(&users, &first) && bson_iter_next(&first) &&
      BSON_ITER_HOLDS_DOCUMENT(&first)) {
    Document user = value_as_document(*bson_iter_value(&first));
    p.user = text_field(*user, "user");
  }
  // "shop.orders" gives "shop". The first dot is the right one, as collection names may contain
  // dots and database names may not. Without a dot the whole text is kept.
  if (std::optional<std::string> ns = text_field(op, "ns"))
    p.database = ns->substr(0, ns->find('.'));
  p.client = text_field(op, "client");
  p.active = bool_field(op, "active");
  p.state = p.active ? "active" : "idle";
  // Whole milliseconds, rounded down: 1999 microseconds give 1.
  if (std::optional<std::int64_t> us = int_field(op, "microsecs_running"))
    p.duration_ms = *us / 1000;
  if (bson_iter_init_find(&it, &op, "command") && BSON_ITER_HOLDS_DOCUMENT(&it)) {
    std::string text;
    // The full command is printed first, and redaction comes before truncation. The other way
    // round, a cut could remove the part of the text by which a secret is recognised.
    write_shell_value(text, *bson_iter_value(&it), false, 0);
    // Other clients' commands can carry passwords (createUser's pwd).
    p.query = core::truncate_display_text(core::redact_secrets(text));
  }
  // A lock takes precedence when both flags are set. An operation with neither keeps wait unset,
  // and snapshot counts as blocked those that have it.
  if (bool_field(op, "waitingForLock")) {
    p.wait = "lock";
  } else if (bool_field(op, "waitingForFlowControl")) {
    p.wait = "flow control";
  }
  return p;
}

// Every return here carries a snapshot. When a part fails, its message goes to unavailable and the
// rest is still filled in where possible.
core::Result<core::MonitorSnapshot> ServerMonitor::snapshot(std::uint32_t long_running_secs) {
  core::MonitorSnapshot s;
  s.version = version_;
  core::Result<ClientPool::Lease> lease = pool_->acquire();
  if (!lease.has_value()) {
    s.unavailable.push_back("Server status: " + lease.error().message);
    s.unavailable.emplace_back(kLocksNote);
    return s;
  }
  // The pointer is valid only as long as the lease is held, here until the method returns.
  mongoc_client_t* client = lease.value().get();
  core::Result<Document> status = admin_command(client, "serverStatus");
  if (status.has_value()) {
    bson_iter_t it;
    if (bson_iter_init_find(&it, status.value().get(), "connections") &&
        BSON_ITER_HOLDS_DOCUMENT(&it)) {
      Document c = value_as_document(*bson_iter_value(&it));
      std::optional<std::int64_t> current = int_field(*c, "current");
      std::optional<std::int64_t> available = int_field(*c, "available");
      // The server reports free connections and not a maximum, so the limit is the sum: 12 current
      // and 88 available give 12 of 100.
      if (current && available)
        s.connections = core::ConnectionUsage{*current, *current + *available};
    }
  } else {
    s.unavailable.push_back("Server status: " + status.error().message);
    // A closed session's poll asks no more: each later command would fail
    // only after the driver has looked for the server again.
    if (pool_->was_cut()) return s;
  }
  core::Result<Operations> ops = current_operations(client);
  if (ops.has_value()) {
    if (ops.value().note) s.unavailable.push_back(*ops.value().note);
    for (const Document& d : ops.value().documents) s.processes.push_back(operation_process(*d));
  } else {
    s.unavailable.push_back("Operations: " + ops.error().message);
  }
  // Widened before multiplying, as 5,000,000 seconds times 1000 would not fit in 32 bits.
  const std::int64_t threshold_ms = std::int64_t{long_running_secs} * 1000;
  std::int64_t active = 0, long_running = 0, blocked = 0;
  for (const core::MonitorProcess& p : s.processes) {
    if (p.active) ++active;
    // Strictly longer than the threshold: with 10 seconds, 10,000 ms is not counted and 10,001 ms
    // is. Idle operations are left out.
    if (p.active && p.duration_ms && *p.duration_ms > threshold_ms) ++long_running;
    if (p.wait) ++blocked;
  }
  s.active_queries = active;
  s.long_running = long_running;
  s.blocked = blocked;
  s.unavailable.emplace_back(kLocksNote);
  s.replication = replication(client);
  return s;
}

core::Result<std::vector<core::ServerSetting>> ServerMonitor::server_settings(
    std::string_view search) {
  ZV_ASSIGN_OR_RETURN(ClientPool::Lease lease, pool_->acquire());
  Document cmd = new_document();
  BSON_APPEND_UTF8(cmd.get(), "getParameter", "*");
  ZV_ASSIGN_OR_RETURN(Document reply, run_command(lease.get(), "admin", *cmd, nullptr, nullptr));
  std::string needle(search);
  // The cast is needed because tolower is undefined for negative char values. An empty search is
  // found in every name and so lists all parameters.
  for (char& c : needle) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::vector<core::ServerSetting> out;
  bson_iter_t it;
  if (!bson_iter_init(&it, reply.get())) return out;
  // The cap applies to rows that matched, not to parameters looked at.
  while (bson_iter_next(&it) && out.size() < kMaxSettingRows) {
    const std::string name = bson_iter_key(&it);
    // These belong to the command reply itself and are not parameters.
    if (name == "operationTime" || name == "$clusterTime" || name == "ok") continue;
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find(needle) == std::string::npos) continue;
    core::ServerSetting row;
    row.name = name;
    const bson_value_t* v = bson_iter_value(&it);
    // Strings are copied without quotes; other types are written in shell notation on one line.
    if (v->value_type == BSON_TYPE_UTF8) {
      row.value.assign(v->value.v_utf8.str, v->value.v_utf8.len);
    } else {
      write_shell_value(row.value, *v, false, 0);
    }
    row.category = "Parameter";
    out.push_back(std::move(row));
  }
  return out;
}

core::Result<std::vector<core::LargeTable>> ServerMonitor::largest_tables(std::string_view database,
                                                                          std::uint32_t limit) {
  const std::string db = database.empty() ? database_ : std::string(database);
  std::vector<CollectionInfo> infos;
  {
    // The lease ends with this block, before fan_out starts work on the same pool; held longer, it
    // would keep one client from that work.
    ZV_ASSIGN_OR_RETURN(ClientPool::Lease lease, pool_->acquire());
    ZV_ASSIGN_OR_RETURN(infos, list_collection_infos(lease.get(), db, *new_document()));
  }
  // Views store no data of their own, so there is nothing to measure.
  std::erase_if(infos, [](const CollectionInfo& i) { return i.is_view; });
  // Cut before measuring, so in a larger database the ranking covers only the collections listed
  // first.
  if (infos.size() > kMaxMeasuredCollections) infos.resize(kMaxMeasuredCollections);
  // One slot per collection, allocated in advance. Each callback writes only its own slot, so they
  // need no lock and the order in which they finish does not matter.
  std::vector<std::optional<core::LargeTable>> rows(infos.size());
  fan_out(*pool_, infos.size(), std::min(kMaxStatsInFlight, catalog_width(*pool_)),
          [&](mongoc_client_t* client, std::size_t i) {
            core::ObjectRef object;
            object.database = db;
            object.name = infos[i].name;
            Document stats = storage_stats(client, object);
            // A collection without statistics leaves its slot empty and is dropped from the
            // result.
            if (!stats) return;
            core::LargeTable t;
            t.table_bytes = int_field(*stats, "storageSize").value_or(0);
            t.index_bytes = int_field(*stats, "totalIndexSize").value_or(0);
            t.total_bytes = t.table_bytes + t.index_bytes;
            t.rows = int_field(*stats, "count");
            t.object = std::move(object);
            rows[i] = std::move(t);
          });
  std::vector<core::LargeTable> out;
  for (auto& r : rows) {
    if (r) out.push_back(std::move(*r));
  }
  // Stable, so collections of equal size keep the order of the listing.
  std::stable_sort(out.begin(), out.end(),
                   [](const core::LargeTable& a, const core::LargeTable& b) {
                     return a.total_bytes > b.total_bytes;
                   });
  // A limit of 0 is treated as 1, and larger ones are capped.
  const std::size_t n = limit == 0 ? 1 : std::min(limit, kMaxLargestRows);
  if (out.size() > n) out.resize(n);
  return out;
}

// The flag in the second parameter is ignored, as killOp is the only way used here to stop an
// operation.
core::Result<bool> ServerMonitor::kill_process(std::string_view process_id, bool) {
  std::int64_t pid = 0;
  const auto [ptr, ec] =
      std::from_chars(process_id.data(), process_id.data() + process_id.size(), pid);
  const core::Error finished = core::Error::not_found("The operation has already finished.");
  // Text that is not entirely a number, such as "12x", or that overflows matches no pid, so it
  // gets the same answer as an operation that is gone.
  if (ec != std::errc{} || ptr != process_id.data() + process_id.size()) return finished;
  ZV_ASSIGN_OR_RETURN(ClientPool::Lease lease, pool_->acquire());
  ZV_ASSIGN_OR_RETURN(Operations ops, current_operations(lease.get()));
  for (const Document& op : ops.documents) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, op.get(), "opid") || pid_of_opid(*bson_iter_value(&it)) != pid) {
      continue;
    }
    Document kill = new_document();
    BSON_APPEND_INT32(kill.get(), "killOp", 1);
    // Sends the opid as the server gave it, with its own type; the pid may be a hash the server
    // does not know.
    bson_append_value(kill.get(), "op", -1, bson_iter_value(&it));
    ZV_TRY(run_command(lease.get(), "admin", *kill, nullptr, nullptr));
    // Means that the server accepted killOp. The operation itself stops later, when it next checks
    // for interruption.
    return true;
  }
  return finished;
}

}  // namespace zv::engines::mongodb
