#include "config/import.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <utility>

#include "config/llm_connect_store.h"
#include "config/quorril_file.h"
#include "dictionary/store.h"
#include "dictionary/unicode.h"
#include "formatting_rules/store.h"
#include "llm/key_origin.h"
#include "settings/settings.h"

namespace quorril::config {
namespace {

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
  s.result_panel_mode = normalize_result_panel_mode(c.result_panel_mode);
  s.result_panel_duration_secs = c.result_panel_duration_secs;
}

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

// Step 4: the four settings-like categories in one load and one save.
Result<void> import_settings_like(const AppHandle& app, const ExportedCategories& c,
                                  std::vector<std::string>& applied,
                                  std::vector<std::string>& notices) {
  if (!c.settings && !c.shortcuts && !c.voice_mode && !c.smartmic) return {};
  auto r = settings::update_settings(app, [&](settings::AppSettings& s) {
    const bool api_was_on = s.api_enabled;
    const bool relay_was_on = s.smartmic_relay_enabled;
    if (c.settings) apply_system(s, *c.settings);
    if (c.shortcuts) apply_shortcuts(s, *c.shortcuts);
    if (c.voice_mode) apply_voice_mode(s, *c.voice_mode);
    if (c.smartmic) apply_smartmic(s, *c.smartmic);
    // Servers that a received file turns on are told, not left to be found.
    notices.clear();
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
    return true;
  });
  if (!r) return std::move(r).error();
  if (c.settings) applied.emplace_back("settings");
  if (c.shortcuts) applied.emplace_back("shortcuts");
  if (c.voice_mode) applied.emplace_back("voice_mode");
  if (c.smartmic) applied.emplace_back("smartmic");
  return {};
}

// Step 9: an imported configuration counts as a set-up installation, and the
// desktop-session notices are shown again.
void mark_onboarding_done(const AppHandle& app) {
  (void)settings::update_settings(app, [](settings::AppSettings& s) {
    bool changed = false;
    if (s.wayland_notice_dismissed) {
      s.wayland_notice_dismissed = false;
      changed = true;
    }
    if (s.wayland_clipboard_fallback_dismissed) {
      s.wayland_clipboard_fallback_dismissed = false;
      changed = true;
    }
    if (!s.onboarding.congrats_dismissed) {
      s.onboarding = settings::OnboardingState{true, true, true, true};
      changed = true;
    }
    return changed;
  });
}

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
  return key;
}

std::vector<std::string> dictionary_export_words(const DictionaryExport& dictionary) {
  return dictionary.words;
}

Result<void> import_formatting_rules(const AppHandle& app,
                                     const formatting::FormattingSettings& imported,
                                     ImportStrategy strategy) {
  if (strategy == ImportStrategy::Replace) {
    return formatting::save_formatting_settings(app, imported);
  }
  auto current = formatting::load_formatting_settings(app);
  if (!current) return std::move(current).error();
  formatting::FormattingSettings merged = std::move(*current);
  merged.built_in = imported.built_in;
  for (const auto& rule : imported.rules) {
    bool replaced = false;
    for (auto& existing : merged.rules) {
      if (existing.id == rule.id) {
        existing = rule;
        replaced = true;
        break;
      }
    }
    if (!replaced) merged.rules.push_back(rule);
  }
  return formatting::save_formatting_settings(app, merged);
}

Result<void> import_llm_connect_settings(const AppHandle& app, const LLMConnectSettings& imported,
                                         const Json* raw, ImportStrategy strategy) {
  const bool raw_has_command = raw != nullptr && raw->is_object() && raw->contains("command");
  const bool raw_has_enabled = raw != nullptr && raw->is_object() && raw->contains("enabled");
  auto store = llm_connect_store(app);

  LLMConnectSettings migrated = imported;
  store->migrate(migrated, raw);
  LLMConnectSettings current = store->load(app);
  // Only the user acknowledges the remote privacy notice, and only the user
  // decides which server receives the stored key.
  migrated.remote_privacy_acknowledged = current.remote_privacy_acknowledged;
  auto note_remote = [&](const LLMConnectSettings& saved) -> Result<void> {
    if (saved.remote_url == current.remote_url) return {};
    return llm::note_imported_remote_url(app, current.remote_url, saved.remote_url);
  };

  if (strategy == ImportStrategy::Replace) {
    migrated.model.clear();
    migrated.prompt.clear();
    if (auto r = note_remote(migrated); !r) return r;
    return store->save(app, migrated);
  }

  LLMConnectSettings merged = current;
  if (!migrated.url.empty()) merged.url = migrated.url;
  // Modes of the file whose name is new (compared in lower case with the
  // modes present before the import) are appended while there is room.
  std::vector<std::string> known;
  known.reserve(current.modes.size());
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
  if (raw_has_enabled || !migrated.modes.empty()) merged.enabled = migrated.enabled;
  if (!migrated.remote_url.empty()) merged.remote_url = migrated.remote_url;
  merged.remote_privacy_acknowledged = migrated.remote_privacy_acknowledged;
  if (raw_has_command) merged.command = migrated.command;
  if (auto r = note_remote(merged); !r) return r;
  return store->save(app, merged);
}

Result<void> import_dictionary_words(const AppHandle& app, const std::vector<std::string>& words,
                                     ImportStrategy strategy) {
  if (strategy == ImportStrategy::Replace) return dictionary::save_dictionary(app, words);
  auto current = dictionary::load_dictionary(app);
  if (!current) return std::move(current).error();
  std::vector<std::string> merged = std::move(*current);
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
  return dictionary::save_dictionary(app, merged);
}

Result<std::string> apply_config_import(const AppHandle& app, const std::string& path,
                                        ImportStrategy strategy) {
  if (!check_quorril_extension(path)) return Error("Error: File must have a .quorril extension.");
  auto text = read_import_file(path);
  if (!text) return std::move(text).error();
  Json document;
  auto data = read_export_data(*text, &document);
  if (!data) return std::move(data).error();
  const ExportedCategories& c = data->categories;

  std::vector<std::string> applied;
  std::vector<std::string> notices;
  if (auto r = import_settings_like(app, c, applied, notices); !r) return std::move(r).error();
  if (c.formatting_rules) {
    if (auto r = import_formatting_rules(app, *c.formatting_rules, strategy); !r) {
      return std::move(r).error();
    }
    applied.emplace_back("formatting_rules");
  }
  if (c.llm_connect) {
    // The category as written: only an object layout of the file reaches it.
    const Json* raw = nullptr;
    if (document.is_object()) {
      auto cats = document.find("categories");
      if (cats != document.end() && cats->is_object()) {
        auto it = cats->find("llm_connect");
        if (it != cats->end()) raw = &*it;
      }
    }
    if (auto r = import_llm_connect_settings(app, *c.llm_connect, raw, strategy); !r) {
      return std::move(r).error();
    }
    applied.emplace_back("llm_connect");
  }
  if (c.dictionary) {
    if (auto r = import_dictionary_words(app, dictionary_export_words(*c.dictionary), strategy);
        !r) {
      return std::move(r).error();
    }
    applied.emplace_back("dictionary");
  }

  if (applied.empty())
    return std::string("Configuration imported successfully.\nNo categories found in file.");
  mark_onboarding_done(app);
  std::vector<std::string> names;
  names.reserve(applied.size());
  for (const auto& key : applied) names.push_back(category_display_name(key));
  std::string summary =
      fmt::format("Configuration imported successfully.\nUpdated: {}.", fmt::join(names, ", "));
  for (const auto& n : notices) summary += "\n" + n;
  return summary;
}

}  // namespace quorril::config
