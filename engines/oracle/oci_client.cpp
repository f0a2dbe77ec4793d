/*
 * Loads Oracle's OCI client library at run time and runs sessions, statements and fetches through
 * its function pointers. load_oci_client opens the library and creates one environment, connect
 * builds a session on it, and prepare makes a statement. For a query, execute also describes the
 * columns and defines array buffers, which fetch refills and value decodes one cell at a time. A
 * connection shares its handle block with its statements, and that block holds the library, so a
 * statement that outlives close still finds the closed flag and the environment its descriptors
 * came from.
 */
#include "engines/oracle/oci_client.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "engines/oracle/oci_api.h"

namespace zv::engines::oracle {

// Client and layer errors get a prefix that tells them apart; an error of origin `other` is shown
// as its bare message.
std::string DbError::display_text() const {
  switch (origin) {
    case Origin::client:
      return "OCI Error: " + message;
    case Origin::layer:
      return "DPI Error: " + message;
    case Origin::other:
      break;
  }
  return message;
}

namespace {

using namespace oci;

// The loaded library and its one environment; shared by every connection
// and statement so that none outlives the handles it uses.
struct Library {
  Api api{};
  OCIEnv* env = nullptr;
  std::string version;
  // The most bytes one character takes in the client's character set, which
  // every fetched text is converted into.
  ub4 max_bytes_per_char = 4;

  Library() = default;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  // The library itself stays mapped: another loader may hold the same handle.
  ~Library() {
    // env stays null when loading stops early, for instance at a missing symbol. The function
    // pointer may be null then too, so this test also guards the call itself.
    if (env != nullptr) api.OCIHandleFree(env, OCI_HTYPE_ENV);
  }
};

DbError not_connected() { return DbError::layer(std::string(kNotConnected)); }

// Reads the first record of `err`, so it has to run before another call reuses that handle.
// Callers pass `stmt` where a position in the SQL text can matter; the offset stays 0 when the
// client does not give one.
DbError error_of(const Library& lib, OCIError* err, sword rc, OCIStmt* stmt = nullptr) {
  // An invalid handle leaves no record to fetch, and `err` may itself be the bad one, so this code
  // is answered without touching it.
  if (rc == OCI_INVALID_HANDLE) return DbError::layer("DPI-1002: invalid OCI handle");
  sb4 code = 0;
  char buf[3072] = {};
  if (lib.api.OCIErrorGet(err, 1, nullptr, &code, reinterpret_cast<OraText*>(buf), sizeof buf,
                          OCI_HTYPE_ERROR) != OCI_SUCCESS) {
    return DbError::layer(
        fmt::format("DPI-1080: the client library failed without an error record ({})", rc));
  }
  DbError e{code, 0, std::string(buf, strnlen(buf, sizeof buf)), DbError::Origin::client};
  if (stmt != nullptr) {
    ub2 offset = 0;
    if (lib.api.OCIAttrGet(stmt, OCI_HTYPE_STMT, &offset, nullptr, OCI_ATTR_PARSE_ERROR_OFFSET,
                           err) == OCI_SUCCESS)
      e.offset = offset;
  }
  return e;
}

// OCI_SUCCESS_WITH_INFO counts as success: the call did its work and adds a warning, such as a
// password close to expiry at logon. OCI_NO_DATA does not count, so bind_names and fetch test for
// it before they call this.
bool ok(sword rc) { return rc == OCI_SUCCESS || rc == OCI_SUCCESS_WITH_INFO; }

// The handles of one session. Guarded by `mu`: their lifetime, which `close`
// ends and `break_execution` reads from another thread.
struct ConnState {
  // Held here so that the environment and the function pointers last until these handles are freed
  // through them.
  std::shared_ptr<const Library> lib;
  std::mutex mu;
  // Atomic because most methods test it without taking `mu`. execute and fetch do not hold `mu`
  // across their client calls, since break_execution has to get it while such a call is running.
  std::atomic<bool> closed{false};
  OCIError* err = nullptr;
  // A second error handle for break_execution, because the call being interrupted may be writing
  // to `err` on its own thread at that moment.
  OCIError* break_err = nullptr;
  OCIServer* srv = nullptr;
  OCISvcCtx* svc = nullptr;
  OCISession* ses = nullptr;
  // This flag and the next are set right after the matching call succeeds, so a connect that fails
  // halfway undoes just the steps it reached.
  bool session_begun = false;
  bool attached = false;

  // The caller holds `mu`. The session ends before the server is detached, because ending it needs
  // the connection, and the error handles go last because both calls report through `err`. The
  // null tests let a half-built state through, and `closed` is set at the end so that this does
  // not run twice.
  void release_locked() {
    const Api& a = lib->api;
    if (session_begun) a.OCISessionEnd(svc, err, ses, OCI_DEFAULT);
    if (attached) a.OCIServerDetach(srv, err, OCI_DEFAULT);
    session_begun = attached = false;
    if (ses != nullptr) a.OCIHandleFree(ses, OCI_HTYPE_SESSION);
    if (svc != nullptr) a.OCIHandleFree(svc, OCI_HTYPE_SVCCTX);
    if (srv != nullptr) a.OCIHandleFree(srv, OCI_HTYPE_SERVER);
    if (break_err != nullptr) a.OCIHandleFree(break_err, OCI_HTYPE_ERROR);
    if (err != nullptr) a.OCIHandleFree(err, OCI_HTYPE_ERROR);
    ses = nullptr;
    svc = nullptr;
    srv = nullptr;
    err = break_err = nullptr;
    closed = true;
  }
  ~ConnState() {
    // Finds open handles when connect fails before an OciConnection exists; after that,
    // OciConnection::close has normally released them already.
    std::lock_guard lock(mu);
    if (!closed) release_locked();
  }
};

// The client type of a described column in the result model's numbering.
std::uint32_t oracle_type_of(ub2 dty, ub1 form, const std::string& type_name) {
  // The character set form separates the national types: SQLT_CHR gives 2002 with SQLCS_NCHAR and
  // 2001 otherwise. define_all, value and read_lob branch on these numbers, so a new one also
  // needs a case in define_all, or its column reads as Unreadable.
  const bool national = form == SQLCS_NCHAR;
  switch (dty) {
    case SQLT_CHR:
      return national ? 2002 : 2001;
    case SQLT_AFC:
      return national ? 2004 : 2003;
    case SQLT_RID:
    case SQLT_RDD:
      return 2005;
    case SQLT_BIN:
      return 2006;
    case SQLT_BFLOAT:
    case SQLT_IBFLOAT:
      return 2007;
    case SQLT_BDOUBLE:
    case SQLT_IBDOUBLE:
      return 2008;
    case SQLT_NUM:
      return 2010;
    case SQLT_DAT:
      return 2011;
    case SQLT_TIMESTAMP:
      return 2012;
    case SQLT_TIMESTAMP_TZ:
      return 2013;
    case SQLT_TIMESTAMP_LTZ:
      return 2014;
    case SQLT_INTERVAL_DS:
      return 2015;
    case SQLT_INTERVAL_YM:
      return 2016;
    case SQLT_CLOB:
      return national ? 2018 : 2017;
    case SQLT_BLOB:
      return 2019;
    case SQLT_BFILEE:
      return 2020;
    case SQLT_RSET:
      return 2021;
    case SQLT_BOL:
      return 2022;
    case SQLT_NTY:
      // Only the name tells XMLTYPE from other object types, which is why describe reads the type
      // name before it calls this function.
      return type_name == "XMLTYPE" ? 2032 : 2023;
    case SQLT_LNG:
      return 2024;
    case SQLT_LBI:
      return 2025;
    case SQLT_JSON:
      return 2027;
    default:
      // Zero means an unknown type. describe turns it into an error that names the number, so
      // execute fails instead of offering a column nobody can interpret.
      return 0;
  }
}

constexpr ub4 kNumberTextBytes = 172;
constexpr ub4 kRowidTextBytes = 128;
// The room offered for each piece of a LONG or LONG RAW value; a row's
// buffer grows as its pieces come.
constexpr std::size_t kLongPieceBytes = 64 * 1024;
// A row's LONG buffer larger than this is given back before the next value.
constexpr std::size_t kLongKeptBytes = 4 * 1024 * 1024;

// One row's LONG or LONG RAW value, gathered piece by piece.
struct LongValue {
  // Its size is the room available, not the value's length: the value is the first `used + last`
  // bytes.
  std::string buf;
  std::size_t used = 0;  // bytes of the pieces before the last
  ub4 last = 0;          // the last piece: its room, then the bytes written there
};

// One column's fetch buffers, one entry per row of the array fetch. The cell of row r starts at r
// * unit, so with a unit of 40 row 3 starts at byte 120. A dynamic column keeps its data in
// `longs` and leaves `buf` and `rlen` empty.
struct Define {
  ub2 dty = 0;
  ub4 unit = 0;           // bytes per row in `buf`
  std::vector<char> buf;  // rows * unit (descriptor pointers for descriptor types)
  std::vector<sb2> ind;
  std::vector<ub4> rlen;
  std::vector<ub2> rcode;
  // When it is not 0, `buf` holds pointers to descriptors of this type, which the statement's
  // destructor has to free one by one.
  ub4 descriptor_type = 0;  // 0 when the buffer holds the data itself
  bool defined = false;
  // LONG and LONG RAW are fetched whole, in pieces, through `on_piece`.
  bool dynamic = false;
  std::vector<LongValue> longs;

