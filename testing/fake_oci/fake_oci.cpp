// A stand-in for the Oracle client library: the OCI calls the engine makes,
// answered from a real SQLite database. Each session is its own SQLite
// connection; Oracle's transaction rules, error numbers and types are kept
// on top. The fixture beside the library (fake_oci.json) names the service,
// the users, the server facts, the tables and the faults to play.

#include <dlfcn.h>
#include <unistd.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/fake_oci/datetime.h"
#include "testing/fake_oci/dictionary.h"
#include "testing/fake_oci/explain.h"
#include "testing/fake_oci/oci_types.h"
#include "testing/fake_oci/sql_rewrite.h"
#include "testing/fake_oci/transaction.h"
#include "testing/fake_oci/vviews.h"
#include "testing/sqlite_prepare.h"

// C linkage leaves the names unmangled, so a loader can look each call up by its plain OCI name,
// and the default visibility keeps them exported even when the library is built with hidden
// symbols.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace fake_oci {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// A library's code runs as soon as it is loaded: this mark lets a test see
// when the program loaded it (ZV_FAKE_OCI_LOAD_MARK names the file to write).
__attribute__((constructor)) void leave_load_mark() {
  // This runs while the library is being loaded, before the first OCI call can be made. The file
  // is opened for writing anew, so a second load overwrites the mark rather than adding to it.
  // With the variable unset nothing is written.
  if (const char* path = std::getenv("ZV_FAKE_OCI_LOAD_MARK")) std::ofstream(path) << "loaded\n";
}

// --- The fixture and the transcript ------------------------------------------

std::string library_folder() {
  // The address of this very function tells the dynamic linker which shared object holds it. The
  // fixture, transcript, session counts and database are therefore looked for beside the library
  // and not in the program's working directory, which is just the fallback.
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&library_folder), &info) == 0 || info.dli_fname == nullptr)
    return ".";
  return fs::path(info.dli_fname).parent_path().string();
}

// It is a plain mutex, so code holding it must not call record(), change_session_counts() or
// fault_for(), which take it themselves. Where a session's own `mu` of a listed session is needed
// as well, g_mu is taken first.
std::mutex g_mu;  // guards the transcript file, the fault counters and first set-up
// Keyed by the fault's index in the fixture's "faults" array. The counts belong to the process and
// not to a session, so they go on across logons, and a fixture read again with its faults in
// another order inherits the old counts by position.
std::map<std::size_t, int> g_fault_uses;

// Database sessions logged on, and those running a statement now; written to
// "sessions.json" at every change, for tests that check nothing is left open.
int g_sessions_open = 0;    // guarded by g_mu
// Raised just before OCIStmtExecute runs a statement and lowered right after it. Fetching is not
// counted, so an open cursor between fetches does not show here.
int g_sessions_in_use = 0;  // guarded by g_mu

struct Session;
// The pointers are not owned. A session must be taken out of this list before it is deleted, since
// KILL SESSION and CANCEL SQL walk the list from other threads and write into what they find.
std::vector<Session*> g_live;  // logged-on sessions, guarded by g_mu

// Both arguments are differences, not totals: a logon passes (1, 0), a logoff (-1, 0), and a
// statement (0, 1) before and (0, -1) after its run. The file is rewritten under the lock, so its
// two numbers belong to one moment.
void change_session_counts(int open, int in_use) {
  std::lock_guard lock(g_mu);
  g_sessions_open += open;
  g_sessions_in_use += in_use;
  // Written aside and renamed, so that a test reading it never finds it empty.
  const fs::path file = fs::path(library_folder()) / "sessions.json";
  const fs::path next = fs::path(library_folder()) / "sessions.json.next";
  // The stream is a temporary that ends with this statement, so the text is flushed and the file
  // closed before the rename below puts it in place.
  std::ofstream(next) << "{\"open\": " << g_sessions_open << ", \"in_use\": " << g_sessions_in_use
                      << "}\n";
  // With an error code given, a failed rename does not throw. An exception must not travel out
  // through the C interface, and a missed update of the counts file is no reason to fail the
  // caller's logon or statement.
  std::error_code ec;
  fs::rename(next, file, ec);
}

// The file is opened, appended to and closed for each line, so a test can read a line as soon as
// the call that wrote it has returned, and several processes using one folder add to the same
// transcript.
void record(const std::string& line) {
  std::lock_guard lock(g_mu);
  std::ofstream out(fs::path(library_folder()) / "transcript.log", std::ios::app);
  out << line << '\n';
}

// A missing or malformed fixture comes back as an empty object, so later reads fall to their
// defaults: port 1521, service FREEPDB1, character set AL32UTF8. The user list is then empty too,
// which makes a logon fail with ORA-01017.
json load_fixture() {
  std::ifstream in(fs::path(library_folder()) / "fake_oci.json");
  if (!in) return json::object();
  try {
    return json::parse(in);
  } catch (const std::exception&) {
    return json::object();
  }
}

// --- Handles -------------------------------------------------------------------

struct Handle {
  // The type tag is what as<T>() compares before it casts a pointer from the client, so a subclass
  // must pass the tag that belongs to it. A wrong tag would let the cast read another struct's
  // memory.
  explicit Handle(ub4 t) : type(t) {}
  // Handles are deleted through this base by OCIHandleFree and OCIDescriptorFree. Without the
  // virtual destructor a Stmt would not finalize its SQLite statement, and strings and maps of the
  // subclasses would leak.
  virtual ~Handle() = default;
  ub4 type;
};

// The database character sets the fixture may name ("charset"). The store
// keeps UTF-8 whatever the set; what a single-byte set cannot hold reads back
// as its replacement character, as the server would have stored it.
enum class Charset : ub1 { al32utf8, us7ascii, we8iso8859p1, we8mswin1252 };

// The names must match exactly, upper case included. An unknown one gives nullopt, on which
// OCIServerAttach refuses the connection with ORA-12705 instead of guessing a set.
std::optional<Charset> charset_named(const std::string& name) {
  if (name == "AL32UTF8") return Charset::al32utf8;
  if (name == "US7ASCII") return Charset::us7ascii;
  if (name == "WE8ISO8859P1") return Charset::we8iso8859p1;
  if (name == "WE8MSWIN1252") return Charset::we8mswin1252;
  return std::nullopt;
}

// The most bytes one character takes in the set.
ub4 max_bytes(Charset c) { return c == Charset::al32utf8 ? 4 : 1; }

struct Env : Handle {
  Env() : Handle(kHtEnv) {}
  ub2 charset = 0;  // the client character set's id; 0 takes NLS_LANG's, US7ASCII here
};

// Holds one error at a time, the newest replacing the one before. A later success does not clear
// it, so its content has meaning just after a call that reported an error or a success with
// information. Code 0 means that nothing was set yet.
struct Err : Handle {
  Err() : Handle(kHtError) {}
  sb4 code = 0;
  std::string message;
  void set(sb4 c, std::string m) {
    code = c;
    // The line end is part of the stored text and is handed out by OCIErrorGet, so a caller that
    // wants a bare message has to trim it.
    message = std::move(m) + "\n";
  }
};

// One attached server. The fixture read at attach stays with it, and its sessions take their
// facts, users, tables and faults from this copy; editing the file changes nothing for sessions of
// a server already attached.
struct Server : Handle {
  Server() : Handle(kHtServer) {}
  json fixture;
  std::string host, port, service;
  Charset charset = Charset::al32utf8;
  // Cleared by a "disconnect" fault inside execute() and read by OCIAttrGet, possibly on another
  // thread, hence atomic.
  std::atomic<ub4> status{kServerNormal};
};

// A session's SID and serial#. Oracle's SIDs are unique on the instance at
// any one time, and a reused SID gets a new serial#: here the instance is
// every process loading the library from one folder, so the SID carries the
// process's id, and a process's own SIDs come round again after 1000 with a
// serial# one higher.
vviews::SessionKey next_session_key() {
  static std::atomic<long long> made{0};
  // For process 4321 the first key is SID 4321001 with serial 1, the thousandth is SID 4322000
  // with serial 1, and the next one is SID 4321001 again with serial 2. Process 4322 starts at
  // 4322001, so the ranges of two processes do not meet.
  const long long n = made.fetch_add(1);
  return {static_cast<long long>(getpid()) * 1000 + n % 1000 + 1, n / 1000 + 1};
}

// The key is drawn when the handle is allocated, not at logon, and stays the same for the life of
// the handle. The same object serves as user data of the SQL functions registered on `db`, so it
// has to outlive their use.
struct Session : Handle {
  Session() : Handle(kHtSession), key(next_session_key()) {}
  const vviews::SessionKey key;
  std::string user, password;
  // Null before a successful logon and again after logoff. The calls that need a connection test
  // it and answer ORA-03114.
  sqlite3* db = nullptr;
  Server* server = nullptr;
  // Marks an open transaction, which is not the same as having changes: SET TRANSACTION, SAVEPOINT
  // and SELECT FOR UPDATE set it too. holds_changes() looks at the table copies instead.
  bool txn = false;
  txn::State changes;  // the tables the open transaction writes, as it sees them
  // Set by a "disconnect" fault and not reset, so execute, commit and ping on this handle go on
  // answering ORA-03113, as after a real loss of the connection.
  bool lost = false;
  // What ALTER SESSION SET gave, under upper-cased names. nls_format() reads the datetime formats
  // here and execute() the statistics level; a name that is absent means the default.
  std::map<std::string, std::string> settings;
  // The datetime values the running statement's own functions made (TO_DATE,
  // literals, SYSDATE): a column takes them whole, where a text is read
  // under the session's format.
  std::set<std::string> made_datetimes;
  std::mutex mu;  // guards brk and db against a break from another thread
  std::condition_variable cv;
  bool brk = false;
  // brk for a lock wait, which runs inside SQLite and may not take `mu`.
  std::atomic<bool> waiting_broken{false};
};

vviews::SessionKey key_of(const Session* s) { return s->key; }


// Joins a server and a session for the calls that take a service context. Both pointers are set
// through OCIAttrSet and are not owned, so freeing this handle frees neither.
struct SvcCtx : Handle {
  SvcCtx() : Handle(kHtSvcCtx) {}
  Server* srv = nullptr;
  Session* ses = nullptr;
};

// Keeps the client's addresses, not the values. The memory is read when the statement executes, so
// it must still be there then, and a client may change the value between two executions without
// binding again.
struct Bind : Handle {
  Bind() : Handle(kHtBind) {}
  std::string name;  // empty when bound by position
  ub4 position = 0;
  void* valuep = nullptr;
  // For an integer bind, 8 means a 64-bit value, and other sizes are read as 32 bits. For text it
  // is the length to take when no separate length was bound.
  orasb8 size = 0;
  ub2 dty = 0;
  // An indicator of -1 sends NULL, and the value pointer is then not read at all.
  sb2* ind = nullptr;
  ub4* alen = nullptr;
  ub1 form = 1;
};

// The callback of a define in dynamic mode: asked for a buffer for each piece.
using DefineCallback = sb4 (*)(void* ctx, void* defn, ub4 iter, void** bufpp, ub4** alenpp,
                               ub1* piecep, void** indpp, ub2** rcodepp);

// Where one select-list column goes. In the static form valuep, ind, rlen and rcode are arrays
// over the rows of a fetch: row r has its value at r times `size` bytes and its indicator at
// ind[r]. In dynamic mode the callback supplies buffers instead.
struct Define : Handle {
  Define() : Handle(kHtDefine) {}
  void* valuep = nullptr;
  orasb8 size = 0;
  ub2 dty = 0;
  sb2* ind = nullptr;
  ub4* rlen = nullptr;
  ub2* rcode = nullptr;
  bool dynamic = false;
  void* ctx = nullptr;
  DefineCallback callback = nullptr;
};

// A column as it is described to the client. `size` counts bytes and `chars` characters; for
// VARCHAR2(20 CHAR) in a four-byte set these are 80 and 20, and a client sizes its buffers from
// them.
struct Column {
  std::string name;
  ub2 dty = kChr;
  ub2 size = 0, chars = 0;
  sb2 precision = 0;
  // The value -127 marks a NUMBER without a fixed scale or a FLOAT. zv_fit relies on it to leave
  // out the check for too many whole digits.
  sb1 scale = 0;
  ub1 form = 1;
  std::string schema, type_name;
  bool single_float = false;
};

// Holds its own copy of the column, so it remains usable when the statement is executed again or
// released. Names read from it point into this copy and last until the descriptor is freed.
struct Param : Handle {
  Param() : Handle(kDtParam) {}
  Column col;
};

struct DateTime : Handle {
  explicit DateTime(ub4 t) : Handle(t) {}
  sb2 year = 0;
  ub1 month = 1, day = 1, hour = 0, minute = 0, second = 0;
  ub4 ns = 0;
  // Both parts carry the sign: an offset of minus five and a half hours is -5 and -30, not -5 and
  // 30.
  sb1 tzh = 0, tzm = 0;
};

// Holds either kind of interval: days to nanoseconds for one, `y` and `mo` for the other. A
// negative interval has the sign on each of its parts.
struct Interval : Handle {
  explicit Interval(ub4 t) : Handle(t) {}
  sb4 d = 0, h = 0, m = 0, s = 0, ns = 0, y = 0, mo = 0;
};

// The locator carries the entire value, copied in when the row was fetched. Reads therefore need
// neither the cursor nor the connection, and the content stays until a later fetch fills the same
// descriptor again.
struct Lob : Handle {
  explicit Lob(ub4 t) : Handle(t) {}
  std::string data;
  bool character = false;
};

struct Stmt : Handle {
  Stmt() : Handle(kHtStmt) {}
  // A client may release a statement after its session has logged off. That works because logoff
  // uses sqlite3_close_v2, which keeps the connection's memory until the last statement on it has
  // been finalized.
  ~Stmt() override {
    if (st != nullptr) sqlite3_finalize(st);
  }
  std::string sql;
  ub2 stmt_type = 0;
  std::vector<Placeholder> placeholders;
  std::vector<std::string> distinct;  // names handed out by the bind info
  // Held by pointer because the address of each Bind was handed to the client as its bind handle.
  // It must not move when the vector grows.
  std::vector<std::unique_ptr<Bind>> binds;
  std::map<ub4, std::unique_ptr<Define>> defines;
  std::vector<Column> columns;
  sqlite3_stmt* st = nullptr;
  // Execution has already stepped to the first row, so true means that a row is waiting to be
  // copied. A fetch copies the current row first and steps afterwards.
  bool has_row = false;
  bool done = true;
  ub4 rows_fetched = 0;
  ub4 row_count = 0;
  // Taken from the client and written to the transcript, where a test can check it. Fetching here
  // does not depend on it.
  ub4 prefetch = 0;
  ub2 error_offset = 0;
  // A fault's size for the character columns of the next describe (0: their own).
  ub2 narrow = 0;
  Session* ses = nullptr;
};

// The check that stands between a client's raw pointer and a cast: null and a handle with another
// tag both give null. The pointer must have come from one of the allocating calls, since the tag
// is read from it.
template <class T>
T* as(void* h, ub4 type) {
  auto* p = static_cast<Handle*>(h);
  return p != nullptr && p->type == type ? static_cast<T*>(p) : nullptr;
}

// --- Values ----------------------------------------------------------------------

std::string upper(std::string s) {
  // The cast to unsigned char matters for bytes above 0x7F, which may be negative as plain char
  // and are then outside what toupper accepts.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The Oracle type of a declared type text ("VARCHAR2(20 CHAR)", "NUMBER(5,2)", ...).
// A length in characters takes `char_bytes` bytes per character: the widest
// character of the database set.
Column column_of_type(std::string decl, ub4 char_bytes = 4) {
  decl = upper(decl);
  Column c;
  // Gathers the numbers that directly follow an opening bracket or a comma. "NUMBER(5,2)" gives 5
  // and 2, and "INTERVAL DAY(2) TO SECOND(6)" gives 2 and 6 although they stand in separate
  // brackets. A type without brackets gives an empty list and takes the defaults.
  auto nums = [&]() {
    std::vector<int> v;
    auto p = decl.find('(');
    while (p != std::string::npos && p < decl.size()) {
      ++p;
      while (p < decl.size() && decl[p] == ' ') ++p;
      if (p < decl.size() && (std::isdigit(static_cast<unsigned char>(decl[p])) || decl[p] == '-'))
        v.push_back(std::atoi(decl.c_str() + p));
      p = decl.find_first_of(",(", p);
    }
    return v;
  };
  auto starts = [&](std::string_view w) { return decl.rfind(w, 0) == 0; };
  auto has = [&](std::string_view w) { return decl.find(w) != std::string::npos; };
  const auto n = nums();
  auto arg = [&](std::size_t i, int dflt) { return i < n.size() ? n[i] : dflt; };
  // The tests compare beginnings, so their order decides. INTERVAL has to come before INT, and
  // LONG RAW before LONG, or the shorter word would claim the longer type. NCHAR and NVARCHAR2
  // start with another letter than CHAR and VARCHAR2 and do not collide with them.
  if (starts("NVARCHAR2")) {
    c.dty = kChr, c.form = kCsNchar, c.chars = static_cast<ub2>(arg(0, 1)),
    c.size = static_cast<ub2>(c.chars * 2);
  } else if (starts("VARCHAR2") || starts("VARCHAR")) {
    c.dty = kChr;
    c.chars = static_cast<ub2>(arg(0, 4000));
    // With a four-byte set VARCHAR2(20 CHAR) is 20 characters and 80 bytes, while a plain
    // VARCHAR2(20) is 20 bytes. The product is capped at 32767 before it is narrowed to the 16-bit
    // field, so a long character column cannot wrap round to a small size.
    c.size = static_cast<ub2>(has(" CHAR") ? std::min<ub4>(c.chars * char_bytes, 32767) : c.chars);
  } else if (starts("NCHAR")) {
    c.dty = kAfc, c.form = kCsNchar, c.chars = static_cast<ub2>(arg(0, 1)),
    c.size = static_cast<ub2>(c.chars * 2);
  } else if (starts("CHAR")) {
    c.dty = kAfc, c.chars = static_cast<ub2>(arg(0, 1)),
    c.size = static_cast<ub2>(has(" CHAR)") ? std::min<ub4>(c.chars * char_bytes, 2000) : c.chars);
  } else if (starts("NUMBER")) {
    c.dty = kNum;
    if (n.empty()) {
      // Precision 0 with scale -127 is how OCI describes a NUMBER declared without either, and
      // clients tell it apart from NUMBER(p,0) by this pair.
      c.precision = 0, c.scale = -127;
    } else {
      c.precision = static_cast<sb2>(n[0]), c.scale = static_cast<sb1>(arg(1, 0));
    }
    c.size = 22;
  } else if (starts("FLOAT")) {
    c.dty = kNum, c.precision = static_cast<sb2>(arg(0, 126)), c.scale = -127, c.size = 22;
  } else if (starts("BINARY_FLOAT")) {
    c.dty = kIBFloat, c.size = 4, c.single_float = true;
  } else if (starts("BINARY_DOUBLE")) {
    c.dty = kIBDouble, c.size = 8;
  } else if (starts("DATE")) {
    c.dty = kDat, c.size = 7;
  } else if (starts("TIMESTAMP")) {
    // The local form is tested first because its text also contains "TIME ZONE" and would
    // otherwise be described as the type that stores an offset.
    c.dty = has("LOCAL TIME ZONE") ? kTimestampLTZ : has("TIME ZONE") ? kTimestampTZ : kTimestamp;
    c.scale = static_cast<sb1>(arg(0, 6));
    c.size = 11;
  } else if (starts("INTERVAL DAY")) {
    c.dty = kIntervalDS, c.precision = static_cast<sb2>(arg(0, 2)),
    c.scale = static_cast<sb1>(arg(1, 6));
    // A single number can belong to either field. INTERVAL DAY TO SECOND(3) yields just 3, which
    // was first taken as the day precision; here it is moved to the scale and the day precision
    // returns to 2. INTERVAL DAY(3) TO SECOND keeps 3 for the days.
    if (n.size() == 1 && decl.find("SECOND(") != std::string::npos &&
        decl.find("DAY(") == std::string::npos)
      c.precision = 2, c.scale = static_cast<sb1>(n[0]);
  } else if (starts("INTERVAL YEAR")) {
    c.dty = kIntervalYM, c.precision = static_cast<sb2>(arg(0, 2));
  } else if (starts("INTEGER") || starts("INT") || starts("SMALLINT")) {
    c.dty = kNum, c.precision = 38, c.scale = 0, c.size = 22;
  } else if (starts("LONG RAW")) {
    c.dty = kLbi;
  } else if (starts("LONG")) {
    c.dty = kLng;
  } else if (starts("RAW")) {
    c.dty = kBin, c.size = static_cast<ub2>(arg(0, 2000));
  } else if (starts("NCLOB")) {
    c.dty = kClob, c.form = kCsNchar;
  } else if (starts("CLOB")) {
    c.dty = kClob;
  } else if (starts("BLOB")) {
    c.dty = kBlob;
  } else if (starts("BFILE")) {
    c.dty = kBfile;
  } else if (starts("BOOLEAN")) {
    c.dty = kBoolean;
  } else if (starts("JSON")) {
    c.dty = kJson;
  } else if (starts("XMLTYPE")) {
    c.dty = kNty, c.schema = "SYS", c.type_name = "XMLTYPE";
  } else if (starts("ROWID")) {
    c.dty = kRid;
  } else {
    // A type that is not recognised is described as text of 4000, so its values can still be
    // fetched as characters. zv_fit accepts values for such a column without a length check.
    c.dty = kChr, c.size = 4000, c.chars = 4000;
  }
  return c;
}

// A NUMBER as OCI writes it in text: no leading zero (".5", "-.25"), no
// exponent for the magnitudes a NUMBER's 40 digits hold in plain form.
std::string number_text(double d) {
  // Whole numbers below 1e15 go through an integer, which prints them exactly and without an
  // exponent. Larger ones and fractions take the path below.
  if (d == std::floor(d) && std::fabs(d) < 1e15) return std::to_string(static_cast<long long>(d));
  char buf[512];
  int prec = 1;
  // Looks for the fewest digits that read back as the same double, so 0.1 comes out as one digit
  // and not as the long expansion of its binary value. Seventeen digits are enough for every
  // double, so the loop ends with a match.
  for (; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  std::string out = buf;
  if (out.find('e') != std::string::npos && std::fabs(d) >= 1e-40 && std::fabs(d) < 1e40) {
    // The significant digits kept, written out in full.
    const int exponent = static_cast<int>(std::floor(std::log10(std::fabs(d))));
    // Trace for 0.00001234: four digits suffice, "%g" writes 1.234e-05, the exponent is -5, and 4
    // - 1 + 5 gives 8 decimals, hence 0.00001234. The leading zero is dropped further down,
    // leaving ".00001234". For 1.5e20 the count would be negative and is held at 0.
    const int decimals = std::max(0, prec - 1 - exponent);
    std::snprintf(buf, sizeof buf, "%.*f", decimals, d);
    out = buf;
    if (out.find('.') != std::string::npos) {
      while (out.back() == '0') out.pop_back();
      if (out.back() == '.') out.pop_back();
    }
  }
  if (out.rfind("0.", 0) == 0) out.erase(0, 1);
  if (out.rfind("-0.", 0) == 0) out.erase(1, 1);
  return out;
}

std::string value_text(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER:
      return std::to_string(sqlite3_column_int64(st, i));
    case SQLITE_FLOAT:
      return number_text(sqlite3_column_double(st, i));
    default: {
      // Reading the bytes with their length keeps text that contains a zero byte intact. SQLite
      // returns a null pointer for an empty blob, which becomes an empty string here; telling that
      // from NULL is the caller's task.
      const auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
      return std::string(p == nullptr ? "" : p,
                         static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
    }
  }
}

// "YYYY-MM-DD[ HH:MM:SS[.f...]][ +HH:MM]"
bool parse_datetime(const std::string& s, DateTime& t) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0, n = 0;
  // The date part is required, and on failure `t` has not been touched yet, which lets
  // read_datetime() try the session's format next. A missing time leaves midnight.
  if (std::sscanf(s.c_str(), "%d-%d-%d%n", &y, &mo, &d, &n) < 3) return false;
  std::size_t p = static_cast<std::size_t>(n);
  if (p < s.size() && (s[p] == ' ' || s[p] == 'T')) {
    int m2 = 0;
    if (std::sscanf(s.c_str() + p + 1, "%d:%d:%d%n", &h, &mi, &se, &m2) >= 3)
      p += 1 + static_cast<std::size_t>(m2);
  }
  ub4 ns = 0;
  if (p < s.size() && s[p] == '.') {
    ++p;
    int digits = 0;
    while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) {
      // Nine digits are kept and further ones are read past. The loop after it fills up with
      // zeros, so ".5" becomes 500000000 nanoseconds and ".123" becomes 123000000.
      if (digits < 9) ns = ns * 10 + static_cast<ub4>(s[p] - '0'), ++digits;
      ++p;
    }
    while (digits++ < 9) ns *= 10;
  }
  while (p < s.size() && s[p] == ' ') ++p;
  if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    // The sign stands once in the text but is applied to hours and minutes alike: "-05:30" is
    // stored as -5 and -30, which date_format() adds up to -330 minutes.
    const int sign = s[p] == '-' ? -1 : 1;
    int oh = 0, om = 0;
    std::sscanf(s.c_str() + p + 1, "%d:%d", &oh, &om);
    t.tzh = static_cast<sb1>(sign * oh);
    t.tzm = static_cast<sb1>(sign * om);
  }
  t.year = static_cast<sb2>(y), t.month = static_cast<ub1>(mo), t.day = static_cast<ub1>(d);
  t.hour = static_cast<ub1>(h), t.minute = static_cast<ub1>(mi), t.second = static_cast<ub1>(se),
  t.ns = ns;
  return true;
}

