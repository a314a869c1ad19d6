/*
 * Keeps one remembered focus answer in the application state. Remembering queries the window
 * service and overwrites the slot; taking copies the answer out and empties the slot under one
 * lock, so two takers cannot both get the same answer.
 */
#include "history/focus.h"

#include <mutex>

#include "platform/window.h"

namespace quorril::history {
namespace {

struct FocusAtStart {
  std::mutex mu;
  std::optional<bool> value;
};

FocusAtStart& main_window_focused_at_start(const AppHandle& app) {
  return *app.state().obtain<FocusAtStart>();
}

}  // namespace

bool main_window_has_focus(const AppHandle& app) {
  auto windows = app.state().get<platform::WindowService>();
  if (!windows || !windows->exists("main")) return false;
  auto focused = windows->is_focused("main");
  return focused.ok() && *focused;
}

void remember_main_window_focus(const AppHandle& app) {
  // Queried before locking, so a slow window query does not hold up a taker.
  bool focused = main_window_has_focus(app);
  auto& slot = main_window_focused_at_start(app);
  std::lock_guard lock(slot.mu);
  slot.value = focused;
}

std::optional<bool> take_main_window_focused_at_start(const AppHandle& app) {
  auto& slot = main_window_focused_at_start(app);
  std::lock_guard lock(slot.mu);
  std::optional<bool> out = slot.value;
  slot.value.reset();
  return out;
}

}  // namespace quorril::history
