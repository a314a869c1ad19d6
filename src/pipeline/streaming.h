// The streaming preview: the "streaming-preview" thread transcribes each new
// snapshot of the growing chunk and sends "preview-provisional" to the
// overlay. Owner: the session state (its streaming_thread slot); it stops
// when streaming_stop is set and is joined by stop_streaming_thread.
#pragma once

#include <cstdint>

#include "pipeline/audio.h"
#include "core/app.h"

namespace quorril::audio {

void start_streaming(const AppHandle& app, AudioState& state, uint32_t sample_rate,
                     bool remove_hesitations);
void stop_streaming_thread(AudioState& state);

}  // namespace quorril::audio
