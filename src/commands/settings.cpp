/*
 * Answers the page's requests to read and change the stored settings, and passes history,
 * statistics, onboarding and platform requests on to their own modules. The general setters check
 * their argument first and then go through store, which makes one change inside
 * settings::update_settings. Records that their modules deliver as ordered JSON pass through
 * to_reply on the way out. All handlers are registered as synchronous commands in the block at the
 * end.
 */
#include "commands/settings.h"

#include <fmt/format.h>

#include "audio/output_volume/output_volume.h"
#include "core/log.h"
#include "history/history.h"
#include "settings/onboarding.h"
#include "settings/platform_queries.h"
#include "settings/settings.h"
#include "stats/stats.h"

namespace quorril::commands {
namespace {

using settings::AppSettings;

// The command surface's JSON keeps no member order; the page reads by key.
Json to_reply(const json::Json& ordered) { return Json::parse(ordered.dump()); }

// Changes only the letters A to Z, so the result does not depend on the locale and the bytes of
// multi-byte characters stay as they are.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// One serialised load, change and save; null or the save's text.
template <typename F>
Result<Json> store(const Invocation& inv, F change) {
  // The change is applied to the record that update_settings hands in, so fields it does not touch
  // keep their stored values. Returning true reports that there is something to save.
  auto updated = settings::update_settings(inv.app, [&](AppSettings& s) {
    change(s);
    return true;
  });
  if (!updated) return std::move(updated).error();
  return Json(nullptr);
}

// The member pointer picks which switch to set, so one body serves every plain on/off setting. The
// key is passed separately because it varies: set_show_in_dock reads "show", the others "enabled".
Result<Json> store_bool(const Invocation& inv, const char* key, bool AppSettings::*field) {
  auto value = bool_arg(inv, key);
  if (!value) return std::move(value).error();
  return store(inv, [&](AppSettings& s) { s.*field = *value; });
}

// Replies with the full onboarding state after the step, so the page needs no second request to
// see the result.
Result<Json> onboarding_step(const Invocation& inv, settings::OnboardingStep step) {
  auto state = settings::complete_onboarding_step(inv.app, step);
  if (!state) return std::move(state).error();
  return to_reply(settings::onboarding_to_json(*state));
}

// Adapts calls that return no value: success becomes null and an error passes through unchanged.
Result<Json> unit(Result<void> r) {
  if (!r) return std::move(r).error();
  return Json(nullptr);
}

}  // namespace

Result<Json> get_all_settings(const Invocation& inv) {
  return to_reply(settings::settings_to_json(settings::load_settings(inv.app)));
}

Result<Json> get_current_language(const Invocation& inv) {
  return Json(settings::load_settings(inv.app).language);
}

Result<Json> set_current_language(const Invocation& inv) {
  auto lang = string_arg(inv, "lang");
  if (!lang) return std::move(lang).error();
  // The comparison is exact, so "EN" is refused and nothing is saved. "default" is stored as that
  // word and is not resolved to a language here.
  if (*lang != "en" && *lang != "fr" && *lang != "default") {
    return Error(fmt::format("Unsupported language code: {}", *lang));
  }
  return store(inv, [&](AppSettings& s) { s.language = *lang; });
}

Result<Json> set_copy_to_clipboard(const Invocation& inv) {
  return store_bool(inv, "enabled", &AppSettings::copy_to_clipboard);
}

Result<Json> set_auto_insert(const Invocation& inv) {
  return store_bool(inv, "enabled", &AppSettings::auto_insert);
}

Result<Json> set_keep_recordings(const Invocation& inv) {
  return store_bool(inv, "enabled", &AppSettings::keep_recordings);
}

Result<Json> set_remove_hesitations(const Invocation& inv) {
  return store_bool(inv, "enabled", &AppSettings::remove_hesitations);
}

Result<Json> set_show_in_dock(const Invocation& inv) {
  return store_bool(inv, "show", &AppSettings::show_in_dock);
}

Result<Json> set_paste_method(const Invocation& inv) {
  auto method = string_arg(inv, "method");
  if (!method) return std::move(method).error();
  // Case is ignored here, unlike in set_current_language: "CTRLSHIFTV" becomes "ctrlshiftv" and
  // selects CtrlShiftV.
  std::string m = lower(*method);
  return store(inv, [&](AppSettings& s) {
    if (m == "direct") {
      s.paste_method = settings::PasteMethod::Direct;
    } else if (m == "ctrl_shift_v" || m == "ctrlshiftv") {
      s.paste_method = settings::PasteMethod::CtrlShiftV;
    } else {
      // Unknown names end up here as CtrlV instead of failing. "none" is stored as CtrlV with
      // automatic insertion switched off; choosing another method later does not switch it back
      // on, which takes set_auto_insert.
      s.paste_method = settings::PasteMethod::CtrlV;
      if (m == "none") s.auto_insert = false;
    }
  });
}

Result<Json> set_log_level(const Invocation& inv) {
  auto level_text = string_arg(inv, "level");
  if (!level_text) return std::move(level_text).error();
  // The text is checked before the save, so an unknown level is neither stored nor applied.
  auto level = settings::log_level_from_setting(*level_text);
  if (!level) return Error(fmt::format("Invalid log level: {}", *level_text));
  // The record keeps the text as the page sent it; the parsed level serves only the running
  // logger.
  auto saved = store(inv, [&](AppSettings& s) { s.log_level = *level_text; });
  if (!saved) return saved;
  // The running logger changes only after a successful save, so a failed save leaves both the
  // stored and the active level as they were.
  log::set_max_level(*level);
  return Json(nullptr);
}

Result<Json> get_recent_transcriptions(const Invocation& inv) {
  auto entries = history::load_recent_transcripts(inv.app);
  if (!entries) return std::move(entries).error();
  // Starting from an array makes an empty history answer [] and not null. Entries keep the order
  // in which the history module returns them.
  Json out = Json::array();
  for (const auto& e : *entries) out.push_back(to_reply(history::entry_to_json(e)));
  return out;
}

Result<Json> clear_history(const Invocation& inv) {
  return unit(history::clear_history_entries(inv.app));
}

// This switch goes to the history module and not through store_bool, so changes to store or
// store_bool do not reach it.
Result<Json> set_persist_history(const Invocation& inv) {
  auto enabled = bool_arg(inv, "enabled");
  if (!enabled) return std::move(enabled).error();
  return unit(history::set_persist_history(inv.app, *enabled));
}

Result<Json> get_usage_stats(const Invocation& inv) {
  auto usage = stats::get_usage_stats(inv.app);
  if (!usage) return std::move(usage).error();
  return to_reply(stats::usage_to_json(*usage));
}

// Loading the state yields a plain value and not a Result, so there is no error to pass on here.
Result<Json> get_onboarding_state(const Invocation& inv) {
  return to_reply(settings::onboarding_to_json(settings::get_onboarding_state(inv.app)));
}

Result<Json> set_onboarding_used_home_shortcut(const Invocation& inv) {
  return onboarding_step(inv, settings::OnboardingStep::UsedHomeShortcut);
}

Result<Json> set_onboarding_transcribed_outside_app(const Invocation& inv) {
  return onboarding_step(inv, settings::OnboardingStep::TranscribedOutsideApp);
}

Result<Json> set_onboarding_added_dictionary_word(const Invocation& inv) {
  return onboarding_step(inv, settings::OnboardingStep::AddedDictionaryWord);
}

Result<Json> set_onboarding_congrats_dismissed(const Invocation& inv) {
  // Calls the settings module directly and not through onboarding_step, because this command
  // answers null where the other steps answer the new state.
  auto state =
      settings::complete_onboarding_step(inv.app, settings::OnboardingStep::CongratsDismissed);
  if (!state) return std::move(state).error();
  return Json(nullptr);
}

Result<Json> dismiss_wayland_notice(const Invocation& inv) {
  return unit(settings::dismiss_wayland_notice(inv.app));
}

Result<Json> dismiss_wayland_clipboard_fallback(const Invocation& inv) {
  return unit(settings::dismiss_wayland_clipboard_fallback(inv.app));
}

Result<Json> get_output_volume_unsupported_reason(const Invocation& inv) {
  // Null means that volume control is available. Without a volume object the page gets a fixed
  // reason code, not an error.
  if (audio::get_output_volume(inv.app)) return Json(nullptr);
  return Json("no_volume_control");
}

Result<Json> get_linux_session_type(const Invocation& inv) {
  // The probe comes from the application, so the query itself does not depend on how the system is
  // read. A session type that cannot be determined gives null.
  auto type = settings::linux_session_type(settings::system_probe(inv.app));
  return type ? Json(*type) : Json(nullptr);
}

Result<Json> get_linux_distro_info(const Invocation& inv) {
  auto info = settings::linux_distro_info(settings::system_probe(inv.app));
  // The distribution record is optional as well: null stands for no information and is not a
  // failure.
  return info ? to_reply(*info) : Json(nullptr);
}

Result<Json> is_pacman_managed(const Invocation& inv) {
  return Json(settings::is_pacman_managed(settings::system_probe(inv.app)));
}

// This handler and the next two read no arguments and change nothing; each gives a fixed answer.
Result<Json> get_layout_fallback_state(const Invocation&) { return Json(nullptr); }
Result<Json> check_accessibility_permission(const Invocation&) { return Json(true); }
Result<Json> open_accessibility_settings(const Invocation&) { return Json(nullptr); }

}  // namespace quorril::commands

