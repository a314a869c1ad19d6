/*
 * Turns getting-started progress and notice dismissals into edits of the one settings record.
 * Reads go through load_settings, while writes hand update_settings a callback whose return value
 * decides whether the record is saved. The step setter returns false for a flag that is already
 * set, and both dismissals return true. A failed save reaches the caller as the error.
 */
#include "settings/onboarding.h"

namespace quorril::settings {

Json onboarding_to_json(const OnboardingState& o) {
  Json j = Json::object();
  j["used_home_shortcut"] = o.used_home_shortcut;
  j["transcribed_outside_app"] = o.transcribed_outside_app;
  j["added_dictionary_word"] = o.added_dictionary_word;
  j["congrats_dismissed"] = o.congrats_dismissed;
  return j;
}

OnboardingState get_onboarding_state(const AppHandle& app) { return load_settings(app).onboarding; }

Result<OnboardingState> complete_onboarding_step(const AppHandle& app, OnboardingStep step) {
  auto updated = update_settings(app, [step](AppSettings& s) {
    auto& o = s.onboarding;
    // Binds a reference so the test and the assignment below act on the record itself. A step that
    // matches none of the three comparisons lands on congrats_dismissed, so a new enumerator needs
    // its own branch.
    bool& flag = step == OnboardingStep::UsedHomeShortcut        ? o.used_home_shortcut
                 : step == OnboardingStep::TranscribedOutsideApp ? o.transcribed_outside_app
                 : step == OnboardingStep::AddedDictionaryWord   ? o.added_dictionary_word
                                                                 : o.congrats_dismissed;
    if (flag) return false;
    flag = true;
    return true;
  });
  if (!updated) return std::move(updated).error();
  return updated->onboarding;
}

Result<void> dismiss_wayland_notice(const AppHandle& app) {
  auto updated = update_settings(app, [](AppSettings& s) {
    s.wayland_notice_dismissed = true;
    return true;
  });
  if (!updated) return std::move(updated).error();
  return {};
}

Result<void> dismiss_wayland_clipboard_fallback(const AppHandle& app) {
  auto updated = update_settings(app, [](AppSettings& s) {
    s.wayland_clipboard_fallback_dismissed = true;
    return true;
  });
  if (!updated) return std::move(updated).error();
  return {};
}

}  // namespace quorril::settings
