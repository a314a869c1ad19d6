/*
 * Shows provisional text while a recording is still running. start_streaming launches a thread
 * that polls the shared snapshot of samples, transcribes a new one with the shared engine,
 * corrects it with the dictionary and sends it to the overlay with its highlights.
 * stop_streaming_thread raises the thread's stop flag, joins it and clears the snapshot and busy
 * flag for the next recording. The thread handle and its stop flag in AudioState belong together
 * and are changed under streaming_thread_mu. The snapshot and the engine have their own mutexes,
 * which the preview loop does not hold at the same time.
 */
#include "pipeline/streaming.h"

#include <chrono>
#include <utility>

#include "pipeline/dependencies.h"
#include "formatting_rules/highlighter.h"
#include "pipeline/text_utils.h"
#include "core/log.h"
#include "dictionary/dictionary.h"
#include "dictionary/store.h"
#include "platform/process.h"

namespace quorril::audio {

namespace {

constexpr const char* kTarget = "quorril_lib::audio::streaming";

// What a preview thread owns for its lifetime. The shared pointers keep the snapshot and flags
// alive while it runs; words, formatting settings and the hesitation choice are copies fixed at
// the start.
struct PreviewInputs {
  AppHandle app;
  std::shared_ptr<SharedPreviewSnapshot> snapshot;
  std::shared_ptr<std::atomic<bool>> busy;
  std::shared_ptr<std::atomic<bool>> stop;
  uint32_t sample_rate;
  std::vector<std::string> words;
  formatting::FormattingSettings fmt_settings;
  bool remove_hesitations;
};

// Handles the latest snapshot, not each one: if the version goes from 3 to 7 during a
// transcription, the next round takes 7 and skips the rest. Because handled starts at 0, a
// snapshot with version 0 is not transcribed.
void run_streaming_preview(PreviewInputs in) {
  auto state = audio_state(in.app);
  const PipelineDependencies& deps = pipeline_dependencies(in.app);
  uint64_t handled = 0;
  while (!in.stop->load()) {
    std::optional<std::pair<std::vector<float>, uint64_t>> copy;
    {
      // The samples are copied so that the lock is not held during the slow transcription. A busy
      // round leaves handled unchanged, so the same version is tried again later; once copied, a
      // version is not retried, even if its transcription fails.
      std::lock_guard lock(in.snapshot->mu);
      const auto& snap = in.snapshot->snapshot;
      if (snap.version != handled && !in.busy->load()) {
        copy.emplace(snap.samples, snap.seq);
        handled = snap.version;
      }
    }
    if (copy) {
      // Only the samples are moved out of the pair; the sequence number in copy->second stays
      // valid for the event below.
      std::vector<float> samples = in.sample_rate == 16000
                                       ? std::move(copy->first)
                                       : deps.resample_to_model_rate(in.app, copy->first, in.sample_rate);
      std::optional<std::string> corrected;
      {
        // The engine is shared, so it is checked and used under one lock, held until the
        // dictionary correction is done. The boost words are set again before each transcription
        // because another user of the engine may have changed them.
        std::lock_guard lock(state->engine_mu);
        if (!state->engine) {
          QLOG_DEBUG(kTarget, "Engine not loaded for streaming transcription");
        } else {
          if (state->engine->has_loaded_model()) state->engine->set_boost_words(in.words);
          auto out = state->engine->transcribe(samples);
          if (!out.ok()) {
            QLOG_DEBUG(kTarget, "Streaming transcription error: {}", out.error().full());
          } else {
            std::string cleaned =
                deps.clean_transcript(in.app, trim_ws(out->text), in.remove_hesitations);
            if (!cleaned.empty())
              corrected = dictionary::apply_dictionary(cleaned, in.words, out->words);
          }
        }
      }
      if (corrected) {
        // Reads the dictionary again for the highlights, so a word added during the recording can
        // be marked, while boosting and correction keep the list from the start. This runs after
        // the engine mutex is released.
        auto fresh_words = dictionary::get_dictionary_words(in.app);
        auto h = formatting::compute_highlights(*corrected, in.fmt_settings, fresh_words);
        auto spans = nlohmann::json::array();
        for (const auto& s : h.spans) spans.push_back({{"start", s.start}, {"end", s.end}});
        emit_to_overlay(in.app, "preview-provisional",
                        {{"seq", copy->second}, {"text", h.text}, {"highlights", spans}});
      }
    }
    // Bounds the polling rate; it also means a stop request may wait about 30 ms, or longer when a
    // transcription is under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
}

void reset_snapshot(AudioState& state) {
  std::lock_guard lock(state.preview_snapshot->mu);
  state.preview_snapshot->snapshot = PreviewSnapshot{};
}

}  // namespace

// Any tracked thread is stopped first, and the snapshot is cleared before the new thread starts,
// so samples of an earlier recording are not previewed. Failures are logged, not returned: without
// a thread the recording simply has no preview.
void start_streaming(const AppHandle& app, AudioState& state, uint32_t sample_rate,
                     bool remove_hesitations) {
  bool tracked;
  {
    std::lock_guard lock(state.streaming_thread_mu);
    tracked = state.streaming_thread.has_value();
  }
  if (tracked) {
    QLOG_WARN(kTarget, "start_streaming called with a streaming thread still tracked");
    stop_streaming_thread(state);
  }
  const PipelineDependencies& deps = pipeline_dependencies(app);
  auto loaded = deps.load_formatting_settings(app);
  formatting::FormattingSettings fmt_settings;
  if (loaded.ok()) {
    fmt_settings = *loaded;
  } else {
    QLOG_WARN(kTarget, "Failed to load formatting settings for streaming: {}",
              loaded.error().full());
    fmt_settings = formatting::FormattingSettings{};
  }
  auto words = dictionary::get_dictionary_words(app);
  deps.emit_preview_reset(app);
  reset_snapshot(state);
  // Each preview thread has its own stop flag, so a start racing another
  // stops the thread it replaces without stopping its own.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  PreviewInputs in{app,         state.preview_snapshot, state.busy,   stop,
                   sample_rate, std::move(words),       fmt_settings, remove_hesitations};
  try {
    // Creating the thread may throw std::system_error, which the outer handler logs; the tracked
    // thread and flag are then still untouched. The inner handler is needed because an exception
    // leaving a thread function ends the whole process.
    std::thread t([in = std::move(in)]() mutable {
      platform::set_current_thread_name("streaming-preview");
      try {
        run_streaming_preview(std::move(in));
      } catch (const std::exception& e) {
        QLOG_ERROR(kTarget, "Streaming preview ended abnormally: {}", e.what());
      }
    });
    std::optional<std::thread> replaced;
    std::shared_ptr<std::atomic<bool>> replaced_stop;
    {
      // Thread and stop flag are swapped under one lock so that a stopper sees a matching pair. A
      // thread found here came from a concurrent start; it is joined after the lock is released,
      // as that can take as long as a transcription.
      std::lock_guard lock(state.streaming_thread_mu);
      replaced = std::move(state.streaming_thread);
      replaced_stop = std::exchange(state.streaming_stop, stop);
      state.streaming_thread = std::move(t);
    }
    QLOG_DEBUG(kTarget, "Streaming thread started");
    if (replaced && replaced->joinable()) {
      replaced_stop->store(true);
      replaced->join();
    }
  } catch (const std::system_error& e) {
    QLOG_ERROR(kTarget, "Failed to spawn streaming thread: {}", e.what());
  }
}

// The caller must not hold engine_mu or the snapshot mutex: the preview thread may be waiting for
// either, and the join would then not return. With no thread tracked, the call still clears the
// snapshot and busy flag. streaming_stop must already point to a flag.
void stop_streaming_thread(AudioState& state) {
  std::optional<std::thread> t;
  {
    std::lock_guard lock(state.streaming_thread_mu);
    state.streaming_stop->store(true);
    // A moved-from optional still counts as holding a value, so the reset is what makes has_value
    // report that no thread is tracked.
    t = std::move(state.streaming_thread);
    state.streaming_thread.reset();
  }
  if (t && t->joinable()) {
    t->join();
    QLOG_DEBUG(kTarget, "Streaming thread joined");
  }
  reset_snapshot(state);
  state.busy->store(false);
}

}  // namespace quorril::audio
