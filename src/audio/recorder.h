// Capture of the chosen microphone into the recording's WAV file.
//
// open_capture() resolves the device, creates the WAV file (mono, 16-bit, the
// device's own rate) and builds a paused input stream whose data callback
// mixes every block to mono and hands it over a lock-free queue to the
// recorder thread. The recorder thread writes the samples, sends "mic-level"
// to all windows at most every 33 ms, feeds the RecorderSink (the recording
// pipeline's chunker) once per such level tick, and, in a recording started
// by a wake phrase, fires the auto-stop after a period of silence.
//
// Ownership: the AudioCapture owns the stream and the recorder thread's handle;
// the recorder thread owns the sink and shares the WAV writer with the
// AudioCapture. Releasing the stream is how a capture ends: the callback and with
// it the queue's only sender go away, the recorder thread drains the queued
// blocks, calls RecorderSink::on_input_end and ends.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "audio/helpers.h"
#include "core/app.h"
#include "core/result.h"
#include "platform/audio.h"

namespace quorril::audio {

// Receives the recording's mono samples on the recorder thread. The
// recording pipeline plugs its chunker in here. Called from one thread only.
class RecorderSink {
 public:
  virtual ~RecorderSink() = default;
  // Once per level tick in which samples arrived (at most every 33 ms): the
  // mono samples received since the previous tick and their root mean square.
  // Non-finite device samples arrive as 0.
  virtual void on_level_tick(std::span<const float> samples, float rms) = 0;
  // Once, after the capture ended and every queued block was handled, with the
  // samples received after the last tick (possibly none). Nothing is called
  // afterwards; the recorder thread then releases the sink.
  virtual void on_input_end(std::span<const float> samples) = 0;
};

// Writes a mono 16-bit PCM WAV file: the 44-byte header first (with the two
// sizes 0), the samples through an 8,192-byte buffer, and the sizes when the
// file is finalised. Not thread-safe; SharedWavWriter guards it.
class WavWriter {
 public:
  static constexpr size_t kBufferSize = 8192;
  // Writes the header into `file`. Fails with the system's error.
  static Result<WavWriter> create(OutputFile file, uint32_t sample_rate);

  // Appends one sample (buffered). Fails with the system's error when the
  // buffer could not be flushed; the sample is then lost.
  Result<void> write_sample(int16_t sample);
  // Flushes, writes both sizes, closes the file.
  Result<void> finalize();

  uint64_t samples_written() const { return samples_; }
  int fd() const { return file_.fd(); }
  uint32_t sample_rate() const { return sample_rate_; }

 private:
  WavWriter(OutputFile file, uint32_t sample_rate)
      : file_(std::move(file)), sample_rate_(sample_rate) {}
  Result<void> flush();
  OutputFile file_;
  uint32_t sample_rate_ = 0;
  uint64_t samples_ = 0;
  std::vector<uint8_t> buffer_;
};

// The 44-byte header for `data_bytes` of 16-bit mono samples.
std::array<uint8_t, 44> wav_header(uint32_t sample_rate, uint64_t data_bytes);

// The WAV writer shared by the recorder thread and the recording's owner,
// which takes it out to finalise it.
struct SharedWavWriter {
  std::mutex mu;
  std::optional<WavWriter> writer;
};

// A device sample as float: 16-bit × 2^-15, 32-bit × 2^-31, unsigned formats
// centred first.
inline float sample_to_float(float s) { return s; }
inline float sample_to_float(int32_t s) { return static_cast<float>(s) * (1.0f / 2147483648.0f); }
inline float sample_to_float(int16_t s) { return static_cast<float>(s) * (1.0f / 32768.0f); }
inline float sample_to_float(uint16_t s) {
  return static_cast<float>(static_cast<int32_t>(s) - 32768) * (1.0f / 32768.0f);
}
inline float sample_to_float(uint8_t s) {
  return static_cast<float>(static_cast<int32_t>(s) - 128) * (1.0f / 128.0f);
}

// One interleaved device block mixed to mono (mean of the channels); an
// incomplete trailing frame is dropped.
template <typename T>
std::vector<float> mix_to_mono(std::span<const T> data, uint16_t channels);

// The 16-bit value written for a float sample: s × 32,767 clamped to the
// 16-bit range and truncated toward zero; non-finite samples give 0.
int16_t float_to_pcm16(float s);

struct CaptureOptions {
  // The pipeline's chunk input; none records to the file only.
  std::shared_ptr<RecorderSink> sink;
  // Or: builds the sink for the capture's sample rate once the device is
  // resolved (used when `sink` is empty).
  std::function<std::shared_ptr<RecorderSink>(uint32_t sample_rate)> make_sink;
  // The recording was started by a wake phrase: arm the silence auto-stop.
  bool wake_word = false;
  // What the auto-stop runs when it fires, on the recorder thread: it must
  // not wait (hand the stop to another thread).
  std::function<void()> on_auto_stop;
};

// The recorder thread's work, one call per block, with the instant of the
// call. Used by the recorder thread; tests drive it directly.
class RecorderLoop {
 public:
  RecorderLoop(AppHandle app, std::shared_ptr<SharedWavWriter> writer, uint32_t sample_rate,
               CaptureOptions options, std::chrono::steady_clock::time_point start);

