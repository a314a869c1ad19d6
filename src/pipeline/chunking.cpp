/*
 * Turns a growing buffer of samples into numbered chunks and passes them to another thread through
 * a locked queue, which counts its senders to know when it is closed. The owner appends a block
 * and calls step, which cuts at the length limit, or else publishes previews, tracks loudness and
 * cuts after a long enough pause. Both cuts and finish go through push_chunk, which sends and
 * numbers the chunk. finish comes last, because it gives up the sender and the preview.
 */
#include "pipeline/chunking.h"

#include <algorithm>
#include <limits>

#include "core/log.h"

namespace quorril::audio {

namespace {
constexpr const char* kTarget = "quorril_lib::audio::chunking";

uint64_t saturating_inc(uint64_t v) {
  return v == std::numeric_limits<uint64_t>::max() ? v : v + 1;
}
}  // namespace

// ---- queue ------------------------------------------------------------------

ChunkSender::ChunkSender(std::shared_ptr<detail::ChunkQueueState> q) : q_(std::move(q)) {
  if (q_) {
    std::lock_guard lock(q_->mu);
    // The count rises only here: copies delegate to this constructor, while moves hand over a
    // reference already counted.
    ++q_->senders;
  }
}
ChunkSender::ChunkSender(const ChunkSender& o) : ChunkSender(o.q_) {}
ChunkSender& ChunkSender::operator=(const ChunkSender& o) {
  if (this != &o) {
    ChunkSender copy(o);
    *this = std::move(copy);
  }
  return *this;
}
ChunkSender::ChunkSender(ChunkSender&& o) noexcept : q_(std::move(o.q_)) {}
ChunkSender& ChunkSender::operator=(ChunkSender&& o) noexcept {
  if (this != &o) {
    reset();
    q_ = std::move(o.q_);
  }
  return *this;
}
ChunkSender::~ChunkSender() { reset(); }

void ChunkSender::reset() {
  if (!q_) return;
  {
    std::lock_guard lock(q_->mu);
    --q_->senders;
  }
  // Wakes a receiver blocked in recv so that it sees the lowered count. q_ is released only
  // afterwards, since the condition variable lives in it.
  q_->cv.notify_all();
  q_.reset();
}

Result<void> ChunkSender::send(ChunkJob job) const {
  if (!q_) return Error("sending on a closed channel");
  {
    std::lock_guard lock(q_->mu);
    if (!q_->receiver_alive) return Error("sending on a closed channel");
    q_->jobs.push_back(std::move(job));
  }
  q_->cv.notify_one();
  return {};
}

ChunkReceiver::~ChunkReceiver() {
  // A moved-from receiver holds no queue and so cannot mark the live one as closed.
  if (!q_) return;
  std::lock_guard lock(q_->mu);
  q_->receiver_alive = false;
  q_->jobs.clear();
}

std::optional<ChunkJob> ChunkReceiver::recv() {
  std::unique_lock lock(q_->mu);
  // Jobs still queued are handed out even after the last sender has gone; nothing is returned only
  // when both run out.
  q_->cv.wait(lock, [&] { return !q_->jobs.empty() || q_->senders == 0; });
  if (q_->jobs.empty()) return std::nullopt;
  std::optional<ChunkJob> out(std::move(q_->jobs.front()));
  q_->jobs.pop_front();
  return out;
}

std::pair<ChunkSender, ChunkReceiver> make_chunk_queue() {
  auto q = std::make_shared<detail::ChunkQueueState>();
  return {ChunkSender(q), ChunkReceiver(q)};
}

// ---- chunker ----------------------------------------------------------------

StandardChunker::StandardChunker(ChunkSender sender, uint32_t rate,
                                 std::shared_ptr<SharedPreviewSnapshot> preview)
    : sample_rate(rate), sender_(std::move(sender)), preview_(std::move(preview)) {
  // Widened before multiplying, so a high rate cannot overflow 32 bits. At 16000 Hz the four
  // limits are 240000, 960000, 16000 and 8000 samples.
  min_samples = uint64_t{rate} * 15;
  max_samples = uint64_t{rate} * 60;
  overlap_samples = static_cast<uint64_t>(static_cast<float>(rate));
  silence_samples = std::max<uint64_t>(rate / 2, 1);
}

void StandardChunker::step(float rms) {
  const uint64_t len = buffer.size();
  if (len >= max_samples) {
    forced_cut(len);
    return;
  }

  if (preview_) {
    const float secs =
        static_cast<float>(len) / static_cast<float>(std::max<uint32_t>(sample_rate, 1));
    // One large block can pass several marks: from mark 0 at 5.2 s, the same buffer is published
    // for 1, 3 and 5.
    for (;;) {
      uint32_t next = preview_mark == 0   ? 1
                      : preview_mark < 15 ? preview_mark + 2
                                          : preview_mark + 10;
      if (static_cast<float>(next) > secs) break;
      {
        std::lock_guard lock(preview_->mu);
        preview_->snapshot.samples = buffer;
        preview_->snapshot.seq = seq;
        preview_->snapshot.version = saturating_inc(preview_->snapshot.version);
      }
      preview_mark = next;
    }
  }

  // The floor falls fast and rises slowly, and much louder blocks are left out so that speech does
  // not lift it. From 0.003, a block of 0.001 gives 0.0026, one of 0.02 gives 0.003085, and one of
  // 0.05 changes nothing.
  if (rms < noise_floor) {
    noise_floor = 0.8f * noise_floor + 0.2f * rms;
  } else if (rms <= 10.0f * std::max(noise_floor, 0.004f / 5.0f)) {
    noise_floor = 0.995f * noise_floor + 0.005f * rms;
  }
  level = 0.7f * level + 0.3f * rms;
  // With a floor of 0.003, speech starts above 0.015 and quiet lies below 0.009. Once speech is
  // heard, levels between the two still count as speaking, so small dips do not start a pause.
  const float speech = std::min(0.08f, std::max(0.004f, 5.0f * noise_floor));
  const float quiet = std::min(0.048f, std::max(0.0024f, 3.0f * noise_floor));
  if (level > speech) in_speech = true;
  enum { Silent, Quiet, Speaking } state = !in_speech ? Silent : level < quiet ? Quiet : Speaking;

  // Loudness is tracked from the start, but quiet is counted only from the block that reaches the
  // minimum, so an earlier pause earns no credit.
  if (len < min_samples) {
    last_len = len;
    return;
  }
  const uint64_t prev = last_len;
  last_len = len;
  if (state == Silent) return;
  if (state == Speaking) {
    quiet_run = 0;
    return;
  }
  quiet_run += len > prev ? len - prev : 0;
  if (quiet_run >= silence_samples) pause_cut(len);
}

void StandardChunker::pause_cut(uint64_t len) {
  std::vector<float> samples = std::move(buffer);
  buffer.clear();
  QLOG_DEBUG(kTarget, "Standard chunking: silence cut at {:.1f}s ({} samples, seq {})",
             static_cast<double>(len) / std::max<uint32_t>(sample_rate, 1), len, seq);
  push_chunk(std::move(samples), pending_overlap);
  pending_overlap = 0;
  level = 0;
  in_speech = false;
  quiet_run = 0;
  last_len = 0;
}

// The tail is copied before the buffer is moved away. At 48000 Hz the last 48000 samples also open
// the next chunk, whose overlap records them.
void StandardChunker::forced_cut(uint64_t len) {
  const uint64_t keep = std::min(overlap_samples, len);
  std::vector<float> tail(buffer.end() - static_cast<std::ptrdiff_t>(keep), buffer.end());
  std::vector<float> samples = std::move(buffer);
  QLOG_DEBUG(kTarget, "Standard chunking: forced cut at {:.1f}s ({} samples, seq {})",
             static_cast<double>(len) / std::max<uint32_t>(sample_rate, 1), len, seq);
  push_chunk(std::move(samples), pending_overlap);
  buffer = std::move(tail);
  pending_overlap = buffer.size();
  level = 0;
  in_speech = false;
  quiet_run = 0;
  last_len = buffer.size();
}

// A failed send is logged and the number still advances. Clearing the mark restarts the previews
// at 1 s for the next chunk.
void StandardChunker::push_chunk(std::vector<float> samples, uint64_t overlap) {
  auto r = sender_.send(AudioChunk{std::move(samples), seq, overlap, sample_rate});
  if (!r.ok())
    QLOG_ERROR(kTarget, "Chunking: failed to push chunk (seq {}): {}", seq, r.error().full());
  seq = saturating_inc(seq);
  if (preview_) preview_mark = 0;
}

// No minimum length applies here; after a forced cut the rest may be just the carried tail, sent
// with its overlap.
void StandardChunker::finish() {
  if (!buffer.empty()) {
    std::vector<float> samples = std::move(buffer);
    buffer.clear();
    push_chunk(std::move(samples), pending_overlap);
  }
  sender_.reset();
  preview_.reset();
}

}  // namespace quorril::audio
