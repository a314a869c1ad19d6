/*
 * Turns clips of any sample rate into one output signal: each clip is resampled by linear
 * interpolation and summed into the caller's buffer. One mutex guards the list of clips, and a
 * clip leaves it in the render call that carries its position past the last sample.
 */
#include "audio/mixer.h"

#include <algorithm>

namespace quorril::audio {

void Mixer::add(std::vector<float> samples, uint32_t sample_rate) {
  if (samples.empty() || sample_rate == 0 || output_rate_ == 0) return;
  Source s;
  s.samples = std::move(samples);
  // A 24000 Hz clip on a 48000 Hz output steps by 0.5, so each of its samples spans two frames.
  s.step = static_cast<double>(sample_rate) / static_cast<double>(output_rate_);
  std::lock_guard lock(mu_);
  sources_.push_back(std::move(s));
}

void Mixer::render(std::span<float> out) {
  std::fill(out.begin(), out.end(), 0.0f);
  if (channels_ == 0) return;
  const size_t frames = out.size() / channels_;
  std::lock_guard lock(mu_);
  for (auto& s : sources_) {
    const size_t n = s.samples.size();
    for (size_t f = 0; f < frames; ++f) {
      const auto i = static_cast<size_t>(s.position);
      if (i >= n) break;
      const float frac = static_cast<float>(s.position - static_cast<double>(i));
      // The last sample has no successor and is interpolated towards zero.
      const float next = i + 1 < n ? s.samples[i + 1] : 0.0f;
      const float v = s.samples[i] + frac * (next - s.samples[i]);
      for (uint16_t c = 0; c < channels_; ++c) out[f * channels_ + c] += v;
      s.position += s.step;
    }
  }
  std::erase_if(sources_, [](const Source& s) {
    return static_cast<size_t>(s.position) >= s.samples.size();
  });
  for (float& v : out) v = std::clamp(v, -1.0f, 1.0f);
}

size_t Mixer::active_sources() const {
  std::lock_guard lock(mu_);
  return sources_.size();
}

}  // namespace quorril::audio
