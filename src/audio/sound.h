// The start and stop feedback sounds. Any thread asks for a sound with
// play_sound(), which only queues a request; the one sound thread
// (sound_manager_thread, owned by the SoundManager registered in the
// application state) opens the default output device when a request comes,
// plays the requests in order through its mixer, and closes the device again
// after 60 seconds without requests so that an idle program lets the machine
// sleep.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/app.h"
#include "core/result.h"

namespace quorril::audio {

enum class FeedbackSound : uint8_t { Start = 0, Stop = 1 };

// "start_record.mp3" / "stop_record.mp3".
const char* feedback_sound_file(FeedbackSound sound);

struct SoundRequest {
  enum class Kind { Play, WarmUp };
  Kind kind = Kind::WarmUp;
  FeedbackSound sound = FeedbackSound::Start;
  float gain = 1.0f;
};

// The sending and receiving ends of the unbounded request queue. Sending never
// blocks; it fails once the receiving end is gone. Thread-safe.
class SoundChannel {
 public:
  bool send(const SoundRequest& request);
  enum class Wait { Request, Timeout, Closed };
  // Waits for a request; `deadline` (on the clock of `app`) limits the wait.
  Wait receive(const AppHandle& app, std::optional<std::chrono::steady_clock::time_point> deadline,
               SoundRequest& out);
  void close_sender();    // every sender gone: the receiver ends after the queue
  void close_receiver();  // the thread ended: sends fail

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<SoundRequest> queue_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
};

// The managed feedback-sound player (one for the whole run). Its destructor
// closes the queue and waits for the sound thread to end.
class SoundManager {
 public:
  explicit SoundManager(std::shared_ptr<SoundChannel> channel) : channel_(std::move(channel)) {}
  ~SoundManager();
  SoundManager(const SoundManager&) = delete;
  SoundManager& operator=(const SoundManager&) = delete;

  // Closes the queue and waits for the sound thread to end (idempotent).
  void stop();

  // Queues a request; false when the sound thread has ended.
  bool send(const SoundRequest& request) { return channel_->send(request); }

  // Creates the channel, starts sound_manager_thread with its receiving end
  // and registers the manager in the application state. Called once by setup.
  static std::shared_ptr<SoundManager> start(const AppHandle& app);

 private:
  std::shared_ptr<SoundChannel> channel_;
  std::thread thread_;
};

// Gain for a stored `sound_volume` percent: v = clamp(percent, 10, 100) / 100,
// gain = 11 × v².
float sound_gain(int percent);

// Queues the sound when `sound_enabled` is on. Never fails.
void play_sound(const AppHandle& app, FeedbackSound sound);
// Asks the sound thread to open its output ahead of a sound (when sounds are
// on). Never fails.
void warm_up_sound_output(const AppHandle& app);

// The sound file "audio/<file_name>" from the resources, or nothing (logged).
std::optional<std::string> load_sound(const AppHandle& app, const std::string& file_name);

// Decodes MP3 bytes held in memory to mono float samples. Fails when the data
// cannot be decoded.
struct DecodedSound {
  std::vector<float> samples;  // mono
  uint32_t sample_rate = 0;
};
Result<DecodedSound> decode_mp3(std::span<const uint8_t> bytes);

// Body of the sound thread; returns when every sender is gone.
void sound_manager_thread(const AppHandle& app, std::shared_ptr<SoundChannel> channel);

}  // namespace quorril::audio
