// Language-model post-processing: requests to a local Ollama server or a
// remote OpenAI-compatible service, the prompt modes, command mode, the
// active-mode switch with its mode flash, the local model warm-up, and the
// model-server checks of the settings screen.
//
// Every request blocks the calling thread until the server answers or the
// request's time limit passes (120 s for a local generation, 60 s for a
// remote chat completion, 10 s for the checks, 300 s for a pull), so callers
// run them on worker threads. Failures are plain texts, returned unchanged to
// the callers (a dictation keeps its text when its language-model step
// fails). All functions are thread-safe; they share only the HTTP client.
//
// The remote API key is read from the CredentialStore registered in the
// application state, afresh at every use, and never logged.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/app.h"
#include "core/result.h"
#include "llm/connect_settings.h"
#include "llm/http_client.h"

namespace quorril::llm {

inline constexpr const char* kCredentialService = "quorril";
inline constexpr const char* kCredentialUser = "remote_api_key";

// ---- request building blocks ---------------------------------------------------

// "Invalid URL format", "Invalid URL: must use http:// or https://",
// "Invalid URL: missing host", "Invalid URL: userinfo is not allowed",
// "Invalid URL: backslashes are not allowed".
Result<void> validate_llm_url(std::string_view url);
// Removes every "/" at the end, nothing else.
std::string trim_trailing_slashes(std::string_view url);
// An API key travels only over HTTPS, or over plain HTTP to localhost or a
// local address (url::is_local). Without a key anything valid
// passes.
Result<void> check_secure_remote_url(std::string_view url, const std::optional<std::string>& key);

// The stored remote API key (possibly empty), or nothing when none is stored
// or the store cannot be reached.
std::optional<std::string> get_remote_api_key(const AppHandle& app);
// Adds "Authorization: Bearer <key>" for a key that is present and not empty.
void apply_api_key(HttpRequest& request, const std::optional<std::string>& key);

struct OllamaGenerateRequest {
  std::string model;
  std::string prompt;
  bool stream = false;
  std::optional<float> temperature = 0.0f;  // "options": {"temperature"}
  std::optional<std::string> system;
  bool think = false;
};
// The compact JSON body, keys in the order the server documents.
std::string ollama_generate_request_json(const OllamaGenerateRequest& body);

struct ChatMessage {
  std::string role;
  std::string content;
};
std::string openai_chat_request_json(const std::string& model,
                                     const std::vector<ChatMessage>& messages);

// The "name" of every model of a "/tags" or "/ps" reply, in order.
Result<std::vector<std::string>> list_ollama_models(std::string_view body);

// ---- requests ----------------------------------------------------------------

// Sends the prompt to the provider's server and answers the reply, trimmed.
// Only `url` or `remote_url` of the settings is read. With `emit_events`,
// "llm-processing-start" and "llm-processing-end" frame the request (not
// sent when the model name is empty).
Result<std::string> llm_process(const std::optional<std::string>& system_prompt,
                                const std::string& model, const std::string& prompt,
                                const AppHandle& app, const LLMConnectSettings& settings,
                                LLMProvider provider, bool emit_events);

// ---- prompt modes --------------------------------------------------------------

// The template of the mode at `index` filled with the text and the
// dictionary words, its <role> part as the system prompt.
struct FilledPrompt {
  std::optional<std::string> system;
  std::string user;
};
FilledPrompt fill_prompt_template(const std::string& tmpl, const std::string& text,
                                  const std::vector<std::string>& dictionary_words);

Result<std::string> apply_prompt_mode(const std::string& text, const AppHandle& app,
                                      const LLMConnectSettings& settings, uint64_t index,
                                      bool emit_events);
// The active mode of freshly loaded settings, with the processing events.
Result<std::string> run_active_prompt_mode(const AppHandle& app, const std::string& text);
// Command mode's request with the command model and provider.
Result<std::string> command_mode_llm_future(const AppHandle& app, const std::string& system_prompt,
                                            const std::string& user_prompt);
// A caller's system prompt with the active mode's model and provider.
Result<std::string> smartmic_llm_post_process(const AppHandle& app,
                                              const std::string& system_prompt,
                                              const std::string& text);

struct ActiveModel {
  std::string model;
  LLMProvider provider = LLMProvider::Local;
};
// "Prompt Mode is disabled", "No active mode selected", or the active mode's
// model and provider.
Result<ActiveModel> check_prompt_mode_active(const LLMConnectSettings& settings);

struct PromptLookupError {
  enum class Kind { Disabled, NotFound, NotConfigured };
  Kind kind = Kind::Disabled;
  std::string name;
  std::vector<std::string> available;  // NotFound only
};
std::string prompt_lookup_error_message(const PromptLookupError& error);
// The first mode whose trimmed name equals the trimmed `name`; it needs a
// prompt text and a model.
std::variant<size_t, PromptLookupError> find_prompt_mode(const LLMConnectSettings& settings,
                                                         std::string_view name);

struct CustomPrompt {
  std::string instruction;
  std::string model;
  LLMProvider provider = LLMProvider::Local;
};
// A mode name or a one-off instruction, for the local HTTP API.
using PromptChoice = std::variant<std::string, CustomPrompt>;
// The HTTP API's step; sends no events.
Result<std::string> prompt_mode_llm_step(const AppHandle& app, const std::string& text,
                                         const PromptChoice& choice);

// ---- active mode and mode flash ------------------------------------------------

// Makes the mode at `index` the active one (saved, "llm-settings-updated"),
// and with `flash` shows its name on the overlay. Ignored (warn line) while
// the feature is off, silently for an index beyond the list.
void switch_active_mode(const AppHandle& app, uint64_t index, bool flash);
// "llm-settings-updated" with the compact record.
Result<void> emit_llm_settings_updated(const AppHandle& app, const LLMConnectSettings& settings);
// Emits `event` to every window with the text as one JSON string.
Result<void> emit_str_event(const AppHandle& app, std::string_view event, const std::string& text);
// The name of the active prompt mode; nothing while the feature is off or
// when the index is beyond the list.
std::optional<std::string> active_prompt_name(const AppHandle& app);

// ---- warm-up ---------------------------------------------------------------------

enum class WarmupMode { Prompt, Command };
// Loads the mode's local model on the server when "/ps" does not list it.
// Blocks (at most 2 s + 120 s); only a failed load is logged.
void ollama_warmup(const AppHandle& app, WarmupMode mode);
// Runs ollama_warmup on a thread of its own and returns at once.
void spawn_ollama_warmup(const AppHandle& app, WarmupMode mode);

// ---- the settings screen's server checks ---------------------------------------

Result<bool> test_llm_connection(const std::string& url);
Result<std::vector<std::string>> fetch_ollama_models(const std::string& url);
// Streams the pull's progress lines as "llm-pull-progress" events.
Result<void> pull_ollama_model_stream(const AppHandle& app, const std::string& url,
                                      const std::string& model);
Result<std::vector<std::string>> fetch_remote_model_list(const std::string& url,
                                                         const std::optional<std::string>& key);

// One progress line of a pull as the event payload ({"status", "digest",
// "total", "completed"}, absent values null), or nothing for a line that
// cannot be read.
std::optional<nlohmann::ordered_json> parse_pull_progress_line(std::string_view line);

}  // namespace quorril::llm
