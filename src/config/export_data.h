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

// The settings record's defaults, which the categories below share: every
// field of a category defaults to the same-named AppSettings field.
inline const settings::AppSettings& settings_defaults() {
  static const settings::AppSettings defaults;
  return defaults;
}

// The general settings category. Defaults are those of the export format,
// which differ from settings.json in one place: streaming_preview is false.
struct SystemSettings {
  std::string record_mode = settings_defaults().record_mode;
  std::string overlay_mode = settings_defaults().overlay_mode;
  std::string overlay_position = settings_defaults().overlay_position;
  bool api_enabled = settings_defaults().api_enabled;
  uint16_t api_port = settings_defaults().api_port;
  bool copy_to_clipboard = settings_defaults().copy_to_clipboard;
  settings::PasteMethod paste_method = settings_defaults().paste_method;
  bool auto_insert = settings_defaults().auto_insert;
  bool persist_history = settings_defaults().persist_history;
  std::string language = settings_defaults().language;
  bool sound_enabled = settings_defaults().sound_enabled;
  uint8_t sound_volume = settings_defaults().sound_volume;
  bool lower_output_while_recording = settings_defaults().lower_output_while_recording;
  uint8_t output_volume_while_recording = settings_defaults().output_volume_while_recording;
  std::string log_level = settings_defaults().log_level;
  bool show_in_dock = settings_defaults().show_in_dock;
  // The category's default differs from the settings file's (true).
  bool streaming_preview = false;
  std::string overlay_size = settings_defaults().overlay_size;
  uint32_t streaming_text_width = settings_defaults().streaming_text_width;
  uint32_t streaming_font_size = settings_defaults().streaming_font_size;
  uint32_t streaming_max_lines = settings_defaults().streaming_max_lines;
  std::string result_panel_mode = settings_defaults().result_panel_mode;
  uint64_t result_panel_duration_secs = settings_defaults().result_panel_duration_secs;
  bool operator==(const SystemSettings&) const = default;
};
SystemSettings default_system_settings();

struct ShortcutSettings {
  std::string record_shortcut = settings_defaults().record_shortcut;
  std::string last_transcript_shortcut = settings_defaults().last_transcript_shortcut;
  std::string command_shortcut = settings_defaults().command_shortcut;
  std::string llm_mode_1_shortcut = settings_defaults().llm_mode_1_shortcut;
  std::string llm_mode_2_shortcut = settings_defaults().llm_mode_2_shortcut;
  std::string llm_mode_3_shortcut = settings_defaults().llm_mode_3_shortcut;
  std::string llm_mode_4_shortcut = settings_defaults().llm_mode_4_shortcut;
  std::string llm_transform_1_shortcut = settings_defaults().llm_transform_1_shortcut;
  std::string llm_transform_2_shortcut = settings_defaults().llm_transform_2_shortcut;
  std::string llm_transform_3_shortcut = settings_defaults().llm_transform_3_shortcut;
  std::string llm_transform_4_shortcut = settings_defaults().llm_transform_4_shortcut;
  std::string voice_mode_toggle_shortcut = settings_defaults().voice_mode_toggle_shortcut;
  std::string cancel_shortcut = settings_defaults().cancel_shortcut;
  bool operator==(const ShortcutSettings&) const = default;
};
ShortcutSettings default_shortcut_settings();

struct VoiceModeSettings {
  bool wake_word_enabled = settings_defaults().wake_word_enabled;
  std::string wake_word_record = settings_defaults().wake_word_record;
  std::string wake_word_command = settings_defaults().wake_word_command;
  std::string wake_word_cancel = settings_defaults().wake_word_cancel;
  std::string wake_word_validate = settings_defaults().wake_word_validate;
  std::string wake_word_submit = settings_defaults().wake_word_submit;
  bool auto_enter_after_wake_word = settings_defaults().auto_enter_after_wake_word;
  uint64_t silence_timeout_ms = settings_defaults().silence_timeout_ms;
  bool operator==(const VoiceModeSettings&) const = default;
};
VoiceModeSettings default_voice_mode_settings();

struct SmartMicSettings {
  bool smartmic_enabled = settings_defaults().smartmic_enabled;
  uint16_t smartmic_port = settings_defaults().smartmic_port;
  bool smartmic_relay_enabled = settings_defaults().smartmic_relay_enabled;
  std::optional<std::string> smartmic_relay_url;
  bool smartmic_machine_id_enabled = settings_defaults().smartmic_machine_id_enabled;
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
