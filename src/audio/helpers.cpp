/*
 * Converts audio to the speech model's rate and looks after the directory that holds recordings.
 * Clean-up first makes sure the directory exists, then lists the files whose names and types mark
 * them as recordings, and finally deletes all of them or only the older ones, as the settings say.
 * Listing errors end the clean-up, whereas a file that cannot be deleted is only logged. No state
 * is kept between calls.
 */
#include "audio/helpers.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "audio/resampler.h"
#include "core/fs.h"
#include "core/log.h"
#include "settings/settings.h"

namespace quorril::audio {
namespace {
constexpr const char* kLog = "quorril_lib::audio::helpers";
constexpr const char* kRecordingsDirName = "quorril_recordings";
constexpr size_t kKeptRecordings = 5;
}  // namespace

// ---------------------------------------------------------------------------
// Resampling

uint64_t resampler_output_delay(uint32_t input_rate) {
  if (input_rate == 0) return 0;
  // At 48000 Hz the ratio is 1/3, and 256 / 3 / 2 = 42.67 is rounded down to 42 frames; at 8000 Hz
  // the ratio is 2 and the delay 256.
  const double ratio = static_cast<double>(kModelSampleRate) / static_cast<double>(input_rate);
  return static_cast<uint64_t>(std::floor(static_cast<double>(SincResampler::kTaps) * ratio / 2.0));
}

std::vector<float> resample_to_model_rate(std::span<const float> samples, uint32_t input_rate) {
  if (samples.empty() || input_rate == 0) return {};
  if (input_rate == kModelSampleRate) return std::vector<float>(samples.begin(), samples.end());
  // The resampler lives for this call only, so no filter history carries over: pieces of one
  // stream passed separately are each filtered as a signal of their own.
  auto out = SincResampler(input_rate, kModelSampleRate).process(samples);
  if (!out.ok()) {
    QLOG_WARN(kLog, "Resampling failed ({}->{}): {}", input_rate, kModelSampleRate,
              out.error().full());
    return {};
  }
  return std::move(out).value();
}

// ---------------------------------------------------------------------------
// Files

Result<OutputFile> create_output_file(const std::filesystem::path& path) {
  auto file = platform::PrivateFile::create_new(path);
  if (!file) return Error(fmt::format("Failed to create {}", path.string()), std::move(file).error());
  return OutputFile(std::move(file).value(), path);
}

// ---------------------------------------------------------------------------
// Recordings directory

Result<std::filesystem::path> ensure_recordings_dir(const AppHandle& app) {
  auto temp = app.temp_dir();
  if (!temp.ok()) return Error("Failed to create recordings dir", temp.error());
  // The parent is checked before the subdirectory is created in it, so nothing is created below a
  // parent that failed the check.
  if (auto r = fs::ensure_private_dir(*temp); !r.ok()) {
    return Error("Failed to create recordings dir", r.error());
  }
  std::filesystem::path dir = *temp / kRecordingsDirName;
  if (auto r = fs::ensure_private_dir(dir); !r.ok()) {
    return Error("Failed to create recordings dir", r.error());
  }
  return dir;
}

bool is_recording_file_name(std::string_view name) {
  constexpr std::string_view kPrefix = "quorril-";
  constexpr std::string_view kSuffix = ".wav";
  // The length test comes first and is strict: it rejects "quorril-.wav", which has nothing
  // between prefix and suffix, and keeps the subtraction below from wrapping around.
  if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix)) {
    return false;
  }
  std::string_view middle =
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  // For "quorril-1700-3.wav" the middle is "1700-3", split at its first dash into "1700" and "3".
  // A second dash, as in "1-2-3", lands in the right half and fails the digit test.
  size_t dash = middle.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == middle.size()) return false;
  auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return digits(middle.substr(0, dash)) && digits(middle.substr(dash + 1));
}

namespace {
struct Candidate {
  std::filesystem::path path;
  std::filesystem::file_time_type mtime;
};

// Our recording files in `dir`: regular files (not links) with recording
// names, in listing order.
Result<std::vector<Candidate>> list_recordings(const std::filesystem::path& dir,
                                               const std::optional<std::string>& in_use) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return Error("Failed to read recordings directory", Error(ec.message()));
  std::vector<Candidate> out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return Error("Failed to read recordings directory", Error(ec.message()));
    const auto name = it->path().filename().string();
    // The spared file is matched by bare file name, so callers must pass the name without its
    // directory.
    if (!is_recording_file_name(name) || (in_use && *in_use == name)) continue;
    std::error_code st_ec;
    // symlink_status: a link is never taken for the file it names.
    if (std::filesystem::symlink_status(it->path(), st_ec).type() !=
        std::filesystem::file_type::regular) {
      continue;
    }
    auto mtime = std::filesystem::last_write_time(it->path(), st_ec);
    // A file whose time cannot be read, for instance because it has just vanished, is left out
    // instead of failing the whole listing.
    if (st_ec) continue;
    out.push_back({it->path(), mtime});
  }
  return out;
}
}  // namespace

Result<void> cleanup_recordings(const AppHandle& app, const std::optional<std::string>& in_use) {
  auto dir = ensure_recordings_dir(app);
  if (!dir.ok()) return dir.error();
  const auto settings = settings::load_settings(app);
  auto listed = list_recordings(*dir, in_use);
  if (!listed.ok()) return listed.error();
  auto files = std::move(listed).value();

  if (settings.keep_recordings) {
    // Newest first; the stable sort leaves files with equal times in listing order.
    std::stable_sort(files.begin(), files.end(),
                     [](const Candidate& a, const Candidate& b) { return a.mtime > b.mtime; });
    // With seven files, indexes 5 and 6, the two oldest, are deleted; with five or fewer the loop
    // does not run. A file in use was left out of the list, so it does not count towards the five.
    for (size_t i = kKeptRecordings; i < files.size(); ++i) {
      // remove() also returns false without an error when the file is already gone, so the error
      // code is tested too and only real failures are logged.
      if (std::error_code ec; !std::filesystem::remove(files[i].path, ec) && ec) {
        QLOG_WARN(kLog, "Failed to delete old recording {}: {}", files[i].path.string(),
                  ec.message());
      }
    }
    QLOG_INFO(kLog, "Last {} recordings kept for debugging in {}", kKeptRecordings, dir->string());
    return {};
  }
  for (const auto& f : files) {
    if (std::error_code ec; !std::filesystem::remove(f.path, ec) && ec) {
      QLOG_WARN(kLog, "Failed to delete {}: {}", f.path.string(), ec.message());
    }
  }
  QLOG_INFO(kLog, "Temporary audio files successfully cleaned up");
  return {};
}

}  // namespace quorril::audio
