#include "app/folder_sync.h"

#include "core/json/members.h"

namespace zv::app {
namespace {
using core::json::write_optional_string;

void strings(core::json::Writer& w, std::string_view key, const std::vector<std::string>& list) {
  w.key(key).begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
}
}  // namespace

void SyncStatus::serialize(core::json::Writer& w) const {
  w.begin_object();
  write_optional_string(w, "folder", folder);
  w.member("has_passphrase", has_passphrase).member("running", running);
  w.key("last_synced_at");
  if (last_synced_at) {
    w.int64(*last_synced_at);
  } else {
    w.null();
  }
  write_optional_string(w, "error", error);
  strings(w, "warnings", warnings);
  w.member("changed", changed).member_u64("connections", connections);
  w.end_object();
}

std::string SyncStatus::to_json() const {
  std::string out;
  core::json::Writer w(out);
  serialize(w);
  return out;
}

void ScriptsFolderReport::serialize(core::json::Writer& w) const {
  w.begin_object().member("folder", std::string_view(folder));
  w.member_u64("files", files).member_u64("imported", imported).member_u64("updated", updated);
  w.member_u64("removed", removed).member_u64("written", written);
  w.member_u64("deleted_files", deleted_files);
  strings(w, "conflicts", conflicts);
  strings(w, "skipped", skipped);
  strings(w, "changed_ids", changed_ids);
  w.member_i64("at", at).end_object();
}

void ScriptsFolderStatus::serialize(core::json::Writer& w) const {
  w.begin_object();
  write_optional_string(w, "folder", folder);
  w.key("report");
  if (report) {
    report->serialize(w);
  } else {
    w.null();
  }
  write_optional_string(w, "error", error);
  w.end_object();
}

std::string ScriptsFolderStatus::to_json() const {
  std::string out;
  core::json::Writer w(out);
  serialize(w);
  return out;
}

SyncStatus FolderSync::sync_status() const {
  std::lock_guard lock(sync_mu_);
  return sync_;
}
void FolderSync::set_sync_status(SyncStatus s) {
  std::lock_guard lock(sync_mu_);
  sync_ = std::move(s);
}
ScriptsFolderStatus FolderSync::scripts_status() const {
  std::lock_guard lock(scripts_mu_);
  return scripts_;
}
void FolderSync::set_scripts_status(ScriptsFolderStatus s) {
  std::lock_guard lock(scripts_mu_);
  scripts_ = std::move(s);
}

}  // namespace zv::app
