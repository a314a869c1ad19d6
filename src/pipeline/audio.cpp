/*
 * Runs a dictation from start to delivery. begin_recording claims the session, puts a chunk
 * pipeline in AudioState and lets install_recorder open the capture that feeds it.
 * stop_and_transcribe takes these pieces out again, waits for the text, processes, stores and
 * delivers it; cancel_audio_recording discards them. Two numbers keep overlapping calls apart: the
 * claim admits one session at a time, and the generation, raised by each start, stop and cancel,
 * tells a slow call that a newer one has come. WAV files go through a chunk pipeline of their own,
 * without a recorder or a claim.
 */
#include "pipeline/audio.h"

#include <fmt/chrono.h>

#include <cmath>
#include <system_error>

#include "pipeline/pipeline.h"
#include "pipeline/streaming.h"
#include "pipeline/text_utils.h"
#include "pipeline/wav_reader.h"
#include "core/log.h"
#include "dictionary/store.h"
#include "settings/settings.h"
#include "utils/input_session.h"

namespace quorril::audio {

namespace {

constexpr const char* kTarget = "quorril_lib::audio::audio";
constexpr const char* kPipelineTarget = "quorril_lib::audio::pipeline";
constexpr const char* kCleanTarget = "quorril_lib::audio::clean_recording";

// Gives the session claim back, only when it is still `claim`.
void release_claim(AudioState& state, uint64_t claim) {
  // compare_exchange_strong overwrites its first argument when it fails, so it gets a local copy.
  // A claim of 0 means that no recorder was found, and there is nothing to give back.
  uint64_t expected = claim;
  if (claim != 0) state.claim.compare_exchange_strong(expected, 0);
}

// The counter keeps two names from the same millisecond apart: at 5000 ms with the counter at 7
// the names are quorril-5000-7.wav and then quorril-5000-8.wav. A clock set before 1970 counts as
// 0.
std::string file_name_now(const AppHandle& app) {
  auto since = app.clock()->system_now().time_since_epoch();
  long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  if (ms < 0) ms = 0;
  return fmt::format("quorril-{}-{}.wav", ms,
                     audio_state(app)->recording_file_counter.fetch_add(1));
}

void remove_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

// Stops the capture of a recorder still in the slot: releases the stream and
// clears its start instant (the capture ends here).
void release_stream_of(AudioState& state) {
  // The recorder itself stays in the slot. stop_and_transcribe finalizes and removes it later,
  // once the stop sound was requested and the preview thread has ended.
  std::lock_guard lock(state.recorder_mu);
  if (state.recorder) {
    if (state.recorder->capture) state.recorder->capture->release_stream();
    state.recorder->started.reset();
  }
}

// The WAV file's duration in seconds and its size in bytes (0 and 0 when it
// cannot be read).
std::pair<double, uint64_t> measure_recording(const std::filesystem::path& path) {
  auto info = read_wav_info(path);
  if (!info.ok()) return {0.0, 0};
  double duration = 0.0;
  if (info->sample_rate != 0 && info->channels != 0) {
    // The sample count covers all channels: 96001 samples on 2 channels are 48000 frames, which at
    // 48000 Hz last 1.0 second. The odd last sample is dropped.
    const uint64_t frames = info->sample_count / info->channels;  // whole frames only
    duration = static_cast<double>(frames) / info->sample_rate;
  }
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  return {duration, ec ? 0 : static_cast<uint64_t>(size)};
}

const char* result_kind(ProcessingMode mode) {
  switch (mode) {
    case ProcessingMode::Llm:
      return "llm";
    case ProcessingMode::Command:
      return "command";
    default:
      return "standard";
  }
}

}  // namespace

AudioState::~AudioState() {
  // The flag has to be set before the join, because the preview thread would otherwise have no
  // signal to end and the join could wait forever.
  streaming_stop->store(true);
  if (!streaming_thread || !streaming_thread->joinable()) return;
  // The preview thread holds a handle: when it held the context's last one,
  // this runs on that thread, which cannot join itself and ends as it
  // returns (the flag it reads is its own).
  if (streaming_thread->get_id() == std::this_thread::get_id()) {
    streaming_thread->detach();
  } else {
    streaming_thread->join();
  }
}

std::shared_ptr<AudioState> audio_state(const AppHandle& app) {
  return app.state().obtain<AudioState>();
}

// These trigger codes are not the processing mode numbers: Llm is 2 here but 1 as a mode in
// overlay.h, so one must not be cast to the other. 0 and values above 3 give "None".
const char* fmt_recording_mode(uint8_t trigger) {
  switch (trigger) {
    case 1:
      return "Standard";
    case 2:
      return "Llm";
    case 3:
      return "Command";
    default:
      return "None";
  }
}

clipboard::PasteOptions paste_options(const settings::AppSettings& s) {
  clipboard::PasteOptions o;
  o.copy_to_clipboard = s.copy_to_clipboard;
  switch (s.paste_method) {
    case settings::PasteMethod::CtrlV:
      o.paste_method = clipboard::PasteMethod::CtrlV;
      break;
    case settings::PasteMethod::CtrlShiftV:
      o.paste_method = clipboard::PasteMethod::CtrlShiftV;
      break;
    case settings::PasteMethod::Direct:
      o.paste_method = clipboard::PasteMethod::Direct;
      break;
  }
  return o;
}

// ---- start ----------------------------------------------------------------------

std::variant<uint32_t, RecorderInstallError> install_recorder(const AppHandle& app,
                                                              uint64_t generation, uint64_t claim) {
  auto state = audio_state(app);
  const PipelineDependencies& deps = pipeline_dependencies(app);
  auto dir = deps.ensure_recordings_dir(app);
  if (!dir.ok()) {
    QLOG_ERROR(kTarget, "Failed to initialize recordings directory: {}", dir.error().full());
    return RecorderInstallError::RecordingsDirFailed;
  }
  std::string name = file_name_now(app);
  auto path = *dir / name;

  // Held from the generation check until the recorder is in its slot, including the wait for the
  // start sound. A concurrent stop therefore either raises the generation early enough for the
  // check below to see it, or waits at this mutex and then finds the complete recorder.
  std::lock_guard lock(state->recorder_mu);
  if (state->session_generation.load() != generation) {
    QLOG_DEBUG(kTarget, "Recorder start superseded before install; aborting");
    return RecorderInstallError::Superseded;
  }
  if (state->recorder) {
    QLOG_WARN(kTarget, "Already recording");
    return RecorderInstallError::AlreadyRecording;
  }
  CaptureRequest request;
  request.wav_path = path;
  request.wake_word_started = state->wake_word_started.load();
  {
    // chunk_pipeline_mu is taken while recorder_mu is held. Code that needs both must keep this
    // order, or two threads could block each other.
    std::lock_guard pl(state->chunk_pipeline_mu);
    if (state->chunk_pipeline) request.chunks = state->chunk_pipeline->sender;
  }
  auto settings = settings::load_settings(app);
  if (settings.streaming_preview) {
    request.preview = state->preview_snapshot;
    request.busy = state->busy;
  }
  auto capture = deps.open_capture(app, std::move(request));
  if (!capture.ok()) {
    QLOG_ERROR(kTarget, "Failed to initialize recorder: {}", capture.error().full());
    remove_quietly(path);
    return RecorderInstallError::CaptureFailed;
  }
  // Read again so that changes made while the capture was being opened count for the sound and the
  // volume.
  settings = settings::load_settings(app);
  deps.play_sound(app, Sound::Start);
  // The capture starts only after this wait, so the first 350 ms of the start sound do not get
  // into the recording.
  if (settings.sound_enabled) app.clock()->sleep_for(std::chrono::milliseconds(350));
  if (auto r = (*capture)->start(); !r.ok()) {
    QLOG_ERROR(kTarget, "Failed to start recording: {}", r.error().full());
    remove_quietly(path);
    return RecorderInstallError::StartFailed;  // the capture is released and joined here
  }
  // The start instant is taken after the capture has started, so the opening and the sound wait do
  // not count as recording time. The claim travels with the recorder, and whoever removes it from
  // the slot can release exactly that session.
  ActiveRecorder rec{app, std::move(capture).value(), app.clock()->steady_now(), claim};
  if (settings.lower_output_while_recording) {
    rec.capture->lower_output(settings.output_volume_while_recording);
  } else {
    // A level that an earlier run lowered and could not put back comes back
    // now, even with lowering switched off since (the lowering settles it
    // itself before lowering again).
    deps.restore_output_volume(app);
  }
  {
    // Stored only after a successful start, so a failed one, whose file was already removed,
    // leaves no name for a later stop to pick up.
    std::lock_guard fl(state->file_name_mu);
    state->file_name = name;
  }
  // Read now because the move below takes the capture out of rec.
  uint32_t rate = rec.capture->sample_rate();
  state->recorder = std::move(rec);
  return rate;
}

bool begin_recording(const AppHandle& app, ProcessingMode mode) {
  auto state = audio_state(app);
  // Refuse a second start before anything of the running session is touched.
  const uint64_t claim = state->claim_counter.fetch_add(1) + 1;
  // 0 stands for a free session, which is why the claim is the counter plus one: a counter of 4
  // gives claim 5. The exchange succeeds only while the slot holds 0, so of two simultaneous
  // starts one gets through.
  uint64_t free_slot = 0;
  if (!state->claim.compare_exchange_strong(free_slot, claim)) {
    QLOG_WARN(kTarget, "Already recording");
    return false;
  }
  // fetch_add returns the old value, so this session's generation is g + 1. With g = 7 the
  // recorder is installed for 8; if a stop raises the number to 9 first, install_recorder answers
  // Superseded.
  const uint64_t g = state->session_generation.fetch_add(1);
  state->active.store(true);
  state->processing_mode.store(mode);
  const PipelineDependencies& deps = pipeline_dependencies(app);
  if (mode != ProcessingMode::Standard) deps.warmup_language_model(app, mode);

  auto settings = settings::load_settings(app);
  std::shared_ptr<SharedPreviewSnapshot> preview;
  std::shared_ptr<std::atomic<bool>> busy;
  if (settings.streaming_preview) {
    preview = state->preview_snapshot;
    busy = state->busy;
  }
  const uint64_t id = state->chunk_pipeline_generation.fetch_add(1) + 1;
  auto pipeline = start_chunk_pipeline(app, preview, busy, true, id,
                                       std::make_shared<std::atomic<bool>>(false));
  // Kept only to compare addresses after a superseded start. It is never dereferenced, since a
  // stop may have taken and destroyed the pipeline by then.
  ChunkPipeline* mine = pipeline.get();
  {
    // Declared before the lock so that it is destroyed after the unlock, and ending an old
    // pipeline does not hold up others at the mutex. A start that failed at the capture leaves its
    // pipeline in the slot, and the next start clears it out here.
    std::unique_ptr<ChunkPipeline> stale;
    std::lock_guard lock(state->chunk_pipeline_mu);
    stale = std::move(state->chunk_pipeline);
    state->chunk_pipeline = std::move(pipeline);
  }
  QLOG_DEBUG(kTarget, "Starting audio recording...");
  // The overlay appears before the device is opened, so the failure branches below have to hide it
  // again or put a notice on it.
  deps.show_recording_overlay_if_enabled(app);
  if (settings.sound_enabled) deps.warm_up_sound_output(app);

  auto r = install_recorder(app, g + 1, claim);
  if (auto* err = std::get_if<RecorderInstallError>(&r)) {
    if (*err == RecorderInstallError::AlreadyRecording) {
      release_claim(*state, claim);
      return false;
    }
    state->active.store(false);
    if (*err == RecorderInstallError::Superseded) {
      std::unique_ptr<ChunkPipeline> own;
      {
        std::lock_guard lock(state->chunk_pipeline_mu);
        // Another address or an empty slot means that the stop or cancel already took this
        // pipeline. Taking whatever is there could rob another session.
        if (state->chunk_pipeline.get() == mine) own = std::move(state->chunk_pipeline);
      }
      release_claim(*state, claim);
      deps.hide_overlay_when_idle(app);
      QLOG_DEBUG(kTarget, "Recorder start superseded by a concurrent stop; aborted");
      return false;
    }
    release_claim(*state, claim);
    if (*err == RecorderInstallError::CaptureFailed) {
      auto s = settings::load_settings(app);
      // The notice carries the microphone's label, else its id, else an empty text. The overlay is
      // not hidden on this path, because the notice is shown on it.
      std::string notice = s.mic_label ? *s.mic_label : s.mic_id ? *s.mic_id : std::string();
      deps.show_overlay_notice(app, "recording-error", notice);
      return false;
    }
    deps.hide_overlay_when_idle(app);
    return false;
  }
  const uint32_t rate = std::get<uint32_t>(r);
  QLOG_DEBUG(kTarget, "Recording started");
  deps.set_tray_recording(app, true);
  settings = settings::load_settings(app);
  // The preview can start only now, as it needs the sample rate that the opened capture reported.
  if (settings.streaming_preview) start_streaming(app, *state, rate, settings.remove_hesitations);
  return true;
}

// ---- stop -----------------------------------------------------------------------

Result<void> finalize_recording(ActiveRecorder& recorder, bool play_stop_sound) {
  // Both callers hold recorder_mu and empty the slot afterwards. A recorder without a capture
  // counts as finished successfully.
  if (!recorder.capture) return {};
  // The stream goes first, so that no new audio arrives while finalize waits for the writer, and
  // the stop sound below is not recorded.
  recorder.capture->release_stream();
  recorder.started.reset();
  auto t0 = std::chrono::steady_clock::now();
  auto r = recorder.capture->finalize();
  QLOG_DEBUG(
      kTarget, "Writer thread drained in {}",
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0));
  Result<void> out;
  if (!r.ok()) {
    out = Error("Failed to finalize WAV file", r.error());
  } else if (play_stop_sound) {
    pipeline_dependencies(recorder.app).play_sound(recorder.app, Sound::Stop);
  }
  // Runs after a failed finalize too, otherwise the output would stay at the lowered volume.
  recorder.capture->restore_output();
  return out;
}

