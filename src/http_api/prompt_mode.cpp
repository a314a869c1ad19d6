/*
 * Serves the Prompt Mode endpoints: it transcribes an upload, passes the text to a language model
 * and answers in JSON, and it also lists the prompt names. The two upload handlers validate the
 * form and the settings first, build a PromptChoice and hand over to one common handler. That
 * handler runs the blocking task as a transcription job and turns its outcome, a variant, into a
 * status code and body. Settings and the model step are reached through a dependency record kept
 * with the app, so a replaced record changes both.
 */
#include "http_api/prompt_mode.h"

#include <chrono>
#include <map>

#include "pipeline/audio.h"
#include "audio/clean_recording.h"
#include "pipeline/pipeline.h"
#include "core/log.h"
#include "settings/settings.h"
#include "core/dependency_record.h"

namespace quorril::http_api {
namespace {

constexpr const char* kTarget = "quorril_lib::http_api::prompt_mode";

const char* const kDisabledMessage =
    "Prompt Mode is disabled. Enable it in Extensions > Prompt Mode.";

PromptModeError invalid(std::string message) {
  // The two empty braces leave the available names and the transcription unset, which keeps those
  // keys out of the JSON body.
  return {400, std::move(message), "invalid_request", {}, {}};
}

PromptModeSettings load_prompt_settings(const AppHandle& app) {
  return prompt_mode_dependencies(app).load_prompt_modes(app);
}

struct ParsedPromptBody {
  std::map<std::string, std::string> fields;
};

// The text parts of a received upload, decoded; a later part of a name
// replaces an earlier one.
std::variant<ParsedPromptBody, PromptModeError> parse_prompt_mode_request(
    const ReceivedUpload& upload) {
  if (upload.failed) {
    // A failure inside the audio part gets its own wording; one anywhere else, including in a text
    // part, gets the general one. Both are answered with 400.
    if (upload.failed_in_part && *upload.failed_in_part == "audio") {
      return invalid(std::string("Failed to read audio file: ") + kMultipartError);
    }
    return invalid(std::string("Failed to parse multipart: ") + kMultipartError);
  }
  ParsedPromptBody out;
  for (const auto& f : upload.texts) out.fields[f.name] = decode_text_part(f.data, f.content_type);
  return out;
}

// Audio present and longer than zero bytes (or its write failed, which the
// job reports).
bool has_audio(const ReceivedUpload& upload) {
  return upload.write_error || (upload.audio && upload.audio_size > 0);
}

// Moves the value out and erases the entry, so a field can be taken once. An empty value counts as
// missing, and the message names the field.
std::variant<std::string, PromptModeError> take_required_field(ParsedPromptBody& body,
                                                               const std::string& name) {
  auto it = body.fields.find(name);
  if (it == body.fields.end() || it->second.empty())
    return invalid("Missing '" + name + "' field.");
  std::string v = std::move(it->second);
  body.fields.erase(it);
  return v;
}

// The text is the model's reply and the transcription is what was spoken, both after the
// formatting rules. Both are empty when nothing was said.
struct Completed {
  std::string text, transcription;
};
// Carries the finished transcription along with the error, so the client still gets it when only
// the model step failed.
struct LlmFailed {
  std::string error, transcription;
};
// The message is sent to the client unchanged, with status 500.
struct TranscriptionFailed {
  std::string message;
};
using PromptModeOutcome = std::variant<Completed, LlmFailed, Cancelled, TranscriptionFailed>;

// Runs the whole chain: model, transcription, cleaning, model reply, formatting. The guard is a
// by-value parameter, so it is held through the model step and goes away only on return, whichever
// path is taken. The cancel flag is polled between the costly steps and is also handed to the
// audio reader.
PromptModeOutcome prompt_mode_blocking_task(const AppHandle& app, TempAudioFile file,
                                            const std::string& id, const CancelFlag& cancel,
                                            AsyncLock::Guard guard, const PromptChoice& choice) {
  (void)guard;
  auto cancelled = [&] {
    QLOG_INFO(kServerTarget, "HTTP API transcription {}: cancelled by client disconnect", id);
    return PromptModeOutcome(Cancelled{});
  };
  // A client that left before the job got its turn should not cost a model load.
  if (cancel->load()) return cancelled();
  if (auto m = audio::get_or_load_model(app); !m) {
    return TranscriptionFailed{"Model not available: " + m.error().full()};
  }
  auto raw = audio::read_wav_samples(app, file.path(), cancel);
  if (auto* e = std::get_if<Error>(&raw))
    return TranscriptionFailed{"Transcription failed: " + e->full()};
  if (std::holds_alternative<audio::Cancelled>(raw)) return cancelled();
  // Refers into raw, which therefore has to stay alive and unchanged while the transcript is used.
  const std::string& transcript = std::get<std::string>(raw);
  // A transcript of nothing but whitespace is a success with empty texts; the language model is
  // not called.
  if (trim_text(transcript).empty()) return Completed{"", ""};
  auto settings = settings::load_settings(app);
  std::string cleaned = audio::clean_transcript(transcript, settings.remove_hesitations);
  // The formatting rules shape what the client sees. The language model gets the cleaned text
  // without them, and its reply is formatted separately.
  std::string transcription = trim_text(audio::apply_formatting_rules_to_text(app, cleaned));
  // Last point where a disconnect saves work: the model step below is given no cancel flag.
  if (cancel->load()) return cancelled();
  Result<std::string> reply = prompt_mode_dependencies(app).llm_step(app, cleaned, choice);
  if (!reply) return LlmFailed{reply.error().full(), transcription};
  return Completed{trim_text(audio::apply_formatting_rules_to_text(app, *reply)), transcription};
}

asio::awaitable<Response> prompt_mode_handler(std::shared_ptr<HttpApiRouterState> st,
                                              ReceivedUpload upload, PromptChoice choice,
                                              CancelFlag cancel) {
  // Must be read before the upload is moved into the job.
  std::string id = short_request_id(upload.uuid);
  QLOG_INFO(kTarget, "HTTP API prompt mode {}: request accepted", id);
  auto start = std::chrono::steady_clock::now();
  // Adapts the task to the signature the job runner expects. The choice is captured by copy, so
  // the callable does not depend on this frame's variable.
  auto work = [choice](const AppHandle& app, TempAudioFile file, const std::string& rid,
                       const CancelFlag& c, AsyncLock::Guard guard) {
    return prompt_mode_blocking_task(app, std::move(file), rid, c, std::move(guard), choice);
  };
  auto job = co_await run_transcription_job<PromptModeOutcome>(st, std::move(upload), cancel, work);
  auto failed = [](const std::string& message) {
    return serialize_prompt_mode_error({500, message, "transcription_failed", {}, {}});
  };
  // An Error here comes from the job runner, not from the task, whose own failures arrive as
  // outcomes. The kind selects the status: "busy" gives 503, "bad_audio" 400, anything else 500.
  if (auto* e = std::get_if<Error>(&job)) {
    if (e->kind() == "busy")
      co_return serialize_prompt_mode_error({503, e->full(), "busy", {}, {}});
    if (e->kind() == "bad_audio")
      co_return serialize_prompt_mode_error({400, e->full(), "invalid_audio", {}, {}});
    co_return failed(e->full());
  }
  auto& outcome = std::get<PromptModeOutcome>(job);
  // Measured from acceptance, so time spent before the task starts is included. It is also logged
  // when the model step fails, because the transcription itself was done by then.
  auto done = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    QLOG_INFO(kServerTarget, "HTTP API transcription {}: done in {} ms", id, ms);
  };
  if (auto* c = std::get_if<Completed>(&outcome)) {
    done();
    nlohmann::ordered_json j;
    j["text"] = c->text;
    j["transcription"] = c->transcription;
    co_return json_response(200, j);
  }
  // 502 separates a failing language model from a failing transcription, which is 500, and the
  // body still carries the transcript.
  if (auto* l = std::get_if<LlmFailed>(&outcome)) {
    done();
    co_return serialize_prompt_mode_error({502, l->error, "llm_failed", {}, l->transcription});
  }
  // The coroutine must return a response even though the cancel flag stands for a client that has
  // disconnected.
  if (std::holds_alternative<Cancelled>(outcome)) co_return failed("Transcription cancelled");
  co_return failed(std::get<TranscriptionFailed>(outcome).message);
}

}  // namespace

