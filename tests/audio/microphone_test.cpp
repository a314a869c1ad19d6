/*
 * Covers the path from an audio host's devices to the microphone the user picks: how a label is
 * built, which devices are listed and in what order, and how a stored id is resolved, migrated and
 * cached. The tests share a fixture that puts a fake host into the application state, add devices
 * to it and then call the real functions. The selection lives in two places, the settings and a
 * cached device, so several tests check both.
 */
#include <gtest/gtest.h>

#include <thread>

#include "audio/microphone.h"
#include "core/fs.h"
#include "core/log.h"
#include "platform/memory/fake_audio.h"
#include "settings/settings.h"

namespace quorril::audio {
namespace {

using platform::DeviceDescription;
using platform::DeviceKind;
using platform::InterfaceKind;
using platform::SampleFormat;
using platform::memory::FakeAudioHost;
using platform::memory::FakeInputDevice;

TEST(DeviceLabel, Table) {
  struct Case {
    const char* name;
    DeviceDescription d;
    const char* expected;
  } cases[] = {
      {"generic name takes the alternative",
       {"Microphone", {"Headset Microphone (Jabra)"}},
       "Headset Microphone (Jabra)"},
      {"containment takes the alternative", {"USB Mic", {"Blue USB Mic Pro"}}, "Blue USB Mic Pro"},
      {"unrelated alternative in parentheses",
       {"Built-in Audio", {"Yeti"}},
       "Built-in Audio (Yeti)"},
      {"identifier loses to an ordinary name",
       {"Built-in Audio", {"a1b2c3d4-e5f6-0718-293a-4b5c6d7e8f90", "Front Mic"}},
       "Built-in Audio (Front Mic)"},
      {"braces look like an identifier",
       {"Mic", {"{0.0.1.00000000}.{abc}", "Front Desk"}},
       "Mic (Front Desk)"},
      {"few non-hex letters look like an identifier: the first stays",
       {"Mic", {"Left", "Desk"}},
       "Mic (Left)"},
      {"alternative equal to the name is skipped, details used",
       {" Analog Input ", {"analog input"}, {}, std::string("HDA Intel PCH")},
       "Analog Input (HDA Intel PCH)"},
      {"details sorted, repeated and name-equal ones dropped",
       {"Mic", {}, {"Zeta", "Alpha"}, std::string("Alpha")},
       "Mic (Alpha | Zeta)"},
      {"no details", {"  Line In  ", {}, {}, std::nullopt}, "Line In"},
  };
  // An alternative name that contains the device name replaces it; an unrelated one goes into
  // parentheses after it. Without a usable alternative the details are used: "Zeta", "Alpha" and
  // "Alpha" again are sorted and reduced to "Mic (Alpha | Zeta)".
  for (const auto& c : cases) EXPECT_EQ(device_label(c.d), c.expected) << c.name;
}

class MicTest : public ::testing::Test {
 protected:
  // Replaces the audio host before each test body, so devices added later through the shared
  // pointer are seen by the code under test.
  void SetUp() override { app.state().replace<platform::AudioHost>(host); }
  // Returns the device that the host also holds, so a test can make it fail or set it as default
  // after adding it. The default config is mono, 48000 Hz, 32-bit float.
  std::shared_ptr<FakeInputDevice> add(const std::string& id, DeviceDescription d,
                                       platform::StreamConfig config = {1, 48000,
                                                                        SampleFormat::F32}) {
    auto dev = std::make_shared<FakeInputDevice>(id, std::move(d), config);
    host->add_input(dev);
    return dev;
  }
  // Keeps the list order, so one comparison checks both filtering and sorting.
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& e : get_mic_list(app)) out.push_back(e.id);
    return out;
  }

  fs::TempDir dir;
  AppHandle app = AppHandle::for_test(dir.path());
  std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>();
};

DeviceDescription desc(std::string name, DeviceKind dk, InterfaceKind ik,
                       std::vector<std::string> ext = {}) {
  DeviceDescription d;
  d.name = std::move(name);
  d.extended = std::move(ext);
  d.device_kind = dk;
  d.interface_kind = ik;
  return d;
}

