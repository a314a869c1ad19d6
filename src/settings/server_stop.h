// The wait shared by the stop commands of the local HTTP API and SmartMic:
// after firing a server's shutdown signal they wait here for its running
// flag to clear, at most about two seconds.
#pragma once

#include <atomic>

#include "core/app.h"

namespace quorril::settings {

// Reads `running` at most 20 times; returns at once when it is clear,
// otherwise sleeps 100 ms on the handle's clock and reads again. After the
// twentieth sleep it returns without a further read. Never fails. Blocks the
// calling thread: call it from the stop command's worker, not the event
// loop.
void wait_for_server_stop(const AppHandle& app, const std::atomic<bool>& running);

}  // namespace quorril::settings
