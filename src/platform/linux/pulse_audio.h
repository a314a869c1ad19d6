// The PulseAudio backends (they also serve PipeWire's pulse server): the
// audio devices (sources as microphones, the default sink for playback) and
// the default sink's master volume. Each operation connects to the sound
// server afresh, so a server that starts or restarts later is found; every
// stream keeps its own connection and thread.
#pragma once

#include <memory>
#include <string>

#include "platform/audio.h"
#include "platform/master_volume.h"

namespace quorril::platform::linux_pulse {

// `client_name` is how the sound server lists this program.
std::shared_ptr<AudioHost> make_pulse_audio_host(std::string client_name = "Quorril");

// The master volume of the default sink: the loudest channel's level, and on
// a change every channel scaled by the same factor (the balance is kept).
std::shared_ptr<MasterVolume> make_pulse_master_volume(std::string client_name = "Quorril");

// Any source by name, monitors of sinks included (the device list leaves
// those out). Fails when no such source exists.
Result<std::shared_ptr<InputDevice>> pulse_source_by_name(const std::string& source_name,
                                                          std::string client_name = "Quorril");

}  // namespace quorril::platform::linux_pulse
