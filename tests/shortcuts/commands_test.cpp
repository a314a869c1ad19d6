/*
 * Runs the shortcut commands by name through the command table, with JSON arguments, and compares
 * what each one leaves behind. A setter has three results that must agree: its reply, the text in
 * the saved settings and the keys in the live registry. The fixture's app is shared by all steps
 * of a test, so a value set by one call is still there for the next. The last tests cover the
 * recording mode, suspension and key capture.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "commands/command.h"
#include "commands/shortcuts.h"
#include "core/fs.h"
#include "fixture.h"
#include "platform/keyboard.h"
#include "settings/settings.h"
#include "shortcuts/registry.h"

namespace quorril::shortcuts {
namespace {

using commands::Invocation;
using commands::Json;
using testing::ShortcutTest;

class ShortcutCommandTest : public ShortcutTest {
 protected:
  // Calls the synchronous handler directly on this thread. An unknown name, or a command without
  // such a handler, comes back as an error naming the command, so a misspelt name fails the test
  // with a readable text.
  Result<Json> call(const std::string& name, Json args = Json::object()) {
    auto cmd = commands::CommandTable::instance().find(name);
    if (!cmd || !cmd->sync) return Error("no command " + name);
    return cmd->sync(Invocation{app, std::move(args), "main", ""});
  }
  // Fills the registry from default settings, under the exclusive lock because it replaces the
  // whole list.
  void start_shortcut_system_entries() {
    auto& reg = shortcut_registry(app);
    std::unique_lock lock(reg.mu);
    reg.entries = build_shortcut_entries(settings::AppSettings{}, nullptr);
  }
  // Returns a copy of the keys, since the shared lock ends with the function. No entry for this
  // action and index gives nullopt, which is different from an entry with an empty key list.
  std::optional<KeyList> registered_keys(ShortcutAction a, uint32_t index = 0) {
    auto& reg = shortcut_registry(app);
    std::shared_lock lock(reg.mu);
    for (const auto& e : reg.entries) {
      if (e.action == a && e.index == index) return e.keys;
    }
    return std::nullopt;
  }
};

// Rows run in order on the same app. The first stores "ctrl+space", so the refused "ctrl+f21"
// further down must leave exactly that in place. Case and spaces are normalised, "Meta" becomes
// "win", and an empty binding is accepted and stored as empty.
TEST_F(ShortcutCommandTest, SettersStoreTheCanonicalFormAndRegisterIt) {
  struct Case {
    const char* command;
    const char* binding;
    const char* stored;  // nullptr: refused with "Invalid shortcut"
    std::string settings::AppSettings::*field;
    ShortcutAction action;
    uint32_t index;
  } cases[] = {
      {"set_record_shortcut", " Ctrl +  Space ", "ctrl+space",
       &settings::AppSettings::record_shortcut, ShortcutAction::StartRecording, 0},
      {"set_command_shortcut", "ctrl+nothing", nullptr, &settings::AppSettings::command_shortcut,
       ShortcutAction::StartRecordingCommand, 0},
      {"set_record_shortcut", "ctrl+f21", nullptr, &settings::AppSettings::record_shortcut,
       ShortcutAction::StartRecording, 0},
      {"set_cancel_shortcut", "ctrl+shift+capslock", nullptr,
       &settings::AppSettings::cancel_shortcut, ShortcutAction::CancelRecording, 0},
      {"set_cancel_shortcut", "nothing here", nullptr, &settings::AppSettings::cancel_shortcut,
       ShortcutAction::CancelRecording, 0},
      {"set_cancel_shortcut", "", "", &settings::AppSettings::cancel_shortcut,
       ShortcutAction::CancelRecording, 0},
      {"set_llm_mode_3_shortcut", "alt+f3", "alt+f3", &settings::AppSettings::llm_mode_3_shortcut,
       ShortcutAction::StartRecordingLlmMode, 2},
      {"set_voice_mode_toggle_shortcut", "Meta+V", "win+v",
       &settings::AppSettings::voice_mode_toggle_shortcut, ShortcutAction::ToggleVoiceMode, 0},
      {"set_last_transcript_shortcut", "ctrl+shift+x",
       "ctrl+shift+x",  // same chord as command: accepted
       &settings::AppSettings::last_transcript_shortcut, ShortcutAction::PasteLastTranscript, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.binding);
    // Both values are read before the call, so that a refusal can be shown to change neither the
    // file nor the registry.
    const std::string before = settings::load_settings(app).*(c.field);
    const auto keys_before = registered_keys(c.action, c.index);
    auto r = call(c.command, {{"binding", c.binding}});
    if (c.stored == nullptr) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().full(), "Invalid shortcut");
      EXPECT_EQ(settings::load_settings(app).*(c.field), before);
      EXPECT_EQ(registered_keys(c.action, c.index), keys_before);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(*r, Json(c.stored));
    EXPECT_EQ(settings::load_settings(app).*(c.field), c.stored);
    EXPECT_EQ(registered_keys(c.action, c.index), parse_binding(c.binding));
    // Swaps the first three letters, so "set_cancel_shortcut" becomes "get_cancel_shortcut".
    std::string getter = std::string(c.command).replace(0, 3, "get");
    EXPECT_EQ(*call(getter), Json(c.stored));
  }
}

// Valid indexes run from 0 to 3, while the settings fields count from 1: index 0 is stored in
// llm_transform_1_shortcut. A negative index and a number given as a string are refused too.
TEST_F(ShortcutCommandTest, TransformShortcutIndex) {
  auto r = call("set_llm_transform_shortcut", {{"index", 4}, {"binding", "ctrl+a"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "Invalid mode index");
  EXPECT_EQ(call("get_llm_transform_shortcut", {{"index", 4}}).error().full(),
            "Invalid mode index");
  EXPECT_FALSE(call("get_llm_transform_shortcut", {{"index", -1}}).ok());
  EXPECT_FALSE(call("get_llm_transform_shortcut", {{"index", "1"}}).ok());
  r = call("set_llm_transform_shortcut", {{"index", 0}, {"binding", "F8"}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(settings::load_settings(app).llm_transform_1_shortcut, "f8");
  EXPECT_EQ(*call("get_llm_transform_shortcut", {{"index", 0}}), Json("f8"));
  // Index 3 was not set in this test, so the getter replies with its default.
  EXPECT_EQ(*call("get_llm_transform_shortcut", {{"index", 3}}), Json("ctrl+alt+shift+4"));
  EXPECT_EQ(registered_keys(ShortcutAction::TransformSelectionLlmMode, 0), KeyList{119});
}

TEST_F(ShortcutCommandTest, FailedSaveKeepsTheRegistryAndTheFile) {
  // Gives the registry known keys first, so that a change made despite the failed save would show.
  register_binding(app, ShortcutAction::StartRecording, 0, {17, 32});
  auto data = *app.app_data_dir();
  // The data directory is replaced by a plain file of the same name, so nothing can be created
  // beneath it. The command must report the failure and leave the live binding as it was, or the
  // registry and the saved settings would disagree.
  std::filesystem::remove_all(data);
  ASSERT_TRUE(
      fs::write_file_atomic(data, "not a directory").ok());  // settings.json cannot be written
  auto r = call("set_record_shortcut", {{"binding", "f9"}});
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(registered_keys(ShortcutAction::StartRecording), (KeyList{17, 32}));
}

TEST_F(ShortcutCommandTest, GettersReplyTheStoredTextUnparsed) {
  settings::AppSettings s;
  // Saved directly, without the setter, which would have normalised or refused the text. The
  // getter must return it with its capitals and spaces.
  s.record_shortcut = "Ctrl + Foo";
  ASSERT_TRUE(settings::save_settings(app, s).ok());
  EXPECT_EQ(*call("get_record_shortcut"), Json("Ctrl + Foo"));
  EXPECT_EQ(*call("get_cancel_shortcut"), Json("ctrl+backspace"));
  EXPECT_EQ(*call("get_llm_mode_1_shortcut"), Json("ctrl+shift+1"));
}

TEST_F(ShortcutCommandTest, RecordModeSwitchesTheLiveBindings) {
  // Without entries the loop below would compare nothing and pass.
  start_shortcut_system_entries();
  // The name is matched exactly: "Toggle_To_Talk" is accepted by the command but does not turn
  // toggling on.
  for (const char* mode : {"toggle_to_talk", "push_to_talk", "Toggle_To_Talk"}) {
    ASSERT_TRUE(call("set_record_mode", {{"mode", mode}}).ok());
    const bool toggle = std::string(mode) == "toggle_to_talk";
    auto& reg = shortcut_registry(app);
    // The lock lives for one round of the loop, so it is released before the next set_record_mode
    // changes the entries.
    std::shared_lock lock(reg.mu);
    for (const auto& e : reg.entries) {
      // Actions that do not record keep toggle off in either mode.
      EXPECT_EQ(e.toggle, toggle && is_recording_action(e.action))
          << mode << " " << action_debug_text(e.action, e.index);
    }
  }
}

TEST_F(ShortcutCommandTest, SuspendAndCapture) {
  auto& st = shortcut_state(app);
  EXPECT_TRUE(call("suspend_transcription")->is_null());
  EXPECT_TRUE(st.suspended);
  EXPECT_TRUE(call("resume_transcription")->is_null());
  EXPECT_FALSE(st.suspended);
  // Leftover keys from before the capture; starting must clear them, or they would be taken for
  // part of the new shortcut.
  st.captured_keys = {17, 65};
  EXPECT_EQ(*call("start_shortcut_capture"), Json(false));  // no polling thread yet
  EXPECT_TRUE(st.capture_mode);
  EXPECT_TRUE(st.captured_keys.empty());
  // The reply tells whether polling has started, not whether capture is on: capture mode was
  // already set by the call that replied false.
  st.polling_started = true;
  EXPECT_EQ(*call("start_shortcut_capture"), Json(true));
  st.captured_keys = {16};
  EXPECT_TRUE(call("stop_shortcut_capture")->is_null());
  EXPECT_FALSE(st.capture_mode);
  EXPECT_TRUE(st.captured_keys.empty());
}

}  // namespace
}  // namespace quorril::shortcuts
