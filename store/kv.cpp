// Key-value entries and the settings entry.

#include "core/json/json.h"
#include "core/profile/conn_config.h"
#include "store/internal/db.h"
#include "store/store.h"

namespace zv::store {

using core::Error;
using core::Result;
using core::Status;

namespace {

// The entry's text parsed as it stands, repeated keys included.
Result<std::optional<core::json::Value>> read_entry(Store::Impl& impl, std::string_view key) {
  // Only the read happens under the lock; the text is copied out and parsed after the lock is
  // released.
  ZV_ASSIGN_OR_RETURN(std::optional<std::string> text,
                      impl.locked([&](Store::Impl& db) -> Result<std::optional<std::string>> {
                        ZV_ASSIGN_OR_RETURN(auto s, db.cached("SELECT value FROM kv WHERE key = ?1"));
                        ZV_TRY(s.bind(1, key));
                        ZV_ASSIGN_OR_RETURN(const bool row, s.step());
                        // A missing key is a success with an empty optional, which keeps it apart
                        // from a stored JSON null.
                        if (!row) return std::optional<std::string>();
                        ZV_ASSIGN_OR_RETURN(std::string v, s.text(0));
                        return std::optional<std::string>(std::move(v));
                      }));
  if (!text) return std::optional<core::json::Value>();
  auto parsed = core::json::parse(*text);
  // The parse error is worded with the stored text at hand, so the message can give a line and
  // column.
  if (!parsed) return data_error(parsed.error().text(*text));
  return std::optional<core::json::Value>(std::move(*parsed));
}

}  // namespace

Result<std::optional<core::json::Value>> Store::kv_get(std::string_view key) {
  ZV_ASSIGN_OR_RETURN(std::optional<core::json::Value> v, read_entry(*impl_, key));
  if (!v) return v;
  // A key given twice counts once, with its later value.
  return std::optional<core::json::Value>(core::collapse_duplicate_keys(*v));
}

Status Store::kv_set(std::string_view key, const core::json::Value& value) {
  const std::string text = core::json::to_string(value);
  // The limit applies to the serialised text in bytes, so quotes and escapes count. An empty key
  // or one that is too long gets the same message.
  if (text.size() > kMaxKvValueBytes || key.empty() || key.size() > kMaxKvKeyBytes) {
    return Error::invalid_input("UI state is too large to save.");
  }
  Status written = impl_->locked([&](Impl& db) -> Status {
    ZV_ASSIGN_OR_RETURN(auto s, db.cached("INSERT INTO kv (key, value) VALUES (?1, ?2) "
                                          "ON CONFLICT (key) DO UPDATE SET value = ?2"));
    ZV_TRY(s.bind(1, key));
    ZV_TRY(s.bind(2, text));
    return s.run();
  });
  // Runs after the lock has been released, and here rather than in save_settings, so a direct
  // kv_set on the settings key is covered too.
  if (key == kSettingsKey) profile_changed();
  return written;
}

// Not collapsed: the record's reader refuses a field given twice.
Result<std::optional<core::json::Value>> Store::load_settings() {
  return read_entry(*impl_, kSettingsKey);
}

Status Store::save_settings(const core::json::Value& settings) {
  // Only the outer type is checked here; the size limit and the change notice come from kv_set.
  if (!settings.is_object()) return data_error("the settings record must be a JSON object");
  return kv_set(kSettingsKey, settings);
}

}  // namespace zv::store
