// Speed of the shipped demo speech model through the engine: one whole
// transcription (front end, encoder, decoding) of a 5 s clip of speech, the
// load of the model directory, and 5 s, 30 s and 120 s clips with the
// engine's sleeping thread pools against spinning ones, on an idle machine
// and with every core kept busy by a load generator inside this program.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/tool/wav.h"
#include "load/busy_cores.h"
#include "model/demo_clip.h"
#include "platform/cpu_time.h"

namespace {

const char* model_dir() { return QUORRIL_DEMO_MODEL_DIR; }

std::vector<float> clip_of(size_t seconds) {
  return quorril::bench::demo_clip(model_dir(), seconds);
}

std::vector<float> five_second_clip() { return clip_of(5); }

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

// The demo model with every session's pools spinning while idle: how the
// engine ran before its pools were told to sleep.
quorril::engine::SpeechEngine load_spinning() {
  auto engine = load();
  namespace ort = quorril::engine::ort;
  const ort::SessionPools spinning{.spinning = true};
  const std::string dir = model_dir();
  auto& m = *engine.model;
  for (auto [session, file] : {std::pair{&m.encoder, "/encoder-model.onnx"},
                               std::pair{&m.decoder_joint, "/decoder_joint-model.onnx"},
                               std::pair{&m.preprocessor, "/nemo128.onnx"}}) {
    auto s = ort::Session::open(dir + file, spinning);
    if (!s) {
      std::fprintf(stderr, "cannot open %s: %s\n", file, s.error().full().c_str());
      std::exit(1);
    }
    *session = std::move(*s);
  }
  return engine;
}

struct Cost {
  double wall = 0, cpu = 0;
};

// One transcription's wall time and the CPU time the process spent on it
// (the load generator's own time taken out).
Cost measure(quorril::engine::SpeechEngine& engine, const std::vector<float>& clip,
             const quorril::bench::BusyCores* load) {
  const double load0 = load ? load->cpu_seconds() : 0.0;
  const double cpu0 = quorril::platform::process_cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  auto out = quorril::engine::transcribe_samples(engine, clip);
  const auto t1 = std::chrono::steady_clock::now();
  const double cpu1 = quorril::platform::process_cpu_seconds();
  const double load1 = load ? load->cpu_seconds() : 0.0;
  if (!out) {
    std::fprintf(stderr, "transcription failed: %s\n", out.error().full().c_str());
    std::exit(1);
  }
  return {std::chrono::duration<double>(t1 - t0).count(), (cpu1 - cpu0) - (load1 - load0)};
}

// Sleeping pools (the engine) against spinning ones (the reference), taking
// turns in every iteration. Arguments: clip seconds, 1 = every core busy.
// Counters: wall and CPU seconds per clip of both, and their ratios
// (engine / reference).
void BM_SleepingVsSpinningPools(benchmark::State& state) {
  static auto sleeping = load();
  static auto spinning = load_spinning();
  const auto clip = clip_of(static_cast<size_t>(state.range(0)));
  std::optional<quorril::bench::BusyCores> load_generator;
  if (state.range(1)) load_generator.emplace();
  const quorril::bench::BusyCores* busy = load_generator ? &*load_generator : nullptr;
  measure(sleeping, clip, busy);  // first runs touch the weights and start the pools
  measure(spinning, clip, busy);
  Cost engine, reference;
  for (auto _ : state) {
    const Cost e = measure(sleeping, clip, busy);
    const Cost r = measure(spinning, clip, busy);
    engine.wall += e.wall, engine.cpu += e.cpu;
    reference.wall += r.wall, reference.cpu += r.cpu;
    state.SetIterationTime(e.wall);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["wall_s"] = engine.wall / n;
  state.counters["cpu_s"] = engine.cpu / n;
  state.counters["spin_wall_s"] = reference.wall / n;
  state.counters["spin_cpu_s"] = reference.cpu / n;
  state.counters["wall_ratio"] = engine.wall / reference.wall;
  state.counters["cpu_ratio"] = engine.cpu / reference.cpu;
}
BENCHMARK(BM_SleepingVsSpinningPools)
    ->ArgNames({"clip_s", "busy"})
    ->ArgsProduct({{5, 30, 120}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_LoadModel(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(load());
}
BENCHMARK(BM_LoadModel)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
