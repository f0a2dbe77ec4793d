#pragma once

// A fake Vertica for tests: it speaks Vertica's frontend/backend protocol on
// a loopback port with its own encoder and decoder (SSLRequest and TLS, the
// start-up packet, every password sign-in Vertica offers, the simple and the
// extended query flows with type pools and CommandDescription, COPY FROM
// STDIN, CancelRequest on the same port) and answers from data: statements
// run on a SQLite file, one SQLite connection per client connection (WAL, so
// transactions are real). SQLite's failures become ErrorResponses naming the
// statement. Faults a test needs are switched on by name. Every request is
// kept in a transcript that tests read.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct sqlite3;

namespace zv::testing::fake_vertica {

/// Registers zv_check on a connection to the data file: every connection that
/// writes to it needs it once its tables carry the value checks.
void register_value_checks(sqlite3* db);
/// (Re)writes each table's triggers that check every new value against its
/// column's type, as Vertica does on INSERT and UPDATE.
void sync_value_checks(sqlite3* db);

/// One recorded request.
struct Event {
  enum class Kind : std::uint8_t {
    ssl_request,
    startup,
    password,
    query,
    parse,
    bind,
    copy_fail,
    cancel,
    terminate
  };
  Kind kind = Kind::query;
  /// query/parse: the statement; password: the answer sent; copy_fail: the reason.
  std::string text;
  /// startup: the parameters in arrival order (the protocol_version pair first).
  std::vector<std::pair<std::string, std::string>> params;
  /// bind: the parameter OIDs and values.
  std::vector<std::uint32_t> oids;
  std::vector<std::optional<std::string>> values;
  /// startup: the version word; cancel: pid and key asked for; password:
  /// whether it matched the fake's own computation.
  std::uint32_t version = 0;
  std::uint32_t pid = 0, key = 0;
  bool accepted = false;
  int connection = 0;
};

/// What a statement or connection does in place of the normal answer.
enum class Fault : std::uint8_t {
  none,
  /// The next statement is answered with a frame whose length is 3.
  bad_frame_length,
  /// The next statement's answer stops half-way through a frame and the
  /// connection closes.
  cut_mid_frame,
  /// New connections are accepted and never answered (cancels included).
  silent,
};

struct Config {
  std::string user = "zv";
  std::string password;
  std::string database = "zv_test";
  /// PEM files of the server certificate; without them SSLRequest gets 'N'.
  std::string cert_file, key_file;
  /// The authentication request code: 0 (trust), 3, 5, 65541, 65536,
  /// 66048, 9 (expired), 11 (grace period, then MD5), or any other code,
  /// which the fake sends as it is.
  std::uint32_t auth_code = 65536;
  /// The SQLite file; empty: a temporary file removed when the fake stops.
  std::string data_file;
  /// SQL run on the data file before the first client, in one transaction.
  std::string fixture_sql;
  /// 0: any port.
  std::uint16_t port = 0;
};

class FakeVertica {
 public:
  /// Listens on 127.0.0.1; nullptr when the port cannot be bound or the
  /// data file cannot be opened.
  static std::unique_ptr<FakeVertica> start(Config config);
  ~FakeVertica();

  std::uint16_t port() const;
  const std::string& data_file() const;
  void set_auth_code(std::uint32_t code);
  void set_fault(Fault fault);
  std::vector<Event> transcript() const;
  std::vector<Event> events(Event::Kind kind) const;
  void clear_transcript();
  /// Closes every client connection from the server's side (the listener
  /// stays), as a server that drops idle sessions does.
  void drop_connections();
  /// The answers the fake expects for MD5 (codes 5, 65541) and SHA-512
  /// (65536, 66048), computed on its own.
  static std::string md5_answer(const std::string& password, const std::string& user,
                                const std::string& salt);
  static std::string sha512_answer(const std::string& password, const std::string& user_salt,
                                   const std::string& salt);
  void stop();

  struct Impl;

 private:
  explicit FakeVertica(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::testing::fake_vertica
