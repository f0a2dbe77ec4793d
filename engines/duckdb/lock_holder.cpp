// A second program that opens a DuckDB file for writing and holds it, so that
// tests can see how an open of a locked file fails. Prints "ready" once the
// file is open, then waits until its input closes.

#include <duckdb.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  duckdb_database db = nullptr;
  if (duckdb_open(argv[1], &db) == DuckDBError) {
    std::fprintf(stderr, "could not open %s\n", argv[1]);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  duckdb_close(&db);
  return 0;
}
