// One running instance per user. The first process to acquire() becomes the
// primary and receives, through its handler, the argument list and working
// directory of every later launch; a later launch forwards its own with
// forward() and then ends. Thread-safe; the handler is called on a thread of
// the service (the shell moves it to the main thread).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quorril::platform {

struct ForwardedLaunch {
  std::vector<std::string> args;  // program path first
  std::string cwd;
};

// A launch as it travels from a later process to the primary, on every
// system: JSON {"args": [...], "cwd": "..."}, invalid UTF-8 replaced
// (U+FFFD).
std::string encode_launch(const ForwardedLaunch& launch);
// Fails with the reader's text when the message is no such object.
Result<ForwardedLaunch> decode_launch(std::string_view message);

class SingleInstance {
 public:
  virtual ~SingleInstance() = default;
  SingleInstance() = default;
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  using Handler = std::function<void(ForwardedLaunch)>;
  // True when this process is now the primary (the handler is installed);
  // false when another instance holds the lock. Fails on system errors.
  virtual Result<bool> acquire(Handler handler) = 0;
  // Hands this launch to the primary; fails when none answers.
  virtual Result<void> forward(const ForwardedLaunch& launch) = 0;
};

}  // namespace quorril::platform
