// The settings record and its file settings.json in the application data
// directory.
//
// Nobody keeps a long-lived copy: whoever needs a setting calls
// load_settings(), and every change is a load, a change of one field and a
// save_settings() of the whole record. update_settings() does exactly that
// under one process-wide lock, so two changes made at the same time on
// different threads never undo each other; prefer it for setters.
//
// Reading is lenient for the record (a file that is missing or does not read
// gives the defaults) and strict for each value: an integer field takes only
// a JSON integer without fraction or exponent that fits its width, a flag only
// true or false, a string only a string, null only where the field is
// optional. One refused value refuses the whole record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "core/json_io.h"
#include "core/log.h"
#include "core/result.h"

namespace quorril::settings {

using Json = json::Json;

enum class PasteMethod { CtrlV, CtrlShiftV, Direct };

// "ctrl_v", "ctrl_shift_v" or "direct".
const char* paste_method_name(PasteMethod method);

struct OnboardingState {
  bool used_home_shortcut = false;
  bool transcribed_outside_app = false;
  bool added_dictionary_word = false;
  bool congrats_dismissed = false;

  bool operator==(const OnboardingState&) const = default;
};

// Field names are the JSON keys; declaration order is the key order of the
// file and the position of each value in the array form.
struct AppSettings {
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
  // Word list of older versions; moved into the user dictionary at start-up.
  std::vector<std::string> dictionary;
  std::string record_mode = "push_to_talk";
  std::string overlay_mode = "recording";
  std::string overlay_position = "bottom";
  bool api_enabled = false;
  uint16_t api_port = 4800;
  bool copy_to_clipboard = false;
  PasteMethod paste_method = PasteMethod::CtrlV;
  bool auto_insert = true;
  bool persist_history = false;
  std::string language = "default";
  bool sound_enabled = true;
  uint8_t sound_volume = 50;
  bool lower_output_while_recording = false;
  uint8_t output_volume_while_recording = 50;
  OnboardingState onboarding;
  std::string cancel_shortcut = "ctrl+backspace";
  std::optional<std::string> mic_id;
  std::optional<std::string> mic_label;
  std::string log_level = "info";
  bool keep_recordings = false;
  bool wake_word_enabled = false;
  std::string wake_word_record = "ok jovrek";
  std::string wake_word_command = "jovrek command";
  std::string wake_word_cancel = "jovrek cancel";
  std::string wake_word_validate = "jovrek validate";
  std::string wake_word_submit = "thank you jovrek";
  bool auto_enter_after_wake_word = false;
  uint64_t silence_timeout_ms = 1500;
  bool show_in_dock = true;
  bool smartmic_enabled = false;
  uint16_t smartmic_port = 4801;
  bool smartmic_relay_enabled = false;
  std::optional<std::string> smartmic_relay_url;
  bool smartmic_machine_id_enabled = false;
  std::optional<std::string> smartmic_machine_id;
  std::optional<uint64_t> smartmic_token_ttl_hours;
  std::optional<std::string> smartmic_bind_address;
  bool streaming_preview = true;
  std::string overlay_size = "small";
  uint32_t streaming_text_width = 450;
  uint32_t streaming_font_size = 11;
  uint32_t streaming_max_lines = 5;
  std::string result_panel_mode = "command";
  uint64_t result_panel_duration_secs = 5;
  bool remove_hesitations = false;
  bool wayland_notice_dismissed = false;
  bool wayland_clipboard_fallback_dismissed = false;

  // The record with every default.
  static AppSettings defaults() { return AppSettings{}; }

