// The recording session on in-memory backends: a whole dictation, the races
// between start, stop and cancel, and the fault mends around them.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "pipeline/audio.h"
#include "pipeline/pipeline.h"
#include "core/log.h"
#include "history/history.h"
#include "platform/memory/fake_keyboard.h"
#include "session_fakes.h"
#include "stats/stats.h"

namespace quorril::audio {
namespace {

using platform::memory::FakeDesktop;
using testing::Session;
namespace keys = platform::keys;

std::vector<std::string> history_texts(const AppHandle& app) {
  std::vector<std::string> out;
  auto r = history::load_recent_transcripts(app);
  if (r.ok())
    for (auto& e : *r) out.push_back(e.text);
  return out;
}

TEST(Session, ADictationIsTranscribedSavedCountedAndPasted) {
  Session s;
  s.desk->user_copies_text("the user's clipboard");
  s.desk->set_field("Note: ");
  begin_recording(s.app, ProcessingMode::Standard);
  auto st = s.state();
  ASSERT_TRUE(st->active);
  ASSERT_NE(s.audio->capture, nullptr);
  s.audio->capture->speak(0.1f, 3);
  auto path = stop_and_transcribe(s.app);

  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(s.desk->field(), "Note: hello world");
  EXPECT_EQ(s.desk->clipboard_text(), "the user's clipboard");
  EXPECT_EQ(history_texts(s.app), std::vector<std::string>{"hello world"});
  auto stats = stats::load_stats(s.app);
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->words_this_month, 2u);
  EXPECT_EQ(stats->wpm_count, 1u);
  EXPECT_NEAR(stats->wpm_sum, 2 / (3.0 / 60), 0.5);
  EXPECT_FALSE(st->active);
  EXPECT_FALSE(st->recorder.has_value());
  EXPECT_EQ(s.audio->cleanups, 1);
  EXPECT_EQ(s.audio->sounds, (std::vector<Sound>{Sound::Start, Sound::Stop}));
  // The events bracket the wait for the last chunk, in every mode.
  auto names = s.event_names();
  auto start = std::find(names.begin(), names.end(), "llm-processing-start");
  auto end = std::find(names.begin(), names.end(), "llm-processing-end");
  ASSERT_NE(start, names.end());
  EXPECT_LT(start, end);
  EXPECT_EQ(s.app.recorded_events()->count("stats_updated"), 1u);
  // The engine heard the chunk padded with a quarter second on each side.
  ASSERT_EQ(s.engines->last->calls.size(), 1u);
  EXPECT_EQ(s.engines->last->calls[0].size(), 3u * 16000 + 8000);
  EXPECT_EQ(s.engines->last->calls[0][0], 0.0f);
  EXPECT_EQ(s.engines->last->calls[0][4000], 0.1f);
}

TEST(Session, DeliveryFollowsTheSettings) {
  struct Case {
    const char* rule;
    bool auto_insert, copy;
    const char* field;
    const char* clipboard;
  } cases[] = {
      {"paste and restore", true, false, "hello world", "mine"},
      {"paste and keep on the clipboard", true, true, "hello world", "hello world"},
      {"clipboard only", false, true, "", "hello world"},
      {"history only", false, false, "", "mine"},
  };
  for (const auto& c : cases) {
    Session s;
    s.set([&](settings::AppSettings& a) {
      a.auto_insert = c.auto_insert;
      a.copy_to_clipboard = c.copy;
    });
    s.desk->user_copies_text("mine");
    log::Capture logs;
    log::set_max_level(log::Level::Debug);
    begin_recording(s.app, ProcessingMode::Standard);
    s.audio->capture->speak(0.1f, 1);
    stop_and_transcribe(s.app);
    log::set_max_level(log::Level::Info);
    EXPECT_EQ(s.desk->field(), c.field) << c.rule;
    EXPECT_EQ(s.desk->clipboard_text(), c.clipboard) << c.rule;
    EXPECT_EQ(history_texts(s.app).size(), 1u) << c.rule;
    EXPECT_TRUE(logs.contains("Transcription written to clipboard hello world")) << c.rule;
  }
}

TEST(Session, AnEmptyTranscriptIsNeitherSavedNorCountedNorPasted) {
  Session s;
  begin_recording(s.app, ProcessingMode::Standard);
  s.engines->make = [] {
    auto e = std::make_unique<testing::FakeEngine>();
    e->answer = [](const std::vector<float>&) { return Result<Transcript>(Transcript{"   ", {}}); };
    return e;
  };
  s.audio->capture->speak(0.1f, 1);
  ASSERT_TRUE(stop_and_transcribe(s.app).has_value());
  EXPECT_TRUE(history_texts(s.app).empty());
  EXPECT_EQ(s.app.recorded_events()->count("stats_updated"), 0u);
  EXPECT_TRUE(s.desk->key_events().empty());
  EXPECT_EQ(s.audio->cleanups, 1);
}

TEST(Session, StopWithNothingRecording) {
  Session s;
  log::Capture logs;
  log::set_max_level(log::Level::Debug);
  EXPECT_FALSE(stop_and_transcribe(s.app).has_value());
  log::set_max_level(log::Level::Info);
  EXPECT_TRUE(logs.contains("Recording stopped (no active file or pipeline)"));
  EXPECT_FALSE(s.state()->active);
  EXPECT_EQ(s.overlay->count("after_stop"), 1u);
  EXPECT_EQ(s.state()->session_generation, 1u);
}

// A second start while one runs must not touch it: same generation, same
// mode, same pipeline, and the first dictation still arrives whole.
TEST(Session, ASecondStartLeavesTheRunningDictationAlone) {
  Session s;
  begin_recording(s.app, ProcessingMode::Standard);
  auto st = s.state();
  auto generation = st->session_generation.load();
  ChunkPipeline* pipeline = st->chunk_pipeline.get();
  s.audio->capture->speak(0.1f, 1);
  log::Capture logs;
  begin_recording(s.app, ProcessingMode::Command);
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Already recording"));
  EXPECT_EQ(st->session_generation, generation);
  EXPECT_EQ(st->processing_mode.load(), ProcessingMode::Standard);
  EXPECT_EQ(st->chunk_pipeline.get(), pipeline);
  EXPECT_TRUE(s.llm->warmups.empty());
  stop_and_transcribe(s.app);
  EXPECT_EQ(s.desk->field(), "hello world");
  // Once stopped, a new start is accepted again.
  begin_recording(s.app, ProcessingMode::Standard);
  EXPECT_TRUE(st->recorder.has_value());
  cancel_audio_recording(s.app);
}

TEST(Session, WarmUpOnlyInTheLanguageModelModes) {
  Session s;
  for (auto mode : {ProcessingMode::Standard, ProcessingMode::Llm, ProcessingMode::Command}) {
    begin_recording(s.app, mode);
    cancel_audio_recording(s.app);
  }
  EXPECT_EQ(s.llm->warmups,
            (std::vector<ProcessingMode>{ProcessingMode::Llm, ProcessingMode::Command}));
}

TEST(Session, AStopBeforeTheInstallLockSupersedesTheStart) {
  Session s;
  std::thread stopper;
  bool once = false;
  // ensure_recordings_dir runs before the recorder lock: stop right there.
  s.audio->on_ensure_dir = [&] {
    if (once) return;
    once = true;
    stopper = std::thread([&] { stop_and_transcribe(s.app); });
    stopper.join();
  };
  log::Capture logs;
  log::set_max_level(log::Level::Debug);
  begin_recording(s.app, ProcessingMode::Standard);
  log::set_max_level(log::Level::Info);
  EXPECT_TRUE(logs.contains("Recorder start superseded before install; aborting"));
  EXPECT_TRUE(logs.contains("Recorder start superseded by a concurrent stop; aborted"));
  auto st = s.state();
  EXPECT_FALSE(st->active);
  EXPECT_FALSE(st->recorder.has_value());
  EXPECT_EQ(st->chunk_pipeline, nullptr);
  EXPECT_EQ(s.files_in_recordings(), 0u);
  EXPECT_EQ(s.overlay->count("hide_when_idle"), 1u);
  // The claim was given back.
  begin_recording(s.app, ProcessingMode::Standard);
  EXPECT_TRUE(st->recorder.has_value());
  cancel_audio_recording(s.app);
}

// A stop during the start sound's pause waits for the installation and then
// stops the fresh recorder normally.
TEST(Session, AStopDuringThePauseStopsTheFreshRecorder) {
  Session s;
  std::thread stopper;
  std::optional<std::filesystem::path> stopped;
  s.audio->on_play = [&](Sound snd) {
    if (snd == Sound::Start) stopper = std::thread([&] { stopped = stop_and_transcribe(s.app); });
  };
  begin_recording(s.app, ProcessingMode::Standard);
  stopper.join();
  EXPECT_TRUE(stopped.has_value());
  EXPECT_TRUE(s.audio->shared->finalized);
  EXPECT_FALSE(s.state()->recorder.has_value());
  EXPECT_FALSE(s.state()->active);
}

// A new start while the previous stop is still delivering keeps its session
// active and suppresses the old recording's result panel.
TEST(Session, AStartWhileAStopDelivers) {
  Session s;
  s.overlay->show_panel = true;
  begin_recording(s.app, ProcessingMode::Standard);
  s.audio->capture->speak(0.1f, 1);
  bool started = false;
  s.desk->on_key([&](uint16_t vk, bool down) {
    if (vk == keys::kV && down && !started) {
      started = true;
      begin_recording(s.app, ProcessingMode::Standard);
    }
  });
  stop_and_transcribe(s.app);
  ASSERT_TRUE(started);
  auto st = s.state();
  EXPECT_TRUE(st->active);
  EXPECT_TRUE(st->recorder.has_value());
  EXPECT_TRUE(s.overlay->panels.empty());
  EXPECT_EQ(s.desk->field(), "hello world");
  cancel_audio_recording(s.app);
  EXPECT_FALSE(st->active);
}

// The stop holds the session until it has taken what it delivers: a start
// that comes in during the stop (here while the stop looks up the recordings
// folder) neither turns the old dictation into a rewrite of its own mode nor
// hands it its pipeline. The same holds for a cancel.
TEST(Session, AStartDuringAStopOrCancelChangesNothingOfTheOldDictation) {
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel" : "stop");
    Session s;
    ASSERT_TRUE(begin_recording(s.app, ProcessingMode::Standard));
    s.audio->capture->speak(0.1f, 1);
    bool started = false, inside = false;
    s.audio->on_ensure_dir = [&] {
      if (started || inside) return;
      inside = true;
      started = begin_recording(s.app, ProcessingMode::Llm);
      inside = false;
    };
    if (cancel) {
      cancel_audio_recording(s.app);
      EXPECT_EQ(s.desk->field(), "");
    } else {
      stop_and_transcribe(s.app);
      EXPECT_EQ(s.desk->field(), "hello world");  // not the language model's "rewritten"
      EXPECT_TRUE(s.llm->prompt_requests.empty());
      EXPECT_EQ(history_texts(s.app), std::vector<std::string>{"hello world"});
    }
    ASSERT_TRUE(started);
    auto st = s.state();
    EXPECT_TRUE(st->recorder.has_value());
    {
      std::lock_guard lock(st->chunk_pipeline_mu);
      EXPECT_TRUE(st->chunk_pipeline != nullptr);  // the new session's own
    }
    EXPECT_EQ(st->processing_mode.load(), ProcessingMode::Llm);
    cancel_audio_recording(s.app);
  }
}

