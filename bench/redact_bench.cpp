// Masking speed on about 1.1 MB of text built to defeat naive scanners.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/redact.h"

namespace {

constexpr std::size_t kTargetBytes = 1'100'000;

std::string fill(std::string_view piece) {
  std::string s;
  s.reserve(kTargetBytes + piece.size());
  while (s.size() < kTargetBytes) s += piece;
  return s;
}

void run(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    std::string out = zv::core::redact_secrets(text);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

void BM_RedactDottedLetters(benchmark::State& state) { run(state, fill("a.")); }
void BM_RedactRepeatedScheme(benchmark::State& state) { run(state, fill("postgres://")); }
void BM_RedactSchemeColonRuns(benchmark::State& state) { run(state, fill("a://")); }
void BM_RedactRepeatedPasswordKey(benchmark::State& state) { run(state, fill("password=")); }
void BM_RedactPasswordWithoutValue(benchmark::State& state) { run(state, fill("password ")); }
void BM_RedactRepeatedBearer(benchmark::State& state) { run(state, fill("bearer ")); }
void BM_RedactDoubledQuotes(benchmark::State& state) { run(state, "password '" + fill("''")); }
void BM_RedactUnicodeSpaces(benchmark::State& state) { run(state, fill("\u00A0token\u3000")); }
void BM_RedactErrorMessages(benchmark::State& state) {
  run(state,
      fill("connection to postgres://app:s3cr3t@db.internal:5432/prod failed: FATAL: password "
           "authentication failed for user \"app\"; ALTER USER app IDENTIFIED BY 'n''ew' "
           "{\"access_token\":\"eyJhbGciOi.J9-x\"} Authorization: Bearer eyJhbGciOi.abc-def "
           "timeout after 30 s, retrying with sslmode=require and api_key=abc123\n"));
}
void BM_RedactAccountStatements(benchmark::State& state) {
  run(state,
      fill("ALTER USER u IDENTIFIED WITH caching_sha2_password BY 'n''ew' REPLACE 'old'; "
           "SET PASSWORD FOR 'u'@'%' = PASSWORD('x'); CREATE USER scott IDENTIFIED BY tiger; "
           "CREATE USER m IDENTIFIED VIA ed25519 USING PASSWORD('p') OR unix_socket;\n"));
}
void BM_RedactSetPasswordForRuns(benchmark::State& state) { run(state, fill("set password for ")); }
void BM_RedactIdentifiedByRuns(benchmark::State& state) { run(state, fill("identified by ")); }
void BM_RedactPlainText(benchmark::State& state) {
  run(state, fill("The server closed the connection unexpectedly while reading rows. "));
}

BENCHMARK(BM_RedactDottedLetters)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactRepeatedScheme)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactSchemeColonRuns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactRepeatedPasswordKey)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactPasswordWithoutValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactRepeatedBearer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactDoubledQuotes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactUnicodeSpaces)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactErrorMessages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactPlainText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactAccountStatements)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactSetPasswordForRuns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactIdentifiedByRuns)->Unit(benchmark::kMillisecond);

}  // namespace
