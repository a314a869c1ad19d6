/*
 * Converts the settings record to and from JSON and keeps it in settings.json. One table of fields
 * drives both directions: objects are read by key, arrays by table position, and writing walks the
 * same table. Loading parses strictly, rewrites the legacy paste method, reads the fields and then
 * normalises; a failure on the way yields the defaults instead of an error. Updating holds the
 * file's lock across load, change and save, so code that modifies settings should go through
 * update_settings rather than pair load_settings with save_settings.
 */
#include "settings/settings.h"

#include <fmt/format.h>

#include <cerrno>
#include <limits>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <system_error>
#include <utility>

#include "core/fs.h"
#include "core/log.h"
#include "core/record_file.h"

namespace quorril::settings {
namespace stdfs = std::filesystem;

namespace {

constexpr const char* kTarget = "quorril_lib::settings";

// Supplies the "found" half of type errors: passing true where a string is needed gives "invalid
// type: a boolean, expected a string". The default branch covers the library's remaining kinds,
// such as binary.
const char* kind_of(const Json& v) {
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
      return "a map";
    case Json::value_t::number_float:
      return "a floating point number";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "an integer";
    default:
      return "a value";
  }
}

Error invalid_type(const Json& v, const char* expected) {
  return Error(fmt::format("invalid type: {}, expected {}", kind_of(v), expected));
}

// Shared by the unsigned readers. Floats are refused even when whole, so 1.0 is a type error,
// while a number of the right kind that does not fit is a value error: -1 read as u8 gives
// "invalid value: integer `-1`, expected u8".
template <typename T>
Result<T> read_unsigned(const Json& v, const char* expected) {
  if (!v.is_number()) return invalid_type(v, expected);
  if (v.is_number_float()) return invalid_type(v, expected);
  // is_number_integer is also true for unsigned values, so those are excluded before the signed
  // read. Otherwise 18446744073709551615 would convert to -1 and be reported as negative.
  if (v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() < 0) {
    return Error(
        fmt::format("invalid value: integer `{}`, expected {}", v.get<int64_t>(), expected));
  }
  auto value = json::int_value<T>(v);
  if (!value) {
    return Error(fmt::format("invalid value: integer `{}`, expected {}", v.dump(), expected));
  }
  return *value;
}

// The reader of each field type.
template <typename T>
Result<T> read_as(const Json& v);
template <>
Result<std::string> read_as(const Json& v) {
  return value_to_string(v);
}
template <>
Result<std::optional<std::string>> read_as(const Json& v) {
  return value_to_optional_string(v);
}
template <>
Result<bool> read_as(const Json& v) {
  return value_to_bool(v);
}
template <>
Result<uint8_t> read_as(const Json& v) {
  return value_to_u8(v);
}
template <>
Result<uint16_t> read_as(const Json& v) {
  return value_to_u16(v);
}
template <>
Result<uint32_t> read_as(const Json& v) {
  return value_to_u32(v);
}
template <>
Result<uint64_t> read_as(const Json& v) {
  return value_to_u64(v);
}
template <>
Result<std::optional<uint64_t>> read_as(const Json& v) {
  return value_to_optional_u64(v);
}
template <>
Result<std::vector<std::string>> read_as(const Json& v) {
  return value_to_string_list(v);
}
template <>
Result<PasteMethod> read_as(const Json& v) {
  return value_to_paste_method(v);
}
template <>
Result<OnboardingState> read_as(const Json& v) {
  return value_to_onboarding_state(v);
}

Json onboarding_to_json(const OnboardingState& o) {
  Json j = Json::object();
  j["used_home_shortcut"] = o.used_home_shortcut;
  j["transcribed_outside_app"] = o.transcribed_outside_app;
  j["added_dictionary_word"] = o.added_dictionary_word;
  j["congrats_dismissed"] = o.congrats_dismissed;
  return j;
}

// The write side of read_as: the field macro picks an overload from the member's type. A new field
// type needs both a read_as specialisation and an overload here.
Json to_value(const std::string& s) { return s; }
// An empty optional is written as null, so the key stays in the file and value_to_optional_string
// reads it back as empty.
Json to_value(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }
Json to_value(bool b) { return b; }
Json to_value(uint8_t n) { return static_cast<uint64_t>(n); }
Json to_value(uint16_t n) { return static_cast<uint64_t>(n); }
Json to_value(uint32_t n) { return static_cast<uint64_t>(n); }
Json to_value(uint64_t n) { return n; }
Json to_value(const std::optional<uint64_t>& n) { return n ? Json(*n) : Json(nullptr); }
Json to_value(const std::vector<std::string>& list) {
  Json j = Json::array();
  for (const auto& s : list) j.push_back(s);
  return j;
}
// Without this overload the enum could not be written by name. The names are ones
// visit_paste_method_variant accepts, so a saved value loads again.
Json to_value(PasteMethod m) { return paste_method_name(m); }
Json to_value(const OnboardingState& o) { return onboarding_to_json(o); }

// One row of the settings table. Plain function pointers suffice because the lambdas made by the
// macro capture nothing.
struct Field {
  const char* name;
  Result<void> (*read)(AppSettings&, const Json&);
  Json (*write)(const AppSettings&);
};

// The member's name serves as the JSON key and as the prefix of read errors, for example
// "api_port: invalid type: a string, expected u16" for a u16 member. Renaming a member therefore
// changes the file format: the old key would be skipped as unknown. The member is assigned only
// after a successful read.
#define QUORRIL_SETTINGS_FIELD(member)                                       \
  Field {                                                                    \
#member,                                                                   \
        [](AppSettings& s, const Json& v) -> Result<void> {                        \
          auto r = read_as<decltype(AppSettings::member)>(v);                      \
          if (!r) return Error(fmt::format("{}: {}", #member, r.error().message())); \
          s.member = std::move(*r);                                                \
          return {};                                                               \
        },                                                                         \
        [](const AppSettings& s) -> Json { return to_value(s.member); } \
  }

// The row order is part of the format, because read_settings_array matches elements to rows by
// position. Inserting or moving a row changes the meaning of existing arrays. A setting without a
// row is neither read nor written, and the number of rows has to agree with kSettingsFieldCount,
// which the length error reports.
const std::vector<Field>& fields() {
  static const std::vector<Field> table = {
      QUORRIL_SETTINGS_FIELD(record_shortcut),
      QUORRIL_SETTINGS_FIELD(last_transcript_shortcut),
      QUORRIL_SETTINGS_FIELD(command_shortcut),
      QUORRIL_SETTINGS_FIELD(llm_mode_1_shortcut),
      QUORRIL_SETTINGS_FIELD(llm_mode_2_shortcut),
      QUORRIL_SETTINGS_FIELD(llm_mode_3_shortcut),
      QUORRIL_SETTINGS_FIELD(llm_mode_4_shortcut),
      QUORRIL_SETTINGS_FIELD(llm_transform_1_shortcut),
      QUORRIL_SETTINGS_FIELD(llm_transform_2_shortcut),
      QUORRIL_SETTINGS_FIELD(llm_transform_3_shortcut),
      QUORRIL_SETTINGS_FIELD(llm_transform_4_shortcut),
      QUORRIL_SETTINGS_FIELD(voice_mode_toggle_shortcut),
      QUORRIL_SETTINGS_FIELD(dictionary),
      QUORRIL_SETTINGS_FIELD(record_mode),
      QUORRIL_SETTINGS_FIELD(overlay_mode),
      QUORRIL_SETTINGS_FIELD(overlay_position),
      QUORRIL_SETTINGS_FIELD(api_enabled),
      QUORRIL_SETTINGS_FIELD(api_port),
      QUORRIL_SETTINGS_FIELD(copy_to_clipboard),
      QUORRIL_SETTINGS_FIELD(paste_method),
      QUORRIL_SETTINGS_FIELD(auto_insert),
      QUORRIL_SETTINGS_FIELD(persist_history),
      QUORRIL_SETTINGS_FIELD(language),
      QUORRIL_SETTINGS_FIELD(sound_enabled),
      QUORRIL_SETTINGS_FIELD(sound_volume),
      QUORRIL_SETTINGS_FIELD(lower_output_while_recording),
      QUORRIL_SETTINGS_FIELD(output_volume_while_recording),
      QUORRIL_SETTINGS_FIELD(onboarding),
      QUORRIL_SETTINGS_FIELD(cancel_shortcut),
      QUORRIL_SETTINGS_FIELD(mic_id),
      QUORRIL_SETTINGS_FIELD(mic_label),
      QUORRIL_SETTINGS_FIELD(log_level),
      QUORRIL_SETTINGS_FIELD(keep_recordings),
      QUORRIL_SETTINGS_FIELD(wake_word_enabled),
      QUORRIL_SETTINGS_FIELD(wake_word_record),
      QUORRIL_SETTINGS_FIELD(wake_word_command),
      QUORRIL_SETTINGS_FIELD(wake_word_cancel),
      QUORRIL_SETTINGS_FIELD(wake_word_validate),
      QUORRIL_SETTINGS_FIELD(wake_word_submit),
      QUORRIL_SETTINGS_FIELD(auto_enter_after_wake_word),
      QUORRIL_SETTINGS_FIELD(silence_timeout_ms),
      QUORRIL_SETTINGS_FIELD(show_in_dock),
      QUORRIL_SETTINGS_FIELD(smartmic_enabled),
      QUORRIL_SETTINGS_FIELD(smartmic_port),
      QUORRIL_SETTINGS_FIELD(smartmic_relay_enabled),
      QUORRIL_SETTINGS_FIELD(smartmic_relay_url),
      QUORRIL_SETTINGS_FIELD(smartmic_machine_id_enabled),
      QUORRIL_SETTINGS_FIELD(smartmic_machine_id),
      QUORRIL_SETTINGS_FIELD(smartmic_token_ttl_hours),
      QUORRIL_SETTINGS_FIELD(smartmic_bind_address),
      QUORRIL_SETTINGS_FIELD(streaming_preview),
      QUORRIL_SETTINGS_FIELD(overlay_size),
      QUORRIL_SETTINGS_FIELD(streaming_text_width),
      QUORRIL_SETTINGS_FIELD(streaming_font_size),
      QUORRIL_SETTINGS_FIELD(streaming_max_lines),
      QUORRIL_SETTINGS_FIELD(result_panel_mode),
      QUORRIL_SETTINGS_FIELD(result_panel_duration_secs),
      QUORRIL_SETTINGS_FIELD(remove_hesitations),
      QUORRIL_SETTINGS_FIELD(wayland_notice_dismissed),
      QUORRIL_SETTINGS_FIELD(wayland_clipboard_fallback_dismissed),
  };
  return table;
}

#undef QUORRIL_SETTINGS_FIELD

// The index is built on the first lookup and kept for the life of the process. Its keys view the
// name literals and its values point into the table's vector, so the table must not grow or be
// reordered afterwards. An unknown key gives a null pointer.
const Field* find_field(std::string_view key) {
  static const auto* index = [] {
    auto* m = new std::unordered_map<std::string_view, const Field*>();
    for (const auto& f : fields()) m->emplace(f.name, &f);
    return m;
  }();
  auto it = index->find(key);
  return it == index->end() ? nullptr : it->second;
}

// The outer optional tells whether an element was there, the inner value what it held. For an
// optional string, the end of the array gives an empty outer optional, while a null element gives
// a filled outer one with an empty inner one.
template <typename T, typename F>
Result<std::optional<T>> next_seq(SeqCursor& c, F reader) {
  if (c.at_end()) return std::optional<T>{};
  // The cursor moves on before the reader runs, so an element that fails to read has still been
  // consumed.
  const Json& element = (*c.array)[c.pos++];
  auto r = reader(element);
  if (!r) return std::move(r).error();
  return std::optional<T>(std::move(*r));
}

// Any text other than the three listed, including an empty one, becomes "command". load_settings
// applies this after reading; read_settings_value by itself returns the text as stored.
void normalise(AppSettings& s) {
  const auto& m = s.result_panel_mode;
  if (m != "off" && m != "all" && m != "command_llm") s.result_panel_mode = "command";
}

// Whether the file on disk is one the loader accepts as a record.
bool reads_as_settings(const std::string& text) {
  // Repeats the steps load_settings takes up to the field reads, and the two must stay in step.
  // Leaving out the migration here would reject a legacy file with paste method "none" that the
  // loader accepts.
  auto parsed = json::parse_json_strict(text);
  if (!parsed) return false;
  migrate_legacy_paste_method(*parsed);
  return read_settings_value(*parsed).ok();
}

fs::RecordFile settings_file(const stdfs::path& path) {
  return fs::RecordFile(path, reads_as_settings, kTarget);
}

}  // namespace

const char* paste_method_name(PasteMethod method) {
  // CtrlV leaves the switch to share the final return, which also gives a value outside the
  // enumerators a valid name. With no default label, compilers can warn about an enumerator that
  // is not handled.
  switch (method) {
    case PasteMethod::CtrlShiftV:
      return "ctrl_shift_v";
    case PasteMethod::Direct:
      return "direct";
    case PasteMethod::CtrlV:
      break;
  }
  return "ctrl_v";
}

Result<std::string> value_to_string(const Json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

Result<std::optional<std::string>> value_to_optional_string(const Json& v) {
  if (v.is_null()) return std::optional<std::string>{};
  if (!v.is_string()) return invalid_type(v, "a string or null");
  return std::optional<std::string>(v.get<std::string>());
}

Result<bool> value_to_bool(const Json& v) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  return v.get<bool>();
}

Result<uint8_t> value_to_u8(const Json& v) { return read_unsigned<uint8_t>(v, "u8"); }
Result<uint16_t> value_to_u16(const Json& v) { return read_unsigned<uint16_t>(v, "u16"); }
Result<uint32_t> value_to_u32(const Json& v) { return read_unsigned<uint32_t>(v, "u32"); }
Result<uint64_t> value_to_u64(const Json& v) { return read_unsigned<uint64_t>(v, "u64"); }

Result<std::optional<uint64_t>> value_to_optional_u64(const Json& v) {
  if (v.is_null()) return std::optional<uint64_t>{};
  // Passes its own expected text so that the error mentions null as an accepted value.
  auto r = read_unsigned<uint64_t>(v, "u64 or null");
  if (!r) return std::move(r).error();
  return std::optional<uint64_t>(*r);
}

Result<std::vector<std::string>> value_to_string_list(const Json& v) {
  if (!v.is_array()) return invalid_type(v, "a sequence of strings");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    // One element of the wrong type fails the whole list. The error describes that element, not
    // the array: ["a", 1] gives "invalid type: an integer, expected a string".
    if (!e.is_string()) return invalid_type(e, "a string");
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Accepts both spellings of each method. The value is a null pointer when the method came as a
// bare string, and otherwise the payload of a single-key map, which must be null: {"Direct": null}
// reads as Direct, {"Direct": 1} fails as not a unit variant. The name is checked first, so an
// unknown name is reported whatever its payload.
Result<PasteMethod> visit_paste_method_variant(const std::string& name, const Json* value) {
  PasteMethod m;
  if (name == "CtrlV" || name == "ctrl_v") {
    m = PasteMethod::CtrlV;
  } else if (name == "CtrlShiftV" || name == "ctrl_shift_v") {
    m = PasteMethod::CtrlShiftV;
  } else if (name == "Direct" || name == "direct") {
    m = PasteMethod::Direct;
  } else {
    return Error(fmt::format(
        "unknown variant `{}`, expected one of `CtrlV`, `ctrl_v`, `CtrlShiftV`, `ctrl_shift_v`, "
        "`Direct`, `direct`",
        name));
  }
  if (value != nullptr && !value->is_null()) return invalid_type(*value, "unit variant");
  return m;
}

Result<PasteMethod> value_to_paste_method(const Json& v) {
  if (v.is_string()) return visit_paste_method_variant(v.get<std::string>(), nullptr);
  if (v.is_object()) {
    // The single key is the variant name, so an empty map names none and a larger one is
    // ambiguous. The check also makes v.begin() valid to dereference.
    if (v.size() != 1) return Error("invalid value: map, expected map with a single key");
    auto it = v.begin();
    return visit_paste_method_variant(it.key(), &it.value());
  }
  return invalid_type(v, "enum PasteMethod");
}

// Takes an object by key or an array by position. Flags that are not mentioned keep their initial
// values, so [true] sets used_home_shortcut and leaves the other three alone.
Result<OnboardingState> value_to_onboarding_state(const Json& v) {
  OnboardingState o;
  // slots and names are parallel: index i in both means the same flag, and it is also the position
  // in the array form. Reorder them together or not at all.
  bool* slots[] = {&o.used_home_shortcut, &o.transcribed_outside_app, &o.added_dictionary_word,
                   &o.congrats_dismissed};
  static const char* names[] = {"used_home_shortcut", "transcribed_outside_app",
                                "added_dictionary_word", "congrats_dismissed"};
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (int i = 0; i < 4; ++i) {
        // A key that matches no name falls through all four comparisons and is ignored.
        if (it.key() != names[i]) continue;
        auto b = value_to_bool(it.value());
        if (!b) return Error(fmt::format("{}: {}", names[i], b.error().message()));
        *slots[i] = *b;
      }
    }
    return o;
  }
  if (v.is_array()) {
    // Must come before the loop, which uses the array index directly on the four slots.
    if (v.size() > 4) {
      return Error(fmt::format("invalid length {}, expected struct OnboardingState with 4 elements",
                               v.size()));
    }
    for (size_t i = 0; i < v.size(); ++i) {
      auto b = value_to_bool(v[i]);
      if (!b) return std::move(b).error();
      *slots[i] = *b;
    }
    return o;
  }
  return invalid_type(v, "struct OnboardingState");
}

Result<std::optional<std::string>> next_seq_string(SeqCursor& c) {
  return next_seq<std::string>(c, value_to_string);
}
Result<std::optional<std::optional<std::string>>> next_seq_optional_string(SeqCursor& c) {
  return next_seq<std::optional<std::string>>(c, value_to_optional_string);
}
Result<std::optional<std::vector<std::string>>> next_seq_string_list(SeqCursor& c) {
  return next_seq<std::vector<std::string>>(c, value_to_string_list);
}
Result<std::optional<bool>> next_seq_bool(SeqCursor& c) { return next_seq<bool>(c, value_to_bool); }
Result<std::optional<uint8_t>> next_seq_u8(SeqCursor& c) {
  return next_seq<uint8_t>(c, value_to_u8);
}
Result<std::optional<uint16_t>> next_seq_u16(SeqCursor& c) {
  return next_seq<uint16_t>(c, value_to_u16);
}
Result<std::optional<uint32_t>> next_seq_u32(SeqCursor& c) {
  return next_seq<uint32_t>(c, value_to_u32);
}
Result<std::optional<uint64_t>> next_seq_u64(SeqCursor& c) {
  return next_seq<uint64_t>(c, value_to_u64);
}
Result<std::optional<std::optional<uint64_t>>> next_seq_optional_u64(SeqCursor& c) {
  return next_seq<std::optional<uint64_t>>(c, value_to_optional_u64);
}
Result<std::optional<PasteMethod>> next_seq_paste_method(SeqCursor& c) {
  return next_seq<PasteMethod>(c, value_to_paste_method);
}
Result<std::optional<OnboardingState>> next_seq_onboarding_state(SeqCursor& c) {
  return next_seq<OnboardingState>(c, value_to_onboarding_state);
}

// Starts from a freshly constructed record and overwrites what the object holds, so missing keys
// keep their initial values and unknown keys are skipped. One field of the wrong type fails the
// whole read, with the field's name in the error.
Result<AppSettings> read_settings_object(const Json& object) {
  if (!object.is_object()) return invalid_type(object, "struct AppSettings");
  AppSettings s;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const Field* f = find_field(it.key());
    if (f == nullptr) continue;
    if (auto r = f->read(s, it.value()); !r) return std::move(r).error();
  }
  return s;
}

