// Integration tests against the private PulseAudio server that
// run_pulse_tests.sh starts: "mic" is a pipe source we speak into, "out" a
// null sink whose monitor records what we play.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "audio/microphone.h"
#include "audio/output_volume/output_volume.h"
#include "audio/recorder.h"
#include "audio/sound.h"
#include "core/fs.h"
#include "platform/linux/pulse_audio.h"
#include "settings/settings.h"

namespace quorril::audio {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
namespace pulse = platform::linux_pulse;

// An unset variable reads as an empty one, because building a std::string from a null pointer is
// undefined.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Copies the bytes as they lie in memory, so the data must have the byte order of the host. An odd
// last byte is dropped. The offset must not exceed the size, since the subtraction is unsigned;
// the WAV test checks for more than 44 bytes before it skips the header.
std::vector<int16_t> read_s16(const std::string& bytes, size_t offset = 0) {
  std::vector<int16_t> out((bytes.size() - offset) / 2);
  std::memcpy(out.data(), bytes.data() + offset, out.size() * 2);
  return out;
}

// Collects standard output alone. A command that can't be started gives an empty string, and the
// exit status is not passed on.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The raw level of the first channel of sink "out", as pactl reports it.
long sink_raw_volume() {
  // The search for the colon starts at the channel name, which skips the colon of the label before
  // it. strtol then passes over the spaces and stops after the digits, so at 37% this yields about
  // 24248, on a scale where 65536 is 100%.
  const std::string text = run("pactl get-sink-volume out");
  const auto colon = text.find(':', text.find("front-left"));
  return std::strtol(text.c_str() + colon + 1, nullptr, 10);
}

class PulseTest : public ::testing::Test {
 protected:
  // Skipping here keeps the test bodies from running without the private server. Otherwise the
  // real host and volume are put into the app state, along with a clock that follows real time.
  void SetUp() override {
    if (env("QUORRIL_TEST_MIC_FIFO").empty()) GTEST_SKIP() << "run through run_pulse_tests.sh";
    app.state().replace<platform::AudioHost>(pulse::make_pulse_audio_host("quorril-test"));
    app.state().replace<platform::MasterVolume>(pulse::make_pulse_master_volume("quorril-test"));
    app.set_clock(std::make_shared<SystemClock>());
  }
  fs::TempDir dir;
  AppHandle app = AppHandle::for_test(dir.path());
};

TEST_F(PulseTest, MicrophonesAreSourcesWithoutMonitors) {
  const auto list = get_mic_list(app);
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.front().id, "pulseaudio:mic");  // the default source comes first
  for (const auto& e : list) EXPECT_EQ(e.id.find(".monitor"), std::string::npos) << e.id;
  auto device = find_input_device_by_id(app, "pulseaudio:mic");
  ASSERT_TRUE(device);
  auto config = (*device)->default_input_config();
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->sample_rate, 16000u);
  EXPECT_EQ(config->channels, 1);
  EXPECT_EQ(config->format, platform::SampleFormat::I16);
}

