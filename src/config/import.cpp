/*
 * Turns an export file into changes of the stored configuration. apply_config_import reads and
 * parses the file, lets the merge functions work out the new formatting rules, prompt mode record
 * and word list into a PreparedImport, and only then starts writing. Settings-like categories are
 * instead copied onto the live record inside the settings update. Undo takes a snapshot of a file
 * before it is changed, so its keep must come before the matching write, and its fail is the way
 * out once something may have been written. The result is a summary text for the user.
 */
#include "config/import.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>
#include <utility>

#include "config/file_snapshot.h"
#include "config/llm_connect_store.h"
#include "config/quorril_file.h"
#include "dictionary/store.h"
#include "dictionary/unicode.h"
#include "formatting_rules/store.h"
#include "llm/connect_settings.h"
#include "llm/key_origin.h"
#include "settings/settings.h"

namespace quorril::config {
namespace {

// Checked while merging only. With three stored modes and two new ones in the file, the first new
// one is added as the fourth and the second is left out.
constexpr size_t kMaxPromptModes = 4;

void apply_system(settings::AppSettings& s, const SystemSettings& c) {
  s.record_mode = c.record_mode;
  s.overlay_mode = c.overlay_mode;
  s.overlay_position = c.overlay_position;
  s.api_enabled = c.api_enabled;
  s.api_port = c.api_port;
  s.copy_to_clipboard = c.copy_to_clipboard;
  s.paste_method = c.paste_method;
  s.auto_insert = c.auto_insert;
  s.persist_history = c.persist_history;
  s.language = c.language;
  s.sound_enabled = c.sound_enabled;
  s.sound_volume = c.sound_volume;
  s.lower_output_while_recording = c.lower_output_while_recording;
  s.output_volume_while_recording = c.output_volume_while_recording;
  s.log_level = c.log_level;
  s.show_in_dock = c.show_in_dock;
  s.streaming_preview = c.streaming_preview;
  s.overlay_size = c.overlay_size;
  s.streaming_text_width = c.streaming_text_width;
  s.streaming_font_size = c.streaming_font_size;
  s.streaming_max_lines = c.streaming_max_lines;
  // This is the one field of the category that is normalized on the way in; the others are copied
  // as the file's record holds them.
  s.result_panel_mode = normalize_result_panel_mode(c.result_panel_mode);
  s.result_panel_duration_secs = c.result_panel_duration_secs;
}

// Like the other apply functions, this overwrites its whole group of fields. The import strategy
// is not consulted here, so merge and replace act alike for settings, shortcuts, voice mode and
// SmartMic.
void apply_shortcuts(settings::AppSettings& s, const ShortcutSettings& c) {
  s.record_shortcut = c.record_shortcut;
  s.last_transcript_shortcut = c.last_transcript_shortcut;
  s.command_shortcut = c.command_shortcut;
  s.llm_mode_1_shortcut = c.llm_mode_1_shortcut;
  s.llm_mode_2_shortcut = c.llm_mode_2_shortcut;
  s.llm_mode_3_shortcut = c.llm_mode_3_shortcut;
  s.llm_mode_4_shortcut = c.llm_mode_4_shortcut;
  s.llm_transform_1_shortcut = c.llm_transform_1_shortcut;
  s.llm_transform_2_shortcut = c.llm_transform_2_shortcut;
  s.llm_transform_3_shortcut = c.llm_transform_3_shortcut;
  s.llm_transform_4_shortcut = c.llm_transform_4_shortcut;
  s.voice_mode_toggle_shortcut = c.voice_mode_toggle_shortcut;
  s.cancel_shortcut = c.cancel_shortcut;
}

void apply_voice_mode(settings::AppSettings& s, const VoiceModeSettings& c) {
  s.wake_word_enabled = c.wake_word_enabled;
  s.wake_word_record = c.wake_word_record;
  s.wake_word_command = c.wake_word_command;
  s.wake_word_cancel = c.wake_word_cancel;
  s.wake_word_validate = c.wake_word_validate;
  s.wake_word_submit = c.wake_word_submit;
  s.auto_enter_after_wake_word = c.auto_enter_after_wake_word;
  s.silence_timeout_ms = c.silence_timeout_ms;
}

void apply_smartmic(settings::AppSettings& s, const SmartMicSettings& c) {
  s.smartmic_enabled = c.smartmic_enabled;
  s.smartmic_port = c.smartmic_port;
  s.smartmic_relay_enabled = c.smartmic_relay_enabled;
  s.smartmic_relay_url = c.smartmic_relay_url;
  s.smartmic_machine_id_enabled = c.smartmic_machine_id_enabled;
  s.smartmic_machine_id = c.smartmic_machine_id;
  s.smartmic_token_ttl_hours = c.smartmic_token_ttl_hours;
  s.smartmic_bind_address = c.smartmic_bind_address;
}

// Step 4: the four settings-like categories, applied to the record that
// is about to be saved; the notes of servers the file turns on.
void apply_settings_like(settings::AppSettings& s, const ExportedCategories& c,
                         std::vector<std::string>& notices) {
  // Both flags must be read before the categories are applied, since the notes below depend on the
  // change from off to on. A server that was already running with the API on gives no note, even
  // if the file changes its port.
  const bool api_was_on = s.api_enabled;
  const bool relay_was_on = s.smartmic_relay_enabled;
  // A category missing from the file leaves its fields in the record as they were.
  if (c.settings) apply_system(s, *c.settings);
  if (c.shortcuts) apply_shortcuts(s, *c.shortcuts);
  if (c.voice_mode) apply_voice_mode(s, *c.voice_mode);
  if (c.smartmic) apply_smartmic(s, *c.smartmic);
  // Servers that a received file turns on are told, not left to be found.
  notices.clear();
  // The port in the note is read after the apply step, so it is the one the file brought.
  if (s.api_enabled && !api_was_on) {
    notices.push_back(fmt::format(
        "Note: the local HTTP API is now turned on (port {}); other programs on this computer "
        "can send it audio.",
        s.api_port));
  }
  if (s.smartmic_relay_enabled && !relay_was_on) {
    notices.push_back(
        "Note: SmartMic relay mode is now turned on; it listens on every network interface.");
  }
}

// Step 9: an imported configuration counts as a set-up installation, and the
// desktop-session notices are shown again. Whether anything changed.
bool mark_onboarding_done(settings::AppSettings& s) {
  bool changed = false;
  if (s.wayland_notice_dismissed) {
    s.wayland_notice_dismissed = false;
    changed = true;
  }
  if (s.wayland_clipboard_fallback_dismissed) {
    s.wayland_clipboard_fallback_dismissed = false;
    changed = true;
  }
  // The four flags are set together, and only while congrats_dismissed is still false. Once it is
  // true the record is left alone, so a second import reports no change from here.
  if (!s.onboarding.congrats_dismissed) {
    s.onboarding = settings::OnboardingState{true, true, true, true};
    changed = true;
  }
  return changed;
}

// Rewords a read failure for the user. Text that is not valid UTF-8 has neither of the two special
// kinds and so ends in the general message at the bottom.
Result<std::string> read_import_file(const std::string& path) {
  auto text = read_quorril_text(path);
  if (text) return text;
  const Error& e = text.error();
  if (e.kind() == kNotFound) return Error(fmt::format("Error: File not found: {}", path));
  if (e.kind() == kPermissionDenied)
    return Error(fmt::format("Error: Permission denied: {}", path));
  return Error(fmt::format("Error: Failed to read file: {}", e.full()));
}

}  // namespace

std::string normalize_result_panel_mode(const std::string& mode) {
  // The comparison is exact, letter case included: "all" stays, while "All" or an empty text
  // becomes "command".
  if (mode == "off" || mode == "all" || mode == "command_llm") return mode;
  return "command";
}

std::string category_display_name(const std::string& key) {
  static const std::pair<const char*, const char*> kNames[] = {
      {"settings", "System Settings"},
      {"shortcuts", "Shortcuts"},
      {"voice_mode", "Voice Mode"},
      {"smartmic", "SmartMic"},
      {"formatting_rules", "Formatting Rules"},
      {"llm_connect", "Prompt Mode"},
      {"dictionary", "Dictionary"},
  };
  for (const auto& [k, name] : kNames) {
    if (key == k) return name;
  }
  // An unknown key is shown as it is, so a category added without a table entry still appears in
  // the summary.
  return key;
}

std::vector<std::string> dictionary_export_words(const DictionaryExport& dictionary) {
  return dictionary.words;
}

// Merges by rule id. A rule with a known id takes over the stored rule's place in the list, and
// one with a new id goes to the end. Stored rules a, b and imported rules b, c give a, the file's
// b, then c.
formatting::FormattingSettings merge_formatting_rules(
    formatting::FormattingSettings current, const formatting::FormattingSettings& imported,
    ImportStrategy strategy) {
  if (strategy == ImportStrategy::Replace) return imported;
  formatting::FormattingSettings merged = std::move(current);
  // The built-in options are not merged one by one; the file's set wins as a whole under both
  // strategies.
  merged.built_in = imported.built_in;
  for (const auto& rule : imported.rules) {
    bool replaced = false;
    // The search covers rules appended earlier in this loop too, so if the file repeats an id, its
    // last rule with that id is the one that stays.
    for (auto& existing : merged.rules) {
      if (existing.id == rule.id) {
        existing = rule;
        replaced = true;
        break;
      }
    }
    if (!replaced) merged.rules.push_back(rule);
  }
  return merged;
}

LLMConnectSettings merge_llm_connect_settings(const LLMConnectSettings& current,
                                              LLMConnectSettings migrated, const Json* raw,
                                              ImportStrategy strategy) {
  // The store's migrate step fills in what the file lacks, so `migrated` alone cannot tell a
  // written value from a filled-in one. The raw JSON can. Without it both flags are false, and the
  // stored command settings are kept in a merge.
  const bool raw_has_command = raw != nullptr && raw->is_object() && raw->contains("command");
  const bool raw_has_enabled = raw != nullptr && raw->is_object() && raw->contains("enabled");
  // Only the user acknowledges the remote privacy notice.
  migrated.remote_privacy_acknowledged = current.remote_privacy_acknowledged;

  if (strategy == ImportStrategy::Replace) {
    // A replace takes the file's record except for these two fields, which are emptied, and the
    // privacy acknowledgement set above.
    migrated.model.clear();
    migrated.prompt.clear();
    return migrated;
  }

  // The merge starts from the stored record, so a field not assigned below, such as model or
  // prompt, keeps its stored value.
  LLMConnectSettings merged = current;
  if (!migrated.url.empty()) merged.url = migrated.url;
  // Modes of the file whose name is new (compared in lower case with the
  // modes present before the import) are appended while there is room.
  std::vector<std::string> known;
  known.reserve(current.modes.size());
  // The list is not extended while modes are appended. Two modes in the file that share a new name
  // are therefore both added if there is room, whereas either would be skipped if a stored mode
  // had that name.
  for (const auto& m : current.modes) known.push_back(text::to_lower(m.name));
  for (const auto& m : migrated.modes) {
    const std::string lower = text::to_lower(m.name);
    bool exists = false;
    for (const auto& k : known) {
      if (k == lower) {
        exists = true;
        break;
      }
    }
    if (exists) continue;
    if (merged.modes.size() >= kMaxPromptModes) break;
    merged.modes.push_back(m);
  }
  merged.onboarding_completed = migrated.onboarding_completed;
  // The stored switch gives way only when the file states `enabled` or brings modes. Otherwise a
  // filled-in value could turn the feature on or off without the file having asked for it.
  if (raw_has_enabled || !migrated.modes.empty()) merged.enabled = migrated.enabled;
  if (!migrated.remote_url.empty()) merged.remote_url = migrated.remote_url;
  merged.remote_privacy_acknowledged = migrated.remote_privacy_acknowledged;
  if (raw_has_command) merged.command = migrated.command;
  return merged;
}

// Keeps the stored words in order and appends the new ones. Each word is compared with the growing
// result, so repeats inside the file are dropped as well: stored "Paris" with imported "paris",
// "Lyon", "LYON" gives "Paris", "Lyon". A replace takes the file's list as it is, repeats
// included.
std::vector<std::string> merge_dictionary_words(std::vector<std::string> current,
                                                const std::vector<std::string>& words,
                                                ImportStrategy strategy) {
  if (strategy == ImportStrategy::Replace) return words;
  std::vector<std::string> merged = std::move(current);
  for (const auto& w : words) {
    bool present = false;
    for (const auto& existing : merged) {
      if (dictionary::ascii_case_insensitive_eq(existing, w)) {
        present = true;
        break;
      }
    }
    if (!present) merged.push_back(w);
  }
  return merged;
}

namespace {

// What the import will write, worked out before anything is written.
struct PreparedImport {
  // An empty optional means that the file does not have the category and its store is not touched.
  // The earlier formatting settings are kept for Undo::fail to save back.
  std::optional<formatting::FormattingSettings> formatting, formatting_before;
  std::optional<std::vector<std::string>> words, words_before;
  std::optional<LLMConnectSettings> llm;
  // Compared with the merged address later, to see whether the import changes the remote server.
  std::string remote_url_before;
};

// The files written so far, put back when a later step fails.
class Undo {
 public:
  // Only a reference to the handle is kept, so the handle must outlive this object.
  explicit Undo(const AppHandle& app) : app_(app) {}
  // Call this before the file is changed, because the snapshot is what fail restores. If the
  // snapshot cannot be taken, nothing is added to the list and the caller must not go on to write.
  Result<void> keep(const std::filesystem::path& path) {
    auto snap = FileSnapshot::take(path);
    if (!snap) return std::move(snap).error();
    files_.push_back(std::move(*snap));
    return {};
  }
  // Puts everything back, the last change first, and returns `failure`
  // (with a sentence added when something could not be put back).
  Error fail(Error failure, const PreparedImport& p, bool formatting_written) {
    std::vector<std::string> stuck;
    // Formatting rules go back through their store rather than from a file snapshot, since the
    // store holds the change in memory and may not have written it yet.
    if (formatting_written && p.formatting_before) {
      if (auto r = formatting::save_formatting_settings(app_, *p.formatting_before); !r)
        stuck.push_back(r.error().full());
    }
    // settings.json goes back under the settings lock, so that no other
    // change of it falls between.
    for (auto it = files_.rbegin(); it != files_.rend(); ++it) {
      // Stays empty if the callback never ran, which sets a settings record that could not be
      // reached apart from a restore that was tried and failed.
      std::optional<Result<void>> restored;
      auto locked = settings::update_settings(app_, [&](settings::AppSettings&) {
        restored = it->restore();
        // Reports the record as unchanged: the content comes from the snapshot, and saving the
        // record here would compete with it.
        return false;
      });
      if (!restored) {
        // The settings lock or file was not reached: nothing was put back.
        stuck.push_back(locked ? std::string("the file was not restored") : locked.error().full());
      } else if (!*restored) {
        stuck.push_back(restored->error().full());
      }
    }
    if (stuck.empty()) return failure;
    return Error(fmt::format("{} (and not everything could be put back: {})", failure.full(),
                             fmt::join(stuck, "; ")));
  }

