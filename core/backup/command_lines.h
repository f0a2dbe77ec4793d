#pragma once

// The command lines of the engines' tools: what connects them (a libpq
// connection string with the password in a password file, a MySQL option
// file, a MongoDB configuration file), the options of a backup or restore,
// and the filter that keeps a plain PostgreSQL script from running psql's
// own commands. Pure text work: nothing here starts a process.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/backup/plan.h"
#include "core/backup/tools.h"
#include "core/endpoint.h"
#include "core/profile/conn_config.h"
#include "core/result.h"

namespace zv::core::backup {

/// The system's CA bundle, named as the root certificate for tools before 16
/// (which have no "system" value) so that verify-ca and verify-full still check the chain.
inline constexpr std::string_view kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";
/// Only this file is read: with an extra file a stray ~/.my.cnf's host and user would win.
inline constexpr std::string_view kMysqlOptionPrefix = "--defaults-file=";
inline constexpr std::string_view kMongoConfigPrefix = "--config=";
inline constexpr std::string_view kTunnelWarning =
    "The SSH tunnel ends on this computer, so the tool cannot check the server's certificate name; "
    "the certificate "
    "chain is still verified and the tunnel itself is encrypted.";
/// What a restricted psql says when a script uses one of its own commands.
inline constexpr std::string_view kPsqlRestrictedLine = "backslash commands are restricted";
/// What mysql --sandbox says when a script uses one of its own commands.
inline constexpr std::string_view kMysqlSandboxLine = "not allowed in the sandbox mode";

/// What one tool run needs besides the program: its arguments, environment
/// entries, the option file holding the password, and what it reads or writes.
struct ToolCommand {
  std::vector<std::string> args;
  /// Set after the base environment, in order.
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> warnings;
  std::optional<std::string> stdin_file;
  /// The file itself is the tool's standard input, not a pipe fed from it,
  /// so that the tool can seek in it (pg_restore in a custom archive).
  bool stdin_seekable = false;
  /// The file or folder the tool writes; its size is the progress.
  std::optional<std::string> progress_path;
  /// (prefix, content): written to a private file whose path follows the prefix as the first
  /// argument.
  std::optional<std::pair<std::string, std::string>> option_file;
  /// A libpq password file's content: written to a private file that PGPASSFILE names while
  /// the tool runs, since an environment entry is readable in /proc for the whole run.
  std::optional<std::string> passfile;
  /// A plain script fed to psql goes through `RestrictFeed` under this key.
  std::optional<std::string> restrict_key;
  Family family = Family::postgres;
};

/// What a tool needs to reach the server of a session.
struct ToolConnection {
  ConnConfig config;
  std::optional<std::string> password;
  /// The local end of the session's SSH tunnel; the tool dials it instead of the saved host.
  std::optional<SocketAddress> tunnel;
};

/// "--dbname=host='..' port='..' ..." for a libpq tool of `tool_major`; with
/// a tunnel `hostaddr` and `port` name its listener, `host` stays the
/// certificate's name.
std::string libpq_conninfo_arg(const ToolConnection& conn, std::uint32_t tool_major,
                               std::string_view database);
/// The argument above, and the password file when the connection has a password.
/// invalid_input when the password holds a line break, which such files cannot hold.
Status libpq_conninfo_args(ToolCommand& command, const ToolConnection& conn,
                           std::uint32_t tool_major, std::string_view database);
/// The one line of a libpq password file that gives `password` to any server, database and user.
Result<std::string> libpq_passfile(std::string_view password);

/// A value of a MySQL option file, quoted and escaped. invalid_input when it
/// holds both quote kinds, which such files cannot hold.
Result<std::string> mysql_option_value(std::string_view value);
/// Sets the "[client]" option file (host, port, TCP, user, password, TLS).
/// Fails only through `mysql_option_value`.
Status mysql_option_file(ToolCommand& command, const ToolConnection& conn, const ToolVersion& tool);

/// The hosts part of a MongoDB URI: each piece of the host text checked
/// (a name, IPv4, bracketed IPv6, a digits-only port) and given the port
/// when it has none. invalid_input "The host `{}` is not valid.".
Result<std::string> mongo_host_list(std::string_view hosts, std::uint16_t port);
/// Sets the one-line YAML configuration holding the connection URI.
Status mongo_tool_config(ToolCommand& command, const ToolConnection& conn);

/// A name pg_dump matches exactly: each part double-quoted, inner quotes
/// doubled; a table "schema.table" is split at its first dot.
std::string exact_pattern(std::string_view name, bool split_schema);

/// What a backup asks of its tool (the options, already checked).
struct BackupRequest {
  std::string_view database;
  Format format = Format::custom;
  Scope content = Scope::all;
  std::span<const std::string> schemas;
  std::span<const std::string> tables;
  bool no_owner = false;
  bool clean = false;
  bool single_transaction = true;
  bool routines = true;
  bool triggers = true;
  bool events = false;
  bool compress = true;
};

/// What a restore asks of its tool.
struct RestoreRequest {
  std::string_view database;
  Scope content = Scope::all;
  bool clean = false;
  bool no_owner = false;
  bool single_transaction = false;
  /// The file is a plain PostgreSQL script: psql runs it.
  bool plain = false;
  /// The MongoDB archive is gzip-compressed.
  bool gzip = false;
  /// The key a plain script is restricted under (psql only).
  std::string restrict_key;
  /// The mysql client offers --sandbox (its --help names it).
  bool sandbox = false;
  /// The input is a directory backup, which pg_restore reads by name; any
  /// other archive it reads from its standard input.
  bool folder = false;
};

/// The pg_dump, mysqldump or mongodump command writing `output`.
Result<ToolCommand> backup_tool_command(Family family, const ToolConnection& conn,
                                        const ToolVersion& tool, const BackupRequest& request,
                                        const std::string& output);
/// The psql, pg_restore, mysql or mongorestore command reading `input`, a
/// file on standard input but for a directory backup. A
/// plain script needs a psql with \restrict, a MySQL script a client with
/// --sandbox: without them the restore is refused (unsupported), since the
/// script could run commands on this computer.
Result<ToolCommand> restore_tool_command(Family family, const ToolConnection& conn,
                                         const ToolVersion& tool, const RestoreRequest& request,
                                         const std::string& input);

/// True for a psql that has \restrict: 18 and later, 17.6, 16.10, 15.14, 14.19, 13.22.
bool psql_restricts(const ToolVersion& tool);
/// A key psql accepts after \restrict: letters and digits.
bool valid_restrict_key(std::string_view key);

/// The error a restore gets when a script used a command the restore keeps
/// from running; nullopt when the tool's output shows no such refusal.
std::optional<Error> refused_command_error(Family family, std::span<const std::string> lines);

/// Feeds a plain script to psql in restricted mode under our own key: ours is
/// the first line psql reads, and the script's own first `\restrict KEY`
/// (when it is its first line that is not blank or a comment) is dropped; its last
/// `\unrestrict KEY`, followed only by blank or comment lines, is dropped.
/// Any other \unrestrict or \restrict stays and stops psql. Streams: memory
/// holds at most `kMaxJudgedBytes` of a line and of the held-back tail.
class RestrictFeed {
 public:
  /// The most of one line, or of the held tail, that the feed keeps to judge it.
  static constexpr std::size_t kMaxJudgedBytes = 64 * 1024;
  explicit RestrictFeed(std::string key) : key_(std::move(key)) {}
  /// Appends what psql should read for `chunk` to `out`.
  void feed(std::string_view chunk, std::string& out);
  /// Appends the rest at the end of the file.
  void finish(std::string& out);

 private:
  void begin(std::string& out);
  void line(std::string_view text, std::string& out);
  void stream_long_line(std::string& out);
  std::string key_;
  bool begun_ = false;
  /// The rest of the current line goes out as it comes.
  bool streaming_ = false;
  bool head_done_ = false;
  std::string partial_;
  /// A held-back "\unrestrict" line and the blank or comment lines after it.
  std::string held_;
};

}  // namespace zv::core::backup
