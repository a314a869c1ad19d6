/*
 * Tests the background listener that waits for spoken phrases, using a fake microphone, a fake
 * transcriber and counters for started recordings. Audio delivered to the microphone passes the
 * listener's gate, is resampled and transcribed, and a matching phrase starts a recording. Tests
 * follow this through the running and active flags, the listening events and the log. The
 * transcriber must be registered before the listener starts. Back-off pauses are measured on the
 * app's clock, while audio blocks and polling run in real time.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "core/fs.h"
#include "core/log.h"
#include "platform/memory/fake_audio.h"
#include "settings/settings.h"
#include "shortcuts/dependencies.h"
#include "wake_word/listener.h"

namespace quorril::wake_word {
namespace {

using namespace std::chrono_literals;

// The engine as the listener sees it: counts the segments, answers `reply`
// (or fails as a model that cannot load), and holds each transcription until
// `release` is raised.
struct FakeTranscriber {
  std::mutex mu;
  std::vector<size_t> seen;  // sample counts, guarded by mu
  std::atomic<int> calls{0};
  // Raised at the first transcription and never lowered, so a test can wait for it without missing
  // the moment.
  std::atomic<bool> in_transcription{false};
  std::atomic<bool> release{true};
  std::atomic<bool> fail{false};
  // Not atomic, so a test must set it before the listener starts. After normalising it matches the
  // default record phrase, "ok jovrek".
  std::string reply = "OK, Jovrek";
};

// Shared through the app's state, because the replaced functions capture nothing. standard also
// decides whether a recording counts as running, while any includes the other modes.
struct RecordingStarts {
  std::atomic<int> standard{0};
  std::atomic<int> any{0};
};

class ListenerTest : public ::testing::Test {
 protected:
  ListenerTest() : app(AppHandle::for_test(dir.path())) {
    // One test looks for a debug line, which a higher level would drop.
    log::set_max_level(log::Level::Debug);
    settings::AppSettings s;
    s.wake_word_enabled = true;
    // A fatal assertion cannot be used in a constructor, so this one only records the failure.
    EXPECT_TRUE(settings::save_settings(app, s).ok());
    host = std::make_shared<platform::memory::FakeAudioHost>();
    // Registered under its interface type, which is what the listener asks for; the fixture keeps
    // the fake to plug in devices.
    app.state().manage<platform::AudioHost>(host);
    app.state().manage(starts);
    shortcuts::ShortcutDependencies n;
    // Runs delayed work at once and ignores the delay, so no test has to wait for it.
    n.run_later = [](const AppHandle&, std::chrono::milliseconds, std::function<void()> w) {
      w();
    };
    // Recordings the phrases started (standard mode counted alone).
    n.recording_active = [](const AppHandle& a) {
      // Nothing lowers the counter, so from the first standard recording on, one is always
      // reported as running.
      return a.state().get<RecordingStarts>()->standard.load() > 0;
    };
    n.begin_recording = [](const AppHandle& a, ProcessingMode mode) {
      auto s = a.state().get<RecordingStarts>();
      ++s->any;
      if (mode == ProcessingMode::Standard) ++s->standard;
      return true;
    };
    shortcuts::set_shortcut_dependencies(app, n);
  }
  // Stops the listener while the handle and the fakes still exist, since members are destroyed
  // after this body.
  ~ListenerTest() override { stop_wake_word_listener(app); }
  // Serves the listener's engine and resampler from the fake transcriber.
  FakeTranscriber& fake_transcriber() {
    app.state().manage(transcriber);
    ListenerDependencies d;
    d.resample_to_model_rate = [](const AppHandle&, const std::vector<float>& s, uint32_t rate) {
      // Only the length is converted, as the fake transcriber ignores the content: 44,100 samples
      // at 44,100 Hz become 16,000.
      return std::vector<float>(s.size() * 16000 / rate);
    };
    d.transcribe = [](const AppHandle& a, const std::vector<float>& s) -> Result<std::string> {
      auto t = a.state().get<FakeTranscriber>();
      {
        // The lock covers the push alone. Held during the wait below, it would block a test that
        // reads seen.
        std::lock_guard lock(t->mu);
        t->seen.push_back(s.size());
      }
      ++t->calls;
      t->in_transcription = true;
      while (!t->release) std::this_thread::sleep_for(1ms);
      // The cause is nested inside the outer error, and the full text joins them as "Failed to
      // load model: missing".
      if (t->fail) return Error("Failed to load model", Error("missing"));
      std::lock_guard lock(t->mu);
      return t->reply;
    };
    set_listener_dependencies(app, d);
    return *transcriber;
  }
  // Gives the on and off events in the order sent, so a test can compare the whole history.
  std::vector<bool> listening_events() {
    std::vector<bool> out;
    for (const auto& e : app.recorded_events()->events()) {
      if (e.event == "wake-word-listening") out.push_back(e.payload.get<bool>());
    }
    return out;
  }
  // Polls 400 times with 5 ms between, about two seconds of real time, and returns false instead
  // of hanging.
  template <typename F>
  bool wait_until(F f) {
    for (int i = 0; i < 400; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  fs::TempDir dir;
  AppHandle app;
  std::shared_ptr<platform::memory::FakeAudioHost> host;
  std::shared_ptr<FakeTranscriber> transcriber = std::make_shared<FakeTranscriber>();
  std::shared_ptr<RecordingStarts> starts = std::make_shared<RecordingStarts>();
};

TEST_F(ListenerTest, NoPhraseMeansNoListener) {
  settings::AppSettings s;
  // A single space is not empty text, but nothing is left of it once it is trimmed.
  s.wake_word_record = s.wake_word_command = s.wake_word_cancel = s.wake_word_validate =
      s.wake_word_submit = " ";
  ASSERT_TRUE(settings::save_settings(app, s).ok());
  log::Capture logs;
  start_wake_word_listener(app);
  EXPECT_TRUE(logs.contains(log::Level::Warn, "No wake words configured, listener not started"));
  EXPECT_TRUE(listening_events().empty());
  EXPECT_FALSE(wake_word_state(app).running->load());
}

TEST_F(ListenerTest, RunsOnTheDefaultDeviceOnceAndStops) {
  auto mic = std::make_shared<platform::memory::FakeInputDevice>(
      "mic", platform::DeviceDescription{"Mic", {}, {}, {}},
      platform::StreamConfig{1, 16000, platform::SampleFormat::F32});
  host->set_default_input(mic);
  start_wake_word_listener(app);
  ASSERT_TRUE(wait_until([&] { return wake_word_state(app).active->load(); }));
  // The second start must not send another event, which the single true below confirms.
  start_wake_word_listener(app);  // already active: nothing
  EXPECT_EQ(listening_events(), std::vector<bool>{true});
  EXPECT_TRUE(mic->deliver(std::vector<float>(512, 0.0f)));
  stop_wake_word_listener(app);
  // Stopping only asks the thread to finish, so the end of the run is awaited.
  EXPECT_TRUE(wait_until([&] { return !wake_word_state(app).active->load(); }));
  EXPECT_EQ(listening_events(), (std::vector<bool>{true, false}));
  // Capturing starts after the first stop, so the debug line can only come from the second one.
  log::Capture logs;
  stop_wake_word_listener(app);  // not running: no event
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Wake word listener already inactive"));
  EXPECT_EQ(listening_events().size(), 2u);
}

TEST_F(ListenerTest, NoMicrophoneBacksOffFourTimesThenGivesUp) {
  log::Capture logs;
  // No input device was given to the host, so every attempt to open one fails.
  const auto t0 = app.clock()->steady_now();
  start_wake_word_listener(app);
  ASSERT_TRUE(wait_until([&] { return listening_events().size() == 6; }));
  // Each of the five attempts announces true, and false follows once, when the listener gives up.
  EXPECT_EQ(listening_events(), (std::vector<bool>{true, true, true, true, true, false}));
  // Four pauses lie between five attempts, doubling each time. wait_until allows about two
  // seconds, so these 7.5 s pass on the app's clock and not in real time.
  EXPECT_EQ(app.clock()->steady_now() - t0, 7500ms);  // 500 + 1000 + 2000 + 4000
  EXPECT_TRUE(logs.contains(log::Level::Error,
                            "Wake word listener error: No default input device available"));
  EXPECT_TRUE(logs.contains(
      log::Level::Warn,
      "Wake word listener failed 5 times in a row, giving up. The microphone may be unavailable."));
  // The flag may fall slightly after the last event, so it is polled too.
  ASSERT_TRUE(wait_until([&] { return !wake_word_state(app).running->load(); }));
}

TEST_F(ListenerTest, SpokenRecordPhraseStartsOneRecording) {
  auto mic = std::make_shared<platform::memory::FakeInputDevice>(
      "mic", platform::DeviceDescription{"Mic", {}, {}, {}},
      platform::StreamConfig{1, 16000, platform::SampleFormat::I16});
  host->set_default_input(mic);
  std::atomic<int>& begins = starts->standard;
  // The fake has to be in place before the start below, or the listener could run without it.
  FakeTranscriber& engine = fake_transcriber();
  start_wake_word_listener(app);
  ASSERT_TRUE(wait_until([&] { return wake_word_state(app).active->load(); }));
  // Real-time blocks of 34 ms: silence, a 0.8 s tone, silence.
  uint64_t k = 0;
  // k runs on from block to block, so the 440 Hz tone has no jumps at the seams. A block of 544
  // samples at 16 kHz lasts 34 ms, the same as the sleep.
  auto feed = [&](int blocks, double amp) {
    for (int b = 0; b < blocks; ++b) {
      std::vector<int16_t> block(544);
      for (auto& v : block)
        v = static_cast<int16_t>(amp * 32767 * std::sin(2 * M_PI * 440 * (k++) / 16000.0));
      mic->deliver(block);
      std::this_thread::sleep_for(34ms);
    }
  };
  // An amplitude of 0.0005 is about 16 of 32,767, a faint noise floor rather than pure zeros. The
  // 24 loud blocks last 816 ms and the 20 after them 680 ms, enough quiet to end the utterance.
  feed(15, 0.0005);
  feed(24, 0.3);
  feed(20, 0.0005);
  EXPECT_TRUE(wait_until([&] { return begins.load() == 1; }));
  // The gate may cut the sound into more than one segment, so only a minimum is checked.
  EXPECT_GE(engine.calls.load(), 1);
  // Gives a later segment time to start a second recording by mistake.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(begins.load(), 1);  // the later segment finds the recording running
  EXPECT_EQ(app.recorded_events()->count("wake-word-detected"), 1u);
}

TEST_F(ListenerTest, SegmentsAreResampledAndShortOnesIgnored) {
  FakeTranscriber& engine = fake_transcriber();
  engine.reply = "Okay, Jovrék!";
  EXPECT_FALSE(
      transcribe_wake_word_segment(app, std::vector<float>(4409), 44100));  // 1599 at 16 kHz
  auto t = transcribe_wake_word_segment(app, std::vector<float>(44100), 44100);
  ASSERT_TRUE(t);
  // The pair's second part is the normalised text: lower case, no accent or punctuation, and
  // "okay" shortened to "ok".
  EXPECT_EQ(t->second, "ok jovrek");
  // A single entry shows that the short segment was turned away before it reached the transcriber.
  EXPECT_EQ(engine.seen, std::vector<size_t>{16000});
  engine.fail = true;
  log::Capture logs;
  // 1,600 samples, a tenth of a second, are just long enough: the failure logged below proves that
  // the engine was called.
  EXPECT_FALSE(transcribe_wake_word_segment(app, std::vector<float>(1600), 16000));
  EXPECT_TRUE(logs.contains(log::Level::Warn,
                            "Wake word transcription failed: Failed to load model: missing"));
}

// The stop is made on the user-interface thread: it must not wait while the
// listener transcribes an utterance, and a start right after it must not put
// a second thread on the microphone beside the one still finishing.
TEST_F(ListenerTest, StopReturnsAtOnceAndARestartWaitsForTheOldRun) {
  auto mic = std::make_shared<platform::memory::FakeInputDevice>(
      "mic", platform::DeviceDescription{"Mic", {}, {}, {}},
      platform::StreamConfig{1, 16000, platform::SampleFormat::F32});
  host->set_default_input(mic);
  FakeTranscriber& engine = fake_transcriber();
  engine.reply = "ok jovrek";
  // Lowered before the start, so the first transcription is held until the test lets it go.
  engine.release = false;
  std::atomic<bool>& in_transcription = engine.in_transcription;
  std::atomic<bool>& release = engine.release;
  // Recordings in any mode are counted here, since the stopped run may not start one at all.
  std::atomic<int>& begins = starts->any;
  start_wake_word_listener(app);
  ASSERT_TRUE(wait_until([&] { return wake_word_state(app).active->load(); }));
  // Quiet, a word, quiet: the gate sends a segment and the listener
  // transcribes it (and stays in the transcription until released).
  auto feed = [&](int blocks, float amp) {
    // Feeding ends as soon as a transcription begins, so the quiet blocks at the end are an upper
    // limit and not a fixed length.
    for (int b = 0; b < blocks && !in_transcription; ++b) {
      std::vector<float> block(544);
      for (size_t i = 0; i < block.size(); ++i) block[i] = amp * std::sin(0.17f * i);
      mic->deliver(block);
      std::this_thread::sleep_for(34ms);
    }
  };
  feed(10, 0.0f);
  feed(24, 0.3f);
  feed(40, 0.0f);
  ASSERT_TRUE(wait_until([&] { return in_transcription.load(); }));

  // Taken while the old run is stuck in its transcription, so a later increase can only come from
  // a new stream.
  const int builds = mic->builds();
  const auto t0 = std::chrono::steady_clock::now();
  stop_wake_word_listener(app);
  start_wake_word_listener(app);  // as a phrase setter restarts it
  stop_wake_word_listener(app);
  start_wake_word_listener(app);
  // The transcription is still held, so a stop that waited for the thread would never return here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
  // Leaves time for a second thread to open the microphone wrongly before the count is compared.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(mic->builds(), builds);  // the old run still holds the microphone alone
  release = true;
  // Once released, the old run ends and the pending restart opens one stream in its place.
  ASSERT_TRUE(wait_until([&] { return mic->builds() == builds + 1; }));
  ASSERT_TRUE(wait_until([&] { return wake_word_state(app).active->load(); }));
  // A surplus listener from the other start would show up during this pause.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(mic->builds(), builds + 1);  // one new listener, not one per start
  EXPECT_EQ(begins.load(), 0);           // the stopped run acted on nothing it heard
}

// A stream that dies before delivering anything never worked: it is paced
// by the back-off like a stream that cannot be opened, not reopened at once.
TEST_F(ListenerTest, AStreamThatDiesAtOnceCountsAsAFailure) {
  auto mic = std::make_shared<platform::memory::FakeInputDevice>(
      "mic", platform::DeviceDescription{"Mic", {}, {}, {}},
      platform::StreamConfig{1, 16000, platform::SampleFormat::F32});
  host->set_default_input(mic);
  log::Capture logs;
  const auto t0 = app.clock()->steady_now();
  start_wake_word_listener(app);
  for (int n = 1; n <= 5; ++n) {
    SCOPED_TRACE(n);
    // Both conditions matter: the count shows that this is the nth stream, and active shows that
    // the listener is already using it when the error is raised.
    ASSERT_TRUE(
        wait_until([&] { return mic->builds() == n && wake_word_state(app).active->load(); }));
    // No audio has been delivered yet, so the run counts as a failure and the back-off goes on
    // growing.
    mic->raise_stream_error("device unplugged");
  }
  ASSERT_TRUE(wait_until([&] { return listening_events().size() == 6; }));
  EXPECT_EQ(listening_events(), (std::vector<bool>{true, true, true, true, true, false}));
  // The same 500 + 1000 + 2000 + 4000 ms as with no microphone at all, because opening a stream
  // does not reset the count of failures.
  EXPECT_EQ(app.clock()->steady_now() - t0, 7500ms);
  EXPECT_TRUE(logs.contains(log::Level::Error,
                            "Wake word listener error: The input stream ended "
                            "before delivering audio"));
  // After the fifth failure no further stream is opened.
  EXPECT_EQ(mic->builds(), 5);
}

}  // namespace
}  // namespace quorril::wake_word
