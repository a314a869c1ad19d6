/*
 * File helpers built on std::filesystem and on the platform's own read and create operations.
 * Failures come back as Result values, except in the TempDir constructor, which throws. Setting a
 * damaged file aside is a rename, so its content is kept under a new name.
 */
#include "core/fs.h"

#include <map>
#include <stdexcept>

#include <fmt/format.h>

#include "core/log.h"

namespace quorril::fs {
namespace stdfs = std::filesystem;

std::mutex& file_lock(const stdfs::path& path) {
  static std::mutex registry_mu;
  // The map is never deleted and no entry is removed, so a returned reference stays valid until
  // the process ends, even in destructors of static objects.
  static auto* locks = new std::map<std::string, std::unique_ptr<std::mutex>>();
  std::error_code ec;
  stdfs::path abs = stdfs::absolute(path, ec);
  // The path is normalised as text, so "a/../b.json" and "b.json" share one mutex. Symbolic links
  // are not resolved.
  std::string key = (ec ? path : abs.lexically_normal()).string();
  std::lock_guard lock(registry_mu);
  auto& slot = (*locks)[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

Result<stdfs::path> move_aside_corrupt(const stdfs::path& path, int64_t unix_seconds) {
  stdfs::path target = path;
  target += fmt::format(".corrupt-{}", unix_seconds);
  // Looks for a free name by adding a counter: if "x.json.corrupt-1700000000" is taken,
  // "x.json.corrupt-1700000000-1" is tried next, then "-2".
  for (int n = 1; stdfs::exists(target) && n < 1000; ++n) {
    target = path;
    target += fmt::format(".corrupt-{}-{}", unix_seconds, n);
  }
  std::error_code ec;
  stdfs::rename(path, target, ec);
  if (ec) return Error(ec.message());
  return target;
}

Result<void> move_aside_if_unreadable(const stdfs::path& path, int64_t unix_seconds,
                                      const std::function<bool(const std::string&)>& readable,
                                      std::string_view log_target) {
  std::error_code ec;
  auto st = stdfs::symlink_status(path, ec);  // a dangling link counts as present
  if (ec || st.type() == stdfs::file_type::not_found) return {};
  auto current = read_file(path);
  // When the read failed, readable() is not called and the file is moved aside just like one whose
  // content was rejected.
  if (current && readable(*current)) return {};
  std::string name = path.filename().string();
  auto moved = move_aside_corrupt(path, unix_seconds);
  if (!moved) {
    QLOG_ERROR(log_target, "Failed to move unreadable {} aside: {}", path.string(),
               moved.error().full());
    return Error(fmt::format("Failed to move unreadable {} aside: {}", name, moved.error().full()));
  }
  QLOG_WARN(log_target, "{} could not be read; moved it aside to {}", name, moved->string());
  return {};
}

Result<void> create_dir_all(const stdfs::path& dir) {
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  // An existing directory is no error here: create_directories() then returns false with ec clear,
  // which is why ec alone is tested.
  if (ec) return Error(fmt::format("create_dir_all failed: {}", ec.message()));
  return {};
}

TempDir::TempDir(std::string_view prefix) {
  auto made = create_unique_dir(stdfs::temp_directory_path(), prefix);
  // Throwing means no object comes into being, so the destructor only ever sees a directory that
  // was created.
  if (!made) throw std::runtime_error("Failed to create a temporary directory: " + made.error().full());
  path_ = std::move(made).value();
}

TempDir::~TempDir() {
  std::error_code ec;
  // The overload with an error code reports a failed removal there instead of throwing out of the
  // destructor; the result is ignored.
  stdfs::remove_all(path_, ec);
}

}  // namespace quorril::fs
