#include "store/scripts_folder/file_ops.h"

#include <cerrno>

#include <fmt/format.h>

#include "core/file_io.h"
#include "store/scripts_folder/folder_fs.h"
#include "store/scripts_folder/script_file.h"

namespace zv::store::scripts_folder {

using core::Error;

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

Error cannot(std::string_view verb, std::string_view path, const FsError& e) {
  return Error::storage(fmt::format("Cannot {} {}: {}", verb, path, e.message()));
}

// Every level non-empty, not hidden, without ":" or "\": what a path built
// from a name can hold, and no more.
bool is_safe_path(std::string_view rel) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = rel.find('/', start);
    const std::string_view level =
        rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (level.empty() || level.front() == '.' || level.find(':') != std::string_view::npos ||
        level.find('\\') != std::string_view::npos) {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// The path a write goes to: the old one while it still fits, else the
// script's own path, numbered while taken. A path the walk did not list but
// where a file lies (left out, or in a folder that could not be listed)
// counts as taken too, so that such a file is never replaced unseen.
std::string choose_path(ReconcileRun& run, const SavedScript& script,
                        const std::optional<std::string>& old_rel) {
  if (old_rel && stem_matches_name(path_stem(*old_rel), script.name) &&
      dir_matches_folder(path_dir(*old_rel), script.folder)) {
    return *old_rel;
  }
  const std::string own = script_file_path(script.name, script.folder);
  auto is_free = [&run](const std::string& p) {
    if (run.taken.contains(lower_path(p))) return false;
    auto there = run.fs->lstat(p);
    return !(there && there->has_value() && (*there)->type == ItemType::file);
  };
  if (is_free(own)) return own;
  const std::string_view dir = path_dir(own);
  const std::string_view stem = path_stem(own);
  for (unsigned n = 2;; ++n) {
    std::string candidate = fmt::format("{} ({}).sql", stem, n);
    if (!dir.empty()) candidate = fmt::format("{}/{}", dir, candidate);
    if (is_free(candidate)) return candidate;
  }
}

struct Written {
  std::string rel;
  std::string text;
  ItemInfo info;
};

core::Result<Written> write_file(ReconcileRun& run, const SavedScript& script,
                                 const std::optional<std::string>& old_rel) {
  Written w;
  w.rel = choose_path(run, script, old_rel);
  w.text = render_script_file(script, run.connection_name(script.connection_id), w.rel);
  if (!is_safe_path(w.rel))
    return Error::invalid_input(fmt::format("Unsafe script path {}.", w.rel));

  for (std::size_t slash = w.rel.find('/'); slash != std::string::npos;
       slash = w.rel.find('/', slash + 1)) {
    const std::string level = w.rel.substr(0, slash);
    auto there = run.fs->lstat(level);
    if (!there) return cannot("create", run.abs(level), there.error());
    if (!there->has_value()) {
      if (auto made = run.fs->make_dir(level); !made) {
        return cannot("create", run.abs(level), made.error());
      }
    } else if ((*there)->type != ItemType::directory) {
      return Error::invalid_input(fmt::format("{} is not a folder.", run.abs(level)));
    }
  }
  const std::string target = run.abs(w.rel);
  auto there = run.fs->lstat(w.rel);
  if (!there) return cannot("write", target, there.error());
  if (there->has_value() &&
      ((*there)->type == ItemType::directory || (*there)->type == ItemType::link)) {
    return Error::invalid_input(fmt::format("{} is not a regular file.", target));
  }
  if (auto done = run.fs->write_atomic(w.rel, w.text); !done) {
    return cannot("write", target, done.error());
  }
  auto info = run.fs->stat(w.rel);
  if (!info) return cannot("read", target, info.error());
  w.info = *info;
  return w;
}

}  // namespace

std::string ReconcileRun::abs(std::string_view rel) const {
  if (rel.empty()) return root;
  return root == "/" ? fmt::format("/{}", rel) : fmt::format("{}/{}", root, rel);
}

std::optional<std::string> ReconcileRun::connection_name(
    const std::optional<std::string>& id) const {
  if (!id) return std::nullopt;
  auto it = connections.find(*id);
  if (it == connections.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> read_script_text(ReconcileRun& run, const ScannedFile& file) {
  if (run.unreadable.contains(file.rel)) return std::nullopt;
  auto bytes = run.fs->read(file.rel, kMaxScriptFileBytes);
  if (!bytes) {
    run.unreadable.insert(file.rel);
    const FsError& e = bytes.error();
    run.skipped.push_back(e.code == EFBIG ? fmt::format("{}: larger than 1 MB", file.rel)
                                          : fmt::format("{}: {}", file.rel, e.message()));
    return std::nullopt;
  }
  if (!core::is_valid_utf8(*bytes)) {
    run.unreadable.insert(file.rel);
    run.skipped.push_back(fmt::format("{}: not UTF-8 text", file.rel));
    return std::nullopt;
  }
  return std::move(*bytes);
}

std::optional<Fingerprint> file_fingerprint(ReconcileRun& run, const ScannedFile& file,
                                            const Entry* entry) {
  if (entry != nullptr && entry->path == file.rel && entry->len == file.len &&
      entry->mtime == file.mtime) {
    return Fingerprint{entry->file, std::nullopt};
  }
  auto text = read_script_text(run, file);
  if (!text) return std::nullopt;
  Fingerprint fp{text_fingerprint(*text), std::nullopt};
  fp.text = std::move(text);
  return fp;
}

core::Result<SavedScript> import_script_file(ReconcileRun& run,
                                             const std::optional<std::string>& id,
                                             const ScannedFile& file, std::string_view text) {
  ParsedFile parsed = parse_script_file(text);
  ScriptFields f = script_fields_from_file(file.rel, parsed.header, parsed.body, run.connections);
  ScriptDraft draft;
  draft.id = id;
  draft.name = std::move(f.name);
  draft.sql = std::move(f.sql);
  draft.connection_id = std::move(f.connection_id);
  draft.folder = std::move(f.folder);
  draft.tags = std::move(f.tags);
  draft.pinned = f.pinned;
  ZV_ASSIGN_OR_RETURN(SavedScript saved, run.store->save_script(draft));
  run.handled.insert(lower_path(file.rel));
  run.changed_ids.push_back(saved.id);
  run.entries.insert_or_assign(saved.id, Entry{file.rel, text_fingerprint(text),
                                               script_fingerprint(saved), file.len, file.mtime});
  return saved;
}

void write_script_file(ReconcileRun& run, const SavedScript& script,
                       const std::optional<std::string>& old_rel) {
  auto w = write_file(run, script, old_rel);
  if (!w) {
    run.skipped.push_back(fmt::format("{}: {}", script.name, w.error().message));
    return;
  }
  const std::string lower = lower_path(w->rel);
  run.taken.insert(lower);
  run.handled.insert(lower);
  if (old_rel && !ascii_iequal(*old_rel, w->rel)) delete_script_file(run, *old_rel);
  run.entries.insert_or_assign(
      script.id, Entry{w->rel, text_fingerprint(w->text), script_fingerprint(script), w->info.size,
                       w->info.mtime_ms});
  ++run.written;
}

void delete_script_file(ReconcileRun& run, std::string_view rel) {
  auto there = run.fs->lstat(rel);
  if (!there || !there->has_value() || (*there)->type == ItemType::directory ||
      (*there)->type == ItemType::link) {
    return;
  }
  if (!run.fs->remove_file(rel)) return;
  ++run.deleted_files;
  run.taken.erase(lower_path(rel));
  for (std::string_view dir = path_dir(rel); !dir.empty(); dir = path_dir(dir)) {
    if (!run.fs->remove_dir(dir)) break;
  }
}

}  // namespace zv::store::scripts_folder
