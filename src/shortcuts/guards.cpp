/*
 * Decides from the language-model settings whether a mode may run, and drives the notices. The
 * checks go from general to particular: onboarding, the mode's switch, then its model or prompt. A
 * delayed notice passes through show_delayed_notice, emit_notice and hide_overlay_unless_pending,
 * with run_later between the steps.
 */
#include "shortcuts/guards.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "shortcuts/dependencies.h"
#include "shortcuts/shortcuts.h"

namespace quorril::shortcuts {
namespace {

// An empty text counts as blank too.
bool blank(const std::string& s) { return s.find_first_not_of(" \t\n\r\f\v") == std::string::npos; }

}  // namespace

bool check_command_mode(const AppHandle& app, bool notify) {
  LlmSettingsView s = shortcut_dependencies(app).load_llm_settings(app);
  // Unfinished onboarding blocks with a log line only, even when notify is set.
  if (!s.onboarding_completed) {
    QLOG_WARN(kShortcutsTarget, "Command mode not configured, recording ignored");
    return true;
  }
  if (!s.command_enabled) {
    QLOG_WARN(kShortcutsTarget, "Command mode turned off, recording ignored");
    if (notify) show_delayed_notice(app, "command-disabled");
    return true;
  }
  if (blank(s.command_model)) {
    QLOG_WARN(kShortcutsTarget, "Command mode has no model, recording ignored");
    if (notify) show_delayed_notice(app, "command-not-configured");
    return true;
  }
  return false;
}

bool check_llm_mode(const AppHandle& app, size_t index, bool notify) {
  const size_t n = index + 1;
  LlmSettingsView s = shortcut_dependencies(app).load_llm_settings(app);
  if (!s.onboarding_completed) {
    QLOG_WARN(kShortcutsTarget, "DOV Ivirudi disabled: llm-mode {} ignored", n);
    return true;
  }
  if (!s.enabled) {
    QLOG_WARN(kShortcutsTarget, "DOV Ivirudi turned off: llm-mode {} ignored", n);
    if (notify) show_delayed_notice(app, "llm-connect-disabled");
    return true;
  }
  // The bounds test must come first: with two modes stored, index 2 is blocked without reading
  // modes[2] and reported as mode 3.
  if (index < s.modes.size() && !blank(s.modes[index].prompt)) return false;
  if (!notify) return true;
  QLOG_WARN(kShortcutsTarget, "LLM mode {} not configured, emitting llm-mode-not-configured", n);
  (void)app.events()->emit_all("llm-mode-not-configured", nlohmann::json{{"mode", n}});
  return true;
}

void show_delayed_notice(const AppHandle& app, const std::string& event) {
  const ShortcutDependencies& deps = shortcut_dependencies(app);
  deps.show_recording_overlay_if_enabled(app);
  // The closure copies the handle and the event because it can run after this call has returned.
  deps.run_later(app, std::chrono::milliseconds(500), [app, event] { emit_notice(app, event); });
}

void emit_notice(const AppHandle& app, const std::string& event) {
  (void)app.events()->emit_all(event, nullptr);
  schedule_overlay_hide(app);
}

void schedule_overlay_hide(const AppHandle& app) {
  shortcut_dependencies(app).run_later(app, std::chrono::seconds(4),
                                       [app] { hide_overlay_unless_pending(app); });
}

void hide_overlay_unless_pending(const AppHandle& app) {
  const ShortcutDependencies& deps = shortcut_dependencies(app);
  // Asked at hide time, about 4.5 s after a delayed notice was requested, so a result that arrived
  // meanwhile keeps the overlay.
  if (!deps.has_pending_result(app)) deps.hide_overlay_when_idle(app);
}

}  // namespace quorril::shortcuts
