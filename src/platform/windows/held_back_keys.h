// Which keyboard events the low-level keyboard hook keeps from the focused
// window while shortcut chords are reserved: the chord's own key (Space of
// Ctrl+Space) from a press made with exactly the chord's modifiers held to
// its release, repeats included, whatever the modifiers do meanwhile. The
// modifiers themselves always pass, as do the events this program injects;
// a key whose press went to the window keeps going there until it is
// released, so no window sees a press without its release.
//
// Alt or Win pressed and released with nothing between, as the window sees
// a chord such as Alt+Space whose key was kept from it, would open the
// window's menu or the Start menu. A press of kMenuMaskKey, a code that
// Windows leaves unassigned and programs ignore, injected after the swallowed
// key makes the modifier's release end a combination, as it did for the user.
//
// Plain decisions without system calls; the hook (key_state.cpp) keeps the
// route of every key and asks the system which modifiers are down.
#pragma once

#include <cstdint>
#include <vector>

namespace quorril::platform::win32 {

// The modifiers of a chord, and those held, as bits.
inline constexpr uint8_t kCtrlBit = 1, kShiftBit = 2, kAltBit = 4, kWinBit = 8;

inline constexpr uint16_t kMenuMaskKey = 0xE8;

// A chord the hook reserves: its modifier bits and its one other key.
struct ReservedChord {
  uint8_t modifiers = 0;
  uint16_t key = 0;
  bool operator==(const ReservedChord&) const = default;
};

// The chords among `chords` (key lists of the binding syntax: Ctrl 17,
// Shift 16, Alt 18, Win 91, other virtual-key codes) that can be reserved:
// modifiers and exactly one other key, which is no mouse button. The others
// (bare modifiers, two ordinary keys, mouse chords) are left out.
std::vector<ReservedChord> reservable_chords(const std::vector<std::vector<uint32_t>>& chords);

// Whether `virtual_key` is Shift, Ctrl, Alt or Win (generic or one side).
bool is_modifier_key(uint16_t virtual_key);

// Where a key's events go since its last press.
enum class KeyRoute : uint8_t { Up, ToWindow, HeldBack };

struct KeyboardEvent {
  uint16_t virtual_key = 0;
  bool release = false;  // a key-up; a key-down is a press or a repeat
  bool injected_by_us = false;
};

struct KeyDecision {
  bool swallow = false;
  KeyRoute next = KeyRoute::Up;  // the key's route after this event
  bool mask_modifiers = false;   // inject a click of kMenuMaskKey now
};

// The fate of `event`, given the reserved chords, the modifier bits held as
// the event comes and the key's route so far.
KeyDecision decide_key_event(const std::vector<ReservedChord>& chords, uint8_t held_modifiers,
                             KeyRoute route, const KeyboardEvent& event);

}  // namespace quorril::platform::win32
