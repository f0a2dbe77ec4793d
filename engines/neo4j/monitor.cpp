// The Neo4j session's monitor: running transactions, settings, the labels
// with most nodes, and terminating a transaction.

#include <fmt/format.h>

#include <algorithm>

#include "core/text.h"
#include "engines/neo4j/monitor_rows.h"
#include "engines/neo4j/session.h"
#include "engines/neo4j/values.h"

namespace zv::engines::neo4j {
namespace json = core::json;

namespace {

/// The labels the ranking counts, as the catalog tree does.
constexpr std::size_t kRankedLabels = 200;

// Matches anywhere in the name and in any case, so a harmless setting whose name contains "token"
// is masked too.
bool secret_setting(std::string_view name) {
  const std::string lower = core::unicode_lower(name);
  return lower.find("password") != std::string::npos || lower.find("secret") != std::string::npos ||
         lower.find("token") != std::string::npos;
}

}  // namespace

// Does not wait for the state lock, which a running statement may hold: the monitor has to answer
// while the session is busy. In that case the database from the connection info stands in for the
// current one.
std::string Neo4jSession::monitor_database() const {
  std::unique_lock lock(state_->lock, std::try_to_lock);
  if (lock.owns_lock()) return state_->state.database;
  return info_.database;
}

// Rows that process_from_row rejects are left out of both the snapshot and the id list.
core::Result<core::MonitorSnapshot> Neo4jSession::snapshot(std::uint32_t long_running_secs) {
  ZV_ASSIGN_OR_RETURN(QueryReply reply,
                      read_query(monitor_database(), kSnapshotStatement, json::Value::object()));
  std::vector<core::MonitorProcess> processes;
  std::map<std::int64_t, std::string> listed;
  for (const auto& values : reply.rows) {
    std::vector<std::optional<std::string>> texts;
    for (const json::Value& v : values) texts.push_back(typed_to_text(v));
    auto process = process_from_row(texts);
    if (!process) continue;
    // The process shows just the number, so the full id is kept for kill_process. The first text
    // is present here, because process_from_row returns nothing without it.
    listed[process->pid] = *texts[0];
    processes.push_back(std::move(*process));
  }
  {
    // The list is swapped in whole under the lock, after the query has succeeded; a failed query
    // leaves the previous one in place.
    std::lock_guard lock(monitored_lock_);
    monitored_ = std::move(listed);
  }
  return snapshot_of(info_.version, std::move(processes), long_running_secs);
}

core::Result<std::vector<core::ServerSetting>> Neo4jSession::server_settings(
    std::string_view search) {
  std::string s = core::unicode_lower(search);
  std::erase(s, '"');
  QueryRequest request;
  request.database = monitor_database();
  request.statement =
      "SHOW SETTINGS YIELD name, value, description WHERE toLower(name) CONTAINS $s RETURN name, "
      "value, description ORDER BY name";
  // The search text travels as a parameter, so quotes or Cypher in it cannot change the statement.
  // It is lowercased above because the statement compares it with toLower(name).
  request.parameters = json::Value::object({{"s", typed_param("String", json::Value::string(s))}});
  ZV_ASSIGN_OR_RETURN(QueryReply reply, pooled(request));
  std::vector<core::ServerSetting> out;
  for (const auto& values : reply.rows) {
    core::ServerSetting setting;
    if (!values.empty()) setting.name = typed_to_text(values[0]).value_or("");
    // The category is the part before the first dot; a name without a dot is its own category.
    setting.category = setting.name.substr(0, setting.name.find('.'));
    if (values.size() >= 2) setting.value = typed_to_text(values[1]).value_or("");
    // Masked here, before the setting is handed out, so callers never receive the real value.
    if (secret_setting(setting.name)) setting.value = "***";
    if (values.size() >= 3) setting.description = typed_to_text(values[2]);
    out.push_back(std::move(setting));
  }
  return out;
}

core::Result<std::vector<core::LargeTable>> Neo4jSession::largest_tables(std::string_view database,
                                                                         std::uint32_t limit) {
  ZV_ASSIGN_OR_RETURN(auto names, catalog_names(database, true));
  // The cut comes before counting, so a label beyond the first 200 names is not ranked, however
  // many nodes it has.
  if (names.size() > kRankedLabels) names.resize(kRankedLabels);
  // Sized in advance so that each parallel call writes its own element and the vector never
  // reallocates; no lock is needed.
  std::vector<core::LargeTable> out(names.size());
  for_each_parallel(names.size(), [&](std::size_t i) {
    core::LargeTable& row = out[i];
    row.object = {core::ObjectKind::table, std::string(database), std::nullopt, names[i],
                  std::nullopt};
    // A count that fails leaves only its own row without a figure.
    if (auto counted = row_count(row.object); counted && counted->known)
      row.rows = static_cast<std::int64_t>(counted->count);
  });
  // An unknown count sorts as 0, and equal counts keep the catalog's order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.rows.value_or(0) > b.rows.value_or(0);
  });
  if (out.size() > limit) out.resize(limit);
  return out;
}

core::Result<bool> Neo4jSession::kill_process(std::string_view process_id, bool) {
  const std::string database = monitor_database();
  // A guess from the current database, used when the number is not in the last snapshot. A listed
  // transaction uses its recorded id, which may name another database.
  std::string id = fmt::format("{}-transaction-{}", database, process_id);
  if (const auto n = transaction_number(process_id)) {
    // The lock is released at the end of this block, before the request goes out, so a slow server
    // does not hold up a snapshot.
    std::lock_guard lock(monitored_lock_);
    if (auto it = monitored_.find(*n); it != monitored_.end()) id = it->second;
  }
  QueryRequest request;
  request.database = database;
  request.statement = "TERMINATE TRANSACTION $id YIELD message RETURN message";
  request.parameters =
      json::Value::object({{"id", typed_param("String", json::Value::string(id))}});
  request.write = true;
  ZV_ASSIGN_OR_RETURN(QueryReply reply, pooled(request));
  if (reply.rows.empty() || reply.rows.front().empty()) return false;
  const auto message = typed_to_text(reply.rows.front().front());
  // A reply row alone is no success: the message has to say "terminated", in any case.
  return message && core::unicode_lower(*message).find("terminated") != std::string::npos;
}

}  // namespace zv::engines::neo4j
