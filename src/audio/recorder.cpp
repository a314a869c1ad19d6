/*
 * Records a microphone into a mono 16-bit WAV file. open_capture() chooses the device, creates the
 * file, builds the stream and starts a recorder thread. The device callback mixes each block to
 * mono and sends it through SampleQueue to that thread, where RecorderLoop stores the samples,
 * reports the level, feeds the optional sink and may trigger an auto-stop. Shutdown follows the
 * same path: releasing the stream closes the queue, the thread drains it and ends, and after the
 * join finalize_wav() completes the header. The capture and the loop share the writer under a
 * mutex.
 */
#include "audio/recorder.h"

#include <boost/lockfree/queue.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <semaphore>

#include "audio/microphone.h"
#include "audio/sound.h"
#include "core/log.h"
#include "settings/settings.h"

namespace quorril::audio {
namespace {
constexpr const char* kLog = "quorril_lib::audio::recorder";
constexpr const char* kHelpersLog = "quorril_lib::audio::helpers";
constexpr uint32_t kCaptureBufferFrames = 4096;
constexpr auto kLevelInterval = std::chrono::milliseconds(33);
constexpr auto kWarmUpInterval = std::chrono::seconds(30);

// Both helpers write the low byte first, as WAV requires, whatever the byte order of the host.
void put_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// The size fields of a WAV file have 32 bits. A larger value is stored as the maximum, where a
// plain cast would wrap round to a small number.
uint32_t saturate_u32(uint64_t v) {
  return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}
}  // namespace

// ---------------------------------------------------------------------------
// WAV writer

std::array<uint8_t, 44> wav_header(uint32_t sample_rate, uint64_t data_bytes) {
  std::array<uint8_t, 44> h{};
  std::memcpy(h.data(), "RIFF", 4);
  // This size counts what follows the field itself: 36 more header bytes plus the data. Zero data
  // bytes mean the provisional header from create(), whose sizes are filled in by finalize().
  put_u32(h.data() + 4, data_bytes == 0 ? 0 : saturate_u32(data_bytes + 36));
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  // The format chunk: 16 bytes long, integer PCM, one channel, the sample rate, bytes per second,
  // 2 bytes per frame and 16 bits per sample. At 48000 Hz the bytes per second are 96000.
  put_u32(h.data() + 16, 16);
  put_u16(h.data() + 20, 1);
  put_u16(h.data() + 22, 1);
  put_u32(h.data() + 24, sample_rate);
  put_u32(h.data() + 28, saturate_u32(uint64_t{sample_rate} * 2));
  put_u16(h.data() + 32, 2);
  put_u16(h.data() + 34, 16);
  std::memcpy(h.data() + 36, "data", 4);
  put_u32(h.data() + 40, saturate_u32(data_bytes));
  return h;
}

Result<WavWriter> WavWriter::create(OutputFile file, uint32_t sample_rate) {
  // The header is written before any sample, so the data starts at byte 44 and only the two sizes
  // need patching later.
  const auto header = wav_header(sample_rate, 0);
  if (auto r = file.write_all(header.data(), header.size()); !r.ok()) return r.error();
  WavWriter w(std::move(file), sample_rate);
  // write_sample() flushes before the buffer would exceed this size, so appending samples does not
  // reallocate.
  w.buffer_.reserve(kBufferSize);
  return w;
}

Result<void> WavWriter::flush() {
  if (buffer_.empty()) return {};
  auto r = file_.write_all(buffer_.data(), buffer_.size());
  // The buffer is emptied whether or not the write succeeded, so a failed block is not written
  // again by the next flush.
  buffer_.clear();
  return r;
}

Result<void> WavWriter::write_sample(int16_t sample) {
  // Flushing before a sample that would not fit whole keeps its two bytes in the same write.
  if (buffer_.size() + 2 > kBufferSize) {
    if (auto r = flush(); !r.ok()) return r;
  }
  const auto u = static_cast<uint16_t>(sample);
  buffer_.push_back(static_cast<uint8_t>(u));
  buffer_.push_back(static_cast<uint8_t>(u >> 8));
  ++samples_;
  return {};
}

Result<void> WavWriter::finalize() {
  // Buffered samples have to reach the file before the sizes at offsets 4 and 40 are patched. For
  // 48000 samples the data size is 96000 and the RIFF size 96036. The first failure ends the
  // sequence and is returned.
  if (auto r = flush(); !r.ok()) return r;
  const uint64_t data_bytes = samples_ * 2;
  uint8_t riff[4];
  uint8_t data[4];
  put_u32(riff, saturate_u32(data_bytes + 36));
  put_u32(data, saturate_u32(data_bytes));
  if (auto r = file_.write_at(4, riff, 4); !r.ok()) return r;
  if (auto r = file_.write_at(40, data, 4); !r.ok()) return r;
  return file_.close();
}

// ---------------------------------------------------------------------------
// Conversion

template <typename T>
void mix_into(std::span<const T> data, uint16_t channels, float* out) {
  // An incomplete last frame is dropped: 7 samples in stereo give 3 frames. The caller must
  // provide room for that many values in `out`.
  const size_t frames = channels == 0 ? 0 : data.size() / channels;
  if (channels == 1) {
    for (size_t i = 0; i < frames; ++i) out[i] = sample_to_float(data[i]);
    return;
  }
  // Averaging keeps the result within the range of a single channel: 0.5 and -0.25 mix to 0.125.
  const float scale = 1.0f / static_cast<float>(channels);
  for (size_t i = 0; i < frames; ++i) {
    float sum = 0.0f;
    for (uint16_t c = 0; c < channels; ++c) sum += sample_to_float(data[i * channels + c]);
    out[i] = sum * scale;
  }
}

template <typename T>
std::vector<float> mix_to_mono(std::span<const T> data, uint16_t channels) {
  if (channels == 0) return {};
  std::vector<float> out(data.size() / channels);
  mix_into(data, channels, out.data());
  return out;
}
// The template's body is in this file, so other source files can link only against the types
// instantiated here. Another sample type needs its own line.
template std::vector<float> mix_to_mono<float>(std::span<const float>, uint16_t);
template std::vector<float> mix_to_mono<int32_t>(std::span<const int32_t>, uint16_t);
template std::vector<float> mix_to_mono<int16_t>(std::span<const int16_t>, uint16_t);
template std::vector<float> mix_to_mono<uint16_t>(std::span<const uint16_t>, uint16_t);
template std::vector<float> mix_to_mono<uint8_t>(std::span<const uint8_t>, uint16_t);

int16_t float_to_pcm16(float s) {
  // Converting NaN to an integer is undefined in C++, so non-finite input is caught before the
  // cast. As for the scale, 0.5 becomes 16383, 1.0 becomes 32767 and -1.0 becomes -32767; -32768
  // is reached only by input beyond -1.0.
  if (!std::isfinite(s)) return 0;
  const float v = std::clamp(s * 32767.0f, -32768.0f, 32767.0f);
  return static_cast<int16_t>(v);  // truncates toward zero
}

// Zero is kept because it switches the auto-stop off. Other values are brought into 500 to 5000
// ms: 200 becomes 500 and 9000 becomes 5000.
uint64_t clamp_silence_timeout(uint64_t ms) {
  if (ms == 0) return 0;
  return std::clamp<uint64_t>(ms, 500, 5000);
}

// ---------------------------------------------------------------------------
// Recorder loop

RecorderLoop::RecorderLoop(AppHandle app, std::shared_ptr<SharedWavWriter> writer,
                           uint32_t sample_rate, CaptureOptions options,
                           std::chrono::steady_clock::time_point start)
    : app_(std::move(app)),
      writer_(std::move(writer)),
      sample_rate_(sample_rate),
      options_(std::move(options)),
      last_level_event_(start),
      last_warm_up_check_(start) {
  // Read once per recording, so a changed setting applies from the next one.
  timeout_ms_ = clamp_silence_timeout(settings::load_settings(app_).silence_timeout_ms);
}

void RecorderLoop::on_block(std::vector<float> block, std::chrono::steady_clock::time_point now) {
  // This check is driven by arriving blocks: the sound output is warmed up at most every 30
  // seconds, and not at all while the device delivers nothing.
  if (now - last_warm_up_check_ >= kWarmUpInterval) {
    warm_up_sound_output(app_);
    last_warm_up_check_ = now;
  }
  // A device may deliver non-finite values: they are silence for the file,
  // the level and the transcription alike.
  for (float& s : block) {
    if (!std::isfinite(s)) s = 0.0f;
  }
  if (writer_) {
    std::lock_guard lock(writer_->mu);
    // finalize_wav() takes the writer out under the same lock. Blocks handled after that still
    // count for the level and the sink but are no longer stored.
    if (writer_->writer) {
      for (float s : block) {
        auto r = writer_->writer->write_sample(float_to_pcm16(s));
        // Only the first write error of a recording is logged, since a full disk would otherwise
        // produce a line per sample. Writing goes on regardless.
        if (!r.ok() && !write_error_logged_) {
          write_error_logged_ = true;
          QLOG_ERROR(kLog, "Error writing sample: {}", r.error().full());
        }
      }
    }
  }
  for (float s : block) sum_squares_ += s * s;
  sample_count_ += block.size();
  // pending_ is emptied only by handing it to the sink, so without a sink it would grow for the
  // whole recording.
  if (options_.sink) pending_.insert(pending_.end(), block.begin(), block.end());

  // Short blocks add up until the interval has passed. The level, the auto-stop and the sink then
  // see the samples of all blocks since the last tick.
  if (now - last_level_event_ < kLevelInterval) return;
  if (sample_count_ == 0) {
    (void)app_.events()->emit_all("mic-level", 0.0);
  } else {
    const float rms = std::sqrt(sum_squares_ / static_cast<float>(sample_count_));
    // The displayed level is three times the rms, capped at 1, and then smoothed. From a level of
    // 0, an rms of 0.1 gives v = 0.3 and a new level of 0.105. Below 0.005 the input counts as
    // silence and the level shrinks to 65 percent per tick.
    const float v = std::min(3.0f * rms, 1.0f);
    level_ = 0.65f * level_ + (v < 0.005f ? 0.0f : 0.35f * v);
    (void)app_.events()->emit_all("mic-level", level_);
    if (options_.wake_word && !fired_ && timeout_ms_ != 0) auto_stop_step(rms, now);
    if (options_.sink) {
      // The sink gets every sample exactly once: here what gathered since the last tick, and in
      // finish() whatever came after the final one.
      options_.sink->on_level_tick(pending_, rms);
      pending_.clear();
    }
    sum_squares_ = 0.0f;
  }
  last_level_event_ = now;
  sample_count_ = 0;
}

void RecorderLoop::auto_stop_step(float rms, std::chrono::steady_clock::time_point now) {
  // The noise floor drops quickly and rises slowly, and an rms above ten times the floor leaves it
  // alone, so speech does not pass for noise. With a floor of 0.001, an rms of 0.02 is over the
  // limit of 0.01 and changes nothing. The minimum of 0.0008 lets a floor near zero rise again.
  if (rms < noise_floor_) {
    noise_floor_ = 0.8f * noise_floor_ + 0.2f * rms;
  } else if (rms <= 10.0f * std::max(noise_floor_, 0.0008f)) {
    noise_floor_ = 0.995f * noise_floor_ + 0.005f * rms;
  }
  smoothed_ = 0.7f * smoothed_ + 0.3f * rms;
  // Two thresholds keep the decision from flickering. With a noise floor of 0.002, speech begins
  // above 0.01 and silence below 0.006. Once speech was heard, a level between the two still
  // interrupts the silence but could not have counted as the first speech.
  const float speech = std::min(std::max(5.0f * noise_floor_, 0.004f), 0.08f);
  const float quiet = std::min(std::max(3.0f * noise_floor_, 0.0024f), 0.048f);
  // Until speech has been heard no silence is timed, so a quiet start does not end the recording.
  if (!(smoothed_ > speech) && !heard_) return;
  if (smoothed_ < quiet) {
    if (!silence_since_) {
      silence_since_ = now;
      QLOG_TRACE(kLog, "Wake word auto-stop: silence started (rms={:.4})", rms);
    }
    if (now - *silence_since_ >= std::chrono::milliseconds(timeout_ms_)) {
      QLOG_INFO(kLog, "Wake word auto-stop: stopping after {}ms silence", timeout_ms_);
      // Set before the handler runs. on_block() tests it, so the handler is called at most once
      // per recording.
      fired_ = true;
      if (options_.on_auto_stop) options_.on_auto_stop();
    } else {
      heard_ = true;
    }
    return;
  }
  // A level that is not quiet discards the silence measured so far, and the full timeout starts
  // over at the next pause.
  silence_since_.reset();
  heard_ = true;
  if (!speech_logged_) {
    speech_logged_ = true;
    QLOG_INFO(kLog, "Wake word auto-stop: speech detected (rms={:.4})", rms);
  }
}

void RecorderLoop::finish() {
  if (options_.sink) {
    // Called even when no samples are left, because the sink needs the end signal to finish its
    // work. Dropping the sink, the handler and the writer afterwards releases what they hold.
    options_.sink->on_input_end(pending_);
    pending_.clear();
    options_.sink.reset();
  }
  options_.on_auto_stop = nullptr;
  writer_.reset();
}

// ---------------------------------------------------------------------------
// The queue from the data callback to the recorder thread: lock-free on the
// sending side (the facility's audio thread), one allocation per block.

class SampleQueue {
 public:
  // boost's lock-free queue accepts only trivially copyable and destructible elements, so a block
  // travels as a raw pointer and its ownership is passed on by hand.
  struct BlockRef {
    float* data;
    size_t size;
  };

