// One JSON record file of the application data directory (settings.json,
// llm_connect.json, history.json, stats_aggregated.json): how it is read,
// replaced and kept consistent, in one place.
//
// - Saves replace the whole file atomically under the file's lock
//   (fs::file_lock), so a reader sees the old or the new text, never a part.
// - A file that is there but does not read back as the record (its `readable`
//   test fails, or it cannot be read at all) is moved aside to
//   "<name>.corrupt-<unix seconds>" before a save replaces it; when that move
//   fails nothing is written and the save reports it.
// - A load-change-save holds the file's update lock (lock_for_update) from
//   the load to the end of the save, so two changes never undo each other.
//   The lock is re-entrant on one thread: a loader that saves an upgrade of
//   the file may run inside an update.
//
// The object is a small value (the path and the rules); copies share the
// file's locks, which are process-wide and keyed by the absolute path.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quorril::fs {

class RecordFile {
 public:
  // `readable` says whether a file's text is a usable record; `log_target`
  // names the area in the warning logged when a file is moved aside; `mode`
  // applies to a newly created file.
  RecordFile(std::filesystem::path path, std::function<bool(const std::string&)> readable,
             std::string log_target, unsigned mode = 0644);

  const std::filesystem::path& path() const { return path_; }

  // The file's text; nothing when there is no file; the operating system's
  // error when it is there but cannot be read.
  Result<std::optional<std::string>> read() const;

  // Replaces the file with `text`, moving a damaged one aside first (named
  // with `unix_seconds`).
  Result<void> save(std::string_view text, int64_t unix_seconds) const;

  // Writes `text` only when no file exists yet (checked under the file's
  // lock); whether it wrote.
  Result<bool> create_if_missing(std::string_view text) const;

  // Holds the file's update lock; keep it from the load to the end of the
  // save of one change.
  std::unique_lock<std::recursive_mutex> lock_for_update() const;

 private:
  std::filesystem::path path_;
  std::function<bool(const std::string&)> readable_;
  std::string log_target_;
  unsigned mode_;
};

// The process-wide update lock of one file (keyed by its absolute path).
std::recursive_mutex& file_update_lock(const std::filesystem::path& path);

}  // namespace quorril::fs