// Has the parameters and result of the model step and ignores its arguments. Used as that step, it
// makes the task end in LlmFailed with the disabled message.
Result<std::string> prompt_mode_disabled(const AppHandle&, const std::string&,
                                         const PromptChoice&) {
  return Error(kDisabledMessage);
}

void set_prompt_mode_dependencies(const AppHandle& app, const PromptModeDependencies& deps) {
  store_dependency_record(app, deps);
}

// Hands out a reference to the stored record; the callers here use it within a single expression
// and do not keep it.
const PromptModeDependencies& prompt_mode_dependencies(const AppHandle& app) {
  return stored_dependency_record<PromptModeDependencies>(app);
}

// The index returned belongs to the settings object passed in and means nothing for another one.
// Names are compared trimmed but case-sensitive, so " Email " finds "Email" and "email" does not.
// The first match decides: if it lacks a prompt or model the result is NotConfigured, even if a
// later mode has the same name.
std::variant<size_t, PromptLookupError> find_prompt_mode(const PromptModeSettings& settings,
                                                         const std::string& name) {
  if (!settings.enabled) return PromptLookupError{PromptLookupError::Disabled, {}, {}};
  std::string wanted = trim_text(name);
  for (size_t i = 0; i < settings.modes.size(); ++i) {
    const auto& m = settings.modes[i];
    if (trim_text(m.name) != wanted) continue;
    if (trim_text(m.prompt).empty() || trim_text(m.model).empty()) {
      return PromptLookupError{PromptLookupError::NotConfigured, wanted, {}};
    }
    return i;
  }
  // Names are listed as stored, untrimmed, and include modes that are not configured.
  std::vector<std::string> names;
  for (const auto& m : settings.modes) names.push_back(m.name);
  return PromptLookupError{PromptLookupError::NotFound, wanted, std::move(names)};
}

