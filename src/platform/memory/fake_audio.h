// In-memory audio devices that tests script: input devices with chosen
// identifiers, descriptions and configurations, failures at each call, a
// capture stream that delivers the blocks a test hands it (in any sample
// format), and an output device whose playback the test pulls frame by frame.
// Thread-safe: a test thread delivers while the code under test releases.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/audio.h"

namespace quorril::platform::memory {

// What one built capture stream shares with its device, so a test can feed
// the latest stream after the code under test built it.
struct FakeCaptureState {
  std::mutex mu;
  // Emptied when the stream is destroyed. The alternative it holds decides which sample type
  // deliver() accepts.
  std::optional<InputDataCallback> data;
  StreamErrorCallback error;
  StreamConfig config;
  // The size asked for at build time, kept for the test to inspect; empty when the caller fixed
  // none.
  std::optional<uint32_t> buffer_frames;
  bool started = false;
  bool released = false;
};

// Shares its state with the device, so a test can still inspect the state after the stream has
// been destroyed.
class FakeCaptureStream final : public CaptureStream {
 public:
  FakeCaptureStream(std::shared_ptr<FakeCaptureState> state, std::string start_failure)
      : state_(std::move(state)), start_failure_(std::move(start_failure)) {}
  ~FakeCaptureStream() override {
    // Declared outside the locked block so that they outlive the guard. Taking the lock also waits
    // for a delivery in progress, and later deliveries find `released` set.
    std::optional<InputDataCallback> data;
    StreamErrorCallback error;
    {
      std::lock_guard lock(state_->mu);
      state_->released = true;
      data.swap(state_->data);
      error.swap(state_->error);
    }
    // The callbacks die here, outside the lock, as a real stream drops them.
  }
  Result<void> start() override {
    // A scripted failure leaves `started` false, so deliver() keeps returning false for this
    // stream.
    if (!start_failure_.empty()) return Error(start_failure_);
    std::lock_guard lock(state_->mu);
    state_->started = true;
    return {};
  }

 private:
  std::shared_ptr<FakeCaptureState> state_;
  std::string start_failure_;
};

// An input device whose answers a test sets in advance; an empty failure text means that the call
// succeeds. mu_ guards only last_, and the two counters are atomic. The setters write plain fields
// without a lock, so call them before another thread uses the device.
class FakeInputDevice final : public InputDevice {
 public:
  FakeInputDevice(std::string id, DeviceDescription description,
                  StreamConfig config = {1, 48000, SampleFormat::F32})
      : id_(std::move(id)), description_(std::move(description)), default_config_(config) {
    // The list starts with one entry made from the default configuration. A later
    // set_default_config does not change it.
    supported_ = std::vector<SupportedStreamConfig>{
        {config.channels, config.format, config.sample_rate, config.sample_rate}};
  }

  // ---- scripting -----------------------------------------------------------
  void fail_id(std::string message) { id_failure_ = std::move(message); }
  void fail_description(std::string message) { description_failure_ = std::move(message); }
  // Every description() call after the first `n` fails.
  void fail_description_after(int n) { description_ok_calls_ = n; }
  void set_supported(Result<std::vector<SupportedStreamConfig>> configs) {
    supported_ = std::move(configs);
  }
  void set_default_config(Result<StreamConfig> config) { default_config_ = std::move(config); }
  void set_is_input(bool v) { is_input_ = v; }
  void refuse_fixed_buffer(bool v) { refuse_fixed_buffer_ = v; }
  void fail_build(std::string message) { build_failure_ = std::move(message); }
  // The text is copied into a stream when it is built, so this affects only streams built
  // afterwards.
  void fail_start(std::string message) { start_failure_ = std::move(message); }

  // The latest built stream's state (null before the first build).
  std::shared_ptr<FakeCaptureState> last_stream() const {
    // Hands out a shared reference and lets go of mu_, so callers lock the state's own mutex
    // without holding both.
    std::lock_guard lock(mu_);
    return last_;
  }
  // Counts every attempt, including those that fail.
  int builds() const { return builds_; }

  // Hands a block to the latest stream's callback when it is started and not
  // released; false otherwise. T must match the stream's sample format.
  template <typename T>
  bool deliver(const std::vector<T>& block) {
    auto state = last_stream();
    if (!state) return false;
    // The lock is held while the callback runs, so the stream cannot be destroyed in the middle of
    // a block. For the same reason the callback must not destroy its stream or call deliver()
    // itself: the mutex is not recursive.
    std::lock_guard lock(state->mu);
    if (!state->started || state->released || !state->data) return false;
    using Fn = std::function<void(std::span<const T>)>;
    // Yields null when the callback takes another sample type, so a wrong T returns false instead
    // of throwing.
    auto* fn = std::get_if<Fn>(&*state->data);
    if (!fn) return false;
    (*fn)(std::span<const T>(block));
    return true;
  }
  // Needs no started stream, unlike deliver(). After release the callback is empty and nothing
  // happens. It too runs under the state's lock.
  void raise_stream_error(const std::string& message) {
    auto state = last_stream();
    if (!state) return;
    std::lock_guard lock(state->mu);
    if (state->error) state->error(message);
  }

