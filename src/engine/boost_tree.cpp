/*
 * Steers token-by-token decoding towards a list of words. Setting the words encodes several
 * spellings of each into token sequences and joins these into a prefix tree with failure links.
 * The decoder keeps a position in that tree: at each step it collects the tokens that could
 * continue a phrase, raises their scores, picks a token and moves the position along. The tree and
 * the strength live in the engine, so the words must be set before decoding. A long result is
 * compared with a plain decode and given up if the two differ too much.
 */
#include "engine/boost_tree.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>

#include "core/log.h"
#include "dictionary/helpers.h"
#include "engine/engine.h"

namespace quorril::engine {
namespace {

constexpr const char* kTarget = "quorril_lib::engine::engine";
// With 24 tokens on both sides, 8 edits (0.33) keep the boosted result and 9 (0.375) discard it.
constexpr float kGuardRatio = 0.35f;
constexpr size_t kGuardMinTokens = 24;

std::string to_utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

std::string lowercase(std::string_view s) {
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  return to_utf8(u);
}

// The first character replaced by its full uppercase mapping, the rest kept.
std::string capitalise(std::string_view lower) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(lower.data(), static_cast<int32_t>(lower.size())));
  if (u.isEmpty()) return {};
  // A character outside the basic plane takes two UTF-16 units; cutting after one would split its
  // surrogate pair.
  int32_t first_len = U16_LENGTH(u.char32At(0));
  icu::UnicodeString head(u, 0, first_len);
  head.toUpper(icu::Locale::getRoot());
  icu::UnicodeString tail(u, first_len);
  return to_utf8(head) + to_utf8(tail);
}

std::string token_text(const ParakeetModel& engine, int64_t id) {
  if (id < 0 || static_cast<size_t>(id) >= engine.vocab.size()) return "?";
  return engine.vocab[static_cast<size_t>(id)];
}

// "1.5", "1", "3.1989701": the shortest text that reads back as the same float.
std::string shortest_float(float v) {
  // Nine significant digits are enough to restore any float, so the line after the loop serves
  // NaN, which never compares equal.
  for (int prec = 1; prec <= 9; ++prec) {
    std::string s = fmt::format("{:.{}g}", v, prec);
    if (std::strtof(s.c_str(), nullptr) == v) return s;
  }
  return fmt::format("{}", v);
}

}  // namespace

// Tokens deeper in a phrase earn more: 1.0 for the first, 2 + ln 2 = 2.69 for the second, 3.10 for
// the third.
float boost_token_score(size_t j) {
  return j == 0 ? 1.0f : 2.0f + std::log(static_cast<float>(j + 1));
}

// The longer the list, the weaker the boost: 3.5 up to 5 words, 2.5 at 50, 1.5 at 500, and never
// below 1.0.
float boost_strength_for(size_t word_count) {
  const float n = static_cast<float>(word_count);
  return std::min(3.5f, std::max(1.0f, 3.5f - std::log10(n / 5.0f)));
}

