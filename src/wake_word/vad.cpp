/*
 * Turns a stream of sample blocks into utterances. process_chunk mixes each frame to mono, files
 * it in the running capture or the rolling pre-roll, and at most every 33 ms calls evaluate, which
 * measures the loudness since the last evaluation and moves the gate between idle and capturing.
 * Finished or cut captures leave as Segments through VadChannel, while publish_capture copies the
 * unfinished one to the snapshot. The gate's own fields have no lock, so one thread at a time must
 * drive it.
 */
#include "wake_word/vad.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/log.h"
#include "wake_word/types.h"

namespace quorril::wake_word {
namespace {

// Converting an out-of-range float to an integer is undefined, so the value is clamped first; the
// negated test also turns NaN into 0.
uint64_t truncate(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= static_cast<float>(std::numeric_limits<uint64_t>::max()))
    return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

}  // namespace

void VadChannel::send(VadMessage message) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(message));
  }
  cv_.notify_one();
}

std::optional<VadMessage> VadChannel::receive_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return !queue_.empty(); })) return std::nullopt;
  std::optional<VadMessage> m(std::in_place, std::move(queue_.front()));
  queue_.pop_front();
  return m;
}

void VadChannel::drain() {
  std::lock_guard lock(mu_);
  queue_.clear();
}

VadSizes vad_sizes(uint32_t rate) {
  const float r = static_cast<float>(rate);
  const uint64_t max_capture = truncate(2.0f * r);
  uint64_t cut_keep = std::min<uint64_t>(rate, max_capture / 2);
  // The kept part stays shorter than a full capture, so a cut removes at least one sample whenever
  // the limit is above 0. At 16000 Hz a capture holds 32000 samples, a cut keeps 16000 and the
  // pre-roll is 6400.
  cut_keep = std::min<uint64_t>(cut_keep, max_capture == 0 ? 0 : max_capture - 1);
  return {max_capture, cut_keep, truncate(0.4f * r)};
}

std::pair<float, float> vad_thresholds(float noise_floor) {
  // Both clamps take hold at the same floors, 0.0008 and 0.016, so quiet stays at 0.6 of speech
  // and the gap keeps a wavering level from flipping the state. The initial floor of 0.003 gives
  // 0.015 and 0.009.
  return {std::min(0.08f, std::max(0.004f, 5.0f * noise_floor)),
          std::min(0.048f, std::max(0.0024f, 3.0f * noise_floor))};
}

std::vector<float> i16_to_f32(std::span<const int16_t> samples) {
  std::vector<float> out;
  out.reserve(samples.size());
  for (int16_t s : samples) out.push_back(static_cast<float>(s) / 32767.0f);
  return out;
}

WakeWordVad::WakeWordVad(uint32_t rate, std::shared_ptr<CaptureSnapshot> snapshot,
                         std::shared_ptr<VadChannel> channel, Clock::time_point now)
    : sizes_(vad_sizes(rate)),
      last_evaluation_at_(now),
      last_keep_alive_at_(now),
      snapshot_(std::move(snapshot)),
      channel_(std::move(channel)) {
  capture_.reserve(static_cast<size_t>(std::min<uint64_t>(sizes_.max_capture, 1u << 24)));
}

void WakeWordVad::process_chunk(std::span<const float> samples, uint32_t channels,
                                Clock::time_point now) {
  if (channels == 0) return;
  const size_t frames = samples.size() / channels;
  for (size_t f = 0; f < frames; ++f) {
    float m;
    if (channels == 1) {
      m = samples[f];
    } else {
      float sum = 0.0f;
      for (uint32_t c = 0; c < channels; ++c) sum += samples[f * channels + c];
      m = sum / static_cast<float>(channels);
    }
    // A NaN or infinite sample (a driver glitch) would stay in the smoothed
    // level for good and silence every later word: it counts as silence.
    if (!std::isfinite(m)) m = 0.0f;
    sum_squares_ += m * m;
    ++frame_count_;
    if (capturing_) {
      if (capture_.size() < sizes_.max_capture) capture_.push_back(m);
    } else {
      if (!pre_roll_.empty() && pre_roll_.size() >= sizes_.pre_roll_len) pre_roll_.pop_front();
      pre_roll_.push_back(m);
    }
  }
  if (now < last_evaluation_at_ || now - last_evaluation_at_ < std::chrono::milliseconds(33))
    return;
  last_evaluation_at_ = now;
  if (frame_count_ == 0) return;
  evaluate(now);
}

