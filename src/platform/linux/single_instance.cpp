/*
 * Lets one process per directory be the primary and passes later launches to it. acquire() takes
 * the lock, binds the socket and starts a thread running serve(), which handles one client at a
 * time; forward() is the other side, for a process whose acquire() returned false. A message has
 * no length field: it ends when the sender shuts down its writing side, and the reply ends when
 * the primary closes the connection. The handler runs on the serving thread, not on the one that
 * called acquire().
 */
#include "platform/linux/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/app.h"
#include "core/fs.h"
#include "core/log.h"

namespace quorril::platform::linux_backend {
namespace {

constexpr const char* kTarget = "quorril_lib::platform::single_instance";
constexpr size_t kMaxMessage = 1 << 20;

std::string errno_text() { return std::strerror(errno); }

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string s = path.string();
  // sun_path holds 108 bytes on Linux, so a path of up to 107 fits with its final NUL.
  if (s.size() >= sizeof(addr.sun_path)) return Error("socket path too long: " + s);
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

bool write_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // With MSG_NOSIGNAL a peer that has gone gives an error instead of a SIGPIPE, which by default
    // ends the process. send() may take only part of the data, hence the loop.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads until the peer shuts its side down, within `timeout_ms` for the
// whole message (a peer trickling bytes cannot hold the reader longer).
Result<std::string> read_all(int fd, int timeout_ms) {
  std::string out;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Checked before poll(), where a negative timeout would mean waiting forever. Less than a
    // whole millisecond rounds down to 0 and counts as timed out.
    if (left.count() <= 0) return Error("timed out");
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return Error("timed out");
    if (r < 0) return Error(errno_text());
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(errno_text());
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    // Exactly 1,048,576 bytes still pass. The check follows the append, so the buffer can exceed
    // the limit by at most one read of 4096 bytes.
    if (out.size() > kMaxMessage) return Error("message too large");
  }
}

}  // namespace

std::filesystem::path UnixSingleInstance::default_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A relative value is ignored: it would make the directory depend on where each launch was
  // started, and launches would miss one another.
  if (runtime && *runtime == '/') return std::filesystem::path(runtime) / kBundleIdentifier;
  // Without a runtime directory: a folder inside the user's own cache
  // directory, which no other user can create first (a predictable name in
  // /tmp could be taken by anyone).
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache && *cache == '/') return std::filesystem::path(cache) / kBundleIdentifier / "run";
  const char* home = std::getenv("HOME");
  std::filesystem::path base;
  if (home && *home == '/') {
    base = home;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
    base = pw->pw_dir;
  }
  return base / ".cache" / kBundleIdentifier / "run";
}

UnixSingleInstance::UnixSingleInstance(std::filesystem::path dir) : dir_(std::move(dir)) {}

UnixSingleInstance::~UnixSingleInstance() {
  // The thread polls the listening socket and the pipe, so it has to end before they are closed.
  // The socket file is removed while the lock is still held; after the release it could already be
  // a new primary's file.
  if (thread_.joinable()) {
    char c = 'q';
    [[maybe_unused]] ssize_t n = ::write(wake_pipe_[1], &c, 1);
    thread_.join();
  }
  for (int fd : {listen_fd_, wake_pipe_[0], wake_pipe_[1]}) {
    if (fd >= 0) ::close(fd);
  }
  if (listen_fd_ >= 0) {
    std::error_code ec;
    std::filesystem::remove(dir_ / "instance.sock", ec);
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);  // releases the lock
}

// Returns true for the primary, false when the lock is held elsewhere, and an error otherwise.
// After an error past the locking step, this object keeps the lock until it is destroyed.
Result<bool> UnixSingleInstance::acquire(Handler handler) {
  if (auto r = fs::ensure_private_dir(dir_); !r) {
    return Error("Failed to prepare the instance directory", std::move(r).error());
  }
  auto lock_path = dir_ / "instance.lock";
  // O_CLOEXEC matters for the lock: flock() belongs to the open file, so a program started from
  // here that inherited the descriptor could keep the lock after this process ends.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error("Failed to open the instance lock: " + errno_text());
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return false;
    return Error(std::string("Failed to lock the instance lock: ") + std::strerror(e));
  }
  lock_fd_ = fd;

  auto sock_path = dir_ / "instance.sock";
  auto addr = socket_address(sock_path);
  if (!addr) return std::move(addr).error();
  std::error_code ec;
  // Only the lock holder gets here, so the file is not that of a live primary. bind() would fail
  // if the path still existed.
  std::filesystem::remove(sock_path, ec);  // left by a process that died
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return Error("Failed to create the instance socket: " + errno_text());
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&*addr), sizeof(*addr)) != 0 ||
      ::listen(listen_fd_, 8) != 0) {
    return Error("Failed to listen on the instance socket: " + errno_text());
  }
  ::chmod(sock_path.c_str(), 0600);
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) return Error("Failed to create a pipe: " + errno_text());
  handler_ = std::move(handler);
  // Started last, because serve() uses the socket, the pipe and handler_ without any locking.
  thread_ = std::thread([this] { serve(); });
  return true;
}

void UnixSingleInstance::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    // The wake pipe is checked before the clients, so connections still waiting at destruction are
    // not served.
    if (r < 0 || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    handle_client(client);
    ::close(client);
  }
}

void UnixSingleInstance::handle_client(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
    QLOG_WARN(kTarget, "Refused a launch request from another user (uid {})", cred.uid);
    return;
  }
  auto data = read_all(fd, 2000);
  if (!data) {
    QLOG_WARN(kTarget, "Failed to read a launch request: {}", data.error().full());
    return;
  }
  auto launch = decode_launch(*data);
  if (!launch) {
    QLOG_WARN(kTarget, "Malformed launch request: {}", launch.error().message());
    return;
  }
  // The reply goes out before the handler runs, but the sender reads until the connection closes,
  // which happens after the handler returns. The handler's time therefore counts against the 5 s
  // in forward(), and it should return quickly.
  write_all(fd, "ok");
  if (handler_) handler_(std::move(*launch));
}

Result<void> UnixSingleInstance::forward(const ForwardedLaunch& launch) {
  auto addr = socket_address(dir_ / "instance.sock");
  if (!addr) return std::move(addr).error();
  std::string message = encode_launch(launch);
  // The primary may hold the lock a moment before its socket listens.
  std::string last_error;
  // Keeps trying for about 2 s (40 waits of 50 ms), with a new socket each time. Once a connection
  // is made its outcome is final, so this loop does not deliver a launch twice.
  for (int attempt = 0; attempt < 40; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error("Failed to create a socket: " + errno_text());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof(*addr)) == 0) {
      // The shutdown marks the end of the message; without it the primary would read on until its
      // 2 s ran out.
      bool sent = write_all(fd, message) && ::shutdown(fd, SHUT_WR) == 0;
      auto ack = sent ? read_all(fd, 5000) : Result<std::string>(Error(errno_text()));
      ::close(fd);
      if (ack && *ack == "ok") return {};
      return Error("The running instance did not acknowledge the request",
                   ack ? Error("unexpected reply") : ack.error());
    }
    last_error = errno_text();
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Error("Failed to reach the running instance: " + last_error);
}

}  // namespace quorril::platform::linux_backend
