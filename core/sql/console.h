#pragma once

// Readers of console inputs: Elasticsearch console requests (a method and a
// path on one line, a body on the lines after it) and key-value command lines.

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace zv::core {

/// One Elasticsearch console request.
struct ConsoleRequest {
  /// Upper case: "GET", "PUT", "POST", "HEAD", "PATCH" or "DELETE".
  std::string method;
  /// As written, always beginning with "/", query string included.
  std::string path;
  /// The body lines (comment lines left out) joined with "\n" and trimmed;
  /// empty when there is none. Not looked into: judging it is the server's job.
  std::string body;

  bool operator==(const ConsoleRequest&) const = default;
};

/// True when the text's first white-space separated word is an HTTP method
/// (any ASCII case) and a second word follows. False for an empty text.
bool looks_like_http_request(std::string_view text);

/// Reads a console request. Fails with `invalid_input` when there is no
/// method and path line, when that line holds a third word, or when the path
/// holds "..", white space or a control character. Comment lines ("//" or "#"
/// after indentation) are left out wherever they stand. Pure.
Result<ConsoleRequest> parse_es_console_request(std::string_view text);

/// The path before any "?", split at "/", empty pieces dropped; views into
/// `request.path`, valid while the request lives.
std::vector<std::string_view> es_path_segments(const ConsoleRequest& request);

/// Splits a key-value command line into its arguments (byte strings, possibly
/// empty, possibly not valid UTF-8). Quotes may open inside an argument; double
/// quotes know \a \b \t \n \r \xHH and "\<byte>", single quotes only \'.
/// Fails with `invalid_input` on an unclosed quote, a bad \x escape, or a
/// closing quote followed by something other than white space; nothing is
/// returned then. An empty or blank line gives an empty list.
Result<std::vector<std::string>> split_console_args(std::string_view line);

}  // namespace zv::core
