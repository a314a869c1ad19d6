/*
 * Turns SIGTERM and SIGINT into calls of an ordinary function on a separate thread. watch()
 * creates two pipes and starts the thread; on_signal() feeds the first pipe through a global
 * descriptor, and the destructor uses the second to end the thread. The global also marks that an
 * instance is watching.
 */
#include "platform/linux/signal_termination.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace quorril::platform::linux_backend {
namespace {

std::atomic<int> g_signal_write_fd{-1};

void on_signal(int) {
  // The interrupted code may be about to read errno, so the write must not change it.
  int saved = errno;
  int fd = g_signal_write_fd.load();
  char c = 's';
  if (fd >= 0) [[maybe_unused]]
    ssize_t n = ::write(fd, &c, 1);
  errno = saved;
}

}  // namespace

SignalTermination::~SignalTermination() {
  // The old handlers return first, so that later signals no longer aim at a pipe about to be
  // closed. The request handler must not destroy this object, as the thread would then join
  // itself.
  if (thread_.joinable()) {
    ::sigaction(SIGTERM, &previous_term_, nullptr);
    ::sigaction(SIGINT, &previous_int_, nullptr);
    g_signal_write_fd.store(-1);
    char c = 'q';
    [[maybe_unused]] ssize_t n = ::write(wake_pipe_[1], &c, 1);
    thread_.join();
  }
  for (int fd : {signal_pipe_[0], signal_pipe_[1], wake_pipe_[0], wake_pipe_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

Result<void> SignalTermination::watch(std::function<void()> handler) {
  if (thread_.joinable() || g_signal_write_fd.load() >= 0)
    return Error("Termination requests are already watched");
  // The signal pipe is non-blocking so that a full pipe makes the write in on_signal() fail rather
  // than hang.
  if (::pipe2(signal_pipe_, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(wake_pipe_, O_CLOEXEC) != 0)
    return Error(std::string("Failed to create a pipe: ") + std::strerror(errno));
  g_signal_write_fd.store(signal_pipe_[1]);
  struct sigaction action {};
  action.sa_handler = &on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGTERM, &action, &previous_term_) != 0 ||
      ::sigaction(SIGINT, &action, &previous_int_) != 0) {
    g_signal_write_fd.store(-1);
    return Error(std::string("Failed to catch signals: ") + std::strerror(errno));
  }
  // Owner: this service; the destructor wakes and joins the thread.
  thread_ = std::thread([this, handler = std::move(handler)] {
    for (;;) {
      pollfd fds[2] = {{signal_pipe_[0], POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || (fds[1].revents & POLLIN)) return;
      if (!(fds[0].revents & POLLIN)) continue;
      char buf[16];
      ssize_t n = ::read(signal_pipe_[0], buf, sizeof buf);
      // One call per byte: three signals read together give three calls, a failed read (-1) gives
      // none.
      for (ssize_t i = 0; i < n; ++i) handler();
    }
  });
  return {};
}

}  // namespace quorril::platform::linux_backend
