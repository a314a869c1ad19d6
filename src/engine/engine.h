// The transcription engine: the loaded speech model (three ONNX Runtime
// sessions, the vocabulary, the optional tokenizer and the boosting state),
// loading it from a model directory, and turning 16 kHz mono samples into a
// transcript by greedy token-and-duration decoding, optionally boosted
// towards dictionary words.
//
// Thread safety: a SpeechEngine is used by one thread at a time. The process
// keeps a single one in the recording pipeline's engine slot, behind a mutex
// that every user holds from set_boost_words until transcribe_samples returns.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "engine/boost_tree.h"
#include "engine/error.h"
#include "engine/ort.h"
#include "engine/tokenizer.h"

namespace quorril::engine {

inline constexpr size_t MAX_SYMBOLS_PER_FRAME = 10;
inline constexpr float kDefaultBoostStrength = 3.5f;

// The loaded model. Move-only; releasing it logs at debug level.
struct ParakeetModel {
  ort::Session encoder;
  ort::Session decoder_joint;
  ort::Session preprocessor;
  std::vector<std::string> vocab;
  size_t vocab_size = 0;
  int32_t blank_idx = 0;
  std::optional<Tokenizer> tokenizer;
  std::vector<std::string> boost_words;
  std::optional<BoostTree> boost_tree;
  float boost_strength = kDefaultBoostStrength;

  ParakeetModel() = default;
  ParakeetModel(ParakeetModel&&) noexcept;
  ParakeetModel& operator=(ParakeetModel&&) noexcept;
  ParakeetModel(const ParakeetModel&) = delete;
  ParakeetModel& operator=(const ParakeetModel&) = delete;
  ~ParakeetModel();
};

struct SpeechEngine {
  std::optional<ParakeetModel> model;
  std::optional<std::filesystem::path> model_path;
};

// Opens one graph of the model directory: "<stem>.int8.onnx" when
// `prefer_int8` and that file exists, else "<stem>.onnx". Ort on failure.
Result<ort::Session> create_session(const std::filesystem::path& model_dir, std::string_view stem,
                                    bool prefer_int8);

// Loads the three graphs, vocab.txt and, when given and readable, the
// tokenizer (an unreadable one only disables boosting, with a warning).
Result<SpeechEngine> load_engine(const std::filesystem::path& model_dir,
                                 const std::optional<std::filesystem::path>& tokenizer_path);

// --- decoding -------------------------------------------------------------

// A row-major matrix of encoder frames: `rows` frames of `cols` values.
struct FrameMatrix {
  const float* data = nullptr;
  size_t rows = 0;
  size_t cols = 0;
  std::span<const float> row(size_t t) const { return {data + t * cols, cols}; }
};

struct StateArray {
  std::array<int64_t, 3> shape{0, 1, 0};
  std::vector<float> data;
};

struct DecoderStates {
  StateArray state1;
  StateArray state2;
};

struct DecoderStepOutput {
  std::vector<float> logits;          // flat, row-major
  std::vector<int64_t> logits_shape;  // "outputs" without its first axis
  DecoderStates states;
};

struct DecodeOutput {
  std::vector<int32_t> token_ids;
  std::vector<float> confidences;
};

Result<DecoderStates> init_decoder_states(const std::vector<ort::ValueInfo>& decoder_inputs);
Result<DecoderStepOutput> run_decoder_step(const ParakeetModel& engine,
                                           std::span<const int32_t> emitted_token_ids,
                                           std::span<const float> frame,
                                           const DecoderStates& states);
Result<DecodeOutput> greedy_tdt_decode(const ParakeetModel& engine,
                                       const FrameMatrix& encoder_frames, size_t frame_count);
Result<DecodeOutput> boosted_tdt_decode(const ParakeetModel& engine,
                                        const FrameMatrix& encoder_frames, size_t frame_count);

// Token choice over the first n scores: the highest, the last among equal
// maxima (a comparison with NaN counts as equal); `blank` when n is 0.
int32_t choose_token(std::span<const float> scores, int32_t blank);
// Softmax probability of scores[k] among all of `scores`, at most 1; 0 when
// the sum of exponentials is not positive (or NaN).
float token_confidence(std::span<const float> scores, size_t k);
// Duration choice: index of the first highest score, NaN never wins; 0 when
// there are none.
size_t choose_duration(std::span<const float> duration_scores);

// --- pipeline ---------------------------------------------------------------

struct RawTranscription {
  std::string text;
  std::vector<std::string> tokens;
  std::vector<float> confidences;
};

// Runs the three graphs over a batch: `waveforms` is [batch, samples] row-major
// and `waveforms_lens` holds one length per item.
Result<std::vector<RawTranscription>> run_transcription_pipeline(
    const ParakeetModel& engine, std::vector<float>& waveforms,
    std::vector<int64_t>& waveforms_lens);

// --- entry ----------------------------------------------------------------

struct TimedWord {
  std::string text;
  float confidence = 1.0f;
};

struct TranscriptionOutput {
  std::string text;
  std::vector<TimedWord> words;
};

inline constexpr const char* kModelNotLoaded =
    "Model not loaded. Call load_model_with_params() first.";

Result<TranscriptionOutput> transcribe_samples(SpeechEngine& engine, std::vector<float> samples);

// Groups token texts into words with the lowest confidence of their
// letter-or-digit tokens, dropping words without any letter or digit.
std::vector<TimedWord> group_words(std::span<const std::string> tokens,
                                   std::span<const float> confidences);

// --- boosting -------------------------------------------------------------

// Replaces the boost word list and rebuilds the boost tree; nothing happens
// when the sorted list equals the stored one. Never fails.
void set_boost_words(ParakeetModel& engine, const std::vector<std::string>& words);

// The case and accent variants of one boost word, in order: the word, its
// capitalised lowercase form, its lowercase form, then the same for the word
// with French accents folded; empty and repeated ones left out.
std::vector<std::string> boost_variants(std::string_view word);

}  // namespace quorril::engine
