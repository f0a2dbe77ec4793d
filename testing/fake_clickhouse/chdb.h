#pragma once

// The few calls of chDB's C library (libchdb.so, the real ClickHouse engine in
// one library) that the fake ClickHouse front uses, declared here and resolved
// at run time with dlsym, so that nothing links against the 559 MB library and
// a missing call is named rather than crashing.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace zv::testing::fake_clickhouse {

/// The library's symbols; `load` fails naming the first one it lacks.
class Chdb : public std::enable_shared_from_this<Chdb> {
 public:
  struct Calls;
  /// Opens `library`; nullptr with `error` set when it cannot.
  static std::shared_ptr<Chdb> load(const std::string& library, std::string* error);
  ~Chdb();

  class Connection;
  /// One engine handle over the data folder: its own current database and
  /// settings; handles run their statements in parallel.
  std::unique_ptr<Connection> connect(const std::string& data_dir, std::string* error);

  const Calls& calls() const { return *calls_; }

 private:
  Chdb() = default;
  void* library_ = nullptr;
  std::unique_ptr<Calls> calls_;
};

/// The outcome of one whole statement.
struct ChdbAnswer {
  std::string data;
  /// The server's exception text ("Code: N. DB::Exception: ..."), empty on success.
  std::string error;
  unsigned long long rows_written = 0;
};

class Chdb::Connection {
 public:
  Connection(std::shared_ptr<Chdb> lib, void** handle) : lib_(std::move(lib)), handle_(handle) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// Runs `sql` whole, with `names`/`values` as its query parameters.
  ChdbAnswer run(const std::string& sql, const std::string& format,
                 const std::vector<std::string>& names = {},
                 const std::vector<std::string>& values = {});

  /// A result read as the engine makes it.
  class Stream;
  /// Starts `sql`; an error the engine reports at once is in `error`.
  std::unique_ptr<Stream> start(const std::string& sql, const std::string& format,
                                const std::vector<std::string>& names,
                                const std::vector<std::string>& values, std::string* error);

 private:
  friend class Stream;
  std::shared_ptr<Chdb> lib_;
  void** handle_;
};

class Chdb::Connection::Stream {
 public:
  Stream(Connection* conn, void* result) : conn_(conn), result_(result) {}
  ~Stream();
  /// The next piece of output; false at the end or on an error (then `error` is set).
  bool next(std::string& out, std::string& error);
  /// Stops the statement; safe from another thread while `next` waits.
  void cancel();

 private:
  Connection* conn_;
  void* result_;
};

}  // namespace zv::testing::fake_clickhouse