  bool operator==(const AppSettings&) const = default;
};

inline constexpr size_t kSettingsFieldCount = 60;

// ---- Value readers ---------------------------------------------------------
// Each gives the field value or an error naming the expected form; none puts
// a default in place of a refused value. The configuration import reads its
// own records with the same readers.
Result<std::string> value_to_string(const Json& v);
Result<std::optional<std::string>> value_to_optional_string(const Json& v);
Result<bool> value_to_bool(const Json& v);
Result<uint8_t> value_to_u8(const Json& v);
Result<uint16_t> value_to_u16(const Json& v);
Result<uint32_t> value_to_u32(const Json& v);
Result<uint64_t> value_to_u64(const Json& v);
Result<std::optional<uint64_t>> value_to_optional_u64(const Json& v);
Result<std::vector<std::string>> value_to_string_list(const Json& v);
Result<PasteMethod> value_to_paste_method(const Json& v);
Result<OnboardingState> value_to_onboarding_state(const Json& v);
// A variant name and, in the object form, the entry's value (which must be
// null); nullptr in the string form.
Result<PasteMethod> visit_paste_method_variant(const std::string& name, const Json* value);

// A cursor over the elements of a JSON array, consumed front to back (the
// array form of a record).
struct SeqCursor {
  explicit SeqCursor(const Json& array) : array(&array) {}
  const Json* array;
  size_t pos = 0;
  bool at_end() const { return pos >= array->size(); }
  size_t remaining() const { return at_end() ? 0 : array->size() - pos; }
};

// Element readers: nothing at the end (nothing consumed), the value, or the
// reader's error (one element consumed either way).
Result<std::optional<std::string>> next_seq_string(SeqCursor& c);
Result<std::optional<std::optional<std::string>>> next_seq_optional_string(SeqCursor& c);
Result<std::optional<std::vector<std::string>>> next_seq_string_list(SeqCursor& c);
Result<std::optional<bool>> next_seq_bool(SeqCursor& c);
Result<std::optional<uint8_t>> next_seq_u8(SeqCursor& c);
Result<std::optional<uint16_t>> next_seq_u16(SeqCursor& c);
Result<std::optional<uint32_t>> next_seq_u32(SeqCursor& c);
Result<std::optional<uint64_t>> next_seq_u64(SeqCursor& c);
Result<std::optional<std::optional<uint64_t>>> next_seq_optional_u64(SeqCursor& c);
Result<std::optional<PasteMethod>> next_seq_paste_method(SeqCursor& c);
Result<std::optional<OnboardingState>> next_seq_onboarding_state(SeqCursor& c);

// ---- Whole records ---------------------------------------------------------
// The object form: known keys read strictly, unknown keys skipped, missing
// keys take their defaults.
Result<AppSettings> read_settings_object(const Json& object);
// The array form: values by position; fields past the end keep their
// defaults. The cursor stands after the last element read; the caller
// decides what remaining elements mean (the loader refuses them).
Result<AppSettings> read_settings_array(SeqCursor& cursor);
// Either form, as the loader reads the parsed file: an array with more than
// 60 elements and every other kind of value are refused.
Result<AppSettings> read_settings_value(const Json& value);

// Rewrites the legacy paste_method "none"/"None" to "ctrl_v" and sets
// auto_insert to false, in place. Anything else is left alone.
void migrate_legacy_paste_method(Json& value);

// The record as JSON, members in declaration order; `dictionary` is left out
// when empty.
Json settings_to_json(const AppSettings& settings);
// The file text: two-space indentation, no final line feed.
std::string settings_to_pretty(const AppSettings& settings);
// The reply of get_all_settings: the same members without whitespace.
std::string settings_to_compact(const AppSettings& settings);

// The level a log_level text names, ignoring ASCII case ("off", "error",
// "warn", "info", "debug", "trace"); nothing for any other text. The start-up
// applies the saved level with it, and set_log_level checks with it.
std::optional<log::Level> log_level_from_setting(std::string_view text);

// ---- The file --------------------------------------------------------------
// The path of settings.json; creates the application data directory when
// missing ("create_dir_all failed: {}").
Result<std::filesystem::path> settings_file_path(const AppHandle& app);

// Reads settings.json afresh. Never fails:
//  - the directory cannot be resolved: defaults, nothing written;
//  - no file: defaults, which are written as the new file;
//  - a file that exists but cannot be read, is not one JSON value, or holds
//    a refused value: defaults, and the file is left as it is (the next save
//    moves it aside first, see save_settings).
// The legacy paste method is migrated and result_panel_mode limited to
// "off", "all", "command_llm" and "command" in the returned record only.
AppSettings load_settings(const AppHandle& app);

// Writes the whole record atomically (temporary file and rename) under the
// file's lock. A settings.json that exists but does not read as a record is
// first moved aside to "settings.json.corrupt-<unix seconds>" with a
// warning; when that move fails nothing is written and the error returned.
// Other failures return the system's text unchanged.
Result<void> save_settings(const AppHandle& app, const AppSettings& settings);

// One serialised read-modify-write: loads the record, calls `change`, and
// saves when it returns true. Holds a process-wide lock from the load to the
// end of the save (reentrant on the same thread). Returns the record as
// changed, or the save's error.
Result<AppSettings> update_settings(const AppHandle& app,
                                    const std::function<bool(AppSettings&)>& change);

}  // namespace quorril::settings
