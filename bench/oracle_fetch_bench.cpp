// A million rows of eight columns read through OciClient from the fake client
// library, beside the SQLite C API stepping the same table in the same run;
// and prepare_statement_text on scripts of several megabytes (linear).

#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "engines/oracle/oci_client.h"
#include "engines/oracle/statements.h"
#include "engines/oracle/values.h"

namespace {

namespace fs = std::filesystem;
using namespace zv::engines::oracle;

// Must equal the 1000000 written into the fixture's INSERT, because both row benchmarks compare
// their count with it.
constexpr int kRows = 1'000'000;

// A scratch directory with a copy of the fake library, its JSON settings and the SQLite file
// holding the table. All three are written before the library is loaded.
struct Fixture {
  fs::path dir;
  std::string password;
  std::shared_ptr<Client> client;

  Fixture() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string; afterwards
    // tmpl is the real path.
    std::string tmpl = (fs::temp_directory_path() / "zv-oci-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    // Two random values make 16 hexadecimal digits, which need no escaping inside the JSON below.
    std::random_device rd;
    password = fmt::format("{:08x}{:08x}", rd(), rd());
    fs::copy_file(ZV_FAKE_OCI_LIBRARY, dir / "libclntsh.so");
    // The stream is a temporary, closed at the end of this statement, so the settings are on disk
    // before the library loads. Doubled braces come out of fmt as single ones.
    std::ofstream(dir / "fake_oci.json") << fmt::format(
        R"({{"host": "127.0.0.1", "port": 1521, "service": "FREEPDB1", "database": "oracle.db",
             "users": [{{"name": "ZV", "password": "{}"}}]}})",
        password);
    sqlite3* db = nullptr;
    sqlite3_open((dir / "oracle.db").c_str(), &db);
    // The column types are quoted Oracle names, which SQLite keeps as declared types. Row 250, for
    // example, gets A 'name 250', B 2.5, F 125 and G 56 (250 modulo 97).
    sqlite3_exec(
        db,
        "CREATE TABLE WIDE (ID 'NUMBER(10)', A 'VARCHAR2(20)', B 'NUMBER(10,2)', C 'DATE', "
        "D 'TIMESTAMP(3)', E 'VARCHAR2(40)', F 'BINARY_DOUBLE', G 'NUMBER');"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000) "
        "INSERT INTO WIDE SELECT i, 'name ' || i, i / 100.0, '2024-02-29 10:00:00', "
        "'2024-02-29 10:00:00.123', 'a somewhat longer text value ' || i, i * 0.5, i % 97 FROM n",
        nullptr, nullptr, nullptr);
    sqlite3_close(db);
    auto c = load_oci_client((dir / "libclntsh.so").string());
    if (!c) std::abort();
    client = *c;
  }
  // This body runs before the members are destroyed, so the directory goes while the client still
  // exists. On Linux a loaded library stays usable after its file is unlinked.
  ~Fixture() { fs::remove_all(dir); }
};

// Built on the first call and shared afterwards, so the million rows are inserted once and outside
// any timed loop.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_OciClientMillionRows(benchmark::State& state) {
  Fixture& f = fixture();
  auto conn = f.client->connect({"ZV", f.password, "127.0.0.1:1521/FREEPDB1"});
  if (!conn) return state.SkipWithError(conn.error().message.c_str());
  for (auto _ : state) {
    // Preparing is part of the timed pass, as it is on the SQLite side.
    auto stmt = prepare_and_bind(**conn, "SELECT * FROM WIDE", {}, true, 4294967295u);
    if (!stmt || !(*stmt)->execute()) return state.SkipWithError("query failed");
    // Column types are resolved once per result, which keeps that lookup out of the cell loop.
    std::vector<OracleColumnType> types;
    for (const auto& c : (*stmt)->columns()) types.push_back(*column_type_of(c));
    std::size_t rows = 0;
    // A failed fetch ends the loop just as the last row does; the row count check below tells the
    // two apart.
    while ((*stmt)->fetch().value_or(false)) {
      for (std::size_t c = 0; c < types.size(); ++c)
        benchmark::DoNotOptimize(
            read_cell((*stmt)->value(c, {}), types[c], std::nullopt, std::nullopt));
      ++rows;
    }
    if (rows != kRows) return state.SkipWithError("wrong row count");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_OciClientMillionRows)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SqliteMillionRows(benchmark::State& state) {
  Fixture& f = fixture();
  sqlite3* db = nullptr;
  sqlite3_open_v2((f.dir / "oracle.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT * FROM WIDE", -1, &st, nullptr);
    std::size_t rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      // Eight is the number of columns in WIDE. Every cell is read as text, numbers included, and
      // copied into a string, so the baseline also pays for producing values.
      for (int c = 0; c < 8; ++c)
        benchmark::DoNotOptimize(
            std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, c)),
                        static_cast<std::size_t>(sqlite3_column_bytes(st, c))));
      ++rows;
    }
    sqlite3_finalize(st);
    if (rows != kRows) state.SkipWithError("wrong row count");
  }
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SqliteMillionRows)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PrepareStatementText(benchmark::State& state) {
  // The repeated piece hides semicolons in a literal with a doubled quote and in a line comment,
  // and has one bind. UNION ALL joins the pieces into a single statement, ended by the semicolon
  // and the slash line.
  std::string script;
  while (script.size() < static_cast<std::size_t>(state.range(0)))
    script += "SELECT a, b, 'it''s; here' FROM t WHERE c = :1 -- note; more\n  UNION ALL\n";
  script += "SELECT 1 FROM dual;\n/\n";
  for (auto _ : state) benchmark::DoNotOptimize(prepare_statement_text(script));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(script.size()));
  state.SetComplexityN(state.range(0));
}
// Runs at 1, 2, 4 and 8 MiB and fits the times to a straight line, using the size given to
// SetComplexityN.
BENCHMARK(BM_PrepareStatementText)
    ->RangeMultiplier(2)
    ->Range(1 << 20, 8 << 20)
    ->Complexity(benchmark::oN);

}  // namespace
