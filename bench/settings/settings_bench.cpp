// load_settings reads and parses settings.json on every call, and every
// setter is a whole load-modify-save (with fsync of the file and its
// directory); these measure both in the system's temporary directory, with
// and without a legacy word list of 200 words.
#include <benchmark/benchmark.h>

#include "core/fs.h"
#include "settings/settings.h"

namespace {

using quorril::AppHandle;
using quorril::settings::AppSettings;

struct Fixture {
  quorril::fs::TempDir dir{"quorril-bench"};
  AppHandle app = AppHandle::for_test(dir.path());
  explicit Fixture(size_t words) {
    AppSettings s;
    for (size_t i = 0; i < words; ++i) s.dictionary.push_back("word" + std::to_string(i));
    (void)quorril::settings::save_settings(app, s);
  }
};

void BM_LoadSettings(benchmark::State& state) {
  Fixture f(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    AppSettings s = quorril::settings::load_settings(f.app);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_LoadSettings)->Arg(0)->Arg(200);

void BM_SetterLoadModifySave(benchmark::State& state) {
  Fixture f(static_cast<size_t>(state.range(0)));
  bool flag = false;
  for (auto _ : state) {
    flag = !flag;
    auto r = quorril::settings::update_settings(f.app, [flag](AppSettings& s) {
      s.keep_recordings = flag;
      return true;
    });
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SetterLoadModifySave)->Arg(0)->Arg(200);

}  // namespace

BENCHMARK_MAIN();
