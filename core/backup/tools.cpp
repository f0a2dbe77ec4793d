/*
 * Locates the command-line programs used for backups and judges their versions against a server.
 * Folders from tool_search_dirs go into tool_candidates, which returns runnable files; nothing
 * here starts them, so the caller passes the text they print to parse_tool_version. Server text
 * goes through parse_server_version, and both parsers rely on parse_major_version and
 * parse_version_word, so a change there affects both sides. The parsed versions then feed
 * better_tool, which compares two finds, and tool_version_warning, which words the problem with
 * one. The only shared data are constant tables, and failure is reported by an empty optional or
 * list.
 */
#include "core/backup/tools.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <tuple>

#include <fmt/format.h>

#include "core/text.h"

namespace zv::core::backup {

namespace fs = std::filesystem;

namespace {

// Indexed by the numeric value of ToolKind, so the order must follow the enum: pg_dump is 0 and
// mongorestore is 6. Moving a name in one place only would silently mislabel tools.
constexpr std::string_view kNames[] = {"pg_dump", "pg_restore", "psql",        "mysqldump",
                                       "mysql",   "mongodump",  "mongorestore"};
constexpr std::string_view kPgDump[] = {"pg_dump"};
constexpr std::string_view kPgRestore[] = {"pg_restore"};
constexpr std::string_view kPsql[] = {"psql"};
// The order is a preference: tool_candidates goes through the folders for the first name before it
// tries the second.
constexpr std::string_view kMysqldump[] = {"mysqldump", "mariadb-dump"};
constexpr std::string_view kMysql[] = {"mysql", "mariadb"};
constexpr std::string_view kMongodump[] = {"mongodump"};
constexpr std::string_view kMongorestore[] = {"mongorestore"};

bool is_postgres_tool(ToolKind t) {
  return t == ToolKind::pg_dump || t == ToolKind::pg_restore || t == ToolKind::psql;
}
// A kind in neither group is treated as a MongoDB tool by tool_install_hint and better_tool, so a
// new kind has to be considered in both.
bool is_mysql_tool(ToolKind t) { return t == ToolKind::mysqldump || t == ToolKind::mysql; }

// Maximal runs of characters that are not white space.
std::vector<std::string_view> words(std::string_view text) {
  // The views point into the caller's text, which must outlive them. A word is never empty, so
  // callers may read its first character unchecked.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto space = [&text](std::size_t at) {
    const auto c = static_cast<unsigned char>(text[at]);
    return c == ' ' || (c >= 0x09 && c <= 0x0D);
  };
  while (i < text.size()) {
    while (i < text.size() && space(i)) ++i;
    const std::size_t start = i;
    while (i < text.size() && !space(i)) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// Returns the bin folders of the entries in base whose name starts with the prefix. A base that
// cannot be opened gives an empty list, so absent install roots need no check first.
std::vector<std::string> versioned_bin_dirs(const fs::path& base, std::string_view prefix) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(base, ec)) {
    if (!entry.path().filename().string().starts_with(prefix)) continue;
    std::error_code one;
    const fs::path bin = entry.path() / "bin";
    if (fs::is_directory(bin, one)) found.push_back(bin);
  }
  // Directory order is unspecified, so sorting makes the result repeatable. It sorts by text, not
  // by number: 9.6 comes after 16.
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (const auto& p : found) out.push_back(p.string());
  return out;
}

std::vector<std::string> extra_tool_dirs() {
  // These are listed without looking whether they exist; a missing folder simply yields no
  // candidate later.
  std::vector<std::string> out = {
      "/opt/homebrew/opt/libpq/bin",
      "/usr/local/opt/libpq/bin",
      "/opt/homebrew/opt/mysql-client/bin",
      "/usr/local/opt/mysql-client/bin",
      "/opt/homebrew/opt/mariadb/bin",
      "/Applications/Postgres.app/Contents/Versions/latest/bin",
      "/usr/local/mysql/bin",
  };
  auto add = [&out](std::vector<std::string> dirs) {
    out.insert(out.end(), dirs.begin(), dirs.end());
  };
  for (const char* base : {"/opt/homebrew/opt", "/usr/local/opt"}) {
    for (const char* prefix : {"postgresql@", "libpq@", "mysql-client@", "mysql@", "mariadb@"}) {
      add(versioned_bin_dirs(base, prefix));
    }
  }
  // An empty prefix takes every entry that has a bin folder. This may find "latest" again, already
  // listed above; tool_search_dirs drops the repeat.
  add(versioned_bin_dirs("/Applications/Postgres.app/Contents/Versions", ""));
  add(versioned_bin_dirs("/usr/lib/postgresql", ""));
  return out;
}

}  // namespace

std::string_view tool_name(ToolKind tool) { return kNames[static_cast<std::size_t>(tool)]; }