// Node 0 is the root, and a node's node_score is the sum of the token scores on the path to it.
// The first pass inserts the sequences; the second sets the failure links and backoffs.
BoostTree build_boost_tree(const std::vector<std::vector<uint32_t>>& sequences) {
  BoostTree tree;
  tree.nodes.emplace_back();
  for (const auto& seq : sequences) {
    size_t cur = 0;
    for (size_t j = 0; j < seq.size(); ++j) {
      const float score = boost_token_score(j);
      const bool last = j + 1 == seq.size();
      auto it = tree.nodes[cur].children.find(seq[j]);
      if (it != tree.nodes[cur].children.end()) {
        const size_t child = it->second;
        BoostNode& c = tree.nodes[child];
        if (score > c.token_score) c.token_score = score;
        c.node_score = tree.nodes[cur].node_score + c.token_score;
        // The flag is only ever raised, so a phrase that is the start of a longer one stays an end
        // whichever was inserted first.
        if (last) c.is_end = true;
        cur = child;
      } else {
        BoostNode node;
        node.depth = j + 1;
        node.token_score = score;
        node.node_score = tree.nodes[cur].node_score + score;
        node.is_end = last;
        // Growing the vector may move every node, so links are indexes and the parent is looked up
        // again after the push.
        tree.nodes.push_back(std::move(node));
        const size_t idx = tree.nodes.size() - 1;
        tree.nodes[cur].children.emplace(seq[j], idx);
        cur = idx;
      }
    }
  }
  // Breadth first, because a node's failure link is found through those of shallower nodes, which
  // must be set already.
  std::deque<size_t> queue;
  for (const auto& [tok, c] : tree.nodes[0].children) {
    BoostNode& n = tree.nodes[c];
    n.fail = 0;
    // Backoff takes back what an unfinished phrase has earned; a finished one keeps its reward.
    n.backoff = n.is_end ? 0.0f : 0.0f - n.node_score;
    queue.push_back(c);
  }
  while (!queue.empty()) {
    const size_t u = queue.front();
    queue.pop_front();
    for (const auto& [x, v] : tree.nodes[u].children) {
      // Follows the parent's failure links until a node has a child for the same token. The result
      // is the longest proper suffix of this path that also starts a phrase, or the root.
      size_t f = tree.nodes[u].fail;
      size_t target = 0;
      for (;;) {
        auto it = tree.nodes[f].children.find(x);
        if (it != tree.nodes[f].children.end()) {
          target = it->second;
          break;
        }
        if (f == 0) {
          target = 0;
          break;
        }
        f = tree.nodes[f].fail;
      }
      BoostNode& vn = tree.nodes[v];
      vn.fail = target;
      // With two tokens matched (1.0 + 2.69 = 3.69), falling back to the root costs 3.69, but
      // falling to a one-token node costs 2.69.
      vn.backoff = vn.is_end ? 0.0f : tree.nodes[target].node_score - vn.node_score;
      queue.push_back(v);
    }
  }
  return tree;
}

// Walks from `node` down the failure links to the root, adding up the backoffs on the way. Scores
// can be negative: two tokens into an unfinished phrase that fails to the root, a first token
// scores 1.0 - 3.69 = -2.69.
std::map<uint32_t, BoostCandidate> collect_boost_candidates(const BoostTree& tree, size_t node) {
  std::map<uint32_t, BoostCandidate> out;
  float acc = 0.0f;
  size_t n = node;
  for (;;) {
    for (const auto& [tok, child] : tree.nodes[n].children) {
      const BoostNode& c = tree.nodes[child];
      // The first entry for a token stays, so the longest matching context decides its score and
      // depth.
      out.try_emplace(tok, BoostCandidate{c.depth, tok, c.token_score + acc});
    }
    if (n == 0) break;
    acc += tree.nodes[n].backoff;
    n = tree.nodes[n].fail;
  }
  return out;
}

// Tries ever shorter suffixes of the matched path; a token that continues none of them resets the
// position to the root.
size_t advance_boost_node(const BoostTree& tree, size_t node, uint32_t token) {
  size_t n = node;
  for (;;) {
    auto it = tree.nodes[n].children.find(token);
    if (it != tree.nodes[n].children.end()) return it->second;
    if (n == 0) return 0;
    n = tree.nodes[n].fail;
  }
}

float kth_largest_logit(std::span<const float> scores, size_t k) {
  if (scores.empty()) return -std::numeric_limits<float>::infinity();
  std::vector<float> copy(scores.begin(), scores.end());
  // A k of 0 counts as 1, and a k beyond the size gives the last value in the ordering.
  const size_t pos = std::min(std::max<size_t>(k, 1), copy.size()) - 1;
  // NaN sorts after every number, so it never displaces a real score.
  auto greater = [](float a, float b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a > b;
  };
  std::nth_element(copy.begin(), copy.begin() + static_cast<ptrdiff_t>(pos), copy.end(), greater);
  return copy[pos];
}

// Levenshtein distance in a single row: `diag` saves the previous row's value before it is
// overwritten. [1, 2, 3] against [1, 3] gives 1.
size_t token_edit_distance(std::span<const int32_t> a, std::span<const int32_t> b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 0; i < a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i + 1;
    for (size_t j = 0; j < b.size(); ++j) {
      const size_t up = row[j + 1];
      const size_t sub = diag + (a[i] == b[j] ? 0 : 1);
      row[j + 1] = std::min({up + 1, row[j] + 1, sub});
      diag = up;
    }
  }
  return row[b.size()];
}

