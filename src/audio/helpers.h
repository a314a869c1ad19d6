// Shared audio helpers: resampling to the speech model's rate, the private
// recordings directory and its clean-up, and the safe way to create a file
// that a recording or an upload is written to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "core/result.h"
#include "platform/files.h"

namespace quorril::audio {

// The rate the speech model takes.
inline constexpr uint32_t kModelSampleRate = 16000;

// Converts mono samples at `input_rate` to 16 kHz with a 256-tap windowed-sinc
// filter (squared Blackman-Harris window, 128 sub-sample tables with linear
// interpolation, cutoff 0.8947277 of the lower Nyquist frequency). The result
// has ceil(n × 16000 / rate) samples and starts at the input's first sample.
// Empty input or a rate of 0 gives an empty list; 16 kHz input is copied.
// Never fails: on an internal failure it logs a warning and returns empty.
// Thread-safe (no shared state).
std::vector<float> resample_to_model_rate(std::span<const float> samples, uint32_t input_rate);

// Number of leading output frames the resampler's filter delay produces
// before the first real output sample: floor(256 × ratio / 2).
uint64_t resampler_output_delay(uint32_t input_rate);

// The recordings directory: "quorril_recordings" under the user's private
// temporary directory (AppHandle::temp_dir(), $XDG_RUNTIME_DIR based). Both
// are created 0700 and checked to be real directories owned by the user.
// Fails with "Failed to create recordings dir" and the cause.
Result<std::filesystem::path> ensure_recordings_dir(const AppHandle& app);

// A file opened for writing by create_output_file. Closes on destruction.
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(platform::PrivateFile file, std::filesystem::path path)
      : file_(std::move(file)), path_(std::move(path)) {}

  bool is_open() const { return file_.is_open(); }
  int fd() const { return file_.native_handle(); }
  const std::filesystem::path& path() const { return path_; }
  // Writes all bytes at the current position. Fails with the system's text.
  Result<void> write_all(const void* data, size_t size) { return file_.write_all(data, size); }
  Result<void> write_all(std::string_view bytes) { return file_.write_all(bytes); }
  // Writes at an absolute offset without moving the position.
  Result<void> write_at(uint64_t offset, const void* data, size_t size) {
    return file_.write_at(offset, data, size);
  }
  // Closes the file; reports a failing close (data not written).
  Result<void> close() { return file_.close(); }

 private:
  platform::PrivateFile file_;
  std::filesystem::path path_;
};

// Creates `path` for writing: a new file (never an existing one, never
// through a symbolic link), mode 0600. Fails with "Failed to create {path}"
// and the system's error as cause.
Result<OutputFile> create_output_file(const std::filesystem::path& path);

// True for names of the form "quorril-{ms}-{n}.wav" (both decimal).
bool is_recording_file_name(std::string_view name);

// Cleans the recordings directory after a delivered recording: deletes our
// recording files (regular files with recording names, links never
// followed), all of them, or all but the 5 newest with `keep_recordings` on.
// `in_use` names a file of a recording still running, which is spared.
// Fails with "Failed to read recordings directory" and the cause.
Result<void> cleanup_recordings(const AppHandle& app,
                                const std::optional<std::string>& in_use = std::nullopt);

}  // namespace quorril::audio
