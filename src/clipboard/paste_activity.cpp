/*
 * Finds the application's PasteActivity in its state, creating it on demand.
 */
#include "clipboard/paste_activity.h"

#include <memory>

namespace quorril::clipboard {

PasteActivity& paste_activity(const AppHandle& app) {
  auto activity = app.state().get<PasteActivity>();
  if (!activity) {
    app.state().manage(std::make_shared<PasteActivity>());  // the first one registered wins
    // Read back, since another thread's object may be the one kept.
    activity = app.state().get<PasteActivity>();
  }
  return *activity;
}

}  // namespace quorril::clipboard