// "École" yields École, école, Ecole and ecole; repeated forms are dropped and the word as written
// comes first.
std::vector<std::string> boost_variants(std::string_view word) {
  std::vector<std::string> out;
  auto accept = [&](std::string v) {
    if (v.empty()) return;
    if (std::find(out.begin(), out.end(), v) != out.end()) return;
    out.push_back(std::move(v));
  };
  const std::string bases[2] = {std::string(word), dictionary::fold_accents(word)};
  for (const std::string& base : bases) {
    const std::string lower = lowercase(base);
    accept(base);
    accept(capitalise(lower));
    accept(lower);
  }
  return out;
}

void set_boost_words(ParakeetModel& engine, const std::vector<std::string>& words) {
  std::vector<std::string> sorted = words;
  std::sort(sorted.begin(), sorted.end());
  // Compared in sorted order, so the same words in another order do not cause a rebuild.
  if (sorted == engine.boost_words) return;
  engine.boost_words = std::move(sorted);
  if (!engine.tokenizer) {
    engine.boost_tree.reset();
    return;
  }
  const bool debug = log::enabled(log::Level::Debug, kTarget);
  std::vector<std::vector<uint32_t>> sequences;
  for (const std::string& word : words) {
    std::vector<std::pair<std::string, std::vector<uint32_t>>> accepted;
    for (std::string& variant : boost_variants(word)) {
      auto ids = engine.tokenizer->encode(variant);
      // A variant that fails to encode, encodes to nothing or contains id 0 is left out on its
      // own; the word's other variants still count.
      if (!ids || ids->empty()) continue;
      if (std::find(ids->begin(), ids->end(), 0u) != ids->end()) continue;
      accepted.emplace_back(std::move(variant), std::move(*ids));
    }
    if (debug) {
      std::vector<std::string> pairs;
      for (const auto& [variant, ids] : accepted) {
        std::vector<std::string> texts;
        for (uint32_t id : ids) texts.push_back(fmt::format("\"{}\"", token_text(engine, id)));
        pairs.push_back(fmt::format("(\"{}\", [{}])", variant, fmt::join(texts, ", ")));
      }
      QLOG_DEBUG(kTarget, "Boost word {} -> variants [{}]", word, fmt::join(pairs, ", "));
    }
    for (auto& [variant, ids] : accepted) sequences.push_back(std::move(ids));
  }
  if (sequences.empty()) {
    engine.boost_tree.reset();
    return;
  }
  // Depends on the number of words, not of variants, so extra spellings do not weaken the boost.
  engine.boost_strength = boost_strength_for(words.size());
  QLOG_DEBUG(kTarget, "Phrase boosting active for {} word(s), {} phrase(s), alpha={}", words.size(),
             sequences.size(), shortest_float(engine.boost_strength));
  engine.boost_tree = build_boost_tree(sequences);
}

