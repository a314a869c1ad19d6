// WASAPI under Wine, whose endpoints are those of a private PulseAudio
// server (tests/audio/run_pulse_tests.sh): a pipe source "mic" and a null
// sink "out" whose monitor records what is played. Wine's capture receives
// nothing from a pipe source (PulseAudio's own recorder does), so speech is
// captured from the monitor while it plays on "out".
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/windows/wide_text.h"
#include "platform/windows/win32_backends.h"
#include "unix_command.h"

namespace quorril::platform::win32 {
namespace {
using test::run_unix;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable reads as empty, since a std::string must not be built from a null pointer.
  return v ? v : "";
}

// The capture endpoint whose description contains `name`.
std::optional<std::shared_ptr<InputDevice>> device_named(AudioHost& host, const std::string& name) {
  // A failed listing and a missing device look the same to the caller.
  auto devices = host.input_devices();
  if (!devices) return std::nullopt;
  for (const auto& d : *devices) {
    auto desc = d->description();
    if (desc && desc->name.find(name) != std::string::npos) return d;
  }
  return std::nullopt;
}

class Wasapi : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script's variable stands for the sound server. Skipping in SetUp keeps the test body
    // from running.
    if (env("QUORRIL_TEST_MIC_FIFO").empty()) {
      GTEST_SKIP() << "no sound server (run through tests/audio/run_pulse_tests.sh)";
    }
  }
  // Plays the speech on "out", in the background.
  static void speak() {
    // 96000 bytes of 16-bit mono at 16 kHz are 3 s, longer than either capture asks for. The
    // trailing ampersand lets the shell return while the sound still plays.
    run_unix("head -c 96000 '" + env("QUORRIL_TEST_SPEECH_RAW") +
             "' | pacat --raw --format=s16le --rate=16000 --channels=1 -d out &");
  }
  // Made with the fixture, before SetUp decides on skipping, so the host is created even without a
  // sound server.
  std::shared_ptr<AudioHost> host_ = make_wasapi_host();
};

TEST_F(Wasapi, DevicesAreTheCaptureEndpointsWithTheirIdentifiers) {
  EXPECT_EQ(host_->name(), "Wasapi");
  auto devices = host_->input_devices();
  ASSERT_TRUE(devices.ok()) << devices.error().full();
  ASSERT_FALSE(devices->empty());
  auto def = host_->default_input_device();
  ASSERT_TRUE(def.has_value());
  const std::string default_id = *(*def)->id();
  bool listed = false;
  for (const auto& d : *devices) {
    auto id = d->id();
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(id->front(), '{') << "an endpoint identifier: " << *id;
    EXPECT_TRUE(d->is_input());
    // The default device is obtained separately from the list, so it is matched by identifier and
    // not by pointer.
    listed = listed || *id == default_id;
    auto desc = d->description();
    ASSERT_TRUE(desc.ok()) << desc.error().full();
    EXPECT_FALSE(desc->name.empty());
    EXPECT_TRUE(desc->other_details.empty()) << "never present on Windows";
  }
  EXPECT_TRUE(listed) << "the default device is among the devices";
  EXPECT_TRUE(device_named(*host_, "FIFO").has_value()) << "the pipe source is listed";

  auto configs = (*def)->supported_input_configs();
  ASSERT_TRUE(configs.ok()) << configs.error().full();
  auto config = (*def)->default_input_config();
  ASSERT_TRUE(config.ok()) << config.error().full();
  EXPECT_GT(config->channels, 0);
  EXPECT_GT(config->sample_rate, 0u);
  bool has_i16 = false;
  for (const auto& c : *configs) has_i16 = has_i16 || c.format == SampleFormat::I16;
  EXPECT_TRUE(has_i16);
}

// Captures from the output's monitor while the speech plays, until
// `seconds` of audio arrived; returns the samples.
template <typename Sample>
std::vector<Sample> capture(AudioHost& host, const StreamConfig& config, double seconds,
                            const std::function<void()>& speak, std::weak_ptr<int>* lifetime) {
  auto device = device_named(host, "Monitor of");
  // ASSERT macros need a void function, so each fatal condition here is an EXPECT followed by a
  // return.
  EXPECT_TRUE(device.has_value()) << "the null sink's monitor is a capture endpoint";
  if (!device) return {};
  // Guards got, which the stream's callback fills while this thread polls it. Both are declared
  // before the stream and so outlive it.
  std::mutex mutex;
  std::vector<Sample> got;
  // A probe for the callback's lifetime: the lambda holds a copy of the token, and the caller's
  // weak pointer expires once the last copy of the lambda is gone.
  auto token = std::make_shared<int>(0);
  if (lifetime) *lifetime = token;
  std::function<void(std::span<const Sample>)> data = [&, token](std::span<const Sample> block) {
    std::lock_guard lock(mutex);
    got.insert(got.end(), block.begin(), block.end());
  };
  // Gives up this function's own reference, leaving only those inside the callback.
  token.reset();
  auto stream =
      (*device)->build_input_stream(config, std::nullopt, data, [](const std::string&) {});
  // Drops the local copy of the callback once the stream has been built with it; otherwise the
  // token would outlive the stream and the expiry check would fail.
  data = nullptr;
  EXPECT_TRUE(stream.ok()) << stream.error().full();
  if (!stream.ok()) return {};
  EXPECT_TRUE((*stream)->start().ok());
  // Playing begins after the capture has started, so the opening of the sound is not lost.
  speak();
  // Counts samples over all channels: 0.5 s of stereo at 48000 Hz is 48000 samples.
  const size_t want = static_cast<size_t>(seconds * config.sample_rate * config.channels);
  // Waits 10 s at most, 500 rounds of 20 ms. After that the function returns what has arrived, so
  // callers check the size themselves.
  for (int i = 0; i < 500; ++i) {
    {
      // Held only for the size check, so the callback can append during the sleep.
      std::lock_guard lock(mutex);
      if (got.size() >= want) break;
    }
    Sleep(20);
  }
  // Destroys the stream, and its copy of the callback with it, before the probe is read.
  stream->reset();
  if (lifetime) {
    EXPECT_TRUE(lifetime->expired()) << "the released stream dropped its callback";
  }
  std::lock_guard lock(mutex);
  return got;
}

