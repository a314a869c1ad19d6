/*
 * Builds and sends language-model requests to a local Ollama server or a remote OpenAI-compatible
 * one, and turns the replies into plain text or model lists. The prompt-mode, command-mode and
 * custom-prompt entry points load the settings, choose a model and provider, and meet in
 * llm_process, which hands over to local_request or remote_request. The other requests, for
 * warm-up, connection checks, model lists and pulls, go to the shared HTTP client directly. An
 * address that will carry the API key must pass check_secure_remote_url before apply_api_key adds
 * the header. Settings are loaded anew by the entry points that need them, so no state is kept
 * here between calls.
 */
#include "llm/llm.h"

#include <fmt/format.h>

#include <thread>

#include "core/json_io.h"
#include "core/log.h"
#include "core/worker_threads.h"
#include "core/url.h"
#include "dictionary/store.h"
#include "dictionary/unicode.h"
#include "llm/key_origin.h"
#include "overlay/overlay.h"
#include "platform/credentials.h"

namespace quorril::llm {

namespace {
constexpr const char* kTarget = "quorril_lib::llm::llm";
constexpr std::chrono::seconds kLocalGenerateLimit{120};
constexpr std::chrono::seconds kRemoteChatLimit{60};
constexpr std::chrono::seconds kCheckLimit{10};
constexpr std::chrono::seconds kPullLimit{300};
// The warm-up's "/ps" probe is only a shortcut: when it times out, the warm-up goes on to the load
// request, so a short limit costs little.
constexpr std::chrono::seconds kPsLimit{2};

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// Only 2xx counts, so 204 passes while a redirect such as 301 that reaches this point is reported
// as an error.
bool is_success(long status) { return status >= 200 && status <= 299; }

// A reply body as JSON; the reader's message on failure.
Result<json::Json> parse_reply(std::string_view body) {
  // A repeated key makes the whole reply an error instead of letting one of the two values win
  // unnoticed.
  return json::parse_json_strict(body, json::ParseOptions{.reject_duplicate_keys = true});
}

// Checks the object, the key and the value type in turn, since `at` throws on a missing key and
// `get` on a wrong type. Each failure becomes an error text that names the field, which callers
// prefix with their own context.
Result<std::string> string_key(const json::Json& obj, const char* key) {
  if (!obj.is_object())
    return Error(fmt::format("invalid type: {}, expected an object", obj.type_name()));
  if (!obj.contains(key)) return Error(fmt::format("missing field `{}`", key));
  const auto& v = obj.at(key);
  if (!v.is_string())
    return Error(fmt::format("invalid type: {}, expected a string for `{}`", v.type_name(), key));
  return v.get<std::string>();
}

// Returns a pointer into `obj`, not a copy, so the parsed document must outlive every use of the
// result. Callers keep the document in a local variable for that reason and write `**` to go
// through the Result and then the pointer.
Result<const json::Json*> array_key(const json::Json& obj, const char* key) {
  if (!obj.is_object())
    return Error(fmt::format("invalid type: {}, expected an object", obj.type_name()));
  if (!obj.contains(key)) return Error(fmt::format("missing field `{}`", key));
  const auto& v = obj.at(key);
  if (!v.is_array())
    return Error(fmt::format("invalid type: {}, expected a sequence for `{}`", v.type_name(), key));
  return &v;
}

// The emit result is dropped on purpose: a progress event that cannot be delivered must not change
// the outcome of the request it frames.
void emit_null(const AppHandle& app, std::string_view event) {
  (void)app.events()->emit_all(event, nullptr);
}

}  // namespace

// ---- building blocks -----------------------------------------------------------

Result<void> validate_llm_url(std::string_view url) {
  // The checks run from the broadest to the narrowest and the first failure decides the message.
  // Later code relies on what they establish: check_secure_remote_url reads the scheme and the
  // host without testing for them again.
  auto parsed = url::parse(url);
  if (!parsed) return Error("Invalid URL format");
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return Error("Invalid URL: must use http:// or https://");
  if (!parsed->host) return Error("Invalid URL: missing host");
  if (!parsed->username.empty() || !parsed->password.empty())
    return Error("Invalid URL: userinfo is not allowed");
  // Client libraries read a backslash differently (as part of the user
  // name, or of the host): refuse what could reach another host than the
  // one judged here.
  if (parsed->had_backslash) return Error("Invalid URL: backslashes are not allowed");
  return {};
}

// Lets callers append a path such as "/generate" without a double slash: "/api//" becomes "/api"
// and then "/api/generate". A string made only of slashes becomes empty.
std::string trim_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// Runs the general address check first, so callers need no separate validate_llm_url call. An
// absent key and an empty one are treated alike, because apply_api_key sends no header for either.
Result<void> check_secure_remote_url(std::string_view url, const std::optional<std::string>& key) {
  if (auto v = validate_llm_url(url); !v) return v;
  if (!key || key->empty()) return {};
  // This second parse is dereferenced without a test because validate_llm_url has just accepted
  // the same text, host included. The scheme can only be http or https here, so whatever passes
  // the next line is plain HTTP.
  auto parsed = url::parse(url);
  if (parsed->scheme == "https") return {};
  if (url::is_local(*parsed->host)) return {};
  return Error(
      "Cannot send API key over an unencrypted HTTP connection. Use HTTPS or a local address.");
}

std::optional<std::string> get_remote_api_key(const AppHandle& app) {
  auto store = app.state().get<platform::CredentialStore>();
  if (!store) return std::nullopt;
  auto key = store->read(kCredentialService, kCredentialUser);
  if (!key) return std::nullopt;
  return *key;
}

// Does not look at the request's address. The caller must have run check_secure_remote_url with
// the same key and address before, or the key could go out over plain HTTP.
void apply_api_key(HttpRequest& request, const std::optional<std::string>& key) {
  if (key && !key->empty()) request.headers.emplace_back("Authorization", "Bearer " + *key);
}

std::string ollama_generate_request_json(const OllamaGenerateRequest& body) {
  json::Json j = json::Json::object();
  j["model"] = body.model;
  j["prompt"] = body.prompt;
  j["stream"] = body.stream;
  // Tests whether a temperature is present, not whether it is zero. The struct's default of 0.0 is
  // therefore sent as an option; a caller must reset the field to leave "options" out and get the
  // server's own setting.
  if (body.temperature) {
    json::Json options = json::Json::object();
    options["temperature"] = static_cast<double>(*body.temperature);
    j["options"] = std::move(options);
  }
  if (body.system) j["system"] = *body.system;
  j["think"] = body.think;
  // With the `replace` handler, invalid UTF-8 in a prompt becomes U+FFFD; the library's default
  // handler would throw. The indent of -1 gives one compact line.
  return j.dump(-1, ' ', false, json::Json::error_handler_t::replace);
}

std::string openai_chat_request_json(const std::string& model,
                                     const std::vector<ChatMessage>& messages) {
  json::Json j = json::Json::object();
  j["model"] = model;
  auto list = json::Json::array();
  for (const auto& m : messages) {
    json::Json mj = json::Json::object();
    mj["role"] = m.role;
    mj["content"] = m.content;
    list.push_back(std::move(mj));
  }
  j["messages"] = std::move(list);
  // Streaming is turned off so that the reply arrives as one JSON document, which is what
  // read_chat_reply can parse.
  j["stream"] = false;
  return j.dump(-1, ' ', false, json::Json::error_handler_t::replace);
}

// One entry without a string "name" fails the whole list rather than being skipped, so callers
// never get a partial list. An empty "models" array is a success with no names.
Result<std::vector<std::string>> list_ollama_models(std::string_view body) {
  auto doc = parse_reply(body);
  if (!doc) return std::move(doc).error();
  auto models = array_key(*doc, "models");
  if (!models) return std::move(models).error();
  std::vector<std::string> names;
  // The names are copied out of the document, so the result stays valid after `doc` is destroyed
  // on return.
  for (const auto& m : **models) {
    auto name = string_key(m, "name");
    if (!name) return std::move(name).error();
    names.push_back(std::move(*name));
  }
  return names;
}

// ---- requests ------------------------------------------------------------------

namespace {

// Sends one non-streamed generation to the Ollama server. The system prompt travels in its own
// field, and the reply is accepted only if it has a string "response" and a boolean "done".
Result<std::string> local_request(const std::optional<std::string>& system_prompt,
                                  const std::string& model, const std::string& prompt,
                                  const LLMConnectSettings& settings) {
  if (auto v = validate_llm_url(settings.url); !v) return std::move(v).error();
  HttpRequest req;
  req.method = "POST";
  req.url = trim_trailing_slashes(settings.url) + "/generate";
  req.timeout = kLocalGenerateLimit;
  OllamaGenerateRequest body;
  body.model = model;
  body.prompt = prompt;
  body.system = system_prompt;
  req.json_body(ollama_generate_request_json(body));
  auto out = HttpClient::shared().send(req);
  // `out.response` may be read only after this test. The failure stage picks the wording: Send
  // means the request did not get through, any other stage is reported as an unreadable reply.
  if (!out.ok()) {
    if (out.failure.stage == HttpFailure::Stage::Send)
      return Error(fmt::format("Failed to connect to Ollama: {}", out.failure.message));
    return Error(fmt::format("Failed to parse Ollama response: {}", out.failure.message));
  }
  if (!is_success(out.response->status))
    return Error(fmt::format("Ollama API returned error: {}", status_text(out.response->status)));
  auto doc = parse_reply(out.response->body);
  if (!doc) return Error(fmt::format("Failed to parse Ollama response: {}", doc.error().full()));
  auto response = string_key(*doc, "response");
  if (!response)
    return Error(fmt::format("Failed to parse Ollama response: {}", response.error().full()));
  // Only the presence and type of "done" are checked, as a test of the reply's shape. Its value is
  // not read, so `false` is accepted too.
  if (!doc->contains("done")) return Error("Failed to parse Ollama response: missing field `done`");
  if (!doc->at("done").is_boolean())
    return Error(fmt::format(
        "Failed to parse Ollama response: invalid type: {}, expected a boolean for `done`",
        doc->at("done").type_name()));
  return trimmed(*response);
}

// Takes the text of the first choice but checks every one, so a malformed second choice fails the
// reply even when the first is complete. An empty "choices" array is signalled by an error with an
// empty message, which remote_request turns into its own text.
Result<std::string> read_chat_reply(const std::string& body) {
  auto doc = parse_reply(body);
  if (!doc) return std::move(doc).error();
  auto choices = array_key(*doc, "choices");
  if (!choices) return std::move(choices).error();
  std::optional<std::string> first;
  for (const auto& choice : **choices) {
    if (!choice.is_object() || !choice.contains("message"))
      return Error(choice.is_object() ? "missing field `message`"
                                      : "invalid type, expected a choice object");
    const auto& message = choice.at("message");
    auto role = string_key(message, "role");
    if (!role) return std::move(role).error();
    auto content = string_key(message, "content");
    if (!content) return std::move(content).error();
    if (!first) first = std::move(*content);
  }
  if (!first) return Error("");  // no choices: told apart by the caller
  return *first;
}

// Sends one chat completion. The order matters: the address is checked, then whether the key is
// withheld for it, then the key is fetched and checked against the connection type, and only then
// is a request built.
Result<std::string> remote_request(const std::optional<std::string>& system_prompt,
                                   const std::string& model, const std::string& prompt,
                                   const AppHandle& app, const LLMConnectSettings& settings) {
  if (auto v = validate_llm_url(settings.remote_url); !v) return std::move(v).error();
  // Stops here instead of sending the request without its key, so the user is told to confirm the
  // address and does not get a misleading authentication error from the server.
  if (key_withheld_for(app, settings.remote_url, settings.remote_url)) {
    return Error(
        "The remote server address is not confirmed. Confirm it in the main window before the "
        "API key is sent to it.");
  }
  auto key = stored_key_for(app, settings.remote_url, settings.remote_url);
  if (auto v = check_secure_remote_url(settings.remote_url, key); !v) return std::move(v).error();
  HttpRequest req;
  req.method = "POST";
  req.url = trim_trailing_slashes(settings.remote_url) + "/chat/completions";
  req.timeout = kRemoteChatLimit;
  std::vector<ChatMessage> messages;
  // The system message, when there is one, goes before the user message. Without a system prompt
  // the list holds the user message alone, not an empty system entry.
  if (system_prompt) messages.push_back({"system", *system_prompt});
  messages.push_back({"user", prompt});
  req.json_body(openai_chat_request_json(model, messages));
  apply_api_key(req, key);
  auto out = HttpClient::shared().send(req);
  if (!out.ok()) {
    if (out.failure.stage == HttpFailure::Stage::Send)
      return Error(fmt::format("Failed to connect to remote server: {}", out.failure.message));
    return Error(fmt::format("Failed to parse remote response: {}", out.failure.message));
  }
  long status = out.response->status;
  // Tested before the general status check, which would otherwise catch 401 and 403 and hide the
  // hint about the key.
  if (status == 401 || status == 403) return Error("Authentication failed. Check your API key.");
  if (!is_success(status))
    return Error(fmt::format("Server returned error: {}", status_text(status)));
  auto reply = read_chat_reply(out.response->body);
  if (!reply) {
    // The empty message is read_chat_reply's mark for a reply with no choices. Any new error added
    // there needs a non-empty text, or it would be reported as an empty response.
    if (reply.error().message().empty()) return Error("Remote server returned empty response");
    return Error(fmt::format("Failed to parse remote response: {}", reply.error().full()));
  }
  return trimmed(*reply);
}

}  // namespace

// The common path of every prompt request. It does not check whether Prompt Mode is on; callers
// that depend on the switch test it themselves.
Result<std::string> llm_process(const std::optional<std::string>& system_prompt,
                                const std::string& model, const std::string& prompt,
                                const AppHandle& app, const LLMConnectSettings& settings,
                                LLMProvider provider, bool emit_events) {
  if (model.empty()) return Error("No model selected");
  if (emit_events) emit_null(app, "llm-processing-start");
  auto outcome = provider == LLMProvider::Remote
                     ? remote_request(system_prompt, model, prompt, app, settings)
                     : local_request(system_prompt, model, prompt, settings);
  // Sent before the outcome is looked at, so a returned error also closes the start event and
  // listeners do not stay in the processing state.
  if (emit_events) emit_null(app, "llm-processing-end");
  return outcome;
}

// ---- prompt modes --------------------------------------------------------------

namespace {

// Replaces the placeholders in one pass over the template: text that a
// placeholder brings in is never searched again.
std::string fill_placeholders(std::string_view tmpl, const std::string& text,
                              const std::string& words) {
  // Holds pointers to the caller's strings to avoid copying a long transcript; they need to live
  // only as long as this call.
  struct Placeholder {
    std::string_view token;
    const std::string* value;
  };
  const Placeholder placeholders[] = {{"{{TRANSCRIPT}}", &text},
                                      {"{transcript}", &text},
                                      {"{{DICTIONARY}}", &words},
                                      {"{dictionary}", &words}};
  std::string out;
  size_t i = 0;
  while (i < tmpl.size()) {
    bool replaced = false;
    if (tmpl[i] == '{') {
      for (const auto& p : placeholders) {
        // Matching is exact and case-sensitive, and near the end `substr` just returns a shorter
        // piece that does not match. With the text "hi", "{transcript}" gives "hi", while
        // "{{transcript}}" gives "{hi}": the first brace matches no token and is copied, then the
        // inner token is replaced.
        if (tmpl.substr(i, p.token.size()) == p.token) {
          out += *p.value;
          i += p.token.size();
          replaced = true;
          break;
        }
      }
    }
    // A brace that starts no known token is copied like any other character, so JSON or code in a
    // template passes through unchanged.
    if (!replaced) out.push_back(tmpl[i++]);
  }
  return out;
}

}  // namespace

// Splits the template at its first <role> pair and fills each part separately. For example,
// "<role>Be brief</role>Fix: {transcript}" with the text "hi" gives the system prompt "Be brief"
// and the user prompt "Fix: hi".
FilledPrompt fill_prompt_template(const std::string& tmpl, const std::string& text,
                                  const std::vector<std::string>& dictionary_words) {
  std::string words;
  for (size_t i = 0; i < dictionary_words.size(); ++i) {
    if (i > 0) words += ", ";
    words += dictionary_words[i];
  }
  // The role part is taken from the template alone, before any text is
  // inserted: a transcript holding role markers cannot become the system
  // prompt.
  FilledPrompt out;
  constexpr std::string_view kOpen = "<role>", kClose = "</role>";
  std::string_view t = tmpl;
  size_t open = t.find(kOpen);
  // The closing marker is searched only after the opening one, so an earlier stray "</role>" is
  // ignored. If either marker is missing, the whole template, including the lone marker, becomes
  // the user prompt.
  size_t close =
      open == std::string::npos ? std::string::npos : t.find(kClose, open + kOpen.size());
  if (open == std::string::npos || close == std::string::npos) {
    out.user = fill_placeholders(t, text, words);
    return out;
  }
  std::string system = trimmed(
      fill_placeholders(t.substr(open + kOpen.size(), close - open - kOpen.size()), text, words));
  // A role part that is blank after filling leaves `system` unset, so the request carries no
  // system prompt instead of an empty one.
  if (!system.empty()) out.system = std::move(system);
  std::string joined = trimmed(fill_placeholders(t.substr(0, open), text, words)) +
                       trimmed(fill_placeholders(t.substr(close + kClose.size()), text, words));
  out.user = trimmed(joined);
  return out;
}

// Works on the settings passed in and does not reload them, so an index found in a settings object
// stays valid for the same object.
Result<std::string> apply_prompt_mode(const std::string& text, const AppHandle& app,
                                      const LLMConnectSettings& settings, uint64_t index,
                                      bool emit_events) {
  // The comparison is made on the full 64-bit value before the cast to size_t, so a huge index
  // cannot be cut down to a valid one. This test comes before the on/off test, so a bad index is
  // the error reported when both apply.
  if (index >= settings.modes.size()) return Error("No active mode selected");
  const LLMMode& mode = settings.modes[static_cast<size_t>(index)];
  auto words = dictionary::load_dictionary(app);
  FilledPrompt prompt =
      fill_prompt_template(mode.prompt, text, words ? *words : std::vector<std::string>{});
  if (!settings.is_on()) return Error("Prompt Mode is disabled");
  return llm_process(prompt.system, mode.model, prompt.user, app, settings, mode.provider,
                     emit_events);
}

Result<std::string> run_active_prompt_mode(const AppHandle& app, const std::string& text) {
  auto settings = load_llm_connect_settings(app);
  return apply_prompt_mode(text, app, settings, settings.active_mode_index, true);
}

// Blocks like the other request functions and returns the finished text. It uses the command model
// and provider and works while Prompt Mode is off, since nothing on this path tests the switch.
Result<std::string> command_mode_llm_future(const AppHandle& app, const std::string& system_prompt,
                                            const std::string& user_prompt) {
  auto settings = load_llm_connect_settings(app);
  return llm_process(system_prompt, settings.command.model, user_prompt, app, settings,
                     settings.command.provider, true);
}

Result<ActiveModel> check_prompt_mode_active(const LLMConnectSettings& settings) {
  if (!settings.is_on()) return Error("Prompt Mode is disabled");
  // Also covers an empty list: with no modes even index 0 fails, as 0 >= 0.
  if (settings.active_mode_index >= settings.modes.size()) return Error("No active mode selected");
  const auto& mode = settings.modes[static_cast<size_t>(settings.active_mode_index)];
  return ActiveModel{mode.model, mode.provider};
}

// Borrows only the model and provider of the active mode. That mode's template and the dictionary
// are not used, and the text goes out unchanged as the user prompt.
Result<std::string> smartmic_llm_post_process(const AppHandle& app,
                                              const std::string& system_prompt,
                                              const std::string& text) {
  auto settings = load_llm_connect_settings(app);
  auto active = check_prompt_mode_active(settings);
  if (!active) return std::move(active).error();
  return llm_process(system_prompt, active->model, text, app, settings, active->provider, true);
}

std::string prompt_lookup_error_message(const PromptLookupError& error) {
  switch (error.kind) {
    case PromptLookupError::Kind::Disabled:
      return "Prompt Mode is disabled. Enable it in Extensions > Prompt Mode.";
    case PromptLookupError::Kind::NotFound:
      return fmt::format("Prompt \"{}\" not found.", error.name);
    case PromptLookupError::Kind::NotConfigured:
      return fmt::format("Prompt \"{}\" has no prompt text or no model.", error.name);
  }
  // Reached only for a value outside the enumeration. The switch has no default case, so a
  // compiler can warn when a new Kind is not handled.
  return {};
}

std::variant<size_t, PromptLookupError> find_prompt_mode(const LLMConnectSettings& settings,
                                                         std::string_view name) {
  if (!settings.is_on()) return PromptLookupError{PromptLookupError::Kind::Disabled, {}, {}};
  std::string wanted = trimmed(name);
  for (size_t i = 0; i < settings.modes.size(); ++i) {
    const auto& m = settings.modes[i];
    // The first match decides, even if it turns out to be unusable: a later mode with the same
    // name is not tried. The comparison is case-sensitive and ignores only the surrounding space
    // that trimming removes.
    if (trimmed(m.name) != wanted) continue;
    if (text::trim(m.prompt).empty() || text::trim(m.model).empty())
      return PromptLookupError{PromptLookupError::Kind::NotConfigured, wanted, {}};
    return i;
  }
  return PromptLookupError{PromptLookupError::Kind::NotFound, wanted,
                           collect_prompt_mode_names(settings.modes)};
}

// A name goes through find_prompt_mode and the mode's template. A custom prompt skips both: its
// instruction is sent as the system prompt with no placeholders filled, and it does not need
// Prompt Mode to be on.
Result<std::string> prompt_mode_llm_step(const AppHandle& app, const std::string& text,
                                         const PromptChoice& choice) {
  auto settings = load_llm_connect_settings(app);
  if (const auto* name = std::get_if<std::string>(&choice)) {
    auto found = find_prompt_mode(settings, *name);
    if (const auto* err = std::get_if<PromptLookupError>(&found))
      return Error(prompt_lookup_error_message(*err));
    // The index comes from the same `settings` object that is passed on, so a change saved in the
    // meantime cannot make it point to another mode.
    return apply_prompt_mode(text, app, settings, std::get<size_t>(found), false);
  }
  const auto& custom = std::get<CustomPrompt>(choice);
  return llm_process(custom.instruction, custom.model, text, app, settings, custom.provider, false);
}

// ---- active mode and mode flash ------------------------------------------------

Result<void> emit_llm_settings_updated(const AppHandle& app, const LLMConnectSettings& settings) {
  // The payload is the compact record, with its key order.
  auto payload = nlohmann::json::parse(serialize_llm_connect_settings(settings));
  return app.events()->emit_all("llm-settings-updated", payload);
}

Result<void> emit_str_event(const AppHandle& app, std::string_view event, const std::string& text) {
  if (event.empty()) return Error("invalid event name");
  for (char c : event) {
    // Explicit ASCII ranges keep the test independent of the locale and give a defined answer for
    // bytes above 127, which may be negative as `char`.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return Error("invalid event name");
  }
  return app.events()->emit_all(event, nlohmann::json(text));
}

void switch_active_mode(const AppHandle& app, uint64_t index, bool flash) {
  // The callback's bool only says whether the settings changed, so the reason is kept here for the
  // steps that follow. It starts as Off, the case in which the callback returns without setting
  // it.
  enum { Off, NoSuchMode, Same, Switched } outcome = Off;
  std::string name;
  auto updated = update_llm_connect_settings(app, [&](LLMConnectSettings& settings) {
    if (!settings.is_on()) return false;
    if (index >= settings.modes.size()) {
      outcome = NoSuchMode;
      return false;
    }
    name = settings.modes[static_cast<size_t>(index)].name;
    // Compared before the index is overwritten on the next line; the other way round, every switch
    // would look like Same. Choosing the mode that is already active sends no update event but
    // still shows the flash when asked.
    outcome = index == settings.active_mode_index ? Same : Switched;
    settings.active_mode_index = index;
    return outcome == Switched;
  });
  if (outcome == Off) {
    QLOG_WARN(kTarget, "DOV Ivirudi disabled: switch_active_mode({}) ignored", index);
    return;
  }
  if (outcome == NoSuchMode) return;
  if (outcome == Switched && updated) (void)emit_llm_settings_updated(app, *updated);
  if (flash) overlay::show_mode_flash(app, name);
}

// Uses the same two conditions as check_prompt_mode_active, but answers with nothing instead of an
// error text.
std::optional<std::string> active_prompt_name(const AppHandle& app) {
  auto settings = load_llm_connect_settings(app);
  if (!settings.is_on() || settings.active_mode_index >= settings.modes.size()) return std::nullopt;
  return settings.modes[static_cast<size_t>(settings.active_mode_index)].name;
}

// ---- warm-up ---------------------------------------------------------------------

void ollama_warmup(const AppHandle& app, WarmupMode mode) {
  auto settings = load_llm_connect_settings(app);
  if (text::trim(settings.url).empty()) return;
  std::string model;
  LLMProvider provider;
  if (mode == WarmupMode::Command) {
    model = settings.command.model;
    provider = settings.command.provider;
  } else {
    auto active = check_prompt_mode_active(settings);
    if (!active) return;
    model = active->model;
    provider = active->provider;
  }
  if (provider == LLMProvider::Remote || text::trim(model).empty()) return;
  std::string base = trim_trailing_slashes(settings.url);

  HttpRequest ps;
  ps.method = "GET";
  ps.url = base + "/ps";
  ps.timeout = kPsLimit;
  auto loaded = HttpClient::shared().send(ps);
  // If the probe fails or its reply cannot be read, the code falls through to the load request:
  // asking for a model that is already loaded does less harm than leaving it unloaded.
  if (loaded.ok() && is_success(loaded.response->status)) {
    auto names = list_ollama_models(loaded.response->body);
    if (names) {
      for (const auto& n : *names) {
        // The names must be identical. A model listed under a slightly different name counts as
        // not loaded and only costs the extra request.
        if (n == model) return;
      }
    }
  }

  HttpRequest gen;
  gen.method = "POST";
  gen.url = base + "/generate";
  gen.timeout = kLocalGenerateLimit;
  OllamaGenerateRequest body;
  body.model = model;
  // The generated text is of no interest; a single space is enough of a prompt for the server to
  // load the model.
  body.prompt = " ";
  gen.json_body(ollama_generate_request_json(body));
  auto out = HttpClient::shared().send(gen);
  std::string message;
  if (!out.ok()) {
    if (out.failure.stage == HttpFailure::Stage::Send) {
      message = fmt::format("Failed to connect to Ollama for warmup: {}", out.failure.message);
    } else {
      return;  // the status was fine; the body is not looked at
    }
  } else if (!is_success(out.response->status)) {
    message = fmt::format("Ollama warmup returned error: {}", status_text(out.response->status));
  } else {
    return;
  }
  QLOG_WARN(kTarget, "LLM warmup failed: {}", message);
}

// The job captures copies of the handle and the mode, so it does not depend on the caller's
// variables after this function returns.
void spawn_ollama_warmup(const AppHandle& app, WarmupMode mode) {
  // Owner: the context's background workers; the warm-up ends by itself
  // (at most about 122 s) and the exit does not wait for it longer than 5 s.
  (void)run_in_background(app, [app, mode] { ollama_warmup(app, mode); });
}

// ---- server checks ----------------------------------------------------------------

Result<bool> test_llm_connection(const std::string& url) {
  if (auto v = validate_llm_url(url); !v) return std::move(v).error();
  HttpRequest req;
  req.url = trim_trailing_slashes(url) + "/tags";
  req.timeout = kCheckLimit;
  auto out = HttpClient::shared().send(req);
  if (!out.ok() && out.failure.stage == HttpFailure::Stage::Send)
    return Error(fmt::format("Connection failed: {}", out.failure.message));
  long status = out.ok() ? out.response->status : out.failure.status;
  if (!is_success(status))
    return Error(fmt::format("Server returned error: {}", status_text(status)));
  return true;
}

// Reads the same "/tags" address as test_llm_connection but needs the body, so an unreadable reply
// is an error here even with a good status.
Result<std::vector<std::string>> fetch_ollama_models(const std::string& url) {
  if (auto v = validate_llm_url(url); !v) return std::move(v).error();
  HttpRequest req;
  req.url = trim_trailing_slashes(url) + "/tags";
  req.timeout = kCheckLimit;
  auto out = HttpClient::shared().send(req);
  if (!out.ok()) {
    if (out.failure.stage == HttpFailure::Stage::Send)
      return Error(fmt::format("Failed to fetch models: {}", out.failure.message));
    return Error(fmt::format("Failed to parse response: {}", out.failure.message));
  }
  if (!is_success(out.response->status))
    return Error(fmt::format("Server returned error: {}", status_text(out.response->status)));
  auto names = list_ollama_models(out.response->body);
  if (!names) return Error(fmt::format("Failed to parse response: {}", names.error().full()));
  return names;
}

// Builds a payload with all four keys, whatever the line holds. For example,
// {"status":"pulling","total":100} gives "digest" null, "total" 100 and "completed" null. Other
// keys are dropped.
std::optional<nlohmann::ordered_json> parse_pull_progress_line(std::string_view line) {
  auto doc = json::parse_json_strict(line, json::ParseOptions{.reject_duplicate_keys = true});
  if (!doc || !doc->is_object()) return std::nullopt;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (!doc->contains("status") || !doc->at("status").is_string()) return std::nullopt;
  out["status"] = doc->at("status");
  if (doc->contains("digest") && !doc->at("digest").is_null()) {
    // Absent and null mean the same, but a value of the wrong type rejects the whole line, so
    // listeners never have to check types.
    if (!doc->at("digest").is_string()) return std::nullopt;
    out["digest"] = doc->at("digest");
  } else {
    out["digest"] = nullptr;
  }
  for (const char* key : {"total", "completed"}) {
    if (doc->contains(key) && !doc->at(key).is_null()) {
      auto n = json::int_value<uint64_t>(doc->at(key));
      if (!n) return std::nullopt;
      out[key] = *n;
    } else {
      out[key] = nullptr;
    }
  }
  return out;
}

namespace {

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string lossy_utf8(std::string_view piece) {
  std::string out;
  out.reserve(piece.size());
  size_t i = 0;
  while (i < piece.size()) {
    size_t start = i;
    // Moves `i` past the character it reads and answers a negative value for an invalid sequence.
    // The loop ends only because `i` advances in both cases.
    int32_t c = text::next_char(piece, i);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      // Copies the original bytes from `start` up to the new `i`, so valid text comes out
      // unchanged without being encoded again.
      out.append(piece.substr(start, i - start));
    }
  }
  return out;
}

}  // namespace

