// Speech clips of any length for the benchmarks: the demo model's shipped
// sample, repeated with a short pause.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/tool/wav.h"

namespace quorril::bench {

// The sample of the model folder `model_dir`, repeated with 0.2 s of silence
// after each and cut to `seconds` (16 kHz mono). Ends the program when the
// sample cannot be read.
inline std::vector<float> demo_clip(const std::string& model_dir, size_t seconds) {
  auto wav = engine::tool::read_wav(model_dir + "/sample.wav");
  if (!wav) {
    std::fprintf(stderr, "cannot read the sample: %s\n", wav.error().full().c_str());
    std::exit(1);
  }
  std::vector<float> clip;
  while (clip.size() < seconds * 16000) {
    clip.insert(clip.end(), wav->samples.begin(), wav->samples.end());
    clip.insert(clip.end(), 3200, 0.0f);
  }
  clip.resize(seconds * 16000);
  return clip;
}

}  // namespace quorril::bench