void WakeWordVad::evaluate(Clock::time_point now) {
  const float rms = std::sqrt(sum_squares_ / static_cast<float>(frame_count_));
  sum_squares_ = 0.0f;
  frame_count_ = 0;
  // The floor falls fast and rises slowly, and an rms over ten times the floor leaves it alone, so
  // speech hardly lifts it: at 0.003, an rms of 0.05 changes nothing and 0.02 gives 0.003085.
  if (noise_floor_ > rms) {
    noise_floor_ = 0.8f * noise_floor_ + 0.2f * rms;
  } else if (rms <= 10.0f * std::max(noise_floor_, 0.0008f)) {
    noise_floor_ = 0.995f * noise_floor_ + 0.005f * rms;
  }
  level_ = 0.7f * level_ + 0.3f * rms;
  const auto [speech, quiet] = vad_thresholds(noise_floor_);
  SpeechState state = SpeechState::None;
  if (level_ > speech) {
    // Once the level has passed the speech threshold, anything not below quiet still counts as
    // Loud.
    speech_seen_ = true;
    state = SpeechState::Loud;
  } else if (speech_seen_) {
    state = level_ < quiet ? SpeechState::Quiet : SpeechState::Loud;
  }

  if (capturing_) {
    publish_capture();
    // The end is judged by the raw rms, as the smoothed level lags behind; one louder evaluation
    // restarts the 400 ms.
    if (rms < quiet) {
      if (!quiet_since_) {
        quiet_since_ = now;
      } else if (now - *quiet_since_ >= std::chrono::milliseconds(400)) {
        std::vector<float> taken = std::move(capture_);
        capture_ = {};
        capturing_ = false;
        quiet_since_.reset();
        loud_since_.reset();
        level_ = 0.0f;
        speech_seen_ = false;
        publish_capture();
        if (!taken.empty()) channel_->send(Segment{std::move(taken)});
        return;
      }
    } else {
      quiet_since_.reset();
    }
    if (capture_.size() >= sizes_.max_capture) {
      // A full capture sends its oldest part and goes on with the newest second, so long speech
      // arrives in consecutive pieces without overlap.
      const size_t keep = static_cast<size_t>(std::min<uint64_t>(capture_.size(), sizes_.cut_keep));
      const size_t out = capture_.size() - keep;
      std::vector<float> head(capture_.begin(),
                              capture_.begin() + static_cast<std::ptrdiff_t>(out));
      capture_.erase(capture_.begin(), capture_.begin() + static_cast<std::ptrdiff_t>(out));
      if (!head.empty()) channel_->send(Segment{std::move(head)});
      publish_capture();
    }
    return;
  }

  if (now - last_keep_alive_at_ >= std::chrono::seconds(2)) {
    last_keep_alive_at_ = now;
    channel_->send(KeepAlive{});
  }
  switch (state) {
    case SpeechState::None:
      loud_since_.reset();
      break;
    case SpeechState::Quiet:
      loud_since_.reset();
      level_ = 0.0f;
      speech_seen_ = false;
      break;
    case SpeechState::Loud:
      if (!loud_since_) {
        loud_since_ = now;
      } else if (now - *loud_since_ >= std::chrono::milliseconds(120)) {
        capturing_ = true;
        quiet_since_.reset();
        // The pre-roll puts back the start of the word, spoken before 120 ms of loudness had
        // confirmed it.
        capture_.insert(capture_.end(), pre_roll_.begin(), pre_roll_.end());
        pre_roll_.clear();
        publish_capture();
        QLOG_TRACE(kWakeWordTarget, "Wake word VAD: speech started (pre-buffer: {} samples)",
                   capture_.size());
      }
      break;
  }
}

void WakeWordVad::publish_capture() {
  // If the listener holds the lock, this update is skipped and the snapshot keeps its older
  // content until a later call.
  std::unique_lock lock(snapshot_->mu, std::try_to_lock);
  if (!lock.owns_lock()) return;
  snapshot_->capturing = capturing_;
  if (capturing_) {
    snapshot_->samples = capture_;
  } else {
    snapshot_->samples.clear();
  }
}

}  // namespace quorril::wake_word