// Runs the pull as one blocking call while the sink turns each complete line into an event. The
// sink refers to local variables, which is sound because they outlive the send.
Result<void> pull_ollama_model_stream(const AppHandle& app, const std::string& url,
                                      const std::string& model) {
  if (auto v = validate_llm_url(url); !v) return std::move(v).error();
  HttpRequest req;
  req.method = "POST";
  req.url = trim_trailing_slashes(url) + "/pull";
  req.timeout = kPullLimit;
  json::Json body = json::Json::object();
  body["model"] = model;
  body["stream"] = true;
  req.json_body(body.dump(-1, ' ', false, json::Json::error_handler_t::replace));

  // Bytes are gathered until a line feed and only whole lines are decoded,
  // so a character split across two reads stays whole.
  std::string buffer;
  std::optional<std::string> server_error;
  BodySink sink = [&](std::string_view piece) {
    buffer.append(piece);
    size_t nl;
    // A loop, because one read can bring several lines. If '{"status":' arrives first and '"ok"}'
    // with a line feed second, the first read finds no line and the second completes it.
    while ((nl = buffer.find('\n')) != std::string::npos) {
      std::string line = trimmed(lossy_utf8(std::string_view(buffer).substr(0, nl)));
      buffer.erase(0, nl + 1);
      auto progress = parse_pull_progress_line(line);
      if (!progress) {
        // The server reports a failed pull as a line {"error": "..."}.
        if (auto doc = json::parse_json_strict(line); !server_error && doc && doc->is_object() &&
                                                      doc->contains("error") &&
                                                      doc->at("error").is_string()) {
          server_error = doc->at("error").get<std::string>();
        }
        // Lines that are neither progress nor an error, blank ones included, are skipped without
        // ending the pull.
        continue;
      }
      (void)app.events()->emit_all("llm-pull-progress", nlohmann::json::parse(progress->dump()));
    }
  };
  auto out = HttpClient::shared().send(req, sink);
  if (!out.ok()) {
    if (out.failure.stage == HttpFailure::Stage::Send)
      return Error(fmt::format("Failed to connect to Ollama: {}", out.failure.message));
    return Error(out.failure.message);
  }
  if (!is_success(out.response->status))
    return Error(fmt::format("Ollama API returned error: {}", status_text(out.response->status)));
  // Needed because a pull can fail after the server has already answered with a success status.
  // Only the first reported error is kept, and transport or status errors above take precedence.
  if (server_error) return Error(fmt::format("Ollama pull failed: {}", *server_error));
  return {};
}

