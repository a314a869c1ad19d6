/*
 * Loads the speech model and carries audio samples through it to text and scored words.
 * load_engine opens the three graphs and reads the vocabulary, whose size later tells the decoders
 * where token scores end. transcribe_samples sends one clip as a batch of one through
 * run_transcription_pipeline, where the preprocessor's outputs feed the encoder and its frames,
 * reordered so that each is contiguous, go to the boosted or the greedy decoder. The resulting
 * token texts and confidences stay paired by index, which group_words relies on to build words.
 * Failures come back as Result errors, except that a tokenizer that cannot be loaded is only
 * logged.
 */
#include "engine/engine.h"

#include <fmt/format.h>

#include <cmath>
#include <system_error>

#include "core/fs.h"
#include "core/log.h"
#include "engine/helpers.h"

namespace quorril::engine {
namespace {

constexpr const char* kTarget = "quorril_lib::engine::engine";
constexpr const char* kHelpersTarget = "quorril_lib::engine::helpers";

// Uses the error_code overload so that a failed lookup does not throw; it counts as absent, and
// create_session then falls back to the regular model name. Anything at the path counts as
// existing, a directory included.
bool file_exists(const std::filesystem::path& p) {
  std::error_code ec;
  const auto st = std::filesystem::status(p, ec);
  return !ec && st.type() != std::filesystem::file_type::not_found;
}

}  // namespace

ParakeetModel::ParakeetModel(ParakeetModel&&) noexcept = default;
ParakeetModel& ParakeetModel::operator=(ParakeetModel&&) noexcept = default;

ParakeetModel::~ParakeetModel() {
  // A moved-from model holds no sessions and says nothing.
  if (preprocessor || encoder || decoder_joint) {
    QLOG_DEBUG(kTarget, "Dropping ParakeetModel with {} vocab tokens", vocab.size());
  }
}

Result<ort::Session> create_session(const std::filesystem::path& model_dir, std::string_view stem,
                                    bool prefer_int8) {
  std::string file;
  if (prefer_int8) {
    std::string quantized = fmt::format("{}.int8.onnx", stem);
    if (file_exists(model_dir / quantized)) {
      QLOG_TRACE(kTarget, "Loading quantized model from {}...", quantized);
      file = std::move(quantized);
    } else {
      file = fmt::format("{}.onnx", stem);
      QLOG_TRACE(kTarget, "Quantized model not found, loading regular model from {}...", file);
    }
  } else {
    file = fmt::format("{}.onnx", stem);
    QLOG_TRACE(kTarget, "Loading model from {}...", file);
  }
  // The choice of file rests on existence alone. A quantized file that exists but does not open
  // makes the call fail; the regular model is not tried after it.
  auto session = ort::Session::open(model_dir / file);
  if (!session) return std::move(session).error();
  for (const auto& in : session->inputs()) {
    QLOG_TRACE(kTarget, "Model '{}' input: name={}, type={}", file, in.name, in.type_text);
  }
  return session;
}

Result<SpeechEngine> load_engine(const std::filesystem::path& model_dir,
                                 const std::optional<std::filesystem::path>& tokenizer_path) {
  ParakeetModel m;
  auto encoder = create_session(model_dir, "encoder-model", true);
  if (!encoder) return std::move(encoder).error();
  auto decoder = create_session(model_dir, "decoder_joint-model", true);
  if (!decoder) return std::move(decoder).error();
  auto pre = create_session(model_dir, "nemo128", false);
  if (!pre) return std::move(pre).error();

  auto text = fs::read_file(model_dir / "vocab.txt");
  if (!text) return EngineError::io(text.error().full());
  auto vocab = parse_vocab(*text);
  if (!vocab) return std::move(vocab).error();
  QLOG_TRACE(kTarget, "Loaded vocabulary with {} tokens, blank_idx={}", vocab->tokens.size(),
             vocab->blank_idx);

  m.encoder = std::move(*encoder);
  m.decoder_joint = std::move(*decoder);
  m.preprocessor = std::move(*pre);
  m.vocab = std::move(vocab->tokens);
  // The decoders read this number rather than vocab.size() to split token scores from duration
  // scores, so the two must change together.
  m.vocab_size = m.vocab.size();
  m.blank_idx = vocab->blank_idx;
  if (tokenizer_path) {
    auto tok = Tokenizer::from_file(*tokenizer_path);
    // A failed load leaves m.tokenizer empty and the engine is still returned.
    if (tok) {
      m.tokenizer = std::move(*tok);
    } else {
      QLOG_WARN(kHelpersTarget, "Tokenizer unavailable at {}, phrase boosting disabled: {}",
                tokenizer_path->string(), tok.error().full());
    }
  }
  SpeechEngine engine;
  engine.model = std::move(m);
  engine.model_path = model_dir;
  return engine;
}

// The graph inputs borrow the two vectors, so neither may be resized while the graphs run. Results
// come in batch order, and the first item that fails ends the whole call.
Result<std::vector<RawTranscription>> run_transcription_pipeline(
    const ParakeetModel& engine, std::vector<float>& waveforms,
    std::vector<int64_t>& waveforms_lens) {
  const int64_t batch = static_cast<int64_t>(waveforms_lens.size());
  const int64_t n = batch > 0 ? static_cast<int64_t>(waveforms.size()) / batch : 0;
  // Multiplying back catches a sample count that does not divide evenly: 10 samples for a batch of
  // 3 give n = 3, and 9 is not 10. Items therefore share one row length, with their own lengths in
  // waveforms_lens.
  if (batch <= 0 || static_cast<size_t>(n * batch) != waveforms.size()) {
    return EngineError::shape("waveforms do not match the batch size");
  }

  QLOG_TRACE(kTarget, "Running preprocessor inference...");
  const std::array<int64_t, 2> wave_shape{batch, n};
  const std::array<int64_t, 1> lens_shape{batch};
  auto wave = ort::tensor_over(waveforms.data(), wave_shape);
  if (!wave) return std::move(wave).error();
  auto wave_lens = ort::tensor_over(waveforms_lens.data(), lens_shape);
  if (!wave_lens) return std::move(wave_lens).error();
  static constexpr std::array<const char*, 2> kPreInputs{"waveforms", "waveforms_lens"};
  const std::array<const OrtValue*, 2> pre_in{wave->get(), wave_lens->get()};
  auto pre_out = engine.preprocessor.run(kPreInputs, pre_in);
  if (!pre_out) return std::move(pre_out).error();
  auto fi = engine.preprocessor.output_index("features");
  if (!fi) return EngineError::output_not_found("features");
  auto fli = engine.preprocessor.output_index("features_lens");
  if (!fli) return EngineError::output_not_found("features_lens");
  // Both pointers borrow from pre_out, which has to outlive the encoder run.
  const OrtValue* features = (*pre_out)[*fi].get();
  const OrtValue* features_lens = (*pre_out)[*fli].get();
  // These views are thrown away; taking them makes an output that cannot be read as float or int64
  // fail here, before the encoder runs.
  if (auto v = ort::float_view(features); !v) return std::move(v).error();
  if (auto v = ort::int64_view(features_lens); !v) return std::move(v).error();

  QLOG_TRACE(kTarget, "Running encoder inference...");
  static constexpr std::array<const char*, 2> kEncInputs{"audio_signal", "length"};
  const std::array<const OrtValue*, 2> enc_in{features, features_lens};
  auto enc_out = engine.encoder.run(kEncInputs, enc_in);
  if (!enc_out) return std::move(enc_out).error();
  auto oi = engine.encoder.output_index("outputs");
  if (!oi) return EngineError::output_not_found("outputs");
  auto li = engine.encoder.output_index("encoded_lengths");
  if (!li) return EngineError::output_not_found("encoded_lengths");
  auto outputs = ort::float_view((*enc_out)[*oi].get());
  if (!outputs) return std::move(outputs).error();
  auto lengths = ort::int64_view((*enc_out)[*li].get());
  if (!lengths) return std::move(lengths).error();
  const std::vector<int64_t> lens(lengths->data, lengths->data + lengths->count);

  // [B, D, T] -> [B, T, D]
  if (outputs->dims.size() != 3) {
    return EngineError::shape(
        fmt::format("encoder outputs have shape {}, expected [batch, features, frames]",
                    ort::dims_text(outputs->dims)));
  }
  const size_t b_count = static_cast<size_t>(outputs->dims[0]);
  const size_t d = static_cast<size_t>(outputs->dims[1]);
  const size_t t_count = static_cast<size_t>(outputs->dims[2]);
  std::vector<float> frames(outputs->count);
  for (size_t b = 0; b < b_count; ++b) {
    const float* src = outputs->data + b * d * t_count;
    float* dst = frames.data() + b * d * t_count;
    for (size_t i = 0; i < d; ++i) {
      // Swaps the last two axes so that a frame's d values lie side by side, as FrameMatrix::row
      // requires. With d = 2 and t_count = 3, the second feature of frame 0 moves from src[3] to
      // dst[1].
      for (size_t t = 0; t < t_count; ++t) dst[t * d + i] = src[i * t_count + t];
    }
  }

  std::vector<RawTranscription> results;
  const size_t items = std::min(b_count, lens.size());
  for (size_t b = 0; b < items; ++b) {
    const int64_t len = lens[b];
    // The sign is tested first because a negative length would turn into a huge value in the
    // unsigned cast. A length below t_count is normal; the decoder then stops before the remaining
    // frames.
    if (len < 0 || static_cast<uint64_t>(len) > t_count) {
      return EngineError::shape(
          fmt::format("encoded length {} outside 0..{} frames", len, t_count));
    }
    // Only a view into frames, which must stay unchanged while the decoder reads it.
    FrameMatrix matrix{frames.data() + b * d * t_count, t_count, d};
    auto decoded = engine.boost_tree ? boosted_tdt_decode(engine, matrix, static_cast<size_t>(len))
                                     : greedy_tdt_decode(engine, matrix, static_cast<size_t>(len));
    if (!decoded) return std::move(decoded).error();
    RawTranscription r;
    r.tokens.reserve(decoded->token_ids.size());
    std::string joined;
    for (int32_t id : decoded->token_ids) {
      // An id outside the vocabulary, negative ones included through the cast, gives an empty text
      // instead of being skipped, so tokens keeps the same length as confidences. The conditional
      // yields a temporary string, which the reference keeps alive for this iteration.
      const std::string& tok =
          static_cast<size_t>(id) < engine.vocab.size() ? engine.vocab[id] : std::string();
      joined += tok;
      r.tokens.push_back(tok);
    }
    r.text = clean_transcript_spacing(joined);
    r.confidences = std::move(decoded->confidences);
    results.push_back(std::move(r));
  }
  return results;
}

// A leading space opens a new word and other tokens extend the last one. Tokens " Hel", "lo" and
// "," with confidences 0.9, 0.7 and 0.2 give "Hello," at 0.7, as the comma has no letter or digit
// to count. Surplus entries in the longer list are ignored.
std::vector<TimedWord> group_words(std::span<const std::string> tokens,
                                   std::span<const float> confidences) {
  std::vector<TimedWord> words;
  const size_t n = std::min(tokens.size(), confidences.size());
  for (size_t i = 0; i < n; ++i) {
    const std::string& t = tokens[i];
    const float c = confidences[i];
    const bool lod = contains_letter_or_digit(t);
    // The empty test makes the first token open a word even without a space, so back() below has
    // something to return.
    if ((!t.empty() && t[0] == ' ') || words.empty()) {
      size_t pos = 0;
      while (pos < t.size()) {
        size_t p = pos;
        // p runs ahead by one code point and pos follows only if that was whitespace, so the cut
        // never falls inside a multi-byte character.
        if (!is_whitespace(next_code_point(t, p))) break;
        pos = p;
      }
      // A token without letters or digits starts the word at 1, the highest probability, so that
      // any lower score from a later lettered token replaces it.
      words.push_back(TimedWord{t.substr(pos), lod ? c : 1.0f});
    } else {
      TimedWord& w = words.back();
      w.text += t;
      if (lod && !std::isnan(c)) {
        // A NaN left by the opening token gives way to the first real number, which a plain
        // less-than test would never allow.
        if (std::isnan(w.confidence) || c < w.confidence) w.confidence = c;
      }
    }
  }
  // Done after grouping, because a word that opens with punctuation may gain its letters from a
  // later token: " (" followed by "a" is kept as "(a", while a lone " -" goes.
  std::erase_if(words, [](const TimedWord& w) { return !contains_letter_or_digit(w.text); });
  return words;
}

Result<TranscriptionOutput> transcribe_samples(SpeechEngine& engine, std::vector<float> samples) {
  if (!engine.model) return Error(kModelNotLoaded);
  std::vector<int64_t> lens{static_cast<int64_t>(samples.size())};
  auto raw = run_transcription_pipeline(*engine.model, samples, lens);
  // Frees the audio as soon as the graphs are done; raw holds its own strings and numbers and does
  // not refer to it.
  samples = {};
  if (!raw) return std::move(raw).error();
  if (raw->empty()) return EngineError::io("No transcription result returned");
  RawTranscription& first = raw->front();
  TranscriptionOutput out;
  out.words = group_words(first.tokens, first.confidences);
  out.text = std::move(first.text);
  return out;
}

}  // namespace quorril::engine
