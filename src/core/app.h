// The application handle: what every subsystem is given to reach the rest of
// the program. It is a cheap, copyable reference to one application context
// that holds
//  - the path services (application data, resources, logs, private temp),
//  - the managed-state registry (state objects and platform services),
//  - the event emitter to the user interface,
//  - the clock,
//  - the task runner for work that outlives its caller.
// All members are thread-safe. The shell builds the one context at start-up;
// tests build their own with AppHandle::for_test().
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/events.h"
#include "core/result.h"
#include "core/state.h"
#include "core/task_runner.h"

namespace quorril {

inline constexpr const char* kBundleIdentifier = "com.tandrel.quorril";

struct AppPaths {
  // Each is empty when the platform cannot tell; the path service then fails.
  std::filesystem::path app_data_dir;
  std::filesystem::path resource_dir;
  std::filesystem::path log_dir;
  std::filesystem::path temp_dir;
  std::filesystem::path executable;

  // The real locations for the current user: the system's folders for
  // com.tandrel.quorril (data, logs and private temporary files, see
  // platform::application_folders), the resources in the executable's
  // directory. Defined by the operating system's backend
  // (src/platform/<system>/app_paths.cpp).
  static AppPaths for_current_user();
};

class WeakAppHandle;

class AppHandle {
 public:
  // A context with the given paths, a system clock and a null emitter.
  static AppHandle create(AppPaths paths);
  // A context whose paths all lie under `root` (app_data, resources, logs,
  // tmp; executable root/bin/quorril), a ManualClock and a RecordingEmitter.
  static AppHandle for_test(const std::filesystem::path& root);

  // Path services. Fail with a plain message when the location is unknown.
  Result<std::filesystem::path> app_data_dir() const;
  Result<std::filesystem::path> resource_dir() const;
  Result<std::filesystem::path> log_dir() const;
  Result<std::filesystem::path> temp_dir() const;
  Result<std::filesystem::path> executable_path() const;
  AppPaths paths() const;
  void set_paths(AppPaths paths);

  StateRegistry& state() const;

  std::shared_ptr<EventEmitter> events() const;
  void set_emitter(std::shared_ptr<EventEmitter> emitter);
  // The RecordingEmitter of a test context (null otherwise).
  std::shared_ptr<RecordingEmitter> recorded_events() const;

  std::shared_ptr<Clock> clock() const;
  void set_clock(std::shared_ptr<Clock> clock);
  // The ManualClock of a test context (null otherwise).
  std::shared_ptr<ManualClock> manual_clock() const;

  // The application's task runner (on the handle's clock). The shell stops
  // it at exit; so does the context's destruction.
  TaskRunner& tasks() const;

  // Seconds since 1970 from the handle's clock; an error before 1970.
  Result<int64_t> unix_seconds() const;

  bool operator==(const AppHandle& other) const { return ctx_ == other.ctx_; }

  // A reference that does not keep the context alive.
  WeakAppHandle weak() const;

 private:
  friend class WeakAppHandle;
  struct Context;
  explicit AppHandle(std::shared_ptr<Context> ctx) : ctx_(std::move(ctx)) {}
  std::shared_ptr<Context> ctx_;
};

// What a callback kept inside the context itself captures (a handler of its
// registry or of a platform service, a log observer): a strong handle there
// would keep the context alive for ever, and its stores would never be
// written by their destructors. lock() gives the handle while the context
// still exists.
class WeakAppHandle {
 public:
  WeakAppHandle() = default;
  std::optional<AppHandle> lock() const;

 private:
  friend class AppHandle;
  explicit WeakAppHandle(std::weak_ptr<AppHandle::Context> ctx) : ctx_(std::move(ctx)) {}
  std::weak_ptr<AppHandle::Context> ctx_;
};

}  // namespace quorril