TEST(Session, CancelDiscardsEverything) {
  Session s;
  begin_recording(s.app, ProcessingMode::Standard);
  s.audio->capture->speak(0.1f, 2);
  auto st = s.state();
  log::Capture logs;
  cancel_audio_recording(s.app);
  EXPECT_TRUE(logs.contains("Cancelling audio recording..."));
  EXPECT_TRUE(logs.contains("Recording cancelled by user"));
  EXPECT_FALSE(st->active);
  EXPECT_FALSE(st->recorder.has_value());
  EXPECT_EQ(s.files_in_recordings(), 0u);
  EXPECT_TRUE(history_texts(s.app).empty());
  EXPECT_TRUE(s.desk->key_events().empty());
  EXPECT_EQ(s.audio->sounds.back(), Sound::Stop);
  EXPECT_EQ(s.overlay->count("after_stop"), 1u);
}

// The worker is busy on the first chunk when the cancel comes: the chunks
// still queued are skipped and no freeze-segment follows for them.
TEST(Session, CancelWhileTheWorkerIsBusy) {
  Session s(true);
  testing::Gate entered, release;
  std::atomic<int> transcribed{0};
  s.engines->make = [&] {
    auto e = std::make_unique<testing::FakeEngine>();
    e->answer = [&](const std::vector<float>& samples) {
      if (samples.size() >= 60 * 16000) {  // a whole chunk, not a preview snapshot
        ++transcribed;
        entered.open();
        release.wait();
      }
      return Result<Transcript>(Transcript{"words", {}});
    };
    return e;
  };
  // Loaded before the recording so the preview can use it too.
  ASSERT_TRUE(get_or_load_model(s.app).ok());
  begin_recording(s.app, ProcessingMode::Standard);
  s.audio->capture->speak(0.1f, 130);  // chunks 0 and 1 cut by force; 2 still growing
  entered.wait();
  // The cancel may wait for a preview pass that queued on the engine behind
  // the busy chunk, so the chunk is let go while the cancel runs.
  std::thread canceller([&] { cancel_audio_recording(s.app); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release.open();
  canceller.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(transcribed, 1);
  EXPECT_FALSE(s.state()->active);
  for (auto& e : s.app.recorded_events()->events())
    if (e.event == "freeze-segment") {
      EXPECT_EQ(e.payload["seq"], 0) << "a skipped chunk was frozen";
    }
  EXPECT_TRUE(history_texts(s.app).empty());
}

TEST(Session, CancelLeavesANewerSessionActive) {
  Session s;
  begin_recording(s.app, ProcessingMode::Standard);
  bool restarted = false;
  // The cancel looks up the recordings directory after it took the old
  // recording: a start slips in right then.
  s.audio->on_ensure_dir = [&] {
    if (restarted || s.state()->recorder.has_value()) return;
    restarted = true;
    begin_recording(s.app, ProcessingMode::Standard);
  };
  cancel_audio_recording(s.app);
  ASSERT_TRUE(restarted);
  EXPECT_TRUE(s.state()->active);
  EXPECT_TRUE(s.state()->recorder.has_value());
  s.audio->on_ensure_dir = nullptr;
  cancel_audio_recording(s.app);
  EXPECT_FALSE(s.state()->active);
}

TEST(Session, FailedStarts) {
  struct Case {
    const char* rule;
    std::function<void(Session&)> arrange;
    std::string overlay_call;
  } cases[] = {
      {"no recordings directory", [](Session& s) { s.audio->dir_failure = "read-only"; },
       "hide_when_idle"},
      {"microphone missing, label stored",
       [](Session& s) {
         s.audio->open_failure = "no such device";
         s.set([](settings::AppSettings& a) {
           a.mic_id = "pulse:abc";
           a.mic_label = "Desk mic";
         });
       },
       "notice:recording-error:Desk mic"},
      {"microphone missing, id stored",
       [](Session& s) {
         s.audio->open_failure = "no such device";
         s.set([](settings::AppSettings& a) { a.mic_id = "pulse:abc"; });
       },
       "notice:recording-error:pulse:abc"},
      {"stream does not start", [](Session& s) { s.audio->start_failure = "busy"; },
       "hide_when_idle"},
  };
  for (const auto& c : cases) {
    Session s;
    c.arrange(s);
    begin_recording(s.app, ProcessingMode::Standard);
    EXPECT_FALSE(s.state()->active) << c.rule;
    EXPECT_FALSE(s.state()->recorder.has_value()) << c.rule;
    EXPECT_EQ(s.overlay->count(c.overlay_call), 1u) << c.rule;
    EXPECT_EQ(s.files_in_recordings(), 0u) << c.rule;
    // The failed start gave its claim back.
    s.audio->dir_failure = s.audio->open_failure = s.audio->start_failure = "";
    begin_recording(s.app, ProcessingMode::Standard);
    EXPECT_TRUE(s.state()->recorder.has_value()) << c.rule;
    cancel_audio_recording(s.app);
  }
}

TEST(Session, SoundPauseAndPreviewFollowTheSettings) {
  for (bool sound : {false, true}) {
    for (bool preview : {false, true}) {
      Session s(preview);
      s.set([&](settings::AppSettings& a) { a.sound_enabled = sound; });
      auto t0 = s.app.clock()->steady_now();
      begin_recording(s.app, ProcessingMode::Standard);
      auto waited = s.app.clock()->steady_now() - t0;
      EXPECT_EQ(waited >= std::chrono::milliseconds(350), sound);
      EXPECT_EQ(s.audio->warmups.load(), sound ? 1 : 0);
      ASSERT_EQ(s.audio->requests.size(), 1u);
      EXPECT_EQ(s.audio->requests[0].preview, preview);
      EXPECT_TRUE(s.audio->requests[0].chunks);
      EXPECT_EQ(s.state()->streaming_thread.has_value(), preview);
      cancel_audio_recording(s.app);
      EXPECT_FALSE(s.state()->streaming_thread.has_value());
    }
  }
}

TEST(Session, TwoRecordingsGetDistinctFileNames) {
  Session s;
  std::set<std::string> names;
  for (int i = 0; i < 2; ++i) {
    begin_recording(s.app, ProcessingMode::Standard);
    names.insert(s.audio->requests.back().wav_path.filename().string());
    cancel_audio_recording(s.app);
  }
  EXPECT_EQ(names.size(), 2u);
  EXPECT_EQ(names.begin()->rfind("quorril-", 0), 0u);
}

TEST(Session, OutputVolumeIsLoweredAndRestored) {
  Session s;
  s.set([](settings::AppSettings& a) {
    a.lower_output_while_recording = true;
    a.output_volume_while_recording = 30;
  });
  begin_recording(s.app, ProcessingMode::Standard);
  auto shared = s.audio->shared;
  EXPECT_EQ(shared->lowered, 30);
  stop_and_transcribe(s.app);
  EXPECT_TRUE(shared->restored);
}

// A volume that a previous run left lowered is put back at the next
// recording even when lowering has been switched off since.
TEST(Session, ALeftoverLoweredVolumeIsRestoredWhateverTheSetting) {
  Session s;
  s.set([](settings::AppSettings& a) { a.lower_output_while_recording = false; });
  ASSERT_TRUE(begin_recording(s.app, ProcessingMode::Standard));
  EXPECT_EQ(s.audio->leftover_restores.load(), 1);
  EXPECT_FALSE(s.audio->shared->lowered.has_value());
  cancel_audio_recording(s.app);
}

TEST(Session, ALanguageModelFailureDeliversTheRawTextAndReportsIt) {
  Session s;
  s.overlay->show_panel = true;
  s.llm->failure = "connection refused";
  begin_recording(s.app, ProcessingMode::Llm);
  s.audio->capture->speak(0.1f, 1);
  stop_and_transcribe(s.app);
  EXPECT_EQ(s.desk->field(), "hello world");
  auto events = s.app.recorded_events()->events();
  auto it =
      std::find_if(events.begin(), events.end(), [](auto& e) { return e.event == "llm-error"; });
  ASSERT_NE(it, events.end());
  EXPECT_EQ(it->payload, "connection refused");
  EXPECT_TRUE(s.overlay->panels.empty());
}

TEST(Session, ThePromptModeResultPanelCarriesThePromptName) {
  Session s;
  s.overlay->show_panel = true;
  begin_recording(s.app, ProcessingMode::Llm);
  s.audio->capture->speak(0.1f, 1);
  stop_and_transcribe(s.app);
  EXPECT_EQ(s.desk->field(), "rewritten");
  ASSERT_EQ(s.overlay->panels.size(), 1u);
  EXPECT_EQ(s.overlay->panels[0].mode, "llm");
  EXPECT_EQ(s.overlay->panels[0].prompt_name, "Polish");
}

// The wake phrase that ended the dictation comes off the delivered text and
// off the history entry this dictation added (by its id).
TEST(Session, TheTrailingWakePhraseIsStrippedFromTextAndItsOwnHistoryEntry) {
  Session s;
  s.engines->make = [] {
    auto e = std::make_unique<testing::FakeEngine>();
    e->answer = [](const std::vector<float>&) {
      return Result<Transcript>(Transcript{"Send the report thank you jovrek", {}});
    };
    return e;
  };
  begin_recording(s.app, ProcessingMode::Standard);
  s.audio->capture->speak(0.1f, 1);
  {
    auto st = s.state();
    std::lock_guard l(st->pending_wake_phrase_mu);
    st->pending_wake_phrase = "thank you jovrek";
  }
  // Another entry becomes the newest between this dictation's save and its
  // strip: the strip edits this dictation's own entry, not the newest one.
  auto deps = Session::fake_dependencies();
  deps.add_history_entry = [](const AppHandle& app, const std::string& text) {
    auto id = history::add_history_entry(app, text);
    EXPECT_TRUE(history::add_history_entry(app, "a later dictation thank you jovrek").ok());
    return id;
  };
  set_pipeline_dependencies(s.app, deps);
  stop_and_transcribe(s.app);
  EXPECT_EQ(s.desk->field(), "Send the report");
  EXPECT_EQ(history_texts(s.app),
            (std::vector<std::string>{"a later dictation thank you jovrek", "Send the report"}));
  EXPECT_GE(s.app.recorded_events()->count("history-updated"), 2u);
}

TEST(WakePhrase, StripRules) {
  struct Case {
    const char* text;
    const char* phrase;
    const char* expected;
  } cases[] = {
      {"Send the report thank you jovrek", "thank you jovrek", "Send the report"},
      {"Send the report thank you jovrek okay", "thank you jovrek", "Send the report"},
      {"Send the report, Thank you Jovrik.", "thank you jovrek", "Send the report,"},
      {"  Send the report please  ", "thank you jovrek", "Send the report please"},
      {"jovrek", "thank you jovrek", "jovrek"},
      {"a thank you jovrek b c d", "thank you jovrek", "a thank you jovrek b c d"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(strip_trailing_wake_phrase_text(c.text, c.phrase), c.expected) << c.text;
}

TEST(Stats, WordsPerMinuteAndTheMonthlyWindow) {
  struct Case {
    const char* rule;
    bool readable_wav;
    int64_t last_reset_ago;  // seconds before now; -1: never
    uint64_t words_before;
    double wpm_sum;
    uint64_t wpm_count, words_after;
  } cases[] = {
      {"150 words in 60 s", true, 10, 0, 150, 1, 150},
      {"unreadable file counts words only", false, 10, 0, 0, 0, 150},
      {"no window yet resets", true, -1, 99, 150, 1, 150},
      {"30 days old resets", true, 2'592'000, 99, 150, 1, 150},
      {"one second younger keeps", true, 2'591'999, 99, 150, 1, 249},
  };
  for (const auto& c : cases) {
    Session s;
    std::string text;
    for (int i = 0; i < 150; ++i) text += "word ";
    s.engines->make = [text] {
      auto e = std::make_unique<testing::FakeEngine>();
      e->answer = [text](const std::vector<float>&) {
        return Result<Transcript>(Transcript{text, {}});
      };
      return e;
    };
    auto now = *s.app.unix_seconds();
    stats::AggregatedStats before;
    before.words_this_month = c.words_before;
    before.last_reset_timestamp = c.last_reset_ago < 0 ? 0 : now - c.last_reset_ago;
    ASSERT_TRUE(stats::save_stats(s.app, before).ok());
    begin_recording(s.app, ProcessingMode::Standard);
    s.audio->capture->speak(0.1f, 59.5);
    auto wav = s.audio->requests.back().wav_path;
    // The stop looks up the directory after finalising: spoil the file then.
    if (!c.readable_wav) s.audio->on_ensure_dir = [wav] { testing::write_file(wav, "not a wav"); };
    stop_and_transcribe(s.app);
    auto after = stats::load_stats(s.app);
    ASSERT_TRUE(after.ok());
    EXPECT_NEAR(after->wpm_sum, c.wpm_sum, 3) << c.rule;
    EXPECT_EQ(after->wpm_count, c.wpm_count) << c.rule;
    EXPECT_EQ(after->words_this_month, c.words_after) << c.rule;
  }
}

// The dictation goes through the one checked statistics update: a stored
// window start far in the past (INT64_MIN) starts a new window, and the audio
// total saturates instead of wrapping.
TEST(Stats, ADictationUsesTheCheckedUpdate) {
  Session s;
  stats::AggregatedStats old;
  old.last_reset_timestamp = INT64_MIN;
  old.words_this_month = 1000;
  old.total_audio_bytes = UINT64_MAX - 10;
  ASSERT_TRUE(stats::save_stats(s.app, old).ok());
  ASSERT_TRUE(begin_recording(s.app, ProcessingMode::Standard));
  s.audio->capture->speak(0.1f, 1);
  stop_and_transcribe(s.app);
  auto after = stats::load_stats(s.app);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->words_this_month, 2u);  // "hello world", in a fresh window
  EXPECT_GT(after->last_reset_timestamp, 0);
  EXPECT_EQ(after->total_audio_bytes, UINT64_MAX);
  EXPECT_EQ(s.app.recorded_events()->count("stats_updated"), 1u);
}

// Paste-last and a dictation's own paste wait for the modifiers through the
// insertion itself; still held after 2 s, nothing is sent, the text waits on
// the clipboard and the overlay says so.
TEST(PasteLast, AHeldModifierLeavesTheTextOnTheClipboardWithANotice) {
  Session s;
  auto keyboard = std::make_shared<platform::memory::FakeKeyboard>();
  s.app.state().manage<platform::KeyboardState>(keyboard);
  audio_state(s.app)->paste_last_running = true;
  paste_last_transcription(s.app, "again");
  EXPECT_EQ(s.desk->field(), "again");
  EXPECT_FALSE(audio_state(s.app)->paste_last_running);

  keyboard->press(platform::vk::kLShift);
  audio_state(s.app)->paste_last_running = true;
  paste_last_transcription(s.app, "twice");
  EXPECT_EQ(s.desk->field(), "again");
  EXPECT_EQ(s.desk->clipboard_text(), "twice");
  EXPECT_EQ(s.overlay->count("notice:paste-modifiers-held:"), 1u);
  EXPECT_FALSE(audio_state(s.app)->paste_last_running);

  // The same for the text of a dictation.
  ASSERT_TRUE(begin_recording(s.app, ProcessingMode::Standard));
  s.audio->capture->speak(0.1f, 1);
  stop_and_transcribe(s.app);
  EXPECT_EQ(s.desk->field(), "again");
  EXPECT_EQ(s.desk->clipboard_text(), "hello world");
  EXPECT_EQ(s.overlay->count("notice:paste-modifiers-held:"), 2u);
  keyboard->release_all();

  s.desk->fail_text_writes("locked");
  audio_state(s.app)->paste_last_running = true;
  log::Capture logs;
  paste_last_transcription(s.app, "again");
  EXPECT_TRUE(
      logs.contains("Failed to paste last transcription: Failed to write to clipboard: locked"));
  EXPECT_FALSE(audio_state(s.app)->paste_last_running);
}

TEST(ModelCache, LoadsOnceAndRetriesAfterAFailure) {
  Session s;
  s.engines->dir_failure = "not found";
  auto r = get_or_load_model(s.app);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "Failed to get model path: not found");
  s.engines->dir_failure = "";
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ok += get_or_load_model(s.app).ok(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 4);
  EXPECT_EQ(s.engines->loads, 1);
}

TEST(ModelCache, AFreshStateIsIdle) {
  AudioState st;
  EXPECT_FALSE(st.recorder || st.engine || st.file_name || st.pending_wake_phrase ||
               st.streaming_thread || st.chunk_pipeline);
  EXPECT_EQ(st.session_generation, 0u);
  EXPECT_EQ(st.processing_mode.load(), ProcessingMode::Standard);
  EXPECT_FALSE(st.active || st.wake_word_started || *st.busy || *st.streaming_stop);
  EXPECT_EQ(st.preview_snapshot->snapshot.version, 0u);
  EXPECT_TRUE(st.preview_snapshot->snapshot.samples.empty());
}

}  // namespace
}  // namespace quorril::audio

namespace quorril::audio {
namespace {
TEST(Session, TriggerKindNames) {
  EXPECT_STREQ(fmt_recording_mode(0), "None");
  EXPECT_STREQ(fmt_recording_mode(1), "Standard");
  EXPECT_STREQ(fmt_recording_mode(2), "Llm");
  EXPECT_STREQ(fmt_recording_mode(3), "Command");
}
}  // namespace
}  // namespace quorril::audio
