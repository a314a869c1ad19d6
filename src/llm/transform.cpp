/*
 * Rewrites the selected text with a prompt mode. A guard on the caller's thread turns away
 * unusable modes; a background worker then captures the selection, asks the model, delivers the
 * reply, opens the result panel and writes the history, in that order. An atomic flag in the
 * application state admits one run at a time. Once the start event is out, each return path has
 * sent the end event exactly once, so listeners can pair the two.
 */
#include "llm/transform.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "audio/sound.h"
#include "clipboard/clipboard.h"
#include "core/log.h"
#include "core/worker_threads.h"
#include "dictionary/unicode.h"
#include "history/history.h"
#include "llm/connect_settings.h"
#include "llm/llm.h"
#include "overlay/overlay.h"
#include "settings/settings.h"
#include "core/dependency_record.h"

namespace quorril::llm {

namespace {

constexpr const char* kTarget = "quorril_lib::llm::transform";
constexpr const char* kGuardTarget = "quorril_lib::shortcuts::shortcuts";

// One transform at a time in the application context.
struct TransformState {
  std::atomic<bool> processing{false};
};

// The reference outlives the pointer that obtain returns, so it relies on the application state
// keeping the TransformState alive.
std::atomic<bool>& processing_flag(const AppHandle& app) {
  return app.state().obtain<TransformState>()->processing;
}

void delayed_notice(const AppHandle& app, const char* event) {
  overlay::show_recording_overlay_if_enabled(app);
  // The lambda keeps the pointer and not the text, so event must still be valid half a second
  // later; a string literal is.
  app.tasks().post_after(std::chrono::milliseconds(500), [app, event] {
    (void)app.events()->emit_all(event, nullptr);
    llm_dependencies(app).schedule_overlay_hide(app);
  });
}

void hide_unless_always(const AppHandle& app) {
  if (settings::load_settings(app).overlay_mode != "always") overlay::hide_recording_overlay(app);
}

// Translates the settings' paste enum into the clipboard's. There is no default label, so a value
// that matches no case leaves the method PasteOptions starts with.
clipboard::PasteOptions paste_options(const settings::AppSettings& s) {
  clipboard::PasteOptions o;
  o.copy_to_clipboard = s.copy_to_clipboard;
  switch (s.paste_method) {
    case settings::PasteMethod::CtrlV:
      o.paste_method = clipboard::PasteMethod::CtrlV;
      break;
    case settings::PasteMethod::CtrlShiftV:
      o.paste_method = clipboard::PasteMethod::CtrlShiftV;
      break;
    case settings::PasteMethod::Direct:
      o.paste_method = clipboard::PasteMethod::Direct;
      break;
  }
  return o;
}

}  // namespace

// Returns true when the request must be dropped. Unfinished onboarding is only logged, whatever
// notify says; with notify set, the other two refusals also tell the user through an event.
bool default_check_llm_mode(const AppHandle& app, uint64_t index, bool notify) {
  auto s = load_llm_connect_settings(app);
  uint64_t n = index + 1;
  if (!s.onboarding_completed) {
    QLOG_WARN(kGuardTarget, "DOV Ivirudi disabled: llm-mode {} ignored", n);
    return true;
  }
  if (!s.enabled) {
    QLOG_WARN(kGuardTarget, "DOV Ivirudi turned off: llm-mode {} ignored", n);
    if (notify) delayed_notice(app, "llm-connect-disabled");
    return true;
  }
  // The bounds test must come first, as it guards the indexing. With four modes, index 4 fails it
  // and is reported as mode 5; a prompt of white space alone counts as not configured.
  if (index < s.modes.size() && !text::trim(s.modes[static_cast<size_t>(index)].prompt).empty())
    return false;
  if (notify) {
    QLOG_WARN(kGuardTarget, "LLM mode {} not configured, emitting llm-mode-not-configured", n);
    (void)app.events()->emit_all("llm-mode-not-configured", nlohmann::json{{"mode", n}});
  }
  return true;
}

void default_schedule_overlay_hide(const AppHandle& app) {
  // The pending result is looked up when the four seconds are over, so a panel opened in the
  // meantime stays; hide_overlay_when_idle would discard its result.
  app.tasks().post_after(std::chrono::seconds(4), [app] {
    if (!overlay::has_pending_result(app)) overlay::hide_overlay_when_idle(app);
  });
}

void set_llm_dependencies(const AppHandle& app, const LlmDependencies& deps) {
  store_dependency_record(app, deps);
}

const LlmDependencies& llm_dependencies(const AppHandle& app) {
  return stored_dependency_record<LlmDependencies>(app);
}

bool transform_processing(const AppHandle& app) { return processing_flag(app).load(); }

void emit_transform_processing_end(const AppHandle& app) {
  (void)app.events()->emit_all("transform-processing-end", nullptr);
}

void start_selection_transform(const AppHandle& app, uint64_t index) {
  // Runs before the worker is started, so a refused request costs no thread and never raises the
  // processing flag.
  if (llm_dependencies(app).check_llm_mode(app, index, true)) return;
  // Owner: the context's background workers, joined at exit.
  (void)run_in_background(app, [app, index] { transform_selection(app, index); });
}

void transform_selection(const AppHandle& app, uint64_t index) {
  bool expected = false;
  std::atomic<bool>& processing = processing_flag(app);
  // Test and set are one atomic step, so of two simultaneous requests one goes on and the other
  // leaves before any event or sound. The weak form could fail spuriously and drop a request while
  // nothing runs.
  if (!processing.compare_exchange_strong(expected, true)) {
    QLOG_DEBUG(kTarget, "Transform: already running, request ignored");
    return;
  }
  // Held until the result is delivered (pasted, history written): two
  // transforms must never interleave their clipboard snapshots.
  struct Release {
    std::atomic<bool>& flag;
    // Runs on every way out, exceptions included; a flag left raised would block all later
    // transforms.
    ~Release() { flag.store(false); }
  } release{processing};

  (void)settings::load_settings(app);
  audio::warm_up_sound_output(app);
  audio::play_sound(app, audio::FeedbackSound::Start);
  (void)app.events()->emit_all("transform-processing-start", nullptr);
  overlay::show_recording_overlay_if_enabled(app);

  // The shortcut's modifier keys may still be down when the run starts, so the selection is read
  // only after this wait and a further 200 ms.
  llm_dependencies(app).wait_for_modifiers_released(app);
  app.clock()->sleep_for(std::chrono::milliseconds(200));

  auto selection = clipboard::get_selected_text(app);
  if (!selection.ok()) {
    std::string error = selection.error().full();
    QLOG_ERROR(kTarget, "Transform: failed to capture selection: {}", error);
    (void)app.events()->emit_all("llm-error", error);
    emit_transform_processing_end(app);
    llm_dependencies(app).schedule_overlay_hide(app);
    return;
  }
  // Trimming serves this test only; the model gets the selection with its surrounding white space.
  if (text::trim(*selection).empty()) {
    QLOG_DEBUG(kTarget, "Transform: no selection captured");
    (void)app.events()->emit_all("transform-selection-empty", nullptr);
    emit_transform_processing_end(app);
    hide_unless_always(app);
    return;
  }

  auto llm_settings = load_llm_connect_settings(app);
  // Needed in spite of the guard: this function can be called directly, and the freshly loaded
  // settings may hold fewer modes than when the guard ran.
  if (index >= llm_settings.modes.size()) {
    QLOG_WARN(kTarget, "Transform: mode {} missing", index + 1);
    emit_transform_processing_end(app);
    hide_unless_always(app);
    return;
  }
  std::string mode_name = llm_settings.modes[static_cast<size_t>(index)].name;
  // run_active_prompt_mode takes no index, so the wanted mode has to be made the active one first.
  switch_active_mode(app, index, false);

  auto reply = run_active_prompt_mode(app, *selection);
  // Sent before the reply is examined, so that success and failure both end the processing
  // display.
  emit_transform_processing_end(app);
  if (!reply.ok()) {
    std::string error = reply.error().full();
    QLOG_WARN(kTarget, "Transform: LLM processing failed: {}", error);
    (void)app.events()->emit_all("llm-error", error);
    llm_dependencies(app).schedule_overlay_hide(app);
    return;
  }
  const std::string& text = *reply;

  {
    auto s = settings::load_settings(app);
    // The overlay stays up only if the panel is about to reuse it and nothing is pasted. With
    // auto_insert it is hidden before the paste, and the panel below may show it again.
    if (s.auto_insert || !overlay::should_show_result_panel(app, "transform", text))
      hide_unless_always(app);
  }
  audio::play_sound(app, audio::FeedbackSound::Stop);
  {
    auto s = settings::load_settings(app);
    Result<void> delivered;
    // Pasting takes precedence; paste_options then carries the copy_to_clipboard setting along.
    // With neither setting on, the text goes only to the panel, if one is due, and to the history.
    if (s.auto_insert) {
      delivered = clipboard::paste_with_delay(app, text, paste_options(s));
    } else if (s.copy_to_clipboard) {
      delivered = clipboard::write_clipboard_text(app, text);
    }
    // A failed delivery does not end the run: the panel and the history still receive the text, so
    // the model's answer is not lost.
    if (!delivered.ok()) {
      QLOG_ERROR(kTarget, "Transform: failed to paste result: {}", delivered.error().full());
      if (delivered.error().kind() == clipboard::kModifiersHeldKind)
        overlay::show_overlay_notice(app, clipboard::kModifiersHeldNotice, "");
    }
  }
  if (overlay::should_show_result_panel(app, "transform", text)) {
    overlay::show_result_panel(app, overlay::PendingResult{text, "transform", mode_name});
  }
  if (auto added = history::add_history_entry(app, text); !added.ok()) {
    QLOG_ERROR(kTarget, "Transform: failed to save to history: {}", added.error().full());
  }
}

}  // namespace quorril::llm
