#include "core/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "core/log.h"

namespace quorril::fs {
namespace stdfs = std::filesystem;

namespace {

std::string errno_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

bool write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

Result<std::string> read_file(const stdfs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(errno_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Error(errno_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {
Result<void> replace_file(const stdfs::path& path, std::string_view bytes, unsigned mode,
                          bool keep_existing_mode) {
  stdfs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Error(errno_text(errno));
  struct stat st {};
  unsigned wanted = mode;
  if (keep_existing_mode && ::stat(path.c_str(), &st) == 0) wanted = st.st_mode & 07777;
  ::fchmod(fd, wanted);
  if (!write_all(fd, bytes) || ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    return Error(errno_text(err));
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return Error(errno_text(err));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return Error(errno_text(err));
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}
}  // namespace

Result<void> write_file_atomic(const stdfs::path& path, std::string_view bytes, unsigned mode) {
  return replace_file(path, bytes, mode, true);
}

Result<void> write_private_file_atomic(const stdfs::path& path, std::string_view bytes) {
  return replace_file(path, bytes, 0600, false);
}

std::mutex& file_lock(const stdfs::path& path) {
  static std::mutex registry_mu;
  static auto* locks = new std::map<std::string, std::unique_ptr<std::mutex>>();
  std::error_code ec;
  stdfs::path abs = stdfs::absolute(path, ec);
  std::string key = (ec ? path : abs.lexically_normal()).string();
  std::lock_guard lock(registry_mu);
  auto& slot = (*locks)[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

Result<stdfs::path> move_aside_corrupt(const stdfs::path& path, int64_t unix_seconds) {
  stdfs::path target = path;
  target += fmt::format(".corrupt-{}", unix_seconds);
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
  if (ec) return Error(fmt::format("create_dir_all failed: {}", ec.message()));
  return {};
}

Result<void> ensure_private_dir(const stdfs::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) stdfs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error(fmt::format("Failed to create {}: {}", dir.string(), errno_text(errno)));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return Error(fmt::format("Failed to inspect {}: {}", dir.string(), errno_text(errno)));
  }
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
    return Error(fmt::format("{} is not a directory", dir.string()));
  }
  if (st.st_uid != ::geteuid()) {
    return Error(fmt::format("{} is owned by another user", dir.string()));
  }
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return Error(fmt::format("Failed to restrict {}: {}", dir.string(), errno_text(errno)));
  }
  return {};
}

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl = (stdfs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  stdfs::remove_all(path_, ec);
}

}  // namespace quorril::fs
