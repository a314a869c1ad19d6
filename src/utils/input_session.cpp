/*
 * Shares one lazily opened input session among callers and tracks the keys they hold down. A
 * caller gets the state, locks its mutex, calls ensure_input_session and drives the session
 * through HeldKeys, whose destructor releases what is left before the lock should go.
 */
#include "utils/input_session.h"

#include <algorithm>

#include "core/log.h"

namespace quorril::utils {

namespace {
constexpr const char* kTarget = "quorril_lib::utils::input_session";
std::mutex g_register_mu;
}  // namespace

std::shared_ptr<InputSessionState> input_session_state(const AppHandle& app) {
  // Without this lock two first callers could each create a state and then hold different mutexes.
  std::lock_guard lock(g_register_mu);
  auto state = app.state().get<InputSessionState>();
  if (!state) {
    state = std::make_shared<InputSessionState>();
    app.state().manage(state);
  }
  return state;
}

// The pointer is borrowed from `state` and must not be used after the mutex is released. A failed
// opening stores nothing, so the next call tries again.
Result<platform::InputSession*> ensure_input_session(const AppHandle& app,
                                                     InputSessionState& state) {
  if (state.session) return state.session.get();
  auto injector = app.state().get<platform::InputInjector>();
  if (!injector) return Error("Failed to create input session: no input backend is available");
  auto session = injector->open_session();
  if (!session.ok()) return Error("Failed to create input session", session.error());
  state.session = std::move(session).value();
  return state.session.get();
}

Result<void> HeldKeys::press(uint16_t vk) {
  auto r = session_.key(vk, platform::KeyDirection::Press);
  if (!r.ok()) return r;
  // A repeated press is recorded once, because one release lifts the key.
  if (std::find(down_.begin(), down_.end(), vk) == down_.end()) down_.push_back(vk);
  return {};
}

Result<void> HeldKeys::release(uint16_t vk) {
  auto r = session_.key(vk, platform::KeyDirection::Release);
  // A failed release stays recorded, so release_all tries it again.
  if (!r.ok()) return r;
  down_.erase(std::remove(down_.begin(), down_.end(), vk), down_.end());
  return {};
}

void HeldKeys::release_all() {
  while (!down_.empty()) {
    uint16_t vk = down_.back();
    // Removed before the attempt, so a key that cannot be released does not loop forever.
    down_.pop_back();
    if (auto r = session_.key(vk, platform::KeyDirection::Release); !r.ok())
      QLOG_WARN(kTarget, "Failed to release key 0x{:02X} after an interrupted sequence: {}", vk,
                r.error().full());
  }
}

void shutdown_input_session(const AppHandle& app) {
  auto state = app.state().get<InputSessionState>();
  if (!state) return;
  std::unique_ptr<platform::InputSession> session;
  {
    std::lock_guard lock(state->mu);
    session = std::move(state->session);
  }
  session.reset();
}

}  // namespace quorril::utils
