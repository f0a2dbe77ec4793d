/*
 * Loads the engine library at run time and wraps its C calls in objects that own what those calls
 * return. Chdb::load fills a table of function pointers, connect opens a handle through it, and a
 * Connection runs a statement whole or starts a Stream that is read piece by piece. A Connection
 * shares ownership of the Chdb, so the table outlives the handle. A Stream holds only a plain
 * pointer to its Connection and must be destroyed before it.
 */
#include "testing/fake_clickhouse/chdb.h"

#include <dlfcn.h>

#include <cstring>

namespace zv::testing::fake_clickhouse {

// Our declarations of chDB's C interface: a connection is a pointer to the
// engine's handle, a result an opaque pointer.
struct Chdb::Calls {
  // These signatures are not checked against the library: resolve casts whatever address it finds
  // to the type written here, so a wrong parameter list would compile and fail only when called.
  void** (*connect)(int, char**) = nullptr;
  void (*close_conn)(void**) = nullptr;
  void* (*query_with_params)(void*, const char*, const char*, const char**, const char**,
                             std::size_t) = nullptr;
  void* (*stream_query_with_params)(void*, const char*, const char*, const char**, const char**,
                                    std::size_t) = nullptr;
  void* (*stream_fetch_result)(void*, void*) = nullptr;
  void (*stream_cancel_query)(void*, void*) = nullptr;
  void (*destroy_query_result)(void*) = nullptr;
  char* (*result_buffer)(void*) = nullptr;
  std::size_t (*result_length)(void*) = nullptr;
  const char* (*result_error)(void*) = nullptr;
  unsigned long long (*result_rows_written)(void*) = nullptr;
};

namespace {

template <typename F>
bool resolve(void* lib, const char* name, F& out, std::string* error) {
  void* sym = dlsym(lib, name);
  if (sym == nullptr) {
    if (error) *error = std::string("libchdb.so has no ") + name;
    return false;
  }
  out = reinterpret_cast<F>(sym);
  return true;
}

}  // namespace

// RTLD_NOW binds the library's undefined functions here, so a broken dependency fails the load
// rather than a later query. RTLD_LOCAL keeps its symbols from resolving references in libraries
// loaded afterwards.
std::shared_ptr<Chdb> Chdb::load(const std::string& library, std::string* error) {
  void* lib = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    if (error) *error = std::string("cannot load ") + library + ": " + dlerror();
    return nullptr;
  }
  std::shared_ptr<Chdb> self(new Chdb());
  self->library_ = lib;
  self->calls_ = std::make_unique<Calls>();
  Calls& c = *self->calls_;
  // The chain stops at the first failure, so the error keeps the name of the first missing symbol.
  if (!resolve(lib, "chdb_connect", c.connect, error) ||
      !resolve(lib, "chdb_close_conn", c.close_conn, error) ||
      !resolve(lib, "chdb_query_with_params", c.query_with_params, error) ||
      !resolve(lib, "chdb_stream_query_with_params", c.stream_query_with_params, error) ||
      !resolve(lib, "chdb_stream_fetch_result", c.stream_fetch_result, error) ||
      !resolve(lib, "chdb_stream_cancel_query", c.stream_cancel_query, error) ||
      !resolve(lib, "chdb_destroy_query_result", c.destroy_query_result, error) ||
      !resolve(lib, "chdb_result_buffer", c.result_buffer, error) ||
      !resolve(lib, "chdb_result_length", c.result_length, error) ||
      !resolve(lib, "chdb_result_error", c.result_error, error) ||
      !resolve(lib, "chdb_result_rows_written", c.result_rows_written, error))
    return nullptr;
  return self;
}

// The library stays loaded: its engine keeps threads of its own.
Chdb::~Chdb() = default;

std::unique_ptr<Chdb::Connection> Chdb::connect(const std::string& data_dir, std::string* error) {
  std::string name = "clickhouse";
  std::string path = "--path=" + data_dir;
  // The C call wants writable char pointers, hence the two named strings; they stay alive until it
  // returns.
  char* argv[] = {name.data(), path.data()};
  void** handle = calls_->connect(2, argv);
  if (handle == nullptr || *handle == nullptr) {
    if (error) *error = "chdb_connect failed for " + data_dir;
    return nullptr;
  }
  return std::make_unique<Connection>(shared_from_this(), handle);
}

