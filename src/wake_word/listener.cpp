/*
 * Listens to the microphone on a background thread, transcribes what the voice gate passes on and
 * hands the text to the wake word handler. Starting creates a run record and a thread; the thread
 * first joins the previous run, then streams until it is stopped or the stream ends, and decides
 * whether to restart. Audio callbacks feed the gate, which reaches the loop through a message
 * channel and a shared snapshot of the speech in progress. Stopping only raises the run's flag, so
 * every slow step is followed by a look at it.
 */
#include "wake_word/listener.h"

#include <algorithm>
#include <chrono>

#include "core/log.h"
#include "settings/settings.h"
#include "shortcuts/dependencies.h"
#include "wake_word/types.h"
#include "wake_word/vad.h"
#include "wake_word/wake_word.h"
#include "core/dependency_record.h"

namespace quorril::wake_word {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

template <typename T>
T& registered(const AppHandle& app) {
  auto s = app.state().get<T>();
  if (!s) {
    app.state().manage(std::make_shared<T>());
    // Read back after registering, so the caller gets the instance that the state holds.
    s = app.state().get<T>();
  }
  return *s;
}

// Stopped means the stop flag was seen. Died means a stream that had delivered broke off and is
// restarted at once; Failed goes through the back-off.
enum class RunEnd { Stopped, Died, Failed };

struct RunResult {
  RunEnd end;
  std::string error;
};

// Blocks the listener thread for the life of one stream. The device callbacks only feed the gate
// or raise the error flag; transcription and handling happen in the loop below.
RunResult run_stream(const AppHandle& app, const std::vector<WakeWordPhrase>& phrases,
                     WakeWordState& st, ListenerRun& run) {
  auto fail = [](std::string e) { return RunResult{RunEnd::Failed, std::move(e)}; };
  // The cached device is preferred; the host's default is asked for only when there is none.
  std::shared_ptr<platform::InputDevice> device = listener_dependencies(app).cached_input_device(app);
  if (!device) {
    if (auto host = app.state().get<platform::AudioHost>()) {
      if (auto d = host->default_input_device()) device = *d;
    }
  }
  if (!device) return fail("No default input device available");
  if (!device->is_input()) return fail("No input config: the device cannot capture");
  auto config = device->default_input_config();
  if (!config.ok()) return fail("No input config: " + config.error().full());
  const uint32_t rate = config->sample_rate;
  const uint32_t channels = config->channels;
  if (config->format != platform::SampleFormat::F32 &&
      config->format != platform::SampleFormat::I16) {
    return fail("Unsupported sample format: " +
                std::string(platform::sample_format_name(config->format)));
  }

  // Shared ownership, because the callbacks keep using these for as long as the stream holds them.
  auto snapshot = std::make_shared<CaptureSnapshot>();
  auto channel = std::make_shared<VadChannel>();
  auto stream_error = std::make_shared<std::atomic<bool>>(false);
  auto vad = std::make_shared<WakeWordVad>(rate, snapshot, channel, SteadyClock::now());
  auto stop = run.stop;
  platform::InputDataCallback data;
  if (config->format == platform::SampleFormat::F32) {
    data = std::function<void(std::span<const float>)>(
        [vad, stop, channels](std::span<const float> block) {
          // Audio is dropped as soon as a stop is requested, even though the stream closes only
          // when the loop ends.
          if (stop->load()) return;
          vad->process_chunk(block, channels, SteadyClock::now());
        });
  } else {
    data = std::function<void(std::span<const int16_t>)>(
        [vad, stop, channels](std::span<const int16_t> block) {
          if (stop->load()) return;
          auto f = i16_to_f32(block);
          vad->process_chunk(f, channels, SteadyClock::now());
        });
  }
  platform::StreamErrorCallback on_error = [stream_error](const std::string& e) {
    QLOG_ERROR(kWakeWordTarget, "Wake word stream error: {}", e);
    stream_error->store(true);
  };
  // Asks for fixed blocks of 4096 frames, about 85 ms at 48000 Hz. A device that refuses them gets
  // a second try with its own default size.
  auto stream = device->build_input_stream(*config, 4096u, data, on_error);
  if (!stream.ok()) {
    QLOG_DEBUG("quorril_lib::audio::helpers",
               "Fixed capture buffer ({} frames) rejected: {}, falling back to default", 4096,
               stream.error().full());
    stream = device->build_input_stream(*config, std::nullopt, data, on_error);
    if (!stream.ok()) return fail(stream.error().full());
  }
  if (auto r = (*stream)->start(); !r.ok())
    return fail("Failed to start wake word stream: " + r.error().full());

  // Raised only once the stream plays; stop_wake_word_listener reads it to decide whether to
  // announce the end.
  st.active->store(true);
  QLOG_TRACE(kWakeWordTarget, "Wake word listener loop running (sample_rate={})", rate);
  const size_t early_min = static_cast<size_t>(vad->sizes().pre_roll_len);
  auto last_audio_at = SteadyClock::now();
  auto last_early_check_at = last_audio_at;
  // True while early checks of the current speech are spaced out; false lets the next one run
  // without waiting.
  bool early_paced = false;
  bool heard = false;  // the gate has sent something since the stream started
  RunResult result{RunEnd::Stopped, {}};
  while (true) {
    if (stop->load()) break;
    // The 50 ms limit lets the loop notice a stop, a stream error or growing speech when no
    // message arrives.
    auto message = channel->receive_for(50ms);
    if (message) {
      // A message of any kind proves the stream is alive, not just a finished segment.
      last_audio_at = SteadyClock::now();
      heard = true;
      if (auto* seg = std::get_if<Segment>(&*message)) {
        if (stop->load()) break;
        auto t = transcribe_wake_word_segment(app, seg->samples, rate);
        if (stop->load()) break;  // stopped while transcribing: no action any more
        if (t) {
          QLOG_TRACE(kWakeWordTarget,
                     "Wake word segment transcription: \"{}\" (normalized: \"{}\")", t->first,
                     t->second);
          (void)handle_wake_word(app, t->first, t->second, phrases, "segment");
        }
        early_paced = false;
      }
      // Waiting messages are handled before the checks below, so segments already queued are not
      // lost to a stream error.
      continue;
    }
    if (stream_error->load()) {
      QLOG_WARN(kWakeWordTarget, "Wake word stream error detected, exiting listener loop");
      result.end = RunEnd::Died;
      break;
    }
    if (SteadyClock::now() - last_audio_at >= 10s) {
      QLOG_TRACE(kWakeWordTarget, "No audio data received for {}s, stream presumed dead", 10);
      result.end = RunEnd::Died;
      break;
    }
    std::vector<float> copy;
    {
      // Does not wait for the mutex: when it is taken, the copy stays empty and this turn is
      // skipped. Copying lets the slow transcription run without the lock.
      std::unique_lock lock(snapshot->mu, std::try_to_lock);
      if (lock.owns_lock() && snapshot->capturing && snapshot->samples.size() >= early_min &&
          early_min > 0) {
        copy = snapshot->samples;
      }
    }
    if (copy.empty()) {
      early_paced = false;
      continue;
    }
    const auto now = SteadyClock::now();
    // Backdating makes the first check of new speech run at once. With speech ready at 0 ms and no
    // match, the next check waits until at least 300 ms.
    if (!early_paced) last_early_check_at = now - 300ms;
    if (now - last_early_check_at < 300ms) {
      early_paced = true;
      continue;
    }
    // Holds the time before the transcription, so one that takes 400 ms has already used up the
    // wait for the next check.
    last_early_check_at = now;
    auto t = transcribe_wake_word_segment(app, copy, rate);
    if (stop->load()) break;
    if (!t) {
      early_paced = true;
      continue;
    }
    QLOG_TRACE(kWakeWordTarget, "Wake word early check: \"{}\" (normalized: \"{}\")", t->first,
               t->second);
    if (handle_wake_word(app, t->first, t->second, phrases, "early")) {
      // Drops what was queued during the transcription, so a segment already waiting does not
      // trigger the phrase a second time.
      channel->drain();
      early_paced = false;
    } else {
      early_paced = true;
    }
  }
  // The stream is closed before the run is marked over, so the next run, which joins this thread,
  // finds the microphone released.
  stream->reset();
  st.active->store(false);
  // A stream that dies before the gate has sent anything (it sends at least
  // every 2 s) never worked: it counts as a failure, so the back-off paces
  // the next attempts instead of reopening it many times a second.
  if (result.end == RunEnd::Died && !heard)
    return fail("The input stream ended before delivering audio");
  return result;
}

// Sleeps `pause` in short steps, ending early when the run is stopped.
void pause_unless_stopped(const AppHandle& app, std::chrono::milliseconds pause,
                          const std::atomic<bool>& stop) {
  auto left = pause;
  while (left > 0ms && !stop.load()) {
    // A pause of 120 ms is slept as 50, 50 and 20, so a stop is seen within about 50 ms.
    const auto step = std::min<std::chrono::milliseconds>(left, 50ms);
    app.clock()->sleep_for(step);
    left -= step;
  }
}

// Ends the run: marks it over and, when it is still the newest one, lowers
// `running`.
void end_run(WakeWordState& st, ListenerRun& run) {
  std::lock_guard lock(st.mu);
  run.ended.store(true);
  // A newer run may already have raised the flag for itself; an older one must not lower it.
  if (st.current.get() == &run) st.running->store(false);
}

void listener_loop(AppHandle app, std::vector<WakeWordPhrase> phrases,
                   std::shared_ptr<ListenerRun> run, std::shared_ptr<ListenerRun> previous) {
  WakeWordState& st = wake_word_state(app);
  // The run before this one may still be finishing a transcription; it ends
  // within one loop turn of its stop, and never opens the microphone again.
  if (previous && previous->thread.joinable()) previous->thread.join();
  previous.reset();
  // A stop may have arrived during the join; the microphone is then never opened.
  if (run->stop->load()) {
    end_run(st, *run);
    QLOG_DEBUG(kWakeWordTarget, "Wake word listener thread exited");
    return;
  }
  RunResult r = run_stream(app, phrases, st, *run);
  // Must come before any restart: start_wake_word_listener would still take this run for a live
  // one and return without starting another.
  end_run(st, *run);
  if (run->stop->load()) {
    QLOG_DEBUG(kWakeWordTarget, "Wake word listener thread exited");
    return;
  }
  if (r.end != RunEnd::Failed) {
    st.start_failures->store(0);
    QLOG_TRACE(kWakeWordTarget, "Wake word stream died, restarting listener");
    // The new run receives this one as its predecessor and joins it, so this thread has to return
    // right after.
    start_wake_word_listener(app);
    return;
  }
  QLOG_ERROR(kWakeWordTarget, "Wake word listener error: {}", r.error);
  const uint32_t n = st.start_failures->fetch_add(1) + 1;
  if (n <= 4) {
    // Failures 1 to 4 wait 500, 1000, 2000 and 4000 ms; the fifth gives up, so the 30-second cap
    // is not reached.
    const auto pause = std::min<std::chrono::milliseconds>(500ms * (1u << (n - 1)), 30000ms);
    pause_unless_stopped(app, pause, *run->stop);
    if (run->stop->load()) {
      QLOG_DEBUG(kWakeWordTarget, "Wake word listener stopped during backoff, not restarting");
    } else {
      // Goes through resume and not start, so a setting switched off during the pause is
      // respected.
      resume_wake_word_listener(app);
    }
    return;
  }
  QLOG_WARN(
      kWakeWordTarget,
      "Wake word listener failed {} times in a row, giving up. The microphone may be unavailable.",
      n);
  (void)app.events()->emit_all("wake-word-listening", false);
}

}  // namespace

