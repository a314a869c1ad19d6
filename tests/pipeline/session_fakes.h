// Fakes of what the pipeline needs of other areas, for the session tests: an engine that
// answers from a script, a capture whose "recorder thread" is the test
// itself, an overlay and a language model that record what they were asked.
#pragma once

#include <cmath>
#include <cstdlib>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "pipeline/audio.h"
#include "pipeline/chunking.h"
#include "pipeline/dependencies.h"
#include "pipeline/text_utils.h"
#include "core/fs.h"
#include "dictionary/store.h"
#include "history/history.h"
#include "platform/memory/fake_desktop.h"
#include "platform/memory/fake_windows.h"
#include "settings/settings.h"
#include "shortcuts/state.h"
#include "wav_fixture.h"

namespace quorril::testing {

using namespace quorril::audio;

// A one-shot gate: threads wait() until open().
class Gate {
 public:
  // The flag changes under the mutex, so a waiter cannot check it, find it closed and then miss
  // the notification. Nothing sets it back to false: once opened, the gate lets later waiters
  // straight through.
  void open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock l(mu_);
    // The predicate covers a gate that was opened before this call as well as a spurious wake-up.
    cv_.wait(l, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// An engine that stores the audio of each transcribe() call and hands it to a replaceable
// function. The stored vectors have no lock, so a test should read them once the transcribing it
// started has ended.
class FakeEngine final : public TranscriptionEngine {
 public:
  // Answers every call; the default says "hello world" for any audio.
  std::function<Result<Transcript>(const std::vector<float>&)> answer =
      [](const std::vector<float>&) {
        // The spaces around the text are deliberate: the dictation tests expect "hello world" in
        // the field, so they also prove that the pipeline trims what the engine returns.
        return Result<Transcript>(Transcript{" hello world ", {{"hello", 0.9f}, {"world", 0.9f}}});
      };
  std::vector<std::vector<float>> calls;
  std::vector<std::string> boost;
  bool has_loaded_model() const override { return true; }
  void set_boost_words(const std::vector<std::string>& w) override { boost = w; }
  Result<Transcript> transcribe(const std::vector<float>& s) override {
    // Recorded before the answer runs, so the audio is on file even while an answer blocks on a
    // gate.
    calls.push_back(s);
    return answer(s);
  }
};

// Hands out fake engines and counts the loads. Replace make before the model is first loaded,
// because an engine already handed out keeps the answer it was made with.
class FakeEngineProvider {
 public:
  // Atomic because several threads may ask for the model at once; the model cache test runs four
  // and expects a single load.
  std::atomic<int> loads{0};
  // Empty means success. A test sets it to make the lookup fail and clears it to let a retry
  // through.
  std::string dir_failure;
  std::function<std::unique_ptr<FakeEngine>()> make = [] { return std::make_unique<FakeEngine>(); };
  // Not owned. It is null until the first load and then valid only as long as the caller of
  // load_engine keeps that engine.
  FakeEngine* last = nullptr;
  Result<std::filesystem::path> resolve_model_dir(const AppHandle&) {
    if (!dir_failure.empty()) return Error(dir_failure);
    return std::filesystem::path("/models/demo");
  }
  std::optional<std::filesystem::path> find_tokenizer(const AppHandle&) {
    return std::nullopt;
  }
  Result<std::unique_ptr<TranscriptionEngine>> load_engine(const AppHandle&,
                                                           const std::filesystem::path&,
                                                           const std::optional<std::filesystem::path>&) {
    ++loads;
    // The pause makes a load slow enough for concurrent callers to overlap, so a cache that let
    // two of them load would show up in the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto e = make();
    // The raw pointer has to be taken before the next line moves ownership to the caller.
    last = e.get();
    return std::unique_ptr<TranscriptionEngine>(std::move(e));
  }
};

// What the recorder thread does, done by the test: each call to speak()
// feeds the chunker in 33 ms blocks; releasing the stream pushes the last
// chunk; finalising writes the WAV file.
class FakeCapture final : public Capture {
 public:
  // What a test wants to inspect after the pipeline has destroyed the capture. FakeAudio holds a
  // second reference, so these values outlive the FakeCapture that wrote them.
  struct Shared {
    std::mutex mu;
    std::vector<float> all;
    bool released = false, finalized = false, started = false;
    std::optional<uint8_t> lowered;
    bool restored = false;
  };
  FakeCapture(CaptureRequest req, uint32_t rate, std::shared_ptr<Shared> sh,
              std::string start_failure, std::string finalize_failure)
      : req_(std::move(req)),
        rate_(rate),
        sh_(std::move(sh)),
        start_failure_(std::move(start_failure)),
        finalize_failure_(std::move(finalize_failure)) {
    // Without a chunk target there is no chunker, and the speak functions then only collect
    // samples for the WAV file.
    if (req_.chunks) chunker_.emplace(req_.chunks, rate_, req_.preview);
    // The chunker must be built from the request first. Clearing the request's own handle leaves
    // the chunker as the only member that can still hold one, so dropping the chunker in
    // release_stream() lets go of it.
    req_.chunks.reset();
    // An empty WAV file exists from the moment the capture opens. That gives the tests of
    // cancelled and failed starts a real file whose removal they can check.
    write_wav(req_.wav_path, {}, rate_);
  }
  // Feeds a constant level, which for a non-negative value is also its RMS, so it goes to the
  // chunker as is. The lock is the one release_stream() takes, so a release cannot cut in halfway
  // through the feeding.
  void speak(float level, double seconds) {
    std::lock_guard l(sh_->mu);
    // At 16000 Hz a block is 16000 * 33 / 1000 = 528 samples. One second gives 30 full blocks
    // (15840 samples) and a last one of 160, which the min() below cuts to size.
    size_t total = static_cast<size_t>(seconds * rate_), block = rate_ * 33 / 1000;
    for (size_t done = 0; done < total; done += block) {
      size_t n = std::min(block, total - done);
      sh_->all.insert(sh_->all.end(), n, level);
      if (chunker_) {
        // The samples go into the buffer before step(), so that the chunker decides on a buffer
        // that already holds the block whose level it is given.
        chunker_->buffer.insert(chunker_->buffer.end(), n, level);
        chunker_->step(level);
      }
    }
  }
  // Feeds recorded samples as the recorder thread would, 33 ms at a time.
  void speak_samples(const std::vector<float>& samples) {
    std::lock_guard l(sh_->mu);
    size_t block = rate_ * 33 / 1000;
    for (size_t at = 0; at < samples.size(); at += block) {
      size_t n = std::min(block, samples.size() - at);
      double sum = 0;
      // Summed in double so that adding many small squares loses little precision.
      for (size_t i = 0; i < n; ++i) sum += double(samples[at + i]) * samples[at + i];
      sh_->all.insert(sh_->all.end(), samples.begin() + at, samples.begin() + at + n);
      if (chunker_) {
        chunker_->buffer.insert(chunker_->buffer.end(), samples.begin() + at,
                                samples.begin() + at + n);
        // The block's RMS: samples 0.5, -0.5, 0.5, -0.5 give a sum of 1.0, a mean of 0.25 and a
        // level of 0.5. The loop condition guarantees n is at least 1, so the division is defined.
        chunker_->step(static_cast<float>(std::sqrt(sum / n)));
      }
    }
  }
  uint32_t sample_rate() const override { return rate_; }
  Result<void> start() override {
    if (!start_failure_.empty()) return Error("Failed to start stream", Error(start_failure_));
    sh_->started = true;
    return {};
  }
  void lower_output(uint8_t percent) override { sh_->lowered = percent; }
  void release_stream() override {
    std::lock_guard l(sh_->mu);
    // Makes a second release harmless: the last chunk is pushed once only.
    if (sh_->released) return;
    sh_->released = true;
    // finish() has to come before the reset, or the audio still in the buffer would never become
    // the last chunk.
    if (chunker_) chunker_->finish();
    chunker_.reset();
  }
  Result<void> finalize() override {
    std::lock_guard l(sh_->mu);
    // On failure the empty file from the constructor stays as it is and finalized remains false.
    if (!finalize_failure_.empty()) return Error(finalize_failure_);
    std::vector<int16_t> pcm;
    // Samples must lie within -1 to 1 to fit 16 bits. The cast truncates: 0.1 becomes 3276.7 and
    // is stored as 3276.
    for (float f : sh_->all) pcm.push_back(static_cast<int16_t>(f * 32767));
    write_wav(req_.wav_path, pcm, rate_);
    sh_->finalized = true;
    return {};
  }
  void restore_output() override { sh_->restored = true; }

 private:
  CaptureRequest req_;
  uint32_t rate_;
  std::shared_ptr<Shared> sh_;
  std::optional<StandardChunker> chunker_;
  std::string start_failure_, finalize_failure_;
};

// Stands in for the audio side and opens the FakeCapture objects. Its hooks run on the calling
// thread in the middle of a pipeline step, which is how the tests place a stop or a second start
// at an exact point.
class FakeAudio {
 public:
  explicit FakeAudio(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::function<void()> on_ensure_dir, on_warm_up;
  std::function<void(Sound)> on_play;
  // For each of these an empty string means success. The last two are copied into a capture when
  // it opens, so changing them later affects the next capture, not the current one.
  std::string dir_failure, open_failure, start_failure, finalize_failure;
  std::vector<Sound> sounds;
  std::atomic<int> cleanups{0}, warmups{0};
  // Not owned, and dangling once the pipeline drops the capture. After a stop or cancel, read the
  // results through shared instead.
  FakeCapture* capture = nullptr;
  std::shared_ptr<FakeCapture::Shared> shared;
  // The request itself is moved into the capture, so only the path and whether each optional part
  // was present are kept.
  struct Seen {
    std::filesystem::path wav_path;
    bool chunks, preview, busy, wake_word_started;
  };
  std::vector<Seen> requests;

  Result<std::filesystem::path> ensure_recordings_dir(const AppHandle&) {
    // The hook runs before the failure check, so it can still set dir_failure for this very call.
    if (on_ensure_dir) on_ensure_dir();
    if (!dir_failure.empty()) return Error(dir_failure);
    std::filesystem::create_directories(dir_);
    return dir_;
  }
  Result<void> cleanup_recordings(const AppHandle&) {
    ++cleanups;
    return {};
  }
  void warm_up_sound_output(const AppHandle&) {
    ++warmups;
    if (on_warm_up) on_warm_up();
  }
  void play_sound(const AppHandle&, Sound s) {
    sounds.push_back(s);
    if (on_play) on_play(s);
  }
  Result<std::unique_ptr<Capture>> open_capture(const AppHandle&, CaptureRequest req) {
    // A failed open leaves no entry in requests, and capture and shared go on describing the
    // previous recording.
    if (!open_failure.empty()) return Error(open_failure);
    // This must read the request before the std::move below empties it.
    requests.push_back({req.wav_path, static_cast<bool>(req.chunks), static_cast<bool>(req.preview),
                        static_cast<bool>(req.busy), req.wake_word_started});
    shared = std::make_shared<FakeCapture::Shared>();
    // The fixed rate of 16000 is what the tests count in: three seconds of speech are 48000
    // samples.
    auto c = std::make_unique<FakeCapture>(std::move(req), 16000, shared, start_failure,
                                           finalize_failure);
    capture = c.get();
    return std::unique_ptr<Capture>(std::move(c));
  }
  std::vector<float> resample_to_model_rate(const AppHandle&, const std::vector<float>& s,
                                            uint32_t) {
    // Samples pass through unchanged whatever the rate, so a test can compare the engine's input
    // sample by sample.
    return s;
  }
  std::string clean_transcript(const AppHandle&, const std::string& text, bool remove) {
    if (!remove) return text;
    // Drops words that are exactly "um" and joins the rest with single spaces, so "um hello um
    // world" becomes "hello world". Text made up only of such words comes back empty.
    std::string out;
    for (auto& w : split_words(text))
      if (w != "um") out += (out.empty() ? "" : " ") + w;
    return out;
  }
  void restore_output_volume(const AppHandle&) { ++leftover_restores; }
  std::atomic<int> leftover_restores{0};

 private:
  std::filesystem::path dir_;
};

class FakeOverlay {
 public:
  // Guards calls and panels, which pipeline threads may write while a test counts. show_panel is
  // outside it and is meant to be set before the recording starts.
  std::mutex mu;
  std::vector<std::string> calls;
  bool show_panel = false;
  std::vector<PendingResult> panels;
  void note(std::string c) {
    std::lock_guard l(mu);
    calls.push_back(std::move(c));
  }
  // Compares whole strings, so a notice must be given with its event and text, as in
  // "notice:recording-error:Desk mic".
  size_t count(const std::string& c) {
    std::lock_guard l(mu);
    return std::count(calls.begin(), calls.end(), c);
  }
  void show_recording_overlay_if_enabled(const AppHandle&) { note("show"); }
  void hide_overlay_when_idle(const AppHandle&) { note("hide_when_idle"); }
  void hide_recording_overlay(const AppHandle&) { note("hide"); }
  void show_overlay_notice(const AppHandle&, const std::string& e, const std::string& t) {
    // An empty text still leaves the second colon, which is why a test looks for
    // "notice:paste-modifiers-held:".
    note("notice:" + e + ":" + t);
  }
  void overlay_after_recording_stop(const AppHandle&) { note("after_stop"); }
  void reset_mic_level(const AppHandle&) { note("reset_mic_level"); }
  void set_tray_recording(const AppHandle&, bool r) {
    note(r ? "tray:recording" : "tray:idle");
  }
  void emit_preview_reset(const AppHandle& app) {
    // Sent as an event through the application instead of being noted, so count() does not find
    // it.
    emit_to_overlay(app, "preview-reset", nullptr);
  }
  bool has_pending_result(const AppHandle&) { return false; }
  bool should_show_result_panel(const AppHandle&, const std::string&, const std::string&) {
    return show_panel;
  }
  void show_result_panel(const AppHandle&, const PendingResult& r) {
    std::lock_guard l(mu);
    panels.push_back(r);
  }
};

// Answers both kinds of request with the same reply or the same failure. Requests are stored
// before the failure check, so a failed one can still be inspected.
class FakeLanguageModel {
 public:
  std::mutex mu;
  std::vector<ProcessingMode> warmups;
  std::vector<std::pair<std::string, std::string>> command_requests;
  std::vector<std::string> prompt_requests;
  std::string failure;  // non-empty: every request fails
  std::string reply = "rewritten";
  void warmup(const AppHandle&, ProcessingMode m) {
    std::lock_guard l(mu);
    warmups.push_back(m);
  }
  Result<std::string> run_active_prompt_mode(const AppHandle&, const std::string& t) {
    std::lock_guard l(mu);
    prompt_requests.push_back(t);
    if (!failure.empty()) return Error(failure);
    return reply;
  }
  Result<std::string> command_mode(const AppHandle&, const std::string& sys,
                                   const std::string& user) {
    std::lock_guard l(mu);
    command_requests.emplace_back(sys, user);
    if (!failure.empty()) return Error(failure);
    return reply;
  }
  std::optional<std::string> active_prompt_name(const AppHandle&) { return "Polish"; }
};

// One application with every fake registered, the overlay window present and
// the desktop holding a text field.
struct Session {
  // Member order matters: the application and the audio fake are built from this path and the
  // desktop from the application's clock. Destruction runs in reverse, so the directory goes last.
  fs::TempDir dir;
  AppHandle app = AppHandle::for_test(dir.path());
  std::shared_ptr<platform::memory::FakeDesktop> desk =
      std::make_shared<platform::memory::FakeDesktop>(app.clock());
  std::shared_ptr<platform::memory::FakeWindows> windows =
      std::make_shared<platform::memory::FakeWindows>();
  std::shared_ptr<FakeEngineProvider> engines = std::make_shared<FakeEngineProvider>();
  std::shared_ptr<FakeAudio> audio =
      std::make_shared<FakeAudio>(dir.path() / "tmp" / "quorril_recordings");
  std::shared_ptr<FakeOverlay> overlay = std::make_shared<FakeOverlay>();
  std::shared_ptr<FakeLanguageModel> llm = std::make_shared<FakeLanguageModel>();
  std::shared_ptr<shortcuts::ShortcutState> keys = std::make_shared<shortcuts::ShortcutState>();
  std::shared_ptr<dictionary::Dictionary> words = std::make_shared<dictionary::Dictionary>();

  explicit Session(bool streaming_preview = false) {
    // The same desktop serves as clipboard and as key injector, so an injected paste can put the
    // clipboard's text into the field.
    app.state().manage<platform::Clipboard>(desk);
    app.state().manage<platform::InputInjector>(desk);
    app.state().manage<platform::WindowService>(windows);
    // The fakes are registered under their own concrete types, the ones registered() looks up.
    app.state().manage(engines);
    app.state().manage(audio);
    app.state().manage(overlay);
    app.state().manage(llm);
    set_pipeline_dependencies(app, fake_dependencies());
    app.state().manage(keys);
    app.state().manage(words);
    windows->add("recording_overlay");
    history::replace_in_memory_history(app, history::HistoryData{});
    set([&](settings::AppSettings& s) { s.streaming_preview = streaming_preview; });
  }
  // Every entry served by the fakes registered in the handle.
  static PipelineDependencies fake_dependencies() {
    // The entries capture nothing and find their fake through the handle on each call. That lets
    // this function be static, so a test can take the set, replace one entry and install it again.
    PipelineDependencies d;
    d.resolve_model_dir = [](const AppHandle& a) { return engines_of(a).resolve_model_dir(a); };
    d.find_tokenizer = [](const AppHandle& a) { return engines_of(a).find_tokenizer(a); };
    d.load_engine = [](const AppHandle& a, const std::filesystem::path& dir,
                       const OptionalPath& tokenizer) {
      return engines_of(a).load_engine(a, dir, tokenizer);
    };
    d.ensure_recordings_dir = [](const AppHandle& a) { return audio_of(a).ensure_recordings_dir(a); };
    d.cleanup_recordings = [](const AppHandle& a) { return audio_of(a).cleanup_recordings(a); };
    d.warm_up_sound_output = [](const AppHandle& a) { audio_of(a).warm_up_sound_output(a); };
    d.play_sound = [](const AppHandle& a, Sound sound) { audio_of(a).play_sound(a, sound); };
    d.open_capture = [](const AppHandle& a, CaptureRequest request) {
      return audio_of(a).open_capture(a, std::move(request));
    };
    d.resample_to_model_rate = [](const AppHandle& a, const std::vector<float>& samples,
                                  uint32_t rate) {
      return audio_of(a).resample_to_model_rate(a, samples, rate);
    };
    d.clean_transcript = [](const AppHandle& a, const std::string& text, bool remove) {
      return audio_of(a).clean_transcript(a, text, remove);
    };
    d.restore_output_volume = [](const AppHandle& a) { audio_of(a).restore_output_volume(a); };
    d.warmup_language_model = [](const AppHandle& a, ProcessingMode mode) {
      llm_of(a).warmup(a, mode);
    };
    d.run_active_prompt_mode = [](const AppHandle& a, const std::string& text) {
      return llm_of(a).run_active_prompt_mode(a, text);
    };
    d.command_mode = [](const AppHandle& a, const std::string& system, const std::string& user) {
      return llm_of(a).command_mode(a, system, user);
    };
    d.active_prompt_name = [](const AppHandle& a) { return llm_of(a).active_prompt_name(a); };
    d.show_recording_overlay_if_enabled = [](const AppHandle& a) {
      overlay_of(a).show_recording_overlay_if_enabled(a);
    };
    d.hide_overlay_when_idle = [](const AppHandle& a) { overlay_of(a).hide_overlay_when_idle(a); };
    d.hide_recording_overlay = [](const AppHandle& a) { overlay_of(a).hide_recording_overlay(a); };
    d.show_overlay_notice = [](const AppHandle& a, const std::string& event,
                               const std::string& text) {
      overlay_of(a).show_overlay_notice(a, event, text);
    };
    d.overlay_after_recording_stop = [](const AppHandle& a) {
      overlay_of(a).overlay_after_recording_stop(a);
    };
    d.reset_mic_level = [](const AppHandle& a) { overlay_of(a).reset_mic_level(a); };
    d.set_tray_recording = [](const AppHandle& a, bool recording) {
      overlay_of(a).set_tray_recording(a, recording);
    };
    d.emit_preview_reset = [](const AppHandle& a) { overlay_of(a).emit_preview_reset(a); };
    d.has_pending_result = [](const AppHandle& a) { return overlay_of(a).has_pending_result(a); };
    d.should_show_result_panel = [](const AppHandle& a, const std::string& kind,
                                    const std::string& text) {
      return overlay_of(a).should_show_result_panel(a, kind, text);
    };
    d.show_result_panel = [](const AppHandle& a, const PendingResult& result) {
      overlay_of(a).show_result_panel(a, result);
    };
    return d;
  }
  // The model found through the application's paths instead of the fake
  // engine: the engine entries at their defaults.
  void use_shipped_model() {
    auto d = fake_dependencies();
    // A default-constructed set carries the entries the application itself uses. Only the three
    // engine ones are taken over; the rest stay fake.
    const PipelineDependencies shipped;
    d.resolve_model_dir = shipped.resolve_model_dir;
    d.find_tokenizer = shipped.find_tokenizer;
    d.load_engine = shipped.load_engine;
    set_pipeline_dependencies(app, d);
  }
  // The fake registered in the handle (every Session registers all four).
  template <typename T>
  static T& registered(const AppHandle& a) {
    auto p = a.state().get<T>();
    // A reference cannot express "not registered", so a missing fake ends the program here. The
    // returned reference stays valid after p is gone because the Session also owns the object.
    if (!p) std::abort();
    return *p;
  }
  static FakeEngineProvider& engines_of(const AppHandle& a) {
    return registered<FakeEngineProvider>(a);
  }
  static FakeAudio& audio_of(const AppHandle& a) { return registered<FakeAudio>(a); }
  static FakeOverlay& overlay_of(const AppHandle& a) { return registered<FakeOverlay>(a); }
  static FakeLanguageModel& llm_of(const AppHandle& a) { return registered<FakeLanguageModel>(a); }
  // What the session left running (a delayed hide on the task runner, the
  // chunk worker of a start that failed or was cancelled) must not outlive the
  // fakes it uses, nor run on while the test program exits.
  ~Session() {
    // Runs in the destructor body, while all members still exist, so work that is just finishing
    // can still reach the fakes.
    app.tasks().stop();
    audio::join_retired_chunk_workers(app);
  }
  void set(const std::function<void(settings::AppSettings&)>& change) {
    auto r = settings::update_settings(app, [&](settings::AppSettings& s) {
      change(s);
      return true;
    });
    // Thrown so that a test does not run on with settings it failed to arrange.
    if (!r.ok()) throw std::runtime_error(r.error().full());
  }
  std::shared_ptr<AudioState> state() { return audio_state(app); }
  // Names in the order they were recorded, so a test can check that one event came before another.
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (auto& e : app.recorded_events()->events()) out.push_back(e.event);
    return out;
  }
  size_t files_in_recordings() {
    // With the error code a missing directory yields an empty range instead of an exception, so a
    // start that failed before creating the folder counts as 0 files.
    std::error_code ec;
    size_t n = 0;
    for (auto& e :
         std::filesystem::directory_iterator(dir.path() / "tmp" / "quorril_recordings", ec)) {
      (void)e;
      ++n;
    }
    return n;
  }
};

}  // namespace quorril::testing