  // Sets aside nodes for 64 blocks; push() allocates more when they are used up.
  SampleQueue() : queue_(64) {}
  ~SampleQueue() {
    // Frees the blocks that were sent but never received.
    BlockRef b{};
    while (queue_.pop(b)) delete[] b.data;
  }

  // Sender side: takes ownership of `data` (allocated with new[]).
  void send(float* data, size_t size) {
    // A block that cannot be delivered is freed here, as the caller has already given it up. The
    // token is released only after a successful push, so the receiver does not wake for a block
    // that is not there.
    if (receiver_gone_.load(std::memory_order_acquire) || !queue_.push(BlockRef{data, size})) {
      delete[] data;
      return;
    }
    tokens_.release();
  }
  void close_sender() {
    closed_.store(true, std::memory_order_release);
    // The extra token wakes a receiver that waits on an empty queue, which then sees closed_.
    tokens_.release();
  }

  // Receiver side: the next block, or none once the sender closed and every
  // block was taken.
  std::optional<std::vector<float>> receive() {
    for (;;) {
      // There is one token per block and one for closing, and blocks are taken before closed_ is
      // tested. Three blocks and a close make four tokens: three calls return a block and the
      // fourth returns none. No token is left then, so a further call would wait forever.
      tokens_.acquire();
      BlockRef b{};
      if (queue_.pop(b)) {
        std::vector<float> out(b.data, b.data + b.size);
        delete[] b.data;
        return out;
      }
      if (closed_.load(std::memory_order_acquire)) return std::nullopt;
    }
  }
  void close_receiver() { receiver_gone_.store(true, std::memory_order_release); }

