// The Windows half of core/fs.h and platform/files.h.
#include "core/fs.h"
#include "platform/files.h"

#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>

#include <optional>
#include <random>
#include <string>
#include <utility>

#include "platform/windows/private_access.h"
#include "platform/windows/wide_text.h"

namespace quorril {
namespace stdfs = std::filesystem;
using platform::windows::error_text;
namespace windows = platform::windows;

namespace {

// Keeps the system's text and adds a kind for the cases callers may want to tell apart: a missing
// file or folder, and denied access. Other codes get no kind here.
Error os_error(DWORD code) {
  Error e(error_text(code));
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) e.with_kind(fs::kNotFound);
  if (code == ERROR_ACCESS_DENIED) e.with_kind(fs::kPermissionDenied);
  return e;
}

// Call this straight after the failed call, since another system call may overwrite the thread's
// last error.
Error last_error() { return os_error(GetLastError()); }

// Closes a handle when the scope ends, unless released.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (valid()) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  // Both values count as empty because Win32 is not uniform: CreateFileW fails with
  // INVALID_HANDLE_VALUE, many other calls with null.
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }
  // Gives up ownership: the caller must close the handle, and the destructor then finds nothing to
  // close.
  HANDLE release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }

 private:
  HANDLE h_;
};

// WriteFile takes a 32-bit length, so larger data goes out in pieces of at most 1 GiB: 2.5 GiB
// takes at least three calls. Each step advances by what was really written. On false the last
// error is still that of WriteFile.
bool write_fully(HANDLE h, const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(h, p, chunk, &written, nullptr)) return false;
    p += written;
    size -= written;
  }
  return true;
}

std::string random_letters(size_t n) {
  static constexpr char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device device;
  // The bounds are inclusive and sizeof counts the terminating zero: 62 characters make 63 bytes,
  // so the last index is 61.
  std::uniform_int_distribution<size_t> pick(0, sizeof kLetters - 2);
  std::string out;
  for (size_t i = 0; i < n; ++i) out += kLetters[pick(device)];
  return out;
}

// Permission bits without group or other access ask for a private file.
bool wants_private(unsigned mode) { return (mode & 077) == 0; }

}  // namespace

// Windows has no folder flush: MOVEFILE_WRITE_THROUGH returns once the rename
// is on the disk. Keeping the replaced file's mode means giving the new file
// its access list.
Result<void> platform::replace_file(const stdfs::path& path, std::string_view bytes,
                                    unsigned mode, bool keep_existing_mode) {
  stdfs::path dir = path.parent_path();
  // A bare file name has no parent path; the temporary file then goes into the current directory,
  // which is where the target is.
  if (dir.empty()) dir = ".";
  // Must outlive the loop below, because the attributes passed to CreateFileW come from it. It
  // stays empty when the mode lets group or others in, and the file then gets the default access.
  std::optional<windows::PrivateAccess> access;
  if (wants_private(mode)) {
    auto made = windows::PrivateAccess::for_current_user(false);
    if (!made) return std::move(made).error();
    access = std::move(*made);
  }
  stdfs::path tmp;
  HANDLE made = INVALID_HANDLE_VALUE;
  // Only a name that is already taken leads to another try with new letters; any other error
  // returns at once. After 100 taken names the function gives up.
  for (int attempt = 0; attempt < 100 && made == INVALID_HANDLE_VALUE; ++attempt) {
    tmp = dir / (L"." + path.filename().wstring() + L".tmp-" + windows::to_wide(random_letters(6)));
    // CREATE_NEW makes sure that an existing file is never reused. WRITE_DAC is needed to set the
    // access list further down, and a share mode of 0 keeps others from opening the file while it
    // is being filled.
    made = CreateFileW(tmp.c_str(), GENERIC_WRITE | WRITE_DAC | READ_CONTROL, 0,
                       access ? access->attributes() : nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
    if (made == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) return last_error();
  }
  if (made == INVALID_HANDLE_VALUE) return os_error(ERROR_FILE_EXISTS);
  Handle h(made);
  auto fail = [&](DWORD code) {
    DeleteFileW(tmp.c_str());
    return os_error(code);
  };
  // Done before any bytes are written, so the content is never in the file under other access than
  // the final one. If the list can't be read, for example because there is no file at the path
  // yet, the new file keeps the access it was created with.
  if (keep_existing_mode) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &sd) == ERROR_SUCCESS) {
      SECURITY_DESCRIPTOR_CONTROL control = 0;
      DWORD revision = 0;
      GetSecurityDescriptorControl(sd, &control, &revision);
      // Carries over whether the old list was shut off from the parent folder's inheritable
      // entries; the list alone would not say so.
      SECURITY_INFORMATION what =
          DACL_SECURITY_INFORMATION |
          ((control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION
                                              : UNPROTECTED_DACL_SECURITY_INFORMATION);
      DWORD rc = SetSecurityInfo(h.get(), SE_FILE_OBJECT, what, nullptr, nullptr, dacl, nullptr);
      // `dacl` points into this descriptor, so it may be freed only after the list has been
      // applied.
      LocalFree(sd);
      if (rc != ERROR_SUCCESS) return fail(rc);
    }
  }
  if (!write_fully(h.get(), bytes.data(), bytes.size()) || !FlushFileBuffers(h.get()))
    return fail(GetLastError());
  // The file was opened without sharing, so it has to be closed before it can be renamed.
  // release() keeps the destructor from closing the handle a second time.
  if (!CloseHandle(h.release())) return fail(GetLastError());
  // The temporary file lies in the target's own directory, so this is a rename within one volume
  // and not a copy.
  if (!MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return fail(GetLastError());
  return {};
}

