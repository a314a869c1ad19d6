/*
 * Checks the feedback sounds from the volume curve, mixer and decoder up to the manager that plays
 * them on a fake output device. The first tests are plain calls; the fixture's tests register a
 * fake host with an app, start a manager and poll for its effects, which appear asynchronously.
 * Two kinds of time are involved: polling and short sleeps use real time, while the idle timeout
 * follows the app's manual clock. The fake stream moves on only when a test renders it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "audio/mixer.h"
#include "audio/sound.h"
#include "core/fs.h"
#include "core/log.h"
#include "platform/memory/fake_audio.h"
#include "settings/settings.h"

#ifndef QUORRIL_SOURCE_DIR
#error "QUORRIL_SOURCE_DIR must point at the source tree"
#endif

namespace quorril::audio {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using platform::memory::FakeAudioHost;
using platform::memory::FakeOutputDevice;

const stdfs::path kSounds = stdfs::path(QUORRIL_SOURCE_DIR) / "resources" / "audio";

// The expected gains are 11 times the square of the volume fraction, with the percentage held to
// 10..100: 50 gives 11 × 0.25 = 2.75, 0 gives the same 0.11 as 10, and 255 the same 11 as 100.
TEST(SoundGain, Table) {
  struct Case {
    int percent;
    float gain;
  } cases[] = {{0, 0.11f},  {10, 0.11f},  {30, 0.99f}, {50, 2.75f},
               {70, 5.39f}, {100, 11.0f}, {255, 11.0f}};
  for (const auto& c : cases) EXPECT_NEAR(sound_gain(c.percent), c.gain, 1e-5) << c.percent;
}

TEST(Mixer, OverlappingSourcesAddAndSaturate) {
  Mixer m(48000, 2);
  m.add(std::vector<float>(10, 0.6f), 48000);
  m.add(std::vector<float>(5, 0.6f), 48000);
  std::vector<float> out(20);  // 10 stereo frames
  m.render(out);
  for (size_t f = 0; f < 10; ++f) {
    const float expected = f < 5 ? 1.0f : 0.6f;  // 1.2 saturates at 1.0
    EXPECT_FLOAT_EQ(out[2 * f], expected) << f;
    EXPECT_FLOAT_EQ(out[2 * f + 1], expected) << f;
  }
  // Both sources were used up by the 10 frames and must have been dropped.
  EXPECT_EQ(m.active_sources(), 0u);
  // The buffer still holds the first mix, so zeros prove that render overwrites it even with no
  // source left.
  m.render(out);
  for (float v : out) EXPECT_EQ(v, 0.0f);
}

TEST(Mixer, ConvertsTheSourceRate) {
  Mixer m(48000, 1);
  m.add(std::vector<float>(24000, 0.5f), 24000);  // 1 s at 24 kHz
  std::vector<float> out(48000);
  m.render(out);
  EXPECT_FLOAT_EQ(out[100], 0.5f);
  // At 24 kHz the 24000 samples fill all 48000 output frames; without rate conversion the source
  // would end at frame 24000 and this sample would be silent.
  EXPECT_GT(out[47990], 0.0f);
  EXPECT_EQ(m.active_sources(), 0u);
}

TEST(DecodeMp3, OurSoundsDecodeAndGarbageIsRefused) {
  for (const char* name : {"start_record.mp3", "stop_record.mp3"}) {
    auto bytes = fs::read_file(kSounds / name).value();
    auto d = decode_mp3(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(d.ok()) << name << ": " << d.error().full();
    EXPECT_EQ(d->sample_rate, 48000u);
    EXPECT_GT(d->samples.size(), 48000u / 10);
    float peak = 0;
    for (float s : d->samples) peak = std::max(peak, std::abs(s));
    // Rules out a decode that succeeds but yields silence.
    EXPECT_GT(peak, 0.1f);
    EXPECT_LE(peak, 1.0f);
  }
  const std::string junk(4000, 'x');
  EXPECT_FALSE(
      decode_mp3(std::span(reinterpret_cast<const uint8_t*>(junk.data()), junk.size())).ok());
}

class SoundThreadTest : public ::testing::Test {
 protected:
  // The host must be registered before a manager starts. The sounds are copied into the app's own
  // resource directory, so a test can remove one without touching the source tree.
  void SetUp() override {
    host->set_output(output);
    app.state().replace<platform::AudioHost>(host);
    stdfs::create_directories(app.resource_dir().value() / "resources" / "audio");
    for (const char* name : {"start_record.mp3", "stop_record.mp3"}) {
      stdfs::copy_file(kSounds / name, app.resource_dir().value() / "resources" / "audio" / name);
    }
  }
  // Stops the manager while the app and devices it uses still exist. It is null in tests that
  // never call start().
  void TearDown() override {
    if (manager) manager->stop();
  }
  void start() { manager = SoundManager::start(app); }
  void set_sound(bool enabled, int volume = 50) {
    ASSERT_TRUE(settings::update_settings(app, [&](settings::AppSettings& s) {
                  s.sound_enabled = enabled;
                  s.sound_volume = static_cast<uint8_t>(volume);
                  return true;
                }).ok());
  }
  // Waits (real time) until `pred` holds.
  template <typename P>
  bool eventually(P pred) {
    // Gives up after 2000 sleeps of 1 ms, so at least two seconds; the extra check afterwards
    // catches a change during the last sleep.
    for (int i = 0; i < 2000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return pred();
  }
  // Peak of what the output plays over `frames` frames.
  float played_peak(size_t frames) {
    // Rendering consumes the stream, so each call measures the frames that follow those of the
    // previous call.
    float peak = 0;
    for (float v : output->render(frames)) peak = std::max(peak, std::abs(v));
    return peak;
  }

  fs::TempDir dir;
  AppHandle app = AppHandle::for_test(dir.path());
  std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>();
  std::shared_ptr<FakeOutputDevice> output = std::make_shared<FakeOutputDevice>();
  std::shared_ptr<SoundManager> manager;
};

TEST_F(SoundThreadTest, DisabledSoundsSendNothing) {
  set_sound(false);
  start();
  play_sound(app, FeedbackSound::Start);
  warm_up_sound_output(app);
  // Absence cannot be polled for, so this leaves time for a wrongly sent request to open the
  // output.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(output->opened(), 0);
}

TEST_F(SoundThreadTest, WithoutAManagerAWarningIsLogged) {
  set_sound(true);
  log::Capture logs;
  play_sound(app, FeedbackSound::Start);
  EXPECT_TRUE(logs.contains(log::Level::Warn, "SoundManager not initialized"));
}

TEST_F(SoundThreadTest, WarmUpOpensAndPlaysTheQuietTone) {
  set_sound(true);
  log::Capture logs;
  start();
  warm_up_sound_output(app);
  ASSERT_TRUE(eventually([&] { return output->is_open(); }));
  EXPECT_TRUE(eventually([&] { return logs.contains("Audio output stream opened"); }));
  // The tone reaches the stream a moment after it opens; until then it plays
  // silence (rendering is what moves the stream on).
  float peak = 0;
  // The predicate stores each peak, and polling stops at the first one above zero, so the value
  // checked below is that of the tone.
  ASSERT_TRUE(eventually([&] { return (peak = played_peak(4800)) > 0; }));
  EXPECT_NEAR(peak, 0.001f, 1e-4);  // -60 dBFS
}

TEST_F(SoundThreadTest, PlayOpensTonesThenPlaysAtTheGain) {
  set_sound(true, 100);  // gain 11: the chime saturates
  start();
  play_sound(app, FeedbackSound::Start);
  ASSERT_TRUE(eventually([&] { return output->is_open(); }));
  // The tone (4800 frames), then the sound once the 100 ms pause passed.
  ASSERT_TRUE(eventually([&] { return played_peak(480) >= 0.99f; }));
}

TEST_F(SoundThreadTest, IdleOutputClosesAfter60SecondsAndReopens) {
  set_sound(true);
  log::Capture logs;
  start();
  warm_up_sound_output(app);
  ASSERT_TRUE(eventually([&] { return output->is_open(); }));
  // Lets the manager settle at the current manual time before the clock jumps.
  std::this_thread::sleep_for(20ms);
  // The two steps straddle the limit: 59 s must leave the output open, 61 s in total must close
  // it.
  app.manual_clock()->advance(59s);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(output->is_open());
  app.manual_clock()->advance(2s);
  ASSERT_TRUE(eventually([&] { return !output->is_open(); }));
  EXPECT_TRUE(logs.contains("Audio output stream idle; closing to allow sleep"));
  play_sound(app, FeedbackSound::Stop);
  // The count includes the first opening by the warm-up, so 2 means exactly one reopening.
  ASSERT_TRUE(eventually([&] { return output->opened() == 2 && output->is_open(); }));
}

TEST_F(SoundThreadTest, MissingSoundAndNoDeviceAreLoggedAndSkipped) {
  // Must happen before start(), since the load failure is expected without any sound being played.
  stdfs::remove(app.resource_dir().value() / "resources" / "audio" / "stop_record.mp3");
  set_sound(true);
  log::Capture logs;
  host->set_output(nullptr);
  start();
  ASSERT_TRUE(eventually([&] { return logs.contains("Failed to load sound: stop_record.mp3"); }));
  play_sound(app, FeedbackSound::Stop);
  ASSERT_TRUE(eventually([&] {
    return logs.contains("Failed to get default audio device: no default output device");
  }));
  // The same manager has to pick up the returning device without a restart. The request now gets
  // as far as the missing sound, and the output stays open.
  host->set_output(output);
  play_sound(app, FeedbackSound::Stop);
  ASSERT_TRUE(
      eventually([&] { return logs.contains("Sound not found in cache: stop_record.mp3"); }));
  EXPECT_TRUE(output->is_open());
  play_sound(app, FeedbackSound::Start);
  // Above the tone's 0.001, so this shows that the remaining sound still plays after the earlier
  // failures.
  EXPECT_TRUE(eventually([&] { return played_peak(480) > 0.05f; }));
}

TEST_F(SoundThreadTest, FallsBackToAnotherOutputConfiguration) {
  set_sound(true);
  output->refuse({2, 48000});
  // The only configuration on offer is mono at 44100 Hz, so opening must fall back to it once
  // stereo at 48000 Hz is refused.
  output->set_supported({{1, platform::SampleFormat::F32, 44100, 44100}});
  start();
  warm_up_sound_output(app);
  ASSERT_TRUE(eventually([&] { return output->is_open(); }));
  EXPECT_EQ(output->open_config()->channels, 1);
  EXPECT_EQ(output->open_config()->sample_rate, 44100u);
}

}  // namespace
}  // namespace quorril::audio
