// A reconcile of a folder whose 5000 files are all unchanged since the last
// run: the walk, the index read and write and the script list, and no file
// opened (the "file_reads" counter says so).

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "store/scripts_folder/reconcile.h"
#include "store/scripts_folder/test_fs.h"
#include "store/store.h"

namespace {

using namespace zv::store;
using namespace zv::store::scripts_folder;

void BM_ReconcileUnchanged(benchmark::State& state) {
  const auto files = static_cast<int>(state.range(0));
  std::string tmpl = (std::filesystem::temp_directory_path() / "zv-scripts-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::filesystem::path dir = tmpl;
  const std::filesystem::path folder = dir / "scripts";
  std::filesystem::create_directories(folder);
  auto store = Store::open((dir / "zorvantis.db").string());
  if (!store) {
    state.SkipWithError(store.error().message.c_str());
    return;
  }
  // Ten sub-folders, as a user's folder of reports might be laid out.
  for (int i = 0; i < files; ++i) {
    ScriptDraft d;
    d.name = fmt::format("Report {:04}", i);
    d.folder = fmt::format("area {}", i % 10);
    d.sql = fmt::format("SELECT {} AS n, 'some text to make the file a plausible size' AS t;\n", i);
    if (!(*store)->save_script(d)) {
      state.SkipWithError("save_script failed");
      return;
    }
  }
  auto first = reconcile_scripts_folder(**store, folder.string(), 0);
  if (!first || first->written != static_cast<std::uint32_t>(files)) {
    state.SkipWithError("the first run did not write every file");
    return;
  }

  testing::TestFs fs;
  std::uint32_t paired = 0;
  for (auto _ : state) {
    auto r = reconcile_scripts_folder(**store, folder.string(), 1, fs);
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      break;
    }
    paired = r->files;
    benchmark::DoNotOptimize(r);
  }
  state.counters["files"] = paired;
  state.counters["file_reads"] = fs.reads;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_ReconcileUnchanged)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace
