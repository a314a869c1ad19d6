/*
 * Turns a finished phone recording into text and sends the result back to the phone. The samples
 * are cut into pieces, brought to 16 kHz and transcribed one after another, and the texts are
 * joined. The job's mode then decides the rest: translation answers with both texts and stops
 * there, while the other modes may rewrite the text and insert it on the desktop first. Desktop
 * functions are optional: some steps are skipped without them, others count as failed.
 */
#include "smartmic/recording.h"

#include <fmt/format.h>

#include "core/log.h"
#include "core/trim.h"
#include "settings/settings.h"

namespace quorril::smartmic {
namespace {

constexpr const char* kTarget = "quorril_lib::smartmic::websocket";

void send(const RecordingJob& job, const ServerMessage& m) {
  send_to_device(job.outbound, serialize_server_message(m));
}

void emit(const AppHandle& app, const char* event) {
  // A missing event sink or a failed emit is ignored, so notifications cannot stop a
  // transcription.
  if (auto e = app.events()) (void)e->emit_all(event, nullptr);
}

// Linear resampling to 16 kHz for a buffer recorded at another rate.
std::vector<float> to_model_rate(std::vector<float> in, uint32_t rate) {
  if (rate == 16000) return in;
  // A rate of 0 would make the ratio 0 and the division below meaningless, so the piece becomes
  // empty.
  if (rate == 0 || in.empty()) return {};
  double ratio = static_cast<double>(rate) / 16000.0;
  size_t n = static_cast<size_t>(static_cast<double>(in.size()) / ratio);
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) {
    // Each output sample is read at a fractional input position between two neighbours. From 8 kHz
    // the ratio is 0.5, so output 1 sits at 0.5, halfway between inputs 0 and 1; from 48 kHz every
    // third input is taken.
    double pos = static_cast<double>(i) * ratio;
    size_t j = static_cast<size_t>(pos);
    double frac = pos - static_cast<double>(j);
    float a = in[std::min(j, in.size() - 1)];
    // At the end there is no right-hand neighbour, so the last sample is used again instead of
    // reading past the buffer.
    float b = in[std::min(j + 1, in.size() - 1)];
    out[i] = static_cast<float>(a + (b - a) * frac);
  }
  return out;
}

}  // namespace

std::vector<std::vector<float>> cut_into_pieces(const std::vector<int16_t>& samples) {
  std::vector<std::vector<float>> pieces;
  for (size_t start = 0; start < samples.size(); start += kPieceSamples) {
    // The last piece may be shorter than kPieceSamples. An empty recording gives no pieces at all,
    // so the transcription loop does not run.
    size_t end = std::min(samples.size(), start + kPieceSamples);
    std::vector<float> piece;
    piece.reserve(end - start);
    for (size_t i = start; i < end; ++i) piece.push_back(static_cast<float>(samples[i]) / 32767.0f);
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

std::string_view language_name(std::string_view code) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"bg", "Bulgarian"}, {"hr", "Croatian"},   {"cs", "Czech"},      {"da", "Danish"},
      {"nl", "Dutch"},     {"en", "English"},    {"et", "Estonian"},   {"fi", "Finnish"},
      {"fr", "French"},    {"de", "German"},     {"el", "Greek"},      {"hu", "Hungarian"},
      {"it", "Italian"},   {"lv", "Latvian"},    {"lt", "Lithuanian"}, {"mt", "Maltese"},
      {"pl", "Polish"},    {"pt", "Portuguese"}, {"ro", "Romanian"},   {"ru", "Russian"},
      {"sk", "Slovak"},    {"sl", "Slovenian"},  {"es", "Spanish"},    {"sv", "Swedish"},
      {"uk", "Ukrainian"}};
  for (auto [c, name] : kNames) {
    if (c == code) return name;
  }
  return "Unknown";
}

std::string translation_instruction(const std::string& a, const std::string& b) {
  return fmt::format(
      "You are a translator. The user's text is either in {} ({}) or in {} ({}). Detect which "
      "language it is, then translate it to the OTHER language.\n"
      "\n"
      "Reply with EXACTLY two lines, nothing else:\n"
      "Line 1: the detected language code, either \"{}\" or \"{}\".\n"
      "Line 2: the translation.\n"
      "\n"
      "No explanations, no quotes, no preamble, no markdown.",
      language_name(a), a, language_name(b), b, a, b);
}

TranslationResult read_translation_reply(std::string_view reply, const std::string& lang_a,
                                         const std::string& lang_b) {
  // Only a first line that is exactly one of the two codes is taken as the detected language. With
  // "en" and "fr", the reply "en", newline, "Bonjour" gives detected "en", target "fr" and text
  // "Bonjour". Any other non-empty reply is kept whole as the translation, with no languages set,
  // so text from a model that ignored the format is not lost.
  TranslationResult r;
  std::string trimmed(trim_ascii_space(reply));
  if (trimmed.empty()) return r;
  size_t lf = trimmed.find('\n');
  if (lf == std::string::npos) {
    r.translated_text = trimmed;
    return r;
  }
  std::string first(trim_ascii_space(std::string_view(trimmed).substr(0, lf)));
  std::string rest(trim_ascii_space(std::string_view(trimmed).substr(lf + 1)));
  if (first == lang_a) {
    r.detected_lang = lang_a;
    r.target_lang = lang_b;
    r.translated_text = rest;
  } else if (first == lang_b) {
    r.detected_lang = lang_b;
    r.target_lang = lang_a;
    r.translated_text = rest;
  } else {
    r.translated_text = trimmed;
  }
  return r;
}

