// The configuration-export file (extension ".quorril"): one JSON text that the
// pages write and read themselves, and that the command-line import reads
// here. Only the reading side exists natively; nothing here serialises the
// top-level record.
//
// Reading rules, shared by every record of the file:
//  - a record is a JSON object (keys matched exactly, unknown keys skipped,
//    missing keys take the record's default) or a JSON array of its values in
//    declaration order (shorter arrays leave the rest at their defaults,
//    longer ones are refused);
//  - values are strict: a text takes only a string, a flag only true/false,
//    an integer only a JSON integer (no fraction, no exponent) within its
//    width; optional fields take null as "none";
//  - one refused value anywhere refuses the whole file.
// All functions are pure: no file, no setting, no log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_io.h"
#include "core/result.h"
#include "formatting_rules/types.h"
#include "llm/connect_settings.h"
#include "settings/settings.h"

namespace quorril::config {

using Json = json::Json;

inline constexpr const char* kInvalidFileFormat = "Error: Invalid file format.";
inline constexpr uint32_t kMaxSupportedVersion = 1;

// The general settings category. Defaults are those of the export format,
// which differ from settings.json in one place: streaming_preview is false.
struct SystemSettings {
  std::string record_mode = "push_to_talk";
  std::string overlay_mode = "recording";
  std::string overlay_position = "bottom";
  bool api_enabled = false;
  uint16_t api_port = 4800;
  bool copy_to_clipboard = false;
  settings::PasteMethod paste_method = settings::PasteMethod::CtrlV;
  bool auto_insert = true;
  bool persist_history = false;
  std::string language = "default";
  bool sound_enabled = true;
  uint8_t sound_volume = 50;
  bool lower_output_while_recording = false;
  uint8_t output_volume_while_recording = 50;
  std::string log_level = "info";
  bool show_in_dock = true;
  bool streaming_preview = false;
  std::string overlay_size = "small";
  uint32_t streaming_text_width = 450;
  uint32_t streaming_font_size = 11;
  uint32_t streaming_max_lines = 5;
  std::string result_panel_mode = "command";
  uint64_t result_panel_duration_secs = 5;
  bool operator==(const SystemSettings&) const = default;
};
SystemSettings default_system_settings();

struct ShortcutSettings {
  std::string record_shortcut = "ctrl+space";
  std::string last_transcript_shortcut = "ctrl+shift+space";
  std::string command_shortcut = "ctrl+shift+x";
  std::string llm_mode_1_shortcut = "ctrl+shift+1";
  std::string llm_mode_2_shortcut = "ctrl+shift+2";
  std::string llm_mode_3_shortcut = "ctrl+shift+3";
  std::string llm_mode_4_shortcut = "ctrl+shift+4";
  std::string llm_transform_1_shortcut = "ctrl+alt+shift+1";
  std::string llm_transform_2_shortcut = "ctrl+alt+shift+2";
  std::string llm_transform_3_shortcut = "ctrl+alt+shift+3";
  std::string llm_transform_4_shortcut = "ctrl+alt+shift+4";
  std::string voice_mode_toggle_shortcut = "ctrl+shift+0";
  std::string cancel_shortcut = "ctrl+backspace";
  bool operator==(const ShortcutSettings&) const = default;
};
ShortcutSettings default_shortcut_settings();

struct VoiceModeSettings {
  bool wake_word_enabled = false;
  std::string wake_word_record = "ok jovrek";
  std::string wake_word_command = "jovrek command";
  std::string wake_word_cancel = "jovrek cancel";
  std::string wake_word_validate = "jovrek validate";
  std::string wake_word_submit = "thank you jovrek";
  bool auto_enter_after_wake_word = false;
  uint64_t silence_timeout_ms = 1500;
  bool operator==(const VoiceModeSettings&) const = default;
};
VoiceModeSettings default_voice_mode_settings();

struct SmartMicSettings {
  bool smartmic_enabled = false;
  uint16_t smartmic_port = 4801;
  bool smartmic_relay_enabled = false;
  std::optional<std::string> smartmic_relay_url;
  bool smartmic_machine_id_enabled = false;
  std::optional<std::string> smartmic_machine_id;
  std::optional<uint64_t> smartmic_token_ttl_hours;
  std::optional<std::string> smartmic_bind_address;
  bool operator==(const SmartMicSettings&) const = default;
};

// The `llm_connect` category is the language-model settings record of
// llm_connect.json, read here by the export file's rules.
using llm::LLMCommandSettings;
using llm::LLMConnectSettings;
using llm::LLMMode;
using llm::LLMProvider;

// The dictionary category: a list of words, or dictionary.json's layout (an
// object whose keys are the words, each with a list of strings). Words keep
// the order in which the file gives them.
struct DictionaryExport {
  bool map_form = false;
  std::vector<std::string> words;
  bool operator==(const DictionaryExport&) const = default;
};

struct ExportedCategories {
  std::optional<SystemSettings> settings;
  std::optional<ShortcutSettings> shortcuts;
  std::optional<VoiceModeSettings> voice_mode;
  std::optional<SmartMicSettings> smartmic;
  std::optional<formatting::FormattingSettings> formatting_rules;
  std::optional<LLMConnectSettings> llm_connect;
  std::optional<DictionaryExport> dictionary;
};

struct QuorrilExportData {
  uint32_t version = 1;
  std::string app_version;
  std::string exported_at;
  ExportedCategories categories;
};

// ---- Readers -----------------------------------------------------------------
// Each takes the parsed value of its record and gives the record or an error
// whose text describes the refused value (never shown to the user).
Result<SystemSettings> read_system_settings(const Json& value);
Result<ShortcutSettings> read_shortcut_settings(const Json& value);
Result<VoiceModeSettings> read_voice_mode_settings(const Json& value);
Result<SmartMicSettings> read_smartmic_settings(const Json& value);
Result<LLMProvider> read_llm_provider(const Json& value);
Result<LLMMode> read_llm_mode(const Json& value);
Result<std::vector<LLMMode>> read_llm_mode_list(const Json& value);
Result<LLMCommandSettings> read_llm_command_settings(const Json& value);
Result<LLMConnectSettings> read_llm_connect_category(const Json& value);
Result<DictionaryExport> read_dictionary_export_map(const Json& value);
Result<ExportedCategories> read_export_categories(const Json& value);

// The whole file text. Fails with exactly one of two messages:
// "Error: Invalid file format." (not one JSON value, or not the format), or
// "Error: Unsupported file version ({version}). Maximum supported: 1.".
// When `document` is given it receives the parsed JSON as written in the
// file (before the legacy paste-method rewrite).
Result<QuorrilExportData> read_export_data(std::string_view text, Json* document = nullptr);

}  // namespace quorril::config