// "+D HH:MM:SS[.f]" or "+Y-M"
bool parse_interval(const std::string& s, Interval& v, bool day_second) {
  std::size_t p = 0;
  int sign = 1;
  // The sign is read apart from the first number and then applied to each field, so "-1
  // 02:03:04.5" becomes -1, -2, -3, -4 and -500000000. A text whose days are 0 keeps its sign this
  // way, where reading "-0" as a number would lose it.
  if (p < s.size() && (s[p] == '+' || s[p] == '-')) sign = s[p++] == '-' ? -1 : 1;
  if (day_second) {
    int d = 0, h = 0, m = 0, sec = 0, n = 0;
    if (std::sscanf(s.c_str() + p, "%d %d:%d:%d%n", &d, &h, &m, &sec, &n) < 4) return false;
    p += static_cast<std::size_t>(n);
    sb4 ns = 0;
    if (p < s.size() && s[p] == '.') {
      ++p;
      int digits = 0;
      while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p])) && digits < 9)
        ns = ns * 10 + (s[p++] - '0'), ++digits;
      while (digits++ < 9) ns *= 10;
    }
    v.d = sign * d, v.h = sign * h, v.m = sign * m, v.s = sign * sec, v.ns = sign * ns;
    return true;
  }
  int y = 0, mo = 0;
  if (std::sscanf(s.c_str() + p, "%d-%d", &y, &mo) < 2) return false;
  v.y = sign * y, v.mo = sign * mo;
  return true;
}

// Counts the bytes that are not continuation bytes, so a character of any width counts once. The
// text is not checked for being well formed.
std::size_t utf8_chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xc0) != 0x80) ++n;
  return n;
}

// The code point at `i`, moving `i` past it; a broken sequence is U+FFFD.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  // At least one byte is consumed on each call, so a loop over a broken text still reaches its
  // end. `i` must be inside the text on entry.
  const auto lead = static_cast<unsigned char>(s[i++]);
  if (lead < 0x80) return lead;
  const int more = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : -1;
  if (more < 0) return 0xFFFD;
  // The shift leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three and
  // 0x07 for four. For C3 A9 that is 3, then 3 * 64 + 0x29, which is 0xE9.
  char32_t cp = lead & (0x3F >> more);
  for (int k = 0; k < more; ++k) {
    // The byte that breaks the sequence is not consumed. It is read as the start of the next
    // character, so one cut character does not swallow the one behind it.
    if (i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
  }
  return cp;
}

// The reverse of next_code_point(): 0xE9 is written as C3 A9. The value is split six bits at a
// time, with the lead byte telling how many bytes follow.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The characters of Windows-1252 at 0x80..0x9F (0: none there).
constexpr char32_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

bool charset_holds(Charset c, char32_t cp) {
  switch (c) {
    case Charset::al32utf8:
      return true;
    case Charset::us7ascii:
      return cp < 0x80;
    case Charset::we8iso8859p1:
      return cp <= 0xFF;
    case Charset::we8mswin1252:
      // The range 0x80 to 0x9F is left out on purpose of this test: those code points are control
      // characters in Unicode, while the set uses these byte values for the characters of the
      // table. The euro sign, 0x20AC, is found there.
      if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return true;
      return std::find(std::begin(kCp1252High), std::end(kCp1252High), cp) !=
                 std::end(kCp1252High) &&
             cp != 0;
  }
  return false;
}

// A text as the database set keeps it, written in UTF-8 again: what the set
// lacks is its replacement character, "?" in ASCII and an inverted question
// mark in the Western sets.
std::string through_charset(std::string_view utf8, Charset c) {
  if (c == Charset::al32utf8) return std::string(utf8);
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    // Works on code points, not bytes, so one character that the set lacks gives one replacement.
    // The euro sign passes in WE8MSWIN1252, turns into an inverted question mark in WE8ISO8859P1
    // and into "?" in US7ASCII.
    const char32_t cp = next_code_point(utf8, i);
    append_utf8(out, charset_holds(c, cp) ? cp : c == Charset::us7ascii ? U'?' : U'\u00BF');
  }
  return out;
}

// The text's length in the database set's bytes: one a character in the
// single-byte sets.
std::size_t charset_bytes(std::string_view utf8, Charset c) {
  // The store holds UTF-8 whatever the set, so the length has to be worked out: "é" takes two
  // bytes in AL32UTF8 and counts as one in the other sets. Column limits in bytes are compared
  // with this number.
  return c == Charset::al32utf8 ? utf8.size() : utf8_chars(utf8);
}

std::string now_text(bool fraction) {
  const auto now = std::chrono::system_clock::now();
  // The time is in UTC, and the text has the canonical form that parse_datetime() reads. With a
  // fraction it also gets six digits and a zero offset, so SYSTIMESTAMP carries a time zone and
  // SYSDATE does not.
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = buf;
  if (fraction) {
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
        1000000;
    char f[16];
    std::snprintf(f, sizeof f, ".%06lld +00:00", static_cast<long long>(us));
    out += f;
  }
  return out;
}

// --- SQL functions of Oracle that SQLite lacks -----------------------------------

