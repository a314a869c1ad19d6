/*
 * Polls in a bounded loop, so a server that never clears its flag cannot hang the caller.
 */
#include "settings/server_stop.h"

#include <chrono>

namespace quorril::settings {

void wait_for_server_stop(const AppHandle& app, const std::atomic<bool>& running) {
  auto clock = app.clock();
  for (int i = 0; i < 20; ++i) {
    if (!running.load()) return;
    clock->sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace quorril::settings
