/*
 * Reads and changes the wake phrases, both the five fixed ones in the settings and the one each
 * LLM mode carries, along with the listener switch, the silence timeout and the auto-enter flag. A
 * new phrase is normalised, measured and compared with the other phrases of both kinds before it
 * is saved. After a phrase is saved the listener is restarted, since it has to pick up the new
 * wording. The listener and the LLM settings are reached through the shortcut dependencies, a set
 * of callable members looked up from the app handle.
 */
#include "commands/wake_word.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "settings/settings.h"
#include "shortcuts/dependencies.h"
#include "wake_word/types.h"

namespace quorril::commands::wake_word {
namespace {

using quorril::shortcuts::shortcut_dependencies;
using quorril::wake_word::normalize_phrase;
using Field = std::string settings::AppSettings::*;

// Applies to the normalised phrase as counted by char_count: 50 passes, 51 is refused.
constexpr size_t kMaxPhraseChars = 50;

struct Phrase {
  const char* key;
  Field field;
};
// Serves the lookup by key and also the conflict checks, so a phrase without a row here would not
// be compared with new ones.
const std::array<Phrase, 5> kPhrases{{
    {"wake_word_record", &settings::AppSettings::wake_word_record},
    {"wake_word_command", &settings::AppSettings::wake_word_command},
    {"wake_word_cancel", &settings::AppSettings::wake_word_cancel},
    {"wake_word_validate", &settings::AppSettings::wake_word_validate},
    {"wake_word_submit", &settings::AppSettings::wake_word_submit},
}};

const Phrase* find_phrase(const std::string& key) {
  for (const auto& p : kPhrases) {
    if (key == p.key) return &p;
  }
  return nullptr;
}

// Measures after normalising, so spaces around the word do not count towards the limit. An empty
// word is accepted, and as it conflicts with nothing, setting it clears the phrase.
Result<std::string> normalised_word(const Invocation& inv) {
  auto word = string_arg(inv, "word");
  if (!word.ok()) return word.error();
  std::string n = normalize_phrase(*word);  // trimming is part of normalising
  if (quorril::wake_word::char_count(n) > kMaxPhraseChars)
    return Error("Wake word is too long (max 50 characters)");
  return n;
}

// Restarts the listener so it matches the saved phrases.
void restart_listener_if_running(const AppHandle& app) {
  // Reads the settings afresh, so callers save first. Either condition is enough: a listener that
  // is active, or one that is switched on in the settings but not active at the moment.
  const auto& n = shortcut_dependencies(app);
  if (n.wake_word_listener_active(app) || settings::load_settings(app).wake_word_enabled) {
    n.stop_wake_word_listener(app);
    n.start_wake_word_listener(app);
  }
}

// The type name only fills the message: -1 with "usize" gives "integer `-1`, expected usize".
Result<uint64_t> unsigned_arg(const Invocation& inv, std::string_view key, const char* type) {
  auto v = int_arg(inv, key);
  if (!v.ok()) return v.error();
  if (*v < 0) {
    return Error(fmt::format(
        "invalid args `{}` for command: invalid value: integer `{}`, expected {}", key, *v, type));
  }
  return static_cast<uint64_t>(*v);
}

Result<Json> save_change(const Invocation& inv,
                         const std::function<void(settings::AppSettings&)>& change) {
  auto r = settings::update_settings(inv.app, [&](settings::AppSettings& s) {
    change(s);
    return true;
  });
  if (!r.ok()) return r.error();
  return Json(nullptr);
}

}  // namespace

// Both sides are normalised before comparing, so spellings with the same normal form count as
// equal. Empty phrases are unset and are skipped on both sides; several actions may be without
// one.
Result<void> check_wake_word_conflict(const std::string& phrase,
                                      const std::vector<std::string>& others) {
  if (phrase.empty()) return {};
  const std::string p = normalize_phrase(phrase);
  for (const auto& other : others) {
    if (other.empty()) continue;
    if (normalize_phrase(other) == p)
      return Error("This trigger word is already used by another action");
  }
  return {};
}

Result<Json> get_phrase(const Invocation& inv, const std::string& key) {
  const Phrase* p = find_phrase(key);
  if (p == nullptr) return Error(fmt::format("unknown wake word {}", key));
  return Json(settings::load_settings(inv.app).*(p->field));
}

// Nothing is saved or restarted unless the word passes both the length and the conflict check.
Result<Json> set_phrase(const Invocation& inv, const std::string& key) {
  const Phrase* p = find_phrase(key);
  if (p == nullptr) return Error(fmt::format("unknown wake word {}", key));
  auto word = normalised_word(inv);
  if (!word.ok()) return word.error();
  const auto llm = shortcut_dependencies(inv.app).load_llm_settings(inv.app);
  // Carries the reason out of the callback, which can itself return only true or false.
  std::optional<Error> conflict;
  auto saved = settings::update_settings(inv.app, [&](settings::AppSettings& s) {
    std::vector<std::string> others;
    for (const auto& other : kPhrases) {
      // Skips the phrase being set, so saving the same word again is no conflict with itself. The
      // others come from the settings being updated, not from an earlier copy.
      if (other.field != p->field) others.push_back(s.*(other.field));
    }
    for (const auto& m : llm.modes) others.push_back(m.wake_word);
    if (auto c = check_wake_word_conflict(*word, others); !c.ok()) {
      conflict = c.error();
      // Leaves before the field is assigned, and false tells update_settings not to go through
      // with the change.
      return false;
    }
    s.*(p->field) = *word;
    return true;
  });
  // Looked at before the save result, so the caller gets the conflict message whatever
  // update_settings returns for an abandoned change.
  if (conflict) return *conflict;
  if (!saved.ok()) return saved.error();
  restart_listener_if_running(inv.app);
  return Json(nullptr);
}

Result<Json> get_wake_word_enabled(const Invocation& inv) {
  return Json(settings::load_settings(inv.app).wake_word_enabled);
}

// Saves first, then starts or stops the listener, then announces the new state; a failed save ends
// the command before the other two.
Result<Json> set_wake_word_enabled(const Invocation& inv) {
  auto enabled = bool_arg(inv, "enabled");
  if (!enabled.ok()) return enabled.error();
  const bool e = *enabled;
  auto saved = settings::update_settings(inv.app, [&](settings::AppSettings& s) {
    // Swaps the English submit phrase for the French one only when going from off to on, with a
    // language that starts with "fr" (such as "fr" or "fr-CA") and that exact phrase stored. A
    // phrase the user chose is kept, and sending true again while already on swaps nothing.
    if (e && !s.wake_word_enabled && s.language.rfind("fr", 0) == 0 &&
        s.wake_word_submit == "thank you jovrek") {
      s.wake_word_submit = "merci jovrek";
    }
    s.wake_word_enabled = e;
    return true;
  });
  if (!saved.ok()) return saved.error();
  const auto& n = shortcut_dependencies(inv.app);
  // Follows the requested value, not a change of it, so a repeated true calls start again.
  if (e) {
    n.start_wake_word_listener(inv.app);
  } else {
    n.stop_wake_word_listener(inv.app);
  }
  (void)inv.app.events()->emit_all("wake-word-enabled-changed", e);
  return Json(nullptr);
}

Result<Json> get_llm_mode_wake_word(const Invocation& inv) {
  auto index = unsigned_arg(inv, "index", "usize");
  if (!index.ok()) return index.error();
  const auto llm = shortcut_dependencies(inv.app).load_llm_settings(inv.app);
  // Negative indexes are already refused, so this one comparison suffices. With three modes, index
  // 2 is answered and 3 gives "Prompt 3 not found".
  if (*index >= llm.modes.size()) return Error(fmt::format("Prompt {} not found", *index));
  return Json(llm.modes[*index].wake_word);
}

// Checks the word against the fixed phrases and the other modes, then saves through the LLM
// settings instead of update_settings.
Result<Json> set_llm_mode_wake_word(const Invocation& inv) {
  auto index = unsigned_arg(inv, "index", "usize");
  if (!index.ok()) return index.error();
  auto word = normalised_word(inv);
  if (!word.ok()) return word.error();
  const settings::AppSettings s = settings::load_settings(inv.app);
  const auto& n = shortcut_dependencies(inv.app);
  const auto llm = n.load_llm_settings(inv.app);
  std::vector<std::string> others;
  for (const auto& p : kPhrases) others.push_back(s.*(p.field));
  for (size_t i = 0; i < llm.modes.size(); ++i) {
    // The mode's own phrase is left out, so it can be saved again unchanged.
    if (i != *index) others.push_back(llm.modes[i].wake_word);
  }
  if (auto c = check_wake_word_conflict(*word, others); !c.ok()) return c.error();
  // Comes after the conflict check, so a word already in use is reported first even when the index
  // is out of range.
  if (*index >= llm.modes.size()) return Error(fmt::format("Prompt {} not found", *index));
  if (auto r = n.save_llm_mode_wake_word(inv.app, static_cast<size_t>(*index), *word); !r.ok()) {
    return Error(fmt::format("Failed to save settings: {}", r.error().full()));
  }
  restart_listener_if_running(inv.app);
  return Json(nullptr);
}

Result<Json> get_silence_timeout_ms(const Invocation& inv) {
  return Json(settings::load_settings(inv.app).silence_timeout_ms);
}

Result<Json> set_silence_timeout_ms(const Invocation& inv) {
  auto value = unsigned_arg(inv, "value", "u64");
  if (!value.ok()) return value.error();
  // 0 is kept as a value of its own; anything else is pulled into 500 to 5000. So 200 is stored as
  // 500, 1200 as itself and 9000 as 5000. The reply is null either way, and the getter shows what
  // was stored.
  const uint64_t stored = *value == 0 ? 0 : std::clamp<uint64_t>(*value, 500, 5000);
  return save_change(inv, [&](settings::AppSettings& s) { s.silence_timeout_ms = stored; });
}

Result<Json> get_auto_enter_after_wake_word(const Invocation& inv) {
  return Json(settings::load_settings(inv.app).auto_enter_after_wake_word);
}

// Saves the flag without restarting the listener, unlike the phrase setters.
Result<Json> set_auto_enter_after_wake_word(const Invocation& inv) {
  auto enabled = bool_arg(inv, "enabled");
  if (!enabled.ok()) return enabled.error();
  return save_change(inv,
                     [&](settings::AppSettings& s) { s.auto_enter_after_wake_word = *enabled; });
}

}  // namespace quorril::commands::wake_word

