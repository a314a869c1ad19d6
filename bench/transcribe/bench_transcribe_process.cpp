// Speed of a one-shot `quorril transcribe` of a 5 s clip as a user runs it:
// the whole process (start, settings, model load, transcription, exit)
// against the engine tool alone on the same clip and model files (load and
// transcription only), taking turns in every iteration, on an idle machine
// and with every core kept busy by a load generator inside this program.
// Both run with a fresh home folder, so no user's settings or files take
// part.
//
// Counters (seconds per run): wall_s and cpu_s of `quorril transcribe`,
// ref_wall_s and ref_cpu_s of the engine tool, their ratios wall_ratio and
// cpu_ratio (quorril / tool), and cpu_per_wall of quorril.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/fs.h"
#include "load/busy_cores.h"
#include "model/demo_clip.h"
#include "platform/cpu_time.h"

namespace {

namespace fsys = std::filesystem;
using quorril::platform::ChildRunCost;

// 16-bit PCM mono at 16 kHz.
void write_wav(const fsys::path& path, const std::vector<float>& samples) {
  auto le = [](std::ofstream& out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  const auto data_bytes = static_cast<uint32_t>(samples.size() * 2);
  std::ofstream out(path, std::ios::binary);
  out.write("RIFF", 4);
  le(out, 36 + data_bytes, 4);
  out.write("WAVEfmt ", 8);
  le(out, 16, 4);
  le(out, 1, 2);  // PCM
  le(out, 1, 2);  // one channel
  le(out, 16000, 4);
  le(out, 32000, 4);
  le(out, 2, 2);
  le(out, 16, 2);
  out.write("data", 4);
  le(out, data_bytes, 4);
  for (float s : samples) {
    float c = s > 1.0f ? 1.0f : (s < -1.0f ? -1.0f : s);
    le(out, static_cast<uint32_t>(static_cast<int16_t>(c * 32767.0f)) & 0xFFFF, 2);
  }
}

// The clip and the fresh home folder, removed at exit.
struct Setup {
  quorril::fs::TempDir dir{"quorril-bench"};
  fsys::path clip = dir.path() / "clip5.wav";
  std::vector<std::string> env;

  Setup() {
    write_wav(clip, quorril::bench::demo_clip(QUORRIL_DEMO_MODEL_DIR, 5));
    const auto home = dir.path() / "home";
    fsys::create_directories(home);
    env = {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
           "XDG_DATA_HOME=" + (home / ".local/share").string(),
           "XDG_STATE_HOME=" + (home / ".local/state").string(),
           "XDG_CACHE_HOME=" + (home / ".cache").string()};
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

ChildRunCost run(const std::vector<std::string>& argv) {
  auto cost = quorril::platform::run_measured(argv, setup().env, std::chrono::seconds(60));
  if (!cost) {
    std::fprintf(stderr, "%s\n", cost.error().full().c_str());
    std::exit(1);
  }
  if (cost->exit_code != 0) {
    std::fprintf(stderr, "%s exited with %d\n", argv[0].c_str(), cost->exit_code);
    std::exit(1);
  }
  return *cost;
}

// Argument: 1 = every core busy.
void BM_TranscribeProcessVsEngineTool(benchmark::State& state) {
  auto& s = setup();
  const std::vector<std::string> quorril = {QUORRIL_EXECUTABLE, "transcribe", s.clip.string()};
  const std::vector<std::string> tool = {QUORRIL_ENGINE_TOOL, "--model", QUORRIL_INSTALLED_MODEL,
                                         s.clip.string()};
  // One run of each first: the files are in the page cache for both alike.
  run(quorril);
  run(tool);
  std::optional<quorril::bench::BusyCores> load;
  if (state.range(0)) load.emplace();
  double wall = 0, cpu = 0, ref_wall = 0, ref_cpu = 0;
  for (auto _ : state) {
    auto ours = run(quorril);
    auto ref = run(tool);
    state.SetIterationTime(ours.wall_seconds);
    wall += ours.wall_seconds;
    cpu += ours.cpu_seconds;
    ref_wall += ref.wall_seconds;
    ref_cpu += ref.cpu_seconds;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["wall_s"] = wall / n;
  state.counters["cpu_s"] = cpu / n;
  state.counters["ref_wall_s"] = ref_wall / n;
  state.counters["ref_cpu_s"] = ref_cpu / n;
  state.counters["wall_ratio"] = wall / ref_wall;
  state.counters["cpu_ratio"] = cpu / ref_cpu;
  state.counters["cpu_per_wall"] = cpu / wall;
}
BENCHMARK(BM_TranscribeProcessVsEngineTool)
    ->ArgName("busy")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(15);

}  // namespace

BENCHMARK_MAIN();