// Stops at the shorter of the table and the array, leaving later fields at their initial values.
// The cursor stays after the last element taken, which lets the caller detect surplus elements.
Result<AppSettings> read_settings_array(SeqCursor& cursor) {
  AppSettings s;
  for (const auto& f : fields()) {
    if (cursor.at_end()) break;
    const Json& element = (*cursor.array)[cursor.pos++];
    if (auto r = f.read(s, element); !r) return std::move(r).error();
  }
  return s;
}

Result<AppSettings> read_settings_value(const Json& value) {
  if (value.is_object()) return read_settings_object(value);
  if (value.is_array()) {
    SeqCursor cursor(value);
    auto r = read_settings_array(cursor);
    if (!r) return r;
    // Elements left over after every row has been served mean the array is too long. A short array
    // passes.
    if (!cursor.at_end()) {
      return Error(fmt::format("invalid length {}, expected struct AppSettings with {} elements",
                               value.size(), kSettingsFieldCount));
    }
    return r;
  }
  return invalid_type(value, "struct AppSettings");
}

// Turns the old paste method "none" into the default method with automatic insertion switched off.
// It has to run before read_settings_value, which rejects "none" as an unknown variant. Values
// that are not objects, or whose paste_method is missing or not a string, stay unchanged.
void migrate_legacy_paste_method(Json& value) {
  if (!value.is_object()) return;
  auto it = value.find("paste_method");
  if (it == value.end() || !it->is_string()) return;
  // This refers to the string inside the value, so it must not be used once the element has been
  // overwritten below.
  const auto& text = it->get_ref<const std::string&>();
  if (text != "none" && text != "None") return;
  *it = "ctrl_v";
  // Replaces any auto_insert the file already had. Adding a key may invalidate iterators in some
  // object storage, so this follows the last use of the iterator.
  value["auto_insert"] = false;
}

