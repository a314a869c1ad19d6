// The chunk pipeline of one recording (or one WAV file): the queue that the
// chunker fills, one worker thread that transcribes the chunks in order while
// the recording goes on, and the accumulator in which the worker joins their
// texts.
//
// Owner: the session state (a live recording) or the WAV reader. The worker
// ends on Finish or when every sender is gone; a pipeline dropped without
// finishing leaves its worker to end by itself (it is detached, not joined).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "pipeline/chunking.h"
#include "pipeline/types.h"
#include "core/app.h"

namespace quorril::audio {

struct ChunkAccumulator {
  std::mutex mu;
  std::string text;       // guarded by mu
  bool poisoned = false;  // a holder ended abnormally; guarded by mu
};

struct ChunkPipeline {
  uint64_t generation = 0;
  ChunkSender sender;
  std::shared_ptr<ChunkAccumulator> accumulator;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::thread worker;
  std::shared_ptr<std::atomic<bool>> worker_failed;  // the worker ended abnormally

  ChunkPipeline() = default;
  ChunkPipeline(ChunkPipeline&&) = default;
  ~ChunkPipeline() {
    if (worker.joinable()) worker.detach();
  }
};

// Raised by every recording start; a worker emits events only while this
// still equals its own generation.
extern std::atomic<uint64_t> chunk_pipeline_generation;

// `preview` present switches on the "freeze-segment" events (and `busy` is
// raised while a chunk is transcribed); `emit_events` false keeps the worker
// silent (WAV files).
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