std::span<const std::string_view> tool_executables(ToolKind tool) {
  switch (tool) {
    case ToolKind::pg_dump:
      return kPgDump;
    case ToolKind::pg_restore:
      return kPgRestore;
    case ToolKind::psql:
      return kPsql;
    case ToolKind::mysqldump:
      return kMysqldump;
    case ToolKind::mysql:
      return kMysql;
    case ToolKind::mongodump:
      return kMongodump;
    case ToolKind::mongorestore:
      return kMongorestore;
  }
  // Reached only with a value outside the enum; the empty span then gives no candidates.
  return {};
}

std::string_view tool_install_hint(ToolKind tool) {
  if (is_postgres_tool(tool)) {
    return "Install the PostgreSQL client tools (macOS: brew install libpq; Windows: the "
           "PostgreSQL installer; "
           "Linux: postgresql-client), or choose the program in Settings → Engines.";
  }
  if (is_mysql_tool(tool)) {
    return "Install the MySQL or MariaDB client (macOS: brew install mysql-client or mariadb; "
           "Linux: mysql-client "
           "or mariadb-client), or choose the program in Settings → Engines.";
  }
  return "Install the MongoDB Database Tools (macOS: brew install "
         "mongodb/brew/mongodb-database-tools), or choose "
         "the program in Settings → Engines.";
}

