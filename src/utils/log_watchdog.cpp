/*
 * Checks the log file's size in a repeating delayed task and empties the file when it is over the
 * limit.
 */
#include "utils/log_watchdog.h"

#include <thread>

#include "core/log.h"
#include "platform/files.h"

namespace quorril::utils {
namespace {
constexpr const char* kTarget = "quorril_lib::utils::log_watchdog";
}

std::optional<uint64_t> log_watchdog_check(const std::filesystem::path& path) {
  std::error_code ec;
  uint64_t size = std::filesystem::file_size(path, ec);
  // The error is tested first because file_size returns the largest possible value on failure,
  // which would pass for an oversized file.
  if (ec || size <= kLogFileLimit) return std::nullopt;
  if (auto r = platform::truncate_in_place(path); !r) {
    QLOG_WARN(kTarget, "Log watchdog: cannot reset the log file: {}", r.error().full());
    return std::nullopt;
  }
  // Logged after the truncation, which would otherwise erase the message.
  QLOG_INFO(kTarget, "Log file reset after reaching {} bytes", size);
  return size;
}

namespace {

// Each task posts its successor after its own check, so the chain never has two checks pending;
// the first comes 60 seconds after the start.
void check_every_minute(const AppHandle& app, std::filesystem::path path) {
  app.tasks().post_after(std::chrono::seconds(60), [app, path] {
    log_watchdog_check(path);
    check_every_minute(app, path);
  });
}

}  // namespace

void start_log_watchdog(const AppHandle& app, const std::string& product_name) {
  auto dir = app.log_dir();
  if (!dir) {
    QLOG_WARN(kTarget, "Log watchdog: cannot resolve the log directory: {}", dir.error().full());
    return;
  }
  check_every_minute(app, *dir / (product_name + ".log"));
}

}  // namespace quorril::utils
