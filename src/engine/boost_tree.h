// The boost tree: a prefix tree of subword token ids with failure links (an
// Aho-Corasick automaton over tokens) and per-node scores, built from the
// token sequences of the dictionary words, and the small pieces of the
// boosted decoder that only read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

namespace quorril::engine {

struct BoostNode {
  std::map<uint32_t, size_t> children;  // token id -> node index
  size_t depth = 0;
  size_t fail = 0;
  float token_score = 0.0f;
  float node_score = 0.0f;
  float backoff = 0.0f;
  bool is_end = false;
};

struct BoostTree {
  std::vector<BoostNode> nodes;  // nodes[0] is the root
};

// Score of the token at position j (0-based) of a sequence: 1 at the first
// token, 2 + ln(j + 1) after.
float boost_token_score(size_t j);

// Builds the tree from the token sequences, in order, and sets the failure
// links breadth-first. Sequences must not be empty.
BoostTree build_boost_tree(const std::vector<std::vector<uint32_t>>& sequences);

// min(3.5, max(1.0, 3.5 - log10(n / 5))) in single precision.
float boost_strength_for(size_t word_count);

struct BoostCandidate {
  size_t depth = 0;
  uint32_t token = 0;
  float score = 0.0f;
};

// The tokens that would extend a phrase from `node`: its children first, then
// those of its failure node and so on up to the root's, each token once (the
// deepest level wins), with the backoffs of the nodes left on the way added.
std::map<uint32_t, BoostCandidate> collect_boost_candidates(const BoostTree& tree, size_t node);

// The position after emitting `token` at `node`, following failure links; the
// root when no node on the chain continues with it.
size_t advance_boost_node(const BoostTree& tree, size_t node, uint32_t token);

// The k-th largest score (equal values counted separately), the smallest when
// there are fewer than k, minus infinity for none. k >= 1.
float kth_largest_logit(std::span<const float> scores, size_t k);

// Levenshtein distance between two token id lists.
size_t token_edit_distance(std::span<const int32_t> a, std::span<const int32_t> b);

}  // namespace quorril::engine