std::string prompt_lookup_error_message(const PromptLookupError& error) {
  switch (error.kind) {
    case PromptLookupError::Disabled:
      return kDisabledMessage;
    case PromptLookupError::NotFound:
      return "Prompt \"" + error.name + "\" not found.";
    case PromptLookupError::NotConfigured:
      return "Prompt \"" + error.name + "\" has no prompt text or no model.";
  }
  // Reached only if kind holds none of the enumerators; it gives that path a return value.
  return kDisabledMessage;
}

// Maps each lookup failure to its own status: disabled 409, not found 404, not configured 422.
// Only "not found" carries the available names, so a client can offer them.
PromptModeError prompt_lookup_api_error(const PromptLookupError& error) {
  std::string message = prompt_lookup_error_message(error);
  switch (error.kind) {
    case PromptLookupError::Disabled:
      return {409, message, "prompt_mode_disabled", {}, {}};
    case PromptLookupError::NotFound:
      return {404, message, "prompt_not_found", error.available, {}};
    case PromptLookupError::NotConfigured:
      return {422, message, "prompt_not_configured", {}, {}};
  }
  return {409, message, "prompt_mode_disabled", {}, {}};
}

Response serialize_prompt_mode_error(const PromptModeError& error) {
  // An ordered object keeps the keys in insertion order. The optional keys are left out when unset
  // rather than written as null.
  nlohmann::ordered_json j;
  j["error"] = error.error;
  j["code"] = error.code;
  if (error.available) j["available"] = *error.available;
  if (error.transcription) j["transcription"] = *error.transcription;
  return json_response(error.status, j);
}

// The order of the checks decides which error wins: an overlong instruction gives 400 even while
// Prompt Mode is disabled. A length of exactly the limit passes. The remote address is demanded
// only for a remote request.
std::optional<PromptModeError> check_custom_instruction(const PromptModeSettings& settings,
                                                        bool remote,
                                                        const std::string& instruction) {
  if (char_count(instruction) > kInstructionLimit) {
    return PromptModeError{
        400,
        fmt::format("The instruction is longer than {} characters.", kInstructionLimit),
        "instruction_too_long",
        {},
        {}};
  }
  if (!settings.enabled)
    return PromptModeError{409, kDisabledMessage, "prompt_mode_disabled", {}, {}};
  if (remote && trim_text(settings.remote_url).empty()) {
    return PromptModeError{
        422,
        "The remote server is not configured. Set it up in Extensions > Prompt Mode.",
        "provider_not_configured",
        {},
        {}};
  }
  return std::nullopt;
}

