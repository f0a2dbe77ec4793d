// Saved scripts and snippets.

#include <locale.h>
#include <wctype.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/json/json.h"
#include "core/text.h"
#include "store/internal/db.h"
#include "store/internal/text.h"
#include "store/store.h"

namespace zv::store {

using core::Error;
using core::Result;
using core::Status;

namespace {

constexpr std::string_view kScriptTooLarge = "Scripts are limited to 1 MB.";
constexpr std::string_view kBadPrefix = "The prefix must be 1\u201340 letters, digits, `_` or `-`.";
constexpr std::string_view kBadBody = "A snippet body must be 1 byte to 64 KB.";
constexpr std::size_t kMaxPrefixBytes = kMaxPrefixChars;

// read_script reads these columns by position, 0 to 8, so the order here and there must change
// together.
constexpr std::string_view kScriptColumns =
    "id, name, sql, connection_id, created_at, updated_at, folder, tags, pinned";
// The same bond holds with read_snippet, positions 0 to 4.
constexpr std::string_view kSnippetColumns = "id, name, prefix, body, updated_at";

// Letters and digits of every script. glibc's C.UTF-8 classes follow Unicode
// (its alpha class holds the letters and the digits of other scripts); without
// that locale only ASCII counts.
bool is_prefix_char(char32_t c) {
  if (c == '_' || c == '-') return true;
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  // Created once, on the first character outside ASCII, and kept for the life of the process. If
  // the locale is missing, the null handle is kept as well and is not retried.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (utf8 == static_cast<locale_t>(nullptr)) return false;
  return iswalnum_l(static_cast<wint_t>(c), utf8) != 0;
}

// The limit counts UTF-8 bytes, so a prefix of two-byte letters holds fewer
// of them.
bool valid_prefix(std::string_view p) {
  if (p.empty() || p.size() > kMaxPrefixBytes) return false;
  // A malformed byte decodes to U+FFFD, which is a symbol and not a letter, so it fails the whole
  // prefix.
  for (std::size_t i = 0; i < p.size();) {
    if (!is_prefix_char(internal::next_char(p, i))) return false;
  }
  return true;
}

// Tags that are blank or too long are dropped without an error, so a bad tag does not block a
// save. For example, {" b ", "a", "b", ""} becomes {"a", "b"}.
std::vector<std::string> clean_tags(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  for (const auto& t : tags) {
    const std::string_view trimmed = core::trim_unicode_space(t);
    const std::size_t n = internal::count_chars(trimmed);
    if (n == 0 || n > kMaxTagChars) continue;
    out.emplace_back(trimmed);
  }
  // std::unique only removes neighbours, so the sort must come first. The cap comes last, so
  // duplicates do not use up places, and it keeps the first tags in byte order.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (out.size() > kMaxScriptTags) out.resize(kMaxScriptTags);
  return out;
}

std::string tags_to_text(const std::vector<std::string>& tags) {
  std::string out;
  core::json::Writer w(out);
  w.begin_array();
  for (const auto& t : tags) w.string(t);
  w.end_array();
  return out;
}

// Text that is not a JSON array made up only of strings gives no tags at all, so ["a", 1] yields
// an empty list and not {"a"}. Damaged tags therefore do not stop a script from being read.
std::vector<std::string> tags_from_text(std::string_view text) {
  auto v = core::json::parse(text);
  if (!v || !v->is_array()) return {};
  std::vector<std::string> out;
  for (const auto& item : v->items()) {
    if (!item.is_string()) return {};
    out.push_back(item.as_string());
  }
  return out;
}

// Apart from the tags, a column of the wrong SQLite type fails the whole row. Only connection_id
// and folder may be null.
Result<SavedScript> read_script(const internal::Stmt& s) {
  SavedScript r;
  ZV_ASSIGN_OR_RETURN(r.id, s.text(0));
  ZV_ASSIGN_OR_RETURN(r.name, s.text(1));
  ZV_ASSIGN_OR_RETURN(r.sql, s.text(2));
  ZV_ASSIGN_OR_RETURN(r.connection_id, s.opt_text(3));
  ZV_ASSIGN_OR_RETURN(r.created_at, s.integer(4));
  ZV_ASSIGN_OR_RETURN(r.updated_at, s.integer(5));
  ZV_ASSIGN_OR_RETURN(r.folder, s.opt_text(6));
  ZV_ASSIGN_OR_RETURN(const std::string tags, s.text(7));
  r.tags = tags_from_text(tags);
  ZV_ASSIGN_OR_RETURN(const std::int64_t pinned, s.integer(8));
  r.pinned = pinned != 0;
  return r;
}

Result<Snippet> read_snippet(const internal::Stmt& s) {
  Snippet n;
  ZV_ASSIGN_OR_RETURN(n.id, s.text(0));
  ZV_ASSIGN_OR_RETURN(n.name, s.text(1));
  ZV_ASSIGN_OR_RETURN(n.prefix, s.text(2));
  ZV_ASSIGN_OR_RETURN(n.body, s.text(3));
  ZV_ASSIGN_OR_RETURN(n.updated_at, s.integer(4));
  return n;
}

}  // namespace

// Pinned scripts come first, then the most recently updated. One unreadable row fails the whole
// list; no partial result is returned.
Result<std::vector<SavedScript>> Store::list_scripts() {
  return impl_->locked([](Impl& db) -> Result<std::vector<SavedScript>> {
    ZV_ASSIGN_OR_RETURN(auto s,
                        db.cached(fmt::format("SELECT {} FROM scripts ORDER BY pinned DESC, "
                                              "updated_at DESC",
                                              kScriptColumns)));
    std::vector<SavedScript> out;
    for (;;) {
      ZV_ASSIGN_OR_RETURN(const bool row, s.step());
      if (!row) break;
      ZV_ASSIGN_OR_RETURN(SavedScript r, read_script(s));
      out.push_back(std::move(r));
    }
    return out;
  });
}

Result<SavedScript> Store::save_script(const ScriptDraft& draft) {
  // All checks run before the lock is taken, so a refused draft never reaches the database.
  ZV_ASSIGN_OR_RETURN(const std::string name, validate_name(draft.name, "Script"));
  if (draft.sql.size() > kMaxScriptBytes) return Error::invalid_input(kScriptTooLarge);
  std::optional<std::string> folder;
  // A folder that is absent or only white space is saved as no folder; any other must pass the
  // same check as a name.
  if (draft.folder && !core::trim_unicode_space(*draft.folder).empty()) {
    ZV_ASSIGN_OR_RETURN(folder, validate_name(*draft.folder, "Folder"));
  }
  // A script without tags stores an empty JSON array, not null, because read_script requires text
  // in that column.
  const std::string tags = tags_to_text(clean_tags(draft.tags));
  std::string id;
  // A given id is used as it stands: the statement below updates that row if it exists and inserts
  // it if not.
  if (draft.id) {
    id = *draft.id;
  } else {
    ZV_ASSIGN_OR_RETURN(id, new_id());
  }
  const std::int64_t t = now();
  // The row is read back under the same hold, so a delete cannot come between
  // the write and the answer.
  return impl_->locked([&](Impl& db) -> Result<SavedScript> {
    // ?5 fills both times on insert, but the update leaves created_at out. A script first saved at
    // 100 and again at 250 keeps created_at 100 and gets updated_at 250.
    ZV_ASSIGN_OR_RETURN(
        auto s,
        db.cached("INSERT INTO scripts (id, name, sql, connection_id, created_at, updated_at, "
                  "folder, tags, pinned) VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?6, ?7, ?8) ON CONFLICT "
                  "(id) DO UPDATE SET name = ?2, sql = ?3, connection_id = ?4, updated_at = ?5, "
                  "folder = ?6, tags = ?7, pinned = ?8"));
    ZV_TRY(s.bind(1, id));
    ZV_TRY(s.bind(2, name));
    ZV_TRY(s.bind(3, draft.sql));
    ZV_TRY(s.bind(4, draft.connection_id));
    ZV_TRY(s.bind(5, t));
    ZV_TRY(s.bind(6, folder));
    ZV_TRY(s.bind(7, tags));
    ZV_TRY(s.bind(8, std::int64_t{draft.pinned ? 1 : 0}));
    ZV_TRY(s.run());
    // Reading the row back is also how the caller learns the original created_at after an update.
    ZV_ASSIGN_OR_RETURN(
        auto row, db.cached(fmt::format("SELECT {} FROM scripts WHERE id = ?1", kScriptColumns)));
    ZV_TRY(row.bind(1, id));
    ZV_ASSIGN_OR_RETURN(const bool found, row.step());
    if (!found) return Error::internal("script vanished after save");
    return read_script(row);
  });
}

// `base` is the text the caller started from; without it the write is unconditional. The
// comparison sits in the UPDATE itself, so nothing can change the row between check and write. If
// the row holds "SELECT 2" and base is "SELECT 1", no row matches and the stored text stays.
Status Store::update_script_sql(std::string_view id, std::string_view sql,
                                const std::optional<std::string>& base) {
  if (sql.size() > kMaxScriptBytes) return Error::invalid_input(kScriptTooLarge);
  const std::int64_t t = now();
  ZV_ASSIGN_OR_RETURN(const int changed, impl_->locked([&](Impl& db) -> Result<int> {
    ZV_ASSIGN_OR_RETURN(auto s,
                        db.cached("UPDATE scripts SET sql = ?2, updated_at = ?3 WHERE id = ?1 "
                                  "AND (?4 IS NULL OR sql = ?4)"));
    ZV_TRY(s.bind(1, id));
    ZV_TRY(s.bind(2, sql));
    ZV_TRY(s.bind(3, t));
    ZV_TRY(s.bind(4, base));
    ZV_TRY(s.run());
    // The count belongs to the connection's latest change, so it has to be read before the lock is
    // released and another write replaces it.
    return sqlite3_changes(db.db);
  }));
  if (changed > 0) return core::ok();
  // No changed row means either other text or no row at all; this lookup tells the two apart.
  ZV_ASSIGN_OR_RETURN(const bool exists, impl_->locked([&](Impl& db) -> Result<bool> {
    ZV_ASSIGN_OR_RETURN(auto s, db.cached("SELECT 1 FROM scripts WHERE id = ?1"));
    ZV_TRY(s.bind(1, id));
    return s.step();
  }));
  if (exists) {
    // The code lets a caller recognise the conflict without comparing the message.
    return Error::invalid_input("The script changed outside this tab.")
        .with_code("script_conflict");
  }
  return Error::not_found("The script no longer exists.");
}

// Succeeds whether or not a row had that id, since the number of deleted rows is not looked at.
Status Store::delete_script(std::string_view id) {
  return impl_->locked([&](Impl& db) -> Status {
    ZV_ASSIGN_OR_RETURN(auto s, db.cached("DELETE FROM scripts WHERE id = ?1"));
    ZV_TRY(s.bind(1, id));
    return s.run();
  });
}

Result<std::vector<Snippet>> Store::list_snippets() {
  return impl_->locked([](Impl& db) -> Result<std::vector<Snippet>> {
    // NOCASE folds only ASCII letters, so prefixes that differ in the case of other letters still
    // sort apart.
    ZV_ASSIGN_OR_RETURN(auto s, db.cached(fmt::format("SELECT {} FROM snippets ORDER BY prefix "
                                                      "COLLATE NOCASE",
                                                      kSnippetColumns)));
    std::vector<Snippet> out;
    for (;;) {
      ZV_ASSIGN_OR_RETURN(const bool row, s.step());
      if (!row) break;
      ZV_ASSIGN_OR_RETURN(Snippet n, read_snippet(s));
      out.push_back(std::move(n));
    }
    return out;
  });
}

Result<Snippet> Store::save_snippet(const SnippetDraft& draft) {
  ZV_ASSIGN_OR_RETURN(const std::string name, validate_name(draft.name, "Snippet"));
  // The trimmed prefix is both checked and stored, so " sel " is saved as "sel". The body is
  // stored exactly as given, and white space alone is accepted.
  const std::string prefix(core::trim_unicode_space(draft.prefix));
  if (!valid_prefix(prefix)) return Error::invalid_input(kBadPrefix);
  if (draft.body.empty() || draft.body.size() > kMaxSnippetBodyBytes) {
    return Error::invalid_input(kBadBody);
  }
  std::string id;
  // As with scripts, a given id updates its row or creates it, and a draft without one gets a new
  // id.
  if (draft.id) {
    id = *draft.id;
  } else {
    ZV_ASSIGN_OR_RETURN(id, new_id());
  }
  const std::int64_t t = now();
  return impl_->locked([&](Impl& db) -> Result<Snippet> {
    ZV_ASSIGN_OR_RETURN(auto s,
                        db.cached("INSERT INTO snippets (id, name, prefix, body, updated_at) "
                                  "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (id) DO UPDATE SET "
                                  "name = ?2, prefix = ?3, body = ?4, updated_at = ?5"));
    ZV_TRY(s.bind(1, id));
    ZV_TRY(s.bind(2, name));
    ZV_TRY(s.bind(3, prefix));
    ZV_TRY(s.bind(4, draft.body));
    ZV_TRY(s.bind(5, t));
    ZV_TRY(s.run());
    // Read back under the same lock hold, so the answer is the stored row and no other store call
    // can remove it first.
    ZV_ASSIGN_OR_RETURN(
        auto row, db.cached(fmt::format("SELECT {} FROM snippets WHERE id = ?1", kSnippetColumns)));
    ZV_TRY(row.bind(1, id));
    ZV_ASSIGN_OR_RETURN(const bool found, row.step());
    if (!found) return Error::internal("snippet vanished after save");
    return read_snippet(row);
  });
}

// Like delete_script, an unknown id is not an error.
Status Store::delete_snippet(std::string_view id) {
  return impl_->locked([&](Impl& db) -> Status {
    ZV_ASSIGN_OR_RETURN(auto s, db.cached("DELETE FROM snippets WHERE id = ?1"));
    ZV_TRY(s.bind(1, id));
    return s.run();
  });
}

}  // namespace zv::store
