/*
 * Turns the text of an export file into typed records, or into one of two fixed messages. Each
 * record has a table that pairs a key with a reader, and a shared loop walks the JSON value
 * against that table, so adding a field means adding a member and a table row. Readers nest: the
 * file table calls the category reader, whose rows call the record readers, and the first refused
 * value travels back up as an error. read_export_data drives this and must copy the parsed
 * document out before it rewrites the legacy paste method.
 */
#include "config/export_data.h"

#include <fmt/format.h>

#include <type_traits>
#include <utility>

namespace quorril::config {
namespace {

// ---- field tables --------------------------------------------------------------

template <typename R>
struct Field {
  const char* key;
  // A plain function pointer is enough because the lambda that fills it captures nothing; it reads
  // the value and stores it in its own member of the record.
  Result<void> (*read)(const Json& value, R& record);
};

// On a refused value the member is left alone, so it still holds its default when the error is
// returned.
template <typename T, typename R>
Result<void> assign(Result<T> value, T R::*member, R& record) {
  if (!value) return std::move(value).error();
  record.*member = std::move(*value);
  return {};
}

// One table entry: the key is the member's name, `reader` turns the JSON
// value into the member's type.
#define QUORRIL_FIELD(Record, member, reader)               \
  Field<Record> {                                           \
#member, [](const Json& v, Record& r) -> Result < void> \
    { return assign(reader(v), &Record::member, r); }       \
  }

// Each nesting level puts its key in front, so the text reads as a path: a refused port seen from
// read_export_categories starts with "settings: api_port: ".
Error field_error(const char* key, const Error& e) {
  return Error(fmt::format("{}: {}", key, e.full()));
}

const char* kind_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    // Signed, unsigned and floating-point numbers are separate kinds in the JSON library, and all
    // of them end up here.
    default:
      return "a number";
  }
}

// Reads `value` into `record` (which holds the defaults) in object or array
// form. `name` only labels the errors.
template <typename R, size_t N>
Result<void> read_fields(const Json& value, const Field<R> (&fields)[N], R& record,
                         const char* name) {
  if (value.is_object()) {
    // The loop runs over the keys of the file, not over the table: a key without a row matches
    // nothing and is skipped, and a row without a key is never touched, which keeps its default.
    for (auto it = value.begin(); it != value.end(); ++it) {
      for (const auto& f : fields) {
        if (it.key() != f.key) continue;
        if (auto r = f.read(it.value(), record); !r) return field_error(f.key, r.error());
        break;
      }
    }
    return {};
  }
  if (value.is_array()) {
    // N comes from the table itself, so the number of rows is the longest array accepted.
    if (value.size() > N) {
      return Error(
          fmt::format("{}: array of {} elements, at most {} expected", name, value.size(), N));
    }
    // Position i is read by row i, which makes the row order of every table part of the file
    // format: moving a row changes the meaning of files in array form. For example ["local", "m"]
    // against kCommandFields sets provider and model, and leaves enabled at its default.
    for (size_t i = 0; i < value.size(); ++i) {
      if (auto r = fields[i].read(value[i], record); !r)
        return field_error(fields[i].key, r.error());
    }
    return {};
  }
  return Error(fmt::format("{}: {} where a record was expected", name, kind_name(value)));
}

// `defaults` is taken by value and filled in place. A failure midway leaves it half filled, but
// then only the error is returned, so callers never see a partial record.
template <typename R, size_t N>
Result<R> read_record(const Json& value, const Field<R> (&fields)[N], R defaults,
                      const char* name) {
  if (auto r = read_fields(value, fields, defaults, name); !r) return std::move(r).error();
  return defaults;
}

using settings::value_to_bool;
using settings::value_to_optional_string;
using settings::value_to_optional_u64;
using settings::value_to_paste_method;
using settings::value_to_string;
using settings::value_to_u16;
using settings::value_to_u32;
using settings::value_to_u64;
using settings::value_to_u8;

Result<uint32_t> value_to_version(const Json& v) { return value_to_u32(v); }

// ---- the tables ------------------------------------------------------------------

