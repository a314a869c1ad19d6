/*
 * Converts the language-model connection settings to JSON and back, and keeps them in one file in
 * the application's data directory. Reading is strict about types but lets most keys be absent, so
 * files with fewer keys still load. A load then fills in a first mode and wake words, derives
 * newer fields from the keys the document lacks, and saves the result if anything changed. Load,
 * update and the public lock work under a per-file update lock, so that a read and the save that
 * follows it form one step.
 */
#include "llm/connect_settings.h"

#include <fmt/format.h>

#include "core/fs.h"
#include "core/ignorable.h"
#include "core/json_io.h"
#include "core/record_file.h"
#include "dictionary/unicode.h"

namespace quorril::llm {

// Copied into the "General" mode when the settings hold no usable prompt of their own. The mode is
// saved with its own copy, so editing this text does not alter modes already in a file. The
// double-brace placeholders are stored as written.
const char* const kDefaultCorrectionPrompt =
    "<role>\n"
    "Your role is to correct a transcription produced by an ASR. You are not a conversational "
    "assistant.\n"
    "</role>\n"
    "\n"
    "<instructions>\n"
    "Correct only the following text according to these strict rules:\n"
    "- Correct spelling and grammar.\n"
    "- Remove repetitions and hesitations.\n"
    "- Replace misrecognized words only if they are phonetically similar to a word from the "
    "dictionary. Here are "
    "the dictionary words: <lexicon>{{DICTIONARY}}</lexicon>\n"
    "- Structure the text into paragraphs or bullet points only if it clearly improves "
    "readability.\n"
    "- Never modify the meaning or the content.\n"
    "- Do not answer questions and do not comment on them.\n"
    "- Remove all '*' characters and never add any.\n"
    "- Do not generate any comment or introduction.\n"
    "- If you do not know or if there is nothing to modify, return the transcription as is.\n"
    "</instructions>\n"
    "\n"
    "<input>{{TRANSCRIPT}}</input>\n";

const char* provider_name(LLMProvider provider) {
  // Any value other than Remote is written as "local".
  return provider == LLMProvider::Remote ? "remote" : "local";
}

std::optional<LLMProvider> parse_provider(std::string_view text) {
  // The match is exact and case-sensitive: "Remote" gives nullopt, which provider_field turns into
  // an error.
  if (text == "local") return LLMProvider::Local;
  if (text == "remote") return LLMProvider::Remote;
  return std::nullopt;
}

// ---- writing -------------------------------------------------------------------

nlohmann::ordered_json llm_connect_settings_to_json(const LLMConnectSettings& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["url"] = s.url;
  // An empty top-level model or prompt is left out, and the reader accepts its absence. This is
  // how a prompt moved into a mode by the load disappears from the file.
  if (!s.model.empty()) j["model"] = s.model;
  if (!s.prompt.empty()) j["prompt"] = s.prompt;
  auto modes = nlohmann::ordered_json::array();
  for (const auto& m : s.modes) {
    nlohmann::ordered_json mj = nlohmann::ordered_json::object();
    mj["name"] = m.name;
    mj["prompt"] = m.prompt;
    mj["model"] = m.model;
    mj["provider"] = provider_name(m.provider);
    mj["wake_word"] = m.wake_word;
    modes.push_back(std::move(mj));
  }
  j["modes"] = std::move(modes);
  j["active_mode_index"] = s.active_mode_index;
  j["onboarding_completed"] = s.onboarding_completed;
  j["enabled"] = s.enabled;
  j["remote_url"] = s.remote_url;
  j["remote_privacy_acknowledged"] = s.remote_privacy_acknowledged;
  nlohmann::ordered_json cj = nlohmann::ordered_json::object();
  cj["provider"] = provider_name(s.command.provider);
  cj["model"] = s.command.model;
  cj["enabled"] = s.command.enabled;
  j["command"] = std::move(cj);
  return j;
}

std::string serialize_llm_connect_settings(const LLMConnectSettings& settings) {
  // Compact output: -1 turns indentation off and false keeps non-ASCII characters as they are.
  // With the replace handler, invalid UTF-8 in a setting becomes U+FFFD instead of throwing.
  return llm_connect_settings_to_json(settings).dump(
      -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string llm_connect_settings_to_pretty(const LLMConnectSettings& settings) {
  return json::to_pretty_json(llm_connect_settings_to_json(settings));
}

// ---- reading -------------------------------------------------------------------

namespace {

template <typename J>
const char* type_name(const J& v) {
  return v.type_name();
}

// The key must exist, since at() throws on a missing one; callers test contains() first. `where`
// is appended to the message to locate the value: a number as the name of the third mode gives
// "invalid type: number, expected a string for `name` in modes[2]".
template <typename J>
Result<std::string> text_field(const J& obj, const char* key, const char* where) {
  const auto& v = obj.at(key);
  if (!v.is_string())
    return Error(
        fmt::format("invalid type: {}, expected a string for `{}`{}", type_name(v), key, where));
  return v.template get<std::string>();
}

template <typename J>
Result<bool> bool_field(const J& obj, const char* key, const char* where) {
  const auto& v = obj.at(key);
  if (!v.is_boolean())
    return Error(
        fmt::format("invalid type: {}, expected a boolean for `{}`{}", type_name(v), key, where));
  return v.template get<bool>();
}

template <typename J>
Result<LLMProvider> provider_field(const J& obj, const char* key, const char* where) {
  auto t = text_field(obj, key, where);
  // A wrong type is reported by text_field, an unknown word by the message below; neither falls
  // back to a default provider.
  if (!t) return std::move(t).error();
  auto p = parse_provider(*t);
  if (!p) return Error(fmt::format("unknown variant `{}`, expected `local` or `remote`", *t));
  return *p;
}

template <typename J>
Result<LLMMode> read_mode(const J& v, size_t index) {
  if (!v.is_object())
    return Error(
        fmt::format("invalid type: {}, expected a mode object at modes[{}]", type_name(v), index));
  std::string where = fmt::format(" in modes[{}]", index);
  LLMMode m;
  // Presence of all three is tested before any type, so a missing `model` is reported ahead of a
  // `name` of the wrong type, and the at() calls below cannot throw.
  for (const char* key : {"name", "prompt", "model"}) {
    if (!v.contains(key)) return Error(fmt::format("missing field `{}`{}", key, where));
  }
  auto name = text_field(v, "name", where.c_str());
  if (!name) return std::move(name).error();
  auto prompt = text_field(v, "prompt", where.c_str());
  if (!prompt) return std::move(prompt).error();
  auto model = text_field(v, "model", where.c_str());
  if (!model) return std::move(model).error();
  m.name = std::move(*name);
  m.prompt = std::move(*prompt);
  m.model = std::move(*model);
  // Provider and wake word may be absent; the mode then keeps the defaults of LLMMode. A wake word
  // left empty is filled in by the load.
  if (v.contains("provider")) {
    auto p = provider_field(v, "provider", where.c_str());
    if (!p) return std::move(p).error();
    m.provider = *p;
  }
  if (v.contains("wake_word")) {
    auto w = text_field(v, "wake_word", where.c_str());
    if (!w) return std::move(w).error();
    m.wake_word = std::move(*w);
  }
  return m;
}

// Shared by both JSON flavours, so the public overloads accept the same input and give the same
// errors. The first error ends the reading and no partial settings are returned. Unknown keys are
// ignored. A missing key keeps the default, but a key that is present with null is a type error.
template <typename J>
Result<LLMConnectSettings> read_settings(const J& v) {
  if (!v.is_object())
    return Error(fmt::format("invalid type: {}, expected the settings object", type_name(v)));
  LLMConnectSettings s;
  const char* top = "";
  // Writes to `out` only after the value has passed its type check; a missing key counts as
  // success.
  auto text = [&](const char* key, std::string& out) -> Result<void> {
    if (!v.contains(key)) return {};
    auto t = text_field(v, key, top);
    if (!t) return std::move(t).error();
    out = std::move(*t);
    return {};
  };
  auto flag = [&](const J& obj, const char* key, bool& out, const char* where) -> Result<void> {
    if (!obj.contains(key)) return {};
    auto b = bool_field(obj, key, where);
    if (!b) return std::move(b).error();
    out = *b;
    return {};
  };
  if (auto r = text("url", s.url); !r) return std::move(r).error();
  if (auto r = text("model", s.model); !r) return std::move(r).error();
  if (auto r = text("prompt", s.prompt); !r) return std::move(r).error();
  if (v.contains("modes")) {
    const auto& modes = v.at("modes");
    if (!modes.is_array())
      return Error(
          fmt::format("invalid type: {}, expected a sequence for `modes`", type_name(modes)));
    // One bad mode fails the whole record; skipping it would shift the modes after it and make
    // active_mode_index point at another one.
    for (size_t i = 0; i < modes.size(); ++i) {
      auto m = read_mode(modes.at(i), i);
      if (!m) return std::move(m).error();
      s.modes.push_back(std::move(*m));
    }
  }
  if (v.contains("active_mode_index")) {
    const auto& idx = v.at("active_mode_index");
    if (!idx.is_number())
      return Error(
          fmt::format("invalid type: {}, expected u64 for `active_mode_index`", type_name(idx)));
    // The unsigned test comes first because values above the int64 maximum fit only there. The
    // second branch takes non-negative numbers stored as signed, as in a document built in code
    // from an int. -1 and 1.5 reach the error. The index is not compared with the number of modes
    // here, so its users must check the range.
    if (idx.is_number_unsigned()) {
      s.active_mode_index = idx.template get<uint64_t>();
    } else if (idx.is_number_integer() && idx.template get<int64_t>() >= 0) {
      s.active_mode_index = static_cast<uint64_t>(idx.template get<int64_t>());
    } else {
      return Error(
          fmt::format("invalid value: {}, expected u64 for `active_mode_index`", idx.dump()));
    }
  }
  if (auto r = flag(v, "onboarding_completed", s.onboarding_completed, top); !r)
    return std::move(r).error();
  if (auto r = flag(v, "enabled", s.enabled, top); !r) return std::move(r).error();
  if (auto r = text("remote_url", s.remote_url); !r) return std::move(r).error();
  if (auto r = flag(v, "remote_privacy_acknowledged", s.remote_privacy_acknowledged, top); !r)
    return std::move(r).error();
  if (v.contains("command")) {
    const auto& c = v.at("command");
    if (!c.is_object())
      return Error(fmt::format("invalid type: {}, expected an object for `command`", type_name(c)));
    const char* where = " in command";
    if (c.contains("provider")) {
      auto p = provider_field(c, "provider", where);
      if (!p) return std::move(p).error();
      s.command.provider = *p;
    }
    if (c.contains("model")) {
      auto m = text_field(c, "model", where);
      if (!m) return std::move(m).error();
      s.command.model = std::move(*m);
    }
    if (auto r = flag(c, "enabled", s.command.enabled, where); !r) return std::move(r).error();
  }
  return s;
}

}  // namespace

Result<LLMConnectSettings> read_llm_connect_settings(const nlohmann::json& value) {
  return read_settings(value);
}
Result<LLMConnectSettings> read_llm_connect_settings(const nlohmann::ordered_json& value) {
  return read_settings(value);
}

Result<LLMConnectSettings> parse_llm_connect_settings(std::string_view text) {
  // Duplicate keys are refused because with two values for one setting it would be unclear which
  // one counts.
  auto doc = json::parse_json_strict(text, json::ParseOptions{.reject_duplicate_keys = true});
  if (!doc) return std::move(doc).error();
  return read_settings(*doc);
}

// ---- the file ---------------------------------------------------------------------

Result<std::filesystem::path> llm_connect_settings_path(const AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return std::move(dir).error();
  // Asking for the path creates the directory, even when the caller only wants to read or lock, so
  // a later save finds it in place.
  if (auto made = fs::create_dir_all(*dir); !made) return std::move(made).error();
  return *dir / kLlmConnectFileName;
}

namespace {

constexpr const char* kFileTarget = "quorril_lib::llm::connect_settings";

// A file the loader can take as it is (an older layout included); anything
// else is moved aside before a save replaces it.
bool reads_as_llm_connect_settings(const std::string& text) {
  // These are the same two tests the load applies before it takes the text, so a change to one
  // place needs the same change in the other.
  return json::is_valid_utf8(text) && parse_llm_connect_settings(text).ok();
}

Result<fs::RecordFile> llm_connect_file(const AppHandle& app) {
  auto path = llm_connect_settings_path(app);
  if (!path) return std::move(path).error();
  return fs::RecordFile(*path, reads_as_llm_connect_settings, kFileTarget);
}

}  // namespace

Result<void> save_llm_connect_settings(const AppHandle& app, const LLMConnectSettings& settings) {
  auto file = llm_connect_file(app);
  if (!file) return std::move(file).error();
  // An unreadable clock passes 0 instead of failing the save.
  return file->save(llm_connect_settings_to_pretty(settings), app.unix_seconds().value_or(0));
}

// Loads, changes and saves under one hold of the lock, so `change` runs with it held and sees
// upgraded settings. Returning false skips the save, yet any edits `change` made are still in the
// returned value. A file that cannot be read is no error here: the load supplies defaults and
// `change` works on those.
Result<LLMConnectSettings> update_llm_connect_settings(
    const AppHandle& app, const std::function<bool(LLMConnectSettings&)>& change) {
  auto file = llm_connect_file(app);
  if (!file) return std::move(file).error();
  auto hold = file->lock_for_update();
  LLMConnectSettings settings = load_llm_connect_settings(app);
  if (!change(settings)) return settings;
  if (auto saved = save_llm_connect_settings(app, settings); !saved)
    return std::move(saved).error();
  return settings;
}

std::unique_lock<std::recursive_mutex> lock_llm_connect_settings(const AppHandle& app) {
  auto path = llm_connect_settings_path(app);
  // Without a path the returned lock owns no mutex, so a caller that depends on exclusion must
  // test owns_lock(). Otherwise the mutex is recursive, and the same thread may call the load
  // while holding it.
  if (!path) return {};
  return std::unique_lock(fs::file_update_lock(*path));
}

namespace {

// Records which keys the document really had. The parsed settings cannot tell this, since a
// missing `enabled` and an explicit value equal to the default look the same there.
struct DocumentKeys {
  bool command = false;
  bool enabled = false;
  bool command_enabled = false;
};

template <typename J>
DocumentKeys keys_of(const J& doc) {
  DocumentKeys k;
  if (!doc.is_object()) return k;
  k.command = doc.contains("command");
  k.enabled = doc.contains("enabled");
  if (k.command) {
    const auto& c = doc.at("command");
    // A `command` that is not an object counts as present but without `enabled`.
    k.command_enabled = c.is_object() && c.contains("enabled");
  }
  return k;
}

// Fills the fields whose keys are absent and returns whether the settings need saving. Explicit
// values stay: a file with "enabled": false keeps it even after onboarding. The writer puts all
// these keys in the file, so once the result is saved the next load finds nothing to do here.
bool migrate(LLMConnectSettings& s, const DocumentKeys& k) {
  bool changed = false;
  if (!k.command && s.onboarding_completed) {
    const LLMMode* active = nullptr;
    // The stored index may be out of range: with 2 modes and index 5, the first mode is used. With
    // no modes at all, the command's provider and model stay as they are.
    if (s.active_mode_index < s.modes.size()) {
      active = &s.modes[static_cast<size_t>(s.active_mode_index)];
    } else if (!s.modes.empty()) {
      active = &s.modes.front();
    }
    if (active != nullptr) {
      s.command.provider = active->provider;
      s.command.model = active->model;
    }
    changed = true;
  }
  if (!k.enabled) {
    // Without the key, the feature counts as enabled exactly when onboarding was completed; the
    // command's own switch below follows the same rule.
    s.enabled = s.onboarding_completed;
    changed = true;
  }
  if (!k.command_enabled) {
    s.command.enabled = s.onboarding_completed;
    changed = true;
  }
  return changed;
}

bool has_non_white_space(std::string_view text) { return !text::trim(text).empty(); }

}  // namespace

bool migrate_llm_connect_settings(LLMConnectSettings& settings, const nlohmann::json* document) {
  // A null document counts as one that has none of the keys, so both switches are then set from
  // onboarding_completed.
  return migrate(settings, document != nullptr ? keys_of(*document) : DocumentKeys{});
}
bool migrate_llm_connect_settings(LLMConnectSettings& settings,
                                  const nlohmann::ordered_json* document) {
  return migrate(settings, document != nullptr ? keys_of(*document) : DocumentKeys{});
}

// Returns usable settings whatever happens to the file: read, parse and save failures end in
// defaults or a warning, not in an error for the caller. May write the file, so it is more than a
// plain read.
LLMConnectSettings load_llm_connect_settings(const AppHandle& app) {
  auto path = llm_connect_settings_path(app);
  if (!path) return LLMConnectSettings{};
  // The upgrades below are saved: the whole load is one load-change-save.
  std::lock_guard hold(fs::file_update_lock(*path));

  LLMConnectSettings settings;
  std::optional<nlohmann::ordered_json> document;
  auto text = fs::read_file(*path);
  if (!text || !json::is_valid_utf8(*text)) {
    // A missing file also lands here. `document` stays empty, so the migration below reports a
    // change and the completed settings are saved after these plain defaults.
    warn_if_failed(save_llm_connect_settings(app, LLMConnectSettings{}),
                   "quorril_lib::llm::connect_settings",
                   "Failed to write the default language-model settings");
  } else {
    auto parsed = parse_llm_connect_settings(*text);
    if (parsed) settings = std::move(*parsed);
    // The migration looks at the keys the file has, even when the record
    // itself could not be read.
    auto doc = json::parse_json_strict(*text);
    if (doc) document = std::move(*doc);
  }

  bool changed = false;
  // A file with only a top-level prompt and model gets them as its first mode; a prompt of nothing
  // but white space is replaced by the default one. The top-level prompt is then cleared so that
  // it is not kept twice, while the model stays. The index returns to 0, the one valid position.
  if (settings.modes.empty()) {
    LLMMode general;
    general.name = "General";
    general.prompt =
        has_non_white_space(settings.prompt) ? settings.prompt : kDefaultCorrectionPrompt;
    general.model = settings.model;
    general.provider = LLMProvider::Local;
    general.wake_word = "jovrek general";
    settings.modes.push_back(std::move(general));
    settings.active_mode_index = 0;
    settings.prompt.clear();
    changed = true;
  }
  for (auto& m : settings.modes) {
    if (m.wake_word.empty()) {
      // A mode named "Email" gets the wake word "jovrek email". Wake words already set are kept,
      // even if the name has changed since.
      m.wake_word = "jovrek " + text::to_lower(m.name);
      changed = true;
    }
  }
  // Must follow the creation of the first mode, because the migration may copy the active mode's
  // provider and model into the command settings.
  if (migrate_llm_connect_settings(settings, document ? &*document : nullptr)) changed = true;
  if (changed) {
    // A failed save is only logged: the caller still gets the upgraded settings, and the next load
    // upgrades the old file again.
    warn_if_failed(save_llm_connect_settings(app, settings), "quorril_lib::llm::connect_settings",
                   "Failed to save the upgraded language-model settings");
  }
  return settings;
}

// Keeps the order and any duplicates, so position i in the result is the name of modes[i].
std::vector<std::string> collect_prompt_mode_names(const std::vector<LLMMode>& modes) {
  std::vector<std::string> names;
  names.reserve(modes.size());
  for (const auto& m : modes) names.push_back(m.name);
  return names;
}

}  // namespace quorril::llm
