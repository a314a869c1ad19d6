// The Unix half of core/fs.h and platform/files.h.
#include "core/fs.h"
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace quorril {
namespace stdfs = std::filesystem;

namespace {

// Turns an errno value into the system's text plus its number, such as "No such file or directory
// (os error 2)". The kind lets callers tell a missing file or a refused access from other failures
// without reading the text.
Error os_error(int err) {
  Error e(fmt::format("{} (os error {})", std::strerror(err), err));
  if (err == ENOENT) e.with_kind(fs::kNotFound);
  if (err == EACCES || err == EPERM) e.with_kind(fs::kPermissionDenied);
  return e;
}

// write may accept only part of the data: if 4 of 10 bytes go out, the loop continues at byte 4
// with 6 left. On failure errno is left for the caller, who must read it before any other system
// call.
bool write_fully(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// The temporary file is flushed before the rename and the folder after it,
// so the new content is on the disk when this returns.
Result<void> platform::replace_file(const stdfs::path& path, std::string_view bytes,
                                    unsigned mode, bool keep_existing_mode) {
  stdfs::path dir = path.parent_path();
  // A bare file name has an empty parent. The temporary file must lie in the target's own folder
  // because rename works only within one file system.
  if (dir.empty()) dir = ".";
  std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  // mkstemp replaces the X characters inside tmpl, so from here on tmpl is the real name that
  // unlink and rename need.
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return os_error(errno);
  struct stat st {};
  unsigned wanted = mode;
  // The mask drops the file type bits: 0100644 becomes 0644. When nothing exists at `path` yet,
  // `mode` applies.
  if (keep_existing_mode && ::stat(path.c_str(), &st) == 0) wanted = st.st_mode & 07777;
  ::fchmod(fd, wanted);
  auto fail = [&](int err) {
    ::unlink(tmpl.c_str());
    return os_error(err);
  };
  if (!write_fully(fd, bytes.data(), bytes.size()) || ::fsync(fd) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return fail(err);
  }
  if (::close(fd) != 0) return fail(errno);
  if (::rename(tmpl.c_str(), path.c_str()) != 0) return fail(errno);
  // By now the rename has taken effect, so a folder that cannot be opened or flushed is not
  // reported as a failure.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// ---- core/fs.h -----------------------------------------------------------------------------

namespace fs {

Result<std::string> read_file(const stdfs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return os_error(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<void> ensure_private_dir(const stdfs::path& dir) {
  std::error_code ec;
  // An error here is not looked at: if the parent is still missing, the mkdir below fails and
  // reports it.
  if (dir.has_parent_path()) stdfs::create_directories(dir.parent_path(), ec);
  // An existing entry is accepted for now; the checks below decide whether it is a real directory
  // of this user.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error(fmt::format("Failed to create {}: {}", dir.string(), os_error(errno).message()));
  }
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link to a directory is seen as a link and
  // refused.
  if (::lstat(dir.c_str(), &st) != 0) {
    return Error(fmt::format("Failed to inspect {}: {}", dir.string(), os_error(errno).message()));
  }
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
    return Error(fmt::format("{} is not a directory", dir.string()));
  }
  if (st.st_uid != ::geteuid()) {
    return Error(fmt::format("{} is owned by another user", dir.string()));
  }
  // Any bit for the group or others leads to a chmod: 0755 & 077 is 055, while 0700 & 077 is 0 and
  // needs none.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return Error(fmt::format("Failed to restrict {}: {}", dir.string(), os_error(errno).message()));
  }
  return {};
}

Result<stdfs::path> create_unique_dir(const stdfs::path& parent, std::string_view prefix) {
  std::string tmpl = (parent / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return os_error(errno);
  return stdfs::path(tmpl);
}

}  // namespace fs

// ---- platform/files.h ----------------------------------------------------------------------

namespace platform {

Result<void> truncate_in_place(const stdfs::path& path) {
  // Without O_CREAT a missing file is an error instead of being created empty.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return os_error(errno);
  if (::ftruncate(fd, 0) != 0) {
    int err = errno;
    ::close(fd);
    return os_error(err);
  }
  ::close(fd);
  return {};
}

Result<PrivateFile> PrivateFile::create_new(const stdfs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return os_error(errno);
  return PrivateFile(fd);
}

PrivateFile::PrivateFile(PrivateFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)) {}

PrivateFile& PrivateFile::operator=(PrivateFile&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(handle_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

// The result of this close is lost. A caller who must know whether the data was written calls
// close() first.
PrivateFile::~PrivateFile() {
  if (handle_ >= 0) ::close(handle_);
}

Result<void> PrivateFile::write_all(const void* data, size_t size) {
  if (handle_ < 0) return Error("file is closed");
  if (!write_fully(handle_, data, size)) return os_error(errno);
  return {};
}

Result<void> PrivateFile::write_at(uint64_t offset, const void* data, size_t size) {
  if (handle_ < 0) return Error("file is closed");
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    // pwrite can also stop early, so the offset advances with the data: 6 of 10 bytes written at
    // offset 44 leave 4 bytes for offset 50.
    ssize_t n = ::pwrite(handle_, p, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    p += n;
    offset += static_cast<uint64_t>(n);
    size -= static_cast<size_t>(n);
  }
  return {};
}

// Linux releases the descriptor even when close fails; EINTR is no loss.
Result<void> PrivateFile::close() {
  if (handle_ < 0) return {};
  // handle_ becomes -1 before the outcome is known, so neither a second call nor the destructor
  // closes a descriptor number that may have been reused.
  if (::close(std::exchange(handle_, -1)) != 0 && errno != EINTR) return os_error(errno);
  return {};
}

}  // namespace platform
}  // namespace quorril
