/*
 * Turns a raw transcript into the text to deliver. process_transcript is the full path: it removes
 * hesitations, lets run_pipeline do the language-model step of the mode, then applies the
 * formatting rules to whatever came out. A failure in the model or in loading the rules does not
 * stop the path; the text of the previous step is carried on, and a model failure is also noted in
 * llm_error. The outside services are reached through pipeline_dependencies, and the code here
 * keeps no state between calls.
 */
#include "pipeline/pipeline.h"

#include "pipeline/dependencies.h"
#include "pipeline/text_utils.h"
#include "clipboard/clipboard.h"
#include "core/log.h"
#include "settings/settings.h"

namespace quorril::audio {

namespace {
constexpr const char* kTarget = "quorril_lib::audio::pipeline";
}

// Used in Command mode when there is no usable selection. A namespace-scope const has internal
// linkage by default; the extern declaration in the header is what makes this one and the next
// visible to other files.
const char* const kVoiceAssistantPrompt =
    "You are a voice assistant. The user dictated a request through speech recognition, so it may "
    "contain small "
    "recognition errors: interpret it by its meaning.\n"
    "Your answer is pasted directly at the user's cursor in the application they are using.\n"
    "\n"
    "Rules:\n"
    "- Answer the request directly, or write the requested text\n"
    "- Reply in the same language as the request, unless the request asks for another language\n"
    "- Be short by default: one to three sentences\n"
    "- Write a longer text only when the request explicitly asks for one (an email, a letter, a "
    "list, an article)\n"
    "- Plain text only: NO markdown, NO '*' or '#', NO bullet symbols\n"
    "- If code is requested, output raw code without code fences\n"
    "- NO preamble, NO greeting, NO closing remark, NO commentary about the request\n"
    "- Never wrap the answer in quotes";

// Used in Command mode with a selection. The dictated instruction is appended to this prompt,
// while the selected text travels separately as the user message.
const char* const kSelectionTransformPrompt =
    "You are a text transformation tool, not a conversational assistant.\n"
    "Your ONLY job: apply the user instruction to the input text and return the result.\n"
    "DO NOT explain, comment, or add any text beyond the transformation output.\n"
    "\n"
    "Rules:\n"
    "- Return ONLY the transformed text\n"
    "- NO explanations, NO commentary, NO markdown formatting\n"
    "- If the instruction is unclear or cannot be applied: return the input text UNCHANGED\n"
    "- Never wrap the output in quotes, code blocks, or additional formatting";

// The mode decides what is asked of the model; Standard asks nothing. On a model failure the
// returned text is the argument as received, which for process_transcript already has its
// hesitations handled, and llm_error carries the full error.
PipelineOutput run_pipeline(const AppHandle& app, const std::string& text, ProcessingMode mode) {
  const PipelineDependencies& deps = pipeline_dependencies(app);
  switch (mode) {
    case ProcessingMode::Standard:
      return {text, std::nullopt};
    case ProcessingMode::Llm: {
      auto r = deps.run_active_prompt_mode(app, text);
      if (r.ok()) return {std::move(r).value(), std::nullopt};
      std::string error = r.error().full();
      QLOG_WARN(kTarget, "LLM post-processing failed: {}. Using original transcription.", error);
      return {text, error};
    }
    case ProcessingMode::Command: {
      QLOG_DEBUG(kTarget, "Processing audio in Command mode");
      // A failed capture and a blank selection lead to the same voice-assistant request; they
      // differ only in the log. With "make it formal" dictated, a selected "hi there" becomes the
      // user message and the dictation the instruction; with nothing selected, "make it formal"
      // itself is the user message.
      auto selection = clipboard::get_selected_text(app);
      std::string system_prompt, user_message;
      if (!selection.ok()) {
        QLOG_ERROR(kTarget, "Failed to capture selected text in command mode: {}",
                   selection.error().full());
      }
      // Trimming serves the blank test alone: the selection is sent with its outer white space
      // intact. The dictated text is a format argument, so braces in it are inserted literally.
      if (selection.ok() && !trim_ws(*selection).empty()) {
        system_prompt = fmt::format("{}\n\nUser instruction: {}", kSelectionTransformPrompt, text);
        user_message = *selection;
      } else {
        if (selection.ok())
          QLOG_DEBUG(kTarget, "No selection in command mode, answering the request");
        system_prompt = kVoiceAssistantPrompt;
        user_message = text;
      }
      auto r = deps.command_mode(app, system_prompt, user_message);
      if (r.ok()) return {std::move(r).value(), std::nullopt};
      std::string error = r.error().full();
      QLOG_WARN(kTarget, "Command LLM processing failed: {}. Using original transcription.", error);
      return {text, error};
    }
  }
  // Reached when mode holds a value outside the enumerators handled above; the text then passes as
  // in Standard mode.
  return {text, std::nullopt};
}

std::string apply_formatting_rules_to_text(const AppHandle& app, const std::string& text) {
  const PipelineDependencies& deps = pipeline_dependencies(app);
  auto settings = deps.load_formatting_settings(app);
  if (!settings.ok()) {
    QLOG_WARN(kTarget, "Failed to load formatting rules: {}. Skipping.", settings.error().full());
    return text;
  }
  return deps.apply_formatting_rules(app, text, *settings);
}

// The formatting rules come last so that they also apply to text the model wrote. They run after a
// model failure too, and llm_error survives because only out.text is replaced.
Result<PipelineOutput> process_transcript(const AppHandle& app, const std::string& text,
                                          ProcessingMode mode) {
  if (trim_ws(text).empty()) return PipelineOutput{text, std::nullopt};
  auto settings = settings::load_settings(app);
  std::string cleaned = pipeline_dependencies(app).clean_transcript(app, text, settings.remove_hesitations);
  PipelineOutput out = run_pipeline(app, cleaned, mode);
  out.text = apply_formatting_rules_to_text(app, out.text);
  return out;
}

}  // namespace quorril::audio