std::optional<std::string> parse_version_word(std::string_view text) {
  std::optional<std::string_view> word;
  // The markers are tried before plain numbers because another number can come first: "Ver 10.13
  // Distrib 8.0.36," has to give 8.0.36, not 10.13.
  for (std::string_view marker : {std::string_view("Distrib "), std::string_view(" from ")}) {
    if (const auto at = text.find(marker); at != std::string_view::npos) {
      const auto after = words(text.substr(at + marker.size()));
      // A marker with nothing after it ends the search; there is no falling back to other numbers
      // in the text.
      if (after.empty()) return std::nullopt;
      word = after.front();
      break;
    }
  }
  if (!word) {
    const auto all = words(text);
    auto digit = [](std::string_view w) { return w.front() >= '0' && w.front() <= '9'; };
    // A dotted word wins over an earlier whole number: "tool 7 build 1.2" gives 1.2. Only when no
    // dotted word exists does the second pass accept the 7.
    for (std::string_view w : all) {
      if (digit(w) && w.find('.') != std::string_view::npos) {
        word = w;
        break;
      }
    }
    if (!word) {
      for (std::string_view w : all) {
        if (digit(w)) {
          word = w;
          break;
        }
      }
    }
  }
  if (!word) return std::nullopt;
  // Turns "8.0.36," into "8.0.36". After a marker the word may be punctuation only, and the result
  // is then an empty string, in which parse_major_version finds no number.
  std::string_view w = *word;
  while (!w.empty() && (w.back() == ')' || w.back() == ',' || w.back() == ';')) w.remove_suffix(1);
  return std::string(w);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_major_version(std::string_view text) {
  const auto word = parse_version_word(text);
  if (!word) return std::nullopt;
  // Splits the word into runs of digits and uses the first two: "10.11.6-MariaDB-0+deb12u1" starts
  // with 10 and 11, and the later runs are ignored.
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  const std::string_view w = *word;
  while (i < w.size()) {
    while (i < w.size() && !(w[i] >= '0' && w[i] <= '9')) ++i;
    const std::size_t start = i;
    while (i < w.size() && w[i] >= '0' && w[i] <= '9') ++i;
    if (i > start) pieces.push_back(w.substr(start, i - start));
  }
  auto number = [](std::string_view digits) -> std::optional<std::uint32_t> {
    std::uint64_t n = 0;
    for (char c : digits) {
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
      // Checked after each digit, so n stays small enough that the next multiplication by ten
      // cannot overflow 64 bits.
      if (n > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(n);
  };
  if (pieces.empty()) return std::nullopt;
  const auto major = number(pieces[0]);
  if (!major) return std::nullopt;
  // A major number that is too large fails the whole parse, while a missing or too large minor
  // becomes 0.
  const auto minor = pieces.size() > 1 ? number(pieces[1]) : std::optional<std::uint32_t>(0);
  return std::pair{*major, minor.value_or(0)};
}

std::optional<ToolVersion> parse_tool_version(std::string_view output) {
  std::size_t start = 0;
  // start may equal the size, for empty output or after a final newline. That last line is empty,
  // and the loop then ends at the break.
  while (start <= output.size()) {
    const auto end = output.find('\n', start);
    const std::string_view line =
        output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!trim_unicode_space(line).empty()) {
      const auto numbers = parse_major_version(line);
      // The first non-blank line decides alone: without a version in it the result is empty, even
      // if a later line has one.
      if (!numbers) return std::nullopt;
      ToolVersion v;
      v.text = parse_version_word(line).value_or("");
      v.major = numbers->first;
      v.minor = numbers->second;
      // Looks at the whole line, because the name may stand outside the version word.
      v.mariadb = line.find("MariaDB") != std::string_view::npos;
      return v;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<ServerVersion> parse_server_version(std::string_view text) {
  std::string_view from = text;
  // Skips the 12 characters of "(PostgreSQL " so that a product's own number in front is not
  // taken: "EnterpriseDB 14.2 (PostgreSQL 13.5)" gives 13.5.
  if (const auto at = text.find("(PostgreSQL "); at != std::string_view::npos)
    from = text.substr(at + 12);
  const auto numbers = parse_major_version(from);
  if (!numbers) return std::nullopt;
  ServerVersion v;
  v.major = numbers->first;
  v.minor = numbers->second;
  // The flags are read from the full text, not from the part cut out above.
  v.mariadb = text.find("MariaDB") != std::string_view::npos;
  v.singlestore = text.size() >= 11 && text.starts_with("SingleStore");
  return v;
}

std::vector<std::string> tool_search_dirs(std::string_view path_env,
                                          const std::optional<std::string>& home) {
  std::vector<std::string> dirs;
  std::size_t start = 0;
  while (start <= path_env.size()) {
    const auto end = path_env.find(':', start);
    const std::string_view entry = path_env.substr(
        start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // An empty or relative entry would search the working folder.
    if (entry.starts_with('/')) dirs.emplace_back(entry);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // These follow the entries of PATH, so the user's own order wins, and they are searched even
  // when PATH lacks them.
  for (const char* d : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/snap/bin"})
    dirs.emplace_back(d);
  if (home && !home->empty()) dirs.push_back((fs::path(*home) / ".local/bin").string());
  for (std::string& d : extra_tool_dirs()) dirs.push_back(std::move(d));
  std::vector<std::string> unique;
  // Keeps the first of equal folders, so the search order holds. Comparing as paths makes
  // /usr//bin equal to /usr/bin; links are not resolved here but in tool_candidates.
  for (std::string& d : dirs) {
    if (std::none_of(unique.begin(), unique.end(),
                     [&d](const std::string& u) { return fs::path(u) == fs::path(d); })) {
      unique.push_back(std::move(d));
    }
  }
  return unique;
}

std::vector<std::string> tool_candidate_files(std::span<const std::string> folders,
                                              std::string_view name) {
  std::vector<std::string> out;
  for (const std::string& folder : folders) {
    for (const std::string& file :
         {std::string(name) + ".exe", std::string(name) + ".cmd", std::string(name)}) {
      const fs::path p = fs::path(folder) / file;
      std::error_code ec;
      // Only a regular file we may run: a folder or a data file of that name is no program.
      if (fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0) out.push_back(p.string());
    }
  }
  return out;
}

std::vector<std::string> tool_candidates(ToolKind tool, std::span<const std::string> folders) {
  std::vector<std::string> out;
  std::vector<fs::path> seen;
  // Names are the outer loop, so a mysqldump in the last folder still comes before a mariadb-dump
  // in the first.
  for (std::string_view name : tool_executables(tool)) {
    for (std::string& file : tool_candidate_files(folders, name)) {
      std::error_code ec;
      // Resolves links so that a program reached by two paths is listed once, under the path found
      // first. A file that cannot be resolved is compared by its own path.
      fs::path canonical = fs::canonical(file, ec);
      if (ec) canonical = file;
      if (std::find(seen.begin(), seen.end(), canonical) != seen.end()) continue;
      seen.push_back(canonical);
      out.push_back(std::move(file));
    }
  }
  // Cut only after repeats are gone, so links do not use up places. What is lost is the end of the
  // search order.
  if (out.size() > kMaxToolCandidates) out.resize(kMaxToolCandidates);
  return out;
}

// Builds a key for both tools and compares the parts from left to right: family, suitable version,
// then number. Only a strictly greater key wins, so on a tie the tool found first stays.
bool better_tool(ToolKind tool, EngineKind engine, const std::optional<ServerVersion>& server,
                 const ToolVersion& candidate, const ToolVersion& current) {
  using Key = std::tuple<bool, bool, std::int64_t>;
  auto key = [&](const ToolVersion& t) -> Key {
    // 8.4 becomes 8004 and 8.10 becomes 8010, so minors sort as numbers. This holds while minors
    // stay below 1000.
    const std::int64_t v = static_cast<std::int64_t>(t.major) * 1000 + t.minor;
    if (!server) return Key{t.mariadb == (engine == EngineKind::mariadb), false, v};
    if (is_postgres_tool(tool)) {
      // Only majors count, so 15.1 is new enough for a 15.4 server. Among tools that are new
      // enough, the negated number picks the oldest: for server 15, 16.1 gives -16001 and beats
      // 17.0 with -17000. If none is, the newest wins.
      const bool new_enough = t.major >= server->major;
      return Key{t.mariadb == server->mariadb, new_enough, new_enough ? -v : v};
    }
    // The server's version plays no part for MongoDB tools; the newest one wins.
    if (!is_mysql_tool(tool)) return Key{true, true, v};
    // A MySQL client comes before a MariaDB one, then a major below 9, then the newest: 8.4 beats
    // 9.1.
    if (server->singlestore) return Key{!t.mariadb, t.major < 9, v};
    if (t.mariadb == server->mariadb) {
      // Unlike PostgreSQL, the minor counts too: for a MySQL 8.4 server, 8.0 is not new enough.
      const bool new_enough =
          std::pair{t.major, t.minor} >= std::pair{server->major, server->minor};
      return Key{true, new_enough, new_enough ? -v : v};
    }
    // A MySQL client for a MariaDB server: majors below 9 come first, the oldest of them leading,
    // and from 9 on the newest leads. The last return covers the reverse, a MariaDB client for a
    // MySQL server, where the oldest wins.
    if (server->mariadb) return Key{false, t.major < 9, t.major < 9 ? -v : v};
    return Key{false, true, -v};
  };
  return key(candidate) > key(current);
}

std::optional<std::string> tool_version_warning(ToolKind tool, const ToolVersion& t,
                                                const std::optional<ServerVersion>& server) {
  if (!server) return std::nullopt;
  const std::string_view name = tool_name(tool);
  // Compares majors only, so 15.1 is not older than 15.4.
  const bool older = t.major < server->major;
  switch (tool) {
    case ToolKind::pg_dump:
      if (older) {
        return fmt::format(
            "{0} {1} is older than the server (PostgreSQL {2}): pg_dump refuses to back up newer "
            "servers. Install the "
            "PostgreSQL {2} client tools or choose a newer {0} in Settings → Engines.",
            name, t.text, server->major);
      }
      return std::nullopt;
    case ToolKind::pg_restore:
    case ToolKind::psql:
      if (older) {
        return fmt::format(
            "{} {} is older than the server (PostgreSQL {}); backups made by a newer pg_dump may "
            "not restore.",
            name, t.text, server->major);
      }
      // Older tools have returned above, so here the tool is at least as new as the server. The
      // check leaves psql out.
      if (tool == ToolKind::pg_restore && t.major >= 17 && server->major <= 16) {
        return fmt::format(
            "{} {} sets transaction_timeout, which PostgreSQL {} does not have, so restores fail. "
            "Install client tools "
            "from PostgreSQL {} to 16 or choose them in Settings → Engines.",
            name, t.text, server->major, server->major);
      }
      return std::nullopt;
    case ToolKind::mysqldump:
    case ToolKind::mysql: {
      // Comes before the family check, because the SingleStore number must not be read as a MySQL
      // version in the comparisons below.
      if (server->singlestore) {
        if (t.mariadb || t.major > 8) {
          return fmt::format(
              "SingleStore logs clients in with mysql_native_password, which {} {} lacks. If it "
              "fails, install a MySQL "
              "8 client (macOS: brew install mysql-client@8.4) or choose it in Settings → Engines.",
              name, t.text);
        }
        return std::nullopt;
      }
      // Returns before versions are compared, since MySQL and MariaDB number their releases
      // separately and 10.11 against 8.0 says nothing about age.
      if (t.mariadb != server->mariadb) {
        const std::string_view tool_family = t.mariadb ? "MariaDB" : "MySQL";
        const std::string_view server_family = server->mariadb ? "MariaDB" : "MySQL";
        return fmt::format(
            "{} is the {} client but the server is {}. If it fails, install the {} client tools or "
            "choose them in "
            "Settings → Engines.",
            name, tool_family, server_family, server_family);
      }
      if (tool == ToolKind::mysqldump && !server->mariadb) {
        // A difference in minor alone gives no warning: 8.4 is accepted for 8.0 but reported for
        // 5.7.
        if (t.major > server->major) {
          return fmt::format(
              "{0} {1} is newer than the server (MySQL {2}.{3}) and may ask it for things it does "
              "not have. If it "
              "fails, install the MySQL {2}.{3} client (macOS: brew install mysql-client@{2}.{3}) "
              "or choose it in "
              "Settings → Engines.",
              name, t.text, server->major, server->minor);
        }
        if (t.major < server->major) {
          return fmt::format(
              "{} {} is older than the server (MySQL {}.{}); objects new in that version may be "
              "missing.",
              name, t.text, server->major, server->minor);
        }
      }
      return std::nullopt;
    }
    case ToolKind::mongodump:
    case ToolKind::mongorestore:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace zv::core::backup
