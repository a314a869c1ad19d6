/*
 * Turns shortcut key lists into modifier bits plus one key, then decides for each keyboard event
 * whether it is swallowed and which route the key takes next. No state is kept here: the caller
 * must pass the returned route back with that key's next event.
 */
#include "platform/windows/held_back_keys.h"

namespace quorril::platform::win32 {

// {17, 32} gives modifiers 1 and key 32. A one-sided code such as 160 counts as an ordinary key,
// so {160, 32} has two and is dropped.
std::vector<ReservedChord> reservable_chords(const std::vector<std::vector<uint32_t>>& chords) {
  std::vector<ReservedChord> out;
  for (const auto& chord : chords) {
    ReservedChord reserved;
    int others = 0;
    for (uint32_t vk : chord) {
      switch (vk) {
        case 17:
          reserved.modifiers |= kCtrlBit;
          break;
        case 16:
          reserved.modifiers |= kShiftBit;
          break;
        case 18:
          reserved.modifiers |= kAltBit;
          break;
        case 91:
          reserved.modifiers |= kWinBit;
          break;
        default:
          ++others;
          reserved.key = static_cast<uint16_t>(vk);
      }
    }
    // Mouse buttons (1, 2, 4, 5, 6) never come through a keyboard hook.
    if (others != 1 || reserved.key <= 6 || reserved.key > 254 || is_modifier_key(reserved.key))
      continue;
    out.push_back(reserved);
  }
  return out;
}

bool is_modifier_key(uint16_t vk) {
  return (vk >= 0x10 && vk <= 0x12) || (vk >= 0xA0 && vk <= 0xA5) || vk == 0x5B || vk == 0x5C;
}

KeyDecision decide_key_event(const std::vector<ReservedChord>& chords, uint8_t held_modifiers,
                             KeyRoute route, const KeyboardEvent& event) {
  if (event.injected_by_us || is_modifier_key(event.virtual_key)) return {false, route};
  if (event.release) return {route == KeyRoute::HeldBack, KeyRoute::Up};
  // A key-down on a key already down is a repeat and keeps its route, even if the modifiers have
  // changed.
  if (route != KeyRoute::Up) return {route == KeyRoute::HeldBack, route};
  for (const ReservedChord& c : chords) {
    if (c.key == event.virtual_key && c.modifiers == held_modifiers) {
      return {true, KeyRoute::HeldBack, (held_modifiers & (kAltBit | kWinBit)) != 0};
    }
  }
  return {false, KeyRoute::ToWindow};
}

}  // namespace quorril::platform::win32
