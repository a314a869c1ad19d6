// Key bindings: the text form stored in the settings ("ctrl+shift+space")
// and the list of Windows virtual-key codes the keyboard poller works on.
// Punctuation keys are named by their physical position and resolved through
// the active keyboard layout (platform::KeyLayout); without a layout the US
// positions apply.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"

namespace quorril::platform {
class KeyLayout;
}

namespace quorril::shortcuts {

using KeyList = std::vector<uint32_t>;

// The action of a registry entry; the prompt-mode actions carry the mode
// index 0 to 3 beside it.
enum class ShortcutAction : uint8_t {
  StartRecording = 0,
  StartRecordingCommand = 1,
  PasteLastTranscript = 2,
  StartRecordingLlmMode = 3,
  TransformSelectionLlmMode = 4,
  CancelRecording = 5,
  ToggleVoiceMode = 6,
};

// "StartRecording", "StartRecordingLlmMode(2)", ... as written in log lines.
std::string action_debug_text(ShortcutAction action, uint32_t index);
// StartRecording, StartRecordingCommand and StartRecordingLlmMode.
bool is_recording_action(ShortcutAction action);

// Binding text to key list. Parts are trimmed and lower-cased; empty parts
// are skipped and repeated keys dropped (first place kept). A text with any
// part outside the vocabulary gives an empty list, as does a blank text; the
// setters refuse the first and accept the second.
KeyList parse_binding(std::string_view text, platform::KeyLayout* layout = nullptr);
// One code's canonical name; codes without one give "key" and the number.
std::string vk_to_key_name(uint32_t vk, platform::KeyLayout* layout = nullptr);
// The names of the list joined with "+" (empty list: empty text).
std::string vk_list_to_key_names(const KeyList& keys, platform::KeyLayout* layout = nullptr);

// The layout registered in the application state (null: US positions).
platform::KeyLayout* active_layout(const AppHandle& app);

}  // namespace quorril::shortcuts
