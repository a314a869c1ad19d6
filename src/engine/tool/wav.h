// A small WAV reader for the engine tool: PCM 16-bit and 32-bit float, any
// channel count (mixed to mono by averaging).
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/result.h"

namespace quorril::engine::tool {

struct WavAudio {
  uint32_t sample_rate = 0;
  std::vector<float> samples;  // mono, about -1.0 to 1.0
};

Result<WavAudio> read_wav(const std::filesystem::path& path);

}  // namespace quorril::engine::tool