// The quoted names are what the page calls, so renaming a function is harmless while renaming a
// string breaks its callers. The block stands outside the namespace, hence the using directive.
QUORRIL_REGISTER_COMMANDS(settings) {
  using namespace quorril::commands;
  table.add_sync("get_all_settings", get_all_settings);
  table.add_sync("get_current_language", get_current_language);
  table.add_sync("set_current_language", set_current_language);
  table.add_sync("set_copy_to_clipboard", set_copy_to_clipboard);
  table.add_sync("set_auto_insert", set_auto_insert);
  table.add_sync("set_paste_method", set_paste_method);
  table.add_sync("set_log_level", set_log_level);
  table.add_sync("set_keep_recordings", set_keep_recordings);
  table.add_sync("set_remove_hesitations", set_remove_hesitations);
  table.add_sync("set_show_in_dock", set_show_in_dock);
  table.add_sync("get_recent_transcriptions", get_recent_transcriptions);
  table.add_sync("clear_history", clear_history);
  table.add_sync("set_persist_history", set_persist_history);
  table.add_sync("get_usage_stats", get_usage_stats);
  table.add_sync("get_onboarding_state", get_onboarding_state);
  table.add_sync("set_onboarding_used_home_shortcut", set_onboarding_used_home_shortcut);
  table.add_sync("set_onboarding_transcribed_outside_app", set_onboarding_transcribed_outside_app);
  table.add_sync("set_onboarding_added_dictionary_word", set_onboarding_added_dictionary_word);
  table.add_sync("set_onboarding_congrats_dismissed", set_onboarding_congrats_dismissed);
  table.add_sync("dismiss_wayland_notice", dismiss_wayland_notice);
  table.add_sync("dismiss_wayland_clipboard_fallback", dismiss_wayland_clipboard_fallback);
  table.add_sync("get_output_volume_unsupported_reason", get_output_volume_unsupported_reason);
  table.add_sync("get_linux_session_type", get_linux_session_type);
  table.add_sync("get_linux_distro_info", get_linux_distro_info);
  table.add_sync("is_pacman_managed", is_pacman_managed);
  table.add_sync("get_layout_fallback_state", get_layout_fallback_state);
  table.add_sync("check_accessibility_permission", check_accessibility_permission);
  table.add_sync("open_accessibility_settings", open_accessibility_settings);
}