WakeWordState::~WakeWordState() {
  std::shared_ptr<ListenerRun> last;
  {
    std::lock_guard lock(mu);
    // Taken out under the lock but joined without it: the ending thread needs the same mutex in
    // end_run, and joining while holding it would deadlock.
    last = std::move(current);
  }
  if (!last) return;
  last->stop->store(true);
  if (!last->thread.joinable()) return;
  if (last->thread.get_id() == std::this_thread::get_id()) {
    // The run's handle was the context's last one: the listener thread is
    // destroying this state itself, cannot join itself, and ends as it
    // returns (the run record it uses is kept alive by its own reference).
    last->thread.detach();
  } else {
    last->thread.join();  // which has joined every run before it
  }
}

void set_listener_dependencies(const AppHandle& app, const ListenerDependencies& deps) {
  store_dependency_record(app, deps);
}

const ListenerDependencies& listener_dependencies(const AppHandle& app) {
  return stored_dependency_record<ListenerDependencies>(app);
}
WakeWordState& wake_word_state(const AppHandle& app) { return registered<WakeWordState>(app); }

void start_wake_word_listener(const AppHandle& app) {
  WakeWordState& st = wake_word_state(app);
  auto live = [](const std::shared_ptr<ListenerRun>& run) {
    return run && !run->stop->load() && !run->ended.load();
  };
  {
    std::lock_guard lock(st.mu);
    // A stopped run whose stream still plays is not the listener any more:
    // the new run waits for it to end.
    if (live(st.current)) {
      QLOG_DEBUG(kWakeWordTarget, "Wake word listener already active");
      return;
    }
  }
  // Settings are loaded without holding the mutex, so a stop or an ending run does not wait for
  // them. That gap is why the check is repeated below.
  auto phrases = build_wake_word_phrases(settings::load_settings(app),
                                         shortcuts::shortcut_dependencies(app).load_llm_settings(app));
  if (phrases.empty()) {
    QLOG_WARN(kWakeWordTarget, "No wake words configured, listener not started");
    return;
  }
  {
    std::lock_guard lock(st.mu);
    // Checked again: another start may have spawned a run meanwhile.
    if (live(st.current)) {
      QLOG_DEBUG(kWakeWordTarget, "Wake word listener already active");
      return;
    }
    auto run = std::make_shared<ListenerRun>();
    std::shared_ptr<ListenerRun> previous = std::move(st.current);
    st.current = run;
    st.running->store(true);
    // The thread owns a reference to its own record, so the flags stay valid until it returns. The
    // handle is assigned under the mutex, so a later start sees it complete before passing it on
    // to be joined.
    run->thread = std::thread([app, phrases = std::move(phrases), run, previous]() mutable {
      listener_loop(app, std::move(phrases), std::move(run), std::move(previous));
    });
  }
  (void)app.events()->emit_all("wake-word-listening", true);
  QLOG_TRACE(kWakeWordTarget, "Wake word listener started");
}

