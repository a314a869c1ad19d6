// The shell's hot paths: command-name lookup for every call from the pages,
// a whole dispatch of a cheap command, and the overlay geometry the cursor
// and present paths compute.
#include <benchmark/benchmark.h>

#include "core/fs.h"
#include "app/dispatcher.h"
#include "overlay/overlay.h"

namespace {

using namespace quorril;

// Cycles through the registered names, so the result averages hits over the whole list instead of
// timing one favoured entry. The modulo needs a list that isn't empty.
void BM_KnownCommandLookup(benchmark::State& state) {
  const auto& names = app::command_names();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(app::is_known_command(names[i++ % names.size()]));
  }
}
BENCHMARK(BM_KnownCommandLookup);

// The miss case: one fixed name, looked up again in each iteration.
void BM_UnknownCommandLookup(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(app::is_known_command("get_not_a_real_command_x"));
}
BENCHMARK(BM_UnknownCommandLookup);

// The directory and app handle are built once, outside the timed loop, so only the dispatch is
// measured.
void BM_DispatchStatelessCommand(benchmark::State& state) {
  fs::TempDir dir;
  AppHandle app = AppHandle::for_test(dir.path());
  for (auto _ : state) {
    // The responder holds this local by reference, so it must not be called after the iteration
    // ends.
    bool answered = false;
    app::invoke_handler(app,
                        {"open_accessibility_settings", nlohmann::json::object(), "main",
                         "quorril://localhost/index.html"},
                        platform::Responder([&](bool, nlohmann::json) { answered = true; }));
    benchmark::DoNotOptimize(answered);
  }
}
BENCHMARK(BM_DispatchStatelessCommand);

void BM_OverlayGeometry(benchmark::State& state) {
  // The monitors sit side by side: x = 2500 falls in the second, which spans 1920 to 4480, while
  // the first is passed separately.
  std::vector<platform::Monitor> monitors = {{0, 0, 1920, 1080, 1.0}, {1920, 0, 2560, 1440, 1.5}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(overlay::geometry_for(monitors, true, monitors[0],
                                                   platform::Point{2500, 700}, 450, "bottom"));
  }
}
BENCHMARK(BM_OverlayGeometry);

}  // namespace

BENCHMARK_MAIN();