  // True when the client cut the value of `row` to its buffer.
  bool cut(std::uint32_t row) const {
    // A positive indicator is the value's length before the cut, and -2 says that this length does
    // not fit the indicator. A whole value has 0 and a NULL has -1, so neither counts as cut by
    // its indicator.
    return ind[row] == -2 || ind[row] > 0 || rcode[row] == kFetchedTruncated;
  }
};

// The callback of a dynamic define: each piece of row `iter` goes after the
// pieces before it.
sb4 on_piece(void* ctx, OCIDefine*, ub4 iter, void** bufpp, ub4** alenpp, ub1* piecep, void** indpp,
             ub2** rcodep) {
  // The context is the address given to OCIDefineDynamic in define_all, an element of defines_, so
  // that vector must not reallocate while the define is in use.
  auto* d = static_cast<Define*>(ctx);
  // `iter` is the row's index within the current array fetch, counted from 0, the same index `ind`
  // and `rcode` use.
  if (iter >= d->longs.size()) return OCI_ERROR;
  LongValue& v = d->longs[iter];
  if (*piecep == OCI_FIRST_PIECE || *piecep == OCI_ONE_PIECE) {
    // Swapping with an empty string gives the memory back, which clear() would not do. It happens
    // only at a first piece, when the row's previous value is no longer needed.
    if (v.buf.size() > kLongKeptBytes) std::string().swap(v.buf);
    v.used = 0;
  } else {
    // By now `last` holds the bytes written, not the room offered. If the first piece filled 65536
    // bytes, `used` becomes 65536, the buffer doubles to 131072 and the second piece goes into its
    // upper half.
    v.used += v.last;
  }
  if (v.buf.size() < v.used + kLongPieceBytes)
    v.buf.resize(std::max(v.buf.size() * 2, v.used + kLongPieceBytes));
  // Offers everything behind `used`, which can exceed kLongPieceBytes after a doubling: with
  // 131072 bytes used, the buffer grows to 262144 and the third piece may take 131072. The cap
  // keeps the room within a signed 32-bit length.
  v.last = static_cast<ub4>(std::min<std::size_t>(v.buf.size() - v.used, SB4MAXVAL));
  *bufpp = v.buf.data() + v.used;
  *alenpp = &v.last;
  *indpp = &d->ind[iter];
  *rcodep = &d->rcode[iter];
  // Tells the client to go on with the addresses just set; it calls again when the value has
  // another piece.
  return OCI_CONTINUE;
}

// The length of `text` without an incomplete character at its end, as a
// buffer cut in the middle of one leaves it.
std::size_t whole_characters(std::string_view text) {
  // Steps back over at most three UTF-8 continuation bytes to reach the last lead byte, then
  // compares the bytes present with the count that lead byte announces. For 61 C3, the lead C3
  // needs 2 bytes and has 1, so the result is 1. For 61 C3 A9 it has both, and the full 3 is
  // returned.
  std::size_t start = text.size();
  while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80 &&
         text.size() - start < 3)
    --start;
  // Without a lead byte there is nothing to judge by, so an empty text or one made of a few
  // continuation bytes is left as it is.
  if (start == 0) return text.size();
  const auto lead = static_cast<unsigned char>(text[start - 1]);
  const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return text.size() - (start - 1) < need ? start - 1 : text.size();
}

// Calls go in the order bind, execute, fetch, value. The current row is `row_` within the buffered
// batch, and value reads that row until fetch moves on.
class OciStatement final : public Statement {
 public:
  OciStatement(std::shared_ptr<ConnState> conn, OCIStmt* stmt, StatementType type,
               std::uint32_t array_size)
      : conn_(std::move(conn)),
        stmt_(stmt),
        type_(type),
        array_size_(std::max<std::uint32_t>(array_size, 1)) {}

  ~OciStatement() override {
    const Api& a = api();
    // Descriptors belong to the environment, not to the session, so they are freed even after the
    // connection was closed. Null entries are rows whose allocation was not reached when
    // define_all failed.
    for (auto& d : defines_) {
      if (d.descriptor_type == 0) continue;
      auto* descs = reinterpret_cast<void**>(d.buf.data());
      for (std::uint32_t i = 0; i < array_size_; ++i)
        if (descs[i] != nullptr) a.OCIDescriptorFree(descs[i], d.descriptor_type);
    }
    // Releasing the statement needs the connection's error handle. The lock keeps close from
    // freeing that handle between the test and the release.
    std::lock_guard lock(conn_->mu);
    if (!conn_->closed) a.OCIStmtRelease(stmt_, conn_->err, nullptr, 0, OCI_DEFAULT);
  }

  StatementType type() const override { return type_; }

  // Asks for the placeholders in batches of 64, with positions counted from 1, and returns each
  // name once in order of appearance.
  DbResult<std::vector<std::string>> bind_names() override {
    if (conn_->closed) return std::unexpected(not_connected());
    constexpr ub4 kBatch = 64;
    std::vector<std::string> names;
    for (ub4 start = 1;;) {
      OraText* bvnp[kBatch];
      ub1 bvnl[kBatch];
      OraText* invp[kBatch];
      ub1 inpl[kBatch];
      ub1 dupl[kBatch];
      OCIBind* hndl[kBatch];
      sb4 found = 0;
      sword rc = api().OCIStmtGetBindInfo(stmt_, conn_->err, kBatch, start, &found, bvnp, bvnl,
                                          invp, inpl, dupl, hndl);
      if (rc == OCI_NO_DATA) break;
      if (!ok(rc)) return std::unexpected(error_of(*conn_->lib, conn_->err, rc, stmt_));
      // The absolute value of `found` is the statement's total, and a negative sign says that more
      // remain. With 100 placeholders the first call gives -100 and 64 entries, so start becomes
      // 65; the second takes min(64, 100 - 64) = 36, start becomes 101 and the loop ends.
      const ub4 total = static_cast<ub4>(found < 0 ? -found : found);
      const ub4 here = std::min(kBatch, total - (start - 1));
      // `dupl` marks a repeated name, so a statement using :a, :b and :a again yields a and b.
      for (ub4 i = 0; i < here; ++i)
        if (dupl[i] == 0) names.emplace_back(reinterpret_cast<const char*>(bvnp[i]), bvnl[i]);
      start += here;
      if (found >= 0 || start > total) break;
    }
    return names;
  }

  DbStatus bind_text(std::string_view name, std::optional<std::string_view> value) override {
    return bind_text_at(&name, 0, value);
  }
  DbStatus bind_text(std::uint32_t position, std::optional<std::string_view> value) override {
    return bind_text_at(nullptr, position, value);
  }

  DbStatus bind_int(std::uint32_t position, std::int64_t value) override {
    if (conn_->closed) return std::unexpected(not_connected());
    // The client keeps the addresses of the data, indicator and length and reads them at execute,
    // so the value is copied into an entry that lives as long as the statement.
    Bound& b = binds_.emplace_back();
    b.data.resize(sizeof value);
    std::memcpy(b.data.data(), &value, sizeof value);
    b.alen = sizeof value;
    OCIBind* h = nullptr;
    sword rc = api().OCIBindByPos2(stmt_, &h, conn_->err, position, b.data.data(), sizeof value,
                                   SQLT_INT, &b.ind, &b.alen, nullptr, 0, nullptr, OCI_DEFAULT);
    if (!ok(rc)) return std::unexpected(error_of(*conn_->lib, conn_->err, rc, stmt_));
    return {};
  }

  // Binds an integer that the server writes during execute; out_int reads it back by the same
  // name, given without its colon.
  DbStatus bind_int_out(std::string_view name) override {
    if (conn_->closed) return std::unexpected(not_connected());
    Bound& b = binds_.emplace_back();
    b.name = std::string(name);
    b.data.resize(sizeof(std::int64_t));
    b.alen = sizeof(std::int64_t);
    // Starts as NULL, both as the input value and as what out_int reports until execute has stored
    // a number.
    b.ind = -1;
    const std::string placeholder = ":" + b.name;
    OCIBind* h = nullptr;
    sword rc = api().OCIBindByName2(
        stmt_, &h, conn_->err, reinterpret_cast<const OraText*>(placeholder.data()),
        static_cast<sb4>(placeholder.size()), b.data.data(), sizeof(std::int64_t), SQLT_INT, &b.ind,
        &b.alen, nullptr, 0, nullptr, OCI_DEFAULT);
    if (!ok(rc)) return std::unexpected(error_of(*conn_->lib, conn_->err, rc, stmt_));
    return {};
  }

  DbResult<std::optional<std::int64_t>> out_int(std::string_view name) override {
    // Only bind_int_out records a name, so text and positional binds are not found by theirs. If a
    // name was bound twice, the first entry answers.
    for (const Bound& b : binds_) {
      if (b.name != name) continue;
      if (b.ind == -1) return std::optional<std::int64_t>{};
      std::int64_t v = 0;
      std::memcpy(&v, b.data.data(), sizeof v);
      return std::optional<std::int64_t>{v};
    }
    return std::unexpected(DbError::other(fmt::format("no output variable named {}", name)));
  }

  DbStatus execute() override {
    if (conn_->closed) return std::unexpected(not_connected());
    // A query runs with 0 iterations, which opens it without fetching, as no buffers are defined
    // yet. Other statements need 1 to run at all. OCI_DEFAULT does not commit, so changes wait for
    // commit.
    const ub4 iters = type_ == StatementType::select ? 0 : 1;
    sword rc = api().OCIStmtExecute(conn_->svc, stmt_, conn_->err, iters, 0, nullptr, nullptr,
                                    OCI_DEFAULT);
    if (!ok(rc)) return std::unexpected(error_of(*conn_->lib, conn_->err, rc, stmt_));
    if (type_ != StatementType::select) return {};
    // The column list has to exist first, because define_all takes each buffer's type and size
    // from it.
    if (auto d = describe(); !d) return d;
    return define_all();
  }

  DbResult<std::uint64_t> row_count() override {
    if (conn_->closed) return std::unexpected(not_connected());
    // The attribute is written as a ub4 and widened on return. It counts the rows a DML statement
    // touched, or for a query the rows fetched so far.
    ub4 count = 0;
    sword rc =
        api().OCIAttrGet(stmt_, OCI_HTYPE_STMT, &count, nullptr, OCI_ATTR_ROW_COUNT, conn_->err);
    if (!ok(rc)) return std::unexpected(error_of(*conn_->lib, conn_->err, rc));
    return count;
  }

  const std::vector<ColumnInfo>& columns() const override { return columns_; }

  DbResult<bool> fetch() override {
    // Moves within the batch already fetched, without a client call. With an array size of 100,
    // one call in a hundred reaches the client.
    if (row_ + 1 < rows_in_buffer_) {
      ++row_;
      return true;
    }
    if (exhausted_) return false;
    if (conn_->closed) return std::unexpected(not_connected());
    // A LONG whose callback is not called for a row is that row's NULL.
    for (Define& d : defines_) {
      if (!d.dynamic) continue;
      std::fill(d.ind.begin(), d.ind.end(), sb2{-1});
      std::fill(d.rcode.begin(), d.rcode.end(), ub2{0});
      for (LongValue& v : d.longs) v.used = v.last = 0;
    }
    sword rc = api().OCIStmtFetch2(stmt_, conn_->err, array_size_, OCI_FETCH_NEXT, 0, OCI_DEFAULT);
    // The end of the data can come together with a last partial batch, so this is noted and the
    // row count is still read. For 250 rows and an array of 100, the third fetch gives OCI_NO_DATA
    // with 50 rows; once they are used up, fetch returns false without another call.
    if (rc == OCI_NO_DATA) {
      exhausted_ = true;
    } else if (!ok(rc)) {
      return std::unexpected(error_of(*conn_->lib, conn_->err, rc, stmt_));
    }
    ub4 fetched = 0;
    rc = api().OCIAttrGet(stmt_, OCI_HTYPE_STMT, &fetched, nullptr, OCI_ATTR_ROWS_FETCHED,
                          conn_->err);
    if (!ok(rc)) return std::unexpected(error_of(*conn_->lib, conn_->err, rc));
    rows_in_buffer_ = fetched;
    row_ = 0;
    // A query without rows gives false at its first fetch.
    return fetched > 0;
  }