// HDMI, DisplayPort, S/PDIF and network inputs are left out even when the device calls itself a
// microphone, as "dp" and "net" do.
TEST_F(MicTest, RelevanceByInterface) {
  add("hdmi", desc("HDMI", DeviceKind::Unclassified, InterfaceKind::Hdmi));
  add("dp", desc("DP", DeviceKind::Microphone, InterfaceKind::DisplayPort));
  add("spdif", desc("SPDIF", DeviceKind::Unclassified, InterfaceKind::Spdif));
  add("net", desc("Net", DeviceKind::Microphone, InterfaceKind::Network));
  add("usb", desc("USB", DeviceKind::Microphone, InterfaceKind::Usb));
  add("bt", desc("BT", DeviceKind::Headset, InterfaceKind::Bluetooth));
  add("line", desc("Line", DeviceKind::Unclassified, InterfaceKind::Line));
  add("virt", desc("Virtual", DeviceKind::Unclassified, InterfaceKind::Virtual));
  // With nothing classified the driver name decides: none or "sysdefault:CARD=0" stays, "hw:0" is
  // dropped. The description is copied on each add, so editing it afterwards leaves earlier
  // devices alone.
  auto unc = desc("Plain", DeviceKind::Unclassified, InterfaceKind::Unclassified);
  add("plain", unc);
  unc.driver = "sysdefault:CARD=0";
  unc.name = "Sys";
  add("sys", unc);
  unc.driver = "hw:0";
  unc.name = "Raw";
  add("raw", unc);
  EXPECT_EQ(ids(), (std::vector<std::string>{"memory:usb", "memory:bt", "memory:line",
                                             "memory:virt", "memory:plain", "memory:sys"}));
}

TEST_F(MicTest, UsableFormatsAndFailures) {
  auto ok = desc("A", DeviceKind::Microphone, InterfaceKind::Usb);
  add("f32", ok);
  add("u8", ok, {1, 8000, SampleFormat::U8});
  auto bad = add("i24", ok, {1, 48000, SampleFormat::I24});
  auto configs_fail = add("cfgfail", ok, {1, 48000, SampleFormat::I16});
  configs_fail->set_supported(Error("no configs"));  // falls back to the default config
  auto nodesc = add("nodesc", ok);
  nodesc->fail_description("gone");
  auto noid = add("noid", ok);
  noid->fail_id("no id");
  add("f32", ok);  // same identity twice: the first wins
  (void)bad;
  // The 24-bit device is dropped, and so are those whose description or id cannot be read. A
  // failed config query alone does not drop a device whose default config is usable.
  EXPECT_EQ(ids(), (std::vector<std::string>{"memory:f32", "memory:u8", "memory:cfgfail"}));
}

TEST_F(MicTest, DuplicateLabelsGetIdSuffixesAndDefaultComesFirst) {
  auto usb = desc("Headset", DeviceKind::Headset, InterfaceKind::Usb);
  add("alsa_input.usb-Jabra_1234-00.mono-fallback", usb);
  add("ü-short", desc("Other", DeviceKind::Microphone, InterfaceKind::Usb));
  auto second = add("alsa_input.usb-Jabra_5678-00.mono-fallbäck", usb);
  host->set_default_input(second);
  const auto list = get_mic_list(app);
  ASSERT_EQ(list.size(), 3u);
  // The default device moves to the front although it was added last. Both headsets share a label,
  // so each gets the tail of its id. The tail is counted in characters: "fallbäck" has 8
  // characters but 9 bytes, and a cut at 8 bytes would lose the "f".
  EXPECT_EQ(list[0].label, "Headset [fallbäck]");
  EXPECT_EQ(list[1].label, "Headset [fallback]");
  EXPECT_EQ(list[2].label, "Other");
}

TEST_F(MicTest, FilteredDefaultKeepsEnumerationOrderAndEnumerationFailureGivesEmpty) {
  add("a", desc("A", DeviceKind::Microphone, InterfaceKind::Usb));
  auto hdmi = add("h", desc("H", DeviceKind::Microphone, InterfaceKind::Hdmi));
  add("b", desc("B", DeviceKind::Microphone, InterfaceKind::Usb));
  host->set_default_input(hdmi);
  // A default device that was filtered out must neither reappear nor reorder the others.
  EXPECT_EQ(ids(), (std::vector<std::string>{"memory:a", "memory:b"}));
  host->fail_enumeration("server gone");
  EXPECT_TRUE(get_mic_list(app).empty());
}

TEST_F(MicTest, DescriptionFailingAtLabelTimeUsesTheId) {
  auto d = add("a", desc("A", DeviceKind::Microphone, InterfaceKind::Usb));
  // display name, driver and relevance read it; the label read fails.
  d->fail_description_after(3);
  const auto list = get_mic_list(app);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].label, "memory:a");
}

