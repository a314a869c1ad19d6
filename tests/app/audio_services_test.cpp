/*
 * Drives the audio entries of PipelineDependencies against in-memory devices. The fixture puts a
 * fake host, microphone and volume into the handle's state, and add_audio_entries fills the record
 * through which the tests make their calls. A capture goes through open, start, delivery of
 * samples and finalize, with the output lowered and restored around it. Its samples come out of
 * the chunk queue whose sender went in with the request. The last test checks that cleanup reads
 * the name of the running recording from the shared audio state.
 */
#include <gtest/gtest.h>

#include "app/audio_services.h"
#include "pipeline/audio.h"
#include "pipeline/chunking.h"
#include "core/fs.h"
#include "platform/memory/fake_audio.h"
#include "platform/memory/fake_master_volume.h"
#include "settings/settings.h"

namespace quorril::audio {
namespace {

using platform::memory::FakeAudioHost;
using platform::memory::FakeInputDevice;
using platform::memory::FakeMasterVolume;

// Members are built in declaration order, so the handle can use the directory above it, and that
// directory outlives the handle on the way down.
class AudioServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device = std::make_shared<FakeInputDevice>(
        "mic", platform::DeviceDescription{"Mic"},
        platform::StreamConfig{2, 16000, platform::SampleFormat::I16});
    host->set_default_input(device);
    app.state().replace<platform::AudioHost>(host);
    app.state().replace<platform::MasterVolume>(volume);
  }
  fs::TempDir dir;
  AppHandle app = AppHandle::for_test(dir.path());
  std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>();
  std::shared_ptr<FakeInputDevice> device;
  std::shared_ptr<FakeMasterVolume> volume = std::make_shared<FakeMasterVolume>(6000);
  PipelineDependencies services = [] {
    PipelineDependencies d;
    add_audio_entries(d);
    return d;
  }();
};

TEST_F(AudioServicesTest, CaptureFeedsThePipelineChunker) {
  auto [sender, receiver] = make_chunk_queue();
  CaptureRequest request;
  request.wav_path = services.ensure_recordings_dir(app).value() / "quorril-1-0.wav";
  request.chunks = std::move(sender);
  auto capture = services.open_capture(app, std::move(request));
  ASSERT_TRUE(capture.ok()) << capture.error().full();
  EXPECT_EQ((*capture)->sample_rate(), 16000u);
  ASSERT_TRUE((*capture)->start().ok());
  (*capture)->lower_output(50);
  EXPECT_EQ(volume->level(), 3000u);
  // Ten deliveries of 3200 interleaved stereo samples are 32000 values, or 16000 frames: one
  // second at 16 kHz.
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(device->deliver<int16_t>(std::vector<int16_t>(3200, 8192)));
  ASSERT_TRUE((*capture)->finalize().ok());
  (*capture)->restore_output();
  EXPECT_EQ(volume->level(), 6000u);

  // A recording shorter than 15 s is one chunk, pushed when the input ends.
  auto job = receiver.recv();
  ASSERT_TRUE(job.has_value());
  auto* chunk = std::get_if<AudioChunk>(&*job);
  ASSERT_NE(chunk, nullptr);
  EXPECT_EQ(chunk->seq, 0u);
  EXPECT_EQ(chunk->sample_rate, 16000u);
  EXPECT_EQ(chunk->samples.size(), 16000u);
  // Both channels carry 8192, so the mono mix keeps that value, and 8192 / 32768 gives 0.25.
  EXPECT_FLOAT_EQ(chunk->samples.front(), 0.25f);
  EXPECT_FALSE(receiver.recv().has_value());  // every sender gone
}

TEST_F(AudioServicesTest, ReleasingTheCaptureRestoresALoweredVolume) {
  CaptureRequest request;
  request.wav_path = services.ensure_recordings_dir(app).value() / "quorril-1-1.wav";
  auto capture = services.open_capture(app, std::move(request));
  ASSERT_TRUE(capture.ok());
  ASSERT_TRUE((*capture)->start().ok());
  (*capture)->lower_output(50);
  EXPECT_EQ(volume->level(), 3000u);
  // No restore_output() call comes first: destroying the capture has to bring the level back from
  // 3000 to 6000 by itself.
  capture->reset();
  EXPECT_EQ(volume->level(), 6000u);
}

TEST_F(AudioServicesTest, HelpersPassThrough) {
  // The filler word goes, and the run of three repeats shrinks to two rather than to one.
  EXPECT_EQ(services.clean_transcript(app, "uh the the the cat", true), "the the cat");
  // One second at 48 kHz must still last one second at 16 kHz, hence 48000 samples in and 16000
  // out.
  EXPECT_EQ(services.resample_to_model_rate(app, std::vector<float>(48000, 0.0f), 48000).size(),
            16000u);
  CaptureRequest request;
  request.wav_path = dir.path() / "x.wav";
  // Takes away the microphone that SetUp registered, so opening fails before there is a capture to
  // start.
  host->set_default_input(nullptr);
  auto capture = services.open_capture(app, std::move(request));
  ASSERT_FALSE(capture.ok());
  EXPECT_EQ(capture.error().full(), "No default input device available");
}

}  // namespace
}  // namespace quorril::audio

namespace quorril::audio {
namespace {

TEST(AudioServicesCleanup, SparesTheRunningRecordingsFile) {
  fs::TempDir dir;
  AppHandle app = AppHandle::for_test(dir.path());
  PipelineDependencies services;
  add_audio_entries(services);
  const auto rec = services.ensure_recordings_dir(app).value();
  for (const char* name : {"quorril-1-0.wav", "quorril-2-1.wav"}) {
    ASSERT_TRUE(create_output_file(rec / name).ok());
  }
  auto state = audio_state(app);
  {
    // The name is shared state guarded by file_name_mu. The lock sits in its own block so that it
    // is released before the cleanup runs, which needs the same name.
    std::lock_guard lock(state->file_name_mu);
    state->file_name = "quorril-2-1.wav";
  }
  ASSERT_TRUE(services.cleanup_recordings(app).ok());
  EXPECT_FALSE(std::filesystem::exists(rec / "quorril-1-0.wav"));
  EXPECT_TRUE(std::filesystem::exists(rec / "quorril-2-1.wav"));
}

}  // namespace
}  // namespace quorril::audio