// Looks for the phrase near the end of the text and cuts from its first word on. For "please send
// it hey computer" and "hey computer" there are 5 and 2 words, so the search covers positions 1 to
// 3, matches at 3 and keeps "please send it". With an empty phrase, a text shorter than the phrase
// or no match, the trimmed text comes back.
std::string strip_trailing_wake_phrase_text(const std::string& text, const std::string& phrase) {
  auto t = split_words(trim_ws(text));
  auto p = split_words(normalize_phrase(trim_ws(phrase)));
  const size_t nt = t.size(), np = p.size();
  if (np == 0 || nt < np) return trim_ws(text);
  // Starting two words early allows up to two words after the phrase, which are cut off with it. A
  // phrase further forward is taken as dictated text and stays.
  size_t first = nt >= np + 2 ? nt - np - 2 : 0;
  for (size_t i = first; i <= nt - np; ++i) {
    bool match = true;
    for (size_t j = 0; j < np && match; ++j) {
      // Phrase words under 4 bytes may differ by one edit, longer ones by two: "hay" passes for
      // "hey" and "compter" for "computer".
      size_t limit = p[j].size() < 4 ? 1 : 2;
      match = levenshtein(normalize_phrase(t[i + j]), p[j]) <= limit;
    }
    if (match) {
      QLOG_DEBUG(kCleanTarget, "Stripped trailing wake word \"{}\" from transcription", phrase);
      return join_words(t, 0, i);
    }
  }
  return trim_ws(text);
}