Result<DecodeOutput> boosted_tdt_decode(const ParakeetModel& engine,
                                        const FrameMatrix& encoder_frames, size_t frame_count) {
  auto init = init_decoder_states(engine.decoder_joint.inputs());
  if (!init) return std::move(init).error();
  if (!engine.boost_tree) return greedy_tdt_decode(engine, encoder_frames, frame_count);
  // Checked up front because the loop reads a row for each frame index below frame_count.
  if (frame_count > encoder_frames.rows) {
    return EngineError::shape(
        fmt::format("{} frames requested, {} available", frame_count, encoder_frames.rows));
  }
  const BoostTree& tree = *engine.boost_tree;
  DecoderStates states = std::move(*init);
  DecodeOutput out;
  const size_t v = engine.vocab_size;
  const int32_t blank = engine.blank_idx;
  const float alpha = engine.boost_strength;
  const bool trace = log::enabled(log::Level::Trace, kTarget);
  size_t position = 0, t = 0, symbols = 0;
  std::vector<float> boosted;
  while (t < frame_count) {
    auto step = run_decoder_step(engine, out.token_ids, encoder_frames.row(t), states);
    if (!step) return std::move(step).error();
    std::span<const float> x = step->logits;
    // The first `v` outputs score the tokens; any after them score how many frames to advance.
    const size_t n = std::min(x.size(), v);
    std::span<const float> raw = x.first(n);
    const auto candidates = collect_boost_candidates(tree, position);
    boosted.assign(raw.begin(), raw.end());
    float thr5 = 0.0f, thr20 = 0.0f;
    if (!candidates.empty()) {
      // The limits come from the unboosted scores. A candidate is raised only if it is already
      // among the best 5, or the best 20 from the third token of a phrase on, so the boost cannot
      // force in a token the model ranks low.
      thr5 = kth_largest_logit(raw, 5);
      thr20 = kth_largest_logit(raw, 20);
      for (const auto& [tok, c] : candidates) {
        const float thr = c.depth >= 3 ? thr20 : thr5;
        // The blank is never boosted, and an id outside the scores would index past them.
        if (static_cast<int64_t>(c.token) == blank || c.token >= n) continue;
        // At strength 3.5, the second token of a phrase gains 3.5 * 2.69, about 9.4.
        if (raw[c.token] >= thr) boosted[c.token] += alpha * c.score;
      }
    }
    const int32_t k = choose_token(boosted, blank);
    if (trace && !candidates.empty() && k != blank) {
      std::vector<std::pair<size_t, std::string>> ranked;
      for (const auto& [tok, c] : candidates) {
        const float score = tok < n ? raw[tok] : -std::numeric_limits<float>::infinity();
        size_t rank = 0;
        for (float s : raw) rank += s > score ? 1 : 0;
        const float thr = c.depth >= 3 ? thr20 : thr5;
        ranked.emplace_back(
            rank, fmt::format("{}#{}{}", token_text(engine, tok), rank, score >= thr ? "*" : ""));
      }
      std::stable_sort(ranked.begin(), ranked.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      std::vector<std::string> shown;
      for (size_t i = 0; i < ranked.size() && i < 5; ++i) shown.push_back(ranked[i].second);
      QLOG_TRACE(kTarget, "boost: out={} | cand {}", token_text(engine, k), fmt::join(shown, " "));
    }
    if (k != blank) {
      // Taken from the raw scores, so boosting does not inflate the reported confidence.
      out.confidences.push_back(token_confidence(raw, static_cast<size_t>(k)));
      // The new states are kept only when a token is emitted; after a blank the next step starts
      // from the old ones.
      states = std::move(step->states);
      out.token_ids.push_back(k);
      position = advance_boost_node(tree, position, static_cast<uint32_t>(k));
      ++symbols;
    }
    const size_t d = x.size() > v ? choose_duration(x.subspan(v)) : 0;
    // A duration of 0 stays on the frame, so one frame can yield several tokens. A blank, or
    // reaching the symbol limit, then forces one frame forward; without that the loop might never
    // end.
    if (d > 0) {
      t += d;
      symbols = 0;
    } else if (k == blank || symbols == MAX_SYMBOLS_PER_FRAME) {
      t += 1;
      symbols = 0;
    }
  }
  // Shorter results skip the second decode and are returned as they are.
  if (out.token_ids.size() >= kGuardMinTokens) {
    auto plain = greedy_tdt_decode(engine, encoder_frames, frame_count);
    if (!plain) return std::move(plain).error();
    const size_t dist = token_edit_distance(out.token_ids, plain->token_ids);
    // Dividing by the longer length keeps the ratio at 1 or below.
    const float ratio = static_cast<float>(dist) /
                        static_cast<float>(std::max(out.token_ids.size(), plain->token_ids.size()));
    if (ratio > kGuardRatio) {
      QLOG_DEBUG(kTarget,
                 "boost guard: token divergence {:.2f} over {} tokens, using unboosted decode",
                 ratio, out.token_ids.size());
      return std::move(*plain);
    }
  }
  return out;
}

}  // namespace quorril::engine
