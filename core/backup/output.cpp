#include "core/backup/output.h"

#include <fmt/format.h>

#include "core/redact.h"
#include "core/text.h"

namespace zv::core::backup {

namespace {

enum class LineClass : std::uint8_t { progress, warning, error, detail };

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::pair<std::string_view, LineClass> postgres_line(std::string_view trimmed, const std::string& lower) {
  std::string_view text = trimmed;
  for (std::string_view prefix : {"pg_dump: ", "pg_restore: ", "psql: "}) {
    if (trimmed.starts_with(prefix)) {
      text = trimmed.substr(prefix.size());
      break;
    }
  }
  if (has(lower, "error:") || has(lower, "fatal:")) return {text, LineClass::error};
  if (has(lower, "warning:")) return {text, LineClass::warning};
  if (text.starts_with("dumping contents of table")) return {text, LineClass::progress};
  if (trimmed.starts_with("pg_restore: ") &&
      (text.starts_with("processing data for table") || text.starts_with("creating "))) {
    return {text, LineClass::progress};
  }
  return {text, LineClass::detail};
}

std::pair<std::string_view, LineClass> mysql_line(std::string_view trimmed, const std::string& lower) {
  std::string_view text = trimmed;
  while (text.starts_with("-- ")) text.remove_prefix(3);
  if (lower.starts_with("error") || has(lower, ": got error") || has(lower, "[error]")) return {text, LineClass::error};
  if (has(lower, "[warning]")) return {text, LineClass::warning};
  if (text.starts_with("Retrieving table structure for table")) return {text, LineClass::progress};
  return {text, LineClass::detail};
}

std::pair<std::string_view, LineClass> mongodb_line(std::string_view trimmed, const std::string& lower) {
  std::string_view text = trimmed;
  if (const auto tab = trimmed.rfind('\t'); tab != std::string_view::npos) {
    text = trim_unicode_space(trimmed.substr(tab + 1));
  }
  if (has(lower, "failed:") || has(lower, "error")) return {text, LineClass::error};
  if (text.starts_with("done dumping") || text.starts_with("finished restoring")) return {text, LineClass::progress};
  if (has(text, "document(s) failed to restore") && !text.starts_with("0 document")) return {text, LineClass::warning};
  return {text, LineClass::detail};
}

}  // namespace

void classify_tool_line(ToolOutput& output, Family family, std::string_view line) {
  const std::string_view trimmed = trim_unicode_space(line);
  if (trimmed.empty()) return;
  const std::string lower = ascii_lower(trimmed);
  std::pair<std::string_view, LineClass> filed{trimmed, LineClass::detail};
  switch (family) {
    case Family::postgres: filed = postgres_line(trimmed, lower); break;
    case Family::mysql: filed = mysql_line(trimmed, lower); break;
    case Family::mongodb: filed = mongodb_line(trimmed, lower); break;
    case Family::sqlite: break;
  }
  const auto& [text, cls] = filed;
  switch (cls) {
    case LineClass::progress:
      ++output.objects;
      output.detail = std::string(text);
      break;
    case LineClass::warning:
      if (output.warnings.size() < kMaxToolWarnings) {
        output.warnings.emplace_back(text);
      } else {
        output.detail = std::string(text);
      }
      break;
    case LineClass::error:
      output.last_error = std::string(text);
      break;
    case LineClass::detail:
      output.detail = std::string(text);
      break;
  }
  if (output.tail.size() == kToolTailLines) output.tail.pop_front();
  output.tail.emplace_back(trimmed);
}

std::pair<ErrorKind, std::optional<std::string_view>> classify_tool_failure(std::string_view text) {
  const std::string lower = ascii_lower(text);
  struct Group {
    std::initializer_list<std::string_view> parts;
    ErrorKind kind;
    std::optional<std::string_view> advice;
  };
  const Group groups[] = {
      {{"server version mismatch"},
       ErrorKind::unsupported,
       "Use a pg_dump at least as new as the server: install it, or choose it in Settings → Engines."},
      {{"password authentication failed", "access denied", "authentication failed", "auth error"}, ErrorKind::auth, {}},
      {{"ssl", "tls", "certificate", "x509"}, ErrorKind::tls, {}},
      {{"could not connect", "connection refused", "can't connect", "could not translate host",
        "unknown mysql server host", "server selection", "no reachable servers", "timed out"},
       ErrorKind::network,
       {}},
      {{"permission denied", "must be owner", "insufficient privilege", "not authorized", "command denied"},
       ErrorKind::permission,
       {}},
      {{"no space left", "disk full"}, ErrorKind::storage, {}},
  };
  for (const Group& g : groups) {
    for (std::string_view part : g.parts) {
      if (has(lower, part)) return {g.kind, g.advice};
    }
  }
  return {ErrorKind::server, std::nullopt};
}

Error tool_failure_error(std::string_view label, std::int32_t exit_code, const ToolOutput& output) {
  const std::string code = fmt::format("exit code {}", exit_code);
  std::optional<std::string> text = output.last_error;
  if (!text && !output.tail.empty()) text = output.tail.back();
  Error e;
  std::optional<std::string_view> advice;
  if (text) {
    const auto [kind, a] = classify_tool_failure(*text);
    advice = a;
    e = Error::make(kind, fmt::format("{} failed ({}): {}", label, code, *text));
  } else {
    e = Error::make(ErrorKind::server, fmt::format("{} failed ({}) without a message.", label, code));
  }
  std::string joined;
  for (const std::string& line : output.tail) {
    if (!joined.empty()) joined += '\n';
    joined += line;
  }
  if (!joined.empty()) e.detail = redact_secrets(joined);
  if (advice) e.action = std::string(*advice);
  return e;
}

}  // namespace zv::core::backup
