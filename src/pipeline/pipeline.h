// The final text stage of a recording: the language-model step of its
// processing mode and the formatting rules. Neither fails: on any problem the
// text passes through unchanged; a language-model failure is reported next
// to the unchanged text.
#pragma once

#include <optional>
#include <string>

#include "pipeline/types.h"
#include "core/app.h"
#include "core/result.h"

namespace quorril::audio {

struct PipelineOutput {
  std::string text;
  std::optional<std::string> llm_error;
};

extern const char* const kVoiceAssistantPrompt;
extern const char* const kSelectionTransformPrompt;

// Blocks until the language-model request has finished.
PipelineOutput run_pipeline(const AppHandle& app, const std::string& text, ProcessingMode mode);
std::string apply_formatting_rules_to_text(const AppHandle& app, const std::string& text);

// Hesitation removal, run_pipeline and the formatting rules; a text that is
// blank after trimming is returned unchanged without reading the settings.
Result<PipelineOutput> process_transcript(const AppHandle& app, const std::string& text,
                                          ProcessingMode mode);

}  // namespace quorril::audio
