/*
 * Runs the audio commands as a caller would, with JSON arguments against an application in a
 * temporary directory, then reads the effect back from the saved settings or through a getter
 * command. Refused arguments and a failed save must come back as errors in the reply. The last
 * test also looks the commands up by name in the command table.
 */
#include <gtest/gtest.h>

#include "commands/audio.h"
#include "core/fs.h"
#include "platform/memory/fake_audio.h"
#include "settings/settings.h"

namespace quorril::commands::audio {
namespace {

using platform::memory::FakeAudioHost;
using platform::memory::FakeInputDevice;

class AudioCommandsTest : public ::testing::Test {
 protected:
  // Without arguments this passes an empty object, which serves the getters and also the case
  // where a required argument is missing.
  Invocation inv(Json args = Json::object()) { return Invocation{app, std::move(args)}; }
  fs::TempDir dir;
  // Must stay declared after dir, because members are initialized in declaration order and this
  // one reads dir.path().
  AppHandle app = AppHandle::for_test(dir.path());
};

TEST_F(AudioCommandsTest, PercentSettingsAreClampedAndRangeChecked) {
  struct Case {
    Result<Json> (*fn)(const Invocation&);
    Json percent;
    std::optional<int> stored;  // none: rejected
    bool volume;                // sound_volume, else output_volume_while_recording
  } cases[] = {
      {set_sound_volume, 5, 10, true},
      {set_sound_volume, 150, 100, true},
      {set_sound_volume, 300, {}, true},
      {set_sound_volume, -1, {}, true},
      {set_sound_volume, "50", {}, true},
      {set_output_volume_while_recording, 95, 80, false},
      {set_output_volume_while_recording, 0, 0, false},
      {set_output_volume_while_recording, 256, {}, false},
  };
  // Moderately large or small values are clamped and stored: volume 5 becomes 10, 150 becomes 100,
  // and the recording volume 95 becomes 80. Values such as -1, 256 and 300, or a string, are
  // refused with an error that names the argument.
  for (const auto& c : cases) {
    auto r = c.fn(inv({{"percent", c.percent}}));
    EXPECT_EQ(r.ok(), c.stored.has_value()) << c.percent;
    if (!c.stored) {
      EXPECT_TRUE(r.error().full().starts_with("invalid args `percent` for command"))
          << r.error().full();
      continue;
    }
    const auto s = settings::load_settings(app);
    EXPECT_EQ(c.volume ? s.sound_volume : s.output_volume_while_recording, *c.stored) << c.percent;
  }
}

TEST_F(AudioCommandsTest, FlagsAndRecordMode) {
  ASSERT_TRUE(set_sound_enabled(inv({{"enabled", false}})).ok());
  ASSERT_TRUE(set_lower_output_while_recording(inv({{"enabled", true}})).ok());
  ASSERT_TRUE(set_record_mode(inv({{"mode", "TOGGLE_TO_TALK"}})).ok());
  const auto s = settings::load_settings(app);
  EXPECT_FALSE(s.sound_enabled);
  EXPECT_TRUE(s.lower_output_while_recording);
  EXPECT_EQ(s.record_mode, "TOGGLE_TO_TALK");
  EXPECT_FALSE(set_sound_enabled(inv({{"enabled", "yes"}})).ok());
  EXPECT_FALSE(set_record_mode(inv()).ok());
}

TEST_F(AudioCommandsTest, AFailedRecordModeSaveIsTheReply) {
  // A plain file now stands where the app_data directory belongs, so the save cannot create its
  // directory and the command has to report that.
  ASSERT_TRUE(fs::write_file_atomic(dir.path() / "app_data", "x").ok());
  auto r = set_record_mode(inv({{"mode", "toggle_to_talk"}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full().rfind("create_dir_all failed: ", 0), 0u) << r.error().full();
}

TEST_F(AudioCommandsTest, MicrophoneCommands) {
  auto host = std::make_shared<FakeAudioHost>();
  platform::DeviceDescription d{"Desk"};
  d.device_kind = platform::DeviceKind::Microphone;
  d.interface_kind = platform::InterfaceKind::Usb;
  host->add_input(std::make_shared<FakeInputDevice>("desk", d));
  // The fake host must be in place before the first command runs, since the commands find their
  // devices through the application state.
  app.state().replace<platform::AudioHost>(host);
  EXPECT_EQ(get_mic_list(inv()).value().dump(), R"([{"id":"memory:desk","label":"Desk"}])");
  // No selection is a successful reply holding JSON null, not an error.
  EXPECT_EQ(get_current_mic_id(inv()).value(), Json(nullptr));
  ASSERT_TRUE(set_current_mic_id(inv({{"micId", "memory:desk"}, {"micLabel", "Desk"}})).ok());
  EXPECT_EQ(get_current_mic_id(inv()).value(), "memory:desk");
  EXPECT_EQ(get_current_mic_label(inv()).value(), "Desk");
  // Explicit nulls clear the selection, while a number as micId is refused below.
  ASSERT_TRUE(set_current_mic_id(inv({{"micId", nullptr}, {"micLabel", nullptr}})).ok());
  EXPECT_EQ(get_current_mic_label(inv()).value(), Json(nullptr));
  EXPECT_FALSE(set_current_mic_id(inv({{"micId", 5}})).ok());
}

TEST_F(AudioCommandsTest, RecordingsDirAndRegistration) {
  auto r = get_recordings_dir(inv());
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->get<std::string>().ends_with("/quorril_recordings"));
  for (const char* name : {"get_mic_list", "get_current_mic_id", "set_current_mic_id",
                           "get_current_mic_label", "set_record_mode", "set_sound_enabled",
                           "set_sound_volume", "set_lower_output_while_recording",
                           "set_output_volume_while_recording", "get_recordings_dir"}) {
    EXPECT_TRUE(CommandTable::instance().find(name).has_value()) << name;
  }
}

}  // namespace
}  // namespace quorril::commands::audio