  Value value(std::size_t column, const ReadLimit& limit) override {
    // Before the first fetch rows_in_buffer_ is 0, so reading then gives a null value, as does a
    // column index out of range.
    if (column >= defines_.size() || row_ >= rows_in_buffer_) return std::monostate{};
    Define& d = defines_[column];
    // The column was described, but define_all has no buffer for its type. Unreadable keeps it
    // distinct from a NULL.
    if (!d.defined) return Unreadable{};
    if (d.ind[row_] == -1) return std::monostate{};
    if (d.dynamic) {
      const LongValue& v = d.longs[row_];
      Bytes b;
      b.data.assign(v.buf.data(), std::min(v.buf.size(), v.used + v.last));
      return cut_to_buffer(d, std::move(b), d.dty == SQLT_CHR);
    }
    char* cell = d.buf.data() + static_cast<std::size_t>(row_) * d.unit;
    const Api& a = api();
    OCIEnv* env = conn_->lib->env;
    switch (d.dty) {
      case SQLT_CHR:
      case SQLT_BIN: {
        Bytes b;
        // `rlen` is the length the client reports for this row; the minimum keeps the copy within
        // the row's own cell.
        b.data.assign(cell, std::min(d.rlen[row_], d.unit));
        if (!d.cut(row_)) {
          b.length = b.data.size();
          return b;
        }
        // A number or rowid cut short is no value at all.
        const std::uint32_t type = columns_[column].oracle_type;
        if (type == 2010 || type == 2005) return Unreadable{};
        return cut_to_buffer(d, std::move(b), d.dty == SQLT_CHR);
      }
      case SQLT_BDOUBLE: {
        // Copied with memcpy because a cell in a char buffer need not be aligned for a double.
        double v = 0;
        std::memcpy(&v, cell, sizeof v);
        return v;
      }
      case SQLT_INT: {
        std::int32_t v = 0;
        std::memcpy(&v, cell, sizeof v);
        return v != 0;
      }
      case SQLT_DAT: {
        // Oracle's 7-byte DATE stores century and year plus 100, and the time fields plus 1. The
        // bytes 120, 124, 2, 29, 13, 31, 1 give (120 - 100) * 100 + 24 = 2024, so 2024-02-29
        // 12:30:00.
        const auto* u = reinterpret_cast<const unsigned char*>(cell);
        Timestamp t;
        t.year = (static_cast<int>(u[0]) - 100) * 100 + (static_cast<int>(u[1]) - 100);
        t.month = u[2];
        t.day = u[3];
        t.hour = static_cast<std::uint8_t>(u[4] - 1);
        t.minute = static_cast<std::uint8_t>(u[5] - 1);
        t.second = static_cast<std::uint8_t>(u[6] - 1);
        return t;
      }
      case SQLT_TIMESTAMP:
      case SQLT_TIMESTAMP_TZ:
      case SQLT_TIMESTAMP_LTZ: {
        // The cell holds a pointer to a descriptor, not the value, so its fields are read through
        // the client.
        auto* dt = *reinterpret_cast<OCIDateTime**>(cell);
        Timestamp t;
        sb2 yr = 0;
        ub1 mo = 0, dy = 0, hh = 0, mi = 0, ss = 0;
        ub4 fs = 0;
        if (!ok(a.OCIDateTimeGetDate(env, conn_->err, dt, &yr, &mo, &dy)) ||
            !ok(a.OCIDateTimeGetTime(env, conn_->err, dt, &hh, &mi, &ss, &fs)))
          return Unreadable{};
        t.year = yr;
        t.month = mo;
        t.day = dy;
        t.hour = hh;
        t.minute = mi;
        t.second = ss;
        t.nanosecond = fs;
        // A plain TIMESTAMP carries no time zone, so the offset is asked for the two zoned types
        // only.
        if (d.dty != SQLT_TIMESTAMP) {
          sb1 th = 0, tm = 0;
          if (!ok(a.OCIDateTimeGetTimeZoneOffset(env, conn_->err, dt, &th, &tm)))
            return Unreadable{};
          t.tz_hour = th;
          t.tz_minute = tm;
        }
        return t;
      }
      case SQLT_INTERVAL_DS: {
        auto* iv = *reinterpret_cast<OCIInterval**>(cell);
        IntervalDS v;
        if (!ok(a.OCIIntervalGetDaySecond(env, conn_->err, &v.days, &v.hours, &v.minutes,
                                          &v.seconds, &v.nanoseconds, iv)))
          return Unreadable{};
        return v;
      }
      case SQLT_INTERVAL_YM: {
        auto* iv = *reinterpret_cast<OCIInterval**>(cell);
        IntervalYM v;
        if (!ok(a.OCIIntervalGetYearMonth(env, conn_->err, &v.years, &v.months, iv)))
          return Unreadable{};
        return v;
      }
      case SQLT_CLOB:
      case SQLT_BLOB:
        return read_lob(*reinterpret_cast<OCILobLocator**>(cell), d.dty == SQLT_CLOB, column,
                        limit);
      default:
        return Unreadable{};
    }
  }

 private:
  // One bound value with its indicator and length, whose addresses the client holds from the bind
  // call until execute.
  struct Bound {
    std::string name;
    std::string data;
    sb2 ind = 0;
    ub4 alen = 0;
  };

  const Api& api() const { return conn_->lib->api; }

  // The value of the current row as its buffer holds it, marked as not whole
  // when the client cut it: a text then loses a character split at the cut,
  // and a binary value keeps its full length when the indicator tells it.
  Bytes cut_to_buffer(const Define& d, Bytes b, bool character) const {
    b.length = b.data.size();
    if (!d.cut(row_)) return b;
    b.whole = false;
    if (character) b.data.resize(whole_characters(b.data));
    const sb2 ind = d.ind[row_];
    // A 100-byte value cut to 40 bytes has an indicator of 100, so length is 100 while data holds
    // at most 40. With an indicator of -2 the true length is unknown, and length is just what data
    // holds.
    b.length = ind > 0 ? std::max<std::uint64_t>(static_cast<std::uint64_t>(ind), b.data.size())
                       : b.data.size();
    return b;
  }

