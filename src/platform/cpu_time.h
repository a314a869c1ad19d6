// CPU time used so far, for measurements (benchmarks).
//
// Units: seconds of CPU time (user and system). Thread-safe; never fails (0
// when the system cannot tell).
#pragma once

namespace quorril::platform {

// Every thread of the process together.
double process_cpu_seconds();

// The calling thread alone.
double thread_cpu_seconds();

}  // namespace quorril::platform
