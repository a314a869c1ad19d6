/*
 * Keeps one Neighbours record in the application's registry, filled with defaults on first use,
 * and runs workers through its spawn entry.
 */
#include "shortcuts/neighbours.h"

#include <thread>

#include "core/log.h"
#include "platform/app_control.h"

namespace quorril::shortcuts {
namespace {

// Shared by the whole process, while the record belongs to one application's registry.
std::atomic<bool> g_paste_last_in_progress{false};

}  // namespace

Neighbours& neighbours(const AppHandle& app) {
  auto n = app.state().get<Neighbours>();
  if (!n) {
    auto fresh = std::make_shared<Neighbours>();
    fresh->paste_last_in_progress = &g_paste_last_in_progress;
    fresh->paste_last_transcription = [](const AppHandle& a, const std::string&) {
      // Looks the record up at call time, so a replaced flag pointer is the one lowered; a null
      // one is skipped.
      auto& self = neighbours(a);
      if (self.paste_last_in_progress) self.paste_last_in_progress->store(false);
    };
    fresh->request_exit = [](const AppHandle& a, int code) {
      if (auto c = a.state().get<platform::AppControl>()) c->request_exit(code);
    };
    fresh->spawn = [](std::function<void()> work) {
      try {
        // When the thread cannot start, the error is logged and the work dropped.
        std::thread(std::move(work)).detach();
      } catch (const std::system_error& e) {
        QLOG_ERROR("quorril_lib::shortcuts::shortcuts", "Failed to start worker thread: {}",
                   e.what());
      }
    };
    app.state().manage(std::move(fresh));
    // Fetched again because fresh was moved from.
    n = app.state().get<Neighbours>();
  }
  return *n;
}

void spawn_worker(const AppHandle& app, std::function<void()> work) {
  neighbours(app).spawn(std::move(work));
}

}  // namespace quorril::shortcuts