// Uses the key the caller passes, not the stored one, so a key can be tried before it is saved.
// Without a key the list is requested with no authorization header.
Result<std::vector<std::string>> fetch_remote_model_list(const std::string& url,
                                                         const std::optional<std::string>& key) {
  if (auto v = check_secure_remote_url(url, key); !v) return std::move(v).error();
  HttpRequest req;
  req.url = trim_trailing_slashes(url) + "/models";
  req.timeout = kCheckLimit;
  apply_api_key(req, key);
  auto out = HttpClient::shared().send(req);
  if (!out.ok()) {
    if (out.failure.stage == HttpFailure::Stage::Send)
      return Error(fmt::format("Connection failed: {}", out.failure.message));
    return Error(fmt::format("Failed to parse response: {}", out.failure.message));
  }
  long status = out.response->status;
  if (status == 401 || status == 403) return Error("Authentication failed. Check your API key.");
  if (!is_success(status))
    return Error(fmt::format("Server returned error: {}", status_text(status)));
  auto doc = parse_reply(out.response->body);
  if (!doc) return Error(fmt::format("Failed to parse response: {}", doc.error().full()));
  auto data = array_key(*doc, "data");
  if (!data) return Error(fmt::format("Failed to parse response: {}", data.error().full()));
  std::vector<std::string> ids;
  for (const auto& entry : **data) {
    auto id = string_key(entry, "id");
    // As with the Ollama list, one entry without a string "id" fails the whole reply, so the
    // result is either complete or an error.
    if (!id) return Error(fmt::format("Failed to parse response: {}", id.error().full()));
    ids.push_back(std::move(*id));
  }
  return ids;
}

}  // namespace quorril::llm