void process_smartmic_recording(RecordingJob job) {
  const AppHandle& app = job.app;
  auto desktop = desktop_services(app);
  auto pieces = cut_into_pieces(job.samples);
  if (job.sample_rate != 16000) {
    for (auto& p : pieces) p = to_model_rate(std::move(p), job.sample_rate);
  }
  // Swapping with an empty vector gives the memory back, which clear() need not do. The pieces
  // hold the audio from here on, so the raw samples are not kept through the slow steps below.
  std::vector<int16_t>().swap(job.samples);

  // The switch comes before any transcription, so the chosen mode is in place by the time
  // rewrite_with_prompt_mode runs.
  if (auto* llm = std::get_if<SmartMicLlm>(&job.mode); llm && desktop->switch_prompt_mode) {
    desktop->switch_prompt_mode(app, llm->index);
  }
  auto loaded = desktop->load_engine ? desktop->load_engine(app)
                                     : Result<void>(Error("no transcription engine"));
  // Without an engine no piece could succeed, so the phone gets a single error and no processing
  // events are sent.
  if (!loaded) {
    QLOG_ERROR(kTarget, "SmartMic: Failed to preload engine: {}", loaded.error().message());
    send(job, ErrorMessage{"Transcription failed: model not available"});
    return;
  }

  // A piece that fails does not take the others' text with it: the phone
  // gets what was transcribed, then the error.
  std::vector<std::string> texts;
  bool failed = false;
  for (const auto& piece : pieces) {
    emit(app, "llm-processing-start");
    Result<PieceTranscript> t = desktop->transcribe
                                    ? desktop->transcribe(app, piece)
                                    : Result<PieceTranscript>(Error("Engine not loaded"));
    // Sent before the result is looked at, so each start has its end even when the piece failed.
    // Correction runs after it.
    emit(app, "llm-processing-end");
    if (!t) {
      QLOG_ERROR(kTarget, "SmartMic transcription failed: {}",
                 fmt::format("Transcription failed: {}", t.error().message()));
      failed = true;
      continue;
    }
    std::string text = t->text;
    if (!trim_ascii_space(text).empty() && desktop->correct_text) {
      auto corrected = desktop->correct_text(app, *t);
      if (!corrected) {
        QLOG_ERROR(kTarget, "SmartMic transcription failed: {}", corrected.error().message());
        // A failed correction drops the piece's uncorrected text as well and counts like a failed
        // transcription.
        failed = true;
        continue;
      }
      text = std::move(*corrected);
    }
    // Empty texts are left out so that joining adds no double spaces: "hello", "" and "world"
    // become "hello world".
    if (!text.empty()) texts.push_back(std::move(text));
  }
  std::string transcript;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) transcript += ' ';
    transcript += texts[i];
  }
  QLOG_DEBUG(kTarget, "SmartMic transcription result: {}", transcript);
  // With nothing to show, the error is the whole answer. If some text survived, it is sent first
  // and the error follows.
  if (failed && transcript.empty()) {
    send(job, ErrorMessage{"Transcription failed"});
    return;
  }

  std::string result = transcript;
  if (auto* tr = std::get_if<SmartMicTranslation>(&job.mode)) {
    // The message starts with the transcript alone. If translation fails or the transcript is
    // blank, it goes out like that and the phone still gets the original text.
    Transcription message{transcript, std::nullopt, std::nullopt, std::nullopt};
    if (!trim_ascii_space(transcript).empty()) {
      auto reply =
          desktop->translate
              ? desktop->translate(app, translation_instruction(tr->lang_a, tr->lang_b), transcript)
              : Result<std::string>(Error("Prompt Mode is disabled"));
      if (!reply) {
        QLOG_WARN(kTarget, "SmartMic translation failed: {}", reply.error().message());
      } else {
        QLOG_DEBUG(kTarget, "SmartMic translation raw response: {}", *reply);
        auto read = read_translation_reply(*reply, tr->lang_a, tr->lang_b);
        message.detected_lang = std::move(read.detected_lang);
        message.translated_text = std::move(read.translated_text);
        message.target_lang = std::move(read.target_lang);
      }
    }
    send(job, message);
    if (failed) send(job, ErrorMessage{"Transcription failed"});
    // Translations end here and are neither pasted nor copied on the desktop.
    return;
  }
  if (std::holds_alternative<SmartMicLlm>(job.mode) && desktop->rewrite_with_prompt_mode) {
    result = desktop->rewrite_with_prompt_mode(app, transcript);
  }
  if (job.paste && !result.empty()) {
    auto s = settings::load_settings(app);
    Result<void> inserted;
    // Inserting takes precedence over copying. With both settings off, inserted keeps its default
    // success and no warning is logged.
    if (s.auto_insert) {
      inserted = desktop->paste_text ? desktop->paste_text(app, result)
                                     : Result<void>(Error("no text insertion"));
    } else if (s.copy_to_clipboard) {
      inserted = desktop->write_clipboard_text ? desktop->write_clipboard_text(app, result)
                                               : Result<void>(Error("no clipboard"));
    }
    // A failed insertion is only logged; the phone receives the text all the same.
    if (!inserted)
      QLOG_WARN(kTarget, "SmartMic: Failed to paste text: {}", inserted.error().message());
  }
  send(job, Transcription{result, std::nullopt, std::nullopt, std::nullopt});
  if (failed) send(job, ErrorMessage{"Transcription failed"});
}

}  // namespace quorril::smartmic
