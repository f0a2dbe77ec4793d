#include "store/scripts_folder/reconcile.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "core/file_io.h"
#include "store/internal/text.h"
#include "store/scripts_folder/file_ops.h"
#include "store/scripts_folder/folder_fs.h"
#include "store/scripts_folder/script_file.h"
#include "store/store.h"

namespace zv::store::scripts_folder {

using core::Error;
using core::Result;

namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool has_sql_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && ascii_iequal(name.substr(dot + 1), "sql");
}

// The path as text, each byte that does not start a valid sequence shown as U+FFFD.
std::string display_text(std::string_view path) {
  if (core::is_valid_utf8(path)) return std::string(path);
  std::string out;
  for (std::size_t i = 0; i < path.size();) {
    const std::size_t start = i;
    if (internal::next_char(path, i) == 0xFFFD && i - start == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(path.substr(start, i - start));
    }
  }
  return out;
}

// What the walk saw, and what it saw but left out.
struct Walk {
  std::map<std::string, ScannedFile> scan;  // by lower-cased path
  std::vector<std::string> messages;
  // Files that exist but take no part: by their exact path, and lower-cased.
  std::set<std::string> left_out_exact;
  std::set<std::string> left_out_lower;
  // Folders whose items were not seen, lower-cased ("" for the root).
  std::vector<std::string> unlisted;

  void leave_out(const std::string& rel) {
    left_out_exact.insert(rel);
    left_out_lower.insert(lower_path(rel));
  }

  /// True when the entry's file may still be there, unseen: its index entry
  /// then stays as it was.
  bool left_out(const Entry& e, const std::string& lower) const {
    if (left_out_exact.contains(e.path)) return true;
    if (left_out_lower.contains(lower) && !scan.contains(lower)) return true;
    for (const auto& dir : unlisted) {
      if (dir.empty() ||
          (lower.size() > dir.size() && lower.starts_with(dir) && lower[dir.size()] == '/')) {
        return true;
      }
    }
    return false;
  }
};

Walk walk_folder(FolderHandle& fs, const std::string& root) {
  Walk w;
  std::size_t accepted = 0;
  std::vector<std::pair<std::string, int>> stack{{std::string(), 0}};
  while (!stack.empty()) {
    auto [dir, depth] = std::move(stack.back());
    stack.pop_back();
    auto items = fs.list(dir);
    if (!items) {
      w.messages.push_back(fmt::format("{}: cannot be read", dir.empty() ? "." : dir));
      w.unlisted.push_back(lower_path(dir));
      continue;
    }
    for (ListedItem& item : *items) {
      if (!core::is_valid_utf8(item.name) || item.name.starts_with('.')) continue;
      std::string rel = dir.empty() ? item.name : fmt::format("{}/{}", dir, item.name);
      if (!item.info) {
        // Passed over without a message, but it may be a script's file.
        w.leave_out(rel);
        continue;
      }
      const ItemInfo& info = *item.info;
      if (info.type == ItemType::directory) {
        if (depth < kMaxFolderDepth) stack.emplace_back(std::move(rel), depth + 1);
        continue;
      }
      if (info.type != ItemType::file || !has_sql_extension(item.name)) continue;
      if (info.size > kMaxScriptFileBytes) {
        w.messages.push_back(fmt::format("{}: larger than 1 MB", rel));
        w.leave_out(rel);
        continue;
      }
      if (accepted >= kMaxScriptFiles) {
        w.messages.push_back(fmt::format("{}: more than {} files", rel, kMaxScriptFiles));
        w.leave_out(rel);
        continue;
      }
      std::string lower = lower_path(rel);
      if (auto first = w.scan.find(lower); first != w.scan.end()) {
        w.messages.push_back(
            fmt::format("{}: same name as {} apart from case", rel, first->second.rel));
        w.left_out_exact.insert(rel);
        continue;
      }
      ++accepted;
      ScannedFile f;
      f.abs = root == "/" ? "/" + rel : fmt::format("{}/{}", root, rel);
      f.rel = std::move(rel);
      f.len = info.size;
      f.mtime = info.mtime_ms;
      w.scan.emplace(std::move(lower), std::move(f));
    }
  }
  return w;
}

