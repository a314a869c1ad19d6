/*
 * Turns a phone's mouse, wheel and key requests into input injected through one shared platform
 * session. Each remote function converts its arguments, then hands a small callback to
 * with_session, which finds or creates the BridgeSession in the app state, locks its mutex and
 * opens the session when there is none. Errors from opening or injecting travel back in the
 * Result.
 */
#include "smartmic/input_bridge.h"

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

#include "core/log.h"
#include "platform/input.h"
#include "smartmic/messages.h"

namespace quorril::smartmic {
namespace {

constexpr const char* kTarget = "quorril_lib::smartmic::input_bridge";

struct BridgeSession {
  std::mutex mu;
  std::unique_ptr<platform::InputSession> session;
};

std::shared_ptr<BridgeSession> bridge(const AppHandle& app) {
  auto s = app.state().get<BridgeSession>();
  if (!s) {
    app.state().manage(std::make_shared<BridgeSession>());
    s = app.state().get<BridgeSession>();
  }
  return s;
}

// With the bridge's lock held: the session, opened when absent.
Result<platform::InputSession*> session_locked(const AppHandle& app, BridgeSession& b) {
  // A failed open leaves `session` null, so the next operation tries again. The returned pointer
  // is good only under the lock, because release moves the session out.
  if (!b.session) {
    auto injector = app.state().get<platform::InputInjector>();
    if (!injector) return Error("no input injection service");
    auto opened = injector->open_session();
    if (!opened) return std::move(opened).error();
    b.session = std::move(*opened);
  }
  return b.session.get();
}

// `b` is declared before `lock` so that the mutex outlives its guard. `op` runs with the mutex
// held and must not call with_session again: std::mutex is not recursive.
template <typename Op>
Result<void> with_session(const AppHandle& app, Op op) {
  auto b = bridge(app);
  std::lock_guard lock(b->mu);
  auto session = session_locked(app, *b);
  if (!session) return std::move(session).error();
  return op(**session);
}

int32_t saturating_add(int32_t a, int32_t b) {
  int64_t sum = static_cast<int64_t>(a) + b;
  sum = std::clamp<int64_t>(sum, std::numeric_limits<int32_t>::min(),
                            std::numeric_limits<int32_t>::max());
  return static_cast<int32_t>(sum);
}

}  // namespace

// The range checks come before the cast because converting an out-of-range double to int32_t is
// undefined. 3.9 gives 3, -3.9 gives -3.
int32_t to_whole(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (value <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(std::trunc(value));
}

std::optional<uint16_t> key_from_name(std::string_view name) {
  namespace k = platform::keys;
  if (name == "Return") return k::kReturn;
  if (name == "Escape") return k::kEscape;
  if (name == "Tab") return k::kTab;
  if (name == "Backspace" || name == "BackSpace") return k::kBack;
  if (name == "Delete") return k::kDelete;
  if (name == "Space") return k::kSpace;
  return std::nullopt;
}

Result<void> remote_mouse_move(const AppHandle& app, double dx, double dy) {
  int32_t x = to_whole(dx);
  int32_t y = to_whole(dy);
  return with_session(app, [&](platform::InputSession& s) -> Result<void> {
    // The move is absolute, so the current position is read first. Fractions are not carried over:
    // two moves of 0.6 leave the pointer where it was.
    auto at = s.pointer_position();
    if (!at) return std::move(at).error();
    return s.move_pointer_to({saturating_add(at->x, x), saturating_add(at->y, y)});
  });
}

Result<void> remote_click(const AppHandle& app, std::string_view button) {
  auto b = button == "right" ? platform::MouseButton::Right : platform::MouseButton::Left;
  return with_session(app, [&](platform::InputSession& s) { return s.click(b); });
}

Result<void> remote_scroll(const AppHandle& app, double dy) {
  // Computed in 64 bits, since -120 times a large count overflows int32_t. 1.5 notches become 1,
  // then -120.
  int64_t units = -120 * static_cast<int64_t>(to_whole(dy));
  int32_t delta = static_cast<int32_t>(std::clamp<int64_t>(
      units, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
  return with_session(app, [&](platform::InputSession& s) { return s.wheel(delta); });
}

Result<void> remote_key_press(const AppHandle& app, std::string_view key) {
  auto vk = key_from_name(key);
  if (!vk) {
    QLOG_WARN(kTarget, "Unknown key: {}", escape_for_log(key));
    return {};
  }
  return with_session(
      app, [&](platform::InputSession& s) { return s.key(*vk, platform::KeyDirection::Click); });
}

void release_smartmic_input_session(const AppHandle& app) {
  auto b = app.state().get<BridgeSession>();
  if (!b) return;
  // Declared outside the block so that the session is destroyed after the mutex is unlocked.
  std::unique_ptr<platform::InputSession> taken;
  {
    std::lock_guard lock(b->mu);
    taken = std::move(b->session);
  }
}

}  // namespace quorril::smartmic
