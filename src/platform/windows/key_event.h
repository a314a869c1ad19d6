// A key event for SendInput as this program injects it: the virtual-key code
// with the layout's scan code, extended keys flagged, tagged with
// kInjectedInputTag.
#pragma once

#include <windows.h>

#include <cstdint>

namespace quorril::platform::win32 {

INPUT key_event(uint16_t vk, bool up);

}  // namespace quorril::platform::win32
