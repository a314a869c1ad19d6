// The resampler against libsoxr at its very-high-quality setting on the same
// 60 s of input (48 kHz and 44.1 kHz to 16 kHz), and the capture callback's
// conversion cost per block against the block's duration.
//
// After the runs it prints "resample <rate>: ours/soxr = <ratio>" (below 1
// means faster than libsoxr) and the callback's share of real time.
#include <benchmark/benchmark.h>
#include <soxr.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>

#include "audio/helpers.h"
#include "audio/recorder.h"

namespace {

std::vector<float> speechlike(uint32_t rate, double seconds) {
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  const auto n = static_cast<size_t>(rate * seconds);
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    v[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 220 * t) * std::sin(2 * M_PI * 3 * t)) +
           noise(rng);
  }
  return v;
}

void BM_ResampleOurs(benchmark::State& state) {
  const auto rate = static_cast<uint32_t>(state.range(0));
  const auto input = speechlike(rate, 60.0);
  for (auto _ : state) {
    auto out = quorril::audio::resample_to_model_rate(input, rate);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(input.size()));
}

void BM_ResampleSoxrVHQ(benchmark::State& state) {
  const auto rate = static_cast<uint32_t>(state.range(0));
  const auto input = speechlike(rate, 60.0);
  const size_t out_len = static_cast<size_t>(std::ceil(input.size() * 16000.0 / rate)) + 16;
  std::vector<float> out(out_len);
  const soxr_quality_spec_t q = soxr_quality_spec(SOXR_VHQ, 0);
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  for (auto _ : state) {
    size_t done = 0;
    soxr_error_t err = soxr_oneshot(rate, 16000, 1, input.data(), input.size(), nullptr, out.data(),
                                    out.size(), &done, &io, &q, nullptr);
    if (err) state.SkipWithError(err);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(input.size()));
}

// One 4,096-frame stereo 16-bit block mixed to mono and converted: the work
// the capture callback does on the sound system's thread.
void BM_CaptureCallbackBlock(benchmark::State& state) {
  const uint16_t channels = 2;
  const size_t frames = 4096;
  std::vector<int16_t> block(frames * channels);
  std::mt19937 rng(3);
  for (auto& s : block) s = static_cast<int16_t>(rng());
  for (auto _ : state) {
    auto mono = quorril::audio::mix_to_mono<int16_t>(std::span<const int16_t>(block), channels);
    benchmark::DoNotOptimize(mono.data());
  }
  // The block lasts 4096 / 48000 s of audio.
  state.counters["block_ms"] = 4096.0 / 48.0;
}

BENCHMARK(BM_ResampleOurs)->Arg(48000)->Arg(44100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResampleSoxrVHQ)->Arg(48000)->Arg(44100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureCallbackBlock)->Unit(benchmark::kMicrosecond);

// Collects the real time per iteration of every run for the summary.
class Summary : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.iterations > 0)
        seconds_[r.benchmark_name()] = r.real_accumulated_time / static_cast<double>(r.iterations);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* rate : {"48000", "44100"}) {
      const auto ours = seconds_.find(std::string("BM_ResampleOurs/") + rate);
      const auto soxr = seconds_.find(std::string("BM_ResampleSoxrVHQ/") + rate);
      if (ours != seconds_.end() && soxr != seconds_.end() && soxr->second > 0) {
        std::printf("resample %s Hz, 60 s: ours %.2f ms, soxr VHQ %.2f ms, ours/soxr = %.2f\n",
                    rate, ours->second * 1e3, soxr->second * 1e3, ours->second / soxr->second);
      }
    }
    const auto cb = seconds_.find("BM_CaptureCallbackBlock");
    if (cb != seconds_.end()) {
      const double block = 4096.0 / 48000.0;
      std::printf("capture callback: %.2f us per 4096-frame stereo block (%.3f%% of its %.1f ms)\n",
                  cb->second * 1e6, 100.0 * cb->second / block, block * 1e3);
    }
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Summary reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
