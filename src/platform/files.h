// File primitives that need the operating system beyond the standard
// library: replacing a file's content atomically, emptying a file another
// writer keeps open, and a new file private to the user written in place. The
// whole-file reads and private folders of core/fs.h are served by the same
// backend (linux/files.cpp, windows/files.cpp), below core; its atomic writes
// (atomic_files.cpp) are made of replace_file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace quorril::platform {

// Writes `bytes` to a temporary file in the folder of `path`, flushes it to
// the disk and renames it over `path`, so a reader sees the old or the new
// content, never a part. The new file gets `mode` (an access list naming only
// the user on Windows when `mode` gives the group and others nothing), or,
// with `keep_existing_mode`, the permissions of the file it replaces. The
// temporary file is removed on failure, with the system's text.
Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode,
                          bool keep_existing_mode);

// Empties the file at `path` in place: a writer that keeps it open (in
// append mode) goes on writing at its new end. Never follows a symbolic link
// at `path`. Fails with the system's text; the file is then left as it was.
Result<void> truncate_in_place(const std::filesystem::path& path);

// A file created new for writing, readable and writable by the current user
// alone (mode 0600 on Unix, an access list naming only the user on Windows).
// Closed when the object goes away. Not thread-safe: one writer at a time.
class PrivateFile {
 public:
  // Creates `path`; fails when anything is there already, a symbolic link
  // included (which is never followed), with the system's text.
  static Result<PrivateFile> create_new(const std::filesystem::path& path);

  PrivateFile() = default;
  PrivateFile(PrivateFile&& other) noexcept;
  PrivateFile& operator=(PrivateFile&& other) noexcept;
  PrivateFile(const PrivateFile&) = delete;
  PrivateFile& operator=(const PrivateFile&) = delete;
  ~PrivateFile();

  bool is_open() const { return handle_ >= 0; }
  // The descriptor (a C runtime descriptor on Windows); -1 once closed.
  int native_handle() const { return handle_; }

  // Writes all of `data` at the current position.
  Result<void> write_all(const void* data, size_t size);
  Result<void> write_all(std::string_view bytes) { return write_all(bytes.data(), bytes.size()); }
  // Writes at an absolute offset; the current position does not move.
  Result<void> write_at(uint64_t offset, const void* data, size_t size);
  // Closes the file; a failing close (data not written) is reported. A
  // closed file closes again without error.
  Result<void> close();

 private:
  explicit PrivateFile(int handle) : handle_(handle) {}
  int handle_ = -1;
};

}  // namespace quorril::platform