// Does not look at the enabled flag, so names are listed while Prompt Mode is off. No modes gives
// an empty array.
Response list_prompts_handler(const HttpApiRouterState& st) {
  auto settings = load_prompt_settings(st.app);
  std::vector<std::string> names;
  for (const auto& m : settings.modes) names.push_back(m.name);
  nlohmann::ordered_json j;
  j["prompts"] = names;
  return json_response(200, j);
}

// Validates in a fixed order: form, audio, prompt name, lookup. All of it happens before the job
// starts, so a bad request is turned down without any transcription.
asio::awaitable<Response> named_prompt_mode_handler(std::shared_ptr<HttpApiRouterState> st,
                                                    ReceivedUpload upload, CancelFlag cancel) {
  auto parsed = parse_prompt_mode_request(upload);
  if (auto* e = std::get_if<PromptModeError>(&parsed)) co_return serialize_prompt_mode_error(*e);
  auto& req = std::get<ParsedPromptBody>(parsed);
  if (!has_audio(upload)) {
    co_return serialize_prompt_mode_error(invalid("No 'audio' field in multipart request"));
  }
  auto name = take_required_field(req, "prompt");
  if (auto* e = std::get_if<PromptModeError>(&name)) co_return serialize_prompt_mode_error(*e);
  auto found = find_prompt_mode(load_prompt_settings(st->app), std::get<std::string>(name));
  if (auto* e = std::get_if<PromptLookupError>(&found)) {
    co_return serialize_prompt_mode_error(prompt_lookup_api_error(*e));
  }
  // The name is passed on, not the index just found, because that index is tied to the settings
  // object loaded for this check.
  PromptChoice named = std::get<std::string>(name);
  Response res = co_await prompt_mode_handler(st, std::move(upload), std::move(named), cancel);
  co_return res;
}

asio::awaitable<Response> custom_prompt_mode_handler(std::shared_ptr<HttpApiRouterState> st,
                                                     ReceivedUpload upload, CancelFlag cancel) {
  auto parsed = parse_prompt_mode_request(upload);
  if (auto* e = std::get_if<PromptModeError>(&parsed)) co_return serialize_prompt_mode_error(*e);
  auto& req = std::get<ParsedPromptBody>(parsed);
  if (!has_audio(upload)) {
    co_return serialize_prompt_mode_error(invalid("No 'audio' field in multipart request"));
  }
  CustomPromptChoice choice;
  // The list order settles which missing field is reported: with both instruction and model
  // absent, the answer names the instruction. Each slot points into choice, which is filled in
  // place.
  for (auto [field, slot] :
       {std::pair{"instruction", &choice.instruction}, std::pair{"provider", &choice.provider},
        std::pair{"model", &choice.model}}) {
    auto v = take_required_field(req, field);
    if (auto* e = std::get_if<PromptModeError>(&v)) co_return serialize_prompt_mode_error(*e);
    *slot = std::move(std::get<std::string>(v));
  }
  // An exact comparison, so "Remote" or a value with spaces around it is rejected.
  if (choice.provider != "local" && choice.provider != "remote") {
    co_return serialize_prompt_mode_error(invalid("'provider' must be 'local' or 'remote'."));
  }
  // Done ahead of the job, so that a setup problem surfaces before any audio is transcribed.
  if (auto e = check_custom_instruction(load_prompt_settings(st->app), choice.provider == "remote",
                                        choice.instruction)) {
    co_return serialize_prompt_mode_error(*e);
  }
  // Moved only now, as the checks above still read the provider and the instruction.
  PromptChoice custom = std::move(choice);
  Response res = co_await prompt_mode_handler(st, std::move(upload), std::move(custom), cancel);
  co_return res;
}

}  // namespace quorril::http_api
