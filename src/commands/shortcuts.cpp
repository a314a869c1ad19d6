/*
 * Answers the commands that read and change the stored key bindings, and the ones that switch
 * suspension and capture. A constant table ties each settings key to its field, action and index.
 * Getters go from the key to the stored text, while setters pass through one helper that parses,
 * saves and then registers the keys. The transform commands turn an index into such a key and join
 * the same path. Suspension and capture leave the settings alone and work on flags in the shortcut
 * state shared through the app handle.
 */
#include "commands/shortcuts.h"

#include <fmt/format.h>

#include <array>

#include "settings/settings.h"
#include "shortcuts/registry.h"
#include "shortcuts/types.h"

namespace quorril::commands::shortcuts {
namespace {

using quorril::shortcuts::ShortcutAction;

// One row of the binding table. The field says where the text is stored; action and index together
// tell register_binding which binding the keys belong to.
struct Binding {
  const char* key;  // settings key; also the getter and setter names' stem
  std::string settings::AppSettings::*field;
  ShortcutAction action;
  // Counts from 0 while the key names count from 1, so llm_mode_3_shortcut has index 2. Actions
  // with a single binding use 0.
  uint32_t index;
};

// A key must have a row here to be readable or settable; without one both paths answer "unknown
// binding".
const std::array<Binding, 13> kBindings{{
    {"record_shortcut", &settings::AppSettings::record_shortcut, ShortcutAction::StartRecording, 0},
    {"last_transcript_shortcut", &settings::AppSettings::last_transcript_shortcut,
     ShortcutAction::PasteLastTranscript, 0},
    {"command_shortcut", &settings::AppSettings::command_shortcut,
     ShortcutAction::StartRecordingCommand, 0},
    {"cancel_shortcut", &settings::AppSettings::cancel_shortcut, ShortcutAction::CancelRecording,
     0},
    {"llm_mode_1_shortcut", &settings::AppSettings::llm_mode_1_shortcut,
     ShortcutAction::StartRecordingLlmMode, 0},
    {"llm_mode_2_shortcut", &settings::AppSettings::llm_mode_2_shortcut,
     ShortcutAction::StartRecordingLlmMode, 1},
    {"llm_mode_3_shortcut", &settings::AppSettings::llm_mode_3_shortcut,
     ShortcutAction::StartRecordingLlmMode, 2},
    {"llm_mode_4_shortcut", &settings::AppSettings::llm_mode_4_shortcut,
     ShortcutAction::StartRecordingLlmMode, 3},
    {"llm_transform_1_shortcut", &settings::AppSettings::llm_transform_1_shortcut,
     ShortcutAction::TransformSelectionLlmMode, 0},
    {"llm_transform_2_shortcut", &settings::AppSettings::llm_transform_2_shortcut,
     ShortcutAction::TransformSelectionLlmMode, 1},
    {"llm_transform_3_shortcut", &settings::AppSettings::llm_transform_3_shortcut,
     ShortcutAction::TransformSelectionLlmMode, 2},
    {"llm_transform_4_shortcut", &settings::AppSettings::llm_transform_4_shortcut,
     ShortcutAction::TransformSelectionLlmMode, 3},
    {"voice_mode_toggle_shortcut", &settings::AppSettings::voice_mode_toggle_shortcut,
     ShortcutAction::ToggleVoiceMode, 0},
}};

// Compares text, not pointers. The result points into the constant table, so callers may keep it;
// null means no such key.
const Binding* find_binding(const std::string& key) {
  for (const auto& b : kBindings) {
    if (key == b.key) return &b;
  }
  return nullptr;
}

// True for the empty string as well as for whitespace alone.
bool blank(const std::string& s) { return s.find_first_not_of(" \t\n\r\f\v") == std::string::npos; }

// Saves before registering, so a failed save leaves the registered keys as they were.
Result<Json> store_binding(const Invocation& inv, const Binding& b) {
  auto text = string_arg(inv, "binding");
  if (!text.ok()) return text.error();
  platform::KeyLayout* layout = quorril::shortcuts::active_layout(inv.app);
  quorril::shortcuts::KeyList keys = quorril::shortcuts::parse_binding(*text, layout);
  // An empty key list has two causes. Blank text such as "  " goes on and registers an empty list,
  // which is how a binding is cleared; text that yields no keys is refused.
  if (keys.empty() && !blank(*text)) return Error("Invalid shortcut");
  // Uses the same layout as the parse, so the names stored describe the keys just read.
  std::string normalised = quorril::shortcuts::vk_list_to_key_names(keys, layout);
  auto saved = settings::update_settings(inv.app, [&](settings::AppSettings& s) {
    s.*(b.field) = normalised;
    return true;
  });
  if (!saved.ok()) return saved.error();
  // The list is moved away here, so it must come after the names have been made from it.
  quorril::shortcuts::register_binding(inv.app, b.action, b.index, std::move(keys));
  return Json(normalised);
}

// The transform index: an unsigned integer (the argument check), above 3
// refused with "Invalid mode index".
Result<size_t> transform_index(const Invocation& inv) {
  auto index = int_arg(inv, "index");
  if (!index.ok()) return index.error();
  // Tested before the cast, since -1 as size_t would turn into a huge index and get the wrong
  // message.
  if (*index < 0) {
    return Error(fmt::format(
        "invalid args `index` for command: invalid value: integer `{}`, expected usize", *index));
  }
  if (*index > 3) return Error("Invalid mode index");
  return static_cast<size_t>(*index);
}

}  // namespace

Result<Json> get_binding(const Invocation& inv, const std::string& key) {
  const Binding* b = find_binding(key);
  if (b == nullptr) return Error(fmt::format("unknown binding {}", key));
  settings::AppSettings s = settings::load_settings(inv.app);
  return Json(s.*(b->field));
}

Result<Json> set_binding(const Invocation& inv, const std::string& key) {
  const Binding* b = find_binding(key);
  if (b == nullptr) return Error(fmt::format("unknown binding {}", key));
  return store_binding(inv, *b);
}

// The accepted indexes 0 to 3 become the key numbers 1 to 4: index 2 reads
// llm_transform_3_shortcut.
Result<Json> get_llm_transform_shortcut(const Invocation& inv) {
  auto index = transform_index(inv);
  if (!index.ok()) return index.error();
  return get_binding(inv, fmt::format("llm_transform_{}_shortcut", *index + 1));
}

Result<Json> set_llm_transform_shortcut(const Invocation& inv) {
  auto index = transform_index(inv);
  if (!index.ok()) return index.error();
  return set_binding(inv, fmt::format("llm_transform_{}_shortcut", *index + 1));
}

// A plain flag, not a count: one resume undoes several suspends.
Result<Json> suspend_transcription(const Invocation& inv) {
  quorril::shortcuts::shortcut_state(inv.app).suspended.store(true);
  return Json(nullptr);
}

Result<Json> resume_transcription(const Invocation& inv) {
  quorril::shortcuts::shortcut_state(inv.app).suspended.store(false);
  return Json(nullptr);
}

Result<Json> start_shortcut_capture(const Invocation& inv) {
  auto& state = quorril::shortcuts::shortcut_state(inv.app);
  {
    // The mutex guards the key list alone; the flags are atomics and are set outside it.
    std::lock_guard lock(state.captured_mu);
    state.captured_keys.clear();
  }
  // Raised after the clearing, so that the new capture does not begin with keys left from an
  // earlier one.
  state.capture_mode.store(true);
  return Json(state.polling_started.load());
}

Result<Json> stop_shortcut_capture(const Invocation& inv) {
  auto& state = quorril::shortcuts::shortcut_state(inv.app);
  // Lowered before the clearing, so a key recorded between the two steps is wiped too.
  state.capture_mode.store(false);
  {
    std::lock_guard lock(state.captured_mu);
    state.captured_keys.clear();
  }
  return Json(nullptr);
}

}  // namespace quorril::commands::shortcuts

