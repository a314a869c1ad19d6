/*
 * Stores and looks up the dependency record and supplies its longer defaults, which work from the
 * handle passed in and keep no state except the paste-last flag in the application's registry.
 */
#include "shortcuts/dependencies.h"

#include "core/log.h"
#include "core/worker_threads.h"
#include "platform/app_control.h"
#include "core/dependency_record.h"

namespace quorril::shortcuts {
namespace {

// The paste-last flag when the pipeline does not serve its own.
struct PasteLastState {
  std::atomic<bool> running{false};
};

}  // namespace

namespace defaults {

std::atomic<bool>& paste_last_flag(const AppHandle& app) {
  return app.state().obtain<PasteLastState>()->running;
}

// Pastes nothing but still lowers the flag its caller raised, going through the record so that a
// replaced flag entry is the one lowered.
void paste_last_transcription(const AppHandle& app, const std::string&) {
  shortcut_dependencies(app).paste_last_flag(app).store(false);
}

void request_exit(const AppHandle& app, int code) {
  // Without a registered AppControl the request does nothing.
  if (auto c = app.state().get<platform::AppControl>()) c->request_exit(code);
}

void run_later(const AppHandle& app, std::chrono::milliseconds delay, std::function<void()> work) {
  // Zero and negative delays go to the background workers, a delay such as 500 ms to the task
  // runner.
  if (delay.count() > 0) {
    app.tasks().post_after(delay, std::move(work));
    return;
  }
  (void)run_in_background(app, std::move(work));  // a refusal is logged there
}

}  // namespace defaults

void set_shortcut_dependencies(const AppHandle& app, const ShortcutDependencies& deps) {
  store_dependency_record(app, deps);
}

const ShortcutDependencies& shortcut_dependencies(const AppHandle& app) {
  return stored_dependency_record<ShortcutDependencies>(app);
}

void spawn_worker(const AppHandle& app, std::function<void()> work) {
  shortcut_dependencies(app).run_later(app, std::chrono::milliseconds(0), std::move(work));
}

}  // namespace quorril::shortcuts
