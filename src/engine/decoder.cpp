// Greedy token-and-duration decoding: one decoder-joint run per step.
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "core/log.h"
#include "engine/engine.h"
#include "engine/score_scan.h"

namespace quorril::engine {
namespace {

constexpr const char* kTarget = "quorril_lib::engine::engine";
// A state larger than this is no recurrent state of a speech model; refusing
// it keeps a broken graph from exhausting memory.
constexpr int64_t kMaxStateElements = int64_t{1} << 26;

// Takes the layer and width axes from the graph's declared input and sets the middle axis to 1, so
// a declared {2, -1, 640} becomes shape {2, 1, 640} with 1280 zeros. A negative size on either of
// the two axes it reads is refused, because no buffer could be sized from it.
Result<StateArray> zero_state(const std::vector<ort::ValueInfo>& inputs, const char* name) {
  const ort::ValueInfo* info = nullptr;
  for (const auto& in : inputs) {
    if (in.name == name) {
      info = &in;
      break;
    }
  }
  if (!info) return EngineError::input_not_found(name);
  if (!info->is_tensor || info->dims.size() < 3) return EngineError::tensor_shape(name);
  const int64_t a = info->dims[0], c = info->dims[2];
  // Dividing the limit instead of multiplying a by c keeps the test itself from overflowing, and c
  // > 0 guards the division. For c = 640 the largest accepted a is 104857. A zero axis passes and
  // gives an empty buffer.
  if (a < 0 || c < 0 || (c > 0 && a > kMaxStateElements / c))
    return EngineError::tensor_shape(name);
  StateArray s;
  s.shape = {a, 1, c};
  s.data.assign(static_cast<size_t>(a * c), 0.0f);
  return s;
}

// Copies a state output into `s`, reusing its memory.
Result<void> copy_state_into(const OrtValue* value, StateArray& s) {
  auto v = ort::float_view(value);
  if (!v) return std::move(v).error();
  if (v->dims.size() != 3) {
    return EngineError::shape(
        fmt::format("decoder state has shape {}, expected three axes", ort::dims_text(v->dims)));
  }
  s.shape = {v->dims[0], v->dims[1], v->dims[2]};
  // The copy is needed because the tensor's memory belongs to the DecoderRun, which is gone by the
  // time the next run reads these states.
  s.data.assign(v->data, v->data + v->count);
  return {};
}

// One run of the decoder-joint graph. The outputs stay ONNX Runtime's: the
// scores are read where they are, and the states are copied only when the
// caller keeps them (after an emitted token).
struct DecoderRun {
  // Owns the tensors that scores, state1 and state2 point into, so those three are valid only
  // while this object lives. Moving the run keeps them valid, since the vector hands over its
  // elements without touching the tensors.
  std::vector<ort::Value> values;
  std::span<const float> scores;  // the first batch item's scores
  std::vector<int64_t> scores_dims;
  const OrtValue* state1 = nullptr;
  const OrtValue* state2 = nullptr;

