// The boost tree, set_boost_words and boosted decoding.
#include <cmath>
#include <limits>

#include "core/log.h"
#include "engine/boost_tree.h"
#include "engine/engine.h"
#include "test_models.h"

namespace quorril::engine {
namespace {

using namespace testing;
// Token ids of the pieces " Ku", "ber", "ne" and "tes", which spell Kubernetes in this order.
constexpr int KU = 11, BER = 12, NE = 13, TES = 14;

// The word as typed comes first, then its other case forms, then the same without accents; forms
// already listed are left out, so paris gives two and an empty word none. ß is not an accent and
// stays in the lowercase forms. The literals are split where a following e or a would be read as
// part of the hexadecimal escape.
TEST(BoostVariants, CaseAndAccentForms) {
  struct Case {
    const char* word;
    std::vector<std::string> variants;
  } cases[] = {
      {"\xC3\x89mile", {"\xC3\x89mile", "\xC3\xA9mile", "Emile", "emile"}},
      {"iPhone", {"iPhone", "Iphone", "iphone"}},
      {"paris", {"paris", "Paris"}},
      {"stra\xC3\x9F"
       "e",
       {"stra\xC3\x9F"
        "e",
        "Stra\xC3\x9F"
        "e"}},
      {"\xC3\x9F"
       "a",
       {"\xC3\x9F"
        "a",
        "SSa"}},  // full uppercase mapping of ß
      {"\xCE\x9F\xCE\xA3",
       {"\xCE\x9F\xCE\xA3", "\xCE\x9F\xCF\x82", "\xCE\xBF\xCF\x82"}},  // ΟΣ: final sigma
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(boost_variants(c.word), c.variants) << c.word;
}

// The values follow 3.5 - log10(n / 5), held between 1.0 and 3.5: 10 words give 3.5 - 0.301 =
// 3.199. At 1581 words the formula is still just above 1, and at 1582 the lower bound takes over.
TEST(BoostStrength, FallsWithTheWordCount) {
  struct Case {
    size_t n;
    float strength;
  } cases[] = {{1, 3.5f},   {5, 3.5f},          {10, 3.1989701f}, {50, 2.5f},
               {500, 1.5f}, {1581, 1.0000381f}, {1582, 1.0f}};
  for (const auto& c : cases) EXPECT_FLOAT_EQ(boost_strength_for(c.n), c.strength) << c.n;
}

// A first token scores 1 and a later one 2 + ln(position), so the second gets 2.693 and the third
// 3.099. A failure link leads to the longest proper suffix that is also in the tree, here from
// a-b-c to b-c. The backoff is what leaving a node costs: a phrase end keeps its bonus and costs
// 0, while other nodes give back what their path has gained.
TEST(BoostTree, ScoresFailureLinksAndBackoffs) {
  const uint32_t a = 1, b = 2, c = 3;
  BoostTree t = build_boost_tree({{a, b, c}, {b, c}, {a, b}});
  // root, a, a-b, a-b-c, b, b-c
  ASSERT_EQ(t.nodes.size(), 6u);
  const size_t na = t.nodes[0].children.at(a), nab = t.nodes[na].children.at(b),
               nabc = t.nodes[nab].children.at(c);
  const size_t nb = t.nodes[0].children.at(b), nbc = t.nodes[nb].children.at(c);
  EXPECT_FLOAT_EQ(t.nodes[na].token_score, 1.0f);
  EXPECT_FLOAT_EQ(t.nodes[nab].token_score, 2.6931472f);
  EXPECT_FLOAT_EQ(t.nodes[nabc].token_score, 3.0986123f);
  // The argument counts from 0, so 3 means the fourth token and yields 2 + ln 4.
  EXPECT_FLOAT_EQ(boost_token_score(3), 3.3862944f);
  EXPECT_FLOAT_EQ(boost_token_score(4), 3.6094379f);
  EXPECT_EQ(t.nodes[nabc].depth, 3u);
  EXPECT_EQ(t.nodes[nabc].fail, nbc);
  EXPECT_EQ(t.nodes[nab].fail, nb);
  EXPECT_EQ(t.nodes[na].fail, 0u);
  EXPECT_FLOAT_EQ(t.nodes[na].backoff, -1.0f);
  EXPECT_FLOAT_EQ(t.nodes[nb].backoff, -1.0f);
  EXPECT_TRUE(t.nodes[nab].is_end) << "a prefix variant ends on an inner node";
  EXPECT_FLOAT_EQ(t.nodes[nab].backoff, 0.0f);
  EXPECT_FLOAT_EQ(t.nodes[nabc].backoff, 0.0f);
  EXPECT_FLOAT_EQ(t.nodes[nbc].backoff, 0.0f);

  // Without the phrase a-b that node is no longer an end, so its path score of 3.693 is handed
  // back, less the 1 that its failure node b is worth.
  BoostTree u = build_boost_tree({{a, b, c}, {b, c}});
  const size_t uab = u.nodes[u.nodes[0].children.at(a)].children.at(b);
  EXPECT_FLOAT_EQ(u.nodes[uab].backoff, 1.0f - (1.0f + 2.6931472f));
}

// Candidates are the children of the current node plus those found along its failure links, the
// latter with the backoff added. After a, starting again with a is worth 1 - 1 = 0, so restarting
// a phrase over and over gains nothing. When both routes offer a token, the deeper match is kept:
// c after a-b has depth 3, not the 2 of b-c.
TEST(BoostTree, CandidatesAndAdvance) {
  const uint32_t a = 1, b = 2, c = 3;
  BoostTree t = build_boost_tree({{a, b, c}, {b, c}});
  const size_t na = t.nodes[0].children.at(a), nab = t.nodes[na].children.at(b);
  auto at_root = collect_boost_candidates(t, 0);
  ASSERT_EQ(at_root.size(), 2u);
  EXPECT_FLOAT_EQ(at_root.at(a).score, 1.0f);
  EXPECT_EQ(at_root.at(b).depth, 1u);
  auto after_a = collect_boost_candidates(t, na);
  EXPECT_FLOAT_EQ(after_a.at(b).score, 2.6931472f) << "the continuation wins over the root's b";
  EXPECT_EQ(after_a.at(b).depth, 2u);
  EXPECT_FLOAT_EQ(after_a.at(a).score, 0.0f)
      << "phrase starts through the failure link score 1 - 1";
  auto after_ab = collect_boost_candidates(t, nab);
  EXPECT_EQ(after_ab.at(c).depth, 3u);
  EXPECT_EQ(advance_boost_node(t, 0, a), na);
  EXPECT_EQ(advance_boost_node(t, na, b), nab);
  EXPECT_EQ(advance_boost_node(t, nab, 9), 0u) << "no continuation: back to the root";
  // Token b is no child of a-b, nor of its failure node b, so the search ends at the root, which
  // has one.
  EXPECT_EQ(advance_boost_node(t, nab, b), t.nodes[0].children.at(b))
      << "through the failure chain";
}

// The k-th largest score is the bar that a raw score must reach before it may be boosted. With no
// scores the bar is minus infinity, and with fewer than k it is the smallest. The edit distance
// counts insertions, deletions and substitutions: turning 1 2 3 into 3 2 1 takes two
// substitutions.
TEST(BoostHelpers, KthLargestAndEditDistance) {
  const float ninf = -std::numeric_limits<float>::infinity();
  EXPECT_EQ(kth_largest_logit({}, 5), ninf);
  EXPECT_EQ(kth_largest_logit(std::vector<float>{3, 1, 2}, 5), 1.0f)
      << "fewer than k: the smallest";
  EXPECT_EQ(kth_largest_logit(std::vector<float>{5, 5, 5, 4, 4, 3}, 5), 4.0f)
      << "equal values count separately";
  EXPECT_EQ(kth_largest_logit(std::vector<float>{9, 1, 7, 3, 5, 8}, 1), 9.0f);
  struct Case {
    std::vector<int32_t> a, b;
    size_t d;
  } cases[] = {{{}, {}, 0},
               {{1, 2, 3}, {}, 3},
               {{}, {1}, 1},
               {{1, 2, 3}, {1, 3}, 1},
               {{1, 2, 3}, {3, 2, 1}, 2},
               {{1, 2}, {1, 2}, 0}};
  for (const auto& c : cases) EXPECT_EQ(token_edit_distance(c.a, c.b), c.d);
}

// Each test gets a freshly loaded engine, so boost words and strength set by one cannot reach the
// next. The loading lambda uses EXPECT because ASSERT returns without a value and cannot stand in
// a function that returns one.
struct BoostEngine : ::testing::Test {
  ModelDir dir = ModelDir::standard();
  SpeechEngine engine = [&] {
    auto e = load_engine(dir.path(), data_dir() / "tokenizer.json");
    EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().full());
    return e.ok() ? std::move(*e) : SpeechEngine{};
  }();
  ParakeetModel& model() { return *engine.model; }
};

TEST_F(BoostEngine, SetBoostWordsBuildsOnlyOnChange) {
  ASSERT_TRUE(model().tokenizer);
  log::set_max_level(log::Level::Debug);
  {
    log::Capture c;
    set_boost_words(model(), {"Kubernetes"});
    EXPECT_TRUE(c.contains(log::Level::Debug,
                           "Boost word Kubernetes -> variants [(\"Kubernetes\", [\" Ku\", \"ber\", "
                           "\"ne\", \"tes\"])]"))
        << "the lowercase variant holds the unknown token 0 and is left out";
    EXPECT_TRUE(c.contains("Phrase boosting active for 1 word(s), 1 phrase(s), alpha=3.5"));
  }
  log::set_max_level(log::Level::Info);
  ASSERT_TRUE(model().boost_tree);
  // The root and one node for each of the four tokens of the single usable variant.
  EXPECT_EQ(model().boost_tree->nodes.size(), 5u);

  set_boost_words(model(), {"yes", "Kubernetes", "world"});
  // The list is kept sorted, which is what lets the next call see the same words in another order
  // as no change.
  EXPECT_EQ(model().boost_words, (std::vector<std::string>{"Kubernetes", "world", "yes"}));
  model().boost_strength = 9.0f;  // a rebuild would reset it
  set_boost_words(model(), {"world", "yes", "Kubernetes"});
  EXPECT_EQ(model().boost_strength, 9.0f) << "the same words in another order change nothing";

  // The list did change here, so the old tree must go, yet the strength stays as it was since
  // nothing was built.
  set_boost_words(model(), {"zzz"});
  EXPECT_FALSE(model().boost_tree) << "no usable variant: no tree";
  EXPECT_EQ(model().boost_strength, 9.0f);
  // Building a tree again brings the strength back to the 3.5 for one word, and the empty list
  // then removes tree and words.
  set_boost_words(model(), {"Kubernetes"});
  set_boost_words(model(), {});
  EXPECT_FALSE(model().boost_tree);
  EXPECT_TRUE(model().boost_words.empty());
  EXPECT_FLOAT_EQ(model().boost_strength, 3.5f);
}

// Words become tree paths through their token ids, so without a tokenizer there is nothing to
// build from, and that is not an error.
TEST_F(BoostEngine, WithoutTokenizerTheListIsKeptButNothingIsBoosted) {
  model().tokenizer.reset();
  set_boost_words(model(), {"Kubernetes"});
  EXPECT_FALSE(model().boost_tree);
  EXPECT_EQ(model().boost_words, std::vector<std::string>{"Kubernetes"});
}

// A frame where the model prefers `plain` (10) over `boosted` (raw score).
std::vector<float> prefer(int plain, int boosted, float raw) {
  // With alpha 3.5, a phrase start at 9 rises to 12.5 and beats the 10 of `plain`; at 6 it reaches
  // 9.5 and loses.
  Row r = row(plain, 1);
  r[boosted] = raw;
  return frame({r});
}

// A token is boosted when its raw score is among the five highest and the tree offers it at the
// current position. After Ku, ber gets 9 + 3.5 x 2.693, about 18.4; at the root it is no candidate
// and its 9 loses to 10. A blank must not move the position, as one may fall between two pieces of
// a word.
TEST_F(BoostEngine, BoostedDecodingTable) {
  set_boost_words(model(), {"Kubernetes"});
  ASSERT_TRUE(model().boost_tree);
  Row fifth = row(1, 1);  // tokens 1..4 at 10, Ku at 9: the 5th largest
  for (int t = 2; t <= 4; ++t) fifth[t] = 10.0f;
  fifth[KU] = 9.0f;
  // The fifth largest score is now 10, so Ku at 9 gets no bonus, and token 5 wins the tie as the
  // highest id.
  Row sixth = fifth;  // tokens 1..5 at 10: Ku is 6th
  sixth[5] = 10.0f;
  struct Case {
    const char* rule;
    std::vector<float> frames;
    std::vector<int32_t> tokens;
  } cases[] = {
      {"a phrase start among the 5 highest gets alpha x 1", prefer(1, KU, 9.0f), {KU}},
      {"the bonus is not enough for a far lower score", prefer(1, KU, 6.0f), {1}},
      {"a raw score equal to the 5th largest is boosted", frame({fifth}), {KU}},
      {"one outside the 5 highest is not", frame({sixth}), {5}},
      {"the whole phrase follows the tree",
       concat(
           {prefer(1, KU, 9.0f), prefer(2, BER, 9.0f), prefer(3, NE, 9.0f), prefer(4, TES, 9.0f)}),
       {KU, BER, NE, TES}},
      {"a continuation only counts after the phrase start", concat({prefer(1, BER, 9.0f)}), {1}},
      {"a blank leaves the position",
       concat({prefer(1, KU, 9.0f), frame({row(BLANK, 1)}), prefer(2, BER, 9.0f)}),
       {KU, BER}},
      {"another token sends the position back to the root",
       concat({prefer(1, KU, 9.0f), frame({row(9, 1)}), prefer(2, BER, 9.0f)}),
       {KU, 9, 2}},
  };
  // A frame takes D floats, so dividing the length by D gives the frame count.
  for (const auto& c : cases) {
    auto out = boosted_tdt_decode(model(), matrix(c.frames), c.frames.size() / D);
    ASSERT_TRUE(out.ok()) << c.rule << ": " << out.error().full();
    EXPECT_EQ(out->token_ids, c.tokens) << c.rule;
  }
}

TEST_F(BoostEngine, ConfidenceComesFromTheRawScores) {
  set_boost_words(model(), {"Kubernetes"});
  // All scores start at 0, so each of the other 14 tokens adds 1 to the sum of exponentials. The
  // bonus makes Ku win, but its confidence stays 2 / 20 = 0.1, from the scores before boosting.
  Row r = row(1, 1, 0.0f);
  r[1] = std::log(4.0f);
  r[KU] = std::log(2.0f);
  r[V + 1] = 1.0f;
  auto f = frame({r});
  auto out = boosted_tdt_decode(model(), matrix(f), 1);
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->token_ids, std::vector<int32_t>{KU});
  EXPECT_NEAR(out->confidences[0], 2.0f / (14.0f + 4.0f + 2.0f), 1e-6f);
}

// From 24 tokens on, the result is compared with a plain decode by edit distance over length. Here
// all 24 tokens differ, which gives 1.00, and the plain tokens are returned.
TEST_F(BoostEngine, GuardReplacesLongDivergentResults) {
  set_boost_words(model(), {"Kubernetes"});
  std::vector<float> cycle = concat(
      {prefer(1, KU, 9.0f), prefer(2, BER, 9.0f), prefer(3, NE, 9.0f), prefer(4, TES, 9.0f)});
  std::vector<float> frames;
  // Six rounds of four frames make the 24 tokens that the guard needs.
  for (int i = 0; i < 6; ++i) frames.insert(frames.end(), cycle.begin(), cycle.end());

  log::set_max_level(log::Level::Debug);
  log::Capture c;
  auto long_out = boosted_tdt_decode(model(), matrix(frames), 24);
  ASSERT_TRUE(long_out.ok());
  EXPECT_EQ(long_out->token_ids.size(), 24u);
  EXPECT_EQ(long_out->token_ids.front(), 1)
      << "24 boosted tokens, all different from the plain decode";
  EXPECT_TRUE(
      c.contains("boost guard: token divergence 1.00 over 24 tokens, using unboosted decode"));

  // The same matrix with one frame less to decode gives 23 tokens, just under that length, so the
  // boosted result stands.
  auto short_out = boosted_tdt_decode(model(), matrix(frames), 23);
  ASSERT_TRUE(short_out.ok());
  EXPECT_EQ(short_out->token_ids.front(), KU) << "23 tokens: no second decode";
  log::set_max_level(log::Level::Info);
}

// The samples carry the decoder rows, so the words set on the model decide between the two texts.
// Each boosted token scores 9 against 10 for the plain one, so its share is about 1 / (1 + e) =
// 0.27.
TEST_F(BoostEngine, TranscriptionUsesTheBoostedDecoder) {
  auto samples = concat(
      {prefer(1, KU, 9.0f), prefer(2, BER, 9.0f), prefer(3, NE, 9.0f), prefer(4, TES, 9.0f)});
  auto plain = transcribe_samples(engine, samples);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->text, "hello, world");
  set_boost_words(model(), {"Kubernetes"});
  auto boosted = transcribe_samples(engine, samples);
  ASSERT_TRUE(boosted.ok());
  EXPECT_EQ(boosted->text, "Kubernetes");
  ASSERT_EQ(boosted->words.size(), 1u);
  EXPECT_LT(boosted->words[0].confidence, 0.5f) << "chosen for the bonus, not by the model";
}

}  // namespace
}  // namespace quorril::engine

namespace quorril::engine {
namespace {

TEST_F(BoostEngine, TraceLineRanksTheCandidates) {
  set_boost_words(model(), {"Kubernetes"});
  auto f = prefer(1, KU, 9.0f);
  log::set_max_level(log::Level::Trace);
  log::Capture c;
  auto out = boosted_tdt_decode(model(), matrix(f), 1);
  // Restored before the assertions, because a failing ASSERT leaves the test at once and would
  // keep the trace level on for later tests.
  log::set_max_level(log::Level::Info);
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(c.contains("boost: out= Ku | cand  Ku#1*"));
}

}  // namespace
}  // namespace quorril::engine
