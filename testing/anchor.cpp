/*
 * Runs a client's script, takes its figures from the last line it printed and reports them beside
 * ours. `run_anchor` gives either a complete set of figures or an error, and `print_beside` boils
 * both sides' runs down to medians for one report line. Nothing is kept between calls.
 */
#include "testing/anchor.h"

#include <algorithm>
#include <cstdio>

#include "core/json/json.h"
#include "testing/peers.h"

namespace zv::testing {

core::Result<AnchorRuns> run_anchor(const std::string& command) {
  const std::string out = run_capture(command);
  // Whatever the client logged before it, the figures are the last line.
  std::string_view last(out);
  while (!last.empty() && (last.back() == '\n' || last.back() == '\r')) last.remove_suffix(1);
  if (const auto nl = last.rfind('\n'); nl != std::string_view::npos) last.remove_prefix(nl + 1);
  auto parsed = core::json::parse(last);
  // These pointers look into `parsed`, which must outlive them. A line that is not JSON, or not an
  // object, leaves them all null and so ends in the same error as a missing member.
  const core::json::Value* v = parsed && parsed->is_object() ? &*parsed : nullptr;
  const core::json::Value* rows = v ? v->find("rows") : nullptr;
  const core::json::Value* connect = v ? v->find("connect_ms") : nullptr;
  const core::json::Value* runs = v ? v->find("runs_ms") : nullptr;
  const core::json::Value* peak = v ? v->find("peak_growth_mib") : nullptr;
  if (!rows || !connect || !runs || !runs->is_array() || !peak) {
    const core::json::Value* said = v ? v->find("error") : nullptr;
    return core::Error::internal("The client's script printed no figures.")
        .with_detail(said && said->is_string() ? said->as_string() : out.substr(0, 2000));
  }
  AnchorRuns a;
  a.rows = static_cast<std::uint64_t>(rows->as_double());
  a.connect_ms = connect->as_double();
  for (const core::json::Value& ms : runs->items()) a.runs_ms.push_back(ms.as_double());
  a.peak_growth_mib = peak->as_double();
  return a;
}

// Taken by value, so sorting leaves the caller's runs in the order they were measured, as `listed`
// prints them.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // No averaging: of 1, 2, 3, 4 this picks index 2, the value 3.
  return v[v.size() / 2];
}

std::string listed(const std::vector<double>& v) {
  std::string s;
  char one[32];
  for (double x : v) {
    std::snprintf(one, sizeof one, "%s%.1f", s.empty() ? "" : " ", x);
    s += one;
  }
  return s;
}

void print_beside(const std::string& road, const ServeRuns& ours, const std::string& client,
                  const AnchorRuns& theirs) {
  const double mo = median(ours.runs_ms);
  // This is 0 when the client has no runs; the ratio is then printed as 0.00 instead of dividing
  // by zero.
  const double mt = median(theirs.runs_ms);
  std::printf(
      "%s: ours %.1f ms (runs %s; connect %.1f ms; server peak RSS +%.1f MiB), %s %.1f ms "
      "(runs %s; connect %.1f ms; peak RSS +%.1f MiB), ratio %.2f (medians)\n",
      road.c_str(), mo, listed(ours.runs_ms).c_str(), ours.connect_ms, ours.peak_growth_mib,
      client.c_str(), mt, listed(theirs.runs_ms).c_str(), theirs.connect_ms, theirs.peak_growth_mib,
      mt > 0 ? mo / mt : 0.0);
  std::fflush(stdout);
}

}  // namespace zv::testing