QUORRIL_REGISTER_COMMANDS(shortcuts) {
  using namespace quorril::commands::shortcuts;
  // The transform keys are left out because their commands take an index instead of having a name
  // each.
  for (const char* key :
       {"record_shortcut", "last_transcript_shortcut", "command_shortcut", "cancel_shortcut",
        "llm_mode_1_shortcut", "llm_mode_2_shortcut", "llm_mode_3_shortcut", "llm_mode_4_shortcut",
        "voice_mode_toggle_shortcut"}) {
    // Captured by value below, as the handlers run long after this loop has ended.
    std::string k = key;
    table.add_sync("get_" + k,
                   [k](const quorril::commands::Invocation& inv) { return get_binding(inv, k); });
    table.add_sync("set_" + k,
                   [k](const quorril::commands::Invocation& inv) { return set_binding(inv, k); });
  }
  table.add_sync("get_llm_transform_shortcut", get_llm_transform_shortcut);
  table.add_sync("set_llm_transform_shortcut", set_llm_transform_shortcut);
  table.add_sync("suspend_transcription", suspend_transcription);
  table.add_sync("resume_transcription", resume_transcription);
  table.add_sync("start_shortcut_capture", start_shortcut_capture);
  table.add_sync("stop_shortcut_capture", stop_shortcut_capture);
}
