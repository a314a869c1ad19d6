// The pipeline's own overhead between the end of a recording and the paste:
// stop_and_transcribe with an engine that answers at once and a manual clock
// that makes the prescribed waits (50 + 50 + 100 ms of the paste) free. With
// the demo model, the same for a 5 s and a 60 s dictation (real time, the
// waits included), skipped when the model is not installed.
#include <benchmark/benchmark.h>

#include "pipeline/audio.h"
#include "pipeline/wav_reader.h"
#include "core/clock.h"
#include "model/model.h"
#include "session_fakes.h"

namespace quorril {
namespace {

void BM_StopToPaste_FakeEngine(benchmark::State& state) {
  testing::Session s;
  s.set([](settings::AppSettings& a) { a.sound_enabled = false; });
  for (auto _ : state) {
    state.PauseTiming();
    audio::begin_recording(s.app, audio::ProcessingMode::Standard);
    s.audio->capture->speak(0.1f, 2);
    state.ResumeTiming();
    auto path = audio::stop_and_transcribe(s.app);
    benchmark::DoNotOptimize(path);
  }
}
BENCHMARK(BM_StopToPaste_FakeEngine)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StopToPaste_DemoModel(benchmark::State& state) {
  testing::Session s;
  s.app.set_clock(std::make_shared<SystemClock>());
  s.set([](settings::AppSettings& a) { a.sound_enabled = false; });
  auto paths = s.app.paths();
  paths.resource_dir = QUORRIL_BUILD_BIN_DIR;  // the model the build installed
  s.app.set_paths(paths);
  s.use_shipped_model();
  if (auto r = audio::get_or_load_model(s.app); !r.ok()) {
    state.SkipWithError(("demo model not available: " + r.error().full()).c_str());
    return;
  }
  auto wav = audio::read_wav_16(QUORRIL_DEMO_SAMPLE);
  std::vector<float> speech;
  if (wav.ok())
    for (int16_t v : wav->samples) speech.push_back(v / 32767.0f);
  if (speech.empty()) speech.assign(16000, 0.05f);
  const size_t want = static_cast<size_t>(state.range(0)) * 16000;
  std::vector<float> dictation;
  while (dictation.size() < want) dictation.insert(dictation.end(), speech.begin(), speech.end());
  dictation.resize(want);
  for (auto _ : state) {
    state.PauseTiming();
    audio::begin_recording(s.app, audio::ProcessingMode::Standard);
    s.audio->capture->speak_samples(dictation);
    state.ResumeTiming();
    auto path = audio::stop_and_transcribe(s.app);
    benchmark::DoNotOptimize(path);
  }
}
BENCHMARK(BM_StopToPaste_DemoModel)
    ->Arg(5)
    ->Arg(60)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
}  // namespace quorril

BENCHMARK_MAIN();
