// Scans over one decoding step's token scores: the token choice together with
// the maximum in one pass, and the softmax probability of the chosen token.
// Both run eight lanes at a time (AVX2 where the processor has it) and give
// the results of the plain scalar loops: the same token in every case, NaN
// included, and a probability within one unit in the last place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quorril::engine {

struct TokenScan {
  int32_t token = 0;  // the highest score, the last among equal maxima
  float max = 0.0f;   // the largest score that is not NaN (-inf when none)
  bool has_nan = false;
};

// Token choice over `scores`: the highest, the last among equal maxima, a
// comparison with NaN counting as equal (so the choice is the last NaN, or the
// highest after the last NaN); `blank` when there are no scores.
TokenScan scan_token_scores(std::span<const float> scores, int32_t blank);

// Softmax probability of scores[k] given the scan of the same scores, at most
// 1; 0 when the sum of exponentials is not a positive number (a NaN score, or
// no finite maximum).
float chosen_probability(std::span<const float> scores, size_t k, const TokenScan& scan);

}  // namespace quorril::engine