  DbStatus bind_text_at(const std::string_view* name, std::uint32_t position,
                        std::optional<std::string_view> value) {
    if (conn_->closed) return std::unexpected(not_connected());
    // The copy frees the caller from keeping the text alive until execute. No value means an
    // indicator of -1, which binds NULL.
    Bound& b = binds_.emplace_back();
    if (value) b.data = std::string(*value);
    b.ind = value ? 0 : -1;
    b.alen = static_cast<ub4>(b.data.size());
    // An empty buffer still needs an address the client may read.
    void* data = b.data.empty() ? static_cast<void*>(&b.alen) : b.data.data();
    OCIBind* h = nullptr;
    sword rc;
    // A null `name` selects binding by position, counted from 1; otherwise the colon the client
    // expects is put before the name.
    if (name != nullptr) {
      const std::string placeholder = ":" + std::string(*name);
      rc = api().OCIBindByName2(
          stmt_, &h, conn_->err, reinterpret_cast<const OraText*>(placeholder.data()),
          static_cast<sb4>(placeholder.size()), data, static_cast<sb8>(b.data.size()), SQLT_CHR,
          &b.ind, &b.alen, nullptr, 0, nullptr, OCI_DEFAULT);
    } else {
      rc = api().OCIBindByPos2(stmt_, &h, conn_->err, position, data,
                               static_cast<sb8>(b.data.size()), SQLT_CHR, &b.ind, &b.alen, nullptr,
                               0, nullptr, OCI_DEFAULT);
    }
    if (!ok(rc)) return std::unexpected(error_of(*conn_->lib, conn_->err, rc, stmt_));
    // Sends the text in the national character set form, so characters that the database character
    // set lacks are not replaced on the way. It is set on the bind handle, so it has to follow the
    // bind call.
    ub1 form = SQLCS_NCHAR;
    rc = api().OCIAttrSet(h, OCI_HTYPE_BIND, &form, 0, OCI_ATTR_CHARSET_FORM, conn_->err);
    if (!ok(rc)) return std::unexpected(error_of(*conn_->lib, conn_->err, rc));
    return {};
  }

  template <class T>
  DbResult<T> param_attr(void* param, ub4 attr) {
    // The client writes through an untyped pointer, so T must have exactly the width OCI uses for
    // this attribute; a narrower type would let it write past `v`.
    T v{};
    sword rc = api().OCIAttrGet(param, OCI_DTYPE_PARAM, &v, nullptr, attr, conn_->err);
    if (!ok(rc)) return std::unexpected(error_of(*conn_->lib, conn_->err, rc));
    return v;
  }

