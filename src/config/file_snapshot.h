// A stored file kept as it was, so that a change made to it afterwards can
// be taken back: the import writes several files one after the other and
// puts every one back when a later one fails.
//
// take() keeps the current file under a hidden name beside it (a second
// link to the same data when the file system allows it, so keeping and
// restoring need no free space; a copy otherwise) or notes that there was
// none. restore() puts the kept file back in place of whatever is there now,
// or removes the file when there was none before. The kept copy is removed
// when the snapshot is destroyed. Not thread-safe: one owner.
#pragma once

#include <filesystem>
#include <optional>

#include "core/result.h"

namespace quorril::config {

class FileSnapshot {
 public:
  // The file's error text when it is there but cannot be kept.
  static Result<FileSnapshot> take(const std::filesystem::path& path);

  // Puts the file back as it was when taken (once; later calls do nothing);
  // the file system's error text.
  Result<void> restore();

  const std::filesystem::path& path() const { return path_; }

  FileSnapshot(FileSnapshot&& other) noexcept;
  FileSnapshot& operator=(FileSnapshot&&) = delete;
  FileSnapshot(const FileSnapshot&) = delete;
  FileSnapshot& operator=(const FileSnapshot&) = delete;
  ~FileSnapshot();

 private:
  FileSnapshot(std::filesystem::path path, std::optional<std::filesystem::path> kept)
      : path_(std::move(path)), kept_(std::move(kept)) {}

  std::filesystem::path path_;
  std::optional<std::filesystem::path> kept_;  // nothing: there was no file
  bool restored_ = false;                      // restore() runs once
};

}  // namespace quorril::config