std::optional<std::filesystem::path> stop_and_transcribe(const AppHandle& app) {
  auto state = audio_state(app);
  const PipelineDependencies& deps = pipeline_dependencies(app);
  QLOG_DEBUG(kTarget, "Stopping audio recording...");
  // Makes a start that has not installed its recorder yet give up, and identifies this stop. If it
  // gets 9 and a new start raises the number to 10, the comparisons with G below fail and the new
  // session stays active.
  const uint64_t G = state->session_generation.fetch_add(1) + 1;
  deps.warm_up_sound_output(app);
  // Releasing the stream before the stop sound keeps the sound out of the recording. It also plays
  // before the waits below, so the user hears it at once; finalize_recording is therefore told not
  // to play it again.
  release_stream_of(*state);
  deps.play_sound(app, Sound::Stop);
  stop_streaming_thread(*state);
  uint64_t claim = 0;
  {
    std::lock_guard lock(state->recorder_mu);
    if (state->recorder) {
      if (auto r = finalize_recording(*state->recorder, false); !r.ok())
        QLOG_ERROR(kTarget, "Failed to stop recorder: {}", r.error().full());
      claim = state->recorder->claim;
      state->recorder.reset();
    }
  }
  std::unique_ptr<ChunkPipeline> pipeline;
  {
    std::lock_guard lock(state->chunk_pipeline_mu);
    // Taken only after the recorder was finalized, because the capture was given this pipeline's
    // sender and may feed it until then.
    pipeline = std::move(state->chunk_pipeline);
  }
  std::optional<std::string> name;
  {
    std::lock_guard lock(state->file_name_mu);
    name = std::move(state->file_name);
    // A moved-from optional still counts as set, so without the reset the next stop would find a
    // name here.
    state->file_name.reset();
  }
  const ProcessingMode mode = state->processing_mode.load();
  // Only now may a new start claim the session: it sets its own mode and
  // pipeline, and before this point it would have changed this dictation's.
  release_claim(*state, claim);
  std::optional<std::filesystem::path> path;
  if (name) {
    if (auto dir = deps.ensure_recordings_dir(app); dir.ok()) path = *dir / *name;
  }
  if (!path || !pipeline) {
    QLOG_DEBUG(kTarget, "Recording stopped (no active file or pipeline)");
    // active is cleared only when no newer start, stop or cancel has come since. The other exits
    // of this function follow the same rule.
    if (state->session_generation.load() == G) state->active.store(false);
    state->wake_word_started.store(false);
    deps.overlay_after_recording_stop(app);
    return std::nullopt;
  }
  QLOG_INFO(kTarget, "Audio recording stopped; file written to temporary path: {}", path->string());

  (void)app.events()->emit_all("llm-processing-start", nullptr);
  // Waits for the text of the queued chunks. The two events around it let the pages show that work
  // is going on.
  std::string text = finish_chunk_pipeline(std::move(pipeline));
  (void)app.events()->emit_all("llm-processing-end", nullptr);

  auto out = process_transcript(app, text, mode);
  // Nothing is stored or pasted on this path, and cleanup_recordings is not called; the caller
  // still gets the path of the recording.
  if (!out.ok()) {
    QLOG_ERROR(kTarget, "Finalize failed: {}", out.error().full());
    state->wake_word_started.store(false);
    deps.overlay_after_recording_stop(app);
    if (state->session_generation.load() == G) state->active.store(false);
    return path;
  }

  std::optional<int64_t> entry_id;
  if (!trim_ws(out->text).empty()) {
    // The file is measured before cleanup_recordings runs further down, since it may be gone after
    // that. Blank text adds neither a history entry nor statistics.
    auto [duration, size] = measure_recording(*path);
    const uint64_t words = stats::count_words(out->text);
    auto added = deps.add_history_entry(app, out->text);
    if (added.ok()) {
      entry_id = *added;
    } else {
      QLOG_ERROR(kPipelineTarget, "Failed to save to history: {}", added.error().full());
    }
    // Independent of the history: a failed entry is logged, and the dictation still counts in the
    // statistics.
    if (auto r = deps.record_dictation(app, {words, duration, size}); !r.ok())
      QLOG_ERROR(kPipelineTarget, "Failed to save stats session: {}", r.error().full());
  }

  std::string delivered = out->text;
  {
    std::lock_guard lock(state->pending_wake_phrase_mu);
    // Taken out even when the transcript is empty, so that an old phrase cannot cut words from the
    // next dictation.
    std::optional<std::string> phrase = std::move(state->pending_wake_phrase);
    state->pending_wake_phrase.reset();
    if (phrase && !trim_ws(*phrase).empty()) {
      std::string stripped = strip_trailing_wake_phrase_text(out->text, *phrase);
      if (stripped != out->text && entry_id) {
        // Edit the entry this dictation added, not whatever is newest now.
        auto edited = deps.edit_history_entry(app, *entry_id, stripped);
        if (!edited.ok())
          QLOG_ERROR(kCleanTarget, "Failed to update history after wake word strip: {}",
                     edited.error().full());
      }
      delivered = stripped;
    }
  }

  bool keys_still_held = false;  // the text waits on the clipboard: the user is told
  // Checked after the strip, because a dictation that held only the wake phrase has nothing left
  // to paste.
  if (trim_ws(delivered).empty()) {
    QLOG_DEBUG(kTarget, "Empty transcription, skipping paste");
    if (auto r = deps.cleanup_recordings(app); !r.ok())
      QLOG_ERROR(kTarget, "Failed to cleanup recordings: {}", r.error().full());
  } else {
    auto s = settings::load_settings(app);
    // When automatic insertion and copying are both off, this keeps its default success value and
    // the text goes to neither a window nor the clipboard.
    Result<void> delivery;
    if (s.auto_insert) {
      delivery = clipboard::paste_with_delay(app, delivered, paste_options(s));
    } else if (s.copy_to_clipboard) {
      delivery = clipboard::write_clipboard_text(app, delivered);
    }
    if (!delivery.ok()) {
      QLOG_ERROR(kTarget, "Failed to paste text: {}", delivery.error().full());
      keys_still_held = delivery.error().kind() == clipboard::kModifiersHeldKind;
    }
    if (auto r = deps.cleanup_recordings(app); !r.ok())
      QLOG_ERROR(kTarget, "Failed to cleanup recordings: {}", r.error().full());
    QLOG_DEBUG(kTarget, "Transcription written to clipboard {}", delivered);
  }

  // The text has been delivered by now even though the language model failed. This branch resets
  // the microphone level, tray and preview itself and leaves the overlay up for 3 seconds, so that
  // the error can be read.
  if (out->llm_error) {
    (void)app.events()->emit_all("llm-error", *out->llm_error);
    state->wake_word_started.store(false);
    deps.reset_mic_level(app);
    deps.set_tray_recording(app, false);
    deps.emit_preview_reset(app);
    app.tasks().post_after(std::chrono::milliseconds(3000), [app] {
      const PipelineDependencies& later = pipeline_dependencies(app);
      auto s = settings::load_settings(app);
      // Checked when the task runs, not when it is posted: a result panel that is pending by then
      // keeps the overlay open.
      if (s.overlay_mode == "recording" && !later.has_pending_result(app))
        later.hide_recording_overlay(app);
    });
  } else {
    // The generation check keeps the result of an old dictation from covering the overlay of a
    // recording that has started since.
    if (state->session_generation.load() == G &&
        deps.should_show_result_panel(app, result_kind(mode), delivered)) {
      PendingResult result{delivered, result_kind(mode), std::nullopt};
      if (mode == ProcessingMode::Llm) result.prompt_name = deps.active_prompt_name(app);
      deps.show_result_panel(app, result);
    }
    state->wake_word_started.store(false);
    deps.overlay_after_recording_stop(app);
  }
  // Comes after the overlay steps above, so that they cannot replace or hide the notice.
  if (keys_still_held) deps.show_overlay_notice(app, clipboard::kModifiersHeldNotice, "");
  if (state->session_generation.load() == G) state->active.store(false);
  return path;
}