  DbResult<std::string> param_text(void* param, ub4 attr) {
    OraText* p = nullptr;
    ub4 size = 0;
    sword rc = api().OCIAttrGet(param, OCI_DTYPE_PARAM, &p, &size, attr, conn_->err);
    if (!ok(rc)) return std::unexpected(error_of(*conn_->lib, conn_->err, rc));
    // The text belongs to the parameter descriptor, so it is copied here, before describe frees
    // that descriptor.
    return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), size);
  }

  DbStatus describe() {
    // Both lists are filled together and share one index, which define_all relies on when it sizes
    // the text columns.
    columns_.clear();
    char_sizes_.clear();
    ub4 count = 0;
    sword rc =
        api().OCIAttrGet(stmt_, OCI_HTYPE_STMT, &count, nullptr, OCI_ATTR_PARAM_COUNT, conn_->err);
    if (!ok(rc)) return std::unexpected(error_of(*conn_->lib, conn_->err, rc));
    for (ub4 i = 1; i <= count; ++i) {
      void* param = nullptr;
      rc = api().OCIParamGet(stmt_, OCI_HTYPE_STMT, conn_->err, &param, i);
      if (!ok(rc)) return std::unexpected(error_of(*conn_->lib, conn_->err, rc));
      ColumnInfo c;
      auto dty = param_attr<ub2>(param, OCI_ATTR_DATA_TYPE);
      auto name = param_text(param, OCI_ATTR_NAME);
      auto size = param_attr<ub2>(param, OCI_ATTR_DATA_SIZE);
      auto chars = param_attr<ub2>(param, OCI_ATTR_CHAR_SIZE);
      auto prec = param_attr<sb2>(param, OCI_ATTR_PRECISION);
      auto scale = param_attr<sb1>(param, OCI_ATTR_SCALE);
      auto form = param_attr<ub1>(param, OCI_ATTR_CHARSET_FORM);
      if (!dty) return std::unexpected(dty.error());
      if (!name) return std::unexpected(name.error());
      if (*dty == SQLT_NTY) {
        auto schema = param_text(param, OCI_ATTR_SCHEMA_NAME);
        auto type_name = param_text(param, OCI_ATTR_TYPE_NAME);
        // A missing schema or type name becomes an empty string; an object column without its name
        // is then reported as 2023, not as XMLTYPE.
        c.object_schema = schema.value_or("");
        c.object_name = type_name.value_or("");
      }
      api().OCIDescriptorFree(param, OCI_DTYPE_PARAM);
      c.name = *name;
      c.oracle_type = oracle_type_of(*dty, form.value_or(SQLCS_IMPLICIT), c.object_name);
      if (c.oracle_type == 0)
        return std::unexpected(DbError::other(fmt::format("unknown Oracle type number {}", *dty)));
      const bool national = c.oracle_type == 2002 || c.oracle_type == 2004;
      // National columns are measured in characters, the others in bytes. define_all multiplies
      // the national size by the widest character, so the two units must not be mixed up.
      c.size = national ? chars.value_or(0) : size.value_or(0);
      switch (c.oracle_type) {
        case 2012:
        case 2013:
        case 2014:
          // For times and intervals the scale attribute carries the fractional second digits and,
          // for intervals, the precision carries the leading field's digits. The fallbacks 6 and 2
          // are Oracle's own defaults.
          c.fs_precision = static_cast<std::uint8_t>(scale.value_or(6));
          break;
        case 2015:
          c.lead_precision = static_cast<std::uint8_t>(prec.value_or(2));
          c.fs_precision = static_cast<std::uint8_t>(scale.value_or(6));
          break;
        case 2016:
          c.lead_precision = static_cast<std::uint8_t>(prec.value_or(2));
          break;
        default:
          c.precision = prec.value_or(0);
          c.scale = scale.value_or(0);
      }
      columns_.push_back(std::move(c));
      char_sizes_.push_back(chars.value_or(0));
    }
    return {};
  }

  DbStatus define_all() {
    defines_.clear();
    // Sized once before the loop, because OCIDefineDynamic receives the address of an element;
    // growing the vector step by step would move it.
    defines_.resize(columns_.size());
    const Api& a = api();
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      const ColumnInfo& c = columns_[i];
      Define& d = defines_[i];
      const ub4 widest = conn_->lib->max_bytes_per_char;
      switch (c.oracle_type) {
        case 2001:
        case 2003: {
          // The size in the database's bytes is no bound once the text is
          // converted: each of its characters may take the client's widest form.
          const ub4 chars = char_sizes_[i] != 0 ? char_sizes_[i] : c.size;
          d.dty = SQLT_CHR;
          // With 10 characters, a size of 10 bytes and a widest form of 4, the unit is 40. Where
          // no character count is told, the byte size stands in, as a character takes at least one
          // byte. The minimum of 1 keeps a zero-width column from having cells without room.
          d.unit = std::max<ub4>({c.size, chars * widest, 1});
          break;
        }
        case 2002:
        case 2004:
          d.dty = SQLT_CHR;
          d.unit = std::max<ub4>(c.size * widest, 1);
          break;
        case 2005:
          d.dty = SQLT_CHR;
          d.unit = kRowidTextBytes;
          break;
        case 2006:
          d.dty = SQLT_BIN;
          d.unit = std::max<ub4>(c.size, 1);
          break;
        case 2007:
        case 2008:
          // Both binary float types are fetched as double, which holds every single-precision
          // value exactly.
          d.dty = SQLT_BDOUBLE;
          d.unit = sizeof(double);
          break;
        case 2010:
          // A NUMBER can have more decimal digits than a double keeps, so it is fetched as text.
          d.dty = SQLT_CHR;
          d.unit = kNumberTextBytes;
          break;
        case 2011:
          d.dty = SQLT_DAT;
          d.unit = 7;
          break;
        case 2012:
          d.dty = SQLT_TIMESTAMP;
          d.descriptor_type = OCI_DTYPE_TIMESTAMP;
          break;
        case 2013:
          d.dty = SQLT_TIMESTAMP_TZ;
          d.descriptor_type = OCI_DTYPE_TIMESTAMP_TZ;
          break;
        case 2014:
          d.dty = SQLT_TIMESTAMP_LTZ;
          d.descriptor_type = OCI_DTYPE_TIMESTAMP_LTZ;
          break;
        case 2015:
          d.dty = SQLT_INTERVAL_DS;
          d.descriptor_type = OCI_DTYPE_INTERVAL_DS;
          break;
        case 2016:
          d.dty = SQLT_INTERVAL_YM;
          d.descriptor_type = OCI_DTYPE_INTERVAL_YM;
          break;
        case 2017:
        case 2018:
          d.dty = SQLT_CLOB;
          d.descriptor_type = OCI_DTYPE_LOB;
          break;
        case 2019:
          d.dty = SQLT_BLOB;
          d.descriptor_type = OCI_DTYPE_LOB;
          break;
        case 2022:
          d.dty = SQLT_INT;
          d.unit = sizeof(std::int32_t);
          break;
        case 2024:
          d.dty = SQLT_CHR;
          d.dynamic = true;
          break;
        case 2025:
          d.dty = SQLT_BIN;
          d.dynamic = true;
          break;
        default:
          // `defined` stays false for these, so value answers Unreadable while the other columns
          // of the row are still read.
          continue;  // BFILE, cursors, objects, XMLTYPE, JSON: not read
      }
      d.ind.assign(array_size_, 0);
      d.rcode.assign(array_size_, 0);
      if (d.dynamic) {
        d.longs.assign(array_size_, LongValue{});
        OCIDefine* h = nullptr;
        // No buffer, indicator or length is given here, because on_piece supplies them row by row;
        // SB4MAXVAL is the upper limit for a whole value.
        sword rc =
            a.OCIDefineByPos2(stmt_, &h, conn_->err, static_cast<ub4>(i + 1), nullptr, SB4MAXVAL,
                              d.dty, nullptr, nullptr, nullptr, OCI_DYNAMIC_FETCH);
        if (!ok(rc)) return std::unexpected(error_of(*conn_->lib, conn_->err, rc, stmt_));
        rc = a.OCIDefineDynamic(h, conn_->err, &d, &on_piece);
        if (!ok(rc)) return std::unexpected(error_of(*conn_->lib, conn_->err, rc, stmt_));
        d.defined = true;
        continue;
      }
      if (d.descriptor_type != 0) d.unit = sizeof(void*);
      // Zero filling matters for descriptor columns: if an allocation fails partway, the
      // destructor recognises the rows not reached by their null pointers.
      d.buf.assign(static_cast<std::size_t>(d.unit) * array_size_, 0);
      d.rlen.assign(array_size_, 0);
      if (d.descriptor_type != 0) {
        auto* descs = reinterpret_cast<void**>(d.buf.data());
        for (std::uint32_t r = 0; r < array_size_; ++r) {
          sword rc =
              a.OCIDescriptorAlloc(conn_->lib->env, &descs[r], d.descriptor_type, 0, nullptr);
          if (!ok(rc)) return std::unexpected(DbError::layer("DPI-1001: out of memory"));
        }
      }
      OCIDefine* h = nullptr;
      sword rc =
          a.OCIDefineByPos2(stmt_, &h, conn_->err, static_cast<ub4>(i + 1), d.buf.data(), d.unit,
                            d.dty, d.ind.data(), d.rlen.data(), d.rcode.data(), OCI_DEFAULT);
      if (!ok(rc)) return std::unexpected(error_of(*conn_->lib, conn_->err, rc, stmt_));
      d.defined = true;
    }
    return {};
  }

  Value read_lob(OCILobLocator* loc, bool character, std::size_t column, const ReadLimit& limit) {
    const Api& a = api();
    ub8 length = 0;
    // The length is in characters for a CLOB and in bytes for a BLOB, and the amounts below follow
    // the same split.
    if (!ok(a.OCILobGetLength2(conn_->svc, conn_->err, loc, &length))) return Unreadable{};
    Bytes b;
    b.length = length;
    if (length == 0) return b;
    // A limited caller reads only the head: one byte more than the limit shows
    // that a character text goes on.
    ub8 want = length;
    // For a CLOB of 5000 characters and a limit of 100, 101 characters are asked for and `whole`
    // ends up false. A BLOB with the same limit reads 100 bytes.
    if (limit.max_bytes) want = std::min<ub8>(length, *limit.max_bytes + (character ? 1 : 0));
    const ub1 form = columns_[column].oracle_type == 2018 ? SQLCS_NCHAR : SQLCS_IMPLICIT;
    // A CLOB buffer has room for the widest form of each character: 101 characters at 4 bytes make
    // 404.
    std::string buf(character ? want * conn_->lib->max_bytes_per_char : want, '\0');
    // Exactly one amount is set: characters for a CLOB, bytes for a BLOB. The call replaces them
    // with what was read, and the byte amount then trims the buffer.
    ub8 byte_amt = character ? 0 : want;
    ub8 char_amt = character ? want : 0;
    if (!ok(a.OCILobRead2(conn_->svc, conn_->err, loc, &byte_amt, &char_amt, 1, buf.data(),
                          buf.size(), OCI_ONE_PIECE, nullptr, nullptr, 0, form)))
      return Unreadable{};
    buf.resize(std::min<ub8>(byte_amt, buf.size()));
    b.data = std::move(buf);
    // Fewer characters than asked for is a value cut short, not a whole one.
    b.whole = want >= length && (!character || char_amt >= want);
    return b;
  }

  std::shared_ptr<ConnState> conn_;
  OCIStmt* stmt_;
  StatementType type_;
  std::uint32_t array_size_;
  // A deque, because adding an entry leaves the earlier ones in place. A vector would move them
  // while the client still holds their addresses.
  std::deque<Bound> binds_;
  std::vector<ColumnInfo> columns_;
  std::vector<ub4> char_sizes_;  // each column's length in characters; 0 when not told
  // Stable addresses: the dynamic defines' callbacks hold them.
  std::vector<Define> defines_;
  std::uint32_t rows_in_buffer_ = 0;
  std::uint32_t row_ = 0;
  bool exhausted_ = false;
};

