// How the configuration import reaches llm_connect.json: through the
// language-model area's own load, save and upgrade. A seam so that tests can
// make a step fail; the shell registers nothing and gets the real one.
#pragma once

#include <memory>

#include "config/export_data.h"
#include "core/app.h"
#include "core/result.h"

namespace quorril::config {

class LlmConnectStore {
 public:
  LlmConnectStore() = default;
  LlmConnectStore(const LlmConnectStore&) = delete;
  LlmConnectStore& operator=(const LlmConnectStore&) = delete;
  virtual ~LlmConnectStore() = default;

  // The current settings with their load-time upgrades (never fails).
  virtual LLMConnectSettings load(const AppHandle& app);
  // Writes the whole record; the file's or the system's error text.
  virtual Result<void> save(const AppHandle& app, const LLMConnectSettings& settings);
  // Fills the command settings and `enabled` flags that `raw` (the JSON the
  // record was read from, or null) lacks; whether anything changed.
  virtual bool migrate(LLMConnectSettings& settings, const Json* raw);
};

// The registered store, or the language-model area's when none is.
std::shared_ptr<LlmConnectStore> llm_connect_store(const AppHandle& app);

}  // namespace quorril::config
