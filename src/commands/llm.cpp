/*
 * Turns the page's JSON arguments into calls on the llm module and the credential store, and their
 * outcomes into JSON values or errors. Settings and key handlers answer directly, while the
 * handlers that talk to a model server are wrapped in on_worker when they are registered. Saving a
 * remote address with a different origin, or storing a key, also moves the trusted origin. The
 * remote checks depend on that origin later: key_for_check asks for the stored key only when the
 * request brings none of its own.
 */
#include "commands/llm.h"

#include <fmt/format.h>

#include <thread>

#include "dictionary/unicode.h"
#include "llm/connect_settings.h"
#include "llm/key_origin.h"
#include "llm/llm.h"
#include "llm/transform.h"
#include "platform/credentials.h"
#include "settings/settings.h"
#include "core/worker_threads.h"

namespace quorril::commands {
namespace {

// Turns ["a", "b"] into [{"name": "a"}, {"name": "b"}]. No names gives an empty list, not null,
// because the value starts out as an array.
Json models_json(const std::vector<std::string>& names) {
  Json list = Json::array();
  for (const auto& n : names) list.push_back(Json{{"name", n}});
  return list;
}

// Runs the blocking body on one of the context's background workers, which
// replies once and ends.
AsyncHandler on_worker(SyncHandler body) {
  // The worker can outlive this call, so body, inv and reply are captured by copy. The handler
  // keeps its own body and can be called again.
  return [body = std::move(body)](const Invocation& inv, Reply reply) {
    // When no worker can be started the body never runs, so the error has to be replied from here
    // or the caller would get no answer.
    if (!run_in_background(inv.app, [body, inv, reply] { reply(body(inv)); }))
      reply(Error("The program is ending"));
  };
}

}  // namespace

Result<Json> get_llm_connect_settings(const Invocation& inv) {
  return Json::parse(llm::serialize_llm_connect_settings(llm::load_llm_connect_settings(inv.app)));
}

Result<Json> set_llm_connect_settings(const Invocation& inv) {
  if (!inv.args.is_object() || !inv.args.contains("settings"))
    return Error("invalid args `settings` for command: command requires key `settings`");
  // The whole record is read before anything is saved, so a malformed one leaves the stored
  // settings as they were.
  auto settings = llm::read_llm_connect_settings(inv.args.at("settings"));
  if (!settings)
    return Error(fmt::format("invalid args `settings` for command: {}", settings.error().full()));
  // The old address must be fetched before the save overwrites it; afterwards the two origins
  // compared below would always be equal.
  const std::string previous_url = llm::load_llm_connect_settings(inv.app).remote_url;
  if (auto saved = llm::save_llm_connect_settings(inv.app, *settings); !saved)
    return std::move(saved).error();
  // An address the user typed here is the user's choice: the key may go there.
  if (llm::url_origin(previous_url) != llm::url_origin(settings->remote_url))
    (void)llm::trust_remote_url(inv.app, settings->remote_url);
  (void)llm::emit_llm_settings_updated(inv.app, *settings);
  // This comes after the save, so whatever the listener reads from the stored connection settings
  // on its restart is already new.
  if (settings::load_settings(inv.app).wake_word_enabled)
    llm::llm_dependencies(inv.app).restart_wake_word_listener(inv.app);
  // Null means the settings were saved. The results of the trust and notification calls are
  // dropped and do not change the answer.
  return Json(nullptr);
}

Result<Json> store_remote_api_key(const Invocation& inv) {
  auto key = string_arg(inv, "apiKey");
  if (!key) return std::move(key).error();
  auto store = inv.app.state().get<platform::CredentialStore>();
  if (!store) return Error("Failed to access keyring: no credential store is available");
  // An empty key is the request to delete the stored one. This path returns early and leaves the
  // trusted origin unchanged.
  if (key->empty()) {
    // A key that stays in the keyring must not be reported as cleared.
    if (auto removed = store->remove(llm::kCredentialService, llm::kCredentialUser); !removed)
      return Error("Failed to remove the API key from the keyring", removed.error());
    return Json(nullptr);
  }
  // A key travels in a header line: one holding a line break could add
  // headers of its own to every request.
  if (!llm::is_valid_header_value(*key))
    return Error(
        "Failed to store API key: the key must not contain line breaks or control characters");
  // The write comes before the trust step, so a failed write does not move the trusted origin.
  if (auto written = store->write(llm::kCredentialService, llm::kCredentialUser, *key); !written)
    return Error(fmt::format("Failed to store API key: {}", written.error().full()));
  // The user enters the key for the address shown beside it.
  (void)llm::trust_remote_url(inv.app, llm::load_llm_connect_settings(inv.app).remote_url);
  return Json(nullptr);
}

// Tells the page only whether a key exists. A stored empty string counts as no key.
Result<Json> has_remote_api_key(const Invocation& inv) {
  auto key = llm::get_remote_api_key(inv.app);
  return Json(key.has_value() && !key->empty());
}

// Works in characters, not bytes, so a multi-byte character is never cut in half. For "abcdefghij"
// the count is 10, start is set at the character with index 6, and the result is eight bullets
// followed by "ghij".
std::string mask_api_key(const std::optional<std::string>& key) {
  if (!key || key->empty()) return {};
  const std::string bullets = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
  size_t count = text::char_count(*key);
  // Short keys show bullets alone, as four visible characters would be half of the key or more.
  // The check also keeps the unsigned count - 4 below from wrapping round.
  if (count <= 8) return bullets;
  // The start of the fourth character from the end.
  size_t i = 0, seen = 0, start = 0;
  while (i < key->size()) {
    // The offset must be noted before next_char moves i past the character.
    if (seen == count - 4) start = i;
    (void)text::next_char(*key, i);
    ++seen;
  }
  return bullets + key->substr(start);
}

Result<Json> get_remote_api_key_masked(const Invocation& inv) {
  return Json(mask_api_key(llm::get_remote_api_key(inv.app)));
}

// Success is always true; a failed test arrives as an error, never as false.
Result<Json> test_llm_connection_task(const Invocation& inv) {
  auto url = string_arg(inv, "url");
  if (!url) return std::move(url).error();
  auto ok = llm::test_llm_connection(*url);
  if (!ok) return std::move(ok).error();
  return Json(true);
}

Result<Json> fetch_ollama_models_task(const Invocation& inv) {
  auto url = string_arg(inv, "url");
  if (!url) return std::move(url).error();
  auto names = llm::fetch_ollama_models(*url);
  if (!names) return std::move(names).error();
  return models_json(*names);
}

Result<Json> pull_ollama_model_task(const Invocation& inv) {
  auto url = string_arg(inv, "url");
  if (!url) return std::move(url).error();
  // Both arguments are read before the pull starts, so a missing model name fails without
  // contacting the server.
  auto model = string_arg(inv, "model");
  if (!model) return std::move(model).error();
  auto pulled = llm::pull_ollama_model_stream(inv.app, *url, *model);
  if (!pulled) return std::move(pulled).error();
  return Json(nullptr);
}

namespace {

// A check of an address brings its own key ("apiKey"); without one the
// stored key goes along only to the trusted origin.
std::optional<std::string> key_for_check(const Invocation& inv, const std::string& url) {
  if (inv.args.is_object()) {
    // An "apiKey" that is missing, empty or not a string does not fail the check; it falls through
    // to the stored key.
    auto it = inv.args.find("apiKey");
    if (it != inv.args.end() && it->is_string() && !it->get<std::string>().empty())
      return it->get<std::string>();
  }
  return llm::stored_key_for(inv.app, url);
}

}  // namespace

Result<Json> test_remote_connection_task(const Invocation& inv) {
  auto url = string_arg(inv, "url");
  if (!url) return std::move(url).error();
  auto ids = llm::fetch_remote_model_list(*url, key_for_check(inv, *url));
  if (!ids) return std::move(ids).error();
  // The answer is the number of models listed, so a server that lists none still passes the test,
  // with 0.
  return Json(ids->size());
}

// Makes the same request as test_remote_connection_task, with the same choice of key, but returns
// the names instead of their number.
Result<Json> fetch_remote_models_task(const Invocation& inv) {
  auto url = string_arg(inv, "url");
  if (!url) return std::move(url).error();
  auto ids = llm::fetch_remote_model_list(*url, key_for_check(inv, *url));
  if (!ids) return std::move(ids).error();
  return models_json(*ids);
}

Result<Json> get_pending_remote_origin(const Invocation& inv) {
  auto record = llm::load_key_origin(inv.app);
  if (!record.pending) return Json(nullptr);
  return Json{{"origin", *record.pending}};
}

Result<Json> confirm_remote_origin(const Invocation& inv) {
  auto origin = string_arg(inv, "origin");
  if (!origin) return std::move(origin).error();
  if (auto r = llm::confirm_pending_origin(inv.app, *origin); !r) return std::move(r).error();
  return Json(nullptr);
}

}  // namespace quorril::commands

QUORRIL_REGISTER_COMMANDS(llm) {
  using namespace quorril::commands;
  table.add_sync("get_llm_connect_settings", get_llm_connect_settings);
  table.add_sync("set_llm_connect_settings", set_llm_connect_settings);
  table.add_sync("store_remote_api_key", store_remote_api_key);
  table.add_sync("has_remote_api_key", has_remote_api_key);
  table.add_sync("get_remote_api_key_masked", get_remote_api_key_masked);
  // Command names drop the _task ending of the functions. Each body that does network work goes
  // through on_worker, so that waiting for a server happens on a worker.
  table.add_async("test_llm_connection", on_worker(test_llm_connection_task));
  table.add_async("fetch_ollama_models", on_worker(fetch_ollama_models_task));
  table.add_async("pull_ollama_model", on_worker(pull_ollama_model_task));
  table.add_async("test_remote_connection", on_worker(test_remote_connection_task));
  table.add_async("fetch_remote_models", on_worker(fetch_remote_models_task));
  table.add_sync("get_pending_remote_origin", get_pending_remote_origin);
  table.add_sync("confirm_remote_origin", confirm_remote_origin);
}