const Field<SystemSettings> kSystemFields[] = {
    QUORRIL_FIELD(SystemSettings, record_mode, value_to_string),
    QUORRIL_FIELD(SystemSettings, overlay_mode, value_to_string),
    QUORRIL_FIELD(SystemSettings, overlay_position, value_to_string),
    QUORRIL_FIELD(SystemSettings, api_enabled, value_to_bool),
    QUORRIL_FIELD(SystemSettings, api_port, value_to_u16),
    QUORRIL_FIELD(SystemSettings, copy_to_clipboard, value_to_bool),
    QUORRIL_FIELD(SystemSettings, paste_method, value_to_paste_method),
    QUORRIL_FIELD(SystemSettings, auto_insert, value_to_bool),
    QUORRIL_FIELD(SystemSettings, persist_history, value_to_bool),
    QUORRIL_FIELD(SystemSettings, language, value_to_string),
    QUORRIL_FIELD(SystemSettings, sound_enabled, value_to_bool),
    QUORRIL_FIELD(SystemSettings, sound_volume, value_to_u8),
    QUORRIL_FIELD(SystemSettings, lower_output_while_recording, value_to_bool),
    QUORRIL_FIELD(SystemSettings, output_volume_while_recording, value_to_u8),
    QUORRIL_FIELD(SystemSettings, log_level, value_to_string),
    QUORRIL_FIELD(SystemSettings, show_in_dock, value_to_bool),
    QUORRIL_FIELD(SystemSettings, streaming_preview, value_to_bool),
    QUORRIL_FIELD(SystemSettings, overlay_size, value_to_string),
    QUORRIL_FIELD(SystemSettings, streaming_text_width, value_to_u32),
    QUORRIL_FIELD(SystemSettings, streaming_font_size, value_to_u32),
    QUORRIL_FIELD(SystemSettings, streaming_max_lines, value_to_u32),
    QUORRIL_FIELD(SystemSettings, result_panel_mode, value_to_string),
    QUORRIL_FIELD(SystemSettings, result_panel_duration_secs, value_to_u64),
};
// The count guards against a row being forgotten when a member is added. It can't notice a wrong
// order, which matters for the array form: streaming_preview, for instance, must stay at index 16.
static_assert(std::size(kSystemFields) == 23);

const Field<ShortcutSettings> kShortcutFields[] = {
    QUORRIL_FIELD(ShortcutSettings, record_shortcut, value_to_string),
    QUORRIL_FIELD(ShortcutSettings, last_transcript_shortcut, value_to_string),
    QUORRIL_FIELD(ShortcutSettings, command_shortcut, value_to_string),
    QUORRIL_FIELD(ShortcutSettings, llm_mode_1_shortcut, value_to_string),
    QUORRIL_FIELD(ShortcutSettings, llm_mode_2_shortcut, value_to_string),
    QUORRIL_FIELD(ShortcutSettings, llm_mode_3_shortcut, value_to_string),
    QUORRIL_FIELD(ShortcutSettings, llm_mode_4_shortcut, value_to_string),
    QUORRIL_FIELD(ShortcutSettings, llm_transform_1_shortcut, value_to_string),
    QUORRIL_FIELD(ShortcutSettings, llm_transform_2_shortcut, value_to_string),
    QUORRIL_FIELD(ShortcutSettings, llm_transform_3_shortcut, value_to_string),
    QUORRIL_FIELD(ShortcutSettings, llm_transform_4_shortcut, value_to_string),
    QUORRIL_FIELD(ShortcutSettings, voice_mode_toggle_shortcut, value_to_string),
    QUORRIL_FIELD(ShortcutSettings, cancel_shortcut, value_to_string),
};
// Same guard as for the system table: it proves the number of rows, not their order.
static_assert(std::size(kShortcutFields) == 13);

const Field<VoiceModeSettings> kVoiceModeFields[] = {
    QUORRIL_FIELD(VoiceModeSettings, wake_word_enabled, value_to_bool),
    QUORRIL_FIELD(VoiceModeSettings, wake_word_record, value_to_string),
    QUORRIL_FIELD(VoiceModeSettings, wake_word_command, value_to_string),
    QUORRIL_FIELD(VoiceModeSettings, wake_word_cancel, value_to_string),
    QUORRIL_FIELD(VoiceModeSettings, wake_word_validate, value_to_string),
    QUORRIL_FIELD(VoiceModeSettings, wake_word_submit, value_to_string),
    QUORRIL_FIELD(VoiceModeSettings, auto_enter_after_wake_word, value_to_bool),
    QUORRIL_FIELD(VoiceModeSettings, silence_timeout_ms, value_to_u64),
};