// Only `select` makes execute describe and define columns; the other types are run once and give
// no rows.
StatementType statement_type_of(ub2 t) {
  switch (t) {
    case OCI_STMT_SELECT:
      return StatementType::select;
    case OCI_STMT_UPDATE:
    case OCI_STMT_DELETE:
    case OCI_STMT_INSERT:
    case OCI_STMT_MERGE:
      return StatementType::dml;
    case OCI_STMT_CREATE:
    case OCI_STMT_DROP:
    case OCI_STMT_ALTER:
      return StatementType::ddl;
    case OCI_STMT_BEGIN:
    case OCI_STMT_DECLARE:
    case OCI_STMT_CALL:
      return StatementType::plsql;
    default:
      return StatementType::other;
  }
}

// Owns the session in the sense that destroying it closes it, while the shared state lives on for
// statements still around.
class OciConnection final : public Connection {
 public:
  explicit OciConnection(std::shared_ptr<ConnState> s) : s_(std::move(s)) {}
  ~OciConnection() override { close(); }

  DbResult<std::unique_ptr<Statement>> prepare(std::string_view sql,
                                               const PrepareOptions& options) override {
    if (s_->closed) return std::unexpected(not_connected());
    const Api& a = s_->lib->api;
    OCIStmt* stmt = nullptr;
    sword rc =
        a.OCIStmtPrepare2(s_->svc, &stmt, s_->err, reinterpret_cast<const OraText*>(sql.data()),
                          static_cast<ub4>(sql.size()), nullptr, 0, OCI_NTV_SYNTAX, OCI_DEFAULT);
    if (!ok(rc)) {
      // The error is read before the release below, which reports through the same error handle.
      DbError e = error_of(*s_->lib, s_->err, rc, stmt);
      if (stmt != nullptr) a.OCIStmtRelease(stmt, s_->err, nullptr, 0, OCI_DEFAULT);
      return std::unexpected(std::move(e));
    }
    ub2 t = 0;
    a.OCIAttrGet(stmt, OCI_HTYPE_STMT, &t, nullptr, OCI_ATTR_STMT_TYPE, s_->err);
    if (options.prefetch_rows) {
      ub4 rows = *options.prefetch_rows;
      // The result is not checked, because the setting affects the number of round trips and not
      // the rows returned.
      a.OCIAttrSet(stmt, OCI_HTYPE_STMT, &rows, 0, OCI_ATTR_PREFETCH_ROWS, s_->err);
    }
    return std::make_unique<OciStatement>(s_, stmt, statement_type_of(t), options.fetch_array_size);
  }

  DbStatus commit() override {
    return call([&](const Api& a) { return a.OCITransCommit(s_->svc, s_->err, 0); });
  }
  DbStatus rollback() override {
    return call([&](const Api& a) { return a.OCITransRollback(s_->svc, s_->err, 0); });
  }

  DbStatus break_execution() override {
    // Held so that close can't free the service context while the break is being sent. The running
    // call doesn't hold this mutex, so the break gets through to it.
    std::lock_guard lock(s_->mu);
    if (s_->closed) return std::unexpected(not_connected());
    const Api& a = s_->lib->api;
    sword rc = a.OCIBreak(s_->svc, s_->break_err);
    if (!ok(rc)) return std::unexpected(error_of(*s_->lib, s_->break_err, rc));
    return {};
  }

  DbResult<bool> transaction_in_progress() override {
    if (s_->closed) return std::unexpected(not_connected());
    // The client writes this attribute as an int, hence the type; it is read from the session
    // handle, not from the service context.
    int in_progress = 0;
    sword rc = s_->lib->api.OCIAttrGet(s_->ses, OCI_HTYPE_SESSION, &in_progress, nullptr,
                                       OCI_ATTR_TRANSACTION_IN_PROGRESS, s_->err);
    if (!ok(rc)) return std::unexpected(error_of(*s_->lib, s_->err, rc));
    return in_progress != 0;
  }

  bool server_status_normal() override {
    if (s_->closed) return false;
    // Reads the state the client last recorded for the connection, without a round trip, so a line
    // that broke while idle can still look normal. ping does go to the server.
    ub4 status = 0;
    sword rc = s_->lib->api.OCIAttrGet(s_->srv, OCI_HTYPE_SERVER, &status, nullptr,
                                       OCI_ATTR_SERVER_STATUS, s_->err);
    return ok(rc) && status == OCI_SERVER_NORMAL;
  }

  DbResult<std::string> server_banner() override {
    if (s_->closed) return std::unexpected(not_connected());
    char buf[512] = {};
    sword rc = s_->lib->api.OCIServerVersion(s_->svc, s_->err, reinterpret_cast<OraText*>(buf),
                                             sizeof buf, static_cast<ub1>(OCI_HTYPE_SVCCTX));
    if (!ok(rc)) return std::unexpected(error_of(*s_->lib, s_->err, rc));
    return std::string(buf, strnlen(buf, sizeof buf));
  }

  DbResult<std::string> server_version() override {
    if (s_->closed) return std::unexpected(not_connected());
    char buf[512] = {};
    ub4 v = 0;
    // `v` packs the five parts in 8, 8, 4, 8 and 4 bits from the top: 0x13030000 reads as
    // 19.3.0.0.0. The banner text in `buf` is required by the call but not returned.
    sword rc = s_->lib->api.OCIServerRelease2(s_->svc, s_->err, reinterpret_cast<OraText*>(buf),
                                              sizeof buf, static_cast<ub1>(OCI_HTYPE_SVCCTX), &v,
                                              OCI_DEFAULT);
    if (!ok(rc)) return std::unexpected(error_of(*s_->lib, s_->err, rc));
    // The 18c layout: release, update, update revision, increment, extension.
    return fmt::format("{}.{}.{}.{}.{}", (v >> 24) & 0xff, (v >> 16) & 0xff, (v >> 12) & 0xf,
                       (v >> 4) & 0xff, v & 0xf);
  }

  DbStatus ping() override {
    return call([&](const Api& a) { return a.OCIPing(s_->svc, s_->err, OCI_DEFAULT); });
  }

  void close() override {
    std::lock_guard lock(s_->mu);
    // The destructor calls close again after an explicit one; that second call ends here.
    if (s_->closed) return;
    // A normal logoff commits: an uncommitted change is rolled back first.
    s_->lib->api.OCITransRollback(s_->svc, s_->err, 0);
    s_->release_locked();
  }