  // ---- InputDevice ---------------------------------------------------------
  Result<std::string> id() const override {
    if (!id_failure_.empty()) return Error(id_failure_);
    return id_;
  }
  Result<DeviceDescription> description() const override {
    if (!description_failure_.empty()) return Error(description_failure_);
    // fetch_add returns the count before this call: with a limit of 2 the first two calls see 0
    // and 1 and pass, and the third sees 2 and fails. Calls made while no limit is set are not
    // counted.
    if (description_ok_calls_ >= 0 && description_calls_.fetch_add(1) >= description_ok_calls_) {
      return Error("description unavailable");
    }
    return description_;
  }
  Result<std::vector<SupportedStreamConfig>> supported_input_configs() const override {
    return supported_;
  }
  Result<StreamConfig> default_input_config() const override { return default_config_; }
  bool is_input() const override { return is_input_; }

  Result<std::unique_ptr<CaptureStream>> build_input_stream(const StreamConfig& config,
                                                            std::optional<uint32_t> buffer_frames,
                                                            InputDataCallback data,
                                                            StreamErrorCallback error) override {
    ++builds_;
    if (!build_failure_.empty()) return Error(build_failure_);
    // Only a request for a fixed size is refused; the same request without one still builds, so a
    // caller's fallback can be tested.
    if (buffer_frames && refuse_fixed_buffer_) return Error("buffer size not supported");
    // Catches a mismatch at build time; otherwise it would show only as deliver() finding no
    // callback of its type.
    if (callback_format(data) != config.format)
      return Error("callback does not match the sample format");
    auto state = std::make_shared<FakeCaptureState>();
    state->data = std::move(data);
    state->error = std::move(error);
    state->config = config;
    state->buffer_frames = buffer_frames;
    {
      // The state is filled in before this point, so no other thread can see it half built. A new
      // build replaces the previous stream here, and deliver() then reaches only the new one.
      std::lock_guard lock(mu_);
      last_ = state;
    }
    return std::unique_ptr<CaptureStream>(new FakeCaptureStream(state, start_failure_));
  }

 private:
  std::string id_;
  DeviceDescription description_;
  Result<StreamConfig> default_config_;
  Result<std::vector<SupportedStreamConfig>> supported_ = std::vector<SupportedStreamConfig>{};
  std::string id_failure_;
  std::string description_failure_;
  // Negative means no limit; 0 makes the first call fail.
  int description_ok_calls_ = -1;
  // Mutable because description() is const yet has to count its calls.
  mutable std::atomic<int> description_calls_{0};
  bool is_input_ = true;
  bool refuse_fixed_buffer_ = false;
  std::string build_failure_;
  std::string start_failure_;
  mutable std::mutex mu_;
  std::shared_ptr<FakeCaptureState> last_;
  std::atomic<int> builds_{0};
};

// What one playback stream shares with its device.
struct FakePlaybackState {
  std::mutex mu;
  RenderCallback render;
  StreamConfig config;
  // Playback has no separate start step here: a stream is open from its build until its
  // destruction.
  bool open = true;
};

class FakePlaybackStream final : public PlaybackStream {
 public:
  explicit FakePlaybackStream(std::shared_ptr<FakePlaybackState> state)
      : state_(std::move(state)) {}
  ~FakePlaybackStream() override {
    // As with capture, the callback is moved out under the lock and destroyed after the lock is
    // released.
    RenderCallback render;
    {
      std::lock_guard lock(state_->mu);
      state_->open = false;
      render.swap(state_->render);
    }
  }

 private:
  std::shared_ptr<FakePlaybackState> state_;
};

// Plays the output side: a test scripts the configuration and the refusals, then pulls sound with
// render(). Its setters take mu_, so they may run while another thread uses the device.
class FakeOutputDevice final : public OutputDevice {
 public:
  explicit FakeOutputDevice(StreamConfig config = {2, 48000, SampleFormat::F32})
      : config_(config) {}

  void set_default_config(Result<StreamConfig> config) {
    std::lock_guard lock(mu_);
    config_ = std::move(config);
  }
  void set_supported(std::vector<SupportedStreamConfig> supported) {
    std::lock_guard lock(mu_);
    supported_ = std::move(supported);
  }
  // Refuses streams with the given config's channel count and rate.
  void refuse(StreamConfig config) {
    // Refusals add up and are not removed again. The sample format is ignored when they are
    // compared.
    std::lock_guard lock(mu_);
    refused_.push_back(config);
  }
  void fail_build(std::string message) {
    std::lock_guard lock(mu_);
    build_failure_ = std::move(message);
  }