// The four optional members have no default taken from the settings, so a missing key leaves them
// empty, just as an explicit null does.
const Field<SmartMicSettings> kSmartMicFields[] = {
    QUORRIL_FIELD(SmartMicSettings, smartmic_enabled, value_to_bool),
    QUORRIL_FIELD(SmartMicSettings, smartmic_port, value_to_u16),
    QUORRIL_FIELD(SmartMicSettings, smartmic_relay_enabled, value_to_bool),
    QUORRIL_FIELD(SmartMicSettings, smartmic_relay_url, value_to_optional_string),
    QUORRIL_FIELD(SmartMicSettings, smartmic_machine_id_enabled, value_to_bool),
    QUORRIL_FIELD(SmartMicSettings, smartmic_machine_id, value_to_optional_string),
    QUORRIL_FIELD(SmartMicSettings, smartmic_token_ttl_hours, value_to_optional_u64),
    QUORRIL_FIELD(SmartMicSettings, smartmic_bind_address, value_to_optional_string),
};

// name, prompt and model have to remain the first three rows: read_llm_mode takes an array of at
// least three elements as proof that these required values are present.
const Field<LLMMode> kModeFields[] = {
    QUORRIL_FIELD(LLMMode, name, value_to_string),
    QUORRIL_FIELD(LLMMode, prompt, value_to_string),
    QUORRIL_FIELD(LLMMode, model, value_to_string),
    QUORRIL_FIELD(LLMMode, provider, read_llm_provider),
    QUORRIL_FIELD(LLMMode, wake_word, value_to_string),
};

const Field<LLMCommandSettings> kCommandFields[] = {
    QUORRIL_FIELD(LLMCommandSettings, provider, read_llm_provider),
    QUORRIL_FIELD(LLMCommandSettings, model, value_to_string),
    QUORRIL_FIELD(LLMCommandSettings, enabled, value_to_bool),
};

// The rows for modes and command call readers defined further down; their declarations in the
// header make that possible. An error inside one mode therefore refuses the whole category.
const Field<LLMConnectSettings> kConnectFields[] = {
    QUORRIL_FIELD(LLMConnectSettings, url, value_to_string),
    QUORRIL_FIELD(LLMConnectSettings, model, value_to_string),
    QUORRIL_FIELD(LLMConnectSettings, prompt, value_to_string),
    QUORRIL_FIELD(LLMConnectSettings, modes, read_llm_mode_list),
    QUORRIL_FIELD(LLMConnectSettings, active_mode_index, value_to_u64),
    QUORRIL_FIELD(LLMConnectSettings, onboarding_completed, value_to_bool),
    QUORRIL_FIELD(LLMConnectSettings, enabled, value_to_bool),
    QUORRIL_FIELD(LLMConnectSettings, remote_url, value_to_string),
    QUORRIL_FIELD(LLMConnectSettings, remote_privacy_acknowledged, value_to_bool),
    QUORRIL_FIELD(LLMConnectSettings, command, read_llm_command_settings),
};

// A category: null means "not in the file".
template <typename T>
Result<std::optional<T>> optional_category(const Json& v, Result<T> (*reader)(const Json&)) {
  // Null and a missing key both give an empty optional. An empty object is different: {} gives a
  // category that is present and has all its fields at their defaults.
  if (v.is_null()) return std::optional<T>{};
  auto r = reader(v);
  if (!r) return std::move(r).error();
  return std::optional<T>(std::move(*r));
}

// The wrappers from here on exist because a table row needs a reader whose result type is exactly
// the member's type, here an optional record and not the bare record.
Result<std::optional<SystemSettings>> settings_category(const Json& v) {
  return optional_category<SystemSettings>(v, &read_system_settings);
}
Result<std::optional<ShortcutSettings>> shortcuts_category(const Json& v) {
  return optional_category<ShortcutSettings>(v, &read_shortcut_settings);
}
Result<std::optional<VoiceModeSettings>> voice_mode_category(const Json& v) {
  return optional_category<VoiceModeSettings>(v, &read_voice_mode_settings);
}
Result<std::optional<SmartMicSettings>> smartmic_category(const Json& v) {
  return optional_category<SmartMicSettings>(v, &read_smartmic_settings);
}
// Gives the formatting reader the exact signature that optional_category takes as a pointer. This
// category has no field table here; its rules are those of the formatting module.
Result<formatting::FormattingSettings> read_formatting(const Json& v) {
  return formatting::deserialize_formatting_settings(v);
}
Result<std::optional<formatting::FormattingSettings>> formatting_category(const Json& v) {
  return optional_category<formatting::FormattingSettings>(v, &read_formatting);
}
Result<std::optional<LLMConnectSettings>> llm_connect_category(const Json& v) {
  return optional_category<LLMConnectSettings>(v, &read_llm_connect_category);
}
Result<std::optional<DictionaryExport>> dictionary_category(const Json& v) {
  return optional_category<DictionaryExport>(v, &read_dictionary_export_map);
}

