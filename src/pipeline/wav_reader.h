// A reader for RIFF/WAVE files from outside (the recorder's own files, HTTP
// uploads, files named on the command line). Everything read from the file is
// checked before it is used: a channel count of at least 1, a sample rate in
// [kMinWavSampleRate, kMaxWavSampleRate], chunk sizes in 64-bit arithmetic
// against the real file length. A malformed file gets a plain error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"

namespace quorril::audio {

inline constexpr uint32_t kMinWavSampleRate = 31;  // below this a 33 ms block holds no sample
inline constexpr uint32_t kMaxWavSampleRate = 768'000;

enum class WavSampleFormat { Int, Float };

struct WavInfo {
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  uint16_t bits_per_sample = 0;
  WavSampleFormat format = WavSampleFormat::Int;
  uint64_t sample_count = 0;  // samples in the data chunk, all channels together
  uint64_t data_offset = 0;
  uint64_t data_bytes = 0;
};

// Parses the header (RIFF, fmt and the position of data).
Result<WavInfo> read_wav_info(const std::filesystem::path& path);

// The header and every sample as signed 16-bit values (16-bit files only:
// other depths fail with "Expected 16 bits per sample, found {}", other
// formats with "Expected Int sample format, found {}").
struct WavData {
  WavInfo info;
  std::vector<int16_t> samples;  // interleaved
};
Result<WavData> read_wav_16(const std::filesystem::path& path);

// The same checks on bytes already in memory.
Result<WavInfo> parse_wav_info(const std::string& bytes);

}  // namespace quorril::audio