 private:
  const AppHandle& app_;
  std::vector<FileSnapshot> files_;
};

}  // namespace

Result<std::string> apply_config_import(const AppHandle& app, const std::string& path,
                                        ImportStrategy strategy) {
  // Only the name is checked here, so a wrong extension is refused before the disk is read.
  if (!check_quorril_extension(path)) return Error("Error: File must have a .quorril extension.");
  auto text = read_import_file(path);
  if (!text) return std::move(text).error();
  Json document;
  // The parsed JSON is kept beside the typed data because the prompt mode merge has to know which
  // keys the file really contained.
  auto data = read_export_data(*text, &document);
  if (!data) return std::move(data).error();
  const ExportedCategories& c = data->categories;
  const bool settings_like = c.settings || c.shortcuts || c.voice_mode || c.smartmic;
  // A file without a known category counts as a success but returns before the settings update, so
  // the onboarding flags stay as they are too.
  if (!settings_like && !c.formatting_rules && !c.llm_connect && !c.dictionary)
    return std::string("Configuration imported successfully.\nNo categories found in file.");

  // Everything is read and merged first: a store that cannot be opened
  // stops the import before it writes anything.
  PreparedImport p;
  if (c.formatting_rules) {
    auto current = formatting::load_formatting_settings(app);
    if (!current) return std::move(current).error();
    // The copy has to be made before the next line moves the loaded settings into the merge.
    p.formatting_before = *current;
    p.formatting = merge_formatting_rules(std::move(*current), *c.formatting_rules, strategy);
  }
  auto store = llm_connect_store(app);
  // llm_connect.json's load (here) and save (below) are one load-change-save:
  // its update lock is held to the end of the import.
  std::unique_lock<std::recursive_mutex> llm_hold;
  if (c.llm_connect) {
    // Locked before the load, so no other holder of this lock can change the record between load
    // and save. The lock object is declared outside the block because it must live until the
    // function returns, including any undo.
    llm_hold = llm::lock_llm_connect_settings(app);
    // The category as written: only an object layout of the file reaches it.
    const Json* raw = nullptr;
    if (document.is_object()) {
      auto cats = document.find("categories");
      if (cats != document.end() && cats->is_object()) {
        auto it = cats->find("llm_connect");
        // This points into `document`, which therefore must stay alive and unchanged until the
        // merge is done.
        if (it != cats->end()) raw = &*it;
      }
    }
    LLMConnectSettings migrated = *c.llm_connect;
    // The upgrade comes before the merge, which expects a completed record together with the raw
    // category.
    store->migrate(migrated, raw);
    LLMConnectSettings current = store->load(app);
    p.remote_url_before = current.remote_url;
    p.llm = merge_llm_connect_settings(current, std::move(migrated), raw, strategy);
  }
  if (c.dictionary) {
    auto current = dictionary::load_dictionary(app);
    if (!current) return std::move(current).error();
    p.words_before = *current;
    p.words = merge_dictionary_words(std::move(*current), dictionary_export_words(*c.dictionary),
                                     strategy);
  }
  // Looked up before the first write, so an unknown data directory also ends the import with
  // nothing changed.
  auto data_dir = app.app_data_dir();
  if (!data_dir) return std::move(data_dir).error();

  // Then written, the files that can fail to be written first, each one
  // kept as it was so that a later failure puts it back.
  Undo undo(app);
  std::vector<std::string> notices;
  std::optional<Error> kept_failure;
  // Runs for every import that has a category, even one with only a dictionary, because the
  // onboarding flags are updated here as well.
  auto saved = settings::update_settings(app, [&](settings::AppSettings& s) {
    // The snapshot is taken inside the update and before the record is changed, so it holds the
    // state to go back to. The callback can only return a bool, so a failure travels out through
    // kept_failure.
    if (auto k = undo.keep(*data_dir / "settings.json"); !k) {
      kept_failure = std::move(k).error();
      return false;
    }
    if (settings_like) apply_settings_like(s, c, notices);
    const bool onboarding_changed = mark_onboarding_done(s);
    return settings_like || onboarding_changed;
  });
  // Nothing has been written at this point, so the error is returned without an undo.
  if (kept_failure) return std::move(*kept_failure);
  if (!saved) return undo.fail(std::move(saved).error(), p, false);

  if (p.llm) {
    // Both files are kept before either is written, since the origin note and the save below are
    // undone together.
    for (const char* name : {llm::kLlmConnectFileName, llm::kKeyOriginFile}) {
      if (auto k = undo.keep(*data_dir / name); !k)
        return undo.fail(std::move(k).error(), p, false);
    }
    // Only the user decides which server receives the stored key.
    if (p.llm->remote_url != p.remote_url_before) {
      if (auto r = llm::note_imported_remote_url(app, p.remote_url_before, p.llm->remote_url); !r)
        return undo.fail(std::move(r).error(), p, false);
    }
    if (auto r = store->save(app, *p.llm); !r) return undo.fail(std::move(r).error(), p, false);
  }
  // The key-value stores keep the change in memory and write it shortly
  // after; once opened above, these steps do not fail.
  if (p.formatting) {
    if (auto r = formatting::save_formatting_settings(app, *p.formatting); !r)
      return undo.fail(std::move(r).error(), p, false);
  }
  if (p.words) {
    if (auto r = dictionary::save_dictionary(app, *p.words); !r)
      return undo.fail(std::move(r).error(), p, p.formatting.has_value());
  }

  std::vector<std::string> names;
  // The order of these calls sets the order in the summary, whatever the order in the file. A file
  // with a dictionary and settings gives "Updated: System Settings, Dictionary."
  auto add = [&](bool present, const char* key) {
    if (present) names.push_back(category_display_name(key));
  };
  add(c.settings.has_value(), "settings");
  add(c.shortcuts.has_value(), "shortcuts");
  add(c.voice_mode.has_value(), "voice_mode");
  add(c.smartmic.has_value(), "smartmic");
  add(c.formatting_rules.has_value(), "formatting_rules");
  add(c.llm_connect.has_value(), "llm_connect");
  add(c.dictionary.has_value(), "dictionary");
  std::string summary =
      fmt::format("Configuration imported successfully.\nUpdated: {}.", fmt::join(names, ", "));
  for (const auto& n : notices) summary += "\n" + n;
  return summary;
}

}  // namespace quorril::config
