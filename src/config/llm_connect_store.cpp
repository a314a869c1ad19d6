/*
 * Forwards to the language-model area's functions, behind virtual methods that a registered store
 * can override.
 */
#include "config/llm_connect_store.h"

namespace quorril::config {

LLMConnectSettings LlmConnectStore::load(const AppHandle& app) {
  return llm::load_llm_connect_settings(app);
}

Result<void> LlmConnectStore::save(const AppHandle& app, const LLMConnectSettings& settings) {
  return llm::save_llm_connect_settings(app, settings);
}

bool LlmConnectStore::migrate(LLMConnectSettings& settings, const Json* raw) {
  return llm::migrate_llm_connect_settings(settings, raw);
}

std::shared_ptr<LlmConnectStore> llm_connect_store(const AppHandle& app) {
  if (auto s = app.state().get<LlmConnectStore>()) return s;
  // The class has no data of its own, so a new object for each call works as well as a shared one.
  return std::make_shared<LlmConnectStore>();
}

}  // namespace quorril::config
