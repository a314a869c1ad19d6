// Microphones: identity strings, the list offered to the settings page, the
// selection and its migration from older stored display names. Devices come
// from the platform::AudioHost registered in the application state.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/result.h"
#include "platform/audio.h"

namespace quorril::audio {

using InputDevicePtr = std::shared_ptr<platform::InputDevice>;

// One entry of get_mic_list, serialised {"id", "label"}.
struct MicrophoneEntry {
  std::string id;
  std::string label;
  bool operator==(const MicrophoneEntry&) const = default;
};

// The resolved device kept for the wake-word listener (filled at start-up and
// on every selection). Thread-safe.
class CachedInputDevice {
 public:
  std::optional<InputDevicePtr> get() const {
    std::lock_guard lock(mu_);
    return device_;
  }
  void set(std::optional<InputDevicePtr> device) {
    std::lock_guard lock(mu_);
    device_ = std::move(device);
  }

 private:
  mutable std::mutex mu_;
  std::optional<InputDevicePtr> device_;
};

// The registered host, or null (logged) when none is registered.
std::shared_ptr<platform::AudioHost> audio_host(const AppHandle& app);

// "pulseaudio:<source name>": the host's name lower-cased, a colon and the
// device's identifier; none when the identifier cannot be read.
std::optional<std::string> device_id_string(const platform::AudioHost& host,
                                            const platform::InputDevice& device);
std::optional<std::string> device_display_name(const platform::InputDevice& device);

// The first input device whose identity string, else whose display name,
// equals `id`; none on any failure.
std::optional<InputDevicePtr> find_input_device_by_id(const AppHandle& app, const std::string& id);

// The label shown for a device with this description.
std::string device_label(const platform::DeviceDescription& description);

// The usable, relevant microphones with distinct labels, the default first.
// Never fails (an empty list when the devices cannot be listed).
std::vector<MicrophoneEntry> get_mic_list(const AppHandle& app);

// Stores `device` in the cache of `cache` (the registered CachedInputDevice
// when null).
void set_cached_input_device(const AppHandle& app, std::optional<InputDevicePtr> device);

// Start-up check: replaces a stored display name by the device's identity
// string and fills the cache.
void migrate_mic_id(const AppHandle& app, const std::string& stored_mic_id);

// The command: stores the choice (null removes it) and refreshes the cache.
Result<void> set_current_mic_id(const AppHandle& app, const std::optional<std::string>& mic_id,
                                const std::optional<std::string>& mic_label);

}  // namespace quorril::audio