TEST_F(Wasapi, CaptureDeliversTheSpeechInTheRequestedFormat) {
  std::weak_ptr<int> lifetime;
  auto samples = capture<int16_t>(
      *host_, {1, 16000, SampleFormat::I16}, 1.5, [&] { speak(); }, &lifetime);
  ASSERT_GE(samples.size(), 16000u);
  double energy = 0;
  // Summed as double, because a few squares of loud samples would already overflow an int.
  for (int16_t s : samples) energy += double(s) * s;
  EXPECT_GT(std::sqrt(energy / samples.size()), 100.0) << "speech, not silence";

  auto floats = capture<float>(
      *host_, {2, 48000, SampleFormat::F32}, 0.5, [&] { speak(); }, nullptr);
  ASSERT_GE(floats.size(), 48000u);
  float peak = 0;
  for (float s : floats) peak = std::max(peak, std::abs(s));
  EXPECT_GT(peak, 0.01f);
  EXPECT_LE(peak, 1.0f);
}

TEST_F(Wasapi, AStreamWhoseCallbackDoesNotMatchItsFormatIsRefused) {
  auto device = host_->default_input_device();
  ASSERT_TRUE(device.has_value());
  std::function<void(std::span<const float>)> floats = [](std::span<const float>) {};
  // The callback type says float while the configuration says I16. The mismatch is refused when
  // the stream is built, so nothing needs to be started.
  auto r = (*device)->build_input_stream({1, 16000, SampleFormat::I16}, std::nullopt, floats, {});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("i16"), std::string::npos) << r.error().full();
}

TEST_F(Wasapi, PlaybackReachesTheDefaultOutput) {
  auto out = host_->default_output_device();
  ASSERT_TRUE(out.ok()) << out.error().full();
  auto config = (*out)->default_output_config();
  ASSERT_TRUE(config.ok()) << config.error().full();
  StreamConfig c{2, 44100, SampleFormat::F32};
  // Atomic because the stream's callback advances it while the test reads it at the end. It counts
  // frames, not samples, and so gives the time of each sine value.
  std::atomic<uint64_t> frame{0};
  auto stream = (*out)->build_output_stream(c, [&](std::span<float> buffer) {
    for (size_t i = 0; i + 1 < buffer.size(); i += 2) {
      const float v = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * float(frame++) / 44100.0f);
      // Both channels get the same value, so mixing them down to mono keeps the tone intact.
      buffer[i] = buffer[i + 1] = v;
    }
  });
  ASSERT_TRUE(stream.ok()) << stream.error().full();
  // What the output's monitor hears meanwhile: the tone, at its pitch.
  auto heard = capture<int16_t>(
      *host_, {1, 16000, SampleFormat::I16}, 1.0, [] {}, nullptr);
  stream->reset();
  EXPECT_GT(frame.load(), 44100u / 2) << "the stream asked for samples";
  // Also guards the erase below, which needs at least 8000 samples to step back over.
  ASSERT_GE(heard.size(), 16000u);
  heard.erase(heard.begin(), heard.end() - 8000);  // the last half second
  double energy = 0;
  int crossings = 0;
  for (size_t i = 0; i < heard.size(); ++i) {
    energy += double(heard[i]) * heard[i];
    // Counts changes of sign, with zero taken as positive; the first sample has no predecessor.
    if (i > 0 && (heard[i - 1] < 0) != (heard[i] < 0)) ++crossings;
  }
  EXPECT_GT(std::sqrt(energy / heard.size()), 3000.0) << "the tone is loud on the monitor";
  // Half a second holds 440 of those crossings, and the tolerance of 60 admits pitches from 380 to
  // 500 Hz.
  EXPECT_NEAR(crossings, 440, 60) << "440 Hz crosses zero 880 times a second";
}

TEST_F(Wasapi, MasterVolumeRoundTripsInBasisPoints) {
  auto volume = make_endpoint_master_volume();
  // 3700 basis points are 37 percent of full volume, which is 10000.
  auto set = volume->set_level(3700);
  if (!set.ok() && set.error().message().find("Not implemented") != std::string::npos) {
    GTEST_SKIP() << "this Wine has no endpoint volume: " << set.error().full();
  }
  ASSERT_TRUE(set.ok()) << set.error().full();
  auto level = volume->get_level();
  ASSERT_TRUE(level.ok()) << level.error().full();
  // One basis point of slack allows for rounding on the way to the endpoint and back.
  EXPECT_NEAR(*level, 3700, 1);
  ASSERT_TRUE(volume->set_level(20000).ok()) << "clamped";
  EXPECT_EQ(*volume->get_level(), 10000u);
}

}  // namespace
}  // namespace quorril::platform::win32
