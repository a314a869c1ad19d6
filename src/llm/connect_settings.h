// The language-model settings, kept in llm_connect.json in the application
// data directory beside (and independent of) settings.json.
//
// Nothing caches the record: every user loads it when it needs it, works on
// its own copy and writes the whole record back. The loader never fails; it
// upgrades files written by older versions and replaces unusable ones with
// the default record. Writes replace the file atomically, so a concurrent
// load sees either the old or the new content, never a part of it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "core/result.h"

namespace quorril::llm {

// The local Ollama server on this machine.
inline constexpr const char* kDefaultOllamaUrl = "http://127.0.0.1:11434/api";
inline constexpr const char* kLlmConnectFileName = "llm_connect.json";

// The prompt of the first mode the loader creates. Its <role> part becomes
// the system prompt; the placeholders are filled when the mode runs.
extern const char* const kDefaultCorrectionPrompt;

enum class LLMProvider { Local, Remote };
// "local" or "remote".
const char* provider_name(LLMProvider provider);
// Exactly "local" or "remote" (case-sensitive); nothing for anything else.
std::optional<LLMProvider> parse_provider(std::string_view text);

struct LLMMode {
  std::string name;
  std::string prompt;
  std::string model;
  LLMProvider provider = LLMProvider::Local;
  std::string wake_word;  // empty when unset
  bool operator==(const LLMMode&) const = default;
};

struct LLMCommandSettings {
  LLMProvider provider = LLMProvider::Local;
  std::string model;
  bool enabled = false;
  bool operator==(const LLMCommandSettings&) const = default;
};

struct LLMConnectSettings {
  std::string url = kDefaultOllamaUrl;
  std::string model;   // single-prompt layout of older versions
  std::string prompt;  // single-prompt layout of older versions
  std::vector<LLMMode> modes;
  uint64_t active_mode_index = 0;  // never checked against modes.size() here
  bool onboarding_completed = false;
  bool enabled = false;
  std::string remote_url;
  bool remote_privacy_acknowledged = false;
  LLMCommandSettings command;

  // The language-model feature is on: set up and switched on.
  bool is_on() const { return onboarding_completed && enabled; }
  bool operator==(const LLMConnectSettings&) const = default;
};

// The record as JSON, keys in declaration order; top-level `model` and
// `prompt` only when not empty.
nlohmann::ordered_json llm_connect_settings_to_json(const LLMConnectSettings& settings);
// The compact form (no white space): the "llm-settings-updated" payload and
// the answer of get_llm_connect_settings.
std::string serialize_llm_connect_settings(const LLMConnectSettings& settings);
// The file form: two-space indentation, no final line feed.
std::string llm_connect_settings_to_pretty(const LLMConnectSettings& settings);

// Reads the record from a parsed JSON value: every top-level key optional,
// `name`, `prompt` and `model` required in each mode, unknown keys ignored,
// a wrong type (null included), a negative or fractional index or an
// unknown provider refusing the whole value. Nothing is upgraded.
Result<LLMConnectSettings> read_llm_connect_settings(const nlohmann::json& value);
Result<LLMConnectSettings> read_llm_connect_settings(const nlohmann::ordered_json& value);
// Reads the record from a file's text by the same rules; the text must be
// exactly one JSON value (surrounding spaces, tabs, CR and LF only; no
// byte-order mark) and no object may name a key twice.
Result<LLMConnectSettings> parse_llm_connect_settings(std::string_view text);

// The path of llm_connect.json; creates the application data directory
// first ("create_dir_all failed: {}").
Result<std::filesystem::path> llm_connect_settings_path(const AppHandle& app);

// Never fails. Without an application data directory: the default record,
// with no modes, and nothing is written. An unreadable or invalid file is
// moved aside to "llm_connect.json.corrupt-<unix seconds>" and replaced by
// the upgraded default record; an older layout is upgraded and saved. Holds
// the file's update lock while it runs.
LLMConnectSettings load_llm_connect_settings(const AppHandle& app);

// Writes the whole record in the file form, atomically; a file there that
// does not read as the record is moved aside first. Fails with the path's
// error, "Failed to move unreadable llm_connect.json aside: ..." (then nothing
// is written) or the operating system's write error.
Result<void> save_llm_connect_settings(const AppHandle& app, const LLMConnectSettings& settings);

// One load-change-save under the file's update lock, so concurrent changes
// never undo each other. `change` returns whether it changed anything (only
// then is the record saved). The record as it now stands, or the save error.
Result<LLMConnectSettings> update_llm_connect_settings(
    const AppHandle& app, const std::function<bool(LLMConnectSettings&)>& change);

// Holds the file's update lock (re-entrant) for a caller whose
// load-change-save goes through other functions (the configuration import).
// An empty lock when there is no data directory.
std::unique_lock<std::recursive_mutex> lock_llm_connect_settings(const AppHandle& app);

// The command-mode upgrade for files written before command mode existed;
// `document` is the file's (or an imported) JSON value, or null. Returns
// true when something changed that must be saved.
bool migrate_llm_connect_settings(LLMConnectSettings& settings, const nlohmann::json* document);
bool migrate_llm_connect_settings(LLMConnectSettings& settings,
                                  const nlohmann::ordered_json* document);

// The name of every mode, in list order, unchanged.
std::vector<std::string> collect_prompt_mode_names(const std::vector<LLMMode>& modes);

}  // namespace quorril::llm