// ---- core/fs.h -----------------------------------------------------------------------------

namespace fs {

Result<std::string> read_file(const stdfs::path& path) {
  // Sharing everything lets the read succeed while others have the file open for writing, and lets
  // them rename or delete it meanwhile.
  Handle h(CreateFileW(path.c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return last_error();
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return last_error();
    // A successful read of zero bytes is the end of the file; an empty file gives an empty string.
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

// Creates the directory with private access or takes over an existing one after checking its type,
// its owner and who else can get in. Success means that it passed these checks, or was restricted
// to the current user in the last step.
Result<void> ensure_private_dir(const stdfs::path& dir) {
  std::error_code ec;
  // Missing parents get ordinary access, only the last directory is private. An error is not
  // looked at here: without its parent, CreateDirectoryW fails below and reports it.
  if (dir.has_parent_path()) stdfs::create_directories(dir.parent_path(), ec);
  auto access = windows::PrivateAccess::for_current_user(true);
  if (!access) return Error("Failed to create " + dir.string() + ": " + access.error().message());
  // The attributes apply only to a directory made by this call, which is why one that already
  // exists goes through the checks that follow.
  if (!CreateDirectoryW(dir.c_str(), access->attributes()) &&
      GetLastError() != ERROR_ALREADY_EXISTS) {
    return Error("Failed to create " + dir.string() + ": " + last_error().message());
  }
  DWORD attributes = GetFileAttributesW(dir.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return Error("Failed to inspect " + dir.string() + ": " + last_error().message());
  }
  // GetFileAttributesW describes a link itself and not its target, so a symbolic link or junction
  // is refused here even if it leads to a directory.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
      (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return Error(dir.string() + " is not a directory");
  }
  auto owned = windows::owned_by_current_user(dir);
  if (!owned) return Error("Failed to inspect " + dir.string() + ": " + owned.error().message());
  // Checked before the access list, since an owner can always change that list again and
  // restricting it would not keep them out.
  if (!*owned) return Error(dir.string() + " is owned by another user");
  auto open = windows::open_to_others(dir);
  if (!open) return Error("Failed to inspect " + dir.string() + ": " + open.error().message());
  if (*open) {
    if (auto r = windows::restrict_to_current_user(dir, true); !r) {
      return Error("Failed to restrict " + dir.string() + ": " + r.error().message());
    }
  }
  return {};
}

// The directory's creation is itself the test for a free name: a taken one gives
// ERROR_ALREADY_EXISTS and another try, up to 100. Prefix "job" gives names such as job-aB3xY9.
Result<stdfs::path> create_unique_dir(const stdfs::path& parent, std::string_view prefix) {
  auto access = windows::PrivateAccess::for_current_user(true);
  if (!access) return std::move(access).error();
  for (int attempt = 0; attempt < 100; ++attempt) {
    stdfs::path dir =
        parent / (windows::to_wide(prefix) + L"-" + windows::to_wide(random_letters(6)));
    if (CreateDirectoryW(dir.c_str(), access->attributes())) return dir;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return last_error();
  }
  return os_error(ERROR_ALREADY_EXISTS);
}

}  // namespace fs

// ---- platform/files.h ----------------------------------------------------------------------

namespace platform {

Result<void> truncate_in_place(const stdfs::path& path) {
  // Opens a link itself instead of following it, so that the check below can see it and refuse.
  // OPEN_EXISTING means that a missing file is an error and is not created.
  Handle h(CreateFileW(path.c_str(), GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return last_error();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) return last_error();
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return os_error(ERROR_CANT_ACCESS_FILE);
  }
  LARGE_INTEGER zero{};
  // SetEndOfFile cuts at the current position, hence the move to the start first. The file stays
  // the same one, with its access list and other open handles.
  if (!SetFilePointerEx(h.get(), zero, nullptr, FILE_BEGIN) || !SetEndOfFile(h.get()))
    return last_error();
  return {};
}

// The handle is kept as a C runtime descriptor (what native_handle() gives),
// which owns the Win32 handle.
Result<PrivateFile> PrivateFile::create_new(const stdfs::path& path) {
  auto access = windows::PrivateAccess::for_current_user(false);
  if (!access) return std::move(access).error();
  // CREATE_NEW fails on anything at the path, a link included, and never
  // follows it.
  Handle h(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, access->attributes(),
                       CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return last_error();
  // On success the descriptor owns the handle, so `h` lets go of it only afterwards; on failure
  // `h` still closes it.
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h.get()), _O_WRONLY | _O_BINARY);
  if (fd < 0) return Error("Failed to keep the file's handle");
  h.release();
  return PrivateFile(fd);
}

// The source is left at -1, the closed state: its destructor does nothing and its writes report an
// error.
PrivateFile::PrivateFile(PrivateFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)) {}

PrivateFile& PrivateFile::operator=(PrivateFile&& other) noexcept {
  if (this != &other) {
    // Closes the file held so far; the check against self-assignment keeps this from closing the
    // very descriptor that is to be kept.
    if (handle_ >= 0) _close(handle_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

PrivateFile::~PrivateFile() {
  if (handle_ >= 0) _close(handle_);
}

Result<void> PrivateFile::write_all(const void* data, size_t size) {
  if (handle_ < 0) return Error("file is closed");
  // The handle is only borrowed: the descriptor still owns it, so it must not be closed here.
  auto h = reinterpret_cast<HANDLE>(_get_osfhandle(handle_));
  if (!write_fully(h, data, size)) return last_error();
  return {};
}

// A write at an offset moves a synchronous handle's position: it is put back.
Result<void> PrivateFile::write_at(uint64_t offset, const void* data, size_t size) {
  if (handle_ < 0) return Error("file is closed");
  auto h = reinterpret_cast<HANDLE>(_get_osfhandle(handle_));
  LARGE_INTEGER here{}, zero{};
  // Moving by zero from the current position changes nothing and reports where the handle stands.
  if (!SetFilePointerEx(h, zero, &here, FILE_CURRENT)) return last_error();
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    OVERLAPPED at{};
    // The 64-bit offset is split into halves: 4294967301 (4 GiB + 5) becomes Offset 5 and
    // OffsetHigh 1. The structure is built anew for each piece because the offset moves on.
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(h, p, chunk, &written, &at)) return last_error();
    p += written;
    offset += written;
    size -= written;
  }
  if (!SetFilePointerEx(h, here, nullptr, FILE_BEGIN)) return last_error();
  return {};
}

Result<void> PrivateFile::close() {
  if (handle_ < 0) return {};
  // The member is set to -1 before the outcome is known, so a failed close is not tried again by
  // the destructor; closing a closed file succeeds.
  if (_close(std::exchange(handle_, -1)) != 0) return Error("Failed to close the file");
  return {};
}

}  // namespace platform
}  // namespace quorril
