/*
 * Reads the CPU time charged so far to the calling process or the calling thread and gives it in
 * seconds, or 0.0 when the system call fails.
 */
#include "platform/cpu_time.h"

#include <windows.h>

namespace quorril::platform {
namespace {

// Kernel and user time together; FILETIME counts 100-nanosecond intervals.
double seconds_of(const FILETIME& kernel, const FILETIME& user) {
  auto ticks = [](const FILETIME& t) {
    // The high half is widened before the shift, so no bits are lost: high 1 and low 0 give
    // 4294967296 ticks, about 429.5 seconds.
    return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  return static_cast<double>(ticks(kernel) + ticks(user)) * 1e-7;
}

}  // namespace

double process_cpu_seconds() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0.0;
  return seconds_of(kernel, user);
}

double thread_cpu_seconds() {
  FILETIME created, exited, kernel, user;
  if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return 0.0;
  return seconds_of(kernel, user);
}

}  // namespace quorril::platform