// The stored index when it is in its form and for this folder; else none.
Result<std::map<std::string, Entry>> stored_entries(Store& store, const std::string& root) {
  ZV_ASSIGN_OR_RETURN(auto value, store.kv_get(kScriptsIndexKey));
  if (!value || !value->is_object() || value->find("root") == nullptr ||
      value->find("entries") == nullptr) {
    return std::map<std::string, Entry>();
  }
  auto index = ScriptsIndex::from_value(*value);
  if (!index || index->root != root) return std::map<std::string, Entry>();
  return std::move(index->entries);
}

// A folder in a place others can write may vanish and be made again under
// the same name by someone else, who would then receive every script and
// hand back their own: only this user, root and the owner the folder had
// when the user set it are trusted, across restarts. The name may also be
// made a link to another folder (a shared one root owns, such as /var/tmp):
// the folder the name led to when the user set it is the only one used, so a
// name that now leads elsewhere stops the run whoever owns the new place.
// A record from before folders were recorded is made at the first run that
// passes the owner check.
core::Status check_folder(Store& store, std::string_view folder, const std::string& canonical,
                          std::uint32_t owner) {
  const auto refused = [](std::string_view named) {
    return Error::invalid_input(
        fmt::format("{} now belongs to another user; no script was written there. Choose "
                    "another scripts folder.",
                    named));
  };
  ZV_ASSIGN_OR_RETURN(auto value, store.kv_get(kScriptsOwnerKey));
  const core::json::Value* at = value && value->is_object() ? value->find("folder") : nullptr;
  const core::json::Value* uid = value && value->is_object() ? value->find("uid") : nullptr;
  const bool recorded = at != nullptr && at->is_string();
  if (recorded && at->as_string() != canonical) {
    return refused(display_text(folder));
  }
  if (owner == ::geteuid() || owner == 0) {
    if (recorded) return core::ok();
    return store.kv_set(kScriptsOwnerKey,
                        core::json::Value::object({{"folder", core::json::Value::string(canonical)},
                                                   {"uid", core::json::Value::uint64(owner)}}));
  }
  if (recorded && uid && uid->type() == core::json::Type::uint64 && uid->as_uint64() == owner) {
    return core::ok();
  }
  return refused(canonical);
}

}  // namespace

core::Status record_scripts_folder_owner(Store& store, std::string_view folder) {
  return record_scripts_folder_owner(store, folder, system_folder_fs());
}

core::Status record_scripts_folder_owner(Store& store, std::string_view folder, FolderFs& fs) {
  core::json::Value record = core::json::Value::object();
  if (!folder.empty()) {
    if (auto canonical = fs.canonical(std::string(folder))) {
      if (auto handle = fs.open(*canonical)) {
        record =
            core::json::Value::object({{"folder", core::json::Value::string(*canonical)},
                                       {"uid", core::json::Value::uint64((*handle)->owner())}});
      }
    }
  }
  return store.kv_set(kScriptsOwnerKey, record);
}

Result<ScriptsFolderReport> reconcile_scripts_folder(Store& store, std::string_view folder,
                                                     std::int64_t now) {
  return reconcile_scripts_folder(store, folder, now, system_folder_fs());
}

