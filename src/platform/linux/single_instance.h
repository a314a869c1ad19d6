// The single-instance service on Linux: a lock file and a Unix socket in a
// private (0700) directory of the user. The primary holds an exclusive lock
// on "instance.lock" for its whole life and listens on "instance.sock"; a
// later launch connects, sends its arguments and working directory as one
// JSON message and waits for the acknowledgement. Only peers with the same
// user id are accepted. Messages are limited to 1 MiB and must arrive whole
// within 2 s.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/single_instance.h"

namespace quorril::platform::linux_backend {

class UnixSingleInstance : public SingleInstance {
 public:
  // `dir` is created private when missing.
  explicit UnixSingleInstance(std::filesystem::path dir);
  ~UnixSingleInstance() override;

  // The default directory: $XDG_RUNTIME_DIR/com.tandrel.quorril, else
  // com.tandrel.quorril/run in the user's cache directory ($XDG_CACHE_HOME or
  // ~/.cache), never a shared folder another user could create first.
  static std::filesystem::path default_dir();

  Result<bool> acquire(Handler handler) override;
  Result<void> forward(const ForwardedLaunch& launch) override;

 private:
  void serve();
  void handle_client(int fd);

  std::filesystem::path dir_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  Handler handler_;
  std::thread thread_;
};

}  // namespace quorril::platform::linux_backend
