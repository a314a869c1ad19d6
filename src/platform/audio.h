// The audio device facility: input devices (microphones) with their identity,
// description and configurations, capture streams, and one playback stream on
// the default output device that our own mixer feeds.
//
// Every object here is owned by whoever holds it: a stream stops and releases
// its callbacks when it is destroyed (capture ends "by releasing the
// stream"). Objects are not copyable. Unless a method says otherwise, a
// device or host may be used from several threads at once; a stream is used
// by the thread that owns it, while its callbacks run on a thread of the
// facility's own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"

namespace quorril::platform {

enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };

// "i16", "f32", ... (the names used in "Unsupported sample format: {}").
inline std::string_view sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
      return "i8";
    case SampleFormat::I16:
      return "i16";
    case SampleFormat::I24:
      return "i24";
    case SampleFormat::I32:
      return "i32";
    case SampleFormat::I64:
      return "i64";
    case SampleFormat::U8:
      return "u8";
    case SampleFormat::U16:
      return "u16";
    case SampleFormat::U32:
      return "u32";
    case SampleFormat::U64:
      return "u64";
    case SampleFormat::F32:
      return "f32";
    case SampleFormat::F64:
      return "f64";
  }
  return "unknown";
}

enum class DeviceKind { Speaker, Microphone, Headphones, Headset, Handset, Unclassified };
enum class InterfaceKind {
  HdAudio,
  Usb,
  Bluetooth,
  Hdmi,
  Line,
  Spdif,
  Network,
  Virtual,
  DisplayPort,
  Unclassified
};

// What the facility tells about one device.
struct DeviceDescription {
  std::string name;                        // primary name
  std::vector<std::string> extended;       // alternative names
  std::vector<std::string> other_details;  // up to two: [0] before, [1] after the driver
  std::optional<std::string> driver;       // the audio interface the device belongs to
  DeviceKind device_kind = DeviceKind::Unclassified;
  InterfaceKind interface_kind = InterfaceKind::Unclassified;
};

// One configuration a device supports (any rate in [min_rate, max_rate]).
struct SupportedStreamConfig {
  uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;
  uint32_t min_rate = 0;
  uint32_t max_rate = 0;
};

// A configuration to open a stream with.
struct StreamConfig {
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::F32;
};

// Interleaved sample blocks, one alternative per sample format the capture
// understands. The callback that is given decides the format of the stream:
// building a stream whose config format does not match the callback fails.
using InputDataCallback = std::variant<std::function<void(std::span<const float>)>,     // F32
                                       std::function<void(std::span<const int32_t>)>,   // I32
                                       std::function<void(std::span<const int16_t>)>,   // I16
                                       std::function<void(std::span<const uint16_t>)>,  // U16
                                       std::function<void(std::span<const uint8_t>)>>;  // U8
using StreamErrorCallback = std::function<void(const std::string& error)>;

// The format an InputDataCallback alternative stands for.
inline SampleFormat callback_format(const InputDataCallback& callback) {
  static constexpr SampleFormat kFormats[] = {
      SampleFormat::F32, SampleFormat::I32, SampleFormat::I16, SampleFormat::U16, SampleFormat::U8};
  return kFormats[callback.index()];
}

// A capture stream. Built paused; start() makes the facility call the data
// callback with blocks of interleaved samples on its own thread. Destroying
// the stream stops the capture, waits until no callback runs any more and
// destroys both callbacks (which is how their owners learn that the capture
// ended).
class CaptureStream {
 public:
  CaptureStream() = default;
  virtual ~CaptureStream() = default;
  CaptureStream(const CaptureStream&) = delete;
  CaptureStream& operator=(const CaptureStream&) = delete;

  // Starts delivering blocks. Fails with the facility's error text.
  virtual Result<void> start() = 0;
};

class InputDevice {
 public:
  InputDevice() = default;
  virtual ~InputDevice() = default;
  InputDevice(const InputDevice&) = delete;
  InputDevice& operator=(const InputDevice&) = delete;

  // The facility's identifier of the device (a PulseAudio source name); the
  // identity string stored in the settings is the host's lower-cased name,
  // a colon and this text. Fails when it cannot be read.
  virtual Result<std::string> id() const = 0;
  virtual Result<DeviceDescription> description() const = 0;
  virtual Result<std::vector<SupportedStreamConfig>> supported_input_configs() const = 0;
  virtual Result<StreamConfig> default_input_config() const = 0;
  // False for a device that cannot capture.
  virtual bool is_input() const = 0;

  // Builds a paused capture stream. `buffer_frames` asks for a fixed block
  // size; none takes the device's default. Fails with the facility's error
  // text (a refused buffer size included).
  virtual Result<std::unique_ptr<CaptureStream>> build_input_stream(
      const StreamConfig& config, std::optional<uint32_t> buffer_frames, InputDataCallback data,
      StreamErrorCallback error) = 0;
};

// Fills `out` (interleaved float frames of the stream's channel count) with
// the next samples to play. Runs on the facility's thread; must not block.
using RenderCallback = std::function<void(std::span<float> out)>;

// A playback stream. Playing from the moment it is built; destroying it stops
// the playback and destroys the render callback.
class PlaybackStream {
 public:
  PlaybackStream() = default;
  virtual ~PlaybackStream() = default;
  PlaybackStream(const PlaybackStream&) = delete;
  PlaybackStream& operator=(const PlaybackStream&) = delete;
};

class OutputDevice {
 public:
  OutputDevice() = default;
  virtual ~OutputDevice() = default;
  OutputDevice(const OutputDevice&) = delete;
  OutputDevice& operator=(const OutputDevice&) = delete;

  virtual Result<StreamConfig> default_output_config() const = 0;
  virtual Result<std::vector<SupportedStreamConfig>> supported_output_configs() const = 0;
  // Opens a float playback stream with `config` (its format is ignored: the
  // render callback always writes 32-bit floats). Fails with the facility's
  // error text.
  virtual Result<std::unique_ptr<PlaybackStream>> build_output_stream(const StreamConfig& config,
                                                                      RenderCallback render) = 0;
};

// The sound system as a whole. Register one under this type in the
// application state.
class AudioHost {
 public:
  AudioHost() = default;
  virtual ~AudioHost() = default;
  AudioHost(const AudioHost&) = delete;
  AudioHost& operator=(const AudioHost&) = delete;

  // "PulseAudio", "Memory": lower-cased it prefixes identity strings.
  virtual std::string name() const = 0;
  // The default capture device; none when there is none or the sound server
  // cannot be reached.
  virtual std::optional<std::shared_ptr<InputDevice>> default_input_device() = 0;
  // Every capture device (monitors of outputs are not capture devices), in
  // the sound system's order. Fails when the list cannot be read as a whole.
  virtual Result<std::vector<std::shared_ptr<InputDevice>>> input_devices() = 0;
  // The default playback device. Fails with the facility's error text when
  // there is none.
  virtual Result<std::shared_ptr<OutputDevice>> default_output_device() = 0;
};

}  // namespace quorril::platform
