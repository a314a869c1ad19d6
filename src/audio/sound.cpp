/*
 * Plays short feedback sounds on one dedicated thread, so a caller only loads the settings and
 * queues a request. The thread takes requests from a SoundChannel, opens the output on demand,
 * decodes the cached MP3 bytes, scales them by the request's gain and adds them to the mixer,
 * which the playback stream's callback renders. The channel's mutex guards the queue and both
 * closed flags. At shutdown the sending end closes first, the thread works off what is still
 * queued, then closes the receiving end and is joined.
 */
#include "audio/sound.h"

#include <mpg123.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "audio/mixer.h"
#include "core/fs.h"
#include "core/log.h"
#include "model/model.h"
#include "platform/audio.h"
#include "settings/settings.h"

namespace quorril::audio {
namespace {
constexpr const char* kLog = "quorril_lib::audio::sound";
// Counted from the moment the thread goes back to waiting, so each handled request restarts it.
// The mixer is not asked whether it is still playing, so this has to stay longer than the longest
// sound.
constexpr auto kIdleClose = std::chrono::seconds(60);
// Equal to the length of the wake-up tone, so the sound proper is added when the tone should be
// over.
constexpr auto kWakeUpPause = std::chrono::milliseconds(100);
constexpr uint32_t kToneRate = 48000;
constexpr double kToneHz = 440.0;
constexpr float kToneAmplitude = 0.001f;  // -60 dBFS

// Builds 48000 / 10 = 4800 samples. At 440 Hz that is exactly 44 full periods, so the tone starts
// at zero and ends next to a zero crossing, without a click.
std::vector<float> wake_up_tone() {
  constexpr size_t n = kToneRate / 10;  // 100 ms
  std::vector<float> tone(n);
  for (size_t i = 0; i < n; ++i) {
    tone[i] = kToneAmplitude * static_cast<float>(std::sin(2.0 * 3.14159265358979323846 * kToneHz *
                                                           static_cast<double>(i) / kToneRate));
  }
  return tone;
}

// The open output: the playback stream and the mixer it pulls from. The
// stream goes first, so no render runs against a destroyed mixer.
struct OpenOutput {
  std::shared_ptr<Mixer> mixer;
  std::unique_ptr<platform::PlaybackStream> stream;
  // Members are destroyed in reverse order of declaration, which gives the same result; the
  // explicit reset keeps it even if the fields are reordered.
  ~OpenOutput() { stream.reset(); }
};

// Tries the device's default configuration first, then the supported ones in turn, and returns the
// first for which a stream can be built. Returns null after logging when there is no host, no
// device or no usable configuration.
std::unique_ptr<OpenOutput> open_output(const AppHandle& app) {
  auto host = app.state().get<platform::AudioHost>();
  if (!host) {
    QLOG_ERROR(kLog, "Failed to get default audio device: {}", "no audio host");
    return nullptr;
  }
  auto device = host->default_output_device();
  if (!device.ok()) {
    QLOG_ERROR(kLog, "Failed to get default audio device: {}", device.error().full());
    return nullptr;
  }
  auto config = (*device)->default_output_config();
  if (!config.ok()) {
    QLOG_ERROR(kLog, "Failed to get default audio device: {}", config.error().full());
    return nullptr;
  }
  std::vector<platform::StreamConfig> candidates{*config};
  // A failure to list the supported configurations is not fatal: the default one remains as the
  // only candidate.
  if (auto supported = (*device)->supported_output_configs(); supported.ok()) {
    for (const auto& s : *supported) {
      // Stays as close to the default rate as the range allows: with a default of 48000, a range
      // of 8000 to 96000 gives 48000 and a range of 44100 to 44100 gives 44100.
      const uint32_t rate = std::clamp<uint32_t>(config->sample_rate, s.min_rate, s.max_rate);
      candidates.push_back({s.channels, rate, s.format});
    }
  }
  Error last("no configuration");
  for (const auto& c : candidates) {
    if (c.channels == 0 || c.sample_rate == 0) continue;
    // Each candidate needs its own mixer, since rate and channel count are fixed at construction.
    // The callback holds a shared reference, so the mixer lives at least as long as the callback.
    auto mixer = std::make_shared<Mixer>(c.sample_rate, c.channels);
    auto stream =
        (*device)->build_output_stream(c, [mixer](std::span<float> out) { mixer->render(out); });
    if (stream.ok()) {
      auto out = std::make_unique<OpenOutput>();
      out->mixer = std::move(mixer);
      out->stream = std::move(stream).value();
      return out;
    }
    last = stream.error();
  }
  QLOG_ERROR(kLog, "Failed to open audio output stream: {}", last.full());
  return nullptr;
}

// Frees the decoder on every path out of decode_mp3, including its early error returns.
struct Mpg123Handle {
  mpg123_handle* h = nullptr;
  ~Mpg123Handle() {
    if (h) {
      mpg123_close(h);
      mpg123_delete(h);
    }
  }
};

}  // namespace

const char* feedback_sound_file(FeedbackSound sound) {
  return sound == FeedbackSound::Start ? "start_record.mp3" : "stop_record.mp3";
}

// The result runs from 0.11 at 10 percent or below to 11 at 100 or above; 50 percent gives 11 ×
// 0.25 = 2.75.
float sound_gain(int percent) {
  const float v = static_cast<float>(std::clamp(percent, 10, 100)) / 100.0f;
  return 11.0f * v * v;
}

// ---------------------------------------------------------------------------
// Channel

bool SoundChannel::send(const SoundRequest& request) {
  {
    std::lock_guard lock(mu_);
    if (receiver_closed_) return false;
    queue_.push_back(request);
  }
  // Notified after the lock is released, so the woken receiver does not at once block on the
  // mutex.
  cv_.notify_one();
  return true;
}

// Checks the queue before the closed flag and the deadline, so requests queued before shutdown are
// still delivered and a waiting request wins over an expired deadline. The loop checks everything
// again after each wake-up, which makes spurious ones harmless.
SoundChannel::Wait SoundChannel::receive(
    const AppHandle& app, std::optional<std::chrono::steady_clock::time_point> deadline,
    SoundRequest& out) {
  auto clock = app.clock();
  const bool real_time = dynamic_cast<SystemClock*>(clock.get()) != nullptr;
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      out = queue_.front();
      queue_.pop_front();
      return Wait::Request;
    }
    if (sender_closed_) return Wait::Closed;
    if (!deadline) {
      cv_.wait(lock);
      continue;
    }
    const auto now = clock->steady_now();
    if (now >= *deadline) return Wait::Timeout;
    // A clock that tests move by hand is looked at again every few
    // milliseconds; the real one is waited on until the deadline.
    const auto wait = real_time ? *deadline - now
                                : std::min<std::chrono::steady_clock::duration>(
                                      *deadline - now, std::chrono::milliseconds(2));
    cv_.wait_for(lock, wait);
  }
}

