/*
 * Transcribes a recording piece by piece on a worker thread while it is still being captured.
 * start_chunk_pipeline makes the queue and starts the thread; the worker takes audio chunks from
 * it, runs them through the shared engine, corrects them with the dictionary and appends the new
 * words to an accumulator, with an optional event for the overlay. finish_chunk_pipeline queues an
 * end marker, waits for the worker and returns the accumulated text. A pipeline destroyed without
 * that call hands its still joinable thread to RetiredChunkWorkers, which joins it later.
 */
#include "pipeline/chunk_worker.h"

#include <algorithm>

#include "pipeline/audio.h"
#include "pipeline/dependencies.h"
#include "formatting_rules/highlighter.h"
#include "pipeline/text_utils.h"
#include "core/log.h"
#include "core/worker_threads.h"
#include "dictionary/dictionary.h"
#include "dictionary/store.h"

namespace quorril::audio {

namespace {

constexpr const char* kTarget = "quorril_lib::audio::chunking";
constexpr size_t kPadSamples = 4000;  // 0.25 s of silence on each side

// Starts from an explicit array so that no spans give [] and not null.
nlohmann::json highlights_json(const std::vector<formatting::HighlightSpan>& spans) {
  auto out = nlohmann::json::array();
  for (const auto& s : spans) out.push_back({{"start", s.start}, {"end", s.end}});
  return out;
}

// Candidates the fuzzy matcher would consider, for tuning the dictionary.
void log_fuzzy_candidates(const std::string& raw, const std::vector<std::string>& words,
                          const std::vector<TimedWord>& timed) {
  // The view only points into `timed`, whose strings must stay in place while it is used.
  std::vector<dictionary::WordConfidence> view;
  for (const auto& w : timed) view.push_back({std::string_view(w.text), w.confidence});
  auto confidences = dictionary::build_word_confidence_map(view);
  auto map = dictionary::build_dictionary_map(words);
  dictionary::SegmentIterator it(raw);
  while (auto seg = it.next()) {
    if (seg->word.empty()) continue;
    std::string key = dictionary::normalise(seg->word);
    // A word whose normalised form is already a dictionary key needs no fuzzy match, so it is not
    // logged.
    if (map.count(key)) continue;
    auto candidate = dictionary::lookup_dictionary_word(seg->word, map, nullptr, true);
    if (!candidate) continue;
    size_t d = levenshtein(key, dictionary::normalise(*candidate));
    auto conf = confidences.find(key);
    std::string p = conf == confidences.end() ? "?" : fmt::format("{:.3f}", conf->second);
    QLOG_DEBUG(kTarget, "FZCAND {}", fmt::format("{}→{} d={} p={}", seg->word, *candidate, d, p));
  }
}

// The thread owns this struct, and its flags and accumulator are shared, so they stay valid when
// the ChunkPipeline is destroyed before the worker ends. `preview` and `busy` may be null; the
// worker tests `preview` only for presence, to decide on the freeze events and the busy flag.
struct WorkerInputs {
  AppHandle app;
  bool emit_events;
  uint64_t generation;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<ChunkAccumulator> accumulator;
  std::shared_ptr<SharedPreviewSnapshot> preview;
  std::shared_ptr<std::atomic<bool>> busy;
};

void chunk_worker(WorkerInputs in, ChunkReceiver rx) {
  const PipelineDependencies& deps = pipeline_dependencies(in.app);
  formatting::FormattingSettings fmt_settings;
  // Loaded once per worker, as only the freeze events use them; on failure the defaults serve, and
  // transcription goes on.
  if (in.preview) {
    auto loaded = deps.load_formatting_settings(in.app);
    if (loaded.ok()) {
      fmt_settings = *loaded;
    } else {
      QLOG_ERROR(kTarget, "Chunk freeze: failed to load formatting settings: {}",
                 loaded.error().full());
      fmt_settings = formatting::FormattingSettings{};
    }
  }
  auto state = audio_state(in.app);
  auto current = [&] { return state->chunk_pipeline_generation.load() == in.generation; };

  for (;;) {
    auto job = rx.recv();
    if (!job || std::holds_alternative<FinishJob>(*job)) return;
    AudioChunk chunk = std::move(std::get<AudioChunk>(*job));
    // A cancelled worker keeps taking jobs and drops them, so it still reaches the FinishJob or
    // the end of the queue and returns there.
    if (in.cancel->load()) {
      QLOG_DEBUG(kTarget, "Chunk pipeline: cancelled, skipping chunk {}", chunk.seq);
      continue;
    }
    // Worked out before the samples are moved away below. 24000 samples at 16000 Hz give 1.5 s;
    // the max keeps a rate of 0 from dividing by zero.
    const float secs = static_cast<float>(chunk.samples.size()) /
                       static_cast<float>(std::max<uint32_t>(chunk.sample_rate, 1));
    if (in.preview && in.busy) in.busy->store(true);

    // Empty means that nothing was heard and is passed over in silence; Failed also raises the
    // error event. Neither adds text, and the loop goes on with the next chunk.
    enum { Text, Empty, Failed } outcome = Empty;
    std::string corrected;
    std::vector<float> samples = chunk.sample_rate == 16000 ? std::move(chunk.samples)
                                                            : deps.resample_to_model_rate(
                                                                  in.app, chunk.samples,
                                                                  chunk.sample_rate);
    if (!samples.empty()) {
      std::vector<float> padded(kPadSamples, 0.0f);
      padded.insert(padded.end(), samples.begin(), samples.end());
      padded.insert(padded.end(), kPadSamples, 0.0f);
      auto words = dictionary::get_dictionary_words(in.app);
      if (auto loaded = get_or_load_model(in.app); !loaded.ok()) {
        QLOG_ERROR(kTarget, "Chunk transcription: engine not available: {}", loaded.error().full());
        outcome = Failed;
      } else {
        // Held from setting the boost words to the end of the run, so another user of the engine
        // that takes this lock can't change them in between. The slot is checked again because the
        // lock was not held since get_or_load_model returned.
        std::lock_guard lock(state->engine_mu);
        if (!state->engine) {
          outcome = Failed;
        } else {
          if (state->engine->has_loaded_model()) state->engine->set_boost_words(words);
          auto out = state->engine->transcribe(padded);
          if (!out.ok()) {
            QLOG_ERROR(kTarget, "Chunk transcription failed: {}", out.error().full());
            outcome = Failed;
          } else {
            std::string raw = trim_ws(out->text);
            if (!raw.empty()) {
              corrected = dictionary::apply_dictionary(raw, words, out->words);
              outcome = Text;
              if (log::enabled(log::Level::Debug, kTarget))
                log_fuzzy_candidates(raw, words, out->words);
            }
          }
        }
      }
    }
    if (in.preview && in.busy) in.busy->store(false);

    if (outcome == Failed && in.emit_events && !in.cancel->load() && current())
      (void)in.app.events()->emit_all("transcription-chunk-error", nullptr);
    QLOG_DEBUG(kTarget, "Standard chunking: chunk {} transcribed ({:.1f}s audio, {} chars)",
               chunk.seq, secs, outcome == Text ? corrected.size() : 0);

    std::string piece;
    {
      // The overlap is compared and the piece appended under one lock, so a reader sees the text
      // either without this piece or with all of it.
      std::lock_guard lock(in.accumulator->mu);
      if (in.accumulator->poisoned) {
        QLOG_ERROR(kTarget, "Chunk pipeline: accumulator mutex poisoned, dropping chunk");
        continue;
      }
      if (outcome == Text) piece = overlap_piece(in.accumulator->text, corrected, chunk.overlap);
      if (!piece.empty()) {
        if (!in.accumulator->text.empty()) in.accumulator->text += ' ';
        in.accumulator->text += piece;
      }
    }

    std::string frozen = trim_ws(piece);
    // Only the newly added words are sent, without those repeated from the chunk before. A cancel
    // or a newer recording silences the event, but the text is already in the accumulator.
    if (!frozen.empty() && in.emit_events && !in.cancel->load() && in.preview && current()) {
      auto words = dictionary::get_dictionary_words(in.app);
      auto h = formatting::compute_highlights(frozen, fmt_settings, words);
      emit_to_overlay(
          in.app, "freeze-segment",
          {{"seq", chunk.seq}, {"text", h.text}, {"highlights", highlights_json(h.spans)}});
    }
  }
}

}  // namespace

// Also collects workers that have ended since the last call. The new one is added without a look
// at its flag, so it is joined by a later add or by join_all.
void RetiredChunkWorkers::add(std::thread worker, std::shared_ptr<std::atomic<bool>> cancel,
                              std::shared_ptr<std::atomic<bool>> done) {
  std::vector<Entry> finished;
  {
    std::lock_guard lock(mu_);
    // Running workers go to the front and finished ones to the back, from where they are moved out
    // and erased.
    auto still_running = std::partition(workers_.begin(), workers_.end(),
                                        [](const Entry& e) { return !e.done->load(); });
    finished.assign(std::make_move_iterator(still_running),
                    std::make_move_iterator(workers_.end()));
    workers_.erase(still_running, workers_.end());
    workers_.push_back({std::move(worker), std::move(cancel), std::move(done)});
  }
  // Joined outside the lock; `done` is set as the thread's last step, so the wait is short.
  for (auto& e : finished) e.thread.join();
}

// Counts finished workers too, until an add or join_all takes them out.
size_t RetiredChunkWorkers::size() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

RetiredChunkWorkers::~RetiredChunkWorkers() { join_all(); }

void RetiredChunkWorkers::join_all() {
  std::vector<Entry> workers;
  {
    std::lock_guard lock(mu_);
    // Taking the whole list keeps the lock free during the wait, so add and size are not held up.
    workers.swap(workers_);
  }
  for (auto& e : workers)
    if (e.cancel) e.cancel->store(true);
  // Set once for the whole list, after all cancel flags are raised: three slow workers share the 3
  // s and don't get 3 s each.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // A worker still busy at the deadline has a sender of its queue somewhere
  // (a recorder not yet let go) and is left to end by itself.
  for (auto& e : workers) join_by(e.thread, *e.done, deadline, "A chunk worker");
}

ChunkPipeline::~ChunkPipeline() {
  // After finish_chunk_pipeline the thread is already joined, and nothing is left to retire.
  if (!worker.joinable()) return;
  // The members below this body, the sender among them, are released after
  // it; `retired`, declared first, goes last, so the worker it keeps sees its
  // queue closed.
  retired->add(std::move(worker), cancel, worker_done);
}

size_t retired_chunk_workers(const AppHandle& app) {
  return app.state().obtain<RetiredChunkWorkers>()->size();
}

void join_retired_chunk_workers(const AppHandle& app) {
  app.state().obtain<RetiredChunkWorkers>()->join_all();
}

// Drops the words at the start of `corrected` that repeat the end of `accumulated`. Of `overlap`
// only zero or non-zero matters. With "we met on monday" and "on monday at noon", runs of 4 and 3
// words differ, 2 match, and "at noon" is returned. Without a match all words are kept; a full
// repeat gives an empty string.
std::string overlap_piece(const std::string& accumulated, const std::string& corrected,
                          uint64_t overlap) {
  if (overlap == 0) return trim_ws(corrected);
  auto fresh = split_words(corrected);
  auto old = split_words(accumulated);
  size_t k0 = std::min<size_t>({6, fresh.size(), old.size()});
  size_t k = 0;
  // The longest run is tried first: for "no no" followed by "no no yes", starting at one word
  // would leave a second "no" behind. If either side has no words, k0 is 0 and the loop doesn't
  // run.
  for (size_t cand = k0; cand >= 1; --cand) {
    bool all = true;
    for (size_t j = 0; j < cand && all; ++j)
      all = normalize_phrase(old[old.size() - cand + j]) == normalize_phrase(fresh[j]);
    if (all) {
      k = cand;
      break;
    }
  }
  return join_words(fresh, k);
}

std::unique_ptr<ChunkPipeline> start_chunk_pipeline(const AppHandle& app,
                                                    std::shared_ptr<SharedPreviewSnapshot> preview,
                                                    std::shared_ptr<std::atomic<bool>> busy,
                                                    bool emit_events, uint64_t generation,
                                                    std::shared_ptr<std::atomic<bool>> cancel) {
  auto [tx, rx] = make_chunk_queue();
  auto p = std::make_unique<ChunkPipeline>();
  p->retired = app.state().obtain<RetiredChunkWorkers>();
  p->generation = generation;
  p->sender = std::move(tx);
  p->accumulator = std::make_shared<ChunkAccumulator>();
  // A caller that passes its own flag can cancel the worker from outside; otherwise the pipeline
  // gets a fresh one.
  p->cancel = cancel ? std::move(cancel) : std::make_shared<std::atomic<bool>>(false);
  p->worker_failed = std::make_shared<std::atomic<bool>>(false);
  p->worker_done = std::make_shared<std::atomic<bool>>(false);
  WorkerInputs in{
      app, emit_events, generation, p->cancel, p->accumulator, std::move(preview), std::move(busy)};
  auto failed = p->worker_failed;
  auto done = p->worker_done;
  // An exception that left the thread function would end the process, so it is caught here and
  // turned into worker_failed.
  p->worker = std::thread([in = std::move(in), rx = std::move(rx), failed, done]() mutable {
    try {
      chunk_worker(std::move(in), std::move(rx));
    } catch (const std::exception& e) {
      QLOG_ERROR(kTarget, "Chunk worker ended abnormally: {}", e.what());
      failed->store(true);
    } catch (...) {
      failed->store(true);
    }
    // Must stay last and be reached after a failure too: RetiredChunkWorkers takes it as the sign
    // that a join won't block for long.
    done->store(true);
  });
  return p;
}

// Blocks until the chunks queued before the marker are done. The caller must not hold engine_mu or
// the accumulator's lock, since the worker needs both to get there.
std::string finish_chunk_pipeline(std::unique_ptr<ChunkPipeline> pipeline) {
  // The sender lives until this function returns, so the marker, not a closed queue, is what ends
  // the worker here.
  if (auto r = pipeline->sender.send(FinishJob{}); !r.ok())
    QLOG_ERROR(kTarget, "Chunk pipeline: failed to submit job: {}", r.error().full());
  if (pipeline->worker.joinable()) pipeline->worker.join();
  if (pipeline->worker_failed->load())
    QLOG_ERROR(kTarget,
               "Chunk pipeline: worker thread panicked, returning text accumulated so far");
  std::string text;
  {
    std::lock_guard lock(pipeline->accumulator->mu);
    if (!pipeline->accumulator->poisoned) text = pipeline->accumulator->text;
  }
  return text;
}

}  // namespace quorril::audio