// In array form the categories are told apart by position alone, and null holds a place open:
// [null, {}] gives no settings and a shortcuts category made of defaults.
const Field<ExportedCategories> kCategoryFields[] = {
    QUORRIL_FIELD(ExportedCategories, settings, settings_category),
    QUORRIL_FIELD(ExportedCategories, shortcuts, shortcuts_category),
    QUORRIL_FIELD(ExportedCategories, voice_mode, voice_mode_category),
    QUORRIL_FIELD(ExportedCategories, smartmic, smartmic_category),
    QUORRIL_FIELD(ExportedCategories, formatting_rules, formatting_category),
    QUORRIL_FIELD(ExportedCategories, llm_connect, llm_connect_category),
    QUORRIL_FIELD(ExportedCategories, dictionary, dictionary_category),
};

// read_export_data compares the array length with this table's size, so a new row also changes
// which array files are accepted.
const Field<QuorrilExportData> kExportFields[] = {
    QUORRIL_FIELD(QuorrilExportData, version, value_to_version),
    QUORRIL_FIELD(QuorrilExportData, app_version, value_to_string),
    QUORRIL_FIELD(QuorrilExportData, exported_at, value_to_string),
    QUORRIL_FIELD(QuorrilExportData, categories, read_export_categories),
};

#undef QUORRIL_FIELD

// Keys that a record in object form cannot do without.
Result<void> require_keys(const Json& value, std::initializer_list<const char*> keys,
                          const char* name) {
  // Arrays have no keys to look for and pass unchecked, so a caller that requires fields must test
  // the array length itself. Other kinds pass too and are refused later by read_fields.
  if (!value.is_object()) return {};
  for (const char* k : keys) {
    // Only presence is tested. A required key with a null value gets through here and is left to
    // its field's reader.
    if (!value.contains(k)) return Error(fmt::format("{}: missing field `{}`", name, k));
  }
  return {};
}

}  // namespace

// The defaults come from the member initialisers in the header, so a changed default there needs
// no change here.
SystemSettings default_system_settings() { return SystemSettings{}; }
ShortcutSettings default_shortcut_settings() { return ShortcutSettings{}; }
VoiceModeSettings default_voice_mode_settings() { return VoiceModeSettings{}; }

// Doesn't rewrite the legacy paste method; that happens in read_export_data, before the records
// are read.
Result<SystemSettings> read_system_settings(const Json& value) {
  return read_record(value, kSystemFields, default_system_settings(), "settings");
}

Result<ShortcutSettings> read_shortcut_settings(const Json& value) {
  return read_record(value, kShortcutFields, default_shortcut_settings(), "shortcuts");
}

Result<VoiceModeSettings> read_voice_mode_settings(const Json& value) {
  return read_record(value, kVoiceModeFields, default_voice_mode_settings(), "voice_mode");
}

Result<SmartMicSettings> read_smartmic_settings(const Json& value) {
  return read_record(value, kSmartMicFields, SmartMicSettings{}, "smartmic");
}

// Accepts a provider as a bare name or as an object with that name as its single key and null as
// its value: "remote" and {"remote": null} both give Remote. Names are compared exactly, so
// "Local" is refused.
Result<LLMProvider> read_llm_provider(const Json& value) {
  auto by_name = [](const std::string& name) -> Result<LLMProvider> {
    if (name == "local") return LLMProvider::Local;
    if (name == "remote") return LLMProvider::Remote;
    return Error(fmt::format("unknown provider `{}`, expected `local` or `remote`", name));
  };
  if (value.is_string()) return by_name(value.get<std::string>());
  // The size test has to come before begin(), because an empty object has no first element to look
  // at.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    return by_name(value.begin().key());
  }
  return Error(fmt::format("provider: {} is no provider", kind_name(value)));
}

