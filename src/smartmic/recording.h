// A finished phone recording: transcribed in one-minute pieces with the
// desktop's engine, corrected and formatted piece by piece, then kept,
// rewritten by a prompt mode or translated; pasted on the desktop when the
// phone asked (not for translations) and answered with one "transcription"
// message, or with "error". Runs on a blocking worker of the server run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "smartmic/messages.h"
#include "smartmic/state.h"

namespace quorril::smartmic {

inline constexpr size_t kPieceSamples = 960'000;

struct RecordingJob {
  AppHandle app;
  OutboundSender outbound;
  std::vector<int16_t> samples;
  SmartMicMode mode;
  uint32_t sample_rate = 16000;
  bool paste = true;
};

// The job's work. Sends at most one "transcription" and, when a piece
// failed, one "error" after it.
void process_smartmic_recording(RecordingJob job);

// The 16-bit samples cut into pieces of 960,000, each scaled by 1/32,767.
std::vector<std::vector<float>> cut_into_pieces(const std::vector<int16_t>& samples);

// The English name of a two-letter code ("Unknown" for others).
std::string_view language_name(std::string_view code);
// The seven-line translation instruction.
std::string translation_instruction(const std::string& lang_a, const std::string& lang_b);

struct TranslationResult {
  std::optional<std::string> detected_lang;
  std::optional<std::string> translated_text;
  std::optional<std::string> target_lang;
};
// Reads the model's two-line reply.
TranslationResult read_translation_reply(std::string_view reply, const std::string& lang_a,
                                         const std::string& lang_b);

}  // namespace quorril::smartmic