// ---- cancel and paste-last ------------------------------------------------------

void cancel_audio_recording(const AppHandle& app) {
  auto state = audio_state(app);
  const PipelineDependencies& deps = pipeline_dependencies(app);
  QLOG_INFO(kTarget, "Cancelling audio recording...");
  const uint64_t G = state->session_generation.fetch_add(1) + 1;
  // Mark the pipeline cancelled before waiting for anything: the preview
  // thread may be queued on the engine behind the worker, and the worker
  // must not go on to the chunks still queued meanwhile.
  {
    std::lock_guard lock(state->chunk_pipeline_mu);
    if (state->chunk_pipeline) state->chunk_pipeline->cancel->store(true);
  }
  deps.warm_up_sound_output(app);
  stop_streaming_thread(*state);
  uint64_t claim = 0;
  {
    std::lock_guard lock(state->recorder_mu);
    if (state->recorder) {
      // Unlike the stop, a cancel has not played the sound yet, so finalize_recording plays it
      // once the stream is released.
      if (auto r = finalize_recording(*state->recorder, true); !r.ok())
        QLOG_ERROR(kTarget, "Failed to stop recorder on cancel: {}", r.error().full());
      claim = state->recorder->claim;
      state->recorder.reset();
    }
  }
  {
    std::unique_ptr<ChunkPipeline> pipeline;
    {
      std::lock_guard lock(state->chunk_pipeline_mu);
      pipeline = std::move(state->chunk_pipeline);
    }
    // Marked a second time, because a start under way may have put its pipeline in the slot after
    // the first mark.
    if (pipeline) pipeline->cancel->store(true);
  }
  std::optional<std::string> name;
  {
    std::lock_guard lock(state->file_name_mu);
    name = std::move(state->file_name);
    state->file_name.reset();
  }
  // As at a stop: the claim goes back once the session's pieces are taken,
  // so a new start cannot hand its own pipeline or file to this cancel.
  release_claim(*state, claim);
  if (name) {
    if (auto dir = deps.ensure_recordings_dir(app); dir.ok()) {
      std::error_code ec;
      std::filesystem::remove(*dir / *name, ec);
      // A file that is already gone sets no error code, so only a real failure to delete is
      // logged.
      if (ec) QLOG_ERROR(kTarget, "Failed to remove cancelled recording file: {}", ec.message());
    }
  }
  // Like the stop: a start that came in meanwhile keeps its session active.
  if (state->session_generation.load() == G) state->active.store(false);
  state->wake_word_started.store(false);
  deps.overlay_after_recording_stop(app);
  QLOG_INFO(kTarget, "Recording cancelled by user");
}

