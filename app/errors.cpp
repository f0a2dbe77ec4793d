/*
 * Builds the error values that commands share and hides a tool's password in its output. For the
 * hiding, tool_output_secrets lists the texts and mask_tool_line replaces them in one line at a
 * time; without a list the line passes unchanged.
 */
#include "app/errors.h"

#include <fmt/format.h>

#include "core/json/json.h"
#include "core/redact.h"
#include "core/text.h"

namespace zv::app {

std::string into_invoke_error(const core::Error& e) {
  // If to_json throws, the reply is the escaped exception text instead of the error object.
  try {
    return e.to_json();
  } catch (const std::exception& ex) {
    std::string out;
    core::json::write_escaped(out, ex.what());
    return out;
  }
}

core::Result<core::FileOps*> require_file_ops(core::FileOps* ops) {
  if (ops) return ops;
  core::Error e;
  e.kind = core::ErrorKind::unsupported;
  e.message = "This connection cannot restore itself.";
  return e;
}

core::Error ai_network_error(std::string_view request_failure) {
  core::Error e;
  e.kind = core::ErrorKind::network;
  e.code = "AI";
  e.message = core::redact_secrets(request_failure);
  e.action = "Check the host, port and that the server is reachable from this machine.";
  return e;
}

std::optional<std::vector<std::string>> tool_output_secrets(const std::optional<std::string>& password) {
  // A 2-byte password such as "ab" would also match inside ordinary words, so it gives no list.
  if (!password || password->size() < 3) return std::nullopt;
  // "p@ss" gives "p@ss" and "p%40ss", the form it takes inside a URL.
  return std::vector<std::string>{*password, percent_encode(*password)};
}

std::string percent_encode(std::string_view text) { return core::percent_encode(text, "-._~"); }

std::string mask_tool_line(std::string line, const std::optional<std::vector<std::string>>& secrets) {
  if (!secrets) return line;
  for (const std::string& s : *secrets) {
    // An empty text matches at pos without moving it on, so the loop below would never end.
    if (s.empty()) continue;
    std::string out;
    std::size_t pos = 0;
    for (std::size_t hit; (hit = line.find(s, pos)) != std::string::npos; pos = hit + s.size()) {
      out.append(line, pos, hit - pos).append("***");
    }
    out.append(line, pos, std::string::npos);
    line = std::move(out);
  }
  return line;
}

core::Error not_built(std::string_view command) {
  core::Error e;
  e.kind = core::ErrorKind::unsupported;
  e.message = fmt::format("{} is not available in this build yet.", command);
  return e;
}

}  // namespace zv::app
