// The getting-started flags of the settings record and the two dismissed
// notices. Each setter is one serialised load-change-save.
#pragma once

#include "core/app.h"
#include "core/json_io.h"
#include "core/result.h"
#include "settings/settings.h"

namespace quorril::settings {

enum class OnboardingStep {
  UsedHomeShortcut,
  TranscribedOutsideApp,
  AddedDictionaryWord,
  CongratsDismissed
};

// {"used_home_shortcut":..,"transcribed_outside_app":..,"added_dictionary_word":..,"congrats_dismissed":..}
Json onboarding_to_json(const OnboardingState& state);

OnboardingState get_onboarding_state(const AppHandle& app);

// Sets the flag; writes settings.json only when it was not set yet. Returns
// the flags after the change, or the save's error.
Result<OnboardingState> complete_onboarding_step(const AppHandle& app, OnboardingStep step);

// Stores wayland_notice_dismissed / wayland_clipboard_fallback_dismissed =
// true, saving every time.
Result<void> dismiss_wayland_notice(const AppHandle& app);
Result<void> dismiss_wayland_clipboard_fallback(const AppHandle& app);

}  // namespace quorril::settings
