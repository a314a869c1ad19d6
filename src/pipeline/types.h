// Records shared by the recording pipeline's threads: the processing mode of
// a session, one finished chunk of audio, and the growing chunk published for
// the streaming preview.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/processing_mode.h"

namespace quorril::audio {

using quorril::ProcessingMode;

// One finished chunk, moved through the chunk queue to the worker.
struct AudioChunk {
  std::vector<float> samples;  // the whole chunk at sample_rate, repeated head included
  uint64_t seq = 0;            // 0, 1, 2 ... in cut order
  uint64_t overlap = 0;        // leading samples that repeat the previous chunk's tail
  uint32_t sample_rate = 0;
};

// The growing chunk, written by the chunker and read by the preview thread.
struct PreviewSnapshot {
  std::vector<float> samples;
  uint64_t seq = 0;
  uint64_t version = 0;  // raised at every publication; 0 after a reset
};

struct SharedPreviewSnapshot {
  std::mutex mu;
  PreviewSnapshot snapshot;  // guarded by mu
};

}  // namespace quorril::audio
