// How the configuration import reaches llm_connect.json.
//
// The language-model subsystem owns that file. When it is part of the program
// the shell registers an LlmConnectStore backed by its own load and save in
// the application state; otherwise the import reads and writes the file
// itself, by the layout the export format shares with it.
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

  // The current settings. Never fails: a missing or unreadable file gives
  // the defaults.
  virtual LLMConnectSettings load(const AppHandle& app) = 0;
  // Writes the whole record; the file's or the system's error text.
  virtual Result<void> save(const AppHandle& app, const LLMConnectSettings& settings) = 0;
  // The command-mode upgrade of older records; see migrate_llm_connect_settings.
  virtual bool migrate(LLMConnectSettings& settings, const Json* raw);
};

// The store that works on llm_connect.json directly: load reads the file
// (defaults when it is missing or does not read) and applies the command-mode
// upgrade; save writes two-space-indented JSON atomically, creating the
// application data directory when needed. Thread-safe.
std::shared_ptr<LlmConnectStore> make_file_llm_connect_store();

// The registered store, or the file store when none is registered.
std::shared_ptr<LlmConnectStore> llm_connect_store(const AppHandle& app);

// Fills what an older record lacks. With `raw` (the JSON the record was read
// from): without "/command" and with onboarding completed, the command
// settings take the provider and model of the active mode (the first mode
// when the index is out of range; unchanged without modes); without
// "/enabled", `enabled` takes `onboarding_completed`; without
// "/command/enabled", the command's `enabled` does too. Without `raw` all
// three happen. Returns whether anything changed.
bool migrate_llm_connect_settings(LLMConnectSettings& settings, const Json* raw);

}  // namespace quorril::config