Result<LLMMode> read_llm_mode(const Json& value) {
  // read_fields would fill a short array up with defaults, so the required fields are enforced
  // here: two elements are refused, while three are enough and leave provider and wake_word at
  // their defaults.
  if (value.is_array() && value.size() < 3) {
    return Error("mode: array of fewer than 3 elements (name, prompt and model are required)");
  }
  if (auto r = require_keys(value, {"name", "prompt", "model"}, "mode"); !r) {
    return std::move(r).error();
  }
  return read_record(value, kModeFields, LLMMode{}, "mode");
}

Result<std::vector<LLMMode>> read_llm_mode_list(const Json& value) {
  // Needed because the loop below would also run over other kinds: an object would yield its
  // values, and null would pass as an empty list.
  if (!value.is_array())
    return Error(fmt::format("modes: {} where a list was expected", kind_name(value)));
  std::vector<LLMMode> modes;
  modes.reserve(value.size());
  for (const auto& e : value) {
    auto m = read_llm_mode(e);
    if (!m) return std::move(m).error();
    modes.push_back(std::move(*m));
  }
  return modes;
}

Result<LLMCommandSettings> read_llm_command_settings(const Json& value) {
  return read_record(value, kCommandFields, LLMCommandSettings{}, "command");
}

Result<LLMConnectSettings> read_llm_connect_category(const Json& value) {
  return read_record(value, kConnectFields, LLMConnectSettings{}, "llm_connect");
}

Result<DictionaryExport> read_dictionary_export_map(const Json& value) {
  DictionaryExport out;
  // An empty array and an empty object both give no words, but map_form still tells them apart.
  // Repeated words in a list are kept as they come.
  if (value.is_array()) {
    for (const auto& e : value) {
      if (!e.is_string())
        return Error(fmt::format("dictionary: {} in the word list", kind_name(e)));
      out.words.push_back(e.get<std::string>());
    }
    return out;
  }
  if (value.is_object()) {
    out.map_form = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      // The string list of each word is read only to check it; a bad one refuses the dictionary, a
      // good one is dropped and just the key is kept.
      if (auto list = settings::value_to_string_list(it.value()); !list) {
        return Error(fmt::format("dictionary: word `{}`: {}", it.key(), list.error().full()));
      }
      out.words.push_back(it.key());
    }
    return out;
  }
  return Error(
      fmt::format("dictionary: {} is neither a word list nor a word map", kind_name(value)));
}

Result<ExportedCategories> read_export_categories(const Json& value) {
  return read_record(value, kCategoryFields, ExportedCategories{}, "categories");
}

// The order of steps matters: parse, copy out, migrate, check the shape, read the records, then
// check the version.
Result<QuorrilExportData> read_export_data(std::string_view text, Json* document) {
  auto parsed = json::parse_json_strict(text);
  if (!parsed) return Error(kInvalidFileFormat);
  Json value = std::move(*parsed);
  // A copy and not a move, since `value` is still changed and read below. It is filled as soon as
  // parsing succeeds, so it may be set even when the call then fails; after a parse error it is
  // left untouched.
  if (document != nullptr) *document = value;

  if (value.is_object()) {
    // The rewrite finds the settings by key, so it applies only where the file and its categories
    // are both objects; array forms go on as written.
    auto cats = value.find("categories");
    if (cats != value.end() && cats->is_object()) {
      auto s = cats->find("settings");
      if (s != cats->end()) settings::migrate_legacy_paste_method(*s);
    }
  }

  if (!value.is_object() && !value.is_array()) return Error(kInvalidFileFormat);
  // Stricter than read_fields, which allows shorter arrays: all four top-level values are
  // required, so the length must match exactly.
  if (value.is_array() && value.size() != std::size(kExportFields))
    return Error(kInvalidFileFormat);
  if (!require_keys(value, {"version", "app_version", "exported_at", "categories"}, "file")) {
    return Error(kInvalidFileFormat);
  }
  auto data = read_record(value, kExportFields, QuorrilExportData{}, "file");
  // The detailed path built by the nested readers is dropped here in favour of the fixed message.
  // To find out which value was refused, look at data.error() at this point.
  if (!data) return Error(kInvalidFileFormat);
  // Comes after the full read, so a version 2 file gets this message only if the rest of it fits
  // the known format; otherwise it is reported as an invalid file.
  if (data->version > kMaxSupportedVersion) {
    return Error(fmt::format("Error: Unsupported file version ({}). Maximum supported: {}.",
                             data->version, kMaxSupportedVersion));
  }
  return data;
}

}  // namespace quorril::config
