// Greedy token-and-duration decoding on the steerable decoder graphs.
#include <cmath>
#include <limits>

#include "engine/engine.h"
#include "test_models.h"

namespace quorril::engine {
namespace {

using namespace testing;
// Compares as neither less nor greater than any number, so the choice of token and of duration
// each need a rule for it.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// One table entry: `frames` holds whole frames back to back, and its length divided by D is the
// frame count.
struct DecodeCase {
  const char* rule;
  std::vector<float> frames;
  std::vector<int32_t> tokens;
};

// The graph counts emitted tokens in its states and answers with the row of that number, so the
// rows of one frame show whether the states moved on. A row holds V token scores and then the
// duration scores, with the score for advancing d frames at V + d. A token with advance 0 is
// decoded again on the same frame, whereas a blank moves on by at least one frame.
TEST(GreedyDecode, FollowsTokensDurationsAndTheSymbolLimit) {
  Row tie_tokens = row(3, 1);
  tie_tokens[4] = 10.0f;
  Row tie_durations = row(2, 1);
  tie_durations[V + 2] = 10.0f;  // advance 1 and 2 tie: 1 wins
  // Token 6 would stay on its frame if the NaN won; with advance 2 it skips frame 1, which leaves
  // 6 and 8.
  Row nan_duration = row(6, 2);
  nan_duration[V + 0] = kNaN;
  // Token 1 asks to stay on its frame forever; after ten symbols the decoder has to move on, and
  // frame 1 adds the 2.
  std::vector<int32_t> ten_ones(10, 1);
  ten_ones.push_back(2);

  const DecodeCase cases[] = {
      {"one token per frame",
       concat({frame({row(1, 1)}), frame({row(2, 1)}), frame({row(3, 1)})}),
       {1, 2, 3}},
      {"a token with duration 2 skips a frame",
       concat({frame({row(1, 2)}), frame({row(2, 1)}), frame({row(3, 1)})}),
       {1, 3}},
      {"a blank with duration 0 advances one frame",
       concat({frame({row(BLANK, 0)}), frame({row(2, 1)})}),
       {2}},
      {"a blank with duration 3 advances three frames",
       concat({frame({row(BLANK, 3)}), frame({row(1, 1)}), frame({row(2, 1)}), frame({row(3, 1)})}),
       {3}},
      {"duration 0 stays on the frame with the new state",
       concat({frame({row(1, 0), row(2, 0), row(BLANK, 0)}), frame({row(3, 1)})}),
       {1, 2, 3}},
      {"ten symbols at one frame force the next frame",
       concat({frame({row(1, 0)}), frame({row(2, 1)})}), ten_ones},
      {"a blank keeps the states: the next step sees the same count",
       concat({frame({row(BLANK, 1)}), frame({row(4, 1), row(5, 1)})}),
       {4}},
      {"equal token scores: the higher id wins", concat({frame({tie_tokens})}), {4}},
      {"equal duration scores: the smaller advance wins",
       concat({frame({tie_durations}), frame({row(7, 1)}), frame({row(8, 1)})}),
       {2, 7, 8}},
      {"a NaN duration score never wins",
       concat({frame({nan_duration}), frame({row(7, 1)}), frame({row(8, 1)})}),
       {6, 8}},
      {"a duration past the end stops", concat({frame({row(1, 4)}), frame({row(2, 1)})}), {1}},
  };
  // One model serves all cases, since every decode starts from zeroed states.
  ParakeetModel m = decoder_only("decoder_count");
  for (const auto& c : cases) {
    auto out = greedy_tdt_decode(m, matrix(c.frames), c.frames.size() / D);
    ASSERT_TRUE(out.ok()) << c.rule << ": " << out.error().full();
    EXPECT_EQ(out->token_ids, c.tokens) << c.rule;
    EXPECT_EQ(out->confidences.size(), c.tokens.size()) << c.rule;
  }
}

TEST(GreedyDecode, SendsBlankFirstAndTheLastEmittedTokenAsTarget) {
  // The row is chosen by the target token: row BLANK at the start; after a
  // blank the target stays the same.
  std::vector<Row> rows(R, row(BLANK, 1));
  // In frame 0 the blank target yields 9 with advance 0, then target 9 yields a blank that moves
  // on. In frame 1 target 9 gives 11. Had the blank become the target, frame 1 would emit 9 again
  // first.
  rows[BLANK] = row(9, 0);  // first step: target is the blank
  rows[9] = row(BLANK, 1);  // after 9: blank, advance
  // Lays the rows out in index order, so that the position of a row equals the target id that
  // selects it.
  auto by_target = [&](std::vector<Row> r) {
    std::vector<float> f;
    for (const Row& x : r) f.insert(f.end(), x.begin(), x.end());
    return f;
  };
  std::vector<Row> second = rows;
  second[9] = row(11, 1);  // the frame after the blank still sees target 9
  auto frames = concat({by_target(rows), by_target(second)});
  ParakeetModel m = decoder_only("decoder_target");
  auto out = greedy_tdt_decode(m, matrix(frames), 2);
  ASSERT_TRUE(out.ok()) << out.error().full();
  EXPECT_EQ(out->token_ids, (std::vector<int32_t>{9, 11}));
}

// The confidence is the softmax share of the chosen token among the token scores; duration scores
// take no part in it.
TEST(GreedyDecode, Confidences) {
  Row fifth = row(1, 1, 0.0f);
  fifth[1] = std::log(5.0f);  // 5 / (15 + 5)
  fifth[V + 1] = 1.0f;
  // The exponential of 1000 is infinite in a float and would give infinity over infinity, so an
  // exact 1 requires scaling the scores first.
  Row certain = row(2, 1, 1000.0f);
  // The NaN ties with the best before it and wins as the later id, then 14 ties with the NaN and
  // wins likewise. The blank is set low so that it cannot take over.
  Row nan_tokens = row(14, 1);  // NaN at 13 resets the running best; 14 wins
  nan_tokens[13] = kNaN;
  nan_tokens[BLANK] = -10.0f;
  auto frames = concat({frame({fifth}), frame({certain}), frame({nan_tokens})});
  ParakeetModel m = decoder_only("decoder_count");
  auto out = greedy_tdt_decode(m, matrix(frames), 3);
  ASSERT_TRUE(out.ok()) << out.error().full();
  ASSERT_EQ(out->token_ids, (std::vector<int32_t>{1, 2, 14}));
  EXPECT_NEAR(out->confidences[0], 0.25f, 1e-6f);
  EXPECT_EQ(out->confidences[1], 1.0f);
  EXPECT_EQ(out->confidences[2], 0.0f) << "a NaN sum of exponentials gives 0";
}

// Without duration scores each token advances by 0, so frame 0 yields token 1 ten times until the
// limit moves the decoder on, and the blank in frame 1 ends it.
TEST(GreedyDecode, JointWithoutDurationScoresStaysUntilBlankOrLimit) {
  std::vector<float> f;
  // Writes the same row R times, so the answer does not depend on which row the graph picks. Rows
  // hold V floats here, which is why the matrix is R * V wide.
  auto put = [&](int tok) {
    std::vector<float> r(V, 0.0f);
    r[tok] = 10.0f;
    for (int i = 0; i < R; ++i) f.insert(f.end(), r.begin(), r.end());
  };
  put(1);
  put(BLANK);
  ParakeetModel m = decoder_only("decoder_nodur");
  auto out = greedy_tdt_decode(m, matrix(f, R * V), 2);
  ASSERT_TRUE(out.ok()) << out.error().full();
  EXPECT_EQ(out->token_ids, std::vector<int32_t>(10, 1));
}

// The states are set up before the frame loop, so a graph lacking a state input is reported even
// when there is nothing to decode.
TEST(GreedyDecode, ZeroFramesStillChecksTheStates) {
  ParakeetModel good = decoder_only("decoder_count");
  auto out = greedy_tdt_decode(good, FrameMatrix{}, 0);
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->token_ids.empty());