void SoundChannel::close_sender() {
  {
    std::lock_guard lock(mu_);
    sender_closed_ = true;
  }
  cv_.notify_all();
}

void SoundChannel::close_receiver() {
  std::lock_guard lock(mu_);
  receiver_closed_ = true;
  queue_.clear();
}

// ---------------------------------------------------------------------------
// Manager

SoundManager::~SoundManager() { stop(); }

// Must not run on the sound thread, which would then join itself. A second call finds the thread
// no longer joinable and does nothing more.
void SoundManager::stop() {
  channel_->close_sender();
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<SoundManager> SoundManager::start(const AppHandle& app) {
  auto channel = std::make_shared<SoundChannel>();
  auto manager = std::make_shared<SoundManager>(channel);
  // The thread gets its own copies of the handle and the channel pointer, but no pointer to the
  // manager.
  manager->thread_ = std::thread(sound_manager_thread, app, channel);
  app.state().manage(manager);
  return manager;
}

// The gain is fixed when the request is queued, so a later volume change affects only later
// sounds.
void play_sound(const AppHandle& app, FeedbackSound sound) {
  const auto settings = settings::load_settings(app);
  if (!settings.sound_enabled) return;
  const float gain = sound_gain(settings.sound_volume);
  auto manager = app.state().get<SoundManager>();
  if (!manager) {
    QLOG_WARN(kLog, "SoundManager not initialized");
    return;
  }
  (void)manager->send({SoundRequest::Kind::Play, sound, gain});
}

void warm_up_sound_output(const AppHandle& app) {
  const auto settings = settings::load_settings(app);
  if (!settings.sound_enabled) return;
  if (auto manager = app.state().get<SoundManager>())
    (void)manager->send({SoundRequest::Kind::WarmUp});
}

std::optional<std::string> load_sound(const AppHandle& app, const std::string& file_name) {
  auto path = model::find_model_in_resources(app, "audio/" + file_name);
  if (!path) {
    QLOG_WARN(kLog, "Failed to load sound: {}", file_name);
    return std::nullopt;
  }
  auto bytes = fs::read_file(*path);
  if (!bytes.ok()) {
    QLOG_WARN(kLog, "Failed to load sound: {}", file_name);
    return std::nullopt;
  }
  QLOG_DEBUG(kLog, "Loaded sound: \"{}\"", path->string());
  return std::move(bytes).value();
}

Result<DecodedSound> decode_mp3(std::span<const uint8_t> bytes) {
  int err = MPG123_OK;
  Mpg123Handle mh;
  mh.h = mpg123_new(nullptr, &err);
  if (!mh.h) return Error(fmt::format("decoder not created: {}", mpg123_plain_strerror(err)));
  mpg123_param(mh.h, MPG123_FLAGS, MPG123_FORCE_FLOAT | MPG123_QUIET, 0.0);
  if (mpg123_open_feed(mh.h) != MPG123_OK) return Error(mpg123_strerror(mh.h));
  // The whole input is fed at once, so a later MPG123_NEED_MORE means the end of the data.
  if (mpg123_feed(mh.h, bytes.data(), bytes.size()) != MPG123_OK)
    return Error(mpg123_strerror(mh.h));

  DecodedSound out;
  long rate = 0;
  int channels = 0;
  int encoding = 0;
  std::vector<unsigned char> buffer(16384);
  for (;;) {
    size_t done = 0;
    const int r = mpg123_read(mh.h, buffer.data(), buffer.size(), &done);
    // Samples can be interpreted only once the format is known; the buffer is read as floats
    // below, so another encoding is refused.
    if (r == MPG123_NEW_FORMAT) {
      mpg123_getformat(mh.h, &rate, &channels, &encoding);
      if (encoding != MPG123_ENC_FLOAT_32 || channels < 1)
        return Error("unexpected decoder output format");
    }
    // Samples are taken before the status is judged, because the final read can deliver data too.
    // Channels are averaged into one: 0.2 and 0.6 become 0.4.
    if (done > 0 && channels > 0) {
      const size_t floats = done / sizeof(float);
      const auto* f = reinterpret_cast<const float*>(buffer.data());
      const auto ch = static_cast<size_t>(channels);
      for (size_t i = 0; i + ch <= floats; i += ch) {
        float sum = 0.0f;
        for (size_t c = 0; c < ch; ++c) sum += f[i + c];
        out.samples.push_back(sum / static_cast<float>(ch));
      }
    }
    if (r == MPG123_OK || r == MPG123_NEW_FORMAT) continue;
    if (r == MPG123_NEED_MORE || r == MPG123_DONE) break;
    return Error(mpg123_strerror(mh.h));
  }
  if (rate <= 0 || out.samples.empty()) return Error("no MPEG audio frames found");
  out.sample_rate = static_cast<uint32_t>(rate);
  return out;
}

// ---------------------------------------------------------------------------
// The sound thread

void sound_manager_thread(const AppHandle& app, std::shared_ptr<SoundChannel> channel) {
  // Holds the compressed bytes, not samples. A file that failed to load stays as an empty entry,
  // so its sound is skipped without another attempt to read it.
  std::map<std::string, std::optional<std::string>> cache;
  for (const char* name : {"start_record.mp3", "stop_record.mp3"})
    cache[name] = load_sound(app, name);
  auto clock = app.clock();
  const auto tone = wake_up_tone();
  std::unique_ptr<OpenOutput> output;

  for (;;) {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Without an open output there is nothing to close, so the thread then waits with no deadline.
    if (output) deadline = clock->steady_now() + kIdleClose;
    SoundRequest request;
    const auto wait = channel->receive(app, deadline, request);
    if (wait == SoundChannel::Wait::Closed) break;
    if (wait == SoundChannel::Wait::Timeout) {
      QLOG_INFO(kLog, "Audio output stream idle; closing to allow sleep");
      output.reset();
      continue;
    }
    // Must be worked out before the output is opened below, as it depends on whether the output
    // was closed when the request came.
    bool wake_up = output == nullptr || request.kind == SoundRequest::Kind::WarmUp;
    if (!output) {
      output = open_output(app);
      // The request is dropped when no output can be opened; the next one tries again.
      if (!output) continue;
      QLOG_INFO(kLog, "Audio output stream opened");
    }
    if (wake_up) {
      output->mixer->add(tone, kToneRate);
      clock->sleep_for(kWakeUpPause);
      if (request.kind == SoundRequest::Kind::WarmUp) continue;
    }
    const std::string name = feedback_sound_file(request.sound);
    const auto& bytes = cache[name];
    if (!bytes) {
      QLOG_WARN(kLog, "Sound not found in cache: {}", name);
      continue;
    }
    auto decoded =
        decode_mp3(std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
    if (!decoded.ok()) {
      QLOG_ERROR(kLog, "Failed to decode sound: {}", name);
      continue;
    }
    // These samples were decoded for this request alone, so scaling them in place does not affect
    // later plays.
    for (float& s : decoded->samples) s *= request.gain;
    output->mixer->add(std::move(decoded->samples), decoded->sample_rate);
  }
  output.reset();
  channel->close_receiver();
}

}  // namespace quorril::audio
