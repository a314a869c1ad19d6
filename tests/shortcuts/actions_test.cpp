#include <gtest/gtest.h>

#include <functional>

#include "core/log.h"
#include "fixture.h"
#include "platform/memory/fake_windows.h"
#include "history/focus.h"
#include "shortcuts/cli_dispatch.h"
#include "shortcuts/guards.h"
#include "shortcuts/shortcuts.h"

namespace quorril::shortcuts {
namespace {

using testing::ShortcutTest;
using Calls = std::vector<std::string>;

// The helpers take toggle before index, while handle_shortcut_key takes index before toggle; its
// last argument is true for a release. tap sends both halves with the same values and no time
// between them.
class ActionTest : public ShortcutTest {
 protected:
  ActionTest() { (void)trigger_state(app); }
  void press(ShortcutAction a, bool toggle = false, uint32_t index = 0) {
    handle_shortcut_key(app, a, index, toggle, false);
  }
  void release(ShortcutAction a, bool toggle = false, uint32_t index = 0) {
    handle_shortcut_key(app, a, index, toggle, true);
  }
  void tap(ShortcutAction a, bool toggle = false, uint32_t index = 0) {
    press(a, toggle, index);
    release(a, toggle, index);
  }
};

// No time is advanced anywhere here, so the last press also shows that push-to-talk has no
// cooldown after a stop, unlike toggle-to-talk. Three presses give two "begin 0" calls because the
// second one finds the trigger already set.
TEST_F(ActionTest, PushToTalkStartsOnPressAndStopsOnRelease) {
  log::Capture logs;
  press(ShortcutAction::StartRecording);
  EXPECT_EQ(active_trigger(app), RecordingTrigger::Standard);
  press(ShortcutAction::StartRecording);  // a press during the recording does nothing
  release(ShortcutAction::StartRecording);
  EXPECT_EQ(active_trigger(app), RecordingTrigger::None);
  press(ShortcutAction::StartRecording);  // at once, while the stop would still transcribe
  EXPECT_EQ(take_calls(), (Calls{"begin 0", "stop", "begin 0"}));
  EXPECT_TRUE(logs.contains(log::Level::Info, "Started Standard recording"));
  EXPECT_TRUE(logs.contains(log::Level::Info, "Stopped recording"));
  // A release of another kind leaves the recording alone.
  release(ShortcutAction::StartRecordingCommand);
  EXPECT_EQ(active_trigger(app), RecordingTrigger::Standard);
}

// A start that begin_recording refuses (the previous session still delivers)
// or that fails gives the trigger back: left set, the next press would find a
// "recording" and do nothing, and its release would stop nothing.
TEST_F(ActionTest, ARefusedStartGivesTheTriggerBack) {
  // The three routes to a start: a push-to-talk press, a toggle tap, whose start comes with the
  // release, and a direct call to toggle_recording with no key at all.
  enum Way { PushToTalkPress, ToggleRelease, ForwardedRequest };
  for (Way way : {PushToTalkPress, ToggleRelease, ForwardedRequest}) {
    SCOPED_TRACE(way);
    log::Capture logs;
    // A refused start is still recorded as "begin 0", so the call list shows that the attempt was
    // made and the trigger shows that it did not hold.
    refuse_start = true;
    switch (way) {
      case PushToTalkPress:
        press(ShortcutAction::StartRecording);
        break;
      case ToggleRelease:
        tap(ShortcutAction::StartRecording, true);
        break;
      case ForwardedRequest:
        toggle_recording(app, ProcessingMode::Standard);
        break;
    }
    EXPECT_EQ(take_calls(), Calls{"begin 0"});
    EXPECT_EQ(active_trigger(app), RecordingTrigger::None);
    EXPECT_FALSE(logs.contains(log::Level::Info, "Started Standard recording"));
    refuse_start = false;
    // The release that would follow the refused press. It must not stop anything: a "stop" would
    // turn up in the next take_calls, which expects "begin 0" alone.
    release(ShortcutAction::StartRecording);
    // 300 ms is past the 250 ms toggle cooldown, so an ignored start cannot be mistaken for a
    // trigger that was left set.
    advance(300);
    press(ShortcutAction::StartRecording);
    EXPECT_EQ(take_calls(), Calls{"begin 0"});
    EXPECT_EQ(active_trigger(app), RecordingTrigger::Standard);
    release(ShortcutAction::StartRecording);
    // Drops the "stop" of this round, so that the next way starts with an empty list and, after
    // the advance, outside the cooldown.
    take_calls();
    advance(300);
  }
}

// The give-back touches only its own claim: a trigger that a cancel or a new
// start has changed since stays as they left it.
TEST_F(ActionTest, AGiveBackLeavesALaterClaimAlone) {
  // A successful claim returns a token that give_back_trigger needs later; a claim made while
  // another is held returns nothing.
  auto first = claim_trigger(app, RecordingTrigger::Standard);
  ASSERT_TRUE(first);
  EXPECT_FALSE(claim_trigger(app, RecordingTrigger::Command));  // one start at a time
  set_active_trigger(app, RecordingTrigger::None);              // cancelled meanwhile
  auto second = claim_trigger(app, RecordingTrigger::Command);
  ASSERT_TRUE(second);
  // The first token is stale by now. Giving it back must leave the Command claim in place,
  // otherwise a late failure of an old start would end a newer recording.
  give_back_trigger(app, *first);
  EXPECT_EQ(active_trigger(app), RecordingTrigger::Command);
  give_back_trigger(app, *second);
  EXPECT_EQ(active_trigger(app), RecordingTrigger::None);
}

// The taps fall at 0, 200, 260, 460 and 520 ms. The one at 200 is too close to the start and the
// one at 460 is 200 ms after the stop, so both are ignored; 260 stops and 520 starts again. An
// ignored tap does not restart the wait: 520 is just 60 ms after the tap at 460, yet it is
// accepted.
TEST_F(ActionTest, ToggleToTalkCooldowns) {
  log::Capture logs;
  tap(ShortcutAction::StartRecording, true);
  EXPECT_EQ(take_calls(), Calls{"begin 0"});
  advance(200);
  tap(ShortcutAction::StartRecording, true);  // within 250 ms of the start
  EXPECT_EQ(active_trigger(app), RecordingTrigger::Standard);
  advance(60);
  tap(ShortcutAction::StartRecording, true);
  EXPECT_EQ(take_calls(), Calls{"stop"});
  advance(200);
  tap(ShortcutAction::StartRecording, true);  // within 250 ms of the stop
  EXPECT_TRUE(take_calls().empty());
  EXPECT_TRUE(logs.contains(log::Level::Info, "ToggleToTalk start ignored (cooldown after stop)"));
  advance(60);
  tap(ShortcutAction::StartRecording, true);
  EXPECT_EQ(take_calls(), Calls{"begin 0"});
}

TEST_F(ActionTest, CommandBindingDuringStandardRecordingDoesNothingButCancelWorks) {
  log::Capture logs;
  press(ShortcutAction::StartRecording);
  // Changed after the recording has begun, so it affects nothing but the command taps below. They
  // must return before reaching a guard, in push and in toggle mode alike.
  llm.onboarding_completed = false;  // any guard run would log
  tap(ShortcutAction::StartRecordingCommand);
  tap(ShortcutAction::StartRecordingCommand, true);
  EXPECT_FALSE(logs.contains("Command mode"));
  EXPECT_EQ(active_trigger(app), RecordingTrigger::Standard);
  press(ShortcutAction::CancelRecording);
  EXPECT_EQ(active_trigger(app), RecordingTrigger::None);
  press(ShortcutAction::CancelRecording);  // nothing runs: nothing to cancel
  EXPECT_EQ(take_calls(), (Calls{"begin 0", "cancel"}));
}

// While a Standard recording runs, the binding changes the prompt mode without starting or
// stopping anything. The switch is made on the press and again on the release, hence each "switch"
// appears twice.
TEST_F(ActionTest, PromptModeBindingSwitchesModeWhileAStandardRecordingRuns) {
  press(ShortcutAction::StartRecording);
  tap(ShortcutAction::StartRecordingLlmMode, false, 1);
  EXPECT_EQ(take_calls(), (Calls{"begin 0", "switch 1", "switch 1"}));
  EXPECT_EQ(active_trigger(app), RecordingTrigger::Standard);
  release(ShortcutAction::StartRecording);
  take_calls();
  advance(300);
  tap(ShortcutAction::StartRecordingLlmMode, true, 0);
  // The numbers mean different things: "switch 0" carries the prompt mode index, while "begin 1"
  // does not, since the index here is 0. The switch comes before the begin, so the recording
  // starts with the chosen mode already set.
  EXPECT_EQ(take_calls(), (Calls{"switch 0", "switch 0", "begin 1"}));
  EXPECT_EQ(active_trigger(app), RecordingTrigger::Llm);
}

TEST_F(ActionTest, DisabledCommandModeNotifiesOnThePressOnly) {
  auto events = app.recorded_events();
  llm.command_enabled = false;
  for (bool toggle : {false, true}) {
    SCOPED_TRACE(toggle);
    // Empties the events of the previous round; without this the count for the second value of
    // toggle would be 2.
    events->take();
    log::Capture logs;
    tap(ShortcutAction::StartRecordingCommand, toggle);
    EXPECT_EQ(take_calls(), (Calls{"overlay show", "overlay hide"}));
    EXPECT_EQ(events->count("command-disabled"), 1u);
    EXPECT_EQ(active_trigger(app), RecordingTrigger::None);
    size_t warnings = 0;
    for (const auto& l : logs.lines())
      warnings += l.message == "Command mode turned off, recording ignored";
    // One tap leaves two warnings in the log but a single event and a single overlay show and
    // hide, so the user is not notified twice for one keystroke.
    EXPECT_EQ(warnings, 2u);
  }
}

// The presses fall at 0, 40, 50 and 61 ms, and those at 0 and 61 emit. The limit is measured from
// the last accepted press: counted from the ignored one at 50, the press at 61 would be too early
// as well. The release adds no event.
TEST_F(ActionTest, VoiceModeToggleNeedsMoreThan50ms) {
  auto events = app.recorded_events();
  press(ShortcutAction::ToggleVoiceMode);
  advance(40);
  press(ShortcutAction::ToggleVoiceMode);
  EXPECT_EQ(events->count("voice-mode-toggle-requested"), 1u);
  advance(10);  // 50 ms since the last: not enough
  press(ShortcutAction::ToggleVoiceMode);
  EXPECT_EQ(events->count("voice-mode-toggle-requested"), 1u);
  advance(11);
  press(ShortcutAction::ToggleVoiceMode);
  release(ShortcutAction::ToggleVoiceMode);
  EXPECT_EQ(events->count("voice-mode-toggle-requested"), 2u);
  EXPECT_TRUE(events->events().back().payload.is_null());
}

TEST_F(ActionTest, UnconfiguredPromptModeEmitsAtOnceAndStartsNothing) {
  auto events = app.recorded_events();
  tap(ShortcutAction::StartRecordingLlmMode, false, 3);
  EXPECT_TRUE(take_calls().empty());
  ASSERT_EQ(events->count("llm-mode-not-configured"), 1u);
  // The payload counts modes from 1, so index 3 is reported as mode 4.
  EXPECT_EQ(events->events().front().payload, (nlohmann::json{{"mode", 4}}));
}

// The trigger is set directly, with no key press before it, and the toggle release must still stop
// the recording. No time passes in between, so setting the trigger this way does not open the
// cooldown that follows a toggle start.
TEST_F(ActionTest, WakeWordRecordingStoppedByToggleRelease) {
  set_active_trigger(app, RecordingTrigger::Standard);  // as a wake phrase leaves it
  release(ShortcutAction::StartRecording, true);
  EXPECT_EQ(take_calls(), Calls{"stop"});
  set_active_trigger(app, RecordingTrigger::Command);
  auto_stop_recording_thread(app);
  EXPECT_EQ(active_trigger(app), RecordingTrigger::None);
}

TEST_F(ActionTest, StartRemembersMainWindowFocus) {
  auto windows = std::make_shared<platform::memory::FakeWindows>();
  windows->add("main", true);
  // The window service has to be in place before the press, because the focus is noted when the
  // recording starts and read back afterwards.
  app.state().manage<platform::WindowService>(windows);
  press(ShortcutAction::StartRecording);
  EXPECT_EQ(history::take_main_window_focused_at_start(app), std::optional<bool>(true));
}

// ---- guards ----

TEST_F(ActionTest, GuardTable) {
  // Each row edits a fully configured view and says what the two guards must answer. Missing
  // onboarding blocks both without a notice; the other faults block one guard and leave the other
  // open. Text made of spaces or tabs counts as blank.
  struct Case {
    const char* name;
    std::function<void(LlmSettingsView&)> edit;
    bool command_blocked;
    const char* command_notice;  // "" none
    bool mode0_blocked;
    const char* mode0_notice;
  } cases[] = {
      {"never set up", [](LlmSettingsView& s) { s.onboarding_completed = false; }, true, "", true,
       ""},
      {"command off", [](LlmSettingsView& s) { s.command_enabled = false; }, true,
       "command-disabled", false, ""},
      {"blank command model", [](LlmSettingsView& s) { s.command_model = " \t"; }, true,
       "command-not-configured", false, ""},
      {"modes off", [](LlmSettingsView& s) { s.enabled = false; }, false, "", true,
       "llm-connect-disabled"},
      {"blank prompt", [](LlmSettingsView& s) { s.modes[0].prompt = "  "; }, false, "", true,
       "llm-mode-not-configured"},
      {"all set", [](LlmSettingsView&) {}, false, "", false, ""},
  };
  auto events = app.recorded_events();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    llm = all_configured();
    c.edit(llm);
    events->take();
    // With false as the last argument the guards give the same answers but emit nothing, which the
    // empty event list confirms before the same checks run with notices on.
    EXPECT_EQ(check_command_mode(app, false), c.command_blocked);
    EXPECT_EQ(check_llm_mode(app, 0, false), c.mode0_blocked);
    EXPECT_TRUE(events->take().empty());
    EXPECT_EQ(check_command_mode(app, true), c.command_blocked);
    EXPECT_EQ(check_llm_mode(app, 0, true), c.mode0_blocked);
    std::vector<std::string> names;
    for (const auto& e : events->take()) names.push_back(e.event);
    std::vector<std::string> expected;
    // Tests the first character, so "" adds no expected event. The command notice goes first
    // because its guard is called first.
    if (*c.command_notice) expected.push_back(c.command_notice);
    if (*c.mode0_notice) expected.push_back(c.mode0_notice);
    EXPECT_EQ(names, expected);
  }
}

TEST_F(ActionTest, DelayedNoticeTiming) {
  // Inline workers sleep on the manual clock: the event comes 500 ms after
  // the overlay, the hide 4 s after the event.
  // What the overlay saw, and when (ms after the start).
  struct Seen {
    bool pending = false;
    std::chrono::steady_clock::time_point t0;
    std::vector<std::pair<std::string, int64_t>> calls;
    void note(const AppHandle& a, const char* what) {
      calls.emplace_back(what, std::chrono::duration_cast<std::chrono::milliseconds>(
                                   a.clock()->steady_now() - t0)
                                   .count());
    }
  };
  auto overlay = std::make_shared<Seen>();
  overlay->t0 = app.clock()->steady_now();
  // Kept in the app state so that the hooks below can find it through the handle they are given,
  // without capturing anything.
  app.state().manage(overlay);
  // Starts from the fixture's dependencies and replaces three hooks, so the others keep working as
  // set up.
  auto n = recording_dependencies();
  n.show_recording_overlay_if_enabled = [](const AppHandle& a) {
    a.state().get<Seen>()->note(a, "show");
  };
  n.hide_overlay_when_idle = [](const AppHandle& a) { a.state().get<Seen>()->note(a, "hide"); };
  n.has_pending_result = [](const AppHandle& a) { return a.state().get<Seen>()->pending; };
  set_shortcut_dependencies(app, n);
  auto& seen = overlay->calls;
  bool& pending = overlay->pending;
  auto events = app.recorded_events();
  show_delayed_notice(app, "command-disabled");
  // The hide comes at 500 + 4000 = 4500 ms.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, int64_t>>{{"show", 0}, {"hide", 4500}}));
  ASSERT_EQ(events->count("command-disabled"), 1u);
  EXPECT_TRUE(events->events()[0].payload.is_null());
  // Clears the calls but not t0, so later times still count from the first notice; that is why the
  // second round checks the number of calls and not their times.
  seen.clear();
  pending = true;
  show_delayed_notice(app, "llm-connect-disabled");
  EXPECT_EQ(seen.size(), 1u);  // the hide is left to the result panel
}

}  // namespace
}  // namespace quorril::shortcuts