void paste_last_transcription(const AppHandle& app, const std::string& text) {
  // paste_with_delay itself waits for the modifiers (at most 2 s) and leaves
  // the text on the clipboard when they stay held.
  app.clock()->sleep_for(std::chrono::milliseconds(50));
  auto s = settings::load_settings(app);
  if (auto r = clipboard::paste_with_delay(app, text, paste_options(s)); !r.ok()) {
    QLOG_ERROR(kTarget, "Failed to paste last transcription: {}", r.error().full());
    if (r.error().kind() == clipboard::kModifiersHeldKind)
      pipeline_dependencies(app).show_overlay_notice(app, clipboard::kModifiersHeldNotice, "");
  }
  QLOG_DEBUG(kTarget, "Last transcription written to clipboard {}", text);
  // Reached after a failed paste too, so that held modifiers cannot leave the flag set.
  audio_state(app)->paste_last_running.store(false);
}

void shutdown_input_session(const AppHandle& app) {
  utils::shutdown_input_session(app);
  // An exit in the middle of a recording would otherwise leave the system output at the lowered
  // volume.
  pipeline_dependencies(app).restore_output_volume(app);
}

// ---- model cache ------------------------------------------------------------------

Result<void> get_or_load_model(const AppHandle& app) {
  auto state = audio_state(app);
  // Held during the whole load, so a second caller waits and then finds the engine instead of
  // loading it twice. After a failure the slot stays empty and the next call tries again.
  std::lock_guard lock(state->engine_mu);
  if (state->engine) return {};
  const PipelineDependencies& deps = pipeline_dependencies(app);
  auto dir = deps.resolve_model_dir(app);
  if (!dir.ok()) return Error("Failed to get model path", dir.error());
  auto tokenizer = deps.find_tokenizer(app);
  auto engine = deps.load_engine(app, *dir, tokenizer);
  if (!engine.ok()) return Error("Failed to load model", engine.error());
  state->engine = std::move(engine).value();
  QLOG_INFO(kTarget, "Model loaded and cached in memory");
  return {};
}

