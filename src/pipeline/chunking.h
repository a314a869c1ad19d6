// The chunk queue and the standard chunker.
//
// The chunker cuts a stream of mono samples into chunks of 15 to 60 seconds,
// preferably at a pause after speech, and sends each finished chunk to the
// chunk worker through an unbounded queue. While a chunk grows it publishes
// copies of it for the streaming preview at 1, 3, 5 ... 15 s and then every
// 10 s. It works at the input's sample rate and is used by one thread: the
// one that owns the audio (the recorder thread, or the WAV file reader).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "pipeline/types.h"
#include "core/result.h"

namespace quorril::audio {

struct FinishJob {};
using ChunkJob = std::variant<AudioChunk, FinishJob>;

namespace detail {
struct ChunkQueueState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<ChunkJob> jobs;
  int senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

// The sending end; copies share the queue. The receiver learns that the
// queue is closed when the last copy is gone.
class ChunkSender {
 public:
  ChunkSender() = default;
  explicit ChunkSender(std::shared_ptr<detail::ChunkQueueState> q);
  ChunkSender(const ChunkSender& o);
  ChunkSender& operator=(const ChunkSender& o);
  ChunkSender(ChunkSender&& o) noexcept;
  ChunkSender& operator=(ChunkSender&& o) noexcept;
  ~ChunkSender();

  // Never blocks. Fails with "sending on a closed channel" when the receiver
  // is gone (or this sender is empty).
  Result<void> send(ChunkJob job) const;
  explicit operator bool() const { return q_ != nullptr; }
  void reset();

 private:
  std::shared_ptr<detail::ChunkQueueState> q_;
};

class ChunkReceiver {
 public:
  explicit ChunkReceiver(std::shared_ptr<detail::ChunkQueueState> q) : q_(std::move(q)) {}
  ChunkReceiver(ChunkReceiver&&) = default;
  ~ChunkReceiver();
  // Blocks for the next job; nothing once every sender is gone and the queue
  // is empty.
  std::optional<ChunkJob> recv();

 private:
  std::shared_ptr<detail::ChunkQueueState> q_;
};

std::pair<ChunkSender, ChunkReceiver> make_chunk_queue();

class StandardChunker {
 public:
  StandardChunker(ChunkSender sender, uint32_t sample_rate,
                  std::shared_ptr<SharedPreviewSnapshot> preview = nullptr);

  // The samples of the chunk being built; the owner appends each block here
  // and then calls step() with the block's root mean square.
  std::vector<float> buffer;

  void step(float rms);
  void push_chunk(std::vector<float> samples, uint64_t overlap);
  // End of input: the remaining buffer (if any) becomes the last chunk, then
  // the sending end and the preview reference are released.
  void finish();

  // Exposed for tests and diagnostics.
  uint64_t min_samples = 0;
  uint64_t max_samples = 0;
  uint64_t overlap_samples = 0;
  uint64_t silence_samples = 0;
  uint64_t quiet_run = 0;
  uint64_t last_len = 0;
  uint64_t seq = 0;
  uint64_t pending_overlap = 0;
  uint32_t preview_mark = 0;
  float noise_floor = 0.003f;
  float level = 0.0f;
  bool in_speech = false;
  uint32_t sample_rate = 0;

 private:
  void forced_cut(uint64_t len);
  void pause_cut(uint64_t len);

  ChunkSender sender_;
  std::shared_ptr<SharedPreviewSnapshot> preview_;
};

// Both names of the Parts, for callers that use the free-function form.
inline void chunker_step(StandardChunker& c, float rms) { c.step(rms); }
inline void push_chunk(StandardChunker& c, std::vector<float> samples, uint64_t overlap) {
  c.push_chunk(std::move(samples), overlap);
}

}  // namespace quorril::audio
