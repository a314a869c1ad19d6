// The chunk pipeline of one recording (or one WAV file): the queue that the
// chunker fills, one worker thread that transcribes the chunks in order while
// the recording goes on, and the accumulator in which the worker joins their
// texts.
//
// Owner: the session state (a live recording) or the WAV reader. The worker
// ends on Finish or when every sender is gone. A pipeline dropped without
// finishing hands its worker to the context's RetiredChunkWorkers, which end
// by themselves and are joined at the application's exit (with their cancel
// flag raised), so that no worker runs on while the process tears down what
// it uses.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/chunking.h"
#include "pipeline/types.h"
#include "core/app.h"

namespace quorril::audio {

struct ChunkAccumulator {
  std::mutex mu;
  std::string text;       // guarded by mu
  bool poisoned = false;  // a holder ended abnormally; guarded by mu
};

// Workers of pipelines dropped before they finished (a cancelled recording, a
// stale one replaced by a new start), a state object of the application
// context. Each ends by itself once its queue has no sender left; finished
// ones are joined whenever another is added, the rest by join_all() at exit
// and, as a last resort, by the destructor. Thread-safe.
class RetiredChunkWorkers {
 public:
  RetiredChunkWorkers() = default;
  RetiredChunkWorkers(const RetiredChunkWorkers&) = delete;
  RetiredChunkWorkers& operator=(const RetiredChunkWorkers&) = delete;
  ~RetiredChunkWorkers();  // join_all()

  void add(std::thread worker, std::shared_ptr<std::atomic<bool>> cancel,
           std::shared_ptr<std::atomic<bool>> done);
  size_t size() const;
  // Raises every cancel flag and joins; a worker still busy after three
  // seconds (its queue has a sender somewhere) is left to end by itself.
  void join_all();

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> cancel;
    std::shared_ptr<std::atomic<bool>> done;
  };
  mutable std::mutex mu_;
  std::vector<Entry> workers_;
};

struct ChunkPipeline {
  // Where the worker goes when the pipeline is dropped unfinished; first, so
  // it is released after every other member.
  std::shared_ptr<RetiredChunkWorkers> retired;
  uint64_t generation = 0;
  ChunkSender sender;
  std::shared_ptr<ChunkAccumulator> accumulator;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::thread worker;
  std::shared_ptr<std::atomic<bool>> worker_failed;  // the worker ended abnormally
  std::shared_ptr<std::atomic<bool>> worker_done;    // the worker's function has returned

  ChunkPipeline() = default;
  ChunkPipeline(ChunkPipeline&&) = default;
  ~ChunkPipeline();
};

// How many workers of dropped pipelines are still waiting to be joined (for tests).
size_t retired_chunk_workers(const AppHandle& app);

// Joins the workers of the context's dropped pipelines, their cancel flags
// raised; called at exit before anything they use is torn down.
void join_retired_chunk_workers(const AppHandle& app);

// `preview` present switches on the "freeze-segment" events (and `busy` is
// raised while a chunk is transcribed); `emit_events` false keeps the worker
// silent (WAV files). A worker emits events only while its `generation`
// still equals the context's AudioState::chunk_pipeline_generation.
std::unique_ptr<ChunkPipeline> start_chunk_pipeline(const AppHandle& app,
                                                    std::shared_ptr<SharedPreviewSnapshot> preview,
                                                    std::shared_ptr<std::atomic<bool>> busy,
                                                    bool emit_events, uint64_t generation,
                                                    std::shared_ptr<std::atomic<bool>> cancel);

// Sends Finish, waits for the worker and returns the accumulated text (also
// when the worker ended abnormally).
std::string finish_chunk_pipeline(std::unique_ptr<ChunkPipeline> pipeline);

// The piece a chunk adds to the accumulated text: the whole trimmed text, or
// for a chunk that repeats the previous one's tail (`overlap` > 0) the text
// without the up to six leading words that equal the accumulated text's last
// words after normalisation.
std::string overlap_piece(const std::string& accumulated, const std::string& corrected,
                          uint64_t overlap);

}  // namespace quorril::audio