bool recorder_installed(const AppHandle& app) {
  auto state = audio_state(app);
  std::lock_guard lock(state->recorder_mu);
  return state->recorder.has_value();
}

Result<std::string> transcribe_segment(const AppHandle& app, const std::vector<float>& samples) {
  auto state = audio_state(app);
  bool loaded_here = false;
  {
    // The lock ends with this block because get_or_load_model takes the same mutex.
    std::lock_guard lock(state->engine_mu);
    loaded_here = !state->engine;
  }
  if (loaded_here) {
    if (auto r = get_or_load_model(app); !r.ok()) return r.error();
    QLOG_DEBUG("quorril_lib::wake_word::wake_word", "Model loaded for wake word detection");
  }
  std::lock_guard lock(state->engine_mu);
  // Checked again because the mutex was free in between and the engine may have been dropped.
  if (!state->engine) return Error("Engine not loaded");
  if (state->engine->has_loaded_model())
    state->engine->set_boost_words(dictionary::get_dictionary_words(app));
  auto out = state->engine->transcribe(samples);
  if (!out.ok()) return out.error();
  return std::move(out->text);
}

// ---- WAV files ----------------------------------------------------------------------

WavOutcome read_wav_samples(const AppHandle& app, const std::filesystem::path& path,
                            std::shared_ptr<std::atomic<bool>> cancel) {
  // Without a flag from the caller a private one is used, so the checks below need no null test.
  if (!cancel) cancel = std::make_shared<std::atomic<bool>>(false);
  auto wav = read_wav_16(path);
  if (!wav.ok()) return std::move(wav).error();
  const uint16_t channels = wav->info.channels;
  const uint32_t rate = wav->info.sample_rate;
  std::vector<float> samples;
  if (channels > 1) {
    const size_t frames = wav->samples.size() / channels;
    samples.reserve(frames);
    for (size_t f = 0; f < frames; ++f) {
      int64_t sum = 0;
      for (uint16_t c = 0; c < channels; ++c) sum += wav->samples[f * channels + c];
      // Channels are averaged with integer division: 100 and 201 give 301 / 2 = 150. Samples of an
      // incomplete last frame are left out.
      int64_t mono = std::clamp<int64_t>(sum / channels, -32768, 32767);
      samples.push_back(static_cast<float>(mono) / 32767.0f);
    }
  } else {
    samples.reserve(wav->samples.size());
    for (int16_t v : wav->samples) samples.push_back(static_cast<float>(v) / 32767.0f);
  }
  // Frees the 16-bit samples before the long transcription, which needs only the float copy.
  wav->samples = {};
  if (samples.empty()) return Error("Audio file contains no samples");
  if (cancel->load()) return Cancelled{};

  auto pipeline = start_chunk_pipeline(app, nullptr, nullptr, false, 0, cancel);
  {
    StandardChunker chunker(pipeline->sender, rate);
    const size_t block = static_cast<size_t>(uint64_t{rate} * 33 / 1000);
    for (size_t at = 0; at < samples.size(); at += block) {
      const size_t n = std::min(block, samples.size() - at);
      double sum = 0;
      for (size_t i = 0; i < n; ++i) sum += static_cast<double>(samples[at + i]) * samples[at + i];
      chunker.buffer.insert(chunker.buffer.end(), samples.begin() + at, samples.begin() + at + n);
      // The chunker gets each block together with its loudness as a root mean square: samples 0.3
      // and -0.4 give sqrt(0.25 / 2), about 0.35. Dividing by n rather than block keeps a shorter
      // last block from seeming quieter than it is.
      chunker.step(static_cast<float>(std::sqrt(sum / static_cast<double>(n))));
    }
    // Has to come before finish_chunk_pipeline, so that audio still buffered in the chunker
    // reaches the pipeline before the wait for its text.
    chunker.finish();
  }
  std::string text = finish_chunk_pipeline(std::move(pipeline));
  // A cancel during the transcription can leave a partial text, which is dropped here instead of
  // being returned.
  if (cancel->load()) return Cancelled{};
  return text;
}

WavOutcome transcribe_wav_file(const AppHandle& app, const std::filesystem::path& path,
                               std::shared_ptr<std::atomic<bool>> cancel) {
  auto r = read_wav_samples(app, path, std::move(cancel));
  auto* text = std::get_if<std::string>(&r);
  // Errors and cancellations are passed on unchanged. A finished text gets the standard processing
  // only; this function neither adds it to the history nor pastes it.
  if (!text) return r;
  auto out = process_transcript(app, *text, ProcessingMode::Standard);
  if (!out.ok()) return std::move(out).error();
  return trim_ws(out->text);
}

}  // namespace quorril::audio
