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

// Checks "{product}.log" in the log directory every 60 s (on the handle's
// clock) as a delayed task of the application's task runner, until the
// runner stops; or logs "Log watchdog: cannot resolve the log directory: {}".
void start_log_watchdog(const AppHandle& app, const std::string& product_name);

}  // namespace quorril::utils
