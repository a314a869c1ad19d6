#include "audio/resampler.h"

#include <algorithm>
#include <numeric>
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
// not 0, the next table `b`, linearly interpolated. Four independent
// accumulators per table keep the adds from waiting on each other.
// The bodies are always inlined into one wrapper per instruction set below;
// the wrapper is picked once, at run time, from what the processor supports.
__attribute__((always_inline)) inline float convolve_body(const float* x, const float* a,
                                                          const float* b, float f) {
  v8f a0 = {}, a1 = {}, a2 = {}, a3 = {};
  if (f == 0.0f) {
    for (int j = 0; j < SincResampler::kTaps; j += 32) {
      a0 += load8(x + j) * load8(a + j);
      a1 += load8(x + j + 8) * load8(a + j + 8);
      a2 += load8(x + j + 16) * load8(a + j + 16);
      a3 += load8(x + j + 24) * load8(a + j + 24);
    }
    return sum8((a0 + a1) + (a2 + a3));
  }
  v8f b0 = {}, b1 = {}, b2 = {}, b3 = {};
  for (int j = 0; j < SincResampler::kTaps; j += 32) {
    const v8f x0 = load8(x + j);
    const v8f x1 = load8(x + j + 8);
    const v8f x2 = load8(x + j + 16);
    const v8f x3 = load8(x + j + 24);
    a0 += x0 * load8(a + j);
    a1 += x1 * load8(a + j + 8);
    a2 += x2 * load8(a + j + 16);
    a3 += x3 * load8(a + j + 24);
    b0 += x0 * load8(b + j);
    b1 += x1 * load8(b + j + 8);
    b2 += x2 * load8(b + j + 16);
    b3 += x3 * load8(b + j + 24);
  }
  const float sa = sum8((a0 + a1) + (a2 + a3));
  const float sb = sum8((b0 + b1) + (b2 + b3));
  return sa + f * (sb - sa);
}

// Four outputs at once against one kernel, their windows `stride` samples
// apart, written `out_stride` apart: each kernel load serves four products.
__attribute__((always_inline)) inline void convolve4_body(const float* x, int64_t stride,
                                                          const float* k, float* out,
                                                          int64_t out_stride) {
  v8f s0a = {}, s0b = {}, s1a = {}, s1b = {}, s2a = {}, s2b = {}, s3a = {}, s3b = {};
  const float* x1 = x + stride;
  const float* x2 = x + 2 * stride;
  const float* x3 = x + 3 * stride;
  for (int j = 0; j < SincResampler::kTaps; j += 16) {
    const v8f ka = load8(k + j);
    const v8f kb = load8(k + j + 8);
    s0a += load8(x + j) * ka;
    s0b += load8(x + j + 8) * kb;
    s1a += load8(x1 + j) * ka;
    s1b += load8(x1 + j + 8) * kb;
    s2a += load8(x2 + j) * ka;
    s2b += load8(x2 + j + 8) * kb;
    s3a += load8(x3 + j) * ka;
    s3b += load8(x3 + j + 8) * kb;
  }
  out[0] = sum8(s0a + s0b);
  out[out_stride] = sum8(s1a + s1b);
  out[2 * out_stride] = sum8(s2a + s2b);
  out[3 * out_stride] = sum8(s3a + s3b);
}

using ConvolveFn = float (*)(const float*, const float*, const float*, float);
using Convolve4Fn = void (*)(const float*, int64_t, const float*, float*, int64_t);

float convolve_baseline(const float* x, const float* a, const float* b, float f) {
  return convolve_body(x, a, b, f);
}
void convolve4_baseline(const float* x, int64_t stride, const float* k, float* out,
                        int64_t out_stride) {
  convolve4_body(x, stride, k, out, out_stride);
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("arch=x86-64-v3"))) float convolve_v3(const float* x, const float* a,
                                                            const float* b, float f) {
  return convolve_body(x, a, b, f);
}
__attribute__((target("arch=x86-64-v3"))) void convolve4_v3(const float* x, int64_t stride,
                                                            const float* k, float* out,
                                                            int64_t out_stride) {
  convolve4_body(x, stride, k, out, out_stride);
}