Result<ScriptsFolderReport> reconcile_scripts_folder(Store& store, std::string_view folder,
                                                     std::int64_t now, FolderFs& fs) {
  // 1. Root.
  auto canonical = fs.canonical(std::string(folder));
  if (!canonical) {
    return Error::storage(fmt::format("Cannot open {}: {}", folder, canonical.error().message()));
  }
  auto handle = fs.open(*canonical);
  if (!handle) {
    const int code = handle.error().code;
    if (code == 0) return Error::invalid_input(handle.error().text);
    if (code == ENOTDIR || code == ENOENT || code == ELOOP) {
      return Error::invalid_input(fmt::format("{} is not a folder.", display_text(*canonical)));
    }
    return Error::storage(fmt::format("Cannot open {}: {}", folder, handle.error().message()));
  }
  ZV_TRY(check_folder(store, folder, *canonical, (*handle)->owner()));
  ReconcileRun run;
  run.root = display_text(*canonical);
  run.store = &store;
  run.fs = handle->get();

  // 2. Stored index.
  using Entries = std::map<std::string, Entry>;
  ZV_ASSIGN_OR_RETURN(const Entries stored, stored_entries(store, run.root));
  for (const auto& [id, e] : stored) run.indexed.insert(lower_path(e.path));

  // 3. Walk.
  Walk walk = walk_folder(*run.fs, run.root);
  const auto& scan = walk.scan;

  // 4. Set-up.
  ZV_ASSIGN_OR_RETURN(const auto connections, store.list_connections());
  for (const auto& c : connections) run.connections.emplace(c.id, c.name);
  for (const auto& [key, f] : scan) run.taken.insert(key);
  // A file that is there but left out must not be written over either.
  run.taken.insert(walk.left_out_lower.begin(), walk.left_out_lower.end());
  run.skipped = std::move(walk.messages);
  std::map<std::string, SavedScript> scripts;
  {
    ZV_ASSIGN_OR_RETURN(auto listed, store.list_scripts());
    for (auto& s : listed) {
      std::string id = s.id;
      scripts.emplace(std::move(id), std::move(s));
    }
  }

  // An unmounted or emptied folder looks as if every file had been deleted:
  // then no script is deleted for a missing file.
  std::size_t seen = 0;
  for (const auto& [id, e] : stored) {
    const std::string lower = lower_path(e.path);
    if (scan.contains(lower) || walk.left_out(e, lower)) ++seen;
  }
  const bool keep_scripts = seen * 2 < stored.size();
  std::size_t withheld = 0;

  // Fingerprints read while looking for moved files, so that each candidate
  // is read once however many files went missing.
  std::map<std::string, std::string> candidate_fps;

  // 5. Entries.
  for (const auto& [id, entry] : stored) {
    const std::string lower = lower_path(entry.path);
    if (walk.left_out(entry, lower)) {
      run.entries.insert_or_assign(id, entry);
      continue;
    }
    auto found = scripts.find(id);
    const SavedScript* script = found == scripts.end() ? nullptr : &found->second;
    const bool changed = script != nullptr && script_fingerprint(*script) != entry.script;

    const ScannedFile* file = nullptr;
    if (!run.handled.contains(lower)) {
      if (auto it = scan.find(lower); it != scan.end()) file = &it->second;
    }
    std::optional<Fingerprint> known;
    if (script != nullptr && file == nullptr) {
      for (const auto& [key, candidate] : scan) {
        if (run.handled.contains(key) || run.indexed.contains(key) || candidate.len != entry.len) {
          continue;
        }
        auto cached = candidate_fps.find(key);
        if (cached == candidate_fps.end()) {
          auto text = read_script_text(run, candidate);
          if (!text) continue;
          cached = candidate_fps.emplace(key, text_fingerprint(*text)).first;
        }
        if (cached->second == entry.file) {
          file = &candidate;
          known = Fingerprint{cached->second, std::nullopt};
          break;
        }
      }
    }

    if (script == nullptr) {
      if (file != nullptr) {
        auto fp = file_fingerprint(run, *file, &entry);
        if (fp && fp->value == entry.file) {
          run.handled.insert(lower_path(file->rel));
          delete_script_file(run, file->rel);
        }
      }
      continue;
    }

    if (file == nullptr) {
      if (keep_scripts) {
        run.entries.insert_or_assign(id, entry);
        ++withheld;
      } else if (changed) {
        write_script_file(run, *script, std::nullopt);
      } else {
        ZV_TRY(store.delete_script(id));
        ++run.removed;
        run.changed_ids.push_back(id);
      }
      continue;
    }

    const std::string file_lower = lower_path(file->rel);
    if (!known) {
      known = file_fingerprint(run, *file, &entry);
      if (!known) {
        run.handled.insert(file_lower);
        run.entries.insert_or_assign(id, entry);
        continue;
      }
    }
    run.handled.insert(file_lower);
    const bool same_path = ascii_iequal(file->rel, entry.path);
    if (same_path && known->value == entry.file) {
      if (changed) {
        write_script_file(run, *script, file->rel);
      } else {
        // The content is as it was: take the file's present path, size and
        // time, so that a touched file is not read again on every run.
        run.entries.insert_or_assign(
            id, Entry{file->rel, entry.file, entry.script, file->len, file->mtime});
      }
      continue;
    }
    if (changed) {
      ScriptDraft copy;
      copy.name = fmt::format("{} (conflict)", script->name);
      copy.sql = script->sql;
      copy.connection_id = script->connection_id;
      copy.folder = script->folder;
      copy.tags = script->tags;
      ZV_ASSIGN_OR_RETURN(SavedScript saved, store.save_script(copy));
      run.conflicts.push_back(saved.name);
      run.changed_ids.push_back(saved.id);
    }
    std::optional<std::string> text =
        known->text ? std::move(known->text) : read_script_text(run, *file);
    if (!text) {
      run.entries.insert_or_assign(id, entry);
      continue;
    }
    auto saved = import_script_file(run, id, *file, *text);
    if (saved) {
      ++run.updated;
    } else {
      run.skipped.push_back(fmt::format("{}: {}", file->rel, saved.error().message));
    }
  }
  if (withheld > 0) {
    run.skipped.push_back(
        fmt::format(".: only {} of {} indexed script files were found, so no script was deleted",
                    seen, stored.size()));
  }

  // 6. Scripts without a file.
  ZV_ASSIGN_OR_RETURN(const auto fresh, store.list_scripts());
  for (const SavedScript& s : fresh) {
    if (run.entries.contains(s.id)) continue;
    const std::string own = lower_path(script_file_path(s.name, s.folder));
    if (auto it = scan.find(own);
        it != scan.end() && !run.handled.contains(own) && !run.indexed.contains(own)) {
      const ScannedFile& f = it->second;
      const std::string rendered =
          render_script_file(s, run.connection_name(s.connection_id), f.rel);
      auto text = read_script_text(run, f);
      if (text && *text == rendered) {
        run.handled.insert(own);
        run.entries.insert_or_assign(
            s.id, Entry{f.rel, text_fingerprint(rendered), script_fingerprint(s), f.len, f.mtime});
        continue;
      }
    }
    write_script_file(run, s, std::nullopt);
  }

  // 7. New files.
  for (const auto& [key, f] : scan) {
    if (run.handled.contains(key)) continue;
    auto text = read_script_text(run, f);
    if (!text) continue;
    auto saved = import_script_file(run, std::nullopt, f, *text);
    if (saved) {
      ++run.imported;
    } else {
      run.skipped.push_back(fmt::format("{}: {}", f.rel, saved.error().message));
    }
  }

  // 8. Save.
  ScriptsIndex index;
  index.root = run.root;
  index.entries = run.entries;
  ZV_TRY(store.kv_set(kScriptsIndexKey, index.to_value()));

  // 9. Report.
  ScriptsFolderReport report;
  report.folder = run.root;
  report.files = static_cast<std::uint32_t>(run.entries.size());
  report.imported = run.imported;
  report.updated = run.updated;
  report.removed = run.removed;
  report.written = run.written;
  report.deleted_files = run.deleted_files;
  report.conflicts = std::move(run.conflicts);
  report.skipped = std::move(run.skipped);
  report.changed_ids = std::move(run.changed_ids);
  report.at = now;
  return report;
}

}  // namespace zv::store::scripts_folder
