// The one input-simulation session of the process. Every simulated key
// sequence (paste, typing, copy, and the shortcut and remote-input users)
// holds the mutex for its whole duration, so sequences from different threads
// never interleave. The session is opened on first use, inside the mutex, from
// the InputInjector registered in the application state, and kept until the
// application exits (shutdown_input_session).
#pragma once

#include <memory>
#include <mutex>

#include "core/app.h"
#include "core/result.h"
#include "platform/input.h"

namespace quorril::utils {

struct InputSessionState {
  std::mutex mu;
  std::unique_ptr<platform::InputSession> session;  // guarded by mu
};

// The managed InputSessionState, registered on first call.
std::shared_ptr<InputSessionState> input_session_state(const AppHandle& app);

// With `state.mu` held by the caller: the session, opened when absent.
// Fails with "Failed to create input session: {}" (the backend's error, or
// that no input backend is registered).
Result<platform::InputSession*> ensure_input_session(const AppHandle& app,
                                                     InputSessionState& state);

// Presses keys through a session and remembers which ones are still down, so
// that a sequence that fails part-way can let go of everything it pressed.
class HeldKeys {
 public:
  explicit HeldKeys(platform::InputSession& session) : session_(session) {}
  ~HeldKeys() { release_all(); }
  HeldKeys(const HeldKeys&) = delete;
  HeldKeys& operator=(const HeldKeys&) = delete;

  Result<void> press(uint16_t vk);
  Result<void> release(uint16_t vk);
  // Releases every key still down, newest first; errors are logged.
  void release_all();

 private:
  platform::InputSession& session_;
  std::vector<uint16_t> down_;
};

// The exit hook: takes the session out under its lock and releases it, which
// lets go of any key it still holds.
void shutdown_input_session(const AppHandle& app);

}  // namespace quorril::utils