 private:
  template <class F>
  DbStatus call(F&& f) {
    // Shared path of commit, rollback and ping: test the flag, run the call, turn a failure into
    // an error.
    if (s_->closed) return std::unexpected(not_connected());
    sword rc = f(s_->lib->api);
    if (!ok(rc)) return std::unexpected(error_of(*s_->lib, s_->err, rc));
    return {};
  }

  std::shared_ptr<ConnState> s_;
};

class OciClient final : public Client {
 public:
  explicit OciClient(std::shared_ptr<Library> lib) : lib_(std::move(lib)) {}

  DbResult<std::unique_ptr<Connection>> connect(const ConnectParams& p) override {
    // From here each early return destroys this state, whose destructor undoes what was reached.
    // The error is built first, while `err` still exists.
    auto s = std::make_shared<ConnState>();
    s->lib = lib_;
    const Api& a = lib_->api;
    auto alloc = [&](void** h, ub4 type) {
      return ok(a.OCIHandleAlloc(lib_->env, h, type, 0, nullptr));
    };
    // The chain stops at the first failure and leaves the later handles null, which release_locked
    // skips.
    if (!alloc(reinterpret_cast<void**>(&s->err), OCI_HTYPE_ERROR) ||
        !alloc(reinterpret_cast<void**>(&s->break_err), OCI_HTYPE_ERROR) ||
        !alloc(reinterpret_cast<void**>(&s->srv), OCI_HTYPE_SERVER) ||
        !alloc(reinterpret_cast<void**>(&s->svc), OCI_HTYPE_SVCCTX) ||
        !alloc(reinterpret_cast<void**>(&s->ses), OCI_HTYPE_SESSION))
      return std::unexpected(DbError::layer("DPI-1001: out of memory"));
    sword rc =
        a.OCIServerAttach(s->srv, s->err, reinterpret_cast<const OraText*>(p.connect_string.data()),
                          static_cast<sb4>(p.connect_string.size()), OCI_DEFAULT);
    if (!ok(rc)) return std::unexpected(error_of(*lib_, s->err, rc));
    s->attached = true;
    auto set = [&](void* h, ub4 type, const void* v, ub4 size, ub4 attr) {
      return a.OCIAttrSet(h, type, const_cast<void*>(v), size, attr, s->err);
    };
    // The service context must know its server before the session can begin on it.
    if (rc = set(s->svc, OCI_HTYPE_SVCCTX, s->srv, 0, OCI_ATTR_SERVER); !ok(rc))
      return std::unexpected(error_of(*lib_, s->err, rc));
    if (rc = set(s->ses, OCI_HTYPE_SESSION, p.user.data(), static_cast<ub4>(p.user.size()),
                 OCI_ATTR_USERNAME);
        !ok(rc))
      return std::unexpected(error_of(*lib_, s->err, rc));
    if (rc = set(s->ses, OCI_HTYPE_SESSION, p.password.data(), static_cast<ub4>(p.password.size()),
                 OCI_ATTR_PASSWORD);
        !ok(rc))
      return std::unexpected(error_of(*lib_, s->err, rc));
    rc = a.OCISessionBegin(s->svc, s->err, s->ses, OCI_CRED_RDBMS, OCI_DEFAULT);
    if (!ok(rc)) return std::unexpected(error_of(*lib_, s->err, rc));
    s->session_begun = true;
    // Later calls take only the service context, so the session is attached to it once it has
    // begun. A failure here still ends the session, as the flag is already set.
    if (rc = set(s->svc, OCI_HTYPE_SVCCTX, s->ses, 0, OCI_ATTR_SESSION); !ok(rc))
      return std::unexpected(error_of(*lib_, s->err, rc));
    return std::make_unique<OciConnection>(std::move(s));
  }

  std::string client_version() const override { return lib_->version; }

 private:
  std::shared_ptr<Library> lib_;
};

}  // namespace

DbResult<std::shared_ptr<Client>> load_oci_client(const std::string& library_path) {
  const std::string target = library_path.empty() ? std::string("libclntsh.so") : library_path;
  void* handle = dlopen(target.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // Taken once and kept, because reading dlerror clears it and a second call would give null.
    const char* why = dlerror();
    return std::unexpected(DbError::layer(fmt::format(
        "DPI-1047: Cannot locate a 64-bit Oracle Client library: \"{}\"", why ? why : target)));
  }
  auto lib = std::make_shared<Library>();
  // Treats Api as a plain array of function pointers and fills it by position. The fields of Api
  // must therefore be pointers only, in exactly the order of kApiNames; one out of place would be
  // called with the wrong signature.
  auto* slots = reinterpret_cast<void**>(&lib->api);
  for (std::size_t i = 0; i < std::size(oci::kApiNames); ++i) {
    void* sym = dlsym(handle, oci::kApiNames[i]);
    if (sym == nullptr) {
      // The library stays mapped: another thread may hold the same handle.
      return std::unexpected(DbError::layer(fmt::format(
          "DPI-1047: Cannot locate a 64-bit Oracle Client library: \"{}: undefined symbol: {}\"",
          target, oci::kApiNames[i])));
    }
    slots[i] = sym;
  }
  // OCI_THREADED is needed because break_execution enters the client while another thread is
  // inside a call. Both character sets are AL32UTF8, so fetched text is UTF-8, which
  // whole_characters depends on.
  sword rc = lib->api.OCIEnvNlsCreate(&lib->env, oci::OCI_THREADED, nullptr, nullptr, nullptr,
                                      nullptr, 0, nullptr, oci::AL32UTF8, oci::AL32UTF8);
  if (rc != oci::OCI_SUCCESS || lib->env == nullptr)
    return std::unexpected(
        DbError::layer(fmt::format("DPI-1047: the Oracle Client library at \"{}\" could not "
                                   "create an environment ({})",
                                   target, rc)));
  // The environment's own error handle, only for this question: a failed
  // answer keeps the widest form of AL32UTF8, which the environment asked for.
  oci::OCIError* err = nullptr;
  if (lib->api.OCIHandleAlloc(lib->env, reinterpret_cast<void**>(&err), oci::OCI_HTYPE_ERROR, 0,
                              nullptr) == oci::OCI_SUCCESS) {
    oci::sb4 widest = 0;
    // Accepts only 1 to 8; otherwise the default of 4 stays. Buffer sizes are multiplied by this
    // number, so a wrong answer would make them too small or needlessly large.
    if (lib->api.OCINlsNumericInfoGet(lib->env, err, &widest, oci::OCI_NLS_CHARSET_MAXBYTESZ) ==
            oci::OCI_SUCCESS &&
        widest > 0 && widest <= 8)
      lib->max_bytes_per_char = static_cast<oci::ub4>(widest);
    lib->api.OCIHandleFree(err, oci::OCI_HTYPE_ERROR);
  }
  oci::sword major = 0, minor = 0, update = 0, patch = 0, port = 0;
  lib->api.OCIClientVersion(&major, &minor, &update, &patch, &port);
  lib->version = fmt::format("{}.{}.{}.{}.{}", major, minor, update, patch, port);
  return std::shared_ptr<Client>(std::make_shared<OciClient>(std::move(lib)));
}

}  // namespace zv::engines::oracle
