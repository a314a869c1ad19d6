#include "platform/linux/signal_termination.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorril::platform::linux_backend {

SignalTermination::SignalTermination() {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGTERM);
  sigaddset(&signals_, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals_, &previous_);
}

SignalTermination::~SignalTermination() {
  if (thread_.joinable()) {
    char c = 'q';
    [[maybe_unused]] ssize_t n = ::write(wake_pipe_[1], &c, 1);
    thread_.join();
  }
  for (int fd : {signal_fd_, wake_pipe_[0], wake_pipe_[1]}) {
    if (fd >= 0) ::close(fd);
  }
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

Result<void> SignalTermination::watch(std::function<void()> handler) {
  if (thread_.joinable()) return Error("Termination requests are already watched");
  signal_fd_ = ::signalfd(-1, &signals_, SFD_CLOEXEC);
  if (signal_fd_ < 0) return Error(std::string("Failed to watch signals: ") + std::strerror(errno));
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0)
    return Error(std::string("Failed to create a pipe: ") + std::strerror(errno));
  // Owner: this service; the destructor wakes and joins the thread.
  thread_ = std::thread([this, handler = std::move(handler)] {
    for (;;) {
      pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || (fds[1].revents & POLLIN)) return;
      if (!(fds[0].revents & POLLIN)) continue;
      signalfd_siginfo info{};
      if (::read(signal_fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
      handler();
    }
  });
  return {};
}

}  // namespace quorril::platform::linux_backend