  ParakeetModel bad = decoder_only("decoder_no_state1");
  auto err = greedy_tdt_decode(bad, FrameMatrix{}, 0);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(engine_error_kind(err.error()), EngineError::Kind::InputNotFound);
  EXPECT_EQ(err.error().message(), "Model input not found: input_states_1");
}

// The first three graphs fail while the zeroed states are sized from the declared inputs. The
// others have usable state inputs and fail on their outputs or array shapes. Kind and message are
// both checked, as callers can tell errors apart by either.
TEST(GreedyDecode, RejectsBrokenDecoderGraphs) {
  struct Case {
    const char* stem;
    EngineError::Kind kind;
    const char* message;
  } cases[] = {
      {"decoder_state_rank2", EngineError::Kind::TensorShape,
       "Failed to get tensor shape for input: input_states_1"},
      {"decoder_dynamic_state", EngineError::Kind::TensorShape,
       "Failed to get tensor shape for input: input_states_1"},
      {"decoder_huge_state", EngineError::Kind::TensorShape,
       "Failed to get tensor shape for input: input_states_1"},
      {"decoder_renamed", EngineError::Kind::OutputNotFound, "Model output not found: outputs"},
      {"decoder_out_state_rank2", EngineError::Kind::Shape, "Array shape error"},
      {"decoder_empty_axis", EngineError::Kind::Shape, "Array shape error"},
  };
  auto frames = frame({row(1, 1)});
  for (const auto& c : cases) {
    ParakeetModel m = decoder_only(c.stem);
    auto out = greedy_tdt_decode(m, matrix(frames), 1);
    ASSERT_FALSE(out.ok()) << c.stem;
    EXPECT_EQ(engine_error_kind(out.error()), c.kind) << c.stem << ": " << out.error().full();
    EXPECT_EQ(out.error().message(), c.message) << c.stem;
  }
}

// The caller's count is checked against the matrix: asking for two frames of a one-frame matrix
// must fail instead of reading past its end.
TEST(GreedyDecode, FrameCountBeyondTheMatrixIsRefused) {
  ParakeetModel m = decoder_only("decoder_count");
  auto frames = frame({row(1, 1)});
  auto out = greedy_tdt_decode(m, matrix(frames), 2);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(engine_error_kind(out.error()), EngineError::Kind::Shape);
}

// The sizes come from the graph's own input declarations: 2 x 1 x 4 gives the 8 zeros of the
// second state.
TEST(DecoderStates, ZeroFilledInTheDeclaredShapes) {
  ParakeetModel m = decoder_only("decoder_count");
  auto s = init_decoder_states(m.decoder_joint.inputs());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->state1.shape, (std::array<int64_t, 3>{2, 1, 3}));
  EXPECT_EQ(s->state2.shape, (std::array<int64_t, 3>{2, 1, 4}));
  EXPECT_EQ(s->state2.data, std::vector<float>(8, 0.0f));
}

