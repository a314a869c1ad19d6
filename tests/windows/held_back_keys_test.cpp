// What the keyboard hook keeps from the focused window while chords are
// reserved.
#include "platform/windows/held_back_keys.h"

#include <gtest/gtest.h>

namespace quorril::platform::win32 {
namespace {

// Virtual-key codes: in decimal 32, 65 and 8, the numbers used in the chords below.
constexpr uint16_t kSpace = 0x20, kA = 0x41, kBack = 0x08;

TEST(HeldBackKeys, OnlyModifiersWithOneKeyCanBeReserved) {
  const auto reserved = reservable_chords({{17, 32},      // Ctrl+Space
                                           {17, 16, 65},  // Ctrl+Shift+A
                                           {91, 18, 8},   // Win+Alt+Backspace
                                           {120},         // F9 alone
                                           {17},          // a bare modifier
                                           {17, 65, 66},  // two ordinary keys
                                           {17, 1},       // a mouse button
                                           {17, 160},     // a side's modifier code
                                           {}});
  // Four chords remain, in the order given; the others are dropped without an error. The modifiers
  // become bits, so their order within a chord no longer matters, and F9 alone is kept with no
  // bits at all.
  EXPECT_EQ(
      reserved,
      (std::vector<ReservedChord>{
          {kCtrlBit, kSpace}, {kCtrlBit | kShiftBit, kA}, {kWinBit | kAltBit, kBack}, {0, 120}}));
}

// One key's events in order, each with the modifiers held as it comes.
struct Step {
  // Modifier bits at the moment of this event, not at the press, so a sequence can let the
  // modifier go before the key.
  uint8_t held;
  // The key's code, whether it is a release, and whether this program sent it itself.
  KeyboardEvent event;
  bool swallowed;
};

// The events of a sequence belong together, as the fate of each depends on what was decided for
// the ones before it.
struct Sequence {
  const char* rule;
  std::vector<Step> steps;
};

TEST(HeldBackKeys, TheChordsKeyIsSwallowedFromItsPressToItsRelease) {
  // The held modifiers must equal a chord's bits exactly: Ctrl+Alt+Space does not count as
  // Ctrl+Space, and Shift+A does not count as Ctrl+Shift+A.
  const std::vector<ReservedChord> chords{{kCtrlBit, kSpace}, {kCtrlBit | kShiftBit, kA}};
  const KeyboardEvent space{kSpace, false, false}, space_up{kSpace, true, false};
  const KeyboardEvent a{kA, false, false}, a_up{kA, true, false};
  const Sequence sequences[] = {
      {"the press, its repeats and its release with the modifiers held",
       {{kCtrlBit, space, true}, {kCtrlBit, space, true}, {kCtrlBit, space_up, true}}},
      {"repeats and release after the modifier went up first",
       {{kCtrlBit, space, true}, {0, space, true}, {0, space_up, true}}},
      {"the key alone reaches the window",
       {{0, space, false}, {0, space, false}, {0, space_up, false}}},
      {"an extra modifier makes another chord",
       {{kCtrlBit | kAltBit, space, false}, {kCtrlBit | kAltBit, space_up, false}}},
      {"a missing modifier too", {{kShiftBit, a, false}, {kShiftBit, a_up, false}}},
      {"every modifier of the chord", {{kCtrlBit | kShiftBit, a, true}, {0, a_up, true}}},
      {"a key that went to the window stays there when the modifiers come",
       {{0, space, false}, {kCtrlBit, space, false}, {kCtrlBit, space_up, false}}},
      {"after its release the key is judged anew",
       {{0, space, false},
        {0, space_up, false},
        {kCtrlBit, space, true},
        {kCtrlBit, space_up, true}}},
      {"a release without a press passes", {{kCtrlBit, space_up, false}}},
      {"this program's own keys pass and leave the route as it was",
       {{kCtrlBit, {kSpace, false, true}, false},
        {kCtrlBit, {kSpace, true, true}, false},
        {kCtrlBit, space, true},
        {kCtrlBit, {kSpace, true, true}, false},
        {kCtrlBit, space_up, true}}},
  };
  for (const Sequence& s : sequences) {
    SCOPED_TRACE(s.rule);
    // Each sequence starts with the key up. The route is all that is remembered between events,
    // and the caller has to keep it.
    KeyRoute route = KeyRoute::Up;
    for (size_t i = 0; i < s.steps.size(); ++i) {
      const KeyDecision d = decide_key_event(chords, s.steps[i].held, route, s.steps[i].event);
      EXPECT_EQ(d.swallow, s.steps[i].swallowed) << "event " << i;
      // Feeding the result back makes the press decide for the whole hold. After a swallowed
      // Ctrl+Space the route is held back, so a repeat with no modifier left is swallowed too, and
      // so is the release. The window therefore never gets a release for a press it did not see.
      route = d.next;
    }
    // A route that stayed held back would make the key read as held, although it has been
    // released.
    EXPECT_NE(route, KeyRoute::HeldBack) << "released at the end";
  }
}

// Only the swallowed press of a chord with Alt or Win asks for the mask:
// once per hold, not for its repeats or its release.
TEST(HeldBackKeys, AChordOfAltOrWinMasksTheModifiersOnceAtItsPress) {
  // The first chord has neither Alt nor Win and needs no mask. The last has Ctrl besides Alt and
  // is masked all the same, so one of the two is enough.
  const std::vector<ReservedChord> chords{{kCtrlBit, kSpace},
                                          {kAltBit, kSpace},
                                          {kWinBit | kShiftBit, kA},
                                          {kCtrlBit | kAltBit, kBack}};
  struct Case {
    uint8_t held;
    uint16_t key;
    bool masked;
  };
  // The last case holds Alt and Shift with Space, which is no reserved chord. Nothing is swallowed
  // there, so no mask is asked for even though Alt is down.
  for (const Case& c : {Case{kCtrlBit, kSpace, false}, Case{kAltBit, kSpace, true},
                        Case{kWinBit | kShiftBit, kA, true}, Case{kCtrlBit | kAltBit, kBack, true},
                        Case{kAltBit | kShiftBit, kSpace, false}}) {
    // The key starts as up, which makes this the first press of the hold.
    const KeyDecision press = decide_key_event(chords, c.held, KeyRoute::Up, {c.key, false, false});
    EXPECT_EQ(press.mask_modifiers, c.masked) << "key " << c.key << ", modifiers " << int{c.held};
    // Both follow-up events start from the route that the press left. The decision depends on its
    // arguments alone, so the repeat tried here does not affect the release tried next.
    EXPECT_FALSE(decide_key_event(chords, c.held, press.next, {c.key, false, false}).mask_modifiers)
        << "a repeat";
    EXPECT_FALSE(decide_key_event(chords, c.held, press.next, {c.key, true, false}).mask_modifiers)
        << "the release";
  }
}

TEST(HeldBackKeys, ModifiersAlwaysPass) {
  const std::vector<ReservedChord> chords{{kCtrlBit, kSpace}};
  // The generic codes of Shift, Ctrl and Alt, then the left and right codes of the three, then the
  // two Win keys.
  for (uint16_t vk : {0x10, 0x11, 0x12, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0x5B, 0x5C}) {
    for (bool release : {false, true}) {
      // Tried with Ctrl held and a Ctrl chord reserved, for press and release alike. A swallowed
      // modifier release would leave the focused window believing that the modifier is still down.
      const KeyDecision d = decide_key_event(chords, kCtrlBit, KeyRoute::Up, {vk, release, false});
      EXPECT_FALSE(d.swallow) << "code " << vk;
    }
  }
}

}  // namespace
}  // namespace quorril::platform::win32