void fn_nvl(sqlite3_context* c, int, sqlite3_value** v) {
  sqlite3_result_value(c, sqlite3_value_type(v[0]) == SQLITE_NULL ? v[1] : v[0]);
}
void fn_nvl2(sqlite3_context* c, int, sqlite3_value** v) {
  sqlite3_result_value(c, sqlite3_value_type(v[0]) == SQLITE_NULL ? v[2] : v[1]);
}
void fn_decode(sqlite3_context* c, int n, sqlite3_value** v) {
  // The arguments after the first come in pairs of a search value and its result. The first pair
  // that matches wins and later ones are not compared.
  for (int i = 1; i + 1 < n; i += 2) {
    const bool both_null =
        sqlite3_value_type(v[0]) == SQLITE_NULL && sqlite3_value_type(v[i]) == SQLITE_NULL;
    // Both sides are compared as text, so the number 1 matches the string '1'. Two NULLs count as
    // equal here, unlike with the SQL "=" operator, and that is tested apart because their text is
    // a null pointer.
    const auto* a = sqlite3_value_text(v[0]);
    const auto* b = sqlite3_value_text(v[i]);
    if (both_null ||
        (a != nullptr && b != nullptr &&
         std::strcmp(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b)) == 0)) {
      sqlite3_result_value(c, v[i + 1]);
      return;
    }
  }
  // An even number of arguments means that one is left over after the pairs, and that is the
  // default. DECODE(x, 1, 'a', 'z') has four: the pair is 1 and 'a', and 'z' is at index 3.
  // Without a default the result is NULL.
  if (n % 2 == 0)
    sqlite3_result_value(c, v[n - 1]);
  else
    sqlite3_result_null(c);
}
// A date in one of Oracle's datetime formats: YYYY YY MM MON MONTH DD DY
// DAY D DDD Q HH HH12 HH24 MI SS FF1-9 AM PM, FM, "text" and punctuation;
// nullopt for an element the fake does not know.
std::optional<std::string> date_format(const DateTime& t, const std::string& fmt) {
  static constexpr const char* kMonths[] = {"JANUARY",   "FEBRUARY", "MARCH",    "APRIL",
                                            "MAY",       "JUNE",     "JULY",     "AUGUST",
                                            "SEPTEMBER", "OCTOBER",  "NOVEMBER", "DECEMBER"};
  static constexpr const char* kDays[] = {"SUNDAY",   "MONDAY", "TUESDAY", "WEDNESDAY",
                                          "THURSDAY", "FRIDAY", "SATURDAY"};
  // Day of the week and of the year (Sakamoto's method; Gregorian).
  static constexpr int kOffsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  // January and February count as months of the year before, so that a leap day falls at the end
  // of the counted year. The sum modulo 7 gives 0 for Sunday, the index that the day names use;
  // the format element D adds 1.
  const int y = t.month < 3 ? t.year - 1 : t.year;
  const int wday = (y + y / 4 - y / 100 + y / 400 + kOffsets[t.month - 1] + t.day) % 7;
  static constexpr int kBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const bool leap = (t.year % 4 == 0 && t.year % 100 != 0) || t.year % 400 == 0;
  // The table holds the days before each month in a common year. For 1 March of a leap year this
  // is 59 + 1 + 1, the 61st day.
  const int yday = kBefore[t.month - 1] + t.day + (leap && t.month > 2 ? 1 : 0);
  std::string out;
  bool fm = false;
  auto num = [&](long v, int width) {
    std::string n = std::to_string(v);
    if (!fm && static_cast<int>(n.size()) < width) n.insert(0, width - n.size(), '0');
    return n;
  };
  // An element written as "Mon" or "mon" gives its name in that case.
  auto named = [&](std::string name, std::string_view as_written, std::size_t pad) {
    // MONTH and DAY are filled with blanks to nine characters, the length of SEPTEMBER and
    // WEDNESDAY, so that columns line up. FM switches this off, as it does the leading zeros in
    // num().
    if (!fm && name.size() < pad) name.append(pad - name.size(), ' ');
    // The letters of the format decide: "month" gives all lower case, "Month" a capital followed
    // by lower case, and "MONTH" upper case. The second letter is what separates the last two.
    if (std::islower(static_cast<unsigned char>(as_written[0]))) {
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    } else if (as_written.size() > 1 && std::islower(static_cast<unsigned char>(as_written[1]))) {
      for (std::size_t k = 1; k < name.size(); ++k)
        name[k] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[k])));
    }
    return name;
  };
  const std::string up = upper(fmt);
  for (std::size_t i = 0; i < fmt.size();) {
    // Elements are matched in the upper-cased copy, while `rest` keeps the format as written for
    // the case rule. The tests below must go from long to short where one element begins another:
    // YYYY before YY, MONTH before MON, DDD and DD before D, HH24 and HH12 before HH.
    auto at = [&](std::string_view w) { return up.compare(i, w.size(), w) == 0; };
    const std::string_view rest = std::string_view(fmt).substr(i);
    if (at("FM"))
      fm = !fm, i += 2;
    else if (at("YYYY"))
      out += num(t.year, 4), i += 4;
    else if (at("YY"))
      out += num(t.year % 100, 2), i += 2;
    else if (at("MONTH"))
      out += named(kMonths[t.month - 1], rest, 9), i += 5;
    else if (at("MON"))
      out += named(std::string(kMonths[t.month - 1]).substr(0, 3), rest, 3), i += 3;
    else if (at("MM"))
      out += num(t.month, 2), i += 2;
    else if (at("MI"))
      out += num(t.minute, 2), i += 2;
    else if (at("DDD"))
      out += num(yday, 3), i += 3;
    else if (at("DAY"))
      out += named(kDays[wday], rest, 9), i += 3;
    else if (at("DY"))
      out += named(std::string(kDays[wday]).substr(0, 3), rest, 3), i += 2;
    else if (at("DD"))
      out += num(t.day, 2), i += 2;
    else if (at("D"))
      out += std::to_string(wday + 1), i += 1;
    else if (at("HH24"))
      out += num(t.hour, 2), i += 4;
    else if (at("HH12"))
      out += num(t.hour % 12 == 0 ? 12 : t.hour % 12, 2), i += 4;
    else if (at("HH"))
      out += num(t.hour % 12 == 0 ? 12 : t.hour % 12, 2), i += 2;
    else if (at("SS"))
      out += num(t.second, 2), i += 2;
    else if (at("Q"))
      out += std::to_string((t.month - 1) / 3 + 1), i += 1;
    else if (at("TZH")) {
      // Hours and minutes are joined before the sign is chosen, so an offset of minus thirty
      // minutes still prints "-00" for its hours although the hour part itself is zero.
      const int m = t.tzh * 60 + t.tzm;
      out += (m < 0 ? "-" : "+") + num(std::abs(m) / 60, 2), i += 3;
    } else if (at("TZM")) {
      out += num(std::abs(t.tzm), 2), i += 3;
    } else if (at("AM") || at("PM"))
      out += named(t.hour < 12 ? "AM" : "PM", rest, 2), i += 2;
    else if (at("FF")) {
      i += 2;
      int digits = 9;
      // One digit after FF gives the number of places; without it there are nine. The nanoseconds
      // 123456789 print as 123 under FF3.
      if (i < fmt.size() && fmt[i] >= '1' && fmt[i] <= '9') digits = fmt[i++] - '0';
      out += num(static_cast<long>(t.ns), 9).substr(0, static_cast<std::size_t>(digits));
    } else if (fmt[i] == '"') {
      const auto close = fmt.find('"', i + 1);
      if (close == std::string::npos) return std::nullopt;
      out += fmt.substr(i + 1, close - i - 1);
      i = close + 1;
    } else if (std::string_view("-/,.;: ").find(fmt[i]) != std::string_view::npos) {
      out += fmt[i++];
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// A number in a format of 9, 0, the group ',' and decimal '.', with FM; a
// sign place leads unless FM drops the padding; '#' fills what does not fit.
std::optional<std::string> number_format(double d, const std::string& fmt) {
  std::string f = upper(fmt);
  bool fm = false;
  if (f.rfind("FM", 0) == 0) fm = true, f.erase(0, 2);
  // An empty format or one with an unknown letter gives nullopt, which TO_CHAR turns into
  // ORA-01481. A group comma after the decimal point is refused in the same way below.
  if (f.empty() || f.find_first_not_of("90,.") != std::string::npos) return std::nullopt;
  const auto dot = f.find('.');
  const std::string whole = f.substr(0, dot);
  const std::string frac = dot == std::string::npos ? "" : f.substr(dot + 1);
  if (frac.find(',') != std::string::npos) return std::nullopt;
  char buf[128];
  // Rounds to the decimals that the format shows. The absolute value is used, and the sign is put
  // back at the end, so it does not take up a digit place.
  std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(frac.size()), std::fabs(d));
  std::string digits = buf;
  const auto p = digits.find('.');
  std::string int_part = digits.substr(0, p);
  const std::string frac_part = p == std::string::npos ? "" : digits.substr(p + 1);
  std::size_t places = 0;
  for (char ch : whole) places += ch != ',';
  // A value below one loses its single zero when the format has no 0 before the point: 0.5 under
  // 9.99 gives .50, and under 0.99 it gives 0.50.
  if (int_part == "0" && whole.find('0') == std::string::npos && !frac.empty()) int_part.clear();
  // More whole digits than places cannot be shown, so the result is a row of "#" as long as the
  // format plus one for the sign. 1000 under 999 gives four of them.
  if (int_part.size() > places) return std::string(f.size() + 1, '#');
  // Digits from the right; a 9 with no digit left is a space, a 0 a zero.
  std::string out;
  std::size_t k = int_part.size();
  bool started = false;
  // Walks the format from its right end, with `k` counting the digits still to place. For 1234.5
  // under 9,999.99 it puts 4, 3, 2, then the comma because a digit is left, then 1; the decimals
  // and the leading blank give " 1,234.50".
  for (std::size_t w = whole.size(); w-- > 0;) {
    const char ch = whole[w];
    if (ch == ',') {
      // A group comma is printed when a digit still stands to its left or a forced zero has been
      // placed; otherwise it becomes a blank, so that 5 under 9,999 has no stray comma.
      out.insert(out.begin(), k > 0 || started ? ',' : ' ');
      continue;
    }
    if (k > 0) {
      out.insert(out.begin(), int_part[--k]);
    } else if (ch == '0' || whole.find('0') < w) {
      // A 0 in the format forces a digit at its own place and at the places to its right, which is
      // why a 9 after a 0 is filled too: 5 under 0999 gives 0005.
      out.insert(out.begin(), '0');
      started = true;
    } else {
      out.insert(out.begin(), ' ');
    }
  }
  // Blanks left of the first digit move out front, with the sign.
  const std::size_t first = out.find_first_not_of(' ');
  std::string lead = first == std::string::npos ? out : out.substr(0, first);
  std::string body = first == std::string::npos ? "" : out.substr(first);
  if (!frac.empty()) body += "." + frac_part;
  // The sign goes directly before the first digit, not before the padding: -5 under 999 gives two
  // blanks and then "-5". A positive number gets a blank in its place unless FM is on.
  body.insert(0, d < 0 ? "-" : (fm ? "" : " "));
  return fm ? body : lead + body;
}

datetime::Kind datetime_kind(ub2 dty) {
  return dty == kDat         ? datetime::Kind::date
         : dty == kTimestampTZ ? datetime::Kind::timestamp_tz
                               : datetime::Kind::timestamp;
}

// The session's format for reading text into a value of `kind`.
std::string nls_format(const Session* ses, datetime::Kind kind) {
  // A null session and a session that has not set the format both get the default. The value is
  // looked up at each call, so ALTER SESSION acts on the next value that is read.
  const char* name = kind == datetime::Kind::date        ? "NLS_DATE_FORMAT"
                     : kind == datetime::Kind::timestamp ? "NLS_TIMESTAMP_FORMAT"
                                                         : "NLS_TIMESTAMP_TZ_FORMAT";
  if (ses != nullptr)
    if (auto it = ses->settings.find(name); it != ses->settings.end()) return it->second;
  return std::string(kind == datetime::Kind::date        ? datetime::kDefaultDateFormat
                     : kind == datetime::Kind::timestamp ? datetime::kDefaultTimestampFormat
                                                         : datetime::kDefaultTimestampTzFormat);
}

std::string ora_text(const datetime::Refusal& r) {
  char buf[16];
  // The code is written with five digits, which puts the colon at index 9. ora_of_sqlite()
  // recognises messages of the fake's own functions by exactly that shape and passes them on
  // unchanged.
  std::snprintf(buf, sizeof buf, "ORA-%05d: ", r.code);
  return buf + r.text;
}

bool stored_datetime(const Session* ses, const std::string& text, DateTime& t);

void fn_to_char(sqlite3_context* c, int n, sqlite3_value** v) {
  if (sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(c);
  const int kind = sqlite3_value_type(v[0]);
  // A floating value is written by number_text() and not by SQLite, so that it has Oracle's form
  // without a leading zero. Integers and text are taken as SQLite renders them.
  std::string s = kind == SQLITE_FLOAT ? number_text(sqlite3_value_double(v[0]))
                                       : reinterpret_cast<const char*>(sqlite3_value_text(v[0]));
  if (n == 2 && sqlite3_value_type(v[1]) != SQLITE_NULL) {
    const std::string fmt = reinterpret_cast<const char*>(sqlite3_value_text(v[1]));
    std::optional<std::string> formatted;
    DateTime t(0);
    // The stored type picks the kind of format: numbers take a number format, and a text must read
    // as a datetime or the call ends in ORA-01722. A format that is NULL is passed over, leaving
    // the plain text.
    if (kind == SQLITE_INTEGER || kind == SQLITE_FLOAT) {
      formatted = number_format(sqlite3_value_double(v[0]), fmt);
      if (!formatted) return sqlite3_result_error(c, "ORA-01481: invalid number format model", -1);
    } else if (stored_datetime(static_cast<Session*>(sqlite3_user_data(c)), s, t)) {
      formatted = date_format(t, fmt);
      if (!formatted) return sqlite3_result_error(c, "ORA-01821: date format not recognized", -1);
    } else {
      return sqlite3_result_error(c, "ORA-01722: invalid number", -1);
    }
    s = *formatted;
  }
  sqlite3_result_text(c, s.c_str(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

// ROWID in Oracle's 18 characters of base 64: object, file, block, row.
void fn_rowid(sqlite3_context* c, int, sqlite3_value** v) {
  if (sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(c);
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto n = static_cast<std::uint64_t>(sqlite3_value_int64(v[0]));
  // Writes a number in a fixed count of base 64 digits, the highest first; unused places keep the
  // 'A', which stands for zero.
  auto base64 = [&](std::uint64_t x, int width) {
    std::string out(static_cast<std::size_t>(width), 'A');
    for (int k = width; k-- > 0; x /= 64) out[static_cast<std::size_t>(k)] = kDigits[x % 64];
    return out;
  };
  // The low twelve bits of SQLite's rowid become the row part and the rest is added to the block
  // part. Rowid 4097 therefore gives block 132 and row 1, and neighbouring rows get different
  // texts. Object and file are constants, so ROWIDs of two tables can be equal.
  const std::string id =
      base64(73580, 6) + base64(12, 3) + base64(131 + (n >> 12), 6) + base64(n & 0xFFF, 3);
  sqlite3_result_text(c, id.c_str(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
}

// zv_fit(value, type, table, column): the server's refusal of a value its
// column's declared type does not take, else 1.
void fn_fit(sqlite3_context* c, int, sqlite3_value** v) {
  // A value that fits gives 1, and one that does not raises an SQLite error with an ORA text,
  // which ends the whole statement. ora_of_sqlite() then reports that code to the client. NULL
  // passes, since NOT NULL is a constraint of its own.
  const int kind = sqlite3_value_type(v[0]);
  if (kind == SQLITE_NULL) return sqlite3_result_int(c, 1);
  auto* ses = static_cast<Session*>(sqlite3_user_data(c));
  const std::string type = upper(reinterpret_cast<const char*>(sqlite3_value_text(v[1])));
  const std::string table = reinterpret_cast<const char*>(sqlite3_value_text(v[2]));
  const std::string column = reinterpret_cast<const char*>(sqlite3_value_text(v[3]));
  auto fail_with = [&](const std::string& text) { sqlite3_result_error(c, text.c_str(), -1); };
  const Charset charset = ses->server != nullptr ? ses->server->charset : Charset::al32utf8;
  const Column col = column_of_type(type, max_bytes(charset));
  if (col.dty == kDat || col.dty == kTimestamp || col.dty == kTimestampTZ ||
      col.dty == kTimestampLTZ) {
    const datetime::Kind k = datetime_kind(col.dty);
    if (kind != SQLITE_TEXT)
      return fail_with(std::string("ORA-00932: inconsistent datatypes: expected ") +
                       (k == datetime::Kind::date ? "DATE" : "TIMESTAMP") + " got " +
                       (kind == SQLITE_BLOB ? "BINARY" : "NUMBER"));
    const std::string value = reinterpret_cast<const char*>(sqlite3_value_text(v[0]));
    // A text made by TO_DATE, SYSDATE or a literal during this statement is in the canonical form,
    // which the session's format would often refuse. Having been made by such a function is what
    // lets it through without a second reading.
    if (ses->made_datetimes.contains(value)) return sqlite3_result_int(c, 1);
    datetime::Value parsed;
    if (auto r = datetime::parse(value, nls_format(ses, k), k, parsed))
      return fail_with(ora_text(*r));
    return sqlite3_result_int(c, 1);
  }
  const bool number = col.dty == kNum;
  if (number) {
    if (kind == SQLITE_TEXT || kind == SQLITE_BLOB) return fail_with("ORA-01722: invalid number");
    if (col.precision > 0 && col.scale != -127 && type.rfind("FLOAT", 0) != 0) {
      // Rounded to its scale, the value has no more whole digits than allowed.
      const double x = std::fabs(sqlite3_value_double(v[0]));
      // For NUMBER(5,2) the limit is 10 to the power 3. 999.994 rounds to 999.99 and is taken;
      // 1000 is refused with ORA-01438. Extra decimals are not an error by themselves, they just
      // round.
      const double rounded = std::round(x * std::pow(10.0, col.scale)) / std::pow(10.0, col.scale);
      if (rounded >= std::pow(10.0, col.precision - col.scale))
        return fail_with(
            "ORA-01438: value larger than specified precision allowed for this column");
    }
    return sqlite3_result_int(c, 1);
  }
  const bool text = col.dty == kChr || col.dty == kAfc;
  if (text && type.rfind("VARCHAR2", 0) != 0 && type.rfind("NVARCHAR2", 0) != 0 &&
      type.rfind("CHAR", 0) != 0 && type.rfind("NCHAR", 0) != 0 && type.rfind("VARCHAR", 0) != 0)
    return sqlite3_result_int(c, 1);  // a type the fake keeps as text without a length
  if (text || col.dty == kBin) {
    const std::string value(static_cast<const char*>(sqlite3_value_blob(v[0])),
                            static_cast<std::size_t>(sqlite3_value_bytes(v[0])));
    // Lengths in bytes unless declared in characters (and for the N types).
    const bool in_chars = col.form == kCsNchar || type.find(" CHAR)") != std::string::npos;
    // The unit follows the type: characters for the N types and for lengths declared with CHAR,
    // bytes of the database set otherwise. A RAW value given as text is hexadecimal, two digits
    // for one byte, so its length is halved.
    const std::size_t actual = col.dty == kBin
                                   ? (kind == SQLITE_BLOB ? value.size() : value.size() / 2)
                               : in_chars ? utf8_chars(value)
                                          : charset_bytes(value, charset);
    const std::size_t maximum = col.dty == kBin ? col.size : in_chars ? col.chars : col.size;
    if (actual > maximum)
      return fail_with("ORA-12899: value too large for column \"" + ses->user + "\".\"" + table +
                       "\".\"" + column + "\" (actual: " + std::to_string(actual) +
                       ", maximum: " + std::to_string(maximum) + ")");
  }
  sqlite3_result_int(c, 1);
}
// zv_pad(value, type): a CHAR or NCHAR value blank-padded to its column's
// length, in bytes or in characters as the type declares it.
void fn_pad(sqlite3_context* c, int, sqlite3_value** v) {
  // Numbers, blobs and NULL are handed back as they are; padding has a meaning for text alone.
  if (sqlite3_value_type(v[0]) != SQLITE_TEXT) return sqlite3_result_value(c, v[0]);
  auto* ses = static_cast<Session*>(sqlite3_user_data(c));
  const std::string type = upper(reinterpret_cast<const char*>(sqlite3_value_text(v[1])));
  const Charset charset = ses->server != nullptr ? ses->server->charset : Charset::al32utf8;
  const Column col = column_of_type(type, max_bytes(charset));
  std::string value(reinterpret_cast<const char*>(sqlite3_value_text(v[0])),
                    static_cast<std::size_t>(sqlite3_value_bytes(v[0])));
  const bool in_chars = col.form == kCsNchar || type.find(" CHAR)") != std::string::npos;
  const std::size_t length = in_chars ? utf8_chars(value) : charset_bytes(value, charset);
  const std::size_t maximum = in_chars ? col.chars : col.size;
  // Under CHAR(5), 'ab' gets three blanks. A value already at its length is returned unchanged, so
  // padding twice has the same result as padding once, which the triggers depend on. A longer
  // value is not cut here; refusing it is the work of zv_fit.
  if (length < maximum) value.append(maximum - length, ' ');
  sqlite3_result_text(c, value.c_str(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
}
void fn_user(sqlite3_context* c, int, sqlite3_value**) {
  auto* s = static_cast<Session*>(sqlite3_user_data(c));
  sqlite3_result_text(c, s->user.c_str(), -1, SQLITE_TRANSIENT);
}
// A datetime value a function of the statement made, kept as made.
void result_datetime(sqlite3_context* c, const std::string& value) {
  // The value is remembered for the running statement, and execute() empties the set before the
  // next one. zv_fit looks it up by its exact text.
  if (auto* ses = static_cast<Session*>(sqlite3_user_data(c))) ses->made_datetimes.insert(value);
  sqlite3_result_text(c, value.c_str(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
}
void fn_sysdate(sqlite3_context* c, int, sqlite3_value**) { result_datetime(c, now_text(false)); }
void fn_systimestamp(sqlite3_context* c, int, sqlite3_value**) {
  result_datetime(c, now_text(true));
}

// TO_DATE, TO_TIMESTAMP and TO_TIMESTAMP_TZ: text read under the format
// given, or the session's (the NLS language argument is not read).
template <datetime::Kind kKind>
void fn_to_datetime(sqlite3_context* c, int n, sqlite3_value** v) {
  if (sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(c);
  auto* ses = static_cast<Session*>(sqlite3_user_data(c));
  const std::string text = reinterpret_cast<const char*>(sqlite3_value_text(v[0]));
  std::string format = nls_format(ses, kKind);
  if (n >= 2) {
    // An explicit NULL as the format makes the result NULL, which differs from leaving the
    // argument out, where the session's format applies.
    if (sqlite3_value_type(v[1]) == SQLITE_NULL) return sqlite3_result_null(c);
    format = reinterpret_cast<const char*>(sqlite3_value_text(v[1]));
  }
  datetime::Value value;
  if (auto r = datetime::parse(text, format, kKind, value))
    return sqlite3_result_error(c, ora_text(*r).c_str(), -1);
  result_datetime(c, datetime::canonical(value, kKind));
}

// DATE 'YYYY-MM-DD' and TIMESTAMP 'YYYY-MM-DD HH24:MI:SS[.FF][ zone]': the
// ANSI literals, whose form is fixed whatever the session's.
void fn_date_literal(sqlite3_context* c, int, sqlite3_value** v) {
  const std::string text = reinterpret_cast<const char*>(sqlite3_value_text(v[0]));
  datetime::Value value;
  auto r = datetime::parse(text, "YYYY-MM-DD", datetime::Kind::date, value);
  // The parser may be content with fewer separators, but the ANSI literal has a fixed form with
  // two hyphens. They are counted in the text to hold it to that form.
  if (!r && std::count(text.begin(), text.end(), '-') < 2)
    r = datetime::Refusal{1861, "literal does not match format string"};
  if (r) {
    // Left-over text after a complete value would be ORA-01830 from the parser. For a literal it
    // is reported as ORA-01861 instead, the same answer as for other texts that do not have the
    // form.
    if (r->code == 1830) r = datetime::Refusal{1861, "literal does not match format string"};
    return sqlite3_result_error(c, ora_text(*r).c_str(), -1);
  }
  result_datetime(c, datetime::canonical(value, datetime::Kind::date));
}
void fn_timestamp_literal(sqlite3_context* c, int, sqlite3_value** v) {
  const std::string text = reinterpret_cast<const char*>(sqlite3_value_text(v[0]));
  datetime::Value value;
  if (auto r = datetime::parse(text, "YYYY-MM-DD HH24:MI:SS.FF TZR",
                               datetime::Kind::timestamp_tz, value)) {
    if (r->code == 1830) r = datetime::Refusal{1861, "literal does not match format string"};
    return sqlite3_result_error(c, ora_text(*r).c_str(), -1);
  }
  // The format used for reading allows a zone without requiring it. The result is a TIMESTAMP WITH
  // TIME ZONE when the text named one, else a plain TIMESTAMP.
  result_datetime(c, datetime::canonical(value, value.has_tz ? datetime::Kind::timestamp_tz
                                                            : datetime::Kind::timestamp));
}
void fn_sys_context(sqlite3_context* c, int, sqlite3_value** v) {
  auto* s = static_cast<Session*>(sqlite3_user_data(c));
  const auto* ns = sqlite3_value_text(v[0]);
  const auto* key = sqlite3_value_text(v[1]);
  // Other namespaces than USERENV give NULL, and so does an unknown key further down, so a query
  // that asks for more than the fake knows still runs.
  if (ns == nullptr || key == nullptr || upper(reinterpret_cast<const char*>(ns)) != "USERENV")
    return sqlite3_result_null(c);
  const std::string k = upper(reinterpret_cast<const char*>(key));
  const json& server = s->server->fixture.value("server", json::object());
  std::string out;
  if (k == "SESSION_USER" || k == "CURRENT_SCHEMA" || k == "CURRENT_USER")
    out = s->user;
  else if (k == "SERVICE_NAME")
    out = s->server->service;
  else if (k == "DB_NAME" || k == "CON_NAME")
    out = server.value("name", "FREE");
  else if (k == "DATABASE_ROLE")
    out = server.value("role", "PRIMARY");
  else if (k == "SID")
    out = std::to_string(s->key.sid);
  else
    return sqlite3_result_null(c);
  sqlite3_result_text(c, out.c_str(), -1, SQLITE_TRANSIENT);
}
void fn_session_serial(sqlite3_context* c, int, sqlite3_value**) {
  auto* s = static_cast<Session*>(sqlite3_user_data(c));
  if (s->server->fixture.value("refuse_jdwp", false))
    return sqlite3_result_error(c,
                                "ORA-06550: line 1, column 7:\nPLS-00904: insufficient privilege "
                                "to access object DBMS_DEBUG_JDWP",
                                -1);
  sqlite3_result_int64(c, static_cast<sqlite3_int64>(s->key.serial));
}
void fn_hextoraw(sqlite3_context* c, int, sqlite3_value** v) {
  const auto* t = reinterpret_cast<const char*>(sqlite3_value_text(v[0]));
  if (t == nullptr) return sqlite3_result_null(c);
  std::string out;
  for (std::size_t i = 0; t[i] != 0 && t[i + 1] != 0; i += 2) {
    char b[3] = {t[i], t[i + 1], 0};
    out += static_cast<char>(std::strtol(b, nullptr, 16));
  }
  sqlite3_result_blob(c, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}
void fn_rpad(sqlite3_context* c, int n, sqlite3_value** v) {
  const auto* t = reinterpret_cast<const char*>(sqlite3_value_text(v[0]));
  if (t == nullptr) return sqlite3_result_null(c);
  const auto len = static_cast<std::size_t>(std::max<sqlite3_int64>(0, sqlite3_value_int64(v[1])));
  const char* pad = n > 2 ? reinterpret_cast<const char*>(sqlite3_value_text(v[2])) : " ";
  std::string out(t);
  if (pad == nullptr || *pad == 0) pad = " ";
  const std::size_t pl = std::strlen(pad);
  // The pad text is repeated from its start and cut where the length is reached: RPAD('ab', 5,
  // 'xy') gives 'abxyx'. When the text is already longer the loop does not run and the resize
  // after it shortens the text, so RPAD('abcdef', 3) gives 'abc'.
  for (std::size_t i = 0; out.size() < len; ++i) out += pad[i % pl];
  out.resize(std::min(out.size(), len));
  sqlite3_result_text(c, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

// zv_sleep(ms): a statement that runs as long as asked, stopped by a break or
// a cancel as the server's own waits are.
void fn_zv_sleep(sqlite3_context* c, int, sqlite3_value** v) {
  auto* s = static_cast<Session*>(sqlite3_user_data(c));
  std::unique_lock lock(s->mu);
  // Waiting releases the session's mutex, so OCIBreak on another thread can set `brk` and wake it.
  // The wait returns true when broken and false when the time is up, and the predicate also
  // catches a break that came just before the wait began.
  if (s->cv.wait_for(lock, std::chrono::milliseconds(sqlite3_value_int64(v[0])),
                     [&] { return s->brk; }))
    return sqlite3_result_error(c, "ORA-01013: user requested cancel of current operation", -1);
  sqlite3_result_int(c, 0);
}

// The right operand of a division: zero is ORA-01476, where SQLite gives NULL.
void fn_divisor(sqlite3_context* c, int, sqlite3_value** v) {
  const int kind = sqlite3_value_numeric_type(v[0]);
  // The numeric type is asked for, so a text such as '0' is caught as a zero divisor as well. NULL
  // is neither integer nor float and passes through, which makes the division NULL.
  if ((kind == SQLITE_INTEGER || kind == SQLITE_FLOAT) && sqlite3_value_double(v[0]) == 0.0)
    return sqlite3_result_error(c, "ORA-01476: divisor is equal to zero", -1);
  sqlite3_result_value(c, v[0]);
}

// MOD(m, 0) is m in Oracle; otherwise the sign of m, as SQLite's.
void fn_mod(sqlite3_context* c, int, sqlite3_value** v) {
  if (sqlite3_value_type(v[0]) == SQLITE_NULL || sqlite3_value_type(v[1]) == SQLITE_NULL)
    return sqlite3_result_null(c);
  const int km = sqlite3_value_numeric_type(v[0]), kn = sqlite3_value_numeric_type(v[1]);
  if (km == SQLITE_INTEGER && kn == SQLITE_INTEGER) {
    const sqlite3_int64 m = sqlite3_value_int64(v[0]), n = sqlite3_value_int64(v[1]);
    if (n == 0) return sqlite3_result_int64(c, m);
    // A remainder by -1 is 0 for every integer. It is answered here because the smallest 64-bit
    // integer % -1 overflows, which is undefined in C++ and stops the program on common
    // processors.
    if (n == -1) return sqlite3_result_int64(c, 0);
    return sqlite3_result_int64(c, m % n);
  }
  const double m = sqlite3_value_double(v[0]), n = sqlite3_value_double(v[1]);
  if (n == 0.0) return sqlite3_result_double(c, m);
  sqlite3_result_double(c, std::fmod(m, n));
}

void register_functions(Session* s) {
  sqlite3* db = s->db;
  // The deterministic flag lets SQLite reuse a result for equal arguments. It is given to
  // functions that depend on their arguments; TO_CHAR, TO_DATE, SYSDATE and others that read the
  // session or the clock are registered without it and get the session as user data.
  const int f = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
  sqlite3_create_function(db, "zv_divisor", 1, f, nullptr, fn_divisor, nullptr, nullptr);
  sqlite3_create_function(db, "MOD", 2, f, nullptr, fn_mod, nullptr, nullptr);
  sqlite3_create_function(db, "NVL", 2, f, nullptr, fn_nvl, nullptr, nullptr);
  sqlite3_create_function(db, "NVL2", 3, f, nullptr, fn_nvl2, nullptr, nullptr);
  sqlite3_create_function(db, "DECODE", -1, f, nullptr, fn_decode, nullptr, nullptr);
  sqlite3_create_function(db, "TO_CHAR", 1, SQLITE_UTF8, s, fn_to_char, nullptr, nullptr);
  sqlite3_create_function(db, "TO_CHAR", 2, SQLITE_UTF8, s, fn_to_char, nullptr, nullptr);
  sqlite3_create_function(db, "HEXTORAW", 1, f, nullptr, fn_hextoraw, nullptr, nullptr);
  sqlite3_create_function(db, "RPAD", 2, f, nullptr, fn_rpad, nullptr, nullptr);
  sqlite3_create_function(db, "RPAD", 3, f, nullptr, fn_rpad, nullptr, nullptr);
  sqlite3_create_function(db, "zv_user", 0, SQLITE_UTF8, s, fn_user, nullptr, nullptr);
  sqlite3_create_function(db, "zv_sysdate", 0, SQLITE_UTF8, s, fn_sysdate, nullptr, nullptr);
  sqlite3_create_function(db, "zv_systimestamp", 0, SQLITE_UTF8, s, fn_systimestamp, nullptr,
                          nullptr);
  for (int n = 1; n <= 3; ++n) {
    sqlite3_create_function(db, "TO_DATE", n, SQLITE_UTF8, s,
                            fn_to_datetime<datetime::Kind::date>, nullptr, nullptr);
    sqlite3_create_function(db, "TO_TIMESTAMP", n, SQLITE_UTF8, s,
                            fn_to_datetime<datetime::Kind::timestamp>, nullptr, nullptr);
    sqlite3_create_function(db, "TO_TIMESTAMP_TZ", n, SQLITE_UTF8, s,
                            fn_to_datetime<datetime::Kind::timestamp_tz>, nullptr, nullptr);
  }
  sqlite3_create_function(db, "zv_date_literal", 1, SQLITE_UTF8, s, fn_date_literal, nullptr,
                          nullptr);
  sqlite3_create_function(db, "zv_timestamp_literal", 1, SQLITE_UTF8, s, fn_timestamp_literal,
                          nullptr, nullptr);
  sqlite3_create_function(db, "SYS_CONTEXT", 2, SQLITE_UTF8, s, fn_sys_context, nullptr, nullptr);
  sqlite3_create_function(db, "zv_session_serial", 0, SQLITE_UTF8, s, fn_session_serial, nullptr,
                          nullptr);
  sqlite3_create_function(db, "zv_sleep", 1, SQLITE_UTF8, s, fn_zv_sleep, nullptr, nullptr);
  sqlite3_create_function(db, "zv_rowid", 1, f, nullptr, fn_rowid, nullptr, nullptr);
  // zv_pad is called from triggers kept in the database file. Marking the two functions innocuous
  // lets them run from the schema even on a connection that does not trust it.
  sqlite3_create_function(db, "zv_fit", 4, f | SQLITE_INNOCUOUS, s, fn_fit, nullptr, nullptr);
  sqlite3_create_function(db, "zv_pad", 2, f | SQLITE_INNOCUOUS, s, fn_pad, nullptr, nullptr);
  explain::register_functions(db);
}

// --- Errors ---------------------------------------------------------------------

struct OraError {
  sb4 code;
  std::string message;
  // Counted from the start of the statement as the client sent it, not of the rewritten text,
  // because the client uses it to point at the fault. 0 also stands for an unknown place.
  std::size_t offset = 0;
};

std::string padded_code(sb4 code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "ORA-%05d", code);
  return buf;
}

OraError ora(sb4 code, const std::string& text, std::size_t offset = 0) {
  return {code, padded_code(code) + ": " + text, offset};
}

std::size_t find_ci(const std::string& hay, const std::string& needle) {
  // An empty or missing name gives 0, the start of the statement, so the result can be used as an
  // error offset without a test.
  if (needle.empty()) return 0;
  const std::string h = upper(hay), n = upper(needle);
  auto p = h.find(n);
  return p == std::string::npos ? 0 : p;
}

std::string after(const std::string& msg, std::string_view marker) {
  auto p = msg.find(marker);
  return p == std::string::npos ? std::string() : msg.substr(p + marker.size());
}

// Whether `table` has a foreign key of its own.
bool has_parent_key(sqlite3* db, const std::string& table) {
  // The name must be the stored one. If the query cannot be prepared the table counts as having no
  // foreign key.
  sqlite3_stmt* st = nullptr;
  if (fake_sqlite::prepare(db, "SELECT 1 FROM pragma_foreign_key_list(?1, 'main')", -1, &st,
                           nullptr) != SQLITE_OK)
    return false;
  sqlite3_bind_text(st, 1, table.c_str(), -1, SQLITE_TRANSIENT);
  const bool found = sqlite3_step(st) == SQLITE_ROW;
  sqlite3_finalize(st);
  return found;
}

// SQLite's failure as the error Oracle gives for the same fault.
OraError ora_of_sqlite(const Session* ses, int rc, const std::string& sql) {
  sqlite3* db = ses->db;
  const std::string& user = ses->user;
  // Copied before anything else, since later calls on the same connection replace SQLite's
  // message, and the foreign key case below runs queries of its own.
  const std::string msg = sqlite3_errmsg(db);
  // SQLite's extended codes keep the primary code in the low byte, so a busy snapshot, for
  // example, is still recognised as busy.
  const int base = rc & 0xff;
  if (base == SQLITE_INTERRUPT) return ora(1013, "user requested cancel of current operation");
  // A function of ours that answers as the server would.
  if (msg.starts_with("ORA-") && msg.size() > 11 && msg[9] == ':')
    return {std::atoi(msg.c_str() + 4), msg, 0};
  // A break ended the wait for another session's lock.
  if ((base == SQLITE_BUSY || base == SQLITE_LOCKED) && ses->waiting_broken.load())
    return ora(1013, "user requested cancel of current operation");
  // Reached when no break was noted: the file's own wait ran out. The order of the two tests
  // matters, because a wait ended by a break shows up as busy too and has to be reported as
  // ORA-01013.
  if (base == SQLITE_BUSY || base == SQLITE_LOCKED)
    return ora(54, "resource busy and acquire with NOWAIT specified or timeout expired");
  if (msg.starts_with("no such table: ")) {
    std::string name = after(msg, "no such table: ");
    // SQLite may name the table with its schema, as in "main.T". Just the last part occurs in the
    // client's text, so it alone can be searched for there.
    if (auto dot = name.rfind('.'); dot != std::string::npos) name = name.substr(dot + 1);
    return ora(942, "table or view does not exist", find_ci(sql, name));
  }
  if (msg.starts_with("no such column: ")) {
    std::string name = after(msg, "no such column: ");
    if (auto dot = name.rfind('.'); dot != std::string::npos) name = name.substr(dot + 1);
    // A quoted name is named as written, at its opening quote.
    if (const auto quoted = sql.find("\"" + name + "\""); quoted != std::string::npos)
      return ora(904, "\"" + name + "\": invalid identifier", quoted);
    return ora(904, "\"" + upper(name) + "\": invalid identifier", find_ci(sql, name));
  }
  if (msg.starts_with("no such function: ")) {
    const std::string name = after(msg, "no such function: ");
    return ora(904, "\"" + upper(name) + "\": invalid identifier", find_ci(sql, name));
  }
  if (msg.starts_with("UNIQUE constraint failed") || msg.starts_with("PRIMARY KEY"))
    return ora(1, "unique constraint (" + user + ".SYS_C0010) violated");
  if (msg.starts_with("NOT NULL constraint failed: ")) {
    std::string col = after(msg, "NOT NULL constraint failed: ");
    std::string table, column = col;
    if (auto dot = col.find('.'); dot != std::string::npos)
      table = col.substr(0, dot), column = col.substr(dot + 1);
    // The names as the table keeps them: unquoted ones were upper-cased at CREATE.
    const std::string named = "(\"" + user + "\".\"" + table + "\".\"" + column + "\")";
    if (upper(first_keyword(sql)) == "UPDATE")
      return ora(1407, "cannot update " + named + " to NULL");
    return ora(1400, "cannot insert NULL into " + named);
  }
  if (msg.starts_with("FOREIGN KEY constraint failed")) {
    // SQLite says the same for both ends of a key: a DELETE can only have
    // left children behind, and so can an UPDATE of a table with no key of
    // its own to a parent.
    const std::string head = upper(first_keyword(sql));
    // Example: deleting a parent row that still has children gives ORA-02292, and inserting a
    // child without its parent gives ORA-02291. An UPDATE is read as the parent's side when the
    // table itself refers to no other; a table that is both is reported as the child.
    bool child_found = head == "DELETE";
    if (head == "UPDATE")
      if (const auto t = vviews::changed_table(sql))
        if (const auto stored = txn::stored_table(db, *t))
          child_found = !has_parent_key(db, *stored);
    if (child_found)
      return ora(2292,
                 "integrity constraint (" + user + ".SYS_C0011) violated - child record found");
    return ora(2291,
               "integrity constraint (" + user + ".SYS_C0011) violated - parent key not found");
  }
  if (msg.find("syntax error") != std::string::npos) {
    std::string near = after(msg, "near \"");
    if (auto q = near.find('"'); q != std::string::npos) near = near.substr(0, q);
    return ora(900, "invalid SQL statement", find_ci(sql, near));
  }
  if (msg.starts_with("table ") && msg.find("already exists") != std::string::npos)
    return ora(955, "name is already used by an existing object");
  // The fallback for SQLite messages that match none of the cases. A new kind of failure shows up
  // to the client as ORA-00900 until a case is added above.
  return ora(900, "invalid SQL statement");
}

// --- Sessions ---------------------------------------------------------------------

std::string database_path(const json& fx) {
  return (fs::path(library_folder()) / fx.value("database", "oracle.db")).string();
}

std::string quote_ident(const std::string& s) {
  std::string o = "\"";
  for (char c : s) {
    // A quote inside a name is doubled, so a name from the fixture cannot end the quoted
    // identifier early.
    if (c == '"') o += '"';
    o += c;
  }
  return o + "\"";
}

// Compares the name exactly, case included, and looks at the whole schema list, not just at
// tables.
bool table_exists(sqlite3* db, const std::string& name) {
  sqlite3_stmt* q = nullptr;
  fake_sqlite::prepare(db, "SELECT 1 FROM sqlite_master WHERE name = ?", -1, &q, nullptr);
  sqlite3_bind_text(q, 1, name.c_str(), -1, SQLITE_TRANSIENT);
  const bool exists = sqlite3_step(q) == SQLITE_ROW;
  sqlite3_finalize(q);
  return exists;
}

// Creates DUAL and the fixture's tables once per database file.
// The table a CREATE TABLE or ALTER TABLE names, as the store keeps its name.
std::string table_of_ddl(const std::string& sql) {
  const std::string u = upper(sql);
  std::size_t p = 0;
  for (;;) {
    p = u.find("TABLE", p);
    if (p == std::string::npos) return {};
    // TABLE must stand as a word of its own: MYTABLE is passed over because of the letter before
    // it, and TABLESPACE because no blank follows. When no such word exists the result is empty.
    const bool starts = p == 0 || !std::isalnum(static_cast<unsigned char>(u[p - 1]));
    const bool ends = p + 5 >= u.size() || std::isspace(static_cast<unsigned char>(u[p + 5]));
    p += 5;
    if (starts && ends) break;
  }
  while (p < sql.size() && std::isspace(static_cast<unsigned char>(sql[p]))) ++p;
  std::string name;
  for (;;) {
    if (p < sql.size() && sql[p] == '"') {
      const auto close = sql.find('"', p + 1);
      if (close == std::string::npos) return {};
      name = sql.substr(p + 1, close - p - 1);
      p = close + 1;
    } else {
      const std::size_t from = p;
      while (p < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[p])) || sql[p] == '_' ||
                                sql[p] == '$' || sql[p] == '#'))
        ++p;
      name = upper(sql.substr(from, p - from));
    }
    // For ALTER TABLE hr."Emp" the first round reads HR and meets the dot, and the second reads
    // Emp exactly as quoted. The name after the last dot is the one returned.
    if (p < sql.size() && sql[p] == '.') {
      ++p;  // a schema prefix: the name follows
      continue;
    }
    return name;
  }
}

// Oracle keeps a CHAR or NCHAR value blank-padded to its length; a trigger
// per such column pads what an INSERT or UPDATE writes.
void blank_pad_char_columns(sqlite3* db, const std::string& ddl) {
  const std::string table = table_of_ddl(ddl);
  if (table.empty()) return;
  sqlite3_stmt* st = nullptr;
  if (fake_sqlite::prepare(db, "SELECT name, type FROM pragma_table_info(?)", -1, &st, nullptr) !=
      SQLITE_OK)
    return;
  sqlite3_bind_text(st, 1, table.c_str(), -1, SQLITE_TRANSIENT);
  std::vector<std::pair<std::string, std::string>> columns;
  while (sqlite3_step(st) == SQLITE_ROW) {
    const std::string type = upper(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
    // The type text is kept along with the name because the trigger passes it to zv_pad, which
    // works out the length and its unit from it on each write.
    if (type.starts_with("CHAR") || type.starts_with("NCHAR"))
      columns.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), type);
  }
  sqlite3_finalize(st);
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const auto& [column, type] = columns[i];
    std::string literal = "'";
    for (char c : type) literal += c == '\'' ? std::string("''") : std::string(1, c);
    literal += "'";
    const std::string t = quote_ident(table), c = quote_ident(column);
    // The row has already been written when the trigger runs, so it is found again by its rowid
    // and its column rewritten in place.
    const std::string set = " BEGIN UPDATE " + t + " SET " + c + " = zv_pad(NEW." + c + ", " +
                            literal + ") WHERE rowid = NEW.rowid; END";
    const std::string stem = "zv_pad_" + std::to_string(i) + "_";
    // One trigger covers INSERT and one UPDATE of the column. The UPDATE inside the first may fire
    // the second, which pads an already padded value and changes nothing. The triggers live in the
    // file, so a connection that writes the table must have zv_pad registered. IF NOT EXISTS lets
    // this run again after each ALTER.
    const std::string sql =
        "CREATE TRIGGER IF NOT EXISTS " + quote_ident(stem + "i_" + table + "_" + column) +
        " AFTER INSERT ON " + t + " WHEN NEW." + c + " IS NOT NULL" + set + ";" +
        "CREATE TRIGGER IF NOT EXISTS " + quote_ident(stem + "u_" + table + "_" + column) +
        " AFTER UPDATE OF " + c + " ON " + t + " WHEN NEW." + c + " IS NOT NULL" + set + ";";
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  }
}

// How long a session waits for another one's write of the shared file.
constexpr int kFileWaitMs = 30000;

// SQLite's message when the database could not be set up (another process
// held it past the wait), else empty: the logon is refused rather than left on
// half a database.
std::string set_up_database(sqlite3* db, const json& fx) {
  // This keeps threads of one process from setting up at the same time; BEGIN IMMEDIATE below does
  // it between processes. record() takes the same mutex, so a refusal is returned as text and
  // written to the transcript by the caller.
  std::lock_guard lock(g_mu);
  // Only reads once the database is set up: a logon must not wait for
  // another session's open transaction.
  const auto tables = fx.value("tables", json::array());
  const auto ready = [&] {
    bool all = table_exists(db, "DUAL") && explain::plan_table_ready(db, fx);
    for (const auto& t : tables) all = all && table_exists(db, t.value("name", ""));
    return all;
  };
  if (ready()) return {};
  // Other processes load this library over the same file: the tables and
  // their rows appear together, in one transaction, or not at all. The one
  // that waited finds them made by the other.
  // SQLite skips its busy wait in a few cases (a database turning to WAL
  // under another connection among them), so the fake waits on its own too,
  // with SQLite's wait held to what is left of one deadline.
  using Clock = std::chrono::steady_clock;
  const auto give_up = Clock::now() + std::chrono::seconds(30);
  int begun = SQLITE_BUSY;
  for (auto left = give_up - Clock::now(); left > Clock::duration::zero();
       left = give_up - Clock::now()) {
    // SQLite's wait gets just the time left until the deadline, so several rounds together do not
    // exceed the thirty seconds. The usual wait is put back after the loop.
    sqlite3_busy_timeout(
        db, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
    begun = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    // Success ends the loop, and so does any other failure, because trying again helps against a
    // busy file alone. The result is examined after the loop.
    if (begun != SQLITE_BUSY) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  sqlite3_busy_timeout(db, kFileWaitMs);
  if (begun != SQLITE_OK) return sqlite3_errmsg(db);
  // Looked at again now that the write lock is held: another process may have made the tables
  // while this one waited. Without this second look its rows would be inserted twice.
  if (ready()) {
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    return {};
  }
  explain::set_up_plan_table(db, fx);
  const bool dual_exists = table_exists(db, "DUAL");
  if (!dual_exists) {
    // The type is written as one quoted string because SQLite takes a string as a type name,
    // including forms such as 'VARCHAR2(20 CHAR)' that it could not parse bare. describe() removes
    // the quotes again.
    sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS DUAL (DUMMY 'VARCHAR2(1)')", nullptr, nullptr,
                 nullptr);
    sqlite3_exec(db, "INSERT INTO DUAL SELECT 'X' WHERE NOT EXISTS (SELECT 1 FROM DUAL)", nullptr,
                 nullptr, nullptr);
  }
  for (const auto& t : tables) {
    const std::string name = t.value("name", "");
    if (table_exists(db, name)) continue;
    std::string ddl = "CREATE TABLE " + quote_ident(name) + " (";
    const auto cols = t.value("columns", json::array());
    for (std::size_t i = 0; i < cols.size(); ++i) {
      if (i) ddl += ", ";
      ddl +=
          quote_ident(cols[i][0].get<std::string>()) + " '" + cols[i][1].get<std::string>() + "'";
    }
    ddl += ")";
    sqlite3_exec(db, ddl.c_str(), nullptr, nullptr, nullptr);
    // "generate": N rows numbered 1..N in the first column, "row n" in the others.
    if (const int count = t.value("generate", 0); count > 0 && !cols.empty()) {
      // With three rows and two columns this inserts (1, 'row 1'), (2, 'row 2') and (3, 'row 3').
      // The recursion goes on while n is below the count, so a count of 1 yields the starting row
      // alone.
      std::string values = "n";
      for (std::size_t i = 1; i < cols.size(); ++i) values += ", 'row ' || n";
      const std::string gen =
          "WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g "
          "WHERE n < " +
          std::to_string(count) + ") INSERT INTO " + quote_ident(name) + " SELECT " + values +
          " FROM g";
      sqlite3_exec(db, gen.c_str(), nullptr, nullptr, nullptr);
    }
    for (const auto& row : t.value("rows", json::array())) {
      std::string ins = "INSERT INTO " + quote_ident(name) + " VALUES (";
      for (std::size_t i = 0; i < row.size(); ++i) ins += i ? ",?" : "?";
      ins += ")";
      sqlite3_stmt* st = nullptr;
      fake_sqlite::prepare(db, ins.c_str(), -1, &st, nullptr);
      for (std::size_t i = 0; i < row.size(); ++i) {
        const int k = static_cast<int>(i + 1);
        const auto& v = row[i];
        // The JSON type picks the stored type. Two object forms stand for values that JSON cannot
        // hold well: "hex" for bytes, and "repeat" with "times" for a long text. Whatever is left
        // is stored as text, a non-string as its JSON spelling.
        if (v.is_null())
          sqlite3_bind_null(st, k);
        else if (v.is_number_integer())
          sqlite3_bind_int64(st, k, v.get<sqlite3_int64>());
        else if (v.is_number())
          sqlite3_bind_double(st, k, v.get<double>());
        else if (v.is_object() && v.contains("hex")) {
          const std::string h = v["hex"].get<std::string>();
          std::string bytes;
          for (std::size_t j = 0; j + 1 < h.size(); j += 2)
            bytes += static_cast<char>(std::stoi(h.substr(j, 2), nullptr, 16));
          // `bytes` ends with this block, before the statement is stepped, so SQLite has to make
          // its own copy of it.
          sqlite3_bind_blob(st, k, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
        } else if (v.is_object() && v.contains("repeat")) {
          std::string s;
          const std::string unit = v["repeat"].get<std::string>();
          const auto times = v.value("times", 1);
          for (int j = 0; j < times; ++j) s += unit;
          sqlite3_bind_text(st, k, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        } else
          sqlite3_bind_text(st, k, v.is_string() ? v.get<std::string>().c_str() : v.dump().c_str(),
                            -1, SQLITE_TRANSIENT);
      }
      sqlite3_step(st);
      sqlite3_finalize(st);
    }
  }
  // The set-up counts when the commit went through. Otherwise the message goes back and
  // OCISessionBegin refuses the logon.
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return {};
  return sqlite3_errmsg(db);
}

// The fixture's fault for this statement, if any; a fault with "times" is
// used up after that many statements.
std::optional<json> fault_for(const json& fx, const std::string& sql) {
  const auto faults = fx.value("faults", json::array());
  for (std::size_t i = 0; i < faults.size(); ++i) {
    const auto& f = faults[i];
    const std::string match = f.value("match", "");
    // An empty "match" applies to each statement. Otherwise the text has to occur in the statement
    // exactly, in the same case, since this is a plain search.
    if (!match.empty() && sql.find(match) == std::string::npos) continue;
    std::lock_guard lock(g_mu);
    // A used-up fault is passed over and the search goes on, so two faults with the same text play
    // in turn: the first with "times": 2 answers two statements, the second answers the third. At
    // most one fault is returned for a statement.
    if (f.contains("times") && g_fault_uses[i] >= f["times"].get<int>()) continue;
    ++g_fault_uses[i];
    return f;
  }
  return std::nullopt;
}

// --- Statement execution ------------------------------------------------------------

ub2 stmt_type_of(const std::string& kw) {
  // The numbers are OCI's own statement type codes, which the client reads as an attribute. Code 1
  // also has a meaning inside this library: OCIStmtExecute allows zero iterations for queries
  // alone. A statement such as COMMIT gives 0.
  if (kw == "SELECT" || kw == "WITH") return 1;
  if (kw == "UPDATE") return 2;
  if (kw == "DELETE") return 3;
  if (kw == "INSERT") return 4;
  if (kw == "CREATE") return 5;
  if (kw == "DROP") return 6;
  if (kw == "ALTER") return 7;
  if (kw == "BEGIN") return 8;
  if (kw == "DECLARE") return 9;
  if (kw == "CALL") return 10;
  if (kw == "MERGE") return 16;
  return 0;
}

bool quoted_in(const std::string& sql, const std::string& name) {
  return sql.find("\"" + name + "\"") != std::string::npos;
}

Charset charset_of(const Stmt* s) {
  return s->ses != nullptr && s->ses->server != nullptr ? s->ses->server->charset
                                                        : Charset::al32utf8;
}

// Must run after the first step, because a column without a declared type is described from the
// first row's value. The result is what OCIParamGet hands out and what bounds the positions of the
// defines.
void describe(Stmt* s) {
  s->columns.clear();
  const int n = sqlite3_column_count(s->st);
  for (int i = 0; i < n; ++i) {
    const char* decl = sqlite3_column_decltype(s->st, i);
    Column c;
    if (decl != nullptr) {
      std::string d = decl;
      // Removes the quotes that the set-up puts round a type, so 'NUMBER(5,2)' is read like
      // NUMBER(5,2).
      if (d.size() >= 2 && (d.front() == '\'' || d.front() == '"')) d = d.substr(1, d.size() - 2);
      c = column_of_type(d, max_bytes(charset_of(s)));
    } else if (s->has_row) {
      // An expression such as COUNT(*) has no declared type, so the value in the first row
      // decides. With no row at all it is described as VARCHAR2(4000).
      switch (sqlite3_column_type(s->st, i)) {
        case SQLITE_INTEGER:
        case SQLITE_FLOAT:
          c = column_of_type("NUMBER");
          break;
        case SQLITE_BLOB:
          c = column_of_type("RAW(2000)");
          break;
        default:
          c = column_of_type("VARCHAR2(4000)");
      }
    } else {
      c = column_of_type("VARCHAR2(4000)");
    }
    // Byte size and character count are both replaced, so a client that sizes its buffers from
    // either ends up with one that is too small for longer values.
    if (s->narrow != 0 && (c.dty == kChr || c.dty == kAfc)) c.size = c.chars = s->narrow;
    const std::string name = sqlite3_column_name(s->st, i);
    // Oracle upper-cases unquoted names, where SQLite returns them as written. A name that occurs
    // in double quotes in the statement keeps its case.
    c.name = quoted_in(s->sql, name) ? name : upper(name);
    s->columns.push_back(std::move(c));
  }
}

constexpr sb4 kContinue = -24200;
constexpr ub1 kFirstPiece = 1;
constexpr ub1 kNextPiece = 2;
// The most a piece carries, whatever buffer the callback offers: the network
// brings a long value in parts.
constexpr std::size_t kPieceBytes = 48 * 1024;

// The indicator of a value cut to `kept` of its `whole` bytes: its length, or
// -2 when that does not fit the indicator.
sb2 cut_indicator(std::size_t whole) { return whole > 32767 ? -2 : static_cast<sb2>(whole); }

// Hands a value (nullopt: NULL) to a define in dynamic mode, piece by piece,
// in the buffers its callback gives; at most the define's size is handed.
std::optional<OraError> deliver_pieces(Define& d, ub4 r, const std::optional<std::string>& value,
                                       bool& truncated) {
  if (d.callback == nullptr) return ora(24300, "bad value for mode");
  const std::size_t whole = value ? value->size() : 0;
  // The define's size is the total for the value, not for one piece. A negative size counts as
  // zero, which makes a non-empty value truncated right away.
  const std::size_t limit =
      std::min<std::size_t>(whole, static_cast<std::size_t>(std::max<orasb8>(d.size, 0)));
  ub1 piece = kFirstPiece;
  for (std::size_t at = 0;;) {
    void* buf = nullptr;
    ub4* alen = nullptr;
    void* ind = nullptr;
    ub2* rcode = nullptr;
    // The callback is asked once per piece and sets the four addresses for it. An answer other
    // than "continue" ends the fetch with an error, and the pieces already handed over stay with
    // the client.
    if (d.callback(d.ctx, &d, r, &buf, &alen, &piece, &ind, &rcode) != kContinue)
      return ora(24343, "user defined callback error");
    auto* indp = static_cast<sb2*>(ind);
    if (!value) {
      if (indp == nullptr) return ora(1405, "fetched column value is NULL");
      *indp = -1;
      if (alen != nullptr) *alen = 0;
      if (rcode != nullptr) *rcode = 1405;
      return std::nullopt;
    }
    // The length works in both directions: on return from the callback it holds the room offered,
    // and it is then overwritten with the bytes delivered. Without it neither is known.
    if (alen == nullptr || (buf == nullptr && *alen > 0))
      return ora(3130, "the buffer for the next piece to be fetched is required");
    // A value of 100000 bytes with buffers of 65536 arrives in three pieces of 49152, 49152 and
    // 1696 bytes: the limit per piece is below the buffer, and the last piece is what is left.
    const std::size_t n = std::min<std::size_t>({*alen, limit - at, kPieceBytes});
    if (n > 0) std::memcpy(buf, value->data() + at, n);
    *alen = static_cast<ub4>(n);
    at += n;
    // Tested after copying, so an empty value is complete after a single call with length 0.
    // Indicator and return code are written with the last piece, when it is known whether the
    // value was cut.
    if (at == limit) {
      if (limit < whole) {
        if (indp == nullptr) return ora(1406, "fetched column value was truncated");
        truncated = true;
        *indp = cut_indicator(whole);
        if (rcode != nullptr) *rcode = 1406;
      } else {
        if (indp != nullptr) *indp = 0;
        if (rcode != nullptr) *rcode = 0;
      }
      return std::nullopt;
    }
    // A callback that offers no room while data remains would make this loop run forever, so it is
    // answered with an error.
    if (n == 0) return ora(3130, "the buffer for the next piece to be fetched is required");
    piece = kNextPiece;
  }
}

// Character data in the database set, converted into the client's set (UTF-8) at fetch.
bool in_database_charset(const Column& c) {
  // The N types are left out because they are stored in the national set, where a single-byte
  // database set does not limit them.
  return (c.dty == kChr || c.dty == kAfc || c.dty == kLng || c.dty == kClob) && c.form != kCsNchar;
}

// Copies the current SQLite row into row `r` of the define buffers, at most
// each buffer's size: a cut value gets its indicator and return code, and
// sets `truncated`. A NULL or a cut without an indicator is refused.
// A stored value: the fake's own form, or a text the session's format took.
bool read_datetime(const Session* ses, const std::string& text, datetime::Kind kind,
                   DateTime& t) {
  // The canonical form is tried first and does not depend on the session. The second attempt is
  // for a text inserted under the session's format; datetime::parse returns a refusal, so a result
  // there means failure.
  if (parse_datetime(text, t)) return true;
  datetime::Value v;
  if (datetime::parse(text, nls_format(ses, kind), kind, v)) return false;
  t.year = static_cast<sb2>(v.year), t.month = static_cast<ub1>(v.month),
  t.day = static_cast<ub1>(v.day), t.hour = static_cast<ub1>(v.hour),
  t.minute = static_cast<ub1>(v.minute), t.second = static_cast<ub1>(v.second),
  t.ns = static_cast<ub4>(v.ns);
  // Division and remainder round towards zero in C++, so -330 minutes become -5 and -30, the same
  // signed pair that parse_datetime() makes.
  t.tzh = static_cast<sb1>(v.tz_minutes / 60), t.tzm = static_cast<sb1>(v.tz_minutes % 60);
  return true;
}
bool read_datetime(const Stmt* s, const std::string& text, ub2 dty, DateTime& t) {
  return read_datetime(s->ses, text, datetime_kind(dty), t);
}
bool stored_datetime(const Session* ses, const std::string& text, DateTime& t) {
  // The value's own type is not known here, so the session's three formats are tried in turn,
  // beginning with the one that can hold the most. The first that reads the text wins.
  for (auto kind : {datetime::Kind::timestamp_tz, datetime::Kind::timestamp, datetime::Kind::date})
    if (read_datetime(ses, text, kind, t)) return true;
  return false;
}

std::optional<OraError> copy_row(Stmt* s, ub4 r, bool& truncated) {
  const Charset charset = charset_of(s);
  for (auto& [pos, d] : s->defines) {
    const int i = static_cast<int>(pos) - 1;
    // A define can outlast the query it was made for: when the statement is executed again with
    // fewer columns, the positions beyond them are skipped.
    if (i < 0 || i >= static_cast<int>(s->columns.size())) continue;
    const Column& col = s->columns[static_cast<std::size_t>(i)];
    const bool null = sqlite3_column_type(s->st, i) == SQLITE_NULL;
    std::string text = null ? std::string() : value_text(s->st, i);
    if (charset != Charset::al32utf8 && in_database_charset(col))
      text = through_charset(text, charset);
    if (d->dynamic) {
      if (auto e = deliver_pieces(*d, r, null ? std::nullopt : std::optional<std::string>(text),
                                  truncated))
        return e;
      continue;
    }
    sb2* ind = d->ind != nullptr ? d->ind + r : nullptr;
    ub4* rlen = d->rlen != nullptr ? d->rlen + r : nullptr;
    ub2* rcode = d->rcode != nullptr ? d->rcode + r : nullptr;
    // For an array fetch the cells lie one behind the other, each `size` bytes long. With size 20,
    // row 3 starts at byte 60.
    char* cell = static_cast<char*>(d->valuep) +
                 static_cast<std::size_t>(r) * static_cast<std::size_t>(d->size);
    // Only descriptor types hold an array of pointers.
    auto desc = [&] { return static_cast<void**>(d->valuep)[r]; };
    if (null) {
      // NULL can be reported through the indicator alone, since the cell itself has no value for
      // it. Without an indicator the fetch stops with ORA-01405 and does not leave the client with
      // stale bytes.
      if (ind == nullptr) return ora(1405, "fetched column value is NULL");
      *ind = -1;
      if (rlen) *rlen = 0;
      if (rcode) *rcode = 1405;
      continue;
    }
    if (ind) *ind = 0;
    if (rcode) *rcode = 0;
    switch (d->dty) {
      case kChr:
      case kBin: {
        // No terminator is written: the client learns the length from `rlen`. The cell must hold
        // `size` bytes, of which at most that many are written.
        const auto room = static_cast<std::size_t>(std::max<orasb8>(d->size, 0));
        const std::size_t n = std::min(text.size(), room);
        std::memcpy(cell, text.data(), n);
        if (rlen) *rlen = static_cast<ub4>(n);
        if (n < text.size()) {
          if (ind == nullptr) return ora(1406, "fetched column value was truncated");
          truncated = true;
          *ind = cut_indicator(text.size());
          if (rcode) *rcode = 1406;
        }
        break;
      }
      case kBDouble: {
        double v = sqlite3_column_type(s->st, i) == SQLITE_TEXT ? std::strtod(text.c_str(), nullptr)
                                                                : sqlite3_column_double(s->st, i);
        // SQLite stores 64-bit floats. For a BINARY_FLOAT the value is rounded to 32 bits and
        // widened again, so that 0.1 shows the digits that a real BINARY_FLOAT would.
        if (col.single_float) v = static_cast<double>(static_cast<float>(v));
        std::memcpy(cell, &v, sizeof v);
        if (rlen) *rlen = sizeof v;
        break;
      }
      case kInt: {
        const auto v = static_cast<std::int32_t>(sqlite3_column_int64(s->st, i));
        std::memcpy(cell, &v, sizeof v);
        break;
      }
      case kDat: {
        DateTime t(0);
        read_datetime(s, text, kDat, t);
        // Oracle's seven-byte DATE: century and year of the century each plus 100, month and day
        // as they are, and hour, minute and second each plus 1. The year 2024 at 14:07:09 gives
        // 120, 124, month, day, 15, 8, 10.
        unsigned char b[7] = {static_cast<unsigned char>(t.year / 100 + 100),
                              static_cast<unsigned char>(t.year % 100 + 100),
                              t.month,
                              t.day,
                              static_cast<unsigned char>(t.hour + 1),
                              static_cast<unsigned char>(t.minute + 1),
                              static_cast<unsigned char>(t.second + 1)};
        std::memcpy(cell, b, 7);
        break;
      }
      case kTimestamp:
      case kTimestampTZ:
      case kTimestampLTZ:
        if (auto* t = static_cast<DateTime*>(desc())) {
          *t = DateTime(t->type);
          // The descriptor was reset to a fresh value of its own type just before, so nothing of
          // the previous row remains. A text that reads as no datetime is reported as NULL when
          // the client gave an indicator.
          if (!read_datetime(s, text, d->dty, *t) && ind) *ind = -1;
        }
        break;
      case kIntervalDS:
      case kIntervalYM:
        if (auto* v = static_cast<Interval*>(desc())) {
          *v = Interval(v->type);
          if (!parse_interval(text, *v, d->dty == kIntervalDS) && ind) *ind = -1;
        }
        break;
      case kClob:
      case kBlob:
        if (auto* l = static_cast<Lob*>(desc())) {
          // The entire value is copied into the locator, so OCILobRead2 can deliver it after the
          // cursor has moved on. The character flag decides whether lengths and offsets count
          // characters or bytes.
          l->data = text;
          l->character = d->dty == kClob;
        }
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

}  // namespace
}  // namespace fake_oci

using namespace fake_oci;

namespace {

// Stores the error when there is a handle for it and returns kError in both cases, so that callers
// can write "return fail(...)" in one step.
sword fail(Err* e, const OraError& o) {
  if (e != nullptr) e->set(o.code, o.message);
  return kError;
}

Session* session_of(SvcCtx* svc) { return svc != nullptr ? svc->ses : nullptr; }

// Waits until a break arrives or `wait` ends; true when broken.
bool wait_for_break(Session* s, std::optional<std::chrono::milliseconds> wait) {
  std::unique_lock lock(s->mu);
  // The predicate is tested before the first wait, so a break that arrived earlier is not missed,
  // and again after each wake-up, so a spurious one does not end the wait.
  if (wait) return s->cv.wait_for(lock, *wait, [&] { return s->brk; });
  s->cv.wait(lock, [&] { return s->brk; });
  return true;
}

// DDL on a table another transaction holds: Oracle's answer to a DDL that
// cannot take its lock at once.
OraError lock_timeout() {
  return ora(54, "resource busy and acquire with NOWAIT specified or timeout expired");
}

// Before a statement writes `names`: their locks (and those of the tables
// their foreign keys join them to), waited for as the server waits for a
// row lock, then the transaction's own copies of them.
std::optional<OraError> take_tables(Session* ses, const std::vector<std::string>& names) {
  // A name that is no stored table is left out without an error here; the statement itself then
  // fails with the right message when SQLite prepares it. Doubles are dropped, since two targets
  // may share a lock group.
  std::vector<std::string> group;
  for (const auto& n : names)
    if (auto t = txn::stored_table(ses->db, n))
      for (auto& g : txn::lock_group(ses->db, *t))
        if (std::find(group.begin(), group.end(), g) == group.end()) group.push_back(std::move(g));
  // One order for every session: fewer deadlocks between groups.
  std::sort(group.begin(), group.end());
  for (const auto& t : group) {
    // As for a row lock, the wait lasts until the holder's transaction ends
    // (or its session does) or this session is broken.
    while (vviews::try_lock(key_of(ses), t)) {
      // Checked in each round, because another session may close the circle while this one is
      // already waiting. Locks obtained so far stay held; giving them back is left to the caller,
      // as it depends on whether a transaction was open before.
      if (vviews::wait_for_lock(key_of(ses), t))
        return ora(60, "deadlock detected while waiting for resource");
      if (ses->waiting_broken.load() || wait_for_break(ses, std::chrono::milliseconds(20)))
        return ora(1013, "user requested cancel of current operation");
    }
  }
  // From here the session has an open transaction. The copies must exist before the statement
  // runs, because it writes to them and the shared tables stay as they are until commit_changes().
  ses->txn = true;
  for (const auto& t : group)
    if (txn::copy(ses->db, ses->changes, t) != SQLITE_OK)
      return ora(600, "internal error code, arguments: [" + ses->changes.error + "]");
  return std::nullopt;
}

// COMMIT: the copies go into the store, and the locks go.
std::optional<OraError> commit_changes(Session* ses) {
  // The rows go into the store before the locks are given up; the other way round, another session
  // could take a lock and copy the table without this change. When writing fails, the locks and
  // the transaction stay, and the client can still roll back.
  if (int rc = txn::write_back(ses->db, ses->changes); rc != SQLITE_OK)
    return ora_of_sqlite(ses, rc, "");
  vviews::unlock(key_of(ses), std::nullopt);
  ses->txn = false;
  return std::nullopt;
}

void rollback_changes(Session* ses) {
  // The shared tables have not been written yet, so dropping the copies undoes the changes. The
  // locks go last, when nothing is left of them.
  txn::discard(ses->db, ses->changes);
  vviews::unlock(key_of(ses), std::nullopt);
  ses->txn = false;
}

bool holds_changes(const Session* ses) { return !ses->changes.copies.empty(); }

// The table EXPLAIN PLAN writes its rows into.
std::string plan_table_of(const std::string& sql) {
  std::istringstream words(sql);
  std::string w, previous;
  while (words >> w) {
    // Stops at FOR, since what follows is the statement to explain and may have an INTO of its
    // own. EXPLAIN PLAN INTO my_plans FOR SELECT gives MY_PLANS, and without INTO it is
    // PLAN_TABLE.
    if (upper(w) == "FOR") break;
    if (upper(previous) == "INTO") {
      if (w.size() > 1 && w.front() == '"' && w.back() == '"') return w.substr(1, w.size() - 2);
      return upper(w);
    }
    previous = w;
  }
  return "PLAN_TABLE";
}

// A savepoint's name as the statement gives it: quoted as written, else upper-cased.
std::string savepoint_name(std::string w) {
  while (!w.empty() && (w.back() == ';' || std::isspace(static_cast<unsigned char>(w.back()))))
    w.pop_back();
  if (w.size() > 1 && w.front() == '"' && w.back() == '"') return w.substr(1, w.size() - 2);
  return upper(w);
}

// `positions`, when given, is each placeholder's position in the statement
// the client bound (a MERGE's parts repeat its source's placeholders).
sword run_sqlite(Session* ses, Stmt* s, Err* err, const std::string& sqlite_sql,
                 const std::vector<Placeholder>* placeholders = nullptr,
                 const std::vector<std::size_t>* positions = nullptr) {
  // A Stmt has one SQLite statement at a time. Executing again, or running the next part of a
  // MERGE, drops the previous one together with its cursor.
  if (s->st != nullptr) sqlite3_finalize(s->st), s->st = nullptr;
  int rc = fake_sqlite::prepare(ses->db, sqlite_sql.c_str(), static_cast<int>(sqlite_sql.size()),
                              &s->st, nullptr);
  if (rc != SQLITE_OK) {
    // The error is worked out from the client's own text and not from the rewritten one, so that
    // the offset fits what the client sent.
    OraError o = ora_of_sqlite(ses, rc, s->sql);
    s->error_offset = static_cast<ub2>(o.offset);
    return fail(err, o);
  }
  // Every placeholder occurrence takes its bind: by name, or by position.
  const std::vector<Placeholder>& marks = placeholders ? *placeholders : s->placeholders;
  for (std::size_t k = 0; k < marks.size(); ++k) {
    const Bind* b = nullptr;
    // The parts of a MERGE or INSERT ALL hold just some of the client's placeholders, possibly
    // repeated. `positions` leads back from the k-th mark of the part to its place in the whole
    // statement; without it the k-th mark is simply position k + 1.
    const std::size_t position = positions && k < positions->size() ? (*positions)[k] : k + 1;
    for (const auto& x : s->binds)
      if ((!x->name.empty() && x->name == marks[k].name) ||
          (x->name.empty() && x->position == position))
        b = x.get();
    if (b == nullptr) return fail(err, ora(1008, "not all variables bound"));
    const int idx = static_cast<int>(k + 1);
    // Tested before the value is touched, since the client need not supply a valid buffer for
    // NULL.
    if (b->ind != nullptr && *b->ind == -1) {
      sqlite3_bind_null(s->st, idx);
    } else if (b->dty == kInt) {
      std::int64_t v = 0;
      // memcpy is used because the client's address need not be aligned. A size other than 8 is
      // read as a 32-bit integer and widened with its sign.
      if (b->size == 8)
        std::memcpy(&v, b->valuep, 8);
      else {
        std::int32_t w = 0;
        std::memcpy(&w, b->valuep, 4);
        v = w;
      }
      sqlite3_bind_int64(s->st, idx, v);
    } else {
      const ub4 n = b->alen != nullptr ? *b->alen : static_cast<ub4>(b->size);
      // A bound empty string is NULL, as the server takes it.
      if (n == 0) {
        sqlite3_bind_null(s->st, idx);
        continue;
      }
      sqlite3_bind_text(s->st, idx, static_cast<const char*>(b->valuep), static_cast<int>(n),
                        SQLITE_TRANSIENT);
    }
  }
  // One step is enough for both uses: a change without a result set runs to its end, and a query
  // stops at its first row, which describe() and the first fetch then use.
  rc = sqlite3_step(s->st);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    OraError o = ora_of_sqlite(ses, rc, s->sql);
    s->error_offset = static_cast<ub2>(o.offset);
    sqlite3_reset(s->st);
    return fail(err, o);
  }
  s->has_row = rc == SQLITE_ROW;
  return kSuccess;
}

// The procedures a block may call: the block runs when it holds nothing but
// calls of these, each recorded.
constexpr const char* kRegisteredProcedures[] = {"DBMS_METADATA.SET_TRANSFORM_PARAM"};

// "BEGIN P.Q(...); P.Q(...); END;" as its list of calls, or nullopt.
std::optional<std::vector<std::string>> registered_calls(const std::string& sql) {
  std::string body = upper(sql);
  const auto b = body.find("BEGIN");
  const auto e = body.rfind("END");
  if (b == std::string::npos || e == std::string::npos || e < b + 5) return std::nullopt;
  body = body.substr(b + 5, e - b - 5);
  std::vector<std::string> calls;
  int depth = 0;
  bool quoted = false;
  std::string current;
  for (char c : body) {
    // A doubled quote inside a literal switches the state twice and so leaves it right. Semicolons
    // and brackets within literals are not counted.
    if (c == '\'') quoted = !quoted;
    if (!quoted && c == '(') ++depth;
    if (!quoted && c == ')') --depth;
    if (!quoted && depth == 0 && c == ';') {
      auto name = current.substr(0, current.find('('));
      name.erase(0, name.find_first_not_of(" \t\r\n"));
      name.erase(name.find_last_not_of(" \t\r\n") + 1);
      if (std::find(std::begin(kRegisteredProcedures), std::end(kRegisteredProcedures), name) ==
          std::end(kRegisteredProcedures))
        return std::nullopt;
      calls.push_back(name);
      current.clear();
      continue;
    }
    current += c;
  }
  // One unknown call, text without a closing semicolon or an empty block makes the whole result
  // nullopt. The block is then tried by block_statements() instead, so nothing is recorded for a
  // block that is only partly understood.
  if (current.find_first_not_of(" \t\r\n") != std::string::npos || calls.empty())
    return std::nullopt;
  return calls;
}

// A quoted name is the server's exact name: "t" is not the table T an
// unquoted t made. SQLite matches names whatever their case, so a quoted name
// that matches a table or a column only so is refused as the server does.
std::optional<OraError> refuse_quoted_case(sqlite3* db, const std::string& sql) {
  const std::vector<QuotedName> names = quoted_names(sql);
  // An alias the statement gives may be named again exactly as given: in its
  // ORDER BY, from an outer query or after WITH.
  std::set<std::string> given;
  for (const QuotedName& q : names)
    if (q.alias) given.insert(q.name);
  for (const QuotedName& q : names) {
    // Three kinds of name need no check: an alias where it is given, a name already in upper case,
    // which quoted or not means the same, and a name that repeats an alias of the statement.
    if (q.alias || upper(q.name) == q.name || given.count(q.name)) continue;
    auto found = [&](const char* query) {
      sqlite3_stmt* st = nullptr;
      if (fake_sqlite::prepare(db, query, -1, &st, nullptr) != SQLITE_OK) return false;
      sqlite3_bind_text(st, 1, q.name.c_str(), -1, SQLITE_TRANSIENT);
      const bool row = sqlite3_step(st) == SQLITE_ROW;
      sqlite3_finalize(st);
      return row;
    };
    constexpr const char* kTable =
        "SELECT 1 FROM main.sqlite_schema WHERE type IN ('table', 'view') AND name = ?1";
    constexpr const char* kTableAnyCase =
        "SELECT 1 FROM main.sqlite_schema WHERE type IN ('table', 'view') AND upper(name) = "
        "upper(?1)";
    constexpr const char* kColumn =
        "SELECT 1 FROM main.sqlite_schema m JOIN pragma_table_info(m.name) p WHERE m.type = "
        "'table' AND p.name = ?1";
    constexpr const char* kColumnAnyCase =
        "SELECT 1 FROM main.sqlite_schema m JOIN pragma_table_info(m.name) p WHERE m.type = "
        "'table' AND upper(p.name) = upper(?1)";
    // An exact match as a table or a column passes. For a table stored as T, a quoted "t" is not
    // found exactly but is found in another case, and is refused with ORA-00942. A name found in
    // neither way is left for SQLite to report.
    if (found(kTable) || found(kColumn)) continue;
    if (found(kTableAnyCase)) return ora(942, "table or view does not exist", q.offset);
    if (found(kColumnAnyCase))
      return ora(904, "\"" + q.name + "\": invalid identifier", q.offset);
  }
  return std::nullopt;
}

// The word after INSERT ("INTO", or "ALL" for a multi-table insert).
std::string first_keyword_after_insert(const std::string& sql) {
  const std::string up = upper(sql);
  auto p = up.find("INSERT");
  if (p == std::string::npos) return {};
  p = up.find_first_not_of(" \t\r\n", p + 6);
  if (p == std::string::npos) return {};
  const auto e = up.find_first_of(" \t\r\n(", p);
  return up.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

// "NAME = 'value' NAME = value ...": the settings of ALTER SESSION SET, the
// names upper-cased, the quoted values unquoted.
std::optional<std::vector<std::pair<std::string, std::string>>> session_settings(
    std::string_view rest) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = 0;
  auto blanks = [&] {
    while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
  };
  auto word = [&] {
    const std::size_t b = i;
    while (i < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[i])) ||
                               rest[i] == '_' || rest[i] == '$' || rest[i] == '#' ||
                               rest[i] == '.' || rest[i] == '-' || rest[i] == '+'))
      ++i;
    return std::string(rest.substr(b, i - b));
  };
  for (;;) {
    blanks();
    if (i >= rest.size() || rest[i] == ';') break;
    const std::string name = upper(word());
    blanks();
    // Each setting needs a name and an equals sign. On nullopt the caller answers ORA-00922 and
    // sets nothing, even when earlier pairs were well formed.
    if (name.empty() || i >= rest.size() || rest[i] != '=') return std::nullopt;
    ++i;
    blanks();
    std::string value;
    if (i < rest.size() && rest[i] == '\'') {
      for (++i; i < rest.size(); ++i) {
        if (rest[i] == '\'') {
          // Two quotes in a row stand for one quote within the value. A single one ends it, and a
          // text that runs out before that is refused below.
          if (i + 1 < rest.size() && rest[i + 1] == '\'') {
            value += '\'';
            ++i;
            continue;
          }
          break;
        }
        value += rest[i];
      }
      if (i >= rest.size()) return std::nullopt;
      ++i;
    } else {
      value = word();
      if (value.empty()) return std::nullopt;
    }
    out.emplace_back(name, value);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// --- PL/SQL blocks ---------------------------------------------------------------

// The procedures made by CREATE PROCEDURE, by store file and name: their
// bodies, each a block. Guarded by g_proc_mu.
std::mutex g_proc_mu;
// Kept in the memory of the process and not in the database file: sessions of the same process see
// a procedure at once, another process does not, and it is gone when the process ends.
std::map<std::string, std::string> g_procedures;

std::string procedure_key(sqlite3* db, const std::string& name) {
  const char* file = sqlite3_db_filename(db, "main");
  // The path of the file is part of the key, so two databases open in one process can each have a
  // procedure of the same name. The line break keeps the two parts apart.
  return std::string(file != nullptr ? file : "") + "\n" + upper(name);
}

std::optional<std::string> procedure_body(sqlite3* db, const std::string& name) {
  std::lock_guard lock(g_proc_mu);
  auto it = g_procedures.find(procedure_key(db, name));
  if (it == g_procedures.end()) return std::nullopt;
  // Returns a copy, so the mutex is released before the body runs and a CREATE OR REPLACE in the
  // meantime does not disturb it.
  return it->second;
}

std::string trimmed(std::string_view t) {
  const auto b = t.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = t.find_last_not_of(" \t\r\n");
  return std::string(t.substr(b, e - b + 1));
}

// The words of `t`, upper-cased, split at blanks and at "(", ")" and ";".
std::vector<std::string> block_words(std::string_view t) {
  std::vector<std::string> out;
  std::string w;
  for (char c : t) {
    // A bracket or semicolon becomes a word of its own, so "p(1);" gives P, (, 1, ) and ;.
    // called_name() and the CALL statement count on that.
    if (std::isspace(static_cast<unsigned char>(c)) || c == '(' || c == ')' || c == ';') {
      if (!w.empty()) out.push_back(upper(w)), w.clear();
      if (!std::isspace(static_cast<unsigned char>(c))) out.emplace_back(1, c);
      continue;
    }
    w += c;
  }
  if (!w.empty()) out.push_back(upper(w));
  return out;
}

// "BEGIN s1; s2; ... END [label];" as its statements, or nullopt when the
// text is no such block: a nested block, a DECLARE section, an exception
// handler or a loop is not read here.
std::optional<std::vector<std::string>> block_statements(const std::string& sql) {
  const std::string t = trimmed(sql);
  const std::vector<std::string> words = block_words(t);
  if (words.empty() || words.front() != "BEGIN") return std::nullopt;
  std::vector<std::string> out;
  std::string current;
  bool quoted = false;
  int depth = 0;
  std::size_t i = 5;  // past BEGIN
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '\'') quoted = !quoted;
    if (!quoted && c == '(') ++depth;
    if (!quoted && c == ')') --depth;
    if (!quoted && depth == 0 && c == ';') {
      std::string one = trimmed(current);
      current.clear();
      if (one.empty()) return std::nullopt;
      const std::vector<std::string> w = block_words(one);
      // "BEGIN UPDATE t SET a = 1; COMMIT; END;" yields the two statements without their
      // semicolons. END is recognised as a statement of its own, so it must be preceded by a
      // semicolon.
      if (w.front() == "END") {
        // Only a label may follow END, and nothing after its ";".
        if (w.size() > 2 || !trimmed(std::string_view(t).substr(i + 1)).empty()) return std::nullopt;
        return out;
      }
      if (w.front() == "BEGIN" || w.front() == "DECLARE" || w.front() == "EXCEPTION" ||
          w.front() == "IF" || w.front() == "LOOP" || w.front() == "FOR" || w.front() == "WHILE")
        return std::nullopt;
      out.push_back(std::move(one));
      continue;
    }
    current += c;
  }
  // "END" without its ";", as a client may send the last one cut.
  const std::vector<std::string> rest = block_words(current);
  // What is left after the last semicolon may be END, with or without a label. Other left-over
  // text means the block is not complete, and it is refused.
  if (!quoted && !rest.empty() && rest.front() == "END" && rest.size() <= 2) return out;
  return std::nullopt;
}

// "NAME" or "NAME()" as the procedure's name, else empty.
std::string called_name(const std::string& statement) {
  const std::vector<std::string> w = block_words(statement);
  // One word, or a word with empty brackets. COMMIT and ROLLBACK are single words too and come
  // back as names, so run_block() looks at the keyword as well.
  if (w.size() == 1 || (w.size() == 3 && w[1] == "(" && w[2] == ")")) return w[0];
  return {};
}

OraError undeclared(const std::string& name) {
  return ora(6550, "line 1, column 7:\nPLS-00201: identifier '" + name + "' must be declared");
}

sword execute(SvcCtx* svc, Stmt* s, Err* err);

struct ForUpdate {
  std::size_t at;     // where the clause begins
  std::string table;  // the first table of the FROM
  bool nowait = false;
};

// SELECT ... FROM t ... FOR UPDATE [OF ...] [NOWAIT | WAIT n | SKIP LOCKED].
std::optional<ForUpdate> for_update(const std::string& sql) {
  const std::string up = upper(sql);
  const auto at = up.rfind("FOR UPDATE");
  // A blank is required before the clause so that the phrase is not found in the middle of a
  // longer word. The last occurrence is taken, as the clause ends the query.
  if (at == std::string::npos || at == 0 || !std::isspace(static_cast<unsigned char>(up[at - 1])))
    return std::nullopt;
  // A quote behind the phrase suggests that it stands inside a literal, and the query is then left
  // as it is.
  if (up.find('\'', at) != std::string::npos) return std::nullopt;
  const auto from = up.find(" FROM ");
  if (from == std::string::npos || from > at) return std::nullopt;
  const std::vector<std::string> w = block_words(sql.substr(from + 6));
  if (w.empty()) return std::nullopt;
  std::string table = sql.substr(from + 6);
  table = trimmed(table);
  // Takes the first table and cuts it at a blank or comma: "hr.emp e, dept d" gives hr.emp, from
  // which the schema and then surrounding quotes are removed. Further tables of the FROM are not
  // locked.
  table = table.substr(0, table.find_first_of(" \t\r\n,"));
  if (const auto dot = table.find('.'); dot != std::string::npos) table = table.substr(dot + 1);
  if (table.size() > 1 && table.front() == '"') table = table.substr(1, table.size() - 2);
  const std::vector<std::string> rest = block_words(sql.substr(at));
  // NOWAIT counts when it is the last word. The other endings lead to the ordinary wait for the
  // lock.
  return ForUpdate{at, table, !rest.empty() && rest.back() == "NOWAIT"};
}

// The statements of a block, one after another as the server runs them. An
// unhandled error undoes what the block did since it began or since its last
// COMMIT or ROLLBACK, and is the block's error; what it committed stays.
sword run_block(SvcCtx* svc, Stmt* s, Err* err, const std::vector<std::string>& statements,
                int depth) {
  Session* ses = session_of(svc);
  // Ends a procedure that calls itself, directly or through others. The outermost block has depth
  // 0, and each call adds one.
  if (depth > 8) return fail(err, ora(6550, "line 1, column 7:\nPLS-00905: object is invalid"));
  // Checked whole before anything runs, as the server compiles a block first.
  for (const std::string& one : statements) {
    // DML and transaction statements pass on their keyword; what is left must be the call of a
    // known procedure. Since this goes through the whole list first, an unknown name in the last
    // statement keeps the first from running.
    const std::string kw = upper(first_keyword(one));
    if (kw == "INSERT" || kw == "UPDATE" || kw == "DELETE" || kw == "MERGE" || kw == "COMMIT" ||
        kw == "ROLLBACK" || kw == "SAVEPOINT" || kw == "NULL")
      continue;
    const std::string name = called_name(one);
    if (name.empty()) return fail(err, ora(6550, "line 1, column 7:\nPLS-00103: Encountered the "
                                                 "symbol \"" + kw + "\""));
    if (!procedure_body(ses->db, name) &&
        std::find(std::begin(kRegisteredProcedures), std::end(kRegisteredProcedures), name) ==
            std::end(kRegisteredProcedures))
      return fail(err, undeclared(name));
  }
  static std::atomic<int> marks{0};
  // The counter makes the name unique in the process, so the savepoint of an inner block does not
  // replace that of the block around it, and it is unlikely to meet a name used by the client.
  const std::string mark = "ZV$BLOCK" + std::to_string(++marks);
  // With no transaction open there is nothing earlier to protect, and an error can simply roll
  // everything back. Otherwise the savepoint marks where this block began.
  bool clean_start = !ses->txn;
  if (!clean_start && txn::savepoint(ses->db, ses->changes, mark) != SQLITE_OK)
    return fail(err, ora(600, "internal error code, arguments: [block savepoint]"));
  for (const std::string& one : statements) {
    const std::string kw = upper(first_keyword(one));
    if (kw == "NULL") continue;
    sword rc = kSuccess;
    if (const std::string name = called_name(one); !name.empty() && kw != "COMMIT" &&
                                                   kw != "ROLLBACK") {
      if (auto body = procedure_body(ses->db, name)) {
        auto inner = block_statements(*body);
        rc = inner ? run_block(svc, s, err, *inner, depth + 1)
                   : fail(err, ora(6550, "line 1, column 7:\nPLS-00905: object is invalid"));
      } else {
        record("call " + name + " user=" + ses->user);
      }
    } else {
      Stmt sub;
      // Each statement gets a Stmt of its own and goes through execute() in full, so faults,
      // refusals and the transcript apply to it as if the client had sent it. It has no binds, so
      // a placeholder in it ends in ORA-01008.
      sub.sql = one;
      sub.ses = ses;
      rc = execute(svc, &sub, err);
      // The row count that the client sees for the block is that of the last statement run this
      // way, not a sum.
      s->row_count = sub.row_count;
    }
    if (rc != kSuccess) {
      // The second condition covers a transaction that has ended in the meantime, in which case
      // the savepoint is gone too. In the other case the block returns to its mark, and locks
      // taken after it are given back, while those the client held before stay.
      if (clean_start || !ses->txn) {
        rollback_changes(ses);
      } else if (auto released = txn::rollback_to(ses->db, ses->changes, mark)) {
        for (const auto& t : *released) vviews::unlock(key_of(ses), t);
      }
      return rc;
    }
    // After its COMMIT or ROLLBACK the block starts afresh.
    if (kw == "COMMIT" || (kw == "ROLLBACK" && upper(one).find(" TO ") == std::string::npos))
      clean_start = true;
  }
  return kSuccess;
}

// CREATE [OR REPLACE] PROCEDURE name [()] IS|AS block: kept for the blocks
// that call it. nullopt when `sql` is not such a statement.
std::optional<OraError> create_procedure(Session* ses, const std::string& sql, bool& done) {
  // Three results are possible: `done` false with nullopt means the statement is something else;
  // `done` true with code 0 means the procedure was made; `done` true with another code is an
  // error. The caller has to look at both values.
  done = false;
  const std::vector<std::string> w = block_words(sql);
  std::size_t i = 1;
  bool replace = false;
  if (w.size() > 3 && w[1] == "OR" && w[2] == "REPLACE") replace = true, i = 3;
  if (w.size() <= i + 1 || w[i] != "PROCEDURE") return std::nullopt;
  done = true;
  const std::string name = w[i + 1];
  const std::string up = upper(sql);
  std::size_t at = std::string::npos;
  for (const char* word : {" IS ", " AS ", " IS\n", " AS\n"})
    at = std::min(at, up.find(word));
  if (at == std::string::npos) return ora(6550, "line 1, column 7:\nPLS-00103: Encountered the symbol \"end-of-file\"");
  // Three characters are skipped: the blank and the two letters of IS or AS. The earliest of the
  // candidates was chosen, so an AS within the body is not mistaken for the start.
  std::string body = trimmed(std::string_view(sql).substr(at + 3));
  if (!block_statements(body))
    return ora(24344, "success with compilation error");
  if (auto r = commit_changes(ses)) return r;
  std::lock_guard lock(g_proc_mu);
  // An existing entry is left alone by try_emplace, which tells the two cases apart: without OR
  // REPLACE it is ORA-00955, with it the body is overwritten. The open transaction was committed
  // before this, also when the name turns out to be taken.
  auto [it, fresh] = g_procedures.try_emplace(procedure_key(ses->db, name), body);
  if (!fresh && !replace) return ora(955, "name is already used by an existing object");
  it->second = body;
  return OraError{0, ""};
}

// Order matters here. Connection and reset of the per-statement state come first, then kills and
// faults, then refusals by the text, and last the branches by keyword. run_block() calls this
// again for each inner statement, so what is reset at the top is reset for those too.
sword execute(SvcCtx* svc, Stmt* s, Err* err) {
  Session* ses = session_of(svc);
  if (ses == nullptr || ses->db == nullptr) return fail(err, ora(3114, "not connected to ORACLE"));
  if (ses->lost) return fail(err, ora(3113, "end-of-file on communication channel"));
  {
    // A break that arrived after the previous statement had ended must not stop this one. Both
    // marks are cleared together, as one serves the waits on `cv` and the other the waits inside
    // SQLite.
    std::lock_guard lock(ses->mu);
    ses->brk = false;
    ses->waiting_broken.store(false);
  }
  ses->made_datetimes.clear();
  txn::collect_garbage(ses->db, ses->changes);
  s->error_offset = 0;
  s->row_count = 0;
  s->rows_fetched = 0;
  s->done = true;
  s->narrow = 0;
  // Written before the statement is tried, so refused and failing statements appear in the
  // transcript as well. Long texts are cut to 200 characters.
  record("execute " + s->sql.substr(0, 200));
  if (auto f = vviews::on_call(ses->db, ses->server->fixture, key_of(ses), s->sql)) {
    // Code 28 means that this session was killed. Its changes and locks are dropped at once, so
    // sessions waiting for them can go on before the client logs off.
    if (f->code == 28) rollback_changes(ses);
    return fail(err, ora(f->code, f->text));
  }
  if (auto k = vviews::kill_session(ses->server->fixture, s->sql)) {
    if (k->code != 0) return fail(err, ora(k->code, k->text));
    // A statement of the killed session running in this process stops now.
    std::lock_guard lock(g_mu);
    // g_mu keeps the listed sessions from being freed during the walk, and each session's own
    // mutex is taken inside it. SID and serial must both agree, since a SID is used again with a
    // new serial.
    for (Session* other : g_live) {
      if (key_of(other).sid != k->target.sid || key_of(other).serial != k->target.serial) continue;
      std::lock_guard ol(other->mu);
      // Four steps because the statement may be stuck in different places: the flag and the
      // notification end a sleep or a fault's wait, the atomic mark ends a wait for a lock inside
      // SQLite, and the interrupt stops a query that is computing.
      other->brk = true;
      other->waiting_broken.store(true);
      if (other->db != nullptr) sqlite3_interrupt(other->db);
      other->cv.notify_all();
    }
    return kSuccess;
  }
  if (auto f = fault_for(ses->server->fixture, s->sql)) {
    // The keys of one fault are handled in this order: hold, delay, wait for a file, disconnect,
    // error, narrow. A fault with a delay and an error therefore waits first and then fails; one
    // with a delay alone lets the statement run afterwards.
    if (f->value("hold", false) && wait_for_break(ses, std::nullopt))
      return fail(err, ora(1013, "user requested cancel of current operation"));
    if (f->contains("delay_ms") &&
        wait_for_break(ses, std::chrono::milliseconds(f->value("delay_ms", 0))))
      return fail(err, ora(1013, "user requested cancel of current operation"));
    // Runs until the test says so: a file of that name appears beside the fixture.
    if (f->contains("until_file")) {
      const fs::path until = fs::path(library_folder()) / f->value("until_file", "");
      record("running until " + until.filename().string());
      while (!fs::exists(until))
        if (wait_for_break(ses, std::chrono::milliseconds(10)))
          return fail(err, ora(1013, "user requested cancel of current operation"));
    }
    if (f->value("disconnect", false)) {
      // The mark stays on the session, and the server's status is cleared so that a client asking
      // for OCI_ATTR_SERVER_STATUS sees the loss too.
      ses->lost = true;
      ses->server->status = 0;
      return fail(err, ora(3113, "end-of-file on communication channel"));
    }
    // The statement ends here without reaching SQLite, so nothing has changed in the store.
    // Without a number or text the fixture gets ORA-00600.
    if (f->contains("error"))
      return fail(err, ora(f->value("error", 600), f->value("message", "internal error code")));
    // Character columns described narrower than their values, as a server
    // that misreports a column's size leaves a client's buffers too small.
    s->narrow = static_cast<ub2>(f->value("narrow", 0));
  }
  if (auto r = refuse_foreign_forms(s->sql)) {
    s->error_offset = static_cast<ub2>(r->offset);
    return fail(err, ora(r->code, r->text, r->offset));
  }
  if (const std::string head = upper(first_keyword(s->sql));
      head == "SELECT" || head == "WITH" || head == "INSERT" || head == "UPDATE" ||
      head == "DELETE" || head == "MERGE")
    if (auto r = refuse_quoted_case(ses->db, s->sql)) {
      // The offset is stored on the statement as well as in the error, because the client reads it
      // as an attribute of the statement handle.
      s->error_offset = static_cast<ub2>(r->offset);
      return fail(err, *r);
    }
  const auto level = ses->settings.find("STATISTICS_LEVEL");
  // Noted before it runs, so that a statement which then fails is still the session's last one.
  // The statement's address is the key under which note_rows() later adds the fetched rows.
  explain::note_statement(ses->db, s, s->sql, ses->user,
                          level == ses->settings.end() ? "" : level->second);
  if (const std::string head = upper(first_keyword(s->sql));
      head == "SAVEPOINT" || head == "ROLLBACK") {
    std::istringstream words(s->sql);
    std::string first, w;
    words >> first >> w;
    if (head == "SAVEPOINT") {
      const std::string name = savepoint_name(w);
      if (name.empty()) return fail(err, ora(900, "invalid SQL statement"));
      if (int rc = txn::savepoint(ses->db, ses->changes, name); rc != SQLITE_OK)
        return fail(err, ora_of_sqlite(ses, rc, s->sql));
      ses->txn = true;
      return kSuccess;
    }
    // WORK and SAVEPOINT are optional words, so "ROLLBACK WORK TO SAVEPOINT a" and "ROLLBACK TO a"
    // name the same savepoint. A plain ROLLBACK has no TO and falls through to the full rollback
    // further down.
    if (upper(w) == "WORK") words >> w;
    if (upper(w) == "TO") {
      words >> w;
      if (upper(w) == "SAVEPOINT") words >> w;
      const std::string name = savepoint_name(w);
      // Without an open transaction no savepoint can exist. The call returns the tables whose
      // locks are no longer needed, and nullopt for an unknown name, which becomes ORA-01086.
      auto released = ses->txn ? txn::rollback_to(ses->db, ses->changes, name) : std::nullopt;
      if (!released)
        return fail(err, ora(1086, "savepoint '" + name +
                                       "' never established in this session or is invalid"));
      for (const auto& t : *released) vviews::unlock(key_of(ses), t);
      return kSuccess;
    }
  }
  // EXPLAIN PLAN writes rows, so its table is locked and copied like the target of an INSERT. The
  // rows then become visible to others at commit and vanish on rollback.
  if (upper(first_keyword(s->sql)) == "EXPLAIN")
    if (auto r = take_tables(ses, {plan_table_of(s->sql)})) return fail(err, *r);
  if (auto x = explain::run(ses->db, s->sql, ses->user, ses->txn)) {
    if (x->sqlite_rc != 0)
      return fail(err, ora_of_sqlite(ses, x->sqlite_rc, s->sql));
    return x->code != 0 ? fail(err, ora(x->code, x->message)) : kSuccess;
  }
  const std::string kw = upper(first_keyword(s->sql));
  if (kw == "SELECT" || kw == "WITH") {
    std::string text = s->sql;
    // FOR UPDATE locks what the query reads, as a write would, and so
    // begins the transaction; SQLite has no such clause.
    if (const auto locked = for_update(text)) {
      // With NOWAIT the lock is looked at first and a table held by another session gives
      // ORA-00054 at once, where take_tables() would wait.
      if (locked->nowait)
        if (auto t = txn::stored_table(ses->db, locked->table);
            t && vviews::held_by_other(key_of(ses), *t))
          return fail(err, lock_timeout());
      if (auto r = take_tables(ses, {locked->table})) return fail(err, *r);
      ses->txn = true;
      text = text.substr(0, locked->at);
    }
    // The rewrites work from the inside out: first the V$ views, then the dictionary names, then
    // DBMS_XPLAN's table functions, and last the general translation into SQLite's dialect.
    const std::string sql = explain::table_functions(dictionary_sql(vviews::rewrite(text)));
    if (sword rc = run_sqlite(ses, s, err, rewrite_for_sqlite(sql, ses->user)); rc != kSuccess)
      return rc;
    // The first row has been read by now, which describe() needs for expressions without a
    // declared type.
    describe(s);
    s->done = !s->has_row;
    return kSuccess;
  }
  if ((kw == "INSERT" && first_keyword_after_insert(s->sql) != "ALL") || kw == "UPDATE" ||
      kw == "DELETE") {
    // A failed statement is undone alone: a transaction it would have
    // begun does not begin.
    const bool was_open = ses->txn;
    if (auto t = vviews::changed_table(s->sql))
      if (auto r = take_tables(ses, {*t})) {
        if (!was_open) rollback_changes(ses);
        return fail(err, *r);
      }
    ses->txn = true;
    if (sword rc = run_sqlite(ses, s, err, rewrite_for_sqlite(s->sql, ses->user)); rc != kSuccess) {
      if (!was_open) rollback_changes(ses);
      return rc;
    }
    // Read straight after the statement, before another one on this connection replaces the count.
    s->row_count = static_cast<ub4>(sqlite3_changes(ses->db));
    return kSuccess;
  }
  bool malformed_insert_all = false;
  const auto insert_all = kw == "INSERT" ? insert_all_parts(s->sql, malformed_insert_all)
                                         : std::vector<MergePart>{};
  if (malformed_insert_all) return fail(err, ora(928, "missing SELECT keyword"));
  if (kw == "MERGE" || !insert_all.empty()) {
    const auto parts = kw == "MERGE" ? merge_parts(s->sql) : insert_all;
    if (parts.empty()) return fail(err, ora(905, "missing keyword"));
    // The tables of all parts are gathered and locked in one call. Taking them part by part would
    // give up the common order of locks that keeps deadlocks rare.
    std::vector<std::string> targets;
    if (auto t = vviews::changed_table(s->sql)) targets.push_back(*t);
    for (const MergePart& part : parts)
      if (auto t = vviews::changed_table(part.sql)) targets.push_back(*t);
    if (auto r = take_tables(ses, targets)) return fail(err, *r);
    ses->txn = true;
    // Its rows change together or not at all.
    sqlite3_exec(ses->db, "SAVEPOINT zv_merge", nullptr, nullptr, nullptr);
    ub4 changed = 0;
    for (const MergePart& part : parts) {
      // The marks are searched in the part's own text, since it has its own numbering, and
      // `positions` leads each one back to the client's statement.
      const auto marks = find_placeholders(part.sql);
      if (sword rc = run_sqlite(ses, s, err, rewrite_for_sqlite(part.sql, ses->user), &marks,
                                &part.positions);
          rc != kSuccess) {
        sqlite3_exec(ses->db, "ROLLBACK TO zv_merge", nullptr, nullptr, nullptr);
        sqlite3_exec(ses->db, "RELEASE zv_merge", nullptr, nullptr, nullptr);
        return rc;
      }
      // Each part reports its own count. A MERGE that updates two rows and inserts three reports
      // five.
      changed += static_cast<ub4>(sqlite3_changes(ses->db));
    }
    sqlite3_exec(ses->db, "RELEASE zv_merge", nullptr, nullptr, nullptr);
    s->row_count = changed;
    return kSuccess;
  }
  if (kw == "SET") {
    std::istringstream words(s->sql);
    std::string set, what;
    words >> set >> what;
    if (upper(what) == "TRANSACTION") {
      // This opens the transaction without a change or a lock. Isolation level and read-only mode
      // are not looked at.
      ses->txn = true;
      return kSuccess;
    }
  }
  if (kw == "COMMIT") {
    if (auto r = commit_changes(ses)) return fail(err, *r);
    return kSuccess;
  }
  if (kw == "ROLLBACK") {
    rollback_changes(ses);
    return kSuccess;
  }
  if (kw == "ALTER") {
    std::istringstream words(s->sql);
    std::string a, b, set;
    words >> a >> b >> set;
    // ALTER SYSTEM CANCEL SQL 'sid, serial': a break of that session's statement.
    if (upper(b) == "SYSTEM" && upper(set) == "CANCEL") {
      if (ses->server->fixture.value("refuse_cancel_sql", false))
        return fail(err, ora(1031, "insufficient privileges"));
      unsigned long long sid = 0, serial = 0;
      const auto q = s->sql.find('\'');
      if (q == std::string::npos ||
          std::sscanf(s->sql.c_str() + q + 1, "%llu , %llu", &sid, &serial) != 2)
        return fail(err, ora(922, "missing or invalid option"));
      bool found = false;
      {
        // The mutex is held for the walk and released at the end of this block, before the call to
        // record(), which takes it again and would otherwise block forever.
        std::lock_guard lock(g_mu);
        for (Session* other : g_live) {
          if (static_cast<unsigned long long>(other->key.sid) != sid ||
              static_cast<unsigned long long>(other->key.serial) != serial)
            continue;
          std::lock_guard ol(other->mu);
          other->brk = true;
          other->waiting_broken.store(true);
          if (other->db != nullptr) sqlite3_interrupt(other->db);
          other->cv.notify_all();
          found = true;
          break;
        }
      }
      if (!found) return fail(err, ora(30, "User session ID does not exist."));
      record("cancel sql of session " + std::to_string(sid));
      return kSuccess;
    }
    if (upper(b) == "SESSION" && upper(set) == "SET") {
      std::string rest;
      std::getline(words, rest);
      auto eq = rest.find('=');
      auto trim = [](std::string x) {
        x.erase(0, x.find_first_not_of(" \t"));
        x.erase(x.find_last_not_of(" \t;") + 1);
        return x;
      };
      if (eq == std::string::npos) return fail(err, ora(922, "missing or invalid option"));
      auto pairs = session_settings(rest);
      if (!pairs) return fail(err, ora(922, "missing or invalid option"));
      // All pairs are checked before the first is stored, so a statement with one bad format
      // changes none of the settings.
      for (const auto& [name, value] : *pairs) {
        const auto kind = name == "NLS_DATE_FORMAT"           ? datetime::Kind::date
                          : name == "NLS_TIMESTAMP_TZ_FORMAT" ? datetime::Kind::timestamp_tz
                                                              : datetime::Kind::timestamp;
        if (name.starts_with("NLS_") && name.ends_with("_FORMAT"))
          if (auto r = datetime::check_format(value, kind)) return fail(err, ora(r->code, r->text));
      }
      for (auto& [name, value] : *pairs) ses->settings[name] = value;
      // The transcript shows the text up to the first equals sign as the name and everything after
      // it as the value, quotes included. With several settings in one statement the rest is part
      // of that value.
      record("alter session " + upper(trim(rest.substr(0, eq))) + " = " +
             trim(rest.substr(eq + 1)));
      return kSuccess;
    }
  }
  if (kw == "CREATE") {
    bool is_procedure = false;
    auto r = create_procedure(ses, s->sql, is_procedure);
    // Success is told from an error by the code 0, since a created procedure also returns a value.
    // Other CREATE statements go on to the DDL branch.
    if (is_procedure) return r && r->code != 0 ? fail(err, *r) : kSuccess;
  }
  if (kw == "DROP") {
    const std::vector<std::string> w = block_words(s->sql);
    if (w.size() >= 3 && w[1] == "PROCEDURE") {
      // As with other DDL the open transaction is committed first, and this holds even if the
      // procedure turns out not to exist.
      if (auto r = commit_changes(ses)) return fail(err, *r);
      std::lock_guard lock(g_proc_mu);
      if (g_procedures.erase(procedure_key(ses->db, w[2])) == 0)
        return fail(err, ora(4043, "object " + w[2] + " does not exist"));
      return kSuccess;
    }
  }
  // A CREATE has no table yet that somebody could hold, so the lock test is for the others. The
  // test comes before the commit, so a refused DDL leaves the session's transaction open.
  if (kw == "CREATE" || kw == "DROP" || kw == "ALTER" || kw == "TRUNCATE") {
    // DDL on a table another transaction has changed does not wait.
    if (kw != "CREATE")
      if (auto t = txn::stored_table(ses->db, table_of_ddl(s->sql));
          t && vviews::held_by_other(key_of(ses), *t))
        return fail(err, lock_timeout());
    // DDL commits the open transaction first, and itself.
    if (auto r = commit_changes(ses)) return fail(err, *r);
    std::string sql = rewrite_for_sqlite(s->sql, ses->user);
    // SQLite has no TRUNCATE. The third word is taken as the table, so TRUNCATE TABLE t becomes
    // DELETE FROM t.
    if (kw == "TRUNCATE") {
      std::istringstream words(sql);
      std::string t, table, name;
      words >> t >> table >> name;
      sql = "DELETE FROM " + name;
    }
    if (sword rc = run_sqlite(ses, s, err, sql); rc != kSuccess) return rc;
    // Runs after the DDL because it reads the columns from the finished table. After an ALTER it
    // adds triggers for new CHAR columns and leaves the existing ones.
    if (kw == "CREATE" || kw == "ALTER") blank_pad_char_columns(ses->db, s->sql);
    return kSuccess;
  }
  if (kw == "BEGIN" || kw == "DECLARE" || kw == "CALL") {
    std::string compact;
    for (char c : s->sql)
      if (!std::isspace(static_cast<unsigned char>(c)))
        compact += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Blanks were removed and letters raised, so the empty block is recognised in whatever layout
    // the client sends it.
    if (compact == "BEGINNULL;END;") return kSuccess;
    if (kw == "BEGIN") {
      if (auto calls = registered_calls(s->sql)) {
        // The transform settings are stored with the session before the calls are written to the
        // transcript. A block that holds other statements besides such calls is left to
        // run_block().
        note_transforms(ses->settings, s->sql);
        for (const auto& c : *calls) record("call " + c + " user=" + ses->user);
        return kSuccess;
      }
      if (auto statements = block_statements(s->sql))
        return run_block(svc, s, err, *statements, 0);
    }
    if (kw == "CALL") {
      // CALL name(): the call of a procedure as a SQL statement.
      const std::vector<std::string> w = block_words(s->sql);
      // The words must be CALL, a name and a pair of brackets. Exactly four words mean empty
      // brackets; more mean arguments, which the stored procedures do not take.
      if (w.size() < 4 || w[2] != "(" || w.back() != ")")
        return fail(err, ora(6576, "not a valid function or procedure name"));
      if (w.size() != 4) return fail(err, ora(6553, "PLS-306: wrong number or types of arguments in call"));
      if (!procedure_body(ses->db, w[1])) return fail(err, ora(6576, "not a valid function or procedure name"));
      // The call is run as a block of one statement, so an error inside the procedure undoes its
      // changes in the same way as in an anonymous block.
      return run_block(svc, s, err, {w[1]}, 0);
    }
    return fail(err, ora(6550, "line 1, column 7:\nPLS-00201: identifier '" + kw +
                                   "' block is not supported by this server"));
  }
  return fail(err, ora(900, "invalid SQL statement"));
}

}  // namespace

// --- The exported calls -------------------------------------------------------------

FAKE_EXPORT sword OCIEnvNlsCreate(void** envhpp, ub4, void*, void*, void*, void*, std::size_t,
                                  void**, ub2 charset, ub2) {
  // The environment belongs to the client until it is freed with OCIHandleFree. Its character set
  // is stored as given and checked when OCINlsNumericInfoGet asks for the width.
  auto* env = new Env();
  env->charset = charset;
  *envhpp = env;
  return kSuccess;
}

// The parent has to be present but is not remembered, so freeing it does not free the handles made
// from it. A type that is not listed gives kInvalidHandle and leaves *out unchanged.
FAKE_EXPORT sword OCIHandleAlloc(const void* parent, void** out, ub4 type, std::size_t, void**) {
  if (parent == nullptr || out == nullptr) return kInvalidHandle;
  switch (type) {
    case kHtError:
      *out = new Err();
      break;
    case kHtSvcCtx:
      *out = new SvcCtx();
      break;
    case kHtServer:
      *out = new Server();
      break;
    case kHtSession:
      *out = new Session();
      break;
    case kHtStmt:
      *out = new Stmt();
      break;
    default:
      return kInvalidHandle;
  }
  return kSuccess;
}

FAKE_EXPORT sword OCIHandleFree(void* h, ub4 type) {
  auto* p = static_cast<Handle*>(h);
  if (p == nullptr || p->type != type) return kInvalidHandle;
  if (auto* s = as<Session>(h, kHtSession); s != nullptr) {
    // A session freed without a logoff still has its connection; it is closed here and the views
    // are told. After a normal logoff `db` is null and this is skipped.
    if (s->db != nullptr) vviews::on_logoff(s->db, key_of(s)), sqlite3_close_v2(s->db);
    std::lock_guard lock(g_mu);
    g_live.erase(std::remove(g_live.begin(), g_live.end(), s), g_live.end());
  }
  // The session has left the list before this point, so no other thread can reach it through
  // g_live any more.
  delete p;
  return kSuccess;
}

FAKE_EXPORT sword OCIDescriptorAlloc(const void* parent, void** out, ub4 type, std::size_t,
                                     void**) {
  if (parent == nullptr || out == nullptr) return kInvalidHandle;
  switch (type) {
    case kDtTimestamp:
    case kDtTimestampTZ:
    case kDtTimestampLTZ:
      *out = new DateTime(type);
      break;
    case kDtIntervalDS:
    case kDtIntervalYM:
      *out = new Interval(type);
      break;
    case kDtLob:
    case kDtFile:
      *out = new Lob(type);
      break;
    default:
      return kInvalidHandle;
  }
  return kSuccess;
}

FAKE_EXPORT sword OCIDescriptorFree(void* d, ub4 type) {
  auto* p = static_cast<Handle*>(d);
  if (p == nullptr || p->type != type) return kInvalidHandle;
  delete p;
  return kSuccess;
}

FAKE_EXPORT sword OCIErrorGet(void* h, ub4 record, text*, sb4* code, text* buf, ub4 size,
                              ub4 type) {
  auto* e = as<Err>(h, kHtError);
  if (e == nullptr || type != kHtError) return kInvalidHandle;
  // There is a single record, so a client that loops over record numbers gets it for 1 and kNoData
  // for 2. Code 0 also gives kNoData.
  if (record != 1 || e->code == 0) return kNoData;
  if (code) *code = e->code;
  if (buf && size > 0) {
    // One byte is kept for the terminator, and a longer message is cut. A buffer of 10 gets nine
    // characters and the zero.
    const std::size_t n = std::min<std::size_t>(e->message.size(), size - 1);
    std::memcpy(buf, e->message.data(), n);
    buf[n] = 0;
  }
  return kSuccess;
}

namespace {
// Copies the value by its exact width, which must be the one OCI defines for the attribute: a
// wider type would overwrite memory behind the client's variable. memcpy makes no demand on its
// alignment.
template <class T>
void put(void* out, T v) {
  std::memcpy(out, &v, sizeof v);
}
// Hands out the address of the text and not a copy. It stays valid as long as the descriptor that
// owns the string.
void put_text(void* out, ub4* size, const std::string& s) {
  *static_cast<const char**>(out) = s.c_str();
  if (size) *size = static_cast<ub4>(s.size());
}
}  // namespace

// The tag is compared with the type that the client names before anything is read. An attribute
// that the handle's type does not know falls out of the branches and ends in ORA-24315.
FAKE_EXPORT sword OCIAttrGet(const void* h, ub4 htype, void* out, ub4* size, ub4 attr, void* errp) {
  auto* err = as<Err>(errp, kHtError);
  auto* p = const_cast<Handle*>(static_cast<const Handle*>(h));
  if (p == nullptr || p->type != htype || out == nullptr) return kInvalidHandle;
  if (auto* s = as<Stmt>(p, kHtStmt)) {
    switch (attr) {
      case kAttrStmtType:
        put<ub2>(out, s->stmt_type);
        return kSuccess;
      case kAttrParamCount:
        put<ub4>(out, static_cast<ub4>(s->columns.size()));
        return kSuccess;
      case kAttrRowCount:
        put<ub4>(out, s->row_count);
        return kSuccess;
      case kAttrRowsFetched:
        put<ub4>(out, s->rows_fetched);
        return kSuccess;
      case kAttrParseErrorOffset:
        put<ub2>(out, s->error_offset);
        return kSuccess;
      default:
        break;
    }
  } else if (auto* pr = as<Param>(p, kDtParam)) {
    const Column& c = pr->col;
    switch (attr) {
      case kAttrDataType:
        put<ub2>(out, c.dty);
        return kSuccess;
      case kAttrDataSize:
        put<ub2>(out, c.size);
        return kSuccess;
      case kAttrCharSize:
        put<ub2>(out, c.chars);
        return kSuccess;
      case kAttrPrecision:
        put<sb2>(out, c.precision);
        return kSuccess;
      case kAttrScale:
        put<sb1>(out, c.scale);
        return kSuccess;
      case kAttrCharsetForm:
        put<ub1>(out, c.form);
        return kSuccess;
      case kAttrName:
        put_text(out, size, c.name);
        return kSuccess;
      case kAttrSchemaName:
        put_text(out, size, c.schema);
        return kSuccess;
      case kAttrTypeName:
        put_text(out, size, c.type_name);
        return kSuccess;
      default:
        break;
    }
  } else if (auto* srv = as<Server>(p, kHtServer)) {
    if (attr == kAttrServerStatus) {
      put<ub4>(out, srv->status.load());
      return kSuccess;
    }
  } else if (auto* ses = as<Session>(p, kHtSession)) {
    if (attr == kAttrTransactionInProgress) {
      put<int>(out, ses->txn ? 1 : 0);
      return kSuccess;
    }
  }
  if (err) err->set(24315, padded_code(24315) + ": illegal attribute type");
  return kError;
}

FAKE_EXPORT sword OCIAttrSet(void* h, ub4 htype, void* value, ub4 size, ub4 attr, void* errp) {
  auto* err = as<Err>(errp, kHtError);
  auto* p = static_cast<Handle*>(h);
  if (p == nullptr || p->type != htype) return kInvalidHandle;
  // The given value is itself a handle and is checked for its type. A wrong one stores null and
  // returns kInvalidHandle, so the context does not keep its former server or session in that
  // case.
  if (auto* svc = as<SvcCtx>(p, kHtSvcCtx)) {
    if (attr == kAttrServer)
      return (svc->srv = as<Server>(value, kHtServer)) ? kSuccess : kInvalidHandle;
    if (attr == kAttrSession)
      return (svc->ses = as<Session>(value, kHtSession)) ? kSuccess : kInvalidHandle;
  } else if (auto* ses = as<Session>(p, kHtSession)) {
    // The text comes with a length and need not end in a zero byte. User name and password are
    // kept as given and compared at logon.
    const std::string v(static_cast<const char*>(value), size);
    if (attr == kAttrUsername) return ses->user = v, kSuccess;
    if (attr == kAttrPassword) return ses->password = v, kSuccess;
  } else if (auto* s = as<Stmt>(p, kHtStmt)) {
    if (attr == kAttrPrefetchRows) {
      std::memcpy(&s->prefetch, value, sizeof(ub4));
      record("prefetch " + std::to_string(s->prefetch));
      return kSuccess;
    }
  } else if (auto* b = as<Bind>(p, kHtBind)) {
    if (attr == kAttrCharsetForm) return b->form = *static_cast<ub1*>(value), kSuccess;
  }
  if (err) err->set(24315, padded_code(24315) + ": illegal attribute type");
  return kError;
}

FAKE_EXPORT sword OCIParamGet(const void* h, ub4 htype, void* errp, void** out, ub4 pos) {
  auto* s = as<Stmt>(const_cast<void*>(h), kHtStmt);
  auto* err = as<Err>(errp, kHtError);
  if (s == nullptr || htype != kHtStmt) return kInvalidHandle;
  // Positions count from 1. They exist after a query was executed, as describe() fills the
  // columns; before that the list is empty and each position is refused.
  if (pos < 1 || pos > s->columns.size())
    return fail(err, ora(24334, "no descriptor for this position"));
  auto* p = new Param();
  p->col = s->columns[pos - 1];
  *out = p;
  return kSuccess;
}

FAKE_EXPORT sword OCIServerAttach(void* srvp, void* errp, const text* dblink, sb4 len, ub4) {
  auto* srv = as<Server>(srvp, kHtServer);
  auto* err = as<Err>(errp, kHtError);
  if (srv == nullptr || err == nullptr) return kInvalidHandle;
  std::string cs(reinterpret_cast<const char*>(dblink), static_cast<std::size_t>(std::max(len, 0)));
  // Read at each attach, so a test can write another fixture and connect again without loading the
  // library anew.
  srv->fixture = load_fixture();
  record("connect " + cs);
  const auto charset = charset_named(srv->fixture.value("charset", "AL32UTF8"));
  if (!charset)
    return fail(err, ora(12705, "Cannot access NLS data files or invalid environment specified"));
  srv->charset = *charset;
  if (auto p = cs.find("://"); p != std::string::npos) cs = cs.substr(p + 3);
  if (auto q = cs.find('?'); q != std::string::npos) cs = cs.substr(0, q);
  std::string hostport = cs, service;
  // The scheme before "://" and the parameters after "?" are already gone. From "db:1522/SALES"
  // the host is db, the port 1522 and the service SALES; without a port it is 1521, and without a
  // slash the service is empty.
  if (auto slash = cs.find('/'); slash != std::string::npos)
    hostport = cs.substr(0, slash), service = cs.substr(slash + 1);
  std::string host = hostport, port = "1521";
  // A host in square brackets contains colons itself, so the port is looked for behind the closing
  // bracket. For other hosts the last colon separates the two.
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    host = hostport.substr(1, close - 1);
    if (close + 1 < hostport.size() && hostport[close + 1] == ':')
      port = hostport.substr(close + 2);
  } else if (auto colon = hostport.rfind(':'); colon != std::string::npos) {
    host = hostport.substr(0, colon), port = hostport.substr(colon + 1);
  }
  record("attach host=" + host + " port=" + port + " service=" + service);
  const std::string want_port = std::to_string(srv->fixture.value("port", 1521));
  // The port is compared as text, so "01521" does not match 1521. Besides the fixture's host name,
  // "localhost" is accepted too.
  if (port != want_port || (host != srv->fixture.value("host", "127.0.0.1") && host != "localhost"))
    return fail(err,
                ora(12541, "Cannot connect. No listener at host " + host + " port " + port + "."));
  if (upper(service) != upper(srv->fixture.value("service", "FREEPDB1")))
    return fail(err, ora(12514, "Cannot connect to database. Service " + service +
                                    " is not registered with the listener at host " + host +
                                    " port " + port + "."));
  srv->host = host, srv->port = port, srv->service = service;
  return kSuccess;
}

FAKE_EXPORT sword OCIServerDetach(void* srvp, void*, ub4) {
  auto* srv = as<Server>(srvp, kHtServer);
  if (srv == nullptr) return kInvalidHandle;
  record("detach");
  return kSuccess;
}

FAKE_EXPORT sword OCISessionBegin(void* svcp, void* errp, void* sesp, ub4, ub4) {
  auto* svc = as<SvcCtx>(svcp, kHtSvcCtx);
  auto* err = as<Err>(errp, kHtError);
  auto* ses = as<Session>(sesp, kHtSession);
  if (svc == nullptr || err == nullptr || ses == nullptr || svc->srv == nullptr)
    return kInvalidHandle;
  const json& fx = svc->srv->fixture;
  bool ok = false;
  // Names are compared without regard to case, as Oracle does for unquoted names, while the
  // password must match exactly.
  for (const auto& u : fx.value("users", json::array()))
    if (upper(u.value("name", "")) == upper(ses->user) && u.value("password", "") == ses->password)
      ok = true;
  record("logon user=" + ses->user + (ok ? " ok" : " refused"));
  if (!ok) return fail(err, ora(1017, "invalid username/password; logon denied"));
  ses->user = upper(ses->user);
  // Set before the functions are registered and the tables made, since functions such as
  // SYS_CONTEXT and zv_fit read the server through the session.
  ses->server = svc->srv;
  const std::string path = database_path(fx);
  if (sqlite3_open_v2(path.c_str(), &ses->db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK)
    return fail(err, ora(1034, "ORACLE not available"));
  // A double-quoted token is always a name to Oracle; SQLite would read one
  // that names nothing as a text, so a misspelt quoted name would pass.
  sqlite3_db_config(ses->db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
  sqlite3_db_config(ses->db, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
  // Every session writes the one shared file, and another process may be
  // setting it up: a session waits for the file's lock. The locks a user's
  // statement waits for are the fake's own table locks, not this.
  sqlite3_busy_timeout(ses->db, kFileWaitMs);
  // WAL lets sessions read while another one writes. Foreign keys are switched on for each
  // connection, because SQLite does not check them unless told to and does not keep the setting in
  // the file.
  sqlite3_exec(ses->db, "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON", nullptr, nullptr,
               nullptr);
  // Follows the opening directly and precedes set-up and dictionary, so that SQL run from there on
  // finds the functions.
  register_functions(ses);
  if (const std::string why = set_up_database(ses->db, fx); !why.empty()) {
    record("set-up refused: " + why);
    sqlite3_close_v2(ses->db);
    ses->db = nullptr;
    // The connection was closed and the pointer cleared before, so the handle is back in the state
    // of a session that never logged on and a second attempt can start afresh.
    return fail(err, ora(1033, "ORACLE initialization or shutdown in progress"));
  }
  install_dictionary(ses->db, fx, ses->user, &ses->settings);
  change_session_counts(1, 0);
  {
    std::lock_guard lock(g_mu);
    // From here KILL SESSION and CANCEL SQL issued by other sessions of this process can find it.
    // It is done after the set-up, so a refused logon does not appear in the list.
    g_live.push_back(ses);
  }
  vviews::on_logon(ses->db, fx, library_folder(), key_of(ses), ses->user, &ses->waiting_broken);
  return kSuccess;
}

FAKE_EXPORT sword OCISessionEnd(void* svcp, void*, void* sesp, ub4) {
  auto* svc = as<SvcCtx>(svcp, kHtSvcCtx);
  auto* ses = as<Session>(sesp, kHtSession);
  if (svc == nullptr || ses == nullptr) return kInvalidHandle;
  {
    // Before the session's own lock: a cancel holds g_mu, then takes it.
    std::lock_guard g(g_mu);
    g_live.erase(std::remove(g_live.begin(), g_live.end(), ses), g_live.end());
  }
  // Held while the connection is closed, so that a break from another thread sees either an open
  // connection or null. change_session_counts() below takes g_mu with this lock held; no cancel
  // can stand in the way, as the session has left the list by now.
  std::lock_guard lock(ses->mu);
  // A normal logoff commits.
  if (ses->db != nullptr) {
    // commit_changes() returns a value on failure. The changes are then dropped, because the locks
    // have to go in any case when the session ends.
    if (commit_changes(ses)) rollback_changes(ses);
    vviews::on_logoff(ses->db, key_of(ses));
    explain::forget(ses->db);
    // The v2 form allows statements that the client has not released yet; the connection goes away
    // with the last of them.
    sqlite3_close_v2(ses->db);
    ses->db = nullptr;
    change_session_counts(-1, 0);
  }
  ses->txn = false;
  record("logoff user=" + ses->user);
  return kSuccess;
}

FAKE_EXPORT sword OCITransCommit(void* svcp, void* errp, ub4) {
  Session* ses = session_of(as<SvcCtx>(svcp, kHtSvcCtx));
  auto* err = as<Err>(errp, kHtError);
  if (ses == nullptr || ses->db == nullptr) return fail(err, ora(3114, "not connected to ORACLE"));
  if (ses->lost) return fail(err, ora(3113, "end-of-file on communication channel"));
  if (auto r = commit_changes(ses)) return fail(err, *r);
  // Tells the views that the call is over and that the session holds no changes any more.
  vviews::on_call_end(key_of(ses), false);
  record("commit");
  return kSuccess;
}

FAKE_EXPORT sword OCITransRollback(void* svcp, void* errp, ub4) {
  Session* ses = session_of(as<SvcCtx>(svcp, kHtSvcCtx));
  auto* err = as<Err>(errp, kHtError);
  if (ses == nullptr || ses->db == nullptr) return fail(err, ora(3114, "not connected to ORACLE"));
  rollback_changes(ses);
  vviews::on_call_end(key_of(ses), false);
  record("rollback");
  return kSuccess;
}

// Meant to be called from another thread while a statement runs. It sets the marks and returns
// without waiting for the statement, which itself comes back with ORA-01013. The connection is
// tested under the lock because a logoff may be closing it.
FAKE_EXPORT sword OCIBreak(void* h, void* errp) {
  Session* ses = session_of(as<SvcCtx>(h, kHtSvcCtx));
  if (ses == nullptr || as<Err>(errp, kHtError) == nullptr) return kInvalidHandle;
  std::lock_guard lock(ses->mu);
  ses->brk = true;
  ses->waiting_broken.store(true);
  if (ses->db != nullptr) sqlite3_interrupt(ses->db);
  ses->cv.notify_all();
  return kSuccess;
}

FAKE_EXPORT sword OCIReset(void* h, void* errp) {
  Session* ses = session_of(as<SvcCtx>(h, kHtSvcCtx));
  if (ses == nullptr || as<Err>(errp, kHtError) == nullptr) return kInvalidHandle;
  std::lock_guard lock(ses->mu);
  // Ends the broken state, so waits on this session are no longer cut short.
  ses->brk = false;
  return kSuccess;
}

FAKE_EXPORT sword OCIPing(void* svcp, void* errp, ub4) {
  Session* ses = session_of(as<SvcCtx>(svcp, kHtSvcCtx));
  auto* err = as<Err>(errp, kHtError);
  if (ses == nullptr || ses->db == nullptr) return fail(err, ora(3114, "not connected to ORACLE"));
  if (ses->lost) return fail(err, ora(3113, "end-of-file on communication channel"));
  return kSuccess;
}

FAKE_EXPORT void OCIClientVersion(sword* major, sword* minor, sword* update, sword* patch,
                                  sword* port) {
  *major = 23, *minor = 4, *update = 0, *patch = 0, *port = 0;
}

FAKE_EXPORT sword OCIServerVersion(void* h, void* errp, text* buf, ub4 size, ub1) {
  auto* svc = as<SvcCtx>(h, kHtSvcCtx);
  if (svc == nullptr || svc->srv == nullptr || as<Err>(errp, kHtError) == nullptr)
    return kInvalidHandle;
  const std::string banner = svc->srv->fixture.value("server", json::object())
                                 .value("banner", "Oracle Database 23ai Free");
  // Cut to the buffer with one byte left for the terminator, so `size` has to be at least 1.
  const std::size_t n = std::min<std::size_t>(banner.size(), size - 1);
  std::memcpy(buf, banner.data(), n);
  buf[n] = 0;
  return kSuccess;
}

FAKE_EXPORT sword OCIServerRelease2(void* h, void* errp, text* buf, ub4 size, ub1 htype,
                                    ub4* version, ub4) {
  auto* svc = as<SvcCtx>(h, kHtSvcCtx);
  if (svc == nullptr) return kInvalidHandle;
  const std::string v =
      svc->srv->fixture.value("server", json::object()).value("version", "23.4.0.0.0");
  // Parts missing from the text stay 0. The number packs the five parts into 8, 8, 4, 8 and 4 bits
  // from the top: 23.4.0.0.0 gives 0x17040000, which is 386138112.
  unsigned a = 0, b = 0, c = 0, d = 0, e = 0;
  std::sscanf(v.c_str(), "%u.%u.%u.%u.%u", &a, &b, &c, &d, &e);
  *version = (a << 24) | ((b & 0xff) << 16) | ((c & 0xf) << 12) | ((d & 0xff) << 4) | (e & 0xf);
  return OCIServerVersion(h, errp, buf, size, htype);
}

FAKE_EXPORT sword OCIStmtPrepare2(void* svcp, void** stmtp, void* errp, const text* sql, ub4 len,
                                  const text*, ub4, ub4, ub4) {
  auto* svc = as<SvcCtx>(svcp, kHtSvcCtx);
  auto* err = as<Err>(errp, kHtError);
  if (svc == nullptr || err == nullptr || stmtp == nullptr) return kInvalidHandle;
  if (svc->ses == nullptr || svc->ses->db == nullptr)
    return fail(err, ora(3114, "not connected to ORACLE"));
  // Preparing just reads the keyword and the placeholders. SQLite sees the text when it is
  // executed, so a syntax error or a missing table shows up then and not here.
  auto* s = new Stmt();
  s->sql.assign(reinterpret_cast<const char*>(sql), len);
  s->ses = svc->ses;
  s->stmt_type = stmt_type_of(upper(first_keyword(s->sql)));
  s->placeholders = find_placeholders(s->sql);
  *stmtp = s;
  return kSuccess;
}

FAKE_EXPORT sword OCIStmtRelease(void* stmtp, void*, const text*, ub4, ub4) {
  auto* s = as<Stmt>(stmtp, kHtStmt);
  if (s == nullptr) return kInvalidHandle;
  delete s;
  return kSuccess;
}

FAKE_EXPORT sword OCIStmtExecute(void* svcp, void* stmtp, void* errp, ub4 iters, ub4, const void*,
                                 void*, ub4) {
  auto* svc = as<SvcCtx>(svcp, kHtSvcCtx);
  auto* s = as<Stmt>(stmtp, kHtStmt);
  auto* err = as<Err>(errp, kHtError);
  if (svc == nullptr || s == nullptr || err == nullptr) return kInvalidHandle;
  // A query may be executed with zero iterations, which means that no rows are fetched along with
  // it. Other statements would do nothing in that case and are refused.
  if (s->stmt_type != 1 && iters == 0) return fail(err, ora(24333, "zero iteration count"));
  change_session_counts(0, 1);
  sword rc = execute(svc, s, err);
  if (Session* ses = session_of(svc); ses != nullptr) {
    // A kill stops the running statement by the same means as a break, so it first looks like
    // ORA-01013. When the session turns out to be killed, the error is replaced by the one for
    // that.
    if (rc == kError && err->code == 1013)
      if (auto f = vviews::killed(key_of(ses))) rc = fail(err, ora(f->code, f->text));
    // Passes on whether changes are still uncommitted, judged by the table copies and not by the
    // transaction mark.
    vviews::on_call_end(key_of(ses), holds_changes(ses));
  }
  change_session_counts(0, -1);
  return rc;
}

FAKE_EXPORT sword OCIStmtFetch2(void* stmtp, void* errp, ub4 nrows, ub2, sb4, ub4) {
  auto* s = as<Stmt>(stmtp, kHtStmt);
  auto* err = as<Err>(errp, kHtError);
  if (s == nullptr || err == nullptr) return kInvalidHandle;
  s->rows_fetched = 0;
  if (s->st == nullptr) return fail(err, ora(1002, "fetch out of sequence"));
  ub4 r = 0;
  bool truncated = false;
  // The current row is copied first and the next one is stepped to afterwards, because execution
  // has already read the first. The loop ends when the client's arrays are full or the rows run
  // out.
  while (r < nrows && s->has_row) {
    if (auto e = copy_row(s, r, truncated)) {
      // Rows copied before the failing one still count and are in the client's buffers. The cursor
      // is ended, so a further fetch brings no more rows.
      s->rows_fetched = r;
      s->has_row = false;
      return fail(err, *e);
    }
    ++r;
    // Stepping here, ahead of need, tells whether another row exists. It also means that an error
    // in the next row is reported by the fetch that delivered the row before it.
    const int rc = sqlite3_step(s->st);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      s->has_row = false;
      if (s->ses == nullptr || s->ses->db == nullptr)
        return fail(err, ora(3114, "not connected to ORACLE"));
      return fail(err, ora_of_sqlite(s->ses, rc, s->sql));
    }
    s->has_row = rc == SQLITE_ROW;
  }
  s->rows_fetched = r;
  // The row count is the total over all fetches of the execution, while rows_fetched is for this
  // call alone.
  s->row_count += r;
  if (s->ses != nullptr) explain::note_rows(s->ses->db, s, r);
  record("fetch " + std::to_string(nrows) + " rows=" + std::to_string(r) +
         (truncated ? " truncated" : ""));
  // Fewer rows than asked is reported as the end of data even if some arrived: asking for ten with
  // three left gives three rows and kNoData, so the client has to look at the rows fetched. With
  // exactly ten left it gets success, and the next call brings none.
  if (r < nrows) return kNoData;
  if (truncated) {
    err->set(24345, padded_code(24345) + ": A Truncation or null fetch error occurred");
    return kSuccessWithInfo;
  }
  return kSuccess;
}

FAKE_EXPORT sword OCIStmtGetBindInfo(void* stmtp, void* errp, ub4 size, ub4 start, sb4* found,
                                     text* bvnp[], ub1 bvnl[], text* invp[], ub1 inpl[], ub1 dupl[],
                                     void** hndl) {
  auto* s = as<Stmt>(stmtp, kHtStmt);
  if (s == nullptr || as<Err>(errp, kHtError) == nullptr) return kInvalidHandle;
  const auto total = static_cast<ub4>(s->placeholders.size());
  if (total == 0) {
    *found = 0;
    return kNoData;
  }
  *found = total > size + start - 1 ? -static_cast<sb4>(total) : static_cast<sb4>(total);
  // `start` counts from 1. With five placeholders and room for two, the first call fills two
  // entries and *found is -5, the sign telling that more remain; the client can ask again from 3.
  for (ub4 i = 0; i < size && start - 1 + i < total; ++i) {
    const auto& p = s->placeholders[start - 1 + i];
    bool dup = false;
    // Placeholders are listed for every occurrence. One whose name occurred earlier in the
    // statement, also before `start`, is marked as a duplicate, so the client can bind each name
    // once.
    for (ub4 k = 0; k < start - 1 + i; ++k) dup = dup || s->placeholders[k].name == p.name;
    // Points into the statement's own list, which is not changed after the preparation; the names
    // are valid until the statement is released. They are not meant to be written through.
    bvnp[i] = reinterpret_cast<text*>(const_cast<char*>(p.name.c_str()));
    bvnl[i] = static_cast<ub1>(p.name.size());
    invp[i] = nullptr;
    inpl[i] = 0;
    dupl[i] = dup ? 1 : 0;
    if (hndl) hndl[i] = nullptr;
  }
  return kSuccess;
}

namespace {
sword add_bind(Stmt* s, void** bindp, std::string name, ub4 pos, void* valuep, orasb8 size, ub2 dty,
               void* ind, ub4* alen) {
  // Allocated on its own, so the address given to the client stays the same when the pointer is
  // moved into the list.
  auto b = std::make_unique<Bind>();
  if (!name.empty() && name.front() == ':') name = name.substr(1);
  // Brought to the form in which find_placeholders() keeps the names: without the colon, unquoted
  // ones in upper case and quoted ones as written. run_sqlite() compares the two directly.
  b->name = name.empty() ? std::string()
                         : (name.front() == '"' ? name.substr(1, name.size() - 2) : upper(name));
  b->position = pos, b->valuep = valuep, b->size = size, b->dty = dty,
  b->ind = static_cast<sb2*>(ind), b->alen = alen;
  // A second bind of the same name or position replaces the first.
  std::erase_if(s->binds,
                [&](const auto& x) { return x->name == b->name && x->position == b->position; });
  *bindp = b.get();
  s->binds.push_back(std::move(b));
  return kSuccess;
}
}  // namespace

FAKE_EXPORT sword OCIBindByName2(void* stmtp, void** bindp, void* errp, const text* ph, sb4 phl,
                                 void* valuep, orasb8 size, ub2 dty, void* ind, ub4* alen, ub2*,
                                 ub4, ub4*, ub4) {
  auto* s = as<Stmt>(stmtp, kHtStmt);
  auto* err = as<Err>(errp, kHtError);
  if (s == nullptr || err == nullptr) return kInvalidHandle;
  std::string name(reinterpret_cast<const char*>(ph), static_cast<std::size_t>(phl));
  std::string bare = name.starts_with(":") ? name.substr(1) : name;
  bare = !bare.empty() && bare.front() == '"' ? bare.substr(1, bare.size() - 2) : upper(bare);
  // The name must occur in the statement, or the bind is refused with ORA-01036 right away and not
  // at execution.
  const bool known = std::any_of(s->placeholders.begin(), s->placeholders.end(),
                                 [&](const Placeholder& p) { return p.name == bare; });
  if (!known) return fail(err, ora(1036, "illegal variable name/number"));
  return add_bind(s, bindp, name, 0, valuep, size, dty, ind, alen);
}

FAKE_EXPORT sword OCIBindByPos2(void* stmtp, void** bindp, void* errp, ub4 pos, void* valuep,
                                orasb8 size, ub2 dty, void* ind, ub4* alen, ub2*, ub4, ub4*, ub4) {
  auto* s = as<Stmt>(stmtp, kHtStmt);
  auto* err = as<Err>(errp, kHtError);
  if (s == nullptr || err == nullptr) return kInvalidHandle;
  if (pos < 1 || pos > s->placeholders.size())
    return fail(err, ora(1036, "illegal variable name/number"));
  return add_bind(s, bindp, "", pos, valuep, size, dty, ind, alen);
}

constexpr ub4 kDynamicFetch = 0x02;

FAKE_EXPORT sword OCIDefineByPos2(void* stmtp, void** defnp, void* errp, ub4 pos, void* valuep,
                                  orasb8 size, ub2 dty, void* ind, ub4* rlen, ub2* rcode,
                                  ub4 mode) {
  auto* s = as<Stmt>(stmtp, kHtStmt);
  auto* err = as<Err>(errp, kHtError);
  if (s == nullptr || err == nullptr) return kInvalidHandle;
  // The select list is known after execution, so defines come after it; a position outside it is
  // ORA-01007.
  if (pos < 1 || pos > s->columns.size())
    return fail(err, ora(1007, "variable not in select list"));
  const bool dynamic = (mode & kDynamicFetch) != 0;
  // A static define needs somewhere to write; a dynamic one gets its buffers per piece.
  if (!dynamic && valuep == nullptr && size > 0) return fail(err, ora(24300, "bad value for mode"));
  auto d = std::make_unique<Define>();
  // In dynamic mode the client's addresses are not kept, since buffer, length, indicator and
  // return code come from the callback for each piece. `size` still applies and limits the whole
  // value.
  d->valuep = dynamic ? nullptr : valuep, d->size = size, d->dty = dty,
  d->ind = dynamic ? nullptr : static_cast<sb2*>(ind), d->rlen = dynamic ? nullptr : rlen,
  d->rcode = dynamic ? nullptr : rcode, d->dynamic = dynamic;
  *defnp = d.get();
  // A second define for the same position replaces the first and frees it, so the earlier handle
  // must not be used any more.
  s->defines[pos] = std::move(d);
  return kSuccess;
}

FAKE_EXPORT sword OCIDefineDynamic(void* defnp, void* errp, void* ctx, void* callback) {
  auto* d = as<Define>(defnp, kHtDefine);
  auto* err = as<Err>(errp, kHtError);
  if (d == nullptr || err == nullptr) return kInvalidHandle;
  // Only a define made for dynamic fetches takes a callback.
  if (!d->dynamic || callback == nullptr) return fail(err, ora(24300, "bad value for mode"));
  d->ctx = ctx;
  // OCI passes the callback as an untyped pointer. It must have exactly the signature of
  // DefineCallback, which cannot be checked here.
  d->callback = reinterpret_cast<DefineCallback>(callback);
  return kSuccess;
}

// The widest character of the client's set (an environment handle) or of the
// database's (a session handle), and whether the set is of fixed width.
FAKE_EXPORT sword OCINlsNumericInfoGet(void* h, void* errp, sb4* val, ub2 item) {
  constexpr ub2 kCharsetMaxBytes = 91;
  constexpr ub2 kCharsetFixedWidth = 92;
  auto* err = as<Err>(errp, kHtError);
  if (h == nullptr || err == nullptr || val == nullptr) return kInvalidHandle;
  // Stays empty for a character set that is not in the list or for a session without a server, and
  // the call then ends in ORA-01890 instead of guessing a width.
  std::optional<ub4> widest;
  if (auto* env = as<Env>(h, kHtEnv)) {
    switch (env->charset) {
      case 873:  // AL32UTF8
        widest = 4;
        break;
      case 871:  // UTF8
        widest = 3;
        break;
      case 0:    // NLS_LANG unset: US7ASCII
      case 1:    // US7ASCII
      case 31:   // WE8ISO8859P1
      case 178:  // WE8MSWIN1252
        widest = 1;
        break;
      default:
        break;
    }
  } else if (auto* ses = as<Session>(h, kHtSession)) {
    if (ses->server != nullptr) widest = max_bytes(ses->server->charset);
  } else {
    return kInvalidHandle;
  }
  // For AL32UTF8 the two questions are answered with 4 and 0, for a single-byte set with 1 and 1.
  // Other items are refused.
  if (!widest || (item != kCharsetMaxBytes && item != kCharsetFixedWidth))
    return fail(err, ora(1890, "NLS error detected"));
  *val = item == kCharsetMaxBytes ? static_cast<sb4>(*widest) : *widest == 1 ? 1 : 0;
  return kSuccess;
}

FAKE_EXPORT sword OCIDateTimeGetDate(void*, void* errp, const void* dt, sb2* y, ub1* m, ub1* d) {
  auto* t = static_cast<const DateTime*>(dt);
  if (t == nullptr || as<Err>(errp, kHtError) == nullptr) return kInvalidHandle;
  *y = t->year, *m = t->month, *d = t->day;
  return kSuccess;
}

FAKE_EXPORT sword OCIDateTimeGetTime(void*, void* errp, void* dt, ub1* h, ub1* mi, ub1* s,
                                     ub4* fs) {
  auto* t = static_cast<const DateTime*>(dt);
  if (t == nullptr || as<Err>(errp, kHtError) == nullptr) return kInvalidHandle;
  *h = t->hour, *mi = t->minute, *s = t->second, *fs = t->ns;
  return kSuccess;
}

FAKE_EXPORT sword OCIDateTimeGetTimeZoneOffset(void*, void* errp, const void* dt, sb1* h, sb1* m) {
  auto* t = static_cast<const DateTime*>(dt);
  auto* err = as<Err>(errp, kHtError);
  if (t == nullptr || err == nullptr) return kInvalidHandle;
  // A plain TIMESTAMP has no offset, so asking for it is an error, not zero. The descriptor's own
  // type decides, whatever its fields hold.
  if (t->type == kDtTimestamp)
    return fail(err, ora(1878, "specified field not found in datetime or interval"));
  *h = t->tzh, *m = t->tzm;
  return kSuccess;
}

FAKE_EXPORT sword OCIIntervalGetDaySecond(void*, void* errp, sb4* d, sb4* h, sb4* m, sb4* s,
                                          sb4* fs, const void* iv) {
  auto* v = static_cast<const Interval*>(iv);
  if (v == nullptr || as<Err>(errp, kHtError) == nullptr) return kInvalidHandle;
  *d = v->d, *h = v->h, *m = v->m, *s = v->s, *fs = v->ns;
  return kSuccess;
}

FAKE_EXPORT sword OCIIntervalGetYearMonth(void*, void* errp, sb4* y, sb4* m, const void* iv) {
  auto* v = static_cast<const Interval*>(iv);
  if (v == nullptr || as<Err>(errp, kHtError) == nullptr) return kInvalidHandle;
  *y = v->y, *m = v->mo;
  return kSuccess;
}

FAKE_EXPORT sword OCILobGetLength2(void*, void* errp, void* locp, oraub8* len) {
  // The length of character data counts characters, that of binary data counts bytes; "é" in a
  // CLOB has length 1 although it takes two bytes.
  auto* l = static_cast<Lob*>(locp);
  if (l == nullptr || as<Err>(errp, kHtError) == nullptr) return kInvalidHandle;
  *len = l->character ? utf8_chars(l->data) : l->data.size();
  return kSuccess;
}

// The second build lacks this export, for the loader's all-or-nothing check.
#ifndef FAKE_OCI_WITHOUT_LOB_READ
FAKE_EXPORT sword OCILobRead2(void*, void* errp, void* locp, oraub8* byte_amt, oraub8* char_amt,
                              oraub8 offset, void* buf, oraub8 bufl, ub1, void*, void*, ub2, ub1) {
  auto* l = static_cast<Lob*>(locp);
  if (l == nullptr || as<Err>(errp, kHtError) == nullptr || offset < 1) return kInvalidHandle;
  record("lob_read bytes=" + std::to_string(*byte_amt) +
         " chars=" + std::to_string(char_amt ? *char_amt : 0));
  std::size_t begin = 0, end = 0;
  if (l->character && char_amt != nullptr && *char_amt > 0) {
    // Characters from `offset` (1-based), as many as asked and fit.
    std::size_t chars = 0;
    std::size_t i = 0;
    for (; i < l->data.size() && chars < offset - 1; ++i)
      if ((static_cast<unsigned char>(l->data[i]) & 0xc0) != 0x80 && i > 0) ++chars;
    begin = offset == 1 ? 0 : i;
    std::size_t j = begin, got = 0;
    while (j < l->data.size() && got < *char_amt) {
      std::size_t k = j + 1;
      while (k < l->data.size() && (static_cast<unsigned char>(l->data[k]) & 0xc0) == 0x80) ++k;
      // A character is taken whole or not at all: when its last byte would exceed the buffer the
      // loop stops before it, so a multi-byte character is not split between two reads. The
      // numbers reported back are those actually delivered.
      if (k - begin > bufl) break;
      j = k;
      ++got;
    }
    end = j;
    *char_amt = got;
  } else {
    begin = std::min<std::size_t>(offset - 1, l->data.size());
    // Limited by three things: the end of the data, the bytes asked for and the size of the
    // buffer. An offset past the end was already moved to the end, which gives zero bytes and a
    // success.
    end = std::min<std::size_t>({l->data.size(), begin + *byte_amt, begin + bufl});
    if (char_amt)
      *char_amt =
          l->character ? utf8_chars(std::string_view(l->data).substr(begin, end - begin)) : 0;
  }
  std::memcpy(buf, l->data.data() + begin, end - begin);
  *byte_amt = end - begin;
  return kSuccess;
}
#endif