  // Counts successful builds only; refused and failed ones are left out.
  int opened() const { return opened_; }
  // True while the latest stream is open.
  bool is_open() const {
    std::lock_guard lock(mu_);
    if (!last_) return false;
    // The locks nest as mu_ first, then the stream's. The stream's destructor takes only its own,
    // so the two cannot wait for each other.
    std::lock_guard l2(last_->mu);
    return last_->open;
  }
  std::optional<StreamConfig> open_config() const {
    std::lock_guard lock(mu_);
    if (!last_) return std::nullopt;
    // Also answers for a latest stream that has already closed; is_open() tells the two cases
    // apart. The configuration is not changed after the build, so the stream's lock is not needed.
    return last_->config;
  }
  // Pulls `frames` frames from the open stream (interleaved); empty when none
  // is open.
  std::vector<float> render(size_t frames) {
    std::shared_ptr<FakePlaybackState> state;
    {
      // mu_ is held only to copy the pointer, so the render callback can call methods that take
      // mu_ alone, such as default_output_config().
      std::lock_guard lock(mu_);
      state = last_;
    }
    if (!state) return {};
    std::lock_guard lock(state->mu);
    if (!state->open || !state->render) return {};
    // One value per channel and frame: 480 frames of stereo make 960 floats. They start at zero,
    // so whatever the callback leaves unwritten is silence.
    std::vector<float> out(frames * state->config.channels);
    state->render(out);
    return out;
  }

  Result<StreamConfig> default_output_config() const override {
    std::lock_guard lock(mu_);
    return config_;
  }
  Result<std::vector<SupportedStreamConfig>> supported_output_configs() const override {
    std::lock_guard lock(mu_);
    return supported_;
  }
  Result<std::unique_ptr<PlaybackStream>> build_output_stream(const StreamConfig& config,
                                                              RenderCallback render) override {
    std::lock_guard lock(mu_);
    if (!build_failure_.empty()) return Error(build_failure_);
    for (const auto& r : refused_) {
      if (r.channels == config.channels && r.sample_rate == config.sample_rate) {
        return Error("configuration not supported");
      }
    }
    auto state = std::make_shared<FakePlaybackState>();
    state->render = std::move(render);
    state->config = config;
    // An earlier stream is not closed by this, but is_open() and render() no longer look at it.
    last_ = state;
    ++opened_;
    return std::unique_ptr<PlaybackStream>(new FakePlaybackStream(state));
  }

 private:
  mutable std::mutex mu_;
  Result<StreamConfig> config_;
  std::vector<SupportedStreamConfig> supported_;
  std::vector<StreamConfig> refused_;
  std::string build_failure_;
  std::shared_ptr<FakePlaybackState> last_;
  std::atomic<int> opened_{0};
};

// Starts with no devices. The default input is kept apart from the list, so a device that should
// appear in both needs add_input() and set_default_input().
class FakeAudioHost final : public AudioHost {
 public:
  std::string name() const override { return "Memory"; }

  void add_input(std::shared_ptr<FakeInputDevice> device) {
    std::lock_guard lock(mu_);
    inputs_.push_back(std::move(device));
  }
  void set_default_input(std::shared_ptr<FakeInputDevice> device) {
    std::lock_guard lock(mu_);
    default_input_ = std::move(device);
  }
  void fail_enumeration(std::string message) {
    std::lock_guard lock(mu_);
    enumeration_failure_ = std::move(message);
  }
  void set_output(std::shared_ptr<FakeOutputDevice> device) {
    std::lock_guard lock(mu_);
    output_ = std::move(device);
  }

  std::optional<std::shared_ptr<InputDevice>> default_input_device() override {
    std::lock_guard lock(mu_);
    if (!default_input_) return std::nullopt;
    return std::shared_ptr<InputDevice>(default_input_);
  }
  Result<std::vector<std::shared_ptr<InputDevice>>> input_devices() override {
    std::lock_guard lock(mu_);
    // The scripted failure affects only this listing; the default devices are still handed out.
    if (!enumeration_failure_.empty()) return Error(enumeration_failure_);
    // Returns a copy of the list, so a later add_input() does not alter it, but the devices
    // themselves are shared with the test.
    return std::vector<std::shared_ptr<InputDevice>>(inputs_.begin(), inputs_.end());
  }
  Result<std::shared_ptr<OutputDevice>> default_output_device() override {
    std::lock_guard lock(mu_);
    // Also the result after set_output() with a null pointer.
    if (!output_) return Error("no default output device");
    return std::shared_ptr<OutputDevice>(output_);
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<FakeInputDevice>> inputs_;
  std::shared_ptr<FakeInputDevice> default_input_;
  std::shared_ptr<FakeOutputDevice> output_;
  std::string enumeration_failure_;
};

}  // namespace quorril::platform::memory