// The x86-64-v3 level, told by the features both GCC and Clang can query
// (every processor with AVX2, FMA and BMI2 also has the level's MOVBE and
// F16C).
bool has_x86_64_v3() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
         __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
         __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("sse4.2");
}
#endif

struct Kernels {
  ConvolveFn convolve = convolve_baseline;
  Convolve4Fn convolve4 = convolve4_baseline;
};

const Kernels& kernels() {
  static const Kernels chosen = [] {
    Kernels k;
#if defined(__x86_64__) || defined(__i386__)
    if (has_x86_64_v3()) k = {convolve_v3, convolve4_v3};
#endif
    return k;
  }();
  return chosen;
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
  // A rational ratio visits only out / gcd(in, out) sub-sample positions:
  // when they are few, their interpolated kernels are made once.
  phase_unit_ = std::gcd(in_rate_, out_rate_);
  const uint32_t phases = out_rate_ / phase_unit_;
  if (phases <= kMaxPrecomputedPhases) {
    kernels_.resize(static_cast<size_t>(phases) * kTaps);
    for (uint32_t p = 0; p < phases; ++p) {
      const uint64_t scaled = uint64_t{p} * phase_unit_ * kOversampling;
      const uint64_t q = scaled / out_rate_;
      const double f = static_cast<double>(scaled - q * out_rate_) / out_rate_;
      const float* a = &tables_[q * kTaps];
      const float* b = a + kTaps;
      for (int j = 0; j < kTaps; ++j) {
        kernels_[static_cast<size_t>(p) * kTaps + j] =
            static_cast<float>(static_cast<double>(a[j]) + f * (static_cast<double>(b[j]) - a[j]));
      }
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
  if (input.size() > kMaxFrames)
    return Error(fmt::format("input of {} frames is too long", input.size()));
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

  // Step the position by in/out per output frame without dividing.
  const int64_t step_whole = in_rate_ / out_rate_;
  const int64_t step_rem = in_rate_ % out_rate_;
  int64_t whole = first_whole;
  int64_t r = 0;
  position(0, whole, r);
  const float* base = padded.data() + front - (half - 1);

  if (!kernels_.empty()) {
    const int64_t phases = out_rate_ / phase_unit_;
    const int64_t step_phase = step_rem / phase_unit_;
    // Outputs `phases` apart share their kernel, and their windows lie
    // in_rate / gcd input samples apart: four of them go together.
    const auto period = static_cast<uint64_t>(phases);
    const int64_t window_stride = in_rate_ / phase_unit_;
    uint64_t k = 0;
    for (; k + 4 * period <= expected; k += 4 * period) {
      int64_t w = whole;
      int64_t ph = 0;
      for (uint64_t i = 0; i < period; ++i) {
        kernels().convolve4(base + w, window_stride, &kernels_[static_cast<size_t>(ph) * kTaps],
                            &out[k + i], static_cast<int64_t>(period));
        w += step_whole;
        ph += step_phase;
        if (ph >= phases) {
          ph -= phases;
          ++w;
        }
      }
      whole += 4 * window_stride;
    }
    int64_t p = 0;
    for (; k < expected; ++k) {
      out[k] = kernels().convolve(base + whole, &kernels_[static_cast<size_t>(p) * kTaps], nullptr,
                                  0.0f);
      whole += step_whole;
      p += step_phase;
      if (p >= phases) {
        p -= phases;
        ++whole;
      }
    }
    return out;
  }

  const float* tables = tables_.data();
  const double phase_scale = static_cast<double>(kOversampling) / out_rate_;
  for (uint64_t k = 0; k < expected; ++k) {
    const int64_t scaled = r * kOversampling;
    int64_t q = static_cast<int64_t>(static_cast<double>(r) * phase_scale);
    // Correct a rounding slip of the floating-point estimate.
    if (q * out_rate_ > scaled) --q;
    if ((q + 1) * out_rate_ <= scaled) ++q;
    const float f = static_cast<float>(scaled - q * out_rate_) / static_cast<float>(out_rate_);
    const float* a = tables + q * kTaps;
    out[k] = kernels().convolve(base + whole, a, a + kTaps, f);
    whole += step_whole;
    r += step_rem;
    if (r >= out_rate_) {
      r -= out_rate_;
      ++whole;
    }
  }
  return out;
}

}  // namespace quorril::audio