TEST_F(PulseTest, RecordsTheSpokenSpeechIntoTheWav) {
  ASSERT_TRUE(settings::update_settings(app, [](settings::AppSettings& s) {
                s.mic_id = "pulseaudio:mic";
                return true;
              }).ok());
  const auto speech = read_s16(fs::read_file(env("QUORRIL_TEST_SPEECH_RAW")).value());
  // More than one second of speech at 16 kHz.
  ASSERT_GT(speech.size(), 16000u);
  const auto wav = dir.path() / "rec.wav";
  auto capture = open_capture(app, wav, {});
  ASSERT_TRUE(capture.ok()) << capture.error().full();
  ASSERT_TRUE((*capture)->start().ok());
  // Recording runs before the first byte goes into the pipe, so that the beginning of the speech
  // isn't missed.
  std::this_thread::sleep_for(200ms);
  {
    int fd = ::open(env("QUORRIL_TEST_MIC_FIFO").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const auto* p = reinterpret_cast<const char*>(speech.data());
    size_t left = speech.size() * 2;
    // write may take part of the data, so the pointer and the rest move on by what was accepted.
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      ASSERT_GT(n, 0);
      p += n;
      left -= static_cast<size_t>(n);
    }
    ::close(fd);
  }
  // Writing ends once the pipe has taken the bytes, not once they are recorded. The wait is the
  // length of the speech plus a margin: 32000 samples give 2000 + 700 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(speech.size() * 1000 / 16000 + 700));
  (*capture)->release_stream();
  (*capture)->join_thread();
  ASSERT_TRUE((*capture)->finalize_wav().ok());

  const auto bytes = fs::read_file(wav).value();
  ASSERT_GT(bytes.size(), 44u);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
  uint32_t rate = 0, data = 0, riff = 0;
  std::memcpy(&riff, bytes.data() + 4, 4);
  std::memcpy(&rate, bytes.data() + 24, 4);
  std::memcpy(&data, bytes.data() + 40, 4);
  EXPECT_EQ(rate, 16000u);
  EXPECT_EQ(data, bytes.size() - 44);
  EXPECT_EQ(riff, bytes.size() - 8);
  const auto recorded = read_s16(bytes, 44);
  ASSERT_GE(recorded.size(), speech.size());

  // Align on the first loud sample, then compare the whole utterance.
  auto onset = [](const std::vector<int16_t>& v) {
    // The threshold is about 6 percent of full scale, high enough to pass over faint noise. A
    // vector without a loud sample gives its size, which the check on b below catches.
    for (size_t i = 0; i < v.size(); ++i) {
      if (std::abs(v[i]) > 2000) return i;
    }
    return v.size();
  };
  const size_t a = onset(speech);
  const size_t b = onset(recorded);
  ASSERT_LT(b, recorded.size());
  // The shift is unsigned and would wrap if b came before a. The check after it keeps i + shift
  // inside the recording.
  ASSERT_GE(b, a);
  const size_t shift = b - a;
  ASSERT_LE(shift + speech.size(), recorded.size());
  size_t exact = 0;
  for (size_t i = 0; i < speech.size(); ++i) {
    // One step is allowed because the scales differ on the way in and out: 16384 becomes 0.5 and
    // is written as 16383.
    if (std::abs(int(speech[i]) - int(recorded[i + shift])) <= 1) ++exact;
  }
  // 16-bit in, float, and 16-bit out again: every sample within one step.
  EXPECT_GE(static_cast<double>(exact) / speech.size(), 0.999);
}

TEST_F(PulseTest, FeedbackSoundReachesTheSinkMonitor) {
  auto monitor = pulse::pulse_source_by_name("out.monitor", "quorril-test");
  ASSERT_TRUE(monitor.ok()) << monitor.error().full();
  // Guards heard, which the stream callback extends while peak_now reads it.
  std::mutex mu;
  std::vector<float> heard;
  auto stream = (*monitor)->build_input_stream(
      {1, 48000, platform::SampleFormat::F32}, std::nullopt,
      std::function<void(std::span<const float>)>([&](std::span<const float> s) {
        std::lock_guard lock(mu);
        heard.insert(heard.end(), s.begin(), s.end());
      }),
      nullptr);
  ASSERT_TRUE(stream.ok()) << stream.error().full();
  ASSERT_TRUE((*stream)->start().ok());

  // The sounds have to be in the app's resource directory before they are played.
  stdfs::create_directories(app.resource_dir().value() / "resources" / "audio");
  for (const char* name : {"start_record.mp3", "stop_record.mp3"}) {
    stdfs::copy_file(stdfs::path(QUORRIL_SOURCE_DIR) / "resources" / "audio" / name,
                     app.resource_dir().value() / "resources" / "audio" / name);
  }
  auto manager = SoundManager::start(app);
  play_sound(app, FeedbackSound::Start);
  // The null sink renders in large blocks (over a second of latency): wait
  // until the chime shows on its monitor.
  auto peak_now = [&] {
    std::lock_guard lock(mu);
    float peak = 0;
    for (float v : heard) peak = std::max(peak, std::abs(v));
    return peak;
  };
  // Polls for at most 5 seconds, 100 times 50 ms, and leaves early once the chime is heard.
  for (int i = 0; i < 100 && peak_now() <= 0.2f; ++i) std::this_thread::sleep_for(50ms);
  manager->stop();
  // The stream is dropped first, because the loop below reads heard without the lock.
  stream->reset();
  float peak = 0;
  for (float v : heard) peak = std::max(peak, std::abs(v));
  EXPECT_GT(peak, 0.2f) << heard.size() << " samples heard";
}

