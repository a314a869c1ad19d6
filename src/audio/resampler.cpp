#include "audio/resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include <fmt/format.h>

namespace quorril::audio {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Squared 4-term Blackman-Harris window over [-half, half].
double window(double x, double half) {
  const double p = (x + half) / (2.0 * half);
  if (p < 0.0 || p > 1.0) return 0.0;
  const double w = 0.35875 - 0.48829 * std::cos(2.0 * kPi * p) + 0.14128 * std::cos(4.0 * kPi * p) -
                   0.01168 * std::cos(6.0 * kPi * p);
  return w * w;
}

double sinc(double x) {
  if (x == 0.0) return 1.0;
  return std::sin(kPi * x) / (kPi * x);
}

// Eight lanes: one AVX register, or two SSE registers on the baseline build.
// The helpers are always inlined, so no vector crosses a call boundary.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
typedef float v8f __attribute__((vector_size(32)));

__attribute__((always_inline)) inline v8f load8(const float* p) {
  v8f v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

__attribute__((always_inline)) inline float sum8(v8f v) {
  return ((v[0] + v[4]) + (v[1] + v[5])) + ((v[2] + v[6]) + (v[3] + v[7]));
}

// One output sample: the input window `x` against table `a` and, when `f` is
// not 0, the next table `b`, linearly interpolated.
__attribute__((target_clones("avx2", "default"))) float convolve(const float* x, const float* a,
                                                                 const float* b, float f) {
  v8f acc_a0 = {}, acc_a1 = {};
  if (f == 0.0f) {
    for (int j = 0; j < SincResampler::kTaps; j += 16) {
      acc_a0 += load8(x + j) * load8(a + j);
      acc_a1 += load8(x + j + 8) * load8(a + j + 8);
    }
    return sum8(acc_a0 + acc_a1);
  }
  v8f acc_b0 = {}, acc_b1 = {};
  for (int j = 0; j < SincResampler::kTaps; j += 16) {
    const v8f x0 = load8(x + j);
    const v8f x1 = load8(x + j + 8);
    acc_a0 += x0 * load8(a + j);
    acc_a1 += x1 * load8(a + j + 8);
    acc_b0 += x0 * load8(b + j);
    acc_b1 += x1 * load8(b + j + 8);
  }
  const float sa = sum8(acc_a0 + acc_a1);
  const float sb = sum8(acc_b0 + acc_b1);
  return sa + f * (sb - sa);
}

#pragma GCC diagnostic pop

// Floor division for a possibly negative numerator.
int64_t floor_div(int64_t num, int64_t den) {
  int64_t q = num / den;
  if ((num % den != 0) && ((num < 0) != (den < 0))) --q;
  return q;
}

}  // namespace

SincResampler::SincResampler(uint32_t input_rate, uint32_t output_rate)
    : in_rate_(input_rate), out_rate_(output_rate) {
  if (in_rate_ == 0 || out_rate_ == 0) return;
  const double ratio = static_cast<double>(out_rate_) / static_cast<double>(in_rate_);
  delay_ = static_cast<uint64_t>(std::floor(kTaps * ratio / 2.0));
  const double cutoff = ratio >= 1.0 ? kCutoff : kCutoff * ratio;
  const double half = kTaps / 2.0;
  tables_.resize(static_cast<size_t>(kOversampling + 1) * kTaps);
  for (int q = 0; q <= kOversampling; ++q) {
    const double frac = static_cast<double>(q) / kOversampling;
    for (int j = 0; j < kTaps; ++j) {
      // Tap j multiplies input sample i - 127 + j for a position i + frac.
      const double x = frac + (half - 1.0) - j;
      tables_[static_cast<size_t>(q) * kTaps + j] =
          static_cast<float>(cutoff * sinc(cutoff * x) * window(x, half));
    }
  }
}

uint64_t SincResampler::output_length(uint64_t n) const {
  if (in_rate_ == 0) return 0;
  return (n * out_rate_ + in_rate_ - 1) / in_rate_;
}

Result<std::vector<float>> SincResampler::process(std::span<const float> input) const {
  if (in_rate_ == 0 || out_rate_ == 0) return Error("sample rate of 0");
  if (input.empty()) return std::vector<float>{};
  constexpr uint64_t kMaxFrames = uint64_t{1} << 40;
  if (input.size() > kMaxFrames) return Error(fmt::format("input of {} frames is too long", input.size()));
  const uint64_t expected = output_length(input.size());
  const int64_t half = kTaps / 2;

  // Input position of output frame k: k * in / out, as an integer part and a
  // remainder over `out`. This is the streaming filter's output with its
  // delay frames dropped, without the sub-sample rest of the delay (which the
  // integer count of dropped frames cannot remove), so the output starts
  // exactly at the input's first sample.
  auto position = [&](uint64_t k, int64_t& whole, int64_t& rem) {
    const int64_t num = static_cast<int64_t>(k * in_rate_);
    whole = floor_div(num, out_rate_);
    rem = num - whole * out_rate_;
  };
  int64_t first_whole = 0, last_whole = 0, rem = 0;
  position(0, first_whole, rem);
  position(expected - 1, last_whole, rem);

  // The input with zeros around it, so every window lies inside.
  const int64_t front = std::max<int64_t>(0, (half - 1) - first_whole);
  const int64_t needed_end = last_whole + half + 1;  // one past the last tap
  const int64_t back = std::max<int64_t>(0, needed_end - static_cast<int64_t>(input.size()));
  std::vector<float> padded;
  std::vector<float> out;
  try {
    padded.assign(static_cast<size_t>(front) + input.size() + static_cast<size_t>(back), 0.0f);
    out.assign(expected, 0.0f);
  } catch (const std::bad_alloc&) {
    return Error(fmt::format("cannot allocate {} output frames", expected));
  }
  std::copy(input.begin(), input.end(), padded.begin() + front);

  const float* tables = tables_.data();
  for (uint64_t k = 0; k < expected; ++k) {
    int64_t whole = 0, r = 0;
    position(k, whole, r);
    const int64_t scaled = r * kOversampling;
    const int64_t q = scaled / out_rate_;
    const float f = static_cast<float>(scaled - q * out_rate_) / static_cast<float>(out_rate_);
    const float* x = padded.data() + (whole - (half - 1) + front);
    const float* a = tables + q * kTaps;
    out[k] = convolve(x, a, a + kTaps, f);
  }
  return out;
}

}  // namespace quorril::audio
