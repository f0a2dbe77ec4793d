#pragma once

// An official client's figures beside ours, for benchmarks that measure a road
// against the engine's own Node.js client reading the same result from the
// same peer in the same run. The client's script times itself inside Node, so
// that neither Node's start-up nor its connect counts as reading.

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"

namespace zv::testing {

/// What a client script printed as the JSON object on its last line:
/// `{"rows":N,"connect_ms":X,"runs_ms":[...],"peak_growth_mib":Y}`.
struct AnchorRuns {
  /// The rows (or documents) of its last read.
  std::uint64_t rows = 0;
  /// Its connect (sign-in, first call) before any read, timed apart.
  double connect_ms = 0;
  /// Each read, after start-up and connect.
  std::vector<double> runs_ms;
  /// How far its resident memory peaked past what it held before the first read.
  double peak_growth_mib = 0;
};

/// Runs `command` through the shell and reads its last line. An error names
/// what the script printed instead (its `error` member, or its whole output)
/// in `detail`.
core::Result<AnchorRuns> run_anchor(const std::string& command);

/// The middle of `v` (the upper one of an even count); 0 for none.
double median(std::vector<double> v);

/// The runs as "12.3 14.0 ..." for a report line.
std::string listed(const std::vector<double>& v);

/// Our side of one road in serve mode, for `print_beside`.
struct ServeRuns {
  double connect_ms = 0;
  std::vector<double> runs_ms;
  /// The server's peak resident memory past what it held before the reads.
  double peak_growth_mib = 0;
};

/// Prints one line of both sides' medians, every run, the connects, the
/// memory and the ratio of the medians (ours over the client's).
void print_beside(const std::string& road, const ServeRuns& ours, const std::string& client,
                  const AnchorRuns& theirs);

}  // namespace zv::testing
