// The log watchdog: once a minute, empties the log file in place when it has
// grown past 1 MiB. The file is truncated through a handle of its own, never
// moved or deleted, so the logger goes on writing into it (it appends).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/app.h"

namespace quorril::utils {

inline constexpr uint64_t kLogFileLimit = 1'048'576;

// One check: when the file is larger than the limit, truncates it to zero and
// logs "Log file reset after reaching {} bytes"; returns the size it had. A
// missing file is skipped silently; a failure to truncate logs a warning.
std::optional<uint64_t> log_watchdog_check(const std::filesystem::path& path);

// Body of the watchdog thread: sleeps 60 s (on the handle's clock) and
// checks, forever.
[[noreturn]] void log_watchdog_loop(const AppHandle& app, std::filesystem::path path);

// Starts the watchdog thread for "{product}.log" in the log directory, or
// logs "Log watchdog: cannot resolve the log directory: {}".
void start_log_watchdog(const AppHandle& app, const std::string& product_name);

}  // namespace quorril::utils