void stop_wake_word_listener(const AppHandle& app) {
  WakeWordState& st = wake_word_state(app);
  // Clears the failure count, so the next start has all its retries again.
  st.start_failures->store(0);
  bool was_active = false;
  {
    std::lock_guard lock(st.mu);
    // Set even when no stream is playing, which also cancels a run that is waiting for its
    // predecessor or sitting out a back-off.
    if (st.current) st.current->stop->store(true);
    was_active = st.active->load();
  }
  if (!was_active) {
    QLOG_DEBUG(kWakeWordTarget, "Wake word listener already inactive");
    return;
  }
  // Not joined here: the run ends on its own within one loop turn, and the
  // next run waits for it before it opens the microphone.
  (void)app.events()->emit_all("wake-word-listening", false);
  QLOG_INFO(kWakeWordTarget, "Wake word listener stopped");
}

void resume_wake_word_listener(const AppHandle& app) {
  if (!settings::load_settings(app).wake_word_enabled) return;
  QLOG_DEBUG(kWakeWordTarget, "Resuming wake word listener");
  start_wake_word_listener(app);
}

// Gives the raw text and its normalized form, or nothing when the audio is too short or the
// transcription fails; callers then just go on listening.
std::optional<std::pair<std::string, std::string>> transcribe_wake_word_segment(
    const AppHandle& app, const std::vector<float>& samples, uint32_t rate) {
  const ListenerDependencies& deps = listener_dependencies(app);
  std::vector<float> at16 = rate == 16000 ? samples : deps.resample_to_model_rate(app, samples, rate);
  // 1600 samples are 0.1 seconds at 16000 Hz; shorter audio is not transcribed.
  if (at16.size() < 1600) return std::nullopt;
  auto text = deps.transcribe(app, at16);
  if (!text.ok()) {
    QLOG_WARN(kWakeWordTarget, "Wake word transcription failed: {}", text.error().full());
    return std::nullopt;
  }
  return std::make_pair(*text, normalize_phrase(*text));
}

}  // namespace quorril::wake_word