  void on_block(std::vector<float> block, std::chrono::steady_clock::time_point now);
  // The capture ended: hands the last samples to the sink and releases it.
  void finish();

  float level() const { return level_; }
  bool auto_stop_fired() const { return fired_; }
  uint64_t silence_timeout_ms() const { return timeout_ms_; }

 private:
  void auto_stop_step(float rms, std::chrono::steady_clock::time_point now);

  AppHandle app_;
  std::shared_ptr<SharedWavWriter> writer_;
  uint32_t sample_rate_;
  CaptureOptions options_;
  float level_ = 0.0f;
  uint64_t sample_count_ = 0;
  float sum_squares_ = 0.0f;
  std::vector<float> pending_;  // samples since the last tick, for the sink
  std::chrono::steady_clock::time_point last_level_event_;
  std::chrono::steady_clock::time_point last_warm_up_check_;
  bool write_error_logged_ = false;
  // Wake-word auto-stop detector.
  uint64_t timeout_ms_ = 0;
  float noise_floor_ = 0.003f;
  float smoothed_ = 0.0f;
  bool heard_ = false;
  std::optional<std::chrono::steady_clock::time_point> silence_since_;
  bool fired_ = false;
  bool speech_logged_ = false;
};

// The wake-word silence timeout from the setting: 0 stays 0 (off), any other
// value is clamped to 500..5000 ms.
uint64_t clamp_silence_timeout(uint64_t ms);

class SampleQueue;

// One opened capture: the paused input stream, the shared WAV writer and the
// recorder thread. Not thread-safe; its owner keeps it under its own lock.
class AudioCapture {
 public:
  ~AudioCapture();  // releases the stream and joins the recorder thread
  AudioCapture(const AudioCapture&) = delete;
  AudioCapture& operator=(const AudioCapture&) = delete;

  uint32_t sample_rate() const { return sample_rate_; }
  const std::filesystem::path& wav_path() const { return wav_path_; }
  const std::shared_ptr<SharedWavWriter>& writer() const { return writer_; }

  // Starts the stream: samples are recorded from now on. Fails with
  // "Failed to start stream" and the facility's error.
  Result<void> start();
  // Ends the capture (idempotent). The recorder thread drains what is queued.
  void release_stream();
  bool has_stream() const { return stream_ != nullptr; }
  // Waits for the recorder thread (release the stream first, or this blocks
  // until it is). Returns how long the wait took.
  std::chrono::nanoseconds join_thread();
  // Takes the writer out and finalises the file. Fails with "Failed to
  // finalize WAV file" and the writer's error; succeeds with nothing to do
  // when the writer was taken already.
  Result<void> finalize_wav();

 private:
  friend Result<std::unique_ptr<AudioCapture>> open_capture(const AppHandle&,
                                                            const std::filesystem::path&,
                                                            CaptureOptions);
  AudioCapture() = default;
  uint32_t sample_rate_ = 0;
  std::filesystem::path wav_path_;
  std::shared_ptr<SharedWavWriter> writer_;
  std::unique_ptr<platform::CaptureStream> stream_;
  std::thread thread_;
};

// Opens the capture of the configured microphone (`mic_id`, else the default
// input device) into a new WAV file at `wav_path`, and starts the recorder
// thread; the stream stays paused until AudioCapture::start(). Fails with "No
// default input device available", "Selected microphone is unavailable", "No
// input config available", "Failed to create WAV file" or "Unsupported sample
// format: {}"; what was created is released again (the caller deletes the
// file).
Result<std::unique_ptr<AudioCapture>> open_capture(const AppHandle& app,
                                                   const std::filesystem::path& wav_path,
                                                   CaptureOptions options);

}  // namespace quorril::audio
