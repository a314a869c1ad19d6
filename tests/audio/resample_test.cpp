#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "audio/helpers.h"
#include "audio/resampler.h"
#include "core/log.h"

namespace quorril::audio {
namespace {

constexpr double kPi = 3.14159265358979323846;

std::vector<float> sine(double hz, uint32_t rate, size_t n, float amp = 0.5f) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = amp * static_cast<float>(std::sin(2 * kPi * hz * i / rate));
  return v;
}

TEST(Resample, OutputLengths) {
  struct Case {
    uint32_t rate;
    size_t n;
    size_t expected;
  } cases[] = {{48000, 48000, 16000}, {44100, 44100, 16000}, {48000, 1, 1},   {8000, 8000, 16000},
               {22050, 22050, 16000}, {48000, 2, 1},         {44100, 7, 3},   {96000, 96001, 16001}};
  for (const auto& c : cases) {
    std::vector<float> in(c.n, 0.1f);
    EXPECT_EQ(resample_to_model_rate(in, c.rate).size(), c.expected) << c.rate << " Hz, " << c.n;
  }
}

TEST(Resample, DelayFrames) {
  EXPECT_EQ(resampler_output_delay(48000), 42u);
  EXPECT_EQ(resampler_output_delay(44100), 46u);
  EXPECT_EQ(resampler_output_delay(8000), 256u);
}

TEST(Resample, ModelRateIsCopiedAndEmptyGivesEmpty) {
  log::Capture logs;
  const auto in = sine(440, 16000, 1000);
  EXPECT_EQ(resample_to_model_rate(in, 16000), in);
  EXPECT_TRUE(resample_to_model_rate({}, 48000).empty());
  EXPECT_TRUE(resample_to_model_rate(in, 0).empty());
  EXPECT_TRUE(logs.lines().empty());
}

// The phase of a sine fitted over `v` at `hz`/`rate`, in radians.
double phase_of(const std::vector<float>& v, double hz, uint32_t rate, size_t from, size_t to) {
  double s = 0, c = 0;
  for (size_t i = from; i < to; ++i) {
    s += v[i] * std::sin(2 * kPi * hz * i / rate);
    c += v[i] * std::cos(2 * kPi * hz * i / rate);
  }
  return std::atan2(c, s);
}

TEST(Resample, SineKeepsFrequencyAmplitudeAndStartAlignment) {
  // 44101 Hz has too many sub-sample positions for precomputed kernels.
  for (uint32_t rate : {48000u, 44100u, 8000u, 44101u, 22050u}) {
    const auto in = sine(1000, rate, rate);  // 1 s
    const auto out = resample_to_model_rate(in, rate);
    ASSERT_EQ(out.size(), 16000u);
    // Inside the signal, away from the edges: same amplitude, and no time
    // shift (phase near 0 against a sine starting at sample 0).
    double peak = 0;
    for (size_t i = 1000; i < 15000; ++i) peak = std::max(peak, std::abs(double(out[i])));
    EXPECT_NEAR(peak, 0.5, 0.01) << rate;
    const double phase = phase_of(out, 1000, 16000, 1000, 15000);
    // A shift of one 16 kHz sample at 1 kHz is 0.39 rad.
    EXPECT_NEAR(phase, 0.0, 0.15) << rate;
  }
}

TEST(Resample, RemovesContentAboveTheModelNyquist) {
  // 7.9 kHz passes at 48 kHz input? Not inside the 0.8947 cutoff (7.16 kHz):
  // a 10 kHz tone cannot be represented at 16 kHz and must vanish.
  const auto in = sine(10000, 48000, 48000);
  const auto out = resample_to_model_rate(in, 48000);
  double energy = 0;
  for (size_t i = 500; i < 15500; ++i) energy += out[i] * out[i];
  EXPECT_LT(std::sqrt(energy / 15000), 1e-3);
}

TEST(Resample, KernelSumsToUnityGain) {
  std::vector<float> dc(48000, 0.25f);
  auto out = resample_to_model_rate(dc, 48000);
  for (size_t i = 200; i < 15800; i += 997) EXPECT_NEAR(out[i], 0.25f, 1e-4);
  std::vector<float> dc44(44100, 0.25f);
  out = resample_to_model_rate(dc44, 44100);
  for (size_t i = 200; i < 15800; i += 997) EXPECT_NEAR(out[i], 0.25f, 1e-4);
}

}  // namespace
}  // namespace quorril::audio
