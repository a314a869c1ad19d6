// The wake-word listener's voice-activity gate. It runs in the input
// stream's sample callback: it tracks the loudness of the signal against an
// adaptive noise floor, cuts utterances of at most 2 s out of the continuous
// signal, sends each to the listener as a Segment (KeepAlive every 2 s while
// nothing is captured), and publishes the utterance being captured so the
// listener can transcribe it early. The gate never waits for a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace quorril::wake_word {

struct Segment {
  std::vector<float> samples;  // mono, at the stream's rate, never empty
};
struct KeepAlive {};
using VadMessage = std::variant<Segment, KeepAlive>;

// An unbounded channel from the gate to the listener. Sending takes a short
// lock and never waits for the receiver.
class VadChannel {
 public:
  void send(VadMessage message);
  // Waits up to `timeout` for a message.
  std::optional<VadMessage> receive_for(std::chrono::milliseconds timeout);
  // Drops every waiting message.
  void drain();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<VadMessage> queue_;
};

// The capture state shared with the listener; both sides only ever try its
// lock.
struct CaptureSnapshot {
  std::mutex mu;
  bool capturing = false;
  std::vector<float> samples;
};

struct VadSizes {
  uint64_t max_capture;   // 2 s
  uint64_t cut_keep;      // 1 s
  uint64_t pre_roll_len;  // 0.4 s
};
VadSizes vad_sizes(uint32_t rate);

enum class SpeechState { None, Quiet, Loud };

class WakeWordVad {
 public:
  using Clock = std::chrono::steady_clock;
  WakeWordVad(uint32_t rate, std::shared_ptr<CaptureSnapshot> snapshot,
              std::shared_ptr<VadChannel> channel, Clock::time_point now);

  // One block of interleaved samples with `channels` per frame.
  void process_chunk(std::span<const float> samples, uint32_t channels, Clock::time_point now);
  void publish_capture();

  float noise_floor() const { return noise_floor_; }
  bool capturing() const { return capturing_; }
  const VadSizes& sizes() const { return sizes_; }

 private:
  void evaluate(Clock::time_point now);

  VadSizes sizes_;
  std::vector<float> capture_;
  std::deque<float> pre_roll_;
  Clock::time_point last_evaluation_at_;
  Clock::time_point last_keep_alive_at_;
  std::optional<Clock::time_point> loud_since_;
  std::optional<Clock::time_point> quiet_since_;
  std::shared_ptr<CaptureSnapshot> snapshot_;
  std::shared_ptr<VadChannel> channel_;
  uint64_t frame_count_ = 0;
  float sum_squares_ = 0.0f;
  float noise_floor_ = 0.003f;
  float level_ = 0.0f;
  bool speech_seen_ = false;
  bool capturing_ = false;
};

// Thresholds from a noise floor: {speech, quiet}.
std::pair<float, float> vad_thresholds(float noise_floor);

// The callbacks' sample conversion: s / 32767.
std::vector<float> i16_to_f32(std::span<const int16_t> samples);

}  // namespace quorril::wake_word
