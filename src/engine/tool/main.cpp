// quorril-engine-tool: transcribes WAV files with a model directory, one
// transcript line per file on standard output, for evaluating models.
//
//   quorril-engine-tool --model DIR [--tokenizer FILE] [--boost WORD]...
//                       [--words] [--verbose] FILE.wav...
//
// The audio must be 16 kHz (16-bit PCM or 32-bit float; several channels are
// averaged). --words adds a tab-separated line of word:confidence pairs after
// each transcript. Errors go to standard error; the exit code is 1 when any
// file failed, 2 for bad usage.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/utf8_path.h"
#include "engine/engine.h"
#include "engine/tool/wav.h"

namespace {

void usage() {
  std::fputs(
      "usage: quorril-engine-tool --model DIR [--tokenizer FILE] [--boost WORD]... [--words] "
      "[--verbose] "
      "FILE.wav...\n",
      stderr);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorril;
  std::optional<std::filesystem::path> model_dir, tokenizer;
  std::vector<std::string> boost, files;
  bool words = false, verbose = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* name) -> std::optional<std::string> {
      if (i + 1 >= argc) {
        fmt::print(stderr, "{} needs a value\n", name);
        return std::nullopt;
      }
      return std::string(argv[++i]);
    };
    if (a == "--model") {
      auto v = value("--model");
      if (!v) return 2;
      model_dir = path_from_utf8(*v);
    } else if (a == "--tokenizer") {
      auto v = value("--tokenizer");
      if (!v) return 2;
      tokenizer = path_from_utf8(*v);
    } else if (a == "--boost") {
      auto v = value("--boost");
      if (!v) return 2;
      boost.push_back(*v);
    } else if (a == "--words") {
      words = true;
    } else if (a == "--verbose" || a == "-v") {
      verbose = true;
    } else if (a == "-h" || a == "--help") {
      usage();
      return 0;
    } else if (a.size() > 1 && a[0] == '-') {
      fmt::print(stderr, "unknown option {}\n", a);
      usage();
      return 2;
    } else {
      files.push_back(a);
    }
  }
  if (!model_dir || files.empty()) {
    usage();
    return 2;
  }
  log::add_stream_sink(log::Stream::Stderr);
  log::set_max_level(verbose ? log::Level::Debug : log::Level::Warn);
  log::set_target_limit("ort", log::Level::Warn);

  auto engine = engine::load_engine(*model_dir, tokenizer);
  if (!engine) {
    fmt::print(stderr, "Failed to load model: {}\n", engine.error().full());
    return 1;
  }
  if (!boost.empty()) {
    if (!engine->model->tokenizer)
      fmt::print(stderr, "warning: no tokenizer, --boost has no effect\n");
    engine::set_boost_words(*engine->model, boost);
  }
  int status = 0;
  for (const auto& file : files) {
    auto wav = engine::tool::read_wav(file);
    if (!wav) {
      fmt::print(stderr, "{}\n", wav.error().full());
      status = 1;
      std::puts("");
      continue;
    }
    if (wav->sample_rate != 16000) {
      fmt::print(stderr, "{}: sample rate {} Hz, expected 16000 Hz\n", file, wav->sample_rate);
      status = 1;
      std::puts("");
      continue;
    }
    auto out = engine::transcribe_samples(*engine, std::move(wav->samples));
    if (!out) {
      fmt::print(stderr, "{}: {}\n", file, out.error().full());
      status = 1;
      std::puts("");
      continue;
    }
    std::string text = out->text;
    for (char& c : text) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    fmt::print("{}\n", text);
    if (words) {
      std::vector<std::string> parts;
      for (const auto& w : out->words)
        parts.push_back(fmt::format("{}:{:.3f}", w.text, w.confidence));
      fmt::print("\t{}\n", fmt::join(parts, " "));
    }
    std::fflush(stdout);
  }
  return status;
}
