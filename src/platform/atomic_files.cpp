// The atomic writes of core/fs.h, on the backend's replace_file (files.h).
// Built into the operating system's library on every platform.
#include "core/fs.h"
#include "platform/files.h"

namespace quorril::fs {

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                               unsigned mode) {
  return platform::replace_file(path, bytes, mode, true);
}

Result<void> write_private_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  return platform::replace_file(path, bytes, 0600, false);
}

}  // namespace quorril::fs
