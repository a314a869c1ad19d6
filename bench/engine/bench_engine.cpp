// Engine benchmarks on a decoder-joint graph of the real model family's size:
//  - the greedy decoding loop against a bare ONNX Runtime loop making the
//    same Run calls on the same session (counter "ratio");
//  - boosted against plain decoding on 750 frames;
//  - set_boost_words with an unchanged list of 5,000 words.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <map>
#include <random>

#include "engine/engine.h"

namespace {

using namespace quorril::engine;

constexpr size_t kWidth = 1024;

void must(OrtStatus* st) {
  if (!st) return;
  fmt::print(stderr, "ONNX Runtime failure: {}\n", ort::api()->GetErrorMessage(st));
  std::exit(1);
}

// The benchmark model; with `threads` > 0 its decoder-joint session has that
// many intra-op threads instead of ONNX Runtime's default.
ParakeetModel& model(int threads = 0) {
  static std::map<int, ParakeetModel*> models;
  ParakeetModel*& m = models[threads];
  if (!m) {
    auto e = load_engine(QUORRIL_BENCH_MODEL,
                         std::filesystem::path(QUORRIL_BENCH_MODEL) / "tokenizer.json");
    if (!e) {
      fmt::print(stderr, "cannot load the benchmark model: {}\n", e.error().full());
      std::exit(1);
    }
    m = new ParakeetModel(std::move(*e->model));
    if (threads > 0) {
      auto s = ort::Session::open(
          std::filesystem::path(QUORRIL_BENCH_MODEL) / "decoder_joint-model.onnx",
          ort::SessionPools{.threads = threads});
      if (!s) {
        fmt::print(stderr, "cannot open the decoder-joint graph: {}\n", s.error().full());
        std::exit(1);
      }
      m->decoder_joint = std::move(*s);
    }
  }
  return *m;
}

const std::vector<float>& frames(size_t count) {
  static std::map<size_t, std::vector<float>> cache;
  auto& f = cache[count];
  if (f.empty()) {
    std::mt19937 rng(11);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    f.resize(count * kWidth);
    for (float& v : f) v = dist(rng);
  }
  return f;
}

// The decoder loop written directly against the C API: input tensors over
// fixed buffers, the same Run call, argmax choices, states copied on emission.
size_t bare_decode(const ParakeetModel& m, const FrameMatrix& fm) {
  const OrtApi* api = ort::api();
  OrtMemoryInfo* mem = nullptr;
  must(api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &mem));
  std::vector<float> frame(kWidth), s1(2 * 640), s2(2 * 640);
  int32_t target = m.blank_idx, target_len = 1;
  const int64_t fshape[] = {1, static_cast<int64_t>(kWidth), 1}, tshape[] = {1, 1}, lshape[] = {1},
                sshape[] = {2, 1, 640};
  OrtValue* in[5] = {};
  must(api->CreateTensorWithDataAsOrtValue(mem, frame.data(), frame.size() * 4, fshape, 3,
                                           ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &in[0]));
  must(api->CreateTensorWithDataAsOrtValue(mem, &target, 4, tshape, 2,
                                           ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32, &in[1]));
  must(api->CreateTensorWithDataAsOrtValue(mem, &target_len, 4, lshape, 1,
                                           ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32, &in[2]));
  must(api->CreateTensorWithDataAsOrtValue(mem, s1.data(), s1.size() * 4, sshape, 3,
                                           ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &in[3]));
  must(api->CreateTensorWithDataAsOrtValue(mem, s2.data(), s2.size() * 4, sshape, 3,
                                           ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &in[4]));
  const char* in_names[] = {"encoder_outputs", "targets", "target_length", "input_states_1",
                            "input_states_2"};
  const char* out_names[] = {"outputs", "output_states_1", "output_states_2"};
  const size_t v = m.vocab_size;
  size_t t = 0, symbols = 0, steps = 0;
  while (t < fm.rows) {
    std::memcpy(frame.data(), fm.data + t * kWidth, kWidth * 4);
    OrtValue* out[3] = {};
    OrtStatus* st = api->Run(m.decoder_joint.raw(), nullptr, in_names, in, 5, out_names, 3, out);
    if (st) {
      api->ReleaseStatus(st);
      break;
    }
    ++steps;
    float* logits = nullptr;
    must(api->GetTensorMutableData(out[0], reinterpret_cast<void**>(&logits)));
    size_t k = 0;
    for (size_t i = 1; i < v; ++i) {
      if (!(logits[k] > logits[i])) k = i;
    }
    size_t d = 0;
    for (size_t i = 1; i < 5; ++i) {
      if (logits[v + i] > logits[v + d]) d = i;
    }
    if (static_cast<int32_t>(k) != m.blank_idx) {
      float* n1 = nullptr;
      float* n2 = nullptr;
      must(api->GetTensorMutableData(out[1], reinterpret_cast<void**>(&n1)));
      must(api->GetTensorMutableData(out[2], reinterpret_cast<void**>(&n2)));
      std::memcpy(s1.data(), n1, s1.size() * 4);
      std::memcpy(s2.data(), n2, s2.size() * 4);
      target = static_cast<int32_t>(k);
      ++symbols;
    }
    for (OrtValue* o : out) api->ReleaseValue(o);
    if (d > 0) {
      t += d;
      symbols = 0;
    } else if (static_cast<int32_t>(k) == m.blank_idx || symbols == MAX_SYMBOLS_PER_FRAME) {
      t += 1;
      symbols = 0;
    }
  }
  for (OrtValue* o : in) api->ReleaseValue(o);
  api->ReleaseMemoryInfo(mem);
  return steps;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The engine's loop and the bare loop alternate within each iteration, so a
// change of machine load affects both alike; "ratio" is engine / bare.
// Argument: decoder-joint intra-op threads (0: ONNX Runtime's default).
void BM_DecodeLoopVsBareOrt(benchmark::State& state) {
  ParakeetModel& m = model(static_cast<int>(state.range(0)));
  m.boost_tree.reset();
  const auto& f = frames(100);
  FrameMatrix fm{f.data(), 100, kWidth};
  double engine_s = 0, bare_s = 0;
  size_t steps = 0, tokens = 0;
  // Warm both paths up: first runs touch the weights and start the threads.
  benchmark::DoNotOptimize(greedy_tdt_decode(m, fm, fm.rows));
  bare_decode(m, fm);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto out = greedy_tdt_decode(m, fm, fm.rows);
    const double e = seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    steps = bare_decode(m, fm);
    bare_s += seconds_since(t0);
    engine_s += e;
    tokens = out ? out->token_ids.size() : 0;
    state.SetIterationTime(e);
  }
  const double n = static_cast<double>(state.iterations()) * static_cast<double>(steps);
  state.counters["steps"] = static_cast<double>(steps);
  state.counters["tokens"] = static_cast<double>(tokens);
  state.counters["engine_us_per_step"] = engine_s / n * 1e6;
  state.counters["bare_us_per_step"] = bare_s / n * 1e6;
  state.counters["ratio"] = engine_s / bare_s;
}
BENCHMARK(BM_DecodeLoopVsBareOrt)
    ->ArgName("threads")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(6);