// A state of ones selects row 1, and the step returns it with the states raised to 2. Decoding
// drops the returned states after a blank, so the step must not write to the ones passed in.
TEST(DecoderStep, ReturnsTheRowAndTheCountedState) {
  ParakeetModel m = decoder_only("decoder_count");
  auto states = init_decoder_states(m.decoder_joint.inputs());
  ASSERT_TRUE(states.ok());
  auto f = frame({row(1, 0), row(2, 3)});
  states->state1.data.assign(6, 1.0f);  // one emission so far: row 1
  const int32_t emitted[] = {1};
  auto step = run_decoder_step(m, emitted, f, *states);
  ASSERT_TRUE(step.ok()) << step.error().full();
  EXPECT_EQ(step->logits_shape, (std::vector<int64_t>{1, 1, J}));
  Row expected = row(2, 3);
  EXPECT_EQ(step->logits, std::vector<float>(expected.begin(), expected.end()));
  EXPECT_EQ(step->states.state1.data, std::vector<float>(6, 2.0f));
  EXPECT_EQ(states->state1.data, std::vector<float>(6, 1.0f)) << "the input states are only read";
}

// The second argument is the result for an empty list. Tokens and durations break ties in opposite
// ways: a later token replaces an equal one, while a duration has to be strictly greater, so NaN
// never gets in and index 0 is the default. In 5, NaN, 1 each comparison counts as equal and the
// last index wins, though its score is the lowest.
TEST(TokenChoice, TiesNaNAndEmptyScores) {
  EXPECT_EQ(choose_token(std::vector<float>{}, 7), 7);
  EXPECT_EQ(choose_token(std::vector<float>{1, 3, 3, 2}, 0), 2);
  EXPECT_EQ(choose_token(std::vector<float>{5, kNaN, 1}, 0), 2)
      << "a comparison with NaN counts as equal";
  EXPECT_EQ(choose_duration(std::vector<float>{}), 0u);
  EXPECT_EQ(choose_duration(std::vector<float>{kNaN, kNaN}), 0u);
  EXPECT_EQ(choose_duration(std::vector<float>{1, 4, 4}), 1u);
  EXPECT_EQ(token_confidence(std::vector<float>{0, 0}, 0), 0.5f);
  const float ninf = -std::numeric_limits<float>::infinity();
  // Two scores of minus infinity leave no usable sum to divide by, which must give 0 rather than
  // NaN.
  EXPECT_EQ(token_confidence(std::vector<float>{ninf, ninf}, 0), 0.0f);
}

}  // namespace
}  // namespace quorril::engine
