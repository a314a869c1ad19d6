// The windowed-sinc resampler behind resample_to_model_rate. Its design is
// fixed so that every transcription sees the same 16 kHz signal:
//  - 256 taps, the kernel sampled at 128 sub-sample positions per tap (129
//    tables), linear interpolation between the two nearest tables;
//  - a squared 4-term Blackman-Harris window;
//  - cutoff 0.8947277 of the lower Nyquist frequency;
//  - the filter's delay of 128 input samples, floor(256 × ratio / 2) output
//    frames in a streaming form, is compensated: output frame k lies at
//    input position k / ratio, so the output starts with the input;
//  - ceil(n × ratio) output frames, the input's tail flushed with zeros.
// Built per call; immutable after construction, so thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/result.h"

namespace quorril::audio {

class SincResampler {
 public:
  static constexpr int kTaps = 256;
  static constexpr int kOversampling = 128;
  static constexpr double kCutoff = 0.8947277;

  SincResampler(uint32_t input_rate, uint32_t output_rate);

  // The whole input converted. Fails on a rate of 0 or a size that cannot be
  // represented.
  Result<std::vector<float>> process(std::span<const float> input) const;

  uint64_t output_delay() const { return delay_; }
  // ceil(n × output_rate / input_rate), computed exactly.
  uint64_t output_length(uint64_t n) const;

 private:
  uint32_t in_rate_;
  uint32_t out_rate_;
  uint64_t delay_ = 0;
  // (kOversampling + 1) tables of kTaps coefficients, table q at sub-sample
  // position q / kOversampling.
  std::vector<float> tables_;
  // For a ratio with at most kMaxPrecomputedPhases sub-sample positions:
  // the interpolated kernel of each position p × phase_unit_ / out_rate_.
  static constexpr uint32_t kMaxPrecomputedPhases = 1024;
  uint32_t phase_unit_ = 1;
  std::vector<float> kernels_;
};

}  // namespace quorril::audio