std::vector<std::string> words(size_t n) {
  std::vector<std::string> w;
  for (size_t i = 0; i < n; ++i) w.push_back(fmt::format("w{}", 1 + (i * 7919) % 8190));
  return w;
}

// Boosted decoding of 750 frames (100 boost words) against plain decoding,
// alternating; "ratio" is boosted / plain. Results of 24 tokens or more run
// the plain decode a second time for the guard, so about 2 is expected.
void BM_BoostedVsPlain750(benchmark::State& state) {
  ParakeetModel& m = model();
  m.boost_words.clear();
  set_boost_words(m, words(100));
  std::optional<BoostTree> tree = m.boost_tree;
  const auto& f = frames(750);
  FrameMatrix fm{f.data(), 750, kWidth};
  double boosted_s = 0, plain_s = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto b = boosted_tdt_decode(m, fm, fm.rows);
    const double e = seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    auto p = greedy_tdt_decode(m, fm, fm.rows);
    plain_s += seconds_since(t0);
    boosted_s += e;
    benchmark::DoNotOptimize(b);
    benchmark::DoNotOptimize(p);
    state.SetIterationTime(e);
  }
  state.counters["tree_nodes"] = tree ? static_cast<double>(tree->nodes.size()) : 0.0;
  state.counters["plain_ms"] = plain_s / static_cast<double>(state.iterations()) * 1e3;
  state.counters["ratio"] = boosted_s / plain_s;
  m.boost_tree.reset();
  m.boost_words.clear();
}
BENCHMARK(BM_BoostedVsPlain750)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SetBoostWordsUnchanged5000(benchmark::State& state) {
  ParakeetModel& m = model();
  const auto list = words(5000);
  m.boost_words.clear();
  set_boost_words(m, list);
  for (auto _ : state) set_boost_words(m, list);
  m.boost_tree.reset();
  m.boost_words.clear();
}
BENCHMARK(BM_SetBoostWordsUnchanged5000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
