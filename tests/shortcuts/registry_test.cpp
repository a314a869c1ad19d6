/*
 * Drives the keyboard poller through presses and releases on a fake keyboard and checks which
 * recording, paste and transform calls come out. A test fills the shared shortcut registry, sets
 * keys or flags in the application handle, runs ticks, then drains the recorded calls with
 * take_calls(), so a later expectation sees only what came after the previous drain. The poller
 * carries held chords from tick to tick, which makes the order of key changes and ticks part of
 * each scenario. The last two tests start the real polling thread on the system clock instead and
 * must stop it before they read the final state.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "fixture.h"
#include "platform/keyboard.h"
#include "settings/settings.h"
#include "clipboard/paste_activity.h"
#include "shortcuts/registry.h"
#include "shortcuts/shortcuts.h"

namespace quorril::shortcuts {
namespace {

using testing::ShortcutTest;
namespace vk = platform::vk;

// The poller driven tick by tick: each tick is followed by 32 ms of clock.
class PollerTest : public ShortcutTest {
 protected:
  PollerTest() : poller(app) {
    (void)trigger_state(app);
    llm.command_enabled = true;
  }
  // Replaces the whole list, so bindings changed by an earlier round are gone. The poller's memory
  // of held chords is untouched: a chord that is down stays held across this call.
  void install_defaults() {
    auto& reg = shortcut_registry(app);
    std::unique_lock lock(reg.mu);
    reg.entries = build_shortcut_entries(settings::AppSettings{}, nullptr);
  }
  // The clock moves after the tick, not before it: starting from t=0, tick(3) polls at 0, 32 and
  // 64 ms and leaves the clock at 96.
  void tick(int n = 1) {
    for (int i = 0; i < n; ++i) {
      poller.tick();
      advance(32);
    }
  }
  KeyboardPoller poller;
};

TEST_F(PollerTest, DefaultBindingsAreSortedLongestFirstInSettingsOrder) {
  auto entries = build_shortcut_entries(settings::AppSettings{}, nullptr);
  std::vector<std::string> order;
  for (const auto& e : entries) order.push_back(action_debug_text(e.action, e.index));
  // Chords of equal length keep their settings order: StartRecording (Ctrl+Space) and
  // CancelRecording (Ctrl+Backspace) both have two keys and stay in that order at the end. Longest
  // first matters because a short chord's keys may all be part of a longer one.
  EXPECT_EQ(order,
            (std::vector<std::string>{
                "TransformSelectionLlmMode(0)", "TransformSelectionLlmMode(1)",
                "TransformSelectionLlmMode(2)", "TransformSelectionLlmMode(3)",
                "StartRecordingCommand", "PasteLastTranscript", "StartRecordingLlmMode(0)",
                "StartRecordingLlmMode(1)", "StartRecordingLlmMode(2)", "StartRecordingLlmMode(3)",
                "ToggleVoiceMode", "StartRecording", "CancelRecording"}));
  settings::AppSettings s;
  s.record_mode = "toggle_to_talk";
  s.cancel_shortcut = "";
  s.command_shortcut = "nothing";
  entries = build_shortcut_entries(s, nullptr);
  // An empty binding and one with an unknown key name both give no entry at all: 13 defaults less
  // cancel and command leave 11.
  EXPECT_EQ(entries.size(), 11u);
  for (const auto& e : entries)
    EXPECT_EQ(e.toggle, is_recording_action(e.action)) << action_debug_text(e.action, e.index);
}

// A held chord's release reaches its own action however the list changes
// while it is down: a new binding re-sorts the list, a rebuilt registry may
// drop the entry altogether.
TEST_F(PollerTest, HeldChordIsReleasedToItsActionWhenTheListChanges) {
  struct Case {
    const char* name;
    std::function<void(const AppHandle&)> change;
    bool released_at_once;  // the chord's entry is gone: nothing else can end it
  } cases[] = {
      {"a longer binding added in front",
       [](const AppHandle& app) {
         // Four and three keys, so both entries sort in front of the held two-key Ctrl+Space and
         // shift its position. A held chord remembered by position would now release another
         // action.
         register_binding(app, ShortcutAction::ToggleVoiceMode, 0, {17, 16, 18, 86});
         register_binding(app, ShortcutAction::CancelRecording, 0, {17, 18, 8});
       },
       false},
      {"the entry removed",
       [](const AppHandle& app) {
         auto& reg = shortcut_registry(app);
         std::unique_lock lock(reg.mu);
         std::erase_if(reg.entries, [](const RegisteredShortcut& e) {
           return e.action == ShortcutAction::StartRecording;
         });
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install_defaults();
    keyboard->press_all({vk::kLControl, vk::kSpace});
    tick();
    ASSERT_EQ(take_calls(), std::vector<std::string>{"begin 0"});
    c.change(app);
    // Several ticks, so that a wrong release or a repeated press caused by the changed list has
    // time to show. With the entry removed, the stop must come here although both keys are still
    // down.
    tick(3);
    if (!c.released_at_once) {
      EXPECT_TRUE(take_calls().empty());
      keyboard->release(vk::kSpace);
      tick();
    }
    EXPECT_EQ(take_calls(), std::vector<std::string>{"stop"});
    EXPECT_EQ(active_trigger(app), RecordingTrigger::None);
    keyboard->release(vk::kLControl);
    // 320 ms, which puts the next case's press clear of the 150 ms wait after a previous press.
    // Whatever these ticks record is dropped below.
    tick(10);
    take_calls();
  }
}

// The bound chords are reserved so that the focused application does not
// act on them too; the cancel chord (Ctrl+Backspace, which deletes a word
// elsewhere) only while a recording runs. The settings screen's capture and
// suspension give them back, a paste's own suspension does not.
TEST_F(PollerTest, ReservedChordsFollowTheRegistryTheRecordingAndTheFlags) {
  auto grab = std::make_shared<platform::memory::FakeKeyGrab>();
  app.state().manage<platform::KeyGrab>(grab);
  install_defaults();
  // Computes the expected reservation from the registry itself, in registry order, since the
  // comparison with grabbed() is sensitive to order. Entries without keys are skipped because
  // there is nothing to reserve.
  auto registry_chords = [&](bool with_cancel) {
    std::vector<KeyList> out;
    auto& reg = shortcut_registry(app);
    std::shared_lock lock(reg.mu);
    for (const auto& e : reg.entries) {
      if (e.keys.empty() || (e.action == ShortcutAction::CancelRecording && !with_cancel)) continue;
      out.push_back(e.keys);
    }
    return out;
  };
  const KeyList cancel{17, 8};
  tick();
  EXPECT_EQ(grab->grabbed(), registry_chords(false));
  // 13 default entries less the cancel chord.
  EXPECT_EQ(grab->grabbed().size(), 12u);
  tick(3);
  EXPECT_EQ(grab->calls(), 1);  // unchanged: not asked again

  // Held Ctrl+Space: the recording runs, the cancel chord is reserved until
  // the recording ends.
  keyboard->press_all({vk::kLControl, vk::kSpace});
  // The first tick starts the recording; the second leaves time for the reservation to follow the
  // new trigger.
  tick(2);
  ASSERT_EQ(take_calls(), std::vector<std::string>{"begin 0"});
  EXPECT_EQ(grab->grabbed(), registry_chords(true));
  EXPECT_NE(std::find(grab->grabbed().begin(), grab->grabbed().end(), cancel),
            grab->grabbed().end());
  keyboard->release(vk::kSpace);
  keyboard->release(vk::kLControl);
  tick(2);
  ASSERT_EQ(take_calls(), std::vector<std::string>{"stop"});
  EXPECT_EQ(grab->grabbed(), registry_chords(false));

  // Cancel keeps its entry but has no keys, so even during a recording it adds no chord: 13
  // entries still give 12. The trigger is set directly below, which shows that the reservation
  // follows the recording state and not the keys that started it.
  register_binding(app, ShortcutAction::CancelRecording, 0, {});
  register_binding(app, ShortcutAction::StartRecording, 0, {17, 18, 32});
  set_active_trigger(app, RecordingTrigger::Standard);
  tick();
  EXPECT_EQ(grab->grabbed(), registry_chords(true));
  EXPECT_EQ(grab->grabbed().size(), 12u);
  set_active_trigger(app, RecordingTrigger::None);

  ShortcutState& st = shortcut_state(app);
  struct Case {
    const char* name;
    bool capture, suspended, pasting;
    bool reserved;
  } cases[] = {
      {"capturing", true, false, false, false},
      {"suspended by the settings screen", false, true, false, false},
      {"pasting", false, false, true, true},
      {"matching", false, false, false, true},
  };
  // Each row sets all three flags, so no row inherits from the one before. The last row clears
  // them, which the refusal checks below depend on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    st.capture_mode = c.capture;
    st.suspended = c.suspended;
    clipboard::paste_activity(app).pasting = c.pasting;
    tick();
    EXPECT_EQ(grab->grabbed().empty(), !c.reserved);
  }

  // A chord another program holds is reported and the rest stay reserved.
  grab->refuse({17, 16, 32});
  register_binding(app, ShortcutAction::PasteLastTranscript, 0, {17, 16, 32, 65});
  log::Capture logs;
  tick();
  EXPECT_EQ(grab->grabbed().size(), 12u);
  register_binding(app, ShortcutAction::PasteLastTranscript, 0, {17, 16, 32});
  tick();
  EXPECT_EQ(grab->grabbed().size(), 11u);
  EXPECT_TRUE(logs.contains("Some shortcuts also reach the focused application"));
}

TEST_F(PollerTest, HeldChordWithExtraModifierPressesTheLongerChordOnly) {
  install_defaults();
  keyboard->press_all({vk::kLControl, vk::kSpace});
  tick();
  EXPECT_EQ(take_calls(), std::vector<std::string>{"begin 0"});
  // These ticks also bring the clock to 192 ms, past the 150 ms wait, before the longer chord is
  // pressed.
  tick(5);  // held: nothing more
  EXPECT_TRUE(take_calls().empty());
  keyboard->press(vk::kLShift);  // ctrl+shift+space: paste last
  tick();
  // The history is empty: the paste is refused, but the press was handled
  // and Space+Ctrl stays held (Shift is an extra modifier for it).
  EXPECT_TRUE(take_calls().empty());
  EXPECT_EQ(active_trigger(app), RecordingTrigger::Standard);
  keyboard->release(vk::kLShift);
  // Ctrl+Space is complete again without Shift, but it was held all along, so the second tick must
  // neither start nor stop anything.
  tick();  // release of PasteLastTranscript
  tick();
  EXPECT_TRUE(take_calls().empty());
  keyboard->release(vk::kSpace);
  tick();
  EXPECT_EQ(take_calls(), std::vector<std::string>{"stop"});
  EXPECT_EQ(active_trigger(app), RecordingTrigger::None);
}

TEST_F(PollerTest, PressWithin150msOfThePreviousWaitsWhileKeysStayDown) {
  install_defaults();
  keyboard->press_all({vk::kLControl, vk::kSpace});
  tick();  // t=0 press
  keyboard->release(vk::kSpace);
  tick();  // t=32 release
  keyboard->press(vk::kSpace);
  tick(3);  // t=64..128: within 150 ms
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"begin 0", "stop"}));
  // The wait counts from the previous press at t=0, not from the release at t=32: only 128 ms have
  // passed since the release. The early press is put off, not lost, because the keys are still
  // down.
  tick();  // t=160: accepted
  EXPECT_EQ(take_calls(), std::vector<std::string>{"begin 0"});
}

TEST_F(PollerTest, OneTransitionPerTickInListOrder) {
  auto& reg = shortcut_registry(app);
  {
    std::unique_lock lock(reg.mu);
    // Two entries on one key, told apart only by their index. The second is pressed 32 ms after
    // the first, so the 150 ms wait does not hold back a different entry.
    reg.entries = {{ShortcutAction::TransformSelectionLlmMode, 1, {vk::kF1}, false},
                   {ShortcutAction::TransformSelectionLlmMode, 2, {vk::kF1}, false}};
  }
  keyboard->press(vk::kF1);
  tick();
  tick();
  keyboard->release(vk::kF1);
  EXPECT_TRUE(take_calls().empty());  // transforms act on release
  tick();
  EXPECT_EQ(take_calls(), std::vector<std::string>{"transform 1"});
  tick();
  EXPECT_EQ(take_calls(), std::vector<std::string>{"transform 2"});
}

TEST_F(PollerTest, WinChordIgnoresLeftWinAndRightWinNeverCounts) {
  auto& reg = shortcut_registry(app);
  {
    std::unique_lock lock(reg.mu);
    // Installed by hand, so the longer chord has to be listed first here.
    reg.entries = {{ShortcutAction::StartRecording, 0, parse_binding("win+r"), false},
                   {ShortcutAction::StartRecordingLlmMode, 0, parse_binding("r"), false}};
  }
  keyboard->press_all({vk::kRWin, 'R'});
  tick();  // right Win: not "win", and not an extra modifier for "r"
  // Mode 0 is made active before its recording begins; a start the other way round would record
  // under the previous mode.
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"switch 0", "begin 1"}));
  keyboard->release_all();
  tick();
  take_calls();
  // Gets past the 150 ms wait, so the next press is handled in its first tick.
  advance(200);
  keyboard->press_all({vk::kLWin, 'R'});
  tick();
  // Left Win completes "win+r" and is an extra modifier for "r", so only the longer chord starts.
  EXPECT_EQ(take_calls(), std::vector<std::string>{"begin 0"});
}

TEST_F(PollerTest, SuspensionHoldsStateAndReportsTheReleaseAfterwards) {
  install_defaults();
  keyboard->press_all({vk::kLControl, vk::kSpace});
  tick();
  take_calls();
  // The keys go up during the suspension, yet the recording runs on: no stop is recorded until
  // polling of the chords resumes.
  shortcut_state(app).suspended = true;
  keyboard->release_all();
  tick(3);
  keyboard->press_all({vk::kLControl, vk::kSpace});  // pressed and released while suspended
  tick();
  keyboard->release_all();
  EXPECT_TRUE(take_calls().empty());
  shortcut_state(app).suspended = false;
  tick();
  // Exactly one stop and no second start: the chord pressed and released in between leaves no
  // trace, only the keys' state on resuming counts.
  EXPECT_EQ(take_calls(), std::vector<std::string>{"stop"});
}

TEST_F(PollerTest, NoChordMatchesWhileAPasteIsPressingKeys) {
  install_defaults();
  clipboard::paste_activity(app).pasting = true;
  keyboard->press_all({vk::kLControl, vk::kSpace});
  tick(3);
  EXPECT_TRUE(take_calls().empty());
  // Released before the flag is cleared, so the last tick would expose a press that had been
  // stored up during the paste.
  keyboard->release_all();
  clipboard::paste_activity(app).pasting = false;
  tick();
  EXPECT_TRUE(take_calls().empty());
}

TEST_F(PollerTest, CaptureCollectsNewNamedKeysOnly) {
  auto events = app.recorded_events();
  keyboard->press(vk::kLControl);  // held when capture begins
  shortcut_state(app).capture_mode = true;
  tick();
  EXPECT_EQ(events->count("shortcut-capture-update"), 0u);
  keyboard->press(vk::kLShift);  // 16 and 160 read down: only "shift"
  tick();
  keyboard->press('K');
  tick();
  // None of these is collected. Enter, escape and mousebutton1 do have names in the binding
  // syntax, so having a name is not enough to be captured; Caps Lock and right Win have none.
  keyboard->press_all({vk::kReturn, vk::kEscape, vk::kCapital, vk::kRWin, vk::kLButton});
  tick();
  keyboard->release(vk::kLShift);
  tick();
  keyboard->press(vk::kLShift);  // again: not added twice
  tick();
  std::vector<std::string> texts;
  // Each event carries the whole chord so far as one text, so exactly two events mean that neither
  // the ignored keys nor the release and second press of Shift sent another.
  for (const auto& e : events->events()) {
    if (e.event == "shortcut-capture-update")
      texts.push_back(e.payload.at("keys").get<std::string>());
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"shift", "shift+k"}));
  // No action is handled during capture.
  install_defaults();
  // Capture mode is still on here, and a complete default chord must start nothing.
  keyboard->release_all();
  keyboard->press_all({vk::kLControl, vk::kSpace});
  tick(2);
  EXPECT_TRUE(take_calls().empty());
}

TEST_F(PollerTest, RegisterBindingReplacesOrAddsWithTheRecordMode) {
  install_defaults();
  apply_record_mode(app, "toggle_to_talk");
  register_binding(app, ShortcutAction::StartRecording, 0, parse_binding("f9"));
  register_binding(app, ShortcutAction::CancelRecording, 0, {});
  auto& reg = shortcut_registry(app);
  {
    std::shared_lock lock(reg.mu);
    // Unlike building from settings, binding to no keys keeps the entry: the count stays 13, and
    // with zero keys it sorts last.
    EXPECT_EQ(reg.entries.size(), 13u);
    EXPECT_EQ(reg.entries.back().action, ShortcutAction::CancelRecording);
    EXPECT_TRUE(reg.entries.back().keys.empty());
    auto rec = std::find_if(reg.entries.begin(), reg.entries.end(), [](const auto& e) {
      return e.action == ShortcutAction::StartRecording;
    });
    // F-keys are numbered in sequence from F1 = 112, so F9 is 120. The new entry also takes on the
    // toggle mode applied before it was registered.
    EXPECT_EQ(rec->keys, KeyList{vk::kF1 + 8});
    EXPECT_TRUE(rec->toggle);
  }
  {
    // The shared lock above ends with its block: one thread must not hold it while asking for this
    // exclusive one on the same mutex.
    std::unique_lock lock(reg.mu);
    reg.entries.clear();
  }
  register_binding(app, ShortcutAction::StartRecordingLlmMode, 2, {65});
  register_binding(app, ShortcutAction::StartRecordingLlmMode, 3, {66});
  register_binding(app, ShortcutAction::StartRecordingLlmMode, 2, {67, 68});
  std::shared_lock lock(reg.mu);
  ASSERT_EQ(reg.entries.size(), 2u);
  // Action and index together identify an entry: the second binding for index 2 replaces {65} and
  // leaves index 3 alone. Into an emptied registry the entries come with toggle false, although
  // toggle mode was applied earlier.
  EXPECT_EQ(reg.entries[0],
            (RegisteredShortcut{ShortcutAction::StartRecordingLlmMode, 2, {67, 68}, false}));
  EXPECT_EQ(reg.entries[1],
            (RegisteredShortcut{ShortcutAction::StartRecordingLlmMode, 3, {66}, false}));
}

TEST_F(PollerTest, StartTwiceKeepsOnePollingThreadAndLoadsNewBindings) {
  // The polling thread runs in real time, and nothing advances the manual clock for it.
  app.set_clock(std::make_shared<SystemClock>());
  settings::AppSettings s;
  s.record_shortcut = "f9";
  ASSERT_TRUE(settings::save_settings(app, s).ok());
  shortcut_state(app).suspended = true;
  start_shortcut_system(app);
  // Waits at most 1 s (200 times 5 ms) for the thread to report that it runs.
  for (int i = 0; i < 200 && !shortcut_state(app).polling_started; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(shortcut_state(app).polling_started);
  s.record_shortcut = "f10";
  ASSERT_TRUE(settings::save_settings(app, s).ok());
  start_shortcut_system(app);
  EXPECT_TRUE(shortcut_state(app).suspended);  // not reset
  {
    auto& reg = shortcut_registry(app);
    std::shared_lock lock(reg.mu);
    auto rec = std::find_if(reg.entries.begin(), reg.entries.end(), [](const auto& e) {
      return e.action == ShortcutAction::StartRecording;
    });
    // 121 is F10: the second start read the saved settings again, while the suspension set before
    // the first start survived both.
    EXPECT_EQ(rec->keys, KeyList{121});
  }
  // The stop joins the one thread: it returns after its last tick.
  stop_shortcut_system(app);
  EXPECT_TRUE(shortcut_state(app).stop_polling);
}

TEST_F(PollerTest, StoppingThePollingGivesTheReservedChordsBack) {
  app.set_clock(std::make_shared<SystemClock>());
  auto grab = std::make_shared<platform::memory::FakeKeyGrab>();
  app.state().manage<platform::KeyGrab>(grab);
  ASSERT_TRUE(settings::save_settings(app, settings::AppSettings{}).ok());
  start_shortcut_system(app);
  // Up to 2 s for the thread's first reservation. The assertion after it matters: without a chord
  // ever reserved, the final check would pass for nothing.
  for (int i = 0; i < 400 && grab->grabbed().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(grab->grabbed().empty());
  // Returns once the polling thread has ended, so the reservation can be read at once, without
  // another wait.
  stop_shortcut_system(app);
  EXPECT_TRUE(grab->grabbed().empty());
}

}  // namespace
}  // namespace quorril::shortcuts
