// File helpers shared by every store: whole-file reads, atomic replacement,
// per-file locks for load-modify-save sequences, and private directories.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quorril::fs {

// Error kinds of the operations below (Error::kind()), for callers that tell
// a missing file or a refused access from other failures.
inline constexpr const char* kNotFound = "not_found";
inline constexpr const char* kPermissionDenied = "permission_denied";

// The operations below up to create_unique_dir reach the operating system
// through its own backend (src/platform/<system>/files.cpp). Their errors
// carry the system's text followed by " (os error <code>)".

// Reads the whole file. Fails with the operating system's text.
Result<std::string> read_file(const std::filesystem::path& path);

// Replaces `path` with `bytes` atomically: a temporary file in the same
// directory is written, flushed to disk and renamed over the target, so a
// reader sees either the old or the new content, never a part. The parent
// directory must exist. `mode` applies to a newly created file.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                               unsigned mode = 0644);
// The same, for files that hold secrets: the new content always has mode
// 0600, whatever mode the replaced file had.
Result<void> write_private_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Creates `dir` with mode 0700 when missing, and checks that it is a real
// directory (not a symbolic link) owned by the current user with no access for
// others; an existing one with looser permissions is tightened.
Result<void> ensure_private_dir(const std::filesystem::path& dir);

// Creates a new directory "<prefix>-<six random characters>" under `parent`,
// private to the user, and returns its path.
Result<std::filesystem::path> create_unique_dir(const std::filesystem::path& parent,
                                                std::string_view prefix);

// The process-wide mutex for one file (keyed by its absolute path). Hold it
// around every load-modify-save of that file.
std::mutex& file_lock(const std::filesystem::path& path);

// Moves an unreadable file aside to "<name>.corrupt-<unix seconds>" and
// returns the new path. Used before the first write that would replace it.
Result<std::filesystem::path> move_aside_corrupt(const std::filesystem::path& path,
                                                 int64_t unix_seconds);

// Before a write replaces `path`: when the file exists and `readable` says its
// content cannot be read back, moves it aside (move_aside_corrupt) and logs a
// warning under `log_target`. Fails with "Failed to move unreadable <name>
// aside: ..." when the move fails, so the caller writes nothing. A file that
// cannot even be read counts as unreadable.
Result<void> move_aside_if_unreadable(const std::filesystem::path& path, int64_t unix_seconds,
                                      const std::function<bool(const std::string&)>& readable,
                                      std::string_view log_target);

// Creates `dir` (and its parents) when missing; fails with
// "create_dir_all failed: {}" and the operating system's text.
Result<void> create_dir_all(const std::filesystem::path& dir);

// A fresh directory under the system temporary directory, removed with its
// content when the object goes away. For tests and one-shot tools.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "quorril-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace quorril::fs
