// The audio subsystem as the recording pipeline's audio entries: recordings
// directory, sounds, capture (with the pipeline's chunker fed from the
// recorder thread), resampling, hesitation removal and the output volume.
// The application fills them in at start-up.
#pragma once

#include <memory>

#include "pipeline/chunking.h"
#include "pipeline/dependencies.h"
#include "audio/recorder.h"

namespace quorril::audio {

// Sets the audio entries of `deps` (recordings, sounds, capture, resampling,
// hesitation removal, output volume) to the audio area's functions.
void add_audio_entries(PipelineDependencies& deps);

// The recorder sink that feeds a StandardChunker: each tick's samples are
// appended to the chunker's buffer and the chunker stepped with their RMS;
// at the end of the input the rest is appended and the chunker finished.
std::shared_ptr<RecorderSink> make_chunker_sink(ChunkSender sender, uint32_t sample_rate,
                                                std::shared_ptr<SharedPreviewSnapshot> preview);

}  // namespace quorril::audio