TEST_F(MicTest, FindByIdOrDisplayName) {
  add("a", desc("Alpha", DeviceKind::Microphone, InterfaceKind::Usb));
  // This display name equals the full id of the first device, so the lookup below shows that a
  // match by id wins over one by name.
  add("b", desc("memory:a", DeviceKind::Microphone, InterfaceKind::Usb));
  auto byid = find_input_device_by_id(app, "memory:a");
  ASSERT_TRUE(byid);
  EXPECT_EQ((*byid)->id().value(), "a");
  auto byname = find_input_device_by_id(app, "Alpha");
  ASSERT_TRUE(byname);
  EXPECT_EQ((*byname)->id().value(), "a");
  EXPECT_FALSE(find_input_device_by_id(app, "nothing"));
}

TEST_F(MicTest, MigrationReplacesADisplayNameAndFillsTheCache) {
  add("src1", desc("Desk Mic", DeviceKind::Microphone, InterfaceKind::Usb));
  ASSERT_TRUE(settings::update_settings(app, [](settings::AppSettings& s) {
                s.mic_id = "Desk Mic";
                s.mic_label = "My desk";
                return true;
              }).ok());
  // Capturing has to start before the migration, whose log lines are checked below.
  log::Capture logs;
  migrate_mic_id(app, "Desk Mic");
  const auto s = settings::load_settings(app);
  EXPECT_EQ(s.mic_id, std::optional<std::string>("memory:src1"));
  // Only the id is rewritten; the label the user had stored is not replaced by the device name.
  EXPECT_EQ(s.mic_label, std::optional<std::string>("My desk"));
  EXPECT_TRUE(logs.contains("Migrated mic_id from display name to device ID: memory:src1"));
  EXPECT_TRUE(logs.contains("Microphone cache initialized: Desk Mic"));
  auto cache = app.state().get<CachedInputDevice>();
  ASSERT_TRUE(cache && cache->get());
  EXPECT_EQ((*cache->get())->id().value(), "src1");
}

TEST_F(MicTest, SetCurrentMicIdStoresAndCaches) {
  add("src1", desc("Desk Mic", DeviceKind::Microphone, InterfaceKind::Usb));
  ASSERT_TRUE(set_current_mic_id(app, "memory:src1", "Desk").ok());
  auto cache = app.state().get<CachedInputDevice>();
  ASSERT_TRUE(cache->get());
  // An id with no matching device is still stored, but the cache is emptied so that it does not
  // keep the previous microphone.
  ASSERT_TRUE(set_current_mic_id(app, "memory:absent", "Gone").ok());
  EXPECT_FALSE(cache->get());
  EXPECT_EQ(settings::load_settings(app).mic_id, std::optional<std::string>("memory:absent"));
  // Fills the cache again, so the clearing call that follows has something to remove.
  ASSERT_TRUE(set_current_mic_id(app, "memory:src1", "Desk").ok());
  ASSERT_TRUE(set_current_mic_id(app, std::nullopt, std::nullopt).ok());
  EXPECT_FALSE(cache->get());
  const auto s = settings::load_settings(app);
  EXPECT_FALSE(s.mic_id.has_value());
  EXPECT_FALSE(s.mic_label.has_value());
}

// The selection is a read-modify-write of settings.json like every other
// setter: made while another thread changes other settings, neither change
// is lost.
TEST_F(MicTest, SelectionAndAnotherSettingChangedTogetherBothStay) {
  add("src1", desc("Desk Mic", DeviceKind::Microphone, InterfaceKind::Usb));
  constexpr int kRounds = 60;
  std::thread other([&] {
    for (int i = 1; i <= kRounds; ++i) {
      ASSERT_TRUE(settings::update_settings(app, [i](settings::AppSettings& s) {
                    s.silence_timeout_ms = 1000 + i;
                    return true;
                  }).ok());
    }
  });
  for (int i = 1; i <= kRounds; ++i) {
    // Only "memory:src1" exists, so later rounds store ids of absent devices, which is allowed.
    ASSERT_TRUE(set_current_mic_id(app, "memory:src" + std::to_string(i), "Mic").ok());
  }
  other.join();
  // Read only after the join, when both writers are done. The last round of each must survive: id
  // "memory:src60" and timeout 1000 + 60 = 1060. A setter that wrote back settings loaded before
  // the other thread's save could undo that save.
  const auto s = settings::load_settings(app);
  EXPECT_EQ(s.mic_id, std::optional<std::string>("memory:src" + std::to_string(kRounds)));
  EXPECT_EQ(s.silence_timeout_ms, 1000u + kRounds);
}

}  // namespace
}  // namespace quorril::audio
