// Speed of the shipped demo speech model through the engine: one whole
// transcription (front end, encoder, decoding) of a 5 s clip of speech, and
// the load of the model directory.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/engine.h"
#include "engine/tool/wav.h"

namespace {

const char* model_dir() { return QUORRIL_DEMO_MODEL_DIR; }

// The shipped sample, repeated with a short pause and cut to 5 s.
std::vector<float> five_second_clip() {
  auto wav = quorril::engine::tool::read_wav(std::string(model_dir()) + "/sample.wav");
  if (!wav) {
    std::fprintf(stderr, "cannot read the sample: %s\n", wav.error().full().c_str());
    std::exit(1);
  }
  std::vector<float> clip;
  while (clip.size() < 80000) {
    clip.insert(clip.end(), wav->samples.begin(), wav->samples.end());
    clip.insert(clip.end(), 3200, 0.0f);
  }
  clip.resize(80000);
  return clip;
}

quorril::engine::SpeechEngine load() {
  auto engine = quorril::engine::load_engine(model_dir(), std::nullopt);
  if (!engine) {
    std::fprintf(stderr, "cannot load the demo model: %s\n", engine.error().full().c_str());
    std::exit(1);
  }
  return std::move(*engine);
}

void BM_TranscribeFiveSeconds(benchmark::State& state) {
  auto engine = load();
  auto clip = five_second_clip();
  for (auto _ : state) {
    auto out = quorril::engine::transcribe_samples(engine, clip);
    if (!out) {
      state.SkipWithError("transcription failed");
      break;
    }
    benchmark::DoNotOptimize(out->text);
  }
  state.counters["audio_s"] = 5.0;
}
BENCHMARK(BM_TranscribeFiveSeconds)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_LoadModel(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(load());
}
BENCHMARK(BM_LoadModel)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