QUORRIL_REGISTER_COMMANDS(wake_word) {
  using namespace quorril::commands::wake_word;
  // These names must match the keys of kPhrases; one that does not would register but answer
  // "unknown wake word".
  for (const char* key : {"wake_word_record", "wake_word_command", "wake_word_cancel",
                          "wake_word_validate", "wake_word_submit"}) {
    std::string k = key;
    table.add_sync("get_" + k,
                   [k](const quorril::commands::Invocation& inv) { return get_phrase(inv, k); });
    table.add_sync("set_" + k,
                   [k](const quorril::commands::Invocation& inv) { return set_phrase(inv, k); });
  }
  table.add_sync("get_wake_word_enabled", get_wake_word_enabled);
  table.add_sync("set_wake_word_enabled", set_wake_word_enabled);
  table.add_sync("get_llm_mode_wake_word", get_llm_mode_wake_word);
  table.add_sync("set_llm_mode_wake_word", set_llm_mode_wake_word);
  table.add_sync("get_silence_timeout_ms", get_silence_timeout_ms);
  table.add_sync("set_silence_timeout_ms", set_silence_timeout_ms);
  table.add_sync("get_auto_enter_after_wake_word", get_auto_enter_after_wake_word);
  table.add_sync("set_auto_enter_after_wake_word", set_auto_enter_after_wake_word);
}
