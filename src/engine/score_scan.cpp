#include "engine/score_scan.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/target_clones.h"

// The lane types never cross a function boundary that is not inlined, so the
// note about their calling convention without AVX does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace quorril::engine {
namespace {

typedef float v8f __attribute__((vector_size(32)));
typedef int32_t v8i __attribute__((vector_size(32)));
typedef double v4d __attribute__((vector_size(32)));
typedef float v4f __attribute__((vector_size(16)));
typedef int64_t v4l __attribute__((vector_size(32)));

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

__attribute__((always_inline)) inline v8f load8(const float* p) {
  v8f v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Scalar fold over [from, n) that has no NaN: the last index of the maximum.
struct Best {
  size_t index;
  float value;
};

// Lane-wise maximum and the last index holding it, over [0, n) without NaN
// checks inside the loop; `nan` collects whether any score was NaN.
QUORRIL_AVX2_CLONES Best last_max(const float* x, size_t n, bool* nan) {
  v8f best = {kNegInf, kNegInf, kNegInf, kNegInf, kNegInf, kNegInf, kNegInf, kNegInf};
  v8i where = {-1, -1, -1, -1, -1, -1, -1, -1};
  v8i idx = {0, 1, 2, 3, 4, 5, 6, 7};
  const v8i step = {8, 8, 8, 8, 8, 8, 8, 8};
  v8i odd = {};
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const v8f v = load8(x + i);
    const v8i take = v >= best;
    best = take ? v : best;
    where = take ? idx : where;
    odd |= v != v;
    idx += step;
  }
  bool any_nan = false;
  for (int l = 0; l < 8; ++l) any_nan |= odd[l] != 0;
  Best r{0, kNegInf};
  bool found = false;
  for (int l = 0; l < 8; ++l) {
    if (where[l] < 0) continue;
    const float b = best[l];
    const size_t w = static_cast<size_t>(where[l]);
    if (!found || b > r.value || (b == r.value && w > r.index)) r = {w, b}, found = true;
  }
  for (; i < n; ++i) {
    if (x[i] != x[i]) {
      any_nan = true;
    } else if (!found || x[i] >= r.value) {
      r = {i, x[i]};
      found = true;
    }
  }
  *nan = any_nan;
  return r;
}

// exp(x) for x <= 0 (x = -inf included), four at a time in double precision
// (a relative error near 1e-15), so that rounding to single precision gives
// what the single-precision exp gives.
__attribute__((always_inline)) inline v4d exp4(v4d x) {
  const v4d c = x < -110.0 ? v4d{} - 110.0 : x;  // exp(-110) rounds to 0 in single precision
  const v4d t = c * 1.4426950408889634 + 6755399441055744.0;
  const v4d n = t - 6755399441055744.0;  // round to nearest
  const v4d r = (c - n * 6.93147180369123816490e-01) - n * 1.90821492927058770002e-10;
  v4d p = r * (1.0 / 39916800.0) + 1.0 / 3628800.0;
  p = p * r + 1.0 / 362880.0;
  p = p * r + 1.0 / 40320.0;
  p = p * r + 1.0 / 5040.0;
  p = p * r + 1.0 / 720.0;
  p = p * r + 1.0 / 120.0;
  p = p * r + 1.0 / 24.0;
  p = p * r + 1.0 / 6.0;
  p = p * r + 0.5;
  p = p * r + 1.0;
  p = p * r + 1.0;
  const v4l e = (__builtin_convertvector(n, v4l) + 1023) << 52;
  v4d scale;
  std::memcpy(&scale, &e, sizeof scale);
  return p * scale;
}

// The sum of exp(x[i] - m) over [0, n), each term and the running sum in
// single precision, in index order; only the exponentials run in lanes.
QUORRIL_AVX2_CLONES float exp_sum(const float* x, size_t n, float m) {
  float s = 0.0f;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const v8f d = load8(x + i) - m;
    const v4d lo = exp4(v4d{d[0], d[1], d[2], d[3]});
    const v4d hi = exp4(v4d{d[4], d[5], d[6], d[7]});
    const v8f e = __builtin_shufflevector(__builtin_convertvector(lo, v4f),
                                          __builtin_convertvector(hi, v4f), 0, 1, 2, 3, 4, 5, 6, 7);
    for (int l = 0; l < 8; ++l) s += e[l];
  }
  for (; i < n; ++i) s += std::exp(x[i] - m);
  return s;
}

}  // namespace

TokenScan scan_token_scores(std::span<const float> scores, int32_t blank) {
  TokenScan scan;
  if (scores.empty()) {
    scan.token = blank;
    scan.max = kNegInf;
    return scan;
  }
  const Best all = last_max(scores.data(), scores.size(), &scan.has_nan);
  scan.max = all.value;
  if (!scan.has_nan) {
    scan.token = static_cast<int32_t>(all.index);
    return scan;
  }
  // After a NaN the running choice moves to the next score and goes on from
  // there: the choice is the last NaN itself, or the best of what follows it.
  size_t last_nan = scores.size() - 1;
  while (!std::isnan(scores[last_nan])) --last_nan;
  if (last_nan + 1 == scores.size()) {
    scan.token = static_cast<int32_t>(last_nan);
  } else {
    bool unused = false;
    const Best tail = last_max(scores.data() + last_nan + 1, scores.size() - last_nan - 1, &unused);
    scan.token = static_cast<int32_t>(last_nan + 1 + tail.index);
  }
  return scan;
}

float chosen_probability(std::span<const float> scores, size_t k, const TokenScan& scan) {
  if (scan.has_nan || k >= scores.size()) return 0.0f;
  const float m = scan.max;
  const float s = std::isfinite(m) ? exp_sum(scores.data(), scores.size(), m) : std::nanf("");
  if (!(s > 0.0f)) return 0.0f;
  return std::min(1.0f, std::exp(scores[k] - m) / s);
}

}  // namespace quorril::engine
