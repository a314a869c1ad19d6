// The prompt-mode routes of the local HTTP API: the list of prompt names,
// a transcription rewritten by a named prompt mode, and one rewritten by a
// one-off instruction. The language-model side is reached through the
// PromptModeDependencies record, which the application fills at start-up
// from the language-model area; with its defaults no prompt mode exists
// (the list is empty and the POST routes answer that Prompt Mode is
// disabled).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/app.h"
#include "core/result.h"
#include "http_api/server.h"

namespace quorril::http_api {

// ---- what the routes need of the language-model settings ----------------------

struct PromptModeEntry {
  std::string name;
  std::string prompt;
  std::string model;
};

// The language-model settings as far as these routes read them.
struct PromptModeSettings {
  bool enabled = false;  // onboarding_completed and enabled both true
  std::vector<PromptModeEntry> modes;
  std::string remote_url;
};

struct CustomPromptChoice {
  std::string instruction;
  std::string provider;  // "local" or "remote"
  std::string model;
};
// A prompt-mode name, or a one-off instruction.
using PromptChoice = std::variant<std::string, CustomPromptChoice>;

// "Prompt Mode is disabled. Enable it in Extensions > Prompt Mode."
Result<std::string> prompt_mode_disabled(const AppHandle& app, const std::string& text,
                                         const PromptChoice& choice);

// What the routes need of the language-model area. Every entry is a plain
// function of the application handle, so the record never holds the handle
// it is stored in. Thread safety: called from the server's threads; the
// entries must be thread-safe.
struct PromptModeDependencies {
  // Reads the language-model settings afresh; never fails. Default: none.
  PromptModeSettings (*load_prompt_modes)(const AppHandle&) = [](const AppHandle&) {
    return PromptModeSettings{};
  };
  // Rewrites `text` under the choice and blocks until the reply (or the
  // language model's failure text) is there. No user-interface events.
  // Default: Prompt Mode is disabled.
  Result<std::string> (*llm_step)(const AppHandle&, const std::string& text,
                                  const PromptChoice& choice) = &prompt_mode_disabled;
};

// Stores the record (replacing an earlier one). Call before the server
// starts.
void set_prompt_mode_dependencies(const AppHandle& app, const PromptModeDependencies& deps);

// The stored record; the defaults when none is stored.
const PromptModeDependencies& prompt_mode_dependencies(const AppHandle& app);

// ---- lookup and errors ---------------------------------------------------------

struct PromptLookupError {
  enum Kind { Disabled, NotFound, NotConfigured } kind = Disabled;
  std::string name;
  std::vector<std::string> available;
};

std::variant<size_t, PromptLookupError> find_prompt_mode(const PromptModeSettings& settings,
                                                         const std::string& name);
std::string prompt_lookup_error_message(const PromptLookupError& error);

struct PromptModeError {
  uint16_t status = 400;
  std::string error;
  std::string code;
  std::optional<std::vector<std::string>> available;
  std::optional<std::string> transcription;
};

PromptModeError prompt_lookup_api_error(const PromptLookupError& error);
// {"error", "code"[, "available"][, "transcription"]}.
Response serialize_prompt_mode_error(const PromptModeError& error);

inline constexpr size_t kInstructionLimit = 4000;
// Length, enabled flag, remote provider configured, in this order.
std::optional<PromptModeError> check_custom_instruction(const PromptModeSettings& settings,
                                                        bool remote,
                                                        const std::string& instruction);

// ---- routes ------------------------------------------------------------------------

Response list_prompts_handler(const HttpApiRouterState& st);
// The POST routes once the body has been read (the audio already on disk).
boost::asio::awaitable<Response> named_prompt_mode_handler(std::shared_ptr<HttpApiRouterState> st,
                                                           ReceivedUpload upload,
                                                           CancelFlag cancel);
boost::asio::awaitable<Response> custom_prompt_mode_handler(std::shared_ptr<HttpApiRouterState> st,
                                                            ReceivedUpload upload,
                                                            CancelFlag cancel);

}  // namespace quorril::http_api