 private:
  boost::lockfree::queue<BlockRef> queue_;
  std::counting_semaphore<> tokens_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> receiver_gone_{false};
};

namespace {

// Held (shared) by every copy of the data callback; the last copy going away
// closes the queue.
struct SampleSender {
  explicit SampleSender(std::shared_ptr<SampleQueue> q) : queue(std::move(q)) {}
  ~SampleSender() { queue->close_sender(); }
  // A copy would close the queue as soon as it was destroyed, while the original is still sending.
  SampleSender(const SampleSender&) = delete;
  SampleSender& operator=(const SampleSender&) = delete;
  std::shared_ptr<SampleQueue> queue;
};

template <typename T>
std::function<void(std::span<const T>)> make_callback(std::shared_ptr<SampleSender> sender,
                                                      uint16_t channels) {
  // Converts and mixes straight into the block handed over: one allocation
  // per callback, no lock.
  return [sender = std::move(sender), channels](std::span<const T> data) {
    // The channel count must not be zero; open_capture() rejects such a configuration before a
    // callback is made.
    const size_t frames = data.size() / channels;
    auto* block = new float[frames];
    mix_into(data, channels, block);
    sender->queue->send(block, frames);
  };
}

std::optional<platform::InputDataCallback> data_callback_for(platform::SampleFormat format,
                                                             std::shared_ptr<SampleSender> sender,
                                                             uint16_t channels) {
  using platform::SampleFormat;
  switch (format) {
    case SampleFormat::F32:
      return make_callback<float>(std::move(sender), channels);
    case SampleFormat::I32:
      return make_callback<int32_t>(std::move(sender), channels);
    case SampleFormat::I16:
      return make_callback<int16_t>(std::move(sender), channels);
    case SampleFormat::U16:
      return make_callback<uint16_t>(std::move(sender), channels);
    case SampleFormat::U8:
      return make_callback<uint8_t>(std::move(sender), channels);
    default:
      return std::nullopt;
  }
}

// Has to list the same formats as data_callback_for(), because open_capture() dereferences that
// function's result relying on this check alone.
bool capture_format_supported(platform::SampleFormat format) {
  using platform::SampleFormat;
  return format == SampleFormat::F32 || format == SampleFormat::I32 ||
         format == SampleFormat::I16 || format == SampleFormat::U16 || format == SampleFormat::U8;
}

void recorder_error_callback(const std::string& error) {
  QLOG_ERROR(kLog, "Stream error: {}", error);
}

void recorder_thread(AppHandle app, std::shared_ptr<SampleQueue> queue,
                     std::shared_ptr<SharedWavWriter> writer, uint32_t sample_rate,
                     CaptureOptions options) {
  auto clock = app.clock();
  RecorderLoop loop(app, std::move(writer), sample_rate, std::move(options), clock->steady_now());
  while (auto block = queue->receive()) loop.on_block(std::move(*block), clock->steady_now());
  loop.finish();
  // From here on send() frees blocks at once, since nobody would take them from the queue.
  queue->close_receiver();
}

}  // namespace

// ---------------------------------------------------------------------------
// Capture

AudioCapture::~AudioCapture() {
  // Releasing the stream drops its data callback, which closes the queue: the
  // recorder thread drains what is left and ends, so the wait is short. A
  // detached thread could outlive the application it writes to.
  release_stream();
  if (thread_.joinable()) thread_.join();
}

Result<void> AudioCapture::start() {
  if (!stream_) return Error("Failed to start stream", Error("the stream was released"));
  if (auto r = stream_->start(); !r.ok()) return Error("Failed to start stream", r.error());
  return {};
}

// Ends the input: the data callback goes with the stream, the queue closes and the recorder thread
// can finish. A second call has no effect, and start() fails afterwards.
void AudioCapture::release_stream() { stream_.reset(); }

// Returns how long the wait took. Call release_stream() first: while the stream lives the queue
// stays open, and the thread goes on waiting for blocks.
std::chrono::nanoseconds AudioCapture::join_thread() {
  const auto begin = std::chrono::steady_clock::now();
  if (thread_.joinable()) thread_.join();
  return std::chrono::steady_clock::now() - begin;
}

Result<void> AudioCapture::finalize_wav() {
  std::optional<WavWriter> writer;
  {
    std::lock_guard lock(writer_->mu);
    // Swapping the writer out keeps the file work outside the lock, and a second call finds
    // nothing and succeeds. The recorder thread should be joined before, or samples still queued
    // would miss the file.
    writer.swap(writer_->writer);
  }
  if (!writer) return {};
  if (auto r = writer->finalize(); !r.ok()) return Error("Failed to finalize WAV file", r.error());
  return {};
}

Result<std::unique_ptr<AudioCapture>> open_capture(const AppHandle& app,
                                                   const std::filesystem::path& wav_path,
                                                   CaptureOptions options) {
  const auto settings = settings::load_settings(app);
  auto host = audio_host(app);
  std::optional<InputDevicePtr> device;
  // The default device is used only when no microphone was chosen. A chosen one that is missing is
  // an error, with no silent switch to another device.
  if (!settings.mic_id) {
    if (host) device = host->default_input_device();
    if (!device) return Error("No default input device available");
    if (auto d = (*device)->description(); d.ok()) {
      QLOG_DEBUG(kLog, "Selected microphone: default ({})", d->name);
    }
  } else {
    QLOG_DEBUG(kLog, "Resolving manually selected microphone: {}", *settings.mic_id);
    device = find_input_device_by_id(app, *settings.mic_id);
    if (!device) return Error("Selected microphone is unavailable");
  }
  if (!(*device)->is_input()) return Error("No input config available");
  auto config = (*device)->default_input_config();
  if (!config.ok() || config->channels == 0 || config->sample_rate == 0)
    return Error("No input config available");

  auto file = create_output_file(wav_path);
  if (!file.ok()) return Error("Failed to create WAV file", file.error());
  auto wav = WavWriter::create(std::move(file).value(), config->sample_rate);
  if (!wav.ok()) return Error("Failed to create WAV file", wav.error());

  auto capture = std::unique_ptr<AudioCapture>(new AudioCapture());
  capture->sample_rate_ = config->sample_rate;
  capture->wav_path_ = wav_path;
  capture->writer_ = std::make_shared<SharedWavWriter>();
  capture->writer_->writer.emplace(std::move(wav).value());

  if (!capture_format_supported(config->format)) {
    return Error(
        fmt::format("Unsupported sample format: {}", platform::sample_format_name(config->format)));
  }
  // Each attempt gets its own queue: a refused stream drops its callback,
  // which closes the queue it was given.
  std::shared_ptr<SampleQueue> queue;
  // Assigns the outer queue on each attempt, so after a fallback it is the accepted stream's queue
  // that reaches the recorder thread.
  auto build = [&](std::optional<uint32_t> frames) {
    queue = std::make_shared<SampleQueue>();
    auto callback =
        data_callback_for(config->format, std::make_shared<SampleSender>(queue), config->channels);
    return (*device)->build_input_stream(*config, frames, std::move(*callback),
                                         recorder_error_callback);
  };
  auto stream = build(kCaptureBufferFrames);
  if (!stream.ok()) {
    QLOG_DEBUG(kHelpersLog,
               "Fixed capture buffer ({} frames) rejected: {}, falling back to default",
               kCaptureBufferFrames, stream.error().full());
    stream = build(std::nullopt);
    if (!stream.ok()) return Error("Failed to build input stream", stream.error());
  }
  capture->stream_ = std::move(stream).value();
  // A sink made on demand needs the device's sample rate, which is known only now; a sink given
  // directly takes precedence. The factory is then cleared so that the recorder thread does not
  // keep its captures alive.
  if (!options.sink && options.make_sink) options.sink = options.make_sink(capture->sample_rate_);
  options.make_sink = nullptr;
  // Started last, when nothing can fail any more, so no error return above has a thread to stop.
  // Blocks sent before it runs wait in the queue.
  capture->thread_ = std::thread(recorder_thread, app, queue, capture->writer_,
                                 capture->sample_rate_, std::move(options));
  return capture;
}

}  // namespace quorril::audio
