// The wake-word listener: while voice mode is on, one thread keeps the
// microphone open, cuts utterances with the voice-activity gate (vad.h),
// transcribes them with the shared engine and hands each transcript to the
// phrase matcher (wake_word.h), which runs the phrase's action on this same
// thread. A dead stream is restarted; a stream that cannot be opened is
// retried after 0.5, 1, 2 and 4 s and given up after the fifth failure.
//
// Owner: WakeWordState (managed). stop_wake_word_listener() raises the run's
// stop flag and returns at once: it is called from the user-interface thread,
// which must not wait for an utterance being transcribed. The thread checks
// the flag at least every 50 ms plus the time of one transcription or action.
// A new run first waits, on its own thread, for the run before it to end, so
// one listener thread at most works at any time, whatever the order of
// start, stop and resume. The state's destructor stops and joins the last run.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/app.h"
#include "core/result.h"
#include "platform/audio.h"

namespace quorril::wake_word {

// One spawned listener thread and its stop flag.
struct ListenerRun {
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> ended{false};  // the run is over (the thread may still be returning)
  std::thread thread;              // joined by the next run, or by ~WakeWordState
};

struct WakeWordState {
  std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<uint32_t>> start_failures =
      std::make_shared<std::atomic<uint32_t>>(0);
  // Raised from the spawn until the newest run ends.
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  std::mutex mu;                         // guards `current`
  std::shared_ptr<ListenerRun> current;  // the newest run
  ~WakeWordState();
};

// What the listener needs of the audio and transcription areas above it.
// The application fills the record once at start-up (src/app); tests set
// exactly the entries they need. Every entry is a plain function of the
// application handle, so the record never holds the handle it is stored in.
// Defaults: no cached device, no resampling (only 16 kHz audio is used), no
// engine.
struct ListenerDependencies {
  std::shared_ptr<platform::InputDevice> (*cached_input_device)(const AppHandle&) =
      [](const AppHandle&) { return std::shared_ptr<platform::InputDevice>(); };
  std::vector<float> (*resample_to_model_rate)(const AppHandle&, const std::vector<float>& samples,
                                               uint32_t rate) =
      [](const AppHandle&, const std::vector<float>& s, uint32_t rate) {
        return rate == 16000 ? s : std::vector<float>{};
      };
  // 16 kHz samples to text, loading the engine on first use.
  Result<std::string> (*transcribe)(const AppHandle&, const std::vector<float>& samples) =
      [](const AppHandle&, const std::vector<float>&) -> Result<std::string> {
    return Error("Engine not loaded");
  };
};

// Stores the record (replacing an earlier one). Call before the listener
// starts.
void set_listener_dependencies(const AppHandle& app, const ListenerDependencies& deps);

// The stored record; the defaults when none is stored.
const ListenerDependencies& listener_dependencies(const AppHandle& app);

WakeWordState& wake_word_state(const AppHandle& app);

void start_wake_word_listener(const AppHandle& app);
void stop_wake_word_listener(const AppHandle& app);
void resume_wake_word_listener(const AppHandle& app);

// Resamples to 16 kHz when needed and transcribes; nothing for less than
// 0.1 s of audio or on a failure (logged). The text and its normalised form.
std::optional<std::pair<std::string, std::string>> transcribe_wake_word_segment(
    const AppHandle& app, const std::vector<float>& samples, uint32_t rate);

}  // namespace quorril::wake_word
