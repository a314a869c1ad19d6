/*
 * Drives the lowering and restoring of the output volume against a fake master volume, whose
 * level, failures and user moves are set by hand. Lowering records the original and applied levels
 * both in the returned value and in a marker file. Restoring compares the current level with the
 * applied one, then either puts the original back or leaves the user's level alone. The marker
 * covers a run that ended without restoring: restore_output_volume reads it and settles what is
 * left. The fixture gives each test its own directory, app and fake.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "audio/output_volume/output_volume.h"
#include "core/fs.h"
#include "core/log.h"
#include "platform/memory/fake_master_volume.h"

namespace quorril::audio {
namespace {

namespace stdfs = std::filesystem;
using platform::memory::FakeMasterVolume;

class OutputVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override { app.state().replace<platform::MasterVolume>(volume); }
  stdfs::path marker() { return output_volume_marker_path(app).value(); }
  void write_marker(const std::string& text) { std::ofstream(marker()) << text; }

  // The order matters: for_test takes the path of dir, so dir has to be constructed before app,
  // and it is destroyed after it.
  fs::TempDir dir;
  AppHandle app = AppHandle::for_test(dir.path());
  // Shared with the app state, so a test can change or inspect the same object the code under test
  // works on.
  std::shared_ptr<FakeMasterVolume> volume = std::make_shared<FakeMasterVolume>(6500);
};

TEST_F(OutputVolumeTest, LowerWritesTheMarkerAndRestorePutsTheLevelBack) {
  auto lowered = lower_output_volume(app, 50);
  ASSERT_TRUE(lowered);
  EXPECT_EQ(volume->level(), 3250u);
  EXPECT_EQ(fs::read_file(marker()).value(),
            R"({"target":"","original":[6500],"applied":[3250],"application":null})");
  restore_lowered_output(app, lowered);
  EXPECT_FALSE(lowered.has_value());
  EXPECT_EQ(volume->level(), 6500u);
  EXPECT_FALSE(stdfs::exists(marker()));
  // Restoring emptied lowered, so this second call has nothing to act on. The two writes counted
  // below are the lowering to 3250 and the return to 6500.
  restore_lowered_output(app, lowered);  // at most once
  EXPECT_EQ(volume->writes().size(), 2u);
}

// The product is rounded down and the percentage stops at 80: 6543 at 33 is 2159.19, applied as
// 2159, while 6500 at 100 gives 5200, which is 80 percent. Level 0 stays 0 and still counts as
// lowered.
TEST_F(OutputVolumeTest, AppliedLevels) {
  struct Case {
    uint32_t level;
    uint32_t percent;
    uint32_t applied;
  } cases[] = {{6500, 50, 3250}, {6543, 33, 2159}, {6500, 100, 5200},
               {6500, 0, 0},     {0, 50, 0},       {10000, 80, 8000}};
  for (const auto& c : cases) {
    volume->user_sets(c.level);
    auto lowered = lower_output_volume(app, c.percent);
    ASSERT_TRUE(lowered);
    EXPECT_EQ(volume->level(), c.applied) << c.level << " at " << c.percent;
    restore_lowered_output(app, lowered);
    EXPECT_EQ(volume->level(), c.level);
  }
}

TEST_F(OutputVolumeTest, UserMoveWithinToleranceIsRestoredBeyondIsKept) {
  auto lowered = lower_output_volume(app, 50);
  // Distances are measured from the applied 3250, not from the original 6500, so 3400 still counts
  // as our own level.
  volume->user_sets(3400);  // 150 away
  restore_lowered_output(app, lowered);
  EXPECT_EQ(volume->level(), 6500u);

  lowered = lower_output_volume(app, 50);
  volume->user_sets(3600);  // 350 away
  log::Capture logs;
  restore_lowered_output(app, lowered);
  EXPECT_EQ(volume->level(), 3600u);
  EXPECT_TRUE(logs.contains("Output volume changed since it was lowered, keeping the user value"));
  EXPECT_FALSE(stdfs::exists(marker()));
}

// A failed lowering yields an empty optional, with which recording can go on at full volume.
TEST_F(OutputVolumeTest, UnreadableOrFixedLevelMeansNoLowering) {
  log::Capture logs;
  volume->fail_reads("no sink");
  EXPECT_FALSE(lower_output_volume(app, 50));
  EXPECT_TRUE(logs.contains("Output volume COM call failed: no sink"));
  EXPECT_TRUE(logs.contains("Output volume not lowered, recording continues at full volume"));
  volume->fail_reads("");
  volume->fail_writes("refused");
  EXPECT_FALSE(lower_output_volume(app, 50));
  // A refused write must not leave a marker, or a later restore would act on a lowering that never
  // happened.
  EXPECT_FALSE(stdfs::exists(marker()));
  // A null master volume in the app state reads as no level.
  app.state().replace<platform::MasterVolume>(std::shared_ptr<platform::MasterVolume>());
  EXPECT_FALSE(get_output_volume(app));
}

// Each row leaves a marker as an earlier run might, and the marker is gone afterwards whatever the
// outcome. Spaces, key order and unknown keys are tolerated, but a repeated or absent required
// key, trailing text or a level of 4294967296, one more than uint32_t holds, makes it unreadable.
// In the second row 3300 is 50 away from the applied 3250, so 6000 comes back.
TEST_F(OutputVolumeTest, LeftoverMarkers) {
  struct Case {
    const char* name;
    std::string marker;
    uint32_t level_before;
    uint32_t level_after;
    const char* log;
  } cases[] = {
      {"restored", R"({"target":"","original":[6500],"applied":[3250],"application":null})", 3250,
       6500, "Restoring output volume left over by a previous run"},
      {"keys in any order, spaces, extra key, no application",
       " {\"applied\":[3250], \"x\":1, \"original\":[6000], \"target\":\"\"}\n", 3300, 6000,
       "Restoring output volume left over by a previous run"},
      {"empty original", R"({"target":"","original":[],"applied":[3250],"application":null})", 3250,
       3250, "No output volume to restore"},
      {"two applied values",
       R"({"target":"","original":[6500],"applied":[3250,3250],"application":null})", 3250, 3250,
       "Output volume changed since it was lowered, keeping the user value"},
      {"empty file", "", 3250, 3250, "Discarding unreadable output volume marker: "},
      {"duplicate key", R"({"target":"","target":"","original":[1],"applied":[1]})", 3250, 3250,
       "Discarding unreadable output volume marker: "},
      {"level out of range", R"({"target":"","original":[4294967296],"applied":[1]})", 3250, 3250,
       "Discarding unreadable output volume marker: "},
      {"trailing text", R"({"target":"","original":[1],"applied":[1]} x)", 3250, 3250,
       "Discarding unreadable output volume marker: "},
      {"missing applied", R"({"target":"","original":[1]})", 3250, 3250,
       "Discarding unreadable output volume marker: "},
  };
  for (const auto& c : cases) {
    volume->user_sets(c.level_before);
    write_marker(c.marker);
    // A fresh capture per row keeps a message of an earlier row from satisfying the check.
    log::Capture logs;
    restore_output_volume(app);
    EXPECT_EQ(volume->level(), c.level_after) << c.name;
    EXPECT_TRUE(logs.contains(c.log)) << c.name;
    EXPECT_FALSE(stdfs::exists(marker())) << c.name;
  }
}

TEST_F(OutputVolumeTest, NoMarkerLogsNothing) {
  log::Capture logs;
  restore_output_volume(app);
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(OutputVolumeTest, MarkerIsKeptWhileTheLevelCannotBeReadAndRetriedAtTheNextRecording) {
  write_marker(R"({"target":"","original":[6500],"applied":[3250],"application":null})");
  volume->user_sets(3250);
  volume->fail_reads("server not up yet");
  restore_output_volume(app);  // start-up, before the sound server runs
  EXPECT_TRUE(stdfs::exists(marker()));
  volume->fail_reads("");
  // The next recording settles the leftover first, then lowers from 6500.
  auto lowered = lower_output_volume(app, 50);
  ASSERT_TRUE(lowered);
  // Had the leftover been ignored, 3250 would have been recorded as the original and the real 6500
  // lost.
  EXPECT_EQ(lowered->original, std::vector<uint32_t>{6500});
  EXPECT_EQ(volume->level(), 3250u);
  restore_lowered_output(app, lowered);
  EXPECT_EQ(volume->level(), 6500u);
}

// The absent application is null in the JSON and None in the debug text, and has to come back as
// an empty optional for the two values to compare equal.
TEST_F(OutputVolumeTest, JsonRoundTripAndDebugText) {
  LoweredOutput r{"", {6500}, {3250}, std::nullopt};
  EXPECT_EQ(parse_lowered_output(lowered_output_to_json(r)).value(), r);
  EXPECT_EQ(lowered_output_debug(r),
            "LoweredOutput { target: \"\", original: [6500], applied: [3250], application: None }");
}

}  // namespace
}  // namespace quorril::audio