TEST_F(PulseTest, LowersAndRestoresTheSinkVolume) {
  ASSERT_EQ(std::system("pactl set-sink-volume out 37%"), 0);
  const long before = sink_raw_volume();
  // Levels count hundredths of a percent, so 37% is 3700 and half of it 1850, or 0.185 of the raw
  // full scale.
  EXPECT_EQ(get_output_volume(app), std::optional<uint32_t>(3700));
  auto lowered = lower_output_volume(app, 50);
  ASSERT_TRUE(lowered);
  EXPECT_EQ(lowered->applied, std::vector<uint32_t>{1850});
  EXPECT_NEAR(sink_raw_volume(), 0.185 * 65536, 2);
  EXPECT_TRUE(stdfs::exists(output_volume_marker_path(app).value()));
  restore_lowered_output(app, lowered);
  // One level step is about 6.6 raw units, so a tolerance of 2 absorbs rounding but not a level
  // that is off by one.
  EXPECT_NEAR(sink_raw_volume(), before, 2);
  EXPECT_FALSE(stdfs::exists(output_volume_marker_path(app).value()));
}

TEST_F(PulseTest, ScalingKeepsTheBalance) {
  ASSERT_EQ(std::system("pactl set-sink-volume out 60% 30%"), 0);
  // The louder channel is the level; an average would give 4500. Setting 3000 then halves both
  // channels, to 30% and 15%, instead of making them equal.
  EXPECT_EQ(get_output_volume(app), std::optional<uint32_t>(6000));
  ASSERT_TRUE(set_output_volume(app, 3000).ok());
  const std::string text = run("pactl get-sink-volume out");
  EXPECT_NE(text.find("30%"), std::string::npos) << text;
  EXPECT_NE(text.find("15%"), std::string::npos) << text;
}

}  // namespace
}  // namespace quorril::audio

namespace quorril::audio {
namespace {

// A sound server that stops answering (here: stopped with SIGSTOP) must not
// hang the caller: the list comes back empty and the level unreadable.
TEST_F(PulseTest, AServerThatStopsAnsweringDoesNotHangTheCaller) {
  const pid_t pid = static_cast<pid_t>(std::atol(env("QUORRIL_TEST_PULSE_PID").c_str()));
  // atol gives 0 for an empty variable, and kill with 0 would stop the whole process group, this
  // test included.
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  const auto t0 = std::chrono::steady_clock::now();
  // Nothing between stopping and continuing the server may return early, or it would stay stopped
  // for the tests that follow. The results are therefore stored here and checked after SIGCONT.
  const auto list = get_mic_list(app);
  const auto level = get_output_volume(app);
  const auto took = std::chrono::steady_clock::now() - t0;
  ::kill(pid, SIGCONT);
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(level.has_value());
  // The limit covers both calls together.
  EXPECT_LT(took, 30s);
  // Answering again: everything works as before.
  EXPECT_FALSE(get_mic_list(app).empty());
}

}  // namespace
}  // namespace quorril::audio
