#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>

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
  } cases[] = {{48000, 48000, 16000}, {44100, 44100, 16000}, {48000, 1, 1}, {8000, 8000, 16000},
               {22050, 22050, 16000}, {48000, 2, 1},         {44100, 7, 3}, {96000, 96001, 16001}};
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

namespace quorril::audio {
namespace {

// The filter written out directly in double precision: output k at input
// position k × rate / 16000, a squared Blackman-Harris windowed sinc of 256
// taps with the cutoff scaled for down-sampling.
double reference_sample(const std::vector<float>& x, uint32_t rate, size_t k) {
  const double ratio = 16000.0 / rate;
  const double fc = 0.8947277 * std::min(1.0, ratio);
  const double t = static_cast<double>(k) * rate / 16000.0;
  double acc = 0;
  for (long j = static_cast<long>(std::floor(t)) - 127; j <= static_cast<long>(std::floor(t)) + 128;
       ++j) {
    if (j < 0 || j >= static_cast<long>(x.size())) continue;
    const double d = t - j;
    const double p = (d + 128.0) / 256.0;
    double w = 0.35875 - 0.48829 * std::cos(2 * kPi * p) + 0.14128 * std::cos(4 * kPi * p) -
               0.01168 * std::cos(6 * kPi * p);
    w *= w;
    const double u = fc * d;
    const double sinc = u == 0 ? 1.0 : std::sin(kPi * u) / (kPi * u);
    acc += x[j] * fc * sinc * w;
  }
  return acc;
}

TEST(Resample, AgreesWithTheFilterWrittenOut) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-0.5f, 0.5f);
  // 48 kHz and 96 kHz: one phase; 44.1 kHz and 22.05 kHz: precomputed
  // phases; 44.101 kHz: tables interpolated per sample; 8 kHz: up-sampling.
  for (uint32_t rate : {48000u, 96000u, 44100u, 22050u, 44101u, 8000u}) {
    std::vector<float> x(rate / 2);
    for (auto& v : x) v = u(rng);
    const auto out = resample_to_model_rate(x, rate);
    ASSERT_EQ(out.size(), (x.size() * 16000 + rate - 1) / rate);
    double worst = 0;
    for (size_t k = 0; k < out.size(); k += 37) {
      worst = std::max(worst, std::abs(out[k] - reference_sample(x, rate, k)));
    }
    worst = std::max(worst, std::abs(out.back() - reference_sample(x, rate, out.size() - 1)));
    EXPECT_LT(worst, 2e-4) << rate;
  }
}

}  // namespace
}  // namespace quorril::audio