  // state1 may already be replaced when copying state2 fails, leaving a mixed pair. Callers must
  // then give up the states, as both callers here do by returning the error.
  Result<void> keep_states(DecoderStates& states) const {
    auto r = copy_state_into(state1, states.state1);
    if (!r) return r;
    return copy_state_into(state2, states.state2);
  }
};

// Feeds one encoder frame and one previous token. The input tensors borrow target, target_length,
// the frame and the state buffers, so these have to stay in place until the run returns. The
// passed states are never changed; a caller that wants the new ones calls keep_states on the
// result.
Result<DecoderRun> run_decoder(const ParakeetModel& engine, int32_t target,
                               std::span<const float> frame, const DecoderStates& states) {
  QLOG_TRACE(kTarget, "Running decoder inference...");
  int32_t target_length = 1;
  const std::array<int64_t, 3> frame_shape{1, static_cast<int64_t>(frame.size()), 1};
  const std::array<int64_t, 2> target_shape{1, 1};
  const std::array<int64_t, 1> length_shape{1};
  // The tensors only read these buffers; ONNX Runtime never writes inputs.
  auto enc = ort::tensor_over(const_cast<float*>(frame.data()), frame_shape);
  if (!enc) return std::move(enc).error();
  auto tgt = ort::tensor_over(&target, target_shape);
  if (!tgt) return std::move(tgt).error();
  auto tlen = ort::tensor_over(&target_length, length_shape);
  if (!tlen) return std::move(tlen).error();
  auto st1 = ort::tensor_over(const_cast<float*>(states.state1.data.data()), states.state1.shape);
  if (!st1) return std::move(st1).error();
  auto st2 = ort::tensor_over(const_cast<float*>(states.state2.data.data()), states.state2.shape);
  if (!st2) return std::move(st2).error();

  static constexpr std::array<const char*, 5> kNames{"encoder_outputs", "targets", "target_length",
                                                     "input_states_1", "input_states_2"};
  const std::array<const OrtValue*, 5> inputs{enc->get(), tgt->get(), tlen->get(), st1->get(),
                                              st2->get()};
  auto out = engine.decoder_joint.run(kNames, inputs);
  if (!out) return std::move(out).error();

  const auto& session = engine.decoder_joint;
  auto oi = session.output_index("outputs");
  if (!oi) return EngineError::output_not_found("outputs");
  auto logits = ort::float_view((*out)[*oi].get());
  if (!logits) return std::move(logits).error();
  QLOG_TRACE(kTarget, "Logits shape: {}, vocab_size: {}", ort::dims_text(logits->dims),
             engine.vocab_size);
  auto s1i = session.output_index("output_states_1");
  if (!s1i) return EngineError::output_not_found("output_states_1");
  auto s2i = session.output_index("output_states_2");
  if (!s2i) return EngineError::output_not_found("output_states_2");

  // Also protects the division by the first axis below, and lets run_decoder_step drop that axis
  // without checking for an empty shape.
  if (logits->dims.empty() || logits->dims[0] < 1) {
    return EngineError::shape(
        fmt::format("decoder outputs have shape {}, expected a non-empty first axis",
                    ort::dims_text(logits->dims)));
  }
  DecoderRun run;
  const size_t per_item = logits->count / static_cast<size_t>(logits->dims[0]);
  run.scores = std::span<const float>(logits->data, per_item);
  run.scores_dims = std::move(logits->dims);
  run.state1 = (*out)[*s1i].get();
  run.state2 = (*out)[*s2i].get();
  // Moved last because the lines above still index into *out. The raw pointers taken from it stay
  // good, as the tensors now belong to run.
  run.values = std::move(*out);
  return run;
}

}  // namespace

Result<DecoderStates> init_decoder_states(const std::vector<ort::ValueInfo>& decoder_inputs) {
  auto s1 = zero_state(decoder_inputs, "input_states_1");
  if (!s1) return std::move(s1).error();
  auto s2 = zero_state(decoder_inputs, "input_states_2");
  if (!s2) return std::move(s2).error();
  return DecoderStates{std::move(*s1), std::move(*s2)};
}

Result<DecoderStepOutput> run_decoder_step(const ParakeetModel& engine,
                                           std::span<const int32_t> emitted_token_ids,
                                           std::span<const float> frame,
                                           const DecoderStates& states) {
  // With nothing emitted yet, the blank serves as the previous token, the same start that
  // greedy_tdt_decode uses.
  const int32_t target = emitted_token_ids.empty() ? engine.blank_idx : emitted_token_ids.back();
  auto run = run_decoder(engine, target, frame, states);
  if (!run) return std::move(run).error();
  DecoderStepOutput step;
  // The new states are returned whatever token scores highest. A caller following the greedy rule
  // keeps them only after a non-blank token.
  auto kept = run->keep_states(step.states);
  if (!kept) return std::move(kept).error();
  step.logits.assign(run->scores.begin(), run->scores.end());
  step.logits_shape.assign(run->scores_dims.begin() + 1, run->scores_dims.end());
  return step;
}

int32_t choose_token(std::span<const float> scores, int32_t blank) {
  return scan_token_scores(scores, blank).token;
}

// Repeats the scan that choose_token does. The greedy loop calls chosen_probability with the scan
// it already has, so it goes over the scores once less.
float token_confidence(std::span<const float> scores, size_t k) {
  return chosen_probability(scores, k, scan_token_scores(scores, 0));
}

size_t choose_duration(std::span<const float> duration_scores) {
  size_t best = 0;
  float best_score = -std::numeric_limits<float>::infinity();
  for (size_t d = 0; d < duration_scores.size(); ++d) {
    if (duration_scores[d] > best_score) {
      best_score = duration_scores[d];
      best = d;
    }
  }
  return best;
}

// Each pass either advances t or emits a token below the per-frame cap, so a frame takes at most
// MAX_SYMBOLS_PER_FRAME runs and the loop ends. token_ids and confidences grow together and stay
// paired by index.
Result<DecodeOutput> greedy_tdt_decode(const ParakeetModel& engine,
                                       const FrameMatrix& encoder_frames, size_t frame_count) {
  auto init = init_decoder_states(engine.decoder_joint.inputs());
  if (!init) return std::move(init).error();
  // Since t stays below frame_count, this one check keeps every row(t) inside the matrix.
  if (frame_count > encoder_frames.rows) {
    return EngineError::shape(
        fmt::format("{} frames requested, {} available", frame_count, encoder_frames.rows));
  }
  DecoderStates states = std::move(*init);
  DecodeOutput out;
  const size_t v = engine.vocab_size;
  size_t t = 0, symbols = 0;
  int32_t target = engine.blank_idx;
  while (t < frame_count) {
    auto run = run_decoder(engine, target, encoder_frames.row(t), states);
    if (!run) return std::move(run).error();
    std::span<const float> x = run->scores;
    // The first v scores rate tokens and the rest rate durations. The min keeps first(n) valid
    // when the graph returns fewer than v scores.
    const size_t n = std::min(x.size(), v);
    std::span<const float> token_scores = x.first(n);
    const TokenScan scan = scan_token_scores(token_scores, engine.blank_idx);
    const int32_t k = scan.token;
    // After a blank, target and states stay as they were, so the next run sees the same history
    // with a later frame. Updating them here would feed the blank back as if it had been emitted.
    if (k != engine.blank_idx) {
      out.token_ids.push_back(k);
      out.confidences.push_back(chosen_probability(token_scores, static_cast<size_t>(k), scan));
      auto kept = run->keep_states(states);
      if (!kept) return std::move(kept).error();
      target = k;
      ++symbols;
    }
    // Without duration scores d is 0, and the branch below moves on by one frame after a blank or
    // at the cap. A large d may carry t past frame_count, which simply ends the loop.
    const size_t d = x.size() > v ? choose_duration(x.subspan(v)) : 0;
    if (d > 0) {
      t += d;
      // The count covers one frame only, so it restarts whenever t moves. A token with duration 0
      // at t = 5 leaves t at 5 for another token; the tenth such token forces t to 6.
      symbols = 0;
    } else if (k == engine.blank_idx || symbols == MAX_SYMBOLS_PER_FRAME) {
      t += 1;
      symbols = 0;
    }
  }
  return out;
}

}  // namespace quorril::engine
