// The tree (the databases with their key counts), the key search, and the
// answers Redis gives to the operations of table engines.

#include <charconv>

#include <fmt/format.h>

#include "core/file_io.h"
#include "engines/redis/probe.h"
#include "engines/redis/session.h"

namespace zv::engines::redis {
namespace {

// Text, because it is sent as a command argument. For SCAN, COUNT is a hint of how many keys to
// look at per call, not how many to return.
constexpr std::string_view kSearchCount = "1000";
// Bounds a search to about 10 x 1000 keys looked at, so in a large database a match further on is
// not found.
constexpr int kSearchRounds = 10;

// "keys=N" among the comma-separated pieces of an INFO keyspace entry.
std::int64_t key_count(std::string_view entry) {
  // Goes through the pieces from the left: "expires=3,keys=+7" fails on the first piece, drops it
  // with its comma, then yields 7. An entry without a keys piece gives 0.
  while (true) {
    const auto comma = entry.find(',');
    const std::string_view piece = entry.substr(0, comma);
    if (piece.size() > 4 && piece.starts_with("keys=")) {
      std::string_view n = piece.substr(5);
      // from_chars does not accept a leading plus sign.
      if (n.starts_with('+')) n.remove_prefix(1);
      std::int64_t v = 0;
      auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
      // The whole piece must be a number that fits: "12x" or an overflowing count gives 0.
      return ec == std::errc{} && p == n.data() + n.size() && !n.empty() ? v : 0;
    }
    if (comma == std::string_view::npos) return 0;
    entry.remove_prefix(comma + 1);
  }
}

// Wraps the text in stars for a substring match, with glob characters taken literally: "a*b"
// becomes "*a\*b*". An empty text becomes "**", which matches every key.
std::string glob_escaped(std::string_view text) {
  std::string out = "*";
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == '\\' || c == ']') out += '\\';
    out += c;
  }
  out += '*';
  return out;
}

}  // namespace

core::Result<std::vector<core::TreeNode>> RedisSession::list_children(
    const std::optional<core::ObjectRef>& parent) {
  // The tree has one level: a database has no children here.
  if (parent) return std::vector<core::TreeNode>{};
  const std::uint32_t current = read_u32(server_.database).value_or(0);
  ZV_ASSIGN_OR_RETURN(std::string text, run_text(current, {"INFO", "keyspace"}));
  const InfoMap info = parse_info(text);
  std::vector<core::TreeNode> out;
  out.reserve(databases_);
  // INFO keyspace lists just the databases that hold keys, so the loop runs over the indexes and
  // gives the absent ones a count of 0.
  for (std::uint32_t i = 0; i < databases_; ++i) {
    core::TreeNode n;
    n.object.kind = core::ObjectKind::database;
    n.object.database = std::to_string(i);
    n.object.name = n.object.database;
    const auto it = info.find("db" + std::to_string(i));
    n.row_estimate = it == info.end() ? 0 : key_count(it->second);
    n.current = i == current;
    out.push_back(std::move(n));
  }
  return out;
}

core::Result<std::vector<core::TreeNode>> RedisSession::search_objects(std::string_view query,
                                                                       std::uint32_t limit) {
  std::vector<core::TreeNode> out;
  // The limit is tested after a key is added, so zero has to be answered beforehand.
  if (limit == 0) return out;
  const std::uint32_t current = read_u32(server_.database).value_or(0);
  const std::string pattern = glob_escaped(query);
  std::string cursor = "0";
  for (int round = 0; round < kSearchRounds; ++round) {
    ZV_ASSIGN_OR_RETURN(CursorPage page,
                        run_cursor_page(current, {"SCAN", cursor, "MATCH", pattern, "COUNT",
                                                  std::string(kSearchCount)}));
    for (std::string& key : page.keys) {
      // Keys that are not valid UTF-8 are left out and do not count towards the limit.
      if (!core::is_valid_utf8(key)) continue;
      core::TreeNode n;
      n.object.kind = core::ObjectKind::key;
      n.object.database = std::to_string(current);
      n.object.name = std::move(key);
      out.push_back(std::move(n));
      if (out.size() >= limit) return out;
    }
    // Cursor "0" ends the scan. An empty page does not: SCAN may return no keys and still have
    // more to visit.
    if (page.cursor == "0") break;
    cursor = std::move(page.cursor);
  }
  return out;
}

core::Result<core::TableStructure> RedisSession::table_structure(const core::ObjectRef&) {
  return core::Error::unsupported(
      "Redis keys have no table structure. Open the key in the key browser.");
}

core::Result<std::string> RedisSession::table_ddl(const core::ObjectRef&) {
  return core::Error::unsupported("Redis keys have no definition.");
}

// Answers with an empty value instead of an error, as schema_model does, so a caller simply finds
// nothing to show.
core::Result<core::ObjectDependencies> RedisSession::object_dependencies(const core::ObjectRef&) {
  return core::ObjectDependencies{};
}

core::Result<core::SchemaModel> RedisSession::schema_model(std::string_view,
                                                           const std::optional<std::string>&) {
  return core::SchemaModel{};
}

core::Result<core::RowCount> RedisSession::row_count(const core::ObjectRef&) {
  // Redis keys have no row count.
  return core::RowCount::none();
}

core::Result<core::QueryPlan> RedisSession::explain(std::string_view, const core::Params&, bool,
                                                    std::uint32_t) {
  return core::Error::unsupported("Query plans are not available for this engine.");
}

}  // namespace zv::engines::redis
