#include "clipboard/modifiers.h"

#include <chrono>

#include "core/log.h"
#include "platform/keyboard.h"

namespace quorril::clipboard {

bool wait_for_modifiers_released(const AppHandle& app) {
  auto keyboard = app.state().get<platform::KeyboardState>();
  auto grab = app.state().get<platform::KeyGrab>();
  auto clock = app.clock();
  const auto start = clock->steady_now();
  constexpr uint16_t kKeys[] = {platform::vk::kControl, platform::vk::kShift, platform::vk::kMenu,
                                platform::vk::kLWin, platform::vk::kRWin};
  while (true) {
    bool any_down = false;
    if (keyboard) {
      for (uint16_t k : kKeys) {
        if (keyboard->is_key_down(k)) {
          any_down = true;
          break;
        }
      }
    }
    // The chord's own key (Space of Ctrl+Space, released after Ctrl): until
    // it goes up the simulated keys would come back to this program.
    if (!any_down && grab && grab->reserved_key_down()) any_down = true;
    if (!any_down) return true;
    if (clock->steady_now() - start >= std::chrono::seconds(2)) {
      QLOG_DEBUG(kModifiersTarget, "Timed out waiting for physical modifiers to be released");
      return false;
    }
    clock->sleep_for(std::chrono::milliseconds(16));
  }
}

}  // namespace quorril::clipboard
