/*
 * Checks the recording path from device samples to the WAV file, first in pieces and then as a
 * whole. The conversion tests fix how samples become mono floats and 16-bit values. The
 * RecorderLoop tests feed blocks with made-up times to a loop that writes samples, sends level
 * events, fills a sink, warms the sound output and detects silence. The CaptureTest cases run the
 * same path through a fake device, where the order is open, start, deliver, release the stream,
 * join the thread and finalize the file.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "audio/recorder.h"
#include "audio/sound.h"
#include "core/fs.h"
#include "core/log.h"
#include "platform/memory/fake_audio.h"
#include "settings/settings.h"

namespace quorril::audio {
namespace {

using namespace std::chrono_literals;
using platform::SampleFormat;
using platform::memory::FakeAudioHost;
using platform::memory::FakeInputDevice;
using Clock = std::chrono::steady_clock;

std::string read_all(const std::filesystem::path& p) { return fs::read_file(p).value(); }

// Builds the value from the highest byte down, so the result doesn't depend on the host's byte
// order: 44 AC 00 00 in hex gives 44100. The cast to uint8_t keeps bytes from 0x80 up from being
// sign-extended.
uint32_t u32_at(const std::string& s, size_t off) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[off + i]);
  return v;
}
// The final cast restores the sign: the bytes 01 80 in hex make 0x8001, which is -32767.
int16_t i16_at(const std::string& s, size_t off) {
  return static_cast<int16_t>(static_cast<uint8_t>(s[off]) |
                              (static_cast<uint8_t>(s[off + 1]) << 8));
}
// Samples start after the 44-byte header; a lone last byte is ignored.
std::vector<int16_t> wav_samples(const std::string& s) {
  std::vector<int16_t> out;
  for (size_t off = 44; off + 1 < s.size(); off += 2) out.push_back(i16_at(s, off));
  return out;
}

TEST(MixToMono, Table) {
  // Each frame becomes the average of its channels, so opposite values cancel out.
  EXPECT_EQ(mix_to_mono<float>(std::vector<float>{0.5f, -0.5f, 1.0f, 1.0f}, 2),
            (std::vector<float>{0.0f, 1.0f}));
  // The last frame lacks its second channel and is dropped, not averaged over one value.
  EXPECT_EQ(mix_to_mono<float>(std::vector<float>{0.5f, -0.5f, 1.0f}, 2),
            (std::vector<float>{0.0f}));
  // Signed integers are divided by the size of their negative range, so the minimum is exactly -1
  // and 16384 / 32768 is 0.5.
  EXPECT_EQ(mix_to_mono<int16_t>(std::vector<int16_t>{-32768, 16384}, 1),
            (std::vector<float>{-1.0f, 0.5f}));
  EXPECT_EQ(mix_to_mono<int32_t>(std::vector<int32_t>{std::numeric_limits<int32_t>::min()}, 1),
            (std::vector<float>{-1.0f}));
  // Unsigned samples are silent at the middle of their range, which is subtracted first: (192 -
  // 128) / 128 is 0.5.
  EXPECT_EQ(mix_to_mono<uint8_t>(std::vector<uint8_t>{128, 0, 192}, 1),
            (std::vector<float>{0.0f, -1.0f, 0.5f}));
  EXPECT_EQ(mix_to_mono<uint16_t>(std::vector<uint16_t>{32768, 0}, 1),
            (std::vector<float>{0.0f, -1.0f}));
  // Zero channels give no output rather than a division by zero.
  EXPECT_TRUE(mix_to_mono<float>(std::vector<float>{1.0f}, 0).empty());
}

TEST(FloatToPcm16, Table) {
  struct Case {
    float in;
    int16_t out;
  } cases[] = {{-1.0f, -32767},
               {1.0f, 32767},
               {1.5f, 32767},
               {-1.5f, -32768},
               {0.5f, 16383},
               {-0.5f, -16383},
               {0.0f, 0},
               {std::numeric_limits<float>::quiet_NaN(), 0},
               {std::numeric_limits<float>::infinity(), 0},
               {-std::numeric_limits<float>::infinity(), 0}};
  for (const auto& c : cases) EXPECT_EQ(float_to_pcm16(c.in), c.out) << c.in;
  // A 16-bit device sample of -32768 is written back as -32767.
  EXPECT_EQ(float_to_pcm16(sample_to_float(int16_t{-32768})), -32767);
}

// Zero means off and has to pass unchanged; other values are held between 500 and 5000 ms.
TEST(SilenceTimeout, Clamp) {
  EXPECT_EQ(clamp_silence_timeout(0), 0u);
  EXPECT_EQ(clamp_silence_timeout(100), 500u);
  EXPECT_EQ(clamp_silence_timeout(1500), 1500u);
  EXPECT_EQ(clamp_silence_timeout(20000), 5000u);
}

// Collects what the recorder hands to its sink.
struct RecordingSink : RecorderSink {
  // Runs parallel to rms: entry i of both comes from the same tick.
  std::vector<std::vector<float>> ticks;
  std::vector<float> rms;
  // Optional, so a test can tell an end that was never reported from one with no samples left.
  std::optional<std::vector<float>> end;
  void on_level_tick(std::span<const float> s, float r) override {
    // The span is copied because the recorder may reuse the memory behind it after the call.
    ticks.emplace_back(s.begin(), s.end());
    rms.push_back(r);
  }
  void on_input_end(std::span<const float> s) override { end.emplace(s.begin(), s.end()); }
};

class RecorderLoopTest : public ::testing::Test {
 protected:
  fs::TempDir dir;
  AppHandle app = AppHandle::for_test(dir.path());
  // A fixed start. Tests pass times as offsets from it, so the loop's timing doesn't depend on how
  // fast the test runs.
  Clock::time_point t0 = Clock::time_point(1000s);

  std::shared_ptr<SharedWavWriter> new_writer(const std::string& name, uint32_t rate = 48000) {
    auto file = create_output_file(dir.path() / name);
    auto w = std::make_shared<SharedWavWriter>();
    w->writer.emplace(WavWriter::create(std::move(file).value(), rate).value());
    return w;
  }
  void set_timeout(uint64_t ms) {
    // ASSERT_TRUE returns from this helper, not from the calling test, though the test still
    // counts as failed.
    ASSERT_TRUE(settings::update_settings(app, [&](settings::AppSettings& s) {
                  s.silence_timeout_ms = ms;
                  return true;
                }).ok());
  }
  // Lists the levels sent so far in order. They are collected per app, so a test with several
  // loops would see those of all of them.
  std::vector<double> levels() {
    std::vector<double> out;
    for (const auto& e : app.recorded_events()->events()) {
      if (e.event == "mic-level") out.push_back(e.payload.get<double>());
    }
    return out;
  }
};

TEST_F(RecorderLoopTest, WritesSamplesAndFinalisesTheHeader) {
  auto writer = new_writer("a.wav", 44100);
  RecorderLoop loop(app, writer, 44100, {}, t0);
  // Covers a plain value, the negative limit, one beyond the positive limit and NaN. With the next
  // block that makes five samples, or 10 data bytes.
  loop.on_block({0.5f, -1.0f, 1.5f, std::numeric_limits<float>::quiet_NaN()}, t0 + 1ms);
  loop.on_block({0.25f}, t0 + 2ms);
  loop.finish();
  ASSERT_TRUE(writer->writer->finalize().ok());
  const auto bytes = read_all(dir.path() / "a.wav");
  ASSERT_EQ(bytes.size(), 44u + 10u);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  // The RIFF size leaves out the first 8 bytes: the remaining 36 header bytes plus 10 of data.
  EXPECT_EQ(u32_at(bytes, 4), 36u + 10u);
  EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32_at(bytes, 16), 16u);
  // Two 16-bit fields are read as one number, with the first in the low half.
  EXPECT_EQ(u32_at(bytes, 20), 1u | (1u << 16));  // PCM, mono
  EXPECT_EQ(u32_at(bytes, 24), 44100u);
  // Bytes per second: 44100 samples of 2 bytes.
  EXPECT_EQ(u32_at(bytes, 28), 88200u);
  // Two bytes per frame in the low half, 16 bits per sample in the high half.
  EXPECT_EQ(u32_at(bytes, 32), 2u | (16u << 16));
  EXPECT_EQ(bytes.substr(36, 4), "data");
  EXPECT_EQ(u32_at(bytes, 40), 10u);
  EXPECT_EQ(wav_samples(bytes), (std::vector<int16_t>{16383, -32767, 32767, 0, 8191}));
}

TEST_F(RecorderLoopTest, HeaderSizesAreZeroWhileRecording) {
  auto writer = new_writer("b.wav");
  RecorderLoop loop(app, writer, 48000, {}, t0);
  std::vector<float> block(10000, 0.1f);  // more than the write buffer
  loop.on_block(block, t0 + 1ms);
  const auto bytes = read_all(dir.path() / "b.wav");
  // At least 8192 data bytes have reached the file, though not necessarily all 20000, since the
  // rest may still be buffered.
  ASSERT_GE(bytes.size(), 44u + 8192u);
  // Both sizes are filled in by finalize, which hasn't run here.
  EXPECT_EQ(u32_at(bytes, 4), 0u);
  EXPECT_EQ(u32_at(bytes, 40), 0u);
}

TEST_F(RecorderLoopTest, LevelTicksEvery33msAndDecaysInSilence) {
  RecorderLoop loop(app, nullptr, 48000, {}, t0);
  // At 48 kHz 480 samples last 10 ms, but the loop goes by the time passed in, not by the sample
  // count.
  loop.on_block(std::vector<float>(480, 0.2f), t0 + 10ms);  // no tick yet
  EXPECT_TRUE(levels().empty());
  loop.on_block(std::vector<float>(480, 0.2f), t0 + 33ms);
  ASSERT_EQ(levels().size(), 1u);
  // The rms of 0.2 is tripled to 0.6, and a tick moves the level 35 percent of the way there: from
  // 0 to 0.21. In silence the target is 0, so 65 percent remains each time: 0.21, 0.1365, 0.0887.
  EXPECT_NEAR(levels()[0], 0.35 * 0.6, 1e-5);
  float expected = 0.35f * 0.6f;
  for (int i = 2; i <= 5; ++i) {
    loop.on_block(std::vector<float>(480, 0.0f), t0 + i * 33ms);
    expected *= 0.65f;
    EXPECT_NEAR(levels().back(), expected, 1e-5);
  }
  // A tone of rms 0.001 adds nothing: 3 × 0.001 is below 0.005.
  loop.on_block(std::vector<float>(480, 0.001f), t0 + 6 * 33ms);
  EXPECT_NEAR(levels().back(), expected * 0.65f, 1e-5);
}

TEST_F(RecorderLoopTest, EmptyBlockAtATickSendsZeroAndKeepsTheLevel) {
  RecorderLoop loop(app, nullptr, 48000, {}, t0);
  loop.on_block(std::vector<float>(480, 0.2f), t0 + 33ms);
  // The tick at 33 ms used up the samples before it, so this one has none to measure. It reports
  // 0, but the smoothed level stays at 0.21 for the next tick to go on from.
  loop.on_block({}, t0 + 66ms);
  ASSERT_EQ(levels().size(), 2u);
  EXPECT_EQ(levels()[1], 0.0);
  EXPECT_NEAR(loop.level(), 0.35 * 0.6, 1e-5);
}

TEST_F(RecorderLoopTest, SinkGetsTickSamplesAndTheRestAtTheEnd) {
  auto sink = std::make_shared<RecordingSink>();
  CaptureOptions options;
  options.sink = sink;
  // Moved, so that options no longer holds the sink and the use count at the end shows what the
  // loop itself keeps.
  RecorderLoop loop(app, nullptr, 48000, std::move(options), t0);
  loop.on_block({0.1f, 0.1f}, t0 + 5ms);
  // The tick comes at the first block 33 ms or more after the start and includes that block.
  // Infinity is replaced by 0 before the sink sees it, so the rms is the root of 0.03 / 4.
  loop.on_block({std::numeric_limits<float>::infinity(), 0.1f}, t0 + 40ms);
  // Just 10 ms after the last tick, so this sample waits until finish hands it over through
  // on_input_end.
  loop.on_block({0.3f}, t0 + 50ms);
  loop.finish();
  ASSERT_EQ(sink->ticks.size(), 1u);
  EXPECT_EQ(sink->ticks[0], (std::vector<float>{0.1f, 0.1f, 0.0f, 0.1f}));
  EXPECT_NEAR(sink->rms[0], std::sqrt(0.03 / 4), 1e-6);
  ASSERT_TRUE(sink->end.has_value());
  EXPECT_EQ(*sink->end, (std::vector<float>{0.3f}));
  EXPECT_EQ(sink.use_count(), 1);  // released by the loop
}

TEST_F(RecorderLoopTest, AFailingWriteIsLoggedOnceAndTheLevelGoesOn) {
  auto writer = new_writer("c.wav");
  // From now on every write of the file fails with "No space left on device".
  int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  // dup2 puts /dev/full under the descriptor number the writer already holds, so the writer goes
  // on unaware and its writes fail.
  ASSERT_GE(::dup2(full, writer->writer->fd()), 0);
  ::close(full);
  auto sink = std::make_shared<RecordingSink>();
  CaptureOptions options;
  options.sink = sink;
  log::Capture logs;
  RecorderLoop loop(app, writer, 48000, options, t0);
  // Each block holds 16000 bytes, enough to push data out of the write buffer, and each falls on a
  // tick. Four levels and four sink calls are therefore due despite the failure, which is reported
  // once and not per block.
  for (int i = 1; i <= 4; ++i) loop.on_block(std::vector<float>(8000, 0.2f), t0 + i * 33ms);
  size_t errors = 0;
  for (const auto& l : logs.lines())
    errors += l.message.starts_with("Error writing sample: ") ? 1 : 0;
  EXPECT_EQ(errors, 1u);
  EXPECT_EQ(levels().size(), 4u);
  EXPECT_EQ(sink->ticks.size(), 4u);
}

struct AutoStopCase {
  const char* name;
  uint64_t setting_ms;
  bool speech;
  // Empty if the auto stop must not fire at all.
  std::optional<int> fires_after_ms;  // after the silence began
};

TEST_F(RecorderLoopTest, WakeWordAutoStop) {
  const AutoStopCase cases[] = {
      {"off with 0", 0, true, std::nullopt},
      {"100 acts as 500", 100, true, 500},
      {"20000 acts as 5000", 20000, true, 5000},
      {"1500 as set", 1500, true, 1500},
      {"never armed without speech", 1500, false, std::nullopt},
  };
  for (const auto& c : cases) {
    set_timeout(c.setting_ms);
    // Atomic and polled below, because the callback may run on another thread after on_block has
    // returned.
    std::atomic<int> stops{0};
    CaptureOptions options;
    options.wake_word = true;
    options.on_auto_stop = [&] { ++stops; };
    RecorderLoop loop(app, nullptr, 48000, options, t0);
    auto t = t0;
    // The quiet variant has an rms of 0.0005; tripled that is 0.0015, below the 0.005 that counts
    // as sound, so the level never rises and the stop isn't armed.
    const float speech_level = c.speech ? 0.1f : 0.0005f;
    // 1584 samples are 33 ms at 48 kHz, so each block brings a tick. Sixty of them, about 2
    // seconds, let the smoothed level settle near 0.3.
    for (int i = 0; i < 60; ++i) loop.on_block(std::vector<float>(1584, speech_level), t += 33ms);
    const auto silence_start = t;
    std::optional<Clock::duration> fired_at;
    // Up to 13.2 seconds of silence, well beyond the longest timeout of 5 seconds, so a stop that
    // doesn't come here isn't just late.
    for (int i = 0; i < 400 && !fired_at; ++i) {
      loop.on_block(std::vector<float>(1584, 0.0f), t += 33ms);
      if (loop.auto_stop_fired()) fired_at = t - silence_start;
    }
    if (!c.fires_after_ms) {
      EXPECT_FALSE(fired_at.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(fired_at.has_value()) << c.name;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*fired_at).count();
    // The silence period starts once the smoothed level fell below the quiet
    // threshold, a few ticks after the speech ended.
    EXPECT_GE(ms, *c.fires_after_ms) << c.name;
    // The 400 ms allow for about twelve ticks of decay: from 0.3 the level is down to about 0.004
    // after ten.
    EXPECT_LE(ms, *c.fires_after_ms + 400) << c.name;
    for (int i = 0; i < 200 && stops.load() == 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(stops.load(), 1) << c.name;
    // Fires once per recording.
    for (int i = 0; i < 200; ++i) loop.on_block(std::vector<float>(1584, 0.0f), t += 33ms);
    // Gives a wrongly repeated callback time to arrive before the count is checked.
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(stops.load(), 1) << c.name;
  }
}

TEST_F(RecorderLoopTest, WarmsTheSoundOutputEvery30Seconds) {
  auto channel = std::make_shared<SoundChannel>();
  app.state().replace<SoundManager>(
      std::make_shared<SoundManager>(channel));  // no thread: we read the queue
  RecorderLoop loop(app, nullptr, 48000, {}, t0);
  // The interval runs from the last warm-up, not on a fixed grid: 60 s is 29 s after the one at 31
  // s and so brings none.
  for (auto at : {10s, 29s, 31s, 45s, 60s, 62s}) loop.on_block({0.0f}, t0 + at);
  std::vector<SoundRequest::Kind> kinds;
  SoundRequest r;
  // Takes requests until the queue has none to give; what ends the loop is a result other than
  // Request.
  while (channel->receive(app, app.clock()->steady_now(), r) == SoundChannel::Wait::Request)
    kinds.push_back(r.kind);
  // At 31 s (30 s after the start) and at 62 s (30 s after that check).
  EXPECT_EQ(kinds, (std::vector<SoundRequest::Kind>{SoundRequest::Kind::WarmUp,
                                                    SoundRequest::Kind::WarmUp}));
  channel->close_sender();
}

TEST_F(RecorderLoopTest, SpeechRestartsTheSilencePeriod) {
  // The pauses add up to 3300 ms, far over this timeout, but each lasts just 660 ms. If silence
  // were summed across the speech between them, the second round would already fire.
  set_timeout(1000);
  CaptureOptions options;
  options.wake_word = true;
  RecorderLoop loop(app, nullptr, 48000, options, t0);
  auto t = t0;
  // Nearly a second of speech arms the auto stop; without it the check at the end would pass for
  // the wrong reason.
  for (int i = 0; i < 30; ++i) loop.on_block(std::vector<float>(1584, 0.1f), t += 33ms);
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 20; ++i)
      loop.on_block(std::vector<float>(1584, 0.0f), t += 33ms);  // 660 ms
    // Five loud ticks, 165 ms, lift the smoothed level again and so end the silent period.
    for (int i = 0; i < 5; ++i) loop.on_block(std::vector<float>(1584, 0.1f), t += 33ms);
  }
  EXPECT_FALSE(loop.auto_stop_fired());
}

// ---------------------------------------------------------------------------
// Capture through the in-memory device

class CaptureTest : public ::testing::Test {
 protected:
  // The fake host is put in place before a test opens a capture, and host is kept to add devices
  // to it.
  void SetUp() override {
    host = std::make_shared<FakeAudioHost>();
    app.state().replace<platform::AudioHost>(host);
  }
  // Registers the device under its id but doesn't make it the default; tests that need a default
  // set it themselves.
  std::shared_ptr<FakeInputDevice> add_device(const std::string& id,
                                              platform::StreamConfig config) {
    auto d =
        std::make_shared<FakeInputDevice>(id, platform::DeviceDescription{"Mic " + id}, config);
    host->add_input(d);
    return d;
  }
  std::filesystem::path wav() { return dir.path() / "rec.wav"; }

  fs::TempDir dir;
  AppHandle app = AppHandle::for_test(dir.path());
  std::shared_ptr<FakeAudioHost> host;
};

TEST_F(CaptureTest, RecordsAStereoI16DeviceToMonoWav) {
  auto dev = add_device("a", {2, 32000, SampleFormat::I16});
  host->set_default_input(dev);
  auto sink = std::make_shared<RecordingSink>();
  auto capture = open_capture(app, wav(), {.sink = sink});
  ASSERT_TRUE(capture.ok()) << capture.error().full();
  EXPECT_EQ((*capture)->sample_rate(), 32000u);
  // The capture asks for a fixed buffer of 4096 frames first.
  EXPECT_EQ(dev->last_stream()->buffer_frames, std::optional<uint32_t>(4096));
  EXPECT_FALSE(dev->deliver<int16_t>({100, 100}));  // paused until started
  ASSERT_TRUE((*capture)->start().ok());
  // Three whole frames and a stray 7. The stray value is dropped with its block; carried over, it
  // would pair with the first 0 of the next block and shift the channels. The averages 0, 0.5 and
  // -1 are written as 0, 16383 and -32767.
  ASSERT_TRUE(dev->deliver<int16_t>({16384, -16384, 16384, 16384, -32768, -32768, 7}));
  ASSERT_TRUE(dev->deliver<int16_t>({0, 0}));
  (*capture)->release_stream();
  (*capture)->join_thread();
  ASSERT_TRUE((*capture)->finalize_wav().ok());
  const auto bytes = read_all(wav());
  EXPECT_EQ(u32_at(bytes, 24), 32000u);
  // Four mono samples of 2 bytes, the fourth from the second block.
  EXPECT_EQ(u32_at(bytes, 40), 8u);
  EXPECT_EQ(wav_samples(bytes), (std::vector<int16_t>{0, 16383, -32767, 0}));
  ASSERT_TRUE(sink->end.has_value());  // the clock never moved: all at the end
  EXPECT_EQ(sink->end->size(), 4u);
  // Finalising twice is harmless.
  EXPECT_TRUE((*capture)->finalize_wav().ok());
}

TEST_F(CaptureTest, QueuedBlocksAreDrainedAfterRelease) {
  auto dev = add_device("a", {1, 48000, SampleFormat::F32});
  host->set_default_input(dev);
  auto capture = open_capture(app, wav(), {});
  ASSERT_TRUE(capture.ok());
  ASSERT_TRUE((*capture)->start().ok());
  // Two seconds of audio are delivered without pausing, so blocks may still be queued when the
  // stream is released.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(dev->deliver<float>(std::vector<float>(480, 0.25f)));
  (*capture)->release_stream();
  // Releasing stops new blocks at once, while join_thread waits until those already queued are
  // written.
  EXPECT_FALSE(dev->deliver<float>({0.1f}));
  (*capture)->join_thread();
  ASSERT_TRUE((*capture)->finalize_wav().ok());
  // No block is lost: 96000 samples make 192000 bytes.
  EXPECT_EQ(u32_at(read_all(wav()), 40), 200u * 480u * 2u);
}

// Every row delivers half of full scale in its own format, such as 1 << 30 out of 2^31, or 49152,
// which lies 16384 above the unsigned middle. One expected value therefore fits all rows.
TEST_F(CaptureTest, ConvertsEveryListedFormat) {
  struct Case {
    SampleFormat format;
    std::function<bool(FakeInputDevice&)> deliver;
    int16_t expected;
  } cases[] = {
      {SampleFormat::F32, [](FakeInputDevice& d) { return d.deliver<float>({0.5f}); }, 16383},
      {SampleFormat::I32, [](FakeInputDevice& d) { return d.deliver<int32_t>({1 << 30}); }, 16383},
      {SampleFormat::I16, [](FakeInputDevice& d) { return d.deliver<int16_t>({16384}); }, 16383},
      {SampleFormat::U16, [](FakeInputDevice& d) { return d.deliver<uint16_t>({49152}); }, 16383},
      {SampleFormat::U8, [](FakeInputDevice& d) { return d.deliver<uint8_t>({192}); }, 16383},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto dev = std::make_shared<FakeInputDevice>("x", platform::DeviceDescription{"X"},
                                                 platform::StreamConfig{1, 16000, c.format});
    host->set_default_input(dev);
    // Each row needs a new name, since a capture refuses a file that already exists.
    const auto path = dir.path() / ("f" + std::to_string(n++) + ".wav");
    auto capture = open_capture(app, path, {});
    ASSERT_TRUE(capture.ok()) << platform::sample_format_name(c.format) << ": "
                              << capture.error().full();
    ASSERT_TRUE((*capture)->start().ok());
    ASSERT_TRUE(c.deliver(*dev)) << platform::sample_format_name(c.format);
    (*capture)->release_stream();
    (*capture)->join_thread();
    ASSERT_TRUE((*capture)->finalize_wav().ok());
    EXPECT_EQ(wav_samples(read_all(path)), std::vector<int16_t>{c.expected})
        << platform::sample_format_name(c.format);
  }
}

TEST_F(CaptureTest, RefusedFixedBufferFallsBackToTheDefault) {
  auto dev = add_device("a", {1, 48000, SampleFormat::F32});
  host->set_default_input(dev);
  dev->refuse_fixed_buffer(true);
  log::Capture logs;
  auto capture = open_capture(app, wav(), {});
  ASSERT_TRUE(capture.ok()) << capture.error().full();
  // The first build asks for 4096 frames and is refused, the second leaves the size to the device.
  // The refusal is logged but doesn't fail the opening.
  EXPECT_EQ(dev->builds(), 2);
  EXPECT_EQ(dev->last_stream()->buffer_frames, std::nullopt);
  EXPECT_TRUE(
      logs.contains("Fixed capture buffer (4096 frames) rejected: buffer size not supported, "
                    "falling back to default"));
  ASSERT_TRUE((*capture)->start().ok());
  ASSERT_TRUE(dev->deliver<float>({0.5f, 0.5f}));
  (*capture)->release_stream();
  (*capture)->join_thread();
  ASSERT_TRUE((*capture)->finalize_wav().ok());
  EXPECT_EQ(wav_samples(read_all(wav())).size(), 2u);
}

// Each step removes the cause of the error before it and runs into the next, so the steps depend
// on their order.
TEST_F(CaptureTest, OpeningErrors) {
  // No default device.
  auto r = open_capture(app, wav(), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "No default input device available");

  // A stored microphone that is not there.
  ASSERT_TRUE(settings::update_settings(app, [](settings::AppSettings& s) {
                // A stored choice that can't be found is an error of its own, not a reason to use
                // the default device. The setting stays in force for the rest of the test.
                s.mic_id = "memory:gone";
                return true;
              }).ok());
  r = open_capture(app, wav(), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "Selected microphone is unavailable");

  // The id matches the stored "memory:gone", so from here on the device is found and the later
  // causes come into play.
  auto dev = add_device("gone", {1, 48000, SampleFormat::F32});
  dev->set_default_config(Error("no config"));
  r = open_capture(app, wav(), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "No input config available");

  dev->set_default_config(platform::StreamConfig{1, 48000, SampleFormat::I24});
  r = open_capture(app, wav(), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "Unsupported sample format: i24");
  std::filesystem::remove(wav());

  dev->set_default_config(platform::StreamConfig{1, 48000, SampleFormat::F32});
  std::ofstream(wav()) << "x";  // the file exists: never reused
  r = open_capture(app, wav(), {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().full().starts_with("Failed to create WAV file: Failed to create "))
      << r.error().full();
  // The file has to go again, or the next opening would fail on it before reaching the start.
  std::filesystem::remove(wav());

  // This failure shows up in start; opening still succeeds.
  dev->fail_start("device busy");
  r = open_capture(app, wav(), {});
  ASSERT_TRUE(r.ok());
  auto started = (*r)->start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().full(), "Failed to start stream: device busy");
}

}  // namespace
}  // namespace quorril::audio
