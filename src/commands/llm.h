// Commands of the language-model settings screen: the settings record, the
// remote API key, and the model-server checks (asynchronous: the network
// work runs on a worker thread that replies once).
#pragma once

#include "commands/command.h"

namespace quorril::commands {

Result<Json> get_llm_connect_settings(const Invocation& inv);
Result<Json> set_llm_connect_settings(const Invocation& inv);
Result<Json> store_remote_api_key(const Invocation& inv);
Result<Json> has_remote_api_key(const Invocation& inv);
Result<Json> get_remote_api_key_masked(const Invocation& inv);
// The imported remote address waiting for the user's confirmation: null or
// {"origin"}; confirm_remote_origin {"origin"} makes it the trusted one.
Result<Json> get_pending_remote_origin(const Invocation& inv);
Result<Json> confirm_remote_origin(const Invocation& inv);

// The bodies of the asynchronous commands, blocking (tests call them
// directly). The remote checks take an optional "apiKey"; without it the
// stored key is sent only to the trusted origin.
Result<Json> test_llm_connection_task(const Invocation& inv);
Result<Json> fetch_ollama_models_task(const Invocation& inv);
Result<Json> pull_ollama_model_task(const Invocation& inv);
Result<Json> test_remote_connection_task(const Invocation& inv);
Result<Json> fetch_remote_models_task(const Invocation& inv);

// "••••••••", followed by the last 4 characters for a key of 9 or more;
// empty for no key.
std::string mask_api_key(const std::optional<std::string>& key);

}  // namespace quorril::commands
