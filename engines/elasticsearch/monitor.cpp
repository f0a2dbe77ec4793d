// The monitor of an Elasticsearch session: the cluster's running search,
// bulk, reindex and by-query tasks as processes, its open HTTP connections,
// its health, its flat settings and its largest indices; a process ends by
// cancelling its task.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "core/cell.h"
#include "core/redact.h"
#include "core/text.h"
#include "engines/elasticsearch/catalog.h"
#include "engines/elasticsearch/session.h"

namespace zv::engines::elasticsearch {
namespace {

namespace json = core::json;

// Reads the cluster's state for the monitor and cancels tasks on request. snapshot makes three
// independent calls and lists a failed one as unavailable, so the others still show. It also
// stores the full id of each task in task_ids_ under its number, guarded by task_mu_; kill_process
// looks the number up there, so a process can be ended once a snapshot has listed it. Settings and
// index sizes are separate reads that do not touch this map.
constexpr std::string_view kTaskActions = "*search*,*bulk*,*reindex*,*by_query*,*msearch*";
constexpr std::size_t kMaxTaskText = 4000;
constexpr std::size_t kMaxSettings = 2000;

const json::Value* at(const json::Value* v, std::string_view key) {
  return v && v->is_object() ? v->find(key) : nullptr;
}

std::optional<std::string> text_at(const json::Value* v, std::string_view key) {
  const json::Value* m = at(v, key);
  return m && m->is_string() ? std::optional<std::string>(m->as_string()) : std::nullopt;
}

// Takes the number after the last colon, so abc:123 gives 123; an id without a colon is read
// whole. Text that is no integer gives 0.
std::int64_t task_number(std::string_view task_id) {
  const std::size_t colon = task_id.rfind(':');
  std::string_view s = colon == std::string_view::npos ? task_id : task_id.substr(colon + 1);
  const json::Value v = json::Value::string(std::string(s));
  return json_integer(v).value_or(0);
}

// The index list of a task description: after "indices[", up to its "]".
std::optional<std::string> task_indices(const std::string& description) {
  constexpr std::string_view kOpen = "indices[";
  const std::size_t start = description.find(kOpen);
  if (start == std::string::npos) return std::nullopt;
  const std::size_t from = start + kOpen.size();
  // "indices[logs-1], types[]" gives logs-1. The list ends at the closing bracket, at a second
  // "indices[" if that comes first, or at the end of the text.
  const std::size_t next = description.find(kOpen, from);
  const std::size_t close = description.find(']', from);
  std::size_t end = next == std::string::npos ? description.size() : next;
  if (close != std::string::npos && close < end) end = close;
  return description.substr(from, end - from);
}

// The limit is in bytes, and the ellipsis is added after the cut, so it comes on top of the kept
// text.
std::string cut_text(std::string text) {
  if (text.size() <= kMaxTaskText) return text;
  text.resize(core::utf8_cut(text, kMaxTaskText));
  return text + "\u2026";
}

// A match anywhere in the lower-cased name counts, so a name like token.timeout is masked too.
bool secret_setting(std::string_view name) {
  const std::string lower = core::unicode_lower(name);
  for (std::string_view w : {"password", "secret", "token"})
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

}  // namespace

core::Result<core::MonitorSnapshot> EsSession::snapshot(std::uint32_t long_running_secs) {
  auto tasks = client_->get_json(fmt::format("/_tasks?detailed=true&actions={}", kTaskActions));
  auto nodes = client_->get_json("/_nodes/stats/http");
  auto health = client_->get_json("/_cluster/health");
  core::MonitorSnapshot s;
  s.version = info_.version;
  // Widened before the multiplication, as 5,000,000 seconds times 1000 would overflow 32 bits.
  const std::int64_t threshold_ms = static_cast<std::int64_t>(long_running_secs) * 1000;
  if (tasks) {
    std::int64_t long_running = 0;
    const json::Value* list = at(&*tasks, "nodes");
    for (const json::Member& node :
         list && list->is_object() ? list->members() : std::vector<json::Member>{}) {
      // The node's name is shown as the client, or the node's key in the answer when it has no
      // name.
      const std::string client = text_at(&node.value, "name").value_or(node.key);
      const json::Value* node_tasks = at(&node.value, "tasks");
      if (!node_tasks || !node_tasks->is_object()) continue;
      for (const json::Member& t : node_tasks->members()) {
        core::MonitorProcess p;
        p.pid = task_number(t.key);
        p.user = text_at(at(&t.value, "headers"), "X-Opaque-Id");
        const std::optional<std::string> description = text_at(&t.value, "description");
        if (description) {
          p.database = task_indices(*description);
          // Redaction runs on the whole text first; cutting before it could leave part of a secret
          // that is no longer recognised.
          p.query = cut_text(core::redact_secrets(*description));
        }
        p.client = client;
        p.state = text_at(&t.value, "action");
        // json_integer also reads strings, as task_number relies on, so a string is swapped for a
        // null value to leave the duration unset. 1,500,000,000 ns becomes 1500 ms.
        if (const json::Value* ns = at(&t.value, "running_time_in_nanos")) {
          if (auto n = json_integer(ns->is_string() ? json::Value() : *ns))
            p.duration_ms = *n / 1'000'000;
        }
        // A task without a duration is not counted; a threshold of 0 counts every task with a
        // duration of zero or more.
        if (p.duration_ms && *p.duration_ms >= threshold_ms) ++long_running;
        p.active = true;
        {
          // The number alone cannot address a task, so the full id is kept for kill_process. The
          // lock covers a cancel that arrives on another thread.
          std::lock_guard lock(task_mu_);
          task_ids_[p.pid] = t.key;
        }
        s.processes.push_back(std::move(p));
      }
    }
    s.active_queries = static_cast<std::int64_t>(s.processes.size());
    s.long_running = long_running;
  } else {
    s.unavailable.push_back("Tasks: " + tasks.error().message);
  }
  if (nodes) {
    std::int64_t used = 0;
    const json::Value* list = at(&*nodes, "nodes");
    for (const json::Member& n :
         list && list->is_object() ? list->members() : std::vector<json::Member>{}) {
      const json::Value* open = at(at(&n.value, "http"), "current_open");
      if (open && !open->is_string())
        if (auto v = json_integer(*open)) used += *v;
    }
    s.connections = core::ConnectionUsage{used, 0};
  } else {
    s.unavailable.push_back("Connections: " + nodes.error().message);
  }
  if (health) {
    core::Replication r;
    r.role = "cluster";
    const json::Value* count = at(&*health, "number_of_nodes");
    const std::optional<std::int64_t> n =
        count && !count->is_string() ? json_integer(*count) : std::nullopt;
    // One node is taken as the main one: 3 nodes give 2 replicas, and a missing or zero count
    // gives 0.
    r.replicas = n && *n >= 1 ? *n - 1 : 0;
    r.state = text_at(&*health, "status");
    s.replication = std::move(r);
  } else {
    s.unavailable.push_back("Cluster health: " + health.error().message);
  }
  return s;
}

core::Result<std::vector<core::ServerSetting>> EsSession::server_settings(std::string_view search) {
  ZV_ASSIGN_OR_RETURN(
      json::Value answer,
      client_->get_json("/_cluster/settings?include_defaults=true&flat_settings=true"));
  const std::string needle = core::unicode_lower(search);
  std::vector<core::ServerSetting> out;
  // The order is the precedence: transient overrides persistent, which overrides the defaults. A
  // name already taken from an earlier group is skipped below, so it is listed once, with the
  // value in force.
  for (std::string_view source : {"transient", "persistent", "defaults"}) {
    const json::Value* group = at(&answer, source);
    if (!group || !group->is_object()) continue;
    for (const json::Member& m : group->members()) {
      // An empty search is found in every name and so lists all settings.
      if (core::unicode_lower(m.key).find(needle) == std::string::npos) continue;
      if (std::any_of(out.begin(), out.end(),
                      [&](const core::ServerSetting& s) { return s.name == m.key; }))
        continue;
      core::ServerSetting s;
      s.name = m.key;
      // Values of secret-looking settings never reach the screen.
      s.value = secret_setting(m.key) ? std::string(core::kMask)
                : m.value.is_string() ? m.value.as_string()
                                      : json::to_string(m.value);
      s.category = std::string(source);
      out.push_back(std::move(s));
    }
  }
  std::stable_sort(
      out.begin(), out.end(),
      [](const core::ServerSetting& a, const core::ServerSetting& b) { return a.name < b.name; });
  // Cut after the sort, so the first 2,000 names in order remain.
  if (out.size() > kMaxSettings) out.resize(kMaxSettings);
  return out;
}

core::Result<std::vector<core::LargeTable>> EsSession::largest_tables(std::string_view database,
                                                                      std::uint32_t limit) {
  ZV_ASSIGN_OR_RETURN(std::vector<IndexRow> rows, cat_indices(*client_, "*"));
  // An index without a known size counts as 0 and sorts behind the larger ones; equal sizes keep
  // the order they came in.
  std::stable_sort(rows.begin(), rows.end(), [](const IndexRow& a, const IndexRow& b) {
    return a.store_size.value_or(0) > b.store_size.value_or(0);
  });
  std::vector<core::LargeTable> out;
  for (const IndexRow& r : rows) {
    if (out.size() >= limit) break;
    core::LargeTable t;
    t.object.kind = core::ObjectKind::table;
    t.object.database = std::string(database);
    t.object.name = r.index;
    t.total_bytes = t.table_bytes = r.store_size.value_or(0);
    t.rows = r.docs_count;
    out.push_back(std::move(t));
  }
  return out;
}

core::Result<bool> EsSession::kill_process(std::string_view process_id, bool) {
  std::int64_t pid = 0;
  auto [p, ec] = std::from_chars(process_id.data(), process_id.data() + process_id.size(), pid);
  // The whole text must be a number: an empty text, 12x or a value too large for 64 bits returns
  // false.
  if (ec != std::errc() || p != process_id.data() + process_id.size()) return false;
  std::string task;
  {
    // The id is copied out so that the lock is released before the network call.
    std::lock_guard lock(task_mu_);
    auto it = task_ids_.find(pid);
    if (it == task_ids_.end()) return false;
    task = it->second;
  }
  EsRequest r;
  r.method = "POST";
  r.path = fmt::format("/_tasks/{}/_cancel", encode_path_segment(task));
  auto answer = control_->request(r);
  if (!answer) {
    // The task may have ended since the snapshot; that is a false result, not an error.
    if (answer.error().kind == core::ErrorKind::not_found) return false;
    return std::move(answer).error();
  }
  if (!answer->is_json()) return false;
  const json::Value* nodes = at(&answer->json(), "nodes");
  const json::Value* failures = at(&answer->json(), "node_failures");
  // A successful status is not enough: the cancel counts when at least one node reports back and
  // no node failure is listed.
  const bool has_nodes = nodes && nodes->is_object() && !nodes->members().empty();
  const bool failed = failures && failures->is_array() && !failures->items().empty();
  return has_nodes && !failed;
}

}  // namespace zv::engines::elasticsearch