// Closing takes the outer pointer that connect returned, while the query calls take the handle it
// points to.
Chdb::Connection::~Connection() {
  if (lib_) lib_->calls().close_conn(handle_);
}

namespace {

// Borrows the strings' own buffers, so both source vectors must stay unchanged until the call
// returns. Only the name count is passed on: names {"id"} with values {"42"} gives 1, and values
// must be at least as long as names.
struct ParamArrays {
  std::vector<const char*> names, values;
  ParamArrays(const std::vector<std::string>& n, const std::vector<std::string>& v) {
    for (const auto& s : n) names.push_back(s.c_str());
    for (const auto& s : v) values.push_back(s.c_str());
  }
};

}  // namespace

ChdbAnswer Chdb::Connection::run(const std::string& sql, const std::string& format,
                                 const std::vector<std::string>& names,
                                 const std::vector<std::string>& values) {
  const Calls& c = lib_->calls();
  ParamArrays p(names, values);
  void* r = c.query_with_params(*handle_, sql.c_str(), format.c_str(), p.names.data(),
                                p.values.data(), p.names.size());
  ChdbAnswer a;
  if (r == nullptr) {
    a.error = "Code: 1001. DB::Exception: chDB returned no result. (STD_EXCEPTION)";
    return a;
  }
  if (const char* e = c.result_error(r); e != nullptr && *e != '\0') {
    a.error = e;
  } else {
    // The explicit length keeps zero bytes in binary output, and copying comes before the result
    // that owns the buffer is destroyed.
    if (const char* b = c.result_buffer(r); b != nullptr) a.data.assign(b, c.result_length(r));
    a.rows_written = c.result_rows_written(r);
  }
  c.destroy_query_result(r);
  return a;
}

// Unlike load and connect, this writes through `error` without a null check, so callers must pass
// a string. On success the returned Stream owns the result.
std::unique_ptr<Chdb::Connection::Stream> Chdb::Connection::start(
    const std::string& sql, const std::string& format, const std::vector<std::string>& names,
    const std::vector<std::string>& values, std::string* error) {
  const Calls& c = lib_->calls();
  ParamArrays p(names, values);
  void* r = c.stream_query_with_params(*handle_, sql.c_str(), format.c_str(), p.names.data(),
                                       p.values.data(), p.names.size());
  if (r == nullptr) {
    *error = "Code: 1001. DB::Exception: chDB returned no result. (STD_EXCEPTION)";
    return nullptr;
  }
  if (const char* e = c.result_error(r); e != nullptr && *e != '\0') {
    *error = e;
    c.destroy_query_result(r);
    return nullptr;
  }
  return std::make_unique<Stream>(this, r);
}

Chdb::Connection::Stream::~Stream() {
  const Calls& c = conn_->lib_->calls();
  if (result_ != nullptr) {
    c.stream_cancel_query(*conn_->handle_, result_);
    c.destroy_query_result(result_);
  }
}

// Appends to `out` rather than replacing it. False with `error` untouched is the normal end;
// pieces of 10, 5 and 0 bytes return true, true, false with 15 bytes appended.
bool Chdb::Connection::Stream::next(std::string& out, std::string& error) {
  const Calls& c = conn_->lib_->calls();
  void* piece = c.stream_fetch_result(*conn_->handle_, result_);
  if (piece == nullptr) return false;
  bool more = false;
  if (const char* e = c.result_error(piece); e != nullptr && *e != '\0') {
    // chDB's word for a stream that already ended (an empty result's last
    // block, or one that was cancelled): the end, not a failure.
    if (std::strstr(e, "No active streaming query") == nullptr) error = e;
  } else if (std::size_t n = c.result_length(piece); n > 0) {
    out.append(c.result_buffer(piece), n);
    more = true;
  }
  c.destroy_query_result(piece);
  return more;
}

// Keeps the result, which the destructor still frees.
void Chdb::Connection::Stream::cancel() {
  conn_->lib_->calls().stream_cancel_query(*conn_->handle_, result_);
}

}  // namespace zv::testing::fake_clickhouse
