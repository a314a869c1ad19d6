/*
 * Implements the application handle as a shared pointer to one Context, so copies of a handle see
 * the same paths, clock, emitter and tasks. Members that can be replaced are read and written
 * under the context's mutex, and getters return copies or shared pointers that stay valid after a
 * later replacement. create builds the normal context, and for_test starts from it and swaps in
 * recording and manual parts.
 */
#include "core/app.h"

#include <mutex>

namespace quorril {
namespace fs = std::filesystem;

namespace {

// An empty path stands for an unknown location and becomes an error that names it in words.
Result<fs::path> require(const fs::path& p, const char* what) {
  if (p.empty()) return Error(std::string("unknown path: ") + what);
  return p;
}

}  // namespace

struct AppHandle::Context {
  mutable std::mutex mu;
  AppPaths paths;
  StateRegistry registry;
  std::shared_ptr<EventEmitter> emitter;
  std::shared_ptr<RecordingEmitter> recording;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<ManualClock> manual;
  // Last, so it is stopped first and no task outlives the members above.
  std::unique_ptr<TaskRunner> tasks;
};

AppHandle AppHandle::create(AppPaths paths) {
  auto ctx = std::make_shared<Context>();
  ctx->paths = std::move(paths);
  ctx->emitter = std::make_shared<NullEmitter>();
  ctx->clock = std::make_shared<SystemClock>();
  ctx->tasks = std::make_unique<TaskRunner>(ctx->clock);
  return AppHandle(std::move(ctx));
}

AppHandle AppHandle::for_test(const fs::path& root) {
  AppPaths paths;
  paths.app_data_dir = root / "app_data";
  paths.resource_dir = root / "bin";
  paths.log_dir = root / "logs";
  paths.temp_dir = root / "tmp";
  paths.executable = root / "bin" / "quorril";
  AppHandle app = create(std::move(paths));
  // The recorder and the manual clock are each stored twice: under their own type for tests to
  // reach, and as the general emitter or clock that the program uses.
  app.ctx_->recording = std::make_shared<RecordingEmitter>();
  app.ctx_->emitter = app.ctx_->recording;
  app.ctx_->manual = std::make_shared<ManualClock>();
  app.ctx_->clock = app.ctx_->manual;
  // The runner was created with the system clock, so it has to be given the manual one separately.
  app.ctx_->tasks->set_clock(app.ctx_->manual);
  return app;
}

Result<fs::path> AppHandle::app_data_dir() const {
  return require(paths().app_data_dir, "application data directory");
}
Result<fs::path> AppHandle::resource_dir() const {
  return require(paths().resource_dir, "resource directory");
}
Result<fs::path> AppHandle::log_dir() const { return require(paths().log_dir, "log directory"); }
Result<fs::path> AppHandle::temp_dir() const {
  return require(paths().temp_dir, "temporary directory");
}
Result<fs::path> AppHandle::executable_path() const {
  return require(paths().executable, "executable path");
}

AppPaths AppHandle::paths() const {
  std::lock_guard lock(ctx_->mu);
  return ctx_->paths;
}

void AppHandle::set_paths(AppPaths paths) {
  std::lock_guard lock(ctx_->mu);
  ctx_->paths = std::move(paths);
}

// No lock is needed to hand out the reference, because the registry object is never replaced
// during the context's life.
StateRegistry& AppHandle::state() const { return ctx_->registry; }

std::shared_ptr<EventEmitter> AppHandle::events() const {
  std::lock_guard lock(ctx_->mu);
  return ctx_->emitter;
}

void AppHandle::set_emitter(std::shared_ptr<EventEmitter> emitter) {
  std::lock_guard lock(ctx_->mu);
  ctx_->emitter = std::move(emitter);
}

std::shared_ptr<RecordingEmitter> AppHandle::recorded_events() const {
  std::lock_guard lock(ctx_->mu);
  return ctx_->recording;
}

std::shared_ptr<Clock> AppHandle::clock() const {
  std::lock_guard lock(ctx_->mu);
  return ctx_->clock;
}

void AppHandle::set_clock(std::shared_ptr<Clock> clock) {
  std::lock_guard lock(ctx_->mu);
  // The runner gets its copy first, since the next line moves the pointer away. Both changes
  // happen under one lock, so concurrent calls cannot leave the runner and the handle on different
  // clocks.
  ctx_->tasks->set_clock(clock);
  ctx_->clock = std::move(clock);
}

std::shared_ptr<ManualClock> AppHandle::manual_clock() const {
  std::lock_guard lock(ctx_->mu);
  return ctx_->manual;
}

WeakAppHandle AppHandle::weak() const { return WeakAppHandle(ctx_); }

std::optional<AppHandle> WeakAppHandle::lock() const {
  auto ctx = ctx_.lock();
  if (!ctx) return std::nullopt;
  return AppHandle(std::move(ctx));
}

TaskRunner& AppHandle::tasks() const { return *ctx_->tasks; }

Result<int64_t> AppHandle::unix_seconds() const {
  auto since = clock()->system_now().time_since_epoch();
  // The sign is tested before the conversion, which cuts towards zero: half a second before 1970
  // would otherwise come out as a valid 0.
  if (since.count() < 0) return Error("system clock is set before 1970-01-01");
  return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace quorril
