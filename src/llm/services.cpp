/*
 * Puts an adapter into the application state through which the audio pipeline reaches the language
 * model; its overrides forward to free functions and keep no state.
 */
#include "llm/services.h"

#include "pipeline/neighbours.h"
#include "llm/llm.h"
#include "llm/transform.h"

namespace quorril::llm {
namespace {

// The pipeline's language-model step on the functions of this area.
class PromptModes final : public audio::LanguageModel {
 public:
  void warmup(const AppHandle& app, audio::ProcessingMode mode) override {
    // Only Command has a warm-up of its own; any other processing mode is warmed up as a prompt.
    spawn_ollama_warmup(
        app, mode == audio::ProcessingMode::Command ? WarmupMode::Command : WarmupMode::Prompt);
  }
  Result<std::string> run_active_prompt_mode(const AppHandle& app,
                                             const std::string& text) override {
    // The qualifier is needed: the bare name would find this member first and call itself without
    // end.
    return llm::run_active_prompt_mode(app, text);
  }
  Result<std::string> command_mode(const AppHandle& app, const std::string& system_prompt,
                                   const std::string& user_message) override {
    return command_mode_llm_future(app, system_prompt, user_message);
  }
  std::optional<std::string> active_prompt_name(const AppHandle& app) override {
    return llm::active_prompt_name(app);
  }
};

}  // namespace

void register_llm_services(const AppHandle& app) {
  // Stored under the interface type, so a lookup must ask for audio::LanguageModel.
  app.state().manage<audio::LanguageModel>(std::make_shared<PromptModes>());
  (void)llm_hooks(app);
}

}  // namespace quorril::llm
