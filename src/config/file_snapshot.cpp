/*
 * Keeps a file under a second name and later renames it back over the original. An empty kept name
 * stands for "there was no file", and restoring then means removing.
 */
#include "config/file_snapshot.h"

#include <fmt/format.h>

#include <random>
#include <system_error>

namespace quorril::config {

namespace stdfs = std::filesystem;

namespace {

// Staying in the same directory keeps the link and the later rename on one file system.
stdfs::path kept_name(const stdfs::path& path) {
  std::random_device rd;
  return path.parent_path() /
         fmt::format(".{}.kept-{:08x}{:08x}", path.filename().string(), rd(), rd());
}

}  // namespace

Result<FileSnapshot> FileSnapshot::take(const stdfs::path& path) {
  std::error_code ec;
  // A missing file may set the error code too, but it is a valid state to keep.
  auto status = stdfs::symlink_status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return Error(fmt::format("Failed to keep {}: {}", path.string(), ec.message()));
  if (!stdfs::exists(status)) return FileSnapshot(path, std::nullopt);
  stdfs::path kept = kept_name(path);
  // A link shares its data, so it holds the old content only if writers replace the file instead
  // of changing it in place.
  stdfs::create_hard_link(path, kept, ec);
  if (ec) {
    ec.clear();
    stdfs::copy_file(path, kept, ec);
  }
  if (ec) return Error(fmt::format("Failed to keep {}: {}", path.string(), ec.message()));
  return FileSnapshot(path, std::move(kept));
}

Result<void> FileSnapshot::restore() {
  if (restored_) return {};
  std::error_code ec;
  if (kept_) {
    stdfs::rename(*kept_, path_, ec);
    // A file left untouched is still the kept one's other link, and a rename
    // between two links of one file does nothing: drop the kept name.
    std::error_code ignored;
    if (!ec) stdfs::remove(*kept_, ignored);
  } else {
    stdfs::remove(path_, ec);
  }
  if (ec) return Error(fmt::format("Failed to put back {}: {}", path_.string(), ec.message()));
  kept_.reset();
  restored_ = true;
  return {};
}

FileSnapshot::FileSnapshot(FileSnapshot&& other) noexcept
    : path_(std::move(other.path_)), kept_(std::move(other.kept_)), restored_(other.restored_) {
  // A moved-from optional still holds a value; without the reset, this destructor would delete the
  // new owner's kept file.
  other.kept_.reset();
  other.restored_ = true;
}

FileSnapshot::~FileSnapshot() {
  if (kept_) {
    std::error_code ec;
    stdfs::remove(*kept_, ec);
  }
}

}  // namespace quorril::config