Json settings_to_json(const AppSettings& settings) {
  Json j = Json::object();
  for (const auto& f : fields()) {
    // An empty dictionary is left out instead of being written as an empty array. Empty optionals,
    // by contrast, are written as null.
    if (std::string_view(f.name) == "dictionary" && settings.dictionary.empty()) continue;
    j[f.name] = f.write(settings);
  }
  return j;
}

std::string settings_to_pretty(const AppSettings& settings) {
  return json::to_pretty_json(settings_to_json(settings));
}

std::string settings_to_compact(const AppSettings& settings) {
  // An indent of -1 puts everything on one line. The replace handler turns invalid UTF-8 into the
  // replacement character, where the library's default would throw.
  return settings_to_json(settings).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Lowercases ASCII letters by hand, so the process locale has no effect and other bytes reach the
// parser unchanged. "INFO" and "Info" are both looked up as "info".
std::optional<log::Level> log_level_from_setting(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return log::parse_level(lower);
}

// Creates the data directory as a side effect, even when called only to load, so the later write
// finds its parent folder in place.
Result<stdfs::path> settings_file_path(const AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return std::move(dir).error();
  if (auto made = fs::create_dir_all(*dir); !made) return std::move(made).error();
  return *dir / "settings.json";
}

// Has no error result: a missing, unreadable or malformed file yields the defaults. A caller
// therefore cannot tell stored settings from fallback ones by the return value.
AppSettings load_settings(const AppHandle& app) {
  auto path = settings_file_path(app);
  if (!path) return AppSettings::defaults();

  const fs::RecordFile file = settings_file(*path);
  auto text = file.read();
  // Two layers are tested here: a failed result means the read itself went wrong, and a successful
  // one without a value means there is no file.
  if (!text || !text->has_value()) {
    // Only a missing file gets the defaults written; one that exists but
    // cannot be read stays for the user to recover.
    if (text) {
      auto created = file.create_if_missing(settings_to_pretty(AppSettings::defaults()));
      if (!created)
        QLOG_WARN(kTarget, "Could not write the default settings: {}", created.error().full());
    }
    return AppSettings::defaults();
  }

  auto parsed = json::parse_json_strict(**text);
  // Returning here, as for a record that fails to read below, writes nothing, so loading leaves
  // the malformed text on disk.
  if (!parsed) return AppSettings::defaults();
  migrate_legacy_paste_method(*parsed);
  auto record = read_settings_value(*parsed);
  if (!record) return AppSettings::defaults();
  normalise(*record);
  return std::move(*record);
}

Result<void> save_settings(const AppHandle& app, const AppSettings& settings) {
  auto path = settings_file_path(app);
  if (!path) return std::move(path).error();
  std::string text = settings_to_pretty(settings);

  // The record file receives the current time in Unix seconds, or 0 when the clock gives none, so
  // a clock failure does not prevent saving.
  return settings_file(*path).save(text, app.unix_seconds().value_or(0));
}

// Runs the change on a freshly loaded record and returns the record as the change left it. When
// the callback returns false nothing is written, yet edits it made are still in the returned copy,
// so a callback should return false only if it changed nothing.
Result<AppSettings> update_settings(const AppHandle& app,
                                    const std::function<bool(AppSettings&)>& change) {
  auto path = settings_file_path(app);
  if (!path) return std::move(path).error();
  // Must be taken before the load and live until the function returns. If two updates each set a
  // different flag from the same loaded record, the second save would erase the first one's flag.
  auto hold = settings_file(*path).lock_for_update();
  AppSettings s = load_settings(app);
  if (!change(s)) return s;
  if (auto saved = save_settings(app, s); !saved) return std::move(saved).error();
  return s;
}

}  // namespace quorril::settings
