/*
 * Reads, replaces and creates one record file, combining the helpers of core/fs.h with two kinds
 * of lock. save() and create_if_missing() take the file's write lock themselves, while
 * lock_for_update() hands the caller a separate lock to hold across a whole load and save.
 */
#include "core/record_file.h"

#include <map>
#include <memory>

#include "core/fs.h"

namespace quorril::fs {

namespace stdfs = std::filesystem;

namespace {

// Looks at the link itself without following it, so a symbolic link whose target is gone still
// counts as present.
bool exists_or_dangles(const stdfs::path& path) {
  std::error_code ec;
  auto st = stdfs::symlink_status(path, ec);
  return !ec && st.type() != stdfs::file_type::not_found;
}

}  // namespace

std::recursive_mutex& file_update_lock(const stdfs::path& path) {
  static std::mutex registry_mu;
  // Never destroyed and never pruned, so the returned references stay valid until the process
  // ends.
  static auto* locks = new std::map<std::string, std::unique_ptr<std::recursive_mutex>>();
  std::error_code ec;
  stdfs::path abs = stdfs::absolute(path, ec);
  // Normalised by text alone: "a/../b" and "b" share a lock, but a symbolic link and its target do
  // not.
  std::string key = (ec ? path : abs.lexically_normal()).string();
  std::lock_guard lock(registry_mu);
  auto& slot = (*locks)[key];
  if (!slot) slot = std::make_unique<std::recursive_mutex>();
  return *slot;
}

RecordFile::RecordFile(stdfs::path path, std::function<bool(const std::string&)> readable,
                       std::string log_target, unsigned mode)
    : path_(std::move(path)),
      readable_(std::move(readable)),
      log_target_(std::move(log_target)),
      mode_(mode) {}

Result<std::optional<std::string>> RecordFile::read() const {
  auto text = read_file(path_);
  if (text) return std::optional<std::string>(std::move(*text));
  if (!exists_or_dangles(path_)) return std::optional<std::string>();
  return std::move(text).error();
}

Result<void> RecordFile::save(std::string_view text, int64_t unix_seconds) const {
  std::lock_guard lock(file_lock(path_));
  if (auto checked = move_aside_if_unreadable(path_, unix_seconds, readable_, log_target_);
      !checked)
    return checked;
  return write_file_atomic(path_, text, mode_);
}

Result<bool> RecordFile::create_if_missing(std::string_view text) const {
  std::lock_guard lock(file_lock(path_));
  if (exists_or_dangles(path_)) return false;
  if (auto written = write_file_atomic(path_, text, mode_); !written)
    return std::move(written).error();
  return true;
}

std::unique_lock<std::recursive_mutex> RecordFile::lock_for_update() const {
  return std::unique_lock(file_update_lock(path_));
}

}  // namespace quorril::fs
