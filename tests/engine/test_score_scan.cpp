// The one-pass token scan and the vectorised probability against the plain
// scalar loops they replace.
#include "engine/score_scan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace quorril::engine {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Ties go to the later index: for {1, 3, 3, 2} the result is 2. An empty list returns `blank`.
int32_t reference_choice(const std::vector<float>& x, int32_t blank) {
  if (x.empty()) return blank;
  size_t best = 0;
  for (size_t i = 1; i < x.size(); ++i) {
    // The negated form matters for NaN, whose comparisons are false: a NaN replaces the current
    // best and is itself replaced by the next value. {5, NaN, 1} therefore ends at index 2,
    // although 5 is larger.
    if (!(x[best] > x[i])) best = i;
  }
  return static_cast<int32_t>(best);
}

// Softmax probability of entry `k`, which must be a valid index. Subtracting the maximum first
// keeps the exponentials at 1 or below.
float reference_probability(const std::vector<float>& x, size_t k) {
  float m = -kInf;
  for (float v : x) {
    if (v > m) m = v;
  }
  float s = 0.0f;
  for (float v : x) s += std::exp(v - m);
  // Negated so that a NaN sum also gives 0, as happens with a NaN score or an infinite maximum.
  if (!(s > 0.0f)) return 0.0f;
  return std::min(1.0f, std::exp(x[k] - m) / s);
}

// Reads the bits as integers, where neighbouring floats of equal sign differ by 1. Both arguments
// must share a sign, which holds for probabilities.
int32_t ulps_apart(float a, float b) {
  int32_t ia, ib;
  std::memcpy(&ia, &a, 4);
  std::memcpy(&ib, &b, 4);
  return std::abs(ia - ib);
}

TEST(ScoreScan, ChoiceMatchesTheScalarFoldOnEdgeCases) {
  const std::vector<std::vector<float>> cases = {
      {},
      {kNaN},
      {-kInf, -kInf, -kInf},
      {1, 3, 3, 2},
      {5, kNaN, 1},
      {5, 1, kNaN},
      {kNaN, kNaN, 2, 1, 2},
      {0.0f, -0.0f},
      {-0.0f, 0.0f, -1},
      {kInf, 1, kInf, 2},
      // past one vector width: ties across lanes and the scalar tail
      {1, 2, 9, 4, 5, 6, 7, 8, 9, 0, 1, 9, 3, 4, 5, 6, 7, 2, 9},
      {9, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
      {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, kNaN, 1, 1, 1, 1, 1, 0, 7, 7},
      {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, kNaN},
  };
  for (const auto& c : cases) {
    // The blank id 77 lies beyond every index in the table, so it can only come from the empty
    // list.
    EXPECT_EQ(scan_token_scores(c, 77).token, reference_choice(c, 77))
        << ::testing::PrintToString(c);
  }
}

TEST(ScoreScan, RandomScoresGiveTheSameTokenAndProbabilityWithinOneUlp) {
  std::mt19937 rng(5);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_int_distribution<int> coarse(-3, 3);
  for (int round = 0; round < 400; ++round) {
    // 8193 is one more than a multiple of any usual vector width, which leaves a scalar tail.
    const size_t n = round % 4 == 0 ? 8193 : 1 + static_cast<size_t>(rng() % 300);
    std::vector<float> x(n);
    const float spread = round % 3 == 0 ? 0.5f : 4.0f;
    // Every fifth round draws whole numbers from -3 to 3 to produce many ties.
    for (float& v : x) v = round % 5 == 0 ? static_cast<float>(coarse(rng)) : spread * normal(rng);
    x[rng() % n] += 12.0f;  // a decoder step usually has one clear winner
    // Placed after the winner is raised, so the NaN may overwrite it.
    if (round % 7 == 0) x[rng() % n] = kNaN;
    if (round % 11 == 0) x[rng() % n] = -kInf;
    const TokenScan scan = scan_token_scores(x, 0);
    ASSERT_EQ(scan.token, reference_choice(x, 0)) << "round " << round;
    const size_t k = static_cast<size_t>(scan.token);
    const float expected = reference_probability(x, k);
    const float got = chosen_probability(x, k, scan);
    EXPECT_LE(ulps_apart(got, expected), 1)
        << "round " << round << ": " << got << " vs " << expected;
  }
}

TEST(ScoreScan, ProbabilityIsZeroWithoutAFiniteMaximum) {
  for (const std::vector<float>& x :
       {std::vector<float>{-kInf, -kInf}, {kInf, 1.0f}, {1.0f, kNaN, 2.0f}}) {
    const TokenScan scan = scan_token_scores(x, 0);
    EXPECT_EQ(chosen_probability(x, static_cast<size_t>(scan.token), scan), 0.0f);
  }
  std::vector<float> far(40, -200.0f);
  far[3] = 0.0f;  // every other term underflows: the winner's probability is exactly 1
  EXPECT_EQ(chosen_probability(far, 3, scan_token_scores(far, 0)), 1.0f);
}

}  // namespace
}  // namespace quorril::engine
