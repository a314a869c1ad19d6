// The chunk worker, the final text stage and WAV file transcription.
#include <gtest/gtest.h>

#include <thread>

#include "pipeline/audio.h"
#include "pipeline/pipeline.h"
#include "pipeline/text_utils.h"
#include "core/log.h"
#include "session_fakes.h"

namespace quorril::audio {
namespace {

using testing::Session;

// The longest match between the end of the old text and the start of the new one is dropped, up to
// six words. "a b c d e f g" followed by the same seven words keeps them: the match would need
// seven, and no shorter tail fits the start. An overlap of 0 means a pause cut, where a repeated
// word was really spoken twice.
TEST(Overlap, WordsHeardTwiceAtAForcedCutAreDroppedOnce) {
  struct Case {
    const char* rule;
    const char* accumulated;
    const char* fresh;
    uint64_t overlap;
    const char* piece;
  } cases[] = {
      {"repeated tail dropped", "we met on the bridge", "the bridge was closed", 16000,
       "was closed"},
      {"compared after normalisation", "it was Café Noir", "cafe NOIR okay then", 16000,
       "okay then"},
      {"only at the very start", "one two three", "four two three", 16000, "four two three"},
      {"at most six words", "a b c d e f g", "a b c d e f g h", 16000, "a b c d e f g h"},
      {"six words", "x a b c d e f", "a b c d e f g", 16000, "g"},
      {"a pause cut is never de-duplicated", "see you", "you again", 0, "you again"},
      {"nothing accumulated yet", "", "  first words ", 16000, "first words"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(overlap_piece(c.accumulated, c.fresh, c.overlap), c.piece) << c.rule;
}

TEST(TextUtils, CharacterDistanceAndUnicodeWhiteSpace) {
  // Counts characters: the accented letter is two bytes in UTF-8, yet replacing it is one edit.
  EXPECT_EQ(levenshtein("héllo", "hello"), 1u);
  // The em space between the words stays; trimming touches the ends alone.
  EXPECT_EQ(trim_ws("\u00a0 two\u2003words\n"), "two\u2003words");
  // Two spaces in a row give no empty word between them.
  EXPECT_EQ(split_words("a\u2003b  c"), (std::vector<std::string>{"a", "b", "c"}));
}

// Puts the file into the session's own directory, so tests can reuse names. The defaults are 16
// kHz mono.
std::filesystem::path make_wav(Session& s, const std::string& name,
                               const std::vector<int16_t>& samples, uint32_t rate = 16000,
                               uint16_t channels = 1) {
  auto p = s.dir.path() / name;
  testing::write_wav(p, samples, rate, channels);
  return p;
}

// (100 + 300) / 2 = 200, and (-3 + 0) / 2 = -1.5 becomes -1, not -2. The frames start at index
// 4000 of 8002 samples, so 4000 samples of padding stand on each side.
TEST(WavFile, StereoFramesAreAveragedTowardZero) {
  Session s;
  auto path = make_wav(s, "stereo.wav", {100, 300, -3, 0, 7}, 16000, 2);  // the 7 is half a frame
  auto r = read_wav_samples(s.app, path, nullptr);
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  auto& calls = s.engines->last->calls;
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 8002u);
  EXPECT_EQ(calls[0][4000], 200.0f / 32767.0f);
  EXPECT_EQ(calls[0][4001], -1.0f / 32767.0f);
  // Transcribing a file sends no events; those belong to live recording.
  EXPECT_TRUE(s.app.recorded_events()->events().empty());
}

// 90 s at a level of 3000 / 32767, about 0.09, is speech without a pause, so it is cut once by
// force near 60 s.
TEST(WavFile, LongFilesAreCutAndJoined) {
  Session s;
  std::atomic<int> n{0};
  s.engines->make = [&] {
    auto e = std::make_unique<testing::FakeEngine>();
    // Only the first call gives the first text. The spaces around the second are there to show
    // that pieces are trimmed and joined with a single space.
    e->answer = [&](const std::vector<float>&) {
      return Result<Transcript>(Transcript{n++ == 0 ? "first part" : " second part ", {}});
    };
    return e;
  };
  auto path = make_wav(s, "long.wav", std::vector<int16_t>(90 * 16000, 3000));
  auto r = transcribe_wav_file(s.app, path, nullptr);
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_EQ(std::get<std::string>(r), "first part second part");
  EXPECT_EQ(n, 2);
}

// The result is one of three things: text, an error or a cancel. A test has to ask which one it
// holds before it reads the value.
TEST(WavFile, ErrorsAndCancel) {
  Session s;
  auto empty = make_wav(s, "empty.wav", {});
  auto r = read_wav_samples(s.app, empty, nullptr);
  ASSERT_TRUE(std::holds_alternative<Error>(r));
  EXPECT_EQ(std::get<Error>(r).full(), "Audio file contains no samples");

  // The samples are 32 bits wide, which the reader refuses instead of converting.
  testing::WavSpec f{3, 1, 16000, 32, std::string(16, '\0')};
  testing::write_file(s.dir.path() / "f.wav", testing::wav_bytes(f));
  r = transcribe_wav_file(s.app, s.dir.path() / "f.wav", nullptr);
  ASSERT_TRUE(std::holds_alternative<Error>(r));
  EXPECT_EQ(std::get<Error>(r).full(), "Expected 16 bits per sample, found 32");

  // Raised before the call, so the cancel has to be noticed without anything else happening.
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  auto ok = make_wav(s, "ok.wav", std::vector<int16_t>(1600, 100));
  EXPECT_TRUE(std::holds_alternative<Cancelled>(read_wav_samples(s.app, ok, cancel)));

  s.engines->make = [] {
    auto e = std::make_unique<testing::FakeEngine>();
    e->answer = [](const std::vector<float>&) {
      return Result<Transcript>(Transcript{"  \t ", {}});
    };
    return e;
  };
  // A transcript of nothing but white space is a success with empty text, not an error.
  auto blank = transcribe_wav_file(s.app, ok, nullptr);
  ASSERT_TRUE(std::holds_alternative<std::string>(blank));
  EXPECT_EQ(std::get<std::string>(blank), "");
}

// A chunk that fails costs its own text and no more: the worker goes on with the next one and the
// recording still ends normally.
TEST(Worker, AFailedChunkReportsOnceAndAddsNothing) {
  Session s;
  int call = 0;
  s.engines->make = [&] {
    auto e = std::make_unique<testing::FakeEngine>();
    e->answer = [&](const std::vector<float>&) -> Result<Transcript> {
      if (call++ == 0) return Error("decoder exploded");
      return Transcript{"second", {}};
    };
    return e;
  };
  begin_recording(s.app, ProcessingMode::Standard);
  // The forced cut near 60 s makes two chunks, so the engine is called twice: the first call fails
  // and the second gives the text.
  s.audio->capture->speak(0.1f, 61);  // one forced cut, then the tail
  stop_and_transcribe(s.app);
  EXPECT_EQ(s.app.recorded_events()->count("transcription-chunk-error"), 1u);
  for (auto& e : s.app.recorded_events()->events())
    if (e.event == "transcription-chunk-error") {
      // The event says that a chunk failed but doesn't carry the engine's message.
      EXPECT_TRUE(e.payload.is_null());
    }
  EXPECT_EQ(s.desk->field(), "second");
}

// A pipeline remembers the generation it was started with and sends its events while that is still
// the current one. Its text is returned in either case.
TEST(Worker, FreezeSegmentsOnlyWithThePreviewAndOnlyForTheCurrentRecording) {
  for (bool preview : {false, true}) {
    Session s(preview);
    begin_recording(s.app, ProcessingMode::Standard);
    s.audio->capture->speak(0.1f, 1);
    stop_and_transcribe(s.app);
    // One second of speech is a single chunk, hence one segment with the preview on.
    EXPECT_EQ(s.app.recorded_events()->count("freeze-segment"), preview ? 1u : 0u);
    EXPECT_EQ(s.desk->field(), "hello world");
  }
  // A pipeline of an older generation stays silent.
  Session s(true);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto old = start_chunk_pipeline(s.app, s.state()->preview_snapshot, s.state()->busy, true,
                                  s.state()->chunk_pipeline_generation.load(), cancel);
  // Comes after the start and before the send, so the pipeline is already out of date when its
  // chunk arrives.
  s.state()->chunk_pipeline_generation.fetch_add(1);
  ASSERT_TRUE(old->sender.send(AudioChunk{std::vector<float>(16000, 0.1f), 0, 0, 16000}).ok());
  EXPECT_EQ(finish_chunk_pipeline(std::move(old)), "hello world");
  EXPECT_EQ(s.app.recorded_events()->count("freeze-segment"), 0u);

  // A recording started in another context leaves this one's pipeline current.
  Session other(true);
  auto current = start_chunk_pipeline(s.app, s.state()->preview_snapshot, s.state()->busy, true,
                                      s.state()->chunk_pipeline_generation.load(), cancel);
  // Counts up the generation of the other context. A counter shared by the whole process would
  // silence the pipeline under test.
  ASSERT_TRUE(begin_recording(other.app, ProcessingMode::Standard));
  ASSERT_TRUE(current->sender.send(AudioChunk{std::vector<float>(16000, 0.1f), 0, 0, 16000}).ok());
  EXPECT_EQ(finish_chunk_pipeline(std::move(current)), "hello world");
  EXPECT_EQ(s.app.recorded_events()->count("freeze-segment"), 1u);
  // Ends the recording that was begun just to move the other generation on.
  stop_and_transcribe(other.app);
}

// Destroying a pipeline doesn't wait for its worker; the thread is put aside and joined later, so
// no thread outlives the context.
TEST(Worker, ADroppedPipelinesWorkerIsJoinedAtExitWithItsCancelRaised) {
  Session s;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto dropped = start_chunk_pipeline(s.app, nullptr, nullptr, false,
                                      s.state()->chunk_pipeline_generation.load(), cancel);
  ASSERT_TRUE(dropped->sender.send(AudioChunk{std::vector<float>(16000, 0.1f), 0, 0, 16000}).ok());
  dropped.reset();  // never finished, as after a failed start or a cancel
  EXPECT_GE(retired_chunk_workers(s.app), 1u);
  join_retired_chunk_workers(s.app);
  EXPECT_EQ(retired_chunk_workers(s.app), 0u);
  // The flag is up by the time the join returns, so a worker busy with a chunk can stop early.
  EXPECT_TRUE(cancel->load());
}

TEST(Preview, ProvisionalTextWhileRecordingAndACleanStateAfter) {
  Session s(true);
  // Loaded in advance, so that loading doesn't use up the time in which the preview must appear.
  ASSERT_TRUE(get_or_load_model(s.app).ok());
  begin_recording(s.app, ProcessingMode::Standard);
  s.audio->capture->speak(0.1f, 2);
  // Waits at most 100 x 10 ms. Running out of time isn't reported here but by the check of seen
  // below.
  for (int i = 0; i < 100 && s.app.recorded_events()->count("preview-provisional") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop_and_transcribe(s.app);
  bool seen = false;
  for (auto& e : s.app.recorded_events()->events())
    if (e.event == "preview-provisional") {
      seen = true;
      // Two seconds of speech stay within the first chunk, so each provisional text belongs to
      // number 0.
      EXPECT_EQ(e.payload["seq"], 0);
      EXPECT_EQ(e.payload["text"], "hello world");
      EXPECT_TRUE(e.payload["highlights"].is_array());
    }
  EXPECT_TRUE(seen);
  auto st = s.state();
  // The snapshot is back at its starting values, so the next recording can't preview samples of
  // this one.
  EXPECT_EQ(st->preview_snapshot->snapshot.version, 0u);
  EXPECT_TRUE(st->preview_snapshot->snapshot.samples.empty());
  EXPECT_FALSE(*st->busy);
  EXPECT_GE(s.app.recorded_events()->count("preview-reset"), 1u);
}

// Follows one text through the three modes and shows which request reaches the model. If the model
// fails, the user's words come back untouched.
TEST(FinalStage, LanguageModelSteps) {
  Session s;
  // Standard: untouched, no model.
  auto out = run_pipeline(s.app, "plain", ProcessingMode::Standard);
  EXPECT_EQ(out.text, "plain");
  EXPECT_FALSE(out.llm_error);
  EXPECT_TRUE(s.llm->prompt_requests.empty() && s.llm->command_requests.empty());

  out = run_pipeline(s.app, "make it nice", ProcessingMode::Llm);
  EXPECT_EQ(out.text, "rewritten");

  // Command with a selection: transform prompt + instruction, selection as is.
  s.desk->set_field("text with  Sel ected ", " Sel ected ");
  out = run_pipeline(s.app, "uppercase it", ProcessingMode::Command);
  ASSERT_EQ(s.llm->command_requests.size(), 1u);
  // With a selection the spoken words join the prompt and the selection is the input. Without one,
  // as below, the spoken words are the input themselves.
  EXPECT_EQ(s.llm->command_requests[0].first,
            std::string(kSelectionTransformPrompt) + "\n\nUser instruction: uppercase it");
  EXPECT_EQ(s.llm->command_requests[0].second, " Sel ected ");

  // Only spaces selected, or a failed capture: a plain voice request.
  for (bool capture_fails : {false, true}) {
    s.desk->set_field("   ", "   ");
    // The capture presses a copy shortcut, so failing the C key makes it fail.
    if (capture_fails) s.desk->fail_key_once(platform::keys::kC, true, "boom");
    (void)run_pipeline(s.app, "what time is it", ProcessingMode::Command);
    EXPECT_EQ(s.llm->command_requests.back().first, kVoiceAssistantPrompt);
    EXPECT_EQ(s.llm->command_requests.back().second, "what time is it");
  }
  // The lengths pin both prompts, so an unintended edit fails here.
  EXPECT_EQ(std::string(kVoiceAssistantPrompt).size(), 792u);
  EXPECT_EQ(std::string(kSelectionTransformPrompt).size(), 484u);

  s.llm->failure = "model offline";
  for (auto mode : {ProcessingMode::Llm, ProcessingMode::Command}) {
    out = run_pipeline(s.app, "keep me byte for byte ", mode);
    // The trailing space is kept as well; the error is reported beside the text and not in place
    // of it.
    EXPECT_EQ(out.text, "keep me byte for byte ");
    EXPECT_EQ(out.llm_error, "model offline");
  }
}

TEST(FinalStage, HesitationsAndFormattingAroundTheModel) {
  Session s;
  // Rules that end the text with a full stop; their loading fails once
  // FormattingFails is registered.
  struct FormattingFails {};
  // Starts from the session's fakes and replaces the two formatting calls, so the other
  // dependencies keep working.
  auto deps = Session::fake_dependencies();
  deps.load_formatting_settings =
      [](const AppHandle& a) -> Result<formatting::FormattingSettings> {
    // The type has no content; its presence in the app state is the switch.
    if (a.state().get<FormattingFails>()) return Error("bad json");
    return formatting::FormattingSettings();
  };
  deps.apply_formatting_rules = [](const AppHandle&, const std::string& t,
                                   const formatting::FormattingSettings&) { return t + "."; };
  set_pipeline_dependencies(s.app, deps);
  s.set([](settings::AppSettings& a) { a.remove_hesitations = true; });
  auto out = process_transcript(s.app, "um so um yes", ProcessingMode::Standard);
  ASSERT_TRUE(out.ok());
  // The order shows in the result: both hesitations go first, leaving "so yes", and formatting
  // then adds the full stop.
  EXPECT_EQ(out->text, "so yes.");
  // Blank text passes straight through: no model request, and no full stop from the rules.
  out = process_transcript(s.app, "   ", ProcessingMode::Llm);
  EXPECT_EQ(out->text, "   ");
  EXPECT_TRUE(s.llm->prompt_requests.empty());
  s.app.state().manage(std::make_shared<FormattingFails>());
  log::Capture logs;
  // Rules that can't be loaded cost the formatting, not the text.
  EXPECT_EQ(apply_formatting_rules_to_text(s.app, "as is"), "as is");
  EXPECT_TRUE(logs.contains("Failed to load formatting rules: bad json. Skipping."));
}

}  // namespace
}  // namespace quorril::audio
