// The feedback sounds' mixer: independent mono sources, each at its own rate,
// added into the output stream's frames (every channel gets the same
// signal) and saturated to [-1, 1]. add() is called by the sound thread,
// render() by the output stream's thread; both are thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace quorril::audio {

class Mixer {
 public:
  Mixer(uint32_t output_rate, uint16_t channels) : output_rate_(output_rate), channels_(channels) {}

  // Adds a source that plays from the next rendered frame to its end.
  void add(std::vector<float> samples, uint32_t sample_rate);
  // Fills `out` (interleaved frames) with the sum of the sources, clamped.
  void render(std::span<float> out);

  size_t active_sources() const;
  uint32_t output_rate() const { return output_rate_; }
  uint16_t channels() const { return channels_; }

 private:
  struct Source {
    std::vector<float> samples;
    double position = 0.0;  // in source samples
    double step = 1.0;      // source samples per output frame
  };
  const uint32_t output_rate_;
  const uint16_t channels_;
  mutable std::mutex mu_;
  std::vector<Source> sources_;
};

}  // namespace quorril::audio
