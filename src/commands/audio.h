// Commands of the microphone, sound and output-volume settings.
#pragma once

#include "commands/command.h"

namespace quorril::commands::audio {

Result<Json> get_mic_list(const Invocation& inv);
Result<Json> get_current_mic_id(const Invocation& inv);
Result<Json> get_current_mic_label(const Invocation& inv);
// "micId" and "micLabel", each a string; a missing or null one is passed on as no value.
Result<Json> set_current_mic_id(const Invocation& inv);
Result<Json> set_record_mode(const Invocation& inv);
Result<Json> set_sound_enabled(const Invocation& inv);
// "percent" from 0 to 255, stored clamped to 10..100.
Result<Json> set_sound_volume(const Invocation& inv);
Result<Json> set_lower_output_while_recording(const Invocation& inv);
// "percent" from 0 to 255, stored as at most 80.
Result<Json> set_output_volume_while_recording(const Invocation& inv);
Result<Json> get_recordings_dir(const Invocation& inv);

}  // namespace quorril::commands::audio
